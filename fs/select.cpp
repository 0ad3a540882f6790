// Waiting until one of many descriptors is ready: the standard waiter (entries queued on each
// file's wait queues during the first pass, freed at the end of the call), the select and poll
// families with their timeouts, timer slack, signal masks and restart rules.
#include <asm/ptrace.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/gfp.h>
#include <vorel/hrtimer.h>
#include <vorel/mm.h>
#include <vorel/poll.h>
#include <vorel/restart_block.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/signal_syscalls.h>
#include <vorel/slab.h>
#include <vorel/syscalls.h>
#include <vorel/time.h>
#include <vorel/timekeeping.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

// ---- Timeouts and slack ----------------------------------------------------------------------

constexpr u64 MAX_SLACK = 100 * NSEC_PER_MSEC;

// 0.1% of the remaining time (0.5% for a task with a positive nice value), at most 100 ms.
static u64 __estimate_accuracy(const timespec64 *tv)
{
    // select_estimate_accuracy passes the end time minus now, so a negative second count means the
    // end has passed and there is nothing to take a share of. The unsigned casts below rely on
    // this test.
    if (tv->tv_sec < 0)
        return 0;
    u64 divfactor = task_nice(current) > 0 ? 200 : 1000;
    u64 per_sec = u64(NSEC_PER_SEC) / divfactor;
    // Dividing first keeps the product below from overflowing. With divfactor 1000, per_sec is
    // 1,000,000 ns and more than 100 whole seconds gives the cap; with 200 it is 5,000,000 ns and
    // the limit is 20 seconds. For 10.5 s left at 1000 the result is 500,000 + 10 * 1,000,000 ns,
    // or 10.5 ms.
    if (u64(tv->tv_sec) > MAX_SLACK / per_sec)
        return MAX_SLACK;
    u64 slack = u64(tv->tv_nsec) / divfactor + u64(tv->tv_sec) * per_sec;
    return slack > MAX_SLACK ? MAX_SLACK : slack;
}

// Takes an absolute end time, as poll_select_set_timeout stores it, and works from what is left of
// it now. The task's own timer_slack_ns is the lower bound: with 10 ms left the estimate is 10,000
// ns, so a task whose slack is 50,000 ns gets 50,000.
u64 select_estimate_accuracy(const timespec64 *tv)
{
    // Real-time tasks wait without slack.
    if (current->timer_slack_ns == 0)
        return 0;
    timespec64 now;
    ktime_get_ts64(&now);
    now = timespec64_sub(*tv, now);
    u64 ret = __estimate_accuracy(&now);
    return ret < current->timer_slack_ns ? current->timer_slack_ns : ret;
}

// Turns a relative timeout into an absolute end time, so that do_select and do_poll can sleep
// several times without extending the wait. An end time of 0/0 is reserved for "do not sleep":
// both loops and poll_select_finish test for it. On -EINVAL *to is left unwritten.
int poll_select_set_timeout(timespec64 *to, s64 sec, s64 nsec)
{
    timespec64 ts = {.tv_sec = sec, .tv_nsec = long(nsec)};
    // nsec itself is range-checked because ts holds it narrowed to long; where long has 32 bits, a
    // large value could wrap into the valid range there.
    if (nsec < 0 || nsec >= NSEC_PER_SEC || !timespec64_valid(&ts))
        return -EINVAL;
    // A zero timeout means a single pass.
    if (!sec && !nsec) {
        to->tv_sec = 0;
        to->tv_nsec = 0;
    } else {
        ktime_get_ts64(to);
        *to = timespec64_add_safe(*to, ts);
    }
    return 0;
}

void restore_saved_sigmask_unless(bool interrupted)
{
    // An interrupted call leaves the mask to the signal delivery, which restores it.
    if (interrupted)
        return;
    if (test_restore_sigmask()) {
        clear_restore_sigmask();
        __set_current_blocked(&current->saved_sigmask);
    }
}

