# counted_ptr_options: what every target of this project compiles with.
# Linked PRIVATE, so none of it leaks to users of the counted_ptr target.
add_library(counted_ptr_options INTERFACE)
target_compile_features(counted_ptr_options INTERFACE cxx_std_17)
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
            -Wdouble-promotion
            $<$<BOOL:${COUNTED_PTR_WARNINGS_AS_ERRORS}>:-Werror>)

if(COUNTED_PTR_SANITIZE)
  set(_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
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
