# pixfold_fold: turns a game project's PNG textures into pixfold JPEGs as
# part of its build, one build step per texture, so that Ninja or Make
# rebuilds only the textures that changed, and in parallel.
#
#   include(path/to/PixfoldFold.cmake)
#   pixfold_fold(TARGET textures
#                FILES art/hero.png art/ui/button.png ...
#                [PIXFOLD path/to/pixfold]   # default: the pixfold target, or
#                                            # pixfold found on PATH
#                [OUTPUT_DIR dir])           # default: <binary dir>/<TARGET>
#
# Each FILES entry (relative to the current source folder, or absolute) gives
# OUTPUT_DIR/<its path below the source folder, without its last extension>
# followed by "_png.jpg"; a file outside the source folder keeps its name
# only. The target builds with ALL; the outputs are listed in the variable
# <TARGET>_OUTPUTS of the calling scope. pixfold writes beside its input, so
# each step copies the PNG into OUTPUT_DIR first and converts the copy; the
# copies are declared byproducts of their steps, so `clean` removes them with
# the JPEGs.
function(pixfold_fold)
  cmake_parse_arguments(FOLD "" "TARGET;PIXFOLD;OUTPUT_DIR" "FILES" ${ARGN})
  if(NOT FOLD_TARGET)
    message(FATAL_ERROR "pixfold_fold: TARGET is required")
  endif()
  if(NOT FOLD_OUTPUT_DIR)
    set(FOLD_OUTPUT_DIR "${CMAKE_CURRENT_BINARY_DIR}/${FOLD_TARGET}")
  endif()
  set(tool_depends "")
  if(FOLD_PIXFOLD)
    set(tool "${FOLD_PIXFOLD}")
    if(EXISTS "${FOLD_PIXFOLD}")
      set(tool_depends "${FOLD_PIXFOLD}")
    endif()
  elseif(TARGET pixfold)
    set(tool "$<TARGET_FILE:pixfold>")
    set(tool_depends pixfold)
  else()
    find_program(PIXFOLD_FOLD_EXECUTABLE pixfold REQUIRED)
    set(tool "${PIXFOLD_FOLD_EXECUTABLE}")
    set(tool_depends "${PIXFOLD_FOLD_EXECUTABLE}")
  endif()

  set(outputs "")
  foreach(file IN LISTS FOLD_FILES)
    get_filename_component(source "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH relative "${CMAKE_CURRENT_SOURCE_DIR}" "${source}")
    if(relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${relative}")
      get_filename_component(relative "${source}" NAME)
    endif()
    get_filename_component(folder "${relative}" DIRECTORY)
    get_filename_component(stem "${relative}" NAME_WLE)
    if(folder)
      set(stem "${folder}/${stem}")
    endif()
    get_filename_component(name "${relative}" NAME)
    set(staged "${FOLD_OUTPUT_DIR}/${folder}/${name}")
    set(jpeg "${FOLD_OUTPUT_DIR}/${stem}_png.jpg")
    add_custom_command(
      OUTPUT "${jpeg}"
      BYPRODUCTS "${staged}"
      COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${staged}"
      COMMAND "${tool}" "${staged}"
      DEPENDS "${source}" ${tool_depends}
      COMMENT "pixfold ${relative}"
      VERBATIM)
    list(APPEND outputs "${jpeg}")
  endforeach()
  add_custom_target(${FOLD_TARGET} ALL DEPENDS ${outputs})
  set(${FOLD_TARGET}_OUTPUTS "${outputs}" PARENT_SCOPE)
endfunction()
