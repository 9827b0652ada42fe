// Faults during a batch, through the engine: a misbehaving decoder (the one table of decoder
// faults), a full disk, a read-only folder, files that change under the run. After each, no
// source without a whole WAV is gone, the removed sources are exactly the converted ones,
// and the report says why the others were not converted.
#include "convert/removal.h"
#include "support/batchrun.h"
#include "support/mounts.h"

#include <QTest>
#include <QTimer>

#include <csignal>

using namespace Fixtures;

class TestFaults : public QObject {
    Q_OBJECT
private slots:
    void decoderMisbehavesOnOneFile_data();
    void decoderMisbehavesOnOneFile();
    void decoderChangesBetweenFiles_data();
    void decoderChangesBetweenFiles();
    void diskFillsUp();
    void folderReadOnly();
    void folderOnAnOverlay();
    void folderChangesDuringRun_data();
    void folderChangesDuringRun();
    void wavNameTakenByFolder_data();
    void wavNameTakenByFolder();
    void sourcesCannotBeRemoved();
    void hungDecoderStopped_data();
    void hungDecoderStopped();
};

namespace {

// Nothing of the decoder's private output is left in the folder.
bool noPrivateFolderLeft(const BatchRun &batch)
{
    for (const QByteArray &name : entryNames(batch.folder))
        if (name.startsWith(".quendro-"))
            return false;
    return true;
}

QByteArray quoted(const QString &path)
{
    return '\'' + QFile::encodeName(path) + '\'';
}

QString strerrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

void TestFaults::decoderMisbehavesOnOneFile_data()
{
    QTest::addColumn<QByteArray>("onB"); // shell text run instead of decoding b.mpc
    QTest::addColumn<QByteArray>("everyTime"); // shell text run before every decoding
    QTest::addColumn<QString>("reason"); // empty: b.mpc is converted like the others
    QTest::addColumn<bool>("olderWav"); // b.wav is there before the run, written long ago

    const QByteArray real = quoted(mpcdec());
    const QString kept = QStringLiteral("; an older WAV of that name was kept");
    QTest::newRow("exit status 1, no WAV")
        << QByteArray("exit 1") << QByteArray()
        << QStringLiteral("the decoder failed (exit status 1)") << false;
    QTest::newRow("exit 0 without writing") << QByteArray("exit 0") << QByteArray()
                                            << QStringLiteral("the decoder wrote no WAV") << false;
    // An older WAV the decoder did not write is no proof of a decoding.
    QTest::newRow("exit 0 without writing, an older WAV there")
        << QByteArray("exit 0") << QByteArray() << QStringLiteral("the decoder wrote no WAV") + kept
        << true;
    QTest::newRow("crashes half-way")
        << real + " \"$1\" \"$2\"; truncate -s 40000 \"$2\"; kill -SEGV $$" << QByteArray()
        << QStringLiteral("the decoder crashed (signal 11)") << false;
    QTest::newRow("crashes half-way, an older WAV there")
        << real + " \"$1\" \"$2\"; truncate -s 40000 \"$2\"; kill -SEGV $$" << QByteArray()
        << QStringLiteral("the decoder crashed (signal 11)") + kept << true;
    QTest::newRow("killed after a whole WAV")
        << real + " \"$1\" \"$2\"; kill -TERM $$" << QByteArray()
        << QStringLiteral("the decoder was stopped (signal 15)") << false;
    QTest::newRow("cut-off WAV, exit 0")
        << real + " \"$1\" \"$2\"; truncate -s 100000 \"$2\"; exit 0" << QByteArray()
        << QStringLiteral("the WAV was incomplete") << false;
    QTest::newRow("cut-off WAV, exit 0, an older WAV there")
        << real + " \"$1\" \"$2\"; truncate -s 100000 \"$2\"; exit 0" << QByteArray()
        << QStringLiteral("the WAV was incomplete") + kept << true;
    QTest::newRow("header announces 4 GB, exit 0")
        << QByteArray("printf 'RIFF\\377\\377\\377\\377WAVEdata\\360\\377\\377\\377' > \"$2\"; "
                      "head -c 1000 /dev/zero >> \"$2\"; exit 0")
        << QByteArray() << QStringLiteral("the WAV was incomplete") << false;
    // What the decoder writes for a recording whose samples pass 4 GiB: its header's sizes
    // wrap and announce less than follows. A sparse file of that size (checked first).
    QTest::newRow("WAV over 4 GiB, exit 0")
        << real + " \"$1\" \"$2\"; truncate -s 4294967304 \"$2\"; exit 0" << QByteArray()
        << QStringLiteral("its WAV is larger than the WAV format allows (4 GB)") << false;
    QTest::newRow("WAV over 4 GiB, exit 0, an older WAV there")
        << real + " \"$1\" \"$2\"; truncate -s 4294967304 \"$2\"; exit 0" << QByteArray()
        << QStringLiteral("its WAV is larger than the WAV format allows (4 GB)") + kept << true;
    // The same rule at a size a test can write: after the samples the header announces,
    // more samples, no chunk.
    QTest::newRow("WAV holding more than its header announces, exit 0")
        << real + " \"$1\" \"$2\"; head -c 1000 /dev/zero >> \"$2\"; exit 0" << QByteArray()
        << QStringLiteral("its WAV holds more than its header states") << false;
    // A whole WAV of the right audio, but another name of a file outside the folder: placed,
    // it would make b.wav and that file one, and whatever changes one changes the other.
    QTest::newRow("output a hard link to a file outside the folder, exit 0")
        << real +
            " \"$1\" \"$(dirname \"$0\")/outside.wav\"; ln \"$(dirname \"$0\")/outside.wav\" "
            "\"$2\"; exit 0"
        << QByteArray() << QStringLiteral("the decoder's output is a link to another file")
        << false;
    // A symbolic link is not followed: renamed into place, b.wav would be a link out of
    // the folder, its audio the outside file's.
    QTest::newRow("output a symbolic link to a whole WAV outside the folder, exit 0") << real +
            " \"$1\" \"$(dirname \"$0\")/outside.wav\"; ln -s \"$(dirname \"$0\")/outside.wav\" "
            "\"$2\"; exit 0" << QByteArray() << QStringLiteral("the decoder wrote no WAV")
                                                                                      << false;
    // An older WAV is said to be kept only while it is there as it was.
    QTest::newRow("removes the older WAV, exit 1")
        << QByteArray("rm -f \"${SRC%.mpc}.wav\"; exit 1") << QByteArray()
        << QStringLiteral("the decoder failed (exit status 1)") << true;
    QTest::newRow("rewrites the older WAV, exit 1")
        << QByteArray("echo 'not the older WAV' > \"${SRC%.mpc}.wav\"; exit 1") << QByteArray()
        << QStringLiteral("the decoder failed (exit status 1)") << true;
    QTest::newRow("text instead of a WAV, exit 0")
        << QByteArray("echo 'decoded fine' > \"$2\"; exit 0") << QByteArray()
        << QStringLiteral("the WAV was incomplete") << false;
    QTest::newRow("empty WAV, exit 0") << QByteArray(": > \"$2\"; exit 0") << QByteArray()
                                       << QStringLiteral("the WAV was incomplete") << false;
    QTest::newRow("a folder instead of a WAV, exit 0")
        << QByteArray("mkdir \"$2\"; exit 0") << QByteArray()
        << QStringLiteral("the decoder wrote no WAV") << false;
    // Opened for reading as it stands, it would hold the run until a writer came.
    QTest::newRow("a FIFO instead of a WAV, exit 0")
        << QByteArray("mkfifo \"$2\"; exit 0") << QByteArray()
        << QStringLiteral("the decoder wrote no WAV") << false;
    QTest::newRow("exit status 255 after a whole WAV")
        << real + " \"$1\" \"$2\"; exit 255" << QByteArray()
        << QStringLiteral("the decoder failed (exit status 255)") << false;
    // Its output goes nowhere, so no pipe fills up and stalls it.
    QTest::newRow("floods its output and error")
        << QByteArray() << QByteArray("head -c 30000000 /dev/zero; head -c 30000000 /dev/zero >&2")
        << QString() << false;
}

void TestFaults::decoderMisbehavesOnOneFile()
{
    QFETCH(QByteArray, onB);
    QFETCH(QByteArray, everyTime);
    QFETCH(QString, reason);
    QFETCH(bool, olderWav);
    const QString kept = QStringLiteral("; an older WAV of that name was kept");

    BatchRun batch;
    if (reason.contains(QStringLiteral("(4 GB)"))) {
        const QByteArray probe = batch.path("probe");
        const bool sparse = writeFile(probe, "x") && makeSparse(probe, 4294967304);
        ::unlink(probe.constData());
        if (!sparse)
            QSKIP("this file system cannot hold a sparse file of over 4 GiB");
    }
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    const QByteArray older = makeWav(0.05);
    if (olderWav) {
        writeFile(batch.wavOf("b.mpc"), older);
        const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ::utimensat(AT_FDCWD, batch.wavOf("b.mpc").constData(), past, 0);
    }
    QByteArray prelude = everyTime + '\n';
    if (!onB.isEmpty())
        prelude += "case \"$SRC\" in */b.mpc) " + onB + " ;; esac";
    batch.useWrapper(prelude);

    batch.run();

    const bool bFails = !reason.isEmpty();
    QCOMPARE(batch.report.convertedCount(), bFails ? 2 : 3);
    QCOMPARE(batch.failures(),
             bFails ? QStringList {QStringLiteral("b.mpc: ") + reason} : QStringList());
    QCOMPARE(batch.observer.count, 3);
    QCOMPARE(batch.observer.done, 3);
    QVERIFY(batch.removal.failure.ok());
    for (const char *name : {"a.mpc", "c.mpc"}) {
        QVERIFY2(!exists(batch.path(name)), name);
        QVERIFY2(batch.hasRightWav(name), name);
    }
    QCOMPARE(batch.sourceKept("b.mpc"), bFails);
    // A failed file leaves nothing under its WAV name; an older WAV there stays as it was.
    const QByteArray bWav = batch.wavOf("b.mpc");
    if (!bFails)
        QVERIFY(batch.hasRightWav("b.mpc"));
    else if (reason.endsWith(kept))
        QCOMPARE(readFile(bWav), older);
    else if (!olderWav)
        QVERIFY(!exists(bWav));
    else
        QVERIFY(readFile(bWav) != decodeByHand(batch.originals.value("b.mpc")));
    QVERIFY(noPrivateFolderLeft(batch));
}

void TestFaults::decoderChangesBetweenFiles_data()
{
    QTest::addColumn<QByteArray>("change"); // run once, after the first file; $0 is the decoder
    QTest::addColumn<int>("error");

    QTest::newRow("deleted") << QByteArray("rm -f \"$0\"") << ENOENT;
    QTest::newRow("made non-executable") << QByteArray("chmod a-x \"$0\"") << EACCES;
    QTest::newRow("replaced by a folder") << QByteArray("rm -f \"$0\"; mkdir \"$0\"") << EACCES;
}

void TestFaults::decoderChangesBetweenFiles()
{
    QFETCH(QByteArray, change);
    QFETCH(int, error);

    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    batch.useWrapper(QByteArray(), change);
    const QList<QByteArray> order = batch.listed();

    batch.run();

    // Each failed start is told before the next source, and the run goes on to the end.
    QCOMPARE(batch.observer.events,
             (QByteArrayList {"started 3", "done 1", "start failed " + order[1], "done 2",
                              "start failed " + order[2], "done 3"}));
    QCOMPARE(batch.report.convertedCount(), 1);
    const QString because = QStringLiteral(": could not start (%1)").arg(strerrorText(error));
    QCOMPARE(batch.failures(),
             (QStringList {QString::fromLatin1(order[1]) + because,
                           QString::fromLatin1(order[2]) + because}));
    QVERIFY(!exists(batch.path(order[0])));
    QVERIFY(batch.hasRightWav(order[0]));
    QVERIFY(batch.sourceKept(order[1]));
    QVERIFY(batch.sourceKept(order[2]));
}

void TestFaults::diskFillsUp()
{
    BatchRun batch;
    FolderCondition disk;
    // Room for the sources and one 1-second WAV (176 KB), not for a second one.
    if (const QString why = disk.mountTmpfs(batch.folder, "300k"); !why.isEmpty())
        QSKIP(qPrintable(why));
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    const QList<QByteArray> order = batch.listed();

    batch.run();

    // The decoder says all went well (exit status 0) each time; the reason names the disk.
    QCOMPARE(batch.report.convertedCount(), 1);
    const QStringList failures = batch.failures();
    const QString full = QStringLiteral(" (%1)").arg(strerrorText(ENOSPC));
    QCOMPARE(failures.size(), 2);
    QCOMPARE(failures[0],
             QString::fromLatin1(order[1]) + QStringLiteral(": the WAV was incomplete") + full);
    QVERIFY2(
        failures[1] ==
                QString::fromLatin1(order[2]) + QStringLiteral(": the WAV was incomplete") + full ||
            failures[1] ==
                QString::fromLatin1(order[2]) + QStringLiteral(": the decoder wrote no WAV") + full,
        qPrintable(failures[1]));
    // The cut-off output went with its private folder, and gave its room back.
    QVERIFY(!exists(batch.wavOf(order[1])));
    QVERIFY(!exists(batch.wavOf(order[2])));
    QVERIFY(noPrivateFolderLeft(batch));
    QVERIFY(!exists(batch.path(order[0])));
    QVERIFY(batch.hasRightWav(order[0]));
    QVERIFY(batch.sourceKept(order[1]));
    QVERIFY(batch.sourceKept(order[2]));
    QVERIFY(batch.removal.failure.ok());
}

void TestFaults::folderReadOnly()
{
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc"})
        batch.addSource(name);
    FolderCondition readOnly;
    if (const QString why = readOnly.makeReadOnly(batch.folder); !why.isEmpty())
        QSKIP(qPrintable(why));

    batch.run();

    // No private folder can be made there, so the decoder is never run.
    const QString because = QStringLiteral(": could not write in the folder (%1)")
                                .arg(strerrorText(isRoot() ? EROFS : EACCES));
    QCOMPARE(batch.report.convertedCount(), 0);
    QCOMPARE(batch.failures(),
             (QStringList {QString::fromLatin1(batch.listed()[0]) + because,
                           QString::fromLatin1(batch.listed()[1]) + because}));
    // Nothing was converted, so there is nothing to remove and nothing to fail on.
    QVERIFY(batch.removal.failure.ok());
    QVERIFY(batch.removal.removed.isEmpty());
    for (const char *name : {"a.mpc", "b.mpc"}) {
        QVERIFY(batch.sourceKept(name));
        QVERIFY(!exists(batch.wavOf(name)));
    }
}

void TestFaults::folderOnAnOverlay()
{
    // The sources and an older b.wav on one file system, what the run writes on another:
    // the folder and its files report different devices.
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    const QByteArray older = makeWav(0.05);
    writeFile(batch.wavOf("b.mpc"), older);
    const QByteArray upper = QFile::encodeName(batch.root.filePath(QStringLiteral("upper")));
    QVERIFY(::mkdir(upper.constData(), 0755) == 0);
    FolderCondition overlay;
    if (const QString why = overlay.mountOverlay(batch.folder, upper); !why.isEmpty())
        QSKIP(qPrintable(why));
    struct stat folder, source;
    QVERIFY(::stat(batch.folder.constData(), &folder) == 0);
    QVERIFY(::stat(batch.path("a.mpc").constData(), &source) == 0);
    if (folder.st_dev == source.st_dev)
        QSKIP("this system's overlay gives its files the folder's device");

    batch.run();

    // Nothing refuses the folder: each WAV is compared with itself, not with the folder.
    QCOMPARE(batch.failures(), QStringList());
    QCOMPARE(summaryText(batch.report), QStringLiteral("3 wav file(s) created."));
    QVERIFY(batch.removal.failure.ok());
    QVERIFY(batch.removal.kept.isEmpty());
    QCOMPARE(batch.removal.removed.size(), 3);
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"}) {
        QVERIFY2(!exists(batch.path(name)), name);
        QVERIFY2(batch.hasRightWav(name), name);
    }
    QVERIFY(noPrivateFolderLeft(batch));
}

