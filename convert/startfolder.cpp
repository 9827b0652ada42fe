/*
 * Builds a list of candidate folders and returns the first whose probe succeeds, or home if none
 * does. Each probe runs through BoundedCall::callWithin, so wait limits one candidate's whole
 * probe, not the search. Within a probe, file system calls go through inside() with the path they
 * touch, and the first failure ends it.
 */
#include "convert/startfolder.h"

#include "core/boundedcall.h"

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using BoundedCall::inside;

bool isFolder(const QByteArray &path)
{
    bool folder = false;
    // The order matters: folder is set by the lambda, so it is read only after inside() has
    // returned true.
    return inside(path,
                  [&] {
                      struct stat st { };
                      folder = ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
                  }) &&
        folder;
}

// Whether folder lists, and every entry of it, links followed, answers a stat (a link that
// leads nowhere answers too).
bool entriesAnswer(const QByteArray &folder)
{
    QByteArrayList names;
    bool listed = false;
    if (!inside(folder,
                [&] {
                    DIR *dir = ::opendir(folder.constData());
                    if (!dir)
                        return;
                    while (const dirent *entry = ::readdir(dir)) {
                        const QByteArray name(entry->d_name);
                        if (name != "." && name != "..")
                            names.append(name);
                    }
                    ::closedir(dir);
                    // Tells a folder that could not be opened from an empty one, which passes with
                    // no names.
                    listed = true;
                }) ||
        !listed)
        return false;
    const QByteArray prefix = folder.endsWith('/') ? folder : folder + '/';
    for (const QByteArray &name : std::as_const(names)) {
        if (!inside(prefix + name, [&] {
                struct stat st { };
                ::stat((prefix + name).constData(), &st);
            }))
            return false;
    }
    return true;
}

bool opensWithoutWaiting(const QString &folder)
{
    const QByteArray path = QFile::encodeName(QDir::cleanPath(folder));
    if (!isFolder(path) || !entriesAnswer(path))
        return false;
    // "/a/b" gives "/a" and "/a" gives "/"; the root is its own parent and is not listed twice.
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray parent = slash > 0 ? path.first(slash) : QByteArray("/");
    return parent == path || entriesAnswer(parent);
}

} // namespace

QString chooserStartFolder(const QString &lastChosen, const QString &home,
                           std::chrono::milliseconds wait)
{
    QStringList candidates;
    if (!lastChosen.isEmpty())
        candidates.append(lastChosen);
    // A home of "/a/b" adds "/a/b", "/a" and "/"; an empty one adds nothing.
    for (QString folder = QDir::cleanPath(home); !folder.isEmpty();) {
        candidates.append(folder);
        const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
        if (folder == QLatin1String("/") || slash < 0)
            break;
        folder = slash == 0 ? QStringLiteral("/") : folder.first(slash);
    }
    // folder is captured by copy because a probe given up after wait may still be using it; no
    // answer counts as false.
    for (const QString &folder : std::as_const(candidates))
        if (BoundedCall::callWithin<bool>(wait, [folder] {
                return opensWithoutWaiting(folder);
            }).value_or(false))
            return folder;
    return home;
}
