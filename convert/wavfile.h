#pragma once

#include "core/fileidentity.h"

#include <QByteArray>

#include <sys/stat.h>
#include <sys/types.h>

enum class WavState {
    Whole, // a RIFF/WAVE file whose data chunk holds every byte its header announces, and
           // nothing follows it but whole chunks
    Missing, // nothing there, or not a regular file
    CutShort, // a file, but not a whole WAV: less than its header announces, or no WAV
    TooLarge, // more bytes than a WAV's 32-bit sizes can state (over 4 GiB)
    Unannounced, // bytes after the data that its header does not account for
};

// The most bytes a WAV can have: its RIFF size, 32 bits, counts all but the first eight.
constexpr off_t kWavSizeLimit = off_t(0xffffffffu) + 8;

// The state of the WAV open at fd (read with pread, so the offset is left alone).
WavState checkWav(int fd);
