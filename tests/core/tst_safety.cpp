// Nothing lost, nothing touched outside: the real decoder on real files, with links,
// damaged sources, special files, changes while the removal question shows, a folder link
// pointed elsewhere, and two runs on one folder (the private folder: tst_privatefolder).
#include "convert/batchjob.h"
#include "support/batchrun.h"
#include "support/mounts.h"
#include "support/processes.h"

#include <QProcess>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Fixtures;

class TestSafety : public QObject {
    Q_OBJECT
private slots:
    void linksAtTheWavName_data();
    void linksAtTheWavName();
    void olderWavAndDamagedSource();
    void specialSources_data();
    void specialSources();
    void changesWhileTheQuestionShows_data();
    void changesWhileTheQuestionShows();
    void wavNameALinkOfAnEarlierSource_data();
    void wavNameALinkOfAnEarlierSource();
    void namesOfOneFile_data();
    void namesOfOneFile();
    void repointedFolderLink_data();
    void repointedFolderLink();
    void sourceRepointedWhileDecoded_data();
    void sourceRepointedWhileDecoded();
    void twoRunsOnOneFolder();
    void flushBeforeRemoval_data();
    void flushBeforeRemoval();
    void flushLeavesTheEventLoopRunning();
    void flushFailureNamesItsSource();
    void wavReplacedDuringTheFlush();
    void changedBetweenCheckAndUse_data();
    void changedBetweenCheckAndUse();
    void writtenAsItsWavTakesItsName_data();
    void writtenAsItsWavTakesItsName();
    void wavNameALinkOfALaterSource_data();
    void wavNameALinkOfALaterSource();
    void timesThatStandStill_data();
    void timesThatStandStill();
    void writerReactingToNewWavs();
    void fifoSwappedInBeforeItIsOpened_data();
    void fifoSwappedInBeforeItIsOpened();
    void descriptorsCloseOnExec();
};

// openat, renameat and unlinkat are wrapped here, so that a test can do what another process
// could do in the moment between a check of the run and the call that acts on what it
// checked.
namespace Between {
// Run once, right before the engine's next openat, renameat or unlinkat of that name in the
// folder (or right after that renameat).
QByteArray openName, renameName, unlinkName;
std::function<void()> beforeOpen, beforeRename, afterRename, beforeUnlink;
// The folder and name the renameat that runs beforeRename moves from.
int renamedFromFd = -1;
QByteArray renamedFrom;
// inotify_add_watch fails as when the limit of watches is reached.
bool noWatch = false;
} // namespace Between

extern "C" int inotify_add_watch(int fd, const char *path, uint32_t mask) noexcept
{
    using Real = int (*)(int, const char *, uint32_t);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "inotify_add_watch"));
    if (Between::noWatch) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, path, mask);
}

extern "C" int unlinkat(int dirFd, const char *name, int flags) noexcept
{
    using Real = int (*)(int, const char *, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "unlinkat"));
    if (Between::beforeUnlink && Between::unlinkName == name)
        std::exchange(Between::beforeUnlink, nullptr)();
    return real(dirFd, name, flags);
}

extern "C" int openat(int dirFd, const char *name, int flags, ...) noexcept
{
    using Real = int (*)(int, const char *, int, ...);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "openat"));
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (Between::beforeOpen && Between::openName == name)
        std::exchange(Between::beforeOpen, nullptr)();
    return real(dirFd, name, flags, mode);
}

extern "C" int renameat(int fromFd, const char *from, int toFd, const char *to) noexcept
{
    using Real = int (*)(int, const char *, int, const char *);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat"));
    const bool named = Between::renameName == to;
    if (Between::beforeRename && named) {
        Between::renamedFromFd = fromFd;
        Between::renamedFrom = from;
        std::exchange(Between::beforeRename, nullptr)();
    }
    const int result = real(fromFd, from, toFd, to);
    if (Between::afterRename && named)
        std::exchange(Between::afterRename, nullptr)();
    return result;
}

namespace {

bool isRegular(const QByteArray &path)
{
    struct stat info;
    return ::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode);
}

// Nothing of the decoder's private output is left in the folder.
bool noPrivateFolderLeft(const QByteArray &folder)
{
    for (const QByteArray &name : entryNames(folder))
        if (name.startsWith(".quendro-"))
            return false;
    return true;
}

// Runs the engine, stopping it after a few seconds: a run that would wait for ever (a
// decoder blocked on a FIFO) fails the test instead of hanging it.
void runGuarded(BatchRun &batch, bool removeAfter)
{
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &watchdog, [&] { batch.stop.request_stop(); });
    watchdog.start(10000);
    batch.run(removeAfter);
    QVERIFY2(!batch.report.aborted, "the run had to be stopped");
}

// Rewrites one byte of path in place and sets its times back: its size and times as they
// were (a tag editor's "keep the file date", rsync --inplace -t). Its new content.
QByteArray rewriteKeepingSizeAndTimes(const QByteArray &path)
{
    struct stat was;
    QByteArray bytes = readFile(path);
    if (::stat(path.constData(), &was) != 0 || bytes.size() < 2)
        return {};
    const qsizetype at = bytes.size() / 2;
    bytes[at] = char(~bytes[at]);
    const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::pwrite(fd, bytes.constData() + at, 1, at) == 1;
    if (fd >= 0)
        ::close(fd);
    const struct timespec times[2] = {was.st_atim, was.st_mtim};
    if (!written || ::utimensat(AT_FDCWD, path.constData(), times, 0) != 0)
        return {};
    return bytes;
}

// Writes bytes to path through a new file renamed over it: a new file at the old name.
void replaceFile(const QByteArray &path, const QByteArray &bytes)
{
    writeFile(path + ".new", bytes);
    ::rename((path + ".new").constData(), path.constData());
}

} // namespace

namespace {

// What stands at b.wav before the run: a link to document (with precious in it), or to b.mpc.
struct AtTheWavName {
    BatchRun &batch;
    const QByteArray document;
    const QByteArray precious;
    QByteArray bWav() const { return batch.wavOf("b.mpc"); }
};
struct LinkRow {
    std::function<void(const AtTheWavName &)> setUp = {};
    // What becomes of what the link led to outside the folder.
    std::function<void(const AtTheWavName &)> afterwards = {};
};

void documentKept(const AtTheWavName &at)
{
    QCOMPARE(readFile(at.document), at.precious);
}

} // namespace

Q_DECLARE_METATYPE(LinkRow)

void TestSafety::linksAtTheWavName_data()
{
    QTest::addColumn<LinkRow>("row");
    QTest::newRow("symbolic link to a document elsewhere")
        << LinkRow {[](const AtTheWavName &at) {
                        writeFile(at.document, at.precious);
                        QVERIFY(::symlink(at.document.constData(), at.bWav().constData()) == 0);
                    },
                    documentKept};
    QTest::newRow("hard link to a document elsewhere")
        << LinkRow {[](const AtTheWavName &at) {
                        writeFile(at.document, at.precious);
                        QVERIFY(::link(at.document.constData(), at.bWav().constData()) == 0);
                    },
                    documentKept};
    QTest::newRow("dangling link out of the folder")
        << LinkRow {[](const AtTheWavName &at) {
                        QVERIFY(::symlink(at.document.constData(), at.bWav().constData()) == 0);
                    },
                    [](const AtTheWavName &at) {
                        QVERIFY(!exists(at.document)); // nothing was made outside the folder
                    }};
    // A link to a folder is no folder at the WAV name: the rename replaces the link.
    QTest::newRow("symbolic link to a folder elsewhere")
        << LinkRow {[](const AtTheWavName &at) {
                        QVERIFY(::mkdir(at.document.constData(), 0755) == 0);
                        writeFile(at.document + "/keep", at.precious);
                        QVERIFY(::symlink(at.document.constData(), at.bWav().constData()) == 0);
                    },
                    [](const AtTheWavName &at) {
                        QCOMPARE(entryNames(at.document), QByteArrayList {"keep"});
                        QCOMPARE(readFile(at.document + "/keep"), at.precious);
                    }};
    QTest::newRow("symbolic link to its own source") << LinkRow {
        [](const AtTheWavName &at) { QVERIFY(::symlink("b.mpc", at.bWav().constData()) == 0); },
        [](const AtTheWavName &) {
        }};
    QTest::newRow("hard link to its own source") << LinkRow {
        [](const AtTheWavName &at) {
            QVERIFY(::link(at.batch.path("b.mpc").constData(), at.bWav().constData()) == 0);
        },
        [](const AtTheWavName &) {
        }};
}

