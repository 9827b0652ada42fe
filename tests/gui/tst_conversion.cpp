// The "MPC -> WAV" command as the user meets it: the exact boxes, their order, captions and
// owner, the folder chooser, the bar, and closing the window during a run. What the engine
// does with the files is tested in tests/core (tst_batch, tst_faults).
#include "app/caboutbox.h"
#include "app/cmaindialog.h"
#include "support/batchrun.h"
#include "support/mounts.h"
#include "support/processes.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <functional>
#include <sys/stat.h>
#include <thread>

using namespace Fixtures;
using Request = ScriptedUserInterface::Request;

namespace {

const QString kRemoveQuestion =
    QStringLiteral("Now the Wavefiles are extracted, Do you want to delete the MPC Files ? ");

// A disk that lets the test act while the WAVs or the folder are flushed: during runs on
// the job's thread before each fsync.
namespace SlowDisk {
std::function<void(int fd)> during;
Status sync(int fd)
{
    if (during)
        during(fd);
    return syncToDisk(fd);
}
} // namespace SlowDisk

// A disk on which the WAVs of some names cannot be flushed: their fsync fails with that error.
namespace FailingDisk {
using Names = QMap<QByteArray, int>;
Names failing; // WAV name, errno; set before a run, only read during it
Status sync(int fd)
{
    char path[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), path, sizeof path);
    const QByteArray name = n > 0 ? QByteArray(path, n).split('/').last() : QByteArray();
    if (const auto f = failing.constFind(name); f != failing.cend())
        return Status::fromErrno(*f);
    return syncToDisk(fd);
}
} // namespace FailingDisk

// Runs work on the window's thread from the flush's thread, and waits there until done()
// says it has reached the window (bounded, so that a fault fails the test instead of
// hanging it).
void onWindowThread(QObject *window, std::function<void()> work, const std::atomic<bool> &done)
{
    QMetaObject::invokeMethod(window, std::move(work), Qt::QueuedConnection);
    const QDeadlineTimer deadline(20000);
    while (!done && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A source that an ordinary user cannot remove while the others go: without root there is no
// mount to put on it, and a read-only folder refuses every removal, so the removal of that
// one name fails here as the system fails it for a file the user may not remove. Set before
// the run, read on the job's thread.
namespace Refused {
QByteArray name;
} // namespace Refused

} // namespace

extern "C" int unlinkat(int dirFd, const char *name, int flags) noexcept
{
    using Real = int (*)(int, const char *, int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "unlinkat"));
    if (flags == 0 && !Refused::name.isEmpty() && Refused::name == name) {
        errno = EACCES;
        return -1;
    }
    return real(dirFd, name, flags);
}

class TestConversion : public QObject {
    Q_OBJECT
private slots:
    void boxesOfARun();
    void answeringNoKeepsSources();
    void folderLetGoOnceTheRunEnds_data();
    void folderLetGoOnceTheRunEnds();
    void progressStartsEmptyEveryRun();
    void decoderThatCannotStart();
    void manyFailuresShowDetails();
    void unconfiguredOrMissingDecoder_data();
    void unconfiguredOrMissingDecoder();
    void cancelledFolderChoice();
    void chosenFolderGone_data();
    void chosenFolderGone();
    void chooserStartFolder();
    void emptyFolder();
    void removalFailureStopsRemovals();
    void keptSourcesListedAfterRemoval();
    void keptBoxAfterRemovalFailure();
    void closingDuringRunStopsDecoder_data();
    void closingDuringRunStopsDecoder();
    void noSecondCommandDuringARun_data();
    void noSecondCommandDuringARun();
    void noCommandDuringAnother_data();
    void noCommandDuringAnother();
    void closingAfterYes_data();
    void closingAfterYes();
    void flushFailureToldBeforeTheQuestion_data();
    void flushFailureToldBeforeTheQuestion();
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
    QVERIFY(convertAndWait(dialog));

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
    QCOMPARE(boxes[2].text, kRemoveQuestion);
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
    QVERIFY(convertAndWait(dialog));
    QCOMPARE(batch.texts(),
             (QStringList {QStringLiteral("2 wav file(s) created."), kRemoveQuestion}));
    for (const char *n : {"a.mpc", "b.mpc", "a.wav", "b.wav"})
        QVERIFY2(exists(batch.path(n)), n);
}

