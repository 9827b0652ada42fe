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
#include "bench/benchutil.h"
#include "bench/slowdisk.h"
#include "support/fixtures.h"
#include "support/hungshare.h"
#include "support/processes.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QList>
#include <QMap>
#include <QStandardPaths>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Handed to every posix_spawn here, so what setenv() and qputenv() change in this process
// (platform, display) reaches the programs started afterwards.
extern char **environ;

namespace {

// What the command line can change, with its defaults. The sections take sizes.first() as the
// smallest folder and sizes.last() as the largest, so the list must stay in ascending order;
// main() sorts what the user gives.
struct Options {
    QString bin;
    QString cache;
    int rounds = 5;
    int startupRounds = 10;
    QList<int> sizes {500, 2000, 8000};
    int realFiles = 100;
    double realSeconds = 30;
    int flushFiles = 2000;
    int slowFiles = 2000;
    QString sections = QStringLiteral("ABCDEFGHSX");
    struct Folder {
        int files;
        double seconds;
    };
    QList<Folder> contenderFolders {{12, 240}, {100, 30}, {2000, 1}};
    int contenderRounds = 3;
    // Compares upper-case letters only, which is why main() upper-cases the option. The order of
    // the letters does not matter: the sections run in main()'s order.
    bool wants(char section) const { return sections.contains(QLatin1Char(section)); }
};

// What must not outlive a failed table: a mounted view, an X server. exit() runs no
// destructors of locals.
QList<std::function<void()>> undoOnFail;

// Keeps an undo step registered for as long as a scope lasts. Leaving the scope only drops the
// step without running it; the normal clean-up is the job of the guarded object. The list is a
// stack, so guards must be locals that end in reverse order, each declared after the object it
// undoes. A copy would drop a second entry, so copying is off.
struct UndoOnFail {
    explicit UndoOnFail(std::function<void()> undo) { undoOnFail.append(std::move(undo)); }
    ~UndoOnFail() { undoOnFail.removeLast(); }
    UndoOnFail(const UndoOnFail &) = delete;
    UndoOnFail &operator=(const UndoOnFail &) = delete;
};

// Runs the undo steps newest first, since a later one may depend on what an earlier one set up.
// Each step leaves the list before it is called, so a step that itself ends in fail() is not run
// again. The worker threads that encode files only note a failure; the main thread calls this
// after joining them.
[[noreturn]] void fail(const QString &what)
{
    std::fprintf(stderr, "benchtable: %s\n", qPrintable(what));
    while (!undoOnFail.isEmpty())
        undoOnFail.takeLast()();
    std::exit(1);
}

using Values = QMap<QByteArray, double>;

// The figures one program printed, with the moment just before it was started, so that a child's
// own time stamps can be measured from its launch.
struct Run {
    Values values;
    double spawnedAt = 0;
    // A missing key ends the benchmark, because QMap would quietly give 0 and a zero time or count
    // would pass into the medians.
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
    // Both ends close themselves on exec, so the child keeps only the copy made on its standard
    // output, and no other program started meanwhile can hold the pipe open.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        fail(QStringLiteral("pipe"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pointers lead into args, which must stay alive until the spawn is done. posix_spawn
    // makes no PATH search, so args[0] has to be a path to the program.
    QList<char *> argv;
    for (const QByteArray &a : args)
        argv.append(const_cast<char *>(a.constData()));
    // The argument vector has to end with a null pointer.
    argv.append(nullptr);

    Run result;
    pid_t pid = -1;
    // Taken before the spawn, so that creating the process and loading the program count in times
    // measured from it.
    result.spawnedAt = Bench::monotonicSeconds();
    const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // Our write end is closed right after this, and must be before reading starts: while it is
    // open the read loop would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // posix_spawn returns its error instead of setting errno, so the value was kept from the call.
    if (error != 0)
        fail(QStringLiteral("cannot start %1").arg(QFile::decodeName(args[0])));

