#include "convert/batchconverter.h"

#include "convert/wavfile.h"

#include <QSet>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace {

QByteArray joinPath(const QByteArray &folder, const QByteArray &name)
{
    return folder + '/' + name;
}

} // namespace

Result<QList<QByteArray>> listSources(const QByteArray &folder)
{
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return Status::lastError();
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(dir)) {
        const size_t length = std::strlen(entry->d_name);
        if (length >= 4 && qstrnicmp(entry->d_name + length - 4, ".mpc", 4) == 0)
            names.append(QByteArray(entry->d_name, qsizetype(length)));
    }
    ::closedir(dir);
    return names;
}

QByteArray wavPathFor(const QByteArray &folder, const QByteArray &name)
{
    return joinPath(folder, name.first(name.size() - 3) + "wav");
}

void BatchConverter::abort()
{
    if (!running)
        return;
    aborted = true;
    process.kill();
}

SourceReport BatchConverter::convertOne(const QByteArray &decoder, const QByteArray &name)
{
    const QByteArray wavPath = wavPathFor(folder, name);
    const FileIdentity before = FileIdentity::of(wavPath);
    const DecoderOutcome outcome = process.run(decoder, {joinPath(folder, name), wavPath});
    if (aborted) {
        // Only a file this decoder wrote is removed; a WAV it never touched stays.
        const FileIdentity after = FileIdentity::of(wavPath);
        if (after.regular && after != before)
            ::unlink(wavPath.constData());
        return {name, SourceOutcome::Signal, SIGKILL};
    }
    switch (outcome.kind) {
    case DecoderOutcome::NotStarted:
        return {name, SourceOutcome::NotStarted, outcome.code};
    case DecoderOutcome::Signalled:
        return {name, SourceOutcome::Signal, outcome.code};
    case DecoderOutcome::Exited:
        if (outcome.code != 0)
            return {name, SourceOutcome::ExitStatus, outcome.code};
        break;
    }
    const FileIdentity after = FileIdentity::of(wavPath);
    if (!after.exists || !after.regular || after == before)
        return {name, SourceOutcome::NoWav, 0};
    if (checkWav(wavPath) != WavState::Whole)
        return {name, SourceOutcome::CutShort, 0};
    return {name, SourceOutcome::Converted, 0};
}

Result<BatchReport> BatchConverter::run(const QByteArray &decoder, const QByteArray &chosenFolder,
                                        BatchObserver &observer)
{
    if (running)
        return Status::fromErrno(EBUSY);
    folder = chosenFolder;
    Result<QList<QByteArray>> listed = listSources(folder);
    if (!listed.ok())
        return listed.status();
    const QList<QByteArray> &names = *listed;
    const int count = int(names.size());

    running = true;
    aborted = false;
    observer.batchStarted(count);

    BatchReport report;
    report.sources.reserve(count);
    // The WAV names converted so far, as the part of the source name they share (the name
    // less "mpc"): views into names, so a large folder costs no copy of each name.
    QSet<QByteArrayView> written;
    for (int j = 0; j < count && !aborted; ++j) {
        const QByteArray &name = names[j];
        const QByteArrayView wavStem = QByteArrayView(name).first(name.size() - 3);
        SourceReport source;
        if (written.contains(wavStem)) {
            // Song.mpc and Song.MPC share Song.wav: decoding the second would overwrite the
            // first one's WAV after its source was already counted as converted.
            source = {name, SourceOutcome::NameTaken, 0};
        } else {
            source = convertOne(decoder, name);
            if (source.converted())
                written.insert(wavStem);
        }
        if (aborted)
            break;
        if (source.outcome == SourceOutcome::NotStarted)
            observer.startFailed(source);
        report.sources.append(source);
        observer.sourceDone(j + 1);
    }
    running = false;
    report.aborted = aborted;
    return report;
}

RemovalReport BatchConverter::removeConverted(const BatchReport &report)
{
    RemovalReport removal;
    if (report.aborted)
        return removal;
    for (const SourceReport &source : report.sources) {
        if (!source.converted())
            continue;
        if (::unlink(joinPath(folder, source.name).constData()) != 0) {
            removal.failedName = source.name;
            removal.failure = Status::lastError();
            return removal;
        }
        removal.removed.append(source.name);
    }
    return removal;
}
