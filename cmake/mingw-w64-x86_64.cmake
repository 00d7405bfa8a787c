# Cross-builds qf-native-host.exe for 64-bit Windows with Debian's mingw-w64
# (its posix-threads flavour, which std::thread needs), and runs the Windows
# test binaries under wine: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Look for libraries and headers in mingw's own tree and the build's sysroot
# only: the build machine's /usr/include holds glibc's headers, which would
# shadow mingw's (CMakeLists.txt stages Boost's headers alone there).
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${CMAKE_BINARY_DIR}/sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian puts no wine64 on PATH. The wrapper (made by CMakeLists.txt) runs a
# program in the build's own wine prefix, so that gtest_discover_tests, ctest
# and the tests' own runs of the host share one prefix and one wineserver.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
