# Every source of this project is compiled with the whole warning set, and
# with warnings as errors when the build asks for it: a flag dropped from
# cmake/CountedPtrOptions.cmake, or a target that does not link
# counted_ptr_options, fails here. Reads the build's compile_commands.json.
# Run with cmake -P and:
#   SOURCE_DIR  this source tree        BUILD_DIR  this build
#   AS_ERRORS   whether the build treats warnings as errors

cmake_minimum_required(VERSION 3.25)

# The warning set of g++ and clang++, as the project means it to be.
set(expected -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor -Wold-style-cast
             -Woverloaded-virtual -Wcast-align -Wnull-dereference -Wdouble-promotion)
if(AS_ERRORS)
  list(APPEND expected -Werror)
endif()

file(READ "${BUILD_DIR}/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(checked 0)
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  cmake_path(IS_PREFIX SOURCE_DIR "${file}" NORMALIZE in_tree)
  cmake_path(IS_PREFIX BUILD_DIR "${file}" NORMALIZE in_build)
  if(NOT in_tree OR in_build)
    continue()  # another project's source, such as GoogleTest built from source
  endif()
  string(JSON command GET "${commands}" ${i} command)
  separate_arguments(words UNIX_COMMAND "${command}")
  set(missing "")
  foreach(flag IN LISTS expected)
    if(NOT flag IN_LIST words)
      list(APPEND missing "${flag}")
    endif()
  endforeach()
  if(missing)
    message(SEND_ERROR "${file} is compiled without ${missing}:\n${command}")
  endif()
  math(EXPR checked "${checked} + 1")
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "${BUILD_DIR}/compile_commands.json has no source of ${SOURCE_DIR}")
endif()
message(STATUS "${checked} compile commands carry the whole warning set")
