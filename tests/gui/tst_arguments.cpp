// The program takes no arguments, and none reaches Qt: the real program, started with
// options Qt would act on, runs as it does without them (the platform is chosen through the
// environment). Each row's Qt option has a sign outside the program when Qt sees it: an
// abort or a warning.
#include "support/fixtures.h"
#include "support/processes.h"

#include <QTest>

using namespace Fixtures;

namespace {

QByteArray bytes(const QString &s)
{
    return QFile::encodeName(s);
}

QString describe(int status)
{
    if (WIFSIGNALED(status))
        return QStringLiteral("ended by signal %1").arg(WTERMSIG(status));
    return QStringLiteral("exit status %1").arg(WEXITSTATUS(status));
}

} // namespace

class TestArguments : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void argumentsAreIgnored_data();
    void argumentsAreIgnored();
};

void TestArguments::initTestCase()
{
    QVERIFY2(QFileInfo(QStringLiteral(QUENDRO_PROGRAM)).isExecutable(), QUENDRO_PROGRAM);
}

void TestArguments::argumentsAreIgnored_data()
{
    QTest::addColumn<QByteArrayList>("arguments");
    // What Qt does with them: abort (no such platform, no such display) or warn.
    QTest::newRow("-platform of a plugin that is not there")
        << QByteArrayList {"-platform", "nosuch"};
    QTest::newRow("-platform xcb -display :849")
        << QByteArrayList {"-platform", "xcb", "-display", ":849"};
    QTest::newRow("-style of a style that is not there") << QByteArrayList {"-style", "nosuch"};
    // Nothing Qt knows, nor what a program might take: a help option, a folder.
    QTest::newRow("--help and a folder") << QByteArrayList {"--help", "/"};
}

void TestArguments::argumentsAreIgnored()
{
    QFETCH(QByteArrayList, arguments);
    // A copy of the program in a folder of its own, with the decoder beside it: at start it
    // writes the decoder's path into its settings file, once Qt has read its options.
    ProgramFolder program;
    QVERIFY(QFile::copy(QStringLiteral(QUENDRO_PROGRAM), program.programFile()));
    QVERIFY(QFile::link(mpcdec(), program.besidePath()));
    const QByteArray errors = bytes(program.dir.filePath(QStringLiteral("stderr")));

    ProcessReaper reaper;
    // The offscreen platform, from the environment as a user would set it; no X display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    QTemporaryDir runtime; // Qt warns without one
    qputenv("XDG_RUNTIME_DIR", bytes(runtime.path()));
    QByteArrayList argv {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$QUENDRO_STDERR\"",
                         bytes(program.programFile())};
    argv += arguments;
    qputenv("QUENDRO_STDERR", errors);
    const pid_t quendro = startProgram(argv);
    qunsetenv("QUENDRO_STDERR");
    QVERIFY(quendro > 0);
    reaper.add(quendro);

    const QByteArray configured = "[SETTINGS]\r\nMPC=" + bytes(program.besidePath());
    QVERIFY2(
        waitUntil([&] { return program.settings() == configured || hasEnded(quendro); }, 30000),
        "the program neither started nor ended");
    QVERIFY2(!hasEnded(quendro),
             qPrintable(QStringLiteral("the program ended at start: ") +
                        QString::fromLocal8Bit(readFile(errors))));
    QCOMPARE(::kill(quendro, SIGTERM), 0);
    const std::optional<int> status = reapWithin(quendro, 10000);
    QVERIFY2(status, "the program did not end");
    QCOMPARE(describe(*status), describe(SIGTERM) /* a wait status of "killed by SIGTERM" */);
    QCOMPARE(program.settings(), configured);
    QCOMPARE(QString::fromLocal8Bit(readFile(errors)), QString());
}

QTEST_GUILESS_MAIN(TestArguments)
#include "tst_arguments.moc"
