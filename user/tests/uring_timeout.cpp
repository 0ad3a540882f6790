// io_uring timeouts, cancellation and the submission thread from user space, as /init: TIMEOUT
// by count and by time, multishot, the success flag in a link, TIMEOUT_REMOVE and updates,
// LINK_TIMEOUT in front of a NOP and of a read that never completes, ASYNC_CANCEL by user_data
// and of everything, the synchronous cancel of a request still running in a worker, the cancel
// at exec, then rings with a submission thread: NOPs taken from the SQ without an enter, the
// thread's name, the wake-up flag after the idle time, the refused setups and a thread shared
// from another process.  Each check prints one line; then the console powers off.  With the
// arguments "bench N" it is the benchmark instead: N NOPs through the submission thread.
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

#include "bench_count.h"
#include "uring_ring.h"

namespace {

using uring::get_sqe;
using uring::reap;
using uring::ring;

io_uring_sqe *timeout_sqe(ring *r, unsigned char op, const ring_timespec *ts, unsigned count, unsigned flags,
                          unsigned long long data)
{
    io_uring_sqe *sqe = get_sqe(r, op, data);
    sqe->addr = reinterpret_cast<unsigned long>(ts);
    sqe->len = 1;
    sqe->off = count;
    sqe->rw_flags = flags;
    return sqe;
}

io_uring_cqe wait_one(ring *r, unsigned submit = 0)
{
    io_uring_cqe c = {~0ull, -9999, 0};
    if (!submit && reap(r, &c))
        return c;
    uring::enter(r->fd, submit, 1, ENTER_GETEVENTS);
    reap(r, &c);
    return c;
}

// Waits for n completions and returns them in order of arrival.
int wait_n(ring *r, io_uring_cqe *out, int n, unsigned submit = 0)
{
    int got = 0;
    if (submit)
        uring::enter(r->fd, submit, 0, 0);
    while (got < n) {
        if (reap(r, &out[got])) {
            got++;
            continue;
        }
        if (uring::enter(r->fd, 0, 1, ENTER_GETEVENTS) < 0)
            break;
    }
    return got;
}

// Waits until the child has ended (a wait interrupted by the ring's task work is repeated).
void wait_child(long pid)
{
    int status = 0;
    for (int i = 0; i < 100; i++)
        if (wait4(int(pid), &status, 0, nullptr) == pid)
            return;
}

long now_ms()
{
    __kernel_timespec ts;
    clock_gettime(1, &ts);
    return long(ts.tv_sec) * 1000 + long(ts.tv_nsec) / 1000000;
}

void sleep_ms(long ms)
{
    old_timespec32 ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

// ---- TIMEOUT and TIMEOUT_REMOVE ----

void timeouts()
{
    ring r;
    CHECK_EQ(uring::open(&r, 16), 0);
    static ring_timespec one_s = {1, 0}, ten_ms = {0, 10000000}, ten_s = {10, 0}, twenty_ms = {0, 20000000};
    io_uring_cqe c[4];

    // Completed by two NOPs long before its second.
    timeout_sqe(&r, OP_TIMEOUT, &one_s, 2, 0, 1);
    get_sqe(&r, OP_NOP, 2);
    get_sqe(&r, OP_NOP, 3);
    int n = wait_n(&r, c, 3, 3);
    printf("uring_timeout: count 2 and 1 s after two NOPs: %d CQEs, data %llu %llu %llu, timeout res %d\n", n,
           c[0].user_data, c[1].user_data, c[2].user_data, c[2].res);

    // Nothing else completes: it expires.
    long t0 = now_ms();
    timeout_sqe(&r, OP_TIMEOUT, &one_s, 2, 0, 4);
    io_uring_cqe e = wait_one(&r, 1);
    long ms = now_ms() - t0;
    printf("uring_timeout: count 2 and 1 s alone: res %d, after 1 s %d, within a tick more %d\n", e.res, ms >= 1000,
           ms <= 1000 + 12);

    // Multishot: three expiries, the first two with CQE_MORE.
    timeout_sqe(&r, OP_TIMEOUT, &ten_ms, 3, TIMEOUT_MULTISHOT, 5);
    n = wait_n(&r, c, 3, 1);
    printf("uring_timeout: multishot count 3: %d CQEs, res %d %d %d, more %d %d %d\n", n, c[0].res, c[1].res,
           c[2].res, !!(c[0].flags & CQE_MORE), !!(c[1].flags & CQE_MORE), !!(c[2].flags & CQE_MORE));

    // An expiry reported as success does not cancel what is linked after it.
    io_uring_sqe *t = timeout_sqe(&r, OP_TIMEOUT, &ten_ms, 0, TIMEOUT_ETIME_SUCCESS, 6);
    t->flags = SQE_LINK;
    get_sqe(&r, OP_NOP, 7);
    n = wait_n(&r, c, 2, 2);
    printf("uring_timeout: ETIME_SUCCESS then a linked NOP: timeout %d, NOP %d\n", c[0].res, c[1].res);

    // Refused at prepare.
    timeout_sqe(&r, OP_TIMEOUT, &ten_ms, 0, TIMEOUT_UPDATE, 8);
    long upd = wait_one(&r, 1).res;
    timeout_sqe(&r, OP_TIMEOUT, &ten_ms, 0, TIMEOUT_ABS | TIMEOUT_MULTISHOT, 9);
    long absm = wait_one(&r, 1).res;
    timeout_sqe(&r, OP_TIMEOUT, &ten_ms, 0, 0, 10)->len = 2;
    long len2 = wait_one(&r, 1).res;
    printf("uring_timeout: flags 0x2: %ld; ABS|MULTISHOT: %ld; len 2: %ld\n", upd, absm, len2);

    // Times with negative fields or 1e9 ns and more.
    static const ring_timespec bad[] = {{-1, 0}, {0, -1}, {0, 1000000000}, {0, 0x7fffffffffffffffll}};
    long bres[4];
    for (int i = 0; i < 4; i++) {
        timeout_sqe(&r, OP_TIMEOUT, &bad[i], 0, 0, 11);
        bres[i] = wait_one(&r, 1).res;
    }
    printf("uring_timeout: times {-1, 0} {0, -1} {0, 1e9} {0, 2^63-1}: %ld %ld %ld %ld\n", bres[0], bres[1], bres[2],
           bres[3]);

    // TIMEOUT_REMOVE: an unknown user_data, then an update that brings a 10 s expiry to 20 ms.
    get_sqe(&r, OP_TIMEOUT_REMOVE, 12)->addr = 999;
    long unknown = wait_one(&r, 1).res;
    t0 = now_ms();
    timeout_sqe(&r, OP_TIMEOUT, &ten_s, 0, 0, 13);
    uring::enter(r.fd, 1, 0, 0);
    io_uring_sqe *u = get_sqe(&r, OP_TIMEOUT_REMOVE, 14);
    u->addr = 13;
    u->off = reinterpret_cast<unsigned long>(&twenty_ms);
    u->rw_flags = TIMEOUT_UPDATE;
    n = wait_n(&r, c, 2, 1);
    ms = now_ms() - t0;
    printf("uring_timeout: remove of an unknown user_data: %ld; update 10 s to 20 ms: %d CQEs, remove %d, timeout %d, "
           "before 1 s %d\n",
           unknown, n, c[0].res, c[1].res, ms < 1000);
    uring::close(&r);
}

// A blocking read(2) that a timeout's completion interrupts (its task work is signalled to the
// reader) is restarted with its own number and arguments and goes on waiting for the byte.
void restarted_read()
{
    ring r;
    CHECK_EQ(uring::open(&r, 4), 0);
    int p[2];
    CHECK_EQ(pipe2(p, 0), 0l);
    long pid = fork();
    if (pid == 0) {
        sleep_ms(300);
        write(p[1], "x", 1);
        exit_group(0);
    }
    static ring_timespec fifty_ms = {0, 50000000};
    timeout_sqe(&r, OP_TIMEOUT, &fifty_ms, 0, 0, 1);
    uring::enter(r.fd, 1, 0, 0);
    char c = 0;
    long n = read(p[0], &c, 1);
    io_uring_cqe e = {};
    bool got = reap(&r, &e);
    printf("uring_timeout: read(2) through a timeout's completion: %ld '%c'; timeout %s res %d\n", n, c,
           got ? "completed" : "pending", e.res);
    wait_child(pid);
    close(p[0]);
    close(p[1]);
    uring::close(&r);
}

// ---- LINK_TIMEOUT ----

void linked_timeouts()
{
    ring r;
    CHECK_EQ(uring::open(&r, 16), 0);
    static ring_timespec one_s = {1, 0}, ten_ms = {0, 10000000};
    io_uring_cqe c[2];
    get_sqe(&r, OP_NOP, 1)->flags = SQE_LINK;
    timeout_sqe(&r, OP_LINK_TIMEOUT, &one_s, 0, 0, 2);
    int n = wait_n(&r, c, 2, 2);
    printf("uring_timeout: NOP linked to a 1 s LINK_TIMEOUT: %d CQEs, data %llu res %d, data %llu res %d\n", n,
           c[0].user_data, c[0].res, c[1].user_data, c[1].res);

    int p[2];
    pipe2(p, 0);
    static char buf[16];
    io_uring_sqe *rd = get_sqe(&r, OP_READ, 3);
    rd->fd = p[0];
    rd->addr = reinterpret_cast<unsigned long>(buf);
    rd->len = sizeof buf;
    rd->off = ~0ull;
    rd->flags = SQE_LINK;
    timeout_sqe(&r, OP_LINK_TIMEOUT, &ten_ms, 0, 0, 4);
    n = wait_n(&r, c, 2, 2);
    int read_res = c[0].user_data == 3 ? c[0].res : c[1].res;
    int tmo_res = c[0].user_data == 4 ? c[0].res : c[1].res;
    printf("uring_timeout: read of an empty pipe linked to 10 ms: %d CQEs, read %d, timeout %d\n", n, read_res, tmo_res);

    // A LINK_TIMEOUT outside a link.
    timeout_sqe(&r, OP_LINK_TIMEOUT, &ten_ms, 0, 0, 5);
    printf("uring_timeout: LINK_TIMEOUT without a link: %d\n", wait_one(&r, 1).res);
    close(p[0]);
    close(p[1]);
    uring::close(&r);
}

// ---- ASYNC_CANCEL and the synchronous cancel ----

unsigned poll_events(unsigned ev) { return (ev << 16) | (ev >> 16); }

void cancels()
{
    ring r;
    CHECK_EQ(uring::open(&r, 16), 0);
    io_uring_cqe c[4];
    int p[2];
    pipe2(p, 0);
    static char buf[16];
    io_uring_sqe *rd = get_sqe(&r, OP_READ, 1);
    rd->fd = p[0];
    rd->addr = reinterpret_cast<unsigned long>(buf);
    rd->len = sizeof buf;
    rd->off = ~0ull;
    uring::enter(r.fd, 1, 0, 0);
    get_sqe(&r, OP_ASYNC_CANCEL, 2)->addr = 1;
    int n = wait_n(&r, c, 2, 1);
    int read_res = c[0].user_data == 1 ? c[0].res : c[1].res;
    int cancel_res = c[0].user_data == 2 ? c[0].res : c[1].res;
    printf("uring_timeout: cancel of a pending pipe read: %d CQEs, read %d, cancel %d\n", n, read_res, cancel_res);

    // Three armed polls, all cancelled by one request.
    for (int i = 0; i < 3; i++) {
        io_uring_sqe *pl = get_sqe(&r, OP_POLL_ADD, 10 + i);
        pl->fd = p[0];
        pl->rw_flags = poll_events(0x1);
    }
    uring::enter(r.fd, 3, 0, 0);
    get_sqe(&r, OP_ASYNC_CANCEL, 20)->rw_flags = CANCEL_ANY | CANCEL_ALL;
    io_uring_cqe all[4];
    n = wait_n(&r, all, 4, 1);
    int res_all = -9999, cancelled = 0;
    for (int i = 0; i < n; i++) {
        if (all[i].user_data == 20)
            res_all = all[i].res;
        else if (all[i].res == -ECANCELED)
            cancelled++;
    }
    printf("uring_timeout: CANCEL_ANY|CANCEL_ALL over three polls: %d, polls cancelled %d\n", res_all, cancelled);

    get_sqe(&r, OP_ASYNC_CANCEL, 21)->addr = 12345;
    long none = wait_one(&r, 1).res;
    io_uring_sqe *fa = get_sqe(&r, OP_ASYNC_CANCEL, 22);
    fa->fd = p[0];
    fa->rw_flags = CANCEL_FD | CANCEL_ANY;
    long fdany = wait_one(&r, 1).res;
    get_sqe(&r, OP_ASYNC_CANCEL, 23)->rw_flags = 64;
    long big = wait_one(&r, 1).res;
    printf("uring_timeout: cancel of an unmatched user_data: %ld; CANCEL_FD|CANCEL_ANY: %ld; flags 64: %ld\n", none,
           fdany, big);
    close(p[0]);
    close(p[1]);

    // The synchronous cancel of a long write running in a worker: it cannot be stopped within 10 ms.
    int fd = int(open("/tmp/big", O_RDWR | O_CREAT | O_TRUNC, 0644));
    const unsigned len = 8u << 20;
    long src = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    io_uring_sqe *w = get_sqe(&r, OP_WRITE, 30);
    w->fd = fd;
    w->addr = static_cast<unsigned long>(src);
    w->len = len;
    w->flags = SQE_ASYNC;
    uring::enter(r.fd, 1, 0, 0);
    sleep_ms(1);
    sync_cancel_record sc;
    memset(&sc, 0, sizeof sc);
    sc.addr = 30;
    sc.timeout = {0, 10000000};
    long sres = uring::register_op(r.fd, REGISTER_SYNC_CANCEL, &sc, 1);
    io_uring_cqe wc = wait_one(&r);
    sc.pad[3] = 1;
    long padres = uring::register_op(r.fd, REGISTER_SYNC_CANCEL, &sc, 1);
    memset(&sc, 0, sizeof sc);
    sc.addr = 999;
    sc.timeout = {-1, -1};
    long unmatched = uring::register_op(r.fd, REGISTER_SYNC_CANCEL, &sc, 1);
    printf("uring_timeout: sync cancel of a running write with 10 ms: %ld; the write then res %d; non-zero padding: "
           "%ld; nothing matched: %ld\n",
           sres, wc.res, padres, unmatched);
    munmap(reinterpret_cast<void *>(src), len);
    close(fd);
    unlink("/tmp/big");
    uring::close(&r);
}

// A child submits a read that never completes through a ring it shares with its parent, then
// execs: the exec cancels the read, and the parent sees its completion.
void cancel_at_exec(const char *self)
{
    ring r;
    CHECK_EQ(uring::open(&r, 4), 0);
    int p[2];
    pipe2(p, 0);
    long pid = fork();
    if (pid == 0) {
        static char buf[8];
        io_uring_sqe *rd = get_sqe(&r, OP_READ, 1);
        rd->fd = p[0];
        rd->addr = reinterpret_cast<unsigned long>(buf);
        rd->len = sizeof buf;
        rd->off = ~0ull;
        uring::enter(r.fd, 1, 0, 0);
        char arg0[] = "/init", arg1[] = "exit";
        char *argv[] = {arg0, arg1, nullptr};
        char *envp[] = {nullptr};
        execve(self, argv, envp);
        exit_group(2);
    }
    wait_child(pid);
    io_uring_cqe c = {~0ull, -9999, 0};
    bool got = reap(&r, &c);
    printf("uring_timeout: a read pending at exec: completed %d, data %llu, res %d\n", got, c.user_data, c.res);
    close(p[0]);
    close(p[1]);
    uring::close(&r);
}

// ---- The submission thread ----

// How many threads of this process have the given name.
int count_threads(const char *name)
{
    char want[32];
    snprintf(want, sizeof want, "%s\n", name);
    long dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        return -1;
    static char buf[1024];
    int found = 0;
    long n;
    while ((n = getdents64(int(dir), buf, sizeof buf)) > 0) {
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] == '.')
                continue;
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

// Waits (sleeping, without entering the ring) for n completions.
int poll_cq(ring *r, io_uring_cqe *out, int n)
{
    int got = 0;
    for (int i = 0; i < 2000 && got < n; i++) {
        if (reap(r, &out[got]))
            got++;
        else
            sleep_ms(1);
    }
    return got;
}

void submission_thread(ring *sq)
{
    char name[24];
    snprintf(name, sizeof name, "iou-sqp-%ld", getpid());
    io_uring_cqe c[3];
    for (int i = 0; i < 3; i++)
        get_sqe(sq, OP_NOP, 40 + i);
    int n = poll_cq(sq, c, 3);
    printf("uring_timeout: SQ thread with 100 ms idle: %d NOPs completed without an enter, res %d %d %d; "
           "threads named iou-sqp-<pid>: %d\n",
           n, c[0].res, c[1].res, c[2].res, count_threads(name));

    sleep_ms(1000);
    unsigned flags = __atomic_load_n(sq->sq_flags, __ATOMIC_ACQUIRE);
    get_sqe(sq, OP_NOP, 50);
    long woke = uring::enter(sq->fd, 0, 0, ENTER_SQ_WAKEUP);
    n = poll_cq(sq, c, 1);
    printf("uring_timeout: after 1 s idle NEED_WAKEUP %d; enter with SQ_WAKEUP %ld, then the NOP %d res %d\n",
           !!(flags & SQ_NEED_WAKEUP), woke, n, c[0].res);
}

void thread_setups(ring *sq)
{
    ring r;
    ring_params p;
    memset(&p, 0, sizeof p);
    p.flags = SETUP_THREAD_CPU;
    long nothread = uring::open(&r, 4, &p);
    p.flags = SETUP_SUBMIT_THREAD | SETUP_THREAD_CPU;
    p.thread_cpu = 1;
    long cpu1 = uring::open(&r, 4, &p);
    p.flags = SETUP_SHARE_WORKERS;
    p.thread_cpu = 0;
    p.share_fd = 0; // the console: not a ring
    long notring = uring::open(&r, 4, &p);
    p.share_fd = 200; // not open
    long closed = uring::open(&r, 4, &p);
    printf("uring_timeout: THREAD_CPU without the thread: %ld; CPU 1: %ld; SHARE_WORKERS with a non-ring: %ld, "
           "with a closed descriptor: %ld\n",
           nothread, cpu1, notring, closed);

    // Sharing within the process: the same thread serves both rings.
    p.flags = SETUP_SUBMIT_THREAD | SETUP_SHARE_WORKERS;
    p.share_fd = unsigned(sq->fd);
    long shared = uring::open(&r, 4, &p);
    io_uring_cqe c;
    get_sqe(&r, OP_NOP, 60);
    uring::enter(r.fd, 0, 0, ENTER_SQ_WAKEUP);
    int n = poll_cq(&r, &c, 1);
    char name[24];
    snprintf(name, sizeof name, "iou-sqp-%ld", getpid());
    int threads = count_threads(name);
    printf("uring_timeout: a second ring sharing the thread: %ld, threads %d, its NOP %d res %d\n", shared, threads, n,
           c.res);
    if (!shared)
        uring::close(&r);

    // Another process cannot share it: its ring gets a thread of its own.
    long pid = fork();
    if (pid == 0) {
        ring cr;
        long ret = uring::open(&cr, 4, &p);
        io_uring_cqe cc = {0, -9999, 0};
        get_sqe(&cr, OP_NOP, 70);
        uring::enter(cr.fd, 0, 0, ENTER_SQ_WAKEUP);
        int got = poll_cq(&cr, &cc, 1);
        // Counted once the thread has run (it names itself when it starts).
        char cname[24];
        snprintf(cname, sizeof cname, "iou-sqp-%ld", getpid());
        int own = count_threads(cname);
        printf("uring_timeout: a child sharing its parent's ring: %ld, its own iou-sqp thread %d, its NOP %d res %d\n",
               ret, own, got, cc.res);
        // The whole process ends, its submission thread too.
        exit_group(0);
    }
    wait_child(pid);
}

// The benchmark: N NOPs through a ring's submission thread, 32 to a batch; the thread stays
// awake (1 s idle) and the program only waits for the completions, counted in the program.
int bench(const char *count)
{
    long n = 0;
    for (const char *c = count; *c >= '0' && *c <= '9'; c++)
        n = n * 10 + (*c - '0');
    ring sq;
    ring_params p;
    memset(&p, 0, sizeof p);
    p.flags = SETUP_SUBMIT_THREAD;
    p.thread_idle_ms = 1000;
    if (uring::open(&sq, 32, &p))
        return 1;
    long failed = bench_count::run("uring_timeout", "sqthread", n, [&](long rounds, bench_count::span &s) {
        long done = 0, bad = 0;
        io_uring_cqe c;
        s.start();
        while (done < rounds) {
            long batch = rounds - done < 32 ? rounds - done : 32;
            for (long i = 0; i < batch; i++)
                get_sqe(&sq, OP_NOP, 1);
            long got = 0;
            while (got < batch) {
                if (reap(&sq, &c)) {
                    got++;
                    bad += c.res != 0;
                } else {
                    uring::enter(sq.fd, 0, unsigned(batch - got), ENTER_GETEVENTS);
                }
            }
            done += batch;
        }
        s.stop();
        return bad;
    });
    printf("uring_timeout bench: %ld NOPs through the SQ thread, %ld failed\n", n, failed);
    rt_power_off();
    return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 2 && !strcmp(argv[1], "exit"))
        exit_group(0);
    mkdir("/proc", 0755);
    mount("proc", "/proc", "proc", 0, nullptr);
    mkdir("/tmp", 01777);
    mount("tmpfs", "/tmp", "tmpfs", 0, nullptr);
    if (argc == 3 && !strcmp(argv[1], "bench"))
        return bench(argv[2]);
    timeouts();
    restarted_read();
    linked_timeouts();
    cancels();
    cancel_at_exec(argv[0]);

    ring sq;
    ring_params p;
    memset(&p, 0, sizeof p);
    p.flags = SETUP_SUBMIT_THREAD;
    p.thread_idle_ms = 100;
    long ret = uring::open(&sq, 8, &p);
    printf("uring_timeout: SETUP_SUBMIT_THREAD ring: %ld\n", ret);
    if (!ret) {
        submission_thread(&sq);
        thread_setups(&sq);
        uring::close(&sq);
    }
    check_summary("uring_timeout");
    rt_power_off();
    return 1;
}
