// Drives the installed program as a user would, from inside it (loaded with LD_PRELOAD):
// presses "MPC -> WAV", types the folder $QUENDRO_DRIVE_FOLDER into the folder chooser and
// chooses it, writes every box's caption and text to $QUENDRO_DRIVE_LOG, presses OK, answers
// the delete question with $QUENDRO_DRIVE_ANSWER (yes or no) and closes the window once the
// run has ended. It acts on the program's own widgets, the way Qt's events reach them, so it
// needs no display server and no timing: each step waits for the widget it acts on.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

class Driver : public QObject {
public:
    Driver()
        : folder(qEnvironmentVariable("QUENDRO_DRIVE_FOLDER")),
          answerYes(qEnvironmentVariable("QUENDRO_DRIVE_ANSWER") == QLatin1String("yes")),
          log(qEnvironmentVariable("QUENDRO_DRIVE_LOG"))
    {
        if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "boxdriver: cannot write the log\n");
            std::_Exit(3);
        }
        connect(&poll, &QTimer::timeout, this, &Driver::step);
        poll.start(20);
        // A bound on a run that hangs, so that the test fails instead of waiting forever.
        QTimer::singleShot(300000, this, [this] { finish("timeout: the run did not end", 4); });
    }

private:
    void note(const QString &line)
    {
        log.write(line.toUtf8() + '\n');
        log.flush();
    }
    void finish(const QString &why, int status)
    {
        note(why);
        std::_Exit(status);
    }

    // Each action is queued, so that the box or chooser it opens runs its own event loop
    // outside this step.
    void step()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == handled || (main && modal == main))
            return;
        if (!main && modal->objectName() == QLatin1String("IDD_MAIN")) {
            main = qobject_cast<QDialog *>(modal);
            auto *convert = main->findChild<QPushButton *>(QStringLiteral("IDC_CONVERT"));
            if (!convert)
                finish("no MPC -> WAV button", 5);
            connect(main, SIGNAL(runEnded()), this, SLOT(deleteLater()));
            connect(this, &QObject::destroyed, main.data(), &QDialog::reject);
            note(QStringLiteral("press: ") + convert->text());
            QTimer::singleShot(0, convert, &QPushButton::click);
            return;
        }
        handled = modal;
        if (auto *chooser = qobject_cast<QFileDialog *>(modal)) {
            auto *name = chooser->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            auto *buttons = chooser->findChild<QDialogButtonBox *>();
            QAbstractButton *choose = nullptr;
            for (QAbstractButton *b : buttons ? buttons->buttons() : QList<QAbstractButton *>())
                if (buttons->buttonRole(b) == QDialogButtonBox::AcceptRole)
                    choose = b;
            if (!name || !choose)
                finish("the folder chooser has no name field or no button to choose", 5);
            note(QStringLiteral("choose: ") + chooser->windowTitle());
            name->setText(folder);
            QTimer::singleShot(0, choose, &QAbstractButton::click);
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            note(QStringLiteral("box: ") + box->windowTitle() + QStringLiteral(": ") + box->text());
            QAbstractButton *button = box->button(QMessageBox::Ok);
            if (box->button(QMessageBox::Yes))
                button = box->button(answerYes ? QMessageBox::Yes : QMessageBox::No);
            if (!button)
                finish("a box without OK or Yes and No", 5);
            QTimer::singleShot(0, button, &QAbstractButton::click);
        } else {
            finish(QStringLiteral("an unexpected window: ") + modal->windowTitle(), 5);
        }
    }

    QString folder;
    bool answerYes;
    QFile log;
    QTimer poll;
    QPointer<QDialog> main;
    QPointer<QWidget> handled;
};

void startDriver()
{
    // Started once the application's event loop runs.
    QTimer::singleShot(0, qApp, [] { new Driver; });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startDriver)
