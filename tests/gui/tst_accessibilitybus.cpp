// The program as a screen reader sees it: on an X server of its own (Xvfb), with a session
// bus and the accessibility bus (at-spi2-core), driven through AT-SPI calls from outside.
// A call into the program returns, and the program answers the next one, while a share it
// used has stopped answering or the desktop's link handler hangs or fails.
#include "support/fixtures.h"
#include "support/hungshare.h"
#include "support/processes.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Fixtures;

namespace {

// Long enough for a loaded machine; a call that takes this long is waiting for something.
constexpr int kCallWatchdog = 15000;

// Where the accessibility services live on Debian.
const QString kBusService = QStringLiteral("/usr/share/dbus-1/services/org.a11y.Bus.service");

// One accessible object: the bus name of its application and its object path.
struct Accessible {
    QString bus;
    QString path;
    bool isValid() const { return !bus.isEmpty(); }
};

// The X server, the session bus with the accessibility services it starts, and a client on
// the accessibility bus. Every child of theirs dies with the test (a subreaper, killed at the end).
class AccessibleDesktop {
public:
    // Empty when it runs, else why it cannot (for QSKIP).
    QString start()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (xvfb.isEmpty())
            return QStringLiteral("Xvfb is not installed (Debian package xvfb)");
        if (daemon.isEmpty())
            return QStringLiteral("dbus-daemon is not installed (Debian package dbus-daemon)");
        if (!QFile::exists(kBusService))
            return QStringLiteral(
                "the accessibility bus is not installed (Debian package at-spi2-core)");
        if (!becomeSubreaper())
            return QStringLiteral("cannot become a subreaper");
        // The accessibility bus's socket goes into the runtime folder: one of our own.
        const QString runtime = dir.filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

        x.setProcessEnvironment(env);
        x.start(xvfb,
                {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                 QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                 QStringLiteral("800x600x24")});
        const QByteArray display = readLine(x);
        if (display.isEmpty())
            return QStringLiteral("Xvfb did not start: ") +
                QString::fromLocal8Bit(x.readAllStandardError());
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(display));

        bus.setProcessEnvironment(env);
        bus.start(daemon,
                  {QStringLiteral("--session"), QStringLiteral("--nofork"),
                   QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        const QByteArray address = readLine(bus);
        if (address.isEmpty())
            return QStringLiteral("dbus-daemon did not start");
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(address));

        const QDBusConnection session =
            QDBusConnection::connectToBus(QString::fromLatin1(address), QStringLiteral("session"));
        const QDBusMessage reply =
            session.call(QDBusMessage::createMethodCall(
                             QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                             QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
                         QDBus::Block, kCallWatchdog);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return QStringLiteral("no accessibility bus: ") + reply.errorMessage();
        a11y = QDBusConnection::connectToBus(reply.arguments().value(0).toString(),
                                             QStringLiteral("a11y"));
        if (!a11y.isConnected())
            return QStringLiteral("cannot connect to the accessibility bus: ") +
                a11y.lastError().message();

        // What the program is started with: this desktop, Qt's X11 platform, accessibility on.
        for (const QString &name : env.keys())
            qputenv(name.toLocal8Bit().constData(), env.value(name).toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("QT_ACCESSIBILITY", "1");
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        return {};
    }

    ~AccessibleDesktop()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("a11y"));
        QDBusConnection::disconnectFromBus(QStringLiteral("session"));
        for (QProcess *p : {&bus, &x}) {
            p->kill();
            p->waitForFinished(5000);
        }
        // The bus launcher, the accessibility bus's own daemon and the registry.
        for (int round = 0; round < 50; ++round) {
            const QList<pid_t> left = livingChildren();
            if (left.isEmpty())
                break;
            for (pid_t pid : left)
                signalOurs(pid, SIGKILL, [](pid_t child) {
                    ProcessStat stat;
                    return readStat(child, &stat) && stat.parent == ::getpid();
                });
            QThread::msleep(20);
        }
    }

