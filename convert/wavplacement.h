#pragma once

#include "convert/batchreport.h"
#include "core/filedescriptor.h"

#include <QByteArray>
#include <QList>

#include <sys/stat.h>

struct DecoderOutcome;
class PrivateFolder;
class WavFlusher;
class WriteWatch;

// Where a run places its WAVs: the chosen folder, the private folder the decoder writes in,
// what makes a placed WAV durable, and what sees writes to the files once they are checked.
struct PlacementPlace {
    int folderFd = -1;
    const PrivateFolder *privateFolder = nullptr;
    WavFlusher *flusher = nullptr;
    WriteWatch *watch = nullptr;
};

// One source on its way to a WAV: checked before its decoder starts, and once the decoder
// has ended, its output checked and renamed onto the WAV name. The decoder writes to a name
// of its own in the private folder, so that the next source can be decoding while this one
// is placed.
class WavPlacement {
public:
    // Checks name in place.folderFd before its decoder starts. When it may not be decoded,
    // failed() is true and report() says why.
    WavPlacement(const PlacementPlace &place, const QByteArray &name, QByteArray outputName);
    WavPlacement(WavPlacement &&) = default;
    WavPlacement &operator=(WavPlacement &&) = default;

    bool failed() const { return hasFailed; }
    // The source, open: what the decoder is to read.
    int sourceFd() const { return source.get(); }
    const QByteArray &outputName() const { return output; }

    // After the decoder ended with outcome: the output is checked and put in place, or
    // removed. earlier: this run's sources so far, and later: the one decoding now (or
    // null), whose stamps our rename may move.
    void finish(const DecoderOutcome &outcome, QList<SourceReport> &earlier, WavPlacement *later);
    // Our rename replaced a name of a file with other names, which was was and is now now:
    // if the source is that file, as it was right before, it is compared with now from here.
    void followOurRename(const FileIdentity &was, const FileIdentity &now);
    // The decoder could not run (not started, or the run was stopped).
    void fail(SourceOutcome outcome, int code = 0);
    // Right after the decoder exited: whether its file system had no room left then (the
    // output of the source before may be removed while the next one decodes, and give the
    // room back).
    void noteRoomAtExit();
    // Removes the output, unless it took the WAV's name. Kept until the next source's
    // decoder has ended, so that a full disk stays full for it, as it was.
    void removeOutput();

    const SourceReport &report() const { return result; }

private:
    void check();
    bool checkOutput(int wav);
    bool rename(QList<SourceReport> &earlier, WavPlacement *later);
    bool writtenSinceChecked();
    void stamp(int wav);

    PlacementPlace place;
    SourceReport result;
    QByteArray wavName;
    QByteArray output;
    FileDescriptor source;
    FileIdentity before; // the source as it was opened (followed through our renames)
    int sourceWatch = -1;
    int wavWatch = -1;
    struct stat old { }; // what stood at the WAV name at the start
    int fullAtExit = 0; // ENOSPC when the disk was full as the decoder exited
    bool olderWav = false; // a regular file stood there
    bool hasFailed = false;
};
