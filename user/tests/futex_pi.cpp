// Priority-inheritance futexes and requeue from user space, with clone threads: lock, trylock
// and unlock PI with their errors; a SCHED_FIFO waiter boosting a SCHED_OTHER owner (its
// priority read from /proc/<pid>/task/<tid>/stat) and the hand-over at unlock; an owner that
// dies holding a robust PI futex; plain and compare requeue and futex_requeue; a condition
// variable whose waiters are requeued to a PI mutex, and the errors and timeout of that path.
// Runs as /init (and then powers the console off) or from another program.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/stdlib.h>
#include <rt/string.h>
#include <rt/sys.h>
#include <rt/time.h>
#include <uapi/vorel/futex.h>
#include <uapi/vorel/time.h>

#include "bench_count.h"

namespace {

// The bit at 0x100000 makes the kernel store the new tid in the slot's word, and the one at
// 0x200000 makes it zero that word and wake a futex on it when the thread exits. join() depends on
// both.
constexpr unsigned long THREAD_FLAGS = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000 | 0x80000 | 0x100000 |
                                       0x200000; // VM FS FILES SIGHAND THREAD SYSVSEM SETTLS PARENT_SETTID CHILD_CLEARTID
// Private futexes are keyed by address within one address space, which fits here because the clone
// threads share memory. A waiter and its waker must agree on this flag or they never meet.
constexpr int PRIV = FUTEX_PRIVATE_FLAG;
constexpr int SCHED_OTHER = 0;
constexpr int SCHED_FIFO = 1;
constexpr int NSLOTS = 8;

long futex(volatile unsigned *uaddr, int op, unsigned val, const void *timeout = nullptr,
           volatile unsigned *uaddr2 = nullptr, unsigned val3 = 0)
{
    return syscall(__NR_futex, long(uaddr), op, long(val), long(timeout), long(uaddr2), long(val3));
}
// The commands whose fourth argument is a count (val2), not a timeout.
long futex_n(volatile unsigned *uaddr, int op, unsigned val, unsigned long val2, volatile unsigned *uaddr2,
             unsigned val3)
{
    // The count travels in the argument slot that other commands use for the timeout pointer, so
    // the two wrappers differ only in how they type that slot.
    return syscall(__NR_futex, long(uaddr), op, long(val), long(val2), long(uaddr2), long(val3));
}
unsigned gettid() { return unsigned(syscall(__NR_gettid)); }
long set_policy(int tid, int policy, int prio)
{
    // The kernel's scheduling parameter is a structure with this single int, so the address of an
    // int will do. A tid of 0 means the calling thread.
    int param = prio;
    return syscall(__NR_sched_setscheduler, tid, policy, long(&param));
}

void sleep_ms(long ms)
{
    // Seconds are fixed at 0, so ms has to stay below 1000 for the nanosecond field to be valid.
    old_timespec32 t = {0, int(ms * 1000000)};
    nanosleep(&t, nullptr);
}
// Returns an absolute deadline on the given clock, as the timed PI commands expect. With tv_nsec
// at 995000000 and ms 10 the sum is 1005000000, which becomes 5000000 with one second carried.
__kernel_timespec after_ms(int clock, long ms)
{
    __kernel_timespec t;
    clock_gettime(clock, &t);
    t.tv_nsec += ms * 1000000; // ms below 1000: one carry at most
    if (t.tv_nsec >= 1000000000) {
        t.tv_nsec -= 1000000000;
        t.tv_sec++;
    }
    return t;
}
unsigned load(volatile unsigned *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }

// ---- threads ----

struct stack {
    // The 16-byte alignment also holds for the end of the array, which is what start_thread()
    // passes on as the initial stack top, since stacks grow downwards.
    alignas(16) unsigned char bytes[16384];
};
stack stacks[NSLOTS];
int tids[NSLOTS];
unsigned long tls_words[NSLOTS];

// Starts fn(arg) on the slot's own stack; a result above 0 is the new tid. A slot may be used
// again only after join() has returned for it, because the stack and the tid word are reused.
long start_thread(int slot, int (*fn)(void *), void *arg)
{
    // The word must be nonzero before the thread exists, because join() reads zero as "has ended".
    // The kernel then replaces it with the tid, and with 0 at exit.
    tids[slot] = -1;
    return rt_clone_thread(THREAD_FLAGS, stacks[slot].bytes + sizeof(stacks[slot].bytes), &tids[slot],
                           reinterpret_cast<unsigned long>(&tls_words[slot]), &tids[slot], fn, arg);
}

// Waits until the kernel has zeroed the slot's tid word, at which point the thread no longer runs
// on its stack. Call it for a slot whose thread did start, since nothing else clears the word.
long join(int slot)
{
    auto *w = reinterpret_cast<volatile unsigned *>(&tids[slot]);
    for (unsigned t; (t = load(w)) != 0;) {
        // No private flag here: the wake the kernel sends at thread exit is a shared one. Passing
        // the value just read closes the gap between load and wait, because a thread that exits in
        // between makes the call return EAGAIN and the loop sees 0.
        long r = futex(w, FUTEX_WAIT, t);
        if (r < 0 && r != -EAGAIN && r != -EINTR)
            return r;
    }
    return 0;
}

// The priority field (the 18th) of a thread's stat line, or 1000 when it cannot be read.
long thread_prio(unsigned tid)
{
    char path[64], buf[512];
    // This needs /proc to be mounted, which main() does itself when it runs as process 1.
    snprintf(path, sizeof(path), "/proc/%ld/task/%u/stat", getpid(), tid);
    long fd = open(path, 0);
    if (fd < 0)
        return 1000;
    // One byte is held back for the terminating NUL written below.
    long n = read(int(fd), buf, sizeof(buf) - 1);
    close(int(fd));
    if (n <= 0)
        return 1000;
    buf[n] = 0;
    // The second field is the thread name in parentheses and may itself contain spaces or a
    // closing parenthesis, so counting starts from the last ')' in the line.
    char *p = strrchr(buf, ')');
    if (!p)
        return 1000;
    p += 2; // the state field (the 3rd)
    // Each turn skips one field and the space after it, so 15 turns lead from field 3 to field 18.
    // A line that ends early yields 1000.
    for (int field = 3; field < 18; field++) {
        while (*p && *p != ' ')
            p++;
        if (!*p)
            return 1000;
        p++;
    }
    // The sign matters: real-time threads show negative priorities here, such as -51 for
    // SCHED_FIFO 50, while an ordinary thread at nice 0 shows 20.
    long sign = 1, v = 0;
    if (*p == '-') {
        sign = -1;
        p++;
    }
    if (*p < '0' || *p > '9')
        return 1000;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return sign * v;
}

// Unlocks a PI mutex held by the caller: in user space when nobody waits, else in the kernel.
long pi_unlock(volatile unsigned *w)
{
    unsigned tid = gettid();
    // The exchange succeeds only if the word is exactly the caller's tid. A waiters or owner-died
    // bit makes it fail, and the kernel then has to pick the next owner. A failed exchange
    // overwrites tid, which is not used again.
    if (__atomic_compare_exchange_n(w, &tid, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        return 0;
    return futex(w, FUTEX_UNLOCK_PI | PRIV, 0);
}

// ---- lock, trylock and unlock ----

alignas(8) volatile unsigned pi_word, other_word, go_word;
// Filled in by the helper threads and read by the main thread after join(), so no further
// synchronisation is needed.
volatile long thread_result, thread_result2;

// Runs while the main thread owns pi_word. The unlock must fail because the word names another
// tid, and the trylock must fail without blocking. The trylock leaves the waiters bit set in the
// word, which basics() checks afterwards.
int other_unlock(void *)
{
    thread_result = futex(&pi_word, FUTEX_UNLOCK_PI | PRIV, 0);
    thread_result2 = futex(&pi_word, FUTEX_TRYLOCK_PI | PRIV, 0);
    return 0;
}

int holder(void *)
{
    // Holds other_word until go_word turns 1.
    thread_result = futex(&other_word, FUTEX_LOCK_PI | PRIV, 0);
    // The kernel compares go_word with 0 before sleeping, so a wake that comes between the load
    // and the wait is not lost: the wait returns at once and the loop reads 1.
    while (!load(&go_word))
        futex(&go_word, FUTEX_WAIT | PRIV, 0);
    thread_result2 = pi_unlock(&other_word);
    return 0;
}

long kthreadd_tid()
{
    // Zero filling plus the read of at most 31 bytes keeps the text terminated for strcmp(). The
    // comm file ends in a newline, hence the one in the comparison.
    char buf[32] = {};
    long fd = open("/proc/2/comm", 0);
    if (fd < 0)
        return -1;
    long n = read(int(fd), buf, sizeof(buf) - 1);
    close(int(fd));
    return n > 0 && !strcmp(buf, "kthreadd\n") ? 2 : -1;
}

// Walks one word through the PI protocol, in which 0 means free and a tid means owned, with flag
// bits on top. Each step starts from the state the previous one left, so the order of the calls
// matters.
void basics()
{
    check_case("lock and unlock");
    unsigned me = gettid();
    pi_word = 0;
    long r = futex(&pi_word, FUTEX_LOCK_PI | PRIV, 0);
    printf("futex_pi: lock of a free word = %ld, word %s\n", r, load(&pi_word) == me ? "= tid" : "other");
    CHECK_EQ(r, 0l);
    CHECK_EQ(load(&pi_word), me);
    // The word already holds the caller's tid, so waiting could never end; the kernel reports a
    // deadlock for lock and trylock alike.
    r = futex(&pi_word, FUTEX_LOCK_PI | PRIV, 0);
    printf("futex_pi: lock again = %ld\n", r);
    CHECK_EQ(r, -long(EDEADLK));
    CHECK_EQ(futex(&pi_word, FUTEX_TRYLOCK_PI | PRIV, 0), -long(EDEADLK));
    if (start_thread(0, other_unlock, nullptr) > 0) {
        CHECK_EQ(join(0), 0l);
        printf("futex_pi: unlock by another thread = %ld, trylock = %ld, word %s\n", thread_result, thread_result2,
               load(&pi_word) == (me | FUTEX_WAITERS) ? "= tid | 0x80000000" : "other");
        CHECK_EQ(thread_result, -long(EPERM));
        CHECK_EQ(thread_result2, -long(EAGAIN));
        CHECK_EQ(load(&pi_word), me | FUTEX_WAITERS);
    } else {
        CHECK(false);
    }
    // The waiters bit sends the unlock into the kernel, which finds nobody and frees the word.
    CHECK_EQ(futex(&pi_word, FUTEX_UNLOCK_PI | PRIV, 0), 0l);
    CHECK_EQ(load(&pi_word), 0u);
    // The word is 0 by now and does not name the caller, so even an unlock of a free futex counts
    // as one by a non-owner.
    CHECK_EQ(futex(&pi_word, FUTEX_UNLOCK_PI | PRIV, 0), -long(EPERM));
    CHECK_EQ(futex(&pi_word, FUTEX_TRYLOCK_PI | PRIV, 0), 0l);
    CHECK_EQ(load(&pi_word), me);
    CHECK_EQ(pi_unlock(&pi_word), 0l);

    check_case("owners that cannot be");
    // The value lies inside the tid mask with both flag bits clear, so the kernel takes it as an
    // owner's tid, looks the thread up and finds none.
    pi_word = 0x3ffffff0u;
    r = futex(&pi_word, FUTEX_LOCK_PI | PRIV, 0);
    printf("futex_pi: lock of a word naming no thread = %ld\n", r);
    CHECK_EQ(r, -long(ESRCH));
    long kt = kthreadd_tid();
    CHECK_EQ(kt, 2l);
    // This tid does exist, but it belongs to a kernel thread, which may not own a user-space PI
    // futex. That is why the error is EPERM and not ESRCH.
    pi_word = unsigned(kt);
    r = futex(&pi_word, FUTEX_LOCK_PI | PRIV, 0);
    printf("futex_pi: lock of kthreadd's word = %ld\n", r);
    CHECK_EQ(r, -long(EPERM));
    pi_word = 0;
    // pi_word is 8-byte aligned, so its address plus 2 is not a multiple of 4. Futex words must be
    // naturally aligned.
    CHECK_EQ(futex(reinterpret_cast<volatile unsigned *>(reinterpret_cast<unsigned long>(&pi_word) + 2),
                   FUTEX_LOCK_PI | PRIV, 0),
             -long(EINVAL));
    // The address is a multiple of 4, so it passes the alignment test and the call fails on the
    // memory access instead, for lock and unlock alike.
    CHECK_EQ(futex(reinterpret_cast<volatile unsigned *>(0xafc00000), FUTEX_LOCK_PI | PRIV, 0), -long(EFAULT));
    CHECK_EQ(futex(reinterpret_cast<volatile unsigned *>(0xafc00000), FUTEX_UNLOCK_PI | PRIV, 0), -long(EFAULT));

    check_case("timeouts");
    other_word = 0;
    go_word = 0;
    if (start_thread(0, holder, nullptr) > 0) {
        // holder() sets no flag when it has the lock, so this pause is what gives it time to take
        // other_word first.
        sleep_ms(10);
        // Command 6 takes an absolute real-time limit, command 13 a monotonic one.
        __kernel_timespec rt = after_ms(CLOCK_REALTIME, 10), mono = after_ms(CLOCK_MONOTONIC, 10);
        // Both deadlines were taken before this call. When it times out after about 10 ms the
        // monotonic one is due as well, so the next call waits little or not at all and must still
        // report a timeout.
        long r6 = futex(&other_word, FUTEX_LOCK_PI | PRIV, 0, &rt);
        long r13 = futex(&other_word, FUTEX_LOCK_PI2 | PRIV, 0, &mono);
        printf("futex_pi: timed locks of a held word = %ld %ld\n", r6, r13);
        CHECK_EQ(r6, -long(ETIMEDOUT));
        CHECK_EQ(r13, -long(ETIMEDOUT));
        // The store has to precede the wake: a holder woken while the word is still 0 would go
        // back to sleep.
        go_word = 1;
        futex(&go_word, FUTEX_WAKE | PRIV, 1);
        CHECK_EQ(join(0), 0l);
        CHECK_EQ(thread_result, 0l);
        CHECK_EQ(thread_result2, 0l);
        CHECK_EQ(load(&other_word), 0u);
    } else {
        CHECK(false);
    }
}

// ---- priority inheritance ----

alignas(8) volatile unsigned boost_word, release_word;
// boost_owner() stores owner_tid before it sets owner_locked, so whoever has seen owner_locked at
// 1 may read the tid.
volatile unsigned owner_tid, owner_locked;
// Index 0 belongs to the SCHED_FIFO waiter and index 1 to the plain one, whatever order they are
// started in.
volatile long owner_result, waiter_result[2], waiter_word[2];
volatile unsigned waiter_tid[2];

// Follows release_word through three stages: at 0 it holds the lock, at 1 it unlocks but stays
// alive, at 2 it exits.
int boost_owner(void *)
{
    owner_tid = gettid();
    owner_result = futex(&boost_word, FUTEX_LOCK_PI | PRIV, 0);
    __atomic_store_n(&owner_locked, 1u, __ATOMIC_SEQ_CST);
    while (load(&release_word) == 0)
        futex(&release_word, FUTEX_WAIT | PRIV, 0);
    // Replaces the result of the lock call, so the value that inheritance() checks is that of the
    // unlock.
    owner_result = pi_unlock(&boost_word);
    // Stays until told, so that its priority can be read after the unlock.
    while (load(&release_word) == 1)
        futex(&release_word, FUTEX_WAIT | PRIV, 1);
    return 0;
}

int boost_waiter(void *arg)
{
    int i = int(long(arg));
    waiter_tid[i] = gettid();
    // The policy is changed before the lock call so that the thread already queues with its
    // real-time priority; the other index keeps the default policy.
    if (i == 0)
        set_policy(0, SCHED_FIFO, 50);
    waiter_result[i] = futex(&boost_word, FUTEX_LOCK_PI | PRIV, 0);
    // Read while this thread owns the lock, so it records the word as the hand-over left it,
    // including whether the waiters bit is set.
    waiter_word[i] = long(load(&boost_word));
    pi_unlock(&boost_word);
    return 0;
}

void inheritance()
{
    check_case("priority inheritance");
    boost_word = 0;
    release_word = 0;
    owner_locked = 0;
    if (start_thread(1, boost_owner, nullptr) <= 0) {
        CHECK(false);
        return;
    }
    // Waiters may start only once the owner has the lock, or one of them could take the free word
    // itself.
    while (!load(&owner_locked))
        sleep_ms(1);
    long own = thread_prio(owner_tid);
    // A plain waiter first, then the SCHED_FIFO one that runs ahead of it.
    if (start_thread(2, boost_waiter, reinterpret_cast<void *>(1l)) <= 0 ||
        start_thread(3, boost_waiter, reinterpret_cast<void *>(0l)) <= 0) {
        CHECK(false);
        return;
    }
    // Gives both waiters time to block in the kernel; the boost exists only while the SCHED_FIFO
    // thread is queued on the lock.
    sleep_ms(20);
    long boosted = thread_prio(owner_tid);
    long fifo = thread_prio(waiter_tid[0]);
    printf("futex_pi: owner priority %ld, while a SCHED_FIFO 50 thread (priority %ld) waits %ld\n", own, fifo,
           boosted);
    // Nice 0 reads as 20 and SCHED_FIFO 50 as -1 - 50 = -51. The owner never changes its own
    // policy, so reading -51 for it means the priority was inherited.
    CHECK_EQ(own, 20l);
    CHECK_EQ(fifo, -51l);
    CHECK_EQ(boosted, fifo);
    CHECK_EQ(load(&boost_word), owner_tid | FUTEX_WAITERS);
    release_word = 1;
    futex(&release_word, FUTEX_WAKE | PRIV, 1);
    sleep_ms(20);
    // The owner is still alive in its second loop here, so its stat file exists and shows the
    // priority it dropped back to.
    long after = thread_prio(owner_tid);
    printf("futex_pi: owner priority after the unlock %ld; unlock = %ld, waiters got %ld %ld\n", after,
           owner_result, waiter_result[0], waiter_result[1]);
    CHECK_EQ(after, 20l);
    CHECK_EQ(owner_result, 0l);
    release_word = 2;
    futex(&release_word, FUTEX_WAKE | PRIV, 1);
    for (int slot = 1; slot <= 3; slot++)
        CHECK_EQ(join(slot), 0l);
    CHECK_EQ(waiter_result[0], 0l);
    CHECK_EQ(waiter_result[1], 0l);
    // The FIFO waiter was handed the lock first, while the other still waited.
    printf("futex_pi: hand-over word %s\n",
           waiter_word[0] == long(waiter_tid[0] | FUTEX_WAITERS) ? "= waiter tid | 0x80000000" : "other");
    CHECK_EQ(waiter_word[0], long(waiter_tid[0] | FUTEX_WAITERS));
    // The flag bits are masked off because the last owner's word may still carry the waiters bit
    // although nobody is left in the queue.
    CHECK_EQ(unsigned(waiter_word[1]) & FUTEX_TID_MASK, waiter_tid[1]);
    CHECK_EQ(load(&boost_word), 0u);
}

// ---- owner death ----

struct robust_entry {
    // The list node and the lock word sit in one object, so the kernel can reach the word at a
    // fixed distance from the node, given to it as futex_offset.
    robust_list next;
    volatile unsigned word;
};
robust_list_head dead_head;
robust_entry dead_entry;
volatile unsigned dead_locked, dead_go;
volatile long dead_waiter_result;
volatile unsigned dead_waiter_tid, dead_waiter_word;

// Registers a one-entry robust list, locks the entry's word and returns without unlocking. At
// thread exit the kernel walks the list, finds the word still naming this tid and marks the owner
// as dead.
int dying_owner(void *)
{
    // The low bit of a robust list link tells the kernel that the entry is a PI futex. Entries are
    // aligned, so the bit is free for this.
    dead_head.list.next = reinterpret_cast<robust_list *>(reinterpret_cast<unsigned long>(&dead_entry.next) | 1);
    // The list is circular: the walk ends when it gets back to the head.
    dead_entry.next.next = &dead_head.list;
    dead_head.futex_offset = int(__builtin_offsetof(robust_entry, word));
    dead_head.list_op_pending = nullptr;
    // 12 is the size of the head with three 4-byte fields; the kernel accepts no other length. The
    // list is registered before the lock is taken, so there is no moment when the lock is held but
    // unknown to the kernel.
    syscall(__NR_set_robust_list, long(&dead_head), 12);
    futex(&dead_entry.word, FUTEX_LOCK_PI | PRIV, 0);
    __atomic_store_n(&dead_locked, 1u, __ATOMIC_SEQ_CST);
    while (!load(&dead_go))
        futex(&dead_go, FUTEX_WAIT | PRIV, 0);
    return 0; // exits holding it
}

int dead_waiter(void *)
{
    dead_waiter_tid = gettid();
    // Success here still means the previous owner died; the only sign of it is the owner-died bit
    // in the word, which is why the word is copied next.
    dead_waiter_result = futex(&dead_entry.word, FUTEX_LOCK_PI | PRIV, 0);
    dead_waiter_word = load(&dead_entry.word);
    return 0;
}

void owner_death()
{
    check_case("owner death");
    dead_entry.word = 0;
    if (start_thread(4, dying_owner, nullptr) <= 0) {
        CHECK(false);
        return;
    }
    while (!load(&dead_locked))
        sleep_ms(1);
    if (start_thread(5, dead_waiter, nullptr) <= 0) {
        CHECK(false);
        return;
    }
    // The waiter should be blocked before the owner exits, so that the lock passes to it through
    // the exit path.
    sleep_ms(10);
    dead_go = 1;
    futex(&dead_go, FUTEX_WAKE | PRIV, 1);
    CHECK_EQ(join(4), 0l);
    CHECK_EQ(join(5), 0l);
    printf("futex_pi: waiter on a dead owner's robust PI futex = %ld, word %s\n", dead_waiter_result,
           (dead_waiter_word & (FUTEX_TID_MASK | FUTEX_OWNER_DIED)) == (dead_waiter_tid | FUTEX_OWNER_DIED)
               ? "= tid | 0x40000000"
               : "other");
    CHECK_EQ(dead_waiter_result, 0l);
    // The waiters bit is left out of the comparison. What must remain is the new owner's tid
    // together with 0x40000000.
    CHECK_EQ(dead_waiter_word & (FUTEX_TID_MASK | FUTEX_OWNER_DIED), dead_waiter_tid | FUTEX_OWNER_DIED);
}

// ---- requeue ----

alignas(8) volatile unsigned cond_word, mutex_word, plain_word;
// Preset to 1 before a thread starts, a value that a finished wait does not return, so a waiter
// that never came back is told apart from one that returned 0.
volatile long requeue_results[NSLOTS];
volatile unsigned requeue_done[NSLOTS];

int plain_waiter(void *arg)
{
    int i = int(long(arg));
    // The wait is on cond_word, yet the wake may arrive through mutex_word after a requeue. The
    // thread does not notice the move and gets 0 either way.
    requeue_results[i] = futex(&cond_word, FUTEX_WAIT | PRIV, 0);
    __atomic_store_n(&requeue_done[i], 1u, __ATOMIC_SEQ_CST);
    return 0;
}

int count_done(int n)
{
    int c = 0;
    for (int i = 0; i < n; i++)
        c += int(load(&requeue_done[i]));
    return c;
}

// Starts five waiters on cond_word and accounts for each: one is woken and two are moved by the
// first call, and the two left behind are moved later. The counts build on each other, so no step
// can be dropped alone.
void requeue()
{
    check_case("requeue");
    cond_word = 0;
    mutex_word = 0;
    for (int i = 0; i < 5; i++) {
        requeue_done[i] = 0;
        requeue_results[i] = 1;
        CHECK(start_thread(i, plain_waiter, reinterpret_cast<void *>(long(i))) > 0);
    }
    // All five have to be asleep in the kernel, since the counts below assume that none arrives
    // late.
    sleep_ms(20);
    // The result adds woken and moved waiters: 1 + 2 = 3. Two stay on cond_word and two now sleep
    // on mutex_word.
    long moved = futex_n(&cond_word, FUTEX_REQUEUE | PRIV, 1, 2, &mutex_word, 0);
    sleep_ms(10);
    int woken = count_done(5);
    long second = futex(&mutex_word, FUTEX_WAKE | PRIV, 10);
    sleep_ms(10);
    printf("futex_pi: requeue 1 and 2 of 5 = %ld, %d woken, the second word wakes %ld\n", moved, woken, second);
    CHECK_EQ(moved, 3l);
    CHECK_EQ(woken, 1);
    CHECK_EQ(second, 2l);
    CHECK_EQ(count_done(5), 3);
    // cond_word is 0 but the call names 1, so it must fail before touching the queue. The wake on
    // mutex_word that follows finds nobody, which shows that nothing was moved.
    long bad = futex_n(&cond_word, FUTEX_CMP_REQUEUE | PRIV, 0, 5, &mutex_word, 1);
    long none = futex(&mutex_word, FUTEX_WAKE | PRIV, 10);
    printf("futex_pi: compare-requeue with a differing value = %ld, moved %ld\n", bad, none);
    CHECK_EQ(bad, -long(EAGAIN));
    CHECK_EQ(none, 0l);
    // The largest int serves as "no limit", and the result is the two waiters that were still on
    // cond_word.
    CHECK_EQ(futex_n(&cond_word, FUTEX_CMP_REQUEUE | PRIV, 0, 0x7fffffff, &mutex_word, 0), 2l);
    // Taken as a signed count this is -1, which the kernel refuses.
    CHECK_EQ(futex_n(&cond_word, FUTEX_REQUEUE | PRIV, 0, -1ul, &mutex_word, 0), -long(EINVAL));
    CHECK_EQ(futex(&mutex_word, FUTEX_WAKE | PRIV, 10), 2l);
    for (int i = 0; i < 5; i++) {
        CHECK_EQ(join(i), 0l);
        CHECK_EQ(requeue_results[i], 0l);
    }

    check_case("futex_requeue");
    // The first record is the source and the second the destination. Only the first one's value is
    // compared with memory, and the flags of both must agree on size and privacy.
    futex_waitv recs[2] = {{0, reinterpret_cast<unsigned long>(&cond_word), FUTEX2_SIZE_U32 | FUTEX2_PRIVATE, 0},
                           {0, reinterpret_cast<unsigned long>(&mutex_word), FUTEX2_SIZE_U32, 0}};
    long r = syscall(__NR_futex_requeue, long(recs), 0, 1, 1);
    printf("futex_pi: futex_requeue with differing flags = %ld\n", r);
    CHECK_EQ(r, -long(EINVAL));
    recs[1].flags = FUTEX2_SIZE_U32 | FUTEX2_PRIVATE;
    // The second argument is the flags word of the call, and any nonzero value there is refused.
    CHECK_EQ(syscall(__NR_futex_requeue, long(recs), 1, 1, 1), -long(EINVAL));
    CHECK_EQ(syscall(__NR_futex_requeue, 0, 0, 1, 1), -long(EINVAL));
    requeue_done[0] = 0;
    CHECK(start_thread(0, plain_waiter, nullptr) > 0);
    sleep_ms(10);
    recs[0].val = 1;
    CHECK_EQ(syscall(__NR_futex_requeue, long(recs), 0, 1, 1), -long(EAGAIN));
    recs[0].val = 0;
    CHECK_EQ(syscall(__NR_futex_requeue, long(recs), 0, 0, 1), 1l);
    // The waiter went to sleep on cond_word, so finding it here proves that the requeue moved it.
    CHECK_EQ(futex(&mutex_word, FUTEX_WAKE | PRIV, 1), 1l);
    CHECK_EQ(join(0), 0l);
    CHECK_EQ(requeue_results[0], 0l);
}

// ---- requeue to a PI futex: a condition variable with a PI mutex ----

volatile unsigned rq_tid[NSLOTS], rq_owned[NSLOTS];
volatile long rq_result[NSLOTS];

int cond_pi_waiter(void *arg)
{
    int i = int(long(arg));
    rq_tid[i] = gettid();
    // The waiter names the PI futex in advance, and the requeue must use that same one. A return
    // of 0 means that the thread already owns mutex_word, with no separate lock call.
    rq_result[i] = futex(&cond_word, FUTEX_WAIT_REQUEUE_PI | PRIV, 0, nullptr, &mutex_word);
    // Ownership is recorded before the unlock, after which the word may name the next waiter or
    // nobody.
    rq_owned[i] = (load(&mutex_word) & FUTEX_TID_MASK) == rq_tid[i];
    // Each waiter has to release the mutex, or the ones requeued behind it would never return.
    if (!rq_result[i])
        pi_unlock(&mutex_word);
    return 0;
}

int timed_pi_waiter(void *)
{
    // The deadline is absolute, and this command measures it on the monotonic clock unless told
    // otherwise.
    __kernel_timespec t = after_ms(CLOCK_MONOTONIC, 10);
    rq_result[0] = futex(&cond_word, FUTEX_WAIT_REQUEUE_PI | PRIV, 0, &t, &mutex_word);
    return 0;
}

int plain_cond_waiter(void *)
{
    rq_result[0] = futex(&plain_word, FUTEX_WAIT | PRIV, 0);
    return 0;
}

void requeue_pi()
{
    check_case("requeue to PI, one waiter");
    cond_word = 0;
    mutex_word = 0;
    rq_result[0] = 1;
    CHECK(start_thread(0, cond_pi_waiter, nullptr) > 0);
    sleep_ms(10);
    // This command requires a wake count of exactly 1, and the next call fails because source and
    // destination are the same word. Both must leave the waiter queued, which the result 1 of the
    // third call confirms.
    CHECK_EQ(futex_n(&cond_word, FUTEX_CMP_REQUEUE_PI | PRIV, 2, 0, &mutex_word, 0), -long(EINVAL));
    CHECK_EQ(futex_n(&cond_word, FUTEX_CMP_REQUEUE_PI | PRIV, 1, 0, &cond_word, 0), -long(EINVAL));
    long r = futex_n(&cond_word, FUTEX_CMP_REQUEUE_PI | PRIV, 1, 0, &mutex_word, 0);
    CHECK_EQ(join(0), 0l);
    printf("futex_pi: requeue to a free PI futex = %ld, the waiter returned %ld %s\n", r, rq_result[0],
           rq_owned[0] ? "owning it" : "without it");
    CHECK_EQ(r, 1l);
    CHECK_EQ(rq_result[0], 0l);
    CHECK_EQ(rq_owned[0], 1u);
    CHECK_EQ(load(&mutex_word), 0u);

    check_case("requeue to PI, three waiters");
    for (int i = 0; i < 3; i++) {
        rq_result[i] = 1;
        rq_owned[i] = 0;
        CHECK(start_thread(i, cond_pi_waiter, reinterpret_cast<void *>(long(i))) > 0);
    }
    sleep_ms(20);
    // At most one waiter gets the free mutex at once while the others queue on it as PI waiters.
    // Each unlock in cond_pi_waiter() then lets the next one return, so the three joins finish
    // only if the whole chain works.
    r = futex_n(&cond_word, FUTEX_CMP_REQUEUE_PI | PRIV, 1, 0x7fffffff, &mutex_word, 0);
    int owned = 0;
    for (int i = 0; i < 3; i++) {
        CHECK_EQ(join(i), 0l);
        CHECK_EQ(rq_result[i], 0l);
        owned += int(rq_owned[i]);
    }
    printf("futex_pi: requeue of three to a PI futex = %ld, %d returned owning it\n", r, owned);
    CHECK_EQ(r, 3l);
    CHECK_EQ(owned, 3);
    CHECK_EQ(load(&mutex_word), 0u);

    check_case("requeue to PI errors");
    plain_word = 0;
    CHECK(start_thread(0, plain_cond_waiter, nullptr) > 0);
    sleep_ms(10);
    // The waiter used a plain wait and never agreed to a PI target, so the requeue refuses it. The
    // wake below still finds it on plain_word.
    r = futex_n(&plain_word, FUTEX_CMP_REQUEUE_PI | PRIV, 1, 1, &mutex_word, 0);
    printf("futex_pi: command 12 on a plain waiter = %ld, nr_wake 2 = %ld\n", r,
           futex_n(&cond_word, FUTEX_CMP_REQUEUE_PI | PRIV, 2, 1, &mutex_word, 0));
    CHECK_EQ(r, -long(EINVAL));
    CHECK_EQ(futex(&plain_word, FUTEX_WAKE | PRIV, 1), 1l);
    CHECK_EQ(join(0), 0l);
    // A plain requeue refuses a requeue-PI waiter, and a plain wake does not wake it.
    CHECK(start_thread(0, timed_pi_waiter, nullptr) > 0);
    // Long enough for the thread to block, but well short of its 10 ms deadline, so the two
    // refused calls meet a queued waiter.
    sleep_ms(2);
    CHECK_EQ(futex_n(&cond_word, FUTEX_REQUEUE | PRIV, 0, 1, &plain_word, 0), -long(EINVAL));
    CHECK_EQ(futex(&cond_word, FUTEX_WAKE | PRIV, 1), -long(EINVAL));
    CHECK_EQ(join(0), 0l);
    // After the timeout no entry may be left behind: the requeue finds 0 waiters and leaves
    // mutex_word at 0.
    long after = futex_n(&cond_word, FUTEX_CMP_REQUEUE_PI | PRIV, 1, 1, &mutex_word, 0);
    printf("futex_pi: requeue-PI waiter with a 10 ms timeout = %ld, then a requeue finds %ld, PI word %u\n",
           rq_result[0], after, load(&mutex_word));
    CHECK_EQ(rq_result[0], -long(ETIMEDOUT));
    CHECK_EQ(after, 0l);
    CHECK_EQ(load(&mutex_word), 0u);
}

// ---- the benchmark: a PI lock handed back and forth ----

alignas(8) volatile unsigned bench_word;
volatile long bench_rounds, bench_taken, bench_free;
volatile unsigned bench_stop, bench_end;

// Locks, counts, unlocks, again: with the other thread always blocked on the lock by then,
// every unlock hands it over in the kernel and every lock blocks.  Both threads are SCHED_FIFO
// at one priority, so the thread handed the lock runs only once the other blocks.  The thread
// that takes the lock for the last counted time reads the time base: the threads' ends are
// outside the count.
int bench_thread(void *)
{
    set_policy(0, SCHED_FIFO, 10);
    for (;;) {
        futex(&bench_word, FUTEX_LOCK_PI | PRIV, 0);
        // A plain read and write is enough, because the count changes only while bench_word is
        // held.
        bench_taken = bench_taken + 1;
        if (bench_taken == bench_rounds)
            bench_end = bench_count::read_tbl();
        // With 3 rounds, take 3 reads the time, take 4 sets the stop flag and its thread leaves
        // after unlocking, and take 5 lets the other thread see the flag and leave too.
        if (bench_taken > bench_rounds)
            bench_stop = 1;
        bool stop = bench_stop;
        // Counted: an unlock that found nobody waiting (no hand-over).
        unsigned tid = gettid();
        if (__atomic_compare_exchange_n(&bench_word, &tid, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
            bench_free = bench_free + 1;
        else
            futex(&bench_word, FUTEX_UNLOCK_PI | PRIV, 0);
        if (stop)
            return 0;
    }
}

// One counted run of ROUNDS hand-overs: 0, or 1 when a thread did not start or end.
long bench_run(long rounds, bench_count::span &s)
{
    // The shared counters are reset before any bench thread exists, so no lock is needed for these
    // stores.
    bench_rounds = rounds;
    bench_taken = 0;
    bench_stop = 0;
    bench_free = 0;
    // Both threads start blocked on the lock the main thread holds; from its unlock on, each
    // unlock finds the other thread waiting.
    futex(&bench_word, FUTEX_LOCK_PI | PRIV, 0);
    bool ok = start_thread(0, bench_thread, nullptr) > 0 && start_thread(1, bench_thread, nullptr) > 0;
    // Time for both threads to block on the lock before the clock starts.
    sleep_ms(10);
    s.start();
    futex(&bench_word, FUTEX_UNLOCK_PI | PRIV, 0);
    // Joins only when both threads were started, since waiting on a slot that has no thread would
    // not end.
    ok = ok && join(0) == 0 && join(1) == 0;
    // The last counted taker wrote bench_end, so it may be read only after the joins.
    s.ticks = bench_end - s.at;
    return ok ? 0 : 1;
}

int bench(const char *arg)
{
    long rounds = 0;
    // Reads leading digits and stops at the first other character, so "12x" gives 12 and text
    // without digits gives 0.
    for (const char *c = arg; *c >= '0' && *c <= '9'; c++)
        rounds = rounds * 10 + (*c - '0');
    long failed = bench_count::run("futex_pi_bench", "handover", rounds, bench_run);
    printf("futex_pi_bench: %ld rounds, %s\n", rounds, failed == 0 ? "done" : "failed");
    return failed == 0 ? 0 : 1;
}

} // namespace

// With the arguments "bench N" it runs only the benchmark's N hand-overs.
int main(int argc, char **argv, char **)
{
    if (argc > 2 && !strcmp(argv[1], "bench")) {
        int r = bench(argv[2]);
        // Process 1 must not return, as the kernel panics when init exits, so the machine is
        // powered off instead.
        if (getpid() == 1)
            rt_power_off();
        return r;
    }
    if (getpid() == 1) {
        // The priority and kthreadd checks read /proc. When started by another program the test
        // relies on /proc being mounted already.
        mkdir("/proc", 0555);
        CHECK_EQ(mount("proc", "/proc", "proc", 0, nullptr), 0l);
    }
    basics();
    inheritance();
    owner_death();
    requeue();
    requeue_pi();
    check_case(nullptr);
    int result = check_summary("futex_pi");
    if (getpid() == 1)
        rt_power_off();
    return result;
}
