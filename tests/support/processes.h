#pragma once

// Processes for tests that end a program from outside: starting one with default signal
// handling, waiting for it with a time limit, and making sure nothing outlives the test.

#include "support/files.h"

#include <QByteArrayList>
#include <QElapsedTimer>
#include <QList>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <optional>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace Fixtures {

// Orphans below this process become its children, so a test can wait for a grandchild
// whose parent it killed, and see how it ended.
inline bool becomeSubreaper()
{
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

// Starts argv[0] with argv, every signal at its default action except those in ignored,
// and none blocked, so that the test does not depend on how it was started itself.
// Its pid, or -1.
inline pid_t startProgram(const QByteArrayList &argv, const QList<int> &ignored = {})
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

// Waits up to ms for pid, a child of ours (or an orphan that became one), to end; its wait
// status, or nullopt.
inline std::optional<int> reapWithin(pid_t pid, int ms)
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

// Whether pid has ended: no such process, or a zombie its parent has not collected yet.
inline bool hasEnded(pid_t pid)
{
    ::waitpid(pid, nullptr, WNOHANG); // collects it if it is ours
    const QByteArray stat = readFile("/proc/" + QByteArray::number(pid) + "/stat");
    if (stat.isEmpty())
        return ::kill(pid, 0) != 0 && errno == ESRCH;
    const qsizetype end = stat.lastIndexOf(')');
    const char state = end >= 0 && end + 2 < stat.size() ? stat[end + 2] : '?';
    return state == 'Z' || state == 'X';
}

// Whether done() turns true within ms, asked every few milliseconds.
inline bool waitUntil(const std::function<bool()> &done, int ms)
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

// What /proc says of pid: its state letter, parent, process group and name; false when it
// is gone.
struct ProcessStat {
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    QByteArray name;
};
inline bool readStat(pid_t pid, ProcessStat *stat)
{
    const QByteArray text = readFile("/proc/" + QByteArray::number(pid) + "/stat");
    const qsizetype end = text.lastIndexOf(')'); // the name in between may hold anything
    if (end < 0)
        return false;
    const QList<QByteArray> fields = text.mid(end + 2).split(' ');
    if (fields.size() < 3 || fields[0].isEmpty())
        return false;
    const qsizetype start = text.indexOf('(');
    *stat = {fields[0][0], pid_t(fields[1].toInt()), pid_t(fields[2].toInt()),
             text.mid(start + 1, end - start - 1)};
    return true;
}

// The processes, not yet ended (zombies count as ended), for which which() holds.
inline QList<pid_t> livingProcesses(const std::function<bool(const ProcessStat &)> &which)
{
    QList<pid_t> found;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (const dirent *entry = ::readdir(proc)) {
        bool number = false;
        const pid_t pid = pid_t(QByteArray(entry->d_name).toInt(&number));
        ProcessStat stat;
        if (number && readStat(pid, &stat) && stat.state != 'Z' && stat.state != 'X' && which(stat))
            found.append(pid);
    }
    ::closedir(proc);
    std::sort(found.begin(), found.end());
    return found;
}

inline QList<pid_t> livingInGroup(pid_t group)
{
    return livingProcesses([group](const ProcessStat &s) { return s.group == group; });
}

// Our children still running, after collecting those that ended (with becomeSubreaper(),
// orphans of our descendants count).
inline QList<pid_t> livingChildren()
{
    while (::waitpid(-1, nullptr, WNOHANG) > 0) { }
    const pid_t self = ::getpid();
    return livingProcesses([self](const ProcessStat &s) { return s.parent == self; });
}

inline bool endsWithin(pid_t pid, int ms)
{
    return waitUntil([pid] { return hasEnded(pid); }, ms);
}

// Kills whatever of its processes (and their process groups) is still running when a test
// ends, however it ends, and collects those that are ours.
struct ProcessReaper {
    QList<pid_t> pids;
    ProcessReaper() = default;
    ProcessReaper(const ProcessReaper &) = delete;
    ProcessReaper &operator=(const ProcessReaper &) = delete;
    ~ProcessReaper()
    {
        for (pid_t pid : pids) {
            if (pid <= 0 || hasEnded(pid))
                continue;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            endsWithin(pid, 2000);
        }
    }
};

} // namespace Fixtures
