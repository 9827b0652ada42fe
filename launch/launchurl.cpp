#include "launch/launchurl.h"

#include "launch/desktopentry.h"
#include "launch/execcommand.h"
#include "launch/helperprocess.h"

#include <cerrno>

// xdg-open's exit status maps as: 0 -> opened (42); 1 (syntax error) -> 1, shown as an
// unknown error; 2 (file not found) -> 2; 3 (required tool not found) -> 31; 4 (action
// failed) and any other status or a crash -> 4, shown as an unknown error. xdg-open missing
// from PATH -> 31. The fallback browser: program missing -> 2, its folder missing -> 3, not
// executable -> 5, could not be executed -> 11, command line too long -> 8, broken quoting
// -> 27, started -> 33. On the way to these codes the steps of the fallback report errno
// values (Status); failureCode() is the one translation.

namespace {

LaunchResult failureCode(Status status)
{
    switch (status.code()) {
    case ENOENT:
        return LaunchCode::FileNotFound;
    case ENOTDIR:
        return LaunchCode::PathNotFound;
    case EACCES:
        return LaunchCode::AccessDenied;
    case E2BIG:
    case ENOMEM:
        return LaunchCode::OutOfMemory;
    case ENOEXEC:
        return LaunchCode::BadExecutable;
    case EINVAL:
        return LaunchCode::AssociationIncomplete;
    default:
        return LaunchCode::HandlerFailed;
    }
}

LaunchResult exitStatusCode(int exitCode)
{
    switch (exitCode) {
    case 0:
        return LaunchCode::OpenedByDesktop;
    case 1:
        return LaunchCode::HandlerSyntaxError;
    case 2:
        return LaunchCode::FileNotFound;
    case 3:
        return LaunchCode::NoAssociation;
    default:
        return LaunchCode::HandlerFailed;
    }
}

LaunchResult openWithDesktop(const QString &url, const LaunchOptions &options)
{
    const HelperRun r = runHelper(QStringLiteral("xdg-open"), {url}, HelperOutput::Discard,
                                  options.handOffWait, AfterWait::LeaveRunning);
    switch (r.state) {
    case HelperRun::State::Missing:
        return LaunchCode::NoAssociation;
    case HelperRun::State::FailedToStart:
        return LaunchCode::BadExecutable;
    case HelperRun::State::Crashed:
        return LaunchCode::HandlerFailed;
    case HelperRun::State::StillRunning:
        return LaunchCode::OpenedByDesktop;
    case HelperRun::State::Exited:
        break;
    }
    return exitStatusCode(r.exitCode);
}

// The fallback: without a registered browser the desktop's own result stands.
LaunchResult openWithRegisteredBrowser(const QString &url, LaunchResult desktopResult)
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
        return LaunchCode::NoAssociation;
    const Status started = startDetached(*argv);
    return started.ok() ? LaunchResult(LaunchCode::StartedFallback) : failureCode(started);
}

} // namespace

LaunchResult LaunchUrl(const QString &url, const LaunchOptions &options)
{
    // A leading dash would reach the handlers as an option rather than an address.
    if (url.isEmpty() || url.startsWith(QLatin1Char('-')))
        return LaunchCode::FileNotFound;
    const LaunchResult result = openWithDesktop(url, options);
    if (result.opened())
        return result;
    return openWithRegisteredBrowser(url, result);
}
