// Futexes on the booted kernel: file-backed keys of one tmpfs page mapped by two address spaces,
// private keys per address space and the malformed-address cases; robust lists of 5000 entries,
// looping, misaligned or in kernel memory; waiters kept while the private table is replaced (16,
// then 64 slots, then the global table); the replaced table's references while one taken before
// the swap is held; a timed wait interrupted and restarted with its absolute expiry; a waiter
// killed while it sleeps; and a table of op words, flags and addresses through do_futex.
#include "fs/dirops_env.h"

#include <asm/traps.h>
#include <hosted/uaccess.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/user_mm.h>

#include <vorel/delay.h>
#include <vorel/exit.h>
#include <vorel/futex.h>
#include <vorel/hrtimer.h>
#include <vorel/mman.h>
#include <vorel/mutex.h>
#include <vorel/pid.h>
#include <vorel/rcupdate.h>
#include <vorel/restart_block.h>
#include <vorel/sched_signal.h>
#include <vorel/shmem_fs.h>
#include <vorel/signal.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>

#include <vector>

using namespace vorel;

namespace {

struct futex_env : testing::Test {
    void SetUp() override
    {
        test_kernel::boot();
        futex_init(); // the hosted start-up runs no initcalls; a second call keeps the table
        hosted_page_fault_handler = do_page_fault; // user pages fault in as on the console
    }
    void TearDown() override { hosted_page_fault_handler = nullptr; }
};

void run(std::function<void()> body) { dirops_test::run(std::move(body)); }

// An address space made current for the body's duration, with one anonymous private area.
struct process {
    user_mm u;
    mm_struct *saved;
    unsigned long saved_pgdir;
    bool was_kthread;
    unsigned long base = 0;
    unsigned long len;
    explicit process(unsigned long len_ = 24 * PAGE_SIZE)
        : len(len_), saved(current->mm), saved_pgdir(current->thread.pgdir), was_kthread(current->flags & PF_KTHREAD)
    {
        current->flags &= ~PF_KTHREAD; // a user process's faults are resolved, not fixed up
        current->mm = &u.mm;
        // The user-copy path walks the tables the thread names.
        current->thread.pgdir = reinterpret_cast<unsigned long>(u.mm.pgd);
        base = vm_mmap(nullptr, 0, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
        EXPECT_FALSE(IS_ERR_VALUE(base)) << long(base);
    }
    ~process()
    {
        current->mm = saved;
        current->thread.pgdir = saved_pgdir;
        if (was_kthread)
            current->flags |= PF_KTHREAD;
    }
    u32 *word(unsigned long off) const { return reinterpret_cast<u32 *>(base + off); }
};

void put(u32 *ua, u32 v) { ASSERT_EQ(copy_to_user(ua, &v, 4), 0u); }
u32 get(const u32 *ua)
{
    u32 v = 0xdeadbeef;
    EXPECT_EQ(copy_from_user(&v, ua, 4), 0u);
    return v;
}

// A waiter thread of the current process: one futex_wait with its result.
struct waiter {
    u32 *uaddr;
    u32 val;
    u32 flags;
    ktime_t *abs;
    long result = 1;
    bool done = false;
    task_struct *task = nullptr;
};

int wait_body(void *arg)
{
    auto *w = static_cast<waiter *>(arg);
    w->result = futex_wait(w->uaddr, w->flags, w->val, w->abs, FUTEX_BITSET_MATCH_ANY);
    WRITE_ONCE(w->done, true);
    do_exit(0); // a user task has no program to return to
}

// A thread of the process, or (own_process) a process of its own sharing the address space,
// which a fatal signal ends alone.
void start(waiter &w, bool own_process = false)
{
    w.task = test_user_task(wait_body, &w, "futex-waiter", !own_process);
    ASSERT_NE(w.task, nullptr);
}

void finish(waiter &w)
{
    for (int i = 0; i < 1000 && !READ_ONCE(w.done); i++)
        msleep(1);
    EXPECT_TRUE(READ_ONCE(w.done));
    for (int i = 0; i < 1000 && !test_kthread_ended(w.task); i++)
        msleep(1);
    put_task_struct(w.task);
}

// Whether a waiter on the private word is queued in the bucket its key hashes to now, and that
// bucket's table (null: the global one).
bool queued(u32 *ua, futex_private_hash **table = nullptr)
{
    futex_lookup_key key{};
    EXPECT_EQ(get_futex_key(ua, FLAGS_SIZE_32, &key, FUTEX_READ), 0);
    futex_hash_bucket *hb = futex_hash(&key);
    spin_lock(&hb->lock);
    bool found = futex_top_waiter(hb, &key) != nullptr;
    spin_unlock(&hb->lock);
    if (table)
        *table = hb->priv;
    futex_hash_put(hb);
    return found;
}

void wait_queued(u32 *ua)
{
    for (int i = 0; i < 1000 && !queued(ua); i++)
        msleep(1);
    ASSERT_TRUE(queued(ua));
}

} // namespace

// One tmpfs page mapped at two addresses by two address spaces: equal inode keys (the inode's
// sequence number, the page index, the offset with the inode bit); private keys of the same
// address in the two differ.
TEST_F(futex_env, a_shared_tmpfs_page_gives_equal_file_keys_and_private_keys_differ_per_process)
{
    run([] {
        file *f = shmem_file_setup("futex-page", 2 * PAGE_SIZE, 0);
        ASSERT_FALSE(IS_ERR(f));
        futex_lookup_key ka{}, kb{}, pa{}, pb{};
        mm_struct *ma, *mb;
        {
            process a;
            ma = current->mm;
            unsigned long at = vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
            ASSERT_FALSE(IS_ERR_VALUE(at));
            EXPECT_EQ(get_futex_key(reinterpret_cast<u32 *>(at + PAGE_SIZE + 8), FLAGS_SIZE_32 | FLAGS_SHARED, &ka,
                                    FUTEX_READ),
                      0);
            EXPECT_EQ(get_futex_key(a.word(64), FLAGS_SIZE_32, &pa, FUTEX_READ), 0);
            {
                        process b(40 * PAGE_SIZE); // other layout: the file lands elsewhere
                mb = current->mm;
                unsigned long bt = vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
                ASSERT_FALSE(IS_ERR_VALUE(bt));
                EXPECT_NE(bt, at);
                EXPECT_EQ(get_futex_key(reinterpret_cast<u32 *>(bt + PAGE_SIZE + 8), FLAGS_SIZE_32 | FLAGS_SHARED,
                                        &kb, FUTEX_WRITE),
                          0);
                EXPECT_EQ(get_futex_key(reinterpret_cast<u32 *>(a.base + 64), FLAGS_SIZE_32, &pb, FUTEX_READ), 0);
            }
        }
        u64 seq = u64(atomic64_read(&f->f_inode->i_sequence));
        EXPECT_NE(seq, 0u);
        EXPECT_EQ(ka.object, seq);
        EXPECT_EQ(ka.word, 1u);
        EXPECT_EQ(ka.offset, 8u | FUT_OFF_INODE);
        EXPECT_TRUE(futex_match(&ka, &kb));
        EXPECT_EQ(pa.object, u64(uintptr_t(ma)));
        EXPECT_EQ(pb.object, u64(uintptr_t(mb)));
        EXPECT_EQ(pa.offset, 64u);
        EXPECT_FALSE(futex_match(&pa, &pb));
        EXPECT_FALSE(futex_match(&pa, nullptr));
        fput(f);
    });
}

// Addresses and flags that give errors, and the anonymous-shared key.
TEST_F(futex_env, key_errors_follow_the_address_and_the_page)
{
    run([] {
        process p;
        put(p.word(0), 1);
        unsigned long ro = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0);
        ASSERT_FALSE(IS_ERR_VALUE(ro));
        struct {
            unsigned long addr;
            u32 flags;
            futex_access rw;
            int result;
        } cases[] = {
            {p.base + 1, FLAGS_SIZE_32, FUTEX_READ, -EINVAL},
            {p.base + 2, FLAGS_SIZE_32 | FLAGS_SHARED, FUTEX_READ, -EINVAL},
            {p.base + 4, FLAGS_SIZE_32 | FLAGS_NUMA, FUTEX_READ, -EINVAL}, // the pair is 8-byte aligned
            {0xafc00000, FLAGS_SIZE_32, FUTEX_READ, -EFAULT},
            {0xafbffffc, FLAGS_SIZE_32 | FLAGS_SHARED, FUTEX_READ, -EFAULT},
            {0xc0000000, FLAGS_SIZE_32 | FLAGS_SHARED, FUTEX_READ, -EFAULT},
            {0xfffffffc, FLAGS_SIZE_32, FUTEX_READ, -EFAULT},
            {ro, FLAGS_SIZE_32 | FLAGS_SHARED, FUTEX_READ, -EFAULT}, // shared on a read-only anonymous page
            {ro, FLAGS_SIZE_32 | FLAGS_SHARED, FUTEX_WRITE, -EFAULT},
            {p.base, FLAGS_SIZE_32 | FLAGS_SHARED, FUTEX_READ, 0},
            {p.base + 8, FLAGS_SIZE_32 | FLAGS_NUMA, FUTEX_READ, 0},
        };
        put(p.word(12), 0xffffffff); // the node word after +8: -1 becomes 0
        for (auto &c : cases) {
            futex_lookup_key k{};
            EXPECT_EQ(get_futex_key(reinterpret_cast<u32 *>(c.addr), c.flags, &k, c.rw), c.result) << std::hex << c.addr;
        }
        EXPECT_EQ(get(p.word(12)), 0u);
        put(p.word(20), 3); // a node that does not exist
        futex_lookup_key k{};
        EXPECT_EQ(get_futex_key(p.word(16), FLAGS_SIZE_32 | FLAGS_NUMA, &k, FUTEX_READ), -EINVAL);
        EXPECT_EQ(get_futex_key(p.word(0), FLAGS_SIZE_32 | FLAGS_SHARED, &k, FUTEX_READ), 0);
        EXPECT_EQ(k.offset, u32(FUT_OFF_MMSHARED));
        EXPECT_EQ(k.object, u64(uintptr_t(current->mm)));
        EXPECT_EQ(k.word, u32(p.base));
        EXPECT_EQ(k.node, FUTEX_NO_NODE);
    });
}

