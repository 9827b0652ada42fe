// The settings file's key reading and writing: matches the Windows profile-string calls on
// lookup, and a write changes only the one key's line.
#include "settings/inifile.h"
#include "settings/settingsfile.h"
#include "support/fixtures.h"
#include "support/mounts.h"
#include "support/processes.h"

#include <QTest>

#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

using namespace Fixtures;

// open is wrapped here, so that a test can refuse O_TMPFILE as file systems without it do.
namespace {
// newFile() sets this for its two writes and clears it before its first check, because a failed
// check leaves the test at once and the flag would stay set for the tests after it.
bool refuseTmpfile = false;
}

// A definition of open in the test program takes precedence over the C library's for calls
// resolved by the dynamic linker. Each such call ends up here and is passed on, unless the flag
// above asks for a refusal.
extern "C" int open(const char *path, int flags, ...)
{
    using Real = int (*)(const char *, int, ...);
    // RTLD_NEXT searches past this program, so it finds the library's open; calling open by name
    // would come back here without end. The static keeps the pointer after the first lookup.
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "open"));
    // A plain open has no third argument; the 0 passed on for it is ignored by the real call.
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        // On Linux mode_t is as wide as int, so it is not promoted on its way through the variable
        // arguments and can be read back under its own type.
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    // O_TMPFILE is made of several bits, one of them O_DIRECTORY. Comparing with the whole mask
    // refuses unnamed files only; a bare & would also refuse opening a folder with O_DIRECTORY.
    if (refuseTmpfile && (flags & O_TMPFILE) == O_TMPFILE) {
        // This is the error open gives on a file system without O_TMPFILE, so the writer takes the
        // path it would take there.
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(path, flags, mode);
}

// Qt Test runs each private slot as a test; one ending in _data fills the table for the slot named
// without that ending, which then runs once per row. A failed QVERIFY or QCOMPARE returns from its
// slot, so anything that must be set back has to be set back before the first check.
class TestProfile : public QObject {
    Q_OBJECT
private slots:
    void lookup_data();
    void lookup();
    void replace_data();
    void replace();
    void readString_data();
    void readString();
    void writeKeepsOtherLinesAndFileShape();
    void writeRefusesLineBreaks();
    void writeFollowsLinksAndKeepsPermissions();
    void writeThroughLinkToAnotherFolder_data();
    void writeThroughLinkToAnotherFolder();
    void writeRefusesReadOnlyFileAndFolders();
    void newFile_data();
    void newFile();
    void settingsPaths_data();
    void settingsPaths();
    void defaultFileIsExactly16Bytes();
};

