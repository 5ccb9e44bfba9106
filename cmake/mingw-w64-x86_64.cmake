# Cross-compiling for 64-bit Windows with MinGW-w64, in its POSIX threading flavour (the one
# whose runtime has std::thread and std::mutex):
#   cmake --preset windows      (or: -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# Libraries and packages come from the target's root only; programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs carry their runtime: a lone .exe runs on any Windows, with no MinGW DLLs beside it
# (libstdc++, libgcc and winpthread linked in).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Built programs run under wine on the build machine (ctest, custom commands), in the project's
# wine environment (scripts/wine-env: its prefix, one persistent server, the pty modem-line shim),
# which the first run prepares. Plain wine would leave a test's captured output open for as long
# as the services it starts live, and ctest would wait for it.
find_program(QINTARA_WINE wine)
if(QINTARA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-env exec)
endif()
