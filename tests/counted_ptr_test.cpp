#include <gtest/gtest.h>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <counted_pointer.hpp>
#include <tracer_element.hpp>
#include "support/fault_injector.hpp"
#include "support/stdout_capture.hpp"

namespace {

// The design: a holder always has a value, and handing one on copies it.
static_assert(!std::is_default_constructible_v<counted_ptr<int>>);
static_assert(std::is_copy_constructible_v<counted_ptr<int>>);
static_assert(std::is_copy_assignable_v<counted_ptr<int>>);
static_assert(std::is_convertible_v<const int&, counted_ptr<int>>, "made implicitly from a value");
static_assert(std::is_same_v<decltype(*std::declval<const counted_ptr<int>&>()), int>,
              "operator* yields a copy, not a reference");
static_assert(std::is_nothrow_copy_constructible_v<counted_ptr<int>>);
static_assert(std::is_nothrow_copy_assignable_v<counted_ptr<int>>);

using CountedPtrOwnership = StdoutCapture;

TEST_F(CountedPtrOwnership, OwnsItsOwnCopyOfTheValue)
{
    const Tracer original = 7;
    take();
    const counted_ptr<Tracer> p = original;
    EXPECT_EQ(take(), "Cpy ctor 7\n");
    EXPECT_EQ(p.count(), 1);
    EXPECT_NE(p.operator->(), &original);
    EXPECT_EQ(p->val, 7);
}

TEST_F(CountedPtrOwnership, CopiesShareOneCountAndWriteNothing)
{
    const counted_ptr<Tracer> first = Tracer(7);
    take();
    {
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
        const counted_ptr<Tracer> second = first;
        EXPECT_EQ(first.count(), 2);
        EXPECT_EQ(second.count(), 2);
        // cppcheck-suppress knownConditionTrueFalse ; true by design, which is what is checked
        EXPECT_EQ(second.operator->(), first.operator->());
    }
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(take(), "");
}

using CountedPtrRelease = StdoutCapture;

TEST_F(CountedPtrRelease, LastHolderAnnouncesReleaseBeforeTheValueIsDestroyed)
{
    {
        const counted_ptr<Tracer> p = Tracer(7);
        take();
    }
    EXPECT_EQ(take(), "Destructing counted pointer\nDestor 7\n");
}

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

// Assignment, by who holds the two values beforehand.
struct AssignmentCase {
    const char* name;
    bool self;           // lhs = lhs
    bool same_value;     // rhs is a copy of lhs
    bool other_holder;   // a third pointer shares lhs's value
    const char* output;  // what the assignment writes
    int lhs_count_after;
};

void PrintTo(const AssignmentCase& c, std::ostream* os)
{
    *os << c.name;
}

const AssignmentCase assignment_cases[] = {
    {"SelfAssignment", true, false, false, "", 1},
    {"OverLastHolderReleasesSilently", false, false, false, "Destor 1\n", 2},
    {"OverSharedValueKeepsIt", false, false, true, "", 2},
    {"BetweenHoldersOfOneValue", false, true, false, "", 2},
};

// Sets up the holders a case describes and makes the assignment; the two
// tests below check what it wrote and the counts it left.
class CountedPtrAssignment : public StdoutCapture, public ::testing::WithParamInterface<AssignmentCase> {
protected:
    void SetUp() override
    {
        StdoutCapture::SetUp();
        const AssignmentCase& c = GetParam();
        lhs_.emplace(Tracer(1));
        rhs_.emplace(c.same_value ? *lhs_ : counted_ptr<Tracer>(Tracer(2)));
        if (c.other_holder) {
            other_.emplace(*lhs_);
        }
        const counted_ptr<Tracer>& source = c.self ? *lhs_ : *rhs_;
        // cppcheck-suppress AssignmentAddressToInteger ; ->val is Tracer's int, not the pointer's member
        expected_value_ = source->val;
        take();
        *lhs_ = source;
        written_ = take();
    }

    // The holders die while std::cout is still captured.
    void TearDown() override
    {
        other_.reset();
        rhs_.reset();
        lhs_.reset();
        StdoutCapture::TearDown();
    }

