/*
 * Turns the plain values of a conversion or a removal into English wording, and changes none of
 * them. For a list, a text function walks the report, picks the entries that belong in its box and
 * makes one line of each, with the name passed through displayName() and the reason worded from
 * the entry's outcome or error code. listText() then puts the heading on top and shortens a long
 * list. An empty text means there is nothing to show, so a caller can ask for each text in turn,
 * in any order.
 */
#include "convert/batchreport.h"

#include <QFile>
#include <QStringList>

#include <csignal>

namespace {

// Lines shown in a box before the rest go behind "Show Details".
constexpr int kShownLines = 10;

QString signalText(int signal)
{
    // The signals that stop a program on purpose are no crash.
    if (signal == SIGKILL || signal == SIGTERM || signal == SIGINT || signal == SIGHUP)
        return QStringLiteral("the decoder was stopped (signal %1)").arg(signal);
    // Every signal outside the four above is worded as a crash: SIGSEGV on Linux gives "the
    // decoder crashed (signal 11)".
    return QStringLiteral("the decoder crashed (signal %1)").arg(signal);
}

// " (REASON)" when the cause of a missing or cut-off WAV is known (a full disk).
QString causeText(int code)
{
    // The leading space belongs to the result, so that callers can append it unconditionally; code
    // 0 means that no cause is known and adds nothing.
    return code == 0 ? QString() : QStringLiteral(" (%1)").arg(systemErrorText(code));
}

// heading, then the lines: the first few in the text, all of them as details when not all
// fit.
MessageText listText(const QString &heading, const QStringList &lines)
{
    // Callers build the heading before they know whether it is needed, so a "0 file(s)" heading is
    // dropped here.
    if (lines.isEmpty())
        return {};
    MessageText message;
    message.text =
        heading + QStringLiteral("\n\n") + lines.mid(0, kShownLines).join(QLatin1Char('\n'));
    // With 13 lines the text shows ten and "… and 3 more.", and the details hold all 13; with
    // exactly ten the details stay empty.
    if (lines.size() > kShownLines) {
        message.text += QStringLiteral("\n… and %1 more.").arg(lines.size() - kShownLines);
        message.details = lines.join(QLatin1Char('\n'));
    }
    return message;
}

} // namespace

// One case per outcome, so that the switch names every text in one place (and the compiler
// says when an outcome has none).
QString SourceReport::reason() const
{
    QString text;
    // What code means depends on the outcome: an errno for some, an exit status or a signal number
    // for others, so each case picks its own wording for it.
    switch (outcome) {
    case SourceOutcome::Converted:
        // Returns at once, so the note about an older WAV below is only ever added to a failure.
        return QStringLiteral("converted");
    case SourceOutcome::NotStarted:
        text = QStringLiteral("could not start (%1)").arg(systemErrorText(code));
        break;
    case SourceOutcome::ExitStatus:
        text = QStringLiteral("the decoder failed (exit status %1)").arg(code);
        break;
    case SourceOutcome::Signal:
        text = signalText(code);
        break;
    case SourceOutcome::NoWav:
        text = QStringLiteral("the decoder wrote no WAV") + causeText(code);
        break;
    case SourceOutcome::CutShort:
        text = QStringLiteral("the WAV was incomplete") + causeText(code);
        break;
    case SourceOutcome::TooLarge:
        text = QStringLiteral("its WAV is larger than the WAV format allows (4 GB)");
        break;
    case SourceOutcome::Unannounced:
        text = QStringLiteral("its WAV holds more than its header states");
        break;
    case SourceOutcome::LinkedOutput:
        text = QStringLiteral("the decoder's output is a link to another file");
        break;
    case SourceOutcome::NameTaken:
        text = QStringLiteral("its WAV name belongs to another file of this run");
        break;
    case SourceOutcome::NotRegular:
        text = QStringLiteral("not a regular file");
        break;
    case SourceOutcome::Unreadable:
        text = QStringLiteral("could not be read (%1)").arg(systemErrorText(code));
        break;
    case SourceOutcome::Changed:
        text = QStringLiteral("changed while it was converted");
        break;
    case SourceOutcome::TakenByFolder:
        text = QStringLiteral("its WAV name is taken by a folder");
        break;
    case SourceOutcome::NoRoom:
        text = QStringLiteral("could not write in the folder (%1)").arg(systemErrorText(code));
        break;
    case SourceOutcome::NotPlaced:
        text = QStringLiteral("its WAV could not be put in place (%1)").arg(systemErrorText(code));
        break;
    }
    if (olderWavKept)
        text += QStringLiteral("; an older WAV of that name was kept");
    return text;
}

