// io_uring from user space, as /init: rings are set up and mapped with mmap at the ring and SQE
// offsets; the setup record's sizes, features and offsets are printed; bad setups and a bad
// mmap offset are refused; NOPs run in batches, with injected results, with bad fields, in a
// link with a bad middle entry, through a full CQ into the overflow list, and in a worker
// thread ("iou-wrk-<pid>", seen in /proc/self/task); a wait with a 1 ms timeout ends with
// -ETIME; closing every ring lets the worker go; a child process exits with requests in flight
// and is reaped; io_uring_disabled 2 refuses setup.  Then the
// console powers off.
// With the arguments "rt N" or "batch N" it is the benchmark instead: N rounds of one enter
// submitting one NOP and waiting for it, or of one enter submitting 32, for a warm-up and then
// for N and 4N rounds, each counted in the program (bench_count.h).
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <uapi/vorel/dirent.h>
#include <uapi/vorel/io_uring.h>
#include <uapi/vorel/mman.h>

#include "bench_count.h"
#include "uring_ring.h"

namespace {

using uring::get_sqe;
using uring::reap;
using uring::ring;

io_uring_sqe *nop(ring *r, unsigned long long data)
{
    return get_sqe(r, OP_NOP, data);
}

// The worker threads' names of this process, from /proc/self/task/*/comm.
int count_workers(int pid, int *tasks)
{
    char want[24];
    snprintf(want, sizeof want, "iou-wrk-%d\n", pid);
    long dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        return -1;
    static char buf[1024];
    int found = 0;
    *tasks = 0;
    long n;
    while ((n = getdents64(int(dir), buf, sizeof buf)) > 0) {
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] == '.')
                continue;
            (*tasks)++;
            char path[64], comm[32] = {};
            snprintf(path, sizeof path, "/proc/self/task/%s/comm", d->d_name);
            long fd = open(path, O_RDONLY);
            if (fd >= 0) {
                read(int(fd), comm, sizeof comm - 1);
                close(int(fd));
            }
            if (!strcmp(comm, want))
                found++;
        }
    }
    close(int(dir));
    return found;
}

void sleep_ms(long ms)
{
    old_timespec32 ts = {0, ms * 1000000};
    nanosleep(&ts, nullptr);
}

bool write_sysctl(const char *path, const char *text)
{
    long fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    long n = write(int(fd), text, strlen(text));
    close(int(fd));
    return n == long(strlen(text));
}

long rounds_of(const char *arg)
{
    long rounds = 0;
    for (const char *c = arg; *c >= '0' && *c <= '9'; c++)
        rounds = rounds * 10 + (*c - '0');
    return rounds;
}

int bench(const char *what, const char *arg)
{
    long rounds = rounds_of(arg);
    long failed = 0;
    ring r;
    bool batch = what[0] == 'b';
    unsigned per = batch ? 32 : 1;
    if (!uring::opened(&r, per))
        failed++;
    // The entries and the index array are written once; a round moves the tail, enters, and
    // reads each CQE from the mapped ring.
    for (unsigned k = 0; k < per; k++)
        nop(&r, k);
    *r.sq_tail = 0;
    const unsigned cq_mask = r.p.cq_size - 1;
    if (!failed)
        failed = bench_count::run("uring_bench", what, rounds, [&](long n, bench_count::span &s) {
            long bad = 0;
            s.start();
            for (long i = 0; i < n && !bad; i++) {
                *r.sq_tail = *r.sq_tail + per;
                bad += uring::enter(r.fd, per, per, ENTER_GETEVENTS) != long(per);
                unsigned head = *r.cq_head;
                for (unsigned k = 0; k < per; k++)
                    bad += r.cqes[(head + k) & cq_mask].res != 0;
                *r.cq_head = head + per;
            }
            s.stop();
            return bad;
        });
    printf("uring_bench: %s %ld rounds, %ld failed\n", what, rounds, failed);
    rt_power_off();
    return 1;
}

