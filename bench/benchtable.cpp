// Runs every comparison of the benchmark, alternating the two sides round by round, and
// prints the table: medians of the rounds, and ratios of paired runs.
//
//   benchtable --bin DIR --cache DIR [--rounds N] [--startup-rounds N] [--sizes 500,2000,8000]
//              [--real-files N] [--real-seconds S] [--flush-files N] [--slow-files N]
//              [--sections ABCDEFGHSX]
//              [--contender-folders 12x240,100x30,2000x1] [--contender-rounds N]
//
// DIR holds quendrobench, startupprobe, spawnloop, minimaldialog, trivialdecoder and
// childusage. Generated folders are kept under the cache folder and reused by later runs.
// Section X runs B's batches again on a real X server (Xvfb, with openbox when installed);
// section S runs batches on a throttled disk (bench/slowdisk.h, root only).
#include "bench/benchtable.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace BenchTable;

int main(int argc, char **argv)
{
    // For the encoder runs that make the real files.
    QCoreApplication app(argc, argv);
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray key = argv[i];
        const QString value = QFile::decodeName(argv[i + 1]);
        // Absolute: openbox runs its start-up command in a folder of its own.
        if (key == "--bin")
            o.bin = QDir(value).absolutePath();
        else if (key == "--cache")
            o.cache = QDir(value).absolutePath();
        else if (key == "--rounds")
            o.rounds = std::max(1, value.toInt());
        else if (key == "--startup-rounds")
            o.startupRounds = std::max(1, value.toInt());
        else if (key == "--real-files")
            o.realFiles = std::max(1, value.toInt());
        else if (key == "--real-seconds")
            o.realSeconds = std::max(0.1, value.toDouble());
        else if (key == "--flush-files")
            o.flushFiles = std::max(1, value.toInt());
        else if (key == "--slow-files")
            o.slowFiles = std::max(1, value.toInt());
        else if (key == "--sections")
            o.sections = value.toUpper();
        else if (key == "--contender-rounds")
            o.contenderRounds = std::max(1, value.toInt());
        else if (key == "--contender-folders") {
            // COUNTxSECONDS, comma-separated.
            o.contenderFolders.clear();
            for (const QString &s : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                const QStringList parts = s.split(QLatin1Char('x'));
                if (parts.size() != 2 || parts[0].toInt() < 1 || parts[1].toDouble() < 0.1)
                    fail(QStringLiteral("--contender-folders wants COUNTxSECONDS,... not %1")
                             .arg(s));
                o.contenderFolders.append({parts[0].toInt(), parts[1].toDouble()});
            }
        } else if (key == "--sizes") {
            o.sizes.clear();
            for (const QString &s : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
                o.sizes.append(std::max(1, s.toInt()));
            std::sort(o.sizes.begin(), o.sizes.end());
        } else
            fail(QStringLiteral("unknown option %1").arg(QFile::decodeName(argv[i])));
    }
    if (o.bin.isEmpty() || o.cache.isEmpty() || o.sizes.isEmpty())
        fail(QStringLiteral("usage: benchtable --bin DIR --cache DIR [options]"));
    // Every Qt program here draws on the offscreen platform, quietly.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_LOGGING_RULES", "qt.qpa.*=false", 1);
    if (!::getenv("XDG_RUNTIME_DIR")) {
        const QString runtime = o.cache + QStringLiteral("/runtime");
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ::setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1);
    }

    emptyAside(o);
    Table t;
    if (o.wants('A'))
        realWork(o, t);
    if (o.wants('B') || o.wants('E') || o.wants('X'))
        perFileAndMemory(o, t);
    if (o.wants('C'))
        smoothness(o, t);
    if (o.wants('D'))
        startUp(o, t);
    QList<Run> realYes;
    if (o.wants('G'))
        flushCost(o, t, realYes);
    if (o.wants('H'))
        yesToLastRemoval(o, t, realYes);
    if (o.wants('S'))
        slowDisk(o, t);
    QStringList contenderRows, contenderNotes;
    if (o.wants('F'))
        contenders(o, contenderRows, contenderNotes);

    emptyAside(o);

    std::printf("Quendro benchmark: %u cores, offscreen platform (X's rows: a real X server), %d "
                "rounds (%d for start-up); medians, ratios of paired runs\n\n",
                std::thread::hardware_concurrency(), o.rounds, o.startupRounds);
    if (!t.rows.isEmpty()) {
        std::printf("| Figure | Quendro | Limit | Ratio | Target | Met |\n"
                    "|---|---|---|---|---|---|\n");
        for (const QString &row : t.rows)
            std::printf("%s\n", qPrintable(row));
        std::printf("\n%d target(s) missed.\n", t.missed);
    }
    if (o.wants('F')) {
        std::printf("\nF. Contenders on the same folders, %d rounds, each contender once a round "
                    "in turn; medians, ratio to the bash loop of the same round\n\n",
                    o.contenderRounds);
        std::printf("| Folder | Contender | Wall time | CPU time | Peak memory (largest process) "
                    "| Against bash loop | WAVs byte-identical to mpcdec's |\n"
                    "|---|---|---|---|---|---|---|\n");
        for (const QString &row : contenderRows)
            std::printf("%s\n", qPrintable(row));
        for (const QString &note : contenderNotes)
            std::printf("\n%s", qPrintable(note));
        std::printf("\n");
    }
    return 0;
}

