// The file-call benchmark's /init: "MODE N" runs N calls of one kind (on tmpfs, or first
// writes to anonymous pages), then powers the console off.  The calls run after the set-up and a pause of 100 ms (the kernel's start-up
// work, which would otherwise share the calls' time, is done by then), between two reads of the
// time base, which wiisim advances by one tick for every 12 guest instructions; the line
// "records_bench: MODE N calls, F failed, I guest instructions" gives the calls' instructions.
// One boot measures the calls: boots with different command lines would not do, as the command
// line seeds the random pool and so moves the start-up's cost by some 100,000 instructions.
//   read   read(2) of a cached 4 KiB block: the file holds 800 blocks, written first, and the
//          calls read them in order (N at most 800)
//   write  write(2) of 1 byte, appended to a file
//   stat   stat64(2) of a cached path
//   read1  read(2) of 1 byte of the same file at an advancing offset (the bytes of its first block)
//   stat3  stat64(2) of a cached path of three components, /d/e/f
//   fault  a first write to a page of a private anonymous mapping of N pages, mapped before
//          the pause: each write is one anonymous page fault
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/stdlib.h>
#include <uapi/vorel/mman.h>

namespace {

constexpr long blocks = 800;
char block[4096];

constexpr unsigned long instructions_per_tick = 12;

// The time base's low word (the 750's own mftb encoding, into r3).
unsigned read_tbl()
{
    unsigned v;
    asm volatile(".long 0x7c6c42e6\n\tmr %0,3" : "=r"(v) : : "r3", "memory");
    return v;
}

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
    constexpr unsigned long page = 4096;
    volatile char *pages = nullptr;
    if (!strcmp(mode, "fault")) {
        long addr = mmap(nullptr, (unsigned long)rounds * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (addr < 0 && addr > -4096) {
            failed++;
            rounds = 0;
        } else {
            pages = reinterpret_cast<volatile char *>(addr);
        }
    }
    struct old_timespec32 pause = {0, 100000000};
    nanosleep(&pause, nullptr);
    unsigned start = read_tbl();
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
    } else if (!strcmp(mode, "fault")) {
        for (long i = 0; i < rounds; i++)
            pages[(unsigned long)i * page] = 1;
    } else {
        failed = -1;
    }
    unsigned ticks = read_tbl() - start;
    printf("records_bench: %s %ld calls, %ld failed, %lu guest instructions\n", mode, rounds, failed,
           ticks * instructions_per_tick);
    rt_power_off();
    return 1;
}
