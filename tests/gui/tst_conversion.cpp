// The "MPC -> WAV" command as the user meets it: the exact boxes, their order, captions and
// owner, the folder chooser, the bar, and closing the window during a run. What the engine
// does with the files is tested in tests/core (tst_batch, tst_faults).
#include "app/cmaindialog.h"
#include "support/batchrun.h"
#include "support/mounts.h"

#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <sys/stat.h>

using namespace Fixtures;
using Request = ScriptedUserInterface::Request;

namespace {

const QString removeQuestion =
    QStringLiteral("Now the Wavefiles are extracted, Do you want to delete the MPC Files ? ");

} // namespace

class TestConversion : public QObject {
    Q_OBJECT
private slots:
    void boxesOfARun();
    void answeringNoKeepsSources();
    void progressStartsEmptyEveryRun();
    void decoderThatCannotStart();
    void manyFailuresShowDetails();
    void unconfiguredOrMissingDecoder_data();
    void unconfiguredOrMissingDecoder();
    void cancelledFolderChoice();
    void chooserStartFolder();
    void emptyFolder();
    void removalFailureStopsRemovals();
    void keptSourcesListedAfterRemoval();
    void closingDuringRunStopsDecoder();
};

void TestConversion::boxesOfARun()
{
    BatchRun batch;
    batch.addSource("One.mpc");
    batch.addSource("TWO.MPC");
    QVERIFY(::mkdir(batch.path("folder.mpc").constData(), 0755) == 0);

    CMainDialog dialog(batch.ui, batch.program.programFile());
    QPushButton *convertButton = dialog.findChild<QPushButton *>(QStringLiteral("IDC_CONVERT"));
    QList<bool> enabledDuringBoxes;
    batch.ui.onMessage = [&](const Request &) {
        enabledDuringBoxes.append(convertButton->isEnabled());
    };
    batch.script(MessageAnswer::Yes);
    dialog.OnConvertClicked();

    QCOMPARE(batch.ui.unexpected, 0);
    QCOMPARE(enabledDuringBoxes, (QList<bool> {true, true, true}));
    const Request &chooser = batch.ui.requests.first();
    QCOMPARE(chooser.kind, ScriptedUserInterface::Kind::Folder);
    QCOMPARE(chooser.text, QStringLiteral("Choose a folder"));
    QCOMPARE(chooser.owner, &dialog);
    QCOMPARE(dialog.currentSourceFolder(), batch.folderPath());

    const QList<Request> boxes = batch.ui.messages();
    QCOMPARE(boxes.size(), 3);
    QCOMPARE(boxes[0].text, QStringLiteral("2 wav file(s) created."));
    QCOMPARE(boxes[0].caption, QStringLiteral("Done"));
    QCOMPARE(boxes[0].icon, MessageIcon::None);
    QCOMPARE(boxes[0].buttons, MessageButtons::Ok);
    QCOMPARE(boxes[1].text,
             QStringLiteral("1 file(s) not converted; their MPC files are kept:\n\nfolder.mpc: not "
                            "a regular file"));
    QCOMPARE(boxes[1].caption, QStringLiteral("Error"));
    QCOMPARE(boxes[1].icon, MessageIcon::Error);
    QCOMPARE(boxes[1].buttons, MessageButtons::Ok);
    QCOMPARE(boxes[1].details, QString());
    QCOMPARE(boxes[2].text, removeQuestion);
    QCOMPARE(boxes[2].caption, QStringLiteral("Remove MPC Files."));
    QCOMPARE(boxes[2].icon, MessageIcon::None);
    QCOMPARE(boxes[2].buttons, MessageButtons::YesNo);
    for (const Request &b : boxes)
        QCOMPARE(b.owner, &dialog);

    QVERIFY(!exists(batch.path("One.mpc")));
    QVERIFY(!exists(batch.path("TWO.MPC")));
    QVERIFY(batch.hasRightWav("One.mpc"));
    QCOMPARE(dialog.progressControl()->value(), 3);
    QCOMPARE(dialog.progressControl()->maximum(), 3);
}