void TestSafety::linksAtTheWavName()
{
    QFETCH(LinkRow, row);
    BatchRun batch;
    batch.addSource("a.mpc");
    batch.addSource("b.mpc");
    const AtTheWavName at {batch, QFile::encodeName(batch.root.filePath(QStringLiteral("letter"))),
                           "a letter, not a song\n"};
    const QByteArray bWav = at.bWav();
    row.setUp(at);
    if (QTest::currentTestFailed())
        return;

    runGuarded(batch, false);

    // The link was replaced by the WAV; what it led to kept its content.
    QCOMPARE(batch.report.convertedCount(), 2);
    QVERIFY(isRegular(bWav));
    QVERIFY(batch.hasRightWav("b.mpc"));
    QVERIFY(batch.sourceKept("b.mpc"));
    row.afterwards(at);
    if (QTest::currentTestFailed())
        return;

    batch.removal = batch.converter.removeConverted(batch.report);
    QCOMPARE(batch.removal.removed.size(), 2);
    QVERIFY(batch.hasRightWav("b.mpc"));
    QVERIFY(noPrivateFolderLeft(batch.folder));
}

void TestSafety::olderWavAndDamagedSource()
{
    BatchRun batch;
    batch.addSource("Song.mpc", 2.0);
    QVERIFY(runQuietly(
        mpcdec(),
        {QFile::decodeName(batch.path("Song.mpc")), QFile::decodeName(batch.wavOf("Song.mpc"))}));
    const QByteArray good = readFile(batch.wavOf("Song.mpc"));
    QVERIFY(good.size() > 300000);
    // The source is damaged since: the decoder fails half-way and exits 255.
    batch.addSourceBytes("Song.mpc", batch.originals.value("Song.mpc").first(8000));

    runGuarded(batch, true);

    QCOMPARE(batch.failures(),
             QStringList {QStringLiteral("Song.mpc: the decoder failed (exit status 255); an older "
                                         "WAV of that name was kept")});
    QCOMPARE(readFile(batch.wavOf("Song.mpc")), good);
    QVERIFY(batch.sourceKept("Song.mpc"));
    QVERIFY(noPrivateFolderLeft(batch.folder));
}

namespace {

// What a row puts at x.mpc (and elsewhere, out of the folder, when a link leads there).
struct SpecialSource {
    const QByteArray x;
    const QByteArray elsewhere;
    const QByteArray song; // a real source's bytes
};
using SpecialSetUp = std::function<void(const SpecialSource &)>;

} // namespace

Q_DECLARE_METATYPE(SpecialSetUp)

void TestSafety::specialSources_data()
{
    QTest::addColumn<SpecialSetUp>("setUp");
    QTest::addColumn<bool>("converted");
    QTest::newRow("FIFO") << SpecialSetUp([](const SpecialSource &at) {
        QVERIFY(::mkfifo(at.x.constData(), 0644) == 0);
    }) << false;
    QTest::newRow("link to a FIFO") << SpecialSetUp([](const SpecialSource &at) {
        QVERIFY(::mkfifo(at.elsewhere.constData(), 0644) == 0);
        QVERIFY(::symlink(at.elsewhere.constData(), at.x.constData()) == 0);
    }) << false;
    QTest::newRow("socket") << SpecialSetUp([](const SpecialSource &at) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(at.x.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, at.x.constData(), size_t(at.x.size()));
        QVERIFY(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
        ::close(fd);
    }) << false;
    QTest::newRow("link to a device") << SpecialSetUp([](const SpecialSource &at) {
        QVERIFY(::symlink("/dev/zero", at.x.constData()) == 0);
    }) << false;
    QTest::newRow("folder") << SpecialSetUp([](const SpecialSource &at) {
        QVERIFY(::mkdir(at.x.constData(), 0755) == 0);
    }) << false;
    QTest::newRow("link to a folder") << SpecialSetUp([](const SpecialSource &at) {
        QVERIFY(::mkdir(at.elsewhere.constData(), 0755) == 0);
        QVERIFY(::symlink(at.elsewhere.constData(), at.x.constData()) == 0);
    }) << false;
    // A link to a regular file is a source: the removal takes the link, not the file.
    QTest::newRow("link to a regular file elsewhere") << SpecialSetUp([](const SpecialSource &at) {
        writeFile(at.elsewhere, at.song);
        QVERIFY(::symlink(at.elsewhere.constData(), at.x.constData()) == 0);
    }) << true;
}

void TestSafety::specialSources()
{
    QFETCH(SpecialSetUp, setUp);
    QFETCH(bool, converted);
    BatchRun batch;
    batch.addSource("a.mpc");
    const QByteArray x = batch.path("x.mpc");
    const QByteArray elsewhere = QFile::encodeName(batch.root.filePath(QStringLiteral("other")));
    const QByteArray song = makeMpc(1.0, 990.0);
    setUp({x, elsewhere, song});
    if (QTest::currentTestFailed())
        return;
    // Records every source it is given.
    const QByteArray log = QFile::encodeName(batch.program.dir.filePath(QStringLiteral("log")));
    batch.useWrapper("printf '%s\\n' \"$SRC\" >> '" + log + "'");

    runGuarded(batch, true);

    QCOMPARE(batch.report.sources.size(), 2);
    QVERIFY(batch.hasRightWav("a.mpc"));
    QVERIFY(!exists(batch.path("a.mpc")));
    if (converted) {
        QCOMPARE(batch.failures(), QStringList());
        QCOMPARE(readFile(batch.wavOf("x.mpc")), decodeByHand(song));
        QVERIFY(!exists(x)); // the link went
        QCOMPARE(readFile(elsewhere), song); // the file it led to stays
    } else {
        QCOMPARE(batch.failures(), QStringList {QStringLiteral("x.mpc: not a regular file")});
        QVERIFY(!readFile(log).contains("x.mpc")); // never given to the decoder
        QVERIFY(exists(x));
        QVERIFY(!exists(batch.wavOf("x.mpc")));
    }
}

namespace {

// What a row does to b after the conversion, before the removal.
struct QuestionShows {
    BatchRun &batch;
    const QByteArray b;
    const QByteArray bWav;
    const QByteArray newRecording; // a source's bytes other than b's
    const QByteArray otherWav; // a whole WAV other than b's
    QString skip; // why the row cannot be made here
};
using Change = std::function<void(QuestionShows &)>;

// `cp c.wav b.wav`: written in place, the same file, as long as before, still whole; with
// keepTimes, its modification time set back (`cp -p`).
void copyOverWav(QuestionShows &q, bool keepTimes)
{
    struct stat was;
    QVERIFY(::stat(q.bWav.constData(), &was) == 0);
    const QByteArray cWav = readFile(q.batch.wavOf("c.mpc"));
    QCOMPARE(cWav.size(), qsizetype(was.st_size));
    QVERIFY(writeFile(q.bWav, cWav));
    if (keepTimes) {
        const struct timespec times[2] = {was.st_atim, was.st_mtim};
        QVERIFY(::utimensat(AT_FDCWD, q.bWav.constData(), times, 0) == 0);
    }
}

} // namespace

Q_DECLARE_METATYPE(Change)

