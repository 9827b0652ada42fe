// C: the longest event-loop gap and the bar's repaints, on real files, the largest folder
// and a share that stops answering.
#include "bench/benchtable.h"
#include "bench/benchutil.h"
#include "support/fixtures.h"
#include "support/hungshare.h"

#include <QDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace BenchTable {

// C on a share that stops answering: the real files seen through a FUSE view (bindfs) whose
// daemon is stopped for a second once a third of the WAVs are in place, then let go. The
// window must go on answering while the run waits in the share.
void shareSmoothness(const Options &o, Table &t, int rounds)
{
    const QString figure =
        QStringLiteral("C. longest event-loop gap, real files on a share stopped for 1 s mid-run");
    const QString target = QStringLiteral("≤ 20 ms");
    if (::geteuid() != 0) {
        t.skip(figure, QStringLiteral("it needs root (a bindfs view)"), target);
        return;
    }
    const QString real = realFolder(o);
    const QString view = o.cache + QStringLiteral("/share-view");
    if (!QDir().mkpath(view))
        fail(QStringLiteral("cannot make %1").arg(view));
    Fixtures::HungShare share;
    const UndoOnFail unmount([&] { share.unmount(); });
    if (const QString why = share.mount(path(real), path(view)); !why.isEmpty()) {
        t.skip(figure, why, target);
        return;
    }
    std::fprintf(stderr, "C: real files on a share stopped mid-run, %d rounds\n", rounds);
    const int threshold = std::max(1, o.realFiles / 3);
    QList<double> gaps, held;
    int stoppedRounds = 0, stoppedAt = 0;
    for (int r = 0; r < rounds; ++r) {
        removeWavs(real);
        // Watches the real folder, never the view, so that it cannot hang itself.
        std::atomic<bool> ended {false};
        int stoppedWith = -1;
        double heldFor = 0;
        std::thread stopper([&] {
            while (!ended) {
                const int wavs = countWavs(real);
                if (wavs >= o.realFiles)
                    return;
                if (wavs >= threshold) {
                    const double at = Bench::monotonicSeconds();
                    share.stop();
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    share.letGo();
                    heldFor = Bench::monotonicSeconds() - at;
                    stoppedWith = wavs;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const Run watch = run(
            {program(o, "quendrobench"), "batch", path(Fixtures::mpcdec()), path(view), "--watch"});
        ended = true;
        stopper.join();
        if (watch.value("converted") != o.realFiles || watch.value("unexpected") != 0)
            fail(QStringLiteral("the batch on the share did not convert every file"));
        gaps.append(watch.value("gap_ms"));
        // The share held the run only if the run lasted past the stop: a stop that came
        // after the run's last call into the share (between the count and the signal) does
        // not count.
        if (stoppedWith >= 0 && watch.value("seconds") >= heldFor) {
            ++stoppedRounds;
            stoppedAt = stoppedWith;
            held.append(heldFor);
        }
    }
    removeWavs(real);
    share.unmount();
    const double worst = *std::max_element(gaps.begin(), gaps.end());
    const QString stops = stoppedRounds == rounds
        ? QStringLiteral("the share stopped for %1 s with %2 of %3 WAVs made, the run waited")
              .arg(num(median(held), 1))
              .arg(stoppedAt)
              .arg(o.realFiles)
        : QStringLiteral("the run waited for the share in %1 of %2 rounds only")
              .arg(stoppedRounds)
              .arg(rounds);
    t.add(figure,
          QStringLiteral("%1 ms (median %2), %3").arg(num(worst, 1), num(median(gaps), 1), stops),
          QString(), QString(), target, worst <= 20 && stoppedRounds == rounds);
}

// C. Smoothness, with the watch timer, on the real files and on the largest folder.
void smoothness(const Options &o, Table &t)
{
    const int rounds = std::min(o.rounds, 3);
    struct Watched {
        QString what;
        QString decoder;
        QString folder;
        int files;
    };
    const QList<Watched> watched {
        {QStringLiteral("real files"), Fixtures::mpcdec(), realFolder(o), o.realFiles},
        {QStringLiteral("%1 files, trivial decoder").arg(o.sizes.last()), trivialDecoder(o),
         trivialFolder(o, o.sizes.last()), o.sizes.last()}};
    for (const Watched &w : watched) {
        std::fprintf(stderr, "C: %s, %d rounds\n", qPrintable(w.what), rounds);
        QList<double> gaps;
        bool everyFile = true;
        int paints = 0;
        for (int r = 0; r < rounds; ++r) {
            removeWavs(w.folder);
            const Run watch = run(
                {program(o, "quendrobench"), "batch", path(w.decoder), path(w.folder), "--watch"});
            if (watch.value("converted") != w.files)
                fail(QStringLiteral("the watched batch did not convert every file"));
            gaps.append(watch.value("gap_ms"));
            everyFile = everyFile && watch.value("value_paints") == w.files;
            paints = int(watch.value("paints"));
        }
        removeWavs(w.folder);
        const double worst = *std::max_element(gaps.begin(), gaps.end());
        t.add(QStringLiteral("C. longest event-loop gap, %1").arg(w.what),
              QStringLiteral("%1 ms (median %2)").arg(num(worst, 1), num(median(gaps), 1)),
              QString(), QString(), QStringLiteral("≤ 20 ms"), worst <= 20);
        t.add(QStringLiteral("C. bar repaints, %1").arg(w.what),
              QStringLiteral("%1 paints, every step of %2 files painted").arg(paints).arg(w.files),
              QString(), QString(), QStringLiteral("after every file"), everyFile);
    }
    shareSmoothness(o, t, rounds);
}

} // namespace BenchTable
