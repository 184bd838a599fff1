#ifndef TESTS_SUPPORT_POSIX_PROCESS_HPP
#define TESTS_SUPPORT_POSIX_PROCESS_HPP

#include <sys/types.h>
#include <array>
#include <string>
#include <string_view>
#include <vector>

// The POSIX calls that child_process::run and Interactive share.
namespace child_process::posix {

[[noreturn]] void fail(const std::string& what);  // throws std::runtime_error with errno's text

// argv or envp for execve, kept alive by the strings they point into.
class ExecArgs {
public:
    explicit ExecArgs(std::vector<std::string> words);
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// This process's environment, as NAME=VALUE entries.
std::vector<std::string> current_environment();

// Moves fd onto target in the child; -1 closes target. False when it could
// not be moved (errno says why).
[[nodiscard]] bool place(int fd, int target);

// Writing to a child that has exited must fail as an error, not kill the
// test with SIGPIPE. Children get the default action back before exec.
void ignore_broken_pipes();

// In the child: runs argv[0]. If it cannot, says why on standard error and
// exits with status 127.
[[noreturn]] void exec_child(char** argv, char** envp);

// In the child, before exec: writes what failed and errno's text to
// report_fd (a pipe whose reader is the parent) and exits with status 127.
[[noreturn]] void child_setup_failed(int report_fd, const char* what);

// A pipe whose ends are closed in a child at exec.
void make_pipe(std::array<int, 2>& fds);

// Waits for pid to end; false if it cannot be waited for.
bool reap(pid_t pid, int& status) noexcept;

// Waits for pid to end: its exit status, or -1 with term_signal set.
int wait_for(pid_t pid, int& term_signal);

// Writes all of data; a reader that has gone away is an error unless
// `reader_may_leave`.
void write_all(int fd, std::string_view data, bool reader_may_leave);

// Reads what is there on fd into sink; false at end of file.
bool drain(int fd, std::string& sink);

}  // namespace child_process::posix

#endif