void TestSafety::changesWhileTheQuestionShows_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("newSource"); // b.mpc holds newRecording afterwards
    QTest::newRow("source replaced by a new recording")
        << Change([](QuestionShows &q) { replaceFile(q.b, q.newRecording); })
        << QStringLiteral("changed since it was converted") << true;
    QTest::newRow("source rewritten in place") << Change([](QuestionShows &q) {
        writeFile(q.b, q.newRecording); // the same file, new content
    }) << QStringLiteral("changed since it was converted")
                                               << true;
    QTest::newRow("WAV deleted") << Change([](QuestionShows &q) { ::unlink(q.bWav.constData()); })
                                 << QStringLiteral("its WAV is gone") << false;
    QTest::newRow("WAV replaced by another whole WAV")
        << Change([](QuestionShows &q) { replaceFile(q.bWav, q.otherWav); })
        << QStringLiteral("its WAV is gone") << false;
    QTest::newRow("WAV replaced by a link to a whole WAV") << Change([](QuestionShows &q) {
        writeFile(q.batch.path("other.wav"), q.otherWav);
        ::unlink(q.bWav.constData());
        QVERIFY(::symlink("other.wav", q.bWav.constData()) == 0);
    }) << QStringLiteral("its WAV is gone") << false;
    QTest::newRow("WAV cut short")
        << Change([](QuestionShows &q) { QVERIFY(::truncate(q.bWav.constData(), 100000) == 0); })
        << QStringLiteral("its WAV is no longer whole") << false;
    QTest::newRow("WAV rewritten in place with another whole WAV")
        << Change([](QuestionShows &q) { copyOverWav(q, false); })
        << QStringLiteral("its WAV was changed since it was converted") << false;
    QTest::newRow("WAV rewritten in place, its times kept")
        << Change([](QuestionShows &q) { copyOverWav(q, true); })
        << QStringLiteral("its WAV was changed since it was converted") << false;
    // `rm b.wav`, then a new file that gets the freed inode number.
    QTest::newRow("WAV deleted, a new whole WAV on its inode number")
        << Change([](QuestionShows &q) {
               struct stat was, now = {};
               QVERIFY(::stat(q.bWav.constData(), &was) == 0);
               ::unlink(q.bWav.constData());
               // ext4 hands the freed number to the next new file in the folder, unless another
               // program takes it first; tmpfs never does.
               QByteArrayList tries;
               for (int i = 0; i < 50; ++i) {
                   tries.append(q.batch.path("new-" + QByteArray::number(i) + ".wav"));
                   writeFile(tries.last(), readFile(q.batch.wavOf("c.mpc")));
                   if (::stat(tries.last().constData(), &now) == 0 && now.st_ino == was.st_ino)
                       break;
               }
               const bool reused = now.st_ino == was.st_ino;
               if (reused)
                   QVERIFY(::rename(tries.takeLast().constData(), q.bWav.constData()) == 0);
               for (const QByteArray &path : tries)
                   ::unlink(path.constData());
               if (!reused)
                   q.skip = QStringLiteral(
                       "this file system does not give a freed inode number to a new file soon");
           })
        << QStringLiteral("its WAV was changed since it was converted") << false;
}

void TestSafety::changesWhileTheQuestionShows()
{
    QFETCH(Change, change);
    QFETCH(QString, reason);
    QFETCH(bool, newSource);
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    runGuarded(batch, false);
    QCOMPARE(batch.report.convertedCount(), 3);

    const QByteArray b = batch.path("b.mpc"), bWav = batch.wavOf("b.mpc");
    const QByteArray newRecording = makeMpc(1.0, 1234.0);
    const QByteArray otherWav = makeWav(0.5);
    QuestionShows shows {batch, b, bWav, newRecording, otherWav, QString()};
    change(shows);
    if (QTest::currentTestFailed())
        return;
    if (!shows.skip.isEmpty())
        QSKIP(qPrintable(shows.skip));

    QList<QByteArray> others;
    for (const SourceReport &source : batch.report.sources)
        if (source.name != "b.mpc")
            others.append(source.name);
    batch.removal = batch.converter.removeConverted(batch.report);

    QCOMPARE(batch.removal.removed, others);
    QCOMPARE(batch.removal.kept.size(), 1);
    QCOMPARE(batch.removal.kept[0].name, QByteArray("b.mpc"));
    QCOMPARE(batch.removal.kept[0].reasonText(), reason);
    QVERIFY(batch.removal.failure.ok());
    QCOMPARE(readFile(b), newSource ? newRecording : batch.originals.value("b.mpc"));
    for (const QByteArray &name : others)
        QVERIFY(batch.hasRightWav(name));
}

void TestSafety::wavNameALinkOfAnEarlierSource_data()
{
    QTest::addColumn<bool>("touched"); // the earlier source is touched before the rename
    // Our rename over that name moves the earlier source's change time: no change of it.
    QTest::newRow("both removed") << false;
    QTest::newRow("touched by another before the rename: kept") << true;
}

void TestSafety::wavNameALinkOfAnEarlierSource()
{
    QFETCH(bool, touched);
    BatchRun batch;
    batch.addSource("a.mpc");
    batch.addSource("b.mpc");
    const QList<QByteArray> order = batch.listed();
    const QByteArray first = batch.path(order[0]);
    // The second source's WAV name is another name of the first source.
    QVERIFY(::link(first.constData(), batch.wavOf(order[1]).constData()) == 0);
    if (touched) {
        // Once the first is placed and stamped (its decoder and the second's run side by
        // side), and before the second's rename.
        const QByteArray placed = QFile::encodeName(batch.root.filePath(QStringLiteral("placed")));
        batch.observer.onDone = [placed](int done) {
            if (done == 1)
                writeFile(placed, "");
        };
        batch.useWrapper("case \"$SRC\" in */" + order[1] + ") while [ ! -e '" + placed +
                         "' ]; do sleep 0.01; done; touch '" + first + "' ;; esac");
    }

    runGuarded(batch, true);

    QCOMPARE(batch.report.convertedCount(), 2);
    QVERIFY(batch.hasRightWav(order[0]));
    QVERIFY(batch.hasRightWav(order[1]));
    const QList<QByteArray> removed =
        touched ? QList<QByteArray> {order[1]} : QList<QByteArray> {order[0], order[1]};
    QCOMPARE(batch.removal.removed, removed);
    if (touched) {
        QCOMPARE(batch.removal.kept.size(), 1);
        QCOMPARE(batch.removal.kept[0].name, order[0]);
        QCOMPARE(batch.removal.kept[0].reasonText(),
                 QStringLiteral("changed since it was converted"));
        QVERIFY(batch.sourceKept(order[0]));
    } else {
        QVERIFY(batch.removal.kept.isEmpty());
    }
}

void TestSafety::namesOfOneFile_data()
{
    QTest::addColumn<bool>("rewritten"); // the file is rewritten while the question shows
    // Each of our removals of one name moves the file's change time: ours do not count.
    QTest::newRow("every name removed") << false;
    QTest::newRow("the file rewritten while the question shows: every name kept") << true;
}

void TestSafety::namesOfOneFile()
{
    QFETCH(bool, rewritten);
    BatchRun batch;
    for (const char *name : {"n0.mpc", "n1.mpc", "n2.mpc", "n3.mpc", "n4.mpc", "n5.mpc"})
        batch.addSource(name);
    // The first, third and fifth in list order become three names of the first one's file:
    // other files stay between them, and after the first, on any file system's order.
    const QList<QByteArray> order = batch.listed();
    const QList<QByteArray> names {order[0], order[2], order[4]};
    for (const QByteArray &name : names.sliced(1)) {
        QVERIFY(::unlink(batch.path(name).constData()) == 0);
        QVERIFY(::link(batch.path(names[0]).constData(), batch.path(name).constData()) == 0);
        batch.originals.insert(name, batch.originals.value(names[0]));
    }
    runGuarded(batch, false);
    QCOMPARE(batch.report.convertedCount(), 6);
    if (rewritten)
        QVERIFY(writeFile(batch.path(names[0]), makeMpc(1.0, 1234.0)));

    batch.removal = batch.converter.removeConverted(batch.report);

    QList<QByteArray> removed, kept;
    for (const SourceReport &source : batch.report.sources)
        (rewritten && names.contains(source.name) ? kept : removed).append(source.name);
    QCOMPARE(batch.removal.removed, removed);
    QCOMPARE(batch.removal.kept.size(), kept.size());
    for (int i = 0; i < kept.size(); ++i) {
        QCOMPARE(batch.removal.kept[i].name, kept[i]);
        QCOMPARE(batch.removal.kept[i].reasonText(),
                 QStringLiteral("changed since it was converted"));
    }
    QVERIFY(batch.removal.failure.ok());
    for (const QByteArray &name : order)
        QVERIFY2(batch.hasRightWav(name), name.constData());
}

void TestSafety::repointedFolderLink_data()
{
    QTest::addColumn<bool>("duringDecode"); // else while the removal question shows
    QTest::newRow("while the removal question shows") << false;
    QTest::newRow("while the first file is decoded") << true;
}

