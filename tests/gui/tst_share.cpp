// A folder on a share that stops answering in the middle of a run (a FUSE view whose daemon
// is stopped): the window keeps answering, and closing it or SIGTERM ends the program within
// a second or so, removing nothing, although the run's own thread cannot go on.
#include "app/cmaindialog.h"
#include "app/qtuserinterface.h"
#include "core/status.h"
#include "support/batchrun.h"
#include "support/fixtures.h"
#include "support/hungshare.h"
#include "support/processes.h"
#include "support/scripteduserinterface.h"

#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <thread>

using namespace Fixtures;

namespace {

// Qt's chooser reads and writes its places in the user's configuration (QtProject.conf): the
// tests keep their own, set before Qt first looks for it, so that no place of the user's
// decides where the chooser looks.
QTemporaryDir configHome;
const bool configAside = qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));

// Two real sources in a folder seen through a share; the decoder waits at the second one
// it is given until let go, so that the share can be stopped while the run is inside it.
// Which source comes first is the folder's own order (tmpfs lists the newest name first,
// ext4 by hash): the decoder writes down the name of each.
struct ShareRun {
    QTemporaryDir root;
    QByteArray real = QFile::encodeName(root.filePath(QStringLiteral("real")));
    QByteArray view = QFile::encodeName(root.filePath(QStringLiteral("view")));
    QByteArray ready = QFile::encodeName(root.filePath(QStringLiteral("ready")));
    QByteArray go = QFile::encodeName(root.filePath(QStringLiteral("go")));
    QByteArray firstName = QFile::encodeName(root.filePath(QStringLiteral("first")));
    QByteArray hungName = QFile::encodeName(root.filePath(QStringLiteral("hung")));
    QMap<QByteArray, QByteArray> originals;
    ProgramFolder program;
    HungShare share;

    QString setUp()
    {
        ::mkdir(real.constData(), 0755);
        ::mkdir(view.constData(), 0755);
        for (const QByteArray name : {"a.mpc", "b.mpc"}) {
            originals[name] = makeMpc(1.0, 300.0 + 40.0 * originals.size());
            writeFile(real + '/' + name, originals[name]);
        }
        const QByteArray taken = QFile::encodeName(root.filePath(QStringLiteral("taken")));
        program.configure(writeScript(program.dir.filePath(QStringLiteral("decoder")),
                                      "name=$(basename -- \"$(readlink -- \"$1\")\")\nif mkdir '" +
                                          taken + "' 2>/dev/null; then printf %s \"$name\" > '" +
                                          firstName + "'; else printf %s \"$name\" > '" + hungName +
                                          "'; touch '" + ready + "'; while [ ! -e '" + go +
                                          "' ]; do sleep 0.01; done; fi\nexec '" +
                                          QFile::encodeName(mpcdec()) + "' \"$1\" \"$2\"\n"));
        return share.mount(real, view);
    }
    // The WAV of the source decoded first, and of the one the decoder waits at.
    QByteArray wavOf(const QByteArray &nameFile) const
    {
        return real + '/' + readFile(nameFile).chopped(3) + "wav";
    }
    // Stops the share while the decoder waits at the second source, then lets the decoder on
    // into it.
    bool hangAtSecond()
    {
        if (!waitUntil([&] { return exists(ready); }, 60000))
            return false;
        share.stop();
        writeFile(go, "");
        return true;
    }
    // Whether some thread of pid is blocked in the system call number call.
    static bool threadIn(pid_t pid, long call)
    {
        const QByteArray tasks = "/proc/" + QByteArray::number(pid) + "/task";
        for (const QByteArray &task : entryNames(tasks)) {
            const QByteArray line = readFile(tasks + '/' + task + "/syscall");
            if (line.split(' ').value(0).toLong() == call && !line.startsWith("running"))
                return true;
        }
        return false;
    }
    bool nothingRemoved() const
    {
        for (auto it = originals.begin(); it != originals.end(); ++it)
            if (readFile(real + '/' + it.key()) != it.value())
                return false;
        return true;
    }
};

// The boxes scripted, the folder chooser Qt's own once real is set.
class RealChooser final : public UserInterface {
public:
    ScriptedUserInterface scripted;
    bool real = false;

    MessageAnswer showMessage(QWidget *owner, const QString &text, const QString &caption,
                              MessageIcon icon, MessageButtons buttons,
                              const QString &details) override
    {
        return scripted.showMessage(owner, text, caption, icon, buttons, details);
    }
    std::optional<QString> chooseFolder(QWidget *owner, const QString &title,
                                        const QString &startFolder) override
    {
        return real ? qt.chooseFolder(owner, title, startFolder)
                    : scripted.chooseFolder(owner, title, startFolder);
    }
    std::optional<QString> chooseFile(QWidget *owner, const QString &filterLabel,
                                      const QString &pattern) override
    {
        return scripted.chooseFile(owner, filterLabel, pattern);
    }
    void beep() override { }

private:
    QtUserInterface qt;
};

