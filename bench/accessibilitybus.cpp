/*
 * Runs a session bus, an accessibility launcher and a Python listener, so that a program started
 * afterwards sends its accessibility events to something that counts them. start() brings the
 * three up in that order, since the later ones need the bus, and records the process groups and
 * the environment variables it changes. eventsHeard() and cpuSeconds() read the listener's count
 * file and /proc. stop() works from the same two records, ending the groups and restoring the
 * environment.
 */
#include "bench/accessibilitybus.h"
#include "support/fixtures.h"
#include "support/processes.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

namespace BenchTable {

namespace {

// Switches accessibility on, registers for the events a screen reader listens to, says it
// is ready, and keeps the count of what it heard in a file.
constexpr char kListener[] = R"(import os
import sys
import gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, Gio, GLib
ready, count = sys.argv[1], sys.argv[2]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.call_sync('org.a11y.Bus', '/org/a11y/bus', 'org.freedesktop.DBus.Properties', 'Set',
              GLib.Variant('(ssv)', ('org.a11y.Status', 'IsEnabled', GLib.Variant('b', True))),
              None, Gio.DBusCallFlags.NONE, -1, None)
heard = [0, -1]
def hear(event):
    heard[0] += 1
listeners = []
for kind in ('object:state-changed', 'object:property-change', 'object:value-changed',
             'object:text-changed', 'object:children-changed', 'object:selection-changed',
             'focus:', 'window:activate', 'window:create'):
    listener = Atspi.EventListener.new(hear)
    listener.register(kind)
    listeners.append(listener)
def save():
    if heard[0] != heard[1]:
        heard[1] = heard[0]
        with open(count + '.new', 'w') as f:
            f.write('%d\n' % heard[0])
        os.replace(count + '.new', count)
    return True
save()
GLib.timeout_add(100, save)
with open(ready, 'w') as f:
    f.write('ready\n')
Atspi.event_main()
)";

// Starts argv in a process group of its own with nothing on 0 to 2, and passFd as 3.
pid_t startGroup(const QList<QByteArray> &args, int passFd = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The copy on 3 has no close-on-exec flag, so it outlives the exec, while a pipe end opened
    // with O_CLOEXEC is closed there.
    if (passFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, passFd, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, so the returned pid also names
    // the group in stop() and cpuSeconds().
    posix_spawnattr_setpgroup(&attributes, 0);
    QList<char *> argv;
    for (const QByteArray &a : args)
        argv.append(const_cast<char *>(a.constData()));
    argv.append(nullptr);
    pid_t pid = -1;
    // argv[0] is taken as a path, with no search of PATH.
    if (::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

QByteArray found(const QString &name, const QStringList &where = {})
{
    return path(QStandardPaths::findExecutable(name, where));
}

} // namespace

void AccessibilityBus::setEnvironment(const char *name, const QByteArray &value)
{
    // An unset variable is saved as nullopt, distinct from one set to an empty value, so that
    // stop() can unset it again.
    savedEnvironment.append({name,
                             qEnvironmentVariableIsSet(name)
                                 ? std::optional<QByteArray>(qgetenv(name))
                                 : std::nullopt});
    qputenv(name, value);
}

// Returns an empty string on success, otherwise a message. After a failure the groups already
// started and the variables already set stay recorded, and stop() is still needed to undo them.
QString AccessibilityBus::start(const Options &o)
{
    const QByteArray daemon = found(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        return QStringLiteral("dbus-daemon is not installed (Debian package dbus)");
    const QByteArray launcher =
        found(QStringLiteral("at-spi-bus-launcher"),
              {QStringLiteral("/usr/libexec"), QStringLiteral("/usr/lib/at-spi2-core")});
    if (launcher.isEmpty())
        return QStringLiteral("at-spi2-core is not installed (Debian package at-spi2-core)");
    // The system's Python, which has the GObject bindings, rather than one earlier on PATH.
    QByteArray python = found(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
    if (python.isEmpty())
        return QStringLiteral("python3 is not installed");
    if (Fixtures::runQuietly(QFile::decodeName(python),
                             {QStringLiteral("-c"),
                              QStringLiteral("import gi; gi.require_version('Atspi', '2.0'); "
                                             "from gi.repository import Atspi")}) == false)
        return QStringLiteral("Python cannot load Atspi (Debian packages python3-gi and "
                              "gir1.2-atspi-2.0)");

    // The session bus writes its address to fd 3 once it takes connections.
    int address[2];
    if (::pipe2(address, O_CLOEXEC) != 0)
        return QStringLiteral("pipe failed");
    // The parent's copy of the write end is closed right after, so that a bus that dies gives the
    // reader below end of file instead of a full timeout.
    const pid_t bus = startGroup(
        {daemon, "--session", "--nofork", "--nopidfile", "--print-address=3"}, address[1]);
    ::close(address[1]);
    if (bus <= 0) {
        ::close(address[0]);
        return QStringLiteral("dbus-daemon did not start");
    }
    groups.append(bus);
    QByteArray line;
    pollfd wait {address[0], POLLIN, 0};
    char c;
    // The 20 seconds apply to each byte, not to the whole line. End of file or a timeout leaves
    // line without its newline.
    while (!line.endsWith('\n') && ::poll(&wait, 1, 20000) > 0 && ::read(address[0], &c, 1) == 1)
        line.append(c);
    ::close(address[0]);
    if (!line.endsWith('\n'))
        return QStringLiteral("dbus-daemon gave no address");
    // Must precede the next two starts: they inherit the address from this process.
    setEnvironment("DBUS_SESSION_BUS_ADDRESS", line.trimmed());

    const pid_t bridge = startGroup({launcher, "--launch-immediately"});
    if (bridge <= 0)
        return QStringLiteral("at-spi-bus-launcher did not start");
    groups.append(bridge);

    const QString script = o.cache + QStringLiteral("/atspi-listener.py");
    const QString ready = o.cache + QStringLiteral("/atspi-listener-ready");
    countFile = o.cache + QStringLiteral("/atspi-listener-count");
    Fixtures::writeFile(path(script), kListener);
    // A ready file left by an earlier run would end the wait below at once.
    QFile::remove(ready);
    QFile::remove(countFile);
    const pid_t listener = startGroup({python, path(script), path(ready), path(countFile)});
    if (listener <= 0)
        return QStringLiteral("the listener did not start");
    groups.append(listener);
    if (!Fixtures::waitUntil([&] { return QFile::exists(ready) || Fixtures::hasEnded(listener); },
                             20000) ||
        !QFile::exists(ready))
        return QStringLiteral("the listener could not register on the accessibility bus");

    setEnvironment("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    // libdbus keeps what it allocated for the connection until the process ends.
    QByteArray asan = qgetenv("ASAN_OPTIONS");
    // Existing options are kept: "a=1" becomes "a=1:detect_leaks=0".
    setEnvironment("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "detect_leaks=0");
    return {};
}

int AccessibilityBus::eventsHeard() const
{
    // The listener saves about every 100 ms, so the count can lag by that much. Text that is no
    // number gives 0.
    return Fixtures::readFile(path(countFile)).trimmed().toInt();
}

double AccessibilityBus::cpuSeconds() const
{
    // Every process of the groups started here: the launcher's bus and registry stay in its.
    double ticks = 0;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.toInt() <= 0)
            continue;
        const QByteArray stat = Fixtures::readFile(path(QStringLiteral("/proc/%1/stat").arg(pid)));
        // After the name, in parentheses: state, ppid, pgrp, ... utime (14th), stime (15th).
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        // Counting from the state as 0 lowers the field numbers by 3, so utime is 11 and stime 12.
        // In "7 (a b) S 1 7 ..." fields[2] is the group, 7. The size test skips a stat that came
        // back empty or short.
        if (fields.size() > 12 && groups.contains(pid_t(fields[2].toInt())))
            ticks += fields[11].toDouble() + fields[12].toDouble();
    }
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

void AccessibilityBus::stop()
{
    // The last started goes first, so the bus outlives its clients. The negative pid signals the
    // whole group, while the wait is for its leader.
    while (!groups.isEmpty()) {
        const pid_t p = groups.takeLast();
        ::kill(-p, SIGTERM);
        if (!Fixtures::reapWithin(p, 5000)) {
            ::kill(-p, SIGKILL);
            Fixtures::reapWithin(p, 5000);
        }
    }
    // Newest first, so a variable set twice ends with the value it had before the first change.
    while (!savedEnvironment.isEmpty()) {
        const auto [name, value] = savedEnvironment.takeLast();
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}

} // namespace BenchTable
