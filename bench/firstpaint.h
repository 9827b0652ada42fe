#pragma once

#include "bench/benchutil.h"

#include <QDialog>
#include <QEvent>
#include <QTimer>

// Notes the time of a dialog's first paint (the moment it is shown on screen) and then
// closes it, so that the process measures its start and nothing more.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(QDialog *dialog) : dialog(dialog) { dialog->installEventFilter(this); }
    double at = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && at == 0) {
            at = Bench::monotonicSeconds();
            QTimer::singleShot(0, dialog, &QDialog::accept);
        }
        return false;
    }

private:
    QDialog *dialog;
};
