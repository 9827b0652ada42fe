// What reaches the disk before Quendro relies on it, seen from outside the process: the real
// fsync calls, not a stand-in. fixtures/syncdriver does what the program does to the disk (a
// run and Yes to the removal; a settings write), with fixtures/syncwatch.c preloaded to log
// every flush, rename and removal it makes. The decoder gets the preload too (through the
// environment); its calls carry its own process id and are left out.
#include "support/fixtures.h"

#include <QProcess>
#include <QTest>

#include <algorithm>
#include <cstdlib>

using namespace Fixtures;

namespace {

struct Call {
    QByteArray call; // fsync, renameat, unlinkat, ...
    QByteArray identity; // DEVICE:INODE of the file flushed, moved or removed
    QByteArray path;
    QByteArray target; // where a rename or link puts it
    QByteArray kind; // of a removal: "file" or "folder"
};

struct Watched {
    int exitCode = -1;
    QByteArray output;
    QList<Call> calls; // the driver's own, in order
};

QByteArray identityOf(const QByteArray &path)
{
    struct stat info;
    if (::lstat(path.constData(), &info) != 0)
        return "-";
    return QByteArray::number(quint64(info.st_dev)) + ':' +
        QByteArray::number(quint64(info.st_ino));
}

// The path as the kernel names it (what /proc/self/fd shows): the log's paths are such.
QByteArray realPath(const QByteArray &path)
{
    char *real = ::realpath(path.constData(), nullptr);
    const QByteArray result = real ? QByteArray(real) : path;
    std::free(real);
    return result;
}

Watched runWatched(const QStringList &arguments)
{
    QTemporaryDir scratch;
    const QString log = scratch.filePath(QStringLiteral("calls"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUENDRO_SYNCWATCH));
    environment.insert(QStringLiteral("QUENDRO_SYNCWATCH_LOG"), log);
    // In the sanitizer build the driver is an ASan program, and ASan wants to come first among
    // the libraries; the preloaded one interposes only calls ASan leaves alone.
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       asan + (asan.isEmpty() ? QString() : QStringLiteral(":")) +
                           QStringLiteral("verify_asan_link_order=0"));

    Watched watched;
    QProcess driver;
    driver.setProcessEnvironment(environment);
    driver.setProcessChannelMode(QProcess::MergedChannels);
    driver.start(QStringLiteral(QUENDRO_SYNCDRIVER), arguments);
    if (!driver.waitForStarted(60000))
        return watched;
    const QByteArray pid = QByteArray::number(driver.processId());
    if (!driver.waitForFinished(120000)) {
        driver.kill();
        driver.waitForFinished();
        return watched;
    }
    watched.output = driver.readAll();
    watched.exitCode = driver.exitStatus() == QProcess::NormalExit ? driver.exitCode() : -1;
    for (const QByteArray &line : readFile(QFile::encodeName(log)).split('\n')) {
        const QByteArrayList fields = line.split('\t');
        if (fields.size() < 4 || fields[0] != pid)
            continue;
        Call call {fields[1], fields[2], fields[3], {}, {}};
        if (call.call.startsWith("rename") || call.call == "linkat")
            call.target = fields.value(4);
        else
            call.kind = fields.value(4);
        watched.calls.append(call);
    }
    return watched;
}

bool isFlush(const Call &call)
{
    return call.call == "fsync" || call.call == "fdatasync";
}

bool isRemoval(const Call &call)
{
    return (call.call == "unlinkat" || call.call == "unlink") && call.kind == "file";
}

// Whether the file of identity reached the disk between the calls first and last (both
// left out): flushed itself, or its whole file system was.
bool flushedBetween(const QList<Call> &calls, const QByteArray &identity, qsizetype first,
                    qsizetype last)
{
    const QByteArray device = identity.split(':').value(0);
    for (qsizetype i = first + 1; i < last; ++i) {
        const Call &call = calls[i];
        if ((isFlush(call) && call.identity == identity) ||
            (call.call == "syncfs" && call.identity.split(':').value(0) == device) ||
            call.call == "sync")
            return true;
    }
    return false;
}

// The last call before `before` that put a file at path by a rename; -1 if none.
qsizetype lastRenameOnto(const QList<Call> &calls, const QByteArray &path, qsizetype before)
{
    for (qsizetype i = before - 1; i >= 0; --i)
        if (calls[i].call.startsWith("rename") && calls[i].target == path)
            return i;
    return -1;
}

// What failed, and the whole log to see why.
QByteArray failed(const QByteArray &what, const QString &log)
{
    return what + ':' + log.toUtf8();
}

QString describe(const QList<Call> &calls)
{
    QString text;
    for (const Call &call : calls)
        text += QStringLiteral("\n  %1 %2 %3 %4")
                    .arg(QString::fromUtf8(call.call), QString::fromUtf8(call.identity),
                         QFile::decodeName(call.path),
                         QFile::decodeName(call.target.isEmpty() ? call.kind : call.target));
    return text;
}

} // namespace

class TestDurability : public QObject {
    Q_OBJECT
private slots:
    void removalComesAfterTheFlush();
    void settingsFlushedBeforeTheRename_data();
    void settingsFlushedBeforeTheRename();
};

