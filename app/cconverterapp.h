#pragma once

#include "app/qtuserinterface.h"

#include <QApplication>

// The application object: owns Qt's application state and runs the main window.
class CConverterApp : public QApplication {
    Q_OBJECT
public:
    CConverterApp(int &argc, char **argv);

    // Runs the main window modally; returns false once it has closed, after which the
    // process ends. Command-line arguments are never looked at.
    bool InitInstance();
    // The signal (SIGTERM, SIGHUP, SIGINT) that stopped the main window, or 0; the
    // program then ends by it (endBySignal) once this object is gone.
    int endingSignal() const { return stoppedBy; }

private:
    QtUserInterface ui;
    int stoppedBy = 0;
};
