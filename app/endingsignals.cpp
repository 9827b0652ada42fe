#include "app/endingsignals.h"

#include "app/cmaindialog.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// The signal thread, for the handler. Set while the handlers are installed.
pthread_t signalThread;

// Runs only on a thread that had the signals unblocked before they were caught (one Qt
// started early): the signal thread reads them, blocked, from its descriptor.
void passToSignalThread(int signal)
{
    const int saved = errno;
    ::pthread_kill(signalThread, signal);
    errno = saved;
}

// Ends the process as signal's default action does, so that whoever started the program
// sees it ended by that signal. For after the cleanup; does not return.
[[noreturn]] void endBySignal(int signal)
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

} // namespace

EndingSignals::EndingSignals(CMainDialog &window) : window(window)
{
    sigemptyset(&blocked);
    for (Caught &c : caught) {
        if (::sigaction(c.signal, nullptr, &c.previous) != 0 || c.previous.sa_handler == SIG_IGN)
            continue;
        sigaddset(&blocked, c.signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    signalFd = ::signalfd(-1, &blocked, SFD_CLOEXEC);
    quitFd = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd < 0 || quitFd < 0) {
        // The signals keep their default action: the program ends as before, at once.
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        return;
    }
    thread = std::thread([this] { waitForSignal(); });
    signalThread = thread.native_handle();

    struct sigaction handler { };
    handler.sa_handler = passToSignalThread;
    sigfillset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;
    for (Caught &c : caught)
        if (sigismember(&blocked, c.signal))
            c.installed = ::sigaction(c.signal, &handler, nullptr) == 0;
}

EndingSignals::~EndingSignals()
{
    if (thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(quitFd, &one, sizeof one);
        thread.join();
    }
    for (Caught &c : caught)
        if (c.installed)
            ::sigaction(c.signal, &c.previous, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    for (int fd : {signalFd, quitFd})
        if (fd >= 0)
            ::close(fd);
}

void EndingSignals::waitForSignal()
{
    pollfd waits[2] = {{signalFd, POLLIN, 0}, {quitFd, POLLIN, 0}};
    signalfd_siginfo info {};
    for (;;) {
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if ((waits[0].revents & POLLIN) && ::read(signalFd, &info, sizeof info) == sizeof info)
            break;
        if (waits[1].revents & POLLIN)
            return;
    }
    // Whatever shows (a box, the question), whatever the window's thread is stuck in, the
    // program ends now by the signal, as it would without a handler; a run's decoder is
    // killed and its unfinished output removed first.
    window.stopForExit();
    endBySignal(int(info.ssi_signo));
}

void runMainWindow(CMainDialog &window)
{
    const EndingSignals ending(window);
    window.DoModal();
}
