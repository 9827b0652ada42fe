/* A stand-in decoder whose own work is next to nothing: it writes a whole WAV of one
 * silent stereo frame (44-byte header, 4 data bytes) to its second argument and exits 0.
 * What is left of a batch's time is then the cost of starting a process and our own. */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    static const unsigned char wav[48] = {
        'R', 'I', 'F', 'F', 40,  0,   0,   0,   'W',  'A',  'V', 'E', 'f',  'm',  't',  ' ',
        16,  0,   0,   0,   1,   0,   2,   0,   0x44, 0xac, 0,   0,   0x10, 0xb1, 0x02, 0,
        4,   0,   16,  0,   'd', 'a', 't', 'a', 4,    0,    0,   0,   0,    0,    0,    0,
    };
    if (argc != 3)
        return 2;
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    const int ok = write(fd, wav, sizeof wav) == (ssize_t)sizeof wav;
    return close(fd) == 0 && ok ? 0 : 1;
}
