// The run's private folder: it goes at the end whatever the decoder left in it, it is made so
// that nothing put at its name or by another user is taken for it, and the clean-up of what
// killed runs left takes only folders of ours, never one in use, never another file system.
//
// flock, mkdirat and unlinkat are wrapped here, so that a test can do what another process
// could do between two calls of the run, at that very moment and not by timing.
#include "support/batchrun.h"
#include "support/mounts.h"
#include "support/processes.h"

#include <QProcess>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Fixtures;

namespace Between {

// What happens to a fresh private folder between the run's calls; each is done once.
enum class Trick {
    None,
    RemoveBeforeLock, // removed before the run locks it, as another run's clean-up could
    LinkAtName, // replaced by a link to linkTarget before the run opens it
    OtherUsersFolder, // replaced by a folder of another user, holding a file, before it is opened
    SwapForLink, // the folder swap-me in it, found to be a folder, is then replaced by a link
};
Trick trick = Trick::None;
QByteArray linkTarget;
QByteArray replaced; // the path the trick was played on

QByteArray pathOf(int fd)
{
    char buffer[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

bool isPrivate(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1).startsWith(".quendro-");
}

} // namespace Between

extern "C" int flock(int fd, int operation) noexcept
{
    using Real = int (*)(int, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "flock"));
    if (Between::trick == Between::Trick::RemoveBeforeLock && operation == LOCK_EX) {
        const QByteArray path = Between::pathOf(fd);
        if (Between::isPrivate(path)) {
            Between::trick = Between::Trick::None;
            Between::replaced = path;
            ::rmdir(path.constData());
        }
    }
    return real(fd, operation);
}

extern "C" int mkdirat(int dirFd, const char *name, mode_t mode) noexcept
{
    using Real = int (*)(int, const char *, mode_t);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "mkdirat"));
    const int made = real(dirFd, name, mode);
    using Between::Trick;
    if (made == 0 && Between::isPrivate(name) &&
        (Between::trick == Trick::LinkAtName || Between::trick == Trick::OtherUsersFolder)) {
        const Trick trick = std::exchange(Between::trick, Trick::None);
        Between::replaced = Between::pathOf(dirFd) + '/' + name;
        ::unlinkat(dirFd, name, AT_REMOVEDIR);
        if (trick == Trick::LinkAtName) {
            ::symlinkat(Between::linkTarget.constData(), dirFd, name);
        } else {
            real(dirFd, name, 0755);
            writeFile(Between::replaced + "/theirs", "their file");
            ::fchownat(dirFd, name, 65534, 65534, AT_SYMLINK_NOFOLLOW);
        }
    }
    return made;
}

extern "C" int unlinkat(int dirFd, const char *name, int flags) noexcept
{
    using Real = int (*)(int, const char *, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "unlinkat"));
    const int result = real(dirFd, name, flags);
    if (result != 0 && errno == EISDIR && flags == 0 &&
        Between::trick == Between::Trick::SwapForLink && qstrcmp(name, "swap-me") == 0) {
        Between::trick = Between::Trick::None;
        Between::replaced = Between::pathOf(dirFd) + '/' + name;
        ::renameat(dirFd, name, dirFd, "swapped-away");
        ::symlinkat(Between::linkTarget.constData(), dirFd, name);
        errno = EISDIR;
    }
    return result;
}

class TestPrivateFolder : public QObject {
    Q_OBJECT
private slots:
    void decoderLeavesMoreThanItsOutput_data();
    void decoderLeavesMoreThanItsOutput();
    void leftoversOfAKilledRun_data();
    void leftoversOfAKilledRun();
    void killedRunLeavesItForTheNext();
    void cleanUpBesideARunningConversion();
    void folderSwappedForALinkWhileRemoved();
    void folderTakenBeforeItIsLocked_data();
    void folderTakenBeforeItIsLocked();
    void otherUserCannotSlipAWavIn();
    void oursAloneWhateverTheUmask_data();
    void oursAloneWhateverTheUmask();
};

