# Installing and shipping. `cmake --install build --prefix P` puts the
# programs in P/bin, their manual pages in P/share/man/man1 and the README,
# the copyright file (DEP-5) and the changelog in P/share/doc/pixfold, all in
# the component "runtime". The static library, its headers and a CMake package
# config form the component "development", installed only when
# PIXFOLD_INSTALL_LIBRARY asks for it or when that component is named
# (`cmake --install build --component development`). CPack builds the Debian
# package from the runtime component alone.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(PIXFOLD_INSTALL_LIBRARY
       "Install pixfold_core, its headers and a CMake package config with the programs" OFF)
set(PIXFOLD_DEB_MAINTAINER "pixfold packaging team <packaging@pixfold.org>"
    CACHE STRING "Maintainer field of the Debian package")

# The programs: every executable of the top folder (tests, fuzz targets and
# benchmarks live in folders of their own). Each ships with its manual page,
# man/<program>.1, so a new program is installed and packaged without an
# edit here, and cannot be without its page.
get_property(pixfold_top_targets DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
set(PIXFOLD_PROGRAMS)
foreach(target ${pixfold_top_targets})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/man/${target}.1)
      message(FATAL_ERROR "The program ${target} has no manual page man/${target}.1")
    endif()
    list(APPEND PIXFOLD_PROGRAMS ${target})
  endif()
