// The file-call benchmark's /init: "MODE K" runs calls of one kind (on tmpfs, or first writes to
// anonymous pages) for a warm-up and then K and 4K calls, then powers the console off.  The
// calls run after the set-up and a pause of 100 ms (the kernel's start-up work, which would
// otherwise share the calls' time, is done by then), each loop between two reads of the time
// base (bench_count.h), which gives the lines
// "records_bench: counted MODE N rounds, F failed, I guest instructions".
// One boot measures the calls: boots with different command lines would not do, as the command
// line seeds the random pool and so moves the start-up's cost by some 100,000 instructions.
//   read       read(2) of a cached 4 KiB block: the file holds 800 blocks, written first, and
//              the calls read them in order, from the start again after the last (an lseek(2)
//              every 800 calls)
//   read1      read(2) of 1 byte of the same file at an advancing offset
//   overwrite  write(2) of 1 byte over a cached byte of the same file, at an advancing offset
//   append     write(2) of 1 byte at the end of a cached tmpfs file, its position always at the
//              end (the file grows by a page every 4096 calls)
//   stat       stat64(2) of a cached path
//   stat3      stat64(2) of a cached path of three components, /d/e/f
//   fault      a first write to a page of a private anonymous mapping of as many pages, mapped
//              before the loop: each write is one anonymous page fault
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/stdlib.h>
#include <uapi/vorel/mman.h>

#include "bench_count.h"

namespace {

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
    // The 1-byte calls of the three runs (a warm-up of K/8, then K and 4K) need 5.125 K bytes.
    long blocks = 800;
    if (blocks < 4 + rounds * 6 / 4096)
        blocks = 4 + rounds * 6 / 4096;
    long failed = 0;
    long fd = open("/f", O_CREAT | O_RDWR, 0600);
    memset(block, 'b', sizeof block);
    for (long i = 0; i < blocks; i++)
        failed += write(int(fd), block, sizeof block) != long(sizeof block);
    // Two passes over the blocks first, so that the counted reads find every page as referenced
    // and active as it stays (the first reads of a page move it between the LRU lists).
    for (int pass = 0; pass < 2; pass++) {
        lseek(int(fd), 0, SEEK_SET);
        for (long i = 0; i < blocks; i++)
            failed += read(int(fd), block, sizeof block) != long(sizeof block);
    }
    lseek(int(fd), 0, SEEK_SET);
    long afd = open("/a", O_CREAT | O_RDWR, 0600);
    failed += write(int(afd), block, 100) != 100;
    struct stat64 st;
    stat64("/f", &st);
    mkdir("/d", 0700);
    mkdir("/d/e", 0700);
    long f3 = open("/d/e/f", O_CREAT | O_RDWR, 0600);
    failed += f3 < 0 || close(int(f3)) != 0 || stat64("/d/e/f", &st) != 0;
    struct old_timespec32 pause = {0, 100000000};
    nanosleep(&pause, nullptr);
    constexpr unsigned long page = 4096;
    failed += bench_count::run("records_bench", mode, rounds, [&](long n, bench_count::span &s) {
        long bad = 0;
        volatile char *pages = nullptr;
        if (!strcmp(mode, "fault")) {
            long addr = mmap(nullptr, (unsigned long)n * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (addr < 0 && addr > -4096)
                return 1l;
            pages = reinterpret_cast<volatile char *>(addr);
        }
        s.start();
        if (!strcmp(mode, "read")) {
            for (long i = 0, left = 0; i < n; i++, left--) {
                if (left == 0) {
                    lseek(int(fd), 0, SEEK_SET);
                    left = blocks;
                }
                bad += read(int(fd), block, sizeof block) != long(sizeof block);
            }
        } else if (!strcmp(mode, "overwrite")) {
            for (long i = 0; i < n; i++)
                bad += write(int(fd), "w", 1) != 1;
        } else if (!strcmp(mode, "append")) {
            for (long i = 0; i < n; i++)
                bad += write(int(afd), "a", 1) != 1;
        } else if (!strcmp(mode, "read1")) {
            for (long i = 0; i < n; i++)
                bad += read(int(fd), block, 1) != 1 || block[0] != 'b';
        } else if (!strcmp(mode, "stat3")) {
            for (long i = 0; i < n; i++)
                bad += stat64("/d/e/f", &st) != 0;
        } else if (!strcmp(mode, "stat")) {
            for (long i = 0; i < n; i++)
                bad += stat64("/f", &st) != 0;
        } else if (!strcmp(mode, "fault")) {
            for (long i = 0; i < n; i++)
                pages[(unsigned long)i * page] = 1;
        } else {
            bad = 1;
        }
        s.stop();
        if (pages)
            munmap(const_cast<char *>(pages), (unsigned long)n * page);
        return bad;
    });
    printf("records_bench: %s %ld calls, %ld failed\n", mode, rounds, failed);
    rt_power_off();
    return 1;
}
