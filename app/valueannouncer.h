#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>

class QAccessibleEvent;
class QProgressBar;

// Paces what a bar tells assistive technology about its value. A bar that moves a step a
// millisecond would otherwise send every step over the accessibility bus, and each message
// wakes the bus and every listener on it (a screen reader's desktop), which slows the run
// itself. A step is told at once when none was told for an interval, the first and last
// value of the range always at once; the steps between wait, and only the latest of them is
// told when the interval has passed. Reading the bar's value is never held back.
class ValueAnnouncer : public QObject {
public:
    ValueAnnouncer(QProgressBar *bar, std::chrono::milliseconds interval);
    ~ValueAnnouncer() override;
    ValueAnnouncer(const ValueAnnouncer &) = delete;
    ValueAnnouncer &operator=(const ValueAnnouncer &) = delete;

private:
    static void handleUpdate(QAccessibleEvent *event);
    static void pass(QAccessibleEvent *event);
    // Whether a value change of the bar waits for the interval.
    bool holds(int value);
    void tellLatest();

    QProgressBar *bar;
    std::chrono::milliseconds interval;
    QElapsedTimer sinceTold;
    QTimer pending;
};
