#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#ifdef __linux__
#include <sched.h>
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "error.hpp"
#include "handle.hpp"
#include "path_text.hpp"
#include "process.hpp"
#include "process_platform.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace kestrova {

namespace {

// Both ends close on exec, and neither takes the numbers 0 to 2, so the dup2 steps of
// the spawn can never overwrite an end that a later step still needs.
void make_pipe(Descriptor& read_end, Descriptor& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_last_error("pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    for (Descriptor* end : {&read_end, &write_end}) {
        if (end->get() > 2) continue;
        int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) throw_last_error("fcntl");
        end->reset(moved);
    }
}

class SpawnSetup {
public:
    SpawnSetup() {
        check(posix_spawn_file_actions_init(&actions_));
        if (posix_spawnattr_init(&attributes_) != 0) {
            posix_spawn_file_actions_destroy(&actions_);
            throw_system_error(std::make_error_code(std::errc::not_enough_memory), "posix_spawnattr_init");
        }
        // A session of its own, no signal blocked and SIGPIPE at its default: what
        // run_process gives a child that asks for nothing else.
        check(posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF));
        sigset_t none;
        sigemptyset(&none);
        check(posix_spawnattr_setsigmask(&attributes_, &none));
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        check(posix_spawnattr_setsigdefault(&attributes_, &defaults));
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void open(int target, const char* path, int flags) {
        check(posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0));
    }
    // Descriptors that other code opened without close-on-exec stay out of the child.
    void close_others() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        check(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
#endif
    }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    static void check(int code) {
        if (code != 0) throw_system_error(code, "posix_spawn");
    }
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw_last_error("waitpid");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// A write into a pipe whose reader has gone raises SIGPIPE in the writing thread; the
// child may end without reading its input, so the signal is held back here and any
// that arrives is taken off again, leaving only EPIPE.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_);
    }
    ~SigpipeGuard() {
        if (broke_ && !was_pending_) {
            timespec zero{0, 0};
            while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    void pipe_broke() { broke_ = true; }

private:
    sigset_t pipe_set_;
    sigset_t previous_;
    bool was_pending_ = false;
    bool broke_ = false;
};

// Reads both outputs and feeds the input in one loop, so that a child blocked on any
// one of the three pipes never waits for us while we wait for it on another.
void exchange(Descriptor& out, Descriptor& err, Descriptor& in, const std::string* input,
              ProcessResult& result, SigpipeGuard* guard, const OutputCallback& on_output) {
    std::size_t written = 0;
    if (in.valid() && ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK) != 0)
        throw_last_error("fcntl");
    if (in.valid() && input->empty()) in.close();
    char buffer[65536];
    while (out.valid() || err.valid() || in.valid()) {
        pollfd fds[3];
        Descriptor* owners[3];
        std::string* targets[3] = {nullptr, nullptr, nullptr};
        nfds_t count = 0;
        if (out.valid()) {
            fds[count] = {out.get(), POLLIN, 0};
            targets[count] = &result.standard_output;
            owners[count++] = &out;
        }
        if (err.valid()) {
            fds[count] = {err.get(), POLLIN, 0};
            targets[count] = &result.standard_error;
            owners[count++] = &err;
        }
        if (in.valid()) {
            fds[count] = {in.get(), POLLOUT, 0};
            owners[count++] = &in;
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            throw_last_error("poll");
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (targets[i] != nullptr) {
                ssize_t done = ::read(fds[i].fd, buffer, sizeof buffer);
                if (done > 0) {
                    targets[i]->append(buffer, static_cast<std::size_t>(done));
                    if (on_output && targets[i] == &result.standard_output)
                        on_output(std::string_view(buffer, static_cast<std::size_t>(done)));
                } else if (done == 0)
                    owners[i]->close();
                else if (errno != EINTR && errno != EAGAIN)
                    throw_last_error("read");
                continue;
            }
            ssize_t done = ::write(fds[i].fd, input->data() + written, input->size() - written);
            if (done >= 0) {
                written += static_cast<std::size_t>(done);
                if (written == input->size()) owners[i]->close();
            } else if (errno == EPIPE) {
                guard->pipe_broke();
                owners[i]->close();
            } else if (errno != EINTR && errno != EAGAIN) {
                throw_last_error("write");
            }
        }
    }
}

