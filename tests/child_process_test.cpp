// The helpers that start the demonstration: what a test learns when a
// program cannot be started or given its streams, runs under a launcher, or
// never ends.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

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
// would let the child write "late" after 10 s. (3 s leaves a loaded machine
// time to start the shell and let it write "started".)
TEST(TimeLimit, StopsTheChildAndSaysSo)
{
    child_process::Launch launch;
    launch.program = "/bin/sh";
    launch.args = {"-c", "echo started >&2; sleep 10; echo late; exec sleep 300"};
    launch.use_launcher = false;
    launch.time_limit = std::chrono::seconds(3);
    std::string message;
    try {
        static_cast<void>(child_process::run(launch));
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    EXPECT_EQ(message,
              "/bin/sh had not ended after its time limit of 3 s, and was stopped; it had written 0 bytes to "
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

// A script in a scratch folder of its own that first writes its pid into
// the file "pid" beside it, then runs `rest`; removed with its folder.
class PidScript {
public:
    explicit PidScript(const std::string& rest) : folder_(child_process::scratch_path("pid script"))
    {
        std::filesystem::create_directories(folder_);
        std::ofstream(path()) << "#!/bin/sh\necho $$ >'" << (folder_ / "pid").string() << "'\n"
                              << rest << "\n";
        std::filesystem::permissions(path(), std::filesystem::perms::owner_all);
    }
    ~PidScript() { std::filesystem::remove_all(folder_); }
    PidScript(const PidScript&) = delete;
    PidScript& operator=(const PidScript&) = delete;
    PidScript(PidScript&&) = delete;
    PidScript& operator=(PidScript&&) = delete;

    std::filesystem::path path() const { return folder_ / "script"; }
    std::filesystem::path folder() const { return folder_; }

    // Once the script has told its pid and the process is blocked in a
    // read: the pid and the read's descriptor ("0x0" for standard input).
    // Empty strings when that has not happened within a few seconds.
    std::pair<std::string, std::string> blocked_read() const
    {
        std::string pid;
        for (int tries = 0; tries < 1000; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (pid.empty()) {
                std::ifstream(folder_ / "pid") >> pid;
                continue;
            }
            long number = -1;
            std::string fd;
            if (std::ifstream("/proc/" + pid + "/syscall") >> number >> fd && number == SYS_read) {
                return {pid, fd};
            }
        }
        return {};
    }

    // Whether the process whose pid the script told is stopped (state T),
    // within a few seconds.
    bool stopped() const
    {
        std::string pid;
        std::ifstream(folder_ / "pid") >> pid;
        for (int tries = 0; tries < 1000; ++tries) {
            std::ifstream stat("/proc/" + pid + "/stat");
            std::string line;
            std::getline(stat, line);
            std::string state;
            std::istringstream(line.substr(line.rfind(')') + 1)) >> state;
            if (state == "T") {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::filesystem::path folder_;
};

// A child blocked reading another descriptor than its standard input is not
// waiting for input: only a read on descriptor 0 is a pause.
TEST(InteractiveWaiting, ReadOnAnotherDescriptorIsNoPause)
{
    if (!child_process::Interactive::waiting_is_visible()) {
        GTEST_SKIP() << "this system does not show which call a process is blocked in";
    }
    // Opened for reading and writing, the fifo never ends and never
    // delivers: cat, the same process, stays blocked reading it, on a
    // descriptor of 3 or more.
    const PidScript script("exec 3<>\"$(dirname \"$0\")/fifo\"\nexec cat /proc/self/fd/3");
    const std::filesystem::path fifo = script.folder() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    child_process::Interactive child(script.path().string(), child_process::Interactive::Console::pipes);
    const auto [pid, fd] = script.blocked_read();
    ASSERT_FALSE(pid.empty()) << "the child never blocked in a read";
    EXPECT_NE(fd, "0x0");
    EXPECT_FALSE(child.waiting_for_input()) << "a read on descriptor " << fd << " was taken for a pause";
}

// Keys typed but not yet taken: the child still shows its read of standard
// input until it wakes (here it cannot, being stopped), and is not at a
// pause.
TEST(InteractiveWaiting, KeysNotYetTakenAreNoPause)
{
    if (!child_process::Interactive::waiting_is_visible()) {
        GTEST_SKIP() << "this system does not show which call a process is blocked in";
    }
    const PidScript script("exec cat >/dev/null");
    child_process::Interactive child(script.path().string(), child_process::Interactive::Console::pipes);
    const auto [pid, fd] = script.blocked_read();
    ASSERT_EQ(fd, "0x0") << "the child never blocked reading its standard input";
    EXPECT_TRUE(child.waiting_for_input());
    const pid_t id = std::stoi(pid);
    ASSERT_EQ(kill(id, SIGSTOP), 0);
    ASSERT_TRUE(script.stopped()) << "the child was not seen stopped";
    ASSERT_EQ(script.blocked_read().second, "0x0");
    child.type("ab\n");
    EXPECT_FALSE(child.waiting_for_input()) << "keys typed but not taken were taken for a pause";
    kill(id, SIGCONT);
}

}  // namespace