void TestFaults::folderChangesDuringRun_data()
{
    // Run once, after the first file is decoded; $1 is its source.
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<bool>("firstConverted");
    QTest::addColumn<QString>("firstReason");
    QTest::addColumn<QByteArrayList>("leftInFolder"); // besides what the run leaves

    const QByteArray others =
        "for f in \"$(dirname \"$SRC\")\"/*.mpc; do [ \"$f\" = \"$SRC\" ] || ";
    QTest::newRow("the other sources deleted")
        << others + "rm -f \"$f\"; done" << true << QString() << QByteArrayList();
    QTest::newRow("the other sources renamed")
        << others + "mv \"$f\" \"$f.moved\"; done" << true << QString() << QByteArrayList {"moved"};
    // The first source is checked again after its decoder ends, and is gone by then.
    QTest::newRow("the whole folder removed")
        << QByteArray("rm -rf \"$(dirname \"$SRC\")\"") << false
        << QStringLiteral("changed while it was converted") << QByteArrayList();
}

void TestFaults::folderChangesDuringRun()
{
    QFETCH(QByteArray, change);
    QFETCH(bool, firstConverted);
    QFETCH(QString, firstReason);
    QFETCH(QByteArrayList, leftInFolder);

    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    const QByteArray marker = quoted(batch.program.dir.filePath(QStringLiteral("changed")));
    batch.useWrapper(QByteArray(),
                     "[ -e " + marker + " ] || { touch " + marker + "; " + change + "; }");
    const QList<QByteArray> order = batch.listed();

    batch.run();

    QCOMPARE(batch.report.convertedCount(), firstConverted ? 1 : 0);
    QStringList expected;
    if (!firstConverted)
        expected.append(QString::fromLatin1(order[0]) + QStringLiteral(": ") + firstReason);
    // A source that is gone is not read.
    for (int i = 1; i < 3; ++i)
        expected.append(QString::fromLatin1(order[i]) +
                        QStringLiteral(": could not be read (No such file or directory)"));
    QCOMPARE(batch.failures(), expected);
    QVERIFY(batch.removal.failure.ok());
    if (firstConverted) {
        QVERIFY(!exists(batch.path(order[0])));
        QVERIFY(batch.hasRightWav(order[0]));
    }
    for (const QByteArray &suffix : leftInFolder)
        for (int i = 1; i < 3; ++i)
            QCOMPARE(readFile(batch.path(order[i] + '.' + suffix)),
                     batch.originals.value(order[i]));
}

