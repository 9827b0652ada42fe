// The batch job as the window sees it: its events, in order and on the window's thread, the
// wait for the "could not start" box before the next file, and kill().
#include "convert/batchjob.h"
#include "support/batchrun.h"
#include "support/processes.h"

#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <thread>

using namespace Fixtures;

class TestBatchJob : public QObject {
    Q_OBJECT
private slots:
    void eventsInOrderWithFailedStarts();
    void killStopsAHungDecoder_data();
    void killStopsAHungDecoder();
    void killIsForThatRunOnly();
    void oneWorkAtATime();
};

namespace {

// Everything a job tells, as text, in order; each event checked to come on this thread.
struct JobLog {
    explicit JobLog(BatchJob &job)
    {
        const auto note = [this](const QByteArray &event) {
            if (QThread::currentThread() != qApp->thread())
                offThread = true;
            events.append(event);
        };
        QObject::connect(&job, &BatchJob::started, &job,
                         [=](int count) { note("started " + QByteArray::number(count)); });
        QObject::connect(&job, &BatchJob::progress, &job,
                         [=](int done) { note("progress " + QByteArray::number(done)); });
        QObject::connect(&job, &BatchJob::startFailed, &job,
                         [=](const SourceReport &s) { note("start failed " + s.name); });
        QObject::connect(&job, &BatchJob::finished, &job,
                         [this, note](const Result<BatchReport> &r) {
                             report = r;
                             note(r.ok() ? "finished " + QByteArray::number(r->convertedCount())
                                         : QByteArray("finished with an error"));
                         });
    }
    QByteArrayList events;
    Result<BatchReport> report = Status::fromErrno(EINPROGRESS);
    bool offThread = false;
};

} // namespace

void TestBatchJob::eventsInOrderWithFailedStarts()
{
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc", "c.mpc"})
        batch.addSource(name);
    const QByteArray calls = QFile::encodeName(batch.program.dir.filePath(QStringLiteral("calls")));
    // Converts the first file, then deletes itself: the other two cannot be started.
    batch.useWrapper("echo x >> '" + calls + "'", "rm -f \"$0\"");
    const QList<QByteArray> order = batch.listed();

    BatchJob job;
    JobLog log(job);
    // The box for a failed start is open a while; the next file waits for it.
    QByteArrayList seenAtBox;
    QObject::connect(&job, &BatchJob::startFailed, &job, [&](const SourceReport &) {
        QTimer::singleShot(100, &job, [&] {
            seenAtBox.append(log.events.last());
            job.startFailureShown();
        });
    });
    job.start(batch.decoder, batch.folder);
    QVERIFY(job.isRunning());
    QTRY_VERIFY_WITH_TIMEOUT(!job.isRunning(), 60000);

    QCOMPARE(log.events,
             QByteArrayList({"started 3", "progress 1", "start failed " + order[1], "progress 2",
                             "start failed " + order[2], "progress 3", "finished 1"}));
    // Nothing happened while each box was open.
    QCOMPARE(seenAtBox, QByteArrayList({"start failed " + order[1], "start failed " + order[2]}));
    QVERIFY(!log.offThread);
    QCOMPARE(readFile(calls), QByteArray("x\n"));
}

void TestBatchJob::killStopsAHungDecoder_data()
{
    QTest::addColumn<bool>("atOnce"); // killed right after the start, before the run has begun
    QTest::newRow("while its decoder hangs") << false;
    QTest::newRow("right after the start") << true;
}

void TestBatchJob::killStopsAHungDecoder()
{
    QFETCH(bool, atOnce);
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc"})
        batch.addSource(name);
    const QString ready = batch.program.dir.filePath(QStringLiteral("ready"));
    batch.useScript("touch '" + QFile::encodeName(ready) + "'\nexec sleep 600\n");

    BatchJob job;
    JobLog log(job);
    job.start(batch.decoder, batch.folder);
    if (!atOnce)
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ready), 30000);
    job.kill();
    QTRY_VERIFY_WITH_TIMEOUT(!job.isRunning(), 10000);
    QVERIFY(log.report.ok());
    QVERIFY(log.report->aborted);
    QCOMPARE(log.events.last(), QByteArray("finished 0"));
    for (const char *name : {"a.mpc", "b.mpc"})
        QVERIFY(batch.sourceKept(name));
    // A kill before the run had begun is not lost when it begins: no decoder ever started.
    if (atOnce)
        QVERIFY(!QFile::exists(ready));
}

// A kill stops the run it came in, not the next one on the same job: each has its own.
void TestBatchJob::killIsForThatRunOnly()
{
    BatchRun batch;
    batch.addSource("a.mpc");
    const QString ready = batch.program.dir.filePath(QStringLiteral("ready"));
    const QByteArray real = QFile::encodeName(mpcdec());
    // Hangs the first time, decodes the next.
    batch.useScript("if [ ! -e '" + QFile::encodeName(ready) + "' ]; then touch '" +
                    QFile::encodeName(ready) + "'; exec sleep 600; fi\nexec '" + real +
                    "' \"$1\" \"$2\"\n");

    BatchJob job;
    JobLog log(job);
    job.start(batch.decoder, batch.folder);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ready), 30000);
    job.kill();
    QTRY_VERIFY_WITH_TIMEOUT(!job.isRunning(), 10000);
    QVERIFY(log.report.ok());
    QVERIFY(log.report->aborted);

    job.start(batch.decoder, batch.folder);
    QTRY_VERIFY_WITH_TIMEOUT(!job.isRunning(), 60000);
    QVERIFY(log.report.ok());
    QVERIFY(!log.report->aborted);
    QCOMPARE(log.report->convertedCount(), 1);
    QVERIFY(batch.hasRightWav("a.mpc"));
}

// While a run is on, another start or a removal does nothing, and returns at once.
void TestBatchJob::oneWorkAtATime()
{
    BatchRun batch;
    for (const char *name : {"a.mpc", "b.mpc"})
        batch.addSource(name);
    const QByteArray pids = QFile::encodeName(batch.program.dir.filePath(QStringLiteral("pids")));
    batch.useScript("echo $$ >> '" + pids + "'\nexec sleep 600\n");

    BatchJob job;
    JobLog log(job);
    int removals = 0;
    QObject::connect(&job, &BatchJob::removalFinished, &job, [&] { ++removals; });
    job.start(batch.decoder, batch.folder);
    QTRY_VERIFY_WITH_TIMEOUT(exists(pids), 30000);
    // The way out when a call waits for the run: its hung decoders are killed.
    std::atomic<bool> returned = false, waited = false;
    std::thread watchdog([&] {
        for (int i = 0; i < 3000 && !returned; ++i)
            QThread::msleep(10);
        while (!returned) {
            waited = true;
            for (const QByteArray &pid : readFile(pids).split('\n'))
                if (pid.toInt() > 0)
                    signalOurs(pid_t(pid.toInt()), SIGKILL);
            QThread::msleep(100);
        }
    });
    job.start(batch.decoder, batch.folder);
    job.startRemoval(BatchReport());
    returned = true;
    watchdog.join();
    QVERIFY2(!waited, "a call waited for the run");
    QVERIFY(job.isRunning());
    job.kill();
    QTRY_VERIFY_WITH_TIMEOUT(!job.isRunning(), 10000);
    QCOMPARE(log.events.count("started 2"), 1);
    QCOMPARE(log.events.last(), QByteArray("finished 0"));
    QCOMPARE(removals, 0);
    QCOMPARE(readFile(pids).count('\n'), 1); // one decoder, of the one run
}

QTEST_MAIN(TestBatchJob)
#include "tst_batchjob.moc"
