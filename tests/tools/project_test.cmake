# Builds a project of its own from this source tree, the way a user would,
# and checks the result. Run with cmake -P and:
#   MODE        installed: install this build, check its version rule, then
#                          build tests/consumer against the installed
#                          package alone
#               subdirectory: build tests/consumer with this tree added
#                          by add_subdirectory
#               no_gtest: configure this tree as if GoogleTest and Google
#                          Benchmark were missing: it says they are left
#                          out; then build and run the demonstration
#               no_testing: configure this tree with BUILD_TESTING off, as
#                          packagers do, then build it: no test is built
#   SOURCE_DIR  this source tree        BUILD_DIR  this build
#   WORK_DIR    a scratch folder        GENERATOR, CXX  as for this build

set(consumer_output "Arg ctor 1\nCpy ctor 1\nDestor 1\nholders 2\nholders 1\nDestructing counted pointer\nDestor 1\n")

# Runs a command; stops the test with its output if it fails.
function(run)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_output program expected)
  execute_process(COMMAND "${program}" INPUT_FILE /dev/null OUTPUT_VARIABLE out RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT out STREQUAL expected)
    message(FATAL_ERROR "${program} exited with ${status} and wrote:\n${out}\ninstead of:\n${expected}")
  endif()
endfunction()

function(reference_run result)
  file(READ "${SOURCE_DIR}/tests/reference_run.txt" text)
  string(REGEX REPLACE "\\[pause [1-5]\\]" "" text "${text}")
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

# The installed package's version rule: any 1.x satisfies a request for 1.0
# (or any 1.y up to x), no other major version does. The version file is
# asked as find_package asks it, as if the package were of each version.
function(expect_version_rule version_file)
  file(READ "${version_file}" text)
  if(NOT text MATCHES "set\\(PACKAGE_VERSION \"([0-9.]+)\"\\)")
    message(FATAL_ERROR "${version_file} sets no PACKAGE_VERSION")
  endif()
  set(installed "${CMAKE_MATCH_1}")
  # package version, version asked for, compatible
  foreach(case "1.0.0;1.0;TRUE" "1.7.0;1.0;TRUE" "1.7.0;1.7;TRUE" "1.7.0;1.8;FALSE" "2.0.0;1.0;FALSE"
               "1.7.0;2.0;FALSE" "1.7.0;0.9;FALSE")
    list(GET case 0 have)
    list(GET case 1 want)
    list(GET case 2 expected)
    string(REPLACE "\"${installed}\"" "\"${have}\"" as_have "${text}")
    file(WRITE "${WORK_DIR}/version-${have}.cmake" "${as_have}")
    set(PACKAGE_FIND_NAME counted_ptr)
    set(PACKAGE_FIND_VERSION "${want}")
    string(REPLACE "." ";" parts "${want}")
    list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
    list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
    set(PACKAGE_FIND_VERSION_PATCH 0)
    set(PACKAGE_FIND_VERSION_TWEAK 0)
    set(PACKAGE_FIND_VERSION_COUNT 2)
    set(PACKAGE_VERSION_COMPATIBLE FALSE)
    include("${WORK_DIR}/version-${have}.cmake")
    if(PACKAGE_VERSION_COMPATIBLE AND NOT expected OR NOT PACKAGE_VERSION_COMPATIBLE AND expected)
      message(FATAL_ERROR "a package of version ${have} asked for ${want}: compatible is "
                          "${PACKAGE_VERSION_COMPATIBLE}, not ${expected}")
    endif()
  endforeach()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(configure "${CMAKE_COMMAND}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}")

