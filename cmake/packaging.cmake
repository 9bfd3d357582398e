# Installation layout, the manual page and the release packages.
#
#   cmake --install BUILD --prefix /usr/local   installs bin/dorv, share/man/man1/dorv.1.gz
#                                               and share/doc/dorv/{copyright,changelog.gz}
#   (cd BUILD && cpack)                         builds dorv_<version>_<arch>.deb, or for a
#                                               Windows build dorv-<version>-win64.zip

include(GNUInstallDirs)

set(DORV_MAN_SOURCE ${PROJECT_SOURCE_DIR}/man/dorv.1)
set(DORV_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
set(DORV_COPYRIGHT ${PROJECT_SOURCE_DIR}/packaging/debian/copyright)
# The manual page's header and -v text, and the changelog's latest entry,
# name the version by hand; a release changes all three with
# cmake/version.cmake, and a build that finds them apart stops here.
string(REPLACE "." "\\." DORV_VERSION_RE ${PROJECT_VERSION})
file(STRINGS ${DORV_MAN_SOURCE} DORV_MAN_VERSIONS REGEX "dorv (version: )?[0-9]+\\.[0-9]+")
foreach(line IN LISTS DORV_MAN_VERSIONS)
    if(NOT line MATCHES "dorv (version: )?${DORV_VERSION_RE}[^0-9.]")
        message(FATAL_ERROR "man/dorv.1 names another version than ${PROJECT_VERSION}: ${line}")
    endif()
endforeach()
file(STRINGS ${DORV_CHANGELOG} DORV_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT DORV_CHANGELOG_TOP MATCHES "^dorv \\(${DORV_VERSION_RE}\\) ")
    message(FATAL_ERROR "the latest entry of packaging/debian/changelog is not ${PROJECT_VERSION}: ${DORV_CHANGELOG_TOP}")
endif()

set(DORV_MAINTAINER "dorv developers <dorv-devel@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME dorv)
set(CPACK_PACKAGE_VENDOR "dorv developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${DORV_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line FTP upload client with retries and resume")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
    # The Windows release is a ZIP with everything in one folder,
    # dorv-<version>-win64/: the program (self-contained, see
    # cmake/mingw-w64.cmake), the licence, the README and the manual page
    # rendered as plain text, since Windows has no man.
    install(TARGETS dorv RUNTIME DESTINATION .)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)

    # Rendered at build time; -Tascii and col -b leave plain characters, no
    # overstrikes or escape sequences, and no word is hyphenated across
    # lines (searchable in a plain editor). Without groff the ZIP goes
    # without it.
    find_program(DORV_GROFF groff)
    find_program(DORV_COL col)
    if(DORV_GROFF AND DORV_COL)
        set(DORV_MAN_TEXT ${PROJECT_BINARY_DIR}/man/dorv.txt)
        add_custom_command(
            OUTPUT ${DORV_MAN_TEXT}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
            COMMAND ${DORV_GROFF} -man -t -Tascii -P-c -ww -rHY=0 ${DORV_MAN_SOURCE} | ${DORV_COL} -bx
                    > ${DORV_MAN_TEXT}
            DEPENDS ${DORV_MAN_SOURCE}
            COMMENT "Rendering the manual page as plain text"
            VERBATIM)
        add_custom_target(dorv_man_text ALL DEPENDS ${DORV_MAN_TEXT})
        install(FILES ${DORV_MAN_TEXT} DESTINATION .)
    else()
        message(WARNING "groff or col not found: the ZIP will not hold the manual page")
    endif()

    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME dorv-${PROJECT_VERSION}-win64)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    include(CPack)
    return()
endif()

