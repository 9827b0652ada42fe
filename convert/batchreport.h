#pragma once

#include "convert/wavfile.h"
#include "convert/writewatch.h"
#include "core/filedescriptor.h"
#include "core/status.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <utility>

// What one "MPC -> WAV" run did, as values: the engine (batchconverter.h) makes them, the
// window turns them into boxes with the text functions below.

enum class SourceOutcome : quint8 {
    Converted, // the decoder exited 0, its WAV was whole and is now under the WAV name
    NotStarted, // the decoder could not be started (code: errno)
    ExitStatus, // the decoder exited with a status other than 0 (code)
    Signal, // the decoder was ended by a signal (code)
    NoWav, // exit 0, but no WAV was written (code: ENOSPC when the disk was full, or 0)
    CutShort, // exit 0, but the WAV is not whole (code: as NoWav)
    TooLarge, // exit 0, but the WAV is more than a WAV's sizes can state
    Unannounced, // exit 0, but the WAV holds more than its header states
    LinkedOutput, // exit 0, but the output is another name of a file (a hard link)
    NameTaken, // an earlier source of this run was converted to the same WAV name
    NotRegular, // a FIFO, socket, device or folder (or a link to one): never decoded
    Unreadable, // the source could not be opened (code: errno)
    Changed, // the source changed while the decoder read it
    TakenByFolder, // a folder stands at the WAV name
    NoRoom, // no private folder for the decoder's output could be made (code: errno)
    NotPlaced, // the whole WAV could not be renamed onto its name (code: errno)
};

// A source or its WAV as the removal compares it with what the folder holds then: which
// file it is, its size and its change time. A report keeps two for every file of the
// folder, so it is kept small; the change time moves with every write, rename, link or
// attribute change (setting the modification time back moves it too), so it stands for
// both times.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long changedNs = 0;

    static FileStamp of(const FileIdentity &id)
    {
        return {id.device, id.inode, id.size, id.changedNs};
    }
    bool operator==(const FileStamp &) const = default;
};

struct SourceReport {
    SourceReport() = default;
    SourceReport(QByteArray name, SourceOutcome outcome, int code = 0)
        : name(std::move(name)), code(code), outcome(outcome)
    {
    }

    QByteArray name; // the bare file name, as the folder lists it
    // Converted: the source as it was decoded, and the WAV this run put in place, as it
    // was once in place (an overlay's files may lie on another device than the folder).
    // The removal checks both again.
    FileStamp source;
    FileStamp wav;
    // Converted: their watches for writes (writewatch.h; -1: none), and whether their file
    // systems' times show every write.
    int sourceWatch = -1;
    int wavWatch = -1;
    bool sourceTimesShowWrites = true;
    bool wavTimesShowWrites = true;
    int code = 0;
    SourceOutcome outcome = SourceOutcome::NotStarted;
    // Not converted, and the regular file that was at the WAV's name before is still there,
    // as it was.
    bool olderWavKept = false;
    // Converted, but the flush of its WAV failed (errno): it may not be on disk.
    quint16 flushError = 0;

    bool converted() const { return outcome == SourceOutcome::Converted; }
    // Converted, and its WAV on disk.
    bool safe() const { return converted() && flushError == 0; }
    // Why it was not converted, in plain words ("converted" when it was).
    QString reason() const;
};

// What a run leaves for its removal: the folder it converted in, as it opened it (a folder
// link pointed elsewhere meanwhile redirects nothing), and the watch for writes to its
// sources and WAVs from their checks on.
struct RunFiles {
    FileDescriptor folder;
    WriteWatch watch;
};

struct BatchReport {
    QList<SourceReport> sources; // in the order the folder listed them
    bool aborted = false; // stopped before the end: nothing more is shown or removed
    // A WAV put in place could not be made durable: nothing may be removed.
    Status flushFailure;
    // What the removal goes through: the folder the run converted in, and the watch on its
    // files. None when the run was stopped. The report's copies share it; it closes with the
    // last.
    std::shared_ptr<RunFiles> files;

    int convertedCount() const;
    int safeCount() const;
    int failedCount() const { return int(sources.size()) - convertedCount(); }
};

// Why the removal kept a converted source.
enum class KeepReason : quint8 {
    SourceChanged, // the source is not the file that was decoded, or was written since
    WavGone, // its WAV is not the file the run put there (deleted, replaced, a link now)
    WavNotWhole, // its WAV is cut short, or more was added to it
    WavChanged, // its WAV was written in place (the same file, other contents or times)
    // Nothing could watch it for writes, and its file system's times cannot show one (FAT,
    // exFAT, FUSE): whether it changed cannot be told.
    Unwatched,
};

// A converted source that the removal kept, and why.
struct KeptSource {
    QByteArray name;
    KeepReason reason = KeepReason::SourceChanged;
    // "changed since it was converted", "its WAV is gone", ...
    QString reasonText() const;
};

struct RemovalReport {
    // The WAVs could not be made durable: nothing was removed.
    Status flushFailure;
    QList<QByteArray> removed; // in list order
    QList<KeptSource> kept; // in list order
    // The removal that failed and ended the removals (the sources after it stay).
    QByteArray failedName;
    Status failure;
};

// A message box's text, and what it offers behind "Show Details" (empty: nothing).
struct MessageText {
    QString text;
    QString details;
    bool isEmpty() const { return text.isEmpty(); }
};

// A file name for a box: control characters (a line break in a name) shown as "?", bytes
// that are not UTF-8 as U+FFFD.
QString displayName(const QByteArray &name);

// "N wav file(s) created.", N the converted sources whose WAVs are on disk.
QString summaryText(const BatchReport &report);

// The box for the sources not converted, one "name: reason" line each: the first ten in
// the text, then "… and N more.", and the whole list behind "Show Details" when it is
// longer. Empty when every source was converted.
MessageText failureText(const BatchReport &report);

// The converted sources whose WAVs may not be on disk (their flush failed), listed like
// failureText: the removal will remove nothing. Empty when every WAV was flushed.
MessageText unflushedText(const BatchReport &report);

// "The WAV files could not be written to disk: REASON. No MPC file was removed." when the
// flush before the removals failed; empty otherwise.
QString flushErrorText(const RemovalReport &removal);

// "Could not remove "PATH": REASON." for the removal that failed; empty when none did.
QString removalErrorText(const QByteArray &folder, const RemovalReport &removal);

// The converted sources the removal kept, "name: reason" each, listed like failureText;
// empty when none was kept.
MessageText keptText(const RemovalReport &removal);