    // A call on the accessibility bus; an error reply when it did not answer in time.
    QDBusMessage call(const Accessible &object, const QString &interface, const QString &method,
                      const QVariantList &args = {}) const
    {
        QDBusMessage message =
            QDBusMessage::createMethodCall(object.bus, object.path, interface, method);
        message.setArguments(args);
        return a11y.call(message, QDBus::Block, kCallWatchdog);
    }

    QList<Accessible> children(const Accessible &object) const
    {
        QList<Accessible> found;
        const QDBusMessage reply = call(object, QStringLiteral("org.a11y.atspi.Accessible"),
                                        QStringLiteral("GetChildren"));
        if (reply.type() != QDBusMessage::ReplyMessage)
            return found;
        const QDBusArgument list = reply.arguments().value(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            Accessible child;
            QDBusObjectPath path;
            list.beginStructure();
            list >> child.bus >> path;
            list.endStructure();
            child.path = path.path();
            found.append(child);
        }
        list.endArray();
        return found;
    }

    QString property(const Accessible &object, const QString &name) const
    {
        const QDBusMessage reply =
            call(object, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                 {QStringLiteral("org.a11y.atspi.Accessible"), name});
        return reply.arguments().value(0).value<QDBusVariant>().variant().toString();
    }
    QString name(const Accessible &object) const
    {
        return property(object, QStringLiteral("Name"));
    }
    QString role(const Accessible &object) const
    {
        return call(object, QStringLiteral("org.a11y.atspi.Accessible"),
                    QStringLiteral("GetRoleName"))
            .arguments()
            .value(0)
            .toString();
    }
    // Whether the object's state set holds state (an AtspiStateType); nullopt when it did not
    // answer.
    std::optional<bool> hasState(const Accessible &object, int state) const
    {
        const QDBusMessage reply =
            call(object, QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("GetState"));
        if (reply.type() != QDBusMessage::ReplyMessage)
            return std::nullopt;
        QList<uint> words;
        reply.arguments().value(0).value<QDBusArgument>() >> words;
        return words.value(state / 32) & (1u << (state % 32));
    }
    // Presses object (its first action) and waits for the call to return: whether it did.
    bool press(const Accessible &object) const
    {
        const QDBusMessage reply =
            call(object, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"), {0});
        if (reply.type() != QDBusMessage::ReplyMessage)
            qWarning("DoAction: %s", qPrintable(reply.errorMessage()));
        return reply.type() == QDBusMessage::ReplyMessage;
    }

    // The application of process pid, once it has registered with the desktop.
    Accessible application(pid_t pid) const
    {
        const Accessible desktop {QStringLiteral("org.a11y.atspi.Registry"),
                                  QStringLiteral("/org/a11y/atspi/accessible/root")};
        Accessible found;
        static_cast<void>(QTest::qWaitFor(
            [&] {
                for (const Accessible &app : children(desktop)) {
                    const QDBusMessage reply = a11y.call(
                        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("GetConnectionUnixProcessID"))
                        << app.bus);
                    if (reply.arguments().value(0).toUInt() == uint(pid))
                        found = app;
                }
                return found.isValid();
            },
            kCallWatchdog));
        return found;
    }

    // The first object below from (depth first) with this role and name; invalid if none.
    Accessible find(const Accessible &from, const QString &role, const QString &name) const
    {
        for (const Accessible &child : children(from)) {
            if (this->role(child) == role && this->name(child) == name)
                return child;
            if (const Accessible below = find(child, role, name); below.isValid())
                return below;
        }
        return {};
    }
    // find(), asked again until it is there or the watchdog ends.
    Accessible await(const Accessible &from, const QString &role, const QString &name) const
    {
        Accessible found;
        static_cast<void>(QTest::qWaitFor(
            [&] { return (found = find(from, role, name)).isValid(); }, kCallWatchdog));
        return found;
    }

private:
    static QByteArray readLine(QProcess &process)
    {
        if (!process.waitForStarted(kCallWatchdog))
            return {};
        while (!process.canReadLine())
            if (!process.waitForReadyRead(kCallWatchdog))
                return {};
        return process.readLine().trimmed();
    }

