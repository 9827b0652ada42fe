// The program ended from outside: SIGTERM, SIGHUP and SIGINT stop a run as closing the window
// does and then end the program by that signal; SIGKILL of the program takes its decoder
// with it. Driven through a scripted copy of the program (fixtures/scriptedquendro) with a
// decoder that hangs on the second file, on real .mpc files.
#include "support/fixtures.h"
#include "support/processes.h"

#include <QTest>

#include <algorithm>
#include <dirent.h>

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

class TestEndingSignals : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void signalDuringRun_data();
    void signalDuringRun();
    void signalOutsideRun_data();
    void signalOutsideRun();
    void signalWhileRunShowsBox();
};

void TestEndingSignals::initTestCase()
{
    // A decoder orphaned by a killed program comes to us: we can see it die, and collect it.
    QVERIFY(becomeSubreaper());
}

void TestEndingSignals::signalDuringRun_data()
{
    QTest::addColumn<int>("ignoredAtStart"); // 0: none
    // Sent in this order while the run hangs; all but the last must leave it going.
    QTest::addColumn<QList<int>>("sent");
    QTest::addColumn<int>("endedBy");
    QTest::newRow("SIGTERM") << 0 << QList<int> {SIGTERM} << SIGTERM;
    QTest::newRow("SIGHUP") << 0 << QList<int> {SIGHUP} << SIGHUP;
    QTest::newRow("SIGINT") << 0 << QList<int> {SIGINT} << SIGINT;
    QTest::newRow("SIGKILL") << 0 << QList<int> {SIGKILL} << SIGKILL;
    // Started with nohup: the hangup leaves the run going; a later SIGTERM still stops it.
    QTest::newRow("SIGHUP ignored at start") << SIGHUP << QList<int> {SIGHUP, SIGTERM} << SIGTERM;
}

void TestEndingSignals::signalDuringRun()
{
    QFETCH(int, ignoredAtStart);
    QFETCH(QList<int>, sent);
    QFETCH(int, endedBy);

    ProgramFolder program;
    QTemporaryDir music;
    const QByteArray folder = bytes(music.path());
    const QByteArrayList sources {"one.mpc", "two.mpc", "three.mpc"};
    QMap<QByteArray, QByteArray> originals;
    for (const QByteArray &name : sources) {
        originals[name] = makeMpc(1.0, 300.0 + 40.0 * originals.size());
        writeFile(folder + '/' + name, originals[name]);
    }
    // The real decoder, except for the second file: part of a WAV, then it hangs, deaf to
    // the signals that ask a program to end.
    const QByteArray count = bytes(program.dir.filePath(QStringLiteral("count")));
    const QByteArray pidFile = bytes(program.dir.filePath(QStringLiteral("decoder-pid")));
    const QByteArray seen = bytes(program.dir.filePath(QStringLiteral("seen")));
    program.configure(writeScript(program.dir.filePath(QStringLiteral("decoder")),
                                  "n=$(cat '" + count +
                                      "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + count +
                                      "'\nreadlink -f \"$1\" >> '" + seen +
                                      "'\nif [ $n -ne 2 ]; then exec '" + bytes(mpcdec()) +
                                      "' \"$1\" \"$2\"; fi\ntrap '' TERM HUP INT QUIT\nprintf "
                                      "'RIFF\\044\\000\\001\\000WAVEfmt ' > " +
                                      "\"$2\"\necho $$ > '" + pidFile + ".new' && mv '" + pidFile +
                                      ".new' '" + pidFile + "'\nexec sleep 600\n"));

    ProcessReaper reaper;
    const pid_t quendro =
        startProgram({QUENDRO_SCRIPTEDQUENDRO, bytes(program.programFile()),
                      bytes(program.dir.filePath(QStringLiteral("ready"))), "convert", folder},
                     ignoredAtStart ? QList<int> {ignoredAtStart} : QList<int> {});
    QVERIFY(quendro > 0);
    reaper.add(quendro);
    QVERIFY2(waitUntil([&] { return exists(pidFile) || hasEnded(quendro); }, 30000) &&
                 !hasEnded(quendro),
             "the run never reached the hanging decoder");
    const pid_t decoder = pid_t(readFile(pidFile).trimmed().toInt());
    QVERIFY(decoder > 0);
    reaper.add(decoder);

    for (int i = 0; i < sent.size() - 1; ++i) {
        QCOMPARE(::kill(quendro, sent[i]), 0);
        QThread::msleep(300);
        QVERIFY2(!hasEnded(decoder), "a signal ignored at start stopped the run");
        QVERIFY(!reapWithin(quendro, 0));
    }
    QCOMPARE(::kill(quendro, sent.last()), 0);
    QVERIFY2(endsWithin(decoder, 1000), "the decoder outlived the signal by a second");
    const std::optional<int> status = reapWithin(quendro, 10000);
    QVERIFY2(status, "the program did not end");
    QCOMPARE(describe(*status), describe(endedBy) /* a wait status of "killed by endedBy" */);

    // No source removed or touched, whatever ended the program.
    for (const QByteArray &name : sources)
        QVERIFY2(readFile(folder + '/' + name) == originals[name], name.constData());

    // The first file converted whole, nothing at the hung one's WAV name, no third decode.
    // The decoder is given its paths through our descriptors; the log holds what they led to.
    const QByteArrayList order = readFile(seen).trimmed().split('\n');
    QCOMPARE(order.size(), 2);
    const QByteArray first = order[0].mid(folder.size() + 1);
    const QByteArray firstWav = first.first(first.size() - 3) + "wav";
    QByteArrayList expected = sources;
    expected.append(firstWav);
    QByteArrayList names = entryNames(folder);
    if (endedBy == SIGKILL) {
        // Nothing could tidy up: the hung decode's output is left in the run's private
        // folder, for the next run to remove, and never under a WAV name.
        const qsizetype privateFolders =
            std::count_if(names.begin(), names.end(),
                          [](const QByteArray &n) { return n.startsWith(".quendro-"); });
        QCOMPARE(privateFolders, qsizetype(1));
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const QByteArray &n) { return n.startsWith(".quendro-"); }),
                    names.end());
    }
    std::sort(expected.begin(), expected.end());
    QCOMPARE(names, expected);
    QVERIFY(readFile(folder + '/' + firstWav) == decodeByHand(originals[first]));
}

