// io_uring reads, writes and polls from user space, as /init: reads and writes of a tmpfs file
// and of pipes (positions, vectors, a short write), a read on an empty pipe waiting for
// readiness without a worker thread and with one (SQE_ASYNC), the no-wait flag, POLL_ADD and
// POLL_REMOVE (one-shot, multishot on an eventfd, updates), the multishot read's refusals and its
// completions per write (until the buffers or the CQ run out),
// fixed files (tags, slot allocation in a range, FILES_UPDATE) and registered buffers (READ_FIXED,
// bounds, limits, cloning, unmapping after registration).  Each check prints one line; then the
// console powers off.  With the arguments "bench read N" or "bench uring N" it is the benchmark
// instead: N reads of 4 KiB of a cached tmpfs file by read(2) or by one READ per enter.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>
#include <uapi/vorel/dirent.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/io_uring.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/signal.h>

#include "bench_count.h"
#include "uring_ring.h"

namespace {

using uring::get_sqe;
using uring::reap;
using uring::ring;

// Takes a slot through get_sqe, which clears it and has already moved the tail, so the fields are
// filled in afterwards; that works because the entry is read at the next enter. For the vector
// opcodes buf is the iovec array and len the number of vectors. An offset of -1 becomes all ones.
io_uring_sqe *rw_sqe(ring *r, unsigned char op, int fd, const void *buf, unsigned len, long long off,
                     unsigned long long data)
{
    io_uring_sqe *sqe = get_sqe(r, op, data);
    sqe->fd = fd;
    sqe->addr = reinterpret_cast<unsigned long>(buf);
    sqe->len = len;
    sqe->off = static_cast<unsigned long long>(off);
    return sqe;
}

// Submits what is queued, waits for one completion and returns it.
io_uring_cqe wait_one(ring *r, unsigned submit = 1)
{
    // Preset to values that the checks do not expect: if the enter fails and nothing can be
    // reaped, the caller sees -9999 instead of stack contents.
    io_uring_cqe c = {~0ull, -9999, 0};
    // A completion that is already there is returned without entering the kernel, and submit is
    // then not used. A caller that has just queued an entry therefore needs an empty CQ, or it
    // gets an older result while its entry stays queued.
    if (reap(r, &c))
        return c;
    uring::enter(r->fd, submit, 1, ENTER_GETEVENTS);
    reap(r, &c);
    return c;
}

// For one queued entry and an empty CQ. It drops user_data and the flags, so tests that need those
// call wait_one or reap themselves.
long run(ring *r) { return wait_one(r).res; }

// The poll events word is stored with its halves exchanged.
unsigned poll_events(unsigned ev) { return (ev << 16) | (ev >> 16); }

// The whole time goes into the nanoseconds field, which has to stay below 1000000000, so ms must
// be below 1000: 20 gives 20000000.
void sleep_ms(long ms)
{
    old_timespec32 ts = {0, ms * 1000000};
    nanosleep(&ts, nullptr);
}

// Counts the threads of this process whose name is iou-wrk- followed by its pid, by reading the
// comm file of each entry in /proc/self/task. It needs /proc mounted, which main does first, and
// gives -1 when the directory cannot be opened.
int count_workers()
{
    char want[24];
    // The newline belongs to the pattern because a comm file ends with one and strcmp compares the
    // whole text.
    snprintf(want, sizeof want, "iou-wrk-%ld\n", getpid());
    long dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        return -1;
    static char buf[1024];
    int found = 0;
    long n;
    // One call returns several records of varying length, so the inner loop steps by d_reclen. The
    // step is taken before the test for dot entries; otherwise the continue would stay on the same
    // record forever.
    while ((n = getdents64(int(dir), buf, sizeof buf)) > 0) {
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] == '.')
                continue;
            // Zeroed, and read with one byte less than its size, so the text is terminated. If the
            // thread has gone and the open fails, comm stays empty and does not match.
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

// Shared by the tests: file_reads_and_writes fills big with its pattern, and registered_buffers
// later writes and compares it, so that order in main matters. In benchmark mode big is still all
// zero, which does no harm because only the read lengths are compared.
static unsigned char big[65536], back[65536];

// O_TRUNC makes the file empty even if the path was used before. A failed open comes back as a
// negative number, not as a descriptor.
int make_file(const char *path)
{
    return int(open(path, O_RDWR | O_CREAT | O_TRUNC, 0644));
}

// Besides its checks it leaves two things behind for the rest of the program: the pattern in big,
// and SIGXFSZ ignored. The file-size limit is put back before it returns.
void file_reads_and_writes(ring *r)
{
    int fd = make_file("/tmp/rw");
    // Neighbouring bytes differ by 7 modulo 256 (3, 10, 17, ...), so data that is shifted by a few
    // bytes does not compare equal.
    for (unsigned i = 0; i < sizeof big; i++)
        big[i] = static_cast<unsigned char>(i * 7 + 3);
    rw_sqe(r, OP_WRITE, fd, big, sizeof big, 4096, 1);
    long w = run(r);
    // Cleared first, so that a match can come only from bytes the read delivered.
    memset(back, 0, sizeof back);
    rw_sqe(r, OP_READ, fd, back, sizeof back, 4096, 2);
    long rd = run(r);
    int match = !memcmp(big, back, sizeof big);
    printf("uring_rw: write 65536 at 4096: res %ld; read 65536 at 4096: res %ld, bytes match %d\n", w, rd, match);
    CHECK_EQ(w, 65536l);
    CHECK_EQ(rd, 65536l);
    CHECK_EQ(match, 1);

    // Position -1: the file position, advanced by each read.
    lseek(fd, 4096, SEEK_SET);
    // The two reads start at 4096, where big begins in the file. The second must continue with big
    // + 100, and the position ends at 4096 + 100 + 100 = 4296. A read that left the position alone
    // would return the first 100 bytes twice.
    rw_sqe(r, OP_READ, fd, back, 100, -1, 3);
    long a = run(r);
    int first = !memcmp(back, big, 100);
    rw_sqe(r, OP_READ, fd, back, 100, -1, 4);
    long b = run(r);
    int second = !memcmp(back, big + 100, 100);
    long pos = lseek(fd, 0, SEEK_CUR);
    printf("uring_rw: position -1: res %ld match %d, res %ld match %d, file position %ld\n", a, first, b, second, pos);
    CHECK_EQ(a, 100l);
    CHECK_EQ(b, 100l);
    CHECK_EQ(first + second, 2);
    CHECK_EQ(pos, 4296l);

    // Three vectors each way.
    static char v1[10], v2[20], v3[30];
    memset(v1, 'a', sizeof v1);
    memset(v2, 'b', sizeof v2);
    memset(v3, 'c', sizeof v3);
    iovec wv[3] = {{v1, sizeof v1}, {v2, sizeof v2}, {v3, sizeof v3}};
    rw_sqe(r, OP_WRITEV, fd, wv, 3, 0, 5);
    long wvres = run(r);
    static char r1[30], r2[20], r3[10];
    // The read splits the same 60 bytes as 30, 20, 10 where the write used 10, 20, 30, so the
    // boundaries do not line up: r1 gets ten a and twenty b, r2 twenty c, and r3 the last ten c.
    iovec rv[3] = {{r1, sizeof r1}, {r2, sizeof r2}, {r3, sizeof r3}};
    rw_sqe(r, OP_READV, fd, rv, 3, 0, 6);
    long rvres = run(r);
    int vmatch = !memcmp(r1, "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb", 30) && !memcmp(r2, "cccccccccccccccccccc", 20) &&
                 !memcmp(r3, "cccccccccc", 10);
    printf("uring_rw: writev 3 vectors: res %ld; readv 3 vectors: res %ld, bytes match %d\n", wvres, rvres, vmatch);
    CHECK_EQ(wvres, 60l);
    CHECK_EQ(rvres, 60l);
    CHECK_EQ(vmatch, 1);

    // Bad input: a negative offset, 1025 vectors, a vector in kernel memory.
    rw_sqe(r, OP_READ, fd, back, 10, -2, 7);
    long neg = run(r);
    // One more than the 1024 vectors a call may carry. Each vector is valid by itself, so the
    // count is what gets refused with -EINVAL (-22).
    static iovec many[1025];
    for (auto &v : many)
        v = {back, 1};
    rw_sqe(r, OP_READV, fd, many, 1025, 0, 8);
    long too_many = run(r);
    // The iovec itself is in user memory and can be read; the address inside it is what fails with
    // -EFAULT (-14). The next request passes the same address directly as its buffer, so both ways
    // of importing an address are covered.
    iovec kv = {reinterpret_cast<void *>(0xc0001000ul), 16};
    rw_sqe(r, OP_READV, fd, &kv, 1, 0, 9);
    long kern = run(r);
    rw_sqe(r, OP_READ, fd, reinterpret_cast<void *>(0xc0001000ul), 16, 0, 10);
    long kern2 = run(r);
    printf("uring_rw: offset -2: %ld; 1025 vectors: %ld; a vector in kernel memory: %ld; a buffer there: %ld\n", neg,
           too_many, kern, kern2);
    CHECK_EQ(neg, -22l);
    CHECK_EQ(too_many, -22l);
    CHECK_EQ(kern, -14l);
    CHECK_EQ(kern2, -14l);

    // A write that the file-size limit cuts short: one completion with what was written.
    rt_sigaction_rec ign = {};
    ign.handler = reinterpret_cast<void *>(1); // ignored
    // The default action of SIGXFSZ ends the process, so it is ignored before the limit is
    // lowered.
    rt_sigaction(SIGXFSZ, &ign, nullptr);
    struct {
        // Two 64-bit values, the soft and the hard limit, as prlimit64 takes them. The hard limit
        // stays unlimited so that the soft one can be raised again below.
        unsigned long long cur, max;
    } lim = {3 * 4096, ~0ull};
    syscall(__NR_prlimit64, 0, 1 /* RLIMIT_FSIZE */, long(&lim), 0);
    // The write starts at 8192 and the limit is 12288, so 4096 of the 8192 bytes fit.
    rw_sqe(r, OP_WRITE, fd, big, 8192, 2 * 4096, 11);
    long shortw = run(r);
    // Lifted again at once, because later tests write files too.
    lim.cur = ~0ull;
    syscall(__NR_prlimit64, 0, 1, long(&lim), 0);
    printf("uring_rw: write of 8192 with 4096 left below the size limit: res %ld\n", shortw);
    CHECK_EQ(shortw, 4096l);
    close(fd);
}

// Has to run while the process has no io_uring worker, since the second part expects to count none
// and the third exactly one.
void pipes(ring *r)
{
    int p[2];
    pipe2(p, 0);
    write(p[1], "hello", 5);
    char buf[16] = {};
    // The pipe already holds 5 bytes, so the read finishes short of the 16 asked for instead of
    // waiting to fill the buffer. The zeroed rest of buf terminates the string.
    rw_sqe(r, OP_READ, p[0], buf, sizeof buf, -1, 20);
    long res = run(r);
    printf("uring_rw: pipe read at position -1: res %ld \"%s\"\n", res, buf);
    CHECK_EQ(res, 5l);
    CHECK_STR(buf, "hello");

    // An empty pipe: the read waits for readiness, no worker thread.
    memset(buf, 0, sizeof buf);
    rw_sqe(r, OP_READ, p[0], buf, sizeof buf, 0, 21);
    // A minimum of 0 makes the enter return after submitting, so the read is left pending; the
    // return value is the number of entries taken.
    long sub = uring::enter(r->fd, 1, 0, 0);
    io_uring_cqe c;
    // Time for a wrong early completion or a worker thread to show up before both are looked for.
    sleep_ms(20);
    bool early = reap(r, &c);
    int workers = count_workers();
    write(p[1], "abc", 3);
    // The read was submitted above, so this passes 0 and just waits for its completion.
    c = wait_one(r, 0);
    printf("uring_rw: read on an empty pipe: submitted %ld, completed before the write %d; after it res %d \"%s\"; "
           "iou-wrk threads %d\n",
           sub, early, c.res, buf, workers);
    CHECK_EQ(sub, 1l);
    CHECK(!early);
    CHECK_EQ(c.res, 3);
    CHECK_EQ(workers, 0);

    // The same with SQE_ASYNC: a worker runs it.
    memset(buf, 0, sizeof buf);
    io_uring_sqe *sqe = rw_sqe(r, OP_READ, p[0], buf, sizeof buf, 0, 22);
    // The worker blocks inside the read, so it is certain to exist while the pipe is empty. That
    // is why the threads are counted before the write.
    sqe->flags = SQE_ASYNC;
    uring::enter(r->fd, 1, 0, 0);
    sleep_ms(20);
    early = reap(r, &c);
    workers = count_workers();
    write(p[1], "xyz", 3);
    c = wait_one(r, 0);
    printf("uring_rw: async read on an empty pipe: completed before the write %d; after it res %d \"%s\"; iou-wrk "
           "threads %d\n",
           early, c.res, buf, workers);
    CHECK(!early);
    CHECK_EQ(c.res, 3);
    CHECK_EQ(workers, 1);

    // No-wait on an empty pipe.
    sqe = rw_sqe(r, OP_READ, p[0], buf, sizeof buf, 0, 23);
    // With this flag the request completes with -EAGAIN (-11) rather than waiting. Without it run
    // would not return, as nothing is written to the pipe any more.
    sqe->rw_flags = 0x8;
    res = run(r);
    printf("uring_rw: no-wait read on an empty pipe: %ld\n", res);
    CHECK_EQ(res, -11l);
    close(p[0]);
    close(p[1]);
}

// Uses one pipe for several steps, and each step depends on whether the pipe holds data at that
// point. Completions are drained between steps because run takes whatever is first in the CQ.
void polls(ring *r)
{
    int p[2];
    pipe2(p, 0);
    write(p[1], "x", 1);
    io_uring_sqe *sqe = get_sqe(r, OP_POLL_ADD, 30);
    sqe->fd = p[0];
    // The poll mask shares its word in the entry with rw_flags. poll_events turns 0x1 into
    // 0x10000, while the result below comes back unswapped as 0x1.
    sqe->rw_flags = poll_events(0x1);
    long res = run(r);
    printf("uring_rw: poll_add EPOLLIN on a pipe holding data: res 0x%lx\n", res);
    CHECK_EQ(res, 0x1l);
    char drain[8];
    // Empties the pipe again; the update test further down relies on a poll for EPOLLIN not firing
    // at once.
    read(p[0], drain, 1);

    // Multishot on an eventfd written three times.
    int efd = int(eventfd(0));
    sqe = get_sqe(r, OP_POLL_ADD, 31);
    sqe->fd = efd;
    // For a poll, len carries its flags; 1 keeps it armed after a completion.
    sqe->len = 1;
    sqe->rw_flags = poll_events(0x1);
    uring::enter(r->fd, 1, 0, 0);
    int more = 0, cqes = 0;
    for (int i = 0; i < 3; i++) {
        unsigned long long one = 1;
        // An eventfd takes 8-byte values. The counter is never read, so the descriptor stays
        // readable, yet each write must still give a completion. Waiting for it inside the loop
        // keeps two writes from merging into one event.
        write(efd, &one, 8);
        io_uring_cqe c = wait_one(r, 0);
        if (c.user_data == 31 && c.res == 1) {
            cqes++;
            more += (c.flags & CQE_MORE) ? 1 : 0;
        }
    }
    sqe = get_sqe(r, OP_POLL_REMOVE, 32);
    // The poll to remove is named by its user_data, here the 31 given above, and not by its
    // descriptor.
    sqe->addr = 31;
    // Waits for two completions, that of the removal and the last one of the poll. The loop below
    // tells them apart by user_data, so their order does not matter. The poll ends with -ECANCELED
    // (-125) and without CQE_MORE.
    uring::enter(r->fd, 1, 2, ENTER_GETEVENTS);
    long remove_res = -9999, poll_end = -9999;
    unsigned end_flags = 0;
    io_uring_cqe c;
    while (reap(r, &c)) {
        if (c.user_data == 32)
            remove_res = c.res;
        if (c.user_data == 31) {
            poll_end = c.res;
            end_flags = c.flags;
        }
    }
    printf("uring_rw: multishot poll on an eventfd written 3 times: %d CQEs, %d with CQE_MORE; remove %ld; the poll "
           "ends %ld flags %u\n",
           cqes, more, remove_res, poll_end, end_flags);
    CHECK_EQ(cqes, 3);
    CHECK_EQ(more, 3);
    CHECK_EQ(remove_res, 0l);
    CHECK_EQ(poll_end, -125l);
    CHECK_EQ(end_flags, 0u);

    sqe = get_sqe(r, OP_POLL_REMOVE, 33);
    // No poll carries this user_data, so the result is -ENOENT (-2).
    sqe->addr = 12345;
    res = run(r);
    printf("uring_rw: poll_remove of an unknown user_data: %ld\n", res);
    CHECK_EQ(res, -2l);

    // An update of the events: EPOLLPRI (never on a pipe) becomes EPOLLIN.
    sqe = get_sqe(r, OP_POLL_ADD, 34);
    sqe->fd = p[0];
    sqe->len = 1;
    sqe->rw_flags = poll_events(0x2);
    uring::enter(r->fd, 1, 0, 0);
    sqe = get_sqe(r, OP_POLL_REMOVE, 35);
    sqe->addr = 34;
    // With this flag in len the request changes the events of the poll named in addr and leaves it
    // armed instead of ending it.
    sqe->len = 0x2;
    sqe->rw_flags = poll_events(0x1);
    long upd = run(r);
    // Nothing may have fired yet, because the pipe is empty. The write then completes the original
    // poll under its own user_data 34, not under the 35 of the update.
    bool early = reap(r, &c);
    write(p[1], "y", 1);
    c = wait_one(r, 0);
    printf("uring_rw: poll update to EPOLLIN: %ld, still armed %d; after a write: data %llu res 0x%x more %d\n", upd,
           !early, c.user_data, c.res, (c.flags & CQE_MORE) ? 1 : 0);
    CHECK_EQ(upd, 0l);
    CHECK(!early);
    CHECK_EQ(c.user_data, 34ull);
    CHECK_EQ(c.res, 0x1);
    CHECK(c.flags & CQE_MORE);
    sqe = get_sqe(r, OP_POLL_REMOVE, 36);
    sqe->addr = 34;
    // As before, the removal and the ended poll each post a completion. Both are thrown away so
    // that the next run finds its own result.
    uring::enter(r->fd, 1, 2, ENTER_GETEVENTS);
    while (reap(r, &c)) {
    }

    sqe = get_sqe(r, OP_POLL_ADD, 37);
    sqe->fd = p[0];
    // The flag that the remove request accepted for an update is refused with -EINVAL on an add.
    sqe->len = 2;
    sqe->rw_flags = poll_events(0x1);
    res = run(r);
    printf("uring_rw: poll_add with flags 0x2: %ld\n", res);
    CHECK_EQ(res, -22l);

    // The multishot read's refusals and a vectored buffer selection of 2.
    sqe = rw_sqe(r, OP_READ_MULTISHOT, p[0], reinterpret_cast<void *>(0x1000), 0, 0, 38);
    sqe->flags = SQE_BUFFER_SELECT;
    // Refused with -EINVAL because the buffer is to come from a group, which leaves no use for an
    // address in the entry.
    long mshot_addr = run(r);
    int fd = make_file("/tmp/mshot");
    sqe = rw_sqe(r, OP_READ_MULTISHOT, fd, nullptr, 0, 0, 39);
    sqe->flags = SQE_BUFFER_SELECT;
    // A regular file cannot be polled for readiness, which a multishot read depends on; the result
    // is -EBADFD (-77).
    long mshot_reg = run(r);
    // Buffer selection fills in a single vector, so a count of 2 is refused even though both
    // vectors are valid.
    iovec two[2] = {{drain, 4}, {drain + 4, 4}};
    sqe = rw_sqe(r, OP_READV, p[0], two, 2, 0, 40);
    sqe->flags = SQE_BUFFER_SELECT;
    long select2 = run(r);
    printf("uring_rw: read_multishot with an address: %ld; on a regular file: %ld; readv selecting with 2 vectors: %ld\n",
           mshot_addr, mshot_reg, select2);
    CHECK_EQ(mshot_addr, -22l);
    CHECK_EQ(mshot_reg, -77l);
    CHECK_EQ(select2, -22l);
    close(fd);
    close(efd);
    close(p[0]);
    close(p[1]);
}

// The 40-byte buffer-ring registration record and a ring entry (entry 0's last field is the tail).
struct buf_reg {
    unsigned long long ring_addr;
    unsigned ring_entries;
    unsigned short bgid, flags;
    unsigned min_left;
    unsigned resv[5];
};
// Entries are 16 bytes. The tail of entry 0 sits beside that entry's own fields, so filling slot 0
// must write addr, len and bid singly and leave the tail to its own store.
struct buf_entry {
    unsigned long long addr;
    unsigned len;
    unsigned short bid, tail;
};

// A multishot read of a pipe with a ring of 4 buffers of 16 bytes in group 5: each write gives
// one completion with CQE_MORE while buffers last (buffer 0 is given back once), then -ENOBUFS
// ends the request.  On a ring whose CQ holds 2, the third read cannot post its extra completion
// and is the request's last, with its own result.
void multishot_reads()
{
    // The ring memory must start on a page boundary to be registered. Both rings of this test use
    // it one after the other, the first being closed before the second registers it.
    static char ring_mem[4096] __attribute__((aligned(4096)));
    static char bufs[4][64];
    auto *ents = reinterpret_cast<buf_entry *>(ring_mem);
    auto fill = [&](unsigned short tail) {
        for (unsigned short i = 0; i < 4; i++) {
            ents[i].addr = reinterpret_cast<unsigned long>(bufs[i]);
            ents[i].len = 16;
            ents[i].bid = i;
        }
        // Published last and with release order, so the kernel cannot see the new tail before the
        // entries it covers. A tail of 4 with the head at 0 offers all four buffers.
        __atomic_store_n(&ents[0].tail, tail, __ATOMIC_RELEASE);
    };
    auto start = [&](ring *r, int fd) {
        buf_reg reg;
        memset(&reg, 0, sizeof reg);
        reg.ring_addr = reinterpret_cast<unsigned long>(ring_mem);
        reg.ring_entries = 4;
        reg.bgid = 5;
        // Also wipes the tail left by the previous ring, which had reached 5.
        memset(ring_mem, 0, sizeof ring_mem);
        fill(4);
        long ok = uring::register_op(r->fd, REGISTER_PBUF_RING, &reg, 1);
        io_uring_sqe *sqe = rw_sqe(r, OP_READ_MULTISHOT, fd, nullptr, 0, -1, 60);
        // The buffer and its length come from group 5, which is why the entry has a null address
        // and a length of 0.
        sqe->flags = SQE_BUFFER_SELECT;
        sqe->buf_index = 5;
        // Arms the read while the pipe is still empty, so each later write meets a request that is
        // already waiting.
        uring::enter(r->fd, 1, 0, 0);
        return ok;
    };

    ring r;
    CHECK(uring::opened(&r, 8));
    int p[2];
    pipe2(p, 0);
    long reg = start(&r, p[0]);
    static const char *const texts[6] = {"one", "two", "three", "four", "five", "six"};
    int cqes = 0, more = 0, bufs_ok = 0;
    io_uring_cqe last = {0, -9999, 0};
    for (int i = 0; i < 6; i++) {
        write(p[1], texts[i], strlen(texts[i]));
        io_uring_cqe c;
        // Waiting after each write keeps the texts apart, one per buffer. The buffers are used in
        // the order 0, 1, 2, 3 and then 0 again after its return, so five writes succeed and the
        // sixth finds none.
        uring::enter(r.fd, 0, 1, ENTER_GETEVENTS);
        while (reap(&r, &c)) {
            cqes++;
            last = c;
            if (c.flags & CQE_MORE)
                more++;
            // The upper 16 bits of the flags hold the number of the buffer that was filled.
            unsigned bid = c.flags >> 16;
            if (c.res > 0 && (c.flags & CQE_BUFFER) && bid < 4 && c.res == long(strlen(texts[i])) &&
                !memcmp(bufs[bid], texts[i], unsigned(c.res)))
                bufs_ok++;
        }
        // After the first completion buffer 0 goes back to the ring, in slot 4 & 3 = 0.
        if (i == 0)
            __atomic_store_n(&ents[0].tail, (unsigned short)5, __ATOMIC_RELEASE);
    }
    char rest[8] = {};
    // The request ended for lack of a buffer before it took any data, so the text of the sixth
    // write is still in the pipe.
    long left = read(p[0], rest, sizeof rest);
    printf("uring_rw: multishot read, 4 buffers and 1 given back, 6 writes: register %ld; %d CQEs, %d with CQE_MORE, "
           "%d bytes match; the last res %d flags 0x%x; left in the pipe %ld \"%s\"\n",
           reg, cqes, more, bufs_ok, last.res, last.flags, left, rest);
    CHECK(reg == 0 && cqes == 6 && more == 5 && bufs_ok == 5 && last.res == -ENOBUFS && last.flags == 0);
    uring::close(&r);
    close(p[0]);
    close(p[1]);

    // A CQ of 2 (the SQ of 1) left unread.
    CHECK(uring::opened(&r, 1));
    pipe2(p, 0);
    reg = start(&r, p[0]);
    static const char *const small[3] = {"a", "bb", "ccc"};
    // The completions are deliberately not reaped here: two fill the CQ, and the third read finds
    // it full.
    for (const char *t : small) {
        write(p[1], t, strlen(t));
        uring::enter(r.fd, 0, 1, ENTER_GETEVENTS);
    }
    io_uring_cqe got[3] = {};
    int n = 0;
    while (n < 2 && reap(&r, &got[n]))
        n++;
    // With two slots freed, this enter lets the kernel move the held-back third completion into
    // the CQ.
    uring::enter(r.fd, 0, 1, ENTER_GETEVENTS);
    while (n < 3 && reap(&r, &got[n]))
        n++;
    write(p[1], "d", 1);
    io_uring_cqe extra;
    // A minimum of 0, because no request is armed any more and waiting for a completion would not
    // end.
    uring::enter(r.fd, 0, 0, ENTER_GETEVENTS);
    bool none_after = !reap(&r, &extra);
    printf("uring_rw: multishot read into a CQ of %u: %d CQEs: %d 0x%x, %d 0x%x, %d 0x%x; nothing after the end %d\n",
           r.p.cq_size, n, got[0].res, got[0].flags, got[1].res, got[1].flags, got[2].res, got[2].flags, none_after);
    // The buffer numbers run 0, 1, 2 in the upper half of the flags, so the first shows no upper
    // bits. The third has its 3 bytes and its buffer but no CQE_MORE.
    CHECK(n == 3 && got[0].flags == (CQE_BUFFER | CQE_MORE) && got[1].flags == (CQE_BUFFER | CQE_MORE | (1u << 16)) &&
          got[2].res == 3 && got[2].flags == (CQE_BUFFER | (2u << 16)) && none_after);
    uring::close(&r);
    close(p[0]);
    close(p[1]);
}

// Passed with its size, 32 bytes, as the count argument of the register call. data and tags hold
// user addresses widened to 64 bits.
struct rsrc_register {
    unsigned nr, flags;
    unsigned long long resv2, data, tags;
};
struct rsrc_update2 {
    unsigned offset, resv;
    unsigned long long data, tags;
    unsigned nr, resv2;
};

// Goes through unsigned long so that a 32-bit address is extended with zeros and not with its
// sign.
unsigned long long uptr(const void *p) { return reinterpret_cast<unsigned long>(p); }

void fixed_files()
{
    ring r;
    CHECK(uring::opened(&r, 8));
    int fd = make_file("/tmp/fixed");
    write(fd, "fixed-file", 10);
    int fds[4] = {fd, -1, fd, -1};
    // Tag 5 belongs to an empty slot, which is refused with -EINVAL. No table is left behind, so
    // the update that follows fails with -ENXIO (-6).
    unsigned long long tags[4] = {0, 5, 0, 0};
    rsrc_register rr = {4, 0, 0, uptr(fds), uptr(tags)};
    long bad = uring::register_op(r.fd, REGISTER_FILES2, &rr, sizeof rr);
    rsrc_update2 up = {0, 0, uptr(fds), 0, 1, 0};
    long after = uring::register_op(r.fd, REGISTER_FILES_UPDATE2, &up, sizeof up);
    printf("uring_rw: files {fd, -1, fd, -1} tags {0, 5, 0, 0}: %ld; an update then: %ld\n", bad, after);
    CHECK_EQ(bad, -22l);
    CHECK_EQ(after, -6l);

    unsigned long long tags2[2] = {7, 0};
    rr = {2, 0, 0, uptr(fds), uptr(tags2)};
    long reg = uring::register_op(r.fd, REGISTER_FILES2, &rr, sizeof rr);
    char buf[16] = {};
    io_uring_sqe *sqe = rw_sqe(&r, OP_READ, 0, buf, 10, 0, 50);
    // With this flag the fd field is an index into the registered table. Both an index past the
    // table and an empty slot give -EBADF (-9).
    sqe->flags = SQE_FIXED_FILE;
    long res = run(&r);
    sqe = rw_sqe(&r, OP_READ, 5, buf, 10, 0, 51);
    sqe->flags = SQE_FIXED_FILE;
    long beyond = run(&r);
    sqe = rw_sqe(&r, OP_READ, 1, buf, 10, 0, 52);
    sqe->flags = SQE_FIXED_FILE;
    long empty = run(&r);
    printf("uring_rw: files registered %ld; read through slot 0: %ld \"%s\"; slot 5: %ld; empty slot 1: %ld\n", reg, res,
           buf, beyond, empty);
    CHECK_EQ(reg, 0l);
    CHECK_EQ(res, 10l);
    CHECK_STR(buf, "fixed-file");
    CHECK_EQ(beyond, -9l);
    CHECK_EQ(empty, -9l);

    // Replacing the tagged slot: one completion carrying the tag.
    int fd2 = make_file("/tmp/fixed2");
    int nfd[1] = {fd2};
    // The new file gets no tag, so unregistering the table later posts nothing that could be
    // mistaken for the result of the next run.
    up = {0, 0, uptr(nfd), 0, 1, 0};
    long repl = uring::register_op(r.fd, REGISTER_FILES_UPDATE2, &up, sizeof up);
    int tag_cqes = 0;
    unsigned long long tag_data = 0;
    io_uring_cqe c;
    // Submits nothing and waits for nothing; it lets a pending tag completion reach the CQ before
    // the loop counts.
    uring::enter(r.fd, 0, 0, ENTER_GETEVENTS);
    while (reap(&r, &c)) {
        tag_cqes++;
        tag_data = c.user_data;
    }
    printf("uring_rw: slot 0 replaced: %ld; tag completions %d, user_data %llu\n", repl, tag_cqes, tag_data);
    CHECK_EQ(repl, 1l);
    CHECK_EQ(tag_cqes, 1);
    CHECK_EQ(tag_data, 7ull);
    CHECK_EQ(uring::register_op(r.fd, UNREGISTER_FILES, nullptr, 0), 0l);

    // Allocation in the range [2, 4) of a sparse table of 8.
    rr = {8, 1, 0, 0, 0};
    CHECK_EQ(uring::register_op(r.fd, REGISTER_FILES2, &rr, sizeof rr), 0l);
    struct {
        unsigned off, len;
        unsigned long long resv;
    } range = {2, 2, 0};
    CHECK_EQ(uring::register_op(r.fd, REGISTER_FILE_ALLOC_RANGE, &range, 0), 0l);
    int arr[3] = {fd, fd, fd};
    sqe = get_sqe(&r, OP_FILES_UPDATE, 53);
    // An offset of all ones asks the kernel to choose free slots and write their numbers back into
    // the array. Three files are asked for but the range has two slots, so the result is 2 and arr
    // starts with 2, 3. The next request finds the range full and gets -ENFILE (-23).
    sqe->off = 0xffffffffull;
    sqe->addr = uptr(arr);
    sqe->len = 3;
    long installed = run(&r);
    int one[1] = {fd};
    sqe = get_sqe(&r, OP_FILES_UPDATE, 54);
    sqe->off = 0xffffffffull;
    sqe->addr = uptr(one);
    sqe->len = 1;
    long full = run(&r);
    printf("uring_rw: range [2, 4) of 8: files_update installs %ld, slots %d %d; then %ld\n", installed, arr[0], arr[1],
           full);
    CHECK_EQ(installed, 2l);
    CHECK_EQ(arr[0], 2);
    CHECK_EQ(arr[1], 3);
    CHECK_EQ(full, -23l);
    close(fd);
    close(fd2);
    uring::close(&r);
}

// Expects big to hold its pattern already; with zeros in it the comparisons would prove nothing,
// because a fresh anonymous mapping is zero as well.
void registered_buffers()
{
    ring r;
    CHECK(uring::opened(&r, 8));
    int fd = make_file("/tmp/regbuf");
    write(fd, big, 8192);
    long m = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto *buf = reinterpret_cast<unsigned char *>(m);
    iovec iov = {buf, 8192};
    long reg = uring::register_op(r.fd, REGISTER_BUFFERS, &iov, 1);
    // buf_index stays 0 from the clearing in get_sqe, which selects the first registered buffer.
    // The address must lie inside that buffer.
    io_uring_sqe *sqe = rw_sqe(&r, OP_READ_FIXED, fd, buf, 8192, 0, 60);
    long res = run(&r);
    int match = !memcmp(buf, big, 8192);
    sqe = rw_sqe(&r, OP_READ_FIXED, fd, buf, 0, 0, 61);
    long zero = run(&r);
    // Starts inside the buffer but would end at 4096 + 8192 = 12288, beyond its 8192 bytes, so it
    // fails with -EFAULT.
    sqe = rw_sqe(&r, OP_READ_FIXED, fd, buf + 4096, 8192, 0, 62);
    long past = run(&r);
    sqe = rw_sqe(&r, OP_READ_FIXED, fd, buf, 16, 0, 63);
    sqe->buf_index = 1;
    long no_slot = run(&r);
    (void)sqe;
    printf("uring_rw: buffer registered %ld; read_fixed 8192: %ld, bytes match %d; 0 bytes: %ld; past the end: %ld; "
           "slot 1: %ld\n",
           reg, res, match, zero, past, no_slot);
    CHECK_EQ(reg, 0l);
    CHECK_EQ(res, 8192l);
    CHECK_EQ(match, 1);
    CHECK_EQ(zero, 0l);
    CHECK_EQ(past, -14l);
    CHECK_EQ(no_slot, -14l);

    // Cloning with count 0 takes the whole table.
    ring r2;
    CHECK(uring::opened(&r2, 8));
    struct {
        // The request goes to the ring that receives the buffers and names the source ring by
        // descriptor.
        unsigned src_fd, flags, src_off, dst_off, nr, pad[3];
    } clone = {unsigned(r.fd), 0, 0, 0, 0, {0, 0, 0}};
    long cl = uring::register_op(r2.fd, REGISTER_CLONE_BUFFERS, &clone, 1);
    memset(buf, 0, 8192);
    rw_sqe(&r2, OP_READ_FIXED, fd, buf, 8192, 0, 64);
    long res2 = run(&r2);
    printf("uring_rw: clone with count 0: %ld; read_fixed on the clone: %ld, bytes match %d\n", cl, res2,
           !memcmp(buf, big, 8192));
    CHECK_EQ(cl, 0l);
    CHECK_EQ(res2, 8192l);

    // Unmapped after registration: the pinned pages stay the buffer's.
    munmap(buf, 8192);
    // The address now serves just to find the place within the registered buffer. The program
    // itself must not touch buf from here on.
    rw_sqe(&r, OP_READ_FIXED, fd, buf, 8192, 0, 65);
    long after_unmap = run(&r);
    printf("uring_rw: read_fixed after the buffer was unmapped: %ld\n", after_unmap);
    CHECK_EQ(after_unmap, 8192l);
    uring::close(&r2);
    // The table has to go first, since a ring that still has buffers refuses another registration
    // and the limits below would not be what is tested.
    CHECK_EQ(uring::register_op(r.fd, UNREGISTER_BUFFERS, nullptr, 0), 0l);

    // Limits: 1 GiB + 1 byte, 16385 buffers.
    iovec huge = {reinterpret_cast<void *>(0x10000000ul), (1ul << 30) + 1};
    long too_big = uring::register_op(r.fd, REGISTER_BUFFERS, &huge, 1);
    // Static because of its size. The count is one above the limit of 16384 and is refused with
    // -EINVAL.
    static iovec lots[16385];
    long too_many = uring::register_op(r.fd, REGISTER_BUFFERS, lots, 16385);
    printf("uring_rw: a buffer of 1 GiB + 1 byte: %ld; 16385 buffers: %ld\n", too_big, too_many);
    CHECK_EQ(too_big, -14l);
    CHECK_EQ(too_many, -22l);
    close(fd);
    uring::close(&r);
}

// The benchmark: rounds of one 4 KiB read of a cached tmpfs file, by read(2) or io_uring (one
// READ and one enter a round, its completion reaped from the ring), counted in the program.
int bench(const char *how, const char *count)
{
    // Reads leading digits and stops at the first other character, so text without a leading digit
    // gives 0 rounds.
    long n = 0;
    for (const char *c = count; *c >= '0' && *c <= '9'; c++)
        n = n * 10 + (*c - '0');
    int fd = make_file("/tmp/bench");
    write(fd, big, 4096);
    static char b[4096];
    ring r;
    bool by_read = !strcmp(how, "read");
    // Any word other than read selects the ring; for read none is made, and r stays unused.
    if (!by_read && !uring::opened(&r, 4))
        return 1;
    long failed = bench_count::run("uring_rw", how, n, [&](long rounds, bench_count::span &s) {
        long bad = 0;
        io_uring_cqe c;
        // The span covers just the loop, so creating the file and the ring is not counted.
        s.start();
        if (by_read) {
            for (long i = 0; i < rounds; i++)
                bad += pread64(fd, b, 4096, 0) != 4096;
        } else {
            for (long i = 0; i < rounds; i++) {
                rw_sqe(&r, OP_READ, fd, b, 4096, 0, 1);
                // Submits one entry and waits for one completion, so at most one entry is queued
                // and the reap that follows finds its result.
                uring::enter(r.fd, 1, 1, ENTER_GETEVENTS);
                reap(&r, &c);
                bad += c.res != 4096;
            }
        }
        s.stop();
        return bad;
    });
    printf("uring_rw bench: %s %ld rounds, %ld failed\n", how, n, failed);
    rt_power_off();
    return 0;
}

} // namespace

// The mounts come before everything else: count_workers reads /proc and the test files live in
// /tmp. The first three tests share a ring of 16 and leave its CQ empty for one another; the
// others make their own.
int main(int argc, char **argv, char **)
{
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, nullptr);
    mkdir("/tmp", 01777);
    mount("tmpfs", "/tmp", "tmpfs", 0, nullptr);
    if (argc == 4 && !strcmp(argv[1], "bench"))
        return bench(argv[2], argv[3]);
    ring r;
    CHECK(uring::opened(&r, 16));
    // The pipes first: no request has needed a worker thread yet.
    pipes(&r);
    polls(&r);
    file_reads_and_writes(&r);
    uring::close(&r);
    fixed_files();
    registered_buffers();
    multishot_reads();
    check_summary("uring_rw");
    rt_power_off();
    // Reached only if the power-off returns.
    return 1;
}