namespace {

enum poll_time_type { PT_TIMEVAL, PT_TIMESPEC, PT_OLD_TIMESPEC };

// Last step of select, pselect6 and ppoll: puts the signal mask back, then writes the unslept time
// to the caller's timeout p in the layout pt_type names. If that write works, ret passes through
// unchanged, and a restarted call reads the reduced time, so interruptions do not lengthen the
// total wait.
int poll_select_finish(timespec64 *end_time, void *p, poll_time_type pt_type, int ret)
{
    restore_saved_sigmask_unless(ret == -ERESTARTNOHAND);
    if (!p)
        return ret;
    if (!(current->personality & STICKY_TIMEOUTS)) {
        // 0/0 is the single-pass form: no time was waited, so the caller's zero timeout is already
        // right.
        if (!end_time->tv_sec && !end_time->tv_nsec)
            return ret;
        timespec64 rts;
        ktime_get_ts64(&rts);
        rts = timespec64_sub(*end_time, rts);
        // The end may have passed while the call was finishing, and a negative remainder would be
        // refused as -EINVAL if the caller passed it in again.
        if (rts.tv_sec < 0)
            rts.tv_sec = rts.tv_nsec = 0;
        switch (pt_type) {
        // Breaking out of the switch means the copy to the caller failed. ret is then kept, except
        // that a restart is turned into -EINTR below, since it would begin again with the full
        // timeout. STICKY_TIMEOUTS ends there too.
        case PT_TIMEVAL: {
            old_timeval32 rtv = {};
            rtv.tv_sec = s32(rts.tv_sec);
            rtv.tv_usec = s32(rts.tv_nsec / NSEC_PER_USEC);
            if (!copy_to_user(p, &rtv, sizeof(rtv)))
                return ret;
            break;
        }
        case PT_TIMESPEC:
            if (!put_timespec64(&rts, p))
                return ret;
            break;
        case PT_OLD_TIMESPEC:
            if (!put_old_timespec32(&rts, p))
                return ret;
            break;
        }
    }
    // A call whose remaining time cannot be written back is not restarted.
    if (ret == -ERESTARTNOHAND)
        ret = -EINTR;
    return ret;
}

} // namespace

// ---- The waiter ------------------------------------------------------------------------------

constexpr unsigned int POLL_TABLE_PAGE_ENTRIES = (PAGE_SIZE - sizeof(poll_table_page)) / sizeof(poll_table_entry);
static_assert(sizeof(poll_table_entry) == 32 && POLL_TABLE_PAGE_ENTRIES == 127);

static bool poll_table_full(const poll_table_page *table)
{
    // Asks whether one more entry would run past the end of the page, which works because the
    // table header sits at the page's first byte. The 127 entries take 4064 bytes of 4096, and the
    // remainder holds the header.
    return reinterpret_cast<unsigned long>(table->entry + 1) > PAGE_SIZE + reinterpret_cast<unsigned long>(table);
}

// Must run before the first poll pass and be paired with poll_freewait, also when no entry was
// queued. The task recorded here is the one pollwake wakes, so the structure belongs to the
// calling task for the length of the call.
void poll_initwait(poll_wqueues *pwq)
{
    init_poll_funcptr(&pwq->pt, __pollwait);
    pwq->polling_task = current;
    pwq->triggered = 0;
    pwq->error = 0;
    pwq->table = nullptr;
    pwq->inline_index = 0;
}

static void free_poll_entry(poll_table_entry *entry)
{
    // Unqueue first, then drop the reference: the wait queue head may live in an object the file
    // keeps alive, and fput may be the last reference.
    remove_wait_queue(entry->wait_address, &entry->wait);
    fput(entry->filp);
}

void poll_freewait(poll_wqueues *pwq)
{
    for (int i = 0; i < pwq->inline_index; i++)
        free_poll_entry(pwq->inline_entries + i);
    poll_table_page *p = pwq->table;
    while (p) {
        // table->entry points one past the last used entry, so the walk steps back before each
        // free. The do-while needs at least one entry per page, which holds because poll_get_entry
        // adds a page only when it hands out an entry from it at once.
        poll_table_entry *entry = p->entry;
        do {
            entry--;
            free_poll_entry(entry);
        } while (entry > p->entries);
        poll_table_page *old = p;
        // next lives inside the page, so it is read before the page is freed.
        p = p->next;
        free_page(reinterpret_cast<unsigned long>(old));
    }
}

