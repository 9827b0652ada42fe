/*
 * Starts, watches, signals and collects processes, taking care never to hit a stranger that was
 * given a reused pid. Started programs inherit a mark in their environment, by which isOurs knows
 * even distant descendants. Signals go through a pidfd that is opened before that check, so the
 * process checked and the process signalled cannot differ unnoticed. OwnedProcess keeps such a
 * descriptor for longer, and ProcessReaper uses it to kill what a test left running. The last
 * functions list this process's own open descriptors.
 */
#include "support/processes.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <utility>

extern char **environ;

namespace Fixtures {

namespace {

#ifndef P_PIDFD
// Lets waitid take a pidfd where the headers do not define the name yet.
constexpr idtype_t P_PIDFD = idtype_t(3);
#endif

// The kernel opens a pidfd close-on-exec, so programs started later do not inherit it.
int openPidFd(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

// Signal 0 delivers nothing and only tells whether the process can still be signalled.
bool sendThrough(int pidFd, int signal)
{
    return ::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0) == 0;
}

constexpr char kOwnersName[] = "QUENDRO_TEST_OWNERS";

// This process as no other process before or after it: its pid and its start time.
QByteArray selfMark()
{
    static const QByteArray mark = [] {
        const QByteArray text = readFile("/proc/self/stat");
        // The program name in parentheses may itself hold spaces and parentheses, so fields are
        // counted after the last one. Index 0 is then the state, the third field of the line, and
        // index 19 the 22nd, the start time. Pid 4242 started at tick 98765 gives "4242.98765".
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return QByteArray::number(::getpid()) + '.' + fields.value(19);
    }();
    return mark;
}

// Every process started from here carries our mark in its environment (beside the marks of
// the test processes that started us, when one did), set before any is started.
const bool marked = [] {
    // Appended rather than replaced, so an outer test process still recognises what we start:
    // "4100.500" becomes "4100.500:4242.98765".
    const QByteArray inherited = qgetenv(kOwnersName);
    return ::setenv(kOwnersName,
                    (inherited.isEmpty() ? selfMark() : inherited + ':' + selfMark()).constData(),
                    1) == 0;
}();

} // namespace

// Orphaned descendants are then handed to this process instead of init, so they can be collected
// here and count as its children.
bool becomeSubreaper()
{
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

// The program starts with default handling of every signal except those in ignored, and with none
// blocked, whatever this process has set. No PATH search is made, so argv[0] has to be a path.
// Returns -1 when it cannot be started.
pid_t startProgram(const QByteArrayList &argv, const QList<int> &ignored)
{
    QList<char *> args;
    for (const QByteArray &a : argv)
        args.append(const_cast<char *>(a.constData()));
    args.append(nullptr);
    sigset_t defaults, none;
    sigfillset(&defaults);
    sigemptyset(&none);
    QList<struct sigaction> previous(ignored.size());
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, while a handler does not. So the signals are
    // ignored here just for the spawn and left out of the set that is reset to default. Until they
    // are restored below, this process ignores them too.
    for (int i = 0; i < ignored.size(); ++i) {
        sigdelset(&defaults, ignored[i]);
        ::sigaction(ignored[i], &ignore, &previous[i]);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // The value of pid is unspecified after a failed spawn, so it is set back to -1.
    if (::posix_spawn(&pid, args[0], nullptr, &attributes, args.data(), environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    for (int i = 0; i < ignored.size(); ++i)
        ::sigaction(ignored[i], &previous[i], nullptr);
    return pid;
}

// Gives the raw waitpid status. A pid that is not our child, or was collected already, uses up the
// whole time and gives nothing.
std::optional<int> reapWithin(pid_t pid, int ms)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        if (clock.elapsed() > ms)
            return std::nullopt;
        QThread::msleep(5);
    }
}

// Collecting a child here drops its exit status, so a later reapWithin on the same pid finds none.
bool hasEnded(pid_t pid)
{
    ::waitpid(pid, nullptr, WNOHANG); // collects it if it is ours
    const QByteArray stat = readFile("/proc/" + QByteArray::number(pid) + "/stat");
    // No stat text can mean gone or merely unreadable; only ESRCH proves that the process is gone.
    if (stat.isEmpty())
        return ::kill(pid, 0) != 0 && errno == ESRCH;
    const qsizetype end = stat.lastIndexOf(')');
    // The state letter follows the last parenthesis and a space: "77 (a) b) Z 1" gives Z. A zombie
    // counts as ended, since its parent may be slow to collect it; text that cannot be parsed
    // counts as running.
    const char state = end >= 0 && end + 2 < stat.size() ? stat[end + 2] : '?';
    return state == 'Z' || state == 'X';
}

bool waitUntil(const std::function<bool()> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds succeeds even with ms at
    // 0.
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QThread::msleep(5);
    }
    return true;
}

bool endsWithin(pid_t pid, int ms)
{
    return waitUntil([pid] { return hasEnded(pid); }, ms);
}

// A direct child is known by its parent number. Anything deeper, or handed to another parent, is
// known by our mark in its environment.
bool isOurs(pid_t pid)
{
    if (pid <= 0)
        return false;
    ProcessStat stat;
    if (readStat(pid, &stat) && stat.parent == ::getpid())
        return true;
    // A process in the middle of an execve shows no environment until the new program's is
    // in place: an empty one is read again, for a moment, before it counts as not ours.
    const QByteArray environPath = "/proc/" + QByteArray::number(pid) + "/environ";
    QByteArray environment;
    // Up to 100 reads with 2 ms between them, so a process whose environment stays empty or
    // unreadable costs about 200 ms.
    for (int tries = 0; environment.isEmpty() && tries < 100; ++tries) {
        if (tries > 0)
            QThread::msleep(2);
        environment = readFile(environPath);
    }
    const QByteArray prefix = QByteArray(kOwnersName) + '=';
    for (const QByteArray &entry : environment.split('\0'))
        if (entry.startsWith(prefix))
            return entry.mid(prefix.size()).split(':').contains(selfMark());
    return false;
}

bool signalOurs(pid_t pid, int signal, const std::function<bool(pid_t)> &which)
{
    if (pid <= 0)
        return false;
    // Opened first: if the number passes to another process after this, the check below
    // sees that one, but the signal still goes to the one opened, which by then is gone.
    const int fd = openPidFd(pid);
    if (fd < 0)
        return false;
    // A given check replaces isOurs rather than adding to it, so it has to call isOurs itself
    // where ownership matters.
    const bool sent = (which ? which(pid) : isOurs(pid)) && sendThrough(fd, signal);
    ::close(fd);
    return sent;
}

void signalOurGroup(pid_t group, int signal)
{
    if (group <= 0)
        return;
    for (pid_t pid : livingInGroup(group))
        signalOurs(pid, signal, [group](pid_t member) {
            // The group is read again once the pidfd is open, because the listed pid may have
            // ended or changed group since.
            ProcessStat stat;
            return readStat(member, &stat) && stat.group == group && isOurs(member);
        });
}

// fd stays -1 when the process is gone or not ours, and then nothing can be signalled through this
// object. number keeps the pid all the same.
OwnedProcess::OwnedProcess(pid_t pid) : number(pid)
{
    if (pid <= 0)
        return;
    // Opened before the check, as in signalOurs.
    fd = openPidFd(pid);
    if (fd >= 0 && !isOurs(pid)) {
        ::close(fd);
        fd = -1;
    }
}

// The source is left with -1, so each descriptor is closed by one object only.
OwnedProcess::OwnedProcess(OwnedProcess &&other) noexcept
    : number(std::exchange(other.number, -1)), fd(std::exchange(other.fd, -1))
{
}

OwnedProcess &OwnedProcess::operator=(OwnedProcess &&other) noexcept
{
    if (this != &other) {
        // Closing lets go of the process without ending it; a caller that wants it dead must
        // signal it first.
        if (fd >= 0)
            ::close(fd);
        number = std::exchange(other.number, -1);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

OwnedProcess::~OwnedProcess()
{
    if (fd >= 0)
        ::close(fd);
}

bool OwnedProcess::signal(int signal) const
{
    return fd >= 0 && sendThrough(fd, signal);
}

bool OwnedProcess::hasEnded() const
{
    // A pidfd becomes readable when its process ends, even before it is collected. Unlike the free
    // function, this leaves the exit status for reapWithin.
    pollfd ended {fd, POLLIN, 0};
    return fd < 0 || ::poll(&ended, 1, 0) != 0;
}

std::optional<int> OwnedProcess::reapWithin(int ms) const
{
    if (fd < 0)
        return std::nullopt;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Zeroed because, with WNOHANG and nothing ended yet, waitid succeeds and si_pid stays 0.
        siginfo_t info {};
        if (::waitid(P_PIDFD, id_t(fd), &info, WEXITED | WNOHANG) != 0)
            return std::nullopt; // not our child, or collected already
        if (info.si_pid != 0) {
            // Rebuilds the status as waitpid would give it: exit code 3 becomes 768, death by
            // signal 9 stays 9, and signal 11 with a core dump becomes 139.
            if (info.si_code == CLD_EXITED)
                return info.si_status << 8;
            return info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
        }
        if (clock.elapsed() > ms)
            return std::nullopt;
        QThread::msleep(5);
    }
}

void ProcessReaper::add(pid_t pid)
{
    // Constructs an OwnedProcess in place, which opens the pidfd now; add the process before it is
    // collected, while the number is still its own.
    processes.emplace_back(pid);
}

QMap<int, QByteArray> openDescriptors()
{
    QMap<int, QByteArray> found;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return found;
    while (const dirent *entry = ::readdir(dir)) {
        bool number = false;
        const int fd = QByteArray(entry->d_name).toInt(&number);
        // Skips "." and "..", and the descriptor of this listing, which is closed before the
        // function returns.
        if (!number || fd == ::dirfd(dir))
            continue;
        QByteArray target(4096, '\0');
        const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
        const ssize_t n = ::readlink(link.constData(), target.data(), size_t(target.size()));
        // readlink adds no terminator, so the text is cut to the length it returned. A link that
        // cannot be read keeps its descriptor in the map with an empty target.
        found.insert(fd, target.first(n > 0 ? n : 0));
    }
    ::closedir(dir);
    return found;
}

QList<int> descriptorsOn(const QByteArray &path)
{
    QList<int> found;
    struct stat wanted;
    if (::stat(path.constData(), &wanted) != 0)
        return found;
    for (const int fd : openDescriptors().keys()) {
        struct stat info;
        // Device and inode are compared rather than names, so a file opened through a link or
        // another path is found too.
        if (::fstat(fd, &info) == 0 && info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino)
            found.append(fd);
    }
    return found;
}

// The group goes first: until the process is collected, its number can't be given to another
// process or group.
ProcessReaper::~ProcessReaper()
{
    for (const OwnedProcess &process : processes) {
        // Its group through its members, each one ours: the group's number alone may by now
        // be another program's.
        signalOurGroup(process.pid(), SIGKILL);
        if (!process.signal(SIGKILL))
            continue;
        // Gives up at once on a process that is not our direct child; its end is then awaited
        // through the pidfd instead.
        if (!process.reapWithin(2000))
            waitUntil([&] { return process.hasEnded(); }, 2000);
    }
}

} // namespace Fixtures
