// S: batches on a throttled disk against a loop followed by one sync (bench/slowdisk.h).
#include "bench/benchtable.h"
#include "bench/slowdisk.h"

namespace BenchTable {

void slowDisk(const Options &o, Table &t)
{
    SlowDisk::Options s;
    s.bin = o.bin;
    s.cache = o.cache;
    s.realFolder = realFolder(o);
    s.realFiles = o.realFiles;
    s.realSeconds = o.realSeconds;
    s.smallFiles = o.slowFiles;
    s.rounds = o.rounds;
    // Passes on just the map of values, so that the slow-disk code need not know the Run type.
    s.run = [](const QList<QByteArray> &args) {
        return run(args).values;
    };
    s.pushUndo = [](std::function<void()> undo) {
        undoOnFail.append(std::move(undo));
    };
    s.popUndo = [] {
        // Drops the newest entry without calling it, so a pop must match the last push and come
        // after the teardown is done.
        undoOnFail.removeLast();
    };
    for (const SlowDisk::Row &row : SlowDisk::rows(s)) {
        // A reason in skipped means that the row's figures are empty, so they are not read.
        if (!row.skipped.isEmpty())
            t.skip(row.figure, row.skipped, QStringLiteral("≤ 1.0"));
        else
            t.add(row.figure, row.ours, row.limit, row.ratio, QStringLiteral("≤ 1.0"), row.met);
    }
}

} // namespace BenchTable
