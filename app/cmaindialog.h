#pragma once

#include "convert/batchjob.h"
#include "settings/settingsfile.h"

#include <QDialog>
#include <QIcon>

class QMenu;
class QProgressBar;
class QPushButton;
class UserInterface;

// The main window: a progress bar across the top, and the buttons Convert, Settings and
// About beneath it. Every control carries its number in the "controlId" property.
class CMainDialog : public QDialog {
    Q_OBJECT
public:
    enum ControlId {
        IDC_CONVERT = 1001,
        IDC_ABOUT = 1002,
        IDC_PROGRESS = 1003,
        IDC_SETTINGS = 1004
    };

    // ui: where every box and chooser goes. programFile: the executable whose folder holds
    // the settings file (tests name another).
    explicit CMainDialog(UserInterface &ui, const QString &programFile = QString(),
                         QWidget *parent = nullptr);
    // The same with another text for the window menu's About item than string
    // IDS_ABOUT_MENU (empty: no item), and what makes the WAVs durable (tests stand in a
    // slow or failing disk).
    CMainDialog(UserInterface &ui, const QString &programFile, QWidget *parent,
                const QString &aboutMenuText, SyncFunction sync = nullptr);
    ~CMainDialog() override;

    // Runs the initialisation, then the window's own modal loop.
    int DoModal();
    // Everything that happens before the window is first shown.
    bool OnInitDialog();

    void OnConvertClicked();
    void OnSettingsClicked();
    void OnAboutClicked();

    static QIcon applicationIcon();
    // The menu of the window's right click and Menu key: its About item (command 16), or
    // nothing when the item's text is empty. Made by OnInitDialog.
    QMenu *windowMenu() const { return aboutMenu; }
    enum CommandId { ID_SYSMENU_ABOUT = 16 };

    const QString &currentSourceFolder() const { return sourceFolder; }
    QProgressBar *progressControl() const { return progressBar; }
    // From the folder choice to the last box after the removals.
    bool isConverting() const { return phase != Phase::Idle; }
    // The program is ending (a signal): the run's decoder is killed, nothing more is done.
    void stopForExit();
    void done(int result) override;

signals:
    // A run that chose a folder has shown its last box, or was stopped.
    void runEnded();

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // What the running job reports: the bar's range and steps, "ERREUR MPC", the end.
    void startFailed(const SourceReport &source);
    void runFinished(const Result<BatchReport> &report);
    void removalFinished(const RemovalReport &removal);
    void endRun();
    // A command is on: a run (from its folder choice to its last box), Settings or About.
    bool isBusy() const { return phase != Phase::Idle || otherCommand; }
    void setRange(int maximum);
    void setValue(int value);
    // True while decoders run: the window's commands do nothing then.
    void setBusy(bool busy);
    // The boxes after a run that was not stopped: summary, failures, question; then the
    // removal on Yes.
    void showRunResults(const BatchReport &report);
    void layoutControls();
    void addAboutMenuItem();

    UserInterface &ui;
    SettingsFile settings;
    BatchJob job;
    enum class Phase { Idle, Choosing, Converting, Asking, Removing };
    Phase phase = Phase::Idle;
    bool closed = false; // the window was closed: a run still ending shows nothing more
    bool otherCommand = false; // Settings or About is on
    QString sourceFolder;
    // The folder of the last run that chose one, where the chooser opens next: a cancelled
    // choice leaves "NOTHING" in sourceFolder but should not lose the place.
    QString lastChosenFolder;
    QProgressBar *progressBar = nullptr;
    QPushButton *convertButton = nullptr;
    QPushButton *aboutButton = nullptr;
    QPushButton *settingsButton = nullptr;
    QIcon appIcon;
    int paintedValue = -1; // the bar's value at its last paint
    QString aboutMenuText;
    QMenu *aboutMenu = nullptr;
};
