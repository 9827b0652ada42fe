// Drives the program's own code for the benchmark table; one batch per process, so that
// peak memory belongs to that batch alone. Prints "key value" lines.
//
//   quendrobench batch DECODER FOLDER [--watch]
//       The "MPC -> WAV" button on FOLDER with DECODER configured, answering No to the
//       removal question. --watch adds a 5 ms timer and reports the longest gap between
//       its ticks during the batch.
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

#include <cstdio>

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
    const auto names = listSources(QFile::encodeName(folder));
    return names.ok() ? int(names->size()) : -1;
}

int runBatch(int argc, char **argv, const QString &decoder, const QString &folder, bool watch)
{
    QApplication app(argc, argv);
    Fixtures::ProgramFolder program;
    program.configure(decoder);
    ScriptedUserInterface ui;
    ui.folders.enqueue(folder);
    ui.answers.enqueue(MessageAnswer::No);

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

    double seconds = 0;
    QTimer::singleShot(0, &dialog, [&] {
        const double start = Bench::monotonicSeconds();
        if (watch) {
            lastTick = start;
            ticker.start();
        }
        convert->click();
        const double end = Bench::monotonicSeconds();
        if (watch) {
            ticker.stop();
            longestGap = qMax(longestGap, end - lastTick);
        }
        seconds = end - start;
        app.quit();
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
    if (watch)
        std::printf("gap_ms %.3f\n", longestGap * 1000);
    std::printf("maxrss_kb %ld\n", Bench::peakRssKb());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "batch" && (argc == 4 || argc == 5))
        return runBatch(argc, argv, QFile::decodeName(argv[2]), QFile::decodeName(argv[3]),
                        argc == 5 && qstrcmp(argv[4], "--watch") == 0);
    std::fprintf(stderr, "usage: %s batch DECODER FOLDER [--watch]\n", argv[0]);
    return 2;
}
