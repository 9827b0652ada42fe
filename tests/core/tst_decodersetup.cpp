// The start-up decoder check and the Settings command, driven through the scripted seam:
// every box's text, caption, icon and buttons, and what the settings file holds afterwards.
#include "core/status.h"
#include "settings/decodersetup.h"
#include "settings/inifile.h"
#include "settings/settingsfile.h"
#include "support/fixtures.h"
#include "support/mounts.h"
#include "support/scripteduserinterface.h"

#include <QTest>

#include <sys/stat.h>

using namespace Fixtures;
using Request = ScriptedUserInterface::Request;

namespace {
// Compared whole with the box's text in startup(), so a changed space, capital or full stop fails
// the rows that expect the box.
const QString kNotFoundText = QStringLiteral(
    "MPC Decoder not found : click the settings button and browse to where you stored "
    "Mppdec.exe.");

// The window that owns the boxes. The code under test only hands it on, and the tests only
// compare it, so any distinct address serves; no widget is made.
struct Owner {
    int anchor = 0;
    // The pointer leads to an int, not a widget, so it may be passed on and compared but never
    // dereferenced. It stays distinct from other live objects' addresses only while this Owner
    // exists, which is why the tests keep the Owner in a local variable until the last comparison.
    QWidget *widget() { return reinterpret_cast<QWidget *>(&anchor); }
};
} // namespace

// Qt Test finds the tests as private slots. A slot named with _data fills a table first, and the
// slot without that ending then runs once for each row; startupFileErrorIsReportedOnce() has no
// table and runs once.
class TestDecoderSetup : public QObject {
    Q_OBJECT
private slots:
    void startup_data();
    void startup();
    void startupFileErrorIsReportedOnce();
    void settingsCommand_data();
    void settingsCommand();
    void settingsRefusesPathWithLineBreak_data();
    void settingsRefusesPathWithLineBreak();
    void administratorsFileThroughALink_data();
    void administratorsFileThroughALink();
};

// The rows cross three things: whether there is a settings file, what its MPC key holds, and
// whether a decoder lies beside the program. Together they fix the order of choice: a stored path
// that works wins, then the decoder beside, and the box comes only when both fail.
void TestDecoderSetup::startup_data()
{
    QTest::addColumn<bool>("hasFile");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("decoderBeside");
    QTest::addColumn<bool>("expectBox");
    QTest::addColumn<QByteArray>("expectContent"); // "%B" stands for the beside path

    QTest::newRow("first start, decoder beside: filled silently")
        << false << QByteArray() << true << false << QByteArray("[SETTINGS]\r\nMPC=%B");
    QTest::newRow("first start, no decoder: default file and the box")
        << false << QByteArray() << false << true << QByteArray("[SETTINGS]\r\nMPC=");
    QTest::newRow("no MPC key, no decoder: the box, file unchanged")
        << true << QByteArray("[SETTINGS]\nOTHER=1\n") << false << true
        << QByteArray("[SETTINGS]\nOTHER=1\n");
    // The added line ends in a bare LF like the lines already there, whereas the default file made
    // from nothing uses CR LF between its two lines.
    QTest::newRow("no MPC key, decoder beside: key added silently")
        << true << QByteArray("[SETTINGS]\nOTHER=1\n") << true << false
        << QByteArray("[SETTINGS]\nOTHER=1\nMPC=%B\n");
    QTest::newRow("stale path, no decoder: the box, stale value kept")
        << true << QByteArray("[SETTINGS]\r\nMPC=/no/such/mppdec.exe") << false << true
        << QByteArray("[SETTINGS]\r\nMPC=/no/such/mppdec.exe");
    // The old content has no line break after its last line, and the replaced line must not gain
    // one.
    QTest::newRow("stale path, decoder beside: replaced silently")
        << true << QByteArray("[SETTINGS]\r\nMPC=/no/such/mppdec.exe") << true << false
        << QByteArray("[SETTINGS]\r\nMPC=%B");
    // /bin/sh stands for a stored decoder that exists and can be run. A second one lies beside the
    // program, so the unchanged file shows that a working stored path is not overwritten by it.
    QTest::newRow("working path: nothing changes")
        << true << QByteArray("[SETTINGS]\r\nMPC=/bin/sh\r\n") << true << false
        << QByteArray("[SETTINGS]\r\nMPC=/bin/sh\r\n");
}