void TestProfile::lookup_data()
{
    QTest::addColumn<QByteArray>("content");
    // Tells an empty value from a missing key: both have an empty value column, but only the first
    // is found.
    QTest::addColumn<bool>("found");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("default file: empty value")
        << QByteArray("[SETTINGS]\r\nMPC=") << true << QByteArray();
    QTest::newRow("CR LF") << QByteArray("[SETTINGS]\r\nMPC=/usr/bin/x\r\n") << true
                           << QByteArray("/usr/bin/x");
    QTest::newRow("LF") << QByteArray("[SETTINGS]\nMPC=/a b/c\n") << true << QByteArray("/a b/c");
    // A lone CR ends a line too. Otherwise the text would be one line, with no header of its own
    // and no end to the value before X=1.
    QTest::newRow("CR only") << QByteArray("[SETTINGS]\rMPC=/a\rX=1\r") << true << QByteArray("/a");
    QTest::newRow("letter case of names")
        << QByteArray("[settings]\nmPc=/x\n") << true << QByteArray("/x");
    // Blanks go from around the header, inside its brackets and on both sides of '=', while the
    // one within "/x y" stays.
    QTest::newRow("spaces around names and value")
        << QByteArray("  [ SETTINGS ]  \n  MPC  =  /x y  \n") << true << QByteArray("/x y");
    QTest::newRow("tabs around names and value")
        << QByteArray("\t[\tSETTINGS\t]\t\n\tMPC\t=\t/x y\t\n") << true << QByteArray("/x y");
    QTest::newRow("tabs and spaces mixed, CR LF")
        << QByteArray(" \t[SETTINGS] \t\r\n \tMPC \t= \t/x\t \r\n") << true << QByteArray("/x");
    QTest::newRow("a tab inside the value kept")
        << QByteArray("[SETTINGS]\nMPC=/a\tb\n") << true << QByteArray("/a\tb");
    // The first '=' ends the key; later ones belong to the value.
    QTest::newRow("value keeps inner '='")
        << QByteArray("[SETTINGS]\nMPC=/a=b\n") << true << QByteArray("/a=b");
    // The three mark bytes stand before the '[', so the header is recognised only if they are
    // skipped.
    QTest::newRow("UTF-8 byte-order mark")
        << QByteArray("\xEF\xBB\xBF[SETTINGS]\r\nMPC=/x\r\n") << true << QByteArray("/x");
    QTest::newRow("key in another section")
        << QByteArray("[OTHER]\nMPC=/x\n[SETTINGS]\nA=1\n") << false << QByteArray();
    QTest::newRow("no section") << QByteArray("MPC=/x\n") << false << QByteArray();
    QTest::newRow("section missing") << QByteArray("[OTHER]\nMPC=/x\n") << false << QByteArray();
    // MPCX begins with the wanted name, so this row fails if a key is matched by its start rather
    // than whole.
    QTest::newRow("key missing") << QByteArray("[SETTINGS]\nMPCX=/x\n") << false << QByteArray();
    // Without '=' the line is no key at all, unlike "MPC=", which is found with an empty value.
    QTest::newRow("key without '='") << QByteArray("[SETTINGS]\nMPC\n") << false << QByteArray();
    QTest::newRow("first key of a name wins")
        << QByteArray("[SETTINGS]\nMPC=/first\nMPC=/second\n") << true << QByteArray("/first");
    // The search stays in the first [SETTINGS]. Sections of one name are not merged, so the key in
    // the second is not seen.
    QTest::newRow("first section of a name wins")
        << QByteArray("[SETTINGS]\nA=1\n[SETTINGS]\nMPC=/second\n") << false << QByteArray();
    QTest::newRow("empty file") << QByteArray() << false << QByteArray();
    // The length is given because the text starts with a zero byte; taken as a C string it would
    // be empty and the row would repeat the one above.
    QTest::newRow("binary garbage")
        << QByteArray("\0\xff[\x01]=\n\r\r\n=[", 12) << false << QByteArray();
    // The byte \xe9 followed by a line break is not valid UTF-8. It survives only if the value
    // stays bytes; a trip through QString would replace it.
    QTest::newRow("bytes that are not UTF-8 kept")
        << QByteArray("[SETTINGS]\nMPC=/caf\xe9\n") << true << QByteArray("/caf\xe9");
}

void TestProfile::lookup()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, found);
    QFETCH(QByteArray, value);
    const auto got = IniText::lookup(content, "SETTINGS", "MPC");
    QCOMPARE(got.has_value(), found);
    // An empty optional must not be dereferenced. The check above has already returned if found
    // and the result disagree.
    if (found)
        QCOMPARE(*got, value);
}