void TestSafety::repointedFolderLink()
{
    QFETCH(bool, duringDecode);
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc"})
        batch.addSource(name);
    // Another folder with the same names, sources and WAVs, that must stay as it is.
    const QByteArray other = QFile::encodeName(batch.root.filePath(QStringLiteral("other")));
    QVERIFY(::mkdir(other.constData(), 0755) == 0);
    QMap<QByteArray, QByteArray> otherFiles;
    for (const char *name : {"a.mpc", "b.mpc", "a.wav", "b.wav"}) {
        otherFiles.insert(name, "other " + QByteArray(name));
        writeFile(other + '/' + name, otherFiles.value(name));
    }
    const QByteArray link = QFile::encodeName(batch.root.filePath(QStringLiteral("link")));
    QVERIFY(::symlink(batch.folder.constData(), link.constData()) == 0);
    const QByteArray repoint = "ln -sfn '" + other + "' '" + link + "'";
    if (duringDecode)
        batch.useWrapper(repoint);

    const Result<BatchReport> report = batch.converter.run(batch.decoder, link, batch.observer);
    QVERIFY(report.ok());
    if (!duringDecode)
        QVERIFY(QProcess::execute(QStringLiteral("sh"),
                                  {QStringLiteral("-c"), QString::fromLocal8Bit(repoint)}) == 0);
    batch.removal = batch.converter.removeConverted(*report);

    // Everything happened in the folder that was chosen.
    QCOMPARE(report->convertedCount(), 2);
    QCOMPARE(batch.removal.removed.size(), 2);
    for (const char *name : {"a.mpc", "b.mpc"}) {
        QVERIFY(batch.hasRightWav(name));
        QVERIFY(!exists(batch.path(name)));
    }
    QCOMPARE(entryNames(other), QByteArrayList(otherFiles.keys()));
    for (auto it = otherFiles.cbegin(); it != otherFiles.cend(); ++it)
        QCOMPARE(readFile(other + '/' + it.key()), it.value());
}

void TestSafety::sourceRepointedWhileDecoded_data()
{
    QTest::addColumn<bool>("viaLink"); // b.mpc is a link to a recording elsewhere
    // The file read loses its name: its change time moves.
    QTest::newRow("another recording renamed over it") << false;
    // The file read stays as it was; only the name leads elsewhere.
    QTest::newRow("a link pointed at another recording") << true;
}

// While the decoder reads b, b.mpc is made to lead to another real recording: the decoder
// still reads the file it was given, so its WAV would be of a recording that b.mpc no
// longer is.
void TestSafety::sourceRepointedWhileDecoded()
{
    QFETCH(bool, viaLink);
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    const QByteArray b = batch.path("b.mpc");
    const QByteArray real = QFile::encodeName(batch.root.filePath(QStringLiteral("b-real.mpc")));
    if (viaLink) {
        QVERIFY(::rename(b.constData(), real.constData()) == 0);
        QVERIFY(::symlink(real.constData(), b.constData()) == 0);
    }
    const QByteArray other = QFile::encodeName(batch.root.filePath(QStringLiteral("other.mpc")));
    const QByteArray otherRecording = makeMpc(1.0, 1234.0);
    writeFile(other, otherRecording);
    const QByteArray repoint =
        viaLink ? "ln -sfn '" + other + "' '" + b + "'" : "mv -f '" + other + "' '" + b + "'";
    batch.useWrapper("case \"$SRC\" in */b.mpc|*/b-real.mpc) " + repoint + " || exit 9 ;; esac");
    QList<QByteArray> others = batch.listed();
    others.removeAll("b.mpc");

    runGuarded(batch, true);

    QCOMPARE(batch.report.convertedCount(), 2);
    QCOMPARE(batch.failures(),
             QStringList {QStringLiteral("b.mpc: changed while it was converted")});
    QCOMPARE(readFile(b), otherRecording);
    if (viaLink)
        QCOMPARE(readFile(real), batch.originals.value("b.mpc"));
    QVERIFY(!exists(batch.wavOf("b.mpc")));
    QVERIFY(noPrivateFolderLeft(batch.folder));
    QCOMPARE(batch.removal.removed, others);
}

void TestSafety::twoRunsOnOneFolder()
{
    // The first window converts and shows its removal question; meanwhile a second window
    // runs on the same folder and is closed while its decoder is on b.
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    runGuarded(batch, false);
    QCOMPARE(batch.report.convertedCount(), 3);

    const QString started = batch.program.dir.filePath(QStringLiteral("second-started"));
    const QByteArray real = QFile::encodeName(mpcdec());
    const QString hanging = writeScript(
        batch.program.dir.filePath(QStringLiteral("hanging")),
        "SRC=$(readlink -- \"$1\")\ncase \"$SRC\" in */b.mpc) head -c 5000 /dev/zero > \"$2\"; "
        "touch '" +
            QFile::encodeName(started) + "'; exec sleep 600 ;; esac\nexec '" + real +
            "' \"$1\" \"$2\"\n");
    BatchConverter second;
    std::stop_source secondStop;
    RecordedObserver secondObserver;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, &closer, [&] {
        if (QFile::exists(started))
            secondStop.request_stop();
    });
    closer.start(5);
    Result<BatchReport> secondReport = Status();
    runBeside([&] {
        secondReport = second.run(QFile::encodeName(hanging), batch.folder, secondObserver,
                                  secondStop.get_token());
    });
    closer.stop();
    QVERIFY(secondReport.ok());
    QVERIFY(secondReport->aborted);

    // The second run's stop took only its own output: b's WAV is still the first run's.
    QVERIFY(batch.hasRightWav("b.mpc"));
    QVERIFY(noPrivateFolderLeft(batch.folder));

    // Yes in the first window: every source it removes still has its whole WAV. A WAV the
    // second run put in place of the first run's is not the one checked: its source stays.
    batch.removal = batch.converter.removeConverted(batch.report);
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        QVERIFY2(batch.sourceKept(name) || batch.hasRightWav(name), name);
    QVERIFY(batch.removal.removed.contains("b.mpc"));
    for (const KeptSource &kept : batch.removal.kept)
        QCOMPARE(kept.reasonText(), QStringLiteral("its WAV is gone"));
}

namespace Flush {

// What the stand-in for fsync saw: the files it was asked to flush, and whether every
// source was still there each time.
QByteArrayList sources;
QList<FileIdentity> flushed;
bool sourcesThereAtEveryFlush = true;
int failAt = -1; // the call that fails with EIO (-1: none)
QByteArray failWav; // the WAV whose flush fails with EIO (empty: none)
int slowMs = 0; // how long each flush takes, for a slow disk

Status sync(int fd)
{
    if (slowMs > 0)
        QThread::msleep(ulong(slowMs));
    for (const QByteArray &source : sources)
        sourcesThereAtEveryFlush = sourcesThereAtEveryFlush && exists(source);
    struct stat info;
    ::fstat(fd, &info);
    flushed.append(FileIdentity::of(info));
    if (int(flushed.size()) - 1 == failAt)
        return Status::fromErrno(EIO);
    if (struct stat wav; !failWav.isEmpty() && ::stat(failWav.constData(), &wav) == 0 &&
        FileIdentity::of(wav).sameFile(FileIdentity::of(info)))
        return Status::fromErrno(EIO);
    return syncToDisk(fd);
}

} // namespace Flush

void TestSafety::flushBeforeRemoval_data()
{
    QTest::addColumn<int>("failAt");
    QTest::newRow("the flush succeeds") << -1;
    QTest::newRow("the first WAV cannot be flushed") << 0;
    QTest::newRow("the last WAV cannot be flushed") << 2;
    QTest::newRow("the folder cannot be flushed") << 3;
}

void TestSafety::flushBeforeRemoval()
{
    QFETCH(int, failAt);
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    Flush::sources = {batch.path("a.mpc"), batch.path("b.mpc"), batch.path("c.mpc")};
    Flush::flushed.clear();
    Flush::sourcesThereAtEveryFlush = true;
    Flush::failAt = failAt;
    BatchConverter converter(&Flush::sync);
    const Result<BatchReport> report = converter.run(batch.decoder, batch.folder, batch.observer);
    QVERIFY(report.ok());
    QCOMPARE(report->convertedCount(), 3);
    // Each WAV is flushed as it takes its name, during the run, before the question.
    QCOMPARE(Flush::flushed.size(), 3);

    const RemovalReport removal = converter.removeConverted(*report);

    // Then the folder, all of it before the first removal; after a WAV's flush failed,
    // nothing more.
    QVERIFY(Flush::sourcesThereAtEveryFlush);
    QCOMPARE(Flush::flushed.size(), failAt == 0 || failAt == 2 ? 3 : 4);
    for (qsizetype i = 0; i < Flush::flushed.size() && i < 3; ++i) {
        struct stat info;
        QVERIFY(::stat(batch.wavOf(report->sources[i].name).constData(), &info) == 0);
        QVERIFY(Flush::flushed[i].sameFile(FileIdentity::of(info)));
    }
    if (failAt < 0) {
        QVERIFY(removal.flushFailure.ok());
        QCOMPARE(removal.removed.size(), 3);
        QVERIFY(flushErrorText(removal).isEmpty());
        return;
    }
    QCOMPARE(removal.flushFailure.code(), EIO);
    QVERIFY(removal.removed.isEmpty());
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"}) {
        QVERIFY(batch.sourceKept(name));
        QVERIFY(batch.hasRightWav(name));
    }
    QCOMPARE(flushErrorText(removal),
             QStringLiteral("The WAV files could not be written to disk: %1. No MPC file was "
                            "removed.")
                 .arg(systemErrorText(EIO)));
}

