# Cross build for 32-bit Windows with Debian's MinGW-w64:
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PIXFOLD_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
# The JPEG encoder's float arithmetic must round as on x86_64: SSE2 single
# and double precision, never the x87 unit's 80-bit registers (excess
# precision would change the output bytes). 32-bit Windows keeps the stack
# only 4-byte aligned, so functions that spill SSE registers realign it.
set(CMAKE_C_FLAGS_INIT "${PIXFOLD_MINGW_FLAGS} -msse2 -mfpmath=sse -mstackrealign")
set(CMAKE_CXX_FLAGS_INIT "${PIXFOLD_MINGW_FLAGS} -msse2 -mfpmath=sse -mstackrealign")
