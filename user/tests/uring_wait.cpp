// io_uring's waiting requests from user space, as /init: FUTEX_WAIT woken by another thread's
// futex(2), FUTEX_WAKE of a thread sleeping in futex(2), the refused futex requests, FUTEX_WAITV,
// the cancel of an armed wait, WAITID for an exited and for a running child, EPOLL and
// EPOLL_WAIT on a pipe, and the ring's fdinfo text.  Each check prints one line; then the
// console powers off.  With the arguments "bench N" it is the benchmark instead: N rounds of 32
// FUTEX_WAKE requests of a word nobody waits on, for a warm-up and then N and 4N rounds, each
// loop counted in the program (bench_count.h).
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>
#include <uapi/vorel/eventpoll.h>
#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/futex.h>

#include "uring_ring.h"
#include "bench_count.h"

namespace {

using uring::ring;

// VM lets the thread see the same futex words and result variables as the main thread.
// CHILD_CLEARTID makes the kernel zero the tid word and wake its waiters when the thread ends,
// which is what join() waits for.
constexpr unsigned long THREAD_FLAGS = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000 | 0x80000 | 0x100000 |
                                       0x200000; // VM FS FILES SIGHAND THREAD SYSVSEM SETTLS PARENT_SETTID CHILD_CLEARTID
// The futex flags of a request (the SQE's fd field): 32-bit and private.
constexpr int FUTEX2_U32_PRIVATE = FUTEX2_SIZE_U32 | FUTEX2_PRIVATE;
constexpr unsigned ALL_BITS = 0xffffffffu;
constexpr int WAITID_P_PID = 1;
constexpr unsigned WAIT_EXITED = 4;

// The zero after val is the timeout pointer, so a FUTEX_WAIT made here has no time limit;
// FUTEX_WAKE takes val as the number of waiters to wake.
long futex(volatile unsigned *uaddr, int op, unsigned val)
{
    return syscall(__NR_futex, long(uaddr), op, long(val), 0, 0, 0);
}

void sleep_ms(long ms)
{
    // The whole time goes into the nanosecond field, so ms must stay below 1000: 30 gives 30000000
    // ns, while 1000 would give 1e9, which nanosleep refuses.
    old_timespec32 ts = {0, ms * 1000000};
    nanosleep(&ts, nullptr);
}

struct stack {
    alignas(16) unsigned char bytes[16384];
};
// There is one stack and one tid word, so a thread must be joined before the next one is started.
stack thread_stack;
int thread_tid;
unsigned long thread_tls;

long start_thread(int (*fn)(void *), void *arg)
{
    // After an earlier join() the word is 0, which join() takes for an ended thread; it gets a
    // non-zero value before the clone.
    thread_tid = -1;
    // The stack grows down, so its end is passed. The tid word is given twice: for the tid stored
    // at the start and for the clear at the exit.
    return rt_clone_thread(THREAD_FLAGS, thread_stack.bytes + sizeof(thread_stack.bytes), &thread_tid,
                           reinterpret_cast<unsigned long>(&thread_tls), &thread_tid, fn, arg);
}

// Waits until the thread's clear-child-tid word is 0.
void join()
{
    // The wait leaves out FUTEX_PRIVATE_FLAG because the kernel's wake at thread exit is a shared
    // one. The loop reads the word again after each return, so an early return does no harm, and a
    // word that changed before the wait makes the futex call return at once.
    auto *w = reinterpret_cast<volatile unsigned *>(&thread_tid);
    for (unsigned t; (t = __atomic_load_n(w, __ATOMIC_SEQ_CST)) != 0;)
        futex(w, FUTEX_WAIT, t);
}

// Fills an entry without submitting it. For a wait, val is the value the word must still hold; for
// a wake it is the number of waiters to wake. The futex flags travel in the fd field and the mask
// in addr3.
io_uring_sqe *futex_sqe(ring *r, unsigned char op, volatile unsigned *word, unsigned val, unsigned mask,
                        unsigned long long data, int flags = FUTEX2_U32_PRIVATE)
{
    io_uring_sqe *sqe = uring::get_sqe(r, op, data);
    sqe->addr = reinterpret_cast<unsigned long>(word);
    sqe->off = val;
    sqe->addr3 = mask;
    sqe->fd = flags;
    return sqe;
}

// Submits what is queued and waits for one completion, which it returns.
io_uring_cqe submit_and_wait(ring *r, unsigned submit)
{
    // The preset result -9999 stays visible in the printed line if no completion arrives. With
    // submit 0 the function only waits for a request that was submitted earlier.
    io_uring_cqe cqe = {~0ull, -9999, 0};
    long n = uring::enter(r->fd, submit, 1, ENTER_GETEVENTS);
    if (n < 0)
        printf("uring_wait: enter %ld\n", n);
    if (!uring::reap(r, &cqe))
        printf("uring_wait: no completion\n");
    return cqe;
}

// One request, submitted, its completion's result.
long one(ring *r) { return submit_and_wait(r, 1).res; }

// ---- futexes ----

volatile unsigned word_a, word_b, waker_ready, sleeper_ready;
// Plain variables are enough: each is written by the thread before it ends and read only after
// join().
long waker_result, sleeper_result;

int waker(void *)
{
    // The main thread is in io_uring_enter by now or soon: wake until somebody was there.
    __atomic_store_n(&waker_ready, 1, __ATOMIC_SEQ_CST);
    long n = 0;
    for (int i = 0; i < 1000 && n == 0; i++) {
        // The private flag has to match the FUTEX2_PRIVATE of the ring's request, otherwise the
        // two sides would not meet on the same futex. A count of 0 means nobody was waiting yet,
        // so it tries again after 1 ms, up to 1000 times.
        n = futex(&word_a, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1);
        if (n == 0)
            sleep_ms(1);
    }
    waker_result = n;
    return 0;
}

int sleeper(void *)
{
    // The flag is set before the futex call, so it only says that the thread is about to sleep;
    // the main thread must still repeat its wake.
    __atomic_store_n(&sleeper_ready, 1, __ATOMIC_SEQ_CST);
    sleeper_result = futex(&word_b, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0);
    return 0;
}

// Nothing writes to word_a or word_b, so both stay 0: a wait that expects 0 is armed, and one that
// expects 7 finds a mismatch.
void futexes(ring *r)
{
    check_case("futex wait woken by futex(2)");
    futex_sqe(r, OP_FUTEX_WAIT, &word_a, 0, ALL_BITS, 1);
    // Submits without waiting, so the request is handed over before the waker thread exists;
    // submit_and_wait(r, 0) below then only collects its completion.
    CHECK_EQ(uring::enter(r->fd, 1, 0, 0), 1l);
    long t = start_thread(waker, nullptr);
    io_uring_cqe c = submit_and_wait(r, 0);
    join();
    printf("uring_wait: FUTEX_WAIT woken by futex(2) from a thread: res %d, the thread woke %ld\n", c.res,
           t > 0 ? waker_result : t);

    check_case("futex wake of a thread in futex(2)");
    t = start_thread(sleeper, nullptr);
    while (!__atomic_load_n(&sleeper_ready, __ATOMIC_SEQ_CST))
        sleep_ms(1);
    long woke = 0;
    // A wake that comes before the sleeper has queued itself returns 0. Each try takes its own
    // completion off the ring, so repeated tries leave nothing behind for the later checks.
    for (int i = 0; i < 1000 && woke == 0; i++) {
        futex_sqe(r, OP_FUTEX_WAKE, &word_b, 1, ALL_BITS, 2);
        woke = one(r);
        if (woke == 0)
            sleep_ms(1);
    }
    join();
    printf("uring_wait: FUTEX_WAKE of a thread in futex(2): res %ld, its futex(2) returned %ld\n", woke,
           t > 0 ? sleeper_result : t);

    check_case("refused and empty futex requests");
    // The sleeper has been joined, so no one is left on word_b.
    futex_sqe(r, OP_FUTEX_WAKE, &word_b, 1, ALL_BITS, 3);
    printf("uring_wait: FUTEX_WAKE with no waiter: res %ld\n", one(r));
    futex_sqe(r, OP_FUTEX_WAIT, &word_b, 0, 0, 4);
    printf("uring_wait: FUTEX_WAIT with mask 0: res %ld\n", one(r));
    futex_sqe(r, OP_FUTEX_WAIT, &word_b, 0, ALL_BITS, 5, FUTEX2_SIZE_U64 | FUTEX2_PRIVATE);
    printf("uring_wait: FUTEX_WAIT with size flags 0x3: res %ld\n", one(r));
    futex_sqe(r, OP_FUTEX_WAIT, &word_b, 7, ALL_BITS, 6);
    printf("uring_wait: FUTEX_WAIT of a changed word: res %ld\n", one(r));
    // Address 2 is not a multiple of 4, as a 32-bit futex word must be.
    futex_sqe(r, OP_FUTEX_WAIT, reinterpret_cast<volatile unsigned *>(2), 0, ALL_BITS, 7);
    printf("uring_wait: FUTEX_WAIT of a misaligned word: res %ld\n", one(r));
    futex_sqe(r, OP_FUTEX_WAIT, reinterpret_cast<volatile unsigned *>(0xc0000000ul), 0, ALL_BITS, 7);
    printf("uring_wait: FUTEX_WAIT of a kernel address: res %ld\n", one(r));

    check_case("futex vector");
    static futex_waitv vec[2];
    // Both entries expect the value 0, which the words hold, so the vector is armed. Waking word_b
    // should be reported as result 1, the index of its entry.
    vec[0] = {0, reinterpret_cast<unsigned long>(&word_a), FUTEX2_U32_PRIVATE, 0};
    vec[1] = {0, reinterpret_cast<unsigned long>(&word_b), FUTEX2_U32_PRIVATE, 0};
    io_uring_sqe *sqe = uring::get_sqe(r, OP_FUTEX_WAITV, 8);
    sqe->addr = reinterpret_cast<unsigned long>(vec);
    sqe->len = 2;
    CHECK_EQ(uring::enter(r->fd, 1, 0, 0), 1l);
    long n = futex(&word_b, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1);
    c = submit_and_wait(r, 0);
    printf("uring_wait: FUTEX_WAITV of two words, the second woken (futex(2) woke %ld): res %d\n", n, c.res);
    sqe = uring::get_sqe(r, OP_FUTEX_WAITV, 9);
    sqe->addr = reinterpret_cast<unsigned long>(vec);
    // One more than the 128 words that Linux allows in a vector. The array itself has only two
    // entries; the count is what is being tested.
    sqe->len = 129;
    printf("uring_wait: FUTEX_WAITV of 129 words: res %ld\n", one(r));

    check_case("cancel of an armed futex wait");
    futex_sqe(r, OP_FUTEX_WAIT, &word_a, 0, ALL_BITS, 10);
    CHECK_EQ(uring::enter(r->fd, 1, 0, 0), 1l);
    sqe = uring::get_sqe(r, OP_ASYNC_CANCEL, 11);
    sqe->addr = 10;
    // Submits the one cancel but waits for two completions, its own and that of the wait it ends.
    CHECK_EQ(uring::enter(r->fd, 1, 2, ENTER_GETEVENTS), 1l);
    io_uring_cqe got[2] = {};
    bool two = uring::reap(r, &got[0]) && uring::reap(r, &got[1]);
    long wait_res = -9999, cancel_res = -9999;
    // The two completions may come in either order, so they are told apart by user_data. A missing
    // one is all zeros, matches neither 10 nor 11 and leaves its result at -9999.
    for (const io_uring_cqe &e : got) {
        if (e.user_data == 10)
            wait_res = e.res;
        if (e.user_data == 11)
            cancel_res = e.res;
    }
    printf("uring_wait: ASYNC_CANCEL of an armed FUTEX_WAIT: wait res %ld, cancel res %ld%s\n", wait_res, cancel_res,
           two ? "" : " (missing completions)");
}

// ---- waitid ----

struct siginfo_words {
    // The 32-bit layout, with pid directly after code; 6 + 26 words make the 128 bytes of a
    // siginfo.
    int signo, err, code, pid, uid, status;
    int rest[26];
};

void waitids(ring *r)
{
    check_case("waitid");
    long pid = fork();
    if (pid == 0)
        exit(3);
    // The child is a zombie before the request is made.
    sleep_ms(20);
    static siginfo_words info;
    // The pattern shows up in the printed line for a field the kernel did not write, where a zero
    // could pass for a real value.
    memset(&info, 0x55, sizeof info);
    io_uring_sqe *sqe = uring::get_sqe(r, OP_WAITID, 20);
    // WAITID spreads its arguments over the entry: id type in len, id in fd, options in file_index
    // and the siginfo address in off.
    sqe->len = WAITID_P_PID;
    sqe->fd = int(pid);
    sqe->file_index = WAIT_EXITED;
    sqe->off = reinterpret_cast<unsigned long>(&info);
    long res = one(r);
    printf("uring_wait: WAITID of an exited child: res %ld, signal %d, code %d, pid %s, status %d\n", res, info.signo,
           info.code, info.pid == pid ? "the child's" : "other", info.status);

    pid = fork();
    if (pid == 0) {
        // The delay keeps the child alive while the parent submits and looks for an early
        // completion.
        sleep_ms(30);
        exit(5);
    }
    memset(&info, 0x55, sizeof info);
    sqe = uring::get_sqe(r, OP_WAITID, 21);
    sqe->len = WAITID_P_PID;
    sqe->fd = int(pid);
    sqe->file_index = WAIT_EXITED;
    sqe->off = reinterpret_cast<unsigned long>(&info);
    CHECK_EQ(uring::enter(r->fd, 1, 0, 0), 1l);
    io_uring_cqe early;
    bool before = uring::reap(r, &early);
    io_uring_cqe c = submit_and_wait(r, 0);
    printf("uring_wait: WAITID of a running child: %s, res %d, signal %d, status %d\n",
           before ? "completed early" : "completed at its exit", c.res, info.signo, info.status);

    sqe = uring::get_sqe(r, OP_WAITID, 22);
    // Linux defines the id types 0 to 3 (all, pid, process group, pidfd), so 7 names none.
    sqe->len = 7;
    sqe->file_index = WAIT_EXITED;
    printf("uring_wait: WAITID with id type 7: res %ld\n", one(r));
    sqe = uring::get_sqe(r, OP_WAITID, 23);
    sqe->len = WAITID_P_PID;
    sqe->fd = int(pid);
    sqe->file_index = 0x100;
    printf("uring_wait: WAITID with options 0x100: res %ld\n", one(r));
}

// ---- epoll ----

void epolls(ring *r)
{
    check_case("epoll");
    int fds[2];
    CHECK_EQ(pipe2(fds, 0), 0l);
    long ep = epoll_create1(0);
    CHECK(ep >= 0);
    static epoll_event_record ev, out[4];
    // Event 1 is EPOLLIN; 0x1234 is the caller's own data, which EPOLL_WAIT hands back with the
    // event.
    ev = {1, 0, 0x1234};
    io_uring_sqe *sqe = uring::get_sqe(r, OP_EPOLL_CTL, 30);
    // EPOLL_CTL takes the epoll instance in fd, the operation in len, the watched descriptor in
    // off and the event's address in addr.
    sqe->fd = int(ep);
    sqe->len = EP_CTL_ADD;
    sqe->off = unsigned(fds[0]);
    sqe->addr = reinterpret_cast<unsigned long>(&ev);
    printf("uring_wait: EPOLL add of a pipe: res %ld\n", one(r));
    sqe = uring::get_sqe(r, OP_EPOLL_CTL, 31);
    sqe->fd = fds[0];
    sqe->len = EP_CTL_ADD;
    sqe->off = unsigned(fds[1]);
    sqe->addr = reinterpret_cast<unsigned long>(&ev);
    printf("uring_wait: EPOLL on a descriptor that is no epoll instance: res %ld\n", one(r));

    // An instance watching another one may not be watched by it.
    long ep2 = epoll_create1(0);
    // ep2 now watches ep, so adding ep2 to ep in the next request would close the circle.
    CHECK_EQ(epoll_ctl(int(ep2), EP_CTL_ADD, int(ep), &ev), 0l);
    sqe = uring::get_sqe(r, OP_EPOLL_CTL, 33);
    sqe->fd = int(ep);
    sqe->len = EP_CTL_ADD;
    sqe->off = unsigned(ep2);
    sqe->addr = reinterpret_cast<unsigned long>(&ev);
    printf("uring_wait: EPOLL making a loop of two instances: res %ld\n", one(r));
    close(int(ep2));

    sqe = uring::get_sqe(r, OP_EPOLL_WAIT, 32);
    sqe->fd = int(ep);
    sqe->addr = reinterpret_cast<unsigned long>(out);
    sqe->len = 4;
    CHECK_EQ(uring::enter(r->fd, 1, 0, 0), 1l);
    // Gives a wait that wrongly ends at once the time to show its completion before the pipe has
    // any data.
    sleep_ms(10);
    io_uring_cqe early;
    bool before = uring::reap(r, &early);
    CHECK_EQ(write(fds[1], "x", 1), 1l);
    io_uring_cqe c = submit_and_wait(r, 0);
    printf("uring_wait: EPOLL_WAIT with nothing ready: %s, res %d, events 0x%x, data 0x%llx\n",
           before ? "completed early" : "waited for the write", c.res, out[0].events, out[0].data);
    close(fds[0]);
    close(fds[1]);
    close(int(ep));
}

// ---- fdinfo ----

void show_fdinfo(ring *r, const char *what)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", r->fd);
    long fd = open(path, O_RDONLY);
    static char text[4096];
    // n is either the number of bytes read or the negative error of open or read, so one test
    // below covers both. One byte is kept free for the terminating zero.
    long n = fd >= 0 ? read(int(fd), text, sizeof text - 1) : fd;
    if (fd >= 0)
        close(int(fd));
    if (n < 0) {
        printf("uring_wait: fdinfo %s: %ld\n", what, n);
        return;
    }
    text[n] = 0;
    // The ring's lines start at "SqMask"; each is printed with a prefix, tabs kept.
    const char *p = strstr(text, "SqMask:");
    printf("uring_wait: fdinfo %s:\n", what);
    while (p && *p) {
        const char *nl = strchr(p, '\n');
        // The last line may lack a newline; its length then runs to the end of the text, and p
        // becomes null to end the loop.
        long len = nl ? nl - p : long(strlen(p));
        char line[256];
        // Longer lines are cut to 255 characters to leave room for the zero.
        if (len > long(sizeof line) - 1)
            len = sizeof line - 1;
        memcpy(line, p, len);
        line[len] = 0;
        printf("fdinfo| %s\n", line);
        p = nl ? nl + 1 : nullptr;
    }
}