// Hands out the inline entries first, then entries from pages. Entries are linked into wait queues
// by address, so they must not move; storage therefore grows by pushing a new page at the head of
// the list, not by reallocating. Only the head page can have room. On failure the error is kept in
// p->error, because the poll callback returns nothing, and do_select and do_poll look at it after
// the pass.
static poll_table_entry *poll_get_entry(poll_wqueues *p)
{
    if (p->inline_index < int(POLL_INLINE_ENTRIES))
        return p->inline_entries + p->inline_index++;
    poll_table_page *table = p->table;
    if (!table || poll_table_full(table)) {
        auto *new_table = reinterpret_cast<poll_table_page *>(__get_free_page(GFP_KERNEL));
        if (!new_table) {
            p->error = -ENOMEM;
            return nullptr;
        }
        new_table->entry = new_table->entries;
        new_table->next = table;
        p->table = new_table;
        table = new_table;
    }
    return table->entry++;
}

// Runs from the waker's side for one queued entry. A wake-up that names its events is dropped if
// none of them are in the entry's key, which spares the task a useless pass; one with a null key
// goes through.
int pollwake(wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
    poll_table_entry *entry = container_of(wait, poll_table_entry, wait);
    if (key && !(key_to_poll(key) & entry->key))
        return 0;
    auto *pwq = static_cast<poll_wqueues *>(wait->private_);
    // The flag is set before the wake-up, so a waiter that checks it before sleeping never
    // misses this one.
    smp_wmb();
    pwq->triggered = 1;
    // The entry's private_ points to the poll_wqueues, while default_wake_function expects a task
    // there, so a temporary entry carries the task to it.
    wait_queue_entry dummy = {};
    dummy.private_ = pwq->polling_task;
    return default_wake_function(&dummy, mode, sync, key);
}

// The callback through which a file's poll operation queues the caller. It copies p->_key, so the
// key must be set before vfs_poll is called, as select_poll_one and do_pollfd do. The file
// reference taken here is dropped by free_poll_entry.
void __pollwait(struct file *filp, wait_queue_head *wait_address, poll_table *p)
{
    poll_wqueues *pwq = container_of(p, poll_wqueues, pt);
    poll_table_entry *entry = poll_get_entry(pwq);
    if (!entry)
        return;
    entry->filp = get_file(filp);
    entry->wait_address = wait_address;
    entry->key = p->_key;
    init_waitqueue_func_entry(&entry->wait, pollwake);
    entry->wait.private_ = pwq;
    // Queued last, because pollwake can run on the entry as soon as it is on the list and reads
    // its key and private_.
    add_wait_queue(wait_address, &entry->wait);
}

// Returns 0 when the time ran out and -EINTR otherwise, including when a wake-up came before the
// sleep; callers take 0 as the sign to make one last pass. A null expires means no time limit.
int poll_schedule_timeout(poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack)
{
    int rc = -EINTR;
    // The state is set before triggered is read. A wake-up after the test then makes the task
    // runnable again and the sleep ends at once; testing first would leave a gap in which a
    // wake-up is lost.
    set_current_state(unsigned(state));
    if (!pwq->triggered)
        rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
    __set_current_state(TASK_RUNNING);
    // Cleared before the caller polls the files again, with the barrier keeping that order. An
    // event that arrives during the next pass sets the flag anew and prevents the following sleep.
    WRITE_ONCE(pwq->triggered, 0);
    smp_mb();
    return rc;
}

// ---- select ----------------------------------------------------------------------------------

