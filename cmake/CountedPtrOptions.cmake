# counted_ptr_options: what every target of this project compiles with.
# Linked PRIVATE, so none of it leaks to users of the counted_ptr target.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

add_library(counted_ptr_options INTERFACE)
target_compile_features(counted_ptr_options INTERFACE cxx_std_17)
if(MSVC)
  # Visual Studio's compiler, or one that takes its command line: level 4,
  # and the standard's rules rather than the compiler's extensions.
  target_compile_options(counted_ptr_options INTERFACE /W4 /permissive-)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(
    counted_ptr_options
    INTERFACE -Wall
              -Wextra
              -Wpedantic
              -Wshadow
              -Wconversion
              -Wsign-conversion
              -Wnon-virtual-dtor
              -Wold-style-cast
              -Woverloaded-virtual
              -Wcast-align
              -Wnull-dereference
              -Wdouble-promotion)
endif()

# Each compiler's own flag (-Werror, /WX), for every target made from here on
# in this directory and below; `cmake --compile-no-warning-as-error` lifts it.
if(COUNTED_PTR_WARNINGS_AS_ERRORS)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ON)
endif()

# The sanitizers, where this compiler and its linker take them: a program
# built and linked with them must come out, with no word about a flag that
# was not understood. Not offered for Visual Studio's compiler.
if(COUNTED_PTR_SANITIZE AND MSVC)
  message(FATAL_ERROR "COUNTED_PTR_SANITIZE: not offered for ${CMAKE_CXX_COMPILER_ID}, which does not take "
                      "-fsanitize=address,undefined")
endif()
if(COUNTED_PTR_SANITIZE)
  set(_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  cmake_push_check_state(RESET)
  list(JOIN _sanitize " " _sanitize_flags)
  set(CMAKE_REQUIRED_FLAGS "${_sanitize_flags}")
  set(CMAKE_REQUIRED_LINK_OPTIONS ${_sanitize})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("int main() { return 0; }" COUNTED_PTR_SANITIZERS_WORK FAIL_REGEX
                            "unrecogni[sz]ed|unknown|unsupported|not supported|ignor")
  cmake_pop_check_state()
  if(NOT COUNTED_PTR_SANITIZERS_WORK)
    message(
      FATAL_ERROR
        "COUNTED_PTR_SANITIZE: ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} for ${CMAKE_SYSTEM_NAME} "
        "cannot build a program with ${_sanitize_flags}")
  endif()
  target_compile_options(counted_ptr_options INTERFACE ${_sanitize})
  target_link_options(counted_ptr_options INTERFACE ${_sanitize})
endif()

if(COUNTED_PTR_CLANG_TIDY)
  find_program(COUNTED_PTR_CLANG_TIDY_EXE NAMES clang-tidy REQUIRED)
  # The checks and their options are in .clang-tidy; any finding fails the build.
  set(CMAKE_CXX_CLANG_TIDY "${COUNTED_PTR_CLANG_TIDY_EXE}" "--quiet" "--warnings-as-errors=*")
endif()

if(COUNTED_PTR_CPPCHECK)
  find_program(COUNTED_PTR_CPPCHECK_EXE NAMES cppcheck REQUIRED)
  set(CMAKE_CXX_CPPCHECK
      "${COUNTED_PTR_CPPCHECK_EXE}"
      "--enable=warning,style,performance,portability"
      "--inline-suppr"
      "--library=googletest"
      "--suppress=missingIncludeSystem"
      "--error-exitcode=1"
      "--quiet")
endif()
