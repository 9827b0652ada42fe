#pragma once

#include "bench/benchtable.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

namespace BenchTable {

// A screen reader's desktop on the X server that is up: a session bus of its own, the
// accessibility bus (at-spi2-core's launcher, which starts the registry) with
// accessibility switched on, and a listener registered for the events a screen reader
// listens to (an application sends only the events someone listens to). While it is up,
// the Qt programs this table starts talk to it.
class AccessibilityBus {
public:
    AccessibilityBus() = default;
    AccessibilityBus(const AccessibilityBus &) = delete;
    AccessibilityBus &operator=(const AccessibilityBus &) = delete;
    ~AccessibilityBus() { stop(); }

    // An empty text, or why there is no accessibility bus (the row is then skipped).
    QString start(const Options &o);
    void stop();
    // The events the listener has heard so far.
    int eventsHeard() const;
    // The CPU time the desktop's processes (the buses, the registry, the listener) have used
    // so far, in seconds.
    double cpuSeconds() const;

private:
    QString countFile;
    QList<pid_t> groups; // each started in a process group of its own
    QList<QPair<QByteArray, std::optional<QByteArray>>> savedEnvironment;
    void setEnvironment(const char *name, const QByteArray &value);
};

} // namespace BenchTable
