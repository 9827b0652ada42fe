#pragma once

#include "core/status.h"

#include <QByteArray>
#include <QList>

#include <mutex>

#include <sys/types.h>

struct DecoderOutcome {
    enum Kind { Exited, Signalled, NotStarted };
    Kind kind = NotStarted;
    int code = 0; // exit status, signal number, or the errno of the failed start
};

// Runs one decoder process at a time. The child gets the null device as standard input,
// output and error, no other descriptor of ours, default signal handling with nothing
// blocked, and a process group of its own (so that stopping it also stops anything it
// started). The arguments are passed as bytes, so file names that are not valid UTF-8 reach
// it unchanged. No decoder outlives the program: it gets SIGKILL when the thread that
// started it ends (so that thread must outlive the run), and a program that ends through
// exit() kills the process group of every decoder still running.
class DecoderProcess {
public:
    DecoderProcess() = default;
    DecoderProcess(const DecoderProcess &) = delete;
    DecoderProcess &operator=(const DecoderProcess &) = delete;
    ~DecoderProcess();

    // Starts program with args (argv[0] is program) and blocks until the process ends: call
    // it from a thread that may wait (the batch job's).
    DecoderOutcome run(const QByteArray &program, const QList<QByteArray> &args);
    // The same in two steps, so that other work can be done while the decoder runs: start()
    // gives the errno of a failed start; wait() blocks until the started decoder has ended.
    Status start(const QByteArray &program, const QList<QByteArray> &args);
    DecoderOutcome wait();

    // From any thread: kills the running decoder's group (run() then returns the signal),
    // and any decoder started from now on, until allowStart().
    void kill();
    void allowStart();
    bool isRunning() const;

private:
    mutable std::mutex mutex;
    pid_t pid = -1;
    bool stopped = false;
};
