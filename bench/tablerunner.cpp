// The shared part of the benchmark table (see benchtable.h).
#include "bench/benchtable.h"
#include "bench/benchutil.h"
#include "support/fixtures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace BenchTable {

// Clean-up steps that fail() runs, newest first. They are needed because std::exit does not
// destroy the local objects of the functions it leaves.
QList<std::function<void()>> undoOnFail;

void fail(const QString &what)
{
    std::fprintf(stderr, "benchtable: %s\n", qPrintable(what));
    // Each step is taken off the list before it is called, so a step that itself calls fail() goes
    // on with the remaining ones instead of repeating.
    while (!undoOnFail.isEmpty())
        undoOnFail.takeLast()();
    std::exit(1);
}
// Runs a program with its output on a pipe and reads back its "key value" lines.
Run run(const QList<QByteArray> &args)
{
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the program; it gets only the copy made on
    // descriptor 1 below. Its standard error is left as ours, so its messages stay visible.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        fail(QStringLiteral("pipe"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    QList<char *> argv;
    for (const QByteArray &a : args)
        argv.append(const_cast<char *>(a.constData()));
    argv.append(nullptr);

    Run result;
    pid_t pid = -1;
    result.spawnedAt = Bench::monotonicSeconds();
    // argv[0] is used as a path, with no search in PATH. The pointers in argv borrow from args,
    // which must stay unchanged until this returns.
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (error != 0)
        fail(QStringLiteral("cannot start %1").arg(QFile::decodeName(args[0])));

    QByteArray output;
    char buffer[4096];
    ssize_t n;
    // Ends at end of file, which needs every write end closed, ours included. Reading before
    // waitpid() matters too: a program with more output than the pipe holds would block, and never
    // exit.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            output.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    result.endedAt = Bench::monotonicSeconds();
    // A signal or a non-zero exit status ends the whole table, not just this measurement.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(QStringLiteral("%1 failed").arg(QFile::decodeName(args.join(' '))));
    for (const QByteArray &line : output.split('\n')) {
        // Splits at the first space: "seconds 1.25" becomes key "seconds" with value 1.25. Lines
        // without a key are skipped, and text that is not a number is stored as 0.
        const qsizetype space = line.indexOf(' ');
        if (space > 0)
            result.values.insert(line.first(space), line.mid(space + 1).toDouble());
    }
    return result;
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: 4, 1, 3, 2 sorts
// to 1, 2, 3, 4, m is 2 and the result is 2.5.
double median(QList<double> v)
{
    if (v.isEmpty())
        return 0;
    std::sort(v.begin(), v.end());
    const qsizetype m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

QByteArray path(const QString &p)
{
    return QFile::encodeName(p);
}

// A folder made once: it counts as made only after its marker file was written.
bool reuse(const QString &folder)
{
    // Without the marker, whatever an interrupted run left is deleted. After false the folder
    // exists and is empty; the caller fills it and calls markMade() last, or the next run starts
    // over.
    if (QFile::exists(folder + QStringLiteral("/.complete")))
        return true;
    QDir(folder).removeRecursively();
    if (!QDir().mkpath(folder))
        fail(QStringLiteral("cannot make %1").arg(folder));
    return false;
}

void markMade(const QString &folder)
{
    Fixtures::writeFile(path(folder + QStringLiteral("/.complete")), {});
}

QString trackName(const QString &folder, int i)
{
    return folder + QStringLiteral("/track%1.mpc").arg(i, 5, 10, QLatin1Char('0'));
}

// count real Musepack files: a few tones encoded once, then copied.
QString realFolder(const Options &o)
{
    // The count and length are part of the name, so other options get another folder instead of
    // reusing files that do not fit.
    const QString folder =
        o.cache + QStringLiteral("/real-%1x%2s").arg(o.realFiles).arg(o.realSeconds);
    if (reuse(folder))
        return folder;
    std::fprintf(stderr, "Making %d real files of %g s in %s\n", o.realFiles, o.realSeconds,
                 qPrintable(folder));
    const int tones = std::min(o.realFiles, 4);
    // Sized before the threads start, and each thread writes only its own element, so there is no
    // lock. The list must not be copied or resized until all are joined.
    QList<QByteArray> encoded(tones);
    std::vector<std::thread> encoders;
    for (int t = 0; t < tones; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is by
        // reference and outlives them through the join. The tones are 330, 440, 550 and 660 Hz.
        encoders.emplace_back([&, t] {
            const QString wav = folder + QStringLiteral("/tone%1.wav").arg(t);
            const QString mpc = folder + QStringLiteral("/tone%1.mpc").arg(t);
            Fixtures::writeFile(path(wav), Fixtures::makeWav(o.realSeconds, 330.0 + 110 * t));
            if (Fixtures::runQuietly(Fixtures::mpcenc(),
                                     {QStringLiteral("--silent"), QStringLiteral("--quality"),
                                      QStringLiteral("5"), QStringLiteral("--overwrite"), wav,
                                      mpc}))
                encoded[t] = Fixtures::readFile(path(mpc));
            QFile::remove(wav);
            QFile::remove(mpc);
        });
    }
    for (std::thread &e : encoders)
        e.join();
    // A failed encoder leaves its element empty. That is checked here, after the join, so fail()
    // does not exit the process while encoders are running.
    for (const QByteArray &e : encoded)
        if (e.isEmpty())
            fail(QStringLiteral("mpcenc made no file"));
    // With four tones, track 5 gets encoded[1], as 5 % 4 is 1.
    for (int i = 0; i < o.realFiles; ++i)
        Fixtures::writeFile(path(trackName(folder, i)), encoded[i % tones]);
    markMade(folder);
    return folder;
}

// count empty ".mpc" files, for the trivial decoder, which never reads them.
QString trivialFolder(const Options &o, int count)
{
    const QString folder = o.cache + QStringLiteral("/trivial-%1").arg(count);
    if (reuse(folder))
        return folder;
    for (int i = 0; i < count; ++i)
        Fixtures::writeFile(path(trackName(folder, i)), {});
    markMade(folder);
    return folder;
}

// Every run starts from a folder without WAVs, so that both sides create the same files.
void removeWavs(const QString &folder)
{
    QDir dir(folder);
    const QStringList wavs = dir.entryList({QStringLiteral("*.wav")}, QDir::Files);
    for (const QString &w : wavs)
        dir.remove(w);
}

int countWavs(const QString &folder)
{
    return int(QDir(folder).entryList({QStringLiteral("*.wav")}, QDir::Files).size());
}

void moveWavsAside(const Options &o, const QString &folder)
{
    // WAV names repeat from run to run, so each move gets a numbered folder of its own. rename()
    // copies no data but works only within one file system, so the folder must share the cache's.
    static int moves = 0;
    const QString aside = o.cache + QStringLiteral("/aside/%1").arg(++moves);
    if (!QDir().mkpath(aside))
        fail(QStringLiteral("cannot make %1").arg(aside));
    QDir dir(folder);
    const QStringList wavs = dir.entryList({QStringLiteral("*.wav")}, QDir::Files);
    for (const QString &w : wavs)
        if (::rename(path(dir.filePath(w)).constData(),
                     path(aside + QLatin1Char('/') + w).constData()) != 0)
            fail(QStringLiteral("cannot move %1 aside").arg(w));
}

void emptyAside(const Options &o)
{
    QDir(o.cache + QStringLiteral("/aside")).removeRecursively();
}

QString programFolder(const Options &o)
{
    // The result is the path of a program file inside this folder, not the folder itself. Only the
    // settings file beside it is written here.
    const QString folder = o.cache + QStringLiteral("/program");
    QDir().mkpath(folder);
    Fixtures::writeFile(path(folder + QStringLiteral("/Quendro.ini")),
                        "[SETTINGS]\r\nMPC=" + path(Fixtures::mpcdec()));
    return folder + QStringLiteral("/Quendro");
}

QByteArray program(const Options &o, const char *name)
{
    return path(o.bin + QLatin1Char('/') + QLatin1String(name));
}

QString trivialDecoder(const Options &o)
{
    return o.bin + QStringLiteral("/trivialdecoder");
}

// The program's batch and the bare loop on the same folder, alternating which goes first.
Pair compareBatches(const Options &o, const QString &decoder, const QString &folder, int files,
                    bool moveAside)
{
    const auto clear = [&] {
        moveAside ? moveWavsAside(o, folder) : removeWavs(folder);
    };
    Pair p;
    const QByteArray quendro = program(o, "quendrobench");
    const QByteArray loop = program(o, "spawnloop");
    for (int r = 0; r < o.rounds; ++r) {
        Run ours, limit;
        for (int side = 0; side < 2; ++side) {
            clear();
            // In even rounds our batch goes first, in odd rounds the loop: for r = 1, side 0
            // compares true with false and runs the loop.
            if ((side == 0) == (r % 2 == 0)) {
                ours = run({quendro, "batch", path(decoder), path(folder)});
                if (ours.value("files") != files || ours.value("converted") != files ||
                    ours.value("unexpected") != 0)
                    fail(QStringLiteral("the batch on %1 did not convert every file").arg(folder));
            } else {
                limit = run({loop, path(decoder), path(folder)});
                // spawnloop exits with 0 even when decodes failed, so its counts have to be
                // checked as well.
                if (limit.value("files") != files || limit.value("failed") != 0)
                    fail(QStringLiteral("the loop on %1 did not convert every file").arg(folder));
            }
        }
        p.ours.append(ours);
        p.limit.append(limit);
        // Divides two runs of the same round, so slow changes in the machine's speed touch both
        // sides. Above 1 means our batch took longer than the bare loop.
        p.ratios.append(ours.value("seconds") / limit.value("seconds"));
    }
    clear();
    return p;
}

QList<double> column(const QList<Run> &runs, const char *key)
{
    QList<double> out;
    for (const Run &r : runs)
        out.append(r.value(key));
    return out;
}

QString num(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

QString mb(double kb)
{
    return QStringLiteral("%1 MB").arg(num(kb / 1024, 1));
}

} // namespace BenchTable
