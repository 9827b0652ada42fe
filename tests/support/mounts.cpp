#include "support/mounts.h"

namespace Fixtures {

bool isRoot()
{
    return ::geteuid() == 0;
}

QString FolderCondition::mountTmpfs(const QByteArray &folder, const QByteArray &size)
{
    if (!isRoot())
        return QStringLiteral("mounting a small tmpfs needs root");
    const QByteArray options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", folder.constData(), "tmpfs", 0, options.constData()) != 0)
        return QStringLiteral("cannot mount a tmpfs here: %1").arg(reason());
    mounts.append(folder);
    return {};
}

QString FolderCondition::makeReadOnly(const QByteArray &folder)
{
    if (!isRoot()) {
        if (::chmod(folder.constData(), 0555) != 0)
            return QStringLiteral("cannot chmod the folder: %1").arg(reason());
        chmodded.append(folder);
        return {};
    }
    if (::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) != 0)
        return QStringLiteral("root, but bind mounts are not allowed here: %1").arg(reason());
    mounts.append(folder);
    if (::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
        0)
        return QStringLiteral("root, but cannot remount read-only: %1").arg(reason());
    return {};
}

QString FolderCondition::makeUnremovable(const QByteArray &file)
{
    if (!isRoot()) {
        const QByteArray folder = file.left(file.lastIndexOf('/'));
        return makeReadOnly(folder.isEmpty() ? QByteArray("/") : folder);
    }
    if (::mount(file.constData(), file.constData(), nullptr, MS_BIND, nullptr) != 0)
        return QStringLiteral("root, but bind mounts are not allowed here: %1").arg(reason());
    mounts.append(file);
    return {};
}

void FolderCondition::undo()
{
    while (!mounts.isEmpty())
        ::umount2(mounts.takeLast().constData(), MNT_DETACH);
    while (!chmodded.isEmpty())
        ::chmod(chmodded.takeLast().constData(), 0755);
}

QString FolderCondition::reason()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace Fixtures