void TestConversion::folderLetGoOnceTheRunEnds_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("answered No") << false;
    QTest::newRow("answered Yes") << true;
}

void TestConversion::folderLetGoOnceTheRunEnds()
{
    // Held until the question is answered, then let go: a folder still held keeps its disk
    // (a USB stick) from being unmounted while the window stays open.
    QFETCH(bool, yes);
    BatchRun batch;
    batch.addSource("a.mpc");
    CMainDialog dialog(batch.ui, batch.program.programFile());
    QList<int> heldAtTheQuestion;
    batch.ui.onMessage = [&](const Request &box) {
        if (box.text == kRemoveQuestion)
            heldAtTheQuestion = descriptorsOn(batch.folder);
    };
    batch.script(yes ? MessageAnswer::Yes : MessageAnswer::No);
    QVERIFY(convertAndWait(dialog));
    QCOMPARE(batch.texts().last(), kRemoveQuestion);
    QCOMPARE(heldAtTheQuestion.size(), 1);
    // The last copy of the run's report, which holds the folder and the watch on its files,
    // goes with the event that told the end, or with the job's thread a moment later.
    QVERIFY(waitUntil([&] { return descriptorsOn(batch.folder).isEmpty(); }, 10000));
    QVERIFY(waitUntil([] { return !openDescriptors().values().contains("anon_inode:inotify"); },
                      10000));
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
    QVERIFY(convertAndWait(dialog));
    QCOMPARE(bar->value(), 3);

    QSignalSpy values(bar, &QProgressBar::valueChanged);
    batch.script(MessageAnswer::No);
    QVERIFY(convertAndWait(dialog));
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
    QVERIFY(convertAndWait(dialog));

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
    QCOMPARE(boxes[4].text, kRemoveQuestion);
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
    QVERIFY(convertAndWait(dialog));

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
    QVERIFY(convertAndWait(dialog));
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
        QVERIFY(convertAndWait(dialog));
        QCOMPARE(dialog.currentSourceFolder(), QStringLiteral("NOTHING"));
    }
    QCOMPARE(batch.ui.messages().size(), 0);
    QCOMPARE(batch.ui.unexpected, 0);
}

void TestConversion::chosenFolderGone_data()
{
    QTest::addColumn<QString>("inItsPlace");
    QTest::addColumn<QString>("reason");
    QTest::newRow("nothing") << QString() << QStringLiteral("No such file or directory");
    // Opened as it stands, a FIFO would hold the run until a writer came.
    QTest::newRow("a FIFO") << QStringLiteral("fifo") << QStringLiteral("Not a directory");
    QTest::newRow("a file") << QStringLiteral("file") << QStringLiteral("Not a directory");
}

void TestConversion::chosenFolderGone()
{
    // Between the choice and the run's start, the folder is removed and something else
    // may take its name.
    QFETCH(QString, inItsPlace);
    QFETCH(QString, reason);
    BatchRun batch;
    removeTree(batch.folder);
    if (inItsPlace == QLatin1String("fifo"))
        QVERIFY(::mkfifo(batch.folder.constData(), 0644) == 0);
    else if (inItsPlace == QLatin1String("file"))
        QVERIFY(writeFile(batch.folder, "a.mpc"));
    CMainDialog dialog(batch.ui, batch.program.programFile());
    batch.script(MessageAnswer::Yes);
    QVERIFY(convertAndWait(dialog));
    QCOMPARE(
        batch.texts(),
        QStringList {
            QStringLiteral("Cannot read the folder \"%1\": %2.").arg(batch.folderPath(), reason)});
    const Request box = batch.ui.messages().first();
    QCOMPARE(box.caption, QStringLiteral("Error"));
    QCOMPARE(box.icon, MessageIcon::Error);
    QVERIFY(!dialog.isConverting());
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
        if (!convertAndWait(dialog))
            return QStringLiteral("(the run did not end)");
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
    QVERIFY(convertAndWait(dialog));
    QCOMPARE(batch.texts(),
             (QStringList {QStringLiteral("0 wav file(s) created."), kRemoveQuestion}));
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
        if (r.text == kRemoveQuestion)
            why = condition.makeUnremovable(batch.path(order[0]));
    };
    CMainDialog dialog(batch.ui, batch.program.programFile());
    batch.script(MessageAnswer::Yes);
    QVERIFY(convertAndWait(dialog));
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
        if (r.text == kRemoveQuestion)
            ::unlink(batch.wavOf("b.mpc").constData());
    };
    CMainDialog dialog(batch.ui, batch.program.programFile());
    batch.script(MessageAnswer::Yes);
    QVERIFY(convertAndWait(dialog));

    const QList<Request> boxes = batch.ui.messages();
    QCOMPARE(boxes.size(), 3);
    QCOMPARE(boxes[1].text, kRemoveQuestion);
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

