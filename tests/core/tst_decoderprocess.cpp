// What a decoder process gets from us: its arguments byte for byte, the null device as
// standard input, output and error, none of our other descriptors, default signal handling,
// a process group of its own; and that nothing of that group outlives the decoder's end, or
// ours.
#include "convert/decoderprocess.h"
#include "support/fixtures.h"
#include "support/processes.h"

#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>
#include <tuple>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace Fixtures;

namespace {

// The way out of a test whose process would run on for ever: once a run has not returned for
// 30 s, the process whose pid is in pidFile gets signal. On a thread of its own: run() blocks
// the test's event loop.
class Watchdog {
public:
    Watchdog(QByteArray pidFile, int signal)
        : thread([this, pidFile = std::move(pidFile), signal] {
              for (int i = 0; i < 3000 && !returned; ++i)
                  QThread::msleep(10);
              if (!returned) {
                  outlived = true;
                  signalOurs(pid_t(readFile(pidFile).trimmed().toInt()), signal);
              }
          })
    {
    }
    ~Watchdog() { stop(); }
    // Whether the way out was needed.
    bool stop()
    {
        returned = true;
        if (thread.joinable())
            thread.join();
        return outlived;
    }

private:
    std::atomic<bool> returned = false;
    std::atomic<bool> outlived = false;
    std::thread thread;
};

} // namespace