namespace {

// The names in folder that are private folders of a run.
QByteArrayList privateFolders(const QByteArray &folder)
{
    QByteArrayList found;
    for (const QByteArray &name : entryNames(folder))
        if (name.startsWith(".quendro-"))
            found.append(name);
    return found;
}

QByteArray markText(const QByteArray &folderName)
{
    return "Quendro made this folder for one conversion run, and the next run in this folder "
           "removes it if it is left behind.\n" +
        folderName + '\n';
}

// A folder outside the music folder that must stay as it is: a file and a folder with one.
struct Outside {
    QByteArray path;
    explicit Outside(const QByteArray &path) : path(path)
    {
        ::mkdir(path.constData(), 0700);
        ::mkdir((path + "/sub").constData(), 0700);
        writeFile(path + "/keep", "precious");
        writeFile(path + "/sub/keep", "precious too");
    }
    // Its two files are there with their content (a mark a test put there may be beside).
    bool intact() const
    {
        return readFile(path + "/keep") == "precious" &&
            readFile(path + "/sub/keep") == "precious too";
    }
};

// Converts and removes as user 65534 when the test runs as root, so that permission bits
// count (root ignores them): the test's folders are given to that user, and privaterun,
// copied where that user may run it, does the run. Run as another user, the test is an
// ordinary user already and runs it here. What the run told, as privaterun prints it.
QByteArray runAsOrdinaryUser(BatchRun &batch)
{
    if (!isRoot()) {
        batch.run();
        QByteArray told;
        for (const QString &failure : batch.failures())
            told += failure.toUtf8() + '\n';
        return told + "removed " + QByteArray::number(batch.removal.removed.size()) + '\n';
    }
    const QString runner = batch.root.filePath(QStringLiteral("privaterun"));
    if (!QFile::copy(QStringLiteral(QUENDRO_PRIVATERUN), runner))
        return "cannot copy privaterun";
    for (const QString &folder : {batch.root.path(), batch.program.dir.path()})
        QProcess::execute(QStringLiteral("chown"),
                          {QStringLiteral("-R"), QStringLiteral("65534:65534"), folder});
    QProcess run;
    run.start(QStringLiteral("setpriv"),
              {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
               QStringLiteral("--clear-groups"), runner, QFile::decodeName(batch.decoder),
               batch.folderPath()});
    if (!run.waitForFinished(120000))
        return "privaterun did not end";
    return run.readAllStandardOutput() + run.readAllStandardError();
}

// Removes path with rm, which walks a tree of any depth, when it goes out of scope: declared
// after the BatchRun, it runs before the fixture's own removal, which recurses.
struct RemovedByRm {
    QByteArray path;
    ~RemovedByRm()
    {
        if (exists(path))
            QProcess::execute(
                QStringLiteral("rm"),
                {QStringLiteral("-rf"), QStringLiteral("--"), QFile::decodeName(path)});
    }
};

} // namespace