void TestDecoderSetup::startup()
{
    QFETCH(bool, hasFile);
    QFETCH(QByteArray, content);
    QFETCH(bool, decoderBeside);
    QFETCH(bool, expectBox);
    QFETCH(QByteArray, expectContent);

    ProgramFolder program;
    // A flag of its own is needed because empty content could also mean an empty file, which is a
    // different start from having no file.
    if (hasFile)
        program.setSettings(content);
    if (decoderBeside)
        writeScript(program.besidePath(), "exit 0\n");
    ScriptedUserInterface ui;
    Owner owner;
    ResolveDecoderAtStartup(ui, owner.widget(), SettingsFile(program.programFile()));

    // The folder's path is known only now, so the table carries the mark %B instead. It is encoded
    // as a file name because the settings are compared as raw bytes; rows without the mark pass
    // through unchanged.
    expectContent.replace("%B", QFile::encodeName(program.besidePath()));
    QCOMPARE(program.settings(), expectContent);
    // The file was already compared above, so a silent row has nothing left to check once no
    // request of any kind was made.
    if (!expectBox) {
        QVERIFY(ui.requests.isEmpty());
        return;
    }
    // A failed QCOMPARE leaves the function, so first() below is never called on an empty list.
    QCOMPARE(ui.requests.size(), 1);
    const Request &box = ui.requests.first();
    QCOMPARE(box.text, kNotFoundText);
    QCOMPARE(box.caption, QStringLiteral("Error"));
    QCOMPARE(box.icon, MessageIcon::Error);
    QCOMPARE(box.buttons, MessageButtons::Ok);
    QCOMPARE(box.owner, owner.widget());
}

// Four separate cases, each with its own scripted interface, so that a count of one request
// belongs to a single start-up.
void TestDecoderSetup::startupFileErrorIsReportedOnce()
{
    // The settings file's name is taken by a folder: one box naming the file and the reason,
    // captioned with the application's name, and no decoder box after it.
    ProgramFolder program;
    QVERIFY(QDir().mkdir(program.settingsPath()));
    // With a decoder beside it, start-up has a path to store and so a reason to write the file.
    writeScript(program.besidePath(), "exit 0\n");
    ScriptedUserInterface ui;
    ResolveDecoderAtStartup(ui, nullptr, SettingsFile(program.programFile()));
    QCOMPARE(ui.requests.size(), 1);
    const Request &box = ui.requests.first();
    QCOMPARE(box.text,
             QStringLiteral("Could not write \"%1\": Is a directory.").arg(program.settingsPath()));
    QCOMPARE(box.caption, applicationCaption());
    QCOMPARE(box.icon, MessageIcon::Error);

    // A FIFO in the file's place: said in plain words, not as "Invalid argument".
    ProgramFolder fifoProgram;
    // A plain blocking open of a FIFO for reading waits for a writer, and there is none here, so
    // start-up has to get past it without such a wait for the test to end.
    QVERIFY(::mkfifo(QFile::encodeName(fifoProgram.settingsPath()).constData(), 0644) == 0);
    writeScript(fifoProgram.besidePath(), "exit 0\n");
    ScriptedUserInterface fifoUi;
    ResolveDecoderAtStartup(fifoUi, nullptr, SettingsFile(fifoProgram.programFile()));
    QCOMPARE(fifoUi.requests.size(), 1);
    QCOMPARE(fifoUi.requests.first().text,
             QStringLiteral("Could not write \"%1\": it is not a regular file.")
                 .arg(fifoProgram.settingsPath()));

    // A file that cannot be read (here: too large), with no decoder beside the program: its
    // error box, not the box that sends the user to the Settings button.
    ProgramFolder bigProgram;
    bigProgram.setSettings({});
    // truncate() needs an existing file, hence the empty one made first. It then stretches that
    // file to one byte over the limit without the test having to write the content.
    QVERIFY(::truncate(QFile::encodeName(bigProgram.settingsPath()).constData(),
                       IniFile::kMaxFileSize + 1) == 0);
    ScriptedUserInterface bigUi;
    ResolveDecoderAtStartup(bigUi, nullptr, SettingsFile(bigProgram.programFile()));
    QCOMPARE(bigUi.requests.size(), 1);
    QCOMPARE(
        bigUi.requests.first().text,
        QStringLiteral("Could not write \"%1\": File too large.").arg(bigProgram.settingsPath()));

    // A folder that does not exist cannot take the default file either.
    ScriptedUserInterface ui2;
    // SettingsFile is given the program's path, not the settings file's: Quendro here becomes
    // Quendro.ini in the message below.
    ResolveDecoderAtStartup(ui2, nullptr, SettingsFile(QStringLiteral("/no/such/folder/Quendro")));
    QCOMPARE(ui2.requests.size(), 1);
    QCOMPARE(ui2.requests.first().text,
             QStringLiteral(
                 "Could not write \"/no/such/folder/Quendro.ini\": No such file or directory."));
}

