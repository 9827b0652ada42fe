#include "convert/decoderprocess.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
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

int spawnDecoder(pid_t *pid, const QByteArray &program, const QList<QByteArray> &args)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Whatever we have open beyond 0 to 2, close-on-exec or not, stays ours.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    QList<char *> argv;
    argv.reserve(args.size() + 2);
    argv.append(const_cast<char *>(program.constData()));
    for (const QByteArray &arg : args)
        argv.append(const_cast<char *>(arg.constData()));
    argv.append(nullptr);

    const int result =
        ::posix_spawn(pid, program.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

} // namespace

DecoderProcess::~DecoderProcess()
{
    kill();
}

DecoderOutcome DecoderProcess::run(const QByteArray &program, const QList<QByteArray> &args)
{
    if (program.isEmpty())
        return {DecoderOutcome::NotStarted, ENOENT};
    pid_t child = -1;
    if (const int error = spawnDecoder(&child, program, args))
        return {DecoderOutcome::NotStarted, error};
    pid = child;

    int status = 0;
    if (::waitpid(child, &status, WNOHANG) != child) {
        QEventLoop loop;
        const int pidFd = openPidFd(child);
        if (pidFd >= 0) {
            // A pidfd turns readable when the process ends.
            QSocketNotifier notifier(pidFd, QSocketNotifier::Read);
            QObject::connect(&notifier, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
            loop.exec();
            ::close(pidFd);
        } else {
            // Kernels without pidfds: look again every few milliseconds.
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, &loop, [&loop, child] {
                siginfo_t info {};
                if (::waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                    info.si_pid != 0)
                    loop.quit();
            });
            poll.start(2);
            loop.exec();
        }
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    }
    pid = -1;
    if (WIFSIGNALED(status))
        return {DecoderOutcome::Signalled, WTERMSIG(status)};
    return {DecoderOutcome::Exited, WEXITSTATUS(status)};
}

void DecoderProcess::kill()
{
    if (pid > 0)
        ::kill(-pid, SIGKILL);
}
