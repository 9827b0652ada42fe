#pragma once

#include "convert/batchreport.h"
#include "convert/decoderprocess.h"
#include "core/filedescriptor.h"
#include "core/status.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <utility>

// The names in the folder open at folderFd that end in ".mpc" in any letter case, as bytes,
// in the order the directory lists them: what a run converts.
Result<QList<QByteArray>> listSources(int folderFd);

// The WAV name for a source name: the name less its last three bytes, then "wav".
QByteArray wavNameFor(const QByteArray &name);

// What a run tells as it goes: the window's progress bar and its "ERREUR MPC" box.
class BatchObserver {
public:
    virtual ~BatchObserver() = default;
    // Before the first source: count sources will follow.
    virtual void batchStarted(int count) = 0;
    // The decoder could not be started for source; called before the next source.
    virtual void startFailed(const SourceReport &source) = 0;
    // After every source, converted or not: done sources so far.
    virtual void sourceDone(int done) = 0;
};


// The batch engine: lists a folder, runs the decoder once per source, checks each WAV, and
// later removes the sources that were converted. It asks the user nothing; the window
// shows what it reports.
//
// The chosen folder is opened once, and everything after goes through that descriptor, so
// a folder link that is pointed elsewhere meanwhile redirects nothing. The decoder writes
// into a private folder of ours inside it, and a WAV takes its name only once it is whole:
// a link, another file or an older WAV at that name is never written through.
class BatchConverter {
public:
    // Makes a file's data durable (fsync's contract: 0, or -1 and errno).
    using SyncFunction = int (*)(int fd);

    // sync: what makes the WAVs durable before the first removal (tests pass a failing one).
    explicit BatchConverter(SyncFunction sync = nullptr);
    BatchConverter(const BatchConverter &) = delete;
    BatchConverter &operator=(const BatchConverter &) = delete;

    // Converts every source in folder with decoder, one at a time. Fails only when the
    // folder cannot be opened or read. Blocks while the decoder runs: call it from a thread
    // of its own (BatchJob does), and abort() from another.
    Result<BatchReport> run(const QByteArray &decoder, const QByteArray &folder,
                            BatchObserver &observer);

    // Removes the converted sources of the last run's report, in list order, each only if
    // it is still the file that was decoded and its WAV is still the whole file this run
    // put there; the others are kept and listed. First every WAV about to be relied on is
    // made durable; if that fails nothing is removed. The first removal that fails ends
    // the removals.
    RemovalReport removeConverted(const BatchReport &report);

    // Stops a run at once: kills the running decoder and removes its unfinished output;
    // run() then returns a report marked aborted. A removal stops before its next source.
    // May be called from any thread.
    void abort();
    bool isRunning() const { return running; }

private:
    // earlier: the sources of this run so far, whose stamps the WAV's rename may move.
    SourceReport convertOne(const QByteArray &decoder, const QByteArray &name,
                            QList<SourceReport> &earlier);
    Status makePrivateFolder();
    void removePrivateFolder();
    // The path under which the decoder reaches what fd is open on.
    QByteArray pathThrough(int fd, const QByteArray &fallback) const;
    // Why a converted source must stay, or an empty text, the source compared with stamp;
    // wav gets its WAV opened, now what the source's name leads to.
    QString whyKeep(const SourceReport &source, const SourceStamp &stamp, FileDescriptor *wav,
                    struct stat *now) const;

    DecoderProcess process;
    SyncFunction sync;
    QByteArray folderPath; // of the last run, as chosen
    FileDescriptor folder; // of the last run, kept for the removal
    FileDescriptor privateFolder; // while a run goes on; locked, see makePrivateFolder
    QByteArray privateName;
    bool throughProc = false; // the decoder's paths go through /proc/PID/fd
    std::atomic<bool> running = false;
    std::atomic<bool> aborted = false;
};