void TestDecoderSetup::settingsCommand_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QList<MessageAnswer>>("answers");
    // An empty optional is a cancelled chooser. In rows that expect no chooser the value is not
    // queued at all.
    QTest::addColumn<std::optional<QString>>("chosen");
    // Needs at least one text in each row, since settingsCommand() calls first() on it to tell
    // which kind of box to check.
    QTest::addColumn<QStringList>("expectTexts");
    QTest::addColumn<bool>("expectChooser");
    QTest::addColumn<QByteArray>("expectContent");

    // Each row puts its stored path in place of %1. With an empty path the first line simply ends
    // after the colon and its space.
    const QString question =
        QStringLiteral("The actual path to the MPC decoder is : %1\n Do you want to change it ?");
    QTest::newRow("no key: check the file, no chooser")
        << QByteArray("[SETTINGS]\n") << QList<MessageAnswer> {} << std::optional<QString>()
        << QStringList {QStringLiteral("Check the .ini file.")} << false
        << QByteArray("[SETTINGS]\n");
    QTest::newRow("empty value shows the empty path; No keeps it")
        << QByteArray("[SETTINGS]\r\nMPC=") << QList<MessageAnswer> {MessageAnswer::No}
        << std::optional<QString>() << QStringList {question.arg(QString())} << false
        << QByteArray("[SETTINGS]\r\nMPC=");
    // The chosen file does not exist, yet it is stored. The space in its path is written as it is,
    // without quotes, and the CR LF after the value stays.
    QTest::newRow("Yes, then a chosen file is stored untested")
        << QByteArray("[SETTINGS]\r\nMPC=/old/mppdec.exe\r\n")
        << QList<MessageAnswer> {MessageAnswer::Yes}
        << std::optional<QString>(QStringLiteral("/new place/mppdec.exe"))
        << QStringList {question.arg(QStringLiteral("/old/mppdec.exe"))} << true
        << QByteArray("[SETTINGS]\r\nMPC=/new place/mppdec.exe\r\n");
    QTest::newRow("Yes, then cancel keeps the old path")
        << QByteArray("[SETTINGS]\r\nMPC=/old\r\n") << QList<MessageAnswer> {MessageAnswer::Yes}
        << std::optional<QString>() << QStringList {question.arg(QStringLiteral("/old"))} << true
        << QByteArray("[SETTINGS]\r\nMPC=/old\r\n");
}

