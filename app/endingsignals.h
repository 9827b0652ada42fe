#pragma once

#include <csignal>
#include <thread>

class CMainDialog;

// SIGTERM, SIGHUP and SIGINT (logout, kill, Ctrl+C) end the program on a thread of their own,
// whatever the window's thread is doing: it may be inside a file call on a share that stopped
// answering, where it could neither run a handler nor its event loop. A run's decoder is
// killed, its unfinished output given up to a second to go (nothing else is asked or
// removed), and the program ends by that signal. The signals are blocked on the thread that
// makes this object and on every thread started after it, so that the kernel hands them to
// the signal thread; a thread Qt started earlier that takes one passes it on. A signal ignored
// at start (nohup) stays ignored. One instance at a time.
class EndingSignals final {
public:
    explicit EndingSignals(CMainDialog &window);
    ~EndingSignals();
    EndingSignals(const EndingSignals &) = delete;
    EndingSignals &operator=(const EndingSignals &) = delete;

private:
    void waitForSignal();

    CMainDialog &window;
    struct Caught {
        int signal;
        bool installed = false;
        struct sigaction previous { };
    };
    Caught caught[3] = {{SIGTERM}, {SIGHUP}, {SIGINT}};
    sigset_t blocked;
    sigset_t previousMask;
    int signalFd = -1;
    int quitFd = -1; // an eventfd: the window has closed, the thread is to end
    std::thread thread;
};

// Runs window (DoModal) with the ending signals caught, and returns once the window has
// closed. A signal ends the program from the signal thread, and this never returns.
void runMainWindow(CMainDialog &window);