// Many sources kept and some removed, with a removal that fails between them: the box of
// the kept sources counts exactly those kept, lists them in order, and comes after the
// "Could not remove" box.
void TestConversion::keptBoxAfterRemovalFailure()
{
    BatchRun batch;
    for (int i = 0; i < 15; ++i)
        batch.addSource("s" + QByteArray::number(i) + ".mpc", 0.3);
    const QList<QByteArray> order = batch.listed();
    QCOMPARE(order.size(), 15);
    // The first source stays as it was and is removed; the third cannot be removed, which
    // ends the removals, so the fourth stays without being kept; every other WAV goes.
    QList<QByteArray> kept = {order[1]};
    kept += order.mid(4);
    FolderCondition condition;
    QString why;
    const auto refused = qScopeGuard([] { Refused::name.clear(); });
    if (!isRoot())
        Refused::name = order[2];
    batch.ui.onMessage = [&](const Request &r) {
        if (r.text != kRemoveQuestion)
            return;
        for (const QByteArray &name : kept)
            ::unlink(batch.wavOf(name).constData());
        if (isRoot())
            why = condition.makeUnremovable(batch.path(order[2]));
    };
    CMainDialog dialog(batch.ui, batch.program.programFile());
    batch.script(MessageAnswer::Yes);
    QVERIFY(convertAndWait(dialog));
    if (!why.isEmpty())
        QSKIP(qPrintable(why));

    QStringList lines;
    for (const QByteArray &name : kept)
        lines.append(QString::fromLatin1(name) + QStringLiteral(": its WAV is gone"));
    const QList<Request> boxes = batch.ui.messages();
    QCOMPARE(boxes.size(), 4);
    QCOMPARE(boxes[0].text, QStringLiteral("15 wav file(s) created."));
    QCOMPARE(boxes[1].text, kRemoveQuestion);
    QCOMPARE(boxes[2].text,
             QStringLiteral("Could not remove \"%1\": %2.")
                 .arg(QFile::decodeName(batch.path(order[2])),
                      systemErrorText(FolderCondition::unremovableError())));
    QCOMPARE(boxes[3].text,
             QStringLiteral("12 MPC file(s) kept; they or their WAVs changed after the "
                            "conversion:\n\n") +
                 lines.mid(0, 10).join(QLatin1Char('\n')) + QStringLiteral("\n… and 2 more."));
    QCOMPARE(boxes[3].details, lines.join(QLatin1Char('\n')));
    QCOMPARE(boxes[3].caption, QStringLiteral("Remove MPC Files."));
    QCOMPARE(boxes[3].icon, MessageIcon::Exclamation);
    QVERIFY(!exists(batch.path(order[0])));
    QVERIFY(batch.hasRightWav(order[0]));
    for (qsizetype i = 1; i < order.size(); ++i)
        QVERIFY2(batch.sourceKept(order[i]), order[i].constData());
}

void TestConversion::closingDuringRunStopsDecoder_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("close box") << false;
    QTest::newRow("Escape") << true;
}

// Escape and the close box stop a run alike: no box without a window, no source removed.
void TestConversion::closingDuringRunStopsDecoder()
{
    QFETCH(bool, escape);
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
    // The way out when the stop did not work: the hung decoders are killed, slowly enough
    // that a working stop never needs it.
    QTimer wayOut;
    bool neededWayOut = false;
    connect(&wayOut, &QTimer::timeout, &dialog, [&] {
        neededWayOut = true;
        signalOurs(readFile(QFile::encodeName(pidFile)).trimmed().toInt(), SIGKILL);
    });
    connect(&poll, &QTimer::timeout, &dialog, [&] {
        if (!QFile::exists(ready))
            return;
        poll.stop();
        wasConverting = dialog.isConverting();
        // Clicks on the buttons do nothing during a run.
        for (QPushButton *b : dialog.findChildren<QPushButton *>())
            if (b->isEnabled())
                wasConverting = false;
        wayOut.start(20000);
        if (escape)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.close();
    });
    poll.start(10);
    batch.ui.folders.enqueue(batch.folderPath());
    QVERIFY(convertAndWait(dialog));

    QVERIFY(!neededWayOut);
    QVERIFY(wasConverting);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(batch.ui.messages().size(), 0); // nothing asked
    QVERIFY(!exists(batch.wavOf(order[0])));
    QVERIFY(batch.sourceKept("a.mpc"));
    QVERIFY(batch.sourceKept("b.mpc"));
    const pid_t pid = readFile(QFile::encodeName(pidFile)).trimmed().toInt();
    QVERIFY(pid > 0);
    QVERIFY(!isOurs(pid)); // the hung decoder is gone
}