void TestPrivateFolder::decoderLeavesMoreThanItsOutput_data()
{
    // Shell text run after the real decoder wrote b's WAV; $D is the private folder, $OUT a
    // folder outside.
    QTest::addColumn<QByteArray>("leaves");
    QTest::addColumn<bool>("asUser"); // an ordinary user, for whom permission bits count
    QTest::newRow("a log") << QByteArray("echo 'decoded' > \"$D/mpcdec.log\"") << false;
    QTest::newRow("a part file") << QByteArray("head -c 3000 \"$2\" > \"$D/decoding.wav.part\"")
                                 << false;
    QTest::newRow("folders of files")
        << QByteArray("mkdir -p \"$D/tmp/a/b\" && echo x > \"$D/tmp/a/b/f\" && echo y > "
                      "\"$D/tmp/g\"")
        << false;
    QTest::newRow("a link to a folder outside") << QByteArray("ln -s \"$OUT\" \"$D/out\"") << false;
    QTest::newRow("a link to a file outside")
        << QByteArray("ln -s \"$OUT/keep\" \"$D/keep\"") << false;
    QTest::newRow("a hard link to a file outside")
        << QByteArray("ln \"$OUT/keep\" \"$D/keep\"") << false;
    QTest::newRow("its folder's mark replaced by a folder")
        << QByteArray("rm \"$D/made-by-quendro\" && mkdir \"$D/made-by-quendro\"") << false;
    QTest::newRow("a FIFO and a dangling link")
        << QByteArray("mkfifo \"$D/fifo\" && ln -s /nowhere/at/all \"$D/dangling\"") << false;
    QTest::newRow("folders without permissions")
        << QByteArray("mkdir -p \"$D/ro/in\" && touch \"$D/ro/in/f\" && chmod 0 \"$D/ro/in\" && "
                      "chmod 0500 \"$D/ro\" && mkdir \"$D/none\" && touch \"$D/none/f\" && chmod 0 "
                      "\"$D/none\"")
        << true;
    // Entered recursively, a descriptor a level, this runs out of the 256 the run may have.
    QTest::newRow("a tree 1,500 folders deep")
        << QByteArray("cd -P \"$D\" && mkdir -p \"$(printf 'd/%.0s' $(seq 1500))\"") << false;
}

void TestPrivateFolder::decoderLeavesMoreThanItsOutput()
{
    QFETCH(QByteArray, leaves);
    QFETCH(bool, asUser);
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    const RemovedByRm deepTree {batch.folder};
    const Outside outside(QFile::encodeName(batch.root.filePath(QStringLiteral("outside"))));
    batch.useWrapper("D=$(dirname \"$2\"); OUT='" + outside.path + "'",
                     "case \"$SRC\" in */b.mpc) " + leaves + " || exit 9 ;; esac");

    // Each file converted, the decoder's extras did not stop the next; the private folder
    // went with all of it, and nothing outside was touched through a link.
    if (asUser) {
        QCOMPARE(runAsOrdinaryUser(batch), QByteArray("removed 3\n"));
    } else {
        // A low limit on open descriptors, as some systems set: a deep tree must not need
        // one a level.
        struct rlimit limit;
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = std::min<rlim_t>(before, 256);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
        batch.run();
        limit.rlim_cur = before;
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
        QCOMPARE(batch.failures(), QStringList());
        QCOMPARE(batch.removal.removed.size(), 3);
    }
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        QVERIFY(batch.hasRightWav(name));
    QCOMPARE(privateFolders(batch.folder), QByteArrayList());
    QVERIFY(outside.intact());
}

namespace {

// A folder a row leaves in the chosen folder, where a killed run leaves its own, and what it
// takes to make it.
struct Leftover {
    Leftover(BatchRun &batch, const Outside &outside) : batch(batch), outside(outside) { }

    BatchRun &batch;
    const Outside &outside;
    FolderCondition mounts;
    QByteArray name = ".quendro-Ab12Cd";
    FileDescriptor lock;
    QString skip; // why the row cannot be made here

    QByteArray path() const { return batch.path(name); }
    void mark(const QByteArray &folder, const QByteArray &named) const
    {
        QVERIFY(writeFile(folder + "/made-by-quendro", markText(named)));
    }
    // The folder at name, marked as naming markedAs (unmarked without), with a half-written
    // output in it unless bare.
    void make(const std::optional<QByteArray> &markedAs, bool bare = false) const
    {
        QVERIFY(::mkdir(path().constData(), 0700) == 0);
        if (markedAs)
            mark(path(), *markedAs);
        if (!bare)
            writeFile(path() + "/decoding.wav", QByteArray(5000, 'x'));
    }
    // A mount made by why's call: a reason to skip when it could not be made.
    void mounted(const QString &why)
    {
        if (!why.isEmpty())
            skip = why;
    }
};

struct LeftoverRow {
    std::function<void(Leftover &)> setUp = {};
    bool removed = false;
    bool byOrdinaryUser = false; // root would read the folders without permissions
    int converted = 1;
    // A file on a mount at or in the leftover (its path inside it), which stays as it was.
    QByteArray onTheMount = {};
    // A mount in the leftover: what lies beside it may go, it is ours.
    bool mountInside = false;
};

} // namespace

