/*
 * Declares the Qt implementation of UserInterface, which has no data members, so nothing carries
 * over from one call to the next.
 */
#pragma once

#include "core/userinterface.h"

// The real user interface: modal QMessageBox and QFileDialog.
class QtUserInterface final : public UserInterface {
public:
    MessageAnswer showMessage(QWidget *owner, const QString &text, const QString &caption,
                              MessageIcon icon, MessageButtons buttons,
                              const QString &details) override;
    // An empty optional also stands for a dialog accepted with nothing selected.
    std::optional<QString> chooseFolder(QWidget *owner, const QString &title,
                                        const QString &startFolder) override;
    std::optional<QString> chooseFile(QWidget *owner, const QString &filterLabel,
                                      const QString &pattern) override;
    void beep() override;
};