namespace {

constexpr unsigned int NFDBITS = 32;
// Rounds up to whole words: 33 descriptors need 2 words, or 8 bytes.
inline unsigned int fds_words(unsigned int n) { return (n + NFDBITS - 1) / NFDBITS; }
inline size_t fds_bytes(unsigned int n) { return fds_words(n) * sizeof(u32); }

// The three sets and the three result sets, each fds_bytes(n) long.
struct fd_set_bits {
    u32 *in, *out, *ex;
    u32 *res_in, *res_out, *res_ex;
};

// A set the caller left out is read as empty, so the later steps need no null checks on the kernel
// copies.
int get_fd_set(unsigned int n, const u32 *ufdset, u32 *fdset)
{
    size_t nr = fds_bytes(n);
    if (ufdset)
        return copy_from_user(fdset, ufdset, nr) ? -EFAULT : 0;
    memset(fdset, 0, nr);
    return 0;
}

int set_fd_set(unsigned int n, u32 *ufdset, const u32 *fdset)
{
    if (ufdset)
        return copy_to_user(ufdset, fdset, fds_bytes(n)) ? -EFAULT : 0;
    return 0;
}

// The highest set descriptor + 1; a set bit for a descriptor that is not open is -EBADF.
int max_select_fd(unsigned int n, const fd_set_bits *fds)
{
    unsigned int words = n / NFDBITS;
    const fdtable *fdt = files_fdtable(current->files);
    const unsigned long *open_fds = fdt->open_fds + words;
    unsigned int max = 0;
    auto bits = [&](unsigned int w) { return fds->in[w] | fds->out[w] | fds->ex[w]; };
    // Mask for a partly used last word, 0 when n is a multiple of 32. For n = 40 it is 0xff, so
    // bits for descriptors 40 to 63 are ignored.
    u32 set = (n % NFDBITS) ? ~(~0U << (n % NFDBITS)) : 0;
    if (set) {
        set &= bits(words);
        if (set) {
            if (set & ~u32(*open_fds))
                return -EBADF;
            goto get_max;
        }
    }
    while (words) {
        open_fds--;
        words--;
        set = bits(words);
        if (!set)
            continue;
        if (set & ~u32(*open_fds))
            return -EBADF;
        // The words are walked from the top down, so the first non-empty one fixes the maximum.
        // Lower words are still visited, to check that their descriptors are open.
        if (max)
            continue;
    get_max:
        // Counts up to the highest set bit. With only descriptor 35 set and n = 40, word 1 holds
        // 0x8, the loop gives 4, and adding 32 makes 36.
        do {
            max++;
            set >>= 1;
        } while (set);
        max += words * NFDBITS;
    }
    return int(max);
}

u32 select_poll_one(unsigned int fd, poll_table *wait, u32 in, u32 out, u32 bit, u32 busy_flag)
{
    ::vorel::fd f = fdget(fd);
    if (fd_empty(f))
        return POLLNVAL;
    // Exceptional events are in the key whether or not ex has the bit; read and write events are
    // added only when asked for, so that pollwake filters out the rest. do_select checks ex itself
    // before it reports a result.
    wait->_key = SELECT_EXCEPT_SET | busy_flag;
    if (in & bit)
        wait->_key |= SELECT_READ_SET;
    if (out & bit)
        wait->_key |= SELECT_WRITE_SET;
    u32 mask = vfs_poll(fd_file(f), wait);
    fdput(f);
    return mask;
}

// Repeats a pass over all wanted descriptors until one is ready, time runs out, a signal is
// pending or queueing failed. Returns the number of result bits, so a descriptor ready for both
// reading and writing counts twice. A signal gives 0 here; core_sys_select turns it into a restart
// code. The result sets must be zero on entry, since only non-zero words are stored.
int do_select(unsigned int n, fd_set_bits *fds, timespec64 *end_time)
{
    rcu_read_lock();
    int retval = max_select_fd(n, fds);
    rcu_read_unlock();
    if (retval < 0)
        return retval;
    n = unsigned(retval);

    poll_wqueues table;
    poll_initwait(&table);
    poll_table *wait = &table.pt;
    ktime_t expire, *to = nullptr;
    int timed_out = 0;
    u64 slack = 0;
    // This kernel does no network busy polling: the busy flag stays clear.
    const u32 busy_flag = 0;
    if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
        // Without a queueing function the pass only looks. timed_out set in advance ends the loop
        // after that pass.
        wait->_qproc = nullptr;
        timed_out = 1;
    }
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);

    retval = 0;
    for (;;) {
        const u32 *inp = fds->in, *outp = fds->out, *exp = fds->ex;
        u32 *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;
        for (unsigned int i = 0; i < n; ++rinp, ++routp, ++rexp) {
            u32 in = *inp++, out = *outp++, ex = *exp++;
            u32 all_bits = in | out | ex;
            if (all_bits == 0) {
                // Skips a whole word; the loop header moves the result pointers, while the input
                // pointers moved when the word was read. In the other case the inner loop advances
                // i, so nothing is added to it.
                i += NFDBITS;
                continue;
            }
            u32 res_in = 0, res_out = 0, res_ex = 0;
            u32 bit = 1;
            for (unsigned int j = 0; j < NFDBITS; ++j, ++i, bit <<= 1) {
                if (i >= n)
                    break;
                if (!(bit & all_bits))
                    continue;
                u32 mask = select_poll_one(i, wait, in, out, bit, busy_flag);
                if ((mask & SELECT_READ_SET) && (in & bit)) {
                    res_in |= bit;
                    retval++;
                    // One ready descriptor means the call will not sleep, so queueing on the
                    // remaining files would be wasted work.
                    wait->_qproc = nullptr;
                }
                if ((mask & SELECT_WRITE_SET) && (out & bit)) {
                    res_out |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                if ((mask & SELECT_EXCEPT_SET) && (ex & bit)) {
                    res_ex |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
            }
            if (res_in)
                *rinp = res_in;
            if (res_out)
                *routp = res_out;
            if (res_ex)
                *rexp = res_ex;
            cond_resched();
        }
        // The entries stay queued between sleeps, so later passes must not queue them a second
        // time.
        wait->_qproc = nullptr;
        // Tested after the pass, so readiness wins over a signal or the end of the time. When the
        // sleep times out the loop makes one more pass, and an event that came in just then is
        // still reported.
        if (retval || timed_out || signal_pending(current))
            break;
        if (table.error) {
            retval = table.error;
            break;
        }
        if (end_time && !to) {
            expire = timespec64_to_ktime(*end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(&table, int(TASK_INTERRUPTIBLE), to, static_cast<unsigned long>(slack)))
            timed_out = 1;
    }
    poll_freewait(&table);
    return retval;
}

} // namespace

// Copies the sets in, runs do_select and copies the results over the caller's sets. On an error or
// an interruption from do_select the caller's sets are left as they were, which lets a restarted
// call read the same input. On a plain timeout they are overwritten with empty sets.
int core_sys_select(int n, u32 *inp, u32 *outp, u32 *exp, timespec64 *end_time)
{
    if (n < 0)
        return -EINVAL;
    // A count above the descriptor table is cut to it.
    rcu_read_lock();
    unsigned int max_fds = files_fdtable(current->files)->max_fds;
    rcu_read_unlock();
    unsigned int count = unsigned(n) > max_fds ? max_fds : unsigned(n);

    // Six sets fit on the stack up to 42 bytes each.
    unsigned long stack_fds[256 / sizeof(long)];
    size_t size = fds_bytes(count);
    void *bits = stack_fds;
    // Sizes are multiples of 4, so 40 bytes per set, or 320 descriptors, is the most that stays on
    // the stack; 321 descriptors need 44 bytes and go to the heap.
    if (size > sizeof(stack_fds) / 6) {
        bits = kmalloc(6 * size, GFP_KERNEL);
        if (!bits)
            return -ENOMEM;
    }
    u32 *b = static_cast<u32 *>(bits);
    size_t words = size / sizeof(u32);
    // Six equal slices of one block: the inputs come first and the results follow directly, which
    // is why a single memset of 3 * size clears all the results.
    fd_set_bits fds = {b, b + words, b + 2 * words, b + 3 * words, b + 4 * words, b + 5 * words};
    int ret;
    if ((ret = get_fd_set(count, inp, fds.in)) || (ret = get_fd_set(count, outp, fds.out)) ||
        (ret = get_fd_set(count, exp, fds.ex)))
        goto out;
    memset(fds.res_in, 0, 3 * size);

    ret = do_select(count, &fds, end_time);
    if (ret < 0)
        goto out;
    if (!ret) {
        ret = -ERESTARTNOHAND;
        if (signal_pending(current))
            goto out;
        ret = 0;
    }
    if (set_fd_set(count, inp, fds.res_in) || set_fd_set(count, outp, fds.res_out) ||
        set_fd_set(count, exp, fds.res_ex))
        ret = -EFAULT;
out:
    if (bits != stack_fds)
        kfree(bits);
    return ret;
}

static int kern_select(int n, u32 *inp, u32 *outp, u32 *exp, old_timeval32 *tvp)
{
    timespec64 end_time = {}, *to = nullptr;
    if (tvp) {
        old_timeval32 tv;
        if (copy_from_user(&tv, tvp, sizeof(tv)))
            return -EFAULT;
        if (tv.tv_sec < 0 || tv.tv_usec < 0)
            return -EINVAL;
        to = &end_time;
        // Microseconds of a million or more are carried into the seconds: 2 s and 1,500,000 us
        // become 3 s and 500,000,000 ns.
        if (poll_select_set_timeout(to, s64(tv.tv_sec) + tv.tv_usec / USEC_PER_SEC,
                                    (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
            return -EINVAL;
    }
    int ret = core_sys_select(n, inp, outp, exp, to);
    return poll_select_finish(&end_time, tvp, PT_TIMEVAL, ret);
}

long sys_select(const pt_regs *regs)
{
    return kern_select(int(regs->gpr[3]), reinterpret_cast<u32 *>(regs->gpr[4]), reinterpret_cast<u32 *>(regs->gpr[5]),
                       reinterpret_cast<u32 *>(regs->gpr[6]), reinterpret_cast<old_timeval32 *>(regs->gpr[7]));
}

// The five arguments of select in one block.
struct sel_arg_struct {
    u32 n, inp, outp, exp, tvp;
};
static_assert(sizeof(sel_arg_struct) == 20);

long sys_old_select(const pt_regs *regs)
{
    sel_arg_struct a;
    if (copy_from_user(&a, reinterpret_cast<const void *>(regs->gpr[3]), sizeof(a)))
        return -EFAULT;
    return kern_select(int(a.n), reinterpret_cast<u32 *>(uintptr_t(a.inp)), reinterpret_cast<u32 *>(uintptr_t(a.outp)),
                       reinterpret_cast<u32 *>(uintptr_t(a.exp)), reinterpret_cast<old_timeval32 *>(uintptr_t(a.tvp)));
}

// The end time of a pselect6 or ppoll timeout in the call's form: 0, -EFAULT or -EINVAL.
static int get_end_time(void *tsp, poll_time_type type, timespec64 *to)
{
    timespec64 ts;
    int err = type == PT_TIMESPEC ? get_timespec64(&ts, tsp) : get_old_timespec32(&ts, tsp);
    if (err)
        return -EFAULT;
    return poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec) ? -EINVAL : 0;
}

// The common steps of pselect6 and ppoll around their worker: the timeout in the call's form,
// the temporary signal mask, and the finishing step.
template <typename Worker>
static long with_timeout_and_mask(void *tsp, poll_time_type type, const void *sigmask, size_t sigsetsize,
                                  Worker worker)
{
    timespec64 end_time = {}, *to = nullptr;
    if (tsp) {
        to = &end_time;
        int err = get_end_time(tsp, type, to);
        if (err)
            return err;
    }
    // The timeout is read first, so its errors return while the signal mask is still unchanged.
    // Once the mask is set, the way out must go through poll_select_finish, which restores it.
    int ret = set_user_sigmask(sigmask, sigsetsize);
    if (ret)
        return ret;
    ret = worker(to);
    return poll_select_finish(&end_time, tsp, type, ret);
}

static long pselect6_common(const pt_regs *regs, poll_time_type type)
{
    const void *up = nullptr;
    size_t sigsetsize = 0;
    // The last argument register points to a block holding the mask's address and size. A null
    // pointer there means no mask, passed on as null and 0.
    if (regs->gpr[8]) {
        sigset_argpack x;
        if (copy_from_user(&x, reinterpret_cast<const void *>(regs->gpr[8]), sizeof(x)))
            return -EFAULT;
        up = reinterpret_cast<const void *>(uintptr_t(x.p));
        sigsetsize = x.size;
    }
    auto *inp = reinterpret_cast<u32 *>(regs->gpr[4]), *outp = reinterpret_cast<u32 *>(regs->gpr[5]),
         *exp = reinterpret_cast<u32 *>(regs->gpr[6]);
    int n = int(regs->gpr[3]);
    return with_timeout_and_mask(reinterpret_cast<void *>(regs->gpr[7]), type, up, sigsetsize,
                                 [&](timespec64 *to) { return core_sys_select(n, inp, outp, exp, to); });
}

long sys_pselect6(const pt_regs *regs) { return pselect6_common(regs, PT_TIMESPEC); }
long sys_pselect6_time32(const pt_regs *regs) { return pselect6_common(regs, PT_OLD_TIMESPEC); }

// ---- poll ------------------------------------------------------------------------------------

namespace {

// poll's kernel copy of the array: a chunk on the stack, then chunks that fit in a page.
struct poll_list {
    poll_list *next;
    unsigned int len;
    pollfd entries[];
};
constexpr unsigned int N_STACK_PPS = 31;
constexpr unsigned int POLLFD_PER_PAGE = (PAGE_SIZE - sizeof(poll_list)) / sizeof(pollfd);
static_assert(POLLFD_PER_PAGE == 511);

// Polls one entry and stores its revents. A negative descriptor is skipped with revents 0 and does
// not count as ready; one that is not open gives POLLNVAL, which does count.
u32 do_pollfd(pollfd *pfd, poll_table *pwait, u32 busy_flag)
{
    int fd = pfd->fd;
    u32 mask = 0;
    if (fd >= 0) {
        mask = POLLNVAL;
        ::vorel::fd f = fdget(unsigned(fd));
        if (!fd_empty(f)) {
            // POLLERR and POLLHUP are reported even when events is 0. The same filter serves as
            // wake-up key and as result mask, so the task is not woken for events it would not
            // report.
            u32 filter = (u32(u16(pfd->events)) & 0x27ff) | POLLERR | POLLHUP;
            pwait->_key = filter | busy_flag;
            mask = vfs_poll(fd_file(f), pwait) & filter;
            fdput(f);
        }
    }
    pfd->revents = s16(mask);
    return mask;
}

// Returns the number of entries with non-zero revents, 0 on timeout, or a negative error. Unlike
// do_select, it produces -ERESTARTNOHAND itself.
int do_poll(poll_list *list, poll_wqueues *wait, timespec64 *end_time)
{
    poll_table *pt = &wait->pt;
    ktime_t expire, *to = nullptr;
    int timed_out = 0, count = 0;
    u64 slack = 0;
    // This kernel does no network busy polling: the busy flag stays clear.
    const u32 busy_flag = 0;
    if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
        pt->_qproc = nullptr;
        timed_out = 1;
    }
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);
    for (;;) {
        for (poll_list *walk = list; walk; walk = walk->next) {
            for (pollfd *pfd = walk->entries, *end = pfd + walk->len; pfd != end; pfd++) {
                if (do_pollfd(pfd, pt, busy_flag)) {
                    count++;
                    pt->_qproc = nullptr;
                }
            }
        }
        pt->_qproc = nullptr;
        if (!count) {
            // Only looked at when nothing is ready. A pending signal replaces a queueing error, so
            // the call is restarted and not failed.
            count = wait->error;
            if (signal_pending(current))
                count = -ERESTARTNOHAND;
        }
        if (count || timed_out)
            break;
        if (end_time && !to) {
            expire = timespec64_to_ktime(*end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(wait, int(TASK_INTERRUPTIBLE), to, static_cast<unsigned long>(slack)))
            timed_out = 1;
    }
    return count;
}

} // namespace

// Reads the array into a chain of chunks, polls them and writes back only the revents fields. For
// 600 entries the chunks hold 31, 511 and 58. With nfds 0 the chain is one empty chunk and the
// call is just a sleep.
int do_sys_poll(pollfd *ufds, unsigned int nfds, timespec64 *end_time)
{
    if (nfds > task_rlimit(current, RLIMIT_NOFILE))
        return -EINVAL;
    alignas(poll_list) unsigned char stack_pps[sizeof(poll_list) + N_STACK_PPS * sizeof(pollfd)];
    poll_list *const head = reinterpret_cast<poll_list *>(stack_pps);
    poll_list *walk = head;
    unsigned int todo = nfds, len = nfds < N_STACK_PPS ? nfds : N_STACK_PPS;
    int err = -EFAULT;
    for (;;) {
        // Ended before anything can fail, so the cleanup finds a proper list at whatever point the
        // loop is left. A failed kmalloc stores null in the same link.
        walk->next = nullptr;
        walk->len = len;
        if (!len)
            break;
        if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(pollfd) * walk->len))
            goto out_fds;
        todo -= walk->len;
        if (!todo)
            break;
        len = todo < POLLFD_PER_PAGE ? todo : POLLFD_PER_PAGE;
        walk = walk->next =
            static_cast<poll_list *>(kmalloc(sizeof(poll_list) + sizeof(pollfd) * len, GFP_KERNEL));
        if (!walk) {
            err = -ENOMEM;
            goto out_fds;
        }
    }
    {
        poll_wqueues table;
        poll_initwait(&table);
        int fdcount = do_poll(head, &table, end_time);
        poll_freewait(&table);
        err = fdcount;
        pollfd *u = ufds;
        for (walk = head; walk; walk = walk->next) {
            for (unsigned int j = 0; j < walk->len; j++, u++) {
                if (copy_to_user(&u->revents, &walk->entries[j].revents, sizeof(s16))) {
                    err = -EFAULT;
                    goto out_fds;
                }
            }
        }
    }
out_fds:
    // The first chunk is on the stack, so freeing starts with the second.
    walk = head->next;
    while (walk) {
        poll_list *pos = walk;
        walk = walk->next;
        kfree(pos);
    }
    return err;
}

