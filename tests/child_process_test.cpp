// The helpers that start the demonstration: what a test learns when a
// program cannot be started or given its streams, runs under a launcher, or
// never ends.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "support/child_process.hpp"
#include "support/reference_run.hpp"

namespace {

// Sets an environment variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ScopedVariable(ScopedVariable&&) = delete;
    ScopedVariable& operator=(ScopedVariable&&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Launcher, PathWithSpacesIsOneProgram)
{
    namespace fs = std::filesystem;
    const fs::path folder = child_process::scratch_path("launcher folder");
    fs::create_directories(folder);
    const fs::path launcher = folder / "run it";
    std::ofstream(launcher) << "#!/bin/sh\necho \"launched $1\" >&2\nexec \"$@\"\n";
    fs::permissions(launcher, fs::perms::owner_all);
    const ScopedVariable variable("DEMO_LAUNCHER", launcher.string());

    child_process::Launch launch;
    launch.program = DEMO_PATH;
    const child_process::Result r = child_process::run(launch);
    fs::remove_all(folder);

    EXPECT_EQ(r.err, std::string("launched ") + DEMO_PATH + "\n");
    EXPECT_EQ(r.out, ReferenceRun::get().output);
    EXPECT_EQ(r.exit_code, 0);
}

// A program that cannot be run, and the reason that exec gives.
struct UnrunnableCase {
    const char* name;
    std::string program;
    int error;
};

void PrintTo(const UnrunnableCase& c, std::ostream* os)
{
    *os << c.name;
}

class Unrunnable : public ::testing::TestWithParam<UnrunnableCase> {};

TEST_P(Unrunnable, ChildSaysWhyOnStandardErrorAndExitsWith127)
{
    child_process::Launch launch;
    launch.program = GetParam().program;
    launch.use_launcher = false;
    const child_process::Result r = child_process::run(launch);
    EXPECT_EQ(r.err, "cannot run " + GetParam().program + ": " + std::strerror(GetParam().error) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 127);
}

INSTANTIATE_TEST_SUITE_P(
    Exec, Unrunnable,
    ::testing::Values(UnrunnableCase{"Missing", child_process::scratch_path("no such program"), ENOENT},
                      UnrunnableCase{"Folder", ::testing::TempDir(), EACCES}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// A child still running at its time limit is stopped and the test learns it,
// rather than waiting for ever. The limit is the one given: a later one
// would let the child write "late" after 5 s.
TEST(TimeLimit, StopsTheChildAndSaysSo)
{
    child_process::Launch launch;
    launch.program = "/bin/sh";
    launch.args = {"-c", "echo started >&2; sleep 5; echo late; exec sleep 300"};
    launch.use_launcher = false;
    launch.time_limit = std::chrono::seconds(1);
    std::string message;
    try {
        static_cast<void>(child_process::run(launch));
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    EXPECT_EQ(message,
              "/bin/sh had not ended after its time limit of 1 s, and was stopped; it had written 0 bytes to "
              "standard output, and to standard error:\nstarted\n");
}

#if COUNTED_PTR_CAN_CAP_OUTPUT_FILE
// A stream the child cannot be given is the test's error, not a run with
// that stream closed, which is another test case.
TEST(ChildSetup, FileThatCannotBeOpenedIsReportedNotRunAsAnotherCase)
{
    child_process::Launch launch;
    launch.program = DEMO_PATH;
    launch.output = child_process::Output::capped_file;
    launch.output_path = child_process::scratch_path("no such folder") + "/output";
    launch.output_limit = 4096;
    std::string message;
    try {
        static_cast<void>(child_process::run(launch));
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    EXPECT_EQ(message, std::string("running ") + DEMO_PATH +
                           ": cannot open the file for standard output: " + std::strerror(ENOENT));
}
#endif

// A demo that waits at a pause where its run should end: the failure says
// so, rather than leaving the reader with a status of -1 and a missing tail.
TEST(InteractiveFinish, StopsAProgramStillWaitingForInputAndSaysSo)
{
    if (!child_process::Interactive::waiting_is_visible()) {
        GTEST_SKIP() << "this system does not show which call a process is blocked in (/proc/PID/syscall "
                        "cannot be read, or shows no blocked read)";
    }
    child_process::Interactive demo(DEMO_PATH, child_process::Interactive::Console::pipes);
    EXPECT_EQ(demo.output_at_pause(ReferenceRun::get().segments[0].size()), ReferenceRun::get().segments[0]);
    int exit_code = 0;
    std::string rest = "not taken";
    EXPECT_NONFATAL_FAILURE(rest = demo.finish(exit_code), "was still waiting for input");
    EXPECT_EQ(rest, "");
    EXPECT_EQ(exit_code, -1);
}

}  // namespace