void TestFaults::wavNameTakenByFolder_data()
{
    QTest::addColumn<bool>("whileDecoded"); // the folder is made while b decodes
    QTest::newRow("there before the run") << false;
    QTest::newRow("made while b is decoded") << true;
}

void TestFaults::wavNameTakenByFolder()
{
    QFETCH(bool, whileDecoded);
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc"})
        batch.addSource(name);
    if (whileDecoded)
        batch.useWrapper("case \"$SRC\" in */b.mpc) mkdir \"${SRC%.mpc}.wav\" ;; esac");
    else
        QVERIFY(::mkdir(batch.wavOf("b.mpc").constData(), 0755) == 0);

    batch.run();

    QCOMPARE(batch.report.convertedCount(), 1);
    QCOMPARE(batch.failures(),
             QStringList {QStringLiteral("b.mpc: its WAV name is taken by a folder")});
    QVERIFY(!exists(batch.path("a.mpc")));
    QVERIFY(batch.hasRightWav("a.mpc"));
    QVERIFY(batch.sourceKept("b.mpc"));
    struct stat info;
    QVERIFY(::stat(batch.wavOf("b.mpc").constData(), &info) == 0 && S_ISDIR(info.st_mode));
}

void TestFaults::sourcesCannotBeRemoved()
{
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    FolderCondition condition;
    const QByteArray first = batch.listed()[0];

    batch.run(false);
    // The first source cannot be removed any more between the conversion and the removal.
    if (const QString why = condition.makeUnremovable(batch.path(first)); !why.isEmpty())
        QSKIP(qPrintable(why));
    batch.removal = batch.converter.removeConverted(batch.report);
    condition.undo();

    QCOMPARE(batch.report.convertedCount(), 3);
    // The first removal fails and ends the removals.
    const int error = FolderCondition::unremovableError();
    QCOMPARE(batch.removal.failedName, first);
    QCOMPARE(batch.removal.failure.code(), error);
    QVERIFY(batch.removal.removed.isEmpty());
    QVERIFY(batch.removal.kept.isEmpty());
    QCOMPARE(removalErrorText(batch.folder, batch.removal),
             QStringLiteral("Could not remove \"%1\": %2.")
                 .arg(QFile::decodeName(batch.path(first)), strerrorText(error)));
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"}) {
        QVERIFY(batch.sourceKept(name));
        QVERIFY(batch.hasRightWav(name));
    }
}

