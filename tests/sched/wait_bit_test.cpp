// The wait-bit table: its hash, waiters of words that share a queue, the bit taken as a lock,
// the timed action, variable waits and the actions' signal results, with real kernel threads.
#include "sched_env.h"

#include <vorel/jiffies.h>
#include <vorel/wait_bit.h>

using namespace vorel;
using namespace sched_test;

namespace {

unsigned long *word_at(uintptr_t a) { return reinterpret_cast<unsigned long *>(a); }

// The table's first queue is where address 0 hashes.
long table_index(wait_queue_head *q) { return q - __var_waitqueue(nullptr); }

} // namespace

// Worked by hand for 0xc0001000 and bit 0: the address shifted left by 5 keeps 0x00020000 of its
// 32 bits, the product is 0x0c8e0000, and its top byte 0x0c is index 12. Bit 1 adds the multiplier
// once more, which gives 0x6e568647 and index 110.
TEST_F(sched_env, the_table_index_is_the_top_byte_of_the_multiplicative_hash)
{
    // (x * 0x61c88647 mod 2^32) >> 24, with x = (address << 5) | bit for bits, the address for
    // variables; computed apart from the kernel.
    struct {
        uintptr_t addr;
        int bit;
        long index;
    } bits[] = {{0xc0001000, 0, 12}, {0xc0001000, 1, 110}, {0xc0001004, 7, 157}, {0x12345678, 31, 200}, {0xfffffffc, 5, 4}};
    for (auto &c : bits)
        EXPECT_EQ(table_index(bit_waitqueue(word_at(c.addr), c.bit)), c.index) << std::hex << c.addr << " " << c.bit;
    struct {
        uintptr_t addr;
        long index;
    } vars[] = {{1, 97}, {2, 195}, {0xc0002468, 44}, {0xdeadbeef, 109}};
    for (auto &c : vars)
        EXPECT_EQ(table_index(__var_waitqueue(reinterpret_cast<void *>(c.addr))), c.index) << std::hex << c.addr;
    // A one-byte index can name 256 queues, so this runs over the whole table from the queue of
    // address 0.
    for (int i = 0; i < 256; i++)
        EXPECT_TRUE(list_empty(&__var_waitqueue(nullptr)[i].head)) << "made empty at boot";
}

namespace {

// ret starts at 1, which is neither the 0 of a finished wait nor a negative error, so a test that
// reads 1 knows the wait has not returned. The struct lives on the test's stack and must outlast
// the thread's use of it.
struct bit_waiter {
    unsigned long *word;
    int bit;
    bool lock = false;
    unsigned mode = TASK_UNINTERRUPTIBLE;
    int ret = 1;
};

int wait_bit_fn(void *arg)
{
    auto *w = static_cast<bit_waiter *>(arg);
    w->ret = w->lock ? out_of_line_wait_on_bit_lock(w->word, w->bit, bit_wait, w->mode)
                     : out_of_line_wait_on_bit(w->word, w->bit, bit_wait, w->mode);
    // There is no return statement after this call, so the function relies on it never coming
    // back. ret is stored first, for the test to read.
    park_for_good();
}

unsigned long words[4096];

} // namespace

TEST_F(sched_env, a_bit_wake_up_reaches_only_its_own_word_and_only_once_the_bit_is_clear)
{
    // Two words whose bit 3 hashes to the same table queue.
    wait_queue_head *q = bit_waitqueue(&words[0], 3);
    // Starts at 1 because word 0 trivially shares its own queue.
    size_t other = 1;
    while (bit_waitqueue(&words[other], 3) != q)
        other++;
    ASSERT_LT(other, std::size(words));
    // Both bits are set before the threads first run, since a wait on a clear bit would return at
    // once.
    words[0] = words[other] = 1ul << 3;
    bit_waiter a{&words[0], 3}, b{&words[other], 3};
    task_struct *ta = make_task(wait_bit_fn, &a);
    task_struct *tb = make_task(wait_bit_fn, &b);
    // Gives the CPU to the new threads, which run until they sleep in their waits; then the test
    // goes on.
    schedule_preempt_disabled();
    EXPECT_EQ(list_count_nodes(&q->head), 2u) << "both wait on the one shared queue";

    wake_up_bit(&words[0], 3);
    EXPECT_EQ(ta->state, TASK_UNINTERRUPTIBLE) << "the bit is still set: nobody is woken";
    EXPECT_EQ(list_count_nodes(&q->head), 2u);

    clear_bit(3, &words[0]);
    wake_up_bit(&words[0], 3);
    EXPECT_EQ(tb->state, TASK_UNINTERRUPTIBLE) << "the other word's waiter sleeps on";
    // The count falls to 1 before the woken thread has run, because the wake-up itself takes the
    // entry off the queue. a.ret changes only after the next schedule.
    EXPECT_EQ(list_count_nodes(&q->head), 1u);
    schedule_preempt_disabled();
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(b.ret, 1);

    clear_bit(3, &words[other]);
    wake_up_bit(&words[other], 3);
    schedule_preempt_disabled();
    EXPECT_EQ(b.ret, 0);
    EXPECT_TRUE(list_empty(&q->head));
}