install(TARGETS dorv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# A stripped binary still carries the compilers' .comment notes; Debian's own
# packages drop them (dh_strip), and so does a stripping install here.
if(CMAKE_OBJCOPY)
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:dorv>\"
                RESULT_VARIABLE dorv_objcopy_status)
            if(NOT dorv_objcopy_status EQUAL 0)
                message(FATAL_ERROR \"objcopy could not remove .comment from dorv\")
            endif()
        endif()")
endif()

# Debian policy wants manual pages and changelogs compressed with gzip -9n
# (-n keeps the name and time stamp out, so the package is reproducible).
# Without gzip the files are installed as written; man reads both.
find_program(DORV_GZIP gzip)
if(DORV_GZIP)
    set(DORV_MAN_PAGE ${PROJECT_BINARY_DIR}/man/dorv.1.gz)
    set(DORV_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/doc/changelog.gz)
    add_custom_command(
        OUTPUT ${DORV_MAN_PAGE}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${DORV_GZIP} -9 -n -c ${DORV_MAN_SOURCE} > ${DORV_MAN_PAGE}
        DEPENDS ${DORV_MAN_SOURCE}
        COMMENT "Compressing the manual page"
        VERBATIM)
    add_custom_command(
        OUTPUT ${DORV_CHANGELOG_GZ}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
        COMMAND ${DORV_GZIP} -9 -n -c ${DORV_CHANGELOG} > ${DORV_CHANGELOG_GZ}
        DEPENDS ${DORV_CHANGELOG}
        COMMENT "Compressing the changelog"
        VERBATIM)
    add_custom_target(dorv_docs ALL DEPENDS ${DORV_MAN_PAGE} ${DORV_CHANGELOG_GZ})
    install(FILES ${DORV_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
    set(DORV_MAN_PAGE ${DORV_MAN_SOURCE})
    install(FILES ${DORV_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${DORV_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The licence in Debian's machine-readable copyright format, where Debian
# looks for it.
install(FILES ${DORV_COPYRIGHT} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. Its version has no Debian revision (a package made
# by the project itself), so Debian calls it native: the changelog is
# changelog.gz, in Debian's changelog format, and the package version must
# be its latest entry.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${DORV_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The extended description; CPack puts the summary above it as the first
# line and indents each of these lines by one blank, as the control field
# wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "dorv uploads one file, or every regular file of a directory tree, to an
FTP server, for scripts and scheduled jobs. It logs in, creates the target
directory when it is missing, resumes a partial upload where it stopped,
checks the server's size after every transfer, uses passive or active data
connections with a fallback to the other mode, and retries a failed attempt
after a wait. Every network wait is bounded, and the exit status says
whether every file arrived. A whole tree can go over one login (-s) or
several sessions side by side (-j), sending only new or changed files
(-N) under temporary names (-T) at a limited rate (-l), deleting on the
server what is gone here (--delete, tried first with -n) and checking
each copy by the server's digest (--verify); a run can keep its record
as one JSON line per file (--log). It speaks FTP over IPv4 and IPv6,
plain or as explicit FTPS (AUTH TLS) with the server's certificate
verified, and takes the password from the environment or a netrc file
as well as from the command line.")

# Depends from the libraries the binary really links, with the versions it
# needs; CPack finds the binaries with file(1) and asks dpkg-shlibdeps (from
# dpkg-dev). Without those tools the libraries are named by hand.
# libssl is loaded at run time for -e, so no tool sees it in the binary: its
# package is named here, as dpkg knows the library the build used.
set(DORV_SSL_PACKAGE libssl3)
if(OPENSSL_SSL_LIBRARY)
    file(REAL_PATH "${OPENSSL_SSL_LIBRARY}" dorv_ssl_file)
    execute_process(COMMAND dpkg-query -S "${dorv_ssl_file}"
        OUTPUT_VARIABLE dorv_ssl_owner ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(dorv_ssl_owner MATCHES "^([a-z0-9.+-]+)(:[a-z0-9]+)?: ")
        set(DORV_SSL_PACKAGE ${CMAKE_MATCH_1})
    endif()
endif()
find_program(DORV_SHLIBDEPS dpkg-shlibdeps)
find_program(DORV_FILE file)
if(DORV_SHLIBDEPS AND DORV_FILE)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${DORV_SSL_PACKAGE}")
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, ${DORV_SSL_PACKAGE}")
endif()

include(CPack)