void TestProfile::replace_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    // The last line had no line break, so none is added after the new value.
    QTest::newRow("default file, no final break")
        << QByteArray("[SETTINGS]\r\nMPC=") << QByteArray("[SETTINGS]\r\nMPC=/new");
    QTest::newRow("value replaced, ending kept")
        << QByteArray("[SETTINGS]\r\nMPC=/old\r\nNEXT=1\r\n")
        << QByteArray("[SETTINGS]\r\nMPC=/new\r\nNEXT=1\r\n");
    // Blanks before the old value stay and those after it go: "  mpc = /old  " becomes "  mpc =
    // /new".
    QTest::newRow("key spelling and spaces kept")
        << QByteArray("[Settings]\n  mpc = /old  \n") << QByteArray("[Settings]\n  mpc = /new\n");
    QTest::newRow("tabs around key and value kept, trailing tab dropped")
        << QByteArray("\t[\tSETTINGS\t]\n\tmpc\t=\t/old\t\n")
        << QByteArray("\t[\tSETTINGS\t]\n\tmpc\t=\t/new\n");
    QTest::newRow("CR-only file") << QByteArray("[SETTINGS]\rMPC=/old\r")
                                  << QByteArray("[SETTINGS]\rMPC=/new\r");
    QTest::newRow("only the first key changes") << QByteArray("[SETTINGS]\nMPC=/a\nMPC=/b\n")
                                                << QByteArray("[SETTINGS]\nMPC=/new\nMPC=/b\n");
    // The key goes after the section's last line with text, not right before the next header, so
    // the empty line still separates the two sections.
    QTest::newRow("key added at end of its section")
        << QByteArray("[SETTINGS]\nA=1\n\n[OTHER]\nB=2\n")
        << QByteArray("[SETTINGS]\nA=1\nMPC=/new\n\n[OTHER]\nB=2\n");
    // A=1 has no line break, so the file's CR LF is put in before the new key. The new last line
    // then has none either, as the old one had.
    QTest::newRow("key added to a section ending the file")
        << QByteArray("[SETTINGS]\r\nA=1") << QByteArray("[SETTINGS]\r\nA=1\r\nMPC=/new");
    QTest::newRow("key added to an empty section")
        << QByteArray("[SETTINGS]\n[OTHER]\n") << QByteArray("[SETTINGS]\nMPC=/new\n[OTHER]\n");
    QTest::newRow("section added, file's ending used")
        << QByteArray("[OTHER]\nB=2\n") << QByteArray("[OTHER]\nB=2\n[SETTINGS]\nMPC=/new\n");
    // Here too the missing break is supplied, but a section that is added ends with a break,
    // unlike a key added to a section at the end of the file.
    QTest::newRow("section added after a last line without break")
        << QByteArray("[OTHER]\r\nB=2")
        << QByteArray("[OTHER]\r\nB=2\r\n[SETTINGS]\r\nMPC=/new\r\n");
    // There is no line ending to copy here, so CR LF is the fallback.
    QTest::newRow("empty file gets CR LF")
        << QByteArray() << QByteArray("[SETTINGS]\r\nMPC=/new\r\n");
    QTest::newRow("byte-order mark kept") << QByteArray("\xEF\xBB\xBF[SETTINGS]\nMPC=\n")
                                          << QByteArray("\xEF\xBB\xBF[SETTINGS]\nMPC=/new\n");
    // This text mixes CR LF, LF and a lone CR. Each line must keep its own ending and trailing
    // blanks, so endings may not be made uniform.
    QTest::newRow("other lines byte for byte")
        << QByteArray("; comment \t\r\n[SETTINGS]\r\nweird line\r\nMPC=/old\r\n[X]\nY = z \r")
        << QByteArray("; comment \t\r\n[SETTINGS]\r\nweird line\r\nMPC=/new\r\n[X]\nY = z \r");
}

void TestProfile::replace()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    const QByteArray got = IniText::replace(before, "SETTINGS", "MPC", "/new");
    QCOMPARE(got, after);
    // Reading back shows that both functions pick the same line. With two MPC lines, changing the
    // second would leave lookup returning the old value.
    QCOMPARE(IniText::lookup(got, "SETTINGS", "MPC"), std::optional<QByteArray>("/new"));
}

void TestProfile::readString_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("missing key gives the default")
        << QByteArray("[SETTINGS]\n") << QByteArray("DUNNO");
    // The limit of 500 passed by the test counts a closing zero, as the Windows call's buffer size
    // does, so 499 bytes is the longest result: '/' and 498 letters just fit.
    QTest::newRow("499 bytes kept") << QByteArray("[SETTINGS]\nMPC=/" + QByteArray(498, 'a'))
                                    << QByteArray("/" + QByteArray(498, 'a'));
    // One letter more makes 500 bytes, and the last one is cut off without an error.
    QTest::newRow("500 bytes cut to 499") << QByteArray("[SETTINGS]\nMPC=/" + QByteArray(499, 'a'))
                                          << QByteArray("/" + QByteArray(498, 'a'));
    QTest::newRow("long value cut to 499")
        << QByteArray("[SETTINGS]\nMPC=" + QByteArray(5000, 'b') + "\n") << QByteArray(499, 'b');
}