void fdinfos()
{
    check_case("fdinfo");
    ring r;
    CHECK_EQ(uring::open(&r, 4), 0l);
    uring::get_sqe(&r, OP_NOP, 1);
    uring::get_sqe(&r, OP_NOP, 2);
    // Nothing has entered the ring yet, so the text shows both entries as pending. Moving the tail
    // back by 2 afterwards withdraws them, and the later enter submits the poll alone.
    show_fdinfo(&r, "two NOPs written, not submitted");
    *r.sq_tail = *r.sq_tail - 2;

    long cfd = open("/dev/console", O_RDWR);
    // The -1 leaves slot 0 of the file table empty; the console takes slot 1.
    int files[2] = {-1, int(cfd)};
    CHECK_EQ(uring::register_op(r.fd, REGISTER_FILES, files, 2), 0l);
    int fds[2];
    CHECK_EQ(pipe2(fds, 0), 0l);
    io_uring_sqe *sqe = uring::get_sqe(&r, OP_POLL_ADD, 3);
    sqe->fd = fds[0];
    sqe->rw_flags = 1u << 16; // POLLIN, the halves exchanged
    // Nothing is written to the pipe, so the poll is still armed when the text is read.
    CHECK_EQ(uring::enter(r.fd, 1, 0, 0), 1l);
    show_fdinfo(&r, "a fixed file and an armed poll");
    close(fds[0]);
    close(fds[1]);
    close(int(cfd));
    uring::close(&r);
}