namespace {

// A second command that comes while a run is on, and what it reaches.
struct SecondCommand {
    CMainDialog &dialog;
    QPushButton *target; // the button it is for (the About button for the window's menu)
    std::atomic<bool> &delivered; // the press or the call reached the window
    int &menusOpened;
};
using Trigger = std::function<void(SecondCommand &)>;

// When the run lets it come: trigger() at that moment of the run.
struct RunMoment {
    CMainDialog &dialog;
    BatchRun &batch;
    std::atomic<bool> &fired;
    std::atomic<bool> &answered; // the removal question was answered
    std::atomic<bool> &delivered;
    std::function<void()> trigger;
};
using Moment = std::function<void(RunMoment &)>;

// A press through the accessibility interface: what a screen reader's action does; it
// reaches a window behind a modal box.
void pressThroughAccessibility(SecondCommand &c)
{
    QAccessibleInterface *access = QAccessible::queryAccessibleInterface(c.target);
    access->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

Trigger callHandler(void (CMainDialog::*handler)())
{
    return [handler](SecondCommand &c) {
        c.delivered = true;
        (c.dialog.*handler)();
    };
}

// What the desktop delivers for the Menu key; its About item taken if the menu opens.
void askForWindowMenu(SecondCommand &c)
{
    QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(2, 2),
                            c.dialog.mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(&c.dialog, &event);
    c.delivered = true;
    if (auto *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
        ++c.menusOpened;
        popup->close();
        popup->actions().constFirst()->trigger();
    }
}

void whileDecoding(RunMoment &m)
{
    QObject::connect(m.dialog.progressControl(), &QProgressBar::valueChanged, &m.dialog,
                     [&m](int value) {
                         if (value == 1 && !m.fired.exchange(true))
                             m.trigger();
                     });
}

void whileTheQuestionShows(RunMoment &m)
{
    m.batch.ui.onMessage = [&m](const Request &r) {
        if (r.text != kRemoveQuestion || m.fired.exchange(true))
            return;
        m.trigger();
        // A real box runs its own event loop meanwhile, where the press arrives.
        (void)QTest::qWaitFor([&] { return m.delivered.load(); }, 20000);
    };
}

void duringTheFlushAfterYes(RunMoment &m)
{
    // The WAVs are flushed as they are placed; after Yes only the folder is.
    m.batch.ui.onMessage = [&m](const Request &r) {
        if (r.text == kRemoveQuestion)
            m.answered = true;
    };
    SlowDisk::during = [&m](int) {
        if (m.answered && !m.fired.exchange(true))
            onWindowThread(&m.dialog, m.trigger, m.delivered);
    };
}

} // namespace

Q_DECLARE_METATYPE(Trigger)
Q_DECLARE_METATYPE(Moment)

void TestConversion::noSecondCommandDuringARun_data()
{
    QTest::addColumn<QString>("target"); // the button the command is for
    QTest::addColumn<Moment>("moment");
    QTest::addColumn<Trigger>("trigger");
    const QList<std::pair<Moment, const char *>> afterTheRun {
        {whileTheQuestionShows, "while the question shows"},
        {duringTheFlushAfterYes, "during the flush after Yes"}};
    const QList<std::pair<const char *, void (CMainDialog::*)()>> buttons {
        {"IDC_CONVERT", &CMainDialog::OnConvertClicked},
        {"IDC_SETTINGS", &CMainDialog::OnSettingsClicked},
        {"IDC_ABOUT", &CMainDialog::OnAboutClicked}};
    for (const auto &[button, handler] : buttons) {
        const Trigger call = callHandler(handler);
        // While decoders run the buttons are off, so only a direct call gets through.
        QTest::addRow("%s called while decoding", button)
            << QString::fromLatin1(button) << Moment(whileDecoding) << call;
        for (const auto &[moment, when] : afterTheRun)
            for (const auto &[trigger, how] :
                 {std::pair(Trigger(pressThroughAccessibility), "pressed"),
                  std::pair(call, "called")})
                QTest::addRow("%s %s %s", button, how, when)
                    << QString::fromLatin1(button) << moment << trigger;
    }
    // The window's menu, whose About item is the other way to the box.
    for (const auto &[moment, when] : afterTheRun)
        QTest::addRow("window menu asked for %s", when)
            << QStringLiteral("IDC_ABOUT") << moment << Trigger(askForWindowMenu);
}

// While a run, its boxes or its removals are on, no other command starts, whether it comes
// as a press through the accessibility interface (what a screen reader's action does; it
// reaches a window behind a modal box) or as a direct call of the handler. The run's own
// removals are then as if nothing had come.
void TestConversion::noSecondCommandDuringARun()
{
    QFETCH(QString, target);
    QFETCH(Moment, moment);
    QFETCH(Trigger, trigger);

    BatchRun batch;
    batch.addSource("a.mpc");
    batch.addSource("b.mpc");
    CMainDialog dialog(batch.ui, batch.program.programFile(), nullptr, CAboutBox::menuText(),
                       &SlowDisk::sync);
    dialog.OnInitDialog(); // makes the window's menu
    dialog.show();
    auto *button = dialog.findChild<QPushButton *>(target);
    QVERIFY(button);

    // A second command, were it let through, would find a folder and Yes waiting for it.
    batch.script(MessageAnswer::Yes);
    batch.script(MessageAnswer::Yes);
    int aboutBoxes = 0;
    QTimer aboutCloser; // an About box that opened is counted and closed
    connect(&aboutCloser, &QTimer::timeout, &dialog, [&] {
        if (auto *box = qobject_cast<CAboutBox *>(QApplication::activeModalWidget())) {
            ++aboutBoxes;
            box->reject();
        }
    });
    aboutCloser.start(10);

    std::atomic<bool> fired = false;
    std::atomic<bool> answered = false; // the removal question was answered
    std::atomic<bool> delivered = false; // the press or the call reached the window
    connect(button, &QPushButton::released, &dialog, [&] { delivered = true; });
    int menusOpened = 0;
    SecondCommand second {dialog, button, delivered, menusOpened};
    RunMoment at {dialog, batch, fired, answered, delivered, [&] {
                      trigger(second);
                  }};
    moment(at);
    QVERIFY(convertAndWait(dialog));
    SlowDisk::during = nullptr;

    QVERIFY(fired);
    QVERIFY(delivered);
    QCOMPARE(menusOpened, 0);
    QCOMPARE(aboutBoxes, 0);
    QList<ScriptedUserInterface::Kind> kinds;
    for (const Request &r : batch.ui.requests)
        kinds.append(r.kind);
    using Kind = ScriptedUserInterface::Kind;
    QCOMPARE(kinds, (QList<Kind> {Kind::Folder, Kind::Message, Kind::Message}));
    QCOMPARE(batch.texts(),
             (QStringList {QStringLiteral("2 wav file(s) created."), kRemoveQuestion}));
    QCOMPARE(batch.ui.unexpected, 0);
    for (const char *name : {"a.mpc", "b.mpc"}) {
        QVERIFY2(!exists(batch.path(name)), name);
        QVERIFY2(batch.hasRightWav(name), name);
    }
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.currentSourceFolder(), batch.folderPath());
}

