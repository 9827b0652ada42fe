// Bad input: settings files that are damaged, odd or not files at all, and source file
// names that a shell or a text conversion would get wrong.
#include "core/status.h"
#include "settings/decodersetup.h"
#include "settings/inifile.h"
#include "settings/settingsfile.h"
#include "support/batchrun.h"
#include "support/mounts.h"

#include <QDir>
#include <QProcess>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <functional>
#include <grp.h>
#include <sys/stat.h>

using namespace Fixtures;

class TestBadInput : public QObject {
    Q_OBJECT
private slots:
    void settingsContent_data();
    void settingsContent();
    void settingsFileInTheWay_data();
    void settingsFileInTheWay();
    void settingsWriteOnFullDisk();
    void settingsWriteKilled_data();
    void settingsWriteKilled();
    void settingsFileTooLarge_data();
    void settingsFileTooLarge();
    void settingsFileOfAnotherUser();
    void sourceNames_data();
    void sourceNames();
    void failedNamesOneLineEach();
};

namespace {

const QByteArray kNewPath = "/opt/new decoder/mppdec.exe";

// The names in folder other than "." and "..", hidden ones included.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// Whether two stats are of the same file, untouched: same inode, size, blocks, times, owner.
bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
        a.st_blocks == b.st_blocks && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
        a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_uid == b.st_uid;
}

struct stat statOf(const QString &path)
{
    struct stat info { };
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

// A settings file big enough that its new copy takes many writes' worth of bytes, and
// that file after kNewPath was written.
std::pair<QByteArray, QByteArray> bigSettingsBeforeAndAfter()
{
    QByteArray padding;
    for (int i = 0; i < 60000; ++i)
        padding +=
            "[S" + QByteArray::number(i) + "]\r\nKEY=some value of fifty bytes, give or take\r\n";
    return {padding + "[SETTINGS]\r\nMPC=/old\r\n",
            padding + "[SETTINGS]\r\nMPC=" + kNewPath + "\r\n"};
}

} // namespace

void TestBadInput::settingsContent_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("read"); // what ReadDecoderPath gives
    QTest::addColumn<QByteArray>("after"); // the file after writing kNewPath

    const QByteArray n = kNewPath;
    const QByteArray garbage("\0\xff\xfe[\x01\x02=\x7f\n\x80\x81=]\r\x1b[0m", 19);
    QTest::newRow("binary garbage")
        << garbage << QByteArray("DUNNO") << garbage + "\n[SETTINGS]\nMPC=" + n + '\n';

    // Half a million lines of other sections around ours.
    QByteArray head, tail;
    for (int i = 0; i < 170000; ++i) {
        head += "[S" + QByteArray::number(i) +
            "]\r\nKEY=some value of fifty bytes or so, give or take\r\n";
        tail += "K" + QByteArray::number(i) + "=x\r\n";
    }
    QTest::newRow("a 10 MB file") << head + "[SETTINGS]\r\nMPC=/old\r\n" + tail
                                  << QByteArray("/old")
                                  << head + "[SETTINGS]\r\nMPC=" + n + "\r\n" + tail;

    QTest::newRow("UTF-8 byte-order mark")
        << QByteArray("\xEF\xBB\xBF[SETTINGS]\r\nMPC=/old\r\n") << QByteArray("/old")
        << "\xEF\xBB\xBF[SETTINGS]\r\nMPC=" + n + "\r\n";
    QTest::newRow("byte-order mark, section missing")
        << QByteArray("\xEF\xBB\xBF; note\n") << QByteArray("DUNNO")
        << "\xEF\xBB\xBF; note\n[SETTINGS]\nMPC=" + n + '\n';
    QTest::newRow("no final line break")
        << QByteArray("[SETTINGS]\nMPC=/old") << QByteArray("/old") << "[SETTINGS]\nMPC=" + n;
    QTest::newRow("no final line break, key missing")
        << QByteArray("[SETTINGS]\nA=1") << QByteArray("DUNNO") << "[SETTINGS]\nA=1\nMPC=" + n;
    QTest::newRow("CR-only line endings")
        << QByteArray("[OTHER]\rX=1\r[SETTINGS]\rMPC=/old\rY=2\r") << QByteArray("/old")
        << "[OTHER]\rX=1\r[SETTINGS]\rMPC=" + n + "\rY=2\r";
    QTest::newRow("CR-only line endings, key missing")
        << QByteArray("[SETTINGS]\rA=1\r") << QByteArray("DUNNO")
        << "[SETTINGS]\rA=1\rMPC=" + n + '\r';
    QTest::newRow("section twice: the first counts")
        << QByteArray("[SETTINGS]\nA=1\n[OTHER]\nB=2\n[settings]\nMPC=/second\n")
        << QByteArray("DUNNO")
        << "[SETTINGS]\nA=1\nMPC=" + n + "\n[OTHER]\nB=2\n[settings]\nMPC=/second\n";
    QTest::newRow("key twice: the first counts")
        << QByteArray("[SETTINGS]\r\nMPC=/first\r\nmpc=/second\r\n") << QByteArray("/first")
        << "[SETTINGS]\r\nMPC=" + n + "\r\nmpc=/second\r\n";
    QTest::newRow("key without '='") << QByteArray("[SETTINGS]\nMPC\nB=2\n") << QByteArray("DUNNO")
                                     << "[SETTINGS]\nMPC\nB=2\nMPC=" + n + '\n';
    // The file's first line ending is a lone CR; the key added after "A=1" must not take
    // the blank line's LF into a CR LF of its own.
    QTest::newRow("mixed line endings, blank line after the section")
        << QByteArray("[X]\rY=1\r[SETTINGS]\nA=1\n\n[Z]\r\n") << QByteArray("DUNNO")
        << "[X]\rY=1\r[SETTINGS]\nA=1\nMPC=" + n + "\n\n[Z]\r\n";
    QTest::newRow("NUL bytes in other lines")
        << QByteArray("[SETTINGS]\nX=\0\0\nMPC=/old\n", 25) << QByteArray("/old")
        << QByteArray("[SETTINGS]\nX=\0\0\nMPC=", 20) + n + '\n';
}

