// Drives the program's own code for the benchmark table; one batch per process, so that
// peak memory belongs to that batch alone. Prints "key value" lines.
//
//   quendrobench batch DECODER FOLDER [--watch] [--remove [--no-flush]]
//       The "MPC -> WAV" button on FOLDER with DECODER configured, answering No to the
//       removal question. --watch adds a 5 ms timer and reports the longest gap between
//       its ticks during the batch. --remove answers Yes instead and reports how long the
//       removal took from the answer on (to the run's end, and to the last source's
//       removal), with the fsync calls made meanwhile and the time spent in them;
//       --no-flush makes fsync do nothing, for the same removal without the flush that
//       comes before it.
#include "app/cmaindialog.h"
#include "bench/benchutil.h"
#include "support/fixtures.h"
#include "support/scripteduserinterface.h"

#include <QApplication>
#include <QEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool skipFsync = false;
// The WAVs of a burst are flushed on threads of their own, at the same moment.
std::atomic<int> fsyncCalls {0};
std::atomic<double> fsyncSeconds {0};
// Written on the job's thread, read on the window's once the run has ended.
std::atomic<int> sourceRemovals {0};
std::atomic<double> lastSourceRemovedAt {0};

bool isSourceName(const char *name)
{
    const size_t length = std::strlen(name);
    return length >= 4 && ::strcasecmp(name + length - 4, ".mpc") == 0;
}

} // namespace

// The engine makes the WAVs durable through fsync. Defined here, every fsync of this
// program goes through this count (and --no-flush can turn it into a no-op) while the
// engine's code stays as it ships.
extern "C" int fsync(int fd)
{
    ++fsyncCalls;
    if (skipFsync)
        return 0;
    const double start = Bench::monotonicSeconds();
    const int result = int(::syscall(SYS_fsync, fd));
    fsyncSeconds += Bench::monotonicSeconds() - start;
    return result;
}

// The same for the removals: the moment the last source went is the end of the removal,
// whatever the window does after it (a box about the kept files comes later).
extern "C" int unlinkat(int dirFd, const char *name, int flags)
{
    const int result = int(::syscall(SYS_unlinkat, dirFd, name, flags));
    if (result == 0 && flags == 0 && isSourceName(name)) {
        lastSourceRemovedAt = Bench::monotonicSeconds();
        ++sourceRemovals;
    }
    return result;
}

namespace {

// Counts the bar's paint events, and those that show a step (a value above 0) not painted
// before: a batch of N files must show N of them.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QProgressBar *bar) : bar(bar) { bar->installEventFilter(this); }
    int paints = 0;
    int newValuePaints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == bar && event->type() == QEvent::Paint) {
            ++paints;
            if (bar->value() > 0 && bar->value() != lastValue) {
                lastValue = bar->value();
                ++newValuePaints;
            }
        }
        return false;
    }

private:
    QProgressBar *bar;
    int lastValue = -1;
};

int countSources(const QString &folder)
{
    const FileDescriptor dir(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto names = listSources(dir.get());
    return names.ok() ? int(names->size()) : -1;
}

int runBatch(int argc, char **argv, const QString &decoder, const QString &folder, bool watch,
             bool remove)
{
    QApplication app(argc, argv);
    Fixtures::ProgramFolder program;
    program.configure(decoder);
    const int sourcesBefore = remove ? countSources(folder) : 0;
    ScriptedUserInterface ui;
    ui.folders.enqueue(folder);
    ui.answers.enqueue(remove ? MessageAnswer::Yes : MessageAnswer::No);
    // The removal starts as the question is answered: from here on, fsync counts for it.
    double answeredAt = 0;
    ui.onMessage = [&](const ScriptedUserInterface::Request &r) {
        if (r.buttons == MessageButtons::YesNo) {
            fsyncCalls = 0;
            fsyncSeconds = 0;
            answeredAt = Bench::monotonicSeconds();
        }
    };

    CMainDialog dialog(ui, program.programFile());
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog)) {
        std::fprintf(stderr, "the window was never shown\n");
        return 1;
    }
    PaintCounter counter(dialog.progressControl());
    auto *convert = dialog.findChild<QPushButton *>(QStringLiteral("IDC_CONVERT"));

    // The watch timer stands for everything else the window must answer: its longest gap
    // is the longest the event loop went without running.
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(5);
    double lastTick = 0, longestGap = 0;
    QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
        const double now = Bench::monotonicSeconds();
        longestGap = qMax(longestGap, now - lastTick);
        lastTick = now;
    });

    double seconds = 0, removalSeconds = 0, start = 0, endedAt = 0;
    QObject::connect(&dialog, &CMainDialog::runEnded, &app, [&] {
        const double end = Bench::monotonicSeconds();
        if (watch) {
            ticker.stop();
            longestGap = qMax(longestGap, end - lastTick);
        }
        seconds = end - start;
        endedAt = end;
        removalSeconds = answeredAt > 0 ? end - answeredAt : 0;
        app.quit();
    });
    QTimer::singleShot(0, &dialog, [&] {
        start = Bench::monotonicSeconds();
        if (watch) {
            lastTick = start;
            ticker.start();
        }
        convert->click();
    });
    app.exec();

    // The summary says how many WAVs were made: a batch that failed fast is no result.
    int converted = -1;
    for (const auto &m : ui.messages()) {
        const auto match = QRegularExpression(QStringLiteral("^(\\d+) wav file")).match(m.text);
        if (match.hasMatch())
            converted = match.captured(1).toInt();
    }
    std::printf("seconds %.6f\nfiles %d\nconverted %d\nmessages %d\nunexpected %d\n", seconds,
                countSources(folder), converted, int(ui.messages().size()), ui.unexpected);
    std::printf("paints %d\nvalue_paints %d\n", counter.paints, counter.newValuePaints);
    std::printf("xcb %d\n", QGuiApplication::platformName() == QLatin1String("xcb") ? 1 : 0);
    if (watch)
        std::printf("gap_ms %.3f\n", longestGap * 1000);
    if (remove) {
        std::printf("removal_seconds %.6f\nremoved %d\nfsyncs %d\nfsync_seconds %.6f\n",
                    removalSeconds, sourcesBefore - countSources(folder), fsyncCalls.load(),
                    fsyncSeconds.load());
        const double lastAt = lastSourceRemovedAt;
        if (answeredAt > 0 && sourceRemovals > 0)
            std::printf("last_removal_seconds %.6f\nremoval_to_end_seconds %.6f\n",
                        lastAt - answeredAt, endedAt - lastAt);
        std::printf("source_unlinks %d\n", int(sourceRemovals));
    }
    std::printf("maxrss_kb %ld\n", Bench::peakRssKb());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    bool watch = false, remove = false, usage = mode != "batch" || argc < 4;
    for (int i = 4; i < argc && !usage; ++i) {
        if (qstrcmp(argv[i], "--watch") == 0)
            watch = true;
        else if (qstrcmp(argv[i], "--remove") == 0)
            remove = true;
        else if (qstrcmp(argv[i], "--no-flush") == 0)
            skipFsync = true;
        else
            usage = true;
    }
    if (usage || (skipFsync && !remove)) {
        std::fprintf(stderr, "usage: %s batch DECODER FOLDER [--watch] [--remove [--no-flush]]\n",
                     argv[0]);
        return 2;
    }
    return runBatch(argc, argv, QFile::decodeName(argv[2]), QFile::decodeName(argv[3]), watch,
                    remove);
}