Q_DECLARE_METATYPE(LeftoverRow)

void TestPrivateFolder::leftoversOfAKilledRun_data()
{
    QTest::addColumn<LeftoverRow>("row");
    QTest::newRow("ours, with a half-written output")
        << LeftoverRow {.setUp = [](Leftover &l) { l.make(l.name); }, .removed = true};
    QTest::newRow("ours, with nothing but its mark")
        << LeftoverRow {.setUp = [](Leftover &l) { l.make(l.name, true); }, .removed = true};
    QTest::newRow("ours, with what its decoder left")
        << LeftoverRow {.setUp =
                            [](Leftover &l) {
                                l.make(l.name);
                                QVERIFY(::mkdir((l.path() + "/tmp").constData(), 0700) == 0);
                                writeFile(l.path() + "/tmp/part", "part");
                                writeFile(l.path() + "/mpcdec.log", "log");
                                QVERIFY(::symlink(l.outside.path.constData(),
                                                  (l.path() + "/out").constData()) == 0);
                            },
                        .removed = true};
    QTest::newRow("ours, read-only, with folders without permissions (an ordinary user)")
        << LeftoverRow {.setUp =
                            [](Leftover &l) {
                                l.make(l.name);
                                const QByteArray at = l.path();
                                QVERIFY(::mkdir((at + "/sub").constData(), 0700) == 0);
                                QVERIFY(::mkdir((at + "/sub/in").constData(), 0700) == 0);
                                writeFile(at + "/sub/in/part", "part");
                                QVERIFY(::chmod((at + "/sub/in").constData(), 0) == 0);
                                QVERIFY(::chmod((at + "/sub").constData(), 0500) == 0);
                                QVERIFY(::mkdir((at + "/none").constData(), 0700) == 0);
                                writeFile(at + "/none/part", "part");
                                QVERIFY(::chmod((at + "/none").constData(), 0) == 0);
                                QVERIFY(::chmod(at.constData(), 0500) == 0);
                            },
                        .removed = true,
                        .byOrdinaryUser = true};
    // Its folders report the overlay's device, as the chosen folder does; its files another.
    // On the overlay the source lies hidden below the mount: nothing to convert.
    QTest::newRow("ours, on an overlay whose layers lie on different file systems") << LeftoverRow {
        .setUp =
            [](Leftover &l) {
                // The leftover lies in the lower layer, a tmpfs; the upper one
                // is on the disk.
                QByteArrayList layers;
                for (const char *layer : {"lower", "upper", "work"}) {
                    layers.append(
                        QFile::encodeName(l.batch.root.filePath(QString::fromLatin1(layer))));
                    QVERIFY(::mkdir(layers.last().constData(), 0755) == 0);
                }
                l.mounted(l.mounts.mountTmpfs(layers[0], "1m"));
                if (!l.skip.isEmpty())
                    return;
                const QByteArray below = layers[0] + '/' + l.name;
                QVERIFY(::mkdir(below.constData(), 0700) == 0);
                l.mark(below, l.name);
                writeFile(below + "/decoding.wav", QByteArray(5000, 'x'));
                l.mounted(l.mounts.mountOverlay(layers[0], layers[1], layers[2], l.batch.folder));
            },
        .removed = true,
        .converted = 0};
    QTest::newRow("a user's own empty folder") << LeftoverRow {.setUp = [](Leftover &l) {
        l.name = ".quendro-backup";
        l.make(std::nullopt, true);
    }};
    QTest::newRow("a user's folder holding decoding.wav") << LeftoverRow {.setUp = [](Leftover &l) {
        l.name = ".quendro-photos";
        l.make(std::nullopt);
    }};
    QTest::newRow("a mark of another text") << LeftoverRow {.setUp = [](Leftover &l) {
        l.make(std::nullopt);
        writeFile(l.path() + "/made-by-quendro", "my own notes about this folder\n");
    }};
    QTest::newRow("a mark that is a link to a mark") << LeftoverRow {.setUp = [](Leftover &l) {
        l.make(std::nullopt);
        l.mark(l.outside.path + "/sub", l.name);
        QVERIFY(::symlink((l.outside.path + "/sub/made-by-quendro").constData(),
                          (l.path() + "/made-by-quendro").constData()) == 0);
    }};
    // Not opened for reading as it stands: the run would wait for a writer for ever.
    QTest::newRow("a mark that is a FIFO") << LeftoverRow {.setUp = [](Leftover &l) {
        l.make(std::nullopt);
        QVERIFY(::mkfifo((l.path() + "/made-by-quendro").constData(), 0600) == 0);
    }};
    QTest::newRow("ours, renamed by the user") << LeftoverRow {.setUp = [](Leftover &l) {
        l.name = ".quendro-backup";
        l.make(QByteArray(".quendro-Ab12Cd"));
        writeFile(l.path() + "/notes.txt", "mine now");
    }};
    QTest::newRow("a link named like ours, to a marked folder")
        << LeftoverRow {.setUp = [](Leftover &l) {
               l.mark(l.outside.path, l.name); // also what a folder link would take along
               QVERIFY(::symlink(l.outside.path.constData(), l.path().constData()) == 0);
           }};
    QTest::newRow("marked, but a name not quite ours") << LeftoverRow {.setUp = [](Leftover &l) {
        l.name = ".quendro-Ab12Cd9";
        l.make(l.name);
    }};
    QTest::newRow("held by a running conversion") << LeftoverRow {.setUp = [](Leftover &l) {
        l.make(l.name);
        l.lock.reset(::open(l.path().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        QVERIFY(::flock(l.lock.get(), LOCK_EX) == 0);
    }};
    QTest::newRow("owned by another user") << LeftoverRow {.setUp = [](Leftover &l) {
        l.make(l.name);
        if (!isRoot()) {
            l.skip = QStringLiteral("making a folder of another user needs root");
            return;
        }
        QVERIFY(::chown(l.path().constData(), 65534, 65534) == 0);
    }};
    QTest::newRow("a tmpfs mounted at its name")
        << LeftoverRow {.setUp =
                            [](Leftover &l) {
                                QVERIFY(::mkdir(l.path().constData(), 0700) == 0);
                                l.mounted(l.mounts.mountTmpfs(l.path(), "1m"));
                                if (!l.skip.isEmpty())
                                    return;
                                writeFile(l.path() + "/keep", "on another file system");
                                l.mark(l.path(), l.name);
                            },
                        .onTheMount = "keep"};
    QTest::newRow("a folder of the same disk bound at its name")
        << LeftoverRow {.setUp = [](Leftover &l) {
               QVERIFY(::mkdir(l.path().constData(), 0700) == 0);
               l.mounted(l.mounts.bindMount(l.outside.path, l.path()));
               if (!l.skip.isEmpty())
                   return;
               l.mark(l.path(), l.name);
           }};
    QTest::newRow("a tmpfs mounted on a folder in it")
        << LeftoverRow {.setUp =
                            [](Leftover &l) {
                                l.make(l.name);
                                const QByteArray in = l.path() + "/sub";
                                QVERIFY(::mkdir(in.constData(), 0700) == 0);
                                l.mounted(l.mounts.mountTmpfs(in, "1m"));
                                if (!l.skip.isEmpty())
                                    return;
                                writeFile(in + "/keep", "on another file system");
                            },
                        .onTheMount = "sub/keep",
                        .mountInside = true};
    QTest::newRow("a folder of the same disk bound on a folder in it")
        << LeftoverRow {.setUp =
                            [](Leftover &l) {
                                l.make(l.name);
                                const QByteArray in = l.path() + "/sub";
                                QVERIFY(::mkdir(in.constData(), 0700) == 0);
                                l.mounted(l.mounts.bindMount(l.outside.path, in));
                            },
                        .mountInside = true};
}

void TestPrivateFolder::leftoversOfAKilledRun()
{
    QFETCH(LeftoverRow, row);
    BatchRun batch;
    batch.addSource("a.mpc");
    const Outside outside(QFile::encodeName(batch.root.filePath(QStringLiteral("outside"))));
    Leftover leftover(batch, outside);
    row.setUp(leftover);
    if (QTest::currentTestFailed())
        return;
    if (!leftover.skip.isEmpty())
        QSKIP(qPrintable(leftover.skip));
    const QByteArray at = leftover.path();
    const QByteArrayList before = entryNames(at);

    if (row.byOrdinaryUser) {
        QCOMPARE(runAsOrdinaryUser(batch), QByteArray("removed 1\n"));
    } else {
        batch.run();
        QCOMPARE(batch.report.convertedCount(), row.converted);
    }
    QCOMPARE(exists(at), !row.removed);
    QVERIFY(outside.intact());
    if (!row.onTheMount.isEmpty())
        QCOMPARE(readFile(at + '/' + row.onTheMount), QByteArray("on another file system"));
    // What is not ours is left whole, not emptied; the only exception, a leftover with a
    // mount in it, may lose what lies beside the mount, which is ours.
    if (!row.removed && !row.mountInside) {
        QCOMPARE(entryNames(at), before);
        if (before.contains("decoding.wav"))
            QCOMPARE(readFile(at + "/decoding.wav"), QByteArray(5000, 'x'));
    }
    // Only the leftover row's own folder may remain.
    for (const QByteArray &entry : privateFolders(batch.folder))
        QCOMPARE(entry, leftover.name);
}

// A run killed (SIGKILL) while its decoder writes leaves its private folder, marked; the next
// run in the folder removes it.
void TestPrivateFolder::killedRunLeavesItForTheNext()
{
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    const QByteArray started = QFile::encodeName(batch.program.dir.filePath(QStringLiteral("pid")));
    batch.useWrapper("case \"$SRC\" in */b.mpc) head -c 5000 /dev/zero > \"$2\"; echo $$ > '" +
                     started + ".new' && mv '" + started + ".new' '" + started +
                     "'; exec sleep 600 ;; esac");
    ProcessReaper reaper;
    const pid_t first = startProgram({QUENDRO_PRIVATERUN, batch.decoder, batch.folder});
    QVERIFY(first > 0);
    reaper.add(first);
    QVERIFY(waitUntil([&] { return exists(started); }, 60000));
    const pid_t decoder = readFile(started).trimmed().toInt();
    QVERIFY(decoder > 0);
    reaper.add(decoder);
    QVERIFY(::kill(first, SIGKILL) == 0);
    QVERIFY(reapWithin(first, 10000).has_value());
    signalOurs(decoder, SIGKILL);
    QVERIFY(endsWithin(decoder, 10000));
    const QByteArrayList left = privateFolders(batch.folder);
    QCOMPARE(left.size(), 1);
    // What the decoder wrote for b, under the name the run gave it.
    const QByteArrayList inside = entryNames(batch.path(left[0]));
    QVERIFY(std::any_of(inside.begin(), inside.end(),
                        [](const QByteArray &n) { return n.startsWith("decoding-"); }));

    batch.useDecoder(mpcdec());
    batch.run();

    QCOMPARE(batch.failures(), QStringList());
    QCOMPARE(batch.removal.removed.size(), 3);
    QCOMPARE(privateFolders(batch.folder), QByteArrayList());
}

// Two windows on one folder: while the first converts, the second starts a run there, and
// its clean-up of leftovers must take nothing of the first's private folder (its lock).
void TestPrivateFolder::cleanUpBesideARunningConversion()
{
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    // On b the first run's decoder writes part of its WAV, then waits for the word to go on.
    const QByteArray started =
        QFile::encodeName(batch.program.dir.filePath(QStringLiteral("started")));
    const QByteArray goOn = QFile::encodeName(batch.program.dir.filePath(QStringLiteral("go-on")));
    batch.useWrapper("case \"$SRC\" in */b.mpc) head -c 5000 /dev/zero > \"$2\"; touch '" +
                     started + "'; n=0; until [ -e '" + goOn +
                     "' ] || [ $n -ge 6000 ]; do sleep 0.01; n=$((n+1)); done ;; esac");
    // The second window's decoder fails at once: what matters is its clean-up.
    BatchRun second;
    second.useScript("exit 1\n");
    QByteArrayList duringFirst;
    int secondRuns = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        if (!exists(started) || secondRuns > 0)
            return;
        ++secondRuns;
        duringFirst = privateFolders(batch.folder);
        const Result<BatchReport> report =
            second.converter.run(second.decoder, batch.folder, second.observer);
        QVERIFY(report.ok());
        QCOMPARE(report->convertedCount(), 0);
        duringFirst += privateFolders(batch.folder);
        writeFile(goOn, "");
    });
    poll.start(5);

    batch.run();
    poll.stop();

    // The first run's private folder was there before and after the second run, and b
    // converted in it.
    QCOMPARE(secondRuns, 1);
    QCOMPARE(duringFirst.size(), 2);
    QCOMPARE(duringFirst[0], duringFirst[1]);
    QCOMPARE(batch.failures(), QStringList());
    QCOMPARE(batch.removal.removed.size(), 3);
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        QVERIFY(batch.hasRightWav(name));
    QCOMPARE(privateFolders(batch.folder), QByteArrayList());
}

