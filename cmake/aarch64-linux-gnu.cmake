# Cross build for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu). The arm64 -dev packages, installed beside the build
# machine's own with dpkg's multiarch, put their headers and libraries under
# /usr (include/aarch64-linux-gnu, lib/aarch64-linux-gnu), and the cross C
# library lives in /usr/aarch64-linux-gnu: both roots are searched.
#
#   cmake -S . -B build/arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
# Build tools (python3, gzip) are the build machine's; headers, libraries
# and CMake package files come from either root, found through the
# aarch64-linux-gnu multiarch folders before the generic ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# CTest runs the test programs (and lists their tests) through qemu's user
# mode, and the end-to-end tests run the program through it too.
# -R gives the program one reserved address range, where qemu places its
#   mappings side by side as a kernel does; without it a large mapping may
#   land terabytes away from the others, beyond what the tree's links reach.
# -L makes the cross root's loader the one a program starts with, and the
#   library path makes that loader take the C library of the same build: the
#   arm64 C library that libssl3:arm64 brings along in /lib can be another
#   Debian revision, and with the loader of one and the C library of the
#   other a forked child (each death test) spins for ever.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -R 0x10000000000 -L /usr/aarch64-linux-gnu -E
                                  LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
