# Hardened build on ELF platforms, the flags Debian builds its own packages
# with (dpkg-buildflags with hardening=+all): checked string and memory
# functions, stack protector, position-independent executable, and a
# relocation table made read-only before main() runs. lintian checks the
# packaged binary for each of them.
#
# Not for Windows: mingw's fortified functions and stack protector need
# libssp, which dorv.exe would then have to carry.
if(WIN32 OR APPLE OR MSVC)
    return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
# The fortified functions need the optimiser; at -O0 glibc only warns. An
# earlier definition (some compilers set level 3 by default) is dropped
# first, so the level is ours and the compiler does not warn about a
# redefinition.
add_compile_options(
    "$<$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
add_link_options(LINKER:-z,relro LINKER:-z,now)
