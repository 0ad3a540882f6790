// The file-call benchmark's /init: "MODE N" runs N calls of one kind on tmpfs, then powers the
// console off.  Two boots with N and 2N calls give the guest instructions of one call as their
// difference over N; everything else (the set-up below included) is the same in both boots.
//   read   read(2) of a cached 4 KiB block: the file holds 800 blocks, written first, and the
//          calls read them in order (N at most 800)
//   write  write(2) of 1 byte, appended to a file
//   stat   stat64(2) of a cached path
//   read1  read(2) of 1 byte of the same file at an advancing offset (the bytes of its first block)
//   stat3  stat64(2) of a cached path of three components, /d/e/f
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/stdlib.h>

namespace {

constexpr long blocks = 800;
char block[4096];

long number(const char *c)
{
    long n = 0;
    for (; *c >= '0' && *c <= '9'; c++)
        n = n * 10 + (*c - '0');
    return n;
}

} // namespace

int main(int argc, char **argv, char **)
{
    const char *mode = argc > 1 ? argv[1] : "";
    long rounds = argc > 2 ? number(argv[2]) : 0;
    long failed = 0;
    long fd = open("/f", O_CREAT | O_RDWR, 0600);
    memset(block, 'b', sizeof block);
    for (long i = 0; i < blocks; i++)
        failed += write(int(fd), block, sizeof block) != long(sizeof block);
    lseek(int(fd), 0, SEEK_SET);
    struct stat64 st;
    stat64("/f", &st);
    mkdir("/d", 0700);
    mkdir("/d/e", 0700);
    long f3 = open("/d/e/f", O_CREAT | O_RDWR, 0600);
    failed += f3 < 0 || close(int(f3)) != 0 || stat64("/d/e/f", &st) != 0;
    if (!strcmp(mode, "read")) {
        if (rounds > blocks)
            rounds = blocks;
        for (long i = 0; i < rounds; i++)
            failed += read(int(fd), block, sizeof block) != long(sizeof block);
    } else if (!strcmp(mode, "write")) {
        for (long i = 0; i < rounds; i++)
            failed += write(int(fd), "w", 1) != 1;
    } else if (!strcmp(mode, "read1")) {
        if (rounds > long(sizeof block))
            rounds = sizeof block;
        for (long i = 0; i < rounds; i++)
            failed += read(int(fd), block, 1) != 1 || block[0] != 'b';
    } else if (!strcmp(mode, "stat3")) {
        for (long i = 0; i < rounds; i++)
            failed += stat64("/d/e/f", &st) != 0;
    } else if (!strcmp(mode, "stat")) {
        for (long i = 0; i < rounds; i++)
            failed += stat64("/f", &st) != 0;
    } else {
        failed = -1;
    }
    printf("records_bench: %s %ld calls, %ld failed\n", mode, rounds, failed);
    rt_power_off();
    return 1;
}
