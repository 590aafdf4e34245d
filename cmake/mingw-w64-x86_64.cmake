# Debian's MinGW-w64 cross compiler for 64-bit Windows (g++-mingw-w64-x86-64-posix), in its POSIX-threads
# flavour: the win32 one has no std::thread, std::jthread or std::mutex.
#   cmake --toolchain cmake/mingw-w64-x86_64.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KIRU_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KIRU_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIRU_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KIRU_MINGW_TRIPLET}-windres)
# Headers and libraries come from the target's own tree only, so that nothing of the build machine's (glibc,
# GLib, GTK) is found by accident; programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${KIRU_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
