// The shared wait-bit table and the bit and variable waits on it.  Unrelated waiters that hash to
// the same queue are told apart by their callbacks, which compare the wake-up's key with their
// own.
#include "sched.h"

#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/string.h>
#include <vorel/wait_bit.h>

namespace vorel {

// Lets tasks sleep until a bit clears or a variable changes without a queue in each object: a hash
// of the address picks one queue of this fixed table. A waiter puts its key in an entry, queues it
// and sets its sleep state, then tests the bit and runs an action that sleeps. The waker sends its
// key along the same queue, and the callbacks wake and unlink the entries that match. The plain
// wait ends once the bit is clear, while the lock wait also sets the bit for its caller.
static constinit wait_queue_head bit_wait_table[WAIT_TABLE_SIZE] = {};

void wait_bit_init()
{
    // Must run before the first wait or wake-up: an empty queue is a self-linked head, which
    // zeroed memory is not.
    for (auto &wq : bit_wait_table)
        init_waitqueue_head(&wq);
}

// The 32-bit multiplicative hash, top WAIT_TABLE_BITS bits.
static wait_queue_head *wait_table_of(u32 x) { return &bit_wait_table[u32(x * 0x61c88647u) >> (32 - WAIT_TABLE_BITS)]; }

wait_queue_head *bit_waitqueue(unsigned long *word, int bit)
{
    // The shift leaves the low five bits free for bits 0 to 31, so word 0x1000 with bit 3 hashes
    // 0x20003.
    return wait_table_of(u32(reinterpret_cast<uintptr_t>(word) << 5) | u32(bit));
}

wait_queue_head *__var_waitqueue(void *p) { return wait_table_of(u32(reinterpret_cast<uintptr_t>(p))); }

int wake_bit_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg)
{
    auto *key = static_cast<wait_bit_key *>(arg);
    auto *wait_bit = container_of(wq_entry, wait_bit_queue_entry, wq_entry);
    // Returning 0 leaves the entry queued and the exclusive count untouched, so the walk goes on.
    // That covers a hash collision and also a bit that someone has set again since the wake-up.
    if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
        test_bit(unsigned(key->bit_nr), key->flags))
        return 0;
    return autoremove_wake_function(wq_entry, mode, sync, key);
}

int var_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg)
{
    auto *key = static_cast<wait_bit_key *>(arg);
    auto *wbq_entry = container_of(wq_entry, wait_bit_queue_entry, wq_entry);
    if (wbq_entry->key.flags != key->flags || wbq_entry->key.bit_nr != key->bit_nr)
        return 0;
    return autoremove_wake_function(wq_entry, mode, sync, key);
}

// The queue is looked at without the lock: the waker has changed the word first, and a waiter
// queues itself before it tests the word.
void __wake_up_bit(wait_queue_head *wq_head, unsigned long *word, int bit)
{
    wait_bit_key key = {word, bit, 0};
    // The count of 1 ends the walk at the first exclusive waiter woken; matching non-exclusive
    // waiters queued ahead of it wake too.
    if (waitqueue_active(wq_head))
        __wake_up(wq_head, TASK_NORMAL, 1, &key);
}

