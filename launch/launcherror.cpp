/*
 * Turns the number of a launch result into a message box. A lookup picks a fixed text by number,
 * and the public function puts it, or a fallback that quotes the number, under a common heading
 * before passing it to the UserInterface it was given.
 */
#include "launch/launcherror.h"

#include "core/userinterface.h"

#include <QString>

namespace {

// The launch error table; nullptr for a number it does not know.
const char *errorText(LaunchResult result)
{
    // LaunchCode has int as its fixed underlying type, so casting an unnamed number is well
    // defined and reaches default, as do the named codes without a text: 1, 4, 33 and 42.
    switch (LaunchCode(result.number())) {
    case LaunchCode::OutOfResources:
        return "The operating system is out\nof memory or resources.";
    case LaunchCode::FileNotFound:
        return "The specified file was not found.";
    case LaunchCode::PathNotFound:
        return "The specified path was not found.";
    case LaunchCode::AccessDenied:
        return "The operating system denied\naccess to the specified file.";
    case LaunchCode::OutOfMemory:
        return "There was not enough memory to complete the operation.";
    case LaunchCode::BadExecutable:
        return "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).";
    case LaunchCode::SharingViolation:
        return "A sharing violation occurred. ";
    case LaunchCode::AssociationIncomplete:
        return "The filename association is\nincomplete or invalid.";
    case LaunchCode::DdeTimeout:
        return "The DDE transaction could not\nbe completed because the request timed out.";
    case LaunchCode::DdeFailed:
        return "The DDE transaction failed.";
    case LaunchCode::DdeBusy:
        return "The DDE transaction could not\nbe completed because other DDE "
               "transactions\nwere being processed.";
    case LaunchCode::NoAssociation:
        return "There is no application associated\nwith the given filename extension.";
    case LaunchCode::LibraryNotFound:
        return "The specified dynamic-link library was not found.";
    default:
        return nullptr;
    }
}

} // namespace

// Does not test opened(): a StartedFallback result would show as "Unknown Error (33) occurred.",
// so call it for failures only.
void ShowLaunchError(UserInterface &ui, LaunchResult result, QWidget *owner)
{
    const char *known = errorText(result);
    // fromLatin1 reads one character per byte, so table texts must stay within Latin-1.
    const QString text = known
        ? QString::fromLatin1(known)
        : QStringLiteral("Unknown Error (%1) occurred.").arg(result.number());
    ui.showMessage(owner, QStringLiteral("Unable to open hyperlink:\n\n") + text,
                   applicationCaption(), MessageIcon::Exclamation, MessageButtons::Ok);
}
