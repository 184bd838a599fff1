// Runs the whole program once for each of its allocations, with that one
// failing, and checks the report, the unwinding trace and that nothing leaks.

#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include <counted_pointer.hpp>
#include "support/child_process.hpp"
#include "support/reference_run.hpp"

namespace {

// The run's allocations, in order, with what is on standard output when the
// n-th one fails: the reference run through `through` (the end of the first
// occurrence of that text in the marked reference run), then the lines that
// destroying the objects alive at that moment writes, newest first.
//
// The vector's growth (storage for 1, 2, 4, 8 and 16 elements, at the
// insertions of elements 0, 1, 2, 4 and 8) is the standard library's: both
// libstdc++ and libc++ double it, and VectorGrowth below checks that the
// library under test does.
struct FailureCase {
    int n;
    const char* what_fails;
    const char* through;
    const char* unwinding;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.what_fails;
}

constexpr FailureCase failure_cases[] = {
    {1, "nested sharing stage: f1 cp1's value", "Arg ctor 99\n", "Destor 99\n"},
    {2, "nested sharing stage: f1 cp1's count", "Arg ctor 99\nCpy ctor 99\n", "Destor 99\nDestor 99\n"},
    {3, "nested sharing stage: f3 cp3's value", "cp2.cnt: 2\nArg ctor 0\n",
     "Destor 0\nDestructing counted pointer\nDestor 99\nDestor 99\n"},
    {4, "nested sharing stage: f3 cp3's count", "Arg ctor 0\nCpy ctor 0\n",
     "Destor 0\nDestor 0\nDestructing counted pointer\nDestor 99\nDestor 99\n"},
    {5, "container stage: cp's string", "[pause 1]", ""},
    {6, "container stage: cp's count", "[pause 1]", ""},
    {7, "container stage: vector storage for 1", "[pause 2]", "Destructing counted pointer\n"},
    {8, "container stage: vector storage for 2", "refcount[0]: 2\n", "Destructing counted pointer\n"},
    {9, "container stage: vector storage for 4", "refcount[1]: 3\n", "Destructing counted pointer\n"},
    {10, "container stage: vector storage for 8", "refcount[3]: 5\n", "Destructing counted pointer\n"},
    {11, "container stage: vector storage for 16", "refcount[7]: 9\n", "Destructing counted pointer\n"},
    {12, "container stage: resize's fill string", "[pause 4]", "Destructing counted pointer\n"},
    {13, "container stage: resize's fill count", "[pause 4]", "Destructing counted pointer\n"},
    {14, "reassignment stage: cp1's value", "[pause 5]Arg ctor 5\n",
     "Destor 5\nDestructing counted pointer\n"},
    {15, "reassignment stage: cp1's count", "Arg ctor 5\nCpy ctor 5\n",
     "Destor 5\nDestor 5\nDestructing counted pointer\n"},
    {16, "reassignment stage: cp3's value", "Arg ctor 6\n",
     "Destor 6\nDestructing counted pointer\nDestor 5\nDestructing counted pointer\n"},
    {17, "reassignment stage: cp3's count", "Arg ctor 6\nCpy ctor 6\n",
     "Destor 6\nDestor 6\nDestructing counted pointer\nDestor 5\nDestructing counted pointer\n"},
};

// One row for each allocation of a run, numbered in order.
constexpr int allocations_in_a_run = static_cast<int>(std::size(failure_cases));

constexpr bool rows_numbered_in_order()
{
    int expected = 1;
    for (const FailureCase& c : failure_cases) {
        // cppcheck-suppress useStlAlgorithm ; std::all_of is not constexpr in C++17
        if (c.n != expected++) {
            return false;
        }
    }
    return true;
}
static_assert(rows_numbered_in_order(), "row n is the n-th allocation");

// The capacities the table's rows 7 to 11 assume, element by element.
TEST(VectorGrowth, IsWhatTheFailureTableAssumes)
{
    std::vector<counted_ptr<std::string>> vcp;
    const counted_ptr<std::string> cp = std::string("test");
    std::vector<std::size_t> capacities;
    for (int i = 0; i < 10; ++i) {
        vcp.push_back(counted_ptr<std::string>(cp));
        capacities.push_back(vcp.capacity());
    }
    const std::vector<std::size_t> assumed = {1, 2, 4, 4, 8, 8, 8, 8, 16, 16};
    EXPECT_EQ(capacities, assumed)
        << "this standard library grows vectors differently: rows 7 to 11 need redoing";
}

// What the handler for standard exceptions writes for an allocation failure.
std::string bad_alloc_report()
{
    return std::string("exception: ") + std::bad_alloc().what() + "\n";
}

struct Report {
    long long allocations = -1;
    long long live = -1;
};

struct Outcome {
    child_process::Result result;
    Report report;
};

Outcome run_failing_at(int n, const std::string& thrown)
{
    const std::string report_path =
        child_process::scratch_path("allocation_report") + "_" + thrown + "_" + std::to_string(n);
    child_process::Launch launch;
    launch.program = FAULTY_DEMO_PATH;
    launch.environment = {"FAULT_FAIL_AT=" + std::to_string(n), "FAULT_THROW=" + thrown,
                          "FAULT_REPORT=" + report_path};
    Outcome outcome{child_process::run(launch), {}};
    std::ifstream file(report_path);
    std::string word;
    file >> word >> outcome.report.allocations >> word >> outcome.report.live;
    std::remove(report_path.c_str());
    return outcome;
}

TEST(AllocationCount, NormalRunAllocatesOncePerValueCountAndGrowth)
{
    const Outcome normal = run_failing_at(0, "bad_alloc");
    EXPECT_EQ(normal.result.exit_code, 0);
    EXPECT_EQ(normal.report.allocations, allocations_in_a_run);
    EXPECT_EQ(normal.report.live, 0);
}

// Fails the run at allocation c.n, throwing `thrown`, and checks what it
// wrote: the trace up to the failure, the unwinding, the handler's report
// and status 1; and, from the same run, that it freed every block and went
// no further than the failing allocation.
void expect_failed_run(const FailureCase& c, const std::string& thrown, const std::string& report)
{
    const Outcome failed = run_failing_at(c.n, thrown);
    EXPECT_EQ(failed.result.out, console_text(ReferenceRun::through(c.through) + c.unwinding))
        << "failing: " << c.what_fails;
    EXPECT_EQ(failed.result.err, console_text(report));
    EXPECT_EQ(failed.result.exit_code, 1);
    EXPECT_EQ(failed.report.live, 0) << "blocks left by the run";
    EXPECT_EQ(failed.report.allocations, c.n) << "the run goes no further than the failing allocation";
}

class AllocationFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AllocationFailure, ReportsUnwindsInReverseOrderAndFreesEverything)
{
    expect_failed_run(GetParam(), "bad_alloc", bad_alloc_report());
}

// An exception of no standard type goes to the second handler; the run
// stops and unwinds exactly as for an allocation failure.
TEST_P(AllocationFailure, NonStandardExceptionGoesToTheCatchAllHandler)
{
    expect_failed_run(GetParam(), "other", "exception\n");
}

INSTANTIATE_TEST_SUITE_P(EveryAllocation, AllocationFailure, ::testing::ValuesIn(failure_cases),
                         [](const auto& test_case) {
                             return "Allocation" + std::to_string(test_case.param.n);
                         });

TEST(AllocationCount, BeyondTheLastAllocationNothingFails)
{
    const Outcome beyond = run_failing_at(allocations_in_a_run + 1, "bad_alloc");
    EXPECT_EQ(beyond.result.out, console_text(ReferenceRun::get().output));
    EXPECT_EQ(beyond.result.err, "");
    EXPECT_EQ(beyond.result.exit_code, 0);
    EXPECT_EQ(beyond.report.live, 0);
}

}  // namespace