// A folder the decoder left is found to be a folder, then replaced by a link to a folder
// outside before the run opens it (as a decoder's child still running could): the link is
// not followed.
void TestPrivateFolder::folderSwappedForALinkWhileRemoved()
{
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc"})
        batch.addSource(name);
    const Outside outside(QFile::encodeName(batch.root.filePath(QStringLiteral("outside"))));
    batch.useWrapper("D=$(dirname \"$2\")",
                     "case \"$SRC\" in */b.mpc) mkdir \"$D/swap-me\" && "
                     "echo x > \"$D/swap-me/f\" || exit 9 ;; esac");
    Between::linkTarget = outside.path;
    Between::replaced.clear();
    Between::trick = Between::Trick::SwapForLink;

    batch.run();
    Between::trick = Between::Trick::None;

    QVERIFY(!Between::replaced.isEmpty());
    QCOMPARE(batch.failures(), QStringList());
    QVERIFY(outside.intact());
    QCOMPARE(privateFolders(batch.folder), QByteArrayList());
}

void TestPrivateFolder::folderTakenBeforeItIsLocked_data()
{
    QTest::addColumn<int>("trick");
    QTest::newRow("removed before it is locked (another run's clean-up)")
        << int(Between::Trick::RemoveBeforeLock);
    QTest::newRow("a link to a folder of ours put at its name") << int(Between::Trick::LinkAtName);
    QTest::newRow("a folder of another user put at its name")
        << int(Between::Trick::OtherUsersFolder);
}

