#ifndef TESTS_SUPPORT_CHILD_PROCESS_HPP
#define TESTS_SUPPORT_CHILD_PROCESS_HPP

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Runs a program as a child process, the way a user or a script would, and
// collects what it writes.
namespace child_process {

enum class Input { dev_null, closed, unreadable, text };
enum class Output { pipe, dev_full, closed, capped_file };

struct Launch {
    std::string program;
    std::vector<std::string> args;
    Input input = Input::dev_null;
    std::string input_text;  // the whole of standard input, for Input::text
    Output output = Output::pipe;
    // For Output::capped_file: standard output is this file, which may not
    // grow past output_limit bytes (RLIMIT_FSIZE, with SIGXFSZ ignored, so
    // that a write past it fails instead of killing the program). The
    // result's `out` is what the file holds afterwards.
    std::string output_path;
    std::size_t output_limit = 0;
    std::vector<std::string> environment;  // NAME=VALUE, in place of this process's own NAME
    // When DEMO_LAUNCHER is set to the path of a program that runs the
    // command it is given (such as a script that runs it under valgrind),
    // the program runs under it. The path is one word, spaces and all.
    bool use_launcher = true;
    // How long the child may run: one still running then is stopped and run
    // throws, saying so.
    std::chrono::seconds time_limit{120};
};

struct Result {
    std::string out;
    std::string err;
    int exit_code = -1;  // -1 when the child did not exit normally
    int term_signal = 0;
};

// Runs launch to completion. Throws std::runtime_error when the child cannot
// be started, cannot be given the streams asked for (a file that cannot be
// opened, say), or outlives launch.time_limit. Where a child is started by fork and exec, a program that
// cannot be run gives exit code 127, and standard error says why.
// Windows has no /dev/full and no file size limit: there, Output::dev_full
// and Output::capped_file throw std::invalid_argument.
Result run(const Launch& launch);

// A path in the test's temporary folder that no other test process uses:
// `stem`, then this process's id.
std::string scratch_path(const std::string& stem);

// A child whose standard input is fed by the test while it runs: through
// pipes, or through a pseudo-terminal set up as a console (line editing,
// Ctrl-D as end of input; no echo and no output translation, so what it
// reads back is exactly what the program wrote). POSIX only: it is in the
// POSIX support library.
class Interactive {
public:
    enum class Console { pipes, terminal };

    Interactive(const std::string& program, Console console);
    ~Interactive();
    Interactive(const Interactive&) = delete;
    Interactive& operator=(const Interactive&) = delete;
    Interactive(Interactive&&) = delete;
    Interactive& operator=(Interactive&&) = delete;

    void type(std::string_view keys);
    // Pipes: closes standard input. Terminal: Ctrl-D at the start of a line.
    void end_input();
    // Waits until the child is blocked reading its standard input and has
    // delivered at least `expected_size` bytes in all, then returns all
    // output not yet taken. Returns early (with what it has) when the child
    // exits or after a few seconds.
    std::string output_at_pause(std::size_t expected_size);
    // True while the child is blocked reading its standard input.
    bool waiting_for_input() const;
    // Whether this system shows which call a child is blocked in (Linux's
    // /proc/PID/syscall, which a hardened ptrace setting or a container may
    // hide). Without it, waiting_for_input() is always false.
    static bool waiting_is_visible();
    // Reads the rest of the output until the child closes it, then reaps it.
    // A child that is still waiting for input once its output has stopped,
    // or that has not ended after a few seconds, is stopped (exit_code -1)
    // and the test fails, saying which.
    std::string finish(int& exit_code);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace child_process

#endif
