/*
 * Runs an X server and, if installed, a window manager as child processes, and points DISPLAY at
 * them for programs started later with our environment. The order in start() matters: the server
 * reports its display number, then DISPLAY is set, and only then is the window manager spawned, as
 * it finds the server through that variable. stop() also clears up after a start() that gave up
 * half way, since it looks at what is held and whether DISPLAY was changed.
 */
#include "bench/xserver.h"
#include "support/fixtures.h"
#include "support/processes.h"

#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

namespace BenchTable {

// An empty text, or why there is no server (the section is then skipped).
QString XServer::start(const Options &o)
{
    const QByteArray xvfb = path(QStandardPaths::findExecutable(QStringLiteral("Xvfb")));
    if (xvfb.isEmpty())
        return QStringLiteral("Xvfb is not installed (Debian package xvfb)");
    // Xvfb writes its display number to fd 3 once it takes connections.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    // Our copy of the write end is closed right after this, so a server that dies gives end of
    // file below instead of a full timeout.
    server = Fixtures::OwnedProcess(startQuietly(
        {xvfb, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, ready[1]));
    ::close(ready[1]);
    if (!server.isHeld()) {
        ::close(ready[0]);
        return QStringLiteral("Xvfb did not start");
    }
    QByteArray number;
    pollfd wait {ready[0], POLLIN, 0};
    char c;
    // The 20 seconds apply to each byte, not to the whole number. A timeout, an error or end of
    // file leaves number without its newline.
    while (!number.endsWith('\n') && ::poll(&wait, 1, 20000) > 0 && ::read(ready[0], &c, 1) == 1)
        number.append(c);
    ::close(ready[0]);
    if (!number.endsWith('\n'))
        return QStringLiteral("Xvfb gave no display");
    display = ':' + number.trimmed();
    previousDisplay = qgetenv("DISPLAY");
    // qgetenv() returns an empty value both for an unset and for an empty variable; stop() needs
    // to tell them apart.
    hadDisplay = qEnvironmentVariableIsSet("DISPLAY");
    qputenv("DISPLAY", display);

    const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (openbox.isEmpty()) {
        how = QStringLiteral("Xvfb, no window manager (openbox not installed)");
        return {};
    }
    // openbox runs its --startup command once it manages the screen.
    const QString marker = o.cache + QStringLiteral("/openbox-ready");
    // A marker left by an earlier run would pass for readiness.
    QFile::remove(marker);
    QString quoted = marker;
    // The path goes between single quotes in a shell command, so it's becomes it'\''s.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    manager = Fixtures::OwnedProcess(startQuietly(
        {path(openbox), "--sm-disable", "--startup", "touch '" + path(quoted) + '\''}));
    // The wait also stops when openbox has ended; the marker then tells success from failure.
    if (!manager.isHeld() ||
        !Fixtures::waitUntil([&] { return QFile::exists(marker) || manager.hasEnded(); }, 20000) ||
        !QFile::exists(marker))
        return QStringLiteral("openbox did not start on Xvfb");
    QFile::remove(marker);
    how = QStringLiteral("Xvfb and openbox");
    return {};
}

void XServer::stop()
{
    // The manager goes first, while its server is still there.
    for (Fixtures::OwnedProcess *p : {&manager, &server}) {
        if (!p->isHeld())
            continue;
        p->signal(SIGTERM);
        if (!p->reapWithin(5000)) {
            p->signal(SIGKILL);
            p->reapWithin(5000);
        }
        *p = {};
    }
    if (!display.isEmpty()) {
        if (hadDisplay)
            qputenv("DISPLAY", previousDisplay);
        else
            qunsetenv("DISPLAY");
        // Makes a second stop(), such as the destructor's, leave DISPLAY alone.
        display.clear();
    }
}

// Starts argv with nothing on 0 to 2 (the table goes to our output), and passFd as 3.
pid_t XServer::startQuietly(const QList<QByteArray> &args, int passFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (passFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, passFd, 3);
    QList<char *> argv;
    for (const QByteArray &a : args)
        argv.append(const_cast<char *>(a.constData()));
    argv.append(nullptr);
    pid_t pid = -1;
    // On failure pid may hold anything, so it is set back to -1.
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace BenchTable
