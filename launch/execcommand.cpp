#include "launch/execcommand.h"

#include <cerrno>

namespace {

bool isPlaceholderCode(QChar c)
{
    return c == QLatin1Char('u') || c == QLatin1Char('U') || c == QLatin1Char('f') ||
        c == QLatin1Char('F');
}

// Where the address goes: the start of the first "%u" (or %U, %f, %F) in double quotes,
// else of the first bare one, else the end. "%%" is a literal percent sign, not a code.
qsizetype placeholderCut(const QString &command)
{
    qsizetype bare = -1;
    for (qsizetype i = 0; i + 1 < command.size(); ++i) {
        if (command.at(i) != QLatin1Char('%'))
            continue;
        const QChar code = command.at(i + 1);
        if (code == QLatin1Char('%')) {
            ++i;
            continue;
        }
        if (!isPlaceholderCode(code))
            continue;
        if (i > 0 && command.at(i - 1) == QLatin1Char('"') && i + 2 < command.size() &&
            command.at(i + 2) == QLatin1Char('"'))
            return i - 1;
        if (bare < 0)
            bare = i;
    }
    return bare < 0 ? command.size() : bare;
}

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n');
}

// Splits a command into arguments by the Exec quoting rules: blanks separate, double quotes
// group, and inside them a backslash keeps " ` $ or a backslash. EINVAL for an open quote.
Result<QStringList> splitArguments(const QString &commandLine)
{
    QStringList args;
    QString current;
    bool inArg = false;
    bool quoted = false;
    for (qsizetype i = 0; i < commandLine.size(); ++i) {
        const QChar c = commandLine.at(i);
        if (quoted) {
            if (c == QLatin1Char('"'))
                quoted = false;
            else if (c == QLatin1Char('\\') && i + 1 < commandLine.size() &&
                     QStringView(u"\"`$\\").contains(commandLine.at(i + 1)))
                current += commandLine.at(++i);
            else
                current += c;
        } else if (isBlank(c)) {
            if (inArg)
                args.append(current);
            current.clear();
            inArg = false;
        } else {
            inArg = true;
            if (c == QLatin1Char('"'))
                quoted = true;
            else
                current += c;
        }
    }
    if (quoted)
        return Status::fromErrno(EINVAL);
    if (inArg)
        args.append(current);
    return args;
}

// Field codes left in the arguments: "%%" is a percent sign, the others are dropped, and an
// argument that was nothing but a code goes with it.
QStringList dropFieldCodes(const QStringList &args)
{
    QStringList expanded;
    for (const QString &arg : args) {
        QString out;
        bool hadCode = false;
        for (qsizetype i = 0; i < arg.size(); ++i) {
            if (arg.at(i) == QLatin1Char('%') && i + 1 < arg.size()) {
                if (arg.at(++i) == QLatin1Char('%'))
                    out += QLatin1Char('%');
                else
                    hadCode = true;
                continue;
            }
            out += arg.at(i);
        }
        if (!(hadCode && out.isEmpty()))
            expanded.append(out);
    }
    return expanded;
}

} // namespace

Result<QStringList> browserCommand(const QString &registered, const QString &url)
{
    const QString kept = registered.left(placeholderCut(registered));
    if (kept.size() + 1 + url.size() > kCommandLineMax)
        return Status::fromErrno(E2BIG);
    const Result<QStringList> split = splitArguments(kept);
    if (!split.ok())
        return split.status();
    QStringList argv = dropFieldCodes(*split);
    if (!argv.isEmpty())
        argv.append(url); // always one argument: spaces or quotes in it add none
    return argv;
}
