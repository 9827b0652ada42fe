#pragma once

#include <QByteArray>
#include <QList>

#include <sys/types.h>

class QEventLoop;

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
// the decoder itself gets SIGKILL when the thread that started it ends.
class DecoderProcess {
public:
    DecoderProcess() = default;
    DecoderProcess(const DecoderProcess &) = delete;
    DecoderProcess &operator=(const DecoderProcess &) = delete;
    ~DecoderProcess();

    // Starts program with args (argv[0] is program) and waits in a local event loop, so the
    // window keeps repainting and answering, until the process and what it left running in
    // its group have ended.
    DecoderOutcome run(const QByteArray &program, const QList<QByteArray> &args);

    // Kills the running decoder (from an event handler while run() waits); run() then
    // returns the signal.
    void kill();
    bool isRunning() const { return pid > 0; }

private:
    pid_t pid = -1;
};
