// The limit a batch is measured against: list the folder, then for each ".mpc" start the
// decoder with posix_spawn (null device on 0 to 2, as the program gives it) and wait for it.
// Nothing else: no checks, no window. Prints "seconds", "files" and "failed". With --sync
// after the folder, one sync of the folder's file system (syncfs, so that other file systems'
// writes are not counted) follows the loop and is counted in its time.
#include "bench/benchutil.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

int main(int argc, char **argv)
{
    const bool syncAfter = argc == 4 && std::strcmp(argv[3], "--sync") == 0;
    if (argc != 3 && !syncAfter) {
        std::fprintf(stderr, "usage: %s DECODER FOLDER [--sync]\n", argv[0]);
        return 2;
    }
    const std::string decoder = argv[1];
    const std::string folder = argv[2];

    const double start = Bench::monotonicSeconds();
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) {
        std::perror(folder.c_str());
        return 1;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const size_t length = std::strlen(entry->d_name);
        if (length >= 4 && ::strcasecmp(entry->d_name + length - 4, ".mpc") == 0)
            names.emplace_back(entry->d_name, length);
    }
    ::closedir(dir);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    int failed = 0;
    for (const std::string &name : names) {
        std::string source = folder + '/' + name;
        std::string wav = source.substr(0, source.size() - 3) + "wav";
        char *args[] = {const_cast<char *>(decoder.c_str()), source.data(), wav.data(), nullptr};
        pid_t pid = -1;
        int status = 0;
        if (::posix_spawn(&pid, decoder.c_str(), &actions, nullptr, args, environ) != 0 ||
            ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (syncAfter) {
        const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0 || ::syncfs(folderFd) != 0)
            ++failed;
        if (folderFd >= 0)
            ::close(folderFd);
    }
    const double seconds = Bench::monotonicSeconds() - start;

    std::printf("seconds %.6f\nfiles %zu\nfailed %d\nmaxrss_kb %ld\n", seconds, names.size(),
                failed, Bench::peakRssKb());
    return 0;
}
