#include "app/cmaindialog.h"

#include "app/caboutbox.h"
#include "app/dialogunits.h"
#include "core/userinterface.h"
#include "settings/decodersetup.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>

namespace {

QString runningProgram()
{
    return QCoreApplication::applicationFilePath();
}

const QString kCancelled = QStringLiteral("NOTHING");

// Where the folder chooser opens: the folder last chosen while it exists, else the home
// folder; never the working folder, which is "/" for a program started from the menu.
QString startFolderFor(const QString &lastChosen)
{
    if (!lastChosen.isEmpty() && QFileInfo(lastChosen).isDir())
        return lastChosen;
    return QDir::homePath();
}

} // namespace

// One of the window's commands, for as long as it lives. Its boxes, the decoder's wait and
// the flush before the removals all run event loops, and a press can reach the window in
// them (modality does not stop the accessibility bus): while a command runs no other
// starts, and a close asked for meanwhile is carried out once it has unwound.
class CMainDialog::Command {
public:
    explicit Command(CMainDialog &window) : window(window) { window.commandRunning = true; }
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;
    ~Command()
    {
        window.commandRunning = false;
        if (window.closeRequested) {
            window.closeRequested = false;
            window.QDialog::reject();
        }
    }

private:
    CMainDialog &window;
};

CMainDialog::CMainDialog(UserInterface &ui, const QString &programFile, QWidget *parent)
    : CMainDialog(ui, programFile, parent, CAboutBox::menuText())
{
}

CMainDialog::CMainDialog(UserInterface &ui, const QString &programFile, QWidget *parent,
                         const QString &aboutMenuText, BatchConverter::SyncFunction sync)
    : QDialog(parent), ui(ui), settings(programFile.isEmpty() ? runningProgram() : programFile),
      converter(sync),
      // The application object has loaded the icon already; decoding it again costs start-up time.
      appIcon(QApplication::windowIcon().isNull() ? applicationIcon() : QApplication::windowIcon()),
      aboutMenuText(aboutMenuText)
{
    // A normal top-level window (so the desktop lists it in its task list) with a title and
    // a close box, but no minimise or maximise box.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Quendro"));
    setObjectName(QStringLiteral("IDD_MAIN"));

    progressBar = new QProgressBar(this);
    progressBar->setObjectName(QStringLiteral("IDC_PROGRESS"));
    progressBar->setProperty("controlId", int(IDC_PROGRESS));
    progressBar->setTextVisible(false);
    progressBar->setFocusPolicy(Qt::NoFocus);
    progressBar->setRange(0, 1);
    progressBar->setValue(0);
    progressBar->setAccessibleName(QStringLiteral("Progress"));
    progressBar->installEventFilter(this);

    auto makeButton = [this](const QString &text, const char *name, ControlId id) {
        auto *button = new QPushButton(text, this);
        button->setObjectName(QLatin1String(name));
        button->setProperty("controlId", int(id));
        button->setAutoDefault(false);
        return button;
    };
    convertButton = makeButton(QStringLiteral("MPC -> WAV"), "IDC_CONVERT", IDC_CONVERT);
    aboutButton = makeButton(QStringLiteral("About"), "IDC_ABOUT", IDC_ABOUT);
    settingsButton = makeButton(QStringLiteral("Settings"), "IDC_SETTINGS", IDC_SETTINGS);
    convertButton->setDefault(true);
    setTabOrder(convertButton, aboutButton);
    setTabOrder(aboutButton, settingsButton);

    connect(convertButton, &QPushButton::clicked, this, &CMainDialog::OnConvertClicked);
    connect(aboutButton, &QPushButton::clicked, this, &CMainDialog::OnAboutClicked);
    connect(settingsButton, &QPushButton::clicked, this, &CMainDialog::OnSettingsClicked);

    layoutControls();
}

CMainDialog::~CMainDialog() = default;