void TestProfile::readString()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, expected);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("Quendro.ini"));
    writeFile(QFile::encodeName(file), content);
    QCOMPARE(IniFile::readString(file, "SETTINGS", "MPC", "DUNNO", 500), expected);
}

void TestProfile::writeKeepsOtherLinesAndFileShape()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("Quendro.ini"));
    const QByteArray path = QFile::encodeName(file);

    // A missing file is read as the default and created by a write.
    QCOMPARE(IniFile::readString(file, "SETTINGS", "MPC", "DUNNO", 500), QByteArray("DUNNO"));
    QVERIFY(IniFile::writeString(file, "SETTINGS", "MPC", "/first").ok());
    // A missing file is written as an empty text would be: CR LF, and a break after the key.
    QCOMPARE(readFile(path), QByteArray("[SETTINGS]\r\nMPC=/first\r\n"));

    // The section is not the first, the endings are LF, and the last line has blanks around '='
    // and at its end, so any tidying of other lines would show.
    const QByteArray other = "[A]\nx=1\n[SETTINGS]\nMPC=/first\nkeep = me \n";
    writeFile(path, other);
    QVERIFY(IniFile::writeString(file, "SETTINGS", "MPC", "/second path").ok());
    QCOMPARE(readFile(path), QByteArray("[A]\nx=1\n[SETTINGS]\nMPC=/second path\nkeep = me \n"));
    QCOMPARE(IniFile::readString(file, "SETTINGS", "MPC", "DUNNO", 500),
             QByteArray("/second path"));

    // No temporary file is left behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList {QStringLiteral("Quendro.ini")});
}

void TestProfile::writeRefusesLineBreaks()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("Quendro.ini"));
    writeFile(QFile::encodeName(file), "[SETTINGS]\nMPC=/old\n");
    // Written as it stands, either value would end the MPC line early and turn "b" into a line of
    // its own. It is refused before the file is touched.
    for (const QByteArray &value : {QByteArray("/a\nb"), QByteArray("/a\rb")}) {
        QCOMPARE(IniFile::writeString(file, "SETTINGS", "MPC", value).code(), EINVAL);
        QCOMPARE(readFile(QFile::encodeName(file)), QByteArray("[SETTINGS]\nMPC=/old\n"));
    }
}

void TestProfile::writeFollowsLinksAndKeepsPermissions()
{
    QTemporaryDir dir;
    const QByteArray real = QFile::encodeName(dir.filePath(QStringLiteral("real.ini")));
    const QByteArray link = QFile::encodeName(dir.filePath(QStringLiteral("Quendro.ini")));
    writeFile(real, "[SETTINGS]\nMPC=/old\n");
    ::chmod(real.constData(), 0640);
    // The link's text is relative, so it has to be resolved from the link's folder, not from the
    // folder the test runs in.
    QVERIFY(::symlink("real.ini", link.constData()) == 0);

    QVERIFY(IniFile::writeString(QFile::decodeName(link), "SETTINGS", "MPC", "/new").ok());
    struct stat info;
    // lstat looks at the link itself: a new file renamed over the link's own path would leave a
    // regular file here.
    QVERIFY(::lstat(link.constData(), &info) == 0 && S_ISLNK(info.st_mode));
    QCOMPARE(readFile(real), QByteArray("[SETTINGS]\nMPC=/new\n"));
    QVERIFY(::stat(real.constData(), &info) == 0);
    // Under the common umask of 022 a new file would get 0644, so 0640 shows that the old file's
    // permissions were carried over.
    QCOMPARE(info.st_mode & 07777, mode_t(0640));

    // As root, a file owned by someone else keeps its owner.
    if (::geteuid() == 0) {
        // A file made by root belongs to root, so the replacement has to be handed to the old
        // owner and group explicitly.
        QVERIFY(::chown(real.constData(), 65534, 65534) == 0);
        QVERIFY(IniFile::writeString(QFile::decodeName(link), "SETTINGS", "MPC", "/newer").ok());
        QVERIFY(::stat(real.constData(), &info) == 0);
        QCOMPARE(info.st_uid, uid_t(65534));
        QCOMPARE(info.st_gid, gid_t(65534));
    }

    // A dangling link: the write creates its target.
    const QByteArray dangling = QFile::encodeName(dir.filePath(QStringLiteral("dangling.ini")));
    QVERIFY(::symlink("target.ini", dangling.constData()) == 0);
    QVERIFY(IniFile::writeString(QFile::decodeName(dangling), "SETTINGS", "MPC", "/x").ok());
    QCOMPARE(readFile(QFile::encodeName(dir.filePath(QStringLiteral("target.ini")))),
             QByteArray("[SETTINGS]\r\nMPC=/x\r\n"));
}

