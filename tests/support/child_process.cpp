#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere else

namespace child_process {

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// argv and envp for execve, kept alive by the strings they point into.
class ExecArgs {
public:
    explicit ExecArgs(std::vector<std::string> words) : words_(std::move(words))
    {
        std::transform(words_.begin(), words_.end(), std::back_inserter(pointers_),
                       [](std::string& w) { return w.data(); });
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

std::vector<std::string> command_line(const Launch& launch)
{
    std::vector<std::string> words;
    const char* launcher = launch.use_launcher ? std::getenv("DEMO_LAUNCHER") : nullptr;
    if (launcher != nullptr) {
        std::istringstream split(launcher);
        for (std::string w; split >> w;) {
            words.push_back(w);
        }
    }
    words.push_back(launch.program);
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    return words;
}

// This process's environment, with each NAME=VALUE of `changes` in place of
// any NAME it had.
std::vector<std::string> environment_with(const std::vector<std::string>& changes)
{
    const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const bool changed = std::any_of(changes.begin(), changes.end(),
                                         [&](const std::string& c) { return name_of(c) == name_of(entry); });
        if (!changed) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), changes.begin(), changes.end());
    return env;
}

// Moves fd onto target in the child; -1 closes target.
void place(int fd, int target)
{
    if (fd < 0) {
        close(target);
    } else if (fd != target) {
        dup2(fd, target);
        close(fd);
    }
}

// Writing to a child that has exited must fail as an error, not kill the
// test with SIGPIPE. Children get the default action back before exec.
void ignore_broken_pipes()
{
    static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    static_cast<void>(ignored);
}

void exec_child(char** argv, char** envp)
{
    std::signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv, envp);
    _exit(127);
}

void make_pipe(std::array<int, 2>& fds)
{
    if (pipe2(fds.data(), O_CLOEXEC) != 0) {
        fail("pipe");
    }
}

