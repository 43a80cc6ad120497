# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix threads:
# std::thread and std::mutex need them). Programs are linked statically so
# they run under wine, or on Windows, without the mingw runtime DLLs; a build
# against a shared Qt sets MORVANE_MINGW_STATIC=OFF, since Qt's DLLs bring the
# runtime DLLs along anyway and one copy of the C++ runtime per process is the
# only safe way to share objects with them.
#
#   cmake -S . -B build/windows-cross \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
#
# scripts/test-windows shows the whole cross build and test run.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_morvane_triple x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${_morvane_triple}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_morvane_triple}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_morvane_triple}-windres REQUIRED)

# Look for libraries and packages in the target's tree only: the host's
# /usr/include and /usr/lib must never reach a Windows build.
set(CMAKE_FIND_ROOT_PATH /usr/${_morvane_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED MORVANE_MINGW_STATIC OR MORVANE_MINGW_STATIC)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
endif()

# Test programs run under wine unless the caller names another runner.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(_morvane_wine NAMES wine64 wine PATHS /usr/lib/wine NO_CACHE)
  if(_morvane_wine)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${_morvane_wine})
  endif()
endif()
