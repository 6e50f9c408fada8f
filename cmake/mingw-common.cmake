# Shared part of the MinGW-w64 cross toolchains (included by the per-CPU
# files, which set PIXFOLD_MINGW_TRIPLE first). The posix thread model gives
# std::thread; every runtime library is linked statically, so pixfold.exe
# runs without any DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${PIXFOLD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PIXFOLD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PIXFOLD_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PIXFOLD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib's static archive rather than its import library.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# GCC keeps Windows' 16-byte stack alignment even where the AVX2 kernels
# (chosen at run time) spill 32-byte vectors to the stack with aligned moves,
# which fault on an odd 16-byte boundary. The assembler writes every aligned
# vector move as its unaligned form instead: same speed on processors with
# AVX2, and no alignment fault possible.
set(PIXFOLD_MINGW_FLAGS "-Wa,-muse-unaligned-vector-move")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# A release program ships without its symbol table.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Tests and other programs of the build run under Wine when it is there.
find_program(PIXFOLD_WINE wine)
if(PIXFOLD_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PIXFOLD_WINE})
endif()
