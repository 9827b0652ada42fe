#pragma once

#include "core/status.h"

#include <QString>
#include <QStringList>

// A desktop entry's Exec command turned into the arguments that open one address.

// Longest command line the fallback will run (program, arguments, one space, the address).
inline constexpr int kCommandLineMax = 519;

// What the fallback runs for url: the registered command cut at its first quoted
// placeholder ("%u", or %U, %f, %F, in double quotes), else at its first bare one, else kept
// whole, split by the Exec quoting rules, with the address as one more argument. EINVAL when
// the quoting is broken; E2BIG when the command line (what is kept, one space, the address)
// would pass kCommandLineMax: refused, never cut short, as a shortened line would open
// something else. An empty list for an empty command.
Result<QStringList> browserCommand(const QString &registered, const QString &url);
