// The pointer check's sandbox launcher: the trusted first process of every
// contained run (sandbox.py says where it runs and why it exists beside
// bwrap). It sets the run's resource limits, becomes the run's user for
// good, installs a seccomp filter, starts the program, waits for it and
// writes how it really ended to a descriptor that only the check reads;
// then it ends whatever the program left behind.
//
//   sandbox_init [--status-fd=N] [--cpu=S] [--as=B] [--nproc=N] [--fsize=B] [--nofile=N]
//                [--uid=U --gid=G] [--chdir=DIR] [--umask=OCTAL] -- PROGRAM [ARG...]
//   sandbox_init --uid=U --gid=G --kill-all     (kills every process of U; 0 once none is left)
//
// --nproc counts the program's tasks: the tasks of the run's user when it
// starts (this launcher, a sandbox's own first process) are added to it.
// The status line, written once the program has ended, is one of
//   exited STATUS maxrss KIB
//   signalled SIGNAL maxrss KIB
//   failed WHAT ERRNO            (nothing was started, or the program could not be)
// KIB is the program's peak resident memory (and that of the children it
// waited for), as wait4 gives it. The launcher itself then exits with the
// program's status, or 128 + its signal.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <grp.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Options {
    int status_fd = -1;
    // Each given as a number, or not given.
    std::optional<unsigned long long> cpu{}, address_space{}, processes{}, file_size{}, open_files{}, uid{},
        gid{}, umask{};
    bool kill_all = false;  // --kill-all: no program; every process of --uid is killed
    std::string chdir{};
    std::string name{};         // --name=N: what this process shows itself as once the program runs
    std::vector<char*> argv{};  // the program's, ending with nullptr
};

constexpr int kUsage = 125;  // the launcher's own failure, before any program ran

[[noreturn]] void fail(const Options& o, const char* what, int error)
{
    std::fprintf(stderr, "sandbox_init: %s: %s\n", what, std::strerror(error));
    if (o.status_fd >= 0) {
        const std::string line = std::string("failed ") + what + " " + std::to_string(error) + "\n";
        (void)!write(o.status_fd, line.data(), line.size());
    }
    std::_Exit(kUsage);
}

[[noreturn]] void usage(const std::string& why)
{
    std::fprintf(
        stderr,
        "sandbox_init: %s\nusage: sandbox_init [--status-fd=N] [limits] [--uid=U --gid=G] -- PROGRAM "
        "[ARG...]\n",
        why.c_str());
    std::_Exit(kUsage);
}

bool number(const std::string& text, unsigned long long& value, int base = 10)
{
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, base);
    return errno == 0 && end != nullptr && *end == '\0';
}

Options parse(int argc, char** argv)
{
    Options o;
    unsigned long long status_fd = 0;
    std::optional<unsigned long long> given_status_fd;
    const std::pair<const char*, std::optional<unsigned long long>*> numbers[] = {
        {"--status-fd", &given_status_fd},
        {"--cpu", &o.cpu},
        {"--as", &o.address_space},
        {"--nproc", &o.processes},
        {"--fsize", &o.file_size},
        {"--nofile", &o.open_files},
        {"--uid", &o.uid},
        {"--gid", &o.gid},
        {"--umask", &o.umask},
    };
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::string text = eq == std::string::npos ? "" : arg.substr(eq + 1);
        if (name == "--chdir" && !text.empty()) {
            o.chdir = text;
            continue;
        }
        if (name == "--name" && !text.empty()) {
            o.name = text;
            continue;
        }
        if (arg == "--kill-all") {
            o.kill_all = true;
            continue;
        }
        bool known = false;
        for (const auto& [option, value] : numbers) {
            if (name != option) continue;
            unsigned long long n = 0;
            if (!number(text, n, name == "--umask" ? 8 : 10)) usage(arg + ": not a number");
            *value = n;
            known = true;
        }
        if (!known) usage("unknown option " + arg);
    }
    if (given_status_fd) status_fd = *given_status_fd;
    if (o.kill_all && o.uid && o.gid && i == argc) return o;
    if (i >= argc || status_fd > INT_MAX || o.uid.has_value() != o.gid.has_value()) {
        usage("a program is needed (or --kill-all), and --uid with --gid");
    }
    o.status_fd = given_status_fd ? static_cast<int>(status_fd) : -1;
    for (; i < argc; ++i) o.argv.push_back(argv[i]);
    o.argv.push_back(nullptr);
    return o;
}

