#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "support/child_process.hpp"
#include "support/reference_run.hpp"

namespace {

using child_process::Input;
using child_process::Output;

constexpr const char* unwritable_output_report = "counted_ptr_demo: standard output could not be written\n";

// Whole runs of the program with each kind of standard input and output a
// script may give it.
struct StreamsCase {
    const char* name;
    Input input;
    const char* input_text;
    Output output;
    int exit_code;
    bool full_trace;    // standard output is the whole reference run
    const char* error;  // standard error, exactly
};

void PrintTo(const StreamsCase& c, std::ostream* os)
{
    *os << c.name;
}

const StreamsCase streams_cases[] = {
    {"InputAtEndOfFile", Input::dev_null, "", Output::pipe, 0, true, ""},
    {"InputClosed", Input::closed, "", Output::pipe, 0, true, ""},
    {"InputUnreadable", Input::unreadable, "", Output::pipe, 0, true, ""},
    {"KeysGivenAheadOfThePauses", Input::text, "ab\nc\nd\ne\nf\n", Output::pipe, 0, true, ""},
    {"FewerKeysThanPauses", Input::text, "\n\n", Output::pipe, 0, true, ""},
    // What Enter gives at a Windows console: one line end for the Windows C
    // runtime, two characters elsewhere; the run is the same either way.
    {"FiveEntersAsCarriageReturnLineFeed", Input::text, "\r\n\r\n\r\n\r\n\r\n", Output::pipe, 0, true, ""},
#if COUNTED_PTR_HAVE_DEV_FULL
    {"OutputToFullDevice", Input::dev_null, "", Output::dev_full, 1, false, unwritable_output_report},
#endif
    {"OutputClosed", Input::dev_null, "", Output::closed, 1, false, unwritable_output_report},
};

class StandardStreams : public ::testing::TestWithParam<StreamsCase> {};

TEST_P(StandardStreams, RunGivesTheTraceOrReportsWhyNot)
{
    const StreamsCase& c = GetParam();
    if (c.output == Output::closed && std::getenv("DEMO_LAUNCHER") != nullptr) {
        GTEST_SKIP() << "a launcher such as valgrind opens files of its own on the closed descriptor";
    }
    child_process::Launch launch;
    launch.program = DEMO_PATH;
    launch.input = c.input;
    launch.input_text = c.input_text;
    launch.output = c.output;

    const child_process::Result r = child_process::run(launch);

    if (c.full_trace) {
        EXPECT_EQ(r.out, console_text(ReferenceRun::get().output));
    }
    EXPECT_EQ(r.err, console_text(c.error));
    EXPECT_EQ(r.exit_code, c.exit_code);
}

INSTANTIATE_TEST_SUITE_P(Console, StandardStreams, ::testing::ValuesIn(streams_cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

#if COUNTED_PTR_CAN_CAP_OUTPUT_FILE
// Standard output that takes the first block of the trace, flushed at the
// first pause, and then fails: only the flush at the end of the run meets
// the failure, and it must still be reported.
TEST(UnwritableOutput, FailureOfTheLastFlushAloneIsReported)
{
    const std::size_t room = ReferenceRun::get().segments[0].size() + 16;
    child_process::Launch launch;
    launch.program = DEMO_PATH;
    launch.output = Output::capped_file;
    launch.output_path = child_process::scratch_path("capped_output");
    launch.output_limit = room;

    const child_process::Result r = child_process::run(launch);
    std::remove(launch.output_path.c_str());

    EXPECT_EQ(r.out, ReferenceRun::get().output.substr(0, room)) << "the file takes what fits";
    EXPECT_EQ(r.err, unwritable_output_report);
    EXPECT_EQ(r.exit_code, 1);
}
#endif

}  // namespace