// A slow disk does not stop the event loop: while the WAVs are written to disk (during the
// run, and the folder after Yes) the window keeps painting, and nothing is removed before
// the flush is done.
void TestSafety::flushLeavesTheEventLoopRunning()
{
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    Flush::sources = {batch.path("a.mpc"), batch.path("b.mpc"), batch.path("c.mpc")};
    Flush::flushed.clear();
    Flush::sourcesThereAtEveryFlush = true;
    Flush::failAt = -1;
    Flush::slowMs = 60;
    // Through the job, as the window runs it.
    BatchJob job(&Flush::sync);
    Result<BatchReport> report = Status::fromErrno(EINPROGRESS);
    std::optional<RemovalReport> removed;
    QObject::connect(&job, &BatchJob::finished, &job,
                     [&](const Result<BatchReport> &r) { report = r; });
    QObject::connect(&job, &BatchJob::removalFinished, &job,
                     [&](const RemovalReport &r) { removed = r; });
    int ticks = 0;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, &timer, [&] { ++ticks; });
    timer.start();
    job.start(batch.decoder, batch.folder);
    QTRY_VERIFY_WITH_TIMEOUT(!job.isRunning(), 60000);
    QVERIFY(report.ok());
    job.startRemoval(*report);
    QTRY_VERIFY_WITH_TIMEOUT(removed.has_value(), 60000);
    const RemovalReport removal = *removed;
    Flush::slowMs = 0;

    // Four flushes of 60 ms: a loop that ran meanwhile ticked many times.
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
    QVERIFY(Flush::sourcesThereAtEveryFlush);
    QCOMPARE(Flush::flushed.size(), 4);
    QCOMPARE(removal.removed.size(), 3);
}

// The run's report says whose WAV could not be flushed, before the question: it is not
// counted as created, and the removal then removes nothing.
void TestSafety::flushFailureNamesItsSource()
{
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    Flush::sources = {batch.path("a.mpc"), batch.path("b.mpc"), batch.path("c.mpc")};
    Flush::flushed.clear();
    Flush::failWav = batch.wavOf("b.mpc");
    BatchConverter converter(&Flush::sync);
    const Result<BatchReport> report = converter.run(batch.decoder, batch.folder, batch.observer);
    Flush::failWav.clear();
    QVERIFY(report.ok());
    QCOMPARE(report->flushFailure.code(), EIO);
    QMap<QByteArray, int> errors;
    for (const SourceReport &s : report->sources)
        errors.insert(s.name, s.flushError);
    QCOMPARE(errors, (QMap<QByteArray, int> {{"a.mpc", 0}, {"b.mpc", EIO}, {"c.mpc", 0}}));
    QCOMPARE(summaryText(*report), QStringLiteral("2 wav file(s) created."));
    QVERIFY(failureText(*report).isEmpty());

    const RemovalReport removal = converter.removeConverted(*report);
    QCOMPARE(removal.flushFailure.code(), EIO);
    QVERIFY(removal.removed.isEmpty());
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        QVERIFY2(batch.sourceKept(name), name);
}

