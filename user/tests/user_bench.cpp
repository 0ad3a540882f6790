// The user benchmarks' /init: `user_bench MODE K` runs one operation's loop for a warm-up, then
// for K and 4K rounds, each counted between two reads of the time base around the loop alone
// (bench_count.h), prints the counted lines and "user_bench: MODE K rounds: ok" and powers the
// console off.  A round's guest instructions are a counted run's over its rounds.
//   getppid   one getppid call
//   fork      fork, the child's exit_group(0), wait4
//   pipe      a byte to a child through one pipe and back through another (two switches)
//   setlk     an uncontended F_SETLK write lock of one byte of a file and its unlock
//   meminfo   one read of /proc/meminfo from its start (the whole text is made again)
//   stat      the same for /proc/stat
//   pidfd     pidfd_open of the program's own process and the close of the descriptor
//   pidinfo   the process-information ioctl on a pidfd of the program's own process
//   vgetrandom   16 random bytes from the vDSO's getrandom (the generator made ready first)
//   getrandom    16 random bytes from the getrandom system call (the same)
//   maps      one read of /proc/self/maps with 10 areas (anonymous pages added until it has 10)
//   pagemap   one 8-page read of /proc/self/pagemap over eight touched anonymous pages
//   signal    a kill(2) of SIGUSR1 to the program itself, its handler run and rt_sigreturn
//   futex_wake      a private FUTEX_WAKE of a word nobody waits on
//   futex_handoff   a token handed to a clone thread and back: each side wakes the other, then
//                   waits (two hand-overs a round)
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/futex.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/pidfd.h>
#include <uapi/vorel/signal.h>

#include "bench_count.h"
#include "vdso_getrandom.h"

