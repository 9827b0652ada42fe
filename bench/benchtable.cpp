// Runs every comparison of the benchmark, alternating the two sides round by round, and
// prints the table: medians of the rounds, and ratios of paired runs.
//
//   benchtable --bin DIR --cache DIR [--rounds N] [--startup-rounds N] [--sizes 500,2000,8000]
//              [--real-files N] [--real-seconds S] [--sections ABCDE]
//
// DIR holds quendrobench, startupprobe, spawnloop, minimaldialog and trivialdecoder. Generated
// folders are kept under the cache folder and reused by later runs.
#include "bench/benchutil.h"
#include "support/fixtures.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QList>
#include <QMap>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct Options {
    QString bin;
    QString cache;
    int rounds = 5;
    int startupRounds = 10;
    QList<int> sizes {500, 2000, 8000};
    int realFiles = 100;
    double realSeconds = 30;
    QString sections = QStringLiteral("ABCDE");
    bool wants(char section) const { return sections.contains(QLatin1Char(section)); }
};

[[noreturn]] void fail(const QString &what)
{
    std::fprintf(stderr, "benchtable: %s\n", qPrintable(what));
    std::exit(1);
}

using Values = QMap<QByteArray, double>;

struct Run {
    Values values;
    double spawnedAt = 0;
    double value(const char *key) const
    {
        if (!values.contains(key))
            fail(QStringLiteral("no \"%1\" in a run's output").arg(QLatin1String(key)));
        return values.value(key);
    }
};

