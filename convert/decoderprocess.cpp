// The decoder is started with clone and execve rather than QProcess: QProcess takes its
// arguments as QString, and a file name that is not valid UTF-8 has no such form, so such a
// file could not be converted; everything else the child needs (the null device, no
// descriptor of ours, a process group, the parent-death signal, its place with the keeper)
// is set up here in any case.
#include "convert/decoderprocess.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// The keeper: a small process of ours that kills the process group of every decoder still
// running once we are gone, however we end. It holds the read end of a pipe whose write end
// only we hold; when the pipe reaches its end, we are gone (exit(), _exit(), a crash,
// SIGKILL: the kernel closes our end in every case), and it kills every group in a table we
// share with it. The decoder's parent-death signal reaches only the decoder itself, not what
// it started (a wrapper script without exec, `timeout`), and an exit hook runs only on
// exit(): Qt's Wayland plugin ends with _exit, and nothing of ours runs after a SIGKILL.
// The table is shared memory rather than messages down the pipe, so a decoder costs the
// keeper nothing: it runs only at the end.
constexpr int kKeeperCapacity = 64; // decoders running at once

// One page shared with the keeper (and with every keeper started again after one died): the
// process group of each running decoder, 0 for a free slot. A decoder's slot is filled by the
// decoder itself before its execve, and emptied by us while its leader is still a zombie we
// have not collected, so a group found here is never a number given to another since.
struct KeeperTable {
    std::atomic<pid_t> groups[kKeeperCapacity];
};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Runs in the forked keeper, which has a copy of a process with threads: only
// async-signal-safe calls, no allocation. Never returns. In one piece: what a forked copy of
// a threaded process may do is easier to check read straight through.
[[noreturn]] void keeperMain(int end, const KeeperTable &table)
{
    // None of our descriptors but its end: a lock, a pipe or the pipe's write end held here
    // would outlive us (and the write end would keep the end of the pipe from ever coming).
    for (int fd = 0; fd <= 2; ++fd)
        if (fd != end)
            ::close(fd);
    if (end != 3) {
        if (::dup2(end, 3) != 3)
            ::_exit(1);
        ::close(end);
        end = 3;
    }
    ::closefrom(4);

    // Our signal handlers are not its own. The signals that end a session or a terminal's
    // job are ignored, and it leaves our process group, so that only our end stops it: a
    // keeper that died before us would leave the decoders' children unguarded.
    struct sigaction action { };
    action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &action, nullptr);
    action.sa_handler = SIG_IGN;
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
        ::sigaction(signal, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    ::prctl(PR_SET_NAME, "quendro-keeper");

    // Nothing is ever written: read returns only at the end (or on an error, which means
    // the same).
    char byte;
    while (::read(end, &byte, 1) != 0 && errno == EINTR) { }
    for (const std::atomic<pid_t> &slot : table.groups)
        if (const pid_t group = slot.load(); group > 0)
            ::kill(-group, SIGKILL);
    ::_exit(0);
}