// Lets the share go after a long while if the test is stuck in it, so that the test fails
// rather than hangs; fired() says whether it had to.
class ShareWatchdog {
public:
    explicit ShareWatchdog(HungShare &share)
        : thread([this, &share] {
              std::unique_lock lock(mutex);
              if (!released.wait_for(lock, std::chrono::seconds(20), [this] { return done; })) {
                  timedOut = true;
                  share.letGo();
              }
          })
    {
    }
    ~ShareWatchdog() { release(); }
    bool fired()
    {
        release();
        return timedOut;
    }

private:
    void release()
    {
        {
            const std::lock_guard lock(mutex);
            done = true;
        }
        released.notify_all();
        if (thread.joinable())
            thread.join();
    }
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    bool timedOut = false;
    std::thread thread;
};

enum class Press { Startup, Convert, Settings, SettingsWrite };
enum class OnShare { Decoder, SettingsFile };

} // namespace

Q_DECLARE_METATYPE(Press)
Q_DECLARE_METATYPE(OnShare)

class TestShare : public QObject {
    Q_OBJECT
private slots:
    void windowAnswersWhileShareHangs();
    void chooserAfterShareStopped_data();
    void chooserAfterShareStopped();
    void pressAnswersWhileShareHangs_data();
    void pressAnswersWhileShareHangs();
    void signalEndsProgramWhileShareHangs();
    void signalEndsProgramWhileWindowIsInShare_data();
    void signalEndsProgramWhileWindowIsInShare();
};

void TestShare::windowAnswersWhileShareHangs()
{
    ShareRun run;
    if (const QString why = run.setUp(); !why.isEmpty())
        QSKIP(qPrintable(why));
    ScriptedUserInterface ui;
    ui.folders.enqueue(QFile::decodeName(run.view));
    ui.answers.enqueue(MessageAnswer::Yes);
    auto dialog = std::make_unique<CMainDialog>(ui, run.program.programFile());
    dialog->show();
    QSignalSpy ended(dialog.get(), &CMainDialog::runEnded);
    dialog->OnConvertClicked();
    QVERIFY(run.hangAtSecond());

    // The run is stuck in the share; the window's event loop goes on: timers fire, it paints.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
    ticker.start(5);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 20, 20000);
    dialog->repaint();
    QVERIFY2(run.share.isStopped(), "the share's daemon was killed or let go from outside");
    QStringList shown; // what a run that ended after all reported
    for (const ScriptedUserInterface::Request &box : ui.messages())
        shown.append(box.text);
    QVERIFY2(dialog->isConverting(), qPrintable(shown.join(QStringLiteral(" | "))));
    QCOMPARE(ended.count(), 0);

    // The close box: the window goes at once, and so does the program's end (the window's
    // destruction), although the run's thread is still inside the share.
    dialog->close();
    QVERIFY(!dialog->isVisible());
    QElapsedTimer clock;
    clock.start();
    dialog.reset();
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(ui.messages().size(), 0); // no box, not even after the window went

    // Once the share answers again, the abandoned run tidies up and removes nothing.
    run.share.letGo();
    QTRY_VERIFY_WITH_TIMEOUT(!exists(run.wavOf(run.hungName)), 20000);
    QVERIFY(run.nothingRemoved());
}

void TestShare::chooserAfterShareStopped_data()
{
    QTest::addColumn<bool>("throughShare"); // the last run's folder: the share, or beside it
    QTest::newRow("last folder on the share") << true;
    QTest::newRow("last folder beside the share") << false;
}

// A run on a share (or beside it), then the share stops: the next MPC -> WAV opens Qt's own
// chooser at home rather than in the last folder, and the chooser opens and closes while
// the share still does not answer.
void TestShare::chooserAfterShareStopped()
{
    QFETCH(bool, throughShare);
    ShareRun run;
    if (const QString why = run.setUp(); !why.isEmpty())
        QSKIP(qPrintable(why));
    writeFile(run.go, ""); // the decoder does not wait
    const QString folder = QFile::decodeName(throughShare ? run.view : run.real);
    RealChooser ui;
    ui.scripted.folders.enqueue(folder);
    ui.scripted.answers.enqueue(MessageAnswer::No);
    CMainDialog dialog(ui, run.program.programFile());
    dialog.show();
    QVERIFY(convertAndWait(dialog));
    QCOMPARE(dialog.currentSourceFolder(), folder);
    QVERIFY(exists(run.real + "/b.wav"));

    run.share.stop();
    ShareWatchdog watchdog(run.share);
    ui.real = true;
    QString openedAt;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &dialog, [&] {
        if (auto *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
            openedAt = chooser->directory().absolutePath();
            chooser->reject();
        }
    });
    poll.start(20);
    dialog.OnConvertClicked();
    QVERIFY2(!watchdog.fired(), "the window waited for the share");
    QCOMPARE(openedAt, QDir::homePath());
    QCOMPARE(dialog.currentSourceFolder(), QStringLiteral("NOTHING"));
    QVERIFY(!dialog.isConverting());
}

