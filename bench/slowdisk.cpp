/*
 * Times batch conversions against a plain decoder loop on an ext4 file system whose block device
 * is held to fixed write limits. rows builds the setup in order: sources in the cache, a
 * loop-mounted image, copies onto it, then the limits. It lifts the limits before it takes the
 * device apart. The setup steps return their reason for failing as text, empty for success, and
 * such a reason turns both result rows into skipped ones. Until the teardown has run, an undo held
 * by the caller refers to the local device and throttle.
 */
#include "bench/slowdisk.h"

#include "support/fixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace SlowDisk {

namespace {

// 40 * 1024 * 1024 is 41943040 bytes a second. kThrottle names the same two limits in the rows'
// titles, so the three must change together.
constexpr long long kBytesPerSecond = 40LL * 1024 * 1024;
constexpr int kWritesPerSecond = 200;
const QString kThrottle = QStringLiteral("40 MB/s and 200 writes/s");

// Runs a system tool; its error output, or empty when it exited 0.
QString tool(const QString &program, const QStringList &args, QByteArray *out = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return QStringLiteral("%1 cannot be started").arg(program);
    p.waitForFinished(600000);
    // Filled whatever the exit code, and trimmed so that a printed name can be passed on without
    // its newline.
    if (out)
        *out = p.readAllStandardOutput().trimmed();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("%1 %2 failed: %3")
            .arg(program, args.join(QLatin1Char(' ')),
                 QString::fromLocal8Bit(p.readAllStandardError().trimmed()));
    return {};
}

// Hands over the whole text in one write call, as a cgroup control file takes a setting per write.
// Without O_CREAT a missing control file counts as a refusal, and so does a short write.
bool writeText(const QString &file, const QByteArray &text)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return ok;
}

