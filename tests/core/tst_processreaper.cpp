// The reaper at a test's end ends what the test started, and nothing else: not a process of
// another program (another test's, running beside this one), nor its group, even when the
// number the reaper was given is now that program's.
#include "support/fixtures.h"
#include "support/processes.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <sys/syscall.h>

using namespace Fixtures;

namespace {

// Held by a pidfd of the test's own, to look at and end whatever the reaper did.
struct Watched {
    pid_t pid = -1;
    int fd = -1;
    bool running() const
    {
        pollfd ended {fd, POLLIN, 0};
        return ::poll(&ended, 1, 0) == 0;
    }
};

// Shell text that runs body as another program would, "$1" passed on.
QByteArray stranger(const QByteArray &body)
{
    // Out of our environment's mark and out of our tree: what another test's processes are.
    return "env -u QUENDRO_TEST_OWNERS setsid sh -c '" + body + "' sh \"$1\" &\n";
}

} // namespace

class TestProcessReaper : public QObject {
    Q_OBJECT
private slots:
    void endsOnlyItsOwn_data();
    void endsOnlyItsOwn();
};

void TestProcessReaper::endsOnlyItsOwn_data()
{
    // Writes two pids to "$1": the one the reaper is given, and another of its tree or group.
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("ended"); // whether what it wrote down is ended
    // Whether the first one ends by itself, and is collected before the reaper is given it.
    QTest::addColumn<bool>("leaves");
    const QByteArray member = "sleep 600 & echo $$ $! > \"$1\".new; mv \"$1\".new \"$1\"; wait";
    QTest::newRow("our child's child")
        << QByteArray("sleep 600 & echo $! $! > \"$1\".new; mv \"$1\".new \"$1\"; wait\n") << true
        << false;
    QTest::newRow("an orphan of ours")
        << QByteArray("sleep 600 & echo $! $! > \"$1\".new; mv \"$1\".new \"$1\"\n") << true
        << false;
    // Its leader gone before the reaper is given its number: its member is ours all the same.
    QTest::newRow("our group, its leader gone")
        << QByteArray("setsid sh -c 'sleep 600 & echo $$ $! > \"$1\".new; mv \"$1\".new "
                      "\"$1\"' sh \"$1\"\n")
        << true << true;
    // What the reaper would be given when a number it had passed to another program.
    QTest::newRow("another program's process and group") << stranger(member) << false << false;
}

void TestProcessReaper::endsOnlyItsOwn()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, ended);
    QFETCH(bool, leaves);
    QTemporaryDir dir;
    const QByteArray pidFile = QFile::encodeName(dir.filePath(QStringLiteral("pids")));
    const pid_t shell = startProgram({"/bin/sh", "-c", script, "sh", pidFile});
    QVERIFY(shell > 0);
    QVERIFY(waitUntil([&] { return exists(pidFile); }, 30000));
    const QList<QByteArray> pids = readFile(pidFile).trimmed().split(' ');
    QCOMPARE(pids.size(), 2);
    const pid_t given = pid_t(pids[0].toInt());
    // Opened now, while they run (sleep 600): ours to look at, and to end at the end.
    QList<Watched> watched;
    const auto endWatched = qScopeGuard([&] {
        for (const Watched &w : std::as_const(watched)) {
            ::syscall(SYS_pidfd_send_signal, w.fd, SIGKILL, nullptr, 0);
            ::close(w.fd);
        }
        reapWithin(shell, 10000);
    });
    for (qsizetype i = leaves ? 1 : 0; i < pids.size(); ++i) {
        const Watched w {pid_t(pids[i].toInt()),
                         int(::syscall(SYS_pidfd_open, pids[i].toInt(), 0))};
        QVERIFY(w.fd >= 0);
        watched.append(w);
    }
    if (leaves)
        QVERIFY(waitUntil([&] { return hasEnded(given); }, 10000));
    {
        ProcessReaper reaper;
        reaper.add(given);
    }
    for (const Watched &w : std::as_const(watched))
        QVERIFY2(waitUntil([&] { return w.running() != ended; }, ended ? 10000 : 0),
                 ended ? "the reaper left one of ours running" : "the reaper ended a stranger");
}

QTEST_GUILESS_MAIN(TestProcessReaper)
#include "tst_processreaper.moc"