namespace SlowDisk {

// Replaced by a whole copy of itself, a new file, when the folder is flushed: after every
// WAV was checked and flushed, before the first removal.
QByteArray replacedWav;

Status sync(int fd)
{
    struct stat info;
    if (!replacedWav.isEmpty() && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
        replaceFile(replacedWav, readFile(replacedWav));
    return syncToDisk(fd);
}

} // namespace SlowDisk

// A WAV replaced while the WAVs are written to disk after Yes (a slow disk gives the time
// for it): its source is kept, the others removed.
void TestSafety::wavReplacedDuringTheFlush()
{
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    BatchConverter converter(&SlowDisk::sync);
    const Result<BatchReport> report = converter.run(batch.decoder, batch.folder, batch.observer);
    QVERIFY(report.ok());
    QCOMPARE(report->convertedCount(), 3);
    struct stat before, after;
    QVERIFY(::stat(batch.wavOf("b.mpc").constData(), &before) == 0);

    SlowDisk::replacedWav = batch.wavOf("b.mpc");
    const RemovalReport removal = converter.removeConverted(*report);
    SlowDisk::replacedWav.clear();

    QVERIFY(::stat(batch.wavOf("b.mpc").constData(), &after) == 0);
    QVERIFY(after.st_ino != before.st_ino); // another file, however alike
    QCOMPARE(removal.kept.size(), 1);
    QCOMPARE(removal.kept[0].name, QByteArray("b.mpc"));
    QCOMPARE(removal.kept[0].reasonText(), QStringLiteral("its WAV is gone"));
    QVERIFY(batch.sourceKept("b.mpc"));
    QCOMPARE(removal.removed.size(), 2);
    for (const char *name : {"a.mpc", "c.mpc"}) {
        QVERIFY2(!exists(batch.path(name)), name);
        QVERIFY2(batch.hasRightWav(name), name);
    }
}

namespace {

// The run whose b a row changes between a check and a use of it.
struct CheckAndUse {
    BatchRun &batch;
    const QByteArray b;
    const QByteArray away; // where b.mpc is moved out of the folder
    QTimer &letGo; // lets a run blocked in opening a FIFO go
};
struct CheckAndUseRow {
    std::function<void(const CheckAndUse &)> beforeRun = {};
    std::function<void(const CheckAndUse &)> beforeRemoval = {}; // none: nothing at the removal
    QString reason; // b.mpc's, in the report or at the removal
    // What b.mpc holds at the end beyond its original bytes (nothing: not checked).
    std::optional<QByteArray> bAfter = std::nullopt;
};

} // namespace

Q_DECLARE_METATYPE(CheckAndUseRow)

void TestSafety::changedBetweenCheckAndUse_data()
{
    QTest::addColumn<CheckAndUseRow>("row");
    // Its check found a regular file; what is opened is a FIFO, which would block the run.
    QTest::newRow("b.mpc swapped for a FIFO between its check and its opening")
        << CheckAndUseRow {[](const CheckAndUse &at) {
                               Between::openName = "b.mpc";
                               Between::beforeOpen = [&at] {
                                   ::rename(at.b.constData(), at.away.constData());
                                   ::mkfifo(at.b.constData(), 0644);
                               };
                               at.letGo.start(20000);
                           },
                           nullptr, QStringLiteral("changed while it was converted")};
    // The check after the decoder is passed; the stamp is taken after the rename.
    QTest::newRow("b.mpc written to right before its WAV takes its name") << CheckAndUseRow {
        [](const CheckAndUse &at) {
            Between::renameName = "b.wav";
            Between::beforeRename = [&at] {
                writeFile(at.b, at.batch.originals.value("b.mpc") + "more");
            };
        },
        nullptr, QStringLiteral("changed while it was converted"), QByteArray("more")};
    // At the removal: b.wav is checked by name, then opened.
    QTest::newRow("b.wav replaced by a copy of itself between its check and its opening")
        << CheckAndUseRow {[](const CheckAndUse &) {},
                           [](const CheckAndUse &at) {
                               const QByteArray wav = at.batch.wavOf("b.mpc");
                               Between::openName = "b.wav";
                               Between::beforeOpen = [wav] {
                                   replaceFile(wav, readFile(wav));
                               };
                           },
                           QStringLiteral("its WAV is gone"), QByteArray()};
}

void TestSafety::changedBetweenCheckAndUse()
{
    QFETCH(CheckAndUseRow, row);
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    const QByteArray b = batch.path("b.mpc");
    const QByteArray away = QFile::encodeName(batch.root.filePath(QStringLiteral("b-away.mpc")));
    // A run blocked in opening the FIFO is let go (by a writer) rather than left to hang.
    QTimer letGo;
    letGo.setSingleShot(true);
    QObject::connect(&letGo, &QTimer::timeout, &letGo, [&] {
        const int writer = ::open(b.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
    });
    const CheckAndUse at {batch, b, away, letGo};
    row.beforeRun(at);
    const bool blockable = letGo.isActive();
    batch.run(false);
    Between::beforeOpen = nullptr;
    Between::beforeRename = nullptr;
    const bool atRemoval = bool(row.beforeRemoval);
    if (atRemoval)
        row.beforeRemoval(at);
    runBeside([&] { batch.removal = batch.converter.removeConverted(batch.report); });
    Between::beforeOpen = nullptr;
    QVERIFY2(letGo.isActive() || !blockable, "the run blocked on the FIFO");
    letGo.stop();

    QCOMPARE(batch.report.convertedCount(), atRemoval ? 3 : 2);
    if (atRemoval) {
        QCOMPARE(batch.removal.kept.size(), 1);
        QCOMPARE(batch.removal.kept[0].name, QByteArray("b.mpc"));
        QCOMPARE(batch.removal.kept[0].reasonText(), row.reason);
    } else {
        QCOMPARE(batch.failures(), QStringList {QStringLiteral("b.mpc: ") + row.reason});
    }
    QVERIFY(exists(b));
    if (row.bAfter)
        QCOMPARE(readFile(b), batch.originals.value("b.mpc") + *row.bAfter);
    for (const char *name : {"a.mpc", "c.mpc"}) {
        QVERIFY2(!exists(batch.path(name)), name);
        QVERIFY2(batch.hasRightWav(name), name);
    }
    QVERIFY(noPrivateFolderLeft(batch.folder));
}

namespace {

// What a row writes into, around the rename that gives b.mpc its WAV.
struct AroundTheRename {
    const QByteArray b;
    const QByteArray bWav;
    const QByteArray otherWav; // a whole WAV other than b's
    QByteArray &rewritten; // b.mpc's bytes once rewritten
};
struct RenameRow {
    std::function<void(AroundTheRename &)> setUp = {}; // sets the hook around the rename
    bool onSource = false; // it writes into b.mpc, else into b's WAV
};

RenameRow rewriteSource(std::function<void()> &hook)
{
    return {[&hook](AroundTheRename &at) {
                hook = [&at] {
                    at.rewritten = rewriteKeepingSizeAndTimes(at.b);
                };
            },
            true};
}

} // namespace

Q_DECLARE_METATYPE(RenameRow)

void TestSafety::writtenAsItsWavTakesItsName_data()
{
    QTest::addColumn<RenameRow>("change");
    QTest::addColumn<bool>("watched"); // false: no watch can be set
    QTest::addColumn<QString>("failure"); // b.mpc's in the report, or empty
    QTest::addColumn<QString>("kept"); // b.mpc's at the removal, or empty
    const QString wavChanged = QStringLiteral("its WAV was changed since it was converted");
    const QString changed = QStringLiteral("changed while it was converted");
    const RenameRow wavAfter {[](AroundTheRename &at) {
        Between::afterRename = [&at] {
            writeFile(at.bWav, at.otherWav);
        };
    }};
    const RenameRow outputBefore {[](AroundTheRename &at) {
        Between::beforeRename = [&at] {
            const int fd = ::openat(Between::renamedFromFd, Between::renamedFrom.constData(),
                                    O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd >= 0 && ::write(fd, at.otherWav.constData(), size_t(at.otherWav.size())) > 0)
                ::close(fd);
        };
    }};
    const RenameRow sourceBefore = rewriteSource(Between::beforeRename);
    const RenameRow sourceAfter = rewriteSource(Between::afterRename);
    // A tagger or an indexer that writes into a WAV as soon as its name turns up.
    QTest::newRow("b.wav rewritten with another whole WAV right after it takes its name")
        << wavAfter << true << QString() << wavChanged;
    QTest::newRow("b's output rewritten with another whole WAV after its check, before its rename")
        << outputBefore << true << QString() << wavChanged;
    QTest::newRow("b.mpc rewritten, its size and times kept, right before its WAV takes its name")
        << sourceBefore << true << changed << QString();
    QTest::newRow("b.mpc rewritten, its size and times kept, right after its WAV takes its name")
        << sourceAfter << true << changed << QString();
    // Without a watch its change time tells it.
    QTest::newRow("b.mpc rewritten, its size and times kept, before the rename, nothing watching")
        << sourceBefore << false << changed << QString();
    QTest::newRow("b.mpc rewritten, its size and times kept, after the rename, nothing watching")
        << sourceAfter << false << changed << QString();
}

void TestSafety::writtenAsItsWavTakesItsName()
{
    QFETCH(RenameRow, change);
    QFETCH(bool, watched);
    QFETCH(QString, failure);
    QFETCH(QString, kept);
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    const QByteArray b = batch.path("b.mpc"), bWav = batch.wavOf("b.mpc");
    const QByteArray otherWav = makeWav(1.0, 1234.0);
    QByteArray rewritten;
    Between::renameName = "b.wav";
    AroundTheRename at {b, bWav, otherWav, rewritten};
    change.setUp(at);
    Between::noWatch = !watched;
    batch.run(true);
    Between::noWatch = false;
    const bool hookRan = !Between::beforeRename && !Between::afterRename;
    Between::beforeRename = nullptr;
    Between::afterRename = nullptr;
    QVERIFY(hookRan);

    QCOMPARE(batch.failures(),
             failure.isEmpty() ? QStringList() : QStringList {QStringLiteral("b.mpc: ") + failure});
    QVERIFY(exists(b));
    if (change.onSource) {
        QVERIFY(!rewritten.isEmpty());
        QCOMPARE(readFile(b), rewritten);
    } else {
        QCOMPARE(readFile(bWav), otherWav);
        QCOMPARE(batch.removal.kept.size(), 1);
        QCOMPARE(batch.removal.kept[0].name, QByteArray("b.mpc"));
        QCOMPARE(batch.removal.kept[0].reasonText(), kept);
        QVERIFY(batch.sourceKept("b.mpc"));
    }
    for (const char *name : {"a.mpc", "c.mpc"}) {
        QVERIFY2(!exists(batch.path(name)), name);
        QVERIFY2(batch.hasRightWav(name), name);
    }
}

void TestSafety::wavNameALinkOfALaterSource_data()
{
    QTest::addColumn<bool>("touched"); // the later source is touched before our rename
    // Our rename over that name moves the later source's change time while it decodes.
    QTest::newRow("both removed") << false;
    QTest::newRow("touched by another before the rename: not converted") << true;
}

void TestSafety::wavNameALinkOfALaterSource()
{
    QFETCH(bool, touched);
    BatchRun batch;
    batch.addSource("a.mpc");
    batch.addSource("b.mpc");
    const QList<QByteArray> order = batch.listed();
    const QByteArray second = batch.path(order[1]);
    // The first source's WAV name is another name of the second source, which the run has
    // opened (it decodes) when the first one's WAV takes that name.
    QVERIFY(::link(second.constData(), batch.wavOf(order[0]).constData()) == 0);
    if (touched) {
        // Right before our rename looks at the file it replaces.
        Between::openName = wavNameFor(order[0]);
        Between::beforeOpen = [second] {
            ::utimensat(AT_FDCWD, second.constData(), nullptr, 0);
        };
    }

    runGuarded(batch, true);
    const bool hookRan = !Between::beforeOpen;
    Between::beforeOpen = nullptr;
    QVERIFY(hookRan);

    QVERIFY(batch.hasRightWav(order[0]));
    QVERIFY(batch.sourceKept(order[1]) || !touched);
    if (touched) {
        QCOMPARE(batch.failures(),
                 QStringList {displayName(order[1]) +
                              QStringLiteral(": changed while it was converted")});
        QCOMPARE(batch.removal.removed, QList<QByteArray> {order[0]});
    } else {
        QCOMPARE(batch.failures(), QStringList());
        QVERIFY(batch.hasRightWav(order[1]));
        QCOMPARE(batch.removal.removed, order);
        QVERIFY(batch.removal.kept.isEmpty());
    }
}

namespace {

// The run on a card whose file times stand still, and b.mpc's bytes once a row rewrote it.
struct StillTimes {
    BatchRun &batch;
    const QByteArray b;
    const QByteArray bWav;
    const QByteArray olderWav; // a whole WAV other than b's
    QByteArray &rewritten;
};
// What a row changes: during the run (beforeRun sets it up, afterRun checks it), or while the
// question shows.
struct StillChange {
    std::function<void(StillTimes &)> beforeRun = [](StillTimes &) {
    };
    std::function<void(StillTimes &)> afterRun = [](StillTimes &) {
    };
    std::function<void(StillTimes &)> whileQuestion = [](StillTimes &) {
    };
    bool noWatch = false; // no watch can be set
    bool needsRoot = false;
    bool rewritesSource = false; // b.mpc stays, rewritten
};

} // namespace

Q_DECLARE_METATYPE(StillChange)

void TestSafety::timesThatStandStill_data()
{
    QTest::addColumn<int>("format"); // FolderCondition::CardFormat, or -1: the test's folder
    QTest::addColumn<StillChange>("change"); // during the run, or while the question shows
    QTest::addColumn<QString>("failure"); // b.mpc's in the report, or empty
    QTest::addColumn<QString>("bReason"); // b.mpc kept for it at the removal, or empty
    QTest::addColumn<bool>("allKept"); // every source kept for the reason "unwatched"
    const StillChange nothing;
    StillChange rewriteWhileDecoded;
    rewriteWhileDecoded.beforeRun = [](StillTimes &t) {
        QVERIFY(writeFile(t.bWav, t.olderWav));
        // One byte, in place: the size stays, and on these file systems the times too.
        t.batch.useWrapper("case \"$SRC\" in */b.mpc) printf X | dd of=\"$SRC\" bs=1 seek=100 "
                           "conv=notrunc 2>/dev/null ;; esac");
    };
    rewriteWhileDecoded.afterRun = [](StillTimes &t) {
        QCOMPARE(readFile(t.bWav), t.olderWav);
        QCOMPARE(readFile(t.b).at(100), 'X');
    };
    rewriteWhileDecoded.rewritesSource = true;
    StillChange rewriteAfterRename;
    rewriteAfterRename.beforeRun = [](StillTimes &t) {
        Between::renameName = "b.wav";
        Between::afterRename = [&t] {
            t.rewritten = rewriteKeepingSizeAndTimes(t.b);
        };
    };
    rewriteAfterRename.rewritesSource = true;
    StillChange copyOverWav;
    copyOverWav.whileQuestion = [](StillTimes &t) {
        const QByteArray cWav = readFile(t.batch.wavOf("c.mpc"));
        QCOMPARE(cWav.size(), readFile(t.bWav).size());
        // Over the old bytes, without truncating first (which fusefat refuses to extend).
        const int fd = ::open(t.bWav.constData(), O_WRONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        const bool written = ::pwrite(fd, cWav.constData(), size_t(cWav.size()), 0) == cWav.size();
        ::close(fd);
        QVERIFY(written);
        QCOMPARE(readFile(t.bWav), cWav);
    };
    StillChange rewriteSource;
    rewriteSource.whileQuestion = [](StillTimes &t) {
        t.rewritten = rewriteKeepingSizeAndTimes(t.b);
        QVERIFY(!t.rewritten.isEmpty());
    };
    rewriteSource.rewritesSource = true;
    StillChange dropCaches;
    dropCaches.whileQuestion = [](StillTimes &) {
        QVERIFY(writeFile("/proc/sys/vm/drop_caches", "2\n"));
    };
    dropCaches.needsRoot = true;
    StillChange noWatch;
    noWatch.noWatch = true;

    const int fat = int(FolderCondition::CardFormat::Fat);
    const int exfat = int(FolderCondition::CardFormat::Exfat);
    for (const auto &[format, label] :
         {std::pair {fat, "FAT (fusefat)"}, std::pair {exfat, "exFAT (exfat-fuse)"}}) {
        const QByteArray on = QByteArray(" on ") + label;
        QTest::newRow("nothing changes" + on)
            << format << nothing << QString() << QString() << false;
        const QString changed = QStringLiteral("changed while it was converted");
        QTest::newRow("b.mpc rewritten in place while it decodes, an older b.wav there" + on)
            << format << rewriteWhileDecoded
            << changed + QStringLiteral("; an older WAV of that name was kept") << QString()
            << false;
        QTest::newRow("b.mpc rewritten in place right after its WAV takes its name" + on)
            << format << rewriteAfterRename << changed << QString() << false;
        // Same size, and no time moves (or not in this second).
        QTest::newRow("c.wav copied over b.wav in place" + on)
            << format << copyOverWav << QString()
            << QStringLiteral("its WAV was changed since it was converted") << false;
        QTest::newRow("b.mpc rewritten in place" + on)
            << format << rewriteSource << QString()
            << QStringLiteral("changed since it was converted") << false;
        // The watches keep the files in the kernel's cache: no new inode numbers.
        QTest::newRow("the kernel's caches dropped" + on)
            << format << dropCaches << QString() << QString() << false;
        QTest::newRow("no watch could be set" + on)
            << format << noWatch << QString() << QString() << true;
    }
    // Where times show every write, the stamps decide.
    QTest::newRow("no watch could be set, in the test's folder")
        << -1 << noWatch << QString() << QString() << false;
}

void TestSafety::timesThatStandStill()
{
    QFETCH(int, format);
    QFETCH(StillChange, change);
    QFETCH(QString, failure);
    QFETCH(QString, bReason);
    QFETCH(bool, allKept);
    BatchRun batch;
    FolderCondition card;
    if (format >= 0) {
        const QString why = card.mountCardImage(
            FolderCondition::CardFormat(format),
            QFile::encodeName(batch.root.filePath(QStringLiteral("card.img"))), batch.folder);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
    }
    if (change.needsRoot && !isRoot())
        QSKIP("dropping the kernel's caches needs root");
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    const QByteArray b = batch.path("b.mpc"), bWav = batch.wavOf("b.mpc");
    const QByteArray olderWav = makeWav(0.5);
    QByteArray rewritten;
    StillTimes times {batch, b, bWav, olderWav, rewritten};
    change.beforeRun(times);
    if (QTest::currentTestFailed())
        return;
    Between::noWatch = change.noWatch;
    runGuarded(batch, false);
    Between::noWatch = false;
    Between::afterRename = nullptr;
    QCOMPARE(batch.failures(),
             failure.isEmpty() ? QStringList() : QStringList {QStringLiteral("b.mpc: ") + failure});
    change.afterRun(times);
    if (QTest::currentTestFailed())
        return;

    change.whileQuestion(times);
    if (QTest::currentTestFailed())
        return;
    runBeside([&] { batch.removal = batch.converter.removeConverted(batch.report); });

    QStringList kept;
    for (const KeptSource &source : batch.removal.kept)
        kept.append(displayName(source.name) + QStringLiteral(": ") + source.reasonText());
    QStringList expected;
    for (const SourceReport &source : batch.report.sources) {
        if (allKept)
            expected.append(displayName(source.name) +
                            QStringLiteral(": its file system cannot show whether it was changed"));
        else if (source.name == "b.mpc" && !bReason.isEmpty())
            expected.append(QStringLiteral("b.mpc: ") + bReason);
    }
    QCOMPARE(kept, expected);
    QVERIFY(batch.removal.failure.ok());
    for (const SourceReport &source : batch.report.sources) {
        const bool stays =
            allKept || (source.name == "b.mpc" && !(bReason.isEmpty() && failure.isEmpty()));
        QVERIFY2(exists(batch.path(source.name)) == stays, source.name.constData());
    }
    if (change.rewritesSource) {
        QVERIFY(exists(b));
        if (!rewritten.isEmpty())
            QCOMPARE(readFile(b), rewritten);
    }
}

// A tagger that writes into each new WAV as soon as its name turns up in the folder (through
// inotify on the folder): every source whose WAV it wrote into is kept, the others go.
void TestSafety::writerReactingToNewWavs()
{
    BatchRun batch;
    for (int i = 0; i < 30; ++i)
        batch.addSource("s" + QByteArray::number(i) + ".mpc", 0.1);
    const int queue = ::inotify_init1(IN_CLOEXEC);
    QVERIFY(queue >= 0);
    QVERIFY(::inotify_add_watch(queue, batch.folder.constData(), IN_MOVED_TO | IN_CREATE) >= 0);
    QSet<QByteArray> written;
    // Until the end mark turns up, made once the run is over: every WAV's event came before.
    std::thread tagger([&] {
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(queue, buffer, sizeof buffer);
            if (got <= 0)
                return;
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                const QByteArray name = event->len ? QByteArray(event->name) : QByteArray();
                if (name == "end-mark")
                    return;
                if (!name.endsWith(".wav"))
                    continue;
                const int fd = ::open(batch.path(name).constData(), O_WRONLY | O_CLOEXEC);
                if (fd >= 0 && ::pwrite(fd, "TAG!", 4, 44) == 4)
                    written.insert(name);
                if (fd >= 0)
                    ::close(fd);
            }
        }
    });
    runGuarded(batch, false);
    writeFile(batch.path("end-mark"), "");
    tagger.join();
    ::close(queue);
    QCOMPARE(batch.failures(), QStringList());
    batch.removal = batch.converter.removeConverted(batch.report);

    QCOMPARE(written.size(), batch.report.sources.size());
    for (const SourceReport &source : batch.report.sources)
        QVERIFY2(!exists(batch.path(source.name)) == !written.contains(wavNameFor(source.name)),
                 source.name.constData());
    for (const KeptSource &kept : batch.removal.kept)
        QCOMPARE(kept.reasonText(), QStringLiteral("its WAV was changed since it was converted"));
}


void TestSafety::fifoSwappedInBeforeItIsOpened_data()
{
    // Where the run opens a file it checked, a FIFO that took its name meanwhile is opened
    // without waiting (a writer would be waited for, for ever).
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("kept"); // b.mpc's reason at the removal; empty: it goes
    QTest::newRow("b.wav swapped for a FIFO between its check and its opening at the removal")
        << QStringLiteral("wav at removal") << QStringLiteral("its WAV is gone");
    // A source with another name is opened before its removal, to follow that file: the
    // FIFO's name is removed; the file itself stays under its other name.
    QTest::newRow("b.mpc, a file with two names, swapped for a FIFO before its removal")
        << QStringLiteral("source at removal") << QString();
    // A file with other names at the WAV name is opened before the rename, to follow it
    // through it: the FIFO is replaced by the WAV.
    QTest::newRow("b.wav, a file with two names, swapped for a FIFO before the rename")
        << QStringLiteral("wav before rename") << QString();
}

void TestSafety::fifoSwappedInBeforeItIsOpened()
{
    QFETCH(QString, where);
    QFETCH(QString, kept);
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    const QByteArray b = batch.path("b.mpc");
    const QByteArray wav = batch.wavOf("b.mpc");
    const QByteArray other = QFile::encodeName(batch.root.filePath(QStringLiteral("b-other")));
    const QByteArray away = QFile::encodeName(batch.root.filePath(QStringLiteral("b-away")));
    const bool onWav = where.startsWith(QLatin1String("wav"));
    const QByteArray fifo = onWav ? wav : b;
    // A run blocked in opening the FIFO is let go (by a writer) rather than left to hang.
    QTimer letGo;
    letGo.setSingleShot(true);
    QObject::connect(&letGo, &QTimer::timeout, &letGo, [&] {
        const int writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
    });
    const auto swap = [&] {
        Between::openName = onWav ? "b.wav" : "b.mpc";
        Between::beforeOpen = [&] {
            ::rename(fifo.constData(), away.constData());
            ::mkfifo(fifo.constData(), 0644);
        };
        letGo.start(20000);
    };
    if (where == QLatin1String("wav before rename")) {
        writeFile(other, "a document");
        QVERIFY(::link(other.constData(), wav.constData()) == 0);
        swap();
    } else if (where == QLatin1String("source at removal")) {
        QVERIFY(::link(b.constData(), other.constData()) == 0);
    }
    batch.run(false);
    Between::beforeOpen = nullptr;
    QCOMPARE(batch.report.convertedCount(), 3);
    if (where.endsWith(QLatin1String("at removal")))
        swap();
    runBeside([&] { batch.removal = batch.converter.removeConverted(batch.report); });
    Between::beforeOpen = nullptr;
    QVERIFY2(letGo.isActive(), "the run blocked on the FIFO");
    letGo.stop();

    if (kept.isEmpty()) {
        QVERIFY(batch.removal.kept.isEmpty());
        QCOMPARE(batch.removal.removed.size(), 3);
    } else {
        QCOMPARE(batch.removal.kept.size(), 1);
        QCOMPARE(batch.removal.kept[0].reasonText(), kept);
        QCOMPARE(readFile(b), batch.originals.value("b.mpc"));
    }
    if (where == QLatin1String("source at removal")) {
        QCOMPARE(readFile(away), batch.originals.value("b.mpc"));
        QCOMPARE(readFile(other), batch.originals.value("b.mpc"));
    } else if (where == QLatin1String("wav before rename")) {
        QCOMPARE(readFile(other), QByteArray("a document"));
        QVERIFY(batch.hasRightWav("b.mpc"));
    }
    for (const char *name : {"a.mpc", "c.mpc"}) {
        QVERIFY2(!exists(batch.path(name)), name);
        QVERIFY2(batch.hasRightWav(name), name);
    }
    QVERIFY(noPrivateFolderLeft(batch.folder));
}

// The test's own descriptors that a program it starts inherits (from whoever started it),
// taken as it starts: a test run before may start the keeper, whose pipe stays open.
const QList<int> inheritedAtStart = [] {
    QList<int> inherited;
    for (const int fd : openDescriptors().keys())
        if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC))
            inherited.append(fd);
    return inherited;
}();

