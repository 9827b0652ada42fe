#pragma once

#include "core/userinterface.h"

#include <QList>
#include <QQueue>

#include <functional>

// A UserInterface that records every request and answers from queues filled by the test;
// hand it to whatever takes a UserInterface. An unexpected request (empty queue) is
// recorded and answered as a cancel or "No". Widget-free: owners are kept as the pointers
// they were, to compare with.
class ScriptedUserInterface final : public UserInterface {
public:
    enum class Kind { Message, Folder, File, Beep };
    struct Request {
        Kind kind;
        QWidget *owner = nullptr;
        bool hadOwner = false;
        QString text; // message text, chooser title or filter label
        QString caption; // message caption, or the file pattern
        MessageIcon icon = MessageIcon::None;
        MessageButtons buttons = MessageButtons::Ok;
        QString details;
        QString startFolder; // where a folder chooser opened
    };

    QList<Request> requests;
    QQueue<MessageAnswer> answers; // for Yes/No boxes; Ok boxes need none
    QQueue<std::optional<QString>> folders;
    QQueue<std::optional<QString>> files;
    int unexpected = 0;
    // Called while a box is "up", before it is answered: lets a test act at that moment.
    std::function<void(const Request &)> onMessage;
    // The same for a folder or file chooser.
    std::function<void(const Request &)> onChooser;

    // The message boxes among the requests, in order.
    QList<Request> messages() const;

    MessageAnswer showMessage(QWidget *owner, const QString &text, const QString &caption,
                              MessageIcon icon, MessageButtons buttons,
                              const QString &details) override;
    std::optional<QString> chooseFolder(QWidget *owner, const QString &title,
                                        const QString &startFolder) override;
    std::optional<QString> chooseFile(QWidget *owner, const QString &filterLabel,
                                      const QString &pattern) override;
    void beep() override;
};