// Runs a program with its output on a pipe and reads back its "key value" lines.
Run run(const QList<QByteArray> &args)
{
    int pipeFds[2];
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
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (error != 0)
        fail(QStringLiteral("cannot start %1").arg(QFile::decodeName(args[0])));

    QByteArray output;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            output.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(QStringLiteral("%1 failed").arg(QFile::decodeName(args.join(' '))));
    for (const QByteArray &line : output.split('\n')) {
        const qsizetype space = line.indexOf(' ');
        if (space > 0)
            result.values.insert(line.first(space), line.mid(space + 1).toDouble());
    }
    return result;
}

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
    const QString folder =
        o.cache + QStringLiteral("/real-%1x%2s").arg(o.realFiles).arg(o.realSeconds);
    if (reuse(folder))
        return folder;
    std::fprintf(stderr, "Making %d real files of %g s in %s\n", o.realFiles, o.realSeconds,
                 qPrintable(folder));
    const int tones = std::min(o.realFiles, 4);
    QList<QByteArray> encoded(tones);
    std::vector<std::thread> encoders;
    for (int t = 0; t < tones; ++t) {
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
    for (const QByteArray &e : encoded)
        if (e.isEmpty())
            fail(QStringLiteral("mpcenc made no file"));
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

QString programFolder(const Options &o)
{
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

struct Pair {
    QList<Run> ours;
    QList<Run> limit;
    QList<double> ratios; // ours / limit, round by round
};

// The program's batch and the bare loop on the same folder, alternating which goes first.
Pair compareBatches(const Options &o, const QString &decoder, const QString &folder, int files)
{
    Pair p;
    const QByteArray quendro = program(o, "quendrobench");
    const QByteArray loop = program(o, "spawnloop");
    for (int r = 0; r < o.rounds; ++r) {
        Run ours, limit;
        for (int side = 0; side < 2; ++side) {
            removeWavs(folder);
            if ((side == 0) == (r % 2 == 0)) {
                ours = run({quendro, "batch", path(decoder), path(folder)});
                if (ours.value("files") != files || ours.value("converted") != files ||
                    ours.value("unexpected") != 0)
                    fail(QStringLiteral("the batch on %1 did not convert every file").arg(folder));
            } else {
                limit = run({loop, path(decoder), path(folder)});
                if (limit.value("files") != files || limit.value("failed") != 0)
                    fail(QStringLiteral("the loop on %1 did not convert every file").arg(folder));
            }
        }
        p.ours.append(ours);
        p.limit.append(limit);
        p.ratios.append(ours.value("seconds") / limit.value("seconds"));
    }
    removeWavs(folder);
    return p;
}

QList<double> column(const QList<Run> &runs, const char *key)
{
    QList<double> out;
    for (const Run &r : runs)
        out.append(r.value(key));
    return out;
}

struct Table {
    QStringList rows;
    int missed = 0;
    void add(const QString &figure, const QString &ours, const QString &limit, const QString &ratio,
             const QString &target, std::optional<bool> met)
    {
        if (met == false)
            ++missed;
        rows.append(
            QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |")
                .arg(figure, ours, limit, ratio, target,
                     met ? (*met ? QStringLiteral("yes") : QStringLiteral("**no**")) : QString()));
    }
};

QString num(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

QString mb(double kb)
{
    return QStringLiteral("%1 MB").arg(num(kb / 1024, 1));
}

// A. Real files through the program against the bare loop.
void realWork(const Options &o, Table &t)
{
    const QString real = realFolder(o);
    std::fprintf(stderr, "A: %d real files, %d rounds\n", o.realFiles, o.rounds);
    const Pair a = compareBatches(o, Fixtures::mpcdec(), real, o.realFiles);
    const double ratio = median(a.ratios);
    t.add(
        QStringLiteral("A. %1 real files of %2 s: batch time").arg(o.realFiles).arg(o.realSeconds),
        num(median(column(a.ours, "seconds")), 3) + QStringLiteral(" s"),
        num(median(column(a.limit, "seconds")), 3) + QStringLiteral(" s"), num(ratio, 3),
        QStringLiteral("≤ 1.02"), ratio <= 1.02);
}

// B. The trivial decoder at each folder size; E, peak memory, from the same runs.
void perFileAndMemory(const Options &o, Table &t)
{
    QList<Pair> b;
    for (int size : o.sizes) {
        const QString folder = trivialFolder(o, size);
        std::fprintf(stderr, "B: %d files, %d rounds\n", size, o.rounds);
        b.append(compareBatches(o, trivialDecoder(o), folder, size));
    }
    if (o.wants('B')) {
        QList<double> perFile;
        for (int i = 0; i < o.sizes.size(); ++i) {
            const int n = o.sizes[i];
            const double ours = median(column(b[i].ours, "seconds"));
            const double limit = median(column(b[i].limit, "seconds"));
            const double ratio = median(b[i].ratios);
            perFile.append(ours / n);
            t.add(QStringLiteral("B. %1 files, trivial decoder: per file").arg(n),
                  num(ours / n * 1000, 3) + QStringLiteral(" ms"),
                  num(limit / n * 1000, 3) + QStringLiteral(" ms"), num(ratio, 3),
                  QStringLiteral("≤ 1.25"), ratio <= 1.25);
        }
        const double flat = perFile.last() / perFile.first();
        t.add(QStringLiteral("B. per-file cost, %1 files against %2")
                  .arg(o.sizes.last())
                  .arg(o.sizes.first()),
              num(flat, 3), QString(), QString(), QStringLiteral("within ±10%"),
              flat <= 1.10 && flat >= 0.90);
    }
    if (o.wants('E') && o.sizes.size() > 1) {
        const double small = median(column(b.first().ours, "maxrss_kb"));
        const double large = median(column(b.last().ours, "maxrss_kb"));
        const double perExtra = (large - small) * 1024 / (o.sizes.last() - o.sizes.first());
        t.add(QStringLiteral("E. peak memory, %1 and %2 files")
                  .arg(o.sizes.first())
                  .arg(o.sizes.last()),
              mb(small) + QStringLiteral(" / ") + mb(large), QString(),
              QStringLiteral("%1 B per extra file").arg(num(perExtra, 0)),
              QStringLiteral("≤ 200 B per file"), perExtra <= 200);
    }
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
}

// D. Start-up against an empty dialog of the same size.
void startUp(const Options &o, Table &t)
{
    std::fprintf(stderr, "D: start-up, %d rounds\n", o.startupRounds);
    const QByteArray programFile = path(programFolder(o));
    const QByteArray startup = program(o, "startupprobe");
    const QByteArray minimal = program(o, "minimaldialog");
    const Run probe = run({startup, programFile});
    const QByteArray width = QByteArray::number(int(probe.value("width")));
    const QByteArray height = QByteArray::number(int(probe.value("height")));
    // Three programs a round, in turn: the program, the empty dialog, the dialog with text.
    QList<double> time[3], rss[3], ratios, textRatios;
    for (int r = 0; r < o.startupRounds; ++r) {
        Run runs[3];
        for (int k = 0; k < 3; ++k) {
            const int which = (r + k) % 3;
            if (which == 0)
                runs[0] = run({startup, programFile});
            else if (which == 1)
                runs[1] = run({minimal, width, height});
            else
                runs[2] = run({minimal, width, height, "--text"});
        }
        if (runs[0].value("messages") != 0)
            fail(QStringLiteral("the start-up showed a box"));
        for (int k = 0; k < 3; ++k) {
            time[k].append(runs[k].value("shown_at") - runs[k].spawnedAt);
            rss[k].append(runs[k].value("maxrss_kb"));
        }
        ratios.append(time[0].last() / time[1].last());
        textRatios.append(time[0].last() / time[2].last());
    }
    const auto ms = [](const QList<double> &t) {
        return num(median(t) * 1000, 1) + QStringLiteral(" ms");
    };
    const double ratio = median(ratios);
    t.add(QStringLiteral("D. start-up to window shown"), ms(time[0]),
          ms(time[1]) + QStringLiteral(" (empty dialog)"), num(ratio, 3), QStringLiteral("≤ 1.15"),
          ratio <= 1.15);
    t.add(QStringLiteral("D. the same, against a dialog with one labelled button"), ms(time[0]),
          ms(time[2]), num(median(textRatios), 3), QString(), std::nullopt);
    const double extra = median(rss[0]) - median(rss[1]);
    t.add(QStringLiteral("D. peak memory at start-up"), mb(median(rss[0])),
          mb(median(rss[1])) + QStringLiteral(" (empty dialog)"),
          QStringLiteral("+%1 MB").arg(num(extra / 1024, 2)), QStringLiteral("≤ +5 MB"),
          extra <= 5 * 1024);
}

} // namespace

int main(int argc, char **argv)
{
    // For the encoder runs that make the real files.
    QCoreApplication app(argc, argv);
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray key = argv[i];
        const QString value = QFile::decodeName(argv[i + 1]);
        if (key == "--bin")
            o.bin = value;
        else if (key == "--cache")
            o.cache = value;
        else if (key == "--rounds")
            o.rounds = std::max(1, value.toInt());
        else if (key == "--startup-rounds")
            o.startupRounds = std::max(1, value.toInt());
        else if (key == "--real-files")
            o.realFiles = std::max(1, value.toInt());
        else if (key == "--real-seconds")
            o.realSeconds = std::max(0.1, value.toDouble());
        else if (key == "--sections")
            o.sections = value.toUpper();
        else if (key == "--sizes") {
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

    Table t;
    if (o.wants('A'))
        realWork(o, t);
    if (o.wants('B') || o.wants('E'))
        perFileAndMemory(o, t);
    if (o.wants('C'))
        smoothness(o, t);
    if (o.wants('D'))
        startUp(o, t);

    std::printf("Quendro benchmark: %u cores, offscreen platform, %d rounds (%d for start-up); "
                "medians, ratios of paired runs\n\n",
                std::thread::hardware_concurrency(), o.rounds, o.startupRounds);
    std::printf("| Figure | Quendro | Limit | Ratio | Target | Met |\n"
                "|---|---|---|---|---|---|\n");
    for (const QString &row : t.rows)
        std::printf("%s\n", qPrintable(row));
    std::printf("\n%d target(s) missed.\n", t.missed);
    return 0;
}