void TestBadInput::settingsContent()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, read);
    QFETCH(QByteArray, after);

    ProgramFolder program;
    const SettingsFile settings(program.programFile());
    program.setSettings(before);

    QCOMPARE(settings.ReadDecoderPath(), read);
    QCOMPARE(settings.WriteDecoderPath(kNewPath).code(), 0);
    QCOMPARE(program.settings(), after);
    QCOMPARE(settings.ReadDecoderPath(), kNewPath);
    // The new file was renamed into place: nothing of it is left beside.
    QCOMPARE(entries(program.dir.path()), QStringList {QStringLiteral("Quendro.ini")});
}

namespace {

// What a row puts at the settings file's name, beside the program.
struct InTheWay {
    ProgramFolder &program;
    FolderCondition &condition;
    const QByteArray ini; // the settings file's path
    const QByteArray old; // a settings file's bytes, for the rows that keep one
    QString skip; // why the row cannot be made here
};
using InTheWaySetUp = std::function<void(InTheWay &)>;

} // namespace

Q_DECLARE_METATYPE(InTheWaySetUp)

void TestBadInput::settingsFileInTheWay_data()
{
    QTest::addColumn<InTheWaySetUp>("setUp");
    QTest::addColumn<QByteArray>("read");
    QTest::addColumn<int>("writeError");
    // Whether a decoder can be put beside the program for the start-up check.
    QTest::addColumn<bool>("startup");
    // The file a failed write's box names, when it is not the settings file (a link's target).
    QTest::addColumn<QString>("named");

    QTest::newRow("the file is read-only") << InTheWaySetUp([](InTheWay &w) {
        w.program.setSettings(w.old);
        QVERIFY(::chmod(w.ini.constData(), 0444) == 0);
    }) << QByteArray("/old") << EACCES << true
                                           << QString();
    QTest::newRow("the folder is read-only") << InTheWaySetUp([](InTheWay &w) {
        w.program.setSettings(w.old);
        w.skip = w.condition.makeReadOnly(QFile::encodeName(w.program.dir.path()));
    }) << QByteArray("/old") << (isRoot() ? EROFS : EACCES)
                                             << false << QString();
    QTest::newRow("a folder in its place")
        << InTheWaySetUp([](InTheWay &w) { QVERIFY(::mkdir(w.ini.constData(), 0755) == 0); })
        << QByteArray("DUNNO") << EISDIR << true << QString();
    QTest::newRow("a FIFO in its place")
        << InTheWaySetUp([](InTheWay &w) { QVERIFY(::mkfifo(w.ini.constData(), 0644) == 0); })
        << QByteArray("DUNNO") << EINVAL << true << QString();
    QTest::newRow("a link to an endless device") << InTheWaySetUp([](InTheWay &w) {
        QVERIFY(::symlink("/dev/zero", w.ini.constData()) == 0);
    }) << QByteArray("DUNNO") << EINVAL << true << QStringLiteral("/dev/zero");
    QTest::newRow("a link to itself") << InTheWaySetUp([](InTheWay &w) {
        QVERIFY(::symlink("Quendro.ini", w.ini.constData()) == 0);
    }) << QByteArray("DUNNO") << ELOOP << true
                                      << QString();
    // Writing through the link creates its target, as writing to the link's name would.
    QTest::newRow("a dangling link") << InTheWaySetUp([](InTheWay &w) {
        QVERIFY(::symlink("elsewhere.ini", w.ini.constData()) == 0);
    }) << QByteArray("DUNNO") << 0 << true
                                     << QString();
}

