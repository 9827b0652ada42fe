#include "linklabel/launch/launchurl.h"

#include "core/userinterface.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

// Result codes used here. Success is any value above 32; failures name their cause with the
// codes the error texts know:
//   0  out of resources        2  file not found          3  path not found
//   5  access denied           8  out of memory (here: the command line is too long)
//   11 invalid executable      27 association incomplete or invalid (broken Exec quoting)
//   31 no program associated
// xdg-open's exit status maps as: 0 -> success (42); 1 (syntax error) -> 1, shown as an
// unknown error; 2 (file not found) -> 2; 3 (required tool not found) -> 31; 4 (action
// failed) and any other status or a crash -> 4, shown as an unknown error. xdg-open missing
// from PATH -> 31. The fallback browser: program missing -> 2, its folder missing -> 3, not
// executable -> 5, could not be executed -> 11, started -> 33.

namespace {

constexpr int OpenedByDesktop = 42;
constexpr int StartedFallback = 33;
constexpr int NotFound = 2;
constexpr int PathNotFound = 3;
constexpr int AccessDenied = 5;
constexpr int TooLong = 8;
constexpr int BadExecutable = 11;
constexpr int BadAssociation = 27;
constexpr int NoAssociation = 31;
constexpr int HandlerFailed = 4;

// How long a handler may take to hand the address over. A handler still running after that
// has most likely started the browser in the foreground: it is left to run, and counts as
// having opened the address.
constexpr int HandOffWaitMs = 5000;
constexpr int QueryWaitMs = 5000;

struct RunResult {
    enum State { Missing, FailedToStart, Crashed, Exited, StillRunning } state = Missing;
    int exitCode = -1;
    QByteArray output;
};

// Runs program with args, never through a shell, and waits in a local event loop so the
// windows keep repainting. A program still running after waitMs is left running (keepRunning)
// or killed.
RunResult run(const QString &program, const QStringList &args, bool captureOutput, int waitMs,
              bool keepRunning)
{
    RunResult result;
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        return result;

    auto *process = new QProcess;
    process->setProgram(path);
    process->setArguments(args);
    process->setStandardInputFile(QProcess::nullDevice());
    if (!captureOutput)
        process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(process, &QProcess::errorOccurred, &loop,
                     [&loop](QProcess::ProcessError error) {
                         if (error == QProcess::FailedToStart)
                             loop.quit();
                     });
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    process->start();
    if (process->state() != QProcess::NotRunning) {
        timer.start(waitMs);
        loop.exec();
    }

    if (process->state() != QProcess::NotRunning) {
        if (keepRunning) {
            // Deleting a running QProcess would kill the handler, so it stays alive until the
            // handler ends; this list owns it meanwhile, also when the program ends first (it
            // is never destroyed, for the same reason).
            static auto *stillRunning = new QList<QProcess *>;
            stillRunning->append(process);
            QObject::connect(process, &QProcess::finished, process, [process] {
                stillRunning->removeOne(process);
                process->deleteLater();
            });
            result.state = RunResult::StillRunning;
            return result;
        }
        process->kill();
        process->waitForFinished(1000);
        delete process;
        result.state = RunResult::Crashed;
        return result;
    }

    if (process->error() == QProcess::FailedToStart)
        result.state = RunResult::FailedToStart;
    else if (process->exitStatus() == QProcess::CrashExit)
        result.state = RunResult::Crashed;
    else
        result.state = RunResult::Exited;
    result.exitCode = process->exitCode();
    if (captureOutput)
        result.output = process->readAllStandardOutput();
    delete process;
    return result;
}

int openWithDesktop(const QString &url)
{
    const RunResult r = run(QStringLiteral("xdg-open"), {url}, false, HandOffWaitMs, true);
    switch (r.state) {
    case RunResult::Missing:
        return NoAssociation;
    case RunResult::FailedToStart:
        return BadExecutable;
    case RunResult::Crashed:
        return HandlerFailed;
    case RunResult::StillRunning:
        return OpenedByDesktop;
    case RunResult::Exited:
        break;
    }
    switch (r.exitCode) {
    case 0:
        return OpenedByDesktop;
    case 1:
        return 1;
    case 2:
        return NotFound;
    case 3:
        return NoAssociation;
    default:
        return HandlerFailed;
    }
}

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

// Undoes the escapes every desktop-entry string value may hold (\s \n \t \r \\); the Exec
// quoting rules apply to the result.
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
        switch (next.unicode()) {
        case 's':
            out += QLatin1Char(' ');
            break;
        case 'n':
            out += QLatin1Char('\n');
            break;
        case 't':
            out += QLatin1Char('\t');
            break;
        case 'r':
            out += QLatin1Char('\r');
            break;
        case '\\':
            out += QLatin1Char('\\');
            break;
        default: // not a string escape: it belongs to the Exec quoting, keep it
            out += c;
            out += next;
        }
    }
    return out;
}

