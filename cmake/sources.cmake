# The core's sources, everything but main(), relative to the project's top:
# the program, its tests and the fuzz targets all build this one list.
set(DORV_PLATFORM_POSIX_SRC
    src/platform/platform_posix.cpp
    src/platform/tls_openssl.cpp
    src/platform/tls_common.cpp
)
set(DORV_PLATFORM_WIN32_SRC
    src/platform/platform_win32.cpp
    src/platform/tls_schannel.cpp
    src/platform/tls_common.cpp
)
set(DORV_CORE_SRC
    src/state/ftpinfo.cpp
    src/state/dir_set.cpp
    src/state/remote_listing.cpp
    src/state/server_clock.cpp
    src/text/text.cpp
    src/digest/digest.cpp
    src/main/options.cpp
    src/main/netrc.cpp
    src/console/console.cpp
    src/console/events.cpp
    src/console/log_line.cpp
    src/console/screen.cpp
    src/net/net.cpp
    src/net/rate.cpp
    src/ftp/control.cpp
    src/ftp/login.cpp
    src/ftp/remote.cpp
    src/ftp/data.cpp
    src/ftp/transfer.cpp
    src/ftp/upload.cpp
    src/ftp/secure.cpp
    src/ftp/publish.cpp
    src/ftp/verify.cpp
    src/ftp/prune.cpp
    src/ftp/clock.cpp
    src/dir/listing.cpp
    src/dir/walk.cpp
    src/dir/exclude.cpp
    src/dir/prune.cpp
    src/pool/pool.cpp
)

# The list above with a directory in front of every entry, into out.
function(dorv_sources_under dir out)
    set(list)
    foreach(f ${ARGN})
        list(APPEND list ${dir}/${f})
    endforeach()
    set(${out} ${list} PARENT_SCOPE)
endfunction()
