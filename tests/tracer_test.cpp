/*
 * Runs short lives of Tracer objects and compares what they write to std::cout with the exact text
 * expected. The fixture redirects the stream before the test body, which runs the action and then
 * takes the text. Objects must die inside their action, or their last line would be missing from
 * the comparison.
 */
#include <gtest/gtest.h>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <tracer_element.hpp>
#include "support/stdout_capture.hpp"

namespace {

// What a Tracer's life writes, operation by operation.
struct LifecycleCase {
    const char* name;
    std::function<void()> action;
    const char* output;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace.
void PrintTo(const LifecycleCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<LifecycleCase> lifecycle_cases()
{
    return {
        {"MadeFromIntAndDestroyed", [] { const Tracer t = 99; }, "Arg ctor 99\nDestor 99\n"},
        {"NegativePayload", [] { const Tracer t = -3; }, "Arg ctor -3\nDestor -3\n"},
        {"CopyAnnouncesItselfAndDiesSeparately",
         [] {
             const Tracer original = 99;
             const Tracer copy = original;  // NOLINT(performance-unnecessary-copy-initialization): traced
         },
         "Arg ctor 99\nCpy ctor 99\nDestor 99\nDestor 99\n"},
        {"TemporaryDiesAtEndOfFullExpression", [] { std::cout << Tracer(0).val << "|"; },
         "Arg ctor 0\n0|Destor 0\n"},
        {"DefaultConstructionIsSilentAndZero",
         [] {
             const Tracer t;
             std::cout << t.val << "|";
         },
         "0|Destor 0\n"},
        {"CopyAssignmentIsSilentAndCopies",
         [] {
             Tracer target = 1;
             const Tracer source = 2;
             // Nothing stands between this bar and the "2|" below, which shows that the assignment
             // wrote nothing.
             std::cout << "|";
             target = source;
             std::cout << target.val << "|";
         },
         "Arg ctor 1\nArg ctor 2\n|2|Destor 2\nDestor 2\n"},
    };
}

// StdoutCapture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring a second Test base.
class TracerLifecycle : public StdoutCapture, public ::testing::WithParamInterface<LifecycleCase> {};

TEST_P(TracerLifecycle, WritesOneLinePerConstructionCopyAndDestruction)
{
    GetParam().action();
    EXPECT_EQ(take(), GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Operations, TracerLifecycle, ::testing::ValuesIn(lifecycle_cases()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
