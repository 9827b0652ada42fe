// G: the cost of the flush before the removal; H: from Yes to the last removal.
#include "bench/benchtable.h"
#include "support/fixtures.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace BenchTable {

// G. The flush that makes the WAVs durable before the first source is removed: the removal
// question answered Yes, against the same removal with fsync made a no-op. Yes removes the
// sources, so each run gets a fresh copy of the cached folder; the batch then writes its
// WAVs anew, and they sit in the page cache as in a user's run. The copy and what the last
// run left are written back first, so that they are not charged to the flush.

// A fresh copy of a folder's sources in flush-work/, written back to disk; its path.
QString freshCopy(const Options &o, const QString &from)
{
    const QString work = o.cache + QStringLiteral("/flush-work");
    QDir(work).removeRecursively();
    if (!QDir().mkpath(work))
        fail(QStringLiteral("cannot make %1").arg(work));
    const QDir source(from);
    for (const QString &name : source.entryList({QStringLiteral("*.mpc")}, QDir::Files))
        if (!QFile::copy(source.filePath(name), work + QLatin1Char('/') + name))
            fail(QStringLiteral("cannot copy %1 to %2").arg(name, work));
    const int fd = ::open(path(work).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0)
        fail(QStringLiteral("cannot write back %1").arg(work));
    ::close(fd);
    return work;
}

// One batch with the removal question answered Yes on a fresh copy of folder.
Run removalRun(const Options &o, const QString &decoder, const QString &folder, int files,
               bool flush)
{
    const QString work = freshCopy(o, folder);
    QList<QByteArray> args {program(o, "quendrobench"), "batch", path(decoder), path(work),
                            "--remove"};
    if (!flush)
        args.append("--no-flush");
    const Run removal = run(args);
    if (removal.value("converted") != files || removal.value("removed") != files ||
        removal.value("unexpected") != 0)
        fail(QStringLiteral("the removal on %1 did not remove every source").arg(work));
    return removal;
}

// realYes: G's runs on the real files with the flush as it ships, for H.
void flushCost(const Options &o, Table &t, QList<Run> &realYes)
{
    struct Flushed {
        QString what;
        QString decoder;
        QString folder;
        int files;
    };
    const QList<Flushed> folders {
        {QStringLiteral("%1 real files of %2 s").arg(o.realFiles).arg(o.realSeconds),
         Fixtures::mpcdec(), realFolder(o), o.realFiles},
        {QStringLiteral("%1 files, trivial decoder").arg(o.flushFiles), trivialDecoder(o),
         trivialFolder(o, o.flushFiles), o.flushFiles}};
    for (const Flushed &f : folders) {
        std::fprintf(stderr, "G: %s, %d rounds\n", qPrintable(f.what), o.rounds);
        QList<double> with, without, inFsync, cost, calls;
        for (int r = 0; r < o.rounds; ++r) {
            for (int side = 0; side < 2; ++side) {
                const bool flush = (side == 0) == (r % 2 == 0);
                const Run removal = removalRun(o, f.decoder, f.folder, f.files, flush);
                if (flush && &f == &folders.first())
                    realYes.append(removal);
                if (flush) {
                    with.append(removal.value("removal_seconds"));
                    inFsync.append(removal.value("fsync_seconds"));
                    calls.append(removal.value("fsyncs"));
                } else {
                    without.append(removal.value("removal_seconds"));
                }
            }
            cost.append(with.last() - without.last());
        }
        const double perFile = median(cost) / f.files;
        t.add(QStringLiteral("G. flush before removal, %1").arg(f.what),
              QStringLiteral("%1 ms removal, %2 ms of it in %3 fsync calls")
                  .arg(num(median(with) * 1000, 1), num(median(inFsync) * 1000, 1))
                  .arg(median(calls)),
              QStringLiteral("%1 ms (fsync a no-op)").arg(num(median(without) * 1000, 1)),
              QStringLiteral("+%1 ms, %2 ms per file")
                  .arg(num(median(cost) * 1000, 1), num(perFile * 1000, 3)),
              QStringLiteral("(measured)"), std::nullopt);
    }
    QDir(o.cache + QStringLiteral("/flush-work")).removeRecursively();
}

// H. From the removal question's Yes to the last source's removal, on the real files with
// the engine as it ships: G's runs when G ran too (the same batches), its own otherwise.
void yesToLastRemoval(const Options &o, Table &t, QList<Run> runs)
{
    const QString real = realFolder(o);
    if (runs.isEmpty()) {
        std::fprintf(stderr, "H: %d real files, %d rounds\n", o.realFiles, o.rounds);
        for (int r = 0; r < o.rounds; ++r)
            runs.append(removalRun(o, Fixtures::mpcdec(), real, o.realFiles, true));
        QDir(o.cache + QStringLiteral("/flush-work")).removeRecursively();
    }
    QList<double> seconds, afterwards, inFsync, calls;
    for (const Run &r : runs) {
        // Every source went through the stamped call, so its last one is the removal's end.
        if (r.value("source_unlinks") != o.realFiles)
            fail(QStringLiteral("H: %1 of %2 removals were seen")
                     .arg(r.value("source_unlinks"))
                     .arg(o.realFiles));
        seconds.append(r.value("last_removal_seconds"));
        afterwards.append(r.value("removal_to_end_seconds"));
        inFsync.append(r.value("fsync_seconds"));
        calls.append(r.value("fsyncs"));
    }
    const double ms = median(seconds) * 1000;
    t.add(QStringLiteral("H. from Yes to the last removal, %1 real files of %2 s")
              .arg(o.realFiles)
              .arg(o.realSeconds),
          QStringLiteral("%1 ms (worst %2), %3 ms of it in %4 fsync calls; the run's end %5 ms "
                         "after the last removal")
              .arg(num(ms, 1), num(*std::max_element(seconds.begin(), seconds.end()) * 1000, 1),
                   num(median(inFsync) * 1000, 1))
              .arg(median(calls))
              .arg(num(median(afterwards) * 1000, 2)),
          QString(), QString(), QStringLiteral("≤ 100 ms"), ms <= 100);
}

} // namespace BenchTable