void TestDecoderSetup::settingsCommand()
{
    QFETCH(QByteArray, content);
    QFETCH(QList<MessageAnswer>, answers);
    QFETCH(std::optional<QString>, chosen);
    QFETCH(QStringList, expectTexts);
    QFETCH(bool, expectChooser);
    QFETCH(QByteArray, expectContent);

    ProgramFolder program;
    program.setSettings(content);
    ScriptedUserInterface ui;
    // Answers go in before the call, because changeDecoderPath() asks and goes on within that one
    // call.
    for (MessageAnswer a : answers)
        ui.answers.enqueue(a);
    // A cancelled choice is queued too: the empty optional is itself the chooser's answer.
    if (expectChooser)
        ui.files.enqueue(chosen);
    Owner owner;
    changeDecoderPath(ui, owner.widget(), SettingsFile(program.programFile()));

    QCOMPARE(ui.unexpected, 0);
    const QList<Request> boxes = ui.messages();
    // Equal sizes are settled first, so that the loop can index both lists with i.
    QCOMPARE(boxes.size(), expectTexts.size());
    for (int i = 0; i < boxes.size(); ++i) {
        QCOMPARE(boxes[i].text, expectTexts[i]);
        QCOMPARE(boxes[i].owner, owner.widget());
    }
    if (expectTexts.first() == QStringLiteral("Check the .ini file.")) {
        QCOMPARE(boxes.first().caption, QStringLiteral("Error"));
        QCOMPARE(boxes.first().icon, MessageIcon::Error);
        QCOMPARE(boxes.first().buttons, MessageButtons::Ok);
    } else {
        QCOMPARE(boxes.first().caption, QStringLiteral("MPC exe"));
        QCOMPARE(boxes.first().icon, MessageIcon::None);
        QCOMPARE(boxes.first().buttons, MessageButtons::YesNo);
    }
    // The requests hold boxes and choosers alike in the order made, while messages() gave the
    // boxes alone, so the chooser is looked for here by its kind.
    const bool choserShown =
        std::any_of(ui.requests.cbegin(), ui.requests.cend(),
                    [](const Request &r) { return r.kind == ScriptedUserInterface::Kind::File; });
    QCOMPARE(choserShown, expectChooser);
    if (choserShown) {
        // Taking the last request also shows that no box follows the chooser, whether a file was
        // chosen or the choice was cancelled.
        const Request &file = ui.requests.last();
        QCOMPARE(file.text, QStringLiteral("MPPDEC (mppdec.exe)"));
        QCOMPARE(file.caption, QStringLiteral("mppdec.exe"));
        QCOMPARE(file.owner, owner.widget());
    }
    QCOMPARE(program.settings(), expectContent);
}

// The settings file is read line by line, so a break inside a value would split it:
// "/odd\nname/mppdec.exe" would leave MPC=/odd and a stray line name/mppdec.exe. LF alone, CR
// alone and a pair at the very end are each refused.
void TestDecoderSetup::settingsRefusesPathWithLineBreak_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::newRow("line feed") << QStringLiteral("/odd\nname/mppdec.exe");
    QTest::newRow("carriage return") << QStringLiteral("/odd\rname/mppdec.exe");
    QTest::newRow("CR LF at the end") << QStringLiteral("/odd/mppdec.exe\r\n");
}

void TestDecoderSetup::settingsRefusesPathWithLineBreak()
{
    QFETCH(QString, chosen);
    ProgramFolder program;
    program.setSettings("[SETTINGS]\nMPC=/old\n");
    ScriptedUserInterface ui;
    ui.answers.enqueue(MessageAnswer::Yes);
    ui.files.enqueue(chosen);
    changeDecoderPath(ui, nullptr, SettingsFile(program.programFile()));
    const QList<Request> boxes = ui.messages();
    // The first box is the question answered with Yes, the second the refusal, which quotes the
    // chosen path with its break still in it.
    QCOMPARE(boxes.size(), 2);
    QCOMPARE(
        boxes[1].text,
        QStringLiteral("The path \"%1\" holds a line break and cannot be stored.").arg(chosen));
    QCOMPARE(boxes[1].icon, MessageIcon::Error);
    QCOMPARE(program.settings(), QByteArray("[SETTINGS]\nMPC=/old\n"));
}

