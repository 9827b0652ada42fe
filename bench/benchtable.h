// The shared part of the benchmark table: its options, running a program and reading back
// its "key value" lines, the generated folders, the paired comparison of a batch against
// the bare loop, and the table's rows. Each section is in a file of its own.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace BenchTable {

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
    bool wants(char section) const { return sections.contains(QLatin1Char(section)); }
};

// What must not outlive a failed table: a mounted view, an X server. exit() runs no
// destructors of locals.
extern QList<std::function<void()>> undoOnFail;

struct UndoOnFail {
    explicit UndoOnFail(std::function<void()> undo) { undoOnFail.append(std::move(undo)); }
    ~UndoOnFail() { undoOnFail.removeLast(); }
    UndoOnFail(const UndoOnFail &) = delete;
    UndoOnFail &operator=(const UndoOnFail &) = delete;
};

[[noreturn]] void fail(const QString &what);

using Values = QMap<QByteArray, double>;

struct Run {
    Values values;
    double spawnedAt = 0;
    double endedAt = 0; // reaped
    double value(const char *key) const
    {
        if (!values.contains(key))
            fail(QStringLiteral("no \"%1\" in a run's output").arg(QLatin1String(key)));
        return values.value(key);
    }
};

// Runs a program with its output on a pipe and reads back its "key value" lines.
Run run(const QList<QByteArray> &args);
double median(QList<double> v);
QByteArray path(const QString &p);

// A folder made once: it counts as made only after its marker file was written.
bool reuse(const QString &folder);
void markMade(const QString &folder);
QString trackName(const QString &folder, int i);
// count real Musepack files: a few tones encoded once, then copied.
QString realFolder(const Options &o);
// count empty ".mpc" files, for the trivial decoder, which never reads them.
QString trivialFolder(const Options &o, int count);
// Every run starts from a folder without WAVs, so that both sides create the same files.
void removeWavs(const QString &folder);
// The same, the WAVs moved into the cache's aside/ rather than deleted: ext4 passes over
// inodes freed moments ago when it makes a file, which charged up to 0.3 ms a file to
// whichever side wrote next. aside/ is emptied at the table's start and end.
void moveWavsAside(const Options &o, const QString &folder);
void emptyAside(const Options &o);
int countWavs(const QString &folder);

QString programFolder(const Options &o);
QByteArray program(const Options &o, const char *name);
QString trivialDecoder(const Options &o);

struct Pair {
    QList<Run> ours;
    QList<Run> limit;
    QList<double> ratios; // ours / limit, round by round
};

// The program's batch and the bare loop on the same folder, alternating which goes first.
// With moveAside, the WAVs of each run are moved aside rather than deleted (moveWavsAside).
Pair compareBatches(const Options &o, const QString &decoder, const QString &folder, int files,
                    bool moveAside = false);
QList<double> column(const QList<Run> &runs, const char *key);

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
    // A figure this machine cannot give, in its place in the table, saying why.
    void skip(const QString &figure, const QString &why, const QString &target)
    {
        add(figure, QStringLiteral("skipped: %1").arg(why), QString(), QString(), target,
            std::nullopt);
    }
};

QString num(double v, int decimals);
QString mb(double kb);

// The sections, each adding its rows to the table.
void realWork(const Options &o, Table &t); // A
void perFileAndMemory(const Options &o, Table &t); // B, E and X
void smoothness(const Options &o, Table &t); // C
void startUp(const Options &o, Table &t); // D
void flushCost(const Options &o, Table &t, QList<Run> &realYes); // G
void yesToLastRemoval(const Options &o, Table &t, QList<Run> runs); // H
void slowDisk(const Options &o, Table &t); // S (bench/slowdisk.h)
void contenders(const Options &o, QStringList &rows, QStringList &notes); // F

} // namespace BenchTable