// The caller clears the bit first and needs a full memory barrier before this call, or the
// unlocked queue test may miss a new waiter.
void wake_up_bit(unsigned long *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

// Bit number -1 keeps variable waits apart from bit waits on the same address.
void wake_up_var(void *var) { __wake_up_bit(__var_waitqueue(var), static_cast<unsigned long *>(var), -1); }

void init_wait_var_entry(wait_bit_queue_entry *wbq_entry, void *var, int flags)
{
    memset(wbq_entry, 0, sizeof(*wbq_entry));
    wbq_entry->key = {static_cast<unsigned long *>(var), -1, 0};
    wbq_entry->wq_entry.flags = unsigned(flags);
    wbq_entry->wq_entry.private_ = current;
    wbq_entry->wq_entry.func = var_wake_function;
    INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

static bool wait_bit_set(const wait_bit_key *key) { return test_bit(unsigned(key->bit_nr), key->flags); }

int __sched __wait_on_bit(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f action,
                          unsigned int mode)
{
    int ret = 0;
    do {
        // Repeated on each pass because a wake-up unlinks the entry. Queuing before the test means
        // a wake-up in between makes the task runnable again, so the action's sleep does not miss
        // it.
        prepare_to_wait(wq_head, &wbq_entry->wq_entry, int(mode));
        if (wait_bit_set(&wbq_entry->key))
            ret = action(&wbq_entry->key, int(mode));
    } while (wait_bit_set(&wbq_entry->key) && !ret);
    finish_wait(wq_head, &wbq_entry->wq_entry);
    return ret;
}

// The bit is taken whenever the test-and-set finds it clear, even right after the action
// failed: the caller then owns it and gets 0.
int __sched __wait_on_bit_lock(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry,
                               wait_bit_action_f action, unsigned int mode)
{
    for (;;) {
        int ret = 0;
        prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, int(mode));
        if (wait_bit_set(&wbq_entry->key)) {
            ret = action(&wbq_entry->key, int(mode));
            // A failing waiter leaves the queue before its last try at the bit, so later wake-ups
            // go to others and one it already consumed is not lost.
            if (ret)
                finish_wait(wq_head, &wbq_entry->wq_entry);
        }
        if (!test_and_set_bit(unsigned(wbq_entry->key.bit_nr), wbq_entry->key.flags)) {
            if (!ret)
                finish_wait(wq_head, &wbq_entry->wq_entry);
            return 0;
        }
        if (ret)
            return ret;
    }
}

static void init_wait_bit_entry(wait_bit_queue_entry *wq_entry, unsigned long *word, int bit)
{
    wq_entry->key = {word, bit, 0};
    wq_entry->wq_entry.flags = 0;
    wq_entry->wq_entry.private_ = current;
    wq_entry->wq_entry.func = wake_bit_function;
    INIT_LIST_HEAD(&wq_entry->wq_entry.entry);
}

int __sched out_of_line_wait_on_bit(unsigned long *word, int bit, wait_bit_action_f action, unsigned int mode)
{
    wait_bit_queue_entry wq_entry;
    init_wait_bit_entry(&wq_entry, word, bit);
    return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

int __sched out_of_line_wait_on_bit_timeout(unsigned long *word, int bit, wait_bit_action_f action,
                                            unsigned int mode, unsigned long timeout)
{
    wait_bit_queue_entry wq_entry;
    init_wait_bit_entry(&wq_entry, word, bit);
    // An absolute deadline, so repeated passes do not extend the wait.
    wq_entry.key.timeout = jiffies + timeout;
    return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

int __sched out_of_line_wait_on_bit_lock(unsigned long *word, int bit, wait_bit_action_f action, unsigned int mode)
{
    wait_bit_queue_entry wq_entry;
    init_wait_bit_entry(&wq_entry, word, bit);
    return __wait_on_bit_lock(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

// ---- actions --------------------------------------------------------------------------------

int __sched bit_wait(wait_bit_key *, int mode)
{
    schedule();
    if (signal_pending_state(unsigned(mode), current))
        return -EINTR;
    return 0;
}

int __sched bit_wait_io(wait_bit_key *, int mode)
{
    io_schedule();
    if (signal_pending_state(unsigned(mode), current))
        return -EINTR;
    return 0;
}

int __sched bit_wait_timeout(wait_bit_key *word, int mode)
{
    unsigned long now = jiffies;
    if (time_after_eq(now, word->timeout))
        return -EAGAIN;
    // With a deadline of 1250, a pass at 1100 sleeps at most 150 ticks. Expiry itself returns 0;
    // if the bit is still set, the next pass gives -EAGAIN.
    schedule_timeout(long(word->timeout - now));
    if (signal_pending_state(unsigned(mode), current))
        return -EINTR;
    return 0;
}

} // namespace vorel
