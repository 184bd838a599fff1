# Runs tools/check_pointer.sh on HEADER_DIR, with WORK_DIR as its build, and
# checks its exit status (STATUS) and that its output matches each regular
# expression in EXPECT (a list).
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "CXX=${CXX}" "${SOURCE_DIR}/tools/check_pointer.sh" "${HEADER_DIR}"
                        "${WORK_DIR}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
message("${out}${err}")
if(NOT status EQUAL STATUS)
  message(FATAL_ERROR "the check exited with ${status}, not ${STATUS}")
endif()
foreach(pattern IN LISTS EXPECT)
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "the check's output does not match: ${pattern}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
