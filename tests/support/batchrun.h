#pragma once

// The one batch fixture: a folder of real .mpc files, a program folder with the decoder
// configured, the engine, and what the run reported. Engine tests call run(); window tests
// hand ui and the program file to a CMainDialog and press its button.

#include "convert/batchconverter.h"
#include "support/fixtures.h"
#include "support/scripteduserinterface.h"

#include <QEventLoop>
#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <functional>
#include <stop_token>
#include <thread>

namespace Fixtures {

// Runs work (a call into the engine, which blocks while a decoder runs) on a thread of its
// own while this thread's event loop goes on, as the window's job does: timers of the test
// (a watchdog, a second window's close) still fire meanwhile.
template<typename Work> void runBeside(Work work)
{
    QEventLoop loop;
    std::thread worker([&] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
}

// Presses the window's "MPC -> WAV" and waits until the run has shown its last box.
template<typename Dialog> bool convertAndWait(Dialog &dialog)
{
    QSignalSpy ended(&dialog, &Dialog::runEnded);
    dialog.OnConvertClicked();
    return !dialog.isConverting() || ended.wait(240000);
}

// What the engine told as it went, in order: "started N", "start failed NAME", "done N".
class RecordedObserver final : public BatchObserver {
public:
    void batchStarted(int count) override
    {
        this->count = count;
        events.append("started " + QByteArray::number(count));
    }
    void startFailed(const SourceReport &source) override
    {
        events.append("start failed " + source.name);
    }
    void sourceDone(int done) override
    {
        this->done = done;
        events.append("done " + QByteArray::number(done));
        if (onDone)
            onDone(done);
    }
    // Called on the engine's thread as each source is done: its WAV placed and stamped.
    std::function<void(int)> onDone;
    int count = -1;
    int done = -1;
    QByteArrayList events;
};

struct BatchRun {
    ProgramFolder program;
    QTemporaryDir root;
    // The chosen folder: a folder of its own inside root, so that a test can mount on it.
    QByteArray folder;
    QByteArray decoder;
    QMap<QByteArray, QByteArray> originals; // source name -> its bytes
    BatchConverter converter;
    // What stops the run (and the removal after it) that run() makes: each run has its own.
    std::stop_source stop;
    RecordedObserver observer;
    ScriptedUserInterface ui; // for the window's tests
    BatchReport report;
    RemovalReport removal;

    explicit BatchRun(const QString &folderName = QStringLiteral("music"))
        : folder(QFile::encodeName(root.filePath(folderName)))
    {
        ::mkdir(folder.constData(), 0755);
        useDecoder(mpcdec());
    }
    ~BatchRun() { removeTree(folder); }

    QByteArray path(const QByteArray &name) const { return folder + '/' + name; }
    QByteArray wavOf(const QByteArray &name) const { return folder + '/' + wavNameFor(name); }
    QString folderPath() const { return QFile::decodeName(folder); }

    // The decoder for the engine and in the settings file, for the window.
    void useDecoder(const QString &path)
    {
        decoder = QFile::encodeName(path);
        program.configure(path);
    }
    // A fake decoder: a shell script in the program folder. "$1" and "$2" are the paths it
    // is given; $SRC is the source's own path (the run gives a path through /proc).
    void useScript(const QByteArray &body)
    {
        useDecoder(writeScript(program.dir.filePath(QStringLiteral("decoder")),
                               "SRC=$(readlink -- \"$1\" || printf %s \"$1\")\n" + body));
    }
    // A script that runs the real decoder; prelude runs before it, after afterwards.
    void useWrapper(const QByteArray &prelude, const QByteArray &after = QByteArray())
    {
        const QByteArray real = QFile::encodeName(mpcdec());
        useScript(prelude + "\n'" + real + "' \"$1\" \"$2\"\nrc=$?\n" + after + "\nexit $rc\n");
    }

    // A real .mpc file; each name gets its own tone so that WAVs cannot be mixed up.
    void addSource(const QByteArray &name, double seconds = 1.0)
    {
        addSourceBytes(name, makeMpc(seconds, 300.0 + 40.0 * originals.size()));
    }
    void addSourceBytes(const QByteArray &name, const QByteArray &bytes)
    {
        writeFile(path(name), bytes);
        originals.insert(name, bytes);
    }

    // The sources in the order the run will meet them.
    QList<QByteArray> listed() const
    {
        const FileDescriptor dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const Result<QList<QByteArray>> names = listSources(dir.get());
        return names.ok() ? *names : QList<QByteArray>();
    }

    // One run of the engine, then (removeAfter) the removal of the converted sources.
    const BatchReport &run(bool removeAfter = true)
    {
        stop = std::stop_source();
        Result<BatchReport> result = Status();
        runBeside([&] { result = converter.run(decoder, folder, observer, stop.get_token()); });
        report = result.ok() ? *result : BatchReport();
        removal = RemovalReport();
        if (removeAfter)
            runBeside([&] { removal = converter.removeConverted(report, stop.get_token()); });
        return report;
    }

    // "name: reason" for each source not converted, in list order.
    QStringList failures() const
    {
        QStringList out;
        for (const SourceReport &s : report.sources)
            if (!s.converted())
                out.append(displayName(s.name) + QStringLiteral(": ") + s.reason());
        return out;
    }

    // For the window: the folder to choose and the answer to the removal question.
    void script(MessageAnswer removal)
    {
        ui.folders.enqueue(folderPath());
        ui.answers.enqueue(removal);
    }
    QStringList texts() const
    {
        QStringList out;
        for (const auto &m : ui.messages())
            out.append(m.text);
        return out;
    }

    // Whether name's WAV is exactly what the decoder writes when run by hand.
    bool hasRightWav(const QByteArray &name) const
    {
        const QByteArray wav = readFile(wavOf(name));
        return !wav.isEmpty() && wav == decodeByHand(originals.value(name));
    }

    bool sourceKept(const QByteArray &name) const
    {
        return exists(path(name)) && readFile(path(name)) == originals.value(name);
    }
};

} // namespace Fixtures