// What the child reports through its close-on-exec pipe when it cannot start the
// program: the step that failed and errno. End of file there means exec succeeded.
struct StartFailure {
    int step = 0;  // one of the values below
    int error = 0;
};
constexpr int kStepSetup = 1;
constexpr int kStepDirectory = 2;
constexpr int kStepExec = 3;

// What the child needs, all prepared before it starts: it may not allocate.
struct ChildStart {
    pid_t parent = 0;
    int input = -1;  // -1: the child's standard input stays as it was
    int output = -1;
    int error_output = -1;
    int report = -1;
    const char* directory = nullptr;
    const char* program = nullptr;
    char* const* argv = nullptr;
    sigset_t kept_blocked;  // the mask the child execs with
    bool private_files = false;
};

// Runs in the child before exec, sharing the parent's memory on Linux, so it uses
// async-signal-safe calls only. It writes its own stack and errno; errno is the calling
// thread's own (the child runs on that thread's TLS), but that thread is paused until the
// exec and reads errno only when the start itself failed.
[[noreturn]] void start_child(const ChildStart& start) {
    const int report = start.report;
    auto fail = [report](int step) {
        StartFailure failure{step, errno};
        [[maybe_unused]] ssize_t ignored = ::write(report, &failure, sizeof failure);
        ::_exit(127);
    };
#ifdef __linux__
    // The archiver ends with us (also with the thread that waits for it): a killed
    // program must not leave it writing a temporary archive or filling a staging
    // folder. A parent that died before this line is caught by the check after it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(kStepSetup);
    if (::getppid() != start.parent) ::_exit(127);
#endif
    // A session of its own: no controlling terminal that an archiver could read a
    // password from, and no terminal signals.
    if (::setsid() < 0) fail(kStepSetup);
    // Every signal arrives blocked. A handler of ours must never run here (on Linux it
    // would run in the parent's memory), so each is set back to its default, SIGPIPE
    // too, whatever the program had; only then are the signals let through.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) != 0) continue;
        if (signal_number == SIGPIPE || current.sa_handler != SIG_IGN)
            ::sigaction(signal_number, &default_action, nullptr);
    }
    // Only what the caller asked to hold back (ChildOptions): a blocked signal stays
    // blocked across exec, where an ignored one would not do, since the archiver installs
    // its own handlers.
    if (::sigprocmask(SIG_SETMASK, &start.kept_blocked, nullptr) != 0) fail(kStepSetup);
    // Before exec, so that not even the first byte of a file the child creates is
    // readable by others; the parent's umask is its own (no CLONE_FS).
    if (start.private_files) ::umask(077);

    if (start.input >= 0 && ::dup2(start.input, 0) < 0) fail(kStepSetup);
    if (::dup2(start.output, 1) < 0 || ::dup2(start.error_output, 2) < 0) fail(kStepSetup);
    if (start.directory != nullptr && ::chdir(start.directory) != 0) fail(kStepDirectory);
    // Descriptors that other code opened without close-on-exec stay out of the child;
    // the report pipe closes on exec by itself.
    for (int fd = 3; fd < report; ++fd) ::close(fd);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    ::closefrom(report + 1);
#endif
    ::execve(start.program, start.argv, environ);
    fail(kStepExec);
    ::_exit(127);
}

#ifdef __linux__
int child_entry(void* start) { start_child(*static_cast<const ChildStart*>(start)); }
#endif

// Starts the child; -1 with errno when it cannot. On Linux the child shares our memory
// until its exec and only this thread waits for that: a fork would copy the page tables
// of the whole program and make its pages copy-on-write, and the window's thread would
// stall for tens of milliseconds at every archiver start.
pid_t start_process(const ChildStart& start) {
#ifdef __linux__
    // The child's own stack: it must not run on this thread's, which is only paused.
    // Allocated first: a bad_alloc must not leave this thread with every signal blocked.
    std::vector<char> stack(128 * 1024);
#endif
    // Blocked across the start so that no signal reaches the child before it has reset
    // the handlers; the child sets its own mask before its exec.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
#ifdef __linux__
    const pid_t pid = ::clone(child_entry, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD,
                              const_cast<ChildStart*>(&start));
#else
    const pid_t pid = ::fork();
    if (pid == 0) start_child(start);
#endif
    const int saved_errno = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved_errno;
    return pid;
}

}  // namespace

