# Cross-compiling dorv for 64-bit Windows with Debian's mingw-w64 toolchain
# (package g++-mingw-w64-x86-64):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The result, dorv.exe, needs no DLL beside the system's own: libgcc,
# libstdc++ and winpthread are linked in, so it can be copied anywhere.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DORV_MINGW_PREFIX x86_64-w64-mingw32 CACHE STRING "Target triplet of the cross tools")
# The POSIX threads flavour: std::thread and std::mutex exist there, which
# GoogleTest and any threaded test helper expect.
set(CMAKE_C_COMPILER ${DORV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DORV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DORV_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DORV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Lets the build run the test programs it made (gtest discovery, CTest).
find_program(DORV_WINE wine)
if(DORV_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DORV_WINE})
endif()
