#ifndef TESTS_POINTER_CHECK_DEMO_UNDER_CHECK_HPP
#define TESTS_POINTER_CHECK_DEMO_UNDER_CHECK_HPP

// The demonstration that the prebuilt whole-program tests run: the one
// built against the header under check, named at run time by
// COUNTED_PTR_CHECK_DEMO. The pointer check builds those tests once and
// points them at each header's demonstration in turn.
namespace pointer_check {

const char* demo_under_check();

}  // namespace pointer_check

#endif