namespace {

// A robust list in user memory: n entries of (next, word) at base, the head after them.
struct robust_layout {
    unsigned long base;
    unsigned long head() const { return base + 0x10000; }
    unsigned long entry(unsigned i) const { return base + 8 * i; }
    u32 *word(unsigned i) const { return reinterpret_cast<u32 *>(entry(i) + 4); }
};

void set_head(const robust_layout &l, u32 first, s32 offset, u32 pending)
{
    u32 h[3] = {first, u32(offset), pending};
    ASSERT_EQ(copy_to_user(reinterpret_cast<void *>(l.head()), h, sizeof(h)), 0u);
    current->robust_list = reinterpret_cast<::robust_list_head *>(l.head());
}

} // namespace

// The walk stops after 2048 entries of a long list and of a list that loops without coming back
// to its head, and the pending entry is still handled in both.
TEST_F(futex_env, robust_walks_stop_after_2048_entries_and_still_handle_the_pending_entry)
{
    run([] {
        process p;
        robust_layout l{p.base};
        u32 tid = u32(task_pid_vnr(current));
        constexpr unsigned N = 5000;
        for (unsigned i = 0; i < N; i++) {
            u32 e[2] = {u32(i + 1 < N ? l.entry(i + 1) : l.head()), tid};
            ASSERT_EQ(copy_to_user(reinterpret_cast<void *>(l.entry(i)), e, 8), 0u); // kernel memory to user
        }
        u32 *pend = reinterpret_cast<u32 *>(l.head() + 0x104);
        put(pend, tid | FUTEX_WAITERS);
        set_head(l, u32(l.entry(0)), 4, u32(l.head() + 0x100));
        futex_exec_release(current);
        EXPECT_EQ(current->robust_list, nullptr);
        EXPECT_EQ(current->futex_state, FUTEX_STATE_OK);
        unsigned marked = 0;
        for (unsigned i = 0; i < N; i++)
            marked += get(l.word(i)) == FUTEX_OWNER_DIED;
        EXPECT_EQ(marked, 2048u);
        EXPECT_EQ(get(l.word(2047)), FUTEX_OWNER_DIED);
        EXPECT_EQ(get(l.word(2048)), tid);
        EXPECT_EQ(get(pend), FUTEX_WAITERS | FUTEX_OWNER_DIED);

        // Ten entries in a ring that never returns to the head.
        for (unsigned i = 0; i < 10; i++) {
            u32 e[2] = {u32(l.entry((i + 1) % 10)), tid};
            ASSERT_EQ(copy_to_user(reinterpret_cast<void *>(l.entry(i)), e, 8), 0u);
        }
        put(pend, tid);
        set_head(l, u32(l.entry(0)), 4, u32(l.head() + 0x100));
        futex_exit_release(current);
        EXPECT_EQ(current->futex_state, FUTEX_STATE_DEAD);
        current->futex_state = FUTEX_STATE_OK;
        for (unsigned i = 0; i < 10; i++)
            EXPECT_EQ(get(l.word(i)), FUTEX_OWNER_DIED) << i;
        EXPECT_EQ(get(pend), FUTEX_OWNER_DIED);
    });
}

// Heads and entries in kernel or unmapped memory, misaligned words and other owners: the walk
// ends quietly and changes only what the thread owns.
TEST_F(futex_env, malformed_robust_lists_end_the_walk_without_a_fault)
{
    run([] {
        process p;
        robust_layout l{p.base};
        u32 tid = u32(task_pid_vnr(current));
        ASSERT_GE(p.len, 0x10100ul);
        const unsigned long heads[] = {0xc0001000, 0xafc00000, 0xfffffff8, p.base + p.len - 4, 0x1000};
        for (unsigned long h : heads) {
            current->robust_list = reinterpret_cast<::robust_list_head *>(h);
            futex_exec_release(current);
            EXPECT_EQ(current->robust_list, nullptr);
        }
        // An entry pointing into the kernel, then the walk ends: the pending entry is not handled.
        u32 e0[2] = {0xc0000000, tid};
        ASSERT_EQ(copy_to_user(reinterpret_cast<void *>(l.entry(0)), e0, 8), 0u);
        put(l.word(5), tid);
        set_head(l, u32(l.entry(0)), 4, u32(l.entry(4)));
        futex_exec_release(current);
        EXPECT_EQ(get(l.word(0)), FUTEX_OWNER_DIED);
        EXPECT_EQ(get(l.word(5)), tid) << "a walk that faulted does not handle the pending entry";
        // A misaligned futex word stops the walk.
        u32 e1[2] = {u32(l.entry(1)), tid};
        u32 e2[2] = {u32(l.head()), tid};
        ASSERT_EQ(copy_to_user(reinterpret_cast<void *>(l.entry(0)), e1, 8), 0u);
        ASSERT_EQ(copy_to_user(reinterpret_cast<void *>(l.entry(1)), e2, 8), 0u);
        set_head(l, u32(l.entry(0)), 5, 0);
        futex_exec_release(current);
        EXPECT_EQ(get(l.word(0)), tid);
        EXPECT_EQ(get(l.word(1)), tid);
        // Another owner's word, and a PI-marked entry, are left alone; the walk goes on.
        u32 f0[2] = {u32(l.entry(1)) | 1, tid + 1};
        ASSERT_EQ(copy_to_user(reinterpret_cast<void *>(l.entry(0)), f0, 8), 0u);
        set_head(l, u32(l.entry(0)), 4, 0);
        futex_exec_release(current);
        EXPECT_EQ(get(l.word(0)), tid + 1);
        EXPECT_EQ(get(l.word(1)), FUTEX_OWNER_DIED);
        // A pending word with owner 0 wakes one waiter and stays 0.
        waiter w{l.word(7), 0, FLAGS_SIZE_32 | FLAGS_SHARED, nullptr};
        put(l.word(7), 0);
        start(w);
        for (int i = 0; i < 100 && READ_ONCE(w.task->state) == TASK_RUNNING; i++)
            msleep(1);
        msleep(5);
        set_head(l, u32(l.head()), 4, u32(l.entry(7)));
        futex_exec_release(current);
        finish(w);
        EXPECT_EQ(w.result, 0);
        EXPECT_EQ(get(l.word(7)), 0u);
    });
}

