#include "linklabel/launch/launchurl.h"

#include "core/userinterface.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>

// Result codes of LaunchUrl. Success is any value above 32; failures name their cause with
// the codes the error texts know:
//   2  file not found          3  path not found          5  access denied
//   8  out of memory (here: the command line is too long)
//   11 invalid executable      27 association incomplete or invalid (broken Exec quoting)
//   31 no program associated
// xdg-open's exit status maps as: 0 -> success (42); 1 (syntax error) -> 1, shown as an
// unknown error; 2 (file not found) -> 2; 3 (required tool not found) -> 31; 4 (action
// failed) and any other status or a crash -> 4, shown as an unknown error. xdg-open missing
// from PATH -> 31. The fallback browser: program missing -> 2, its folder missing -> 3, not
// executable -> 5, could not be executed -> 11, started -> 33. On the way to these codes the
// steps of the fallback report errno values (Status); failureCode() is the one translation.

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

// How long xdg-mime may take to answer.
constexpr int QueryWaitMs = 5000;

int failureCode(Status status)
{
    switch (status.code()) {
    case ENOENT:
        return NotFound;
    case ENOTDIR:
        return PathNotFound;
    case EACCES:
        return AccessDenied;
    case E2BIG:
    case ENOMEM:
        return TooLong;
    case ENOEXEC:
        return BadExecutable;
    case EINVAL:
        return BadAssociation;
    default:
        return HandlerFailed;
    }
}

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

int openWithDesktop(const QString &url, const LaunchOptions &options)
{
    const RunResult r =
        run(QStringLiteral("xdg-open"), {url}, false, int(options.handOffWait.count()), true);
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

// Splits a command by the desktop-entry Exec quoting rules; EINVAL when the quoting is broken.
Result<QStringList> splitExecLine(const QString &commandLine)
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
        return Status::fromErrno(EINVAL);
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

// What the fallback runs for url: the registered command cut at its first quoted
// placeholder, else at its first bare one, else kept whole, split into arguments, with the
// address as one more. E2BIG when the command line (what is kept, one space, the address)
// would pass CommandLineMax: refused, never cut short, as a shortened line would open
// something else.
Result<QStringList> browserCommand(const QString &registered, const QString &url)
{
    const QString kept = registered.left(placeholderCut(registered));
    if (kept.size() + 1 + url.size() > CommandLineMax)
        return Status::fromErrno(E2BIG);
    Result<QStringList> argv = splitExecLine(kept);
    if (argv.ok() && !argv->isEmpty())
        argv.value().append(url); // always one argument: spaces or quotes in it add none
    return argv;
}

// Starts the fallback browser without waiting for it.
Status startBrowser(const QStringList &argv)
{
    const QString program = argv.first();
    QString path;
    if (program.contains(QLatin1Char('/'))) {
        const QFileInfo info(program);
        if (!info.exists()) // the folder it should be in missing counts as a bad path
            return Status::fromErrno(info.absoluteDir().exists() ? ENOENT : ENOTDIR);
        if (info.isDir() || !info.isExecutable())
            return Status::fromErrno(EACCES);
        path = info.absoluteFilePath();
    } else {
        path = QStandardPaths::findExecutable(program);
        if (path.isEmpty())
            return Status::fromErrno(ENOENT);
    }
    QProcess process;
    process.setProgram(path);
    process.setArguments(argv.mid(1));
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached() ? Status() : Status::fromErrno(ENOEXEC);
}

int openWithRegisteredBrowser(const QString &url, int desktopResult)
{
    const Result<QString> id = readMimeDefault(QStringLiteral("text/html"));
    if (!id.ok())
        return desktopResult;
    const Result<QString> exec = readDesktopEntryExec(*id);
    if (!exec.ok())
        return desktopResult;
    const Result<QStringList> argv = browserCommand(*exec, url);
    if (!argv.ok())
        return failureCode(argv.status());
    // An empty command would run the address itself as a program.
    if (argv->isEmpty())
        return NoAssociation;
    const Status started = startBrowser(*argv);
    return started.ok() ? StartedFallback : failureCode(started);
}

const char *errorText(int code)
{
    switch (code) {
    case 0:
        return "The operating system is out\nof memory or resources.";
    case 2:
        return "The specified file was not found.";
    case 3:
        return "The specified path was not found.";
    case 5:
        return "The operating system denied\naccess to the specified file.";
    case 8:
        return "There was not enough memory to complete the operation.";
    case 11:
        return "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).";
    case 26:
        return "A sharing violation occurred. ";
    case 27:
        return "The filename association is\nincomplete or invalid.";
    case 28:
        return "The DDE transaction could not\nbe completed because the request timed out.";
    case 29:
        return "The DDE transaction failed.";
    case 30:
        return "The DDE transaction could not\nbe completed because other DDE "
               "transactions\nwere being processed.";
    case 31:
        return "There is no application associated\nwith the given filename extension.";
    case 32:
        return "The specified dynamic-link library was not found.";
    default:
        return nullptr;
    }
}

} // namespace

int LaunchUrl(const QString &url, const LaunchOptions &options)
{
    // A leading dash would reach the handlers as an option rather than an address.
    if (url.isEmpty() || url.startsWith(QLatin1Char('-')))
        return NotFound;
    const int result = openWithDesktop(url, options);
    if (result > 32)
        return result;
    return openWithRegisteredBrowser(url, result);
}

Result<QString> readMimeDefault(const QString &mimeType)
{
    const RunResult r = run(QStringLiteral("xdg-mime"),
                            {QStringLiteral("query"), QStringLiteral("default"), mimeType}, true,
                            QueryWaitMs, false);
    if (r.state != RunResult::Exited || r.exitCode != 0)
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
    if (exec.ok() && exec->size() > ExecValueMax)
        return QString();
    return exec;
}

void ShowLaunchError(UserInterface &ui, int code, QWidget *owner)
{
    const char *known = errorText(code);
    const QString text = known ? QString::fromLatin1(known)
                               : QStringLiteral("Unknown Error (%1) occurred.").arg(code);
    ui.showMessage(owner, QStringLiteral("Unable to open hyperlink:\n\n") + text,
                   applicationCaption(), MessageIcon::Exclamation, MessageButtons::Ok);
}