// Our side of the keeper: started with the first decoder, and started again if it died.
class Keeper {
public:
    // A free slot for a decoder about to start, with a keeper running. Call with lock held,
    // and fill or empty the slot before letting go.
    Result<std::atomic<pid_t> *> reserve()
    {
        if (!table) {
            void *page = ::mmap(nullptr, sizeof(KeeperTable), PROT_READ | PROT_WRITE,
                                MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            if (page == MAP_FAILED)
                return Status::lastError();
            table = new (page) KeeperTable {};
        }
        std::atomic<pid_t> *free = nullptr;
        for (std::atomic<pid_t> &slot : table->groups)
            if (slot.load() == 0) {
                free = &slot;
                break;
            }
        if (!free)
            return Status::fromErrno(EAGAIN);
        if (const Status running = ensureRunning(); !running.ok())
            return running;
        return free;
    }

    std::mutex lock;

private:
    Status ensureRunning()
    {
        if (writeEnd >= 0 && ::waitpid(pid, nullptr, WNOHANG) == 0)
            return {};
        if (writeEnd >= 0) {
            // It died (someone killed it): another one takes over the same table.
            ::close(writeEnd);
            writeEnd = -1;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return Status::lastError();
        // No handler of ours may run in the keeper before it has reset them all.
        sigset_t all, previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        const pid_t keeper = ::fork();
        if (keeper == 0)
            keeperMain(ends[0], *table);
        const int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::close(ends[0]);
        if (keeper < 0) {
            ::close(ends[1]);
            return Status::fromErrno(error);
        }
        writeEnd = ends[1];
        pid = keeper;
        return {};
    }

    KeeperTable *table = nullptr;
    int writeEnd = -1; // never written; it only has to close when we end
    pid_t pid = -1;
};

Keeper keeper;

// What the child needs, all of it prepared before the clone: the child shares our memory
// and may not allocate.
struct SpawnRequest {
    const char *program;
    char *const *argv;
    char *const *envp;
    pid_t parent;
    std::atomic<pid_t> *keeperSlot; // where the child puts its group for the keeper
    volatile int error; // set by the child when the program could not be started
};

// Runs in the child, on its own stack, while we wait (CLONE_VFORK) until it has called
// execve or given up. Only async-signal-safe calls here. Never returns, so it is left out of
// AddressSanitizer: its stack frame would stay marked in the shadow memory we share, and
// trip the next child that gets the same stack. In one piece, for the same reason as the
// keeper's.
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
    // The decoder itself dies with the thread that started it. If we died before the call,
    // no signal will come: give up.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        goto failed;
    if (::getppid() != request.parent)
        ::_exit(127);
    // The group goes to the keeper's table before execve, so before the decoder can start
    // anything. We cannot put it there ourselves in time: clone returns to us only after the
    // execve.
    request.keeperSlot->store(::getpid());

    {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open("/dev/null", O_WRONLY);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            goto failed;
    }
    // Whatever we have open beyond 0 to 2, close-on-exec or not (the keeper's pipe too),
    // stays ours.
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

// The child's stack, used only until its execve (the clone waits for that): mapped once for
// each thread that starts decoders, not once for each decoder.
constexpr size_t kStackSize = 256 * 1024;

Result<void *> childStack()
{
    struct Stack {
        void *memory = MAP_FAILED;
        ~Stack()
        {
            if (memory != MAP_FAILED)
                ::munmap(memory, kStackSize);
        }
    };
    thread_local Stack stack;
    if (stack.memory == MAP_FAILED)
        stack.memory = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack.memory == MAP_FAILED)
        return Status::lastError();
    return stack.memory;
}

// A decoder that started: its pid, and its slot in the keeper's table.
struct SpawnedDecoder {
    pid_t pid;
    std::atomic<pid_t> *groupSlot;
};

// Starts program with args.
Result<SpawnedDecoder> spawnDecoder(const QByteArray &program, const QList<QByteArray> &args)
{
    QList<char *> argv;
    argv.reserve(args.size() + 2);
    argv.append(const_cast<char *>(program.constData()));
    for (const QByteArray &arg : args)
        argv.append(const_cast<char *>(arg.constData()));
    argv.append(nullptr);

    const std::lock_guard<std::mutex> guard(keeper.lock);
    const Result<std::atomic<pid_t> *> reserved = keeper.reserve();
    if (!reserved.ok())
        return reserved.status();
    std::atomic<pid_t> *const slot = *reserved;
    const Result<void *> stack = childStack();
    if (!stack.ok())
        return stack.status();

    SpawnRequest request {program.constData(), argv.data(), environ, ::getpid(), slot, 0};
    // No signal handler of ours may run in the child before it has reset them all.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::clone(startDecoder, static_cast<char *>(*stack) + kStackSize,
                                CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    if (child < 0)
        return Status::fromErrno(cloneError);
    if (const int error = request.error) {
        slot->store(0); // while it is a zombie, so that its number is still its own
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
        return Status::fromErrno(error);
    }
    return SpawnedDecoder {child, slot};
}

// Whether pid has ended (a zombie counts: it runs no more), from /proc; when it still runs,
// its process group in *group.
bool endedOrGroup(pid_t pid, pid_t *group)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char stat[512];
    const ssize_t got = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (got <= 0)
        return true;
    stat[got] = '\0';
    // "PID (NAME) STATE PPID PGRP ...": the name may hold anything, so from the last ')'.
    const char *end = std::strrchr(stat, ')');
    char state = '?';
    int ppid = 0, pgrp = 0;
    if (!end || std::sscanf(end + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
        return true;
    *group = pgrp;
    return state == 'Z' || state == 'X';
}

// Blocks until pid has ended: a child of ours (left uncollected) or any other process.
void waitForEnd(pid_t pid, bool ourChild)
{
    if (ourChild) {
        siginfo_t info {};
        while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) { }
        return;
    }
    // The pidfd first: once it is open, the number cannot lead to another process.
    const int pidFd = openPidFd(pid);
    const int openError = errno;
    pid_t group = 0;
    if (endedOrGroup(pid, &group) || (pidFd < 0 && openError == ESRCH)) {
        if (pidFd >= 0)
            ::close(pidFd);
        return;
    }
    if (pidFd >= 0) {
        // A pidfd turns readable when the process ends.
        pollfd ready {pidFd, POLLIN, 0};
        while (::poll(&ready, 1, -1) < 0 && errno == EINTR) { }
        ::close(pidFd);
        return;
    }
    // Kernels without pidfds: look again every few milliseconds.
    while (!endedOrGroup(pid, &group))
        ::usleep(2000);
}

// Waits until no process of group runs any more, after it was sent SIGKILL (which also
// reaches a child forked meanwhile) and its leader collected. While one of them lives the
// group's number cannot be given to another.
void waitForGroupEnd(pid_t group)
{
    for (;;) {
        if (::kill(-group, 0) != 0)
            return; // nothing left: the usual case, one system call
        // Some are left (or are zombies not yet collected by whoever inherited them): the
        // living ones, from /proc.
        QList<pid_t> living;
        if (DIR *proc = ::opendir("/proc")) {
            while (const dirent *entry = ::readdir(proc)) {
                char *end = nullptr;
                const long pid = std::strtol(entry->d_name, &end, 10);
                pid_t itsGroup = 0;
                if (pid > 0 && *end == '\0' && !endedOrGroup(pid_t(pid), &itsGroup) &&
                    itsGroup == group)
                    living.append(pid_t(pid));
            }
            ::closedir(proc);
        }
        if (living.isEmpty())
            return;
        for (const pid_t pid : living)
            waitForEnd(pid, false);
    }
}

} // namespace

