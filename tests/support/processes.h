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
#include <vector>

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

// Whether pid is a process of this test: its environment carries the mark every process
// started from here inherits, or it is our child. A number freed and given to another
// program (another test's, running beside us) is never taken for ours.
bool isOurs(pid_t pid);

// Sends signal to pid only while it is ours (isOurs, or which() where given), checked
// through a pidfd opened before the check, so that the signal cannot reach a process that
// took the number after it. False when nothing was sent.
bool signalOurs(pid_t pid, int signal, const std::function<bool(pid_t)> &which = {});

// Sends signal to every living process of group that is ours: the group is reached through
// its members, each checked as signalOurs does, never by its number alone.
void signalOurGroup(pid_t group, int signal);

// A process known to be ours, held by a pidfd taken while it was: signals and waits reach
// it and no other, whatever takes its number later.
class OwnedProcess {
public:
    OwnedProcess() = default;
    // Takes pid when it is ours now (isOurs); otherwise holds nothing.
    explicit OwnedProcess(pid_t pid);
    OwnedProcess(OwnedProcess &&other) noexcept;
    OwnedProcess &operator=(OwnedProcess &&other) noexcept;
    ~OwnedProcess();

    pid_t pid() const { return number; }
    bool isHeld() const { return fd >= 0; }
    // False once it is collected (or when nothing is held).
    bool signal(int signal) const;
    // Whether it has ended: a zombie counts (and nothing held counts as ended).
    bool hasEnded() const;
    // Its wait status once it ended within ms, collecting it; nullopt otherwise, or when it
    // is not our child.
    std::optional<int> reapWithin(int ms) const;

private:
    pid_t number = -1;
    int fd = -1;
};

// Kills whatever of its processes (and of their process groups) is still running when a
// test ends, however it ends, and collects those that are ours. add() takes a process while
// it is ours; one gone by then, or another program's, is not taken.
class ProcessReaper {
public:
    ProcessReaper() = default;
    ProcessReaper(const ProcessReaper &) = delete;
    ProcessReaper &operator=(const ProcessReaper &) = delete;
    ~ProcessReaper();
    void add(pid_t pid);

private:
    std::vector<OwnedProcess> processes;
};

} // namespace Fixtures