void TestEndingSignals::signalOutsideRun_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM, window idle") << QByteArray("idle") << SIGTERM;
    QTest::newRow("SIGHUP, window idle") << QByteArray("idle") << SIGHUP;
    QTest::newRow("SIGINT, About box open") << QByteArray("about") << SIGINT;
    QTest::newRow("SIGTERM, About box open") << QByteArray("about") << SIGTERM;
}

void TestEndingSignals::signalOutsideRun()
{
    QFETCH(QByteArray, mode);
    QFETCH(int, signal);
    ProgramFolder program;
    program.configure(mpcdec());
    const QByteArray ready = bytes(program.dir.filePath(QStringLiteral("ready")));

    ProcessReaper reaper;
    const pid_t quendro =
        startProgram({QUENDRO_SCRIPTEDQUENDRO, bytes(program.programFile()), ready, mode});
    QVERIFY(quendro > 0);
    reaper.add(quendro);
    QVERIFY2(waitUntil([&] { return exists(ready) || hasEnded(quendro); }, 30000) &&
                 !hasEnded(quendro),
             "the window never came up");

    QCOMPARE(::kill(quendro, signal), 0);
    const std::optional<int> status = reapWithin(quendro, 10000);
    QVERIFY2(status, "the program did not end");
    QCOMPARE(describe(*status), describe(signal));
}

void TestEndingSignals::signalWhileRunShowsBox()
{
    // A decoder that cannot be started: the run shows "ERREUR MPC" and waits for the user.
    ProgramFolder program;
    const QString decoder = program.dir.filePath(QStringLiteral("decoder"));
    writeFile(bytes(decoder), "#!/bin/sh\n"); // not executable
    program.configure(decoder);
    QTemporaryDir music;
    const QByteArray folder = bytes(music.path());
    const QByteArray source = makeMpc();
    writeFile(folder + "/a.mpc", source);
    writeFile(folder + "/b.mpc", source);
    const QByteArray ready = bytes(program.dir.filePath(QStringLiteral("ready")));

    ProcessReaper reaper;
    const pid_t quendro = startProgram(
        {QUENDRO_SCRIPTEDQUENDRO, bytes(program.programFile()), ready, "boxes", folder});
    QVERIFY(quendro > 0);
    reaper.add(quendro);
    QVERIFY2(waitUntil([&] { return exists(ready) || hasEnded(quendro); }, 30000) &&
                 !hasEnded(quendro),
             "the box never came up");

    QCOMPARE(::kill(quendro, SIGTERM), 0);
    // The box closes with the run; nothing waits for the user.
    const std::optional<int> status = reapWithin(quendro, 3000);
    QVERIFY2(status, "the program waited with its box open");
    QCOMPARE(describe(*status), describe(SIGTERM));
    QCOMPARE(entryNames(folder), (QByteArrayList {"a.mpc", "b.mpc"}));
}

QTEST_GUILESS_MAIN(TestEndingSignals)
#include "tst_endingsignals.moc"
