// /bin/child, the program the first program runs: prints its arguments and environment, each
// joined by '|', writes 65537 bytes (byte i is i mod 251) to descriptor 3 when that is open,
// and exits with status 7.
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/sys.h>

namespace {

constexpr int OUT_FD = 3;
constexpr long BYTES = 65537;

void print_joined(char **list)
{
    for (char **p = list; *p; p++)
        printf("%s%s", p == list ? "" : "|", *p);
}

long write_bytes(int fd)
{
    static unsigned char buf[4096];
    long done = 0;
    while (done < BYTES) {
        long n = BYTES - done < long(sizeof buf) ? BYTES - done : long(sizeof buf);
        for (long i = 0; i < n; i++)
            buf[i] = (unsigned char)((done + i) % 251);
        long w = 0;
        while (w < n) {
            long r = write(fd, buf + w, n - w);
            if (r == -EINTR)
                continue;
            if (r < 0)
                return r;
            w += r;
        }
        done += n;
    }
    return done;
}

} // namespace

int main(int, char **argv, char **envp)
{
    printf("child: argv ");
    print_joined(argv);
    printf(" env ");
    print_joined(envp);
    printf("\n");
    if (fcntl64(OUT_FD, F_GETFD, 0ul) >= 0) {
        long r = write_bytes(OUT_FD);
        if (r < 0)
            printf("child: write to descriptor %d: error %ld\n", OUT_FD, r);
        close(OUT_FD);
    }
    return 7;
}