DecoderProcess::~DecoderProcess()
{
    killGroup();
}

DecoderOutcome DecoderProcess::run(const QByteArray &program, const QList<QByteArray> &args,
                                   std::stop_token stop)
{
    if (const Status started = start(program, args, std::move(stop)); !started.ok())
        return {DecoderOutcome::NotStarted, started.code()};
    return wait();
}

Status DecoderProcess::start(const QByteArray &program, const QList<QByteArray> &args,
                             std::stop_token stop)
{
    if (program.isEmpty())
        return Status::fromErrno(ENOENT);
    const Result<SpawnedDecoder> spawned = spawnDecoder(program, args);
    if (!spawned.ok())
        return spawned.status();
    {
        const std::lock_guard lock(mutex);
        pid = spawned->pid;
        slot = spawned->groupSlot;
    }
    // A stop requested already (while it started) kills it here and now.
    onStop.emplace(std::move(stop), Killer {this});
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
    waitForEnd(child, true);
    {
        // Whatever it started and left running goes with it. Its leader is a zombie we have
        // not collected, so the group's number is still its own, for this kill and for the
        // keeper; and a stop cannot reach a stranger while we hold the lock.
        const std::lock_guard lock(mutex);
        ::kill(-child, SIGKILL);
        const std::lock_guard<std::mutex> guard(keeper.lock);
        slot->store(0);
        slot = nullptr;
        pid = -1;
    }
    // Not under the lock: a stop being handled on another thread takes it, and this waits
    // for that to end.
    onStop.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    waitForGroupEnd(child);

    if (WIFSIGNALED(status))
        return {DecoderOutcome::Signalled, WTERMSIG(status)};
    return {DecoderOutcome::Exited, WEXITSTATUS(status)};
}

void DecoderProcess::Killer::operator()() const
{
    process->killGroup();
}

void DecoderProcess::killGroup()
{
    const std::lock_guard lock(mutex);
    if (pid > 0)
        ::kill(-pid, SIGKILL);
}

bool DecoderProcess::isRunning() const
{
    const std::lock_guard lock(mutex);
    return pid > 0;
}