namespace {

// The command that is on, started on dialog, and where it lets another come (trigger).
struct FirstCommand {
    bool chooser = false; // it is a run: the folder chooser shows
    std::function<void(CMainDialog &dialog, BatchRun &batch, std::function<void()> trigger,
                       std::function<void()> &onAboutBox)>
        startAndHook = {};
};
// The command or close that comes meanwhile.
struct SecondCommandRow {
    std::function<void(CMainDialog &dialog)> come = {};
    bool closes = false;
};

} // namespace

Q_DECLARE_METATYPE(FirstCommand)
Q_DECLARE_METATYPE(SecondCommandRow)

void TestConversion::noCommandDuringAnother_data()
{
    QTest::addColumn<FirstCommand>("first"); // what is on: the folder chooser, About, Settings
    QTest::addColumn<SecondCommandRow>("second"); // what comes meanwhile: a handler, or a close
    const FirstCommand chooser {true,
                                [](CMainDialog &dialog, BatchRun &batch,
                                   std::function<void()> trigger, std::function<void()> &) {
                                    batch.ui.folders.enqueue(
                                        batch.folderPath()); // the first command's own
                                    batch.ui.answers.enqueue(MessageAnswer::No);
                                    batch.ui.onChooser = [trigger](const Request &r) {
                                        if (r.kind == ScriptedUserInterface::Kind::Folder)
                                            trigger();
                                    };
                                    QVERIFY(convertAndWait(dialog));
                                }};
    const FirstCommand about {false,
                              [](CMainDialog &dialog, BatchRun &, std::function<void()> trigger,
                                 std::function<void()> &onAboutBox) {
                                  onAboutBox = trigger;
                                  dialog.OnAboutClicked();
                              }};
    const FirstCommand settings {false,
                                 [](CMainDialog &dialog, BatchRun &batch,
                                    std::function<void()> trigger, std::function<void()> &) {
                                     batch.ui.onMessage = [trigger](const Request &) {
                                         trigger();
                                     };
                                     dialog.OnSettingsClicked();
                                 }};
    const SecondCommandRow convert {[](CMainDialog &dialog) {
        dialog.OnConvertClicked();
    }};
    const SecondCommandRow aboutBox {[](CMainDialog &dialog) {
        dialog.OnAboutClicked();
    }};
    const SecondCommandRow close {[](CMainDialog &dialog) { dialog.close(); }, true};
    QTest::newRow("MPC -> WAV called while the folder chooser shows") << chooser << convert;
    QTest::newRow("About called while the folder chooser shows") << chooser << aboutBox;
    QTest::newRow("MPC -> WAV called while the About box shows") << about << convert;
    QTest::newRow("MPC -> WAV called while Settings asks") << settings << convert;
    QTest::newRow("the window closed while the folder chooser shows") << chooser << close;
}