// Two 128-byte entries as a fuzzing program wrote them: a cancel request (fixed file, drain,
// hard link, async; an ioprio and a personality it cannot have) and an unknown opcode 142
// (fixed file, link, hard link, async).
const char runaway_entries[] =
    "0e1b113900000014ddb66bbb9bdfe9c80000000010048d2c00000000000095591600003947fbaa0048000d7fa4005ed8c9c54cc43d"
    "9d00000030005b00f5c8002400a7e50000000900abe816bc00ca010000000010049c560000011683d5f800fc0000fd00000ce300b73d"
    "9d855064a02400d0c15500009d8fe365342a000000"
    "8e1d00130000000b002f5cfa0da023d9000000006d5cad4c0000000448003baad8ace86580c652bcb0d50000f7276e00cc005a5554e4"
    "cd819602bbf400000d0025d1f6000000000c000a995c8d00f2b300000000100451f40000001000129e4b9bb8708e0049000c00d5ea98"
    "ef0637e700ec008964d200c37c4300005cfa316f";

int hex_digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// In a child process without privileges: a ring of 8 128-byte entries gets the two entries
// above and two plain NOPs in one enter that also asks for completions.  The enter returns, and
// every entry completes: the chain with its own errors and its plain member cancelled, the
// last NOP with 0.
void runaway_submission()
{
    long child = fork();
    if (child == 0) {
        if (syscall(__NR_setresuid, 1000, 1000, 1000) != 0)
            exit(2);
        ring r;
        if (!uring::opened(&r, 8, SETUP_BIG_SQE))
            exit(3);
        auto *bytes = reinterpret_cast<unsigned char *>(r.sqes);
        memset(bytes, 0, r.sqes_size);
        for (unsigned i = 0; i < 256; i++)
            bytes[i] = (unsigned char)(hex_digit(runaway_entries[2 * i]) << 4 | hex_digit(runaway_entries[2 * i + 1]));
        for (unsigned i = 0; i < 4; i++)
            r.sq_array[i] = i;
        __atomic_store_n(r.sq_tail, 4u, __ATOMIC_RELEASE);
        long sub = uring::enter(r.fd, 4, 0, ENTER_GETEVENTS);
        long w = uring::enter(r.fd, 0, 4, ENTER_GETEVENTS);
        int res[4] = {1, 1, 1, 1};
        unsigned n = 0;
        io_uring_cqe cqe;
        while (reap(&r, &cqe)) {
            if (n < 4)
                res[n] = cqe.res;
            n++;
        }
        printf("uring: runaway submission as uid 1000: submitted %ld, wait %ld, %u completions: %d %d %d %d, "
               "overflow %u\n",
               sub, w, n, res[0], res[1], res[2], res[3], *reinterpret_cast<volatile unsigned *>(r.mem + r.p.cq_offsets.overflow));
        uring::close(&r);
        exit(0);
    }
    int status = -1;
    long waited = child > 0 ? wait4(int(child), &status, 0, nullptr) : child;
    printf("uring: runaway submission: child %s, status %d\n", waited == child ? "waited" : "lost", status);
}