namespace {

struct prctl_call {
    unsigned long slots;
    long result = 1;
    bool done = false;
};

int prctl_body(void *arg)
{
    auto *c = static_cast<prctl_call *>(arg);
    c->result = futex_hash_prctl(1, c->slots, 0);
    WRITE_ONCE(c->done, true);
    do_exit(0);
}

// Grace periods end only when something waits for them here (the start-up's RCU threads do
// not run): the caller drives them until the call is done.
void drive_rcu_until(const bool &done)
{
    for (int i = 0; i < 2000 && !READ_ONCE(done); i++) {
        rcu_barrier();
        msleep(1);
    }
}

// A custom size request from another thread of the process, which may wait for the old table.
long prctl_in_thread(unsigned long slots)
{
    prctl_call c{slots};
    task_struct *t = test_user_task(prctl_body, &c, "futex-prctl", true);
    if (!t)
        return -ENOMEM;
    drive_rcu_until(c.done);
    EXPECT_TRUE(READ_ONCE(c.done));
    for (int i = 0; i < 1000 && !test_kthread_ended(t); i++)
        msleep(1);
    put_task_struct(t);
    return c.result;
}

} // namespace

// Waiters sleeping while the private table goes from 16 slots to 64 and then to the global
// table are found in the new table's buckets and woken through it.
TEST_F(futex_env, waiters_survive_the_replacement_of_the_private_table)
{
    run([] {
        process p;
        for (unsigned i = 0; i < 4; i++)
            put(p.word(64 * i), 0);
        waiter w[4];
        for (unsigned i = 0; i < 4; i++) {
            w[i] = {p.word(64 * i), 0, FLAGS_SIZE_32, nullptr};
            start(w[i]);
        }
        EXPECT_EQ(futex_hash_prctl(2, 0, 0), 16) << "the process's second thread made 16 slots";
        for (unsigned i = 0; i < 4; i++)
            wait_queued(p.word(64 * i));
        futex_private_hash *t = nullptr;
        EXPECT_TRUE(queued(p.word(0), &t));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->hash_mask, 15u);

        EXPECT_EQ(prctl_in_thread(64), 0);
        EXPECT_EQ(futex_hash_prctl(2, 0, 0), 64);
        for (unsigned i = 0; i < 4; i++) {
            EXPECT_TRUE(queued(p.word(64 * i), &t)) << i;
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->hash_mask, 63u);
            EXPECT_EQ(t, current->mm->futex_phash);
        }
        EXPECT_EQ(futex_wake(p.word(0), FLAGS_SIZE_32, 1, FUTEX_BITSET_MATCH_ANY), 1);

        EXPECT_EQ(prctl_in_thread(0), 0);
        EXPECT_EQ(futex_hash_prctl(2, 0, 0), 0);
        EXPECT_EQ(futex_hash_prctl(1, 16, 0), -EBUSY);
        EXPECT_EQ(futex_hash_allocate_default(), 0);
        for (unsigned i = 1; i < 4; i++) {
            EXPECT_TRUE(queued(p.word(64 * i), &t)) << i;
            EXPECT_EQ(t, nullptr) << "the global table";
            EXPECT_EQ(futex_wake(p.word(64 * i), FLAGS_SIZE_32, 1, FUTEX_BITSET_MATCH_ANY), 1);
        }
        for (auto &x : w) {
            finish(x);
            EXPECT_EQ(x.result, 0);
        }
    });
}


// A reference taken before a replacement keeps the old table alive: after the grace periods the
// atomic count holds exactly that reference, the new table stays pending and the prctl waits;
// dropping it installs the new table.  Requests the memory cannot serve keep the old table.
TEST_F(futex_env, a_reference_held_across_the_swap_keeps_the_old_table)
{
    run([] {
        process p;
        mm_struct *mm = current->mm;
        EXPECT_EQ(futex_hash_allocate_default(), 0);
        EXPECT_EQ(futex_hash_prctl(2, 0, 0), 16);
        EXPECT_EQ(futex_hash_prctl(1, 1ul << 30, 0), -ENOMEM);
        EXPECT_EQ(futex_hash_prctl(1, 1ul << 24, 0), -ENOMEM);
        EXPECT_EQ(futex_hash_prctl(1, 3, 0), -EINVAL);
        EXPECT_EQ(futex_hash_prctl(1, 16, 2), -EINVAL);
        EXPECT_EQ(futex_hash_prctl(9, 0, 0), -EINVAL);
        EXPECT_EQ(futex_hash_prctl(2, 0, 0), 16);
        futex_private_hash *old = futex_get_private_hash();
        ASSERT_EQ(old, mm->futex_phash);
        EXPECT_EQ(old->state, FR_PERCPU);

        prctl_call c{128};
        task_struct *t = test_user_task(prctl_body, &c, "futex-prctl", true);
        ASSERT_NE(t, nullptr);
        for (int i = 0; i < 5; i++) {
            synchronize_rcu();
            rcu_barrier();
            msleep(2);
        }
        EXPECT_FALSE(READ_ONCE(c.done));
        EXPECT_EQ(mm->futex_phash, old);
        EXPECT_EQ(old->state, FR_ATOMIC);
        EXPECT_EQ(atomic_long_read(&mm->futex_atomic), 1) << "only the reference taken before the swap";
        ASSERT_NE(mm->futex_phash_new, nullptr);
        EXPECT_EQ(mm->futex_phash_new->hash_mask, 127u);
        // A lookup still finds a bucket (the old table takes more references while not dead).
        futex_lookup_key key{};
        ASSERT_EQ(get_futex_key(p.word(0), FLAGS_SIZE_32, &key, FUTEX_READ), 0);
        futex_hash_bucket *hb = futex_hash(&key);
        EXPECT_EQ(hb->priv, old);
        EXPECT_EQ(atomic_long_read(&mm->futex_atomic), 2);
        futex_hash_put(hb);

        futex_private_hash_put(old);
        for (int i = 0; i < 1000 && !READ_ONCE(c.done); i++)
            msleep(1);
        EXPECT_TRUE(READ_ONCE(c.done));
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(futex_hash_prctl(2, 0, 0), 128);
        EXPECT_EQ(mm->futex_phash_new, nullptr);
        for (int i = 0; i < 1000 && !test_kthread_ended(t); i++)
            msleep(1);
        put_task_struct(t);
    });
}

namespace {

struct restart_probe {
    u32 *uaddr;
    ktime_t abs;
    long first = 1, second = 1;
    restart_block saved{};
    bool interrupted = false, done = false;
};

int restart_body(void *arg)
{
    auto *r = static_cast<restart_probe *>(arg);
    ktime_t abs = r->abs;
    r->first = futex_wait(r->uaddr, FLAGS_SIZE_32, 0, &abs, FUTEX_BITSET_MATCH_ANY);
    r->saved = current->restart_block;
    clear_thread_flag(tif_sigpending);
    WRITE_ONCE(r->interrupted, true);
    r->second = current->restart_block.fn(&current->restart_block);
    WRITE_ONCE(r->done, true);
    do_exit(0);
}

} // namespace

