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

private:
    QtUserInterface ui;
};
