#pragma once

#include <QObject>

#include <csignal>

class CMainDialog;
class QSocketNotifier;

// SIGTERM, SIGHUP and SIGINT (logout, kill, Ctrl+C) as an event on the main thread: the
// handler only writes the signal's number to a pipe, which a socket notifier reads. Then the
// program ends by that signal at once, whatever shows; during a run its decoder is killed
// first and its unfinished output removed (nothing else is asked or removed). A signal
// ignored at start (nohup) stays ignored. One instance at a time.
class EndingSignals final : public QObject {
    Q_OBJECT
public:
    explicit EndingSignals(CMainDialog &window);
    ~EndingSignals() override;
    EndingSignals(const EndingSignals &) = delete;
    EndingSignals &operator=(const EndingSignals &) = delete;

    // The signal that stopped the window, or 0.
    int received() const { return signal; }

private:
    void onSignal();

    CMainDialog &window;
    QSocketNotifier *notifier = nullptr;
    int pipeEnds[2] = {-1, -1};
    struct Caught {
        int signal;
        bool installed = false;
        struct sigaction previous { };
    };
    Caught caught[3] = {{SIGTERM}, {SIGHUP}, {SIGINT}};
    int signal = 0;
};

// Runs window (DoModal) with the ending signals caught; returns the signal that stopped it,
// or 0 when it was closed.
int runMainWindow(CMainDialog &window);

// Ends the process as signal's default action does, so that whoever started the program
// sees it ended by that signal. For after the cleanup; does not return.
[[noreturn]] void endBySignal(int signal);
