#pragma once

// A folder on a share that stops answering: a FUSE view (bindfs) of a real folder, whose
// daemon can be stopped (SIGSTOP) and let go again. While it is stopped, every file call
// into the view blocks, as on a network share whose server is gone.

#include "support/fixtures.h"
#include "support/processes.h"

#include <QStandardPaths>

#include <csignal>

namespace Fixtures {

class HungShare {
public:
    HungShare() = default;
    HungShare(const HungShare &) = delete;
    HungShare &operator=(const HungShare &) = delete;
    ~HungShare() { unmount(); }

    // Mounts a view of real on view; an empty text, or why it cannot be done (for QSKIP).
    QString mount(const QByteArray &real, const QByteArray &viewPath)
    {
        const QString bindfs = QStandardPaths::findExecutable(QStringLiteral("bindfs"));
        if (bindfs.isEmpty())
            return QStringLiteral("bindfs is not installed (Debian package bindfs)");
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            return QStringLiteral("no access to /dev/fuse");
        view = viewPath;
        daemon = OwnedProcess(startProgram({QFile::encodeName(bindfs), "-f", real, view}));
        if (!daemon.isHeld())
            return QStringLiteral("bindfs did not start");
        if (!waitUntil([&] { return isMounted() || daemon.hasEnded(); }, 10000) || !isMounted())
            return QStringLiteral("bindfs could not mount a view here");
        return {};
    }

    void stop() { daemon.signal(SIGSTOP); }
    void letGo() { daemon.signal(SIGCONT); }
    // Whether the daemon is still there and stopped: false when something outside the test
    // killed it or let it go, after which nothing in the view hangs any more.
    bool isStopped() const
    {
        ProcessStat stat;
        // Still ours after the look: what was read was the daemon's.
        return readStat(daemon.pid(), &stat) && stat.state == 'T' && daemon.signal(0);
    }

    void unmount()
    {
        if (!daemon.isHeld())
            return;
        letGo();
        runQuietly(QStringLiteral("fusermount"), {QStringLiteral("-u"), QFile::decodeName(view)});
        daemon.signal(SIGTERM);
        if (!daemon.reapWithin(5000)) {
            daemon.signal(SIGKILL);
            daemon.reapWithin(5000);
        }
        daemon = {};
    }

private:
    bool isMounted() const { return readFile("/proc/self/mounts").contains(' ' + view + ' '); }

    QByteArray view;
    OwnedProcess daemon;
};

} // namespace Fixtures