// A release wakes one lock waiter, and that waiter sets the bit again in its own context before it
// returns 0. The bit must be cleared before the wake-up, because a wake-up that finds it set wakes
// nobody.
TEST_F(sched_env, the_bit_lock_goes_to_one_waiter_per_release)
{
    static unsigned long word = 1; // bit 0 held by the test
    bit_waiter a{&word, 0}, b{&word, 0};
    a.lock = b.lock = true;
    make_task(wait_bit_fn, &a);
    make_task(wait_bit_fn, &b);
    schedule_preempt_disabled();
    // The sum is 2 while both results still hold their initial 1.
    EXPECT_EQ(a.ret + b.ret, 2) << "both wait";

    clear_bit_unlock(0, &word);
    wake_up_bit(&word, 0);
    schedule_preempt_disabled();
    EXPECT_EQ(a.ret, 0) << "the first exclusive waiter took the bit";
    EXPECT_EQ(b.ret, 1) << "the second was not woken";
    EXPECT_TRUE(test_bit(0, &word));

    clear_bit_unlock(0, &word);
    wake_up_bit(&word, 0);
    schedule_preempt_disabled();
    EXPECT_EQ(b.ret, 0);
    EXPECT_TRUE(test_bit(0, &word));
}

namespace {

unsigned long lock_word;
int failing_calls;

// Gives up, but the holder released the bit at the same moment.
int fail_as_the_bit_clears(wait_bit_key *key, int)
{
    failing_calls++;
    // Works through the key: flags points at the word being waited on and bit_nr is the bit within
    // it.
    clear_bit(unsigned(key->bit_nr), key->flags);
    return -EINTR;
}

int fail_with_the_bit_held(wait_bit_key *, int)
{
    failing_calls++;
    return -EINTR;
}

} // namespace

// When the action fails, the bit is tried once more, and getting it outranks the error. An -EINTR
// returned with the bit taken would leave a lock whose owner does not know to release it.
TEST_F(sched_env, the_bit_lock_is_owned_even_when_its_action_has_just_failed)
{
    lock_word = 1ul << 5;
    failing_calls = 0;
    EXPECT_EQ(out_of_line_wait_on_bit_lock(&lock_word, 5, fail_as_the_bit_clears, TASK_UNINTERRUPTIBLE), 0);
    EXPECT_EQ(failing_calls, 1);
    EXPECT_TRUE(test_bit(5, &lock_word)) << "the caller owns the bit";
    EXPECT_EQ(current->state, TASK_RUNNING);
    EXPECT_TRUE(list_empty(&bit_waitqueue(&lock_word, 5)->head));

    // With the bit still held the error is returned and the bit stays the holder's.
    EXPECT_EQ(out_of_line_wait_on_bit_lock(&lock_word, 5, fail_with_the_bit_held, TASK_UNINTERRUPTIBLE), -EINTR);
    EXPECT_EQ(current->state, TASK_RUNNING);
    EXPECT_TRUE(list_empty(&bit_waitqueue(&lock_word, 5)->head));

    // A clear bit is taken at once, without the action.
    lock_word = 0;
    EXPECT_EQ(out_of_line_wait_on_bit_lock(&lock_word, 5, fail_with_the_bit_held, TASK_UNINTERRUPTIBLE), 0);
    // One call came from each of the two waits above; this wait added none.
    EXPECT_EQ(failing_calls, 2);
    EXPECT_EQ(lock_word, 1ul << 5);
}

TEST_F(sched_env, a_timed_bit_wait_past_its_time_gives_up_without_sleeping)
{
    static unsigned long word = 1;
    u64 now = hosted_clock_now();
    // A timeout of 0 makes the deadline the current jiffies, and the hand-built key puts it one
    // tick earlier, so both have expired when the action looks.
    for (unsigned long start : {1000ul, 0xfffffff0ul}) { // and across the wrap of jiffies
        jiffies = start;
        EXPECT_EQ(out_of_line_wait_on_bit_timeout(&word, 0, bit_wait_timeout, TASK_UNINTERRUPTIBLE, 0), -EAGAIN);
        wait_bit_key key = {&word, 0, start - 1};
        EXPECT_EQ(bit_wait_timeout(&key, TASK_UNINTERRUPTIBLE), -EAGAIN);
    }
    EXPECT_EQ(hosted_clock_now(), now) << "no time was spent asleep";
    EXPECT_EQ(current->state, TASK_RUNNING);
    EXPECT_TRUE(list_empty(&bit_waitqueue(&word, 0)->head));
    // jiffies is a global, so the value forced by the loop is not left behind.
    jiffies = 0;
}

