// Waiting on one bit of a word, or on any change of a variable, without a wait queue in the
// object: waiters share a table of 256 queues, found by hashing the word's address and the bit
// number (or the variable's address), and their callbacks compare keys, so that a wake-up
// reaches only the waiters of its own word and bit.
#pragma once

#include <vorel/wait.h>

namespace vorel {

struct wait_bit_key {
    unsigned long *flags; // the word (a variable's address for variable waits)
    int bit_nr;           // -1 for variable waits
    unsigned long timeout; // jiffies at which a timed wait gives up, 0 when untimed
};

struct wait_bit_queue_entry {
    wait_bit_key key;
    wait_queue_entry wq_entry;
};

// Called as action(key, mode) while the bit is set: 0 to go on waiting, a negative error to
// give up.
using wait_bit_action_f = int (*)(wait_bit_key *key, int mode);

constexpr unsigned WAIT_TABLE_BITS = 8;
constexpr unsigned WAIT_TABLE_SIZE = 1u << WAIT_TABLE_BITS;

// Makes the table's queues empty (the scheduler's boot set-up).
void wait_bit_init();
wait_queue_head *bit_waitqueue(unsigned long *word, int bit);
wait_queue_head *__var_waitqueue(void *p);

int wake_bit_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
int var_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);

void __wake_up_bit(wait_queue_head *wq_head, unsigned long *word, int bit);
// Call after clearing the bit: waiters whose bit is still set are not woken.
void wake_up_bit(unsigned long *word, int bit);
void wake_up_var(void *var);
void init_wait_var_entry(wait_bit_queue_entry *wbq_entry, void *var, int flags);

int __wait_on_bit(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f action,
                  unsigned int mode);
// Takes the bit as a lock: 0 once the caller set it, or the action's error.
int __wait_on_bit_lock(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f action,
                       unsigned int mode);
int out_of_line_wait_on_bit(unsigned long *word, int bit, wait_bit_action_f action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(unsigned long *word, int bit, wait_bit_action_f action, unsigned int mode,
                                    unsigned long timeout);
int out_of_line_wait_on_bit_lock(unsigned long *word, int bit, wait_bit_action_f action, unsigned int mode);

// Actions: sleep once (bit_wait_io as I/O wait); -EINTR when a signal is pending for mode.
// bit_wait_timeout gives -EAGAIN once the key's time has come, without sleeping.
int bit_wait(wait_bit_key *key, int mode);
int bit_wait_io(wait_bit_key *key, int mode);
int bit_wait_timeout(wait_bit_key *key, int mode);

} // namespace vorel
