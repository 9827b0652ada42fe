/*
 * Shows the program's boxes and choosers as modal Qt dialogs, one local dialog per call, and
 * translates the outcome for the caller. The dialog methods finish their setup before exec(),
 * which runs a nested event loop, so timers and other events of the program are still handled
 * while the user decides.
 */
#include "app/qtuserinterface.h"

#include "app/boxsizing.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

MessageAnswer QtUserInterface::showMessage(QWidget *owner, const QString &text,
                                           const QString &caption, MessageIcon icon,
                                           MessageButtons buttons, const QString &details)
{
    FittedMessageBox box(owner);
    box.setWindowTitle(caption);
    box.setText(text);
    // Left to its automatic detection, Qt could take text with something like a tag in it for rich
    // text and swallow those characters.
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
    // The result matters only for YesNo: an Ok box answers Ok however it is closed.
    const int answer = box.exec();
    if (buttons == MessageButtons::Ok)
        return MessageAnswer::Ok;
    // Anything but Yes counts as No, Escape included.
    return answer == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
}

std::optional<QString> QtUserInterface::chooseFolder(QWidget *owner, const QString &title,
                                                     const QString &startFolder)
{
    QFileDialog dialog(owner, title, startFolder);
    // Directory mode makes the dialog return a folder; ShowDirsOnly just hides the files.
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    keepOnScreen(&dialog);
    // Cancelling and accepting with nothing selected look the same to the caller, and constFirst()
    // needs a list that is not empty.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QString> QtUserInterface::chooseFile(QWidget *owner, const QString &filterLabel,
                                                   const QString &pattern)
{
    QFileDialog dialog(owner);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Qt's name filters ignore letter case unless told otherwise: "mppdec.exe" would list
    // MPPDEC.EXE too. Set before the filter, whose patterns are made with the case rule.
    dialog.setFilter(dialog.filter() | QDir::CaseSensitive);
    dialog.setNameFilter(filterLabel);
    keepOnScreen(&dialog);
    // The label already carries the pattern in parentheses; make sure it is the only one.
    Q_ASSERT(filterLabel.contains(pattern));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return QFileInfo(dialog.selectedFiles().constFirst()).absoluteFilePath();
}

void QtUserInterface::beep()
{
    QApplication::beep();
}
