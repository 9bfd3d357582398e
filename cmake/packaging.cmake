# Installation layout, the manual page and the Debian package.
#
#   cmake --install BUILD --prefix /usr/local   installs bin/dorv and share/man/man1/dorv.1.gz
#   cmake --build BUILD --target package        builds dorv_<version>_<arch>.deb

include(GNUInstallDirs)

install(TARGETS dorv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian policy wants manual pages compressed with gzip -9n (-n keeps the
# name and time stamp out, so the package is reproducible). Without gzip the
# page is installed as written; man reads both.
set(DORV_MAN_SOURCE ${PROJECT_SOURCE_DIR}/man/dorv.1)
find_program(DORV_GZIP gzip)
if(DORV_GZIP)
    set(DORV_MAN_PAGE ${PROJECT_BINARY_DIR}/man/dorv.1.gz)
    add_custom_command(
        OUTPUT ${DORV_MAN_PAGE}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${DORV_GZIP} -9 -n -c ${DORV_MAN_SOURCE} > ${DORV_MAN_PAGE}
        DEPENDS ${DORV_MAN_SOURCE}
        COMMENT "Compressing the manual page"
        VERBATIM)
    add_custom_target(dorv_man ALL DEPENDS ${DORV_MAN_PAGE})
else()
    set(DORV_MAN_PAGE ${DORV_MAN_SOURCE})
endif()
install(FILES ${DORV_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package.
set(DORV_MAINTAINER "dorv developers <dorv-devel@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${DORV_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line FTP upload client with retries and resume")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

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
FTP server. It logs in, creates the target directory when it is missing,
restarts a partial upload where it stopped (SIZE and REST), uses passive
or active data connections with a fallback to the other mode, and retries
a failed attempt after a wait. It speaks plain FTP over IPv4 on port 21.")

# Depends from the libraries the binary really links, with the versions it
# needs; CPack finds the binaries with file(1) and asks dpkg-shlibdeps (from
# dpkg-dev). Without those tools the libraries are named by hand.
find_program(DORV_SHLIBDEPS dpkg-shlibdeps)
find_program(DORV_FILE file)
if(DORV_SHLIBDEPS AND DORV_FILE)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6")
endif()

include(CPack)