endforeach()
install(TARGETS ${PIXFOLD_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

# ---- Manual pages and compressed documents ---------------------------------------
# The pages take the version from project(), so it is written in one place.
# Every page is made (and checked by CTest) in every build; a page is
# installed with its program. Installed pages and the changelog are
# compressed the Debian way (gzip -9n: best compression, no name or time
# stamp, so builds repeat).
find_program(PIXFOLD_GZIP gzip REQUIRED)
function(pixfold_gzip file)  # makes file.gz beside file
  get_filename_component(name ${file} NAME)
  add_custom_command(OUTPUT ${file}.gz
                     COMMAND ${PIXFOLD_GZIP} -9 -n -k -f ${file}
                     DEPENDS ${file}
                     COMMENT "Compressing ${name}" VERBATIM)
endfunction()
set(PIXFOLD_MAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/man)
file(GLOB pixfold_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
foreach(source ${pixfold_pages})
  get_filename_component(page ${source} NAME)
  configure_file(${source} ${PIXFOLD_MAN_DIR}/${page} @ONLY)
endforeach()
set(PIXFOLD_INSTALLED_PAGES)
foreach(program ${PIXFOLD_PROGRAMS})
  pixfold_gzip(${PIXFOLD_MAN_DIR}/${program}.1)
  list(APPEND PIXFOLD_INSTALLED_PAGES ${PIXFOLD_MAN_DIR}/${program}.1.gz)
endforeach()
# The package's changelog: a native package's is changelog.gz (Debian Policy
# 12.7); its first entry's version is the project's (scripts/test-package.sh).
configure_file(packaging/debian/changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog COPYONLY)
pixfold_gzip(${CMAKE_CURRENT_BINARY_DIR}/changelog)
add_custom_target(pixfold_man_pages ALL
                  DEPENDS ${PIXFOLD_INSTALLED_PAGES} ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
# Everything the runtime component installs, for a build that only packages.
add_custom_target(pixfold_runtime DEPENDS ${PIXFOLD_PROGRAMS} pixfold_man_pages)
install(FILES ${PIXFOLD_INSTALLED_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT runtime)

# The pages render without a warning and name every message pixfold's own
# sources print (a new message fails this until the page describes it).
# src/unfold/, src/tree/, src/assets/ and src/quantize/ are in the library
# but pixfold never runs them: their texts are pixfold-unfold's,
# pixfold-tree's and the asset reader's (assets_error_text, for the engine
# to show).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  # The programs themselves, where they run, for the output names the pages
  # show (the Windows stage checks pixfold.exe's under Wine).
  set(unfold_args)
  if(NOT CMAKE_CROSSCOMPILING)
    set(unfold_args --pixfold $<TARGET_FILE:pixfold>)
  endif()
  if(TARGET pixfold-unfold AND NOT CMAKE_CROSSCOMPILING)
    list(APPEND unfold_args --unfold $<TARGET_FILE:pixfold-unfold>)
  endif()
  if(TARGET pixfold-tree AND NOT CMAKE_CROSSCOMPILING)
    list(APPEND unfold_args --tree $<TARGET_FILE:pixfold-tree>)
  endif()
  add_test(NAME man_pages
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/man_pages_check.py
                   --version ${PROJECT_VERSION}
                   --pixfold-page ${PIXFOLD_MAN_DIR}/pixfold.1
                   --unfold-page ${PIXFOLD_MAN_DIR}/pixfold-unfold.1
                   --tree-page ${PIXFOLD_MAN_DIR}/pixfold-tree.1 ${unfold_args}
                   --source-dir ${PROJECT_SOURCE_DIR}
                   --sources "$<TARGET_PROPERTY:pixfold,SOURCES>" "$<TARGET_PROPERTY:pixfold_program,SOURCES>"
                             "$<FILTER:$<FILTER:$<FILTER:$<FILTER:$<TARGET_PROPERTY:pixfold_core,SOURCES>,EXCLUDE,/unfold/>,EXCLUDE,/tree/>,EXCLUDE,/assets/>,EXCLUDE,/quantize/>"
           COMMAND_EXPAND_LISTS)
endif()

# ---- Documentation --------------------------------------------------------------
# The licence travels in the copyright file (DEP-5), as Debian Policy 12.5
# asks, not as a second copy.
install(FILES README.md packaging/debian/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# ---- Library for engines ----------------------------------------------------------
# The headers an engine's code includes, kept in their folders so that the
# same #include lines work installed and in the tree; unfold/unfold.h is the
# engine call of pixfold-unfold (rebuild RGBA from a stacked JPEG),
# assets/assets.h the engine's reader of a whole pixfold-tree output.
set(PIXFOLD_PUBLIC_HEADERS
    src/assets/assets.h
    src/image/image.h
    src/jpeg/jpeg_dec.h
    src/jpeg/jpeg_enc.h
    src/png/png.h
    src/unfold/unfold.h
    src/util/alloc.h
    src/util/checked.h
    src/util/file.h
    src/util/path.h)
set(PIXFOLD_LIBRARY_EXCLUDE EXCLUDE_FROM_ALL)
if(PIXFOLD_INSTALL_LIBRARY)
  set(PIXFOLD_LIBRARY_EXCLUDE)
endif()
set(PIXFOLD_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/pixfold)
set(PIXFOLD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pixfold)

set_target_properties(pixfold_core PROPERTIES EXPORT_NAME core)
install(TARGETS pixfold_core EXPORT pixfoldTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development ${PIXFOLD_LIBRARY_EXCLUDE}
        INCLUDES DESTINATION ${PIXFOLD_INCLUDE_DIR})
foreach(header ${PIXFOLD_PUBLIC_HEADERS})
  string(REGEX REPLACE "^src/" "" relative ${header})
  get_filename_component(folder ${relative} DIRECTORY)
  install(FILES ${header} DESTINATION ${PIXFOLD_INCLUDE_DIR}/${folder}
          COMPONENT development ${PIXFOLD_LIBRARY_EXCLUDE})
endforeach()
install(EXPORT pixfoldTargets NAMESPACE pixfold:: DESTINATION ${PIXFOLD_CMAKE_DIR}
        COMPONENT development ${PIXFOLD_LIBRARY_EXCLUDE})
# The config finds what pixfold::core links through imported targets (zlib,
# and threads where the build uses them), so an engine's build gets them too.
get_target_property(pixfold_core_links pixfold_core INTERFACE_LINK_LIBRARIES)
set(PIXFOLD_FIND_DEPENDENCIES)
foreach(link ${pixfold_core_links})
  if(link MATCHES "^ZLIB::")
    string(APPEND PIXFOLD_FIND_DEPENDENCIES "find_dependency(ZLIB)\n")
  elseif(link MATCHES "^Threads::")
    string(APPEND PIXFOLD_FIND_DEPENDENCIES "find_dependency(Threads)\n")
  endif()
endforeach()
configure_package_config_file(cmake/pixfoldConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/pixfoldConfig.cmake
                              INSTALL_DESTINATION ${PIXFOLD_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/pixfoldConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pixfoldConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/pixfoldConfigVersion.cmake
        DESTINATION ${PIXFOLD_CMAKE_DIR} COMPONENT development ${PIXFOLD_LIBRARY_EXCLUDE})

# ---- Debian package -----------------------------------------------------------------
# Its dependencies come from dpkg-shlibdeps, so a library linked later (a
# faster inflate, say) shows up without editing a list.
if(NOT WIN32)
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME pixfold)
set(CPACK_PACKAGE_VENDOR "The pixfold developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "turn PNG images with transparency into JPEG files that keep it")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "For every 8-bit RGB or RGBA PNG named on its command line, pixfold writes a
baseline JPEG beside it, as wide as the PNG and twice as tall: the colours
premultiplied by alpha above, the alpha channel as grey below. A game engine
cuts the JPEG at half height and rebuilds the transparent texture.
pixfold-unfold is the reading side: it rebuilds the transparent PNG from a
stacked JPEG and reports what the fold cost. pixfold-tree mirrors a whole
asset tree, reads PNGs of every kind, folds each picture only where the JPEG
is smaller, and writes a manifest for the engine.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PIXFOLD_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};pixfold;runtime;/")
include(CPack)