void TestProfile::newFile_data()
{
    QTest::addColumn<int>("umask");
    QTest::addColumn<bool>("named"); // no O_TMPFILE: the new file is written under a name
    QTest::addColumn<int>("mode");
    for (const bool named : {false, true}) {
        const char *way = named ? ", written under a name" : "";
        // The expected modes are 0666 less the umask's bits: 022 leaves 0644, 077 leaves 0600, and
        // 0 leaves 0666.
        QTest::addRow("umask 022%s", way) << 022 << named << 0644;
        QTest::addRow("umask 077%s", way) << 077 << named << 0600;
        QTest::addRow("umask 0%s", way) << 0 << named << 0666;
    }
}

void TestProfile::newFile()
{
    // A new settings file is an ordinary file of the user's, as the umask makes it; writing
    // it leaves no descriptor open; under a name, a link found at that name is not written
    // through (another user may plant one where the folder is shared, as /etc is not).
    QFETCH(int, umask);
    QFETCH(bool, named);
    QFETCH(int, mode);
    QTemporaryDir dir;
    const QByteArray file = QFile::encodeName(dir.filePath(QStringLiteral("Quendro.ini")));
    const QByteArray victim = QFile::encodeName(dir.filePath(QStringLiteral("victim")));
    writeFile(victim, "not the settings");
    // This must spell the name the writer tries first, with the process id and a counter starting
    // at 0. If that pattern changes, change it here too, or the planted link no longer stands in
    // the way.
    const QByteArray temp =
        QFile::encodeName(dir.filePath(QStringLiteral(".Quendro.ini.new-%1-0").arg(::getpid())));
    QVERIFY(::symlink(victim.constData(), temp.constData()) == 0);

    const QList<int> openBefore = openDescriptors().keys();
    // The umask belongs to the whole process, so the old one is kept and set back before any check
    // can leave the test.
    const mode_t previous = ::umask(mode_t(umask));
    refuseTmpfile = named;
    const Status written = IniFile::writeString(QFile::decodeName(file), "SETTINGS", "MPC", "/x");
    // The second write meets an existing file, so the mode, the descriptors and the folder's names
    // are checked after both creating and replacing.
    const Status rewritten = IniFile::writeString(QFile::decodeName(file), "SETTINGS", "MPC", "/y");
    refuseTmpfile = false;
    ::umask(previous);
    QVERIFY(written.ok());
    QVERIFY(rewritten.ok());
    QCOMPARE(openDescriptors().keys(), openBefore);

    QCOMPARE(readFile(file), QByteArray("[SETTINGS]\r\nMPC=/y\r\n"));
    struct stat info;
    // With lstat a link at this name does not pass for the file, as it would if the planted link
    // had been renamed into place.
    QVERIFY(::lstat(file.constData(), &info) == 0 && S_ISREG(info.st_mode));
    QCOMPARE(int(info.st_mode & 07777), mode);
    QCOMPARE(readFile(victim), QByteArray("not the settings"));
    // Hidden lists names with a leading dot and System lists broken links and special files, so a
    // leftover of either kind would show.
    QStringList names =
        QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    // The planted link is still expected, in both ways of writing: the writer neither uses nor
    // removes what it finds at that name.
    QCOMPARE(names,
             (QStringList {QStringLiteral(".Quendro.ini.new-%1-0").arg(::getpid()),
                           QStringLiteral("Quendro.ini"), QStringLiteral("victim")}));
}

