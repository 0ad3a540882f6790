// What the inode cache, the super blocks and the dentry cache share inside fs/: the inode hash
// table and its bucket rule, the number counters, the super-block steps the inode code calls,
// and the steps of binding, hashing and directory changes that the dentry cache's two files
// share.
#pragma once

#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/namei.h>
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

// ---- Dentries ----------------------------------------------------------------------------------

struct dentry;
struct dentry_ops;
struct wait_queue_head;

// The hash of all hashed dentries, 2^(32 - d_hash_shift) buckets indexed by the name hash's top
// bits, and the 1024 buckets of dentries in lookup.
extern hlist_head *dentry_hash_table;
extern unsigned int d_hash_shift;
extern hlist_head in_lookup_table[1024];

// With the inode's and the dentry's lock held: binds the inode with the given flags (the type
// bits and more), keeping the LRU's negative count exact.
void __d_set_inode(dentry *d, inode *inode, unsigned int add_flags);
// With the inode's lock held when there is an inode (released here): binds it, installs the
// operations when given, ends an in-lookup state and hashes the dentry.
void __d_add(dentry *d, inode *inode, const dentry_ops *ops);
// Into its bucket, and out of its bucket (or the anonymous-root list) without the sequence step.
void __d_rehash(dentry *d);
void ___d_drop(dentry *d);
// A directory change that turns an in-lookup dentry of dir into a hashed one: the start returns
// the even value it made odd, the end makes it even again and wakes the in-lookup waiters.
unsigned int start_dir_add(inode *dir);
void end_dir_add(inode *dir, unsigned int n, wait_queue_head *d_wait);

// The attribute calls' walk: looks the name up from dfd and runs op on the path found, once
// more with revalidation after -ESTALE from either, and releases the name (an error pointer
// in its place is the result).
template <typename Op> int lookup_path_and_run(int dfd, filename *name, unsigned int lookup_flags, Op op)
{
    int error;
    do {
        path p;
        error = filename_lookup(dfd, name, lookup_flags, &p, nullptr);
        if (!error) {
            error = op(&p);
            path_put(&p);
        }
    } while (retry_estale(error, &lookup_flags));
    if (!IS_ERR(name))
        putname(name);
    return error;
}

// ---- Open files ----------------------------------------------------------------------------

// The kiocb flags the open flags imply (fs/file_table.cpp).
unsigned int iocb_flags_of(unsigned int open_flags);
// The lock of every open file's flags (fs/fcntl.cpp): one for all, as the build has one
// processor.
extern spinlock_t file_f_lock;

} // namespace vorel