// Stops at the first character that is not a digit; an empty argument gives 0.
long rounds_of(const char *arg)
{
    long rounds = 0;
    for (const char *c = arg; *c >= '0' && *c <= '9'; c++)
        rounds = rounds * 10 + (*c - '0');
    return rounds;
}

int bench(const char *arg)
{
    long rounds = rounds_of(arg);
    long failed = 0;
    ring r;
    constexpr unsigned per = 32;
    if (uring::open(&r, per))
        failed++;
    // The entries and the index array are written once; a round moves the tail, enters and
    // reads each CQE from the mapped ring.
    for (unsigned k = 0; k < per && !failed; k++)
        futex_sqe(&r, OP_FUTEX_WAKE, &word_a, 1, ALL_BITS, k);
    *r.sq_tail = 0;
    const unsigned cq_mask = r.p.cq_size - 1;
    if (!failed)
        failed = bench_count::run("uring_wait_bench", "wake", rounds, [&](long n, bench_count::span &s) {
            long bad = 0;
            s.start();
            for (long i = 0; i < n && !bad; i++) {
                *r.sq_tail = *r.sq_tail + per;
                // The enter must report all 32 as submitted, and it waits for 32 completions, so
                // the loop below can read them without checking the CQ tail.
                bad += uring::enter(r.fd, per, per, ENTER_GETEVENTS) != long(per);
                unsigned head = *r.cq_head;
                // The head counts on without wrapping and the mask picks the slot: with 64 slots,
                // head 96 and k 5 give 101 & 63 = 37. Each result must be 0, since nobody waits on
                // word_a.
                for (unsigned k = 0; k < per; k++)
                    bad += r.cqes[(head + k) & cq_mask].res != 0;
                *r.cq_head = head + per;
            }
            s.stop();
            return bad;
        });
    printf("uring_wait_bench: %ld rounds, %ld failed\n", rounds, failed);
    rt_power_off();
    return 1;
}

} // namespace

int main(int argc, char **argv, char **)
{
    // The first argument is not compared: any two arguments start the benchmark, which runs before
    // /proc is mounted and does not need it.
    if (argc > 2)
        return bench(argv[2]);
    mkdir("/proc", 0555);
    CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    ring r;
    CHECK_EQ(uring::open(&r, 8), 0l);
    futexes(&r);
    waitids(&r);
    epolls(&r);
    // The fdinfo check opens a ring of its own, so its text shows none of the requests made above.
    uring::close(&r);
    fdinfos();
    check_summary("uring_wait");
    rt_power_off();
    return 1;
}