void limit(const Options& o, int resource, rlim_t soft, rlim_t hard, const char* what)
{
    const rlimit value{soft, hard};
    if (setrlimit(resource, &value) != 0) fail(o, what, errno);
}

// The capabilities this process has, effective and permitted.
bool has_capabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (const auto& d : data) {
        if (d.effective != 0 || d.permitted != 0) return true;
    }
    return false;
}

// Every capability out of every set: bounding (while this process may
// still change it), then effective, permitted and inheritable, and the
// ambient set cleared.
void drop_capabilities(const Options& o)
{
    if (!has_capabilities()) return;
    for (int cap = 0; cap <= 63; ++cap) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            fail(o, "dropping capabilities", errno);
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        fail(o, "clearing ambient capabilities", errno);
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, data) != 0) fail(o, "dropping capabilities", errno);
}

// Tasks (threads included, as the kernel counts them for RLIMIT_NPROC)
// whose real user is `uid`, of those this process can see. Only the
// processes whose /proc folder belongs to `uid` (their effective user) are
// read: a process of another effective user, or one that is not dumpable,
// is not counted, which leaves the limit looser, never tighter.
rlim_t tasks_of(uid_t uid)
{
    rlim_t count = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent* entry = readdir(proc)) {
        unsigned long long pid = 0;
        struct stat folder {};
        if (!number(entry->d_name, pid) || fstatat(dirfd(proc), entry->d_name, &folder, 0) != 0 ||
            folder.st_uid != uid) {
            continue;
        }
        // "Uid:\tREAL\t..." and "Threads:\tN" of /proc/PID/status.
        const std::string path = std::string("/proc/") + entry->d_name + "/status";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string text(4096, '\0');
        const ssize_t n = read(fd, text.data(), text.size());
        close(fd);
        if (n <= 0) continue;
        text.resize(static_cast<size_t>(n));
        const auto uid_at = text.find("\nUid:\t");
        const auto threads_at = text.find("\nThreads:\t");
        if (uid_at == std::string::npos || threads_at == std::string::npos) continue;
        if (std::strtoull(text.c_str() + uid_at + 6, nullptr, 10) == uid) {
            count += std::strtoull(text.c_str() + threads_at + 10, nullptr, 10);
        }
    }
    closedir(proc);
    return count;
}

// The calls that no contained program may make: tracing or reading other
// processes, new namespaces, mounts, the kernel's keyrings, BPF, perf
// events and userfaultfd. clone3 answers ENOSYS, so that the C library
// falls back to clone, whose flags the filter can read.
void install_filter(const Options& o)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) fail(o, "seccomp_init", ENOMEM);
    const int refused[] = {
        SCMP_SYS(ptrace),
        SCMP_SYS(process_vm_readv),
        SCMP_SYS(process_vm_writev),
        SCMP_SYS(unshare),
        SCMP_SYS(setns),
        SCMP_SYS(mount),
        SCMP_SYS(umount2),
        SCMP_SYS(pivot_root),
        SCMP_SYS(move_mount),
        SCMP_SYS(open_tree),
        SCMP_SYS(fsopen),
        SCMP_SYS(fsconfig),
        SCMP_SYS(fsmount),
        SCMP_SYS(fspick),
        SCMP_SYS(mount_setattr),
        SCMP_SYS(keyctl),
        SCMP_SYS(add_key),
        SCMP_SYS(request_key),
        SCMP_SYS(bpf),
        SCMP_SYS(perf_event_open),
        SCMP_SYS(userfaultfd),
        SCMP_SYS(kexec_load),
        SCMP_SYS(init_module),
        SCMP_SYS(finit_module),
    };
    int rc = 0;
    for (const int call : refused) rc |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0);
    // clone's first argument holds its flags (and the signal in its low byte).
    const unsigned long long namespaces[] = {CLONE_NEWNS,  CLONE_NEWUTS, CLONE_NEWIPC,   CLONE_NEWUSER,
                                             CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWCGROUP};
    for (const auto flag : namespaces) {
        rc |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                               SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag));
    }
    rc |= seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    if (rc != 0) fail(o, "seccomp_rule_add", -rc);
    rc = seccomp_load(filter);
    seccomp_release(filter);
    if (rc != 0) fail(o, "seccomp_load", -rc);
}