int BatchReport::convertedCount() const
{
    int n = 0;
    for (const SourceReport &s : sources)
        n += s.converted() ? 1 : 0;
    return n;
}

// Never more than convertedCount(). Of 12 sources, 10 converted and one of those with a flush
// error, this gives 9, while convertedCount() gives 10 and failedCount() 2.
int BatchReport::safeCount() const
{
    int n = 0;
    for (const SourceReport &s : sources)
        n += s.safe() ? 1 : 0;
    return n;
}

QString displayName(const QByteArray &name)
{
    QString text = QFile::decodeName(name);
    // The lists are joined with line breaks, so one inside a name would look like a further entry:
    // "a\nb.mpc" becomes "a?b.mpc".
    for (QChar &c : text)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    return text;
}

QString summaryText(const BatchReport &report)
{
    return QString::asprintf("%d wav file(s) created.", report.safeCount());
}

MessageText failureText(const BatchReport &report)
{
    QStringList lines;
    for (const SourceReport &s : report.sources)
        if (!s.converted())
            lines.append(displayName(s.name) + QStringLiteral(": ") + s.reason());
    return listText(
        QStringLiteral("%1 file(s) not converted; their MPC files are kept:").arg(lines.size()),
        lines);
}

// Takes the sources that summaryText() leaves out of its count and failureText() does not list, so
// each source is accounted for in exactly one of the three.
MessageText unflushedText(const BatchReport &report)
{
    QStringList lines;
    for (const SourceReport &s : report.sources)
        if (s.converted() && !s.safe())
            lines.append(displayName(s.name) +
                         QStringLiteral(": its WAV may not be on disk (%1)")
                             .arg(systemErrorText(s.flushError)));
    return listText(QStringLiteral("%1 WAV file(s) could not be written to disk; no MPC file "
                                   "will be removed:")
                        .arg(lines.size()),
                    lines);
}

QString flushErrorText(const RemovalReport &removal)
{
    if (removal.flushFailure.ok())
        return {};
    return QStringLiteral("The WAV files could not be written to disk: %1. No MPC file was "
                          "removed.")
        .arg(removal.flushFailure.text());
}

QString removalErrorText(const QByteArray &folder, const RemovalReport &removal)
{
    if (removal.failure.ok())
        return {};
    // Both values go into one arg() call: with two chained calls, a "%2" within the file name
    // would be taken for the place of the error text.
    return QStringLiteral("Could not remove \"%1\": %2.")
        .arg(displayName(folder + '/' + removal.failedName), removal.failure.text());
}

MessageText keptText(const RemovalReport &removal)
{
    QStringList lines;
    for (const KeptSource &k : removal.kept)
        lines.append(displayName(k.name) + QStringLiteral(": ") + k.reasonText());
    return listText(QStringLiteral("%1 MPC file(s) kept; they or their WAVs changed after the "
                                   "conversion:")
                        .arg(lines.size()),
                    lines);
}

QString KeptSource::reasonText() const
{
    switch (reason) {
    case KeepReason::SourceChanged:
        // Leaves the switch for the shared return at the end, which also gives the function a
        // value should reason hold none of the listed ones.
        break;
    case KeepReason::WavGone:
        return QStringLiteral("its WAV is gone");
    case KeepReason::WavNotWhole:
        return QStringLiteral("its WAV is no longer whole");
    case KeepReason::WavChanged:
        return QStringLiteral("its WAV was changed since it was converted");
    case KeepReason::Unwatched:
        return QStringLiteral("its file system cannot show whether it was changed");
    }
    return QStringLiteral("changed since it was converted");
}
