// The "MPC -> WAV" command end to end: the real decoder on real .mpc files, and small fake
// decoders for the faults the real one cannot show on demand.
#include "app/cmaindialog.h"
#include "convert/batchconverter.h"
#include "support/fixtures.h"
#include "support/scripteduserinterface.h"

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

QByteArray bytes(const QString &s)
{
    return QFile::encodeName(s);
}

// A program folder with a decoder configured, and a music folder beside it.
struct Setup {
    ProgramFolder program;
    QTemporaryDir music;
    ScriptedUserInterface ui;

    explicit Setup(const QString &decoder) { program.configure(decoder); }
    QString musicFile(const QString &name) const { return music.filePath(name); }
    void addSource(const QString &name, const QByteArray &content = makeMpc()) const
    {
        writeFile(bytes(musicFile(name)), content);
    }
    QString script(const QByteArray &body) const
    {
        return writeScript(program.dir.filePath(QStringLiteral("fake-decoder")), body);
    }
    // One run of the command on the music folder, answering the removal question.
    void convert(CMainDialog &dialog, MessageAnswer removal)
    {
        ui.folders.enqueue(music.path());
        ui.answers.enqueue(removal);
        dialog.OnConvertClicked();
    }
    QStringList texts() const
    {
        QStringList out;
        for (const Request &r : ui.messages())
            out.append(r.text);
        return out;
    }
};

} // namespace

class TestConversion : public QObject {
    Q_OBJECT
private slots:
    void realDecoderConvertsAndRemoves();
    void answeringNoKeepsSources();
    void progressStartsEmptyEveryRun();
    void decoderFaults_data();
    void decoderFaults();
    void decoderThatCannotStart();
    void oldWavNotWrittenByThisRunDoesNotCount();
    void twoSourcesSharingOneWavName();
    void unconfiguredOrMissingDecoder_data();
    void unconfiguredOrMissingDecoder();
    void cancelledFolderChoice();
    void emptyFolder();
    void removalFailureStopsRemovals();
    void closingDuringRunStopsDecoder();
    void wavPathNames_data();
    void wavPathNames();
};

void TestConversion::realDecoderConvertsAndRemoves()
{
    Setup s(mpcdec());
    const QStringList names {QStringLiteral("One.mpc"), QStringLiteral("TWO.MPC"),
                             QStringLiteral("with space 'single' \"double\".Mpc")};
    const QByteArray tone = makeMpc(2.0, 440.0);
    for (const QString &n : names)
        s.addSource(n, tone);
    s.addSource(QStringLiteral("notes.txt"), "not audio");
    QVERIFY(QDir().mkdir(s.musicFile(QStringLiteral("folder.mpc"))));

    CMainDialog dialog(s.ui, s.program.programFile());
    QPushButton *convertButton = dialog.findChild<QPushButton *>(QStringLiteral("IDC_CONVERT"));
    QList<bool> enabledDuringBoxes;
    s.ui.onMessage = [&](const Request &) {
        enabledDuringBoxes.append(convertButton->isEnabled());
    };
    s.convert(dialog, MessageAnswer::Yes);

    QCOMPARE(s.ui.unexpected, 0);
    QCOMPARE(enabledDuringBoxes, (QList<bool> {true, true, true}));
    const QList<Request> boxes = s.ui.messages();
    QCOMPARE(boxes.size(), 3);
    QCOMPARE(boxes[0].text, QStringLiteral("3 wav file(s) created."));
    QCOMPARE(boxes[0].caption, QStringLiteral("Done"));
    QCOMPARE(boxes[0].icon, MessageIcon::None);
    QCOMPARE(boxes[0].buttons, MessageButtons::Ok);
    // The sub-folder matching "*.mpc" went to the decoder too, which refused it.
    QCOMPARE(
        boxes[1].text,
        QStringLiteral(
            "1 file(s) not converted; their MPC files are kept:\n\nfolder.mpc: exit status 1"));
    QCOMPARE(boxes[1].caption, QStringLiteral("Error"));
    QCOMPARE(boxes[1].icon, MessageIcon::Error);
    QCOMPARE(boxes[2].text, removeQuestion);
    QCOMPARE(boxes[2].caption, QStringLiteral("Remove MPC Files."));
    QCOMPARE(boxes[2].icon, MessageIcon::None);
    QCOMPARE(boxes[2].buttons, MessageButtons::YesNo);
    for (const Request &b : boxes)
        QCOMPARE(b.owner, &dialog);

    const Request &chooser = s.ui.requests.first();
    QCOMPARE(chooser.kind, ScriptedUserInterface::Kind::Folder);
    QCOMPARE(chooser.text, QStringLiteral("Choose a folder"));
    QCOMPARE(chooser.owner, &dialog);
    QCOMPARE(dialog.currentSourceFolder(), s.music.path());

    const QByteArray expected = decodeByHand(tone);
    QVERIFY(expected.size() > 44);
    for (const QString &n : names) {
        const QString wav = s.musicFile(n.left(n.size() - 3) + QStringLiteral("wav"));
        QCOMPARE(readFile(bytes(wav)), expected);
        QVERIFY2(!exists(bytes(s.musicFile(n))), qPrintable(n));
    }
    QVERIFY(exists(bytes(s.musicFile(QStringLiteral("notes.txt")))));
    QVERIFY(exists(bytes(s.musicFile(QStringLiteral("folder.mpc")))));
    QCOMPARE(dialog.progressControl()->value(), 4);
    QCOMPARE(dialog.progressControl()->maximum(), 4);
}

