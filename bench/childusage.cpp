// Runs a command and prints what it cost, with every process it waited for: wall time from
// start to exit, user and system CPU time, and the largest peak resident set among them.
//
//   childusage [--quiet] PROGRAM [ARGS...]
//
// The command's standard input and error are the null device; its standard output is ours
// (the null device too with --quiet), and our "tree_..." lines follow its own. Prints
// "tree_exit" rather than failing, so that a contender that fails is reported, not fatal.
//
// Peak memory comes from getrusage(RUSAGE_CHILDREN): a child's ru_maxrss also counts the
// peak of the process it was started from, which for this small program is next to nothing,
// and for a child's own children is at most what that child itself used.
#include "bench/benchutil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv)
{
    const bool quiet = argc > 1 && std::strcmp(argv[1], "--quiet") == 0;
    char **command = argv + 1 + (quiet ? 1 : 0);
    if (!*command) {
        std::fprintf(stderr, "usage: %s [--quiet] PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    std::fflush(stdout);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    pid_t pid = -1;
    const double start = Bench::monotonicSeconds();
    const int error = ::posix_spawnp(&pid, command[0], &actions, nullptr, command, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "%s: %s\n", command[0], std::strerror(error));
        return 1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    const double seconds = Bench::monotonicSeconds() - start;

    rusage usage;
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto toSeconds = [](const timeval &t) {
        return double(t.tv_sec) + t.tv_usec / 1e6;
    };
    std::printf("tree_seconds %.6f\ntree_cpu_seconds %.6f\ntree_maxrss_kb %ld\ntree_exit %d\n",
                seconds, toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime), usage.ru_maxrss,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
