/*
 * Hands out the UserInterface in use and implements it with modal Qt dialogs. instance() looks at
 * installedInterface at each call and falls back to a QtUserInterface of its own, so an install()
 * affects later calls, not references already taken. The dialog methods keep nothing between
 * calls: they block until the user is done and turn the outcome into a MessageAnswer or an
 * optional path.
 */
#include "app/userinterface.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace {
// Not owned: the object must stay alive until another pointer, or nullptr, is installed.
UserInterface *installedInterface = nullptr;
}

UserInterface &UserInterface::instance()
{
    static QtUserInterface real;
    return installedInterface ? *installedInterface : real;
}

void UserInterface::install(UserInterface *ui)
{
    installedInterface = ui;
}

QString UserInterface::applicationCaption()
{
    // Qt derives the application name from the executable's file name when none is set,
    // which is exactly the caption wanted here; we never set one.
    const QString name = QCoreApplication::applicationName();
    if (!name.isEmpty())
        return name;
    // Only the last suffix goes: "a.b.exe" gives "a.b".
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

MessageAnswer QtUserInterface::showMessage(QWidget *owner, const QString &text,
                                           const QString &caption, MessageIcon icon,
                                           MessageButtons buttons, const QString &details)
{
    QMessageBox box(owner);
    box.setWindowTitle(caption);
    box.setText(text);
    // Otherwise Qt would guess the format, and text that looks like HTML would be shown as markup.
    box.setTextFormat(Qt::PlainText);
    switch (icon) {
    case MessageIcon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case MessageIcon::Error:
        box.setIcon(QMessageBox::Critical);
        break;
    case MessageIcon::Exclamation:
        box.setIcon(QMessageBox::Warning);
        break;
    }
    if (buttons == MessageButtons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    if (!details.isEmpty())
        box.setDetailedText(details);
    const int answer = box.exec();
    if (buttons == MessageButtons::Ok)
        return MessageAnswer::Ok;
    // Escape on a Yes/No box ends as No.
    return answer == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
}

std::optional<QString> QtUserInterface::chooseFolder(QWidget *owner, const QString &title)
{
    const QString folder =
        QFileDialog::getExistingDirectory(owner, title, QString(), QFileDialog::ShowDirsOnly);
    // Qt returns an empty string for a cancelled choice.
    if (folder.isEmpty())
        return std::nullopt;
    return folder;
}

std::optional<QString> QtUserInterface::chooseFile(QWidget *owner, const QString &filterLabel,
                                                   const QString &pattern)
{
    QFileDialog dialog(owner);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(filterLabel);
    // The label already carries the pattern in parentheses; make sure it is the only one.
    Q_ASSERT(filterLabel.contains(pattern));
    // The second test keeps constFirst() off an empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return QFileInfo(dialog.selectedFiles().constFirst()).absoluteFilePath();
}

void QtUserInterface::beep()
{
    QApplication::beep();
}