unsigned usable_cores() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? all : 1;
}

void process_platform::end_child(std::intptr_t child) { ::kill(static_cast<pid_t>(child), SIGKILL); }

ProcessResult run_process(const fs::path& executable, const std::vector<std::string>& arguments,
                          const std::optional<fs::path>& cwd,
                          const std::optional<std::string>& standard_input, std::uint32_t,
                          const OutputCallback& on_output, const ChildOptions& options) {
    Descriptor out_read, out_write, err_read, err_write, in_read, in_write, report_read, report_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    if (standard_input) make_pipe(in_read, in_write);
    make_pipe(report_read, report_write);

    const std::string program = executable.string();
    const std::string directory = cwd ? cwd->string() : std::string();
    std::vector<char*> argv = argv_of(program, arguments);
    ChildStart start;
    start.parent = ::getpid();
    start.input = standard_input ? in_read.get() : -1;
    start.output = out_write.get();
    start.error_output = err_write.get();
    start.report = report_write.get();
    start.directory = cwd ? directory.c_str() : nullptr;
    start.program = program.c_str();
    start.argv = argv.data();
    sigemptyset(&start.kept_blocked);
    if (options.hold_session_end_signals) {
        // systemd stops a session by sending SIGTERM and then SIGHUP to every process in
        // its cgroup, which a session of our own does not leave.
        sigaddset(&start.kept_blocked, SIGTERM);
        sigaddset(&start.kept_blocked, SIGHUP);
    }
    start.private_files = options.private_files;
    const pid_t pid = start_process(start);
    if (pid < 0) throw_last_error(path_to_utf8(executable));

    report_write.close();
    in_read.close();
    out_write.close();
    err_write.close();
    StartFailure failure;
    ssize_t got = 0;
    do {
        got = ::read(report_read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    report_read.close();
    if (got == static_cast<ssize_t>(sizeof failure)) {
        try {
            wait_for(pid);
        } catch (...) {
        }
        throw_system_error(failure.error,
                           path_to_utf8(failure.step == kStepDirectory ? *cwd : executable));
    }

    // Registered until it is reaped, so its pid cannot have gone to another process
    // when a cancel kills it.
    if (options.cancel && !options.cancel->attach(pid)) ::kill(pid, SIGKILL);
    ProcessResult result;
    try {
        std::optional<SigpipeGuard> guard;
        if (standard_input) guard.emplace();
        exchange(out_read, err_read, in_write, standard_input ? &*standard_input : nullptr, result,
                 guard ? &*guard : nullptr, on_output);
    } catch (...) {
        // Never leave a zombie, nor an archiver running on unwatched: it is ended and
        // collected before the error goes on.
        out_read.close();
        err_read.close();
        in_write.close();
        ::kill(pid, SIGKILL);
        if (options.cancel) options.cancel->detach(pid);
        try {
            wait_for(pid);
        } catch (...) {
        }
        throw;
    }
    // The child has closed its outputs; it is reaped only once no cancel can reach it.
    if (options.cancel) options.cancel->detach(pid);
    result.exit_code = wait_for(pid);
    return result;
}

void start_detached(const std::string& program, const std::vector<std::string>& arguments) {
    pid_t pid = 0;
    {
        SpawnSetup setup;
        setup.open(0, "/dev/null", O_RDONLY);
        setup.open(1, "/dev/null", O_WRONLY);
        setup.open(2, "/dev/null", O_WRONLY);
        setup.close_others();
        std::vector<char*> argv = argv_of(program, arguments);
        int code = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(),
                                  argv.data(), environ);
        if (code != 0) throw_system_error(code, program);
    }
    // Someone has to collect the exit status, or the child stays a zombie until we end.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error& error) {
        throw Error(error.what());
    }
}

}  // namespace kestrova