void TestConversion::answeringNoKeepsSources()
{
    Setup s(mpcdec());
    s.addSource(QStringLiteral("a.mpc"));
    s.addSource(QStringLiteral("b.mpc"));
    CMainDialog dialog(s.ui, s.program.programFile());
    s.convert(dialog, MessageAnswer::No);
    QCOMPARE(s.texts(), (QStringList {QStringLiteral("2 wav file(s) created."), removeQuestion}));
    for (const char *n : {"a.mpc", "b.mpc", "a.wav", "b.wav"})
        QVERIFY2(exists(bytes(s.musicFile(QLatin1String(n)))), n);
}

void TestConversion::progressStartsEmptyEveryRun()
{
    Setup s(mpcdec());
    for (const char *n : {"1.mpc", "2.mpc", "3.mpc"})
        s.addSource(QLatin1String(n));
    CMainDialog dialog(s.ui, s.program.programFile());
    QProgressBar *bar = dialog.progressControl();
    QCOMPARE(bar->isTextVisible(), false);
    s.convert(dialog, MessageAnswer::No);
    QCOMPARE(bar->value(), 3);

    QSignalSpy values(bar, &QProgressBar::valueChanged);
    s.convert(dialog, MessageAnswer::No);
    QList<int> seen;
    for (const QList<QVariant> &v : values)
        seen.append(v.first().toInt());
    QCOMPARE(seen, (QList<int> {0, 1, 2, 3}));
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 3);
}

void TestConversion::decoderFaults_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("reason");

    QTest::newRow("exit status 1") << QByteArray("exit 1\n") << QStringLiteral("exit status 1");
    QTest::newRow("exit status 255, partial WAV left")
        << QByteArray("printf 'RIFF' > \"$2\"; exit 255\n") << QStringLiteral("exit status 255");
    QTest::newRow("ended by a signal")
        << QByteArray("kill -SEGV $$\n") << QStringLiteral("ended by signal 11");
    QTest::newRow("exit 0 without writing")
        << QByteArray("exit 0\n") << QStringLiteral("no WAV written");
    QTest::newRow("exit 0 with a cut-off WAV")
        << QByteArray("head -c 3000 \"$WHOLE\" > \"$2\"; exit 0\n")
        << QStringLiteral("WAV cut short");
    QTest::newRow("exit 0 with a file that is no WAV")
        << QByteArray("echo hello > \"$2\"; exit 0\n") << QStringLiteral("WAV cut short");
}

void TestConversion::decoderFaults()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, reason);

    Setup s {QString()};
    const QByteArray whole = makeWav(0.5);
    const QString wholePath = s.program.dir.filePath(QStringLiteral("whole.wav"));
    writeFile(bytes(wholePath), whole);
    // The first source converts normally (a whole WAV), the second meets the fault.
    const QByteArray body = "case \"$1\" in *good.mpc) cp \"" + bytes(wholePath) +
        "\" \"$2\"; exit 0;; esac\nWHOLE=\"" + bytes(wholePath) + "\"\n" + script;
    s.program.configure(s.script(body));
    s.addSource(QStringLiteral("good.mpc"));
    s.addSource(QStringLiteral("bad.mpc"));

    CMainDialog dialog(s.ui, s.program.programFile());
    s.convert(dialog, MessageAnswer::Yes);

    QCOMPARE(s.texts(),
             (QStringList {
                 QStringLiteral("1 wav file(s) created."),
                 QStringLiteral("1 file(s) not converted; their MPC files are kept:\n\nbad.mpc: ") +
                     reason,
                 removeQuestion}));
    // Only the converted source is removed; the failed one stays with whatever it left.
    QVERIFY(!exists(bytes(s.musicFile(QStringLiteral("good.mpc")))));
    QCOMPARE(readFile(bytes(s.musicFile(QStringLiteral("good.wav")))), whole);
    QVERIFY(exists(bytes(s.musicFile(QStringLiteral("bad.mpc")))));
    QCOMPARE(dialog.progressControl()->value(), 2);
}

