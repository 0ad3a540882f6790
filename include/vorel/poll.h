// Waiting on many descriptors (fs/select.cpp): the poll table every file's poll slot is handed,
// the standard waiter built on it, and the select and poll families of system calls.
#pragma once

#include <vorel/fs.h>
#include <vorel/ktime.h>
#include <vorel/time64.h>
#include <vorel/types.h>
#include <vorel/wait.h>
#include <uapi/vorel/poll.h>
#include <uapi/vorel/time.h>

namespace vorel {

struct pt_regs;
struct file;
struct page;

// Kernel-only key bit: the waiter will busy-poll network sockets.
constexpr u32 POLL_KEY_BUSY_LOOP = 0x8000;
// The answer of a file without a poll slot: readable and writable.
constexpr u32 POLL_DEFAULT_MASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
// The events that make a descriptor count in each of select's three sets.
constexpr u32 SELECT_READ_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR | POLLNVAL;
constexpr u32 SELECT_WRITE_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR | POLLNVAL;
constexpr u32 SELECT_EXCEPT_SET = POLLPRI | POLLNVAL;
static_assert(POLL_DEFAULT_MASK == 0x145 && SELECT_READ_SET == 0xf9 && SELECT_WRITE_SET == 0x32c &&
              SELECT_EXCEPT_SET == 0x22);

// A wake-up key carries a poll mask.
inline void *poll_to_key(u32 mask) { return reinterpret_cast<void *>(uintptr_t(mask)); }
inline u32 key_to_poll(void *key) { return u32(reinterpret_cast<uintptr_t>(key)); }

struct poll_table_struct;
using poll_queue_proc = void (*)(struct file *, wait_queue_head *, poll_table_struct *);

// Handed to every poll slot: the queueing callback (null: the caller only wants the mask) and
// the events the caller is interested in.
struct poll_table_struct {
    poll_queue_proc _qproc;
    u32 _key;
};
using poll_table = poll_table_struct;

// Registers the caller's interest in the wait queue: a poll slot calls it for each queue that a
// later change of its mask is announced on.
inline void poll_wait(struct file *filp, wait_queue_head *wait_address, poll_table *p)
{
    if (p && p->_qproc && wait_address)
        p->_qproc(filp, wait_address, p);
}
// The table asks for queueing.
inline bool poll_does_not_wait(const poll_table *p) { return !p || !p->_qproc; }
inline u32 poll_requested_events(const poll_table *p) { return p ? p->_key : ~0U; }
inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
    pt->_qproc = qproc;
    pt->_key = ~0U;
}
// The file's poll slot with the table, or the default mask without one.
inline u32 vfs_poll(struct file *file, poll_table *pt)
{
    if (!file->f_op->poll)
        return POLL_DEFAULT_MASK;
    return file->f_op->poll(file, pt);
}

// One queued wait: the file (referenced), the key at queueing time, the entry and its queue.
struct poll_table_entry {
    struct file *filp;
    u32 key;
    wait_queue_entry wait;
    wait_queue_head *wait_address;
};

// One extension page of queued waits: the previous page, the next free entry, the entries.
struct poll_table_page {
    poll_table_page *next;
    poll_table_entry *entry;
    poll_table_entry entries[];
};
constexpr unsigned int POLL_INLINE_ENTRIES = 18;

// The standard waiter of one select or poll call.
struct poll_wqueues {
    poll_table pt;
    poll_table_page *table;
    task_struct *polling_task;
    int triggered;
    int error;
    int inline_index;
    poll_table_entry inline_entries[POLL_INLINE_ENTRIES];
};

void poll_initwait(poll_wqueues *pwq);
void poll_freewait(poll_wqueues *pwq);
// The queueing callback and the wake function of a queued entry.
void __pollwait(struct file *filp, wait_queue_head *wait_address, poll_table *p);
int pollwake(wait_queue_entry *wait, unsigned mode, int sync, void *key);
// Sleeps until a queued entry fires, the absolute end time (null: none) or a signal; 0 when the
// time ran out.
int poll_schedule_timeout(poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack);

// Timer slack of a wait until the absolute end time, in nanoseconds.
u64 select_estimate_accuracy(const timespec64 *tv);
// The end time of a wait of sec seconds and nsec nanoseconds from now: 0 or -EINVAL.
int poll_select_set_timeout(timespec64 *to, s64 sec, s64 nsec);

// The end of a call that installed a temporary signal mask: the caller's mask comes back,
// unless the call was interrupted and the signal's delivery restores it.
void restore_saved_sigmask_unless(bool interrupted);

int core_sys_select(int n, u32 *inp, u32 *outp, u32 *exp, timespec64 *end_time);
int do_sys_poll(pollfd *ufds, unsigned int nfds, timespec64 *end_time);

long sys_select(const pt_regs *regs);
long sys_old_select(const pt_regs *regs);
long sys_pselect6(const pt_regs *regs);
long sys_pselect6_time32(const pt_regs *regs);
long sys_poll(const pt_regs *regs);
long sys_ppoll(const pt_regs *regs);
long sys_ppoll_time32(const pt_regs *regs);

} // namespace vorel
