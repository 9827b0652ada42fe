#pragma once

#include "convert/batchconverter.h"

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// A batch as a job on a thread of its own, so that no file call of a run and no wait for a
// decoder is made on the window's thread: a folder that stops answering (a share whose server
// is gone) freezes the job, never the window.
//
// The owner starts a conversion or a removal and listens: started(count), progress(done),
// startFailed(source) (the job then waits until the owner calls startFailureShown(), so that
// the box comes before the next file), and finished(report) or removalFinished(removal).
// Every signal is emitted on the owner's thread. kill() stops a conversion at once (the
// decoder's group is killed, its unfinished output removed); finished() then carries an
// aborted report. One conversion or removal at a time, each with its own engine and thread;
// the removal is handed the conversion's report, which holds the folder it was made in.
class BatchJob : public QObject {
    Q_OBJECT
public:
    // sync: what makes the WAVs durable before the first removal (tests pass their own).
    explicit BatchJob(SyncFunction sync = nullptr, QObject *parent = nullptr);
    // Kills a running conversion and waits a moment for it to end; a job stuck in a call to
    // a file system that does not answer is left to end with the program.
    ~BatchJob() override;

    void start(const QByteArray &decoder, const QByteArray &folderPath);
    void startRemoval(const BatchReport &report);
    void startFailureShown();
    void kill();
    // kill(), then waits up to a second for the job's thread to be done; false when it is
    // still inside a call that does not return (a file system that does not answer). Unlike
    // the rest, callable from any thread (the program ending on a signal).
    bool killAndWait();
    bool isRunning() const { return running; }

signals:
    void started(int count);
    void progress(int done);
    void startFailed(const SourceReport &source);
    void finished(const Result<BatchReport> &report);
    void removalFinished(const RemovalReport &removal);

private:
    struct Shared;
    class Relay;
    void launch(std::function<void(Shared &)> work);

    SyncFunction sync;
    // Of the last operation started: set on the owner's thread, read by killAndWait() on any.
    std::shared_ptr<Shared> shared;
    std::mutex lastMutex; // guards shared against the reads of other threads
    std::thread worker;
    bool running = false;
};