// Writes back what the file system at path holds, so that no run pays for the one before.
void syncOf(const QString &path)
{
    // syncfs covers the whole file system behind the descriptor, so any folder on the mount will
    // do.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

// The block I/O controller's write limits on one device: cgroup v1's blkio throttle (which
// holds every process, writeback included), or cgroup v2's io.max in a group of our own that
// this process (and so every program it starts) joins meanwhile.
class Throttle {
public:
    // Tries v1 first, then v2. The undo is stored before the first limit is written, so clear also
    // takes back a half-made setup after an error return.
    QString set(dev_t device)
    {
        // Both interfaces name a device by its numbers: major 7 and minor 3 become "7:3".
        const QByteArray id =
            QByteArray::number(major(device)) + ':' + QByteArray::number(minor(device));
        const QString v1 = QStringLiteral("/sys/fs/cgroup/blkio/blkio.throttle.");
        if (QFile::exists(v1 + QStringLiteral("write_bps_device"))) {
            undo = [v1, id] {
                // In the v1 files a limit of 0 removes the device's rule.
                writeText(v1 + QStringLiteral("write_bps_device"), id + " 0");
                writeText(v1 + QStringLiteral("write_iops_device"), id + " 0");
            };
            if (!writeText(v1 + QStringLiteral("write_bps_device"),
                           id + ' ' + QByteArray::number(kBytesPerSecond)) ||
                !writeText(v1 + QStringLiteral("write_iops_device"),
                           id + ' ' + QByteArray::number(kWritesPerSecond)))
                return QStringLiteral("the blkio throttle refused the limits");
            how = QStringLiteral("cgroup v1 blkio throttle");
            return {};
        }
        const QString root = QStringLiteral("/sys/fs/cgroup");
        if (!Fixtures::readFile(QFile::encodeName(root + QStringLiteral("/cgroup.controllers")))
                 .split(' ')
                 .contains("io"))
            return QStringLiteral("no block I/O controller (neither cgroup v1 blkio nor v2 io)");
        const QString group = root + QStringLiteral("/quendro-bench-slow-%1").arg(::getpid());
        const QByteArray self = QByteArray::number(::getpid());
        const QByteArray was = Fixtures::readFile("/proc/self/cgroup").trimmed();
        // From a line such as "0::/user.slice/a.scope" this keeps what follows the "::", so back
        // becomes "/sys/fs/cgroup/user.slice/a.scope".
        const QString back = root + QFile::decodeName(was.mid(was.indexOf("::") + 2));
        if (!QDir().mkpath(group))
            return QStringLiteral("cannot make %1").arg(group);
        // The process has to leave first, since the kernel refuses to remove a group that still
        // has a member.
        undo = [group, back, self] {
            writeText(back + QStringLiteral("/cgroup.procs"), self);
            QDir().rmdir(group);
        };
        // Child groups have an io.max once the controller is enabled here. The result is not
        // checked on the spot, as a missing io.max makes the next write fail.
        writeText(root + QStringLiteral("/cgroup.subtree_control"), "+io");
        // The limits go in before the process joins, so that nothing it starts runs in the group
        // without them.
        if (!writeText(group + QStringLiteral("/io.max"),
                       id + " wbps=" + QByteArray::number(kBytesPerSecond) +
                           " wiops=" + QByteArray::number(kWritesPerSecond)) ||
            !writeText(group + QStringLiteral("/cgroup.procs"), self))
            return QStringLiteral("io.max refused the limits");
        how = QStringLiteral("cgroup v2 io.max");
        return {};
    }
    void clear()
    {
        if (undo)
            undo();
        // Makes a second clear do nothing.
        undo = nullptr;
    }
    QString how;

private:
    std::function<void()> undo;
};

// An ext4 file system on a loop device over a file, in memory where there is room.
class Device {
public:
    // A failed step leaves the earlier ones in place. The caller must then call remove, which
    // tells from loop and mounted how far this got.
    QString make(const Options &o, long long bytes)
    {
        struct statvfs shm;
        // Memory is used when twice the image's size is free there: an image of 2032435456 bytes
        // needs more than 4064870912.
        const bool inMemory = ::statvfs("/dev/shm", &shm) == 0 &&
            (long long)shm.f_bavail * (long long)shm.f_frsize > bytes * 2;
        // The process id in the names keeps two runs at the same time apart.
        image = (inMemory ? QStringLiteral("/dev/shm") : o.cache) +
            QStringLiteral("/quendro-bench-slow-%1.img").arg(::getpid());
        mount = o.cache + QStringLiteral("/slow-mount-%1").arg(::getpid());
        where = inMemory ? QStringLiteral("a file in memory") : QStringLiteral("a file on disk");
        if (!QDir().mkpath(mount))
            return QStringLiteral("cannot make %1").arg(mount);
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(bytes))
            return QStringLiteral("cannot make the image %1").arg(image);
        file.close();
        QByteArray out;
        // --find picks a free loop device and --show prints its name, which the later steps and
        // device() need.
        if (QString why = tool(QStringLiteral("losetup"),
                               {QStringLiteral("--find"), QStringLiteral("--show"), image}, &out);
            !why.isEmpty())
            return why;
        loop = QString::fromLocal8Bit(out);
        // Everything initialised now, so that nothing is written behind the runs' backs.
        if (QString why = tool(QStringLiteral("mkfs.ext4"),
                               {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-E"),
                                QStringLiteral("lazy_itable_init=0,lazy_journal_init=0"), loop});
            !why.isEmpty())
            return why;
        if (QString why = tool(QStringLiteral("mount"), {loop, mount}); !why.isEmpty())
            return why;
        mounted = true;
        return {};
    }
    dev_t device() const
    {
        // st_rdev is the device the node stands for; st_dev would be the file system that holds
        // the node, and the limits would land on the wrong disk.
        struct stat info;
        return ::stat(QFile::encodeName(loop).constData(), &info) == 0 ? info.st_rdev : 0;
    }
    // Works backwards through make: a mounted file system keeps the loop device busy, and the
    // device in turn holds the image. Resetting mounted and loop lets a repeated call skip both
    // tools.
    void remove()
    {
        if (mounted)
            tool(QStringLiteral("umount"), {mount});
        mounted = false;
        if (!loop.isEmpty())
            tool(QStringLiteral("losetup"), {QStringLiteral("-d"), loop});
        loop.clear();
        QFile::remove(image);
        QDir().rmdir(mount);
    }

    QString image, mount, loop, where;

private:
    bool mounted = false;
};