namespace {

// The thread marks itself before it waits, so the signal is already pending when the action first
// runs.
int wait_bit_signalled(void *arg)
{
    make_signal_pending(current, TEST_SIGUSR1, false);
    return wait_bit_fn(arg);
}

} // namespace

TEST_F(sched_env, the_bit_actions_give_eintr_for_signals_their_mode_admits)
{
    // A signal pending when the action runs: bit_wait schedules (which returns at once for an
    // interruptible sleeper) and then reports it.
    static unsigned long word = 1;
    bit_waiter i{&word, 0}, u{&word, 0};
    i.mode = TASK_INTERRUPTIBLE;
    make_task(wait_bit_signalled, &i);
    task_struct *tu = make_task(wait_bit_signalled, &u);
    schedule_preempt_disabled();
    EXPECT_EQ(i.ret, -EINTR);
    EXPECT_EQ(u.ret, 1) << "an uninterruptible waiter sleeps on";
    EXPECT_EQ(tu->state, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(list_count_nodes(&bit_waitqueue(&word, 0)->head), 1u) << "the interrupted waiter left the queue";
    clear_bit(0, &word);
    wake_up_bit(&word, 0);
    schedule_preempt_disabled();
    EXPECT_EQ(u.ret, 0);
}

namespace {

struct var_waiter {
    int *var;
    int want;
    bool done = false;
};

int wait_var_fn(void *arg)
{
    auto *w = static_cast<var_waiter *>(arg);
    wait_bit_queue_entry wbq;
    init_wait_var_entry(&wbq, w->var, 0);
    wait_queue_head *q = __var_waitqueue(w->var);
    for (;;) {
        // Queueing and setting the state come before the test of the value. A wake-up that lands
        // between the test and schedule() then makes the task runnable again instead of being
        // lost.
        prepare_to_wait_event(q, &wbq.wq_entry, TASK_UNINTERRUPTIBLE);
        if (READ_ONCE(*w->var) == w->want)
            break;
        schedule();
    }
    // The loop is left with the state still TASK_UNINTERRUPTIBLE and the entry queued; this undoes
    // both before the entry's stack frame goes out of use.
    finish_wait(q, &wbq.wq_entry);
    w->done = true;
    park_for_good();
}

} // namespace

TEST_F(sched_env, a_variable_wake_up_reaches_the_waiters_of_that_variable_only)
{
    // Static storage starts at zero, so neither wanted value, 2 or 1, holds at first.
    static int vars[4096];
    wait_queue_head *q = __var_waitqueue(&vars[0]);
    size_t other = 1;
    while (__var_waitqueue(&vars[other]) != q)
        other++;
    ASSERT_LT(other, std::size(vars));
    var_waiter a{&vars[0], 2}, b{&vars[other], 1};
    make_task(wait_var_fn, &a);
    task_struct *tb = make_task(wait_var_fn, &b);
    schedule_preempt_disabled();
    ASSERT_EQ(list_count_nodes(&q->head), 2u);
    wait_bit_queue_entry *e = container_of(list_first_entry(&q->head, &wait_queue_entry::entry), wait_bit_queue_entry, wq_entry);
    // -1 is no valid bit number, so this key cannot be mistaken for that of a bit wait on the same
    // address.
    EXPECT_EQ(e->key.bit_nr, -1);
    EXPECT_EQ(e->key.timeout, 0ul);

    // The value 1 wakes a, which wants 2 and goes round its loop again. b does want 1, but in its
    // own variable, which is still 0.
    vars[0] = 1;
    wake_up_var(&vars[0]);
    EXPECT_EQ(tb->state, TASK_UNINTERRUPTIBLE) << "the other variable's waiter is not woken";
    schedule_preempt_disabled();
    EXPECT_FALSE(a.done) << "woken, but its value is not there yet";
    vars[0] = 2;
    wake_up_var(&vars[0]);
    schedule_preempt_disabled();
    EXPECT_TRUE(a.done);
    EXPECT_FALSE(b.done);
    vars[other] = 1;
    wake_up_var(&vars[other]);
    schedule_preempt_disabled();
    EXPECT_TRUE(b.done);
}
