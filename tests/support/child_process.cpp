// child_process::run where children are started by fork and exec.

#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "launch_words.hpp"
#include "posix_process.hpp"

namespace child_process {

using namespace posix;

unsigned long detail::process_id()
{
    return static_cast<unsigned long>(getpid());
}

namespace {

using Clock = std::chrono::steady_clock;

// In the child: the stream that `input` asks for as standard input, -1 for
// none; a device that cannot be opened is reported on `report_fd`.
int child_input(const Launch& launch, int pipe_end, int report_fd)
{
    int fd = -1;
    if (launch.input == Input::dev_null) {
        fd = open("/dev/null", O_RDONLY);
    } else if (launch.input == Input::unreadable) {
        fd = open("/dev/null", O_WRONLY);  // every read fails
    } else if (launch.input == Input::text) {
        return pipe_end;
    } else {
        return -1;
    }
    if (fd < 0) {
        child_setup_failed(report_fd, "cannot open /dev/null for standard input");
    }
    return fd;
}

// In the child: the same for standard output.
int child_output(const Launch& launch, int pipe_end, int report_fd)
{
    if (launch.output == Output::pipe) {
        return pipe_end;
    }
    if (launch.output == Output::closed) {
        return -1;
    }
    const bool to_full = launch.output == Output::dev_full;
    const int fd = to_full ? open("/dev/full", O_WRONLY)
                           : open(launch.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        child_setup_failed(report_fd, to_full ? "cannot open /dev/full for standard output"
                                              : "cannot open the file for standard output");
    }
    if (!to_full) {
        const rlimit cap{launch.output_limit, launch.output_limit};
        if (setrlimit(RLIMIT_FSIZE, &cap) != 0) {
            child_setup_failed(report_fd, "cannot limit the size of standard output's file");
        }
        std::signal(SIGXFSZ, SIG_IGN);
    }
    return fd;
}

// Stops the child and reaps it, then throws, saying so. The child stays in
// the test's process group, where whoever runs the test can stop what it
// started; what it started is left to that.
[[noreturn]] void stop_after_time_limit(const Launch& launch, pid_t pid, const Result& so_far)
{
    kill(pid, SIGKILL);
    int status = 0;
    static_cast<void>(reap(pid, status));
    throw std::runtime_error(
        launch.program + " had not ended after its time limit of " +
        std::to_string(launch.time_limit.count()) + " s, and was stopped; it had written " +
        std::to_string(so_far.out.size()) + " bytes to standard output" +
        (so_far.err.empty() ? std::string() : ", and to standard error:\n" + so_far.err));
}

}  // namespace

Result run(const Launch& launch)
{
    ignore_broken_pipes();
    ExecArgs argv(detail::command_line(launch));
    ExecArgs envp(detail::environment_with(current_environment(), launch.environment));
    const Clock::time_point deadline = Clock::now() + launch.time_limit;

    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    // Closed at exec: what the child writes there is why it could not be set up.
    std::array<int, 2> setup{-1, -1};
    if (launch.input == Input::text) {
        make_pipe(in);
    }
    if (launch.output == Output::pipe) {
        make_pipe(out);
    }
    make_pipe(err);
    make_pipe(setup);

    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        const int child_in = child_input(launch, in[0], setup[1]);
        const int child_out = child_output(launch, out[1], setup[1]);
        if (!place(child_in, STDIN_FILENO) || !place(child_out, STDOUT_FILENO) ||
            !place(err[1], STDERR_FILENO)) {
            child_setup_failed(setup[1], "cannot give the child its standard streams (dup2)");
        }
        exec_child(argv.get(), envp.get());
    }

    close(setup[1]);
    std::string setup_error;
    while (drain(setup[0], setup_error)) {}
    close(setup[0]);
    close(err[1]);
    if (out[1] >= 0) {
        close(out[1]);
    }
    if (in[0] >= 0) {
        close(in[0]);
    }
    if (!setup_error.empty()) {
        for (const int fd : {in[1], out[0], err[0]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        int ignored = 0;
        static_cast<void>(wait_for(pid, ignored));
        throw std::runtime_error("running " + launch.program + ": " + setup_error);
    }
    if (in[1] >= 0) {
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
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            for (const pollfd& p : open_fds) {
                close(p.fd);
            }
            stop_after_time_limit(launch, pid, result);
        }
        const int ready = poll(open_fds.data(), open_fds.size(), static_cast<int>(left.count()));
        if (ready < 0) {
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
    // Its streams are closed; it may still run.
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 || (ended < 0 && errno == EINTR)) {
        if (Clock::now() >= deadline) {
            stop_after_time_limit(launch, pid, result);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended < 0) {
        fail("waitpid");
    }
    if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    } else {
        result.exit_code = WEXITSTATUS(status);
    }
    if (launch.output == Output::capped_file) {
        std::ifstream file(launch.output_path, std::ios::binary);
        std::ostringstream content;
        content << file.rdbuf();
        result.out = content.str();
    }
    return result;
}

}  // namespace child_process
