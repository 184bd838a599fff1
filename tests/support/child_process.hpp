#ifndef TESTS_SUPPORT_CHILD_PROCESS_HPP
#define TESTS_SUPPORT_CHILD_PROCESS_HPP

#include <sys/types.h>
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
    // When DEMO_LAUNCHER is set (a command such as valgrind, split at
    // spaces), the program runs under it.
    bool use_launcher = true;
};

struct Result {
    std::string out;
    std::string err;
    int exit_code = -1;  // -1 when the child did not exit normally
    int term_signal = 0;
};

// Runs launch to completion. Throws std::runtime_error when the child cannot
// be started.
Result run(const Launch& launch);

// A child whose standard input is fed by the test while it runs: through
// pipes, or through a pseudo-terminal set up as a console (line editing,
// Ctrl-D as end of input; no echo and no output translation, so what it
// reads back is exactly what the program wrote).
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
    // Reads the rest of the output until the child closes it, then reaps it.
    std::string finish(int& exit_code);

private:
    bool read_available(int timeout_ms);

    pid_t pid_ = -1;
    int input_fd_ = -1;   // the write end of stdin, or the terminal's master
    int output_fd_ = -1;  // the read end of stdout, or the terminal's master
    Console console_;
    std::string pending_;  // read but not yet taken
    std::size_t delivered_ = 0;
};

}  // namespace child_process

#endif
