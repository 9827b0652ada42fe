#pragma once

#include "convert/batchconverter.h"
#include "core/userinterface.h"
#include "settings/settingsfile.h"

#include <QDialog>
#include <QIcon>

class QMenu;
class QProgressBar;
class QPushButton;

// The main window: a progress bar across the top, and the buttons Convert, Settings and
// About beneath it. Every control carries its number in the "controlId" property.
class CMainDialog : public QDialog, private BatchObserver {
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
    // IDS_ABOUT_MENU (empty: no item), and sync, what makes the WAVs durable before the
    // removals (tests pass a slow disk; nullptr: fsync).
    CMainDialog(UserInterface &ui, const QString &programFile, QWidget *parent,
                const QString &aboutMenuText, BatchConverter::SyncFunction sync = nullptr);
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
    bool isConverting() const { return converter.isRunning(); }

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void reject() override;

private:
    class Command;

    // What the running batch reports: the bar's range and steps, and "ERREUR MPC".
    void batchStarted(int count) override;
    void startFailed(const SourceReport &source) override;
    void sourceDone(int done) override;
    void setRange(int maximum);
    void setValue(int value);
    // True while decoders run: the window's commands do nothing then.
    void setBusy(bool busy);
    // The boxes after a run that was not stopped: summary, failures, question, removal.
    void showRunResults(const BatchReport &report);
    // A box of the run, or nothing (No) once the window is to close.
    MessageAnswer showRunBox(const QString &text, const QString &caption, MessageIcon icon,
                             MessageButtons buttons, const QString &details = QString());
    void layoutControls();
    void addAboutMenuItem();
    // A close request during a command: stop its run if one goes on; the window closes once
    // the command has unwound.
    bool stopRunForClose();

    UserInterface &ui;
    SettingsFile settings;
    BatchConverter converter;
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
    bool closeRequested = false;
    // One of the window's commands runs (Convert from the chooser to its last box, Settings,
    // About): no other starts meanwhile.
    bool commandRunning = false;
};
