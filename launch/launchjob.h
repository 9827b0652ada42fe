#pragma once

#include "launch/launchurl.h"

#include <QObject>

#include <memory>

// A link launch as a job on a thread of its own, so that the caller's thread neither waits for
// the desktop's handler nor reads a desktop entry: a click, or an accessibility action that
// the screen reader waits for, returns at once, and finished(result) comes on the owner's
// thread once the launch has ended. One launch at a time. A launch still going when the job
// is destroyed goes on alone, and its result is dropped.
class LaunchJob : public QObject {
    Q_OBJECT
public:
    explicit LaunchJob(QObject *parent = nullptr);
    ~LaunchJob() override;

    // Starts opening url (LaunchUrl); false, and nothing started, while a launch is on.
    bool start(const QString &url, const LaunchOptions &options = {});
    bool isRunning() const { return running; }

signals:
    void finished(LaunchResult result);

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
    bool running = false;
};
