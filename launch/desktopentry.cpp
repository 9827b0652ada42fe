#include "launch/desktopentry.h"

#include "launch/helperprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace {

using namespace std::chrono_literals;

// How long xdg-mime may take to answer.
constexpr std::chrono::milliseconds kQueryWait = 5000ms;

// Desktop-file IDs stand for paths below applications/, a '-' possibly standing for '/'.
QString findDesktopFile(const QString &folder, const QString &id)
{
    const QString direct = folder + QLatin1Char('/') + id;
    if (QFileInfo(direct).isFile())
        return direct;
    for (qsizetype dash = id.indexOf(QLatin1Char('-')); dash > 0;
         dash = id.indexOf(QLatin1Char('-'), dash + 1)) {
        const QString sub = folder + QLatin1Char('/') + id.left(dash);
        if (QFileInfo(sub).isDir()) {
            const QString found = findDesktopFile(sub, id.mid(dash + 1));
            if (!found.isEmpty())
                return found;
        }
    }
    return QString();
}

QStringList dataFolders()
{
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (home.isEmpty())
        home = QDir::homePath() + QStringLiteral("/.local/share");
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    QStringList folders {home};
    folders += dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return folders;
}

// What a string escape of a desktop-entry value (\s \n \t \r \\) stands for; a null QChar
// for any other character after the backslash.
QChar escaped(QChar letter)
{
    switch (letter.unicode()) {
    case 's':
        return QLatin1Char(' ');
    case 'n':
        return QLatin1Char('\n');
    case 't':
        return QLatin1Char('\t');
    case 'r':
        return QLatin1Char('\r');
    case '\\':
        return QLatin1Char('\\');
    default:
        return QChar();
    }
}

// Undoes the escapes every desktop-entry string value may hold; the Exec quoting rules
// apply to the result.
QString unescapeValue(const QString &raw)
{
    QString out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        if (c != QLatin1Char('\\') || i + 1 == raw.size()) {
            out += c;
            continue;
        }
        const QChar next = raw.at(++i);
        const QChar meant = escaped(next);
        if (!meant.isNull()) {
            out += meant;
        } else { // not a string escape: it belongs to the Exec quoting, keep it
            out += c;
            out += next;
        }
    }
    return out;
}

// The Exec value of the [Desktop Entry] group (empty when it has none).
Result<QString> readExecLine(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return Status::fromErrno(EACCES);
    bool inEntry = false;
    QString exec;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inEntry)
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0 && line.left(eq).trimmed() == QLatin1String("Exec"))
            exec = unescapeValue(line.mid(eq + 1).trimmed());
    }
    return exec;
}

} // namespace

Result<QString> readMimeDefault(const QString &mimeType)
{
    const HelperRun r = runHelper(QStringLiteral("xdg-mime"),
                                  {QStringLiteral("query"), QStringLiteral("default"), mimeType},
                                  HelperOutput::Capture, kQueryWait, AfterWait::Kill);
    if (r.state != HelperRun::State::Exited || r.exitCode != 0)
        return Status::fromErrno(ENOENT);
    const QString id = QString::fromUtf8(r.output).section(QLatin1Char('\n'), 0, 0).trimmed();
    if (id.isEmpty())
        return Status::fromErrno(ENOENT);
    return id;
}

Result<QString> readDesktopEntryExec(const QString &desktopId)
{
    // An ID is a file name, never a path of its own.
    if (desktopId.isEmpty() || desktopId.contains(QLatin1Char('/')))
        return Status::fromErrno(EINVAL);
    QString file;
    const QStringList folders = dataFolders();
    for (const QString &folder : folders) {
        file = findDesktopFile(folder + QStringLiteral("/applications"), desktopId);
        if (!file.isEmpty())
            break;
    }
    if (file.isEmpty())
        return Status::fromErrno(ENOENT);
    Result<QString> exec = readExecLine(file);
    // A value too long to hand back reads as empty, never as a shortened one.
    if (exec.ok() && exec->size() > kExecValueMax)
        return QString();
    return exec;
}
