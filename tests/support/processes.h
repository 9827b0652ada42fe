#pragma once

// Processes for tests that end a program from outside: starting one with default signal
// handling, waiting for it with a time limit, and making sure nothing outlives the test.

#include "support/files.h"

#include <QByteArrayList>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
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

namespace Fixtures {

// Orphans below this process become its children, so a test can wait for a grandchild
// whose parent it killed, and see how it ended.
bool becomeSubreaper();

// Starts argv[0] with argv, every signal at its default action except those in ignored,
// and none blocked, so that the test does not depend on how it was started itself.
// Its pid, or -1.
pid_t startProgram(const QByteArrayList &argv, const QList<int> &ignored = {});

// Waits up to ms for pid, a child of ours (or an orphan that became one), to end; its wait
// status, or nullopt.
std::optional<int> reapWithin(pid_t pid, int ms);

// Whether pid has ended: no such process, or a zombie its parent has not collected yet.
bool hasEnded(pid_t pid);

// Whether done() turns true within ms, asked every few milliseconds.
bool waitUntil(const std::function<bool()> &done, int ms);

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

bool endsWithin(pid_t pid, int ms);

// Our open descriptors, each with what /proc says it leads to, but the one that lists them.
QMap<int, QByteArray> openDescriptors();
// Those of our open descriptors that lead to the file or folder at path.
QList<int> descriptorsOn(const QByteArray &path);

// Kills whatever of its processes (and their process groups) is still running when a test
// ends, however it ends, and collects those that are ours.
struct ProcessReaper {
    QList<pid_t> pids;
    ProcessReaper() = default;
    ProcessReaper(const ProcessReaper &) = delete;
    ProcessReaper &operator=(const ProcessReaper &) = delete;
    ~ProcessReaper();
};

} // namespace Fixtures