namespace HeldFlush {
// Holds each WAV's flush until the test has looked, so that a's WAV is still in the
// flusher's hands when b's takes its name.
std::atomic<bool> looked = false;
Status sync(int fd)
{
    waitUntil([] { return looked.load(); }, 20000);
    return syncToDisk(fd);
}
} // namespace HeldFlush

void TestSafety::descriptorsCloseOnExec()
{
    // A link launch runs beside a run, and what it starts (QProcess) gets every descriptor
    // of ours that is not close-on-exec: the folder, which would keep its disk busy as long
    // as a browser runs, a source, a WAV. Looked at right before b's WAV takes its name, when
    // the most are open: the folder, the private folder, b's source and output, the file
    // at b.wav (it has another name, so it is followed through the rename), the keeper's
    // pipe, the flusher's copy of a's WAV; and right before b.mpc is removed, when b's file
    // (it has another name too) is open to be followed through its removal.
    const QList<int> &inherited = inheritedAtStart;
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc"})
        batch.addSource(name);
    const QByteArray document = QFile::encodeName(batch.root.filePath(QStringLiteral("letter")));
    writeFile(document, "a letter");
    QVERIFY(::link(document.constData(), batch.wavOf("b.mpc").constData()) == 0);
    const QByteArray other = QFile::encodeName(batch.root.filePath(QStringLiteral("b-other.mpc")));
    QVERIFY(::link(batch.path("b.mpc").constData(), other.constData()) == 0);
    QMap<int, QByteArray> open, inheritable;
    const auto look = [&] {
        open = openDescriptors();
        for (auto it = open.cbegin(); it != open.cend(); ++it)
            if (!inherited.contains(it.key()) && !(::fcntl(it.key(), F_GETFD) & FD_CLOEXEC))
                inheritable.insert(it.key(), it.value());
    };
    Between::renameName = "b.wav";
    HeldFlush::looked = false;
    Between::beforeRename = [&] {
        look();
        HeldFlush::looked = true;
    };
    BatchConverter converter(&HeldFlush::sync);
    const Result<BatchReport> report = converter.run(batch.decoder, batch.folder, batch.observer);
    Between::beforeRename = nullptr;
    QVERIFY(report.ok());
    QCOMPARE(report->convertedCount(), 2);
    QVERIFY(open.values().contains(batch.folder));
    QVERIFY(open.values().contains(batch.path("b.mpc")));
    QVERIFY(open.values().contains(batch.wavOf("a.mpc")));
    QCOMPARE(inheritable, (QMap<int, QByteArray>()));

    Between::unlinkName = "b.mpc";
    Between::beforeUnlink = look;
    const RemovalReport removal = converter.removeConverted(*report);
    Between::beforeUnlink = nullptr;
    QCOMPARE(removal.removed.size(), 2);
    QVERIFY(open.values().contains(batch.path("b.mpc")));
    QCOMPARE(inheritable, (QMap<int, QByteArray>()));
}

QTEST_GUILESS_MAIN(TestSafety)
#include "tst_safety.moc"