void TestProfile::writeThroughLinkToAnotherFolder_data()
{
    QTest::addColumn<QByteArray>("linkText"); // "%E" stands for the etc folder's full path
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("absolute link, as the Debian package has it")
        << QByteArray("%E/Quendro.ini") << true;
    QTest::newRow("relative link") << QByteArray("../etc/Quendro.ini") << true;
    QTest::newRow("dangling link: the first start creates the file")
        << QByteArray("%E/Quendro.ini") << false;
}

// The Debian layout: the program folder lib/ holds a link Quendro.ini to the administrator's
// file in etc/. Storing a decoder replaces the file in etc/ through a new file made there,
// and leaves the link as it was. lib/ is read-only, as a program folder under /usr is to
// everything but the package manager, so any write into it fails the test.
void TestProfile::writeThroughLinkToAnotherFolder()
{
    QFETCH(QByteArray, linkText);
    QFETCH(bool, targetExists);
    QTemporaryDir dir;
    const QByteArray lib = QFile::encodeName(dir.filePath(QStringLiteral("lib")));
    const QByteArray etc = QFile::encodeName(dir.filePath(QStringLiteral("etc")));
    QVERIFY(::mkdir(lib.constData(), 0755) == 0 && ::mkdir(etc.constData(), 0755) == 0);
    // The relative row has no "%E" and stays as it is. From here on linkText is the exact text the
    // link must still have at the end.
    linkText.replace("%E", etc);
    const QByteArray link = lib + "/Quendro.ini";
    const QByteArray target = etc + "/Quendro.ini";
    QVERIFY(::symlink(linkText.constData(), link.constData()) == 0);
    if (targetExists) {
        QVERIFY(writeFile(target, "[SETTINGS]\r\nMPC=/usr/lib/quendro/mppdec.exe\r\n"));
        QVERIFY(::chmod(target.constData(), 0644) == 0);
    }
    FolderCondition condition;
    // The link is made before this, since lib/ takes no new entry afterwards. A text returned here
    // is the reason the folder could not be made read-only, and the row is then skipped, not
    // failed.
    const QString readOnly = condition.makeReadOnly(lib);
    if (!readOnly.isEmpty())
        QSKIP(qPrintable(readOnly));

    // No program file is made in lib/; the settings path is worked out from the program's path
    // alone.
    const SettingsFile settings(QFile::decodeName(lib + "/Quendro"));
    QCOMPARE(settings.SettingsPath(), QFile::decodeName(link));
    if (!targetExists)
        QVERIFY(settings.CreateDefaultSettings().ok());
    const Status written = settings.WriteDecoderPath("/usr/bin/mpcdec");
    QVERIFY2(written.ok(), qPrintable(written.text()));

    // readlink adds no closing zero and returns the length, so only the first n bytes are
    // compared.
    QByteArray still(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.constData(), still.data(), still.size());
    QVERIFY(n > 0);
    QCOMPARE(still.first(n), linkText);
    // The default file has no final line break, and the write keeps the file's shape.
    QCOMPARE(readFile(target),
             targetExists ? QByteArray("[SETTINGS]\r\nMPC=/usr/bin/mpcdec\r\n")
                          : QByteArray("[SETTINGS]\r\nMPC=/usr/bin/mpcdec"));
    QCOMPARE(settings.ReadDecoderPath(), QByteArray("/usr/bin/mpcdec"));
    struct stat info;
    QVERIFY(::lstat(target.constData(), &info) == 0 && S_ISREG(info.st_mode));
    if (targetExists)
        QCOMPARE(info.st_mode & 07777, mode_t(0644));
    QCOMPARE(entryNames(lib), QByteArrayList {"Quendro.ini"});
    QCOMPARE(entryNames(etc), QByteArrayList {"Quendro.ini"});
}

