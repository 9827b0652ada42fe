#include "app/cconverterapp.h"

#include "app/cmaindialog.h"
#include "app/endingsignals.h"

CConverterApp::CConverterApp(int &argc, char **argv) : QApplication(argc, argv)
{
    // No application name is set: Qt then uses the program file's name, which is the
    // caption of the program's own boxes.
    setApplicationVersion(QStringLiteral("1.0"));
    setWindowIcon(CMainDialog::applicationIcon());
}

bool CConverterApp::InitInstance()
{
    CMainDialog dialog(ui);
    stoppedBy = RunMainWindow(dialog);
    return false;
}
