#pragma once

#include <QDialog>
#include <QIcon>

class QProgressBar;
class QPushButton;

// The main window: a progress bar across the top, and the buttons Convert, Settings and
// About beneath it.
class CMainDialog : public QDialog
{
    Q_OBJECT
public:
    enum ControlId { IDC_CONVERT = 1001, IDC_ABOUT = 1002, IDC_PROGRESS = 1003, IDC_SETTINGS = 1004 };

    explicit CMainDialog(QWidget *parent = nullptr);
    ~CMainDialog() override;

    // Runs the initialisation, then the window's own modal loop.
    int DoModal();
    // Initialisation before the window is first shown.
    bool OnInitDialog();

    void OnConvertClicked();
    void OnSettingsClicked();
    void OnAboutClicked();

    static QIcon applicationIcon();

    QProgressBar *progressBar() const { return m_progressBar; }

private:
    QString sourceFolder;
    QProgressBar *m_progressBar = nullptr;
    QPushButton *m_convertButton = nullptr;
    QPushButton *m_aboutButton = nullptr;
    QPushButton *m_settingsButton = nullptr;
    QIcon appIcon;
};