void TestPrivateFolder::folderTakenBeforeItIsLocked()
{
    QFETCH(int, trick);
    if (Between::Trick(trick) == Between::Trick::OtherUsersFolder && !isRoot())
        QSKIP("making a folder of another user needs root");
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc"})
        batch.addSource(name);
    const Outside outside(QFile::encodeName(batch.root.filePath(QStringLiteral("outside"))));
    Between::linkTarget = outside.path;
    Between::replaced.clear();
    Between::trick = Between::Trick(trick);

    batch.run();
    Between::trick = Between::Trick::None;

    // The run took another fresh folder and converted everything; what was put at the
    // first name is as it was put there.
    QVERIFY(!Between::replaced.isEmpty());
    QCOMPARE(batch.failures(), QStringList());
    QCOMPARE(batch.removal.removed.size(), 2);
    QVERIFY(batch.hasRightWav("a.mpc"));
    QVERIFY(batch.hasRightWav("b.mpc"));
    QVERIFY(outside.intact());
    const QByteArrayList left = privateFolders(batch.folder);
    switch (Between::Trick(trick)) {
    case Between::Trick::RemoveBeforeLock:
        QCOMPARE(left, QByteArrayList());
        break;
    case Between::Trick::LinkAtName:
        QCOMPARE(left.size(), 1);
        QCOMPARE(batch.path(left[0]), Between::replaced);
        break;
    default:
        QCOMPARE(left.size(), 1);
        QCOMPARE(entryNames(Between::replaced), QByteArrayList {"theirs"});
        QCOMPARE(readFile(Between::replaced + "/theirs"), QByteArray("their file"));
        break;
    }
}

