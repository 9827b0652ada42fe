// What a decoder process gets from us: its arguments byte for byte, the null device as
// standard input, output and error, none of our other descriptors, default signal handling,
// a process group of its own; and that it does not outlive us.
#include "convert/decoderprocess.h"
#include "support/fixtures.h"
#include "support/processes.h"

#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace Fixtures;

class TestDecoderProcess : public QObject {
    Q_OBJECT
private slots:
    void argumentsArriveUnchanged_data();
    void argumentsArriveUnchanged();
    void inheritsOnlyTheNullDevice();
    void outcomes_data();
    void outcomes();
    void diesWithItsParent_data();
    void diesWithItsParent();
};

void TestDecoderProcess::argumentsArriveUnchanged_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("spaces and quotes") << QByteArray("a 'b' \"c\".mpc");
    QTest::newRow("leading dash") << QByteArray("-o.mpc");
    QTest::newRow("line break") << QByteArray("two\nlines.mpc");
    QTest::newRow("shell text") << QByteArray("$(touch pwned); `x` | y & z.mpc");
    QTest::newRow("backslash") << QByteArray("back\\slash.mpc");
    QTest::newRow("not UTF-8") << QByteArray("caf\xe9.mpc");
}

void TestDecoderProcess::argumentsArriveUnchanged()
{
    QFETCH(QByteArray, name);
    QTemporaryDir dir;
    const QByteArray out = QFile::encodeName(dir.filePath(QStringLiteral("args")));
    const QString fake = writeScript(dir.filePath(QStringLiteral("fake")),
                                     "printf '%s\\0' \"$#\" \"$@\" > '" + out + "'\n");
    const QByteArray source = QFile::encodeName(dir.path()) + '/' + name;
    const QByteArray wav = source.first(source.size() - 3) + "wav";
    DecoderProcess process;
    const DecoderOutcome outcome = process.run(QFile::encodeName(fake), {source, wav});
    QCOMPARE(outcome.kind, DecoderOutcome::Exited);
    QCOMPARE(outcome.code, 0);
    QCOMPARE(readFile(out), "2" + QByteArray(1, '\0') + source + '\0' + wav + '\0');
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("pwned"))));
}

void TestDecoderProcess::inheritsOnlyTheNullDevice()
{
    QTemporaryDir dir;
    // One descriptor without close-on-exec, one with: neither may reach the decoder.
    const int plain = ::open("/dev/zero", O_RDONLY);
    const int cloexec = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    QVERIFY(plain > 2 && cloexec > 2);
    const QByteArray out = QFile::encodeName(dir.filePath(QStringLiteral("fds")));
    DecoderProcess process;
    const DecoderOutcome outcome = process.run(QUENDRO_FDLISTER, {"in", out});
    ::close(plain);
    ::close(cloexec);
    QCOMPARE(outcome.kind, DecoderOutcome::Exited);
    QCOMPARE(outcome.code, 0);
    QStringList lines =
        QString::fromUtf8(readFile(out)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.sort();
    QCOMPARE(lines,
             (QStringList {QStringLiteral("0 /dev/null"), QStringLiteral("1 /dev/null"),
                           QStringLiteral("2 /dev/null")}));
}

void TestDecoderProcess::outcomes_data()
{
    // The script's body; empty: no such program; "-": a file we may not execute.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("exit 0") << QByteArray("exit 0\n") << int(DecoderOutcome::Exited) << 0;
    QTest::newRow("exit 3") << QByteArray("exit 3\n") << int(DecoderOutcome::Exited) << 3;
    QTest::newRow("killed") << QByteArray("kill -KILL $$\n") << int(DecoderOutcome::Signalled) << 9;
    QTest::newRow("ignored signals are not inherited")
        << QByteArray("kill -TERM $$; exit 0\n") << int(DecoderOutcome::Signalled) << 15;
    QTest::newRow("blocked signals are not inherited")
        << QByteArray("kill -USR1 $$; exit 0\n") << int(DecoderOutcome::Signalled) << 10;
    QTest::newRow("own process group") << QByteArray("read -r s < /proc/$$/stat; set -- $s\n"
                                                     "[ \"$5\" = \"$$\" ]\n")
                                       << int(DecoderOutcome::Exited) << 0;
    QTest::newRow("missing program") << QByteArray() << int(DecoderOutcome::NotStarted) << ENOENT;
    QTest::newRow("not executable") << QByteArray("-") << int(DecoderOutcome::NotStarted) << EACCES;
    QTest::newRow("not a program") << QByteArray("\x7f"
                                                 "ELF garbage")
                                   << int(DecoderOutcome::NotStarted) << ENOEXEC;
}

void TestDecoderProcess::outcomes()
{
    QFETCH(QByteArray, body);
    QFETCH(int, kind);
    QFETCH(int, code);
    QTemporaryDir dir;
    QString program = dir.filePath(QStringLiteral("fake"));
    const QByteArray path = QFile::encodeName(program);
    if (body == "-") {
        writeFile(path, "#!/bin/sh\n"); // without execute permission
    } else if (body.startsWith('\x7f')) {
        writeFile(path, body); // executable, but no program
        ::chmod(path.constData(), 0755);
    } else if (!body.isEmpty()) {
        writeScript(program, body);
    }
    // Our own ignored and blocked signals must not carry over to the decoder.
    const auto previous = std::signal(SIGTERM, SIG_IGN);
    sigset_t usr1, mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &mask);
    DecoderProcess process;
    const DecoderOutcome outcome = process.run(path, {});
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    std::signal(SIGTERM, previous);
    QCOMPARE(int(outcome.kind), kind);
    QCOMPARE(outcome.code, code);
    QVERIFY(!process.isRunning());
}

