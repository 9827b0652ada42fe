#pragma once

#include <QString>

#include <chrono>

// Where the folder chooser opens. Qt's chooser looks at its start folder on the window's
// thread, and when it closes it waits for the thread that read the entries of that folder and
// of its parent: a folder on a share that stopped answering, or one beside such a share,
// would freeze the window. So the chooser opens in the first of these that answers as a folder
// whose entries and whose parent's entries all answer too, no call taking longer than wait:
// lastChosen (when not empty), home, home's parents up to the root. When none does, home.
// Each place is looked at as BoundedCall does: a place whose call has not returned within
// wait is given up, and a path such a call is stuck in is not tried again.
QString chooserStartFolder(const QString &lastChosen, const QString &home,
                           std::chrono::milliseconds wait);
