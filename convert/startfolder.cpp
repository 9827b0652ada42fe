#include "convert/startfolder.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The paths a probe is inside of now. A probe given up on stays inside its call until the
// share answers; a later probe takes such a path as not answering rather than joining it
// there. Never destroyed: a thread still stuck at exit uses it.
struct Inside {
    std::mutex mutex;
    QSet<QByteArray> paths;
};

Inside &inside()
{
    static auto *paths = new Inside;
    return *paths;
}

// The calls the probe on this thread has made so far, for the one waiting for it.
thread_local std::atomic<int> *callsMade = nullptr;

// Runs call for path, marked as being inside it; false, without a call, when a probe is
// inside it already.
template<typename Call> bool whileInside(const QByteArray &path, Call call)
{
    Inside &in = inside();
    {
        const std::lock_guard lock(in.mutex);
        if (in.paths.contains(path))
            return false;
        in.paths.insert(path);
    }
    const bool answered = call();
    if (callsMade)
        ++*callsMade;
    const std::lock_guard lock(in.mutex);
    in.paths.remove(path);
    return answered;
}

bool isFolder(const QByteArray &path)
{
    return whileInside(path, [&] {
        struct stat st { };
        return ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
    });
}

// Whether folder lists, and every entry of it, links followed, answers a stat (a link that
// leads nowhere answers too).
bool entriesAnswer(const QByteArray &folder)
{
    QByteArrayList names;
    const bool listed = whileInside(folder, [&] {
        DIR *dir = ::opendir(folder.constData());
        if (!dir)
            return false;
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                names.append(name);
        }
        ::closedir(dir);
        return true;
    });
    if (!listed)
        return false;
    const QByteArray prefix = folder.endsWith('/') ? folder : folder + '/';
    for (const QByteArray &name : std::as_const(names)) {
        if (!whileInside(prefix + name, [&] {
                struct stat st { };
                ::stat((prefix + name).constData(), &st);
                return true;
            }))
            return false;
    }
    return true;
}

bool opensWithoutWaiting(const QString &folder)
{
    const QByteArray path = QFile::encodeName(QDir::cleanPath(folder));
    if (!isFolder(path) || !entriesAnswer(path))
        return false;
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray parent = slash > 0 ? path.first(slash) : QByteArray("/");
    return parent == path || entriesAnswer(parent);
}

// opensWithoutWaiting(folder) on a thread of its own, given up on once one of its calls has
// not returned within wait (a busy disk makes the probe slow, not stuck).
bool answersWithin(const QString &folder, std::chrono::milliseconds wait)
{
    struct Answer {
        std::mutex mutex;
        std::condition_variable given;
        std::optional<bool> opens;
        std::atomic<int> calls = 0;
    };
    auto answer = std::make_shared<Answer>();
    std::thread probe([answer, folder] {
        callsMade = &answer->calls;
        const bool opens = opensWithoutWaiting(folder);
        const std::lock_guard lock(answer->mutex);
        answer->opens = opens;
        answer->given.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    for (int seen = -1; !answer->opens && answer->calls != seen;) {
        seen = answer->calls;
        answer->given.wait_for(lock, wait, [&] { return answer->opens.has_value(); });
    }
    const std::optional<bool> opens = answer->opens;
    lock.unlock();
    if (!opens) {
        probe.detach(); // inside a call that does not return; it ends with the program
        return false;
    }
    probe.join();
    return *opens;
}

} // namespace

QString chooserStartFolder(const QString &lastChosen, const QString &home,
                           std::chrono::milliseconds wait)
{
    QStringList candidates;
    if (!lastChosen.isEmpty())
        candidates.append(lastChosen);
    for (QString folder = QDir::cleanPath(home); !folder.isEmpty();) {
        candidates.append(folder);
        const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
        if (folder == QLatin1String("/") || slash < 0)
            break;
        folder = slash == 0 ? QStringLiteral("/") : folder.first(slash);
    }
    for (const QString &folder : std::as_const(candidates))
        if (answersWithin(folder, wait))
            return folder;
    return home;
}
