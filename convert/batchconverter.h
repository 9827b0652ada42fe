#pragma once

#include "convert/decoderprocess.h"

#include <QByteArray>
#include <QList>
#include <QString>

class QWidget;
class SettingsFile;
class UserInterface;

// Where a run shows its progress (the main window's bar).
class ConversionProgress {
public:
    virtual ~ConversionProgress() = default;
    virtual void setRange(int maximum) = 0; // 0 … maximum, at 0
    virtual void setValue(int value) = 0;
    // True while decoders run: the window's commands do nothing then.
    virtual void setBusy(bool busy) = 0;
};

// The names in folder that end in ".mpc" in any letter case, as bytes, in the order the
// directory lists them. nullopt (and errno in *error) when the folder cannot be read.
std::optional<QList<QByteArray>> ListSources(const QByteArray &folder, int *error);

// The WAV path for a source name: the name less its last three bytes, then "wav".
QByteArray WavPathFor(const QByteArray &folder, const QByteArray &name);

// How one source fared.
struct SourceResult {
    enum Kind { Converted, NotStarted, ExitStatus, Signal, NoWav, CutShort, NameTaken };
    Kind kind = NotStarted;
    int code = 0;
    bool converted() const { return kind == Converted; }
    QString reason() const;
};

// The "MPC -> WAV" command: folder choice, one decoder run per source, the summary, and
// the removal of the sources that were converted.
class BatchConverter {
public:
    BatchConverter(UserInterface &ui, const SettingsFile &settings);

    // The whole command. sourceFolder is the main window's, kept between runs.
    void Run(QWidget *owner, QString &sourceFolder, ConversionProgress &progress);

    // Stops a run at once: kills the running decoder and removes its unfinished WAV; Run()
    // then returns without further boxes and removes no source.
    void Abort();
    bool isRunning() const { return running; }
    bool wasAborted() const { return aborted; }

private:
    SourceResult convertOne(const QByteArray &decoder, const QByteArray &folder,
                            const QByteArray &name, const QByteArray &wavPath);

    UserInterface &ui;
    const SettingsFile &settings;
    DecoderProcess process;
    bool running = false;
    bool aborted = false;
};
