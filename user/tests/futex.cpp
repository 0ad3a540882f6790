// Futexes from user space: four clone threads, each on its own stack and TLS word, count under a
// three-state futex mutex and meet at a condition variable made of a sequence word, then are
// joined through their clear-child-tid words; a table of futex, futex_waitv, robust-list and
// prctl calls with their results; robust futexes of threads that exit holding them.  Runs as
// /init (and then powers the console off) or from another program.
#include <rt/check.h>
#include <rt/errno.h>
#include <rt/stdio.h>
#include <rt/string.h>
#include <rt/stdlib.h>
#include <rt/sys.h>
#include <rt/time.h>
#include <uapi/vorel/futex.h>
#include <uapi/vorel/mman.h>
#include <uapi/vorel/time.h>

namespace {

// Drives futex calls from threads made by a raw clone and compares each result, a count or a
// negated errno value, with the expected one. Slots 0 to 3 hold the counting threads; slot 4
// serves one helper thread at a time, which must be joined before the slot is started again. The
// order in main matters: threads must come first, because it checks that the process has no
// private table yet, and table must come last, because it switches to the global table and shows
// that there is no way back.
constexpr unsigned long THREAD_FLAGS = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000 | 0x80000 | 0x100000 |
                                       0x200000; // VM FS FILES SIGHAND THREAD SYSVSEM SETTLS PARENT_SETTID CHILD_CLEARTID
constexpr int NTHREADS = 4;
constexpr int ROUNDS = 20000;
// Private and shared futexes have different keys, so a waiter and its waker must agree on this
// flag. Words that the kernel itself wakes at thread exit are waited on without it.
constexpr int PRIV = FUTEX_PRIVATE_FLAG;

long futex(volatile unsigned *uaddr, int op, unsigned val, const void *timeout = nullptr,
           volatile unsigned *uaddr2 = nullptr, unsigned val3 = 0)
{
    return syscall(__NR_futex, long(uaddr), op, long(val), long(timeout), long(uaddr2), long(val3));
}
// Same system call, but the fourth argument is a number instead of a timeout pointer: for a
// wake-op, how many waiters to wake on the second word.
long futex_n(volatile unsigned *uaddr, int op, unsigned val, unsigned long val2, volatile unsigned *uaddr2,
             unsigned val3)
{
    return syscall(__NR_futex, long(uaddr), op, long(val), long(val2), long(uaddr2), long(val3));
}
long gettid() { return syscall(__NR_gettid); }
long prctl(long option, long a2 = 0, long a3 = 0, long a4 = 0) { return syscall(__NR_prctl, option, a2, a3, a4, 0); }

void sleep_ms(long ms)
{
    // The seconds stay 0, so ms must be below 1000 for the nanoseconds to be in range.
    old_timespec32 t = {0, int(ms * 1000000)};
    nanosleep(&t, nullptr);
}
long long now_ns()
{
    __kernel_timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The long long factor keeps the product in 64 bits, where a 32-bit long would overflow after
    // about two seconds.
    return t.tv_sec * 1000000000ll + t.tv_nsec;
}

// ---- threads ----

struct stack {
    // The PowerPC ABI wants a 16-byte aligned stack pointer. The size is a multiple of 16, so the
    // top, where a thread starts, is aligned too.
    alignas(16) unsigned char bytes[16384];
};
stack stacks[NTHREADS + 2];
int tids[NTHREADS + 2];
unsigned long tls_words[NTHREADS + 2];

long start_thread(int slot, int (*fn)(void *), void *arg)
{
    // The slot's last thread left 0 here, which join takes as "exited". A nonzero value must stand
    // until the kernel stores the new id.
    tids[slot] = -1;
    // The stack grows down, so its upper end is passed. The same tids word is given for both the
    // id stored at the start and the clearing at the exit, which is what join relies on.
    return rt_clone_thread(THREAD_FLAGS, stacks[slot].bytes + sizeof(stacks[slot].bytes), &tids[slot],
                           reinterpret_cast<unsigned long>(&tls_words[slot]), &tids[slot], fn, arg);
}

// Waits until the thread's clear-child-tid word is 0 (the kernel clears it and wakes one waiter
// at the thread's exit).
long join(int slot)
{
    auto *w = reinterpret_cast<volatile unsigned *>(&tids[slot]);
    long last = 0;
    // The word is read again after every wake, and only 0 ends the loop, so an early return from
    // the wait does no harm.
    for (unsigned t; (t = __atomic_load_n(w, __ATOMIC_SEQ_CST)) != 0;) {
        // A shared wait, because the kernel's wake at thread exit is a shared one. EAGAIN means
        // that the word changed between the load and the call, so the loop just looks again.
        last = futex(w, FUTEX_WAIT, t);
        if (last < 0 && last != -EAGAIN && last != -EINTR)
            return last;
    }
    return 0;
}

// ---- the three-state mutex: 0 free, 1 locked, 2 locked with waiters ----

void mutex_lock(volatile unsigned *m)
{
    // After a failed exchange c holds the value found, 1 or 2. A free lock is taken here without
    // any system call.
    unsigned c = 0;
    if (__atomic_compare_exchange_n(m, &c, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    if (c != 2)
        c = __atomic_exchange_n(m, 2u, __ATOMIC_ACQUIRE);
    while (c != 0) {
        // The kernel sleeps only while the word is still 2; if the lock was released in between,
        // the call returns at once and the exchange tries again.
        futex(m, FUTEX_WAIT | PRIV, 2);
        // Takes the lock as 2, not 1: others may still be asleep, and with a 1 the next unlock
        // would skip the wake and leave them there.
        c = __atomic_exchange_n(m, 2u, __ATOMIC_ACQUIRE);
    }
}

void mutex_unlock(volatile unsigned *m)
{
    // From 1 the subtraction gives 0 and the lock is free with no system call. From 2 it gives 1,
    // which still counts as locked, so the store of 0 is what releases it, followed by one wake.
    if (__atomic_fetch_sub(m, 1u, __ATOMIC_RELEASE) != 1) {
        __atomic_store_n(m, 0u, __ATOMIC_RELEASE);
        futex(m, FUTEX_WAKE | PRIV, 1);
    }
}

// A condition variable: a sequence word waited on with a bitset.
void cond_wait(volatile unsigned *seq, volatile unsigned *m)
{
    // Read while the mutex is still held. A broadcast after the unlock changes the number, so the
    // wait below sees a different value and returns at once, and no wake is lost. The wait may
    // also end early, so callers test their condition in a loop.
    unsigned s = __atomic_load_n(seq, __ATOMIC_SEQ_CST);
    mutex_unlock(m);
    futex(seq, FUTEX_WAIT_BITSET | PRIV, s, nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    mutex_lock(m);
}
void cond_broadcast(volatile unsigned *seq)
{
    // The number must change before the wake: a thread that has read the old one but is not asleep
    // yet is then refused by the kernel.
    __atomic_fetch_add(seq, 1u, __ATOMIC_SEQ_CST);
    futex(seq, FUTEX_WAKE_BITSET | PRIV, 0x7fffffff, nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// lock_word guards counter, arrived and go. The two seq words are the condition variables, one for
// each direction. All start at 0, which for the mutex means free.
volatile unsigned lock_word, counter, arrived, go, seq_arrived, seq_go;
unsigned long seen_r2[NTHREADS];

int counting_thread(void *arg)
{
    long i = long(arg);
    unsigned long r2;
    // On 32-bit PowerPC r2 is the thread pointer, so it should hold the address of this slot's TLS
    // word given to clone. threads compares it after the join.
    asm volatile("mr %0,2" : "=r"(r2));
    seen_r2[i] = r2;
    for (int n = 0; n < ROUNDS; n++) {
        mutex_lock(&lock_word);
        // A plain load and store, not an atomic add: only the mutex keeps updates from being lost,
        // and a lost one would leave the total below 4 × 20000 = 80000.
        counter = counter + 1;
        mutex_unlock(&lock_word);
    }
    mutex_lock(&lock_word);
    arrived = arrived + 1;
    cond_broadcast(&seq_arrived);
    // Each thread stays here until the main thread has counted all of them, so none exits before
    // go is set.
    while (!go)
        cond_wait(&seq_go, &lock_word);
    mutex_unlock(&lock_word);
    return 0;
}

void threads()
{
    check_case("threads");
    CHECK_EQ(prctl(78, 2), 0l); // no private table before the first thread
    bool started = true;
    for (int i = 0; i < NTHREADS; i++) {
        // The index travels inside the pointer argument; counting_thread turns it back into a
        // number.
        long t = start_thread(i, counting_thread, reinterpret_cast<void *>(long(i)));
        printf("futex: thread %d: clone = %s\n", i, t > 0 ? "tid" : "error");
        CHECK(t > 0);
        started = started && t > 0;
        // The id is in the word when clone returns, and it cannot be cleared yet because the
        // thread is still waiting for go.
        if (t > 0)
            CHECK_EQ(long(tids[i]), t);
        if (i == 0)
            printf("futex: prctl(78, 2) after the second thread = %ld\n", prctl(78, 2));
    }
    // With a thread missing, arrived could never reach NTHREADS and the wait below would not end.
    if (!started)
        return;
    mutex_lock(&lock_word);
    while (arrived < NTHREADS)
        cond_wait(&seq_arrived, &lock_word);
    // Set under the mutex, so a thread has either not tested go yet or has already read the
    // sequence number that the broadcast changes.
    go = 1;
    cond_broadcast(&seq_go);
    mutex_unlock(&lock_word);
    for (int i = 0; i < NTHREADS; i++) {
        // seen_r2 and counter are read without the lock, which is sound only after the joins.
        long r = join(i);
        printf("futex: join %d = %ld\n", i, r);
        CHECK_EQ(r, 0l);
        CHECK_EQ(seen_r2[i], reinterpret_cast<unsigned long>(&tls_words[i]));
    }
    printf("futex: counter = %u\n", counter);
    CHECK_EQ(counter, unsigned(NTHREADS * ROUNDS));
    CHECK_EQ(lock_word, 0u);
}

// ---- single calls ----

alignas(8) volatile unsigned words[8];

// A thread that waits on one word and records the result.
struct waiter {
    volatile unsigned *word;
    unsigned val;
    int op;
    unsigned bitset;
    volatile long result;
    // Set after result. It tells whether the thread is awake without joining it, while result is
    // read after the join.
    volatile unsigned done;
};

int waiting_thread(void *arg)
{
    auto *w = static_cast<waiter *>(arg);
    // The bitset is passed for every operation; plain FUTEX_WAIT ignores it.
    w->result = futex(w->word, w->op, w->val, nullptr, nullptr, w->bitset);
    __atomic_store_n(&w->done, 1u, __ATOMIC_SEQ_CST);
    return 0;
}

void calls()
{
    check_case("errors");
    auto *base = reinterpret_cast<volatile unsigned char *>(words);
    CHECK_EQ(futex(reinterpret_cast<volatile unsigned *>(base + 1), FUTEX_WAIT | PRIV, 0), -long(EINVAL));
    CHECK_EQ(futex(reinterpret_cast<volatile unsigned *>(base + 2), FUTEX_WAKE, 1), -long(EINVAL));
    // The fixed addresses here must be unmapped in this process for the calls to give EFAULT.
    CHECK_EQ(futex(reinterpret_cast<volatile unsigned *>(0xafc00000), FUTEX_WAIT | PRIV, 0), -long(EFAULT));
    // A shared wake has to find the page behind the address to form its key, so it faults even
    // though it never reads the word.
    CHECK_EQ(futex(reinterpret_cast<volatile unsigned *>(0xafc00000), FUTEX_WAKE, 1), -long(EFAULT));
    CHECK_EQ(futex(reinterpret_cast<volatile unsigned *>(0xa0000000), FUTEX_WAIT | PRIV, 0), -long(EFAULT));
    words[0] = 5;
    long r = futex(&words[0], FUTEX_WAIT | PRIV, 4);
    printf("futex: wait with a differing value = %ld\n", r);
    CHECK_EQ(r, -long(EAGAIN));
    CHECK_EQ(futex(&words[0], FUTEX_WAIT, 4), -long(EAGAIN));
    // An empty bitset could match no waker or waiter, so the kernel refuses it.
    CHECK_EQ(futex(&words[0], FUTEX_WAIT_BITSET | PRIV, 5, nullptr, nullptr, 0), -long(EINVAL));
    CHECK_EQ(futex(&words[0], FUTEX_WAKE_BITSET | PRIV, 1, nullptr, nullptr, 0), -long(EINVAL));
    CHECK_EQ(futex(&words[0], FUTEX_WAKE | PRIV, 1), 0l);
    // Commands 2 and 14 do not exist; the real-time clock flag is for 9, 11 and 13 only.
    static const int nosys[] = {2, 14, 0 | 0x100, 1 | 0x100, 3 | 0x100, 4 | 0x100, 5 | 0x100, 6 | 0x100, 7 | 0x100,
                                8 | 0x100, 10 | 0x100, 12 | 0x100};
    for (int op : nosys) {
        check_case("op %d", op);
        CHECK_EQ(futex(&words[0], op | PRIV, 5), -long(ENOSYS));
    }
    printf("futex: ops 2, 14 and 0|0x100 = %ld %ld %ld\n", futex(&words[0], 2, 5), futex(&words[0], 14, 5),
           futex(&words[0], 0x100, 5));

    check_case("timeouts");
    // Negative seconds, negative nanoseconds, and nanoseconds one above the largest valid value,
    // 999999999.
    __kernel_timespec bad[] = {{-1, 0}, {0, -1}, {0, 1000000000}};
    for (auto &t : bad)
        CHECK_EQ(futex(&words[0], FUTEX_WAIT | PRIV, 5, &t), -long(EINVAL));
    CHECK_EQ(futex(&words[0], FUTEX_WAIT | PRIV, 5, reinterpret_cast<void *>(0xafc00000)), -long(EFAULT));
    __kernel_timespec twenty = {0, 20000000};
    // Taken before the call, so the measured time includes the whole wait and cannot come out
    // shorter than it.
    long long t0 = now_ns();
    r = futex(&words[0], FUTEX_WAIT | PRIV, 5, &twenty);
    long long waited = now_ns() - t0;
    printf("futex: relative 20 ms wait = %ld after %s20 ms\n", r, waited >= 20000000 ? ">= " : "< ");
    CHECK_EQ(r, -long(ETIMEDOUT));
    CHECK(waited >= 20000000);
    // An absolute wait on the real-time clock (bitset form with the clock flag).
    __kernel_timespec past = {0, 0};
    CHECK_EQ(futex(&words[0], FUTEX_WAIT_BITSET | PRIV | FUTEX_CLOCK_REALTIME, 5, &past, nullptr, ~0u),
             -long(ETIMEDOUT));

    check_case("read-only page");
    long ro = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On a 32-bit system an address in the upper half is negative as a long. Only -4095 to -1 are
    // errors.
    CHECK(ro > 0 || ro < -4095);
    CHECK_EQ(futex(reinterpret_cast<volatile unsigned *>(ro), FUTEX_WAIT, 0), -long(EFAULT));
    // The private key needs only the address, so this call gets as far as reading the word; the
    // fresh page holds 0, not 1.
    CHECK_EQ(futex(reinterpret_cast<volatile unsigned *>(ro), FUTEX_WAIT | PRIV, 1), -long(EAGAIN));
    munmap(reinterpret_cast<void *>(ro), 4096);

    check_case("bitsets");
    static waiter w2;
    w2 = {&words[1], 0, FUTEX_WAIT_BITSET | PRIV, 0x2, 0, 0};
    words[1] = 0;
    if (start_thread(4, waiting_thread, &w2) > 0) {
        // Time for the thread to reach its wait. A wake sent earlier would find nobody and return
        // 0.
        sleep_ms(10);
        // 0x1 and 0x2 share no bit, so the waiter is passed over and not counted. The second wake
        // uses the waiter's own bit.
        long one = futex(&words[1], FUTEX_WAKE_BITSET | PRIV, 1, nullptr, nullptr, 0x1);
        sleep_ms(10);
        printf("futex: wake with bitset 0x1 = %ld, waiter with 0x2 %s\n", one, w2.done ? "woken" : "asleep");
        CHECK_EQ(one, 0l);
        CHECK_EQ(w2.done, 0u);
        long two = futex(&words[1], FUTEX_WAKE_BITSET | PRIV, 1, nullptr, nullptr, 0x2);
        CHECK_EQ(two, 1l);
        CHECK_EQ(join(4), 0l);
        CHECK_EQ(w2.result, 0l);
    } else {
        CHECK(false);
    }

    check_case("wake-op");
    words[2] = 0; // the first word: nobody waits
    words[3] = 0; // the second word
    static waiter w3;
    w3 = {&words[3], 0, FUTEX_WAIT | PRIV, ~0u, 0, 0};
    if (start_thread(4, waiting_thread, &w3) > 0) {
        sleep_ms(10);
        // The top digit 8 shifts the operand and leaves operation 0, set; 4 compares "greater
        // than"; the operand is 1 and the comparison value 0. So the word becomes 1 << 1 = 2. The
        // old value 0 is not above 0, so the second word's waiter sleeps on.
        r = futex_n(&words[2], FUTEX_WAKE_OP | PRIV, 1, 1, &words[3], 0x84001000u);
        sleep_ms(10);
        printf("futex: wake-op 0x84001000 on 0 = %ld, word %u, waiter %s\n", r, words[3],
               w3.done ? "woken" : "asleep");
        CHECK_EQ(r, 0l);
        CHECK_EQ(words[3], 2u);
        CHECK_EQ(w3.done, 0u);
        // Now the old value is 2, the comparison holds, and the one waiter on the second word is
        // woken and counted.
        r = futex_n(&words[2], FUTEX_WAKE_OP | PRIV, 1, 1, &words[3], 0x84001000u);
        printf("futex: wake-op 0x84001000 on 2 = %ld, word %u\n", r, words[3]);
        CHECK_EQ(r, 1l);
        CHECK_EQ(words[3], 2u);
        CHECK_EQ(join(4), 0l);
        CHECK_EQ(w3.result, 0l);
    } else {
        CHECK(false);
    }
    words[3] = 9;
    CHECK_EQ(futex_n(&words[2], FUTEX_WAKE_OP | PRIV, 1, 1, &words[3], 0x50001000u), -long(ENOSYS));
    CHECK_EQ(words[3], 9u); // operation 5: the word is left alone
    CHECK_EQ(futex_n(&words[2], FUTEX_WAKE_OP | PRIV, 1, 1, &words[3], 0x06007000u), -long(ENOSYS));
    CHECK_EQ(words[3], 7u); // comparison 6: the operation was applied
    CHECK_EQ(futex_n(&words[2], FUTEX_WAKE_OP | PRIV, 1, 1, reinterpret_cast<volatile unsigned *>(0xafc00000),
                     0x84001000u),
             -long(EFAULT));

    check_case("futex_waitv");
    // Static because the waiting thread's lambda below captures nothing and reaches the array by
    // name.
    static futex_waitv v[2];
    v[0] = {0, reinterpret_cast<unsigned long>(&words[4]), FUTEX2_SIZE_U32 | FUTEX2_PRIVATE, 0};
    v[1] = {0, reinterpret_cast<unsigned long>(&words[5]), FUTEX2_SIZE_U32 | FUTEX2_PRIVATE, 0};
    words[4] = 0;
    words[5] = 0;
    __kernel_timespec soon = {0, 1000000};
    CHECK_EQ(syscall(__NR_futex_waitv, long(v), 0, 0, 0, 0), -long(EINVAL));
    // The limit is 128 entries, so 129 is the first count too many.
    CHECK_EQ(syscall(__NR_futex_waitv, long(v), 129, 0, 0, 0), -long(EINVAL));
    CHECK_EQ(syscall(__NR_futex_waitv, long(v), 2, 1, 0, 0), -long(EINVAL));
    CHECK_EQ(syscall(__NR_futex_waitv, 0, 2, 0, 0, 0), -long(EINVAL));
    CHECK_EQ(syscall(__NR_futex_waitv, long(v), 2, 0, long(&soon), 2), -long(EINVAL));
    static futex_waitv odd[3];
    // One field is wrong in each of the four tries: the reserved word, the 64-bit size, an unknown
    // flag bit, and a value that does not fit 32 bits.
    odd[0] = {0, reinterpret_cast<unsigned long>(&words[4]), 0x02, 1};
    CHECK_EQ(syscall(__NR_futex_waitv, long(odd), 1, 0, 0, 0), -long(EINVAL));
    odd[0] = {0, reinterpret_cast<unsigned long>(&words[4]), FUTEX2_SIZE_U64 | FUTEX2_PRIVATE, 0};
    CHECK_EQ(syscall(__NR_futex_waitv, long(odd), 1, 0, 0, 0), -long(EINVAL));
    odd[0] = {0, reinterpret_cast<unsigned long>(&words[4]), 0x102, 0};
    CHECK_EQ(syscall(__NR_futex_waitv, long(odd), 1, 0, 0, 0), -long(EINVAL));
    odd[0] = {1ull << 32, reinterpret_cast<unsigned long>(&words[4]), 0x82, 0};
    CHECK_EQ(syscall(__NR_futex_waitv, long(odd), 1, 0, 0, 0), -long(EINVAL));
    CHECK_EQ(syscall(__NR_futex_waitv, 0xafc00000, 1, 0, 0, 0), -long(EFAULT));
    // One differing word is enough: entry 1 expects 0, so the whole call returns without sleeping.
    words[5] = 3;
    CHECK_EQ(syscall(__NR_futex_waitv, long(v), 2, 0, 0, 0), -long(EAGAIN));
    words[5] = 0;
    __kernel_timespec abs;
    clock_gettime(CLOCK_MONOTONIC, &abs);
    abs.tv_nsec += 5000000;
    // Carries into the seconds: 998000000 + 5000000 = 1003000000 becomes one second more and
    // 3000000 ns. Without this the time would be invalid.
    if (abs.tv_nsec >= 1000000000) {
        abs.tv_sec++;
        abs.tv_nsec -= 1000000000;
    }
    CHECK_EQ(syscall(__NR_futex_waitv, long(v), 2, 0, long(&abs), CLOCK_MONOTONIC), -long(ETIMEDOUT));
    // Both entries woken by one wake-op before the waiter runs: the higher index is reported.
    static volatile long vresult;
    static volatile unsigned vdone;
    vresult = -1;
    vdone = 0;
    auto vwait = [](void *) -> int {
        vresult = syscall(__NR_futex_waitv, long(v), 2, 0, 0, 0);
        __atomic_store_n(&vdone, 1u, __ATOMIC_SEQ_CST);
        return 0;
    };
    if (start_thread(4, vwait, nullptr) > 0) {
        sleep_ms(10);
        // Wakes one waiter on word 4, and one on word 5 because its old value equals 0. Both
        // entries belong to the same thread, yet the count is 2.
        r = futex_n(&words[4], FUTEX_WAKE_OP | PRIV, 1, 1, &words[5], 0x00000000u); // set 0, compare == 0
        CHECK_EQ(join(4), 0l);
        printf("futex: futex_waitv with both entries woken = %ld (wake-op woke %ld)\n", vresult, r);
        CHECK_EQ(r, 2l);
        CHECK_EQ(vresult, 1l);
    } else {
        CHECK(false);
    }

    check_case("futex_wake/futex_wait");
    words[6] = 1;
    CHECK_EQ(syscall(__NR_futex_wake, long(&words[6]), ~0l, 1, 0x82 | 0x10), -long(EINVAL));
    CHECK_EQ(syscall(__NR_futex_wake, long(&words[6]), ~0l, 1, 0x83), -long(EINVAL));
    CHECK_EQ(syscall(__NR_futex_wake, long(&words[6]), ~0l, 0, 0x82), 0l);
    CHECK_EQ(syscall(__NR_futex_wait, long(&words[6]), 2, ~0l, 0x82, 0, 0), -long(EAGAIN));
    CHECK_EQ(syscall(__NR_futex_wait, long(&words[6]), 1, ~0l, 0x82, long(&soon), 5), -long(EINVAL));
    // The deadline is the present moment, which has passed by the time the kernel looks at it.
    clock_gettime(CLOCK_MONOTONIC, &abs);
    CHECK_EQ(syscall(__NR_futex_wait, long(&words[6]), 1, ~0l, 0x82, long(&abs), CLOCK_MONOTONIC),
             -long(ETIMEDOUT));
    CHECK_EQ(syscall(__NR_futex_wait, long(&words[6]), 1, 0, 0x82, 0, 0), -long(EINVAL));

    check_case("robust list calls");
    static robust_list_head head;
    // The list is circular: a head that points to itself is empty. The kernel keeps the address
    // after the call, so head is static.
    head.list.next = &head.list;
    head.futex_offset = 0;
    head.list_op_pending = nullptr;
    CHECK_EQ(syscall(__NR_set_robust_list, long(&head), 24), -long(EINVAL));
    // The head is three 4-byte words here, and no length but 12 is accepted.
    CHECK_EQ(syscall(__NR_set_robust_list, long(&head), 12), 0l);
    unsigned long got_head = 0, got_len = 0;
    CHECK_EQ(syscall(__NR_get_robust_list, 0, long(&got_head), long(&got_len)), 0l);
    printf("futex: get_robust_list(0) = head %s, length %lu\n",
           got_head == reinterpret_cast<unsigned long>(&head) ? "as set" : "other", got_len);
    CHECK_EQ(got_head, reinterpret_cast<unsigned long>(&head));
    CHECK_EQ(got_len, 12ul);
    CHECK_EQ(syscall(__NR_get_robust_list, 0x3fffffff, long(&got_head), long(&got_len)), -long(ESRCH));
    CHECK_EQ(syscall(__NR_get_robust_list, 0, 0xafc00000, long(&got_len)), -long(EFAULT));
    // Takes the registration back, so nothing is walked when the main thread exits.
    CHECK_EQ(syscall(__NR_set_robust_list, 0, 12), 0l);
}

// ---- robust futexes of exiting threads ----

struct robust_entry {
    robust_list next;
    volatile unsigned word;
};
// Global, since the kernel still reads the lists and words while the thread is exiting.
robust_list_head robust_heads[2];
robust_entry robust_entries[2];
volatile unsigned robust_ready;

// Registers a list holding entry 0 (a mutex the thread owns, waiters flagged) and exits without
// releasing it.
int robust_owner(void *)
{
    robust_list_head *h = &robust_heads[0];
    robust_entry *e = &robust_entries[0];
    // The kernel treats a word as held by the exiting thread only if the id in it is that thread's
    // own.
    e->word = unsigned(gettid()) | FUTEX_WAITERS;
    // The last entry points back at the head, which ends the kernel's walk.
    e->next.next = &h->list;
    h->list.next = &e->next;
    h->futex_offset = int(__builtin_offsetof(robust_entry, word));
    h->list_op_pending = nullptr;
    // The registration belongs to the calling thread, so each thread has to make it for itself.
    syscall(__NR_set_robust_list, long(h), 12);
    __atomic_store_n(&robust_ready, 1u, __ATOMIC_SEQ_CST);
    sleep_ms(20);
    return 0;
}

// An empty list with entry 1 pending and its word 0: the thread released it and died before it
// could clear the pending pointer.
int robust_pending(void *)
{
    robust_list_head *h = &robust_heads[1];
    robust_entry *e = &robust_entries[1];
    e->word = 0;
    h->list.next = &h->list;
    h->futex_offset = int(__builtin_offsetof(robust_entry, word));
    // The word names no owner, but the pending pointer tells the kernel that a release may have
    // stopped before its wake, so it wakes one waiter.
    h->list_op_pending = &e->next;
    syscall(__NR_set_robust_list, long(h), 12);
    __atomic_store_n(&robust_ready, 1u, __ATOMIC_SEQ_CST);
    sleep_ms(20);
    return 0;
}

// Starts the thread, waits (shared) on the word while it holds what the thread set, until the
// thread's exit wakes the wait; the wait's result and the word's value afterwards.
void robust_case(const char *what, int (*fn)(void *), volatile unsigned *w, unsigned want)
{
    check_case("%s", what);
    robust_ready = 0;
    // Without a thread robust_ready would stay 0 and the loop below would never end.
    if (start_thread(4, fn, nullptr) <= 0) {
        CHECK(false);
        return;
    }
    while (!__atomic_load_n(&robust_ready, __ATOMIC_SEQ_CST))
        sleep_ms(1);
    // The wake comes just once, at the thread's exit. Its 20 ms sleep after setting robust_ready
    // is the time in which this wait has to begin.
    long r = futex(w, FUTEX_WAIT, *w);
    printf("futex: waiter on %s = %ld, word 0x%x\n", what, r, *w);
    CHECK_EQ(r, 0l);
    CHECK_EQ(*w, want);
    CHECK_EQ(join(4), 0l);
}

void robust()
{
    // FUTEX_WAITERS (0x80000000) is kept, FUTEX_OWNER_DIED (0x40000000) is added and the thread id
    // is cleared.
    robust_case("a robust mutex", robust_owner, &robust_entries[0].word, 0xc0000000u);
    robust_case("a pending entry with owner 0", robust_pending, &robust_entries[1].word, 0u);
}

// ---- the private table ----

void table()
{
    check_case("prctl 78");
    long slots = prctl(78, 2);
    printf("futex: prctl(78, 2) = %ld\n", slots);
    CHECK_EQ(slots, 16l);
    // Slot counts must be powers of two, which rules out 3, and 1 is refused as well. In the third
    // call the last argument is what is wrong.
    CHECK_EQ(prctl(78, 1, 3, 0), -long(EINVAL));
    CHECK_EQ(prctl(78, 1, 1, 0), -long(EINVAL));
    CHECK_EQ(prctl(78, 1, 16, 1), -long(EINVAL));
    CHECK_EQ(prctl(78, 3), -long(EINVAL));
    long huge = prctl(78, 1, 1l << 30, 0);
    long big = prctl(78, 1, 1l << 24, 0);
    printf("futex: prctl(78, 1, 1 << 30, 0) = %ld, prctl(78, 1, 1 << 24, 0) = %ld, slots still %ld\n", huge, big,
           prctl(78, 2));
    CHECK_EQ(huge, -long(ENOMEM));
    CHECK_EQ(big, -long(ENOMEM));
    // A failed resize leaves the old table in place.
    CHECK_EQ(prctl(78, 2), 16l);
    CHECK_EQ(prctl(78, 1, 64, 0), 0l);
    CHECK_EQ(prctl(78, 2), 64l);
    // A count of 0 moves the process to the global table for good: the next request for 16 slots
    // gets EBUSY.
    long global = prctl(78, 1, 0, 0);
    long busy = prctl(78, 1, 16, 0);
    long after = prctl(78, 2);
    printf("futex: prctl(78, 1, 0, 0) = %ld, then prctl(78, 1, 16, 0) = %ld, prctl(78, 2) = %ld\n", global, busy,
           after);
    CHECK_EQ(global, 0l);
    CHECK_EQ(busy, -long(EBUSY));
    CHECK_EQ(after, 0l);
    // Private futexes go on working through the global table.
    static waiter w;
    w = {&words[7], 0, FUTEX_WAIT | PRIV, ~0u, 0, 0};
    words[7] = 0;
    if (start_thread(4, waiting_thread, &w) > 0) {
        sleep_ms(10);
        // The wake must find the sleeper by the same private key, now in the global table.
        CHECK_EQ(futex(&words[7], FUTEX_WAKE | PRIV, 1), 1l);
        CHECK_EQ(join(4), 0l);
        CHECK_EQ(w.result, 0l);
    } else {
        CHECK(false);
    }
}

} // namespace

int main(int, char **, char **)
{
    threads();
    calls();
    robust();
    table();
    check_case(nullptr);
    int result = check_summary("futex");
    // As process 1 this must not return, since the kernel panics when init exits.
    if (getpid() == 1)
        rt_power_off();
    return result;
}
