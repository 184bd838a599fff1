// This project's own design of counted_ptr, beyond what any correct counted
// pointer does (that is in counted_ptr_behaviour_test.cpp): a holder always
// has a value, handing one on copies it, the copying operations and the
// accessors cannot throw, and the construction makes the value first and
// the count second.

#include <gtest/gtest.h>
#include <cstdint>
#include <new>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <counted_pointer.hpp>
#include <tracer_element.hpp>
#include "support/fault_injector.hpp"
#include "support/stdout_capture.hpp"

namespace {

using Ptr = counted_ptr<int>;

static_assert(!std::is_default_constructible_v<Ptr>, "a holder always has a value");
static_assert(std::is_copy_constructible_v<Ptr>);
static_assert(std::is_copy_assignable_v<Ptr>);
static_assert(std::is_convertible_v<const int&, Ptr>, "made implicitly from a value");
static_assert(std::is_same_v<decltype(*std::declval<const Ptr&>()), int>,
              "operator* yields a copy, not a reference");
static_assert(std::is_same_v<decltype(std::declval<Ptr&>() = std::declval<const Ptr&>()), Ptr&>,
              "assignment returns the holder itself, not a copy of it");
static_assert(std::is_same_v<decltype(std::declval<const Ptr&>().count()), int>, "the count is a plain int");
static_assert(std::is_nothrow_copy_constructible_v<Ptr>);
static_assert(std::is_nothrow_copy_assignable_v<Ptr>);
static_assert(noexcept(std::declval<const Ptr&>().operator->()));
static_assert(noexcept(std::declval<const Ptr&>().count()));

using CountedPtrOwnership = StdoutCapture;

TEST_F(CountedPtrOwnership, MovingCopiesBecauseThereAreNoMoveOperations)
{
    counted_ptr<Tracer> source = Tracer(7);
    counted_ptr<Tracer> target = Tracer(8);
    take();
    // NOLINTNEXTLINE(performance-move-const-arg): the move has to fall back on the copy constructor
    const counted_ptr<Tracer> moved = std::move(source);
    // cppcheck-suppress accessMoved ; a move must have left source holding its value
    EXPECT_EQ(source.count(), 2);  // NOLINT(bugprone-use-after-move)
    // cppcheck-suppress accessMoved ; the move assignment has to fall back on the copy assignment
    target = std::move(source);  // NOLINT(performance-move-const-arg,bugprone-use-after-move)
    // cppcheck-suppress accessMoved ; likewise for move assignment
    EXPECT_EQ(source.count(), 3);                         // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target.operator->(), source.operator->());  // NOLINT(bugprone-use-after-move)
}

// Allocation failure at each of the constructor's two allocations.
struct AllocationFailureCase {
    const char* name;
    std::uint64_t failing;  // 1: the value's storage, 2: the count's
    const char* output;
};

void PrintTo(const AllocationFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

const AllocationFailureCase allocation_failure_cases[] = {
    {"ValueStorage", 1, ""},
    {"CountStorageDestroysTheValueCopy", 2, "Cpy ctor 4\nDestor 4\n"},
};

class CountedPtrAllocationFailure : public StdoutCapture,
                                    public ::testing::WithParamInterface<AllocationFailureCase> {};

TEST_P(CountedPtrAllocationFailure, PropagatesAndFreesEverything)
{
    const Tracer original = 4;
    take();
    const std::int64_t live_before = fault_injector::live_blocks();
    fault_injector::fail_nth(GetParam().failing);
    // cppcheck-suppress unusedScopedObject ; only its construction is tested
    EXPECT_THROW(counted_ptr<Tracer>{original}, std::bad_alloc);
    fault_injector::fail_nth(0);
    EXPECT_EQ(take(), GetParam().output);
    EXPECT_EQ(fault_injector::live_blocks(), live_before);
}

INSTANTIATE_TEST_SUITE_P(Allocations, CountedPtrAllocationFailure,
                         ::testing::ValuesIn(allocation_failure_cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
