// The pauses, as a reader at a console and a script at a pipe meet them.

#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <tuple>

#include "support/child_process.hpp"
#include "support/reference_run.hpp"

namespace child_process {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace that
// encloses the enum. In the unnamed namespace below it would not be found, and a failing case
// would show its parameter in a raw form.
void PrintTo(Interactive::Console c, std::ostream* os)
{
    *os << (c == Interactive::Console::terminal ? "terminal" : "pipes");
}

}  // namespace child_process

namespace {

using Console = child_process::Interactive::Console;

// Becomes part of a test's name, where GoogleTest accepts only letters, digits and underscores.
std::string console_name(Console c)
{
    return c == Console::terminal ? "Terminal" : "Pipes";
}

// Segment k is what the demo writes just before pause k + 1; the tests take segment 5 as what
// follows the fifth and last pause.
const std::vector<std::string>& segments()
{
    return ReferenceRun::get().segments;
}

// The reference output from segment `first` up to (not including) `last`.
std::string segments_between(std::size_t first, std::size_t last)
{
    std::string text;
    // Half open: (1, 4) joins segments 1, 2 and 3, and equal bounds give an empty string.
    for (std::size_t k = first; k < last; ++k) {
        text += segments()[k];
    }
    return text;
}

// Each test tells a pause from a slow program by the call that the demo is
// blocked in, which not every system shows.
template <typename Param>
class ConsoleTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no demo is started.
        if (!child_process::Interactive::waiting_is_visible()) {
            GTEST_SKIP()
                << "this system does not show which call a process is blocked in (/proc/PID/syscall "
                   "cannot be read, or shows no blocked read), so a pause cannot be told from a slow program";
        }
    }
};

class Pauses : public ConsoleTest<Console> {};

TEST_P(Pauses, EachLineEndReleasesOnePauseWithEverythingBeforeItShown)
{
    child_process::Interactive demo(DEMO_PATH, GetParam());
    // Counts from the start of the run, not from the previous pause: output_at_pause is given the
    // running total but returns only what came since the last call.
    std::size_t shown = 0;
    for (std::size_t pause = 0; pause < 5; ++pause) {
        shown += segments()[pause].size();
        EXPECT_EQ(demo.output_at_pause(shown), segments()[pause]) << "at pause " << pause + 1;
        // The expected bytes having arrived does not show that the demo stopped there; this does.
        EXPECT_TRUE(demo.waiting_for_input()) << "at pause " << pause + 1;
        demo.type("\n");
    }
    // Starts at a value that cannot pass for success.
    int exit_code = -1;
    EXPECT_EQ(demo.finish(exit_code), segments()[5]);
    EXPECT_EQ(exit_code, 0);
}

TEST_P(Pauses, LineOfTwoKeysReleasesThree)
{
    child_process::Interactive demo(DEMO_PATH, GetParam());
    EXPECT_EQ(demo.output_at_pause(segments()[0].size()), segments()[0]);
    // Three characters, the line end included, release pauses 1, 2 and 3. The demo next blocks at
    // pause 4, having written segments 1 to 3 in one go.
    demo.type("ab\n");
    EXPECT_EQ(demo.output_at_pause(segments_between(0, 4).size()), segments_between(1, 4)) << "at pause 4";
    EXPECT_TRUE(demo.waiting_for_input());
    demo.type("\n");
    EXPECT_EQ(demo.output_at_pause(segments_between(0, 5).size()), segments()[4]) << "at pause 5";
    EXPECT_TRUE(demo.waiting_for_input());
    demo.type("\n");
    int exit_code = -1;
    EXPECT_EQ(demo.finish(exit_code), segments()[5]);
    EXPECT_EQ(exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Console, Pauses, ::testing::Values(Console::pipes, Console::terminal),
                         [](const auto& test_case) { return console_name(test_case.param); });

class EndOfInput : public ConsoleTest<std::tuple<Console, std::size_t>> {};

TEST_P(EndOfInput, AtAnyPauseRunsTheRestThroughWithTheSameOutput)
{
    const auto [console, at_pause] = GetParam();
    child_process::Interactive demo(DEMO_PATH, console);
    std::string output;
    // Pauses count from 1 here. With at_pause 3, the loop releases pauses 1 and 2, and the call
    // after it collects segment 2; with at_pause 1 it does not run.
    for (std::size_t pause = 1; pause < at_pause; ++pause) {
        output += demo.output_at_pause(segments_between(0, pause).size());
        demo.type("\n");
    }
    output += demo.output_at_pause(segments_between(0, at_pause).size());
    EXPECT_TRUE(demo.waiting_for_input());
    // Sent only once the demo is blocked, so the end of input meets a read already under way; the
    // later pauses get no key either.
    demo.end_input();
    int exit_code = -1;
    output += demo.finish(exit_code);
    EXPECT_EQ(output, ReferenceRun::get().output);
    EXPECT_EQ(exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Console, EndOfInput,
                         ::testing::Combine(::testing::Values(Console::pipes, Console::terminal),
                                            ::testing::Values(1, 2, 3, 4, 5)),
                         [](const auto& test_case) {
                             // Gives names such as TerminalAtPause3, distinct for each pair.
                             return console_name(std::get<0>(test_case.param)) + "AtPause" +
                                    std::to_string(std::get<1>(test_case.param));
                         });

// Output is buffered, not flushed line by line: with no key to wait for and
// standard output a pipe, the first pause flushes what is there and exit
// flushes the rest.
TEST(OutputBuffering, RunWithoutInputWritesAtMostTwice)
{
    if (std::string(STRACE_PATH).empty()) {
        GTEST_SKIP() << "strace, which counts the writes, was not found when the build was configured: "
                        "install it (Debian: strace) and configure again";
    }
    const std::string trace_path = child_process::scratch_path("write_calls");
    child_process::Launch launch;
    launch.program = STRACE_PATH;
    // Every write variant is listed, so the count does not depend on which one the C library uses.
    // The trace goes to a file, which keeps it out of the demo's standard error.
    launch.args = {"-qq", "-e", "trace=write,writev,pwrite64,pwritev,pwritev2", "-o", trace_path, DEMO_PATH};
    launch.use_launcher = false;
    // A sanitized build's leak check cannot run under a tracer.
    launch.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    const child_process::Result r = child_process::run(launch);
    ASSERT_NE(r.exit_code, 127) << STRACE_PATH << " could not be started";
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, ReferenceRun::get().output);

    std::ifstream trace(trace_path);
    ASSERT_TRUE(trace) << "no trace from " << STRACE_PATH;
    int writes = 0;
    for (std::string line; std::getline(trace, line);) {
        // Only a match at the start of the line counts, so a pwrite64 line is not also taken for a
        // write, and descriptor 1 leaves out standard error.
        for (const char* call : {"write(1,", "writev(1,", "pwrite64(1,", "pwritev(1,", "pwritev2(1,"}) {
            writes += line.rfind(call, 0) == 0 ? 1 : 0;
        }
    }
    std::remove(trace_path.c_str());
    // Without a lower bound, a trace in which no line matched would pass the upper one.
    EXPECT_GE(writes, 1);
    EXPECT_LE(writes, 2);
}

}  // namespace
