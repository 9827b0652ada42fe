#pragma once

#include "core/filedescriptor.h"
#include "core/status.h"

#include <QByteArray>

// A run's own folder inside the chosen one (".quendro-" and six letters or digits), where the
// decoder writes: made fresh and readable by us alone, locked while the run lasts (so that a
// run in another window does not take it for a leftover), and marked as ours before anything
// else is in it (so that a user's folder of a like name is never taken for one).
class PrivateFolder {
public:
    PrivateFolder() = default;
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;
    ~PrivateFolder() { remove(); }

    // Makes one in the folder open at folderFd, which must stay open while this one is.
    Status make(int folderFd);
    // Removes it with whatever the decoder left in it, following no link and entering no
    // other file system.
    void remove();
    // Removes name inside it, a file or a tree, in the same way.
    void removeEntry(const char *name) const;

    bool isOpen() const { return dir.isOpen(); }
    int fd() const { return dir.get(); }
    const QByteArray &name() const { return folderName; }

    // Removes, in the folder open at folderFd, the private folders that killed runs left,
    // whatever their decoder left in them: only marked folders of ours, in the same place
    // (not a file system mounted at such a name), that no running conversion holds.
    static void removeLeftovers(int folderFd);

private:
    int parentFd = -1; // not ours
    FileDescriptor dir;
    QByteArray folderName;
};
