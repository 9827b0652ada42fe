// The decoder is started with clone and execve rather than QProcess: QProcess takes its
// arguments as QString, and a file name that is not valid UTF-8 has no such form, so such a
// file could not be converted; everything else the child needs (the null device, no
// descriptor of ours, a process group, the parent-death signal) is set up here in any case.
#include "convert/decoderprocess.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// What the child needs, all of it prepared before the clone: the child shares our memory
// and may not allocate.
struct SpawnRequest {
    const char *program;
    char *const *argv;
    char *const *envp;
    pid_t parent;
    volatile int error; // set by the child when the program could not be started
};

// Runs in the child, on its own stack, while we wait (CLONE_VFORK) until it has called
// execve or given up. Only async-signal-safe calls here. Never returns, so it is left out of
// AddressSanitizer: its stack frame would stay marked in the shadow memory we share, and
// trip the next child that gets the same stack.
[[gnu::no_sanitize_address]] int startDecoder(void *data)
{
    SpawnRequest &request = *static_cast<SpawnRequest *>(data);
    // Every signal back to its default before any is let through: a handler of ours would
    // run here on our memory, and ignored signals would be inherited across execve.
    struct sigaction byDefault { };
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &byDefault, nullptr);

    // A group of its own, so that stopping it stops whatever it starts.
    if (::setpgid(0, 0) != 0)
        goto failed;
    // The decoder dies with us, however we end (SIGKILL included). If we died before the
    // call, no signal will come: give up.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        goto failed;
    if (::getppid() != request.parent)
        ::_exit(127);

    {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            goto failed;
    }
    // Whatever we have open beyond 0 to 2, close-on-exec or not, stays ours.
    ::closefrom(3);

    {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    ::execve(request.program, request.argv, request.envp);

failed:
    request.error = errno;
    ::_exit(127);
}

// Starts program; 0 and the child's pid in *pid, or the errno of the failed start.
int spawnDecoder(pid_t *pid, const QByteArray &program, const QList<QByteArray> &args)
{
    QList<char *> argv;
    argv.reserve(args.size() + 2);
    argv.append(const_cast<char *>(program.constData()));
    for (const QByteArray &arg : args)
        argv.append(const_cast<char *>(arg.constData()));
    argv.append(nullptr);

    // The child's stack; it is only used until execve.
    constexpr size_t stackSize = 256 * 1024;
    void *stack = ::mmap(nullptr, stackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return errno;

    SpawnRequest request {program.constData(), argv.data(), environ, ::getpid(), 0};
    // No signal handler of ours may run in the child before it has reset them all.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::clone(startDecoder, static_cast<char *>(stack) + stackSize,
                                CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::munmap(stack, stackSize);

    if (child < 0)
        return cloneError;
    if (const int error = request.error) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
        return error;
    }
    *pid = child;
    return 0;
}

// The decoders running now, for the exit hook below: a fixed table, filled and read without
// locks or allocation.
std::atomic<pid_t> runningDecoders[8];

// A program that ends through exit() (Qt's does when the display connection breaks) never
// unwinds to our destructors. The parent-death signal stops the decoder itself; this stops
// its whole process group, and at once.
void killRunningDecoders()
{
    for (std::atomic<pid_t> &slot : runningDecoders)
        if (const pid_t group = slot.load(); group > 0)
            ::kill(-group, SIGKILL);
}

// Puts pid in the table, or takes it out (pid 0 for old).
void noteRunning(pid_t old, pid_t pid)
{
    static const bool hooked = (std::atexit(killRunningDecoders), true);
    Q_UNUSED(hooked);
    for (std::atomic<pid_t> &candidate : runningDecoders) {
        pid_t expected = old;
        if (candidate.compare_exchange_strong(expected, pid))
            return;
    }
}

} // namespace

DecoderProcess::~DecoderProcess()
{
    kill();
}

DecoderOutcome DecoderProcess::run(const QByteArray &program, const QList<QByteArray> &args)
{
    if (const Status started = start(program, args); !started.ok())
        return {DecoderOutcome::NotStarted, started.code()};
    return wait();
}

Status DecoderProcess::start(const QByteArray &program, const QList<QByteArray> &args)
{
    if (program.isEmpty())
        return Status::fromErrno(ENOENT);
    pid_t child = -1;
    if (const int error = spawnDecoder(&child, program, args))
        return Status::fromErrno(error);
    noteRunning(0, child);
    const std::lock_guard lock(mutex);
    pid = child;
    if (stopped) // a kill() that came while it started
        ::kill(-child, SIGKILL);
    return {};
}

DecoderOutcome DecoderProcess::wait()
{
    const pid_t child = [this] {
        const std::lock_guard lock(mutex);
        return pid;
    }();
    if (child <= 0)
        return {DecoderOutcome::NotStarted, ECHILD};
    // Wait until it ends, but leave it a zombie: until it is collected its pid, and so its
    // group's id, cannot be given to another process, and kill() cannot hit a stranger.
    siginfo_t info {};
    while (::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) { }
    {
        const std::lock_guard lock(mutex);
        pid = -1;
    }
    noteRunning(child, 0);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    if (WIFSIGNALED(status))
        return {DecoderOutcome::Signalled, WTERMSIG(status)};
    return {DecoderOutcome::Exited, WEXITSTATUS(status)};
}

void DecoderProcess::kill()
{
    const std::lock_guard lock(mutex);
    stopped = true;
    if (pid > 0)
        ::kill(-pid, SIGKILL);
}

void DecoderProcess::allowStart()
{
    const std::lock_guard lock(mutex);
    stopped = false;
}

bool DecoderProcess::isRunning() const
{
    const std::lock_guard lock(mutex);
    return pid > 0;
}