// A timed wait interrupted by a signal leaves a restart record with the same absolute expiry,
// and the restart waits again until that time.
TEST_F(futex_env, an_interrupted_timed_wait_restarts_with_the_same_absolute_expiry)
{
    run([] {
        process p;
        put(p.word(0), 0);
        restart_probe r{p.word(0), ktime_add_safe(ktime_get(), 30 * NSEC_PER_MSEC)};
        task_struct *t = test_user_task(restart_body, &r, "futex-restart", true);
        ASSERT_NE(t, nullptr);
        wait_queued(p.word(0));
        set_tsk_thread_flag(t, tif_sigpending);
        wake_up_process(t);
        for (int i = 0; i < 1000 && !READ_ONCE(r.interrupted); i++)
            msleep(1);
        ASSERT_TRUE(READ_ONCE(r.interrupted));
        EXPECT_EQ(r.first, -ERESTART_RESTARTBLOCK);
        EXPECT_EQ(r.saved.fn, &futex_wait_restart);
        EXPECT_EQ(r.saved.futex.uaddr, p.word(0));
        EXPECT_EQ(r.saved.futex.val, 0u);
        EXPECT_EQ(ktime_t(r.saved.futex.time), r.abs);
        EXPECT_EQ(r.saved.futex.bitset, FUTEX_BITSET_MATCH_ANY);
        EXPECT_EQ(r.saved.futex.flags, FLAGS_SIZE_32 | FLAGS_HAS_TIMEOUT);
        for (int i = 0; i < 2000 && !READ_ONCE(r.done); i++)
            msleep(1);
        EXPECT_TRUE(READ_ONCE(r.done));
        EXPECT_EQ(r.second, -ETIMEDOUT);
        EXPECT_GE(ktime_get(), r.abs);
        EXPECT_EQ(t->restart_block.fn, &do_no_restart_syscall);
        for (int i = 0; i < 1000 && !test_kthread_ended(t); i++)
            msleep(1);
        put_task_struct(t);
    });
}

// A waiter killed in its sleep takes itself out of its bucket; the chain stays whole for the
// waiters around it.
TEST_F(futex_env, a_waiter_killed_while_it_sleeps_leaves_its_bucket_intact)
{
    run([] {
        process p;
        put(p.word(0), 0);
        waiter a{p.word(0), 0, FLAGS_SIZE_32, nullptr}, b{p.word(0), 0, FLAGS_SIZE_32, nullptr},
            c{p.word(0), 0, FLAGS_SIZE_32, nullptr};
        start(a, true);
        start(b, true);
        start(c, true);
        wait_queued(p.word(0));
        msleep(5);
        send_sig(SIGKILL, b.task, 1);
        finish(b);
        EXPECT_EQ(b.result, -ERESTARTSYS);
        EXPECT_EQ(futex_wake(p.word(0), FLAGS_SIZE_32, 8, FUTEX_BITSET_MATCH_ANY), 2);
        finish(a);
        finish(c);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(c.result, 0);
        EXPECT_FALSE(queued(p.word(0)));
    });
}

// Every op word with each flag against good, misaligned, unmapped, kernel and limit addresses:
// an error or a count, never a fault; nothing sleeps, since no value matches.
TEST_F(futex_env, any_op_flag_and_address_gives_an_error_or_a_count)
{
    run([] {
        process p;
        // The word names no thread: the PI commands fail instead of blocking.
        put(p.word(0), 0x3ffffff7);
        put(p.word(8), 7);
        const unsigned long addrs[] = {p.base, p.base + 1, p.base + 3, p.base + p.len,
                                       0, 0xafbffffc, 0xafc00000, 0xc0000000, 0xfffffffc};
        const u32 val3s[] = {0, 1, 0xffffffff, 0x84001000, 0x50000000, 0x0f000000, 0xf8fff000};
        for (int cmd = 0; cmd < 20; cmd++)
            for (int mod : {0, 0x80, 0x100, 0x180})
                for (unsigned long a : addrs)
                    for (u32 v3 : val3s) {
                        int op = cmd | mod;
                        long r = do_futex(reinterpret_cast<u32 *>(a), op, 8, nullptr, p.word(8), 1, v3);
                        EXPECT_TRUE(r >= 0 || (r >= -4095 && r < 0)) << op;
                        bool supported = cmd <= 13 && cmd != 2;
                        bool realtime_ok = cmd == 9 || cmd == 11 || cmd == 13;
                        if (!supported || ((mod & 0x100) && !realtime_ok))
                            EXPECT_EQ(r, -ENOSYS) << op;
                        else if (cmd == 12)
                            EXPECT_EQ(r, -EINVAL) << op; // requeue to PI wakes exactly one
                        else if ((cmd == 9 || cmd == 10) && !v3)
                            EXPECT_EQ(r, -EINVAL) << op; // bitset 0
                        else if ((a & 3) && cmd != 7)
                            EXPECT_EQ(r, -EINVAL) << op; // (unlock reads the word first: -EPERM)
                        else if (a >= 0xafc00000)
                            EXPECT_EQ(r, -EFAULT) << op << " " << std::hex << a;
                        else if (a == p.base && (cmd == 6 || cmd == 8 || cmd == 13))
                            EXPECT_EQ(r, -ESRCH) << op;
                        else if (a == p.base && cmd == 7)
                            EXPECT_EQ(r, -EPERM) << op;
                    }
        // The PI lockers marked the word as waited on; nothing else changed it.
        EXPECT_EQ(get(p.word(0)), 0x3ffffff7u | FUTEX_WAITERS);
        // Wake-op's operation and comparison fields.
        struct {
            u32 op, before, after;
            int result;
        } ops[] = {
            {0x84001000, 0, 2, 0},          // shift: 1 << 1, set, compare greater than 0 (false)
            {0x84001000, 5, 2, 0},          // true, but nobody waits on either word
            {0x10005000, 3, 8, 0},          // add 5
            {0x20ffc000, 3, 0xffffffff, 0}, // or -4 (a signed oparg)
            {0x30001000, 3, 2, 0},          // and-not 1
            {0x40003000, 5, 6, 0},          // xor 3
            {0x50001000, 3, 3, -ENOSYS},    // operation 5: unchanged
            {0x70001000, 3, 3, -ENOSYS},
            {0x06009000, 3, 9, -ENOSYS},    // comparison 6: applied, then refused
            {0x8f020000, 1, 1u << (32 & 31), -ENOSYS}, // shift 32 warns, uses 0
            {0x80ffe000, 1, 1u << 30, 0},   // shift -2: the low 5 bits, 30
        };
        for (auto &o : ops) {
            put(p.word(8), o.before);
            EXPECT_EQ(futex_wake_op(p.word(0), FLAGS_SIZE_32, p.word(8), 1, 1, int(o.op)), o.result) << std::hex << o.op;
            EXPECT_EQ(get(p.word(8)), o.after) << std::hex << o.op;
        }
    });
}

// ---- priority-inheritance futexes and requeue ---------------------------------------------------

