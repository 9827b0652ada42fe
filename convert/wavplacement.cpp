// Placing one WAV: what a run checks of a source before its decoder starts, and of the
// decoder's output after it ended, before the output takes the WAV's name. Everything goes
// through the folder's and the private folder's descriptors.
#include "convert/wavplacement.h"

#include "convert/decoderprocess.h"
#include "convert/privatefolder.h"
#include "convert/sourcelist.h"
#include "convert/wavfile.h"
#include "convert/wavflusher.h"
#include "convert/writewatch.h"
#include "core/fileidentity.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Whether the file that old describes still stands at name in dirFd, unwritten.
bool isStill(int dirFd, const QByteArray &name, const struct stat &old)
{
    const Result<FileIdentity> now = identityAt(dirFd, name, AT_SYMLINK_NOFOLLOW);
    const FileIdentity was = FileIdentity::of(old);
    return now.ok() && now->sameFile(was) && now->size == was.size &&
        now->modifiedNs == was.modifiedNs;
}

// ENOSPC when the file system of dirFd has no room left for us (so a WAV cut off there was
// most likely cut by the full disk), 0 otherwise.
int diskFullError(int dirFd)
{
    struct statvfs room;
    return ::fstatvfs(dirFd, &room) == 0 && room.f_bavail == 0 ? ENOSPC : 0;
}

} // namespace

WavPlacement::WavPlacement(const PlacementPlace &place, const QByteArray &name,
                           QByteArray outputName)
    : place(place), result(name, SourceOutcome::NotStarted), wavName(wavNameFor(name)),
      output(std::move(outputName))
{
    check();
}