void TestBadInput::settingsFileInTheWay()
{
    QFETCH(InTheWaySetUp, setUp);
    QFETCH(QByteArray, read);
    QFETCH(int, writeError);
    QFETCH(bool, startup);
    QFETCH(QString, named);

    ProgramFolder program;
    const QByteArray ini = QFile::encodeName(program.settingsPath());
    const QByteArray old = "[SETTINGS]\r\nMPC=/old";
    const QByteArray target =
        QFile::encodeName(program.dir.filePath(QStringLiteral("elsewhere.ini")));
    FolderCondition condition;
    InTheWay inTheWay {program, condition, ini, old, QString()};
    setUp(inTheWay);
    if (QTest::currentTestFailed())
        return;
    if (!inTheWay.skip.isEmpty())
        QSKIP(qPrintable(inTheWay.skip));
    struct stat before;
    QVERIFY(::lstat(ini.constData(), &before) == 0);
    const QStringList entriesBefore = entries(program.dir.path());

    const SettingsFile settings(program.programFile());
    QCOMPARE(settings.ReadDecoderPath(), read);
    QCOMPARE(settings.WriteDecoderPath(kNewPath).code(), writeError);

    // The name keeps what it was: file, folder, FIFO or link.
    struct stat after;
    QVERIFY(::lstat(ini.constData(), &after) == 0);
    QCOMPARE(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    if (writeError != 0) {
        QCOMPARE(settings.ReadDecoderPath(), read);
        if (S_ISREG(before.st_mode))
            QCOMPARE(program.settings(), old);
        QCOMPARE(entries(program.dir.path()), entriesBefore);
    } else {
        QCOMPARE(readFile(target), "[SETTINGS]\r\nMPC=" + kNewPath + "\r\n");
        QCOMPARE(settings.ReadDecoderPath(), kNewPath);
    }

    // At start-up with a decoder beside the program, a failed write is one error box that
    // names the file and the reason: through a link, the file it leads to.
    if (!startup)
        return; // nothing can be put beside the program there
    QVERIFY(::symlink(QFile::encodeName(mpcdec()).constData(),
                      QFile::encodeName(program.besidePath()).constData()) == 0);
    ScriptedUserInterface ui;
    ResolveDecoderAtStartup(ui, nullptr, settings);
    if (writeError != 0) {
        QCOMPARE(ui.messages().size(), 1);
        QCOMPARE(ui.messages()[0].text,
                 QStringLiteral("Could not write \"%1\": %2.")
                     .arg(named.isEmpty() ? program.settingsPath() : named,
                          writeError == EINVAL ? QStringLiteral("it is not a regular file")
                                               : systemErrorText(writeError)));
        QCOMPARE(ui.messages()[0].caption, applicationCaption());
        QCOMPARE(ui.messages()[0].icon, MessageIcon::Error);
    } else {
        QCOMPARE(ui.messages().size(), 0);
    }
}

void TestBadInput::settingsWriteOnFullDisk()
{
    QTemporaryDir root;
    const QByteArray folder = QFile::encodeName(root.filePath(QStringLiteral("program")));
    QVERIFY(::mkdir(folder.constData(), 0755) == 0);
    FolderCondition disk;
    if (const QString why = disk.mountTmpfs(folder, "64k"); !why.isEmpty())
        QSKIP(qPrintable(why));
    const SettingsFile settings(QFile::decodeName(folder + "/Quendro"));
    const QByteArray ini = QFile::encodeName(settings.SettingsPath());
    QByteArray old = "[SETTINGS]\r\nMPC=/old\r\n";
    for (int i = 0; i < 300; ++i)
        old += "[OTHER" + QByteArray::number(i) + "]\r\nKEY=value value value value\r\n";
    QVERIFY(writeFile(ini, old));
    // Fill what is left of the disk.
    QByteArray filler(1024, 'x');
    const int fd = ::open((folder + "/filler").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    while (::write(fd, filler.constData(), size_t(filler.size())) > 0) { }
    ::close(fd);

    QCOMPARE(settings.WriteDecoderPath(kNewPath).code(), ENOSPC);
    QCOMPARE(readFile(ini), old);
    QCOMPARE(settings.ReadDecoderPath(), QByteArray("/old"));
    QCOMPARE(entries(QFile::decodeName(folder)),
             (QStringList {QStringLiteral("filler"), QStringLiteral("Quendro.ini")}));
}

void TestBadInput::settingsWriteKilled_data()
{
    QTest::addColumn<qint64>("limit"); // the writer's file-size limit in bytes
    QTest::addColumn<bool>("killed");

    // The writer is killed (SIGXFSZ) the moment its new file would pass the limit.
    const qint64 size = bigSettingsBeforeAndAfter().second.size();
    QTest::newRow("before the first byte") << qint64(0) << true;
    QTest::newRow("after the first byte") << qint64(1) << true;
    QTest::newRow("half-way") << size / 2 << true;
    QTest::newRow("one byte short of the end") << size - 1 << true;
    QTest::newRow("room for the whole new file") << size << false;
}

void TestBadInput::settingsWriteKilled()
{
    QFETCH(qint64, limit);
    QFETCH(bool, killed);

    ProgramFolder program;
    const auto [original, updated] = bigSettingsBeforeAndAfter();
    program.setSettings(original);

    QProcess writer;
    writer.start(QStringLiteral(QUENDRO_SETTINGSWRITER),
                 {QStringLiteral("--limit"), QString::number(limit), program.settingsPath(),
                  QString::fromLatin1(kNewPath)});
    QVERIFY(writer.waitForFinished());
    if (killed) {
        QCOMPARE(writer.exitStatus(), QProcess::CrashExit);
        QCOMPARE(writer.exitCode(), SIGXFSZ);
    } else {
        QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
        QCOMPARE(writer.exitCode(), 0);
    }
    // The whole old file or the whole new one, and nothing beside it.
    QCOMPARE(program.settings(), killed ? original : updated);
    QCOMPARE(entries(program.dir.path()), QStringList {QStringLiteral("Quendro.ini")});
}

namespace {

// What a row writes into the settings file, open at fd.
using FillFile = std::function<void(int fd)>;

// size bytes of empty lines.
void writeEmptyLines(int fd, qint64 size)
{
    const QByteArray lines(1 << 20, '\n');
    for (qint64 done = 0; done < size;) {
        const qint64 chunk = qMin<qint64>(lines.size(), size - done);
        QCOMPARE(::write(fd, lines.constData(), size_t(chunk)), ssize_t(chunk));
        done += chunk;
    }
}

} // namespace

Q_DECLARE_METATYPE(FillFile)

void TestBadInput::settingsFileTooLarge_data()
{
    QTest::addColumn<FillFile>("fill");
    QTest::addColumn<int>("readError"); // of the read that reports errors

    // Over the limit: not read at all, so neither memory nor time grows with the file.
    QTest::newRow("2 GB of NUL bytes")
        << FillFile([](int fd) { QVERIFY(::ftruncate(fd, qint64(2) << 30) == 0); }) << EFBIG;
    QTest::newRow("empty lines, one byte over the limit")
        << FillFile([](int fd) { writeEmptyLines(fd, IniFile::kMaxFileSize + 1); }) << EFBIG;
    // At the limit: read, but a write that would take it past the limit is refused.
    QTest::newRow("empty lines up to the limit")
        << FillFile([](int fd) { writeEmptyLines(fd, IniFile::kMaxFileSize); }) << 0;
}

void TestBadInput::settingsFileTooLarge()
{
    QFETCH(FillFile, fill);
    QFETCH(int, readError);

    ProgramFolder program;
    const QByteArray ini = QFile::encodeName(program.settingsPath());
    {
        const int fd = ::open(ini.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        fill(fd);
        if (QTest::currentTestFailed()) {
            ::close(fd);
            return;
        }
        // Written out before the file is measured: ext4 allocates delayed blocks (and, on a
        // fragmented disk, an extent block) at writeback, which would change st_blocks later.
        QVERIFY(::fsync(fd) == 0);
        ::close(fd);
    }
    const struct stat before = statOf(program.settingsPath());
    const SettingsFile settings(program.programFile());

    QCOMPARE(settings.ReadDecoderPath(), QByteArray("DUNNO"));
    const Result<QByteArray> read = settings.tryReadDecoderPath();
    QCOMPARE(read.status().code(), readError);
    QCOMPARE(settings.WriteDecoderPath(kNewPath).code(), EFBIG);

    // At start-up, with a decoder beside the program: one box, and the file left alone.
    writeScript(program.besidePath(), "exit 0\n");
    ScriptedUserInterface ui;
    ResolveDecoderAtStartup(ui, nullptr, settings);
    QCOMPARE(ui.messages().size(), 1);
    QCOMPARE(ui.messages()[0].text,
             QStringLiteral("Could not write \"%1\": File too large.").arg(program.settingsPath()));
    QVERIFY(sameFile(statOf(program.settingsPath()), before));
    QCOMPARE(entries(program.dir.path()),
             (QStringList {QStringLiteral("mppdec.exe"), QStringLiteral("Quendro.ini")}));
}

void TestBadInput::settingsFileOfAnotherUser()
{
    // Root's settings file in a folder that belongs to the user running the writer: the
    // user may replace it by a rename, but may not write it.
    if (!isRoot())
        QSKIP("making a file of another user and running the writer as that user needs root");
    constexpr uid_t kUser = 65534;
    ProgramFolder program;
    const QByteArray old = "[SETTINGS]\r\nMPC=/old\r\n";
    program.setSettings(old);
    QVERIFY(::chown(QFile::encodeName(program.dir.path()).constData(), kUser, kUser) == 0);
    const struct stat before = statOf(program.settingsPath());

    // A copy of the writer that the user can run: the build tree may sit in a folder that
    // only root may enter (/root, say).
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    QVERIFY(::chmod(QFile::encodeName(bin.path()).constData(), 0755) == 0);
    const QString writerCopy = bin.filePath(QStringLiteral("settingswriter"));
    QVERIFY(QFile::copy(QStringLiteral(QUENDRO_SETTINGSWRITER), writerCopy));
    QVERIFY(::chmod(QFile::encodeName(writerCopy).constData(), 0755) == 0);

    QProcess writer;
    writer.setChildProcessModifier([] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0)
            ::_exit(125);
    });
    writer.start(writerCopy, {program.settingsPath(), QString::fromLatin1(kNewPath)});
    QVERIFY2(writer.waitForStarted(), qPrintable(writer.errorString()));
    QVERIFY(writer.waitForFinished());
    QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(writer.exitCode(), 1);
    QCOMPARE(QString::fromLocal8Bit(writer.readAllStandardError()).trimmed(),
             systemErrorText(EACCES));

    QCOMPARE(program.settings(), old);
    QVERIFY(sameFile(statOf(program.settingsPath()), before));
    QCOMPARE(entries(program.dir.path()), QStringList {QStringLiteral("Quendro.ini")});
}

void TestBadInput::sourceNames_data()
{
    QTest::addColumn<QString>("folderName");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("wavName");

    const QString plain = QStringLiteral("music");
    QTest::newRow("spaces") << plain << QByteArray("  two  spaces .mpc")
                            << QByteArray("  two  spaces .wav");
    QTest::newRow("double quotes")
        << plain << QByteArray("say \"hi\".mpc") << QByteArray("say \"hi\".wav");
    QTest::newRow("single quotes")
        << plain << QByteArray("it's 'it'.mpc") << QByteArray("it's 'it'.wav");
    QTest::newRow("backslash") << plain << QByteArray("back\\slash\\.mpc")
                               << QByteArray("back\\slash\\.wav");
    QTest::newRow("leading dash") << plain << QByteArray("--help.mpc") << QByteArray("--help.wav");
    QTest::newRow("line break") << plain << QByteArray("two\nlines.mpc")
                                << QByteArray("two\nlines.wav");
    QTest::newRow("shell text") << plain << QByteArray("$(touch x);`touch y`|&>z.mpc")
                                << QByteArray("$(touch x);`touch y`|&>z.wav");
    QTest::newRow("bytes that are not UTF-8")
        << plain << QByteArray("caf\xe9 \xff.mpc") << QByteArray("caf\xe9 \xff.wav");
    QTest::newRow("255 bytes") << plain << QByteArray(251, 'n') + ".mpc"
                               << QByteArray(251, 'n') + ".wav";
    QTest::newRow("upper-case extension")
        << plain << QByteArray("Song.MPC") << QByteArray("Song.wav");
    QTest::newRow("mixed-case extension")
        << plain << QByteArray("Song.mPc") << QByteArray("Song.wav");
    QTest::newRow("nothing but the extension") << plain << QByteArray(".mpc") << QByteArray(".wav");
    QTest::newRow("extension twice") << plain << QByteArray("a.mpc.mpc") << QByteArray("a.mpc.wav");
    QTest::newRow("folder with quotes, spaces and a dash")
        << QStringLiteral("-my \"old\" 'tapes' $HOME") << QByteArray("a.mpc")
        << QByteArray("a.wav");
    QTest::newRow("folder not in ASCII")
        << QStringLiteral("Bibliothèque ♪") << QByteArray("é.mpc") << QByteArray("é.wav");
}

void TestBadInput::sourceNames()
{
    QFETCH(QString, folderName);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, wavName);

    BatchRun batch(folderName);
    batch.addSource(name);
    // Records the number of its arguments, the file its first one leads to, and the folder
    // its second one is in, NUL-separated, then decodes.
    const QString log = batch.program.dir.filePath(QStringLiteral("args"));
    batch.useWrapper(
        "printf '%s\\0' $# \"$SRC\" \"$(readlink -f -- \"$(dirname -- \"$2\")\")\" > '" +
        QFile::encodeName(log) + '\'');
    QCOMPARE(batch.listed(), QList<QByteArray> {name});

    batch.run();

    const QByteArrayList args = readFile(QFile::encodeName(log)).split('\0');
    // The decoder reads the source and writes into a private folder inside the chosen one.
    QCOMPARE(args.size(), 4);
    QCOMPARE(args[0], QByteArray("2"));
    QCOMPARE(args[1], batch.path(name));
    QVERIFY2(args[2].startsWith(batch.folder + "/.quendro-"), args[2].constData());
    QCOMPARE(batch.wavOf(name), batch.folder + '/' + wavName);
    QCOMPARE(batch.report.convertedCount(), 1);
    QVERIFY(batch.failures().isEmpty());
    QVERIFY(batch.hasRightWav(name));
    QVERIFY(!exists(batch.path(name)));
    // Nothing in the names ran as shell text.
    QCOMPARE(entryNames(batch.folder), QByteArrayList {wavName});
}

void TestBadInput::failedNamesOneLineEach()
{
    BatchRun batch;
    const QByteArrayList names {"two\nlines.mpc", "caf\xe9.mpc", "tab\there.mpc"};
    for (const QByteArray &name : names)
        batch.addSource(name);
    batch.useScript("exit 2\n");

    batch.run();

    // A line break in a name must not split the list; every name keeps its own line.
    const QStringList lines =
        failureText(batch.report).text.section(QStringLiteral("\n\n"), 1).split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.contains(QStringLiteral("two?lines.mpc: the decoder failed (exit status 2)")));
    QVERIFY(lines.contains(QStringLiteral("tab?here.mpc: the decoder failed (exit status 2)")));
    QVERIFY(lines.contains(QStringLiteral("caf\uFFFD.mpc: the decoder failed (exit status 2)")));
    for (const QByteArray &name : names)
        QVERIFY(batch.sourceKept(name));
}

QTEST_GUILESS_MAIN(TestBadInput)
#include "tst_badinput.moc"
