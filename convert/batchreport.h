#pragma once

#include "core/status.h"

#include <QByteArray>
#include <QList>
#include <QString>

// What one "MPC -> WAV" run did, as values: the engine (batchconverter.h) makes them, the
// window turns them into boxes with the text functions below.

enum class SourceOutcome {
    Converted, // the decoder exited 0 and left a whole WAV
    NotStarted, // the decoder could not be started (code: errno)
    ExitStatus, // the decoder exited with a status other than 0 (code)
    Signal, // the decoder was ended by a signal (code)
    NoWav, // exit 0, but no WAV was written
    CutShort, // exit 0, but the WAV is not whole
    NameTaken, // an earlier source of this run was converted to the same WAV name
};

struct SourceReport {
    QByteArray name; // the bare file name, as the folder lists it
    SourceOutcome outcome = SourceOutcome::NotStarted;
    int code = 0;

    bool converted() const { return outcome == SourceOutcome::Converted; }
    // Why it was not converted, in a few words ("converted" when it was).
    QString reason() const;
};

struct BatchReport {
    QList<SourceReport> sources; // in the order the folder listed them
    bool aborted = false; // stopped before the end: nothing more is shown or removed

    int convertedCount() const;
    int failedCount() const { return int(sources.size()) - convertedCount(); }
};

struct RemovalReport {
    QList<QByteArray> removed; // in list order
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

// "N wav file(s) created.", N the converted sources.
QString summaryText(const BatchReport &report);

// The box for the sources not converted, one "name: reason" line each: the first ten in
// the text, then "… and N more.", and the whole list behind "Show Details" when it is
// longer. Empty when every source was converted.
MessageText failureText(const BatchReport &report);

// "Could not remove "PATH": REASON." for the removal that failed; empty when none did.
QString removalErrorText(const QByteArray &folder, const RemovalReport &removal);
