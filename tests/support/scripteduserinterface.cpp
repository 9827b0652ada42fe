/*
 * Plays the user's part from prepared replies. A dialog call logs its request, runs the matching
 * hook if one is set, and only then looks at its queue, so a hook can still enqueue the reply to
 * the dialog that is up.
 */
#include "support/scripteduserinterface.h"

QList<ScriptedUserInterface::Request> ScriptedUserInterface::messages() const
{
    QList<Request> out;
    for (const Request &r : requests)
        if (r.kind == Kind::Message)
            out.append(r);
    return out;
}

MessageAnswer ScriptedUserInterface::showMessage(QWidget *owner, const QString &text,
                                                 const QString &caption, MessageIcon icon,
                                                 MessageButtons buttons, const QString &details)
{
    // The hook gets this local copy, so its reference stays valid even if it opens another box and
    // requests grows.
    Request r {Kind::Message, owner, owner != nullptr, text, caption, icon, buttons, details, {}};
    requests.append(r);
    if (onMessage)
        onMessage(r);
    // Leaves the queue alone: with one No queued, an Ok box followed by a Yes/No box gives Ok,
    // then that No.
    if (buttons == MessageButtons::Ok)
        return MessageAnswer::Ok;
    if (answers.isEmpty()) {
        ++unexpected;
        return MessageAnswer::No;
    }
    return answers.dequeue();
}

std::optional<QString> ScriptedUserInterface::chooseFolder(QWidget *owner, const QString &title,
                                                           const QString &startFolder)
{
    requests.append({Kind::Folder, owner, owner != nullptr, title, {}, {}, {}, {}, startFolder});
    if (onChooser)
        onChooser(requests.constLast());
    // A queued nullopt is a planned cancel and is not counted; only an empty queue raises
    // unexpected.
    if (folders.isEmpty()) {
        ++unexpected;
        return std::nullopt;
    }
    return folders.dequeue();
}

std::optional<QString> ScriptedUserInterface::chooseFile(QWidget *owner, const QString &filterLabel,
                                                         const QString &pattern)
{
    requests.append({Kind::File, owner, owner != nullptr, filterLabel, pattern, {}, {}, {}, {}});
    if (onChooser)
        onChooser(requests.constLast());
    if (files.isEmpty()) {
        ++unexpected;
        return std::nullopt;
    }
    return files.dequeue();
}

void ScriptedUserInterface::beep()
{
    requests.append({Kind::Beep, nullptr, false, {}, {}, {}, {}, {}, {}});
}
