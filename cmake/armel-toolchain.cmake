# Cross-build for Debian armel, which runs on ARMv6 boards (Raspberry Pi Zero and 1): armhf is
# ARMv7 and dies with an illegal instruction there. scripts/armel-sysroot.sh makes the sysroot.
#   cmake -S . -B ../build-armel -DCMAKE_TOOLCHAIN_FILE=cmake/armel-toolchain.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)
set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)

# SFML and GoogleTest for armel, unpacked from Debian's packages; the C and C++ runtime come with
# the cross compiler under /usr/arm-linux-gnueabi.
if(NOT OSTAVIN_ARMEL_SYSROOT)
  if(DEFINED ENV{OSTAVIN_ARMEL_SYSROOT})
    set(OSTAVIN_ARMEL_SYSROOT "$ENV{OSTAVIN_ARMEL_SYSROOT}")
  else()
    set(OSTAVIN_ARMEL_SYSROOT /var/cache/ostavin-armel/sysroot)
  endif()
endif()
set(OSTAVIN_ARMEL_SYSROOT "${OSTAVIN_ARMEL_SYSROOT}" CACHE PATH "Folder with the armel SFML and GoogleTest packages unpacked")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTAVIN_ARMEL_SYSROOT)
set(armel_libdir ${OSTAVIN_ARMEL_SYSROOT}/usr/lib/arm-linux-gnueabi)

set(CMAKE_FIND_ROOT_PATH ${OSTAVIN_ARMEL_SYSROOT} /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The ARM1176 of the Pi with its VFP unit: softfp keeps armel's calling convention, so Debian's
# armel libraries link as they are, while floating point runs in hardware (without it, hundreds of
# times slower).
set(armel_cpu_flags "-mcpu=arm1176jzf-s -mfpu=vfp -mfloat-abi=softfp")
set(CMAKE_C_FLAGS_INIT "${armel_cpu_flags}")
set(CMAKE_CXX_FLAGS_INIT "${armel_cpu_flags}")
# -O2 rather than -O3 for a release: smaller code for the ARM1176's 16 KiB instruction cache, and
# GCC 12's -O3 warns falsely of array bounds in inlined library code (an error with OSTAVIN_WERROR).
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for release builds")
# libsfml-network needs libsfml-system: let the linker find it in the sysroot.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${armel_libdir}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${armel_libdir}")

# Tests (and the test discovery at build time) run the ARM binaries under user-mode emulation of
# the same core; this machine has no binfmt handler, so a binary cannot run otherwise. -E sets the
# library path for the emulated program only, not for the emulator.
find_program(OSTAVIN_QEMU_ARM qemu-arm)
if(OSTAVIN_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${OSTAVIN_QEMU_ARM} -cpu arm1176 -L /usr/arm-linux-gnueabi -E LD_LIBRARY_PATH=${armel_libdir})
endif()