// The Exec value of the [Desktop Entry] group; nullopt when the file cannot be read.
std::optional<QString> readExecLine(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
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

// Starts the fallback browser without waiting for it; success means it could be started.
int startBrowser(const QStringList &argv)
{
    const QString program = argv.first();
    QString path;
    if (program.contains(QLatin1Char('/'))) {
        const QFileInfo info(program);
        if (!info.exists())
            return info.absoluteDir().exists() ? NotFound : PathNotFound;
        if (info.isDir() || !info.isExecutable())
            return AccessDenied;
        path = info.absoluteFilePath();
    } else {
        path = QStandardPaths::findExecutable(program);
        if (path.isEmpty())
            return NotFound;
    }
    QProcess process;
    process.setProgram(path);
    process.setArguments(argv.mid(1));
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached() ? StartedFallback : BadExecutable;
}

int openWithRegisteredBrowser(const QString &url, int desktopResult)
{
    QString id;
    if (ReadRegistryDefault(Registry::MimeDefaults, QStringLiteral("text/html"), id) != 0)
        return desktopResult;
    QString command;
    if (ReadRegistryDefault(Registry::DesktopEntries, id, command) != 0)
        return desktopResult;

    const QString prefix = command.left(placeholderCut(command));
    // Refused, never cut short: a shortened line would open something else.
    if (prefix.size() + 1 + url.size() > CommandLineMax)
        return TooLong;
    std::optional<QStringList> argv = SplitCommandLine(prefix);
    if (!argv)
        return BadAssociation;
    // An empty command would run the address itself as a program.
    if (argv->isEmpty())
        return NoAssociation;
    // The address is always one argument, so spaces or quotes in it cannot add arguments.
    argv->append(url);
    return startBrowser(*argv);
}

} // namespace

int LaunchUrl(const QString &url)
{
    // A leading dash would reach the handlers as an option rather than an address.
    if (url.isEmpty() || url.startsWith(QLatin1Char('-')))
        return NotFound;
    const int result = openWithDesktop(url);
    if (result > 32)
        return result;
    return openWithRegisteredBrowser(url, result);
}

int ReadRegistryDefault(Registry root, const QString &key, QString &value)
{
    QString read;
    switch (root) {
    case Registry::MimeDefaults: {
        const RunResult r = run(QStringLiteral("xdg-mime"),
                                {QStringLiteral("query"), QStringLiteral("default"), key}, true,
                                QueryWaitMs, false);
        if (r.state != RunResult::Exited || r.exitCode != 0)
            return NotFound;
        read = QString::fromUtf8(r.output).section(QLatin1Char('\n'), 0, 0).trimmed();
        if (read.isEmpty())
            return NotFound;
        break;
    }
    case Registry::DesktopEntries: {
        // An ID is a file name, never a path of its own.
        if (key.isEmpty() || key.contains(QLatin1Char('/')))
            return NotFound;
        QString file;
        const QStringList folders = dataFolders();
        for (const QString &folder : folders) {
            file = findDesktopFile(folder + QStringLiteral("/applications"), key);
            if (!file.isEmpty())
                break;
        }
        if (file.isEmpty())
            return NotFound;
        const std::optional<QString> exec = readExecLine(file);
        if (!exec)
            return AccessDenied;
        read = *exec;
        break;
    }
    }
    // A value too long to hand back reads as empty, never as a shortened one.
    value = read.size() > RegistryValueMax ? QString() : read;
    return 0;
}

QString LaunchErrorText(int code)
{
    const char *text = nullptr;
    switch (code) {
    case 0:
        text = "The operating system is out\nof memory or resources.";
        break;
    case 2:
        text = "The specified file was not found.";
        break;
    case 3:
        text = "The specified path was not found.";
        break;
    case 5:
        text = "The operating system denied\naccess to the specified file.";
        break;
    case 8:
        text = "There was not enough memory to complete the operation.";
        break;
    case 11:
        text = "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).";
        break;
    case 26:
        text = "A sharing violation occurred. ";
        break;
    case 27:
        text = "The filename association is\nincomplete or invalid.";
        break;
    case 28:
        text = "The DDE transaction could not\nbe completed because the request timed out.";
        break;
    case 29:
        text = "The DDE transaction failed.";
        break;
    case 30:
        text = "The DDE transaction could not\nbe completed because other DDE "
               "transactions\nwere being processed.";
        break;
    case 31:
        text = "There is no application associated\nwith the given filename extension.";
        break;
    case 32:
        text = "The specified dynamic-link library was not found.";
        break;
    default:
        return QStringLiteral("Unknown Error (%1) occurred.").arg(code);
    }
    return QString::fromLatin1(text);
}

void ShowLaunchError(UserInterface &ui, int code, QWidget *owner)
{
    ui.showMessage(owner, QStringLiteral("Unable to open hyperlink:\n\n") + LaunchErrorText(code),
                   applicationCaption(), MessageIcon::Exclamation, MessageButtons::Ok);
}

QString LaunchCommandLine(const QString &registeredCommand, const QString &url)
{
    return registeredCommand.left(placeholderCut(registeredCommand)) + QLatin1Char(' ') + url;
}

std::optional<QStringList> SplitCommandLine(const QString &commandLine)
{
    QStringList args;
    QString current;
    bool inArg = false;
    bool quoted = false;
    for (qsizetype i = 0; i < commandLine.size(); ++i) {
        const QChar c = commandLine.at(i);
        if (quoted) {
            if (c == QLatin1Char('"')) {
                quoted = false;
            } else if (c == QLatin1Char('\\') && i + 1 < commandLine.size() &&
                       QStringView(u"\"`$\\").contains(commandLine.at(i + 1))) {
                current += commandLine.at(++i);
            } else {
                current += c;
            }
            continue;
        }
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')) {
            if (inArg)
                args.append(current);
            current.clear();
            inArg = false;
            continue;
        }
        inArg = true;
        if (c == QLatin1Char('"'))
            quoted = true;
        else
            current += c;
    }
    if (quoted)
        return std::nullopt;
    if (inArg)
        args.append(current);

    // Field codes left in the command: "%%" is a percent sign, the others are dropped, and an
    // argument that was nothing but a code goes with it.
    QStringList expanded;
    for (const QString &arg : std::as_const(args)) {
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