void TestDecoderProcess::diesWithItsParent_data()
{
    QTest::addColumn<QByteArray>("mode"); // how spawnparent ends
    QTest::addColumn<bool>("wholeGroup"); // whether what the decoder started dies too
    // SIGKILL leaves nothing to run in the parent: the parent-death signal is all there is.
    QTest::newRow("parent killed") << QByteArray("kill") << false;
    // exit() runs the exit hooks, which stop the decoder's whole process group.
    QTest::newRow("parent calls exit()") << QByteArray("exit") << true;
}

void TestDecoderProcess::diesWithItsParent()
{
    QFETCH(QByteArray, mode);
    QFETCH(bool, wholeGroup);
    // Orphans come to us, so that we see how they end.
    QVERIFY(becomeSubreaper());
    QTemporaryDir dir;
    const QByteArray pidFile = QFile::encodeName(dir.filePath(QStringLiteral("pid")));
    const QByteArray childFile = QFile::encodeName(dir.filePath(QStringLiteral("child")));
    // Starts a child of its own in its process group, then hangs.
    const QString decoder =
        writeScript(dir.filePath(QStringLiteral("decoder")),
                    "sleep 600 &\necho $! > '" + childFile + "'\necho $$ > '" + pidFile +
                        ".new'\nmv '" + pidFile + ".new' '" + pidFile + "'\nexec sleep 600\n");

    ProcessReaper reaper;
    const pid_t parent = startProgram({QUENDRO_SPAWNPARENT, mode == "exit" ? "exit" : "wait",
                                       pidFile, QFile::encodeName(decoder)});
    QVERIFY(parent > 0);
    reaper.pids.append(parent);
    // (In "exit" mode the parent ends by itself as soon as the decoder is up.)
    waitUntil([&] { return exists(pidFile) || hasEnded(parent); }, 20000);
    QVERIFY2(exists(pidFile), "the decoder never started");
    const pid_t child = pid_t(readFile(pidFile).trimmed().toInt());
    const pid_t grandchild = pid_t(readFile(childFile).trimmed().toInt());
    QVERIFY(child > 0 && grandchild > 0);
    reaper.pids << child << grandchild;

    if (mode == "kill")
        QCOMPARE(::kill(parent, SIGKILL), 0);
    const std::optional<int> parentStatus = reapWithin(parent, 10000);
    QVERIFY(parentStatus);
    if (mode == "kill")
        QVERIFY(WIFSIGNALED(*parentStatus) && WTERMSIG(*parentStatus) == SIGKILL);
    else
        QVERIFY(WIFEXITED(*parentStatus) && WEXITSTATUS(*parentStatus) == 3);

    const std::optional<int> childStatus = reapWithin(child, 1000);
    QVERIFY2(childStatus, "the decoder outlived its parent by a second");
    QVERIFY(WIFSIGNALED(*childStatus) && WTERMSIG(*childStatus) == SIGKILL);
    if (wholeGroup) {
        const std::optional<int> grandchildStatus = reapWithin(grandchild, 1000);
        QVERIFY2(grandchildStatus, "what the decoder started outlived the program");
        QVERIFY(WIFSIGNALED(*grandchildStatus) && WTERMSIG(*grandchildStatus) == SIGKILL);
    }
}

QTEST_GUILESS_MAIN(TestDecoderProcess)
#include "tst_decoderprocess.moc"