namespace {

// The requeue state moves only along its table: prepare from none, completion from in progress
// or wait, the waiter's side from none or in progress.
TEST_F(futex_env, the_requeue_state_moves_as_its_table_says)
{
    struct {
        const char *what;
        int from;
        int op; // 0 prepare, 1 complete(arg), 2 the waiter's wake-up
        int arg;
        int result; // prepare: 1 true; wake-up: the state returned
        int to;
    } rows[] = {
        {"prepare from none", Q_REQUEUE_PI_NONE, 0, 0, 1, Q_REQUEUE_PI_IN_PROGRESS},
        {"prepare of an early-woken waiter", Q_REQUEUE_PI_IGNORE, 0, 0, 0, Q_REQUEUE_PI_IGNORE},
        {"prepare again in progress", Q_REQUEUE_PI_IN_PROGRESS, 0, 0, 1, Q_REQUEUE_PI_IN_PROGRESS},
        {"queued on the rt_mutex", Q_REQUEUE_PI_IN_PROGRESS, 1, 0, 0, Q_REQUEUE_PI_DONE},
        {"acquired", Q_REQUEUE_PI_IN_PROGRESS, 1, 1, 0, Q_REQUEUE_PI_LOCKED},
        {"acquired while it waits", Q_REQUEUE_PI_WAIT, 1, 1, 0, Q_REQUEUE_PI_LOCKED},
        {"failed", Q_REQUEUE_PI_IN_PROGRESS, 1, -EDEADLK, 0, Q_REQUEUE_PI_NONE},
        {"failed while it waits", Q_REQUEUE_PI_WAIT, 1, -EDEADLK, 0, Q_REQUEUE_PI_IGNORE},
        {"completion of an early-woken waiter", Q_REQUEUE_PI_IGNORE, 1, 1, 0, Q_REQUEUE_PI_IGNORE},
        {"woken before any requeue", Q_REQUEUE_PI_NONE, 2, 0, Q_REQUEUE_PI_IGNORE, Q_REQUEUE_PI_IGNORE},
        {"woken after the queueing", Q_REQUEUE_PI_DONE, 2, 0, Q_REQUEUE_PI_DONE, Q_REQUEUE_PI_DONE},
        {"woken owning the lock", Q_REQUEUE_PI_LOCKED, 2, 0, Q_REQUEUE_PI_LOCKED, Q_REQUEUE_PI_LOCKED},
    };
    int marker;
    auto *ps = reinterpret_cast<pi_futex_state *>(&marker);
    for (auto &row : rows) {
        futex_q q = futex_q_init();
        atomic_set(&q.requeue_state, row.from);
        int result = 0;
        if (row.op == 0) {
            result = futex_requeue_pi_prepare(&q, ps);
            EXPECT_EQ(q.pi_state, result ? ps : nullptr) << row.what;
        } else if (row.op == 1) {
            futex_requeue_pi_complete(&q, row.arg);
        } else {
            result = futex_requeue_pi_wakeup_sync(&q);
        }
        EXPECT_EQ(result, row.result) << row.what;
        EXPECT_EQ(atomic_read(&q.requeue_state), row.to) << row.what;
    }
}

struct sync_probe {
    futex_q q;
    int state = -1;
    bool done = false;
};

int sync_body(void *arg)
{
    auto *s = static_cast<sync_probe *>(arg);
    s->state = futex_requeue_pi_wakeup_sync(&s->q);
    WRITE_ONCE(s->done, true);
    do_exit(0);
}

} // namespace

// A waiter woken while a requeuer works on it marks "wait" and stays until the requeue ends.
TEST_F(futex_env, an_early_wake_during_a_requeue_waits_for_its_end)
{
    run([] {
        sync_probe s;
        s.q = futex_q_init();
        atomic_set(&s.q.requeue_state, Q_REQUEUE_PI_IN_PROGRESS);
        task_struct *t = test_kthread(sync_body, &s, true, "futex-sync");
        ASSERT_NE(t, nullptr);
        for (int i = 0; i < 1000 && atomic_read(&s.q.requeue_state) != Q_REQUEUE_PI_WAIT; i++)
            msleep(1);
        msleep(5);
        EXPECT_EQ(atomic_read(&s.q.requeue_state), Q_REQUEUE_PI_WAIT);
        EXPECT_FALSE(READ_ONCE(s.done));
        futex_requeue_pi_complete(&s.q, 0);
        for (int i = 0; i < 1000 && !READ_ONCE(s.done); i++)
            msleep(1);
        EXPECT_TRUE(READ_ONCE(s.done));
        EXPECT_EQ(s.state, Q_REQUEUE_PI_DONE);
        for (int i = 0; i < 1000 && !test_kthread_ended(t); i++)
            msleep(1);
        put_task_struct(t);
    });
}

namespace {

// A state attached to the current task for the word at ua (taken with the waiters bit), with
// a queued futex_q holding it and its bucket locked by the caller.
struct pi_fixture {
    futex_q q = futex_q_init();
    futex_hash_bucket *hb = nullptr;
    pi_futex_state *ps = nullptr;
    explicit pi_fixture(u32 *ua)
    {
        EXPECT_EQ(refill_pi_state_cache(), 0);
        EXPECT_EQ(get_futex_key(ua, FLAGS_SIZE_32, &q.key, FUTEX_WRITE), 0);
        hb = futex_hash(&q.key);
        futex_q_lock(&q, hb);
        task_struct *exiting = nullptr;
        EXPECT_EQ(futex_lock_pi_atomic(ua, hb, &q.key, &ps, current, &exiting, 1), 1);
        q.pi_state = ps;
        spin_unlock(&hb->lock);
    }
    int fixup(u32 *ua, task_struct *argowner)
    {
        spin_lock(q.lock_ptr);
        raw_spin_lock_irq(&ps->pi_mutex.wait_lock);
        int ret = fixup_pi_state_owner(ua, &q, argowner);
        raw_spin_unlock_irq(&ps->pi_mutex.wait_lock);
        spin_unlock(q.lock_ptr);
        return ret;
    }
    // Hands the state and its rt_mutex to owner (a test of what the lock paths leave).
    void set(task_struct *state_owner, task_struct *mutex_owner)
    {
        raw_spin_lock_irq(&ps->pi_mutex.wait_lock);
        pi_state_update_owner(ps, state_owner);
        rt_mutex_init_proxy_locked(&ps->pi_mutex, mutex_owner);
        raw_spin_unlock_irq(&ps->pi_mutex.wait_lock);
    }
    bool listed(task_struct *t)
    {
        for (list_head *n = t->pi_state_list.next; n != &t->pi_state_list; n = n->next)
            if (n == &ps->list)
                return true;
        return false;
    }
    ~pi_fixture()
    {
        raw_spin_lock_irq(&ps->pi_mutex.wait_lock);
        pi_state_update_owner(ps, current);
        rt_mutex_init_proxy_locked(&ps->pi_mutex, current);
        raw_spin_unlock_irq(&ps->pi_mutex.wait_lock);
        futex_hash_put(hb);
        put_pi_state(ps);
    }
};

} // namespace

