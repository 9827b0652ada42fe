/*
 * Puts one handler, shared by all announcers, in front of Qt's accessibility updates.
 * handleUpdate() offers a value change to the announcer of its bar, where holds() either lets it
 * through or swallows it and sees that a timer is running; tellLatest() then sends the bar's value
 * when the timer fires. What is let through leaves by pass().
 */
#include "app/valueannouncer.h"

#include <QAccessible>
#include <QAccessibleEvent>
#include <QList>
#include <QProgressBar>

#include <algorithm>

namespace {

QList<ValueAnnouncer *> announcers;
QAccessible::UpdateHandler previousHandler = nullptr;

} // namespace

ValueAnnouncer::ValueAnnouncer(QProgressBar *bar, std::chrono::milliseconds interval)
    : QObject(bar), bar(bar), interval(interval)
{
    pending.setSingleShot(true);
    connect(&pending, &QTimer::timeout, this, &ValueAnnouncer::tellLatest);
    // The handler is process-wide, so the first announcer installs it and the last to go puts the
    // old one back.
    if (announcers.isEmpty())
        previousHandler = QAccessible::installUpdateHandler(&ValueAnnouncer::handleUpdate);
    announcers.append(this);
}

ValueAnnouncer::~ValueAnnouncer()
{
    announcers.removeOne(this);
    if (announcers.isEmpty())
        QAccessible::installUpdateHandler(previousHandler);
}

void ValueAnnouncer::handleUpdate(QAccessibleEvent *event)
{
    if (event->type() == QAccessible::ValueChanged) {
        for (ValueAnnouncer *a : std::as_const(announcers)) {
            if (event->object() == a->bar &&
                a->holds(static_cast<QAccessibleValueChangeEvent *>(event)->value().toInt()))
                return;
        }
    }
    pass(event);
}

// On to whatever handled the updates before (the platform's bridge when nothing did).
void ValueAnnouncer::pass(QAccessibleEvent *event)
{
    if (previousHandler) {
        previousHandler(event);
        return;
    }
    // Qt hands an update to the platform only while no handler is installed.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&ValueAnnouncer::handleUpdate);
}

bool ValueAnnouncer::holds(int value)
{
    const bool due = !sinceTold.isValid() || sinceTold.elapsed() >= interval.count();
    if (due || value <= bar->minimum() || value >= bar->maximum()) {
        pending.stop();
        sinceTold.start();
        return false;
    }
    // A running timer is left alone, so steady steps cannot put the telling off. With an interval
    // of 200 ms and 50 elapsed, it starts at 150.
    if (!pending.isActive())
        pending.start(std::max<qint64>(0, interval.count() - sinceTold.elapsed()));
    return true;
}

void ValueAnnouncer::tellLatest()
{
    // Goes straight to pass(): with sinceTold just restarted, holds() would hold it again.
    QAccessibleValueChangeEvent event(bar, bar->value());
    sinceTold.start();
    pass(&event);
}