namespace {

long number(const char *s)
{
    long n = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        n = n * 10 + (*s - '0');
    return n;
}

long bench_getppid(long rounds, bench_count::span &s)
{
    long sum = 0;
    s.start();
    for (long i = 0; i < rounds; i++)
        sum += getppid();
    s.stop();
    return sum == 0 ? 0 : -1; // process 1's parent is 0
}

long bench_fork(long rounds, bench_count::span &s)
{
    long failed = 0;
    s.start();
    for (long i = 0; i < rounds; i++) {
        long pid = fork();
        if (pid == 0)
            exit_group(0);
        int status = -1;
        failed += pid < 0 || wait4(int(pid), &status, 0, nullptr) != pid || status != 0;
    }
    s.stop();
    return failed;
}

long bench_pipe(long rounds, bench_count::span &s)
{
    int to[2], from[2];
    if (pipe2(to, 0) < 0 || pipe2(from, 0) < 0)
        return -1;
    flush_all();
    long pid = fork();
    if (pid == 0) {
        char c;
        for (long i = 0; i < rounds; i++)
            if (read(to[0], &c, 1) != 1 || write(from[1], &c, 1) != 1)
                exit_group(1);
        exit_group(0);
    }
    long failed = pid < 0;
    char c = 'x';
    s.start();
    for (long i = 0; i < rounds && !failed; i++)
        failed += write(to[1], &c, 1) != 1 || read(from[0], &c, 1) != 1;
    s.stop();
    int status = -1;
    failed += wait4(int(pid), &status, 0, nullptr) != pid || status != 0;
    close(to[0]);
    close(to[1]);
    close(from[0]);
    close(from[1]);
    return failed;
}

long bench_setlk(long rounds, bench_count::span &s)
{
    long fd = open("/setlk", O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return fd;
    flock_record lock = {F_WRLCK, SEEK_SET, 0, 1, 0}, unlock = {F_UNLCK, SEEK_SET, 0, 1, 0};
    long failed = 0;
    s.start();
    for (long i = 0; i < rounds; i++)
        failed += fcntl(int(fd), F_SETLK, &lock) != 0 || fcntl(int(fd), F_SETLK, &unlock) != 0;
    s.stop();
    close(int(fd));
    return failed;
}

volatile long signals_handled;

void on_usr1(int)
{
    signals_handled = signals_handled + 1;
}

long bench_signal(long rounds, bench_count::span &s)
{
    rt_sigaction_rec act = {};
    act.handler = reinterpret_cast<void *>(on_usr1);
    if (rt_sigaction(SIGUSR1, &act, nullptr) != 0)
        return -1;
    long self = getpid(), failed = 0;
    signals_handled = 0;
    s.start();
    for (long i = 0; i < rounds; i++)
        failed += kill(int(self), SIGUSR1) != 0;
    s.stop();
    return failed || signals_handled != rounds;
}

long bench_pidfd(long rounds, bench_count::span &s)
{
    long failed = 0;
    long self = getpid();
    s.start();
    for (long i = 0; i < rounds; i++) {
        long fd = pidfd_open(int(self), 0);
        failed += fd < 0 || close(int(fd)) != 0;
    }
    s.stop();
    return failed;
}

long bench_pidinfo(long rounds, bench_count::span &s)
{
    long fd = pidfd_open(int(getpid()), 0);
    if (fd < 0)
        return fd;
    long failed = 0;
    pidfd_info info;
    s.start();
    for (long i = 0; i < rounds; i++) {
        info.mask = PIDFD_INFO_PID | PIDFD_INFO_CREDS;
        failed += ioctl(int(fd), PIDFD_GET_INFO, &info) != 0 || info.pid != 1;
    }
    s.stop();
    close(int(fd));
    return failed;
}

// Mounts proc once; false when it cannot be mounted.
bool mount_proc()
{
    static bool mounted;
    if (!mounted) {
        mkdir("/proc", 0555);
        mounted = mount("proc", "/proc", "proc", 0, nullptr) == 0;
    }
    return mounted;
}

// Reads the whole of a /proc file from its start rounds times, through one open file.
long bench_procfile(const char *path, long rounds, bench_count::span &s)
{
    if (!mount_proc())
        return -1;
    int fd = int(open(path, O_RDONLY));
    if (fd < 0)
        return fd;
    static char buf[8192];
    long failed = 0;
    s.start();
    for (long i = 0; i < rounds; i++)
        failed += pread64(fd, buf, sizeof(buf), 0) <= 0;
    s.stop();
    close(fd);
    return failed;
}

// Both random modes first make the generator ready by crediting it 256 bits through the
// random device's ioctl (the jitter collector's run time depends on the counter's phase, so
// waiting for it would not cancel out between runs), and take the vDSO state's first key, so
// that a round is one request alone.
long bench_random(long rounds, bool vdso, bench_count::span &s)
{
    constexpr unsigned RNDADDTOENTCNT = 0x80045201;
    unsigned char buf[16];
    long fd = mknod("/dev/urandom", S_IFCHR | 0600, (1u << 8) | 9u);
    fd = open("/dev/urandom", O_RDONLY);
    int bits = 256;
    if (fd < 0 || ioctl(int(fd), RNDADDTOENTCNT, reinterpret_cast<unsigned long>(&bits)) != 0)
        return -1;
    close(int(fd));
    if (syscall(__NR_getrandom, long(buf), 16, 1) != 16)
        return -1;
    static vgetrandom_state state __attribute__((aligned(256)));
    auto fn = reinterpret_cast<vgetrandom_fn>(vdso_sym("__kernel_getrandom"));
    if (!fn || fn(buf, 16, 0, &state, sizeof state) != 16)
        return -1;
    long failed = 0;
    s.start();
    for (long i = 0; i < rounds; i++)
        failed += (vdso ? fn(buf, 16, 0, &state, sizeof state) : syscall(__NR_getrandom, long(buf), 16, 0)) != 16;
    s.stop();
    return failed;
}

// The number of lines of a file read whole from its start through fd.
long lines_of(int fd)
{
    static char buf[8192];
    long n = pread64(fd, buf, sizeof(buf), 0), lines = 0;
    for (long i = 0; i < n; i++)
        lines += buf[i] == '\n';
    return n < 0 ? n : lines;
}

long bench_maps(long rounds, bench_count::span &s)
{
    if (!mount_proc())
        return -1;
    int fd = int(open("/proc/self/maps", O_RDONLY));
    if (fd < 0)
        return fd;
    // Single anonymous pages with alternating protections never merge: each is one more area.
    constexpr unsigned long PAGE = 4096;
    for (int i = 0; lines_of(fd) < 10 && i < 10; i++) {
        long prot = i % 2 ? PROT_READ : PROT_READ | PROT_WRITE;
        long addr = mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (addr < 0 && addr > -4096)
            return addr;
        munmap(reinterpret_cast<void *>(addr + PAGE), PAGE); // a hole after it keeps the next one apart
        syscall(__NR_mprotect, addr, PAGE, prot);
    }
    if (lines_of(fd) != 10)
        return -1;
    static char buf[8192];
    long failed = 0;
    s.start();
    for (long i = 0; i < rounds; i++)
        failed += pread64(fd, buf, sizeof(buf), 0) <= 0;
    s.stop();
    close(fd);
    return failed;
}

long bench_pagemap(long rounds, bench_count::span &s)
{
    if (!mount_proc())
        return -1;
    constexpr unsigned long PAGE = 4096;
    long addr = mmap(nullptr, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr < 0 && addr > -4096)
        return addr;
    volatile char *p = reinterpret_cast<volatile char *>(addr);
    for (int i = 0; i < 8; i++)
        p[i * PAGE] = 1;
    int fd = int(open("/proc/self/pagemap", O_RDONLY));
    if (fd < 0)
        return fd;
    unsigned long long entries[8];
    long long at = (unsigned long)addr / PAGE * 8;
    long failed = 0;
    s.start();
    for (long i = 0; i < rounds; i++)
        failed += pread64(fd, entries, sizeof(entries), at) != long(sizeof(entries)) || !(entries[7] >> 63);
    s.stop();
    close(fd);
    return failed;
}

long futex(volatile unsigned *w, int op, unsigned val)
{
    return syscall(__NR_futex, long(w), op | FUTEX_PRIVATE_FLAG, long(val), 0, 0, 0);
}

long bench_futex_wake(long rounds, bench_count::span &s)
{
    static volatile unsigned word;
    long failed = 0;
    s.start();
    for (long i = 0; i < rounds; i++)
        failed += futex(&word, FUTEX_WAKE, 1) != 0;
    s.stop();
    return failed;
}

// The token: 0 the main thread holds it, 1 the other thread does.
volatile unsigned token;
volatile unsigned handoff_tid;
long handoff_rounds;

void take_turn(unsigned mine, unsigned other)
{
    while (__atomic_load_n(&token, __ATOMIC_ACQUIRE) != mine)
        futex(&token, FUTEX_WAIT, other);
}

void give_turn(unsigned other)
{
    __atomic_store_n(&token, other, __ATOMIC_RELEASE);
    futex(&token, FUTEX_WAKE, 1);
}

int handoff_thread(void *)
{
    for (long i = 0; i < handoff_rounds; i++) {
        take_turn(1, 0);
        give_turn(0);
    }
    return 0;
}

long bench_futex_handoff(long rounds, bench_count::span &s)
{
    alignas(16) static unsigned char stack[16384];
    handoff_rounds = rounds;
    token = 0;
    // VM FS FILES SIGHAND THREAD SYSVSEM PARENT_SETTID CHILD_CLEARTID
    constexpr unsigned long flags = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000 | 0x100000 | 0x200000;
    long t = rt_clone_thread(flags, stack + sizeof(stack), reinterpret_cast<int *>(const_cast<unsigned *>(&handoff_tid)),
                             0, reinterpret_cast<int *>(const_cast<unsigned *>(&handoff_tid)), handoff_thread, nullptr);
    if (t <= 0)
        return -1;
    s.start();
    for (long i = 0; i < rounds; i++) {
        give_turn(1);
        take_turn(0, 1);
    }
    s.stop();
    for (unsigned v; (v = __atomic_load_n(&handoff_tid, __ATOMIC_ACQUIRE)) != 0;)
        syscall(__NR_futex, long(&handoff_tid), FUTEX_WAIT, long(v), 0, 0, 0);
    return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    const char *mode = argc > 1 ? argv[1] : "";
    long rounds = argc > 2 ? number(argv[2]) : 0;
    long r = -1;
    auto counted = [&](auto fn) { return bench_count::run("user_bench", mode, rounds, fn); };
    if (!strcmp(mode, "getppid"))
        r = counted(bench_getppid);
    else if (!strcmp(mode, "fork"))
        r = counted(bench_fork);
    else if (!strcmp(mode, "pipe"))
        r = counted(bench_pipe);
    else if (!strcmp(mode, "setlk"))
        r = counted(bench_setlk);
    else if (!strcmp(mode, "meminfo"))
        r = counted([](long n, bench_count::span &s) { return bench_procfile("/proc/meminfo", n, s); });
    else if (!strcmp(mode, "stat"))
        r = counted([](long n, bench_count::span &s) { return bench_procfile("/proc/stat", n, s); });
    else if (!strcmp(mode, "pidfd"))
        r = counted(bench_pidfd);
    else if (!strcmp(mode, "pidinfo"))
        r = counted(bench_pidinfo);
    else if (!strcmp(mode, "vgetrandom"))
        r = counted([](long n, bench_count::span &s) { return bench_random(n, true, s); });
    else if (!strcmp(mode, "getrandom"))
        r = counted([](long n, bench_count::span &s) { return bench_random(n, false, s); });
    else if (!strcmp(mode, "maps"))
        r = counted(bench_maps);
    else if (!strcmp(mode, "pagemap"))
        r = counted(bench_pagemap);
    else if (!strcmp(mode, "signal"))
        r = counted(bench_signal);
    else if (!strcmp(mode, "futex_wake"))
        r = counted(bench_futex_wake);
    else if (!strcmp(mode, "futex_handoff"))
        r = counted(bench_futex_handoff);
    printf("user_bench: %s %ld rounds: %s\n", mode, rounds, r == 0 ? "ok" : "failed");
    rt_power_off();
    return 1;
}