if(MODE STREQUAL "installed")
  set(prefix "${WORK_DIR}/prefix")
  run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
  foreach(file bin/counted_ptr_demo include/counted_ptr/counted_pointer.hpp
               include/counted_ptr/tracer_element.hpp share/doc/counted_ptr/LICENSE
               lib/cmake/counted_ptr/counted_ptr-config.cmake lib/cmake/counted_ptr/counted_ptr-config-version.cmake
               lib/cmake/counted_ptr/counted_ptr-targets.cmake)
    if(NOT EXISTS "${prefix}/${file}")
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  file(GLOB loose_headers "${prefix}/include/*.hpp")
  if(loose_headers)
    message(FATAL_ERROR "installed among other packages' headers: ${loose_headers}")
  endif()
  file(GLOB package_files "${prefix}/lib/cmake/counted_ptr/*.cmake")
  foreach(file IN LISTS package_files)
    file(READ "${file}" text)
    string(FIND "${text}" "${SOURCE_DIR}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${file} points into the source tree ${SOURCE_DIR}")
    endif()
  endforeach()
  reference_run(expected)
  expect_output("${prefix}/bin/counted_ptr_demo" "${expected}")
  expect_version_rule("${prefix}/lib/cmake/counted_ptr/counted_ptr-config-version.cmake")

  # The consumer finds the package in the prefix and nowhere else.
  run(${configure} -S "${SOURCE_DIR}/tests/consumer" -B "${WORK_DIR}/consumer" "-DCMAKE_PREFIX_PATH=${prefix}"
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
  run("${CMAKE_COMMAND}" --build "${WORK_DIR}/consumer")
  expect_output("${WORK_DIR}/consumer/consumer" "${consumer_output}")

elseif(MODE STREQUAL "subdirectory")
  # No build type given: the added project must not choose one for its parent.
  run(${configure} -S "${SOURCE_DIR}/tests/consumer" -B "${WORK_DIR}/consumer" "-DCOUNTED_PTR_SOURCE_DIR=${SOURCE_DIR}")
  run("${CMAKE_COMMAND}" --build "${WORK_DIR}/consumer")
  expect_output("${WORK_DIR}/consumer/consumer" "${consumer_output}")
  file(STRINGS "${WORK_DIR}/consumer/CMakeCache.txt" build_type REGEX "^CMAKE_BUILD_TYPE:")
  if(NOT build_type MATCHES "^CMAKE_BUILD_TYPE:[A-Z]*=$")
    message(FATAL_ERROR "the parent's build type was set for it: ${build_type}")
  endif()
  file(GLOB_RECURSE built LIST_DIRECTORIES false "${WORK_DIR}/consumer/counted_ptr/counted_ptr_*")
  if(built)
    message(FATAL_ERROR "the parent's default build built the project's own programs: ${built}")
  endif()

elseif(MODE STREQUAL "no_gtest")
  run(${configure} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
      -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
  if(NOT run_output MATCHES "Left out: the tests: GoogleTest not found \\(Debian: libgtest-dev\\)")
    message(FATAL_ERROR "configuring without GoogleTest did not say why the tests are left out:\n${run_output}")
  endif()
  # The list that the end of a test run reports, one part a line.
  file(READ "${WORK_DIR}/build/left_out.txt" left_out)
  set(expected_left_out "the tests: GoogleTest not found (Debian: libgtest-dev)\n"
                        "the benchmark counted_ptr_bench: Google Benchmark not found (Debian: libbenchmark-dev)\n")
  string(CONCAT expected_left_out ${expected_left_out})
  if(NOT left_out STREQUAL expected_left_out)
    message(FATAL_ERROR "left_out.txt says:\n${left_out}\ninstead of:\n${expected_left_out}")
  endif()
  run("${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
  reference_run(expected)
  expect_output("${WORK_DIR}/build/counted_ptr_demo" "${expected}")

elseif(MODE STREQUAL "no_testing")
  run(${configure} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -DBUILD_TESTING=OFF)
  run("${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
  file(GLOB_RECURSE built LIST_DIRECTORIES false "${WORK_DIR}/build/*counted_ptr_*test*")
  if(built)
    message(FATAL_ERROR "BUILD_TESTING=OFF still built tests: ${built}")
  endif()
  reference_run(expected)
  expect_output("${WORK_DIR}/build/counted_ptr_demo" "${expected}")

else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
