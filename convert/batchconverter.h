#pragma once

#include "convert/batchreport.h"
#include "convert/decoderprocess.h"
#include "convert/sourcelist.h"
#include "core/filedescriptor.h"
#include "core/status.h"

#include <QByteArray>
#include <QList>

#include <atomic>
#include <stop_token>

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
// into a private folder of ours inside it (privatefolder.h), and a WAV takes its name only
// once it is whole (wavplacement.h): a link, another file or an older WAV at that name is
// never written through. One decoder runs at a time; while it runs, the WAV of the source
// before it is checked, put in place and made durable.
class BatchConverter {
public:
    // sync: what makes the WAVs and the folder durable, each by itself (tests pass a failing
    // or slow one); none for the real disk.
    explicit BatchConverter(SyncFunction sync = nullptr);
    BatchConverter(const BatchConverter &) = delete;
    BatchConverter &operator=(const BatchConverter &) = delete;

    // Converts every source in the folder at folderPath with decoder, one at a time. Fails
    // only when the folder cannot be opened or read. Blocks while the decoder runs: call it
    // from a thread of its own (BatchJob does). The report holds the folder open for the
    // removal. A stop requested through stop, from any thread, ends the run at once: the
    // running decoder is killed, its unfinished output removed, no other starts, and the
    // report is marked aborted.
    Result<BatchReport> run(const QByteArray &decoder, const QByteArray &folderPath,
                            BatchObserver &observer, std::stop_token stop = {});

    // Removes the converted sources of report from the folder it holds (see removal.h); a
    // stop requested through stop ends it before its next source.
    RemovalReport removeConverted(const BatchReport &report, std::stop_token stop = {});

    bool isRunning() const { return running; }

private:
    struct Run;

    SyncFunction sync;
    SyncFunction wavSync; // none: the real disk, where a burst of WAVs may share one flush
    std::atomic<bool> running = false;
};
