// A: real files through the program against the bare loop; B and E: the trivial decoder at
// each folder size, and peak memory from the same runs; X: B's batches on a real X server.
#include "bench/accessibilitybus.h"
#include "bench/benchtable.h"
#include "bench/xserver.h"
#include "support/fixtures.h"

#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <sched.h>

namespace BenchTable {

namespace {

// Pins this process, and so what it starts from now on, to four of the cores it may use (all
// of them when it has fewer); the cores it had come back at the end of the scope.
class PinnedCores {
public:
    // Walks down from the highest core number and takes up to four of the allowed ones: with cores
    // 0 to 15 allowed it takes 15, 14, 13 and 12, with only 0 and 1 allowed it takes both. A child
    // inherits the mask when it is created, so processes that were already running keep theirs.
    PinnedCores()
    {
        had = ::sched_getaffinity(0, sizeof before, &before) == 0;
        if (!had)
            return;
        cpu_set_t four;
        CPU_ZERO(&four);
        int taken = 0;
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && taken < 4; --cpu)
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &four);
                ++taken;
            }
        ::sched_setaffinity(0, sizeof four, &four);
    }
    ~PinnedCores()
    {
        // The saved mask holds something only if reading it worked; otherwise nothing was changed
        // and there is nothing to give back.
        if (had)
            ::sched_setaffinity(0, sizeof before, &before);
    }
    PinnedCores(const PinnedCores &) = delete;
    PinnedCores &operator=(const PinnedCores &) = delete;

private:
    cpu_set_t before;
    bool had = false;
};

// Wall time as the parent sees it, so it also covers the program's loading and exit, which the
// "seconds" a run reports about itself need not include.
double outside(const Run &r)
{
    return r.endedAt - r.spawnedAt;
}

// The row of X on a screen reader's desktop: the folder of the middle size, both sides
// timed from outside (spawn to exit) on four pinned cores, the WAVs moved aside.
struct AccessibleRow {
    QString skipped; // why there is no row
    int files = 0;
    Pair pair;
    int eventsHeard = 0;
    double desktopCpuSeconds = 0;
};

// A row that was skipped comes back with its reason and an empty pair, so callers must look at
// skipped before they take medians from it.
AccessibleRow accessibleBatches(const Options &o)
{
    AccessibleRow row;
    // The middle of three sizes is index 1 (500, 2000, 8000 gives 2000); of two sizes it is the
    // second.
    row.files = o.sizes[o.sizes.size() / 2];
    AccessibilityBus bus;
    // Declared after the bus, so it leaves the undo list before the bus is destroyed. fail() would
    // otherwise exit without the bus's destructor and leave the desktop's processes running.
    const UndoOnFail stopBus([&] { bus.stop(); });
    if (row.skipped = bus.start(o); !row.skipped.isEmpty())
        return row;
    const QString folder = trivialFolder(o, row.files);
    std::fprintf(stderr, "X: %d files on the accessibility bus, %d rounds\n", row.files, o.rounds);
    const double cpuBefore = bus.cpuSeconds();
    {
        // The bus is started before the cores are pinned and the counters are read after they are
        // given back, so only the batches and what they start are confined to the four cores.
        const PinnedCores pinned;
        row.pair = compareBatches(o, trivialDecoder(o), folder, row.files, true);
    }
    // Both counters are read while the desktop is still up; stop() must come after them. The
    // destructor calls stop() once more, so it has to bear a second call.
    row.desktopCpuSeconds = bus.cpuSeconds() - cpuBefore;
    row.eventsHeard = bus.eventsHeard();
    bus.stop();
    return row;
}

} // namespace

// A. Real files through the program against the bare loop.
void realWork(const Options &o, Table &t)
{
    const QString real = realFolder(o);
    std::fprintf(stderr, "A: %d real files, %d rounds\n", o.realFiles, o.rounds);
    const Pair a = compareBatches(o, Fixtures::mpcdec(), real, o.realFiles);
    // The median of the rounds' own ratios, not the ratio of the two medians shown beside it. Ours
    // 10, 12, 9 against 10, 10, 6 has equal medians of 10, yet the ratios 1.0, 1.2 and 1.5 give
    // 1.2.
    const double ratio = median(a.ratios);
    t.add(
        QStringLiteral("A. %1 real files of %2 s: batch time").arg(o.realFiles).arg(o.realSeconds),
        num(median(column(a.ours, "seconds")), 3) + QStringLiteral(" s"),
        num(median(column(a.limit, "seconds")), 3) + QStringLiteral(" s"), num(ratio, 3),
        QStringLiteral("≤ 1.02"), ratio <= 1.02);
}

// Shared by the two places that skip this row, so that it carries the same name whichever reason
// applies.
const QString kAccessibleFigure =
    QStringLiteral("B. per file, on a real X server with the accessibility bus and a listener");

