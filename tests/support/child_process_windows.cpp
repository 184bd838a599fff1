// child_process::run on Windows: CreateProcess, with pipes for the streams.

#include <windows.h>
#include <array>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "launch_words.hpp"

namespace child_process {

unsigned long detail::process_id()
{
    return GetCurrentProcessId();
}

namespace {

// Throws with `error`, which the caller reads from GetLastError() before it
// builds any text: building one may change it.
[[noreturn]] void fail(DWORD error, const std::string& what)
{
    throw std::runtime_error(what + ": Windows error " + std::to_string(error));
}

[[noreturn]] void fail(const char* what)
{
    const DWORD error = GetLastError();
    fail(error, what);
}

// A handle closed when it goes out of scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
    Handle& operator=(Handle&& other) noexcept
    {
        std::swap(h_, other.h_);
        return *this;
    }
    HANDLE get() const { return h_; }
    void reset()
    {
        if (h_ != nullptr) {
            CloseHandle(h_);
            h_ = nullptr;
        }
    }

private:
    HANDLE h_ = nullptr;
};

struct Pipe {
    Handle read;
    Handle write;
};

// A pipe whose `child_end` (the read or the write end) the child inherits.
Pipe make_pipe(bool child_reads)
{
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (CreatePipe(&read_end, &write_end, &inherited, 0) == 0) {
        fail("CreatePipe");
    }
    Pipe p{Handle(read_end), Handle(write_end)};
    SetHandleInformation(child_reads ? p.write.get() : p.read.get(), HANDLE_FLAG_INHERIT, 0);
    return p;
}

// The null device, inheritable, opened for reading or for writing only.
Handle null_device(DWORD access)
{
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle h(CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                         nullptr));
    if (h.get() == nullptr) {
        fail("opening NUL");
    }
    return h;
}

// One word of a command line, quoted so that the C runtime's parser gives
// it back unchanged: backslashes are literal except before a quote.
std::string quoted(const std::string& word)
{
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
        return word;
    }
    std::string q = "\"";
    std::size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        q.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    q.append(2 * backslashes, '\\');
    q += '"';
    return q;
}

std::vector<std::string> current_environment()
{
    std::vector<std::string> env;
    char* block = GetEnvironmentStringsA();
    for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) {
        env.emplace_back(entry);
    }
    FreeEnvironmentStringsA(block);
    return env;
}

// Writes all of `data` into the pipe. A child that has gone away without
// reading it is no error: the demonstration reads at most five characters.
void write_all(HANDLE to, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD written = 0;
        if (WriteFile(to, data.data() + done, static_cast<DWORD>(data.size() - done), &written, nullptr) ==
            0) {
            const DWORD error = GetLastError();
            if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) {
                return;
            }
            fail(error, "writing the child's standard input");
        }
        done += written;
    }
}

// An exit code that is an NTSTATUS error (0xC0000000 and up, such as
// 0xC0000005 for an access violation): the child was ended by an exception.
bool ended_by_exception(DWORD code)
{
    return (code & 0xC0000000U) == 0xC0000000U;
}

// Reads the pipe until every writer has closed it. A read of no bytes that
// succeeds is a writer's WriteFile of no bytes, not the end: the end is a
// read that fails (ERROR_BROKEN_PIPE).
void read_all(HANDLE from, std::string& sink)
{
    std::array<char, 4096> buf{};
    DWORD n = 0;
    while (ReadFile(from, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) != 0) {
        sink.append(buf.data(), n);
    }
}

}  // namespace

Result run(const Launch& launch)
{
    if (launch.output == Output::dev_full || launch.output == Output::capped_file) {
        throw std::invalid_argument("Windows has no /dev/full and no file size limit");
    }
    std::string command;
    for (const std::string& word : detail::command_line(launch)) {
        command += (command.empty() ? "" : " ") + quoted(word);
    }
    std::string environment;
    for (const std::string& entry : detail::environment_with(current_environment(), launch.environment)) {
        environment += entry;
        environment += '\0';
    }
    environment += '\0';

    Handle child_in;
    Pipe in;
    if (launch.input == Input::dev_null) {
        child_in = null_device(GENERIC_READ);
    } else if (launch.input == Input::unreadable) {
        child_in = null_device(GENERIC_WRITE);  // every read fails
    } else if (launch.input == Input::text) {
        in = make_pipe(true);
    }
    Pipe out;
    if (launch.output == Output::pipe) {
        out = make_pipe(false);
    }
    Pipe err = make_pipe(false);

    // A handle left null is a stream the child does not have.
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = launch.input == Input::text ? in.read.get() : child_in.get();
    startup.hStdOutput = out.write.get();
    startup.hStdError = err.write.get();
    PROCESS_INFORMATION started{};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, environment.data(), nullptr,
                       &startup, &started) == 0) {
        const DWORD error = GetLastError();
        fail(error, "cannot run " + command);
    }
    const Handle process(started.hProcess);
    const Handle thread(started.hThread);
    child_in.reset();
    in.read.reset();
    out.write.reset();
    err.write.reset();

    if (in.write.get() != nullptr) {
        write_all(in.write.get(), launch.input_text);
        in.write.reset();
    }

    Result result;
    std::thread errors([&] { read_all(err.read.get(), result.err); });
    std::thread output([&] {
        if (out.read.get() != nullptr) {
            read_all(out.read.get(), result.out);
        }
    });
    const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(launch.time_limit).count();
    const bool stopped = WaitForSingleObject(process.get(), static_cast<DWORD>(limit_ms)) == WAIT_TIMEOUT;
    if (stopped) {
        // Its end closes its ends of the pipes, and the readers finish.
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
    }
    output.join();
    errors.join();
    if (stopped) {
        throw std::runtime_error(
            launch.program + " had not ended after its time limit of " +
            std::to_string(launch.time_limit.count()) + " s, and was stopped; it had written " +
            std::to_string(result.out.size()) + " bytes to standard output" +
            (result.err.empty() ? std::string() : ", and to standard error:\n" + result.err));
    }
    DWORD code = 0;
    if (GetExitCodeProcess(process.get(), &code) == 0) {
        fail("GetExitCodeProcess");
    }
    result.exit_code = ended_by_exception(code) ? -1 : static_cast<int>(code);
    return result;
}

}  // namespace child_process
