// child_process::Interactive: a child fed through pipes or a
// pseudo-terminal, watched through /proc/PID/syscall.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include COUNTED_PTR_FORKPTY_HEADER
#include "child_process.hpp"
#include "posix_process.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere else

namespace child_process {

using namespace posix;

namespace {

// The first two fields of /proc/PID/syscall are the number of the call the
// process is blocked in and its first argument, the descriptor; a process
// that is not blocked shows "running". False also when it cannot be read.
bool blocked_reading(pid_t pid, int fd)
{
    std::ifstream syscall_file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    std::string first_argument;
    syscall_file >> number >> first_argument;
    std::ostringstream descriptor;
    descriptor << "0x" << std::hex << fd;
    return number == SYS_read && first_argument == descriptor.str();
}

}  // namespace

struct Interactive::State {
    pid_t pid = -1;
    int input_fd = -1;   // the write end of stdin, or the terminal's master
    int output_fd = -1;  // the read end of stdout, or the terminal's master
    Console console = Console::pipes;
    std::string pending;  // read but not yet taken
    std::size_t delivered = 0;

    // Takes what has arrived within timeout_ms; false once output has ended.
    bool read_available(int timeout_ms)
    {
        pollfd p{output_fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            return true;
        }
        const std::size_t before = pending.size();
        const bool open = drain(output_fd, pending);
        delivered += pending.size() - before;
        return open;
    }

    std::string take()
    {
        std::string taken;
        taken.swap(pending);
        return taken;
    }
};

Interactive::Interactive(const std::string& program, Console console) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.console = console;
    ignore_broken_pipes();
    ExecArgs argv({program});
    if (console == Console::terminal) {
        termios console_mode{};
        console_mode.c_iflag = ICRNL;
        console_mode.c_oflag = 0;
        console_mode.c_cflag = CS8 | CREAD;
        console_mode.c_lflag = ICANON;
        console_mode.c_cc[VEOF] = 4;  // Ctrl-D
        console_mode.c_cc[VMIN] = 1;
        cfsetispeed(&console_mode, B38400);
        cfsetospeed(&console_mode, B38400);
        int master = -1;
        s.pid = forkpty(&master, nullptr, &console_mode, nullptr);
        if (s.pid < 0) {
            fail("forkpty");
        }
        if (s.pid == 0) {
            exec_child(argv.get(), environ);
        }
        s.input_fd = master;
        s.output_fd = master;
    } else {
        std::array<int, 2> in{-1, -1};
        std::array<int, 2> out{-1, -1};
        make_pipe(in);
        make_pipe(out);
        s.pid = fork();
        if (s.pid < 0) {
            fail("fork");
        }
        if (s.pid == 0) {
            // Standard error is the test's own, where a failure is told.
            if (!place(in[0], STDIN_FILENO) || !place(out[1], STDOUT_FILENO)) {
                child_setup_failed(STDERR_FILENO, "cannot give the child its pipes (dup2)");
            }
            exec_child(argv.get(), environ);
        }
        close(in[0]);
        close(out[1]);
        s.input_fd = in[1];
        s.output_fd = out[0];
    }
    fcntl(s.output_fd, F_SETFL, fcntl(s.output_fd, F_GETFL) | O_NONBLOCK);
}

Interactive::~Interactive()
{
    State& s = *state_;
    if (s.pid > 0) {
        kill(s.pid, SIGKILL);
        int ignored = 0;
        reap(s.pid, ignored);
    }
    if (s.input_fd >= 0 && s.input_fd != s.output_fd) {
        close(s.input_fd);
    }
    if (s.output_fd >= 0) {
        close(s.output_fd);
    }
}

void Interactive::type(std::string_view keys)
{
    write_all(state_->input_fd, keys, false);
}

void Interactive::end_input()
{
    if (state_->console == Console::terminal) {
        type("\x04");
    } else {
        close(state_->input_fd);
        state_->input_fd = -1;
    }
}