class TestDecoderProcess : public QObject {
    Q_OBJECT
private slots:
    void argumentsArriveUnchanged_data();
    void argumentsArriveUnchanged();
    void inheritsOnlyTheNullDevice_data();
    void inheritsOnlyTheNullDevice();
    void outcomes_data();
    void outcomes();
    void leftoversEndWithIt_data();
    void leftoversEndWithIt();
    void diesWithItsParent_data();
    void diesWithItsParent();
    void keeperStartedAgain();
    void killWhileStartingEndsIt();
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

namespace {

// What our own standard input, output and error are while the decoder runs: in and out, and
// keep, the other end of a pipe or a terminal (or -1).
struct OurStdio {
    int in = -1;
    int out = -1;
    int keep = -1;
};
using MakeStdio = std::function<void(const QTemporaryDir &dir, OurStdio &ours)>;

} // namespace

Q_DECLARE_METATYPE(MakeStdio)

void TestDecoderProcess::inheritsOnlyTheNullDevice_data()
{
    QTest::addColumn<MakeStdio>("make");
    QTest::newRow("a file") << MakeStdio([](const QTemporaryDir &dir, OurStdio &ours) {
        ours.in = ours.out =
            ::open(QFile::encodeName(dir.filePath(QStringLiteral("stdio"))).constData(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    });
    QTest::newRow("a pipe") << MakeStdio([](const QTemporaryDir &, OurStdio &ours) {
        int ends[2];
        QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
        ours.in = ends[0];
        ours.out = ends[1];
    });
    QTest::newRow("a terminal") << MakeStdio([](const QTemporaryDir &, OurStdio &ours) {
        ours.keep = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(ours.keep >= 0 && ::grantpt(ours.keep) == 0 && ::unlockpt(ours.keep) == 0);
        ours.in = ours.out = ::open(::ptsname(ours.keep), O_RDWR | O_NOCTTY | O_CLOEXEC);
    });
}

void TestDecoderProcess::inheritsOnlyTheNullDevice()
{
    QFETCH(MakeStdio, make);
    QTemporaryDir dir;
    OurStdio ours;
    make(dir, ours);
    if (QTest::currentTestFailed())
        return;
    const int in = ours.in, out = ours.out, keep = ours.keep;
    QVERIFY(in > 2 && out > 2);
    // One descriptor without close-on-exec, one with: neither may reach the decoder.
    const int plain = ::open("/dev/zero", O_RDONLY);
    const int cloexec = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    QVERIFY(plain > 2 && cloexec > 2);
    const QByteArray listing = QFile::encodeName(dir.filePath(QStringLiteral("fds")));

    int saved[3];
    std::fflush(stdout); // nothing of the test's own output may go there
    std::fflush(stderr);
    for (int fd = 0; fd <= 2; ++fd) {
        saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ::dup2(fd == 0 ? in : out, fd);
    }
    DecoderProcess process;
    const DecoderOutcome outcome = process.run(QUENDRO_FDLISTER, {"in", listing});
    for (int fd = 0; fd <= 2; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    for (int fd : {plain, cloexec, in, out, keep})
        if (fd >= 0 && (fd != out || out != in))
            ::close(fd);

    QCOMPARE(outcome.kind, DecoderOutcome::Exited);
    QCOMPARE(outcome.code, 0);
    QStringList lines =
        QString::fromUtf8(readFile(listing)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.sort();
    QCOMPARE(lines,
             (QStringList {QStringLiteral("0 /dev/null"), QStringLiteral("1 /dev/null"),
                           QStringLiteral("2 /dev/null")}));
}

namespace {

// What a row puts at the decoder's path.
using MakeProgram = std::function<void(const QString &program)>;

MakeProgram script(const QByteArray &body)
{
    return [body](const QString &program) {
        writeScript(program, body);
    };
}

} // namespace

Q_DECLARE_METATYPE(MakeProgram)

void TestDecoderProcess::outcomes_data()
{
    QTest::addColumn<MakeProgram>("make");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("exit 0") << script("exit 0\n") << int(DecoderOutcome::Exited) << 0;
    QTest::newRow("exit 3") << script("exit 3\n") << int(DecoderOutcome::Exited) << 3;
    QTest::newRow("killed") << script("kill -KILL $$\n") << int(DecoderOutcome::Signalled) << 9;
    QTest::newRow("ignored signals are not inherited")
        << script("kill -TERM $$; exit 0\n") << int(DecoderOutcome::Signalled) << 15;
    QTest::newRow("blocked signals are not inherited")
        << script("kill -USR1 $$; exit 0\n") << int(DecoderOutcome::Signalled) << 10;
    QTest::newRow("own process group") << script("read -r s < /proc/$$/stat; set -- $s\n"
                                                 "[ \"$5\" = \"$$\" ]\n")
                                       << int(DecoderOutcome::Exited) << 0;
    QTest::newRow("missing program")
        << MakeProgram([](const QString &) {}) << int(DecoderOutcome::NotStarted) << ENOENT;
    QTest::newRow("not executable") << MakeProgram([](const QString &program) {
        writeFile(QFile::encodeName(program), "#!/bin/sh\n"); // without execute permission
    }) << int(DecoderOutcome::NotStarted)
                                    << EACCES;
    QTest::newRow("not a program") << MakeProgram([](const QString &program) {
        // Executable, but no program.
        const QByteArray path = QFile::encodeName(program);
        writeFile(path,
                  "\x7f"
                  "ELF garbage");
        ::chmod(path.constData(), 0755);
    }) << int(DecoderOutcome::NotStarted)
                                   << ENOEXEC;
}

void TestDecoderProcess::outcomes()
{
    QFETCH(MakeProgram, make);
    QFETCH(int, kind);
    QFETCH(int, code);
    QTemporaryDir dir;
    QString program = dir.filePath(QStringLiteral("fake"));
    const QByteArray path = QFile::encodeName(program);
    make(program);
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

void TestDecoderProcess::leftoversEndWithIt_data()
{
    // Shell text that leaves something running in the decoder's group; it writes the pid of
    // what it left to "$1", then the decoder ends as the row says.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("exits 0, its child left running")
        << QByteArray("sleep 600 & echo $! > \"$1\"\nexit 0\n") << int(DecoderOutcome::Exited) << 0;
    // The child's parent is gone first: it is nobody's child of ours.
    QTest::newRow("exits 0, an orphan left running")
        << QByteArray("sh -c 'sleep 600 & echo $! > \"$1\"' sh \"$1\"\nexit 0\n")
        << int(DecoderOutcome::Exited) << 0;
    // (It says its pid once it ignores the signal, and the decoder waits for that.)
    QTest::newRow("fails, a child that ignores SIGTERM left running")
        << QByteArray("sh -c 'trap \"\" TERM; echo $$ > \"$1\"; exec sleep 600' sh \"$1\" &\n"
                      "while [ ! -s \"$1\" ]; do sleep 0.01; done\nexit 2\n")
        << int(DecoderOutcome::Exited) << 2;
    QTest::newRow("crashes, its child left running")
        << QByteArray("sleep 600 & echo $! > \"$1\"\nkill -SEGV $$\n")
        << int(DecoderOutcome::Signalled) << int(SIGSEGV);
}

void TestDecoderProcess::leftoversEndWithIt()
{
    QFETCH(QByteArray, body);
    QFETCH(int, kind);
    QFETCH(int, code);
    QTemporaryDir dir;
    const QByteArray pidFile = QFile::encodeName(dir.filePath(QStringLiteral("left")));
    const QString fake = writeScript(dir.filePath(QStringLiteral("fake")), body);
    ProcessReaper reaper;
    // What is left still there long after is ended here, so that the test fails rather than
    // hangs. On a thread of its own: run() blocks this one's event loop.
    Watchdog watchdog(pidFile, SIGKILL);
    DecoderProcess process;
    // Looking for what is left opens /proc files and pidfds: none may stay open. (The
    // keeper's pipe, opened with the first decoder, is there before.)
    QCOMPARE(process.run("/bin/true", {}).code, 0);
    const QList<int> openBefore = openDescriptors().keys();
    const DecoderOutcome outcome = process.run(QFile::encodeName(fake), {pidFile});
    const QList<int> openAfter = openDescriptors().keys();
    QVERIFY2(!watchdog.stop(), "what the decoder left running outlived it");
    const pid_t left = pid_t(readFile(pidFile).trimmed().toInt());
    QVERIFY(left > 0);
    reaper.add(left);
    QCOMPARE(int(outcome.kind), kind);
    QCOMPARE(outcome.code, code);
    // Gone by the time run() returns, not some time later: it cannot write any more.
    QVERIFY2(hasEnded(left), "what the decoder left running outlived it");
    QCOMPARE(openAfter, openBefore);
}

namespace {

// How spawnparent, which runs the hanging decoder, ends.
struct ParentEnd {
    QByteArray mode; // what spawnparent is told
    // What the test does to end it (nothing: it ends by itself, with exit status 3).
    std::function<void(pid_t parent, pid_t group)> end;
};

// How the decoder's path starts the hanging decoder, given the hanging script's path.
struct DecoderStart {
    std::function<QString(const QTemporaryDir &dir, const QString &hanging)> decoder;
    int living; // at least this many of its group run while it hangs
};

void killParent(pid_t parent, pid_t)
{
    QCOMPARE(::kill(parent, SIGKILL), 0);
}

} // namespace

Q_DECLARE_METATYPE(ParentEnd)
Q_DECLARE_METATYPE(DecoderStart)

void TestDecoderProcess::diesWithItsParent_data()
{
    QTest::addColumn<ParentEnd>("parentEnd");
    QTest::addColumn<DecoderStart>("start");
    // SIGKILL leaves nothing to run in the program; nor does _exit, which Qt's Wayland plugin
    // calls when the compositor goes. The keeper ends the group in every case, one started
    // again too when the first was killed before the decoder.
    const ParentEnd killed {"wait", killParent};
    const ParentEnd group {"group", [](pid_t parent, pid_t) {
                               QCOMPARE(::kill(-parent, SIGKILL), 0);
                           }};
    const ParentEnd exits {"exit", nullptr};
    const ParentEnd exitsAtOnce {"_exit", nullptr};
    const ParentEnd keeperSignalled {"wait", [](pid_t parent, pid_t group) {
                                         // What a session's end or a broad kill sends it
                                         // leaves it standing, to do its work once the
                                         // program is gone.
                                         const QList<pid_t> keepers =
                                             livingProcesses([&](const ProcessStat &s) {
                                                 return s.parent == parent && s.group != group;
                                             });
                                         QCOMPARE(keepers.size(), 1);
                                         for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT})
                                             QCOMPARE(::kill(keepers[0], signal), 0);
                                         killParent(parent, group);
                                     }};
    const ParentEnd keeperKilled {"keeperkilled", killParent};
    // The hanging decoder starts a child of its own; reached directly, through a shell
    // wrapper without exec (the wrapper is the one with the parent-death signal), or
    // through timeout.
    const DecoderStart direct {
        [](const QTemporaryDir &, const QString &hanging) { return hanging; }, 2};
    const DecoderStart wrapper {[](const QTemporaryDir &dir, const QString &hanging) {
                                    return writeScript(dir.filePath(QStringLiteral("decoder")),
                                                       "'" + QFile::encodeName(hanging) +
                                                           "' \"$@\"\n");
                                },
                                3};
    const DecoderStart throughTimeout {
        [](const QTemporaryDir &dir, const QString &hanging) {
            return writeScript(dir.filePath(QStringLiteral("decoder")),
                               "exec timeout 600 '" + QFile::encodeName(hanging) + "' \"$@\"\n");
        },
        3};
    using Starts = QList<std::pair<DecoderStart, const char *>>;
    const Starts every {
        {direct, "decoder itself"}, {wrapper, "wrapper without exec"}, {throughTimeout, "timeout"}};
    // The keeper's own rows: through the wrapper, whose child the decoder's signal misses.
    const Starts wrapped {{wrapper, "wrapper without exec"}};
    const QList<std::tuple<ParentEnd, const char *, Starts>> ends {
        {killed, "parent killed", every},
        {group, "parent's group killed", every},
        {exits, "parent calls exit()", every},
        {exitsAtOnce, "parent calls _exit()", every},
        {keeperSignalled, "keeper signalled", wrapped},
        {keeperKilled, "keeper killed before", wrapped}};
    for (const auto &[end, endName, starts] : ends)
        for (const auto &[start, startName] : starts)
            QTest::addRow("%s, %s", endName, startName) << end << start;
}

void TestDecoderProcess::diesWithItsParent()
{
    QFETCH(ParentEnd, parentEnd);
    QFETCH(DecoderStart, start);
    // Orphans come to us: we see them end, and collect them.
    QVERIFY(becomeSubreaper());
    QTemporaryDir dir;
    const QByteArray pidFile = QFile::encodeName(dir.filePath(QStringLiteral("pid")));
    // Starts a child of its own in its process group, says which group (the program may
    // be gone, and the group with it, by the time we look), then hangs.
    const QString hanging =
        writeScript(dir.filePath(QStringLiteral("hanging")),
                    "sleep 600 &\nread -r s < /proc/$$/stat; set -- $s\necho $5 > '" + pidFile +
                        ".new'\nmv '" + pidFile + ".new' '" + pidFile + "'\nexec sleep 600\n");
    const QString decoder = start.decoder(dir, hanging);

    ProcessReaper reaper;
    // Ours before (the keeper of this test's own decoders, if it has run some).
    const QList<pid_t> before = livingChildren();
    const pid_t parent =
        startProgram({QUENDRO_SPAWNPARENT, parentEnd.mode, pidFile, QFile::encodeName(decoder)});
    QVERIFY(parent > 0);
    reaper.add(parent);
    // (With exit() and _exit() the parent ends by itself as soon as the decoder is up.)
    waitUntil([&] { return exists(pidFile) || hasEnded(parent); }, 30000);
    QVERIFY2(exists(pidFile), "the decoder never started");
    const pid_t group = pid_t(readFile(pidFile).trimmed().toInt());
    QVERIFY(group > 0);
    reaper.add(group);
    QVERIFY(group != ::getpgrp() && group != parent);
    // At least the wrapper or timeout, the hanging decoder and its child (its mv may not have
    // ended yet; where the parent ends by itself, some may have ended already).
    if (parentEnd.end)
        QVERIFY(livingInGroup(group).size() >= start.living);

    if (parentEnd.end) {
        parentEnd.end(parent, group);
        if (QTest::currentTestFailed())
            return;
    }
    const std::optional<int> parentStatus = reapWithin(parent, 30000);
    QVERIFY(parentStatus);
    if (parentEnd.end)
        QVERIFY(WIFSIGNALED(*parentStatus) && WTERMSIG(*parentStatus) == SIGKILL);
    else
        QVERIFY(WIFEXITED(*parentStatus) && WEXITSTATUS(*parentStatus) == 3);

    // Nothing of the decoder's group is left, nor anything else of the parent's (its keeper
    // ends too). Dying takes its time on a loaded machine: the limit only keeps a failing
    // test from hanging.
    QVERIFY2(waitUntil([&] { return livingInGroup(group).isEmpty(); }, 15000),
             "a process of the decoder's group outlived the program");
    QVERIFY2(waitUntil([&] { return livingChildren() == before; }, 15000),
             "a process of the program outlived it");
}

void TestDecoderProcess::keeperStartedAgain()
{
    // A keeper that was killed is replaced before the next decoder starts: without one, what
    // that decoder starts would outlive us.
    const auto keepers = [] {
        const pid_t self = ::getpid();
        return livingProcesses([self](const ProcessStat &s) {
            return s.parent == self && s.name == "quendro-keeper";
        });
    };
    QTemporaryDir dir;
    const QByteArray quick = QFile::encodeName(
        writeScript(dir.filePath(QStringLiteral("quick")), QByteArrayLiteral("exit 0\n")));
    DecoderProcess process;
    QCOMPARE(process.run(quick, {}).kind, DecoderOutcome::Exited);
    // (A keeper takes its name once it runs.)
    QVERIFY(waitUntil([&] { return keepers().size() == 1; }, 30000));
    const QList<pid_t> first = keepers();
    const QList<int> openBefore = openDescriptors().keys();
    QCOMPARE(::kill(first[0], SIGKILL), 0);
    QVERIFY(endsWithin(first[0], 30000));

    QCOMPARE(process.run(quick, {}).kind, DecoderOutcome::Exited);
    QVERIFY2(waitUntil([&] { return keepers().size() == 1; }, 30000), "no keeper any more");
    QVERIFY(keepers()[0] != first[0]);
    // The new keeper's pipe takes the place of the old one's: one write end, no read end.
    QCOMPARE(openDescriptors().size(), openBefore.size());
}

// A stop that comes before the decoder is up (a run stopped between its check and the
// start) ends it as soon as it is; the next decoder, with a request of its own, runs.
void TestDecoderProcess::killWhileStartingEndsIt()
{
    QTemporaryDir dir;
    const QByteArray pidFile = QFile::encodeName(dir.filePath(QStringLiteral("pid")));
    const QString hanging = writeScript(dir.filePath(QStringLiteral("hanging")),
                                        "echo $$ > '" + pidFile + "'\nexec sleep 600\n");
    DecoderProcess process;
    std::stop_source stop;
    stop.request_stop();
    // The way out when the kill was lost: the decoder is ended with another signal.
    Watchdog watchdog(pidFile, SIGTERM);
    const DecoderOutcome outcome = process.run(QFile::encodeName(hanging), {}, stop.get_token());
    QVERIFY2(!watchdog.stop(), "the decoder ran on after the kill");
    QCOMPARE(outcome.kind, DecoderOutcome::Signalled);
    QCOMPARE(outcome.code, int(SIGKILL));

    const QString quick = writeScript(dir.filePath(QStringLiteral("quick")), "exit 0\n");
    const DecoderOutcome next =
        process.run(QFile::encodeName(quick), {}, std::stop_source().get_token());
    QCOMPARE(next.kind, DecoderOutcome::Exited);
    QCOMPARE(next.code, 0);
}

QTEST_GUILESS_MAIN(TestDecoderProcess)
#include "tst_decoderprocess.moc"