void CMainDialog::layoutControls()
{
    const auto place = [this](QWidget *w, int x, int y, int width, int height) {
        const QPoint topLeft = DialogUnitsToPixels(font(), x, y);
        const QPoint size = DialogUnitsToPixels(font(), width, height);
        w->setGeometry(topLeft.x(), topLeft.y(), size.x(), size.y());
    };
    place(progressBar, 7, 7, 158, 14);
    place(convertButton, 7, 26, 50, 14);
    place(settingsButton, 61, 26, 50, 14);
    place(aboutButton, 115, 26, 50, 14);
    const QPoint client = DialogUnitsToPixels(font(), 172, 47);
    setFixedSize(client.x(), client.y());
}

int CMainDialog::DoModal()
{
    OnInitDialog();
    return exec();
}

bool CMainDialog::OnInitDialog()
{
    addAboutMenuItem();
    setWindowIcon(appIcon);
    ResolveDecoderAtStartup(ui, this, settings);
    convertButton->setFocus();
    return true;
}

void CMainDialog::OnConvertClicked()
{
    if (commandRunning)
        return;
    const Command command(*this);
    const QString errorCaption = QStringLiteral("Error");

    QByteArray decoderPath = settings.ReadDecoderPath();
    if (!SettingsFile::pathExists(decoderPath))
        decoderPath = SettingsFile::kUnconfigured.toByteArray();
    if (decoderPath == SettingsFile::kUnconfigured) {
        ui.showMessage(this, QStringLiteral("Check the .ini file."), errorCaption,
                       MessageIcon::Error, MessageButtons::Ok);
        return;
    }

    const std::optional<QString> chosen =
        ui.chooseFolder(this, QStringLiteral("Choose a folder"), startFolderFor(lastChosenFolder));
    sourceFolder = chosen ? *chosen : kCancelled;
    if (sourceFolder == kCancelled)
        return;
    lastChosenFolder = sourceFolder;

    const Result<BatchReport> report =
        converter.run(decoderPath, QFile::encodeName(sourceFolder), *this);
    setBusy(false);
    if (!report.ok()) {
        ui.showMessage(this,
                       QStringLiteral("Cannot read the folder \"%1\": %2.")
                           .arg(sourceFolder, report.status().text()),
                       errorCaption, MessageIcon::Error, MessageButtons::Ok);
        return;
    }
    if (!report->aborted) // not stopped by a close
        showRunResults(*report);
}

MessageAnswer CMainDialog::showRunBox(const QString &text, const QString &caption, MessageIcon icon,
                                      MessageButtons buttons, const QString &details)
{
    // No box over a window that is closing; an unasked question is a No.
    if (closeRequested)
        return MessageAnswer::No;
    return ui.showMessage(this, text, caption, icon, buttons, details);
}

void CMainDialog::showRunResults(const BatchReport &report)
{
    showRunBox(summaryText(report), QStringLiteral("Done"), MessageIcon::None, MessageButtons::Ok);

    const MessageText failures = failureText(report);
    if (!failures.isEmpty())
        showRunBox(failures.text, QStringLiteral("Error"), MessageIcon::Error, MessageButtons::Ok,
                   failures.details);

    if (showRunBox(QStringLiteral("Now the Wavefiles are extracted, Do you want to delete the "
                                  "MPC Files ? "),
                   QStringLiteral("Remove MPC Files."), MessageIcon::None,
                   MessageButtons::YesNo) != MessageAnswer::Yes ||
        closeRequested)
        return;

    // A close during the flush cannot stop it; the removals that Yes asked for still run.
    const RemovalReport removal = converter.removeConverted(report);
    if (!removal.flushFailure.ok()) {
        showRunBox(flushErrorText(removal), QStringLiteral("Error"), MessageIcon::Error,
                   MessageButtons::Ok);
        return;
    }
    if (!removal.failure.ok())
        showRunBox(removalErrorText(QFile::encodeName(sourceFolder), removal), applicationCaption(),
                   MessageIcon::Error, MessageButtons::Ok);
    const MessageText kept = keptText(removal);
    if (!kept.isEmpty())
        showRunBox(kept.text, QStringLiteral("Remove MPC Files."), MessageIcon::Exclamation,
                   MessageButtons::Ok, kept.details);
}

