// The watch on a run's files: inotify on each file's inode, reached through /proc/self/fd
// so that the watched inode is the one open here, never whatever a name leads to by then.
#include "convert/writewatch.h"

#include <QByteArray>

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011bab0;
constexpr long kFuseMagic = 0x65735546;

} // namespace

int WriteWatch::watch(int fd)
{
    if (!queue.isOpen() && !unavailable) {
        queue.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        unavailable = !queue.isOpen();
    }
    if (!queue.isOpen())
        return -1;
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
    const int number = ::inotify_add_watch(queue.get(), path.constData(), IN_MODIFY);
    // A watch on a file that has another name in this run is that file's watch: what it saw
    // of it stays.
    return number;
}

void WriteWatch::update()
{
    if (!queue.isOpen())
        return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(queue.get(), buffer, sizeof buffer);
        if (got <= 0)
            return; // EAGAIN: nothing more for now
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->mask & IN_Q_OVERFLOW)
                lost = true;
            else if (event->mask & IN_IGNORED)
                events.insert(event->wd, Seen::Unknown); // the file went, or its file system
            else if ((event->mask & IN_MODIFY) && events.value(event->wd) != Seen::Unknown)
                events.insert(event->wd, Seen::Written);
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
}

WriteWatch::Seen WriteWatch::seen(int watchNumber) const
{
    if (watchNumber < 0 || lost)
        return Seen::Unknown;
    return events.value(watchNumber, Seen::Nothing);
}

void WriteWatch::reset()
{
    queue.reset();
    events.clear();
    lost = false;
    unavailable = false;
}

bool timesShowWrites(int fd)
{
    struct statfs info;
    if (::fstatfs(fd, &info) != 0)
        return false;
    const long type = long(info.f_type);
    return type != kMsdosMagic && type != kExfatMagic && type != kFuseMagic;
}