void TestShare::pressAnswersWhileShareHangs_data()
{
    QTest::addColumn<Press>("press");
    QTest::addColumn<OnShare>("onShare");
    QTest::addColumn<QString>("box"); // %1: the settings file as the program names it
    QTest::addColumn<QString>("caption");
    const QString checkIni = QStringLiteral("Check the .ini file.");
    const QString noAnswer = QStringLiteral("Could not write \"%1\": ") +
        Status::fromErrno(ETIMEDOUT).text() + QLatin1Char('.');
    const QString notFound = QStringLiteral("MPC Decoder not found : click the settings button "
                                            "and browse to where you stored Mppdec.exe.");
    const QString error = QStringLiteral("Error");
    const QString program = applicationCaption();
    QTest::newRow("MPC -> WAV, the decoder on the share")
        << Press::Convert << OnShare::Decoder << checkIni << error;
    QTest::newRow("MPC -> WAV, the settings file on the share")
        << Press::Convert << OnShare::SettingsFile << checkIni << error;
    QTest::newRow("Settings, the settings file on the share")
        << Press::Settings << OnShare::SettingsFile << checkIni << error;
    QTest::newRow("Settings' write, the share stopped while the decoder is chosen")
        << Press::SettingsWrite << OnShare::SettingsFile << noAnswer << program;
    QTest::newRow("the start-up check, the settings file on the share")
        << Press::Startup << OnShare::SettingsFile << noAnswer << program;
    // Not replaced by the decoder beside the program: the share may answer again.
    QTest::newRow("the start-up check, the decoder on the share")
        << Press::Startup << OnShare::Decoder << notFound << error;
}

// The decoder, or the program's folder with its settings file, on a share that stopped
// answering: each press (and the start-up check) answers with its box, the share still
// stopped, and changes nothing.
void TestShare::pressAnswersWhileShareHangs()
{
    QFETCH(Press, press);
    QFETCH(OnShare, onShare);
    QFETCH(QString, box);
    QFETCH(QString, caption);
    ShareRun run;
    if (const QString why = run.setUp(); !why.isEmpty())
        QSKIP(qPrintable(why));
    // The settings file lies in the real folder either way; the program sees it through the
    // share when its folder is there.
    const bool folderOnShare = onShare == OnShare::SettingsFile;
    const QByteArray settingsFile =
        folderOnShare ? run.real + "/Quendro.ini" : QFile::encodeName(run.program.settingsPath());
    const QString programFile =
        folderOnShare ? QFile::decodeName(run.view + "/Quendro") : run.program.programFile();
    writeScript(QFile::decodeName(run.real + "/decoder"), "exit 0\n");
    const QByteArray decoder =
        onShare == OnShare::Decoder ? run.view + "/decoder" : QFile::encodeName(mpcdec());
    const QByteArray content = "[SETTINGS]\r\nMPC=" + decoder;
    writeFile(settingsFile, content);
    writeScript(QFile::decodeName(settingsFile.chopped(11) + "mppdec.exe"), "exit 0\n");

    ScriptedUserInterface ui;
    ui.answers.enqueue(MessageAnswer::Yes); // change the decoder
    ui.files.enqueue(QFile::decodeName(run.real + "/decoder"));
    ui.folders.enqueue(QFile::decodeName(run.real));
    CMainDialog dialog(ui, programFile);
    if (press == Press::SettingsWrite)
        ui.onChooser = [&](const ScriptedUserInterface::Request &) {
            run.share.stop();
        };
    else
        run.share.stop();
    ShareWatchdog watchdog(run.share);
    switch (press) {
    case Press::Startup:
        dialog.OnInitDialog();
        break;
    case Press::Convert:
        dialog.OnConvertClicked();
        break;
    case Press::Settings:
    case Press::SettingsWrite:
        dialog.OnSettingsClicked();
        break;
    }
    QVERIFY2(!watchdog.fired(), "the window waited for the share");
    const QList<ScriptedUserInterface::Request> boxes = ui.messages();
    QCOMPARE(boxes.size(), press == Press::SettingsWrite ? 2 : 1);
    QCOMPARE(
        boxes.last().text,
        QString(box).replace(QStringLiteral("%1"), QFile::decodeName(run.view + "/Quendro.ini")));
    QCOMPARE(boxes.last().caption, caption);
    QCOMPARE(boxes.last().icon, MessageIcon::Error);
    QVERIFY(!dialog.isConverting());
    if (press != Press::SettingsWrite) {
        run.share.letGo();
        QCOMPARE(readFile(settingsFile), content);
    }
}

