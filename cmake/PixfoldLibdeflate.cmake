# libdeflate, the compressor of the PNGs pixfold-tree optimises. Its output
# bytes are part of what a tree holds: a kept PNG compressed by zlib instead
# is larger and can flip the fold-or-keep choice, so a tree built by one
# build would differ from the same tree built by another. Every build
# therefore compresses with the same libdeflate release, pinned here:
#   - Linux: Debian's package (libdeflate-dev), found on the system;
#   - Windows (MinGW) and 32-bit Linux: no such package, so the release's own
#     source, unpacked at PIXFOLD_LIBDEFLATE_SOURCE (scripts/libdeflate-source.sh
#     fetches Debian's tarball), is compiled into pixfold_core. Any build may
#     use the source.
# Without libdeflate a Linux build falls back to zlib level 9 and says so; a
# Windows build refuses to configure.
set(PIXFOLD_LIBDEFLATE_VERSION 1.14)

option(PIXFOLD_LIBDEFLATE "Use libdeflate for optimised PNGs" ON)
set(PIXFOLD_LIBDEFLATE_SOURCE "" CACHE PATH
    "libdeflate ${PIXFOLD_LIBDEFLATE_VERSION}'s unpacked source, compiled into the build")

# The version libdeflate.h declares, or "" when it names none.
function(pixfold_libdeflate_header_version header out)
  file(STRINGS ${header} line REGEX "^#define LIBDEFLATE_VERSION_STRING")
  string(REGEX REPLACE ".*\"(.*)\".*" "\\1" version "${line}")
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

set(PIXFOLD_LIBDEFLATE_USED OFF)
if(PIXFOLD_LIBDEFLATE AND PIXFOLD_LIBDEFLATE_SOURCE)
  set(source ${PIXFOLD_LIBDEFLATE_SOURCE})
  if(NOT EXISTS ${source}/libdeflate.h OR NOT EXISTS ${source}/lib/deflate_compress.c)
    message(FATAL_ERROR "PIXFOLD_LIBDEFLATE_SOURCE=${source} holds no libdeflate source "
                        "(libdeflate.h, lib/deflate_compress.c)")
  endif()
  pixfold_libdeflate_header_version(${source}/libdeflate.h version)
  if(NOT version STREQUAL PIXFOLD_LIBDEFLATE_VERSION)
    message(FATAL_ERROR "PIXFOLD_LIBDEFLATE_SOURCE=${source} is libdeflate '${version}', not "
                        "${PIXFOLD_LIBDEFLATE_VERSION}: its optimised PNGs would differ from "
                        "the other builds'")
  endif()
  # The library as its own Makefile builds it: the common files and every
  # architecture's cpu_features.c (each compiles to nothing off its CPU). The
  # SIMD paths are chosen at run time and marked per function, so the
  # build's own code generation (SSE2 alone for i686) is kept. Its objects go
  # into pixfold_core itself, which stays one self-contained archive.
  file(GLOB libdeflate_sources ${source}/lib/*.c ${source}/lib/*/cpu_features.c)
  add_library(pixfold_libdeflate OBJECT ${libdeflate_sources})
  set_target_properties(pixfold_libdeflate PROPERTIES C_STANDARD 99 C_VISIBILITY_PRESET hidden)
  target_include_directories(pixfold_libdeflate PRIVATE ${source})
  # Someone else's code: our warning set (and -Werror) is not its to pass;
  # the other options (sanitizers among them) still apply.
  get_target_property(options pixfold_libdeflate COMPILE_OPTIONS)
  list(REMOVE_ITEM options -Wall -Wextra -Werror)
  set_target_properties(pixfold_libdeflate PROPERTIES COMPILE_OPTIONS "${options}")
  target_compile_options(pixfold_libdeflate PRIVATE -w)
  target_sources(pixfold_core PRIVATE $<TARGET_OBJECTS:pixfold_libdeflate>)
  target_include_directories(pixfold_core PRIVATE ${source})
  set(PIXFOLD_LIBDEFLATE_USED ON)
  message(STATUS "libdeflate ${version}: compiled from ${source}")
elseif(PIXFOLD_LIBDEFLATE AND NOT WIN32)
  find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h)
  find_library(LIBDEFLATE_LIBRARY deflate)
  if(LIBDEFLATE_INCLUDE_DIR AND LIBDEFLATE_LIBRARY)
    pixfold_libdeflate_header_version(${LIBDEFLATE_INCLUDE_DIR}/libdeflate.h version)
    if(NOT version STREQUAL PIXFOLD_LIBDEFLATE_VERSION)
      message(WARNING "libdeflate ${version} (${LIBDEFLATE_LIBRARY}) is not "
                      "${PIXFOLD_LIBDEFLATE_VERSION}: the kept PNGs of pixfold-tree may differ "
                      "from the other builds' (set PIXFOLD_LIBDEFLATE_SOURCE to its source)")
    endif()
    target_include_directories(pixfold_core PRIVATE ${LIBDEFLATE_INCLUDE_DIR})
    target_link_libraries(pixfold_core PUBLIC ${LIBDEFLATE_LIBRARY})
    set(PIXFOLD_LIBDEFLATE_USED ON)
    message(STATUS "libdeflate ${version}: ${LIBDEFLATE_LIBRARY}")
  endif()
endif()

if(PIXFOLD_LIBDEFLATE_USED)
  target_compile_definitions(pixfold_core PRIVATE PIXFOLD_HAVE_LIBDEFLATE=1)
elseif(WIN32)
  # No system libdeflate to find here, and a silent zlib fallback is how the
  # Windows trees once came out different from Linux's.
  message(FATAL_ERROR
          "A Windows build compresses optimised PNGs with libdeflate ${PIXFOLD_LIBDEFLATE_VERSION} "
          "built from source: set PIXFOLD_LIBDEFLATE_SOURCE to its unpacked source "
          "(scripts/libdeflate-source.sh downloads and checks it)")
else()
  message(WARNING "libdeflate not used: pixfold-tree's optimised PNGs are compressed by zlib, "
                  "so its kept PNGs (and some fold-or-keep choices) differ from the builds with "
                  "libdeflate ${PIXFOLD_LIBDEFLATE_VERSION} (Debian: libdeflate-dev, or set "
                  "PIXFOLD_LIBDEFLATE_SOURCE)")
endif()
