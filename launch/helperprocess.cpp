#include "launch/helperprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>

namespace {

void setQuiet(QProcess &process, HelperOutput output)
{
    process.setStandardInputFile(QProcess::nullDevice());
    if (output == HelperOutput::Discard)
        process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
}

// Starts process and returns once it has ended, failed to start, or wait is over.
void waitInLocalLoop(QProcess &process, std::chrono::milliseconds wait)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop,
                     [&loop](QProcess::ProcessError error) {
                         if (error == QProcess::FailedToStart)
                             loop.quit();
                     });
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    process.start();
    if (process.state() != QProcess::NotRunning) {
        timer.start(wait);
        loop.exec();
    }
}

// Deleting a running QProcess would kill the helper, so it stays alive until the helper
// ends; this list owns it meanwhile, also when the helper ends first (it is never
// destroyed, for the same reason). It lives on the application's thread: a launch's own
// thread ends before its helper may.
void keepUntilFinished(QProcess *process)
{
    static auto *stillRunning = new QList<QProcess *>;
    QCoreApplication *app = QCoreApplication::instance();
    process->moveToThread(app->thread());
    QMetaObject::invokeMethod(
        app,
        [process] {
            stillRunning->append(process);
            QObject::connect(process, &QProcess::finished, process, [process] {
                stillRunning->removeOne(process);
                process->deleteLater();
            });
            if (process->state() == QProcess::NotRunning) { // it ended on the way here
                stillRunning->removeOne(process);
                process->deleteLater();
            }
        },
        Qt::AutoConnection);
}

HelperRun endedRun(const QProcess &process)
{
    HelperRun run;
    if (process.error() == QProcess::FailedToStart)
        run.state = HelperRun::State::FailedToStart;
    else if (process.exitStatus() == QProcess::CrashExit)
        run.state = HelperRun::State::Crashed;
    else
        run.state = HelperRun::State::Exited;
    run.exitCode = process.exitCode();
    return run;
}

// The program argv names: its absolute path, or why it cannot be run.
Result<QString> programPath(const QString &program)
{
    if (!program.contains(QLatin1Char('/'))) {
        const QString path = QStandardPaths::findExecutable(program);
        return path.isEmpty() ? Result<QString>(Status::fromErrno(ENOENT)) : path;
    }
    const QFileInfo info(program);
    if (!info.exists()) // the folder it should be in missing counts as a bad path
        return Status::fromErrno(info.absoluteDir().exists() ? ENOENT : ENOTDIR);
    if (info.isDir() || !info.isExecutable())
        return Status::fromErrno(EACCES);
    return info.absoluteFilePath();
}

} // namespace

HelperRun runHelper(const QString &program, const QStringList &args, HelperOutput output,
                    std::chrono::milliseconds wait, AfterWait afterWait)
{
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        return HelperRun();

    auto *process = new QProcess;
    process->setProgram(path);
    process->setArguments(args);
    setQuiet(*process, output);
    waitInLocalLoop(*process, wait);

    HelperRun run;
    if (process->state() != QProcess::NotRunning) {
        if (afterWait == AfterWait::LeaveRunning) {
            keepUntilFinished(process);
            run.state = HelperRun::State::StillRunning;
            return run;
        }
        process->kill();
        process->waitForFinished(1000);
        run.state = HelperRun::State::Crashed;
    } else {
        run = endedRun(*process);
        if (output == HelperOutput::Capture)
            run.output = process->readAllStandardOutput();
    }
    delete process;
    return run;
}

Status startDetached(const QStringList &argv)
{
    const Result<QString> path = programPath(argv.first());
    if (!path.ok())
        return path.status();
    QProcess process;
    process.setProgram(*path);
    process.setArguments(argv.mid(1));
    setQuiet(process, HelperOutput::Discard);
    return process.startDetached() ? Status() : Status::fromErrno(ENOEXEC);
}
