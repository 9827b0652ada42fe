#include "app/cmaindialog.h"

#include "app/caboutbox.h"
#include "app/dialogunits.h"
#include "convert/startfolder.h"
#include "core/userinterface.h"
#include "settings/decodersetup.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>

namespace {

QString runningProgram()
{
    return QCoreApplication::applicationFilePath();
}

const QString kCancelled = QStringLiteral("NOTHING");

// How long one file call may take while the chooser's start folder is looked at: a share
// that stopped answering costs the window this once, and nothing after (chooserStartFolder).
constexpr std::chrono::milliseconds kStartFolderWait {500};

} // namespace

CMainDialog::CMainDialog(UserInterface &ui, const QString &programFile, QWidget *parent)
    : CMainDialog(ui, programFile, parent, CAboutBox::menuText())
{
}

CMainDialog::CMainDialog(UserInterface &ui, const QString &programFile, QWidget *parent,
                         const QString &aboutMenuText, SyncFunction sync)
    : QDialog(parent), ui(ui), settings(programFile.isEmpty() ? runningProgram() : programFile),
      job(sync),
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
        // No default button: Return presses the button that has the focus, whichever it is.
        button->setAutoDefault(true);
        return button;
    };
    convertButton = makeButton(QStringLiteral("MPC -> WAV"), "IDC_CONVERT", IDC_CONVERT);
    aboutButton = makeButton(QStringLiteral("About"), "IDC_ABOUT", IDC_ABOUT);
    settingsButton = makeButton(QStringLiteral("Settings"), "IDC_SETTINGS", IDC_SETTINGS);
    setTabOrder(convertButton, aboutButton);
    setTabOrder(aboutButton, settingsButton);

    connect(convertButton, &QPushButton::clicked, this, &CMainDialog::OnConvertClicked);
    connect(&job, &BatchJob::started, this, &CMainDialog::setRange);
    connect(&job, &BatchJob::progress, this, &CMainDialog::setValue);
    connect(&job, &BatchJob::startFailed, this, &CMainDialog::startFailed);
    connect(&job, &BatchJob::finished, this, &CMainDialog::runFinished);
    connect(&job, &BatchJob::removalFinished, this, &CMainDialog::removalFinished);
    connect(aboutButton, &QPushButton::clicked, this, &CMainDialog::OnAboutClicked);
    connect(settingsButton, &QPushButton::clicked, this, &CMainDialog::OnSettingsClicked);

    layoutControls();
}

CMainDialog::~CMainDialog() = default;

void CMainDialog::layoutControls()
{
    const auto place = [this](QWidget *w, int x, int y, int width, int height) {
        const QPoint topLeft = dialogUnitsToPixels(font(), x, y);
        const QPoint size = dialogUnitsToPixels(font(), width, height);
        w->setGeometry(topLeft.x(), topLeft.y(), size.x(), size.y());
    };
    place(progressBar, 7, 7, 158, 14);
    place(convertButton, 7, 26, 50, 14);
    place(settingsButton, 61, 26, 50, 14);
    place(aboutButton, 115, 26, 50, 14);
    const QPoint client = dialogUnitsToPixels(font(), 172, 47);
    setFixedSize(client.x(), client.y());
}

int CMainDialog::DoModal()
{
    closed = false;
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
    // One command at a time, a run's boxes and removals included, however the button is
    // reached (the accessibility bus presses it behind a modal box).
    if (isBusy())
        return;
    const QString errorCaption = QStringLiteral("Error");

    // A decoder, or a settings file, that does not answer cannot be run either.
    const QByteArray decoderPath = decoderToRun(settings);
    if (decoderPath == SettingsFile::kUnconfigured) {
        ui.showMessage(this, QStringLiteral("Check the .ini file."), errorCaption,
                       MessageIcon::Error, MessageButtons::Ok);
        return;
    }

    phase = Phase::Choosing;
    // Never the working folder, which is "/" for a program started from the menu.
    const QString start = chooserStartFolder(lastChosenFolder, QDir::homePath(), kStartFolderWait);
    const std::optional<QString> chosen =
        ui.chooseFolder(this, QStringLiteral("Choose a folder"), start);
    sourceFolder = chosen ? *chosen : kCancelled;
    if (sourceFolder == kCancelled || closed) {
        phase = Phase::Idle;
        return;
    }
    lastChosenFolder = sourceFolder;

    phase = Phase::Converting;
    setBusy(true);
    job.start(decoderPath, QFile::encodeName(sourceFolder));
}

