# Runs the benchmark binary BENCH for a minimal time and fails unless it
# exits 0 and reports every benchmark in EXPECTED (names separated by |).
execute_process(
  COMMAND "${BENCH}" --benchmark_min_time=0.001 --benchmark_format=json
  OUTPUT_VARIABLE report
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${BENCH} exited with ${status}:\n${errors}")
endif()
string(REPLACE "|" ";" expected "${EXPECTED}")
foreach(name IN LISTS expected)
  # Each run is a JSON object whose "name" is the benchmark's.
  string(FIND "${report}" "\"name\": \"${name}\"," row)
  if(row EQUAL -1)
    message(FATAL_ERROR "no result for ${name} in:\n${report}")
  endif()
endforeach()
list(LENGTH expected count)
message(STATUS "all ${count} benchmarks reported")
