#include "convert/batchreport.h"

#include <QFile>
#include <QStringList>

namespace {

// Lines shown in a box before the rest go behind "Show Details".
constexpr int kShownLines = 10;

} // namespace

QString SourceReport::reason() const
{
    switch (outcome) {
    case SourceOutcome::Converted:
        return QStringLiteral("converted");
    case SourceOutcome::NotStarted:
        return QStringLiteral("could not start (%1)").arg(systemErrorText(code));
    case SourceOutcome::ExitStatus:
        return QStringLiteral("exit status %1").arg(code);
    case SourceOutcome::Signal:
        return QStringLiteral("ended by signal %1").arg(code);
    case SourceOutcome::NoWav:
        return QStringLiteral("no WAV written");
    case SourceOutcome::CutShort:
        return QStringLiteral("WAV cut short");
    case SourceOutcome::NameTaken:
        return QStringLiteral("its WAV name belongs to another file of this run");
    }
    return {};
}

int BatchReport::convertedCount() const
{
    int n = 0;
    for (const SourceReport &s : sources)
        n += s.converted() ? 1 : 0;
    return n;
}

QString displayName(const QByteArray &name)
{
    QString text = QFile::decodeName(name);
    for (QChar &c : text)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    return text;
}

QString summaryText(const BatchReport &report)
{
    return QString::asprintf("%d wav file(s) created.", report.convertedCount());
}

MessageText failureText(const BatchReport &report)
{
    QStringList lines;
    for (const SourceReport &s : report.sources)
        if (!s.converted())
            lines.append(displayName(s.name) + QStringLiteral(": ") + s.reason());
    if (lines.isEmpty())
        return {};
    // A long list would outgrow the screen: the first lines in the box, all of them behind
    // "Show Details".
    MessageText message;
    message.text =
        QStringLiteral("%1 file(s) not converted; their MPC files are kept:\n\n").arg(lines.size());
    message.text += lines.mid(0, kShownLines).join(QLatin1Char('\n'));
    if (lines.size() > kShownLines) {
        message.text += QStringLiteral("\n… and %1 more.").arg(lines.size() - kShownLines);
        message.details = lines.join(QLatin1Char('\n'));
    }
    return message;
}

QString removalErrorText(const QByteArray &folder, const RemovalReport &removal)
{
    if (removal.failure.ok())
        return {};
    return QStringLiteral("Could not remove \"%1\": %2.")
        .arg(displayName(folder + '/' + removal.failedName), removal.failure.text());
}