void TestConversion::decoderThatCannotStart()
{
    Setup s {QString()};
    // A file that exists but cannot be executed.
    const QString notExecutable = s.program.dir.filePath(QStringLiteral("mppdec.exe"));
    writeFile(bytes(notExecutable), "not a program");
    s.program.configure(notExecutable);
    s.addSource(QStringLiteral("a.mpc"));
    s.addSource(QStringLiteral("b.mpc"));
    CMainDialog dialog(s.ui, s.program.programFile());
    s.convert(dialog, MessageAnswer::Yes);

    const QList<Request> boxes = s.ui.messages();
    QCOMPARE(boxes.size(), 5);
    for (int i : {0, 1}) {
        QCOMPARE(boxes[i].text, QStringLiteral("ERREUR MPC"));
        QCOMPARE(boxes[i].caption, applicationCaption());
        QCOMPARE(boxes[i].icon, MessageIcon::None);
        QCOMPARE(boxes[i].buttons, MessageButtons::Ok);
    }
    QCOMPARE(applicationCaption(), QStringLiteral("tst_conversion"));
    QCOMPARE(boxes[2].text, QStringLiteral("0 wav file(s) created."));
    QVERIFY(boxes[3].text.contains(QStringLiteral("could not start (Permission denied)")));
    QCOMPARE(boxes[4].text, removeQuestion);
    QVERIFY(exists(bytes(s.musicFile(QStringLiteral("a.mpc")))));
    QVERIFY(exists(bytes(s.musicFile(QStringLiteral("b.mpc")))));
    QCOMPARE(dialog.progressControl()->value(), 2);
}

void TestConversion::oldWavNotWrittenByThisRunDoesNotCount()
{
    Setup s {QString()};
    s.program.configure(s.script("exit 0\n"));
    s.addSource(QStringLiteral("a.mpc"));
    const QByteArray old = makeWav(0.2);
    const QByteArray wav = bytes(s.musicFile(QStringLiteral("a.wav")));
    writeFile(wav, old);
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, wav.constData(), past, 0);

    CMainDialog dialog(s.ui, s.program.programFile());
    s.convert(dialog, MessageAnswer::Yes);
    QCOMPARE(s.texts().at(0), QStringLiteral("0 wav file(s) created."));
    QVERIFY(s.texts().at(1).endsWith(QStringLiteral("a.mpc: no WAV written")));
    QVERIFY(exists(bytes(s.musicFile(QStringLiteral("a.mpc")))));
    QCOMPARE(readFile(wav), old);
}

void TestConversion::twoSourcesSharingOneWavName()
{
    Setup s(mpcdec());
    s.addSource(QStringLiteral("Song.mpc"), makeMpc(1.0, 440.0));
    s.addSource(QStringLiteral("Song.MPC"), makeMpc(1.0, 880.0));
    CMainDialog dialog(s.ui, s.program.programFile());
    s.convert(dialog, MessageAnswer::Yes);
    QCOMPARE(s.texts().at(0), QStringLiteral("1 wav file(s) created."));
    QVERIFY(s.texts().at(1).contains(
        QStringLiteral(": its WAV name belongs to another file of this run")));
    // Exactly one source went, and Song.wav is its decoding.
    const bool lowerGone = !exists(bytes(s.musicFile(QStringLiteral("Song.mpc"))));
    const bool upperGone = !exists(bytes(s.musicFile(QStringLiteral("Song.MPC"))));
    QVERIFY(lowerGone != upperGone);
    QCOMPARE(readFile(bytes(s.musicFile(QStringLiteral("Song.wav")))),
             decodeByHand(makeMpc(1.0, lowerGone ? 440.0 : 880.0)));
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
    Setup s {QString()};
    if (settings.isEmpty())
        QFile::remove(s.program.settingsPath());
    else
        s.program.setSettings(settings);
    CMainDialog dialog(s.ui, s.program.programFile());
    dialog.OnConvertClicked();
    QCOMPARE(s.ui.requests.size(), 1);
    const Request &box = s.ui.requests.first();
    QCOMPARE(box.text, QStringLiteral("Check the .ini file."));
    QCOMPARE(box.caption, QStringLiteral("Error"));
    QCOMPARE(box.icon, MessageIcon::Error);
    QCOMPARE(box.owner, &dialog);
}

void TestConversion::cancelledFolderChoice()
{
    Setup s(mpcdec());
    CMainDialog dialog(s.ui, s.program.programFile());
    for (int i = 0; i < 2; ++i) {
        s.ui.folders.enqueue(std::nullopt);
        dialog.OnConvertClicked();
        QCOMPARE(dialog.currentSourceFolder(), QStringLiteral("NOTHING"));
    }
    QCOMPARE(s.ui.messages().size(), 0);
    QCOMPARE(s.ui.unexpected, 0);
}