void WavPlacement::check()
{
    const QByteArray &name = result.name;
    // What stands at the WAV name now is left alone unless a whole new WAV replaces it.
    const int dir = place.folderFd;
    const bool hadOld = ::fstatat(dir, wavName.constData(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    olderWav = hadOld && S_ISREG(old.st_mode);
    if (hadOld && S_ISDIR(old.st_mode))
        return fail(SourceOutcome::TakenByFolder);

    // Only a regular file goes to the decoder (a FIFO would block it for ever). Links are
    // followed: a link to a regular file is decoded, and the removal takes the link only.
    struct stat info;
    if (::fstatat(dir, name.constData(), &info, 0) != 0)
        return fail(SourceOutcome::Unreadable, errno);
    if (!S_ISREG(info.st_mode))
        return fail(SourceOutcome::NotRegular);
    source.reset(::openat(dir, name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source.isOpen())
        return fail(SourceOutcome::Unreadable, errno);
    // Watched before its identity is taken and before the decoder opens it: a write from
    // here on is seen, whatever the file's times do.
    if (place.watch)
        sourceWatch = place.watch->watch(source.get());
    const Result<FileIdentity> opened = identityOf(source.get());
    if (!opened.ok() || !opened->sameFile(FileIdentity::of(info)))
        return fail(SourceOutcome::Changed);
    before = *opened;
}

void WavPlacement::fail(SourceOutcome outcome, int code)
{
    result.outcome = outcome;
    result.code = code;
    // Said only while true: not once our rename replaced it, nor when another did.
    result.olderWavKept = olderWav && isStill(place.folderFd, wavName, old);
    hasFailed = true;
}

void WavPlacement::followOurRename(const FileIdentity &was, const FileIdentity &now)
{
    if (!hasFailed && source.isOpen() && before == was)
        before = now;
}

bool WavPlacement::writtenSinceChecked()
{
    if (!place.watch)
        return false;
    place.watch->update();
    return place.watch->seen(sourceWatch) == WriteWatch::Seen::Written;
}

void WavPlacement::noteRoomAtExit()
{
    fullAtExit = diskFullError(place.privateFolder->fd());
}

void WavPlacement::removeOutput()
{
    if (place.privateFolder && !result.converted())
        place.privateFolder->removeEntry(output.constData());
}

void WavPlacement::finish(const DecoderOutcome &outcome, QList<SourceReport> &earlier,
                          WavPlacement *later)
{
    if (outcome.kind == DecoderOutcome::NotStarted)
        return fail(SourceOutcome::NotStarted, outcome.code);
    // The file read must be unchanged, and still the one the name leads to.
    const Result<FileIdentity> after = identityOf(source.get());
    const Result<FileIdentity> named = identityAt(place.folderFd, result.name, 0);
    if (!after.ok() || *after != before || !named.ok() || *named != before || writtenSinceChecked())
        return fail(SourceOutcome::Changed);
    if (outcome.kind == DecoderOutcome::Signalled)
        return fail(SourceOutcome::Signal, outcome.code);
    if (outcome.code != 0)
        return fail(SourceOutcome::ExitStatus, outcome.code);

    const FileDescriptor wav(::openat(place.privateFolder->fd(), output.constData(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Watched before it is checked: what writes to it after the check, even once it has
    // its name, keeps its source.
    if (wav.isOpen() && place.watch)
        wavWatch = place.watch->watch(wav.get());
    if (!checkOutput(wav.get()) || !rename(earlier, later))
        return;
    stamp(wav.get());
}

bool WavPlacement::checkOutput(int wav)
{
    const int privateFd = place.privateFolder->fd();
    struct stat info;
    if (wav < 0 || ::fstat(wav, &info) != 0 || !S_ISREG(info.st_mode)) {
        fail(SourceOutcome::NoWav, fullAtExit ? fullAtExit : diskFullError(privateFd));
        return false;
    }
    // Another name of the output is another file: what it holds is not this decoding
    // alone, and it may be another source's WAV, or change through that name.
    if (info.st_nlink != 1) {
        fail(SourceOutcome::LinkedOutput);
        return false;
    }
    switch (checkWav(wav)) {
    case WavState::Whole:
        return true;
    case WavState::TooLarge:
        fail(SourceOutcome::TooLarge);
        return false;
    case WavState::Unannounced:
        fail(SourceOutcome::Unannounced);
        return false;
    case WavState::Missing:
    case WavState::CutShort:
        break;
    }
    fail(SourceOutcome::CutShort, fullAtExit ? fullAtExit : diskFullError(privateFd));
    return false;
}

bool WavPlacement::rename(QList<SourceReport> &earlier, WavPlacement *later)
{
    const int dir = place.folderFd;
    // A file with other names at the WAV name loses one by the rename, which moves its
    // change time: it is followed through the rename (see below).
    FileDescriptor replaced;
    struct stat replacedBefore;
    if (olderWav && old.st_nlink > 1) {
        replaced.reset(::openat(dir, wavName.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (replaced.isOpen() && ::fstat(replaced.get(), &replacedBefore) != 0)
            replaced.reset();
    }
    // The rename replaces whatever entry holds the name (a file, a link, a dangling link)
    // without following it; a folder there refuses it.
    if (::renameat(place.privateFolder->fd(), output.constData(), dir, wavName.constData()) != 0) {
        const int error = errno;
        if (error == EISDIR || error == ENOTEMPTY || error == EEXIST)
            fail(SourceOutcome::TakenByFolder);
        else
            fail(SourceOutcome::NotPlaced, error);
        return false;
    }
    // A source that is that file (b.wav a hard link of a.mpc, of b.mpc itself, or of c.mpc
    // decoding now) is compared from here with the file as our rename left it, if it
    // matched it right before: our own rename is no change of it, another's change still is.
    struct stat replacedAfter;
    if (replaced.isOpen() && ::fstat(replaced.get(), &replacedAfter) == 0) {
        const FileIdentity was = FileIdentity::of(replacedBefore);
        const FileIdentity now = FileIdentity::of(replacedAfter);
        for (SourceReport &done : earlier)
            if (done.converted() && done.source == FileStamp::of(was))
                done.source = FileStamp::of(now);
        followOurRename(was, now);
        if (later)
            later->followOurRename(was, now);
    }
    return true;
}

void WavPlacement::stamp(int wav)
{
    // The source as it was decoded, its change time included: our rename over a hard link
    // of it moved that time, and was followed above; a write with its size and times set
    // back (touch -r) moves it too.
    const Result<FileIdentity> placed = identityOf(source.get());
    const Result<FileIdentity> wavPlaced = identityOf(wav);
    if (!placed.ok() || !wavPlaced.ok() || *placed != before || writtenSinceChecked())
        return fail(SourceOutcome::Changed);
    // The WAV's own stamp, taken from its descriptor after the rename (which moves its
    // change time): on an overlay its device is its layer's, not the folder's. A write
    // between the rename and this stamp is seen by its watch, set before its check.
    result.outcome = SourceOutcome::Converted;
    result.source = FileStamp::of(*placed);
    result.wav = FileStamp::of(*wavPlaced);
    result.sourceWatch = sourceWatch;
    result.wavWatch = wavWatch;
    result.sourceTimesShowWrites = timesShowWrites(source.get());
    result.wavTimesShowWrites = timesShowWrites(wav);
    // Made durable now, beside the next source's decoding, so that little is left after Yes.
    if (place.flusher)
        place.flusher->add(wav, result.name);
}
