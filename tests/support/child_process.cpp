// child_process::run where children are started by fork and exec.

#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

#include "launch_words.hpp"
#include "posix_process.hpp"

namespace child_process {

using namespace posix;

unsigned long detail::process_id()
{
    return static_cast<unsigned long>(getpid());
}

Result run(const Launch& launch)
{
    ignore_broken_pipes();
    ExecArgs argv(detail::command_line(launch));
    ExecArgs envp(detail::environment_with(current_environment(), launch.environment));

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

}  // namespace child_process