void TestConversion::answeringNoKeepsSources()
{
    BatchRun batch;
    batch.addSource("a.mpc");
    batch.addSource("b.mpc");
    CMainDialog dialog(batch.ui, batch.program.programFile());
    batch.script(MessageAnswer::No);
    dialog.OnConvertClicked();
    QCOMPARE(batch.texts(),
             (QStringList {QStringLiteral("2 wav file(s) created."), removeQuestion}));
    for (const char *n : {"a.mpc", "b.mpc", "a.wav", "b.wav"})
        QVERIFY2(exists(batch.path(n)), n);
}

void TestConversion::progressStartsEmptyEveryRun()
{
    BatchRun batch;
    for (const char *n : {"1.mpc", "2.mpc", "3.mpc"})
        batch.addSource(n);
    CMainDialog dialog(batch.ui, batch.program.programFile());
    QProgressBar *bar = dialog.progressControl();
    QCOMPARE(bar->isTextVisible(), false);
    batch.script(MessageAnswer::No);
    dialog.OnConvertClicked();
    QCOMPARE(bar->value(), 3);

    QSignalSpy values(bar, &QProgressBar::valueChanged);
    batch.script(MessageAnswer::No);
    dialog.OnConvertClicked();
    QList<int> seen;
    for (const QList<QVariant> &v : values)
        seen.append(v.first().toInt());
    QCOMPARE(seen, (QList<int> {0, 1, 2, 3}));
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 3);
}

void TestConversion::decoderThatCannotStart()
{
    BatchRun batch;
    // A file that exists but cannot be executed.
    const QString notExecutable = batch.program.dir.filePath(QStringLiteral("mppdec.exe"));
    writeFile(QFile::encodeName(notExecutable), "not a program");
    batch.useDecoder(notExecutable);
    batch.addSource("a.mpc");
    batch.addSource("b.mpc");
    CMainDialog dialog(batch.ui, batch.program.programFile());
    QList<int> barAtBox;
    batch.ui.onMessage = [&](const Request &) {
        barAtBox.append(dialog.progressControl()->value());
    };
    batch.script(MessageAnswer::Yes);
    dialog.OnConvertClicked();

    // One "ERREUR MPC" per file, each before the bar steps past that file.
    const QList<Request> boxes = batch.ui.messages();
    QCOMPARE(boxes.size(), 5);
    for (int i : {0, 1}) {
        QCOMPARE(boxes[i].text, QStringLiteral("ERREUR MPC"));
        QCOMPARE(boxes[i].caption, applicationCaption());
        QCOMPARE(boxes[i].icon, MessageIcon::None);
        QCOMPARE(boxes[i].buttons, MessageButtons::Ok);
    }
    QCOMPARE(barAtBox.mid(0, 3), (QList<int> {0, 1, 2}));
    QCOMPARE(applicationCaption(), QStringLiteral("tst_conversion"));
    QCOMPARE(boxes[2].text, QStringLiteral("0 wav file(s) created."));
    QVERIFY(boxes[3].text.contains(QStringLiteral("could not start (Permission denied)")));
    QCOMPARE(boxes[4].text, removeQuestion);
    QVERIFY(batch.sourceKept("a.mpc"));
    QVERIFY(batch.sourceKept("b.mpc"));
    QCOMPARE(dialog.progressControl()->value(), 2);
}

void TestConversion::manyFailuresShowDetails()
{
    BatchRun batch;
    batch.useScript("exit 3\n");
    for (int i = 0; i < 11; ++i)
        writeFile(batch.path("t" + QByteArray::number(i) + ".mpc"), "MPCK");
    CMainDialog dialog(batch.ui, batch.program.programFile());
    batch.script(MessageAnswer::No);
    dialog.OnConvertClicked();

    const QList<Request> boxes = batch.ui.messages();
    QCOMPARE(boxes.size(), 3);
    const QStringList details = boxes[1].details.split(QLatin1Char('\n'));
    QCOMPARE(details.size(), 11);
    QVERIFY(boxes[1].text.startsWith(
        QStringLiteral("11 file(s) not converted; their MPC files are kept:\n\n") + details[0] +
        QLatin1Char('\n')));
    QVERIFY(boxes[1].text.endsWith(details[9] + QStringLiteral("\n… and 1 more.")));
}