// In a folder that others may write in, with a umask that lets everyone write, another user
// still cannot put a WAV of theirs in place of the decoder's output: the private folder is
// ours alone.
void TestPrivateFolder::otherUserCannotSlipAWavIn()
{
    if (!isRoot())
        QSKIP("acting as another user needs root");
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc"})
        batch.addSource(name);
    QVERIFY(::chmod(batch.root.path().toLocal8Bit().constData(), 0755) == 0);
    QVERIFY(::chmod(batch.folder.constData(), 01777) == 0);
    const QByteArray theirs = QFile::encodeName(batch.root.filePath(QStringLiteral("theirs.wav")));
    writeFile(theirs, makeWav(1.0, 777.0));
    const QByteArray tried = QFile::encodeName(batch.program.dir.filePath(QStringLiteral("tried")));
    // Once b's WAV is written, user 65534 tries to put theirs in its place.
    batch.useWrapper(QByteArray(),
                     "case \"$SRC\" in */b.mpc) P=$(readlink \"$(dirname \"$2\")\"); "
                     "N=$(basename \"$2\"); setpriv "
                     "--reuid=65534 --regid=65534 --clear-groups sh -c 'cp \"$1\" \"$2/x\" && "
                     "mv -f \"$2/x\" \"$2/$3\"' sh '" +
                         theirs + "' \"$P\" \"$N\" 2>/dev/null; echo $? > '" + tried + "' ;; esac");
    const mode_t umask = ::umask(0);

    batch.run();
    ::umask(umask);

    QVERIFY(!readFile(tried).isEmpty());
    QVERIFY(readFile(tried) != "0\n"); // refused
    QCOMPARE(batch.failures(), QStringList());
    QVERIFY(batch.hasRightWav("a.mpc"));
    QVERIFY(batch.hasRightWav("b.mpc"));
}

void TestPrivateFolder::oursAloneWhateverTheUmask_data()
{
    QTest::addColumn<int>("umask");
    QTest::newRow("umask 0") << 0;
    QTest::newRow("umask 022") << 022;
}

void TestPrivateFolder::oursAloneWhateverTheUmask()
{
    // The folder the decoder writes in, as it finds it: no other user may read the audio
    // while it is decoded, or put a file of theirs in it (otherUserCannotSlipAWavIn tries).
    QFETCH(int, umask);
    BatchRun batch;
    batch.addSource("a.mpc");
    const QByteArray seen = QFile::encodeName(batch.program.dir.filePath(QStringLiteral("mode")));
    batch.useWrapper("stat -L -c %a \"$(dirname \"$2\")\" > '" + seen + "'");
    const mode_t previous = ::umask(mode_t(umask));
    batch.run();
    ::umask(previous);
    QCOMPARE(batch.failures(), QStringList());
    QCOMPARE(readFile(seen), QByteArray("700\n"));
}

QTEST_GUILESS_MAIN(TestPrivateFolder)

#include "tst_privatefolder.moc"