void show_setup(const char *what, unsigned entries, unsigned flags, unsigned cq = 0)
{
    ring_params p;
    memset(&p, 0, sizeof p);
    p.flags = flags;
    p.cq_size = cq;
    long fd = uring::setup(entries, &p);
    if (fd >= 0) {
        printf("uring: %s: sq %u cq %u\n", what, p.sq_size, p.cq_size);
        close(int(fd));
    } else {
        printf("uring: %s: %ld\n", what, fd);
    }
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 2)
        return bench(argv[1], argv[2]);
    mkdir("/proc", 0555);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    int pid = int(getpid());

    ring r;
    CHECK(uring::opened(&r, 3));
    const ring_sq_offsets &so = r.p.sq_offsets;
    const ring_cq_offsets &co = r.p.cq_offsets;
    printf("uring: entries 3: sq %u cq %u features 0x%x\n", r.p.sq_size, r.p.cq_size, r.p.features);
    printf("uring: sq offsets %u %u %u %u %u %u %u\n", so.head, so.tail, so.mask, so.entries, so.flags, so.dropped,
           so.index_array);
    printf("uring: cq offsets %u %u %u %u %u %u %u\n", co.head, co.tail, co.mask, co.entries, co.overflow, co.cqes,
           co.flags);

    show_setup("entries 32769", 32769, 0);
    show_setup("entries 32769 clamped", 32769, SETUP_CLAMP);
    show_setup("cq 2 for 4 entries", 4, SETUP_CQ_SIZE, 2);
    show_setup("mixed sqe with 1 entry", 1, SETUP_MIXED_SQE);
    printf("uring: mmap at 0x18000000: %ld\n",
           mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, 0x18000000));
    uring::close(&r);

    // 100 NOPs, 8 at a time (the last batch 4), completing in order.
    ring big;
    CHECK(uring::opened(&big, 8));
    unsigned next = 0, in_order = 0;
    io_uring_cqe cqe;
    for (unsigned sent = 0; sent < 100;) {
        unsigned n = 100 - sent < 8 ? 100 - sent : 8;
        for (unsigned k = 0; k < n; k++)
            nop(&big, 1000 + sent + k);
        CHECK_EQ(uring::enter(big.fd, n, n, ENTER_GETEVENTS), long(n));
        sent += n;
        while (reap(&big, &cqe))
            in_order += cqe.user_data == 1000 + next++ && cqe.res == 0;
    }
    printf("uring: 100 nops: %u completed in order\n", in_order);

    // Single NOPs with test flags and bad fields.
    struct {
        const char *what;
        unsigned rw_flags, len, ioprio, flags, opcode;
    } const cases[] = {
        {"nop inject 7", NOP_INJECT_RESULT, 7, 0, 0, OP_NOP},
        {"nop flag 0x40", 0x40, 0, 0, 0, OP_NOP},
        {"nop ioprio 1", 0, 0, 1, 0, OP_NOP},
        {"nop sqe flag 0x80", 0, 0, 0, 0x80, OP_NOP},
        {"opcode 65", 0, 0, 0, 0, 65},
    };
    for (const auto &c : cases) {
        io_uring_sqe *sqe = nop(&big, 7);
        sqe->rw_flags = c.rw_flags;
        sqe->len = c.len;
        sqe->ioprio = (unsigned short)c.ioprio;
        sqe->flags = (unsigned char)c.flags;
        sqe->opcode = (unsigned char)c.opcode;
        long sub = uring::enter(big.fd, 1, 1, ENTER_GETEVENTS);
        if (reap(&big, &cqe))
            printf("uring: %s: submitted %ld res %d\n", c.what, sub, cqe.res);
        else
            printf("uring: %s: submitted %ld, no completion\n", c.what, sub);
    }

    // Three linked NOPs, the middle one with a bad opcode.
    nop(&big, 1)->flags = SQE_LINK;
    io_uring_sqe *mid = nop(&big, 2);
    mid->opcode = 65;
    mid->flags = SQE_LINK;
    nop(&big, 3);
    long sub = uring::enter(big.fd, 3, 3, ENTER_GETEVENTS);
    int res[4] = {};
    while (reap(&big, &cqe))
        if (cqe.user_data >= 1 && cqe.user_data <= 3)
            res[cqe.user_data] = cqe.res;
    printf("uring: linked nops: submitted %ld res %d %d %d\n", sub, res[1], res[2], res[3]);

    // A full CQ: two more completions go to the overflow list and come after the head moves.
    ring small;
    CHECK(uring::opened(&small, 2));
    for (unsigned k = 0; k < 3; k++) {
        nop(&small, 11 + 2 * k);
        nop(&small, 12 + 2 * k);
        uring::enter(small.fd, 2, 0, 0);
    }
    printf("uring: full cq: tail %u, overflow flag %u\n", *small.cq_tail - *small.cq_head,
           (*small.sq_flags & SQ_CQ_OVERFLOW) ? 1u : 0u);
    unsigned got = 0;
    while (reap(&small, &cqe))
        got++;
    long w = uring::enter(small.fd, 0, 2, ENTER_GETEVENTS);
    printf("uring: after the head moved (%u read): enter %ld, overflow flag %u\n", got, w,
           (*small.sq_flags & SQ_CQ_OVERFLOW) ? 1u : 0u);
    while (reap(&small, &cqe))
        printf("uring: overflowed completion %llu res %d\n", cqe.user_data, cqe.res);
    uring::close(&small);

    // A NOP forced into a worker thread.
    nop(&big, 77)->flags = SQE_ASYNC;
    sub = uring::enter(big.fd, 1, 1, ENTER_GETEVENTS);
    bool done = reap(&big, &cqe);
    int tasks = 0;
    int workers = count_workers(pid, &tasks);
    printf("uring: async nop: submitted %ld completed %d data %llu res %d; iou-wrk-<pid> threads %d\n", sub,
           done ? 1 : 0, done ? cqe.user_data : 0ull, done ? cqe.res : 0, workers);

    // A wait for one completion with a 1 ms timeout and nothing pending.
    ring_timespec ts = {0, 1000000};
    wait_arg arg;
    memset(&arg, 0, sizeof arg);
    arg.timeout = (unsigned long)&ts;
    printf("uring: wait 1 ms: %ld\n", uring::enter(big.fd, 0, 1, ENTER_GETEVENTS | ENTER_EXT_ARG, &arg, sizeof arg));
    printf("uring: ext arg of 16 bytes: %ld\n", uring::enter(big.fd, 0, 1, ENTER_GETEVENTS | ENTER_EXT_ARG, &arg, 16));
    printf("uring: enter flag 0x100: %ld\n", uring::enter(big.fd, 0, 0, 0x100));

    // Closing the last ring lets the task's worker go.
    uring::close(&big);
    for (int i = 0; i < 50 && count_workers(pid, &tasks) > 0; i++)
        sleep_ms(10);
    workers = count_workers(pid, &tasks);
    printf("uring: after close: iou-wrk-<pid> threads %d, tasks %d\n", workers, tasks);

    // A process that exits with requests still in flight, in its worker and in a link chain:
    // its exit cancels them and frees the ring once.
    long child = fork();
    if (child == 0) {
        ring r;
        if (!uring::opened(&r, 16))
            exit(2);
        for (unsigned long long d = 1; d <= 12; d++)
            nop(&r, d)->flags = d % 3 ? SQE_ASYNC : SQE_LINK;
        exit(uring::enter(r.fd, 12, 0, 0) == 12 ? 0 : 3);
    }
    int status = -1;
    long waited = child > 0 ? wait4(int(child), &status, 0, nullptr) : child;
    char gone[32];
    snprintf(gone, sizeof gone, "/proc/%ld", child);
    long left = open(gone, O_RDONLY | O_DIRECTORY);
    if (left >= 0)
        close(int(left));
    printf("uring: child exiting mid-flight: waited %s, status %d, /proc entry %s\n", waited == child ? "yes" : "no",
           status, left >= 0 ? "left" : "gone");

    runaway_submission();

    CHECK(write_sysctl("/proc/sys/kernel/io_uring_disabled", "2\n"));
    ring_params p;
    memset(&p, 0, sizeof p);
    printf("uring: io_uring_disabled 2: setup %ld\n", uring::setup(4, &p));
    CHECK(write_sysctl("/proc/sys/kernel/io_uring_disabled", "0\n"));
    long again = uring::setup(4, &p);
    printf("uring: io_uring_disabled 0: setup %s\n", again >= 0 ? "ok" : "failed");
    if (again >= 0)
        close(int(again));

    check_summary("uring");
    rt_power_off();
    return 1;
}
