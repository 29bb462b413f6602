# Cross-build of the client library and its C interface for Windows x86-64 with Debian's MinGW-w64
# (apt-get install mingw-w64); scripts/windows-test.sh runs the result under Wine.
#   cmake -S . -B ../build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# The posix flavour of the compiler: its C++ runtime has std::thread and std::mutex (the tests use
# them), which GCC 12's win32 flavour lacks.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -O2 rather than -O3 for a release: GCC 12's -O3 warns falsely of overlapping copies in inlined
# std::string code (GCC bug 105329; an error with warnings as errors), as on armel.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for release builds")

# The C and C++ runtime and the threads library linked in: ostavin.dll and the programs need no
# MinGW DLL beside them (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll), which a
# Windows machine does not have.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# The tests (and their discovery when ctest runs) start the Windows programs under Wine.
find_program(OSTAVIN_WINE wine)
if(OSTAVIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTAVIN_WINE})
endif()