void CMainDialog::batchStarted(int count)
{
    setBusy(true);
    setRange(count);
}

void CMainDialog::startFailed(const SourceReport &)
{
    ui.showMessage(this, QStringLiteral("ERREUR MPC"), applicationCaption(), MessageIcon::None,
                   MessageButtons::Ok);
}

void CMainDialog::sourceDone(int done)
{
    setValue(done);
}

void CMainDialog::OnSettingsClicked()
{
    if (commandRunning)
        return;
    const Command command(*this);
    changeDecoderPath(ui, this, settings);
}

void CMainDialog::OnAboutClicked()
{
    if (commandRunning)
        return;
    const Command command(*this);
    CAboutBox box(ui, this);
    box.DoModal();
}

void CMainDialog::addAboutMenuItem()
{
    // A program cannot add to the window manager's window menu here, so the About item
    // lives in the window's own context menu instead.
    if (aboutMenu)
        return;
    aboutMenu = new QMenu(this);
    aboutMenu->setObjectName(QStringLiteral("windowMenu"));
    if (aboutMenuText.isEmpty())
        return;
    QAction *about = aboutMenu->addAction(aboutMenuText);
    about->setObjectName(QStringLiteral("ID_SYSMENU_ABOUT"));
    about->setData(int(ID_SYSMENU_ABOUT));
    connect(about, &QAction::triggered, this, &CMainDialog::OnAboutClicked);
}

void CMainDialog::contextMenuEvent(QContextMenuEvent *event)
{
    // Not while a command runs: the buttons start nothing then either.
    if (!aboutMenu || aboutMenu->isEmpty() || commandRunning) {
        event->ignore();
        return;
    }
    event->accept();
    aboutMenu->popup(event->globalPos());
}

void CMainDialog::setRange(int maximum)
{
    // Every run starts from an empty bar (Qt's bar paints its minimum at once). An empty folder
    // still shows an empty bar rather than Qt's "busy" animation for a 0 … 0 range.
    progressBar->setRange(0, qMax(maximum, 1));
    progressBar->setValue(0);
}

void CMainDialog::setValue(int value)
{
    // Painting the bar costs about as much as starting a decoder, so a step is left to the
    // event loop, which paints it while the next decoder runs. A step still unpainted when
    // the next one comes (no decoder ran between them) is painted first, so that every file
    // is still shown. Qt's bar paints at once by itself when it grows by a whole chunk and
    // when it reaches its maximum: the last step is painted before the summary.
    if (progressBar->value() != paintedValue)
        progressBar->repaint();
    progressBar->setValue(value);
    if (progressBar->value() != paintedValue)
        progressBar->update();
}

bool CMainDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == progressBar && event->type() == QEvent::Paint)
        paintedValue = progressBar->value();
    return QDialog::eventFilter(watched, event);
}

void CMainDialog::setBusy(bool busy)
{
    // The buttons do nothing while decoders run; the window still repaints and can close.
    for (QPushButton *b : {convertButton, settingsButton, aboutButton})
        b->setEnabled(!busy);
    if (!busy && !closeRequested)
        convertButton->setFocus();
}

bool CMainDialog::stopRunForClose()
{
    if (!commandRunning)
        return false;
    closeRequested = true;
    converter.abort(); // nothing when no decoder runs (a box or the flush)
    return true;
}

// Escape and the close box both come here: QDialog's close handling rejects the dialog, and
// keeps it open while it is still visible after that.
void CMainDialog::reject()
{
    if (stopRunForClose())
        return;
    QDialog::reject();
}

QIcon CMainDialog::applicationIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48})
        icon.addFile(QStringLiteral(":/res/icons/quendro-%1.png").arg(size), QSize(size, size));
    return icon;
}
