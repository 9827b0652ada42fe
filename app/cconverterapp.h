#pragma once

#include "app/qtuserinterface.h"

#include <QApplication>

// The application object: owns Qt's application state and runs the main window.
class CConverterApp : public QApplication {
    Q_OBJECT
public:
    CConverterApp(int &argc, char **argv);

    // Runs the main window modally; returns false once it has closed, after which the
    // process ends (an ending signal ends it from its own thread, and this never returns).
    // Command-line arguments are never looked at.
    bool InitInstance();

private:
    QtUserInterface ui;
};
