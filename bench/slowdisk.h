#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

// Section S of the benchmark table: batches on a disk throttled to 40 MB/s and 200 writes a
// second (a loop device on a file in memory, ext4, the block I/O controller's limits on it),
// against a loop over the decoder followed by one sync. Needs root.
namespace SlowDisk {

struct Options {
    QString bin; // quendrobench and spawnloop
    QString cache; // where the image lives when /dev/shm has no room
    QString realFolder; // the real files of section A, copied onto the slow disk
    int realFiles = 100;
    double realSeconds = 30;
    int smallFiles = 2000; // real files of 1 s
    int rounds = 5;
    // Runs a program and gives its "key value" lines (fails the table when it fails).
    std::function<QMap<QByteArray, double>(const QList<QByteArray> &)> run;
    // What must be undone should the table fail (a mount, a throttle): added, then dropped.
    std::function<void(std::function<void()>)> pushUndo;
    std::function<void()> popUndo;
};

struct Row {
    QString figure;
    QString ours, limit, ratio; // empty when skipped
    QString skipped; // why there is no figure
    std::optional<bool> met;
};

QList<Row> rows(const Options &o);

} // namespace SlowDisk
