#include "app/endingsignals.h"

#include "app/cmaindialog.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// The pipe's write end, for the handler. Any thread may take the signal.
volatile int signalPipe = -1;

void writeSignalNumber(int signal)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe, &number, 1);
    errno = saved;
}

} // namespace

EndingSignals::EndingSignals(CMainDialog &window) : window(window)
{
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // the signals keep their default action: the program ends as before
    signalPipe = pipeEnds[1];
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &EndingSignals::onSignal);

    struct sigaction handler { };
    handler.sa_handler = writeSignalNumber;
    sigfillset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;
    for (Caught &c : caught) {
        if (::sigaction(c.signal, nullptr, &c.previous) != 0 || c.previous.sa_handler == SIG_IGN)
            continue;
        c.installed = ::sigaction(c.signal, &handler, nullptr) == 0;
    }
}

EndingSignals::~EndingSignals()
{
    for (Caught &c : caught)
        if (c.installed)
            ::sigaction(c.signal, &c.previous, nullptr);
    signalPipe = -1;
    delete notifier;
    for (int end : pipeEnds)
        if (end >= 0)
            ::close(end);
}

void EndingSignals::onSignal()
{
    unsigned char number = 0;
    int first = 0;
    while (::read(pipeEnds[0], &number, 1) == 1)
        if (!first)
            first = number;
    if (!first || signal)
        return; // already stopping
    signal = first;
    // Whatever shows (a box, the question), the program ends now by the signal, as it would
    // without a handler; a run's decoder is killed and its unfinished output removed first.
    window.stopForExit();
    endBySignal(signal);
}

int runMainWindow(CMainDialog &window)
{
    EndingSignals ending(window);
    window.DoModal();
    return ending.received();
}

void endBySignal(int signal)
{
    struct sigaction byDefault { };
    byDefault.sa_handler = SIG_DFL;
    ::sigaction(signal, &byDefault, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal); // not reached: the default action of these signals ends us
}