void TestProfile::writeRefusesReadOnlyFileAndFolders()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("Quendro.ini"));
    const QByteArray path = QFile::encodeName(file);
    writeFile(path, "[SETTINGS]\nMPC=/old\n");
    ::chmod(path.constData(), 0444);
    // Renaming a new file over an old one needs write permission on the folder only, so a
    // read-only file is refused only if the writer looks at the file's own permissions.
    QCOMPARE(IniFile::writeString(file, "SETTINGS", "MPC", "/new").code(), EACCES);
    QCOMPARE(readFile(path), QByteArray("[SETTINGS]\nMPC=/old\n"));

    const QString folder = dir.filePath(QStringLiteral("folder.ini"));
    QVERIFY(QDir().mkdir(folder));
    QCOMPARE(IniFile::writeString(folder, "SETTINGS", "MPC", "/new").code(), EISDIR);
    QCOMPARE(IniFile::writeFileAtomically(folder, "x").code(), EISDIR);
    // Reading reports no error: a folder at the settings path gives the default, just as a missing
    // file does.
    QCOMPARE(IniFile::readString(folder, "SETTINGS", "MPC", "DUNNO", 500), QByteArray("DUNNO"));

    // Missing parent folders are not created; the write fails with the system's error.
    QCOMPARE(IniFile::writeString(dir.filePath(QStringLiteral("no/such/folder.ini")), "SETTINGS",
                                  "MPC", "/x")
                 .code(),
             ENOENT);
}

void TestProfile::settingsPaths_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("settings");
    QTest::newRow("usual") << QStringLiteral("/opt/quendro/Quendro")
                           << QStringLiteral("/opt/quendro")
                           << QStringLiteral("/opt/quendro/Quendro.ini");
    // Only the folder comes from the program's path; the settings file's name is fixed.
    QTest::newRow("renamed program, same file")
        << QStringLiteral("/opt/q/Other") << QStringLiteral("/opt/q")
        << QStringLiteral("/opt/q/Quendro.ini");
    // The folder of a program at the root is empty, not "/", so adding "/Quendro.ini" gives one
    // slash and not two.
    QTest::newRow("at the root") << QStringLiteral("/Quendro") << QString()
                                 << QStringLiteral("/Quendro.ini");
}

void TestProfile::settingsPaths()
{
    QFETCH(QString, program);
    QFETCH(QString, folder);
    QFETCH(QString, settings);
    const SettingsFile file(program);
    QCOMPARE(file.ProgramFolder(), folder);
    QCOMPARE(file.SettingsPath(), settings);
}

void TestProfile::defaultFileIsExactly16Bytes()
{
    ProgramFolder program;
    const SettingsFile file(program.programFile());
    // The old content is longer than the default, so bytes left over from writing without cutting
    // the file short would show.
    program.setSettings("[OLD]\nlonger content than the default\n");
    QVERIFY(file.CreateDefaultSettings().ok());
    QCOMPARE(program.settings(), QByteArray("[SETTINGS]\r\nMPC="));
    // 10 bytes of header, 2 of CR LF and 4 of "MPC=" make 16; a final line break would make it 18.
    QCOMPARE(program.settings().size(), 16);
    QCOMPARE(file.ReadDecoderPath(), QByteArray());
    QVERIFY(file.WriteDecoderPath("/usr/bin/mpcdec").ok());
    QCOMPARE(program.settings(), QByteArray("[SETTINGS]\r\nMPC=/usr/bin/mpcdec"));
}

// This main creates a QCoreApplication, so the test needs no display. The moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestProfile)
#include "tst_profile.moc"