void TestFaults::hungDecoderStopped_data()
{
    // The decoder hangs on the second source the folder lists (tmpfs lists the newest name
    // first, ext4 by hash), so that one was placed before it.
    QTest::addColumn<bool>("wavBefore"); // its WAV is there before the run
    QTest::addColumn<bool>("writes"); // the hanging decoder starts writing its WAV

    QTest::newRow("its unfinished output is removed") << false << true;
    QTest::newRow("an older WAV is kept while it writes") << true << true;
    QTest::newRow("an older WAV is kept while it hangs") << true << false;
}

void TestFaults::hungDecoderStopped()
{
    QFETCH(bool, wavBefore);
    QFETCH(bool, writes);

    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    const QList<QByteArray> order = batch.listed();
    QCOMPARE(order.size(), 3);
    const QByteArray &first = order[0];
    const QByteArray &hung = order[1];
    const QByteArray older = makeWav(0.1);
    if (wavBefore)
        writeFile(batch.wavOf(hung), older);
    const QString pidFile = batch.program.dir.filePath(QStringLiteral("sleeper"));
    // On the hung one: perhaps a start of a WAV, then a child that sleeps, and a wait for it.
    const QByteArray hang = QByteArray(writes ? "head -c 5000 /dev/zero > \"$2\"; " : "") +
        "sleep 1000 & echo $! > " + quoted(pidFile) + "; wait; exit 0";
    const QString started = batch.program.dir.filePath(QStringLiteral("started"));
    batch.useWrapper("echo \"$SRC\" >> " + quoted(started) + "\ncase \"$SRC\" in */" + hung + ") " +
                     hang + " ;; esac");

    // The way out: stopping the run (what closing the window does) while it waits.
    QTimer stopper;
    QObject::connect(&stopper, &QTimer::timeout, &stopper, [&] {
        if (QFile::exists(pidFile) && !readFile(QFile::encodeName(pidFile)).isEmpty())
            batch.stop.request_stop();
    });
    stopper.start(10);
    batch.run();
    stopper.stop();

    QVERIFY(!batch.converter.isRunning());
    QVERIFY(batch.report.aborted);
    // Nothing is removed.
    QVERIFY(batch.removal.removed.isEmpty());
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        QVERIFY(batch.sourceKept(name));
    const QByteArray hungWav = batch.wavOf(hung);
    if (wavBefore)
        QCOMPARE(readFile(hungWav), older);
    else
        QVERIFY(!exists(hungWav));
    QVERIFY(noPrivateFolderLeft(batch));
    // The decoder's own child is stopped with it.
    const QByteArray sleeper = readFile(QFile::encodeName(pidFile)).trimmed();
    QTRY_VERIFY_WITH_TIMEOUT(
        !QFile::exists(QStringLiteral("/proc/%1/cmdline").arg(QString::fromLatin1(sleeper))) ||
            readFile("/proc/" + sleeper + "/cmdline").isEmpty(),
        5000);
    // No decoder starts after the stop.
    QCOMPARE(readFile(QFile::encodeName(started)),
             batch.path(first) + '\n' + batch.path(hung) + '\n');

    // The stopped run's report removes nothing, by whichever way it comes back: the first
    // WAV was placed, but the run is not done.
    QVERIFY(batch.hasRightWav(first));
    {
        const FileDescriptor dir(::open(batch.folder.constData(), O_RDONLY | O_DIRECTORY));
        WriteWatch watch;
        QVERIFY(::removeConverted(dir.get(), batch.report, watch, &syncToDisk, std::stop_token())
                    .removed.isEmpty());
        BatchReport notStopped = batch.report;
        notStopped.aborted = false;
        QVERIFY(batch.converter.removeConverted(notStopped).removed.isEmpty());
        QVERIFY(batch.sourceKept(first));
    }

    // The same engine runs again afterwards: the stop was for that run only.
    batch.useDecoder(mpcdec());
    batch.run();
    QCOMPARE(batch.report.convertedCount(), 3);
    QCOMPARE(batch.removal.removed.size(), 3);
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