bool Interactive::waiting_for_input() const
{
    // Through pipes, keys typed but not yet taken mean that the child has not
    // yet woken from its read: it still shows that read, but is not at the
    // next pause. It waits only once the pipe is empty.
    if (state_->console == Console::pipes && state_->input_fd >= 0) {
        int unread = 0;
        if (ioctl(state_->input_fd, FIONREAD, &unread) == 0 && unread > 0) {
            return false;
        }
    }
    return blocked_reading(state_->pid, STDIN_FILENO);
}

bool Interactive::waiting_is_visible()
{
    // A child of this process's own, blocked reading a pipe that nobody
    // writes to, must show it within a few seconds.
    static const bool visible = [] {
        std::array<int, 2> in{-1, -1};
        make_pipe(in);
        const pid_t pid = fork();
        if (pid < 0) {
            fail("fork");
        }
        if (pid == 0) {
            std::array<char, 1> c{};
            _exit(read(in[0], c.data(), c.size()) < 0 ? 1 : 0);
        }
        // Where the file cannot be read at all, that is clear at once.
        std::string first_field;
        bool seen = false;
        if (std::ifstream("/proc/" + std::to_string(pid) + "/syscall") >> first_field) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!seen && std::chrono::steady_clock::now() < deadline) {
                seen = blocked_reading(pid, in[0]);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        kill(pid, SIGKILL);
        int ignored = 0;
        reap(pid, ignored);
        close(in[0]);
        close(in[1]);
        return seen;
    }();
    return visible;
}

std::string Interactive::output_at_pause(std::size_t expected_size)
{
    State& s = *state_;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(10);
    // A child waiting for input (blocked reading it, every key typed taken)
    // has finished every write before that read. Through pipes, all it wrote is
    // then in the pipe, so taking what can be read at once takes all of it:
    // no waiting on a quiet interval, which a busy machine can stretch. A
    // terminal hands output on asynchronously, so there it is taken until
    // the expected size has arrived; a child that wrote less is given this
    // long, counted from when it was first seen waiting, never from its last
    // output.
    const auto short_output = std::chrono::seconds(1);
    bool open = true;
    std::optional<clock::time_point> waiting_since;
    while (open && clock::now() < deadline) {
        if (waiting_for_input()) {
            for (std::size_t before = s.delivered + 1; open && before != s.delivered;) {
                before = s.delivered;
                open = s.read_available(0);
            }
            if (s.console == Console::pipes || s.delivered >= expected_size) {
                break;
            }
            if (!waiting_since) {
                waiting_since = clock::now();
            } else if (clock::now() - *waiting_since > short_output) {
                break;
            }
        } else {
            waiting_since.reset();
        }
        open = s.read_available(5);
    }
    // At a terminal, what it wrote beyond the expected size may still be in
    // transit: take it until none arrives for a moment (a header that writes
    // more fails either way; this only keeps the excess at this pause).
    for (std::size_t seen = s.delivered + 1; s.console == Console::terminal && open && seen != s.delivered;) {
        seen = s.delivered;
        open = s.read_available(50);
    }
    return s.take();
}

std::string Interactive::finish(int& exit_code)
{
    State& s = *state_;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(10);
    // Waiting for input this long after the last output, the child is at a
    // pause that no input is coming for (long enough that a busy machine's
    // delay in handing typed keys on does not look like one).
    const auto settle = std::chrono::seconds(2);
    auto last_arrival = clock::now();
    bool open = true;
    bool still_waiting = false;
    while (open && !still_waiting && clock::now() < deadline) {
        const std::size_t before = s.delivered;
        open = s.read_available(50);
        if (s.delivered != before) {
            last_arrival = clock::now();
        } else {
            still_waiting = clock::now() - last_arrival > settle && waiting_for_input();
        }
    }
    if (open) {
        kill(s.pid, SIGKILL);
        ADD_FAILURE() << (still_waiting ? "the program was still waiting for input where its run should have "
                                          "ended, and was stopped"
                                        : "the program had not ended after 10 s, and was stopped");
    }
    int term_signal = 0;
    exit_code = wait_for(s.pid, term_signal);
    s.pid = -1;
    return s.take();
}

}  // namespace child_process
