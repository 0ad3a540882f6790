// eventfd (fs/eventfd.cpp): a 64-bit counter behind a descriptor.  Writes add to it, reads take
// it (or 1 of it in semaphore mode), poll tells whether it can be read or written; kernel users
// hold the counter by reference and signal it to wake the program that reads it.
#pragma once

#include <vorel/refcount.h>
#include <vorel/types.h>
#include <vorel/wait.h>
#include <uapi/vorel/eventfd.h>

namespace vorel {

struct file;
struct pt_regs;

// The counter.  The wait queue's lock also guards count; id comes from the allocator shared by
// every eventfd (negative when it could not be had).
struct eventfd_ctx {
    refcount_t refcount; // 1 for the file, one more for each kernel user
    wait_queue_head wqh;
    u64 count;
    unsigned int flags; // the eventfd2 flags given
    int id;
};

// The largest count a writer can reach; one more marks an overflow by eventfd_signal_mask.
constexpr u64 EVENTFD_MAX_COUNT = ~u64(0) - 1;

// eventfd (307) and eventfd2 (314).
long sys_eventfd(const pt_regs *regs);
long sys_eventfd2(const pt_regs *regs);
int do_eventfd(unsigned int count, int flags);

// Adds 1 (none when the counter already shows an overflow) and wakes readers with in plus
// mask.  Called from inside an eventfd wake-up it warns once and does nothing.
void eventfd_signal_mask(eventfd_ctx *ctx, u32 mask);
inline void eventfd_signal(eventfd_ctx *ctx) { eventfd_signal_mask(ctx, 0); }

// A referenced counter of a descriptor or file: -EBADF (not open) or -EINVAL (not an eventfd)
// as error pointers.  eventfd_fget gives the referenced file instead.
eventfd_ctx *eventfd_ctx_fdget(int fd);
eventfd_ctx *eventfd_ctx_fileget(struct file *file);
struct file *eventfd_fget(int fd);
// Drops a reference; the last frees the id and the record.
void eventfd_ctx_put(eventfd_ctx *ctx);

// The read step, with the queue lock held: the value a read takes, taken off the counter.
void eventfd_ctx_do_read(eventfd_ctx *ctx, u64 *cnt);
// Removes wait from the counter's queue and reads the counter as a read would, in one step:
// 0 when the value read is non-zero, else -EAGAIN.
int eventfd_ctx_remove_wait_queue(eventfd_ctx *ctx, wait_queue_entry *wait, u64 *cnt);

} // namespace vorel