void CMainDialog::runFinished(const Result<BatchReport> &report)
{
    setBusy(false);
    if (closed || (report.ok() && report->aborted)) {
        endRun();
        return;
    }
    phase = Phase::Asking;
    if (!report.ok()) {
        ui.showMessage(this,
                       QStringLiteral("Cannot read the folder \"%1\": %2.")
                           .arg(sourceFolder, report.status().text()),
                       QStringLiteral("Error"), MessageIcon::Error, MessageButtons::Ok);
        endRun();
        return;
    }
    showRunResults(*report);
}

void CMainDialog::showRunResults(const BatchReport &report)
{
    ui.showMessage(this, summaryText(report), QStringLiteral("Done"), MessageIcon::None,
                   MessageButtons::Ok);

    const MessageText failures = failureText(report);
    if (!failures.isEmpty())
        ui.showMessage(this, failures.text, QStringLiteral("Error"), MessageIcon::Error,
                       MessageButtons::Ok, failures.details);

    // Known before the question: Yes will remove nothing then.
    const MessageText unflushed = unflushedText(report);
    if (!unflushed.isEmpty())
        ui.showMessage(this, unflushed.text, QStringLiteral("Error"), MessageIcon::Error,
                       MessageButtons::Ok, unflushed.details);

    if (ui.showMessage(this,
                       QStringLiteral("Now the Wavefiles are extracted, Do you want to delete the "
                                      "MPC Files ? "),
                       QStringLiteral("Remove MPC Files."), MessageIcon::None,
                       MessageButtons::YesNo) != MessageAnswer::Yes ||
        closed) {
        endRun();
        return;
    }
    phase = Phase::Removing;
    job.startRemoval(report);
}

void CMainDialog::removalFinished(const RemovalReport &removal)
{
    if (closed) {
        endRun();
        return;
    }
    if (!removal.flushFailure.ok()) {
        ui.showMessage(this, flushErrorText(removal), QStringLiteral("Error"), MessageIcon::Error,
                       MessageButtons::Ok);
        endRun();
        return;
    }
    if (!removal.failure.ok())
        ui.showMessage(this, removalErrorText(QFile::encodeName(sourceFolder), removal),
                       applicationCaption(), MessageIcon::Error, MessageButtons::Ok);
    const MessageText kept = keptText(removal);
    if (!kept.isEmpty())
        ui.showMessage(this, kept.text, QStringLiteral("Remove MPC Files."),
                       MessageIcon::Exclamation, MessageButtons::Ok, kept.details);
    endRun();
}

void CMainDialog::endRun()
{
    phase = Phase::Idle;
    emit runEnded();
}

void CMainDialog::startFailed(const SourceReport &)
{
    if (!closed)
        ui.showMessage(this, QStringLiteral("ERREUR MPC"), applicationCaption(), MessageIcon::None,
                       MessageButtons::Ok);
    job.startFailureShown();
}

void CMainDialog::OnSettingsClicked()
{
    if (isBusy())
        return;
    const QScopedValueRollback command(otherCommand, true);
    changeDecoderPath(ui, this, settings);
}

void CMainDialog::OnAboutClicked()
{
    if (isBusy())
        return;
    const QScopedValueRollback command(otherCommand, true);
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
    // Not during a command: the buttons start nothing then, and neither does this way to
    // the box.
    if (!aboutMenu || aboutMenu->isEmpty() || isBusy()) {
        event->ignore();
        return;
    }
    event->accept();
    aboutMenu->popup(event->globalPos());
}

void CMainDialog::setRange(int maximum)
{
    // Every run starts from an empty bar. An empty folder still shows an empty bar rather
    // than Qt's "busy" animation for a 0 … 0 range.
    progressBar->setRange(0, qMax(maximum, 1));
    progressBar->setValue(0);
    progressBar->repaint();
}

void CMainDialog::setValue(int value)
{
    // Painting the bar costs about as much as starting a decoder, so a step is left to the
    // event loop, which paints it while the next decoder runs. A step still unpainted when
    // the next one comes (no decoder ran between them) is painted first, and the last step
    // at once, so that every file is still shown, the last one before the summary.
    if (progressBar->value() != paintedValue)
        progressBar->repaint();
    progressBar->setValue(value); // paints by itself when the bar grows by a whole chunk
    if (progressBar->value() == paintedValue)
        return;
    if (value >= progressBar->maximum())
        progressBar->repaint();
    else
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
    if (!busy && !closed)
        convertButton->setFocus();
}

void CMainDialog::done(int result)
{
    // However the window goes (the close box, Escape, a signal), a run goes with it: its
    // decoder is killed and nothing more is asked or removed.
    closed = true;
    job.kill();
    QDialog::done(result);
}

void CMainDialog::stopForExit()
{
    job.killAndWait();
}

QIcon CMainDialog::applicationIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48})
        icon.addFile(QStringLiteral(":/res/icons/quendro-%1.png").arg(size), QSize(size, size));
    return icon;
}
