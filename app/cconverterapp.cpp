#include "app/cconverterapp.h"

#include "app/cmaindialog.h"
#include "app/endingsignals.h"
#include "quendroconfig.h"

#include <QFileInfo>

CConverterApp::CConverterApp(int &argc, char **argv) : QApplication(argc, argv)
{
    // The application's name, the caption of the program's own boxes, is the program file's
    // name. Qt would take argv[0], which is the link's name ("quendro") when started through
    // bin/quendro; the program's own path has the links resolved.
    setApplicationName(QFileInfo(applicationFilePath()).completeBaseName());
    setApplicationVersion(QStringLiteral("1.0"));
    // The desktop entry's name: the Wayland app_id, so the desktop finds its icon and name.
    setDesktopFileName(QStringLiteral(QUENDRO_APP_ID));
    setWindowIcon(CMainDialog::applicationIcon());
}

bool CConverterApp::InitInstance()
{
    CMainDialog dialog(ui);
    runMainWindow(dialog);
    return false;
}
