# What a configure leaves out of the build, and why: each part is said when
# it is found missing, again at the end of the configure, and at the end of
# every test run (CTestCustom.cmake), so that a passing run never hides
# tests that were not built. left_out.txt in the build folder lists the
# parts, one a line, and is empty when nothing was left out.

# Records that `part` is left out because of `why`, and says so.
function(counted_ptr_left_out part why)
  message(STATUS "Left out: ${part}: ${why}")
  set_property(GLOBAL APPEND PROPERTY COUNTED_PTR_LEFT_OUT "${part}: ${why}")
endfunction()

# Writes left_out.txt and the summary that ctest prints after the tests.
function(counted_ptr_write_left_out)
  get_property(_parts GLOBAL PROPERTY COUNTED_PTR_LEFT_OUT)
  if(_parts)
    list(JOIN _parts "\n  - " _lines)
    set(_summary "Left out of this build, so not tested (configure said why):\n  - ${_lines}\n")
    list(JOIN _parts "\n" _list)
    string(APPEND _list "\n")
    message(STATUS "${_summary}")
  else()
    set(_summary "Nothing was left out of this build: configure found everything the tests need.\n")
    set(_list "")
  endif()
  file(WRITE "${CMAKE_BINARY_DIR}/left_out.txt" "${_list}")
  file(WRITE "${CMAKE_BINARY_DIR}/left_out_summary.txt" "${_summary}")
  file(WRITE "${CMAKE_BINARY_DIR}/CTestCustom.cmake"
       "# Written by configure: ctest says what was left out after the tests.\n"
       "set(CTEST_CUSTOM_POST_TEST [[\"${CMAKE_COMMAND}\" -E cat \"${CMAKE_BINARY_DIR}/left_out_summary.txt\"]])\n")
endfunction()