void TestConversion::noCommandDuringAnother()
{
    QFETCH(FirstCommand, first);
    QFETCH(SecondCommandRow, second);
    BatchRun batch;
    batch.addSource("a.mpc");
    CMainDialog dialog(batch.ui, batch.program.programFile());
    dialog.show();
    bool fired = false;
    const std::function<void()> trigger = [&] {
        if (std::exchange(fired, true))
            return;
        second.come(dialog);
    };
    int aboutBoxes = 0;
    // What becomes of an About box that opens: counted, unless it is the first command's.
    std::function<void()> onAboutBox = [&] {
        ++aboutBoxes;
    };
    QTimer aboutCloser; // an About box that opened is counted (or used) and closed
    connect(&aboutCloser, &QTimer::timeout, &dialog, [&] {
        if (auto *box = qobject_cast<CAboutBox *>(QApplication::activeModalWidget())) {
            onAboutBox();
            box->reject();
        }
    });
    aboutCloser.start(10);

    first.startAndHook(dialog, batch, trigger, onAboutBox);
    if (QTest::currentTestFailed())
        return;

    QVERIFY(fired);
    QCOMPARE(aboutBoxes, 0);
    int choosers = 0;
    for (const Request &r : batch.ui.requests)
        choosers += r.kind == ScriptedUserInterface::Kind::Folder;
    QCOMPARE(choosers, first.chooser ? 1 : 0);
    QVERIFY(!dialog.isConverting());
    QVERIFY(batch.sourceKept("a.mpc"));
    if (second.closes) {
        // No run after the close: no box, and the decoder never ran.
        QCOMPARE(batch.ui.messages().size(), 0);
        QVERIFY(!exists(batch.wavOf("a.mpc")));
    }
}

void TestConversion::closingAfterYes_data()
{
    QTest::addColumn<bool>("duringFlush");
    QTest::newRow("while the question shows") << false;
    QTest::newRow("during the flush after Yes") << true;
}