// Waits for pid to end; false if it cannot be waited for.
bool reap(pid_t pid, int& status) noexcept
{
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

int wait_for(pid_t pid, int& term_signal)
{
    int status = 0;
    if (!reap(pid, status)) {
        fail("waitpid");
    }
    if (WIFSIGNALED(status)) {
        term_signal = WTERMSIG(status);
        return -1;
    }
    return WEXITSTATUS(status);
}

// Writes all of data; a reader that has gone away is an error unless
// `reader_may_leave`.
void write_all(int fd, std::string_view data, bool reader_may_leave)
{
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EPIPE && reader_may_leave) {
                return;
            }
            fail(errno == EPIPE ? "typing into the program, which has exited" : "write to child");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads what is there on fd into sink; false at end of file.
bool drain(int fd, std::string& sink)
{
    std::array<char, 4096> buf{};
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) {
        sink.append(buf.data(), static_cast<std::size_t>(n));
        return true;
    }
    // A terminal's master reports EIO once the child's side is closed.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

Result run(const Launch& launch)
{
    ignore_broken_pipes();
    ExecArgs argv(command_line(launch));
    ExecArgs envp(environment_with(launch.environment));

    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    if (launch.input == Input::text) {
        make_pipe(in);
    }
    if (launch.output == Output::pipe) {
        make_pipe(out);
    }
    make_pipe(err);

    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        int child_in = -1;
        if (launch.input == Input::dev_null) {
            child_in = open("/dev/null", O_RDONLY);
        } else if (launch.input == Input::unreadable) {
            child_in = open("/dev/null", O_WRONLY);  // every read fails
        } else if (launch.input == Input::text) {
            child_in = in[0];
        }
        int child_out = -1;
        if (launch.output == Output::dev_full) {
            child_out = open("/dev/full", O_WRONLY);
        } else if (launch.output == Output::pipe) {
            child_out = out[1];
        } else if (launch.output == Output::capped_file) {
            child_out = open(launch.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const rlimit cap{launch.output_limit, launch.output_limit};
            setrlimit(RLIMIT_FSIZE, &cap);
            std::signal(SIGXFSZ, SIG_IGN);
        }
        place(child_in, STDIN_FILENO);
        place(child_out, STDOUT_FILENO);
        place(err[1], STDERR_FILENO);
        exec_child(argv.get(), envp.get());
    }

    close(err[1]);
    if (out[1] >= 0) {
        close(out[1]);
    }
    if (in[0] >= 0) {
        close(in[0]);
        // The demonstration reads at most five characters: a pipe's buffer
        // holds any input a test gives it, and what the child never reads
        // is no error.
        write_all(in[1], launch.input_text, true);
        close(in[1]);
    }

    Result result;
    std::vector<pollfd> open_fds;
    if (out[0] >= 0) {
        open_fds.push_back({out[0], POLLIN, 0});
    }
    open_fds.push_back({err[0], POLLIN, 0});
    while (!open_fds.empty()) {
        if (poll(open_fds.data(), open_fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        for (auto it = open_fds.begin(); it != open_fds.end();) {
            if (it->revents == 0) {
                ++it;
                continue;
            }
            std::string& sink = it->fd == err[0] ? result.err : result.out;
            if (drain(it->fd, sink)) {
                ++it;
            } else {
                close(it->fd);
                it = open_fds.erase(it);
            }
        }
    }
    result.exit_code = wait_for(pid, result.term_signal);
    if (launch.output == Output::capped_file) {
        std::ifstream file(launch.output_path, std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        result.out = content.str();
    }
    return result;
}

Interactive::Interactive(const std::string& program, Console console) : console_(console)
{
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
        pid_ = forkpty(&master, nullptr, &console_mode, nullptr);
        if (pid_ < 0) {
            fail("forkpty");
        }
        if (pid_ == 0) {
            exec_child(argv.get(), environ);
        }
        input_fd_ = master;
        output_fd_ = master;
    } else {
        std::array<int, 2> in{-1, -1};
        std::array<int, 2> out{-1, -1};
        make_pipe(in);
        make_pipe(out);
        pid_ = fork();
        if (pid_ < 0) {
            fail("fork");
        }
        if (pid_ == 0) {
            place(in[0], STDIN_FILENO);
            place(out[1], STDOUT_FILENO);
            exec_child(argv.get(), environ);
        }
        close(in[0]);
        close(out[1]);
        input_fd_ = in[1];
        output_fd_ = out[0];
    }
    fcntl(output_fd_, F_SETFL, fcntl(output_fd_, F_GETFL) | O_NONBLOCK);
}

Interactive::~Interactive()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int ignored = 0;
        reap(pid_, ignored);
    }
    if (input_fd_ >= 0 && input_fd_ != output_fd_) {
        close(input_fd_);
    }
    if (output_fd_ >= 0) {
        close(output_fd_);
    }
}

void Interactive::type(std::string_view keys)
{
    write_all(input_fd_, keys, false);
}

void Interactive::end_input()
{
    if (console_ == Console::terminal) {
        type("\x04");
    } else {
        close(input_fd_);
        input_fd_ = -1;
    }
}

bool Interactive::read_available(int timeout_ms)
{
    pollfd p{output_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) {
        return true;
    }
    const std::size_t before = pending_.size();
    const bool open = drain(output_fd_, pending_);
    delivered_ += pending_.size() - before;
    return open;
}

bool Interactive::waiting_for_input() const
{
    // The first two fields of /proc/PID/syscall are the number of the call
    // the process is blocked in and its first argument, the descriptor.
    std::ifstream syscall_file("/proc/" + std::to_string(pid_) + "/syscall");
    long number = -1;
    std::string fd;
    syscall_file >> number >> fd;
    return number == SYS_read && fd == "0x0";
}

std::string Interactive::output_at_pause(std::size_t expected_size)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(10);
    // A child that waits for input having written less than expected has
    // gone wrong: once nothing more has arrived for this long, what it wrote
    // is all there is.
    const auto settle = std::chrono::milliseconds(300);
    auto last_arrival = clock::now();
    bool open = true;
    while (open && clock::now() < deadline) {
        if (waiting_for_input() && (delivered_ >= expected_size || clock::now() - last_arrival > settle)) {
            break;
        }
        const std::size_t before = delivered_;
        open = read_available(5);
        if (delivered_ != before) {
            last_arrival = clock::now();
        }
    }
    // Output written just before the child blocked may still be in transit
    // (a terminal hands it on asynchronously): take it until none arrives.
    for (std::size_t seen = delivered_ + 1; open && seen != delivered_;) {
        seen = delivered_;
        open = read_available(50);
    }
    std::string taken;
    taken.swap(pending_);
    return taken;
}

std::string Interactive::finish(int& exit_code)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(10);
    while (clock::now() < deadline && read_available(50)) {}
    int term_signal = 0;
    if (clock::now() >= deadline) {
        kill(pid_, SIGKILL);
    }
    exit_code = wait_for(pid_, term_signal);
    pid_ = -1;
    std::string taken;
    taken.swap(pending_);
    return taken;
}

}  // namespace child_process
