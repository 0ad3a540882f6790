// What the inode cache and the super blocks share inside fs/: the inode hash table and its
// bucket rule, the number counters, and the super-block steps the inode code calls.
#pragma once

#include <vorel/fs.h>
#include <vorel/sched.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/wait_bit.h>

namespace vorel {

// The hash of all hashed inodes: 2^shift single-headed chains under inode_hash_guard.
extern hlist_head *inode_hash_table;
extern unsigned int i_hash_shift, i_hash_mask;
extern spinlock_t inode_hash_guard;

// The bucket of a key on a super block, in a table of 2^shift buckets: the key's low word times
// the super block's address, mixed with the key's high bits and folded down by the shift.
inline unsigned int inode_hash_index(const super_block *sb, u64 hashval, unsigned int shift, unsigned int mask)
{
    u32 t = u32(hashval) * u32(reinterpret_cast<uintptr_t>(sb));
    t ^= u32((hashval + 0x61c88647ull) >> 5);
    t ^= (t ^ 0x61c88647u) >> shift;
    return t & mask;
}

// The counters of get_next_ino and iunique.
extern unsigned int last_ino;
extern unsigned int iunique_counter;

// Inodes in existence and unused inodes on the LRUs.
long get_nr_inodes();
long get_nr_inodes_unused();

// With the inode's spin lock held: sleeps uninterruptibly on the wait point of the state bit
// until the state has none of bits, dropping the lock while asleep.
void inode_wait_for_state_clear(inode *inode, u32 bits, int bit);
// Wakes the waiters of the state bit, after it changed.
void inode_wake_up_bit(inode *inode, int bit);

// Sleeps in state on the variable wait point of var until cond() holds; with a state that
// admits signals it gives up when one is pending (the wait's error).
template <typename Cond> long fs_wait_var(void *var, unsigned state, Cond cond)
{
    wait_bit_queue_entry wqe;
    init_wait_var_entry(&wqe, var, 0);
    wait_queue_head *wq = __var_waitqueue(var);
    long err;
    for (;;) {
        err = prepare_to_wait_event(wq, &wqe.wq_entry, state);
        if (cond()) {
            err = 0;
            break;
        }
        if (err)
            break;
        schedule();
    }
    finish_wait(wq, &wqe.wq_entry);
    return err;
}

} // namespace vorel
