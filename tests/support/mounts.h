#pragma once

// Real file-system conditions for tests: a small tmpfs (a disk that fills up) and a folder
// made read-only. Root ignores permission bits, so as root a folder is made read-only by
// a read-only bind mount; otherwise by its permission bits. Each helper returns an empty
// text on success, or why it could not be done (for QSKIP).

#include <QByteArray>
#include <QList>
#include <QString>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Fixtures {

bool isRoot();

// Undoes what it set up when it goes out of scope: declare it after the QTemporaryDir
// that holds the folder, so that it is undone before the folder is removed.
class FolderCondition {
public:
    FolderCondition() = default;
    FolderCondition(const FolderCondition &) = delete;
    FolderCondition &operator=(const FolderCondition &) = delete;
    ~FolderCondition() { undo(); }

    // Mounts a tmpfs of size (as mount(8) takes it, e.g. "300k") on folder.
    QString mountTmpfs(const QByteArray &folder, const QByteArray &size);

    // Lays an overlay on folder whose lower layer is folder as it is now and whose upper
    // layer is a tmpfs mounted on upper (an empty folder): what a live session's squashfs
    // and tmpfs give. What the run writes goes to the tmpfs; what it removes stays below.
    QString mountOverlay(const QByteArray &folder, const QByteArray &upper)
    {
        if (!isRoot())
            return QStringLiteral("mounting an overlay needs root");
        if (const QString why = mountTmpfs(upper, "64m"); !why.isEmpty())
            return why;
        if (::mkdir((upper + "/up").constData(), 0755) != 0 ||
            ::mkdir((upper + "/work").constData(), 0755) != 0)
            return QStringLiteral("cannot make the overlay's layers: %1").arg(reason());
        const QByteArray options =
            "lowerdir=" + folder + ",upperdir=" + upper + "/up,workdir=" + upper + "/work";
        if (::mount("overlay", folder.constData(), "overlay", 0, options.constData()) != 0)
            return QStringLiteral("cannot mount an overlay here: %1").arg(reason());
        mounts.append(folder);
        return {};
    }

    // Binds the folder source at target (a folder too): the same file system, another mount.
    QString bindMount(const QByteArray &source, const QByteArray &target)
    {
        if (!isRoot())
            return QStringLiteral("a bind mount needs root");
        if (::mount(source.constData(), target.constData(), nullptr, MS_BIND, nullptr) != 0)
            return QStringLiteral("root, but bind mounts are not allowed here: %1").arg(reason());
        mounts.append(target);
        return {};
    }

    // Mounts an overlay of upper (with work beside it) over lower on merged: where lower
    // and upper lie on different file systems, merged's folders and its files report
    // different devices.
    QString mountOverlay(const QByteArray &lower, const QByteArray &upper, const QByteArray &work,
                         const QByteArray &merged)
    {
        if (!isRoot())
            return QStringLiteral("mounting an overlay needs root");
        const QByteArray options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
        if (::mount("overlay", merged.constData(), "overlay", 0, options.constData()) != 0)
            return QStringLiteral("cannot mount an overlay here: %1").arg(reason());
        mounts.append(merged);
        return {};
    }

    // A memory card as Linux often mounts one: a new FAT (fusefat) or exFAT (exfat-fuse,
    // which takes only a block device: a loop device, so root) image of 64 MB at image,
    // mounted through FUSE on folder (empty).
    enum class CardFormat : quint8 { Fat, Exfat };
    QString mountCardImage(CardFormat format, const QByteArray &image, const QByteArray &folder);

    // Makes folder read-only: a read-only bind mount as root, the permission bits otherwise.
    QString makeReadOnly(const QByteArray &folder);

    // Makes file impossible to remove while it stays the same file: as root a bind mount
    // of the file on itself (removing a mount point fails with EBUSY), otherwise its
    // folder's permission bits (EACCES). What a removal of it then fails with:
    static int unremovableError() { return isRoot() ? EBUSY : EACCES; }
    QString makeUnremovable(const QByteArray &file);

    void undo();

private:
    static QString reason();

    QList<QByteArray> mounts;
    QList<QByteArray> chmodded;
    QList<QByteArray> fuseMounts; // as a user: undone by fusermount
    QList<QByteArray> loopDevices;
};

} // namespace Fixtures
