#pragma once

#include "core/status.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>

// The programs a launch starts: the desktop's helpers (xdg-open, xdg-mime), waited for, and
// the registered browser, left to run. None of them through a shell; their standard input is
// empty and what they print is dropped unless asked for.

// How a waited-for helper ended.
struct HelperRun {
    enum class State { Missing, FailedToStart, Crashed, Exited, StillRunning };
    State state = State::Missing;
    int exitCode = -1;
    QByteArray output; // its standard output, when captured
};

enum class HelperOutput { Discard, Capture };
// What becomes of a helper still running when the wait is over.
enum class AfterWait { Kill, LeaveRunning };

// Runs program (looked up on PATH) with args and waits up to wait for it in a local event
// loop, so that the windows keep repainting. A helper still running then is killed (state
// Crashed) or left to run on its own (StillRunning).
HelperRun runHelper(const QString &program, const QStringList &args, HelperOutput output,
                    std::chrono::milliseconds wait, AfterWait afterWait);

// Starts argv (program first: a path, or a name looked up on PATH) without waiting for it.
// ENOENT when the program is missing, ENOTDIR when the folder it should be in is, EACCES
// when it is a folder or not executable, ENOEXEC when it could not be executed.
Status startDetached(const QStringList &argv);
