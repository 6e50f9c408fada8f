# 32-bit x86 Linux with the code generation of the i686 Windows program
# (cmake/mingw-i686.cmake): SSE2 for all floating point, no x87. The
# programs are static and use zlib alone (no ISA-L), like the Windows
# builds, and run on a 64-bit machine under qemu-i386-static when the kernel
# cannot run 32-bit code (scripts/test-i386.sh). Debian: gcc-multilib,
# g++-multilib, zlib1g-dev:i386. libdeflate is compiled in from its source
# (PIXFOLD_LIBDEFLATE_SOURCE, scripts/libdeflate-source.sh), as for Windows:
# there is no libdeflate for i386 to link, and zlib in its place would make
# other kept PNGs than the other builds'.
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i686.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static")
set(ZLIB_USE_STATIC_LIBS ON)
set(PIXFOLD_ISAL OFF CACHE BOOL "ISA-L: not in the 32-bit build" FORCE)

find_program(PIXFOLD_QEMU_I386 qemu-i386-static)
if(PIXFOLD_QEMU_I386)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PIXFOLD_QEMU_I386})
endif()
