#pragma once

#include "convert/batchreport.h"
#include "convert/decoderprocess.h"
#include "core/status.h"

#include <QByteArray>
#include <QList>

// The names in folder that end in ".mpc" in any letter case, as bytes, in the order the
// directory lists them.
Result<QList<QByteArray>> listSources(const QByteArray &folder);

// The WAV path for a source name: the name less its last three bytes, then "wav".
QByteArray wavPathFor(const QByteArray &folder, const QByteArray &name);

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
class BatchConverter {
public:
    BatchConverter() = default;
    BatchConverter(const BatchConverter &) = delete;
    BatchConverter &operator=(const BatchConverter &) = delete;

    // Converts every source in folder with decoder, one at a time. Fails only when the
    // folder cannot be read. The decoder waits in a local event loop, so abort() can come
    // from an event handler meanwhile.
    Result<BatchReport> run(const QByteArray &decoder, const QByteArray &folder,
                            BatchObserver &observer);

    // Removes the converted sources of the last run's report, in list order; the first
    // removal that fails ends the removals.
    RemovalReport removeConverted(const BatchReport &report);

    // Stops a run at once: kills the running decoder and removes its unfinished WAV; run()
    // then returns a report marked aborted.
    void abort();
    bool isRunning() const { return running; }
    bool wasAborted() const { return aborted; }

private:
    SourceReport convertOne(const QByteArray &decoder, const QByteArray &name);

    DecoderProcess process;
    QByteArray folder; // of the last run
    bool running = false;
    bool aborted = false;
};