void TestShare::signalEndsProgramWhileShareHangs()
{
    QVERIFY(becomeSubreaper());
    ShareRun run;
    if (const QString why = run.setUp(); !why.isEmpty())
        QSKIP(qPrintable(why));
    ProcessReaper reaper;
    // Every flush the program makes, logged once it returned.
    const QByteArray flushes = QFile::encodeName(run.root.filePath(QStringLiteral("flushes")));
    // In the sanitizer build the program is an ASan program, and ASan wants to come first
    // among the libraries; the preloaded one interposes only calls ASan leaves alone.
    const QByteArray asan = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "verify_asan_link_order=0");
    qputenv("LD_PRELOAD", QUENDRO_SYNCWATCH);
    qputenv("QUENDRO_SYNCWATCH_LOG", flushes);
    const pid_t quendro =
        startProgram({QUENDRO_SCRIPTEDQUENDRO, QFile::encodeName(run.program.programFile()),
                      QFile::encodeName(run.program.dir.filePath(QStringLiteral("started"))),
                      "convert", run.view});
    qunsetenv("LD_PRELOAD");
    qunsetenv("QUENDRO_SYNCWATCH_LOG");
    if (asan.isEmpty())
        qunsetenv("ASAN_OPTIONS");
    else
        qputenv("ASAN_OPTIONS", asan);
    QVERIFY(quendro > 0);
    reaper.add(quendro);
    // The share stops while the run only waits for the decoder at the second source, the
    // first one placed and flushed: a call into the share that its daemon had already taken
    // when it stopped could not be given up, by this program or any, until the share answers
    // again.
    QVERIFY(waitUntil([&] { return exists(run.ready); }, 60000));
    // As /proc names the flushed file: the folder with its links resolved.
    const QByteArray firstWav =
        QFile::encodeName(QFileInfo(QFile::decodeName(run.view)).canonicalFilePath()) + '/' +
        readFile(run.firstName).chopped(3) + "wav";
    QVERIFY2(waitUntil(
                 [&] {
                     for (const QByteArray &line : readFile(flushes).split('\n')) {
                         const QByteArrayList fields = line.split('\t');
                         if (fields.value(0).toInt() == quendro &&
                             fields.value(1).endsWith("sync") && fields.value(3) == firstWav)
                             return true;
                     }
                     return false;
                 },
                 60000),
             "the first WAV was never flushed");
    QVERIFY2(waitUntil(
                 [&] {
                     return ShareRun::threadIn(quendro, SYS_waitid) &&
                         !ShareRun::threadIn(quendro, SYS_fsync);
                 },
                 60000),
             "the run never waited for the decoder at the second source");
    QVERIFY(run.hangAtSecond());

    QCOMPARE(::kill(quendro, SIGTERM), 0);
    const std::optional<int> status = reapWithin(quendro, 10000);
    QVERIFY2(status, "the program did not end while the share hung");
    QVERIFY(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    run.share.letGo();
    QVERIFY(run.nothingRemoved());
}

void TestShare::signalEndsProgramWhileWindowIsInShare_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGHUP") << SIGHUP;
    QTest::newRow("SIGINT") << SIGINT;
}

// The decoder is set up on the share, and the share stops: MPC -> WAV looks for the decoder,
// and the thread that looks waits in the share. A signal still ends the program.
void TestShare::signalEndsProgramWhileWindowIsInShare()
{
    QFETCH(int, signal);
    QVERIFY(becomeSubreaper());
    ShareRun run;
    if (const QString why = run.setUp(); !why.isEmpty())
        QSKIP(qPrintable(why));
    writeScript(QFile::decodeName(run.real + "/decoder"), "exit 0\n");
    run.program.configure(QFile::decodeName(run.view + "/decoder"));
    run.share.stop();
    ProcessReaper reaper;
    const pid_t quendro =
        startProgram({QUENDRO_SCRIPTEDQUENDRO, QFile::encodeName(run.program.programFile()),
                      QFile::encodeName(run.program.dir.filePath(QStringLiteral("started"))),
                      "convert", run.real});
    QVERIFY(quendro > 0);
    reaper.add(quendro);
    QVERIFY2(waitUntil([&] { return ShareRun::threadIn(quendro, SYS_newfstatat); }, 60000),
             "the window never looked for the decoder on the share");

    QCOMPARE(::kill(quendro, signal), 0);
    const std::optional<int> status = reapWithin(quendro, 10000);
    QVERIFY2(status, "the program did not end while its window waited in the share");
    QVERIFY(WIFSIGNALED(*status));
    QCOMPARE(WTERMSIG(*status), signal);
}

QTEST_MAIN(TestShare)
#include "tst_share.moc"
