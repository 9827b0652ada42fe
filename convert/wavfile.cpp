#include "convert/wavfile.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

quint32 littleEndian32(const unsigned char *p)
{
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

bool readAt(int fd, off_t offset, unsigned char *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buffer + done, size - done, offset + off_t(done));
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// A chunk's tag: four printable ASCII characters ("LIST", "id3 ").
bool isChunkId(const unsigned char *p)
{
    return std::all_of(p, p + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

// Chunks walked before the file counts as damaged: a real WAV has a handful.
constexpr int kMaxChunks = 4096;

} // namespace

// The whole chunk walk in one function: the rule is easier to check read straight through.
WavState checkWav(int fd)
{
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return WavState::Missing;
    const off_t fileSize = info.st_size;
    // A decoder that passes 4 GiB writes sizes that wrap, and a player reads only what they
    // state: such a file is no whole WAV whatever its header says.
    if (fileSize > kWavSizeLimit)
        return WavState::TooLarge;
    unsigned char header[12];
    if (!readAt(fd, 0, header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0)
        return WavState::CutShort;
    // Walk the chunks to "data"; a whole file holds all the bytes it announces. A chunk of
    // odd size is followed by a pad byte its size does not count.
    off_t pos = 12;
    bool inData = false;
    for (int chunks = 0; chunks < kMaxChunks && !inData; ++chunks) {
        unsigned char chunk[8];
        if (pos + 8 > fileSize || !readAt(fd, pos, chunk, sizeof chunk))
            return WavState::CutShort;
        const off_t size = off_t(littleEndian32(chunk + 4));
        inData = std::memcmp(chunk, "data", 4) == 0;
        if (inData && pos + 8 + size > fileSize)
            return WavState::CutShort;
        pos += 8 + size + (size & 1);
    }
    if (!inData)
        return WavState::CutShort;
    // After the data only whole chunks may follow, the last one ending where the file does
    // (its pad byte may be missing): a header that announces less than the file holds
    // leaves samples no player reads.
    for (int chunks = 0; pos < fileSize; ++chunks) {
        unsigned char chunk[8];
        if (chunks == kMaxChunks || pos + 8 > fileSize)
            return WavState::Unannounced;
        if (!readAt(fd, pos, chunk, sizeof chunk))
            return WavState::CutShort;
        if (!isChunkId(chunk))
            return WavState::Unannounced;
        const off_t size = off_t(littleEndian32(chunk + 4));
        if (pos + 8 + size > fileSize)
            return WavState::CutShort;
        pos += 8 + size + (size & 1);
    }
    return WavState::Whole;
}
