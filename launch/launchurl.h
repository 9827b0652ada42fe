#pragma once

#include "launch/launchresult.h"

#include <QString>

#include <chrono>

// Opening web addresses in the user's browser. None of this keeps any state; the About box
// calls it for its links, and so may anything else that wants an address opened.

struct LaunchOptions {
    // How long the desktop's handler may take to hand the address over. A handler still
    // running after that has most likely started the browser in the foreground: it is left
    // to run, and counts as having opened the address.
    std::chrono::milliseconds handOffWait {5000};
};

// Tries the desktop's default handler for url (xdg-open), then the program registered for
// text/html, started with its Exec line and the address. Opened, or the code that names why
// not (ShowLaunchError turns it into a message).
LaunchResult LaunchUrl(const QString &url, const LaunchOptions &options = {});