// A close once the decoders are done ends the run's boxes: no box is shown over a closing
// window, and nothing is removed, whether the close comes while the question shows or
// during the flush after Yes (the removals stop before the first).
void TestConversion::closingAfterYes()
{
    QFETCH(bool, duringFlush);
    BatchRun batch;
    batch.addSource("a.mpc");
    batch.addSource("b.mpc");
    CMainDialog dialog(batch.ui, batch.program.programFile(), nullptr, CAboutBox::menuText(),
                       &SlowDisk::sync);
    dialog.show();
    batch.script(MessageAnswer::Yes);
    std::atomic<bool> closed = false;
    const auto close = [&] {
        dialog.close();
        closed = true;
    };
    std::atomic<bool> answered = false;
    batch.ui.onMessage = [&](const Request &r) {
        if (r.text != kRemoveQuestion)
            return;
        // b's WAV goes, so that a box listing b as kept would follow the removals.
        ::unlink(batch.wavOf("b.mpc").constData());
        answered = true;
        if (!duringFlush)
            close();
    };
    // The WAVs are flushed as they are placed; after Yes only the folder is.
    SlowDisk::during = [&](int) {
        if (answered && !closed)
            onWindowThread(&dialog, close, closed);
    };
    QVERIFY(convertAndWait(dialog));
    SlowDisk::during = nullptr;

    QVERIFY(closed);
    QCOMPARE(batch.texts(),
             (QStringList {QStringLiteral("2 wav file(s) created."), kRemoveQuestion}));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(batch.sourceKept("b.mpc"));
    QVERIFY(batch.sourceKept("a.mpc"));
    QVERIFY(batch.hasRightWav("a.mpc"));
}

void TestConversion::flushFailureToldBeforeTheQuestion_data()
{
    QTest::addColumn<FailingDisk::Names>("failing");
    QTest::addColumn<MessageAnswer>("answer");
    QTest::addColumn<QStringList>("boxes"); // every box after the summary
    const QString question = kRemoveQuestion;
    QTest::newRow("b's WAV not flushed (EIO), Yes")
        << FailingDisk::Names {{"b.wav", EIO}} << MessageAnswer::Yes
        << QStringList {QStringLiteral("2 wav file(s) created."),
                        QStringLiteral("1 WAV file(s) could not be written to disk; no MPC file "
                                       "will be removed:\n\nb.mpc: its WAV may not be on disk "
                                       "(%1)")
                            .arg(systemErrorText(EIO)),
                        question,
                        QStringLiteral("The WAV files could not be written to disk: %1. No MPC "
                                       "file was removed.")
                            .arg(systemErrorText(EIO))};
    QTest::newRow("a's and c's WAVs not flushed (ENOSPC), No")
        << FailingDisk::Names {{"a.wav", ENOSPC}, {"c.wav", ENOSPC}} << MessageAnswer::No
        << QStringList {QStringLiteral("1 wav file(s) created."),
                        QStringLiteral("2 WAV file(s) could not be written to disk; no MPC file "
                                       "will be removed:\n\na.mpc: its WAV may not be on disk "
                                       "(%1)\nc.mpc: its WAV may not be on disk (%1)")
                            .arg(systemErrorText(ENOSPC)),
                        question};
}

// A WAV whose flush failed is told before the question, not after Yes: the summary counts
// only the WAVs on disk, a box names the others and says that nothing will be removed, and
// Yes then removes nothing.
void TestConversion::flushFailureToldBeforeTheQuestion()
{
    QFETCH(FailingDisk::Names, failing);
    QFETCH(MessageAnswer, answer);
    QFETCH(QStringList, boxes);
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    FailingDisk::failing = failing;
    CMainDialog dialog(batch.ui, batch.program.programFile(), nullptr, CAboutBox::menuText(),
                       &FailingDisk::sync);
    batch.script(answer);
    QVERIFY(convertAndWait(dialog));
    FailingDisk::failing.clear();

    QCOMPARE(batch.ui.unexpected, 0);
    QCOMPARE(batch.texts(), boxes);
    const Request told = batch.ui.messages()[1]; // messages() is a copy
    QCOMPARE(told.caption, QStringLiteral("Error"));
    QCOMPARE(told.icon, MessageIcon::Error);
    QCOMPARE(told.buttons, MessageButtons::Ok);
    QCOMPARE(told.owner, &dialog);
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"}) {
        QVERIFY2(batch.sourceKept(name), name);
        QVERIFY2(batch.hasRightWav(name), name);
    }
}

QTEST_MAIN(TestConversion)
#include "tst_conversion.moc"
