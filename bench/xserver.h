#pragma once

#include "bench/benchtable.h"
#include "support/processes.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

namespace BenchTable {

// A real X server for section X: Xvfb on a display it picks itself, and openbox on it when
// installed, so that the window is mapped, decorated and exposed as on a desktop. While it
// is up, the Qt programs this table starts draw on it instead of offscreen.
class XServer {
public:
    XServer() = default;
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;
    ~XServer() { stop(); }

    // An empty text, or why there is no server (the section is then skipped).
    QString start(const Options &o);
    void stop();

    QString how; // what the server is, for the table

private:
    // Starts argv with nothing on 0 to 2 (the table goes to our output), and passFd as 3.
    static pid_t startQuietly(const QList<QByteArray> &args, int passFd = -1);

    Fixtures::OwnedProcess server;
    Fixtures::OwnedProcess manager;
    QByteArray display;
    QByteArray previousDisplay;
    bool hadDisplay = false;
};

} // namespace BenchTable
