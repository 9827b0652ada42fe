#pragma once

#include <QByteArray>

#include <sys/types.h>

// What stands at a path, enough to tell afterwards whether a process wrote to it.
struct FileIdentity {
    bool exists = false;
    bool regular = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0;
    long long changedNs = 0;

    static FileIdentity of(const QByteArray &path);
    bool operator==(const FileIdentity &) const = default;
};

enum class WavState {
    Whole, // a RIFF/WAVE file whose data chunk holds every byte its header announces
    Missing, // nothing there, or not a regular file
    CutShort, // a file, but not a whole WAV
};

WavState checkWav(const QByteArray &path);
