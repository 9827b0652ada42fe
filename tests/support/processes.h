#pragma once

// Processes for tests that end a program from outside: starting one with default signal
// handling, waiting for it with a time limit, and making sure nothing outlives the test.

#include "support/files.h"

#include <QByteArrayList>
#include <QElapsedTimer>
#include <QList>
#include <QThread>

#include <cerrno>
#include <csignal>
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

bool endsWithin(pid_t pid, int ms);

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