// The children of this process, as the kernel lists them.
std::vector<pid_t> children()
{
    std::vector<pid_t> found;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return found;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/children";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string text;
        char chunk[4096];
        ssize_t n = 0;
        while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
        close(fd);
        const char* at = text.c_str();
        char* end = nullptr;
        for (long pid = std::strtol(at, &end, 10); end != at; pid = std::strtol(at, &end, 10)) {
            found.push_back(static_cast<pid_t>(pid));
            at = end;
        }
    }
    closedir(tasks);
    return found;
}

// Kills whatever is left below this process (a subreaper, so every orphan
// of the run is its child) and reaps it, until nothing is left.
void end_the_rest()
{
    for (;;) {
        for (const pid_t pid : children()) kill(pid, SIGKILL);
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {}
        if (reaped < 0 && errno == ECHILD) return;
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// True when this process is its user's only task, as the kernel counts
// them (zombies not yet reaped included): with at most two tasks allowed,
// a fork then succeeds (the child ends at once), and fails otherwise.
bool alone_of_its_user(const Options& o)
{
    limit(o, RLIMIT_NPROC, 2, 2, "RLIMIT_NPROC");
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) std::_Exit(0);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return true;
}

// As the run's user: kills every process of that user (the kernel's
// kill(-1): all it may signal, that is all whose real or saved user is
// this one) until none is left. 0 once none is, 1 if some still were after
// kKillSeconds (zombies that no one has reaped yet count).
int kill_all(const Options& o)
{
    constexpr int kKillSeconds = 3;
    const timespec pause{0, 1000000};
    for (int i = 0; i < kKillSeconds * 1000; ++i) {
        kill(-1, SIGKILL);
        if (alone_of_its_user(o)) return 0;
        nanosleep(&pause, nullptr);
    }
    return 1;
}

// Shows this process as `name`, in its command line and its name: the
// program it runs then finds nothing of the launcher's options above it.
// (The program was forked before: its own copy of the arguments is intact.)
void show_as(const std::string& name, int argc, char** argv)
{
    char* const start = argv[0];
    char* const end = argv[argc - 1] + std::strlen(argv[argc - 1]);
    std::memset(start, 0, static_cast<size_t>(end - start));
    std::memcpy(start, name.data(), std::min(name.size(), static_cast<size_t>(end - start)));
    const std::string base = name.substr(name.rfind('/') + 1);
    prctl(PR_SET_NAME, base.c_str(), 0, 0, 0);
}

void write_status(int fd, const std::string& line)
{
    if (fd < 0) return;
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    if (o.status_fd >= 0 && fcntl(o.status_fd, F_SETFD, FD_CLOEXEC) != 0)
        fail(o, "the status descriptor", errno);

    constexpr rlim_t kMoreCpu = 1;  // the hard limit: SIGKILL a second after SIGXCPU
    if (o.cpu) limit(o, RLIMIT_CPU, *o.cpu, *o.cpu + kMoreCpu, "RLIMIT_CPU");
    if (o.address_space) limit(o, RLIMIT_AS, *o.address_space, *o.address_space, "RLIMIT_AS");
    if (o.file_size) limit(o, RLIMIT_FSIZE, *o.file_size, *o.file_size, "RLIMIT_FSIZE");
    if (o.open_files) limit(o, RLIMIT_NOFILE, *o.open_files, *o.open_files, "RLIMIT_NOFILE");
    limit(o, RLIMIT_CORE, 0, 0, "RLIMIT_CORE");

    if (o.uid) {
        if (setgroups(0, nullptr) != 0) fail(o, "setgroups", errno);
        // The bounding set goes first, while this process may still drop it.
        for (int cap = 0; cap <= 63; ++cap) {
            if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
                fail(o, "dropping capabilities", errno);
        }
        const auto gid = static_cast<gid_t>(*o.gid);
        const auto uid = static_cast<uid_t>(*o.uid);
        if (setresgid(gid, gid, gid) != 0) fail(o, "setresgid", errno);
        if (setresuid(uid, uid, uid) != 0) fail(o, "setresuid", errno);
        if (setresuid(0, 0, 0) == 0) fail(o, "becoming the run's user for good", EPERM);
    }
    drop_capabilities(o);
    if (o.kill_all) return kill_all(o);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(o, "PR_SET_NO_NEW_PRIVS", errno);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail(o, "PR_SET_CHILD_SUBREAPER", errno);
    if (o.processes) {
        const rlim_t already = tasks_of(getuid());
        limit(o, RLIMIT_NPROC, *o.processes + already, *o.processes + already, "RLIMIT_NPROC");
    }
    if (o.umask) umask(static_cast<mode_t>(*o.umask));
    if (!o.chdir.empty() && chdir(o.chdir.c_str()) != 0) fail(o, "chdir", errno);
    install_filter(o);

    // A pipe that closes on exec: a word on it is exec's errno.
    int exec_pipe[2] = {-1, -1};
    if (pipe2(exec_pipe, O_CLOEXEC) != 0) fail(o, "pipe", errno);
    const pid_t program = fork();
    if (program < 0) fail(o, "fork", errno);
    if (program == 0) {
        close(exec_pipe[0]);
        execvp(o.argv[0], o.argv.data());
        const int error = errno;
        (void)!write(exec_pipe[1], &error, sizeof error);
        std::_Exit(127);
    }
    close(exec_pipe[1]);
    if (!o.name.empty()) show_as(o.name, argc, argv);
    int exec_error = 0;
    ssize_t n = 0;
    while ((n = read(exec_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {}
    close(exec_pipe[0]);

    // Orphans of the run are reaped as they come, so that none holds a
    // task of the process limit as a zombie; the program's own status is kept.
    int status = 0;
    rusage usage{};
    for (;;) {
        int any = 0;
        rusage theirs{};
        const pid_t reaped = wait4(-1, &any, 0, &theirs);
        if (reaped < 0 && errno == EINTR) continue;
        if (reaped < 0) fail(o, "wait4", errno);
        if (reaped == program) {
            status = any;
            usage = theirs;
            break;
        }
    }
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
        write_status(o.status_fd, "failed exec " + std::to_string(exec_error) + "\n");
        std::fprintf(stderr, "sandbox_init: %s: %s\n", o.argv[0], std::strerror(exec_error));
        end_the_rest();
        return 127;
    }
    const std::string rss = " maxrss " + std::to_string(usage.ru_maxrss) + "\n";
    if (WIFSIGNALED(status)) {
        write_status(o.status_fd, "signalled " + std::to_string(WTERMSIG(status)) + rss);
    } else {
        write_status(o.status_fd, "exited " + std::to_string(WEXITSTATUS(status)) + rss);
    }
    if (o.status_fd >= 0) close(o.status_fd);
    end_the_rest();
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
