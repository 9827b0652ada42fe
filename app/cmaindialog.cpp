#include "app/cmaindialog.h"

#include <QProgressBar>
#include <QPushButton>

CMainDialog::CMainDialog(QWidget *parent) : QDialog(parent), appIcon(applicationIcon())
{
    setWindowTitle(QStringLiteral("Quendro"));
    m_progressBar = new QProgressBar(this);
    m_convertButton = new QPushButton(QStringLiteral("MPC -> WAV"), this);
    m_aboutButton = new QPushButton(QStringLiteral("About"), this);
    m_settingsButton = new QPushButton(QStringLiteral("Settings"), this);
}

CMainDialog::~CMainDialog() = default;

int CMainDialog::DoModal()
{
    OnInitDialog();
    return exec();
}

bool CMainDialog::OnInitDialog()
{
    return true;
}

void CMainDialog::OnConvertClicked() { }
void CMainDialog::OnSettingsClicked() { }
void CMainDialog::OnAboutClicked() { }

QIcon CMainDialog::applicationIcon()
{
    return QIcon();
}