void TestConversion::emptyFolder()
{
    Setup s(mpcdec());
    s.addSource(QStringLiteral("readme.txt"), "x");
    CMainDialog dialog(s.ui, s.program.programFile());
    s.convert(dialog, MessageAnswer::Yes);
    QCOMPARE(s.texts(), (QStringList {QStringLiteral("0 wav file(s) created."), removeQuestion}));
    QVERIFY(exists(bytes(s.musicFile(QStringLiteral("readme.txt")))));
    // An empty run shows an empty bar, not a busy indicator.
    QVERIFY(dialog.progressControl()->maximum() > dialog.progressControl()->minimum());
    QCOMPARE(dialog.progressControl()->value(), 0);
}

void TestConversion::removalFailureStopsRemovals()
{
    // The first source's removal fails because the test swaps it for a non-empty folder
    // while the removal question is up (unlink cannot remove a folder, even as root).
    Setup s {QString()};
    const QString wholePath = s.program.dir.filePath(QStringLiteral("whole.wav"));
    writeFile(bytes(wholePath), makeWav(0.2));
    s.program.configure(s.script("cp \"" + bytes(wholePath) + "\" \"$2\"\n"));
    s.addSource(QStringLiteral("a.mpc"));
    s.addSource(QStringLiteral("b.mpc"));
    QList<QByteArray> order = *ListSources(bytes(s.music.path()), nullptr);
    const QString first = QFile::decodeName(order.first());
    const QString second = QFile::decodeName(order.last());
    s.ui.onMessage = [&](const Request &r) {
        if (r.text != removeQuestion)
            return;
        QFile::remove(s.musicFile(first));
        QDir().mkpath(s.musicFile(first + QStringLiteral("/inside")));
    };
    CMainDialog dialog(s.ui, s.program.programFile());
    s.convert(dialog, MessageAnswer::Yes);
    const QList<Request> boxes = s.ui.messages();
    QCOMPARE(boxes.size(), 3);
    QCOMPARE(boxes[2].text,
             QStringLiteral("Could not remove \"%1\": Is a directory.").arg(s.musicFile(first)));
    QCOMPARE(boxes[2].caption, applicationCaption());
    QCOMPARE(boxes[2].icon, MessageIcon::Error);
    QVERIFY(exists(bytes(s.musicFile(second)))); // removals ended at the failure
}

void TestConversion::closingDuringRunStopsDecoder()
{
    Setup s {QString()};
    const QString ready = s.program.dir.filePath(QStringLiteral("ready"));
    const QString pidFile = s.program.dir.filePath(QStringLiteral("pid"));
    // Writes part of a WAV, says so, then hangs.
    s.program.configure(s.script("printf 'RIFF....WAVE' > \"$2\"\necho $$ > '" + bytes(pidFile) +
                                 "'\ntouch '" + bytes(ready) + "'\nexec sleep 600\n"));
    s.addSource(QStringLiteral("a.mpc"));
    s.addSource(QStringLiteral("b.mpc"));
    QList<QByteArray> order = *ListSources(bytes(s.music.path()), nullptr);

    CMainDialog dialog(s.ui, s.program.programFile());
    dialog.show();
    QTimer poll;
    bool wasConverting = false;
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
    });
    poll.start(10);
    s.ui.folders.enqueue(s.music.path());
    dialog.OnConvertClicked();

    QVERIFY(wasConverting);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(s.ui.messages().size(), 0); // nothing asked
    const QString hung = QFile::decodeName(order.first());
    QVERIFY(!exists(bytes(s.musicFile(hung.left(hung.size() - 3) + QStringLiteral("wav")))));
    QVERIFY(exists(bytes(s.musicFile(QStringLiteral("a.mpc")))));
    QVERIFY(exists(bytes(s.musicFile(QStringLiteral("b.mpc")))));
    const pid_t pid = readFile(bytes(pidFile)).trimmed().toInt();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid, 0), -1); // the hung decoder is gone
}

void TestConversion::wavPathNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("wav");
    QTest::newRow("lower case") << QByteArray("track.mpc") << QByteArray("/m/track.wav");
    QTest::newRow("upper case extension") << QByteArray("Song.MPC") << QByteArray("/m/Song.wav");
    QTest::newRow("only the extension") << QByteArray(".mpc") << QByteArray("/m/.wav");
    QTest::newRow("bytes that are not UTF-8")
        << QByteArray("caf\xe9.mpc") << QByteArray("/m/caf\xe9.wav");
}

void TestConversion::wavPathNames()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, wav);
    QCOMPARE(WavPathFor("/m", name), wav);
}

QTEST_MAIN(TestConversion)
#include "tst_conversion.moc"