void TestDurability::removalComesAfterTheFlush()
{
    QTemporaryDir root;
    const QByteArray folder = realPath(QFile::encodeName(root.path()));
    const QByteArrayList sources {"a.mpc", "b.mpc", "c.mpc"};
    QMap<QByteArray, QByteArray> sourceIdentity;
    for (const QByteArray &name : sources) {
        QVERIFY(writeFile(folder + '/' + name, makeMpc(1.0, 300.0 + 50.0 * sourceIdentity.size())));
        sourceIdentity[name] = identityOf(folder + '/' + name);
    }

    const Watched run =
        runWatched({QStringLiteral("convert"), mpcdec(), QFile::decodeName(folder)});
    QVERIFY2(run.exitCode == 0, run.output.constData());
    // The removals come in the folder's own order (tmpfs lists the newest name first, ext4
    // by hash).
    QByteArrayList told = run.output.split('\n');
    QCOMPARE(told.value(0), QByteArray("converted 3"));
    std::sort(told.begin() + 1, told.end());
    QCOMPARE(
        told,
        (QByteArrayList {"converted 3", "", "removed a.mpc", "removed b.mpc", "removed c.mpc"}));
    const QString log = describe(run.calls);
    QVERIFY2(!run.calls.isEmpty(), "nothing logged: the watch library was not loaded");

    qsizetype firstRemoval = -1;
    for (qsizetype i = 0; i < run.calls.size() && firstRemoval < 0; ++i)
        if (isRemoval(run.calls[i]) && run.calls[i].path.endsWith(".mpc"))
            firstRemoval = i;
    QVERIFY2(firstRemoval >= 0, failed("no source was removed", log).constData());
    qsizetype question = -1;
    for (qsizetype i = 0; i < run.calls.size() && question < 0; ++i)
        if (run.calls[i].path.endsWith("/the-question-shows"))
            question = i;
    QVERIFY2(question >= 0 && question < firstRemoval,
             failed("the question's mark is missing", log).constData());

    qsizetype lastPlaced = -1;
    for (const QByteArray &name : sources) {
        QVERIFY2(!exists(folder + '/' + name), name.constData());
        // Its removal took the very file that was converted.
        bool removed = false;
        for (const Call &call : run.calls)
            removed = removed ||
                (isRemoval(call) && call.path == folder + '/' + name &&
                 call.identity == sourceIdentity[name]);
        QVERIFY2(removed, failed(name + " was not removed by name", log).constData());

        const QByteArray wav = folder + '/' + name.chopped(3) + "wav";
        const qsizetype placed = lastRenameOnto(run.calls, wav, firstRemoval);
        QVERIFY2(placed >= 0,
                 failed(wav + " was not put in place before the removals", log).constData());
        QCOMPARE(identityOf(wav),
                 run.calls[placed].identity); // the file relied on is the one there
        // Flushed during the run, as it took its name: before the question, so that little
        // is left to do after Yes.
        QVERIFY2(flushedBetween(run.calls, run.calls[placed].identity, placed, question),
                 failed(wav + " was not flushed before the question", log).constData());
        lastPlaced = std::max(lastPlaced, placed);
    }
    // The folder that names the WAVs, after the last one took its name.
    QVERIFY2(flushedBetween(run.calls, identityOf(folder), lastPlaced, firstRemoval),
             failed("the folder was not flushed between the last WAV and the first removal", log)
                 .constData());
}

void TestDurability::settingsFlushedBeforeTheRename_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("more"); // the driver's arguments after the program's path
    QTest::addColumn<QByteArray>("before"); // empty: no file
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("the default file, made at start-up")
        << QStringLiteral("create") << QStringList() << QByteArray()
        << QByteArray("[SETTINGS]\r\nMPC=");
    QTest::newRow("a decoder stored over the old one")
        << QStringLiteral("store") << QStringList {QStringLiteral("/usr/bin/mpcdec")}
        << QByteArray("[OTHER]\r\nX=1\r\n[SETTINGS]\r\nMPC=/old/mpcdec\r\n")
        << QByteArray("[OTHER]\r\nX=1\r\n[SETTINGS]\r\nMPC=/usr/bin/mpcdec\r\n");
}

void TestDurability::settingsFlushedBeforeTheRename()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, more);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    ProgramFolder program;
    const QByteArray folder = realPath(QFile::encodeName(program.dir.path()));
    const QByteArray settings = folder + "/Quendro.ini";
    if (!before.isEmpty())
        QVERIFY(writeFile(settings, before));

    const QStringList arguments = QStringList {mode, QFile::decodeName(folder + "/Quendro")} + more;
    const Watched write = runWatched(arguments);
    QVERIFY2(write.exitCode == 0, write.output.constData());
    QCOMPARE(readFile(settings), after);
    const QString log = describe(write.calls);

    const qsizetype renamed = lastRenameOnto(write.calls, settings, write.calls.size());
    QVERIFY2(renamed >= 0,
             failed("the new file was not renamed onto Quendro.ini", log).constData());
    const QByteArray newFile = write.calls[renamed].identity;
    QCOMPARE(identityOf(settings), newFile);
    QVERIFY2(flushedBetween(write.calls, newFile, -1, renamed),
             failed("the new settings file was not flushed before its rename", log).constData());
    QVERIFY2(flushedBetween(write.calls, identityOf(folder), renamed, write.calls.size()),
             failed("the folder was not flushed after the rename", log).constData());
}

QTEST_GUILESS_MAIN(TestDurability)
#include "tst_durability.moc"