// The state's owner and the word follow the rt_mutex: after a steal (we no longer own it: the
// word names the thief), after a fault on the word (faulted in, then written), and after a
// fault that cannot be resolved (the word stays, the state names the rt_mutex's owner).
TEST_F(futex_env, fixup_pi_state_owner_repairs_the_word_after_a_steal_and_a_fault)
{
    run([] {
        process p;
        put(p.word(0), 0);
        put(p.word(64), 0);
        waiter thief{p.word(64), 0, FLAGS_SIZE_32, nullptr};
        start(thief);
        wait_queued(p.word(64));
        u32 me = u32(task_pid_vnr(current)), other = u32(task_pid_vnr(thief.task));
        {
            pi_fixture f(p.word(0));
            EXPECT_EQ(get(p.word(0)), me | FUTEX_WAITERS);
            EXPECT_EQ(f.ps->owner, current);
            EXPECT_TRUE(f.listed(current));
            // Stolen: the rt_mutex belongs to the other thread.
            f.set(current, thief.task);
            EXPECT_EQ(f.fixup(p.word(0), nullptr), 0);
            EXPECT_EQ(get(p.word(0)), other | FUTEX_WAITERS);
            EXPECT_EQ(f.ps->owner, thief.task);
            EXPECT_TRUE(f.listed(thief.task));
            EXPECT_FALSE(f.listed(current));
            // Now ours: the word is on a page never touched, so the first write faults.
            f.set(thief.task, current);
            u32 *fresh = p.word(8 * PAGE_SIZE + 12);
            EXPECT_EQ(f.fixup(fresh, current), 1);
            EXPECT_EQ(get(fresh), me | FUTEX_WAITERS);
            EXPECT_EQ(f.ps->owner, current);
            // A word that cannot be made writable: the error, and the state follows the rt_mutex.
            f.set(thief.task, current);
            u32 *gone = reinterpret_cast<u32 *>(p.base + p.len + 16);
            EXPECT_EQ(f.fixup(gone, current), -EFAULT);
            EXPECT_EQ(f.ps->owner, current);
            EXPECT_TRUE(f.listed(current));
            EXPECT_FALSE(f.listed(thief.task));
        }
        EXPECT_TRUE(list_empty(&thief.task->pi_state_list));
        EXPECT_EQ(futex_wake(p.word(64), FLAGS_SIZE_32, 1, FUTEX_BITSET_MATCH_ANY), 1);
        finish(thief);
    });
}

// The last put releases the proxy-held rt_mutex, takes the state off its owner and keeps it as
// the task's spare; with a spare already there, it is freed instead.
TEST_F(futex_env, the_last_put_of_a_pi_state_recycles_it_as_the_spare)
{
    run([] {
        process p;
        put(p.word(0), 0);
        futex_free_pi_state_cache(current);
        ASSERT_EQ(refill_pi_state_cache(), 0);
        pi_futex_state *spare = current->pi_state_cache;
        futex_q q = futex_q_init();
        ASSERT_EQ(get_futex_key(p.word(0), FLAGS_SIZE_32, &q.key, FUTEX_WRITE), 0);
        futex_hash_bucket *hb = futex_hash(&q.key);
        spin_lock(&hb->lock);
        pi_futex_state *ps = nullptr;
        task_struct *exiting = nullptr;
        EXPECT_EQ(futex_lock_pi_atomic(p.word(0), hb, &q.key, &ps, current, &exiting, 1), 1);
        spin_unlock(&hb->lock);
        futex_hash_put(hb);
        ASSERT_EQ(ps, spare);
        EXPECT_EQ(current->pi_state_cache, nullptr);
        EXPECT_EQ(rt_mutex_owner(&ps->pi_mutex), current);
        EXPECT_EQ(current->pi_state_list.next, &ps->list);
        get_pi_state(ps);
        put_pi_state(ps);
        EXPECT_EQ(current->pi_state_cache, nullptr); // one reference left
        put_pi_state(ps);
        EXPECT_EQ(current->pi_state_cache, ps);
        EXPECT_EQ(refcount_read(&ps->refcount), 1u);
        EXPECT_EQ(ps->owner, nullptr);
        EXPECT_TRUE(list_empty(&ps->list));
        EXPECT_TRUE(list_empty(&current->pi_state_list));
        EXPECT_FALSE(rt_mutex_base_is_locked(&ps->pi_mutex));
        // A second state while the spare is there: freed on its last put.
        auto *extra = static_cast<pi_futex_state *>(kzalloc(sizeof(pi_futex_state), GFP_KERNEL));
        ASSERT_NE(extra, nullptr);
        INIT_LIST_HEAD(&extra->list);
        refcount_set(&extra->refcount, 1);
        put_pi_state(extra);
        EXPECT_EQ(current->pi_state_cache, ps);
        EXPECT_EQ(get(p.word(0)), u32(task_pid_vnr(current)) | FUTEX_WAITERS);
    });
}

