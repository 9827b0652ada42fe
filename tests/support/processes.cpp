#include "support/processes.h"

#include <sys/stat.h>

extern char **environ;

namespace Fixtures {

bool becomeSubreaper()
{
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

pid_t startProgram(const QByteArrayList &argv, const QList<int> &ignored)
{
    QList<char *> args;
    for (const QByteArray &a : argv)
        args.append(const_cast<char *>(a.constData()));
    args.append(nullptr);
    sigset_t defaults, none;
    sigfillset(&defaults);
    sigemptyset(&none);
    QList<struct sigaction> previous(ignored.size());
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    for (int i = 0; i < ignored.size(); ++i) {
        sigdelset(&defaults, ignored[i]);
        ::sigaction(ignored[i], &ignore, &previous[i]);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, &attributes, args.data(), environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    for (int i = 0; i < ignored.size(); ++i)
        ::sigaction(ignored[i], &previous[i], nullptr);
    return pid;
}

std::optional<int> reapWithin(pid_t pid, int ms)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        if (clock.elapsed() > ms)
            return std::nullopt;
        QThread::msleep(5);
    }
}

bool hasEnded(pid_t pid)
{
    ::waitpid(pid, nullptr, WNOHANG); // collects it if it is ours
    const QByteArray stat = readFile("/proc/" + QByteArray::number(pid) + "/stat");
    if (stat.isEmpty())
        return ::kill(pid, 0) != 0 && errno == ESRCH;
    const qsizetype end = stat.lastIndexOf(')');
    const char state = end >= 0 && end + 2 < stat.size() ? stat[end + 2] : '?';
    return state == 'Z' || state == 'X';
}

bool waitUntil(const std::function<bool()> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QThread::msleep(5);
    }
    return true;
}

bool endsWithin(pid_t pid, int ms)
{
    return waitUntil([pid] { return hasEnded(pid); }, ms);
}

QMap<int, QByteArray> openDescriptors()
{
    QMap<int, QByteArray> found;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return found;
    while (const dirent *entry = ::readdir(dir)) {
        bool number = false;
        const int fd = QByteArray(entry->d_name).toInt(&number);
        if (!number || fd == ::dirfd(dir))
            continue;
        QByteArray target(4096, '\0');
        const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
        const ssize_t n = ::readlink(link.constData(), target.data(), size_t(target.size()));
        found.insert(fd, target.first(n > 0 ? n : 0));
    }
    ::closedir(dir);
    return found;
}

QList<int> descriptorsOn(const QByteArray &path)
{
    QList<int> found;
    struct stat wanted;
    if (::stat(path.constData(), &wanted) != 0)
        return found;
    for (const int fd : openDescriptors().keys()) {
        struct stat info;
        if (::fstat(fd, &info) == 0 && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino)
            found.append(fd);
    }
    return found;
}

ProcessReaper::~ProcessReaper()
{
    for (pid_t pid : pids) {
        if (pid <= 0 || hasEnded(pid))
            continue;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        endsWithin(pid, 2000);
    }
}

} // namespace Fixtures
