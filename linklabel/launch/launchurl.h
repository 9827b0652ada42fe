#pragma once

#include "core/status.h"

#include <QString>

#include <chrono>

class QWidget;
class UserInterface;

// Opening web addresses in the user's browser. None of this keeps any state; the About box
// calls it for its links, and so may anything else that wants an address opened.
//
// LaunchUrl's result follows one convention: a value above 32 means the address was handed
// to a program; 32 or below is a failure code that ShowLaunchError turns into a message.

struct LaunchOptions {
    // How long the desktop's handler may take to hand the address over. A handler still
    // running after that has most likely started the browser in the foreground: it is left
    // to run, and counts as having opened the address.
    std::chrono::milliseconds handOffWait {5000};
};

// Longest Exec value read from a desktop entry; a longer one reads as empty.
inline constexpr int ExecValueMax = 259;
// Longest command line the fallback will run (program, arguments, one space, the address).
inline constexpr int CommandLineMax = 519;

// Tries the desktop's default handler for url (xdg-open), then the program registered for
// text/html, started with its Exec line and the address.
int LaunchUrl(const QString &url, const LaunchOptions &options = {});

// The desktop-file ID of the default application for mimeType, as `xdg-mime query default`
// names it. ENOENT when there is none or xdg-mime cannot tell.
Result<QString> readMimeDefault(const QString &mimeType);

// The Exec value of the [Desktop Entry] group of the entry desktopId, looked up in the XDG
// data folders' applications/, its string escapes undone: empty when the entry has none or
// it is longer than ExecValueMax. EINVAL for an ID that is a path, ENOENT when no such entry
// exists, EACCES when it cannot be read.
Result<QString> readDesktopEntryExec(const QString &desktopId);

// "Unable to open hyperlink:" and the text for code, in an exclamation box shown through ui.
void ShowLaunchError(UserInterface &ui, int code, QWidget *owner = nullptr);
