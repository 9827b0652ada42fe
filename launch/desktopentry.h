#pragma once

#include "core/status.h"

#include <QString>

// Which program the desktop registers for a type, and the command its desktop entry runs.

// Longest Exec value read from a desktop entry; a longer one reads as empty.
inline constexpr int kExecValueMax = 259;

// The desktop-file ID of the default application for mimeType, as `xdg-mime query default`
// names it. ENOENT when there is none or xdg-mime cannot tell.
Result<QString> readMimeDefault(const QString &mimeType);

// The Exec value of the [Desktop Entry] group of the entry desktopId, looked up in the XDG
// data folders' applications/, its string escapes undone: empty when the entry has none or
// it is longer than kExecValueMax. EINVAL for an ID that is a path, ENOENT when no such entry
// exists, EACCES when it cannot be read.
Result<QString> readDesktopEntryExec(const QString &desktopId);
