// The flusher that makes a run's WAVs durable, with a stand-in for fsync that the test holds
// and lets go: what a failure in one burst leaves for the run's end, and that the end waits
// for the burst in flight.
#include "convert/wavflusher.h"
#include "support/files.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sched.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// The stand-in: a flush of a file whose name holds "fail" fails with EIO; one named "hold*" waits
// until let go.
namespace Disk {
std::mutex mutex;
std::condition_variable changed;
bool held = false; // a flush of "hold*" is waiting
bool letGo = false;
int flushes = 0; // ended so far

Status sync(int fd)
{
    char path[4096];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(link.constData(), path, sizeof path);
    const QByteArray name = n > 0 ? QByteArray(path, n).split('/').last() : QByteArray();
    std::unique_lock lock(mutex);
    if (name.startsWith("hold")) {
        held = true;
        changed.notify_all();
        changed.wait(lock, [] { return letGo; });
    }
    ++flushes;
    changed.notify_all();
    return name.contains("fail") ? Status::fromErrno(EIO) : Status();
}

void reset()
{
    const std::lock_guard lock(mutex);
    held = letGo = false;
    flushes = 0;
}

// Bounded, so that a flusher that never calls the stand-in fails the test instead of
// hanging it.
bool waitFor(const std::function<bool()> &done)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), done);
}
} // namespace Disk

// The state of thread tid of this process as /proc shows it ('R', 'S', ...); 0 once gone.
char threadState(pid_t tid)
{
    const QByteArray stat =
        Fixtures::readFile("/proc/self/task/" + QByteArray::number(tid) + "/stat");
    const qsizetype end = stat.lastIndexOf(')');
    return end > 0 && end + 2 < stat.size() ? stat[end + 2] : 0;
}

} // namespace

class TestWavFlusher : public QObject {
    Q_OBJECT
private slots:
    void init() { Disk::reset(); }
    void earlyFailureKeptAfterALaterBurst();
    void finishWaitsForTheBurstInFlight();

private:
    FileDescriptor file(const char *name)
    {
        const QByteArray path = QFile::encodeName(dir.filePath(QLatin1String(name)));
        Fixtures::writeFile(path, "RIFF");
        return FileDescriptor(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    }
    QTemporaryDir dir;
};

// A failed flush in one burst stays the run's failure although every later burst flushes
// fine, and names its WAV.
void TestWavFlusher::earlyFailureKeptAfterALaterBurst()
{
    WavFlusher flusher(&Disk::sync);
    const FileDescriptor a = file("fail-a.wav");
    flusher.add(a.get(), "a.mpc");
    QVERIFY(Disk::waitFor([] { return Disk::flushes == 1; })); // a's burst is over
    const FileDescriptor b = file("b.wav"), c = file("c.wav");
    flusher.add(b.get(), "b.mpc");
    flusher.add(c.get(), "c.mpc");

    const Status status = flusher.finish();
    QCOMPARE(Disk::flushes, 3);
    QCOMPARE(status.code(), EIO);
    const QList<WavFlusher::Failure> failures = flusher.failures();
    QCOMPARE(failures.size(), 1);
    QCOMPARE(failures[0].name, QByteArray("a.mpc"));
    QCOMPARE(failures[0].status.code(), EIO);
}

// The run's end waits for the burst that is being flushed: its failure is known before the
// question. The WAV's flush is held until finish() is seen waiting (its thread asleep), and
// then fails.
void TestWavFlusher::finishWaitsForTheBurstInFlight()
{
    WavFlusher flusher(&Disk::sync);
    const FileDescriptor held = file("hold-fail.wav");
    flusher.add(held.get(), "a.mpc");
    QVERIFY(Disk::waitFor([] { return Disk::held; })); // its burst is in flight, nothing waits

    std::atomic<pid_t> finisher = 0;
    std::atomic<bool> returned = false;
    Status status;
    std::thread end([&] {
        finisher = pid_t(::syscall(SYS_gettid));
        status = flusher.finish();
        returned = true;
    });
    while (finisher == 0)
        ::sched_yield();
    // Asleep: inside finish(), waiting (nothing else in it can sleep meanwhile).
    while (!returned && threadState(finisher) != 'S')
        ::sched_yield();
    const bool returnedWhileHeld = returned;
    {
        const std::lock_guard lock(Disk::mutex);
        Disk::letGo = true;
    }
    Disk::changed.notify_all();
    end.join();

    QVERIFY2(!returnedWhileHeld, "finish() returned while a burst was being flushed");
    QCOMPARE(status.code(), EIO);
    QCOMPARE(flusher.failures().size(), 1);
}

QTEST_GUILESS_MAIN(TestWavFlusher)
#include "tst_wavflusher.moc"