void TestConversion::unconfiguredOrMissingDecoder_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::newRow("no key") << QByteArray("[SETTINGS]\n");
    QTest::newRow("no file") << QByteArray();
    QTest::newRow("empty value") << QByteArray("[SETTINGS]\r\nMPC=");
    QTest::newRow("deleted decoder") << QByteArray("[SETTINGS]\r\nMPC=/no/such/mppdec.exe");
}

void TestConversion::unconfiguredOrMissingDecoder()
{
    QFETCH(QByteArray, settings);
    BatchRun batch;
    if (settings.isEmpty())
        QFile::remove(batch.program.settingsPath());
    else
        batch.program.setSettings(settings);
    CMainDialog dialog(batch.ui, batch.program.programFile());
    dialog.OnConvertClicked();
    QCOMPARE(batch.ui.requests.size(), 1);
    const Request &box = batch.ui.requests.first();
    QCOMPARE(box.text, QStringLiteral("Check the .ini file."));
    QCOMPARE(box.caption, QStringLiteral("Error"));
    QCOMPARE(box.icon, MessageIcon::Error);
    QCOMPARE(box.owner, &dialog);
}

void TestConversion::cancelledFolderChoice()
{
    BatchRun batch;
    CMainDialog dialog(batch.ui, batch.program.programFile());
    for (int i = 0; i < 2; ++i) {
        batch.ui.folders.enqueue(std::nullopt);
        dialog.OnConvertClicked();
        QCOMPARE(dialog.currentSourceFolder(), QStringLiteral("NOTHING"));
    }
    QCOMPARE(batch.ui.messages().size(), 0);
    QCOMPARE(batch.ui.unexpected, 0);
}

void TestConversion::chooserStartFolder()
{
    BatchRun batch;
    // The working folder is somewhere else altogether: the chooser must not open there.
    QTemporaryDir elsewhere;
    const QString working = QDir::currentPath();
    QVERIFY(QDir::setCurrent(elsewhere.path()));
    CMainDialog dialog(batch.ui, batch.program.programFile());
    const auto choose = [&](std::optional<QString> answer) {
        batch.ui.folders.enqueue(answer);
        if (answer)
            batch.ui.answers.enqueue(MessageAnswer::No);
        const qsizetype first = batch.ui.requests.size();
        dialog.OnConvertClicked();
        return batch.ui.requests.value(first).startFolder; // the chooser comes first
    };
    QCOMPARE(choose(batch.folderPath()), QDir::homePath()); // first run
    QCOMPARE(choose(std::nullopt), batch.folderPath()); // the previous run's folder
    QCOMPARE(choose(batch.folderPath()), batch.folderPath()); // a cancel keeps the place
    QCOMPARE(dialog.currentSourceFolder(), batch.folderPath());
    removeTree(batch.folder);
    QCOMPARE(choose(std::nullopt), QDir::homePath()); // the previous folder is gone
    QVERIFY(QDir::setCurrent(working));
    QCOMPARE(batch.ui.unexpected, 0);
}

void TestConversion::emptyFolder()
{
    BatchRun batch;
    writeFile(batch.path("readme.txt"), "x");
    CMainDialog dialog(batch.ui, batch.program.programFile());
    batch.script(MessageAnswer::Yes);
    dialog.OnConvertClicked();
    QCOMPARE(batch.texts(),
             (QStringList {QStringLiteral("0 wav file(s) created."), removeQuestion}));
    QVERIFY(exists(batch.path("readme.txt")));
    // An empty run shows an empty bar, not a busy indicator.
    QVERIFY(dialog.progressControl()->maximum() > dialog.progressControl()->minimum());
    QCOMPARE(dialog.progressControl()->value(), 0);
}

void TestConversion::removalFailureStopsRemovals()
{
    BatchRun batch;
    batch.addSource("a.mpc");
    batch.addSource("b.mpc");
    const QList<QByteArray> order = batch.listed();
    FolderCondition condition;
    QString why;
    // The first source cannot be removed any more once the removal question is up.
    batch.ui.onMessage = [&](const Request &r) {
        if (r.text == removeQuestion)
            why = condition.makeUnremovable(batch.path(order[0]));
    };
    CMainDialog dialog(batch.ui, batch.program.programFile());
    batch.script(MessageAnswer::Yes);
    dialog.OnConvertClicked();
    if (!why.isEmpty())
        QSKIP(qPrintable(why));

    const QList<Request> boxes = batch.ui.messages();
    QCOMPARE(boxes.size(), 3);
    QCOMPARE(boxes[2].text,
             QStringLiteral("Could not remove \"%1\": %2.")
                 .arg(QFile::decodeName(batch.path(order[0])),
                      systemErrorText(FolderCondition::unremovableError())));
    QCOMPARE(boxes[2].caption, applicationCaption());
    QCOMPARE(boxes[2].icon, MessageIcon::Error);
    QCOMPARE(boxes[2].owner, &dialog);
    QVERIFY(batch.sourceKept(order[1])); // removals ended at the failure
}

