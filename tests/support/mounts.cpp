/*
 * Puts folders and files into real mount and permission states, and takes them back. Each step
 * that succeeds is recorded in a list at once, so undo can clean up even when a later step of the
 * same helper fails. Root works through mounts; other users get permission bits or a FUSE mount.
 * Failures come back as text, built from errno where a system call failed.
 */
#include "support/mounts.h"

#include "support/fixtures.h"
#include "support/processes.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace Fixtures {

bool isRoot()
{
    return ::geteuid() == 0;
}

QString FolderCondition::mountTmpfs(const QByteArray &folder, const QByteArray &size)
{
    if (!isRoot())
        return QStringLiteral("mounting a small tmpfs needs root");
    // Without a mode, the root of a tmpfs is writable by everyone.
    const QByteArray options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", folder.constData(), "tmpfs", 0, options.constData()) != 0)
        return QStringLiteral("cannot mount a tmpfs here: %1").arg(reason());
    mounts.append(folder);
    return {};
}

QString FolderCondition::makeReadOnly(const QByteArray &folder)
{
    // Without write permission on the folder, entries can't be created or removed, but files
    // already in it can still be written. The read-only mount used for root stops that too.
    if (!isRoot()) {
        if (::chmod(folder.constData(), 0555) != 0)
            return QStringLiteral("cannot chmod the folder: %1").arg(reason());
        chmodded.append(folder);
        return {};
    }
    if (::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0)
        return QStringLiteral("root, but bind mounts are not allowed here: %1").arg(reason());
    // Recorded before the remount, so that undo also detaches a bind mount that could not be made
    // read-only.
    mounts.append(folder);
    // A second call is needed because the kernel ignores MS_RDONLY while it creates a bind mount.
    if (::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
        0)
        return QStringLiteral("root, but cannot remount read-only: %1").arg(reason());
    return {};
}

QString FolderCondition::makeUnremovable(const QByteArray &file)
{
    if (!isRoot()) {
        // Removing a file needs write permission on its folder, not on the file. "/tmp/a/f" gives
        // "/tmp/a", and "/f" gives an empty text, which stands for the root folder.
        const QByteArray folder = file.left(file.lastIndexOf('/'));
        return makeReadOnly(folder.isEmpty() ? QByteArray("/") : folder);
    }
    if (::mount(file.constData(), file.constData(), nullptr, MS_BIND, nullptr) != 0)
        return QStringLiteral("root, but bind mounts are not allowed here: %1").arg(reason());
    mounts.append(file);
    return {};
}

QString FolderCondition::mountCardImage(CardFormat format, const QByteArray &image,
                                        const QByteArray &folder)
{
    const bool fat = format == CardFormat::Fat;
    // With folders given, findExecutable searches only those and not PATH, which for ordinary
    // users often lacks the sbin folders.
    const QString daemon = QStandardPaths::findExecutable(
        fat ? QStringLiteral("fusefat") : QStringLiteral("mount.exfat-fuse"),
        {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    const QString maker = QStandardPaths::findExecutable(
        fat ? QStringLiteral("mkfs.fat") : QStringLiteral("mkfs.exfat"),
        {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    if (daemon.isEmpty() || maker.isEmpty())
        return fat ? QStringLiteral("fusefat or mkfs.fat missing (packages fusefat, dosfstools)")
                   : QStringLiteral("exfat-fuse or mkfs.exfat missing (packages exfat-fuse, "
                                    "exfatprogs)");
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return QStringLiteral("no access to /dev/fuse");
    if (!fat && !isRoot())
        return QStringLiteral("exfat-fuse mounts only a block device: a loop device needs root");
    // Emptied first so that nothing of an earlier image remains, then extended to 64 << 20 =
    // 67108864 bytes as a hole, which the maker formats.
    if (!writeFile(image, QByteArray()) || ::truncate(image.constData(), 64 << 20) != 0 ||
        !runQuietly(maker, {QFile::decodeName(image)}))
        return QStringLiteral("cannot make the image");
    QByteArray device = image;
    if (!fat) {
        QProcess losetup;
        losetup.start(QStringLiteral("losetup"),
                      {QStringLiteral("-f"), QStringLiteral("--show"), QFile::decodeName(image)});
        if (!losetup.waitForFinished(30000) || losetup.exitCode() != 0)
            return QStringLiteral("no loop device for the image");
        // losetup prints the device it chose followed by a line break, which trimmed removes. The
        // device is recorded before the mount is tried, so undo detaches it either way.
        device = losetup.readAllStandardOutput().trimmed();
        loopDevices.append(device);
    }
    const QStringList args = fat
        ? QStringList {QStringLiteral("-o"), QStringLiteral("rw+"), QFile::decodeName(image),
                       QFile::decodeName(folder)}
        : QStringList {QFile::decodeName(device), QFile::decodeName(folder)};
    // The tool's exit code alone does not settle it: the folder must also appear in the mount
    // table within ten seconds. The spaces around it keep "/tmp/a" from matching "/tmp/ab".
    if (!runQuietly(daemon, args) ||
        !waitUntil([&] { return readFile("/proc/self/mounts").contains(' ' + folder + ' '); },
                   10000))
        return QStringLiteral("%1 could not mount the image").arg(daemon);
    (isRoot() ? mounts : fuseMounts).append(folder);
    return {};
}

// Takes each list from its end, so a mount made on top of another goes first. Loop devices come
// last, since a mounted image still uses them. The lists end up empty, so a second call, such as
// the destructor's after an explicit undo, does nothing.
void FolderCondition::undo()
{
    while (!fuseMounts.isEmpty())
        runQuietly(
            QStringLiteral("fusermount"),
            {QStringLiteral("-u"), QStringLiteral("-z"), QFile::decodeName(fuseMounts.takeLast())});
    // MNT_DETACH takes the mount out of the tree at once, even while files in it are open.
    while (!mounts.isEmpty())
        ::umount2(mounts.takeLast().constData(), MNT_DETACH);
    while (!chmodded.isEmpty())
        ::chmod(chmodded.takeLast().constData(), 0755);
    // Detached once the daemon lets the image go.
    while (!loopDevices.isEmpty())
        runQuietly(QStringLiteral("losetup"),
                   {QStringLiteral("-d"), QFile::decodeName(loopDevices.takeLast())});
}

// Reads errno, so it must be called right after the failed call, before anything else can change
// it.
QString FolderCondition::reason()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace Fixtures
