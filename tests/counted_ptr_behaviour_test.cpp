// What a counted_ptr does, seen only through what every counted pointer of
// this program offers: construction from a value, copying, assignment,
// destruction, *, -> and count(). These tests hold for any correct pointer,
// however it is built inside (one allocation or two, in either order, a
// control record, an atomic count, a count() of any integer type), so the
// pointer check runs them on other headers too. This project's own design
// choices are asserted in counted_ptr_test.cpp.

#include <gtest/gtest.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <counted_pointer.hpp>
#include <tracer_element.hpp>
#include "support/fault_injector.hpp"
#include "support/stdout_capture.hpp"

namespace {

// How many times `line` (a whole line, its line end included) occurs in text.
int occurrences(const std::string& text, const std::string& line)
{
    int n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) {
        n += (at == 0 || text[at - 1] == '\n') ? 1 : 0;
    }
    return n;
}

// The allocations one construction from a value makes.
std::uint64_t allocations_of_a_construction()
{
    const Tracer original = 4;
    const std::uint64_t before = fault_injector::allocations();
    {
        const counted_ptr<Tracer> p = original;
    }
    return fault_injector::allocations() - before;
}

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

TEST_F(CountedPtrRelease, HolderThatIsNotTheLastWritesNothing)
{
    const counted_ptr<Tracer> p = Tracer(7);
    {
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): a second holder
        const counted_ptr<Tracer> q = p;
        take();
    }
    EXPECT_EQ(take(), "");
    EXPECT_EQ(p.count(), 1);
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

// A list node, counting the nodes alive: its successors are counted
// pointers inside the value.
struct Node {
    static inline int alive = 0;
    int id;
    std::vector<counted_ptr<Node>> next;

    explicit Node(int n) : id(n) { ++alive; }
    Node(const Node& other) : id(other.id), next(other.next) { ++alive; }
    Node& operator=(const Node&) = delete;
    // No move operations: an rvalue is copied, so a pointer may build its
    // value from one.
    ~Node() { --alive; }
};

TEST_F(CountedPtrAliasedAssignment, SourceInsideTheReleasedValue)
{
    {
        counted_ptr<Node> head = Node(1);
        head->next.push_back(counted_ptr<Node>(Node(2)));
        ASSERT_EQ(Node::alive, 2);

        head = head->next[0];  // releases node 1, and with it the vector holding the source

        ASSERT_EQ(Node::alive, 1)
            << "node 2 must outlive the release of node 1, which held its only other holder";
        EXPECT_EQ(head->id, 2);
        EXPECT_EQ(head.count(), 1);
        EXPECT_TRUE(head->next.empty());
    }
    EXPECT_EQ(Node::alive, 0);
}

// A value that runs a hook when it is destroyed; the hook is set on the
// owned copy, so the copies made on the way are silent. No move operations,
// as Node.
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

// A value whose copy constructor throws, counting the objects alive; no
// move operations, as Node.
struct ThrowsOnCopy {
    static inline int alive = 0;
    ThrowsOnCopy() { ++alive; }
    ThrowsOnCopy(const ThrowsOnCopy& /*unused*/) { throw std::runtime_error("copy refused"); }
    ThrowsOnCopy& operator=(const ThrowsOnCopy&) = delete;
    ~ThrowsOnCopy() { --alive; }
};

using CountedPtrConstructionFailure = StdoutCapture;

TEST_F(CountedPtrConstructionFailure, ThrowingCopyPropagatesAndWritesNothing)
{
    const ThrowsOnCopy original;
    // cppcheck-suppress unusedScopedObject ; only its construction is tested
    EXPECT_THROW(counted_ptr<ThrowsOnCopy>{original}, std::runtime_error);
    EXPECT_EQ(ThrowsOnCopy::alive, 1);
    EXPECT_EQ(take(), "");
}

// Whatever the order of the allocations, each failing one propagates, and
// a value copy made before it is destroyed again.
TEST_F(CountedPtrConstructionFailure, EachFailingAllocationPropagatesAndDestroysTheCopyMade)
{
    const std::uint64_t made = allocations_of_a_construction();
    ASSERT_GE(made, 1U) << "a counted pointer made from a value allocates";
    const Tracer original = 4;
    take();
    for (std::uint64_t k = 1; k <= made; ++k) {
        fault_injector::fail_nth(k);
        // cppcheck-suppress unusedScopedObject ; only its construction is tested
        EXPECT_THROW(counted_ptr<Tracer>{original}, std::bad_alloc) << "allocation " << k << " of " << made;
        fault_injector::fail_nth(0);
        const std::string written = take();
        EXPECT_EQ(occurrences(written, "Cpy ctor 4\n"), occurrences(written, "Destor 4\n"))
            << "allocation " << k << " of " << made << " failing wrote:\n"
            << written;
        EXPECT_EQ(occurrences(written, "Destructing counted pointer\n"), 0)
            << "no counted pointer came into being, so none is released";
    }
}

using CountedPtrLeaks = StdoutCapture;

TEST_F(CountedPtrLeaks, HoldersGoneLeaveNoBlock)
{
    const std::int64_t live_before = fault_injector::live_blocks();
    {
        counted_ptr<Tracer> a = Tracer(1);
        counted_ptr<Tracer> b = a;
        counted_ptr<Tracer> c = Tracer(2);
        c = a;  // over the last holder of 2
        const counted_ptr<Tracer> d = Tracer(3);
        b = d;  // over a shared value
    }
    {
        counted_ptr<Tracer> e = Tracer(4);
        const counted_ptr<Tracer> f = e;
        e = f;  // between holders of one value (self-assignment is the counts' to judge)
    }
    EXPECT_EQ(fault_injector::live_blocks(), live_before);
}

TEST_F(CountedPtrLeaks, FailedConstructionLeavesNoBlock)
{
    const std::uint64_t made = allocations_of_a_construction();
    const Tracer original = 4;
    const std::int64_t live_before = fault_injector::live_blocks();
    for (std::uint64_t k = 1; k <= made; ++k) {
        fault_injector::fail_nth(k);
        try {
            const counted_ptr<Tracer> p = original;
        } catch (...) {
            // whatever it throws, only the blocks count here
        }
        fault_injector::fail_nth(0);
        EXPECT_EQ(fault_injector::live_blocks(), live_before)
            << "allocation " << k << " of " << made << " failing";
    }
    const ThrowsOnCopy refuses;
    try {
        const counted_ptr<ThrowsOnCopy> p = refuses;
    } catch (...) {
        // likewise
    }
    EXPECT_EQ(fault_injector::live_blocks(), live_before) << "after a throwing copy";
}

}  // namespace