void TestConversion::keptSourcesListedAfterRemoval()
{
    BatchRun batch;
    batch.addSource("a.mpc");
    batch.addSource("b.mpc");
    // b's WAV is deleted while the removal question is up.
    batch.ui.onMessage = [&](const Request &r) {
        if (r.text == removeQuestion)
            ::unlink(batch.wavOf("b.mpc").constData());
    };
    CMainDialog dialog(batch.ui, batch.program.programFile());
    batch.script(MessageAnswer::Yes);
    dialog.OnConvertClicked();

    const QList<Request> boxes = batch.ui.messages();
    QCOMPARE(boxes.size(), 3);
    QCOMPARE(boxes[1].text, removeQuestion);
    QCOMPARE(boxes[2].text,
             QStringLiteral("1 MPC file(s) kept; they or their WAVs changed after "
                            "the conversion:\n\nb.mpc: its WAV is gone"));
    QCOMPARE(boxes[2].caption, QStringLiteral("Remove MPC Files."));
    QCOMPARE(boxes[2].icon, MessageIcon::Exclamation);
    QCOMPARE(boxes[2].buttons, MessageButtons::Ok);
    QCOMPARE(boxes[2].owner, &dialog);
    QVERIFY(!exists(batch.path("a.mpc")));
    QVERIFY(batch.sourceKept("b.mpc"));
}

void TestConversion::closingDuringRunStopsDecoder()
{
    BatchRun batch;
    const QString ready = batch.program.dir.filePath(QStringLiteral("ready"));
    const QString pidFile = batch.program.dir.filePath(QStringLiteral("pid"));
    // Writes part of a WAV, says so, then hangs, deaf to the signals that ask a program to
    // end: closing the window must end it all the same, at once.
    batch.useScript("trap '' TERM HUP INT QUIT\nprintf 'RIFF....WAVE' > \"$2\"\necho $$ > '" +
                    QFile::encodeName(pidFile) + "'\ntouch '" + QFile::encodeName(ready) +
                    "'\nexec sleep 600\n");
    batch.addSource("a.mpc");
    batch.addSource("b.mpc");
    const QList<QByteArray> order = batch.listed();

    CMainDialog dialog(batch.ui, batch.program.programFile());
    dialog.show();
    QTimer poll;
    bool wasConverting = false;
    bool outlived = false;
    connect(&poll, &QTimer::timeout, &dialog, [&] {
        if (!QFile::exists(ready))
            return;
        poll.stop();
        wasConverting = dialog.isConverting();
        // Clicks on the buttons do nothing during a run.
        for (QPushButton *b : dialog.findChildren<QPushButton *>())
            if (b->isEnabled())
                wasConverting = false;
        dialog.close();
        // A decoder still there long after is ended here, so that the test fails rather
        // than hangs.
        QTimer::singleShot(60000, &dialog, [&] {
            outlived = true;
            ::kill(readFile(QFile::encodeName(pidFile)).trimmed().toInt(), SIGKILL);
        });
    });
    poll.start(10);
    batch.ui.folders.enqueue(batch.folderPath());
    dialog.OnConvertClicked();

    QVERIFY2(!outlived, "the decoder outlived the closed window");

    QVERIFY(wasConverting);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(batch.ui.messages().size(), 0); // nothing asked
    QVERIFY(!exists(batch.wavOf(order[0])));
    QVERIFY(batch.sourceKept("a.mpc"));
    QVERIFY(batch.sourceKept("b.mpc"));
    const pid_t pid = readFile(QFile::encodeName(pidFile)).trimmed().toInt();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid, 0), -1); // the hung decoder is gone
}

QTEST_MAIN(TestConversion)
#include "tst_conversion.moc"
