// D: start-up against an empty dialog of the same size.
#include "bench/benchtable.h"

#include <cstdio>

namespace BenchTable {

// D. Start-up against an empty dialog of the same size.
void startUp(const Options &o, Table &t)
{
    std::fprintf(stderr, "D: start-up, %d rounds\n", o.startupRounds);
    const QByteArray programFile = path(programFolder(o));
    const QByteArray startup = program(o, "startupprobe");
    const QByteArray minimal = program(o, "minimaldialog");
    // This first run's times are not used. It only supplies the window size that both dialog
    // variants are given below.
    const Run probe = run({startup, programFile});
    const QByteArray width = QByteArray::number(int(probe.value("width")));
    const QByteArray height = QByteArray::number(int(probe.value("height")));
    // Three programs a round, in turn: the program, the empty dialog, the dialog with text.
    QList<double> time[3], rss[3], ratios, textRatios;
    for (int r = 0; r < o.startupRounds; ++r) {
        Run runs[3];
        for (int k = 0; k < 3; ++k) {
            // Rotates the order: round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0,
            // 1. Results are stored by program, not by position.
            const int which = (r + k) % 3;
            if (which == 0)
                runs[0] = run({startup, programFile});
            else if (which == 1)
                runs[1] = run({minimal, width, height});
            else
                runs[2] = run({minimal, width, height, "--text"});
        }
        // startupprobe exits with 0 even when a box was asked for, so run() does not notice it.
        if (runs[0].value("messages") != 0)
            fail(QStringLiteral("the start-up showed a box"));
        for (int k = 0; k < 3; ++k) {
            // shown_at is a clock reading, not a duration. Counting from spawnedAt includes
            // creating and loading the process.
            time[k].append(runs[k].value("shown_at") - runs[k].spawnedAt);
            rss[k].append(runs[k].value("maxrss_kb"));
        }
        ratios.append(time[0].last() / time[1].last());
        textRatios.append(time[0].last() / time[2].last());
    }
    const auto ms = [](const QList<double> &t) {
        return num(median(t) * 1000, 1) + QStringLiteral(" ms");
    };
    // The median of the per-round ratios, which can differ from the ratio of the two medians
    // printed beside it.
    const double ratio = median(ratios);
    t.add(QStringLiteral("D. start-up to window shown"), ms(time[0]),
          ms(time[1]) + QStringLiteral(" (empty dialog)"), num(ratio, 3), QStringLiteral("≤ 1.15"),
          ratio <= 1.15);
    // For information only: an empty limit, and no value in place of a verdict.
    t.add(QStringLiteral("D. the same, against a dialog with one labelled button"), ms(time[0]),
          ms(time[2]), num(median(textRatios), 3), QString(), std::nullopt);
    // Both medians are in kB, so 61440 against 57344 gives 4096, printed as +4.00 MB and within
    // the limit of 5120.
    const double extra = median(rss[0]) - median(rss[1]);
    t.add(QStringLiteral("D. peak memory at start-up"), mb(median(rss[0])),
          mb(median(rss[1])) + QStringLiteral(" (empty dialog)"),
          QStringLiteral("+%1 MB").arg(num(extra / 1024, 2)), QStringLiteral("≤ +5 MB"),
          extra <= 5 * 1024);
}

} // namespace BenchTable