    std::optional<counted_ptr<Tracer>> lhs_;
    std::optional<counted_ptr<Tracer>> rhs_;
    std::optional<counted_ptr<Tracer>> other_;
    int expected_value_ = 0;
    std::string written_;
};

TEST_P(CountedPtrAssignment, WritesOnlyTheReleasedValuesDestructorLine)
{
    EXPECT_EQ(written_, GetParam().output);
}

TEST_P(CountedPtrAssignment, SharesTheSourceValueAndCountsItsHolders)
{
    EXPECT_EQ(lhs_->count(), GetParam().lhs_count_after);
    EXPECT_EQ((*lhs_)->val, expected_value_);
    if (other_) {
        EXPECT_EQ(other_->count(), 1) << "the old value keeps its other holder";
    }
}

INSTANTIATE_TEST_SUITE_P(Holders, CountedPtrAssignment, ::testing::ValuesIn(assignment_cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// Assignment whose right-hand side, or whose own target, is reached from
// the value that the assignment releases.
using CountedPtrAliasedAssignment = StdoutCapture;

// A list node: its successors are counted pointers inside the value.
struct Node {
    int id;
    std::vector<counted_ptr<Node>> next;
};

TEST_F(CountedPtrAliasedAssignment, SourceInsideTheReleasedValue)
{
    counted_ptr<Node> head = Node{1, {}};
    head->next.push_back(counted_ptr<Node>(Node{2, {}}));
    take();

    head = head->next[0];  // releases node 1, and with it the vector holding the source

    EXPECT_EQ(head->id, 2);
    EXPECT_EQ(head.count(), 1);
    EXPECT_TRUE(head->next.empty());
}

// A value that runs a hook when it is destroyed; the hook is set on the
// owned copy, so the copies made on the way are silent.
struct Hooked {
    int id;
    std::function<void()> on_destruction;
    ~Hooked()
    {
        if (on_destruction) {
            on_destruction();
        }
    }
    explicit Hooked(int n) : id(n) {}
    Hooked(const Hooked&) = default;
    Hooked& operator=(const Hooked&) = delete;
    Hooked(Hooked&&) = delete;
    Hooked& operator=(Hooked&&) = delete;
};

TEST_F(CountedPtrAliasedAssignment, ReleasedValueAssignsToTheSameHolder)
{
    counted_ptr<Hooked> target = Hooked(1);
    const counted_ptr<Hooked> second = Hooked(2);
    const counted_ptr<Hooked> third = Hooked(3);
    target->on_destruction = [&target, &third] { target = third; };

    target = second;  // releases value 1, whose destruction points target at third

    EXPECT_EQ(target->id, 3) << "the assignment made while value 1 was destroyed comes last";
    EXPECT_EQ(third.count(), 2);
    EXPECT_EQ(second.count(), 1);
}

using CountedPtrAccess = StdoutCapture;

TEST_F(CountedPtrAccess, DereferenceCopiesForTheFullExpressionArrowDoesNot)
{
    const counted_ptr<Tracer> p = Tracer(3);
    take();
    // cppcheck-suppress AssignmentAddressToInteger ; ->val is Tracer's int, not the pointer's member
    const int through_arrow = p->val;
    EXPECT_EQ(take(), "");
    std::cout << (*p).val << "|";
    EXPECT_EQ(take(), "Cpy ctor 3\n3|Destor 3\n");
    EXPECT_EQ(through_arrow, 3);
}

TEST_F(CountedPtrAccess, ArrowGivesTheSharedValueItself)
{
    const counted_ptr<std::string> p = std::string("abc");
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): a second holder
    const counted_ptr<std::string> q = p;
    p->append("d");
    EXPECT_EQ(*q, "abcd");
    EXPECT_EQ(take(), "");
}

// A value whose copy constructor throws, counting the objects alive.
struct ThrowsOnCopy {
    static inline int alive = 0;
    ThrowsOnCopy() { ++alive; }
    ThrowsOnCopy(const ThrowsOnCopy& /*unused*/) { throw std::runtime_error("copy refused"); }
    ThrowsOnCopy& operator=(const ThrowsOnCopy&) = delete;
    ThrowsOnCopy(ThrowsOnCopy&&) = delete;
    ThrowsOnCopy& operator=(ThrowsOnCopy&&) = delete;
    ~ThrowsOnCopy() { --alive; }
};

using CountedPtrConstructionFailure = StdoutCapture;

TEST_F(CountedPtrConstructionFailure, ThrowingCopyLeavesNothingBehind)
{
    const ThrowsOnCopy original;
    const std::int64_t live_before = fault_injector::live_blocks();
    EXPECT_THROW(counted_ptr<ThrowsOnCopy>{original}, std::runtime_error);
    EXPECT_EQ(fault_injector::live_blocks(), live_before);
    EXPECT_EQ(ThrowsOnCopy::alive, 1);
    EXPECT_EQ(take(), "");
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