    QTemporaryDir dir;
    QProcess x;
    QProcess bus;
    QDBusConnection a11y {QString()};
};

// AtspiStateType.
constexpr int kStateVisited = 40;

// The program's test copy, started on the desktop in mode with folder.
struct Program {
    ProgramFolder folder;
    QByteArray ready = QFile::encodeName(folder.dir.filePath(QStringLiteral("ready")));
    ProcessReaper reaper;
    pid_t pid = -1;

    bool start(const QByteArray &mode, const QByteArray &where = {})
    {
        QByteArrayList argv {QUENDRO_SCRIPTEDQUENDRO, QFile::encodeName(folder.programFile()),
                             ready, mode};
        if (!where.isEmpty())
            argv.append(where);
        pid = startProgram(argv);
        reaper.add(pid);
        return pid > 0 && waitUntil([&] { return exists(ready) || hasEnded(pid); }, 60000) &&
            exists(ready);
    }
};

} // namespace

class TestAccessibilityBus : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void convertAfterShareStopped();
    void linkPressedThroughTheBus_data();
    void linkPressedThroughTheBus();

private:
    std::unique_ptr<AccessibleDesktop> desktop;
};

void TestAccessibilityBus::initTestCase()
{
    desktop = std::make_unique<AccessibleDesktop>();
    if (const QString why = desktop->start(); !why.isEmpty())
        QSKIP(qPrintable(why));
}

