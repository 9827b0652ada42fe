#pragma once

#include "core/status.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>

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
// it unchanged. When the decoder ends, whatever it left running in its group is killed
// before run() returns. Nothing of its group outlives the program, however the program ends:
// a keeper process, started with the first decoder, kills the group when we are gone; and
// the decoder itself gets SIGKILL when the thread that started it ends (so that thread must
// outlive the decoder: the batch job's does).
class DecoderProcess {
public:
    DecoderProcess() = default;
    DecoderProcess(const DecoderProcess &) = delete;
    DecoderProcess &operator=(const DecoderProcess &) = delete;
    // Kills the group of a decoder still running.
    ~DecoderProcess();

    // Starts program with args (argv[0] is program) and blocks until the process and what it
    // left running in its group have ended: call it from a thread that may wait (the batch
    // job's). A stop requested through stop, before or while it runs, kills its group; wait()
    // then returns the signal.
    DecoderOutcome run(const QByteArray &program, const QList<QByteArray> &args,
                       std::stop_token stop = {});
    // The same in two steps, so that other work can be done while the decoder runs: start()
    // gives the errno of a failed start; wait() blocks until the started decoder has ended.
    Status start(const QByteArray &program, const QList<QByteArray> &args,
                 std::stop_token stop = {});
    DecoderOutcome wait();

    bool isRunning() const;

private:
    // What a stop request runs, on the thread that makes it.
    struct Killer {
        DecoderProcess *process;
        void operator()() const;
    };
    void killGroup();

    mutable std::mutex mutex;
    pid_t pid = -1;
    std::atomic<pid_t> *slot = nullptr; // its group's place in the keeper's table
    std::optional<std::stop_callback<Killer>> onStop; // while a decoder runs
};