void TestDecoderSetup::administratorsFileThroughALink_data()
{
    QTest::addColumn<bool>("deleted"); // the administrator deleted the file the link leads to
    QTest::newRow("a file the user may not write: Settings names it") << false;
    QTest::newRow("a deleted file in a folder the user may not write: start-up names it") << true;
}

// The package's layout: the program folder lib/ holds a link Quendro.ini to the
// administrator's file in etc/. An error names the file the link leads to, the one that
// could not be written, never the link.
void TestDecoderSetup::administratorsFileThroughALink()
{
    QFETCH(bool, deleted);
    QTemporaryDir dir;
    const QByteArray lib = QFile::encodeName(dir.filePath(QStringLiteral("lib")));
    const QByteArray etc = QFile::encodeName(dir.filePath(QStringLiteral("etc")));
    QVERIFY(::mkdir(lib.constData(), 0755) == 0 && ::mkdir(etc.constData(), 0755) == 0);
    const QByteArray target = etc + "/Quendro.ini";
    // A symbolic link may be made before its target exists. In the deleted row the target is never
    // written, so the link dangles throughout.
    QVERIFY(::symlink(target.constData(), (lib + "/Quendro.ini").constData()) == 0);
    writeScript(QFile::decodeName(lib + "/mppdec.exe"), "exit 0\n");
    const QByteArray shipped = "[SETTINGS]\r\nMPC=" + lib + "/mppdec.exe\r\n";
    // Declared outside the branch that uses it, so that the object lives until the calls and
    // checks below are done.
    FolderCondition condition;
    int error = EACCES;
    if (!deleted) {
        // No write permission bits: refused even to root.
        QVERIFY(writeFile(target, shipped));
        QVERIFY(::chmod(target.constData(), 0444) == 0);
    } else {
        const QString why = condition.makeReadOnly(etc);
        // makeReadOnly() gives back a reason when the folder cannot be made read-only here; the
        // row is then skipped, not failed.
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        error = isRoot() ? EROFS : EACCES; // a read-only mount for root, permission bits otherwise
    }
    const QString expected = QStringLiteral("Could not write \"%1\": %2.")
                                 .arg(QFile::decodeName(target), systemErrorText(error));
    const SettingsFile settings(QFile::decodeName(lib + "/Quendro"));
    ScriptedUserInterface ui;
    ResolveDecoderAtStartup(ui, nullptr, settings);
    // Queued after start-up, so the answers are there for the Settings command alone. In the
    // deleted row they stay unused, because that command stops at its "Check the .ini file." box.
    ui.answers.enqueue(MessageAnswer::Yes);
    ui.files.enqueue(QStringLiteral("/usr/bin/mpcdec"));
    changeDecoderPath(ui, nullptr, settings);

    QCOMPARE(ui.unexpected, 0);
    QStringList texts;
    // One interface served both calls, so the texts stand in order: those from start-up first,
    // then those from Settings.
    for (const Request &box : ui.messages())
        texts.append(box.text);
    if (deleted) {
        // Start-up cannot make the file again, and says so once; Settings then has nothing to
        // show.
        QCOMPARE(texts, (QStringList {expected, QStringLiteral("Check the .ini file.")}));
        QCOMPARE(ui.messages().first().caption, applicationCaption());
        QVERIFY(!exists(target));
    } else {
        // Start-up finds the decoder and says nothing; storing another one fails.
        QCOMPARE(texts.size(), 2);
        QVERIFY(texts.first().startsWith(QStringLiteral("The actual path to the MPC decoder")));
        QCOMPARE(texts.last(), expected);
        QCOMPARE(readFile(target), shipped);
    }
    // Only the expected names may remain, so a temporary file left behind by a failed write, in
    // either folder, would show up here.
    QCOMPARE(entryNames(lib), (QByteArrayList {"Quendro.ini", "mppdec.exe"}));
    QCOMPARE(entryNames(etc), deleted ? QByteArrayList() : QByteArrayList {"Quendro.ini"});
}

// Runs without a GUI application object, so no display is needed. The .moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDecoderSetup)
#include "tst_decodersetup.moc"