namespace {

// A thread of the process taking PI futexes: lock locks[0..n), record each word, wait on
// hold (while it reads 0), then unlock them (or not: exits holding them).
struct pi_thread {
    u32 *locks[2];
    int n;
    u32 *hold;
    bool unlock;
    long result = 1;
    u32 word = 0, tid = 0;
    bool locked = false, done = false;
    task_struct *task = nullptr;
};

int pi_body(void *arg)
{
    auto *t = static_cast<pi_thread *>(arg);
    t->tid = u32(task_pid_vnr(current));
    for (int i = 0; i < t->n; i++) {
        t->result = futex_lock_pi(t->locks[i], FLAGS_SIZE_32, nullptr, 0);
        copy_from_user(&t->word, t->locks[i], 4);
    }
    WRITE_ONCE(t->locked, true);
    if (t->hold)
        futex_wait(t->hold, FLAGS_SIZE_32, 0, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (t->unlock)
        for (int i = 0; i < t->n; i++)
            futex_unlock_pi(t->locks[i], FLAGS_SIZE_32);
    WRITE_ONCE(t->done, true);
    do_exit(0);
}

void start(pi_thread &t)
{
    t.task = test_user_task(pi_body, &t, "futex-pi", true);
    ASSERT_NE(t.task, nullptr);
}

void finish(pi_thread &t)
{
    for (int i = 0; i < 2000 && !READ_ONCE(t.done); i++)
        msleep(1);
    EXPECT_TRUE(READ_ONCE(t.done));
    for (int i = 0; i < 1000 && !test_kthread_ended(t.task); i++)
        msleep(1);
    put_task_struct(t.task);
}

} // namespace

// An owner that exits holding two contended PI futexes (no robust list): each state is taken
// off it and its rt_mutex handed to the waiter, which returns owning the word, with the
// owner-died bit since the state had no owner any more.
TEST_F(futex_env, the_exit_walk_hands_every_owned_pi_state_to_its_top_waiter)
{
    run([] {
        process p;
        put(p.word(0), 0);
        put(p.word(4), 0);
        put(p.word(8), 0);
        pi_thread owner{{p.word(0), p.word(4)}, 2, p.word(8), false};
        start(owner);
        for (int i = 0; i < 1000 && !READ_ONCE(owner.locked); i++)
            msleep(1);
        ASSERT_EQ(owner.result, 0);
        pi_thread a{{p.word(0)}, 1, nullptr, true}, b{{p.word(4)}, 1, nullptr, true};
        start(a);
        start(b);
        msleep(10);
        EXPECT_FALSE(READ_ONCE(a.locked));
        EXPECT_FALSE(READ_ONCE(b.locked));
        u32 otid = u32(task_pid_vnr(owner.task));
        EXPECT_EQ(get(p.word(0)), otid | FUTEX_WAITERS);
        int states = 0;
        for (list_head *n = owner.task->pi_state_list.next; n != &owner.task->pi_state_list; n = n->next)
            states++;
        EXPECT_EQ(states, 2);
        EXPECT_EQ(futex_wake(p.word(8), FLAGS_SIZE_32, 1, FUTEX_BITSET_MATCH_ANY), 1);
        finish(owner);
        finish(a);
        finish(b);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(b.result, 0);
        EXPECT_EQ(a.word, a.tid | FUTEX_WAITERS | FUTEX_OWNER_DIED);
        EXPECT_EQ(b.word, b.tid | FUTEX_WAITERS | FUTEX_OWNER_DIED);
        // Each unlocked after: nobody waits, the words are free.
        EXPECT_EQ(get(p.word(0)), 0u);
        EXPECT_EQ(get(p.word(4)), 0u);
    });
}

namespace {

// A requeue-PI waiter on cond with a timeout; with own_first it takes the PI futex first.
struct rq_waiter {
    u32 *cond, *pi;
    ktime_t abs;
    bool own_first;
    long result = 1;
    bool done = false;
    task_struct *task = nullptr;
};

int rq_body(void *arg)
{
    auto *w = static_cast<rq_waiter *>(arg);
    if (w->own_first)
        futex_lock_pi(w->pi, FLAGS_SIZE_32, nullptr, 0);
    ktime_t abs = w->abs;
    w->result = futex_wait_requeue_pi(w->cond, FLAGS_SIZE_32, 0, &abs, FUTEX_BITSET_MATCH_ANY, w->pi);
    if (w->own_first)
        futex_unlock_pi(w->pi, FLAGS_SIZE_32);
    WRITE_ONCE(w->done, true);
    do_exit(0);
}

} // namespace

// Requeueing to a PI futex owned by the second of two waiters: the first is queued on the
// rt_mutex, the owner stops the walk with -EDEADLK and stays on the condition word; both then
// time out as they would have.  The malformed requeues are refused first.
TEST_F(futex_env, a_requeue_to_a_pi_futex_owned_by_a_waiter_stops_there_with_edeadlk)
{
    run([] {
        process p;
        put(p.word(0), 0);
        put(p.word(4), 0);
        u32 *cond = p.word(0), *pi = p.word(4), zero = 0;
        EXPECT_EQ(futex_requeue(cond, FLAGS_SIZE_32, pi, FLAGS_SIZE_32, -1, 1, nullptr, 0), -EINVAL);
        EXPECT_EQ(futex_requeue(cond, FLAGS_SIZE_32, pi, FLAGS_SIZE_32, 1, -1, nullptr, 0), -EINVAL);
        EXPECT_EQ(futex_requeue(cond, FLAGS_SIZE_32, cond, FLAGS_SIZE_32, 1, 1, &zero, 1), -EINVAL);
        EXPECT_EQ(futex_requeue(cond, FLAGS_SIZE_32, pi, FLAGS_SIZE_32, 0, 1, &zero, 1), -EINVAL);
        EXPECT_EQ(futex_wait_requeue_pi(cond, FLAGS_SIZE_32, 0, nullptr, FUTEX_BITSET_MATCH_ANY, cond), -EINVAL);
        EXPECT_EQ(futex_wait_requeue_pi(cond, FLAGS_SIZE_32, 0, nullptr, 0, pi), -EINVAL);
        EXPECT_EQ(futex_wait_requeue_pi(cond, FLAGS_SIZE_32, 1, nullptr, FUTEX_BITSET_MATCH_ANY, pi), -EWOULDBLOCK);
        // The first times out before the owner, so that the owner's unlock finds nobody.
        ktime_t now = ktime_get();
        rq_waiter first{cond, pi, ktime_add_safe(now, 50 * NSEC_PER_MSEC), false},
            owner{cond, pi, ktime_add_safe(now, 100 * NSEC_PER_MSEC), true};
        first.task = test_user_task(rq_body, &first, "futex-rq", true);
        ASSERT_NE(first.task, nullptr);
        wait_queued(cond);
        owner.task = test_user_task(rq_body, &owner, "futex-rq-owner", true);
        ASSERT_NE(owner.task, nullptr);
        for (int i = 0; i < 1000 && (get(pi) & FUTEX_TID_MASK) == 0; i++)
            msleep(1);
        msleep(5);
        u32 otid = u32(task_pid_vnr(owner.task));
        EXPECT_EQ(get(pi), otid);
        EXPECT_EQ(futex_requeue(cond, FLAGS_SIZE_32, pi, FLAGS_SIZE_32, 1, 5, &zero, 1), -EDEADLK);
        // The owner is still on the condition word, the first waiter on the PI futex.
        EXPECT_TRUE(queued(cond));
        EXPECT_TRUE(queued(pi));
        EXPECT_EQ(get(pi), otid | FUTEX_WAITERS);
        // A plain wake or requeue refuses the requeue-PI waiter left on the condition word.
        EXPECT_EQ(futex_wake(cond, FLAGS_SIZE_32, 1, FUTEX_BITSET_MATCH_ANY), -EINVAL);
        EXPECT_EQ(futex_requeue(cond, FLAGS_SIZE_32, p.word(8), FLAGS_SIZE_32, 0, 1, nullptr, 0), -EINVAL);
        for (auto *w : {&first, &owner}) {
            for (int i = 0; i < 2000 && !READ_ONCE(w->done); i++)
                msleep(1);
            EXPECT_TRUE(READ_ONCE(w->done));
            EXPECT_EQ(w->result, -ETIMEDOUT);
            for (int i = 0; i < 1000 && !test_kthread_ended(w->task); i++)
                msleep(1);
            put_task_struct(w->task);
        }
        EXPECT_FALSE(queued(cond));
        EXPECT_FALSE(queued(pi));
        EXPECT_EQ(get(pi), 0u);
    });
}

// Plain requeue over five waiters: one woken, two moved, two left; compare-requeue with a
// differing value moves nobody.
TEST_F(futex_env, requeue_wakes_some_and_moves_others)
{
    run([] {
        process p;
        put(p.word(0), 0);
        put(p.word(4), 0);
        waiter ws[5] = {{p.word(0), 0, FLAGS_SIZE_32, nullptr}, {p.word(0), 0, FLAGS_SIZE_32, nullptr},
                        {p.word(0), 0, FLAGS_SIZE_32, nullptr}, {p.word(0), 0, FLAGS_SIZE_32, nullptr},
                        {p.word(0), 0, FLAGS_SIZE_32, nullptr}};
        for (auto &w : ws)
            start(w);
        wait_queued(p.word(0));
        msleep(10);
        u32 one = 1, zero = 0;
        EXPECT_EQ(futex_requeue(p.word(0), FLAGS_SIZE_32, p.word(4), FLAGS_SIZE_32, 1, 2, &one, 0), -EAGAIN);
        EXPECT_FALSE(queued(p.word(4)));
        EXPECT_EQ(futex_requeue(p.word(0), FLAGS_SIZE_32, p.word(4), FLAGS_SIZE_32, 1, 2, &zero, 0), 3);
        msleep(5);
        int done = 0;
        for (auto &w : ws)
            done += READ_ONCE(w.done);
        EXPECT_EQ(done, 1);
        EXPECT_EQ(futex_wake(p.word(4), FLAGS_SIZE_32, 10, FUTEX_BITSET_MATCH_ANY), 2);
        EXPECT_EQ(futex_wake(p.word(0), FLAGS_SIZE_32, 10, FUTEX_BITSET_MATCH_ANY), 2);
        for (auto &w : ws) {
            finish(w);
            EXPECT_EQ(w.result, 0);
        }
    });
}

// Words that disagree with the kernel's state: unlocking a word rewritten to name us while the
// state names its real owner gives -EINVAL and changes nothing; the real owner's unlock then
// hands the lock over as usual.
TEST_F(futex_env, an_unlock_against_the_kernel_state_is_refused)
{
    run([] {
        process p;
        put(p.word(0), 0);
        put(p.word(8), 0);
        pi_thread owner{{p.word(0)}, 1, p.word(8), true};
        start(owner);
        for (int i = 0; i < 1000 && !READ_ONCE(owner.locked); i++)
            msleep(1);
        pi_thread w{{p.word(0)}, 1, nullptr, true};
        start(w);
        for (int i = 0; i < 1000 && !queued(p.word(0)); i++)
            msleep(1);
        ASSERT_TRUE(queued(p.word(0)));
        u32 me = u32(task_pid_vnr(current));
        put(p.word(0), me | FUTEX_WAITERS);
        EXPECT_EQ(futex_unlock_pi(p.word(0), FLAGS_SIZE_32), -EINVAL);
        EXPECT_EQ(get(p.word(0)), me | FUTEX_WAITERS);
        EXPECT_FALSE(list_empty(&owner.task->pi_state_list));
        EXPECT_TRUE(queued(p.word(0)));
        // Someone else's word: -EPERM before any lookup.
        put(p.word(0), owner.tid | FUTEX_WAITERS);
        EXPECT_EQ(futex_unlock_pi(p.word(0), FLAGS_SIZE_32), -EPERM);
        // A word whose owner is not the state's: a locker that finds the waiter is refused.
        put(p.word(0), (me + 1000) | FUTEX_WAITERS);
        EXPECT_EQ(futex_lock_pi(p.word(0), FLAGS_SIZE_32, nullptr, 1), -EINVAL);
        put(p.word(0), owner.tid | FUTEX_WAITERS | FUTEX_OWNER_DIED);
        EXPECT_EQ(futex_lock_pi(p.word(0), FLAGS_SIZE_32, nullptr, 1), -EWOULDBLOCK);
        put(p.word(0), owner.tid | FUTEX_WAITERS);
        EXPECT_EQ(futex_wake(p.word(8), FLAGS_SIZE_32, 1, FUTEX_BITSET_MATCH_ANY), 1);
        finish(owner);
        finish(w);
        EXPECT_EQ(w.result, 0);
        EXPECT_EQ(w.word, w.tid | FUTEX_WAITERS);
        EXPECT_EQ(get(p.word(0)), 0u);
    });
}

// A locker that finds the owner exiting waits on the owner's futex exit mutex and tries again
// when the clean-up is done (here the word was freed with the owner-died bit): it takes the
// lock, never seeing -EBUSY.
TEST_F(futex_env, a_locker_waits_for_an_exiting_owner_and_retries)
{
    run([] {
        process p;
        put(p.word(8), 0);
        waiter owner{p.word(8), 0, FLAGS_SIZE_32, nullptr};
        start(owner);
        wait_queued(p.word(8));
        u32 otid = u32(task_pid_vnr(owner.task));
        put(p.word(0), otid);
        mutex_lock(&owner.task->futex_exit_mutex);
        raw_spin_lock_irq(&owner.task->pi_lock);
        owner.task->futex_state = FUTEX_STATE_EXITING;
        raw_spin_unlock_irq(&owner.task->pi_lock);
        pi_thread locker{{p.word(0)}, 1, nullptr, true};
        start(locker);
        msleep(10);
        EXPECT_FALSE(READ_ONCE(locker.locked)); // asleep on the exit mutex
        EXPECT_EQ(get(p.word(0)), otid | FUTEX_WAITERS);
        // The clean-up's result: the owner's word released with the owner-died bit.
        put(p.word(0), FUTEX_WAITERS | FUTEX_OWNER_DIED);
        raw_spin_lock_irq(&owner.task->pi_lock);
        owner.task->futex_state = FUTEX_STATE_DEAD;
        raw_spin_unlock_irq(&owner.task->pi_lock);
        mutex_unlock(&owner.task->futex_exit_mutex);
        finish(locker);
        EXPECT_EQ(locker.result, 0);
        EXPECT_EQ(locker.word, locker.tid | FUTEX_OWNER_DIED);
        // A dead owner named by an unchanged word: -ESRCH.
        put(p.word(0), otid);
        EXPECT_EQ(futex_lock_pi(p.word(0), FLAGS_SIZE_32, nullptr, 0), -ESRCH);
        owner.task->futex_state = FUTEX_STATE_OK;
        EXPECT_EQ(futex_wake(p.word(8), FLAGS_SIZE_32, 1, FUTEX_BITSET_MATCH_ANY), 1);
        finish(owner);
    });
}

// A PI word on a read-only page: the kernel cannot write it, and after the failed fault-in the
// lock, the unlock and a requeue to it give -EFAULT.
TEST_F(futex_env, pi_words_on_a_read_only_page_give_efault)
{
    run([] {
        process p;
        unsigned long ro = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
        ASSERT_FALSE(IS_ERR_VALUE(ro));
        auto *w = reinterpret_cast<u32 *>(ro);
        put(w, 0);
        put(p.word(0), 0);
        ASSERT_EQ(do_mprotect_pkey(ro, PAGE_SIZE, PROT_READ), 0);
        EXPECT_EQ(futex_lock_pi(w, FLAGS_SIZE_32, nullptr, 0), -EFAULT);
        EXPECT_EQ(futex_lock_pi(w, FLAGS_SIZE_32, nullptr, 1), -EFAULT);
        EXPECT_EQ(futex_unlock_pi(w, FLAGS_SIZE_32), -EPERM); // read fine: not ours
        u32 zero = 0;
        EXPECT_EQ(futex_requeue(p.word(0), FLAGS_SIZE_32, w, FLAGS_SIZE_32, 1, 1, &zero, 1), 0); // nobody waits
        EXPECT_EQ(get(w), 0u);
        // Ours, but the unlock cannot write it.
        ASSERT_EQ(do_mprotect_pkey(ro, PAGE_SIZE, PROT_READ | PROT_WRITE), 0);
        put(w, u32(task_pid_vnr(current)));
        ASSERT_EQ(do_mprotect_pkey(ro, PAGE_SIZE, PROT_READ), 0);
        EXPECT_EQ(futex_unlock_pi(w, FLAGS_SIZE_32), -EFAULT);
        EXPECT_EQ(get(w), u32(task_pid_vnr(current)));
    });
}

// A private waiter queued while the process has no table of its own (a wait queued without a
// sleeping task, as io_uring's are) sits in the global table; the table the second thread brings
// takes it over, so that a wake, which now hashes into that table, finds it.
TEST_F(futex_env, private_waiters_of_the_global_table_move_into_the_first_private_table)
{
    run([] {
        process p;
        put(p.word(0), 0);
        put(p.word(64), 0);
        EXPECT_EQ(futex_hash_prctl(2, 0, 0), 0) << "no private table yet";
        futex_q q[2] = {futex_q_init(), futex_q_init()};
        // No task sleeps on them: a wake only takes them out.
        for (futex_q &e : q)
            e.wake = [](wake_q_head *, futex_q *w) { __futex_wake_mark(w); };
        ASSERT_EQ(futex_wait_setup(p.word(0), 0, FLAGS_SIZE_32, &q[0], nullptr, nullptr), 0);
        ASSERT_EQ(futex_wait_setup(p.word(64), 0, FLAGS_SIZE_32 | FLAGS_SHARED, &q[1], nullptr, nullptr), 0);
        futex_private_hash *t = nullptr;
        EXPECT_TRUE(queued(p.word(0), &t));
        EXPECT_EQ(t, nullptr) << "the global table";
        EXPECT_EQ(futex_hash_allocate_default(), 0);
        ASSERT_NE(current->mm->futex_phash, nullptr);
        EXPECT_GT(current->mm->futex_phash->hash_mask, 0u);
        EXPECT_TRUE(queued(p.word(0), &t));
        EXPECT_EQ(t, current->mm->futex_phash) << "moved with its key";
        EXPECT_EQ(q[0].lock_ptr, &futex_hash(&q[0].key)->lock);
        futex_hash_put(futex_hash(&q[0].key));
        // The shared key stays in the global table.
        futex_lookup_key shared{};
        ASSERT_EQ(get_futex_key(p.word(64), FLAGS_SIZE_32 | FLAGS_SHARED, &shared, FUTEX_READ), 0);
        futex_hash_bucket *hb = futex_hash(&shared);
        EXPECT_EQ(hb->priv, nullptr);
        EXPECT_EQ(q[1].lock_ptr, &hb->lock);
        futex_hash_put(hb);
        EXPECT_EQ(futex_wake(p.word(0), FLAGS_SIZE_32, 1, FUTEX_BITSET_MATCH_ANY), 1);
        EXPECT_EQ(futex_wake(p.word(64), FLAGS_SIZE_32 | FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY), 1);
        EXPECT_EQ(q[0].lock_ptr, nullptr);
        EXPECT_EQ(q[1].lock_ptr, nullptr);
    });
}