// Sorts its own copy. An even count takes the mean of the middle two, so 1, 2, 3, 10 gives 2.5; an
// empty list gives 0 before an element is read.
double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    const qsizetype m = v.size() / 2;
    return v.isEmpty() ? 0 : v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Leaves the .mpc sources, so that the same folder can be converted again.
void removeWavs(const QString &folder)
{
    QDir dir(folder);
    for (const QString &w : dir.entryList({QStringLiteral("*.wav")}, QDir::Files))
        dir.remove(w);
}

QString num(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

} // namespace

QList<Row> rows(const Options &o)
{
    const QString small = QStringLiteral("S. %1 real files of 1 s on a disk throttled to %2: "
                                         "batch time")
                              .arg(o.smallFiles)
                              .arg(kThrottle);
    const QString real = QStringLiteral("S. %1 real files of %2 s on a disk throttled to %3: "
                                        "batch time")
                             .arg(o.realFiles)
                             .arg(o.realSeconds)
                             .arg(kThrottle);
    // Both titles come back with the reason, so the table keeps its two lines even when nothing
    // ran.
    const auto skipAll = [&](const QString &why) {
        return QList<Row> {{small, {}, {}, {}, why, std::nullopt},
                           {real, {}, {}, {}, why, std::nullopt}};
    };
    if (::geteuid() != 0)
        return skipAll(QStringLiteral("it needs root (a loop device and its limits)"));

    // A second of real audio, encoded once.
    const QString tone = o.cache + QStringLiteral("/slow-tone-1s.mpc");
    if (!QFile::exists(tone)) {
        const QString wav = o.cache + QStringLiteral("/slow-tone-1s.wav");
        Fixtures::writeFile(QFile::encodeName(wav), Fixtures::makeWav(1.0, 440.0));
        Fixtures::runQuietly(Fixtures::mpcenc(),
                             {QStringLiteral("--silent"), QStringLiteral("--quality"),
                              QStringLiteral("5"), QStringLiteral("--overwrite"), wav, tone});
        QFile::remove(wav);
    }
    const QByteArray toneBytes = Fixtures::readFile(QFile::encodeName(tone));
    QList<QByteArray> realBytes;
    for (const QString &name :
         QDir(o.realFolder).entryList({QStringLiteral("*.mpc")}, QDir::Files, QDir::Name))
        realBytes.append(
            Fixtures::readFile(QFile::encodeName(o.realFolder + QLatin1Char('/') + name)));
    // Stops before a device is made, and keeps the modulo over realBytes below from dividing by
    // zero.
    if (toneBytes.isEmpty() || realBytes.isEmpty())
        return skipAll(QStringLiteral("no Musepack files to copy (mpcenc)"));

    // The WAVs (44.1 kHz, 16-bit stereo) and sources, with room to spare.
    const long long wavBytes =
        176400LL * o.smallFiles + (long long)(176400.0 * o.realSeconds) * o.realFiles;
    // One second takes 44100 * 2 channels * 2 bytes = 176400 bytes. With 2000 files of 1 s and 100
    // of 30 s the WAVs come to 882000000 bytes and the image to 2032435456.
    const long long bytes = 256LL * 1024 * 1024 + 2 * wavBytes;
    Device disk;
    Throttle throttle;
    // Registered before make, which can leave a loop device behind when it fails, and before
    // o.run, which may fail the table in mid-round. It refers to the two locals, so each return
    // from here on must go through done, which drops it.
    o.pushUndo([&] {
        throttle.clear();
        disk.remove();
    });
    const auto done = [&] {
        // The limits go first, or unmounting would write back what is left at the throttled rate.
        throttle.clear();
        disk.remove();
        o.popUndo();
    };
    if (const QString why = disk.make(o, bytes); !why.isEmpty()) {
        done();
        return skipAll(why);
    }
    const QString smallFolder = disk.mount + QStringLiteral("/small");
    const QString realFolder = disk.mount + QStringLiteral("/real");
    QDir().mkpath(smallFolder);
    QDir().mkpath(realFolder);
    for (int i = 0; i < o.smallFiles; ++i)
        Fixtures::writeFile(
            QFile::encodeName(smallFolder +
                              QStringLiteral("/track%1.mpc").arg(i, 5, 10, QChar(u'0'))),
            toneBytes);
    // The real files are reused in turn: with three of them, track00004.mpc gets realBytes[1].
    for (int i = 0; i < o.realFiles; ++i)
        Fixtures::writeFile(
            QFile::encodeName(realFolder +
                              QStringLiteral("/track%1.mpc").arg(i, 5, 10, QChar(u'0'))),
            realBytes[i % realBytes.size()]);
    // The sources reach the device before the limits are set, so the copying is not slowed and the
    // first round does not pay for it.
    syncOf(disk.mount);
    if (const QString why = throttle.set(disk.device()); !why.isEmpty()) {
        done();
        return skipAll(why);
    }

    const QByteArray quendro = QFile::encodeName(o.bin + QStringLiteral("/quendrobench"));
    const QByteArray loop = QFile::encodeName(o.bin + QStringLiteral("/spawnloop"));
    const QByteArray decoder = QFile::encodeName(Fixtures::mpcdec());
    QList<Row> out;
    for (const auto &[figure, folder, files] : {std::tuple {small, smallFolder, o.smallFiles},
                                                std::tuple {real, realFolder, o.realFiles}}) {
        std::fprintf(stderr, "S: %d files on a throttled disk, %d rounds\n", files, o.rounds);
        QList<double> ours, limit, ratios;
        for (int r = 0; r < o.rounds; ++r) {
            double mine = 0, theirs = 0;
            for (int side = 0; side < 2; ++side) {
                removeWavs(folder);
                syncOf(folder);
                const QByteArray path = QFile::encodeName(folder);
                // The order alternates: round 0 starts with the batch, round 1 with the loop, so
                // that neither side gains from its place.
                if ((side == 0) == (r % 2 == 0)) {
                    const QMap<QByteArray, double> v = o.run({quendro, "batch", decoder, path});
                    if (v.value("converted") != files || v.value("unexpected") != 0)
                        std::fprintf(stderr, "S: the batch did not convert every file\n");
                    // The program's own figure, which leaves out the clean-up and sync above.
                    mine = v.value("seconds");
                } else {
                    const QMap<QByteArray, double> v = o.run({loop, decoder, path, "--sync"});
                    if (v.value("failed") != 0)
                        std::fprintf(stderr, "S: the loop did not convert every file\n");
                    theirs = v.value("seconds");
                }
            }
            std::fprintf(stderr, "S: round %d: %.3f s, the loop and sync %.3f s\n", r + 1, mine,
                         theirs);
            ours.append(mine);
            limit.append(theirs);
            // Compares two runs made close together. The median of these can differ from the
            // quotient of the medians: rounds of 1 to 2, 4 to 2 and 3 to 6 s give 0.5, where the
            // medians 3 and 2 would give 1.5.
            ratios.append(theirs > 0 ? mine / theirs : 0);
        }
        removeWavs(folder);
        const double ratio = median(ratios);
        // The verdict uses the unrounded ratio: 1.0004 is shown as 1.000 and still misses the
        // target.
        out.append({figure +
                        QStringLiteral(" (%1, ext4 on a loop device over %2)")
                            .arg(throttle.how, disk.where),
                    num(median(ours), 3) + QStringLiteral(" s"),
                    num(median(limit), 3) + QStringLiteral(" s (a loop, then one sync)"),
                    num(ratio, 3),
                    {},
                    ratio <= 1.0});
    }
    done();
    return out;
}

} // namespace SlowDisk