// B. The trivial decoder at each folder size; E, peak memory, from the same runs; X, B's
// batches again on a real X server.
void perFileAndMemory(const Options &o, Table &t)
{
    const auto batches = [&](const char *section) {
        QList<Pair> b;
        for (int size : o.sizes) {
            const QString folder = trivialFolder(o, size);
            std::fprintf(stderr, "%s: %d files, %d rounds\n", section, size, o.rounds);
            b.append(compareBatches(o, trivialDecoder(o), folder, size, true));
        }
        return b;
    };
    // Expects b to hold one pair for each entry of o.sizes, in the same order, as batches() builds
    // it. Returns our seconds per file for each size.
    const auto perFileRows = [&](const QList<Pair> &b, const QString &where) {
        QList<double> perFile;
        for (int i = 0; i < o.sizes.size(); ++i) {
            const int n = o.sizes[i];
            const double ours = median(column(b[i].ours, "seconds"));
            const double limit = median(column(b[i].limit, "seconds"));
            const double ratio = median(b[i].ratios);
            perFile.append(ours / n);
            t.add(QStringLiteral("B. %1 files, trivial decoder: per file, %2").arg(n).arg(where),
                  num(ours / n * 1000, 3) + QStringLiteral(" ms"),
                  num(limit / n * 1000, 3) + QStringLiteral(" ms"), num(ratio, 3),
                  QStringLiteral("≤ 1.10"), ratio <= 1.10);
        }
        return perFile;
    };

    // B and E read the same runs, so they are made once if either is wanted. The blocks below
    // touch this list only under the same letters, so it may stay empty.
    QList<Pair> b;
    if (o.wants('B') || o.wants('E'))
        b = batches("B");
    QList<double> perFile;
    if (o.wants('B'))
        perFile = perFileRows(b, QStringLiteral("offscreen"));
    if (o.wants('X')) {
        XServer x;
        const UndoOnFail stopServer([&] { x.stop(); });
        if (const QString why = x.start(o); !why.isEmpty()) {
            t.skip(QStringLiteral("B. per file, on a real X server"), why,
                   QStringLiteral("≤ 1.10"));
            // Without an X server the accessible desktop cannot be measured either, so its row is
            // skipped for the same reason.
            t.skip(kAccessibleFigure, why, QStringLiteral("≤ 1.10"));
        } else {
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            // Programs started from here on inherit the platform set above; it goes back to
            // offscreen before the server is stopped, so that later sections never look for a
            // display that is gone.
            const QList<Pair> onX = batches("X");
            const AccessibleRow accessible = accessibleBatches(o);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            x.stop();
            // Guards against timing offscreen runs by mistake. A skipped accessible row has an
            // empty pair and so adds nothing to check.
            for (const Pair &p : onX + QList<Pair> {accessible.pair})
                for (const Run &r : p.ours)
                    if (r.value("xcb") != 1)
                        fail(QStringLiteral("a batch of section X did not run on the X server"));
            perFileRows(onX, QStringLiteral("on a real X server (%1)").arg(x.how));
            if (!accessible.skipped.isEmpty()) {
                t.skip(kAccessibleFigure, accessible.skipped, QStringLiteral("≤ 1.10"));
            } else {
                const Pair &p = accessible.pair;
                const int n = accessible.files;
                QList<double> ours, limit, ratios;
                // Each ratio pairs the two sides of one round, so a machine that slows down
                // between rounds affects both halves alike.
                for (qsizetype r = 0; r < p.ours.size(); ++r) {
                    ours.append(outside(p.ours[r]));
                    limit.append(outside(p.limit[r]));
                    ratios.append(ours.last() / limit.last());
                }
                const double ratio = median(ratios);
                // The judged ratio is the one taken from outside; the program's own is only quoted
                // in the text. arg() fills the lowest number left, not the leftmost, so the
                // desktop's CPU goes to %4 and the program's to %5 although %5 stands first. The
                // desktop's CPU is a total over the rounds and is divided by files times rounds;
                // cpu_seconds is per run and is divided by files only.
                t.add(QStringLiteral("B. %1 files, trivial decoder: per file, on a real X server "
                                     "(%2) with the accessibility bus and a listener, from "
                                     "outside on 4 pinned cores")
                          .arg(n)
                          .arg(x.how),
                      QStringLiteral("%1 ms (button to end: %2 against the loop; CPU a file: "
                                     "%5 ms the program's, %4 ms the desktop's processes'; %3 "
                                     "events heard)")
                          .arg(num(median(ours) / n * 1000, 3), num(median(p.ratios), 3))
                          .arg(accessible.eventsHeard)
                          .arg(num(accessible.desktopCpuSeconds / (n * p.ours.size()) * 1000, 3),
                               num(median(column(p.ours, "cpu_seconds")) / n * 1000, 3)),
                      num(median(limit) / n * 1000, 3) + QStringLiteral(" ms"), num(ratio, 3),
                      QStringLiteral("≤ 1.10"), ratio <= 1.10);
            }
        }
    }
    if (o.wants('B')) {
        // 1.25 ms a file in the largest folder against 1.20 ms in the smallest gives 1.042, which
        // is within the band.
        const double flat = perFile.last() / perFile.first();
        t.add(QStringLiteral("B. per-file cost, %1 files against %2, offscreen")
                  .arg(o.sizes.last())
                  .arg(o.sizes.first()),
              num(flat, 3), QString(), QString(), QStringLiteral("within ±10%"),
              flat <= 1.10 && flat >= 0.90);
    }
    if (o.wants('E') && o.sizes.size() > 1) {
        const double small = median(column(b.first().ours, "maxrss_kb"));
        const double large = median(column(b.last().ours, "maxrss_kb"));
        // maxrss_kb is in units of 1024 bytes. Growing from 60000 to 61000 between 500 and 8000
        // files is 1024000 bytes over 7500 files, or 137 B each. With a single size the divisor
        // would be zero, hence the condition above.
        const double perExtra = (large - small) * 1024 / (o.sizes.last() - o.sizes.first());
        t.add(QStringLiteral("E. peak memory, %1 and %2 files")
                  .arg(o.sizes.first())
                  .arg(o.sizes.last()),
              mb(small) + QStringLiteral(" / ") + mb(large), QString(),
              QStringLiteral("%1 B per extra file").arg(num(perExtra, 0)),
              QStringLiteral("≤ 256 B per file"), perExtra <= 256);
    }
}

} // namespace BenchTable
