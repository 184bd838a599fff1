/*
 * Wraps the system calls around a fork: the parent prepares pipes and arguments, the child places
 * descriptors and runs the program, and the parent then writes, reads and waits. In the parent,
 * fail turns errno into an exception; in the child, errors are written to a descriptor and end in
 * _exit.
 */
#include "posix_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <stdexcept>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere else

namespace child_process::posix {

void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

ExecArgs::ExecArgs(std::vector<std::string> words) : words_(std::move(words))
{
    // Pointers are taken once words_ has its final size; a later change to it could leave them
    // dangling.
    std::transform(words_.begin(), words_.end(), std::back_inserter(pointers_),
                   [](std::string& w) { return w.data(); });
    pointers_.push_back(nullptr);
}

std::vector<std::string> current_environment()
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    return env;
}

bool place(int fd, int target)
{
    if (fd < 0) {
        close(target);
    } else if (fd != target) {
        // The duplicate does not inherit close-on-exec, so target stays open in the program that
        // is run.
        if (dup2(fd, target) < 0) {
            return false;
        }
        close(fd);
    }
    return true;
}

void ignore_broken_pipes()
{
    // The static makes the signal call happen once, on first use.
    static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    static_cast<void>(ignored);
}

namespace {

// For the child after fork: plain write calls, nothing allocated.
void say(const char* text, int fd = STDERR_FILENO)
{
    // write may accept only part of the text, so the rest is tried again.
    for (std::size_t left = std::strlen(text); left > 0;) {
        const ssize_t n = write(fd, text, left);
        if (n <= 0) {
            return;
        }
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void exec_child(char** argv, char** envp)
{
    // An ignored signal stays ignored across exec, so the default must be restored here.
    std::signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv, envp);
    // Reached only when execve failed; errno is read before the writes below can change it.
    const char* why = std::strerror(errno);
    say("cannot run ");
    say(argv[0]);
    say(": ");
    say(why);
    say("\n");
    // Unlike exit, _exit does not flush stdio buffers copied from the parent, whose text would
    // otherwise appear twice.
    _exit(127);
}

void child_setup_failed(int report_fd, const char* what)
{
    const char* why = std::strerror(errno);
    say(what, report_fd);
    say(": ", report_fd);
    say(why, report_fd);
    _exit(127);
}

void make_pipe(std::array<int, 2>& fds)
{
#if COUNTED_PTR_HAVE_PIPE2
    if (pipe2(fds.data(), O_CLOEXEC) != 0) {
        fail("pipe");
    }
#else
    // No pipe2 (macOS): the test starts its children from one thread, so
    // none can be started between these calls.
    if (pipe(fds.data()) != 0) {
        fail("pipe");
    }
    for (const int fd : fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
#endif
}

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
    // An exit status is 0 to 255, so -1 is distinct. After a normal exit term_signal is left
    // untouched.
    if (WIFSIGNALED(status)) {
        term_signal = WTERMSIG(status);
        return -1;
    }
    return WEXITSTATUS(status);
}

void write_all(int fd, std::string_view data, bool reader_may_leave)
{
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EPIPE is seen only while SIGPIPE is ignored; by default the signal would end this
            // process first.
            if (errno == EPIPE && reader_may_leave) {
                return;
            }
            fail(errno == EPIPE ? "typing into the program, which has exited" : "write to child");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool drain(int fd, std::string& sink)
{
    std::array<char, 4096> buf{};
    // One read per call, so callers repeat until false. True can also mean an interrupted read
    // that added nothing.
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) {
        sink.append(buf.data(), static_cast<std::size_t>(n));
        return true;
    }
    // A terminal's master reports EIO once the child's side is closed.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace child_process::posix