    QByteArray output;
    char buffer[4096];
    ssize_t n;
    // Reads to the end of the output before waiting for the process. Waiting first could block for
    // ever once the child filled the pipe and stopped to have it emptied. An interrupted read is
    // simply repeated.
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            output.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // A signal or a non-zero status ends the whole table, so no section computes with a partial
    // run. A contender's own failure in F reaches us as the figure "tree_exit" instead.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(QStringLiteral("%1 failed").arg(QFile::decodeName(args.join(' '))));
    for (const QByteArray &line : output.split('\n')) {
        // "seconds 1.25" has its space at 7 and gives the key "seconds" with 1.25. Lines without a
        // space or starting with one are passed over, text that is no number reads as 0, and a
        // repeated key keeps its last value.
        const qsizetype space = line.indexOf(' ');
        if (space > 0)
            result.values.insert(line.first(space), line.mid(space + 1).toDouble());
    }
    return result;
}

// Sorts its own copy, so the caller's list stays in round order, which the pairing of rounds
// relies on. {3, 1, 2} gives 2; {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5; an empty list gives 0.
double median(QList<double> v)
{
    if (v.isEmpty())
        return 0;
    std::sort(v.begin(), v.end());
    const qsizetype m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Paths cross to the spawned programs and the fixtures as bytes in the file system's encoding.
QByteArray path(const QString &p)
{
    return QFile::encodeName(p);
}

// A folder made once: it counts as made only after its marker file was written.
bool reuse(const QString &folder)
{
    // True means the folder can be used as it is. Without the marker an earlier run was cut short
    // while filling it, so whatever is there is deleted and the caller must fill it again and then
    // call markMade().
    if (QFile::exists(folder + QStringLiteral("/.complete")))
        return true;
    QDir(folder).removeRecursively();
    if (!QDir().mkpath(folder))
        fail(QStringLiteral("cannot make %1").arg(folder));
    return false;
}

// Has to be the last step of making a folder: a marker written earlier would let a half-filled
// folder pass for a finished one in the next run.
void markMade(const QString &folder)
{
    Fixtures::writeFile(path(folder + QStringLiteral("/.complete")), {});
}

// Numbers are padded to five digits, so 7 becomes track00007.mpc. wavName() numbers in the same
// way, which is how a track's WAV is found again.
QString trackName(const QString &folder, int i)
{
    return folder + QStringLiteral("/track%1.mpc").arg(i, 5, 10, QLatin1Char('0'));
}

// count real Musepack files: a few tones encoded once, then copied.
QString realFolder(const Options &o)
{
    // Count and length are part of the name, so runs with other options get folders of their own
    // instead of reusing the wrong files.
    const QString folder =
        o.cache + QStringLiteral("/real-%1x%2s").arg(o.realFiles).arg(o.realSeconds);
    if (reuse(folder))
        return folder;
    std::fprintf(stderr, "Making %d real files of %g s in %s\n", o.realFiles, o.realSeconds,
                 qPrintable(folder));
    // Four encodes at most, however many files are wanted; with fewer than four files, one tone
    // for each.
    const int tones = std::min(o.realFiles, 4);
    QList<QByteArray> encoded(tones);
    std::vector<std::thread> encoders;
    for (int t = 0; t < tones; ++t) {
        // The tone's number is captured by value because the loop goes on changing it while the
        // threads run. The list already has its full size and each thread writes only its own
        // entry, so no lock is needed.
        encoders.emplace_back([&, t] {
            const QString wav = folder + QStringLiteral("/tone%1.wav").arg(t);
            const QString mpc = folder + QStringLiteral("/tone%1.mpc").arg(t);
            // The tones lie at 330, 440, 550 and 660 Hz, so the encoded files differ from one
            // another.
            Fixtures::writeFile(path(wav), Fixtures::makeWav(o.realSeconds, 330.0 + 110 * t));
            if (Fixtures::runQuietly(Fixtures::mpcenc(),
                                     {QStringLiteral("--silent"), QStringLiteral("--quality"),
                                      QStringLiteral("5"), QStringLiteral("--overwrite"), wav,
                                      mpc}))
                encoded[t] = Fixtures::readFile(path(mpc));
            // The scratch files go in any case: a leftover tone MPC would be one more source in
            // the folder, and the batch's file count would no longer match.
            QFile::remove(wav);
            QFile::remove(mpc);
        });
    }
    for (std::thread &e : encoders)
        e.join();
    // A failed encoder left its entry empty, and this is checked only after all threads are
    // joined. fail() exits before the marker is written, so the next run makes the folder afresh.
    for (const QByteArray &e : encoded)
        if (e.isEmpty())
            fail(QStringLiteral("mpcenc made no file"));
    // The encoded tones are dealt out in turn: with four, tracks 0, 4 and 8 hold the same bytes.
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

// Writes an ini file that names the decoder next to the path it returns, and rewrites it on each
// call, so a cached folder never keeps the path of an older decoder. The returned program file
// itself is not created here.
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

// One entry a round in each list; entries with the same index belong to the same round.
struct Pair {
    QList<Run> ours;
    QList<Run> limit;
    QList<double> ratios; // ours / limit, round by round
};

// The program's batch and the bare loop on the same folder, alternating which goes first.
Pair compareBatches(const Options &o, const QString &decoder, const QString &folder, int files)
{
    // files must be the number of sources in the folder: both programs' counts are held against
    // it, so that a side that skipped work cannot look fast.
    Pair p;
    const QByteArray quendro = program(o, "quendrobench");
    const QByteArray loop = program(o, "spawnloop");
    for (int r = 0; r < o.rounds; ++r) {
        Run ours, limit;
        for (int side = 0; side < 2; ++side) {
            removeWavs(folder);
            // Round 0 runs the program first and the loop second; in round 1 side 0 gives true ==
            // false, so the loop goes first. Neither side always gets the caches the other one
            // warmed.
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
        // Divides times of the same round, so a slow spell of the machine weighs on both and
        // mostly cancels out.
        p.ratios.append(ours.value("seconds") / limit.value("seconds"));
    }
    // The cached folder is left with its sources only, as the next section expects to find it.
    removeWavs(folder);
    return p;
}

// Picks one figure out of each run, in round order. A run that lacks it ends the benchmark through
// value().
QList<double> column(const QList<Run> &runs, const char *key)
{
    QList<double> out;
    for (const Run &r : runs)
        out.append(r.value(key));
    return out;
}

// Collects finished Markdown rows, printed only at the end of main(), and counts the targets that
// were missed.
struct Table {
    QStringList rows;
    int missed = 0;
    void add(const QString &figure, const QString &ours, const QString &limit, const QString &ratio,
             const QString &target, std::optional<bool> met)
    {
        // Only an explicit false counts. A row without a verdict compares unequal to false, so
        // skipped and purely measured rows leave the count alone and get an empty last cell.
        if (met == false)
            ++missed;
        // All six texts go into one arg() call, which replaces them in a single pass, so a percent
        // sign and digit inside a cell's text is not taken for a placeholder.
        rows.append(
            QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |")
                .arg(figure, ours, limit, ratio, target,
                     met ? (*met ? QStringLiteral("yes") : QStringLiteral("**no**")) : QString()));
    }
    // A figure this machine cannot give, in its place in the table, saying why.
    void skip(const QString &figure, const QString &why, const QString &target)
    {
        add(figure, QStringLiteral("skipped: %1").arg(why), QString(), QString(), target,
            std::nullopt);
    }
};

QString num(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

// Takes units of 1024 bytes, as the maxrss figures come: 51200 gives "50.0 MB".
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
    // Median of the paired ratios, which can differ from dividing the two medians printed in the
    // same row.
    const double ratio = median(a.ratios);
    t.add(
        QStringLiteral("A. %1 real files of %2 s: batch time").arg(o.realFiles).arg(o.realSeconds),
        num(median(column(a.ours, "seconds")), 3) + QStringLiteral(" s"),
        num(median(column(a.limit, "seconds")), 3) + QStringLiteral(" s"), num(ratio, 3),
        QStringLiteral("≤ 1.02"), ratio <= 1.02);
}

// A real X server for section X: Xvfb on a display it picks itself, and openbox on it when
// installed, so that the window is mapped, decorated and exposed as on a desktop. While it
// is up, the Qt programs this table starts draw on it instead of offscreen.
class XServer {
public:
    XServer() = default;
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;
    ~XServer() { stop(); }

    // An empty text, or why there is no server (the section is then skipped).
    QString start(const Options &o)
    {
        // Each way out with a text may leave a started process behind; it stays held in a member,
        // so stop() ends it. The environment is touched only once the display number is known.
        const QByteArray xvfb = path(QStandardPaths::findExecutable(QStringLiteral("Xvfb")));
        if (xvfb.isEmpty())
            return QStringLiteral("Xvfb is not installed (Debian package xvfb)");
        // Xvfb writes its display number to fd 3 once it takes connections.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        // Xvfb gets the write end as descriptor 3. Our own copy is closed right afterwards, so if
        // Xvfb dies its end of the pipe closes too and the wait below finishes at once instead of
        // running into its time limit.
        server = Fixtures::OwnedProcess(startQuietly(
            {xvfb, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
            ready[1]));
        ::close(ready[1]);
        if (!server.isHeld()) {
            ::close(ready[0]);
            return QStringLiteral("Xvfb did not start");
        }
        QByteArray number;
        pollfd wait {ready[0], POLLIN, 0};
        char c;
        // Reads byte by byte up to the line's end. The 20 seconds apply to each wait, not to the
        // whole line. A time-out, an error or the end of the pipe leaves the loop without a
        // newline, which is how the failure is told apart below.
        while (!number.endsWith('\n') && ::poll(&wait, 1, 20000) > 0 &&
               ::read(ready[0], &c, 1) == 1)
            number.append(c);
        ::close(ready[0]);
        if (!number.endsWith('\n'))
            return QStringLiteral("Xvfb gave no display");
        // "99" and a newline become ":99". A non-empty display also tells stop() that DISPLAY was
        // changed and has to be put back.
        display = ':' + number.trimmed();
        previousDisplay = qgetenv("DISPLAY");
        // qgetenv() gives an empty value both for an empty and for an unset variable, so whether
        // it was set is remembered separately.
        hadDisplay = qEnvironmentVariableIsSet("DISPLAY");
        qputenv("DISPLAY", display);

        const QString openbox = QStandardPaths::findExecutable(QStringLiteral("openbox"));
        // A missing window manager is no failure: the rows are still measured, and how tells the
        // reader under which conditions.
        if (openbox.isEmpty()) {
            how = QStringLiteral("Xvfb, no window manager (openbox not installed)");
            return {};
        }
        // openbox runs its --startup command once it manages the screen.
        const QString marker = o.cache + QStringLiteral("/openbox-ready");
        // A marker left by an earlier run would end the wait below before openbox is ready.
        QFile::remove(marker);
        QString quoted = marker;
        // The path goes through a shell inside single quotes, where a quote cannot be escaped. So
        // each one closes the string, adds an escaped quote and opens it again: it's becomes
        // 'it'\''s'.
        quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
        manager = Fixtures::OwnedProcess(startQuietly(
            {path(openbox), "--sm-disable", "--startup", "touch '" + path(quoted) + '\''}));
        // The wait also ends when openbox exits, to save the full 20 seconds after a crash. That
        // is why the marker is looked at once more: only its presence means success.
        if (!manager.isHeld() ||
            !Fixtures::waitUntil([&] { return QFile::exists(marker) || manager.hasEnded(); },
                                 20000) ||
            !QFile::exists(marker))
            return QStringLiteral("openbox did not start on Xvfb");
        QFile::remove(marker);
        how = QStringLiteral("Xvfb and openbox");
        return {};
    }

    void stop()
    {
        // The window manager is a client of the server, so it goes first and can leave while its
        // display is still there.
        for (Fixtures::OwnedProcess *p : {&manager, &server}) {
            if (!p->isHeld())
                continue;
            // A polite signal first, with five seconds to comply, then one that cannot be ignored.
            // The entry is then reset, so the second call, from the destructor, finds nothing
            // held.
            p->signal(SIGTERM);
            if (!p->reapWithin(5000)) {
                p->signal(SIGKILL);
                p->reapWithin(5000);
            }
            *p = {};
        }
        // Restores DISPLAY exactly, including its absence, and only once: clearing display keeps a
        // later call from overwriting a value set in the meantime.
        if (!display.isEmpty()) {
            if (hadDisplay)
                qputenv("DISPLAY", previousDisplay);
            else
                qunsetenv("DISPLAY");
            display.clear();
        }
    }

    // stop() leaves this alone, because the rows that quote it are written after the server has
    // been stopped.
    QString how; // what the server is, for the table

private:
    // Starts argv with nothing on 0 to 2 (the table goes to our output), and passFd as 3.
    static pid_t startQuietly(const QList<QByteArray> &args, int passFd = -1)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The copy on descriptor 3 stays open across the exec, although the pipe's own descriptors
        // close themselves there.
        if (passFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, passFd, 3);
        QList<char *> argv;
        for (const QByteArray &a : args)
            argv.append(const_cast<char *>(a.constData()));
        argv.append(nullptr);
        // After a failed spawn the content of pid is not defined, so it is set back to -1. The
        // callers do not look at the number but ask isHeld().
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Both are members rather than locals of start(), so that stop() can end whatever had been
    // started when start() gave up.
    Fixtures::OwnedProcess server;
    Fixtures::OwnedProcess manager;
    QByteArray display;
    QByteArray previousDisplay;
    bool hadDisplay = false;
};

// B. The trivial decoder at each folder size; E, peak memory, from the same runs; X, B's
// batches again on a real X server.
void perFileAndMemory(const Options &o, Table &t)
{
    // Makes one pair for each folder size, in the order of o.sizes; perFileRows() matches the two
    // lists by index.
    const auto batches = [&](const char *section) {
        QList<Pair> b;
        for (int size : o.sizes) {
            const QString folder = trivialFolder(o, size);
            std::fprintf(stderr, "%s: %d files, %d rounds\n", section, size, o.rounds);
            b.append(compareBatches(o, trivialDecoder(o), folder, size));
        }
        return b;
    };
    const auto perFileRows = [&](const QList<Pair> &b, const QString &where) {
        QList<double> perFile;
        for (int i = 0; i < o.sizes.size(); ++i) {
            const int n = o.sizes[i];
            const double ours = median(column(b[i].ours, "seconds"));
            const double limit = median(column(b[i].limit, "seconds"));
            const double ratio = median(b[i].ratios);
            // Kept in seconds, for the flatness figure at the end; only the printed cells are in
            // milliseconds. 500 files in 0.6 s are 0.0012 s each, shown as 1.200 ms.
            perFile.append(ours / n);
            t.add(QStringLiteral("B. %1 files, trivial decoder: per file, %2").arg(n).arg(where),
                  num(ours / n * 1000, 3) + QStringLiteral(" ms"),
                  num(limit / n * 1000, 3) + QStringLiteral(" ms"), num(ratio, 3),
                  QStringLiteral("≤ 1.10"), ratio <= 1.10);
        }
        return perFile;
    };

    // One set of runs feeds both B and E. It stays empty if neither is wanted, and the blocks that
    // read it are under the same letters.
    QList<Pair> b;
    if (o.wants('B') || o.wants('E'))
        b = batches("B");
    QList<double> perFile;
    if (o.wants('B'))
        perFile = perFileRows(b, QStringLiteral("offscreen"));
    if (o.wants('X')) {
        XServer x;
        // fail() exits without running x's destructor, and the batches below can end in fail(), so
        // the server's shutdown has to be on the undo list while they run.
        const UndoOnFail stopServer([&] { x.stop(); });
        if (const QString why = x.start(o); !why.isEmpty()) {
            t.skip(QStringLiteral("B. per file, on a real X server"), why,
                   QStringLiteral("≤ 1.10"));
        } else {
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            // The platform is switched just for these batches and set back before the server goes
            // away, so that the sections after this one draw offscreen again.
            const QList<Pair> onX = batches("X");
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            x.stop();
            // A program that had fallen back to another platform would give plausible times, so
            // each run has to report that it used xcb.
            for (const Pair &p : onX)
                for (const Run &r : p.ours)
                    if (r.value("xcb") != 1)
                        fail(QStringLiteral("a batch of section X did not run on the X server"));
            // The returned list is dropped on purpose of B's last row: flatness is judged on the
            // offscreen figures alone.
            perFileRows(onX, QStringLiteral("on a real X server (%1)").arg(x.how));
        }
    }
    if (o.wants('B')) {
        // Cost per file in the largest folder over that in the smallest; 1.25 ms against 1.20 ms
        // gives 1.042. A cost that grew with the folder's size would push it over 1.10. With a
        // single size it is 1.
        const double flat = perFile.last() / perFile.first();
        t.add(QStringLiteral("B. per-file cost, %1 files against %2, offscreen")
                  .arg(o.sizes.last())
                  .arg(o.sizes.first()),
              num(flat, 3), QString(), QString(), QStringLiteral("within ±10%"),
              flat <= 1.10 && flat >= 0.90);
    }
    // The growth is divided by the difference in file count, so two sizes at least are needed.
    if (o.wants('E') && o.sizes.size() > 1) {
        const double small = median(column(b.first().ours, "maxrss_kb"));
        const double large = median(column(b.last().ours, "maxrss_kb"));
        // From units of 1024 bytes to bytes: 1000 units more for 7500 more files is 1024000 /
        // 7500, about 137 B a file. Dividing the growth, not the total, leaves out the memory the
        // program needs with any folder.
        const double perExtra = (large - small) * 1024 / (o.sizes.last() - o.sizes.first());
        t.add(QStringLiteral("E. peak memory, %1 and %2 files")
                  .arg(o.sizes.first())
                  .arg(o.sizes.last()),
              mb(small) + QStringLiteral(" / ") + mb(large), QString(),
              QStringLiteral("%1 B per extra file").arg(num(perExtra, 0)),
              QStringLiteral("≤ 256 B per file"), perExtra <= 256);
    }
}

int countWavs(const QString &folder)
{
    return int(QDir(folder).entryList({QStringLiteral("*.wav")}, QDir::Files).size());
}

// C on a share that stops answering: the real files seen through a FUSE view (bindfs) whose
// daemon is stopped for a second once a third of the WAVs are in place, then let go. The
// window must go on answering while the run waits in the share.
void shareSmoothness(const Options &o, Table &t, int rounds)
{
    // Named once for the skipped rows and the measured one alike.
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
    // A failing batch must not leave the view mounted, and fail() would not run the share's
    // destructor.
    const UndoOnFail unmount([&] { share.unmount(); });
    if (const QString why = share.mount(path(real), path(view)); !why.isEmpty()) {
        t.skip(figure, why, target);
        return;
    }
    std::fprintf(stderr, "C: real files on a share stopped mid-run, %d rounds\n", rounds);
    // 100 files are stopped at 33 WAVs, in the middle of the run. The floor of 1 matters for one
    // or two files, where a third rounds to 0 and the share would be stopped before the run had
    // made anything.
    const int threshold = std::max(1, o.realFiles / 3);
    QList<double> gaps, held;
    int stoppedRounds = 0, stoppedAt = 0;
    for (int r = 0; r < rounds; ++r) {
        // Clears the real folder, which the view shows, so the count the thread watches starts
        // from zero.
        removeWavs(real);
        // Watches the real folder, never the view, so that it cannot hang itself.
        std::atomic<bool> ended {false};
        // Stays at -1 if the share was never stopped in this round. This and heldFor are plain
        // variables because the main thread reads them only after the join; ended is read while
        // both threads run and has to be atomic.
        int stoppedWith = -1;
        double heldFor = 0;
        std::thread stopper([&] {
            while (!ended) {
                const int wavs = countWavs(real);
                // All WAVs are there before a stop was seen in time, so there is nothing left to
                // interrupt.
                if (wavs >= o.realFiles)
                    return;
                if (wavs >= threshold) {
                    // The clock runs across both signals, so heldFor is the whole hold, at least
                    // the second slept.
                    const double at = Bench::monotonicSeconds();
                    share.stop();
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    share.letGo();
                    heldFor = Bench::monotonicSeconds() - at;
                    stoppedWith = wavs;
                    return;
                }
                // A short pause between counts, so that the watcher does not keep a core busy
                // listing the folder.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const Run watch = run(
            {program(o, "quendrobench"), "batch", path(Fixtures::mpcdec()), path(view), "--watch"});
        // Set before the join: if the threshold was never reached, the thread would otherwise go
        // on counting and the join would not return.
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
    // The WAVs are removed and the view unmounted before the row is built. The guard only forgets
    // its undo step at the end of the scope, so it does not do this for us.
    removeWavs(real);
    share.unmount();
    // Safe to dereference because there is at least one round: main() raises the option to 1 or
    // more.
    const double worst = *std::max_element(gaps.begin(), gaps.end());
    const QString stops = stoppedRounds == rounds
        ? QStringLiteral("the share stopped for %1 s with %2 of %3 WAVs made, the run waited")
              .arg(num(median(held), 1))
              .arg(stoppedAt)
              .arg(o.realFiles)
        : QStringLiteral("the run waited for the share in %1 of %2 rounds only")
              .arg(stoppedRounds)
              .arg(rounds);
    // A small gap proves nothing if the share did not hold the run, so the target is met only when
    // the stop counted in every round. The worst gap is judged, the median is only shown.
    t.add(figure,
          QStringLiteral("%1 ms (median %2), %3").arg(num(worst, 1), num(median(gaps), 1), stops),
          QString(), QString(), target, worst <= 20 && stoppedRounds == rounds);
}

// C. Smoothness, with the watch timer, on the real files and on the largest folder.
void smoothness(const Options &o, Table &t)
{
    // Three rounds at most, fewer if the user asked for fewer.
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
        // One round with a step left unpainted makes the whole row a miss; later good rounds do
        // not bring it back.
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
            // Overwritten each round, so the row shows the last round's number, while the verdict
            // covers all rounds.
            paints = int(watch.value("paints"));
        }
        removeWavs(w.folder);
        // Judged by the worst round, since a single long gap is what a user would notice.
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

// D. Start-up against an empty dialog of the same size.
void startUp(const Options &o, Table &t)
{
    std::fprintf(stderr, "D: start-up, %d rounds\n", o.startupRounds);
    const QByteArray programFile = path(programFolder(o));
    const QByteArray startup = program(o, "startupprobe");
    const QByteArray minimal = program(o, "minimaldialog");
    // An extra run outside the figures, only to learn the window's size, so that the dialogs it is
    // compared with have as many pixels to draw.
    const Run probe = run({startup, programFile});
    const QByteArray width = QByteArray::number(int(probe.value("width")));
    const QByteArray height = QByteArray::number(int(probe.value("height")));
    // Three programs a round, in turn: the program, the empty dialog, the dialog with text.
    QList<double> time[3], rss[3], ratios, textRatios;
    for (int r = 0; r < o.startupRounds; ++r) {
        Run runs[3];
        for (int k = 0; k < 3; ++k) {
            // The order moves on by one each round: 0 1 2, then 1 2 0, then 2 0 1. Results are
            // stored by program and not by turn, so runs[0] is the program whatever the order was.
            const int which = (r + k) % 3;
            if (which == 0)
                runs[0] = run({startup, programFile});
            else if (which == 1)
                runs[1] = run({minimal, width, height});
            else
                runs[2] = run({minimal, width, height, "--text"});
        }
        // A message box would mean that something other than a plain start-up was timed.
        if (runs[0].value("messages") != 0)
            fail(QStringLiteral("the start-up showed a box"));
        for (int k = 0; k < 3; ++k) {
            // From just before the spawn to the moment the child says its window was shown, so
            // loading the program is included. This needs both stamps to come from the same clock.
            time[k].append(runs[k].value("shown_at") - runs[k].spawnedAt);
            rss[k].append(runs[k].value("maxrss_kb"));
        }
        // All three programs have run by now, so the last entries belong to this round.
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
    // Shown for comparison only: no target, and no verdict that could count as a miss.
    t.add(QStringLiteral("D. the same, against a dialog with one labelled button"), ms(time[0]),
          ms(time[2]), num(median(textRatios), 3), QString(), std::nullopt);
    // Both medians are in units of 1024 bytes, so the limit of 5 * 1024 below is 5 MB.
    const double extra = median(rss[0]) - median(rss[1]);
    t.add(QStringLiteral("D. peak memory at start-up"), mb(median(rss[0])),
          mb(median(rss[1])) + QStringLiteral(" (empty dialog)"),
          QStringLiteral("+%1 MB").arg(num(extra / 1024, 2)), QStringLiteral("≤ +5 MB"),
          extra <= 5 * 1024);
}

// G. The flush that makes the WAVs durable before the first source is removed: the removal
// question answered Yes, against the same removal with fsync made a no-op. Yes removes the
// sources, so each run gets a fresh copy of the cached folder; the batch then writes its
// WAVs anew, and they sit in the page cache as in a user's run. The copy and what the last
// run left are written back first, so that they are not charged to the flush.

// A fresh copy of a folder's sources in flush-work/, written back to disk; its path.
QString freshCopy(const Options &o, const QString &from)
{
    // Emptied first, because the previous run removed the sources but left its WAVs there.
    const QString work = o.cache + QStringLiteral("/flush-work");
    QDir(work).removeRecursively();
    if (!QDir().mkpath(work))
        fail(QStringLiteral("cannot make %1").arg(work));
    const QDir source(from);
    // Takes the sources only; the marker file and any WAVs stay behind. QFile::copy does not
    // overwrite, which is one more reason for starting from an empty folder.
    for (const QString &name : source.entryList({QStringLiteral("*.mpc")}, QDir::Files))
        if (!QFile::copy(source.filePath(name), work + QLatin1Char('/') + name))
            fail(QStringLiteral("cannot copy %1 to %2").arg(name, work));
    // syncfs writes back the whole file system the descriptor lies on, so any open file or folder
    // there will do, and the folder itself is at hand.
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
    // The batch deletes its sources, so it is given the copy; the cached folder is never touched
    // and can serve the next run.
    const QString work = freshCopy(o, folder);
    QList<QByteArray> args {program(o, "quendrobench"), "batch", path(decoder), path(work),
                            "--remove"};
    if (!flush)
        args.append("--no-flush");
    const Run removal = run(args);
    // Both counts must match: a source that was kept would shorten the removal and flatter the
    // figure.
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
                // The flushing side goes first in even rounds and second in odd ones, as in
                // compareBatches().
                const bool flush = (side == 0) == (r % 2 == 0);
                const Run removal = removalRun(o, f.decoder, f.folder, f.files, flush);
                // Tells the real files from the trivial ones by the entry's address. This works
                // because the loop takes the entries by reference; with a copy the addresses would
                // never match and H would get nothing.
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
            // Each side has run once by here, so the two last entries are from the same round. A
            // round's cost can come out negative when the noise is larger than the flush.
            cost.append(with.last() - without.last());
        }
        // Seconds per file: a median cost of 0.5 s over 100 files is shown as 5.000 ms.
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
    // Only the copies are dropped; the cached source folders stay for later runs.
    QDir(o.cache + QStringLiteral("/flush-work")).removeRecursively();
}

// H. From the removal question's Yes to the last source's removal, on the real files with
// the engine as it ships: G's runs when G ran too (the same batches), its own otherwise.
void yesToLastRemoval(const Options &o, Table &t, QList<Run> runs)
{
    const QString real = realFolder(o);
    // runs is a copy, so the runs made here do not reach the caller's list. Making them with the
    // flush on keeps them comparable to G's.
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
    // The target is held against the median; the worst round is only quoted.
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

// F. What a user might run instead, on folders of varied real audio.

// 44.1 kHz 16-bit stereo that keeps changing, so that encoder and decoder do real work: two
// voices playing notes of random pitch and length (a tone with two overtones, gliding a
// little, under a decaying envelope), one to each side, over noise whose level drifts.
QByteArray variedWav(double seconds, unsigned seed)
{
    const int rate = 44100;
    // A partial last frame is cut off. Each frame is four bytes: two sides of 16 bits.
    const qsizetype frames = qsizetype(seconds * rate);
    // The generator depends on the seed alone, so the same seed gives the same audio again and
    // different seeds give different files.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    // pan is the share that goes to the right side. age and length are in seconds and both start
    // at 0, so the first frame already draws a note for each voice.
    struct Voice {
        double pan, phase = 0, step = 0, glide = 1, amplitude = 0, age = 0, length = 0;
    };
    Voice voices[2] = {{0.25}, {0.75}};
    double noise = 0.03, noiseTarget = 0.03, lowLeft = 0, lowRight = 0;

    const quint32 dataSize = quint32(frames * 4);
    // The header is 44 bytes. The first size field leaves out itself and the four bytes before it,
    // hence 36 plus the samples. 240 s are 10584000 frames and 42336000 bytes of samples.
    QByteArray wav = "RIFF" + Fixtures::le32(36 + dataSize) + "WAVEfmt " + Fixtures::le32(16) +
        Fixtures::le16(1) + Fixtures::le16(2) + Fixtures::le32(rate) + Fixtures::le32(rate * 4) +
        Fixtures::le16(4) + Fixtures::le16(16) + "data" + Fixtures::le32(dataSize);
    const qsizetype headerSize = wav.size();
    wav.resize(headerSize + dataSize);
    // Taken after the resize, which may move the buffer. put() advances this pointer without a
    // check: two calls a frame, two bytes each, fill exactly the space reserved.
    auto *out = reinterpret_cast<unsigned char *>(wav.data() + headerSize);
    const auto put = [&out](double v) {
        // Clamped before scaling, so loud moments flatten out instead of wrapping round, and 29000
        // stays below the 16-bit limit of 32767.
        const int sample = int(std::lround(std::clamp(v, -1.0, 1.0) * 29000));
        *out++ = static_cast<unsigned char>(sample & 0xff);
        *out++ = static_cast<unsigned char>((sample >> 8) & 0xff);
    };
    for (qsizetype i = 0; i < frames; ++i) {
        double left = 0, right = 0;
        for (Voice &v : voices) {
            if (v.age >= v.length) {
                // Spreads the pitch evenly over four octaves, from 110 up to 1760 Hz.
                const double frequency = 110 * std::exp2(unit(random) * 4);
                v.step = 2 * M_PI * frequency / rate;
                // A factor applied once a frame. Over a full second it adds up to at most a
                // quarter of an octave, up or down.
                v.glide = std::exp2((unit(random) - 0.5) * 0.5 / rate);
                // Notes last from 0.15 to 0.75 s; as the two voices draw their own lengths, they
                // do not change together.
                v.length = 0.15 + unit(random) * 0.6;
                v.amplitude = 0.12 + unit(random) * 0.18;
                v.age = 0;
            }
            // Rises from 0 to full level in 5 ms, so a new note does not start with a click, and
            // has decayed to about a twentieth (e to the -3) when the note ends.
            const double envelope =
                v.amplitude * std::min(1.0, v.age * 200) * std::exp(-3 * v.age / v.length);
            const double s = envelope *
                (std::sin(v.phase) + 0.5 * std::sin(2 * v.phase) + 0.25 * std::sin(3 * v.phase));
            left += s * (1 - v.pan);
            right += s * v.pan;
            // Keeps the phase small in long files. The overtones are whole multiples, so wrapping
            // at a full turn causes no jump in them either.
            v.phase = std::fmod(v.phase + v.step, 2 * M_PI);
            v.step *= v.glide;
            v.age += 1.0 / rate;
        }
        // A new noise level between 0.005 and 0.065 is drawn every tenth of a second.
        if (i % 4410 == 0)
            noiseTarget = 0.005 + unit(random) * 0.06;
        // Covers a two-thousandth of the distance each frame, so the level drifts to its target
        // instead of stepping.
        noise += (noiseTarget - noise) * 0.0005;
        // Noise, smoothed a little so that it is not all treble.
        lowLeft += 0.3 * (unit(random) * 2 - 1 - lowLeft);
        // Each side has noise of its own, so the two channels are never just scaled copies of each
        // other.
        lowRight += 0.3 * (unit(random) * 2 - 1 - lowRight);
        // Left before right: that is the order of samples in a stereo WAV frame.
        put(left + noise * lowLeft);
        put(right + noise * lowRight);
    }
    return wav;
}

// The samples of a WAV: its "data" chunk, cut to what the file holds.
QByteArrayView wavData(const QByteArray &wav)
{
    // The chunks start after the 12 bytes of the RIFF header. The result points into wav, which
    // must outlive it; a file that is too short or has no data chunk gives an empty view.
    qsizetype at = 12;
    while (at + 8 <= wav.size()) {
        const auto *p = reinterpret_cast<const unsigned char *>(wav.constData() + at + 4);
        // Little-endian size. The top byte is widened to unsigned first, as shifting it into the
        // sign bit of an int would make large sizes negative.
        const qsizetype size = qsizetype(p[0] | p[1] << 8 | p[2] << 16 | quint32(p[3]) << 24);
        if (wav.mid(at, 4) == "data")
            return QByteArrayView(wav).sliced(at + 8, std::min(size, wav.size() - at - 8));
        // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return {};
}

// As hexadecimal text, it holds neither spaces nor newlines, which the reference file uses to
// separate its fields.
QByteArray sha1(QByteArrayView bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex();
}

// What mpcdec run by hand writes for each file of a contender folder: hashes of the whole
// WAV and of its samples.
struct Reference {
    // Two hashes, so that a WAV with the right samples under a different header can be told from
    // one with different sound.
    QByteArray file;
    QByteArray samples;
};

// references[i] belongs to track i, so the list must stay in track order and hold one entry for
// each file.
struct ContenderFolder {
    QString what;
    QString folder;
    int files = 0;
    QList<Reference> references;
};

QString wavName(const QString &folder, int i)
{
    return folder + QStringLiteral("/track%1.wav").arg(i, 5, 10, QLatin1Char('0'));
}

// files of seconds each, every one of them different audio, encoded with mpcenc; and the
// reference decodes, as hashes in ".reference".
ContenderFolder contenderFolder(const Options &o, const Options::Folder &f)
{
    ContenderFolder c;
    c.files = f.files;
    c.what = QStringLiteral("%1 files of %2 s").arg(f.files).arg(f.seconds);
    c.folder = o.cache + QStringLiteral("/varied-%1x%2s").arg(f.files).arg(f.seconds);
    // Lies inside the generated folder, so it is wiped together with files that were only half
    // made.
    const QString referenceFile = c.folder + QStringLiteral("/.reference");
    if (!reuse(c.folder)) {
        std::fprintf(stderr, "Making %d files of %g s of varied audio in %s\n", f.files, f.seconds,
                     qPrintable(c.folder));
        QList<Reference> made(f.files);
        std::atomic<int> next {0};
        std::atomic<bool> failed {false};
        std::vector<std::thread> workers;
        // Up to six workers, each with scratch files named after its own number, so that they do
        // not overwrite one another's.
        for (int w = 0; w < std::min(f.files, 6); ++w) {
            workers.emplace_back([&, w] {
                const QString wav = c.folder + QStringLiteral("/.source%1.wav").arg(w);
                const QString decoded = c.folder + QStringLiteral("/.decoded%1.wav").arg(w);
                // The shared counter hands every index to one worker, and whoever is done takes
                // the next. Each worker takes one index past the end to learn that nothing is
                // left.
                for (int i = next++; i < f.files; i = next++) {
                    const QString mpc = trackName(c.folder, i);
                    // The seed follows the track number and not the worker, so a track's audio
                    // does not depend on which thread made it.
                    Fixtures::writeFile(path(wav), variedWav(f.seconds, 1000u + unsigned(i)));
                    // The decode is tried only if the encode worked. Failures just set a flag
                    // here, because fail() runs undo steps and exits, which is left to the main
                    // thread.
                    if (!Fixtures::runQuietly(Fixtures::mpcenc(),
                                              {QStringLiteral("--silent"),
                                               QStringLiteral("--quality"), QStringLiteral("5"),
                                               QStringLiteral("--overwrite"), wav, mpc}) ||
                        !Fixtures::runQuietly(Fixtures::mpcdec(), {mpc, decoded}))
                        failed = true;
                    const QByteArray bytes = Fixtures::readFile(path(decoded));
                    // The list has its full size from the start and every index has one writer, so
                    // the workers need no lock.
                    made[i] = {sha1(bytes), sha1(wavData(bytes))};
                    QFile::remove(decoded);
                }
                QFile::remove(wav);
            });
        }
        for (std::thread &w : workers)
            w.join();
        // Comes before the marker is written, so a folder with a failed track is not reused but
        // made anew next time.
        if (failed)
            fail(QStringLiteral("mpcenc or mpcdec failed on %1").arg(c.folder));
        QByteArray lines;
        for (const Reference &r : made)
            lines += r.file + ' ' + r.samples + '\n';
        Fixtures::writeFile(path(referenceFile), lines);
        markMade(c.folder);
    }
    // Read back from the file even when it was just written, so fresh and cached folders take the
    // same path. The empty piece after the last newline has one part and is passed over.
    for (const QByteArray &line : Fixtures::readFile(path(referenceFile)).split('\n'))
        if (const QList<QByteArray> parts = line.split(' '); parts.size() == 2)
            c.references.append({parts[0], parts[1]});
    // Later code indexes the references by track number, so a list that is too short has to stop
    // here.
    if (c.references.size() != c.files)
        fail(QStringLiteral("%1 does not match its reference decodes").arg(referenceFile));
    return c;
}

// How a WAV's samples stand against the reference's: the shift (in frames) that lines them
// up best, the largest difference once lined up, and the difference in length.
QString compareSamples(const QByteArray &reference, const QByteArray &theirs)
{
    const QByteArrayView a = wavData(reference), b = wavData(theirs);
    // A signed 16-bit sample, low byte first: the bytes ff ff give -1. Assumes 16-bit stereo, four
    // bytes a frame, and checks no bounds, so the callers must keep the frames in range.
    const auto sample = [](QByteArrayView d, qsizetype frame, int channel) {
        const auto *p = reinterpret_cast<const unsigned char *>(d.data() + frame * 4 + channel * 2);
        return int(qint16(quint16(p[0] | p[1] << 8)));
    };
    const qsizetype framesA = a.size() / 4, framesB = b.size() / 4;
    // The alignment is searched on a short stretch from the middle of the reference, where there
    // is sound even if a decoder trims or pads the ends.
    const qsizetype window = std::min<qsizetype>(2048, framesA / 4);
    const qsizetype from = framesA / 2;
    // The largest difference on either channel when frame f of the reference is held against frame
    // f + shift of theirs.
    const auto worst = [&](qsizetype shift, qsizetype start, qsizetype count) {
        int most = 0;
        for (qsizetype f = start; f < start + count; ++f)
            for (int ch = 0; ch < 2; ++ch)
                most = std::max(most, std::abs(sample(a, f, ch) - sample(b, f + shift, ch)));
        return most;
    };
    qsizetype bestShift = 0;
    int best = INT_MAX;
    // Tries 4096 frames either way. A reference of fewer than four frames has an empty window, so
    // nothing is tried and the result is "samples differ".
    for (qsizetype shift = -4096; shift <= 4096 && window > 0; ++shift) {
        if (from + shift < 0 || from + shift + window > framesB)
            continue;
        // Strictly less, so of several equally good shifts the first one tried, the most negative,
        // is kept.
        if (const int w = worst(shift, from, window); w < best) {
            best = w;
            bestShift = shift;
        }
    }
    // Even the best position leaves a large difference, so there is no alignment worth describing
    // further.
    if (best > 64)
        return QStringLiteral("samples differ");
    // The part both files have: with a shift of 100 it starts at 0 and ends at most 100 frames
    // before their end; with -100 it starts at frame 100 of the reference.
    const qsizetype start = std::max<qsizetype>(0, -bestShift);
    const qsizetype end = std::min(framesA, framesB - bestShift);
    const int overall = worst(bestShift, start, end - start);
    QStringList parts;
    // A positive shift means that the same sound is found at a higher frame number in their file,
    // hence "later".
    if (bestShift != 0)
        parts.append(QStringLiteral("%1 frames %2")
                         .arg(std::abs(bestShift))
                         .arg(bestShift > 0 ? QStringLiteral("later") : QStringLiteral("earlier")));
    parts.append(overall == 0
                     ? QStringLiteral("equal once lined up")
                     : QStringLiteral("at most %1 in 32768 apart once lined up").arg(overall));
    if (framesB != framesA)
        parts.append(
            QStringLiteral("%1 frames %2")
                .arg(std::abs(framesB - framesA))
                .arg(framesB > framesA ? QStringLiteral("longer") : QStringLiteral("shorter")));
    return parts.join(QStringLiteral(", "));
}

// Whether a contender's WAVs are byte for byte what mpcdec writes when run by hand.
QString sameAsMpcdec(const Options &o, const ContenderFolder &c)
{
    // Each WAV falls into the first class that fits, and only the first one with different samples
    // is remembered for a closer look.
    int missing = 0, same = 0, sameSamples = 0, firstDifferent = -1;
    for (int i = 0; i < c.files; ++i) {
        const QByteArray wav = Fixtures::readFile(path(wavName(c.folder, i)));
        if (wav.isEmpty())
            ++missing;
        else if (sha1(wav) == c.references[i].file)
            ++same;
        else if (sha1(wavData(wav)) == c.references[i].samples)
            ++sameSamples;
        else if (firstDifferent < 0)
            firstDifferent = i;
    }
    if (missing)
        return QStringLiteral("no (%1 of %2 WAVs missing or empty)").arg(missing).arg(c.files);
    if (same == c.files)
        return QStringLiteral("yes");
    if (same + sameSamples == c.files)
        return QStringLiteral("no (header differs, samples equal)");
    // Decode that file by hand again to see how its samples differ.
    const QString reference = o.cache + QStringLiteral("/.reference.wav");
    // Reached only with a file whose samples differ: none is missing and the two matching classes
    // do not add up to all files. The reference folder keeps hashes only, so the samples have to
    // be decoded again.
    Fixtures::runQuietly(Fixtures::mpcdec(), {trackName(c.folder, firstDifferent), reference});
    const QString how = compareSamples(Fixtures::readFile(path(reference)),
                                       Fixtures::readFile(path(wavName(c.folder, firstDifferent))));
    QFile::remove(reference);
    const int differ = c.files - same - sameSamples;
    return QStringLiteral("no (%1samples differ in %2 of %3 files; in the first: %4)")
        .arg(same == 0 ? QStringLiteral("header differs; ") : QString())
        .arg(differ)
        .arg(c.files)
        .arg(how);
}

// command builds the argument list for a folder. isQuendro marks the one whose own counts are
// checked and whose own clock is used.
struct Contender {
    QString name;
    std::function<QList<QByteArray>(const QByteArray &folder)> command;
    bool isQuendro;
};

// One entry a round in each list; identical is filled in the first round only.
struct Results {
    QList<double> seconds, cpu, rssKb, ratios;
    QString identical;
};

// Each contender, round after round on the same folder, in an order that moves on by one each
// round; the bash loop's time in the same round is what the ratio divides by.
void contenders(const Options &o, QStringList &rows, QStringList &notes)
{
    // Every contender is started through this program, whose "tree_" figures are read for all of
    // them in the same way.
    const QByteArray usage = program(o, "childusage");
    const QByteArray mpcdec = path(Fixtures::mpcdec());
    const QByteArray bash = path(QStandardPaths::findExecutable(QStringLiteral("bash")));
    const QByteArray parallel = path(QStandardPaths::findExecutable(QStringLiteral("parallel")));
    const QByteArray ffmpeg = path(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")));
    const int cores = int(std::thread::hardware_concurrency());
    // The others can be skipped when they are missing, but every ratio divides by the bash loop's
    // time.
    if (bash.isEmpty())
        fail(QStringLiteral("no bash"));

    // Captures by value, because the returned functions are called long after script and extra are
    // gone. bash takes "_" as $0, the folder as $1 and the extra arguments from $2 on, so paths
    // reach the script as arguments and need no quoting.
    const auto shell = [=](QByteArray script, QList<QByteArray> extra) {
        return [=](const QByteArray &folder) {
            return QList<QByteArray> {usage, "--quiet", bash, "-c", script, "_", folder} + extra;
        };
    };
    QList<Contender> all;
    // No --quiet here, unlike the shell commands: the counts and seconds the batch prints are read
    // from the same output.
    all.append(
        {QStringLiteral("Quendro"),
         [=](const QByteArray &folder) {
             return QList<QByteArray> {usage, program(o, "quendrobench"), "batch", mpcdec, folder};
         },
         true});
    all.append({QStringLiteral("bare posix_spawn loop"),
                [=](const QByteArray &folder) {
                    return QList<QByteArray> {usage, program(o, "spawnloop"), mpcdec, folder};
                },
                false});
    // ${f%.*} cuts the extension, so track00001.mpc is decoded to track00001.wav, the name under
    // which wavName() looks for it.
    all.append({QStringLiteral("bash loop over mpcdec"),
                shell(R"(for f in "$1"/*.mpc; do "$2" "$f" "${f%.*}.wav"; done)", {mpcdec}),
                false});
    // Taken right after the bash loop was appended; it must stay so if contenders are added or
    // moved.
    const int bashLoop = int(all.size()) - 1;
    if (parallel.isEmpty()) {
        notes.append(QStringLiteral("GNU parallel: not installed, skipped."));
    } else {
        // One job per core, and four jobs as well unless that is the same number, so a machine
        // with four cores gets a single row.
        QList<int> jobs {cores};
        if (cores != 4)
            jobs.append(4);
        for (int j : jobs)
            all.append({QStringLiteral("GNU parallel -j %1 mpcdec").arg(j),
                        shell(R"("$2" --will-cite -j "$3" "$4" {} {.}.wav ::: "$1"/*.mpc)",
                              {parallel, QByteArray::number(j), mpcdec}),
                        false});
    }
    if (ffmpeg.isEmpty())
        notes.append(QStringLiteral("ffmpeg: not installed, skipped."));
    else
        all.append({QStringLiteral("ffmpeg loop"),
                    shell(R"(for f in "$1"/*.mpc; do "$2" -nostdin -loglevel error -i "$f" )"
                          R"("${f%.*}.wav"; done)",
                          {ffmpeg}),
                    false});

    for (const Options::Folder &f : o.contenderFolders) {
        const ContenderFolder c = contenderFolder(o, f);
        std::fprintf(stderr, "F: %s, %d contenders, %d rounds\n", qPrintable(c.what),
                     int(all.size()), o.contenderRounds);
        QList<Results> results(all.size());
        for (int r = 0; r < o.contenderRounds; ++r) {
            QList<double> wall(all.size());
            for (qsizetype k = 0; k < all.size(); ++k) {
                // With five contenders, round 1 runs 1, 2, 3, 4, 0. Times and results are stored
                // under i, so the changing order does not mix them up.
                const qsizetype i = (k + r) % all.size();
                const Contender &who = all[i];
                Results &got = results[i];
                removeWavs(c.folder);
                const Run done = run(who.command(path(c.folder)));
                // A failing batch of ours ends the table, while another contender's failure is
                // only reported in its row.
                if (who.isQuendro &&
                    (done.value("converted") != c.files || done.value("unexpected") != 0))
                    fail(
                        QStringLiteral("the batch on %1 did not convert every file").arg(c.folder));
                // The program's time runs from the button's click, as in A; the others' from
                // the command's start to its end.
                const double seconds =
                    who.isQuendro ? done.value("seconds") : done.value("tree_seconds");
                wall[i] = seconds;
                got.seconds.append(seconds);
                got.cpu.append(done.value("tree_cpu_seconds"));
                got.rssKb.append(done.value("tree_maxrss_kb"));
                // Has to happen before the next contender's turn, which starts by removing these
                // WAVs. Hashing comes after the timing and so is not part of it; one round is
                // enough for this check.
                if (r == 0)
                    got.identical = done.value("tree_exit") != 0
                        ? QStringLiteral("no (exit status %1)").arg(done.value("tree_exit"))
                        : sameAsMpcdec(o, c);
            }
            // Only possible after the whole round, because the bash loop's turn moves and may come
            // last.
            for (qsizetype k = 0; k < results.size(); ++k)
                results[k].ratios.append(wall[k] / wall[bashLoop]);
        }
        removeWavs(c.folder);
        for (qsizetype i = 0; i < all.size(); ++i) {
            const Results &got = results[i];
            rows.append(QStringLiteral("| F. %1 | %2 | %3 s | %4 s | %5 | %6 | %7 |")
                            .arg(c.what, all[i].name, num(median(got.seconds), 3),
                                 num(median(got.cpu), 3), mb(median(got.rssKb)),
                                 num(median(got.ratios), 2), got.identical));
        }
    }
}

// S. Batches on a throttled disk against a loop followed by one sync.
void slowDisk(const Options &o, Table &t)
{
    // The slow-disk code gets this file's run() and undo list as callbacks, so its batches are
    // started and parsed like the others, and a failure in them also undoes what it has
    // registered.
    SlowDisk::Options s;
    s.bin = o.bin;
    s.cache = o.cache;
    s.realFolder = realFolder(o);
    s.realFiles = o.realFiles;
    s.realSeconds = o.realSeconds;
    s.smallFiles = o.slowFiles;
    s.rounds = o.rounds;
    s.run = [](const QList<QByteArray> &args) {
        return run(args).values;
    };
    // Pushes and pops have to be paired, last in first out: popUndo drops whatever is on top, be
    // it its own or not.
    s.pushUndo = [](std::function<void()> undo) {
        undoOnFail.append(std::move(undo));
    };
    s.popUndo = [] {
        undoOnFail.removeLast();
    };
    for (const SlowDisk::Row &row : SlowDisk::rows(s)) {
        if (!row.skipped.isEmpty())
            t.skip(row.figure, row.skipped, QStringLiteral("≤ 1.0"));
        else
            t.add(row.figure, row.ours, row.limit, row.ratio, QStringLiteral("≤ 1.0"), row.met);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // For the encoder runs that make the real files.
    QCoreApplication app(argc, argv);
    Options o;
    // Options come as key and value, two arguments at a time.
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
                // Checked strictly instead of being raised to a minimum: "12x240" gives 12 files
                // of 240 s, while "12" or "0x30" ends the program.
                if (parts.size() != 2 || parts[0].toInt() < 1 || parts[1].toDouble() < 0.1)
                    fail(QStringLiteral("--contender-folders wants COUNTxSECONDS,... not %1")
                             .arg(s));
                o.contenderFolders.append({parts[0].toInt(), parts[1].toDouble()});
            }
        } else if (key == "--sizes") {
            o.sizes.clear();
            for (const QString &s : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
                o.sizes.append(std::max(1, s.toInt()));
            // "8000,500" becomes 500, 8000. The flatness and memory rows rely on first() being the
            // smallest folder and last() the largest.
            std::sort(o.sizes.begin(), o.sizes.end());
        } else
            fail(QStringLiteral("unknown option %1").arg(QFile::decodeName(argv[i])));
    }
    // A list such as "," leaves no sizes at all, and the sections take first() and last() without
    // checking.
    if (o.bin.isEmpty() || o.cache.isEmpty() || o.sizes.isEmpty())
        fail(QStringLiteral("usage: benchtable --bin DIR --cache DIR [options]"));
    // Every Qt program here draws on the offscreen platform, quietly.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_LOGGING_RULES", "qt.qpa.*=false", 1);
    // A private folder for programs that expect this variable, open to its owner only; an existing
    // setting is left alone.
    if (!::getenv("XDG_RUNTIME_DIR")) {
        const QString runtime = o.cache + QStringLiteral("/runtime");
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ::setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1);
    }

    Table t;
    if (o.wants('A'))
        realWork(o, t);
    // B, E and X share one call, because B and E share their runs.
    if (o.wants('B') || o.wants('E') || o.wants('X'))
        perFileAndMemory(o, t);
    if (o.wants('C'))
        smoothness(o, t);
    if (o.wants('D'))
        startUp(o, t);
    // Filled by G and read by H, so G has to run first. When G is not wanted it stays empty, and H
    // makes its own runs.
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

    // The tables go to standard output only now, after all sections; progress and errors went to
    // standard error, so redirected output holds just the report.
    std::printf("Quendro benchmark: %u cores, offscreen platform (X's rows: a real X server), %d "
                "rounds (%d for start-up); medians, ratios of paired runs\n\n",
                std::thread::hardware_concurrency(), o.rounds, o.startupRounds);
    if (!t.rows.isEmpty()) {
        std::printf("| Figure | Quendro | Limit | Ratio | Target | Met |\n"
                    "|---|---|---|---|---|---|\n");
        for (const QString &row : t.rows)
            std::printf("%s\n", qPrintable(row));
        // Missed targets are reported but do not change the exit status; only fail() makes it
        // non-zero.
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