// Runs a poll again after an interruption, using the absolute end time saved by ksys_poll, so time
// already spent is not granted again. If interrupted once more it only sets fn, since the saved
// arguments still hold.
static long do_restart_poll(restart_block *restart_block)
{
    auto *ufds = static_cast<pollfd *>(restart_block->poll.ufds);
    int nfds = restart_block->poll.nfds;
    timespec64 end_time, *to = nullptr;
    if (restart_block->poll.has_timeout) {
        end_time.tv_sec = restart_block->poll.tv_sec;
        end_time.tv_nsec = restart_block->poll.tv_nsec;
        to = &end_time;
    }
    int ret = do_sys_poll(ufds, unsigned(nfds), to);
    if (ret == -ERESTARTNOHAND) {
        restart_block->fn = do_restart_poll;
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

static long ksys_poll(pollfd *ufds, unsigned int nfds, int timeout_msecs)
{
    timespec64 end_time, *to = nullptr;
    if (timeout_msecs >= 0) {
        to = &end_time;
        // The result needs no check: the remainder is at most 999 ms, so the nanoseconds are in
        // range. 2500 ms becomes 2 s and 500,000,000 ns. A negative timeout skips this and waits
        // without limit.
        poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC, NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC));
    }
    int ret = do_sys_poll(ufds, nfds, to);
    if (ret == -ERESTARTNOHAND) {
        // Restarted with the first call's end time.
        restart_block *restart = &current->restart_block;
        restart->poll.ufds = ufds;
        restart->poll.nfds = int(nfds);
        if (timeout_msecs >= 0) {
            restart->poll.tv_sec = end_time.tv_sec;
            restart->poll.tv_nsec = end_time.tv_nsec;
            restart->poll.has_timeout = 1;
        } else {
            restart->poll.has_timeout = 0;
        }
        restart->fn = do_restart_poll;
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

long sys_poll(const pt_regs *regs)
{
    return ksys_poll(reinterpret_cast<pollfd *>(regs->gpr[3]), unsigned(regs->gpr[4]), int(regs->gpr[5]));
}

// Unlike poll, an interrupted ppoll uses no restart block: poll_select_finish writes the remaining
// time to the caller, and the restarted call reads it from there.
static long do_ppoll(const pt_regs *regs, poll_time_type type)
{
    auto *ufds = reinterpret_cast<pollfd *>(regs->gpr[3]);
    auto nfds = unsigned(regs->gpr[4]);
    return with_timeout_and_mask(reinterpret_cast<void *>(regs->gpr[5]), type,
                                 reinterpret_cast<const void *>(regs->gpr[6]), size_t(regs->gpr[7]),
                                 [&](timespec64 *to) { return do_sys_poll(ufds, nfds, to); });
}

long sys_ppoll(const pt_regs *regs) { return do_ppoll(regs, PT_TIMESPEC); }
long sys_ppoll_time32(const pt_regs *regs) { return do_ppoll(regs, PT_OLD_TIMESPEC); }

} // namespace vorel