// A run on a share, then the share stops answering: MPC -> WAV pressed through the bus
// returns, the chooser opens (at a folder that answers) and can be read on the bus, and the
// program answers the calls after it; SIGTERM still ends it.
void TestAccessibilityBus::convertAfterShareStopped()
{
    QTemporaryDir root;
    const QByteArray real = QFile::encodeName(root.filePath(QStringLiteral("real")));
    const QByteArray view = QFile::encodeName(root.filePath(QStringLiteral("view")));
    ::mkdir(real.constData(), 0755);
    ::mkdir(view.constData(), 0755);
    writeFile(real + "/a.mpc", makeMpc(0.5));
    HungShare share;
    if (const QString why = share.mount(real, view); !why.isEmpty())
        QSKIP(qPrintable(why));
    Program program;
    program.folder.configure(mpcdec());
    QVERIFY(program.start("again", view));
    QVERIFY(exists(real + "/a.wav"));
    const Accessible app = desktop->application(program.pid);
    QVERIFY2(app.isValid(), "the program never appeared on the accessibility bus");
    const Accessible convert =
        desktop->await(app, QStringLiteral("push button"), QStringLiteral("MPC -> WAV"));
    QVERIFY(convert.isValid());

    share.stop();
    QVERIFY(desktop->press(convert));
    const Accessible chooser =
        desktop->await(app, QStringLiteral("dialog"), QStringLiteral("Choose a folder"));
    QVERIFY2(chooser.isValid(), "the chooser never showed on the bus");
    QCOMPARE(desktop->name(convert), QStringLiteral("MPC -> WAV"));
    const Accessible cancel =
        desktop->find(chooser, QStringLiteral("push button"), QStringLiteral("Cancel"));
    QVERIFY(cancel.isValid());
    QVERIFY(desktop->press(cancel));
    QTRY_VERIFY_WITH_TIMEOUT(
        !desktop->find(app, QStringLiteral("dialog"), QStringLiteral("Choose a folder")).isValid(),
        kCallWatchdog);

    QCOMPARE(::kill(program.pid, SIGTERM), 0);
    const std::optional<int> status = reapWithin(program.pid, kCallWatchdog);
    QVERIFY2(status, "SIGTERM did not end the program while the share hung");
    QVERIFY(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    share.letGo();
}

void TestAccessibilityBus::linkPressedThroughTheBus_data()
{
    QTest::addColumn<QByteArray>("handler");
    QTest::addColumn<QString>("error"); // the error box's text; empty: the link opens
    const QString noHandler = QStringLiteral(
        "Unable to open hyperlink:\n\nThere is no application associated\nwith the given "
        "filename extension.");
    // The handler's folder on a share that stopped: the launch waits until it answers.
    QTest::newRow("handler that hangs") << QByteArray("hangs") << QString();
    QTest::newRow("handler that fails") << QByteArray("fails") << noHandler;
    QTest::newRow("no handler installed") << QByteArray("missing") << noHandler;
}

// The About box's link pressed through the bus: the call returns before the launch has
// ended, the program answers the next calls meanwhile, and the error box of a launch that
// failed is then there to be read.
void TestAccessibilityBus::linkPressedThroughTheBus()
{
    QFETCH(QByteArray, handler);
    QFETCH(QString, error);
    QTemporaryDir root;
    const QByteArray real = QFile::encodeName(root.filePath(QStringLiteral("real")));
    const QByteArray view = QFile::encodeName(root.filePath(QStringLiteral("view")));
    const QByteArray log = QFile::encodeName(root.filePath(QStringLiteral("log")));
    for (const QByteArray &folder : {real, view, log})
        ::mkdir(folder.constData(), 0755);
    HungShare share;
    const QByteArray savedPath = qgetenv("PATH");
    const auto restorePath = qScopeGuard([&] { qputenv("PATH", savedPath); });
    qputenv("FAKE_LOG_DIR", log);
    qputenv("FAKE_OPEN_STATUS", handler == "fails" ? "3" : "0");
    if (handler == "hangs") {
        if (const QString why = share.mount(real, view); !why.isEmpty())
            QSKIP(qPrintable(why));
        QFile::copy(QStringLiteral(QUENDRO_FIXTURES "/links/xdg-open"),
                    QFile::decodeName(real + "/xdg-open"));
        QFile::setPermissions(QFile::decodeName(real + "/xdg-open"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", view);
    } else if (handler == "fails") {
        QFile::copy(QStringLiteral(QUENDRO_FIXTURES "/links/xdg-open"),
                    QFile::decodeName(real + "/xdg-open"));
        QFile::setPermissions(QFile::decodeName(real + "/xdg-open"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", real);
    } else {
        qputenv("PATH", real); // nothing in it
    }

    Program program;
    QVERIFY(program.start("aboutboxes"));
    qputenv("PATH", savedPath);
    const Accessible app = desktop->application(program.pid);
    QVERIFY2(app.isValid(), "the program never appeared on the accessibility bus");
    Accessible link;
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const Accessible &window : desktop->children(app))
                for (const Accessible &child : desktop->children(window))
                    if (desktop->role(child) == QStringLiteral("link") &&
                        desktop->property(child, QStringLiteral("Description"))
                            .endsWith(QStringLiteral("/quendro")))
                        link = child;
            return link.isValid();
        },
        kCallWatchdog));
    QCOMPARE(desktop->hasState(link, kStateVisited), std::optional(false));

    if (handler == "hangs")
        share.stop();
    QVERIFY2(desktop->press(link), "the action call did not return");
    // The program answers while the launch goes on.
    const QString linkName = desktop->name(link);
    QVERIFY(!linkName.isEmpty());
    if (handler == "hangs") {
        // Nothing of the launch can have ended while its handler's folder does not answer.
        QCOMPARE(desktop->hasState(link, kStateVisited), std::optional(false));
        QVERIFY(!exists(log + "/xdg-open.done"));
        share.letGo();
        QTRY_VERIFY_WITH_TIMEOUT(desktop->hasState(link, kStateVisited) == std::optional(true),
                                 kCallWatchdog);
        return;
    }
    const Accessible box = desktop->await(app, QStringLiteral("label"), error);
    QVERIFY2(box.isValid(), "the error box never showed on the bus");
    QCOMPARE(desktop->name(link), linkName);
    QCOMPARE(desktop->hasState(link, kStateVisited), std::optional(false));
}

QTEST_GUILESS_MAIN(TestAccessibilityBus)
#include "tst_accessibilitybus.moc"
