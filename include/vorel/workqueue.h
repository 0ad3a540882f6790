// Work items: a function call deferred to process context.  A caller embeds a work_item in its
// own object and queues it on a workqueue; the item runs later, once per queueing, in the order
// items were queued.  Queueing is allowed from any context; an item that is already pending is
// not queued twice.
//
// There are no worker threads yet: the one pool's items run in queueing order at the next
// sleepable point (run_queued_work, called where a task may give up the processor) or when
// somebody flushes them.  Everything behaves as with a single worker that runs whenever the
// queueing task could sleep.
#pragma once

#include <vorel/atomic.h>
#include <vorel/compiler.h>
#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct work_item;
using work_func_t = void (*)(work_item *work);

// The data word.  Bits common to both layouts:
constexpr u32 WORK_PENDING = 1u << 0;  // queued and not yet started, or claimed by a canceller
constexpr u32 WORK_INACTIVE = 1u << 1; // waiting for an active slot
constexpr u32 WORK_PWQ = 1u << 2;      // set: queued layout (pointer | colour << 4); clear: off queue
constexpr u32 WORK_LINKED = 1u << 3;   // a barrier follows on the same list
// Off-queue layout: bit 4 the last pool ran in softirq context, bits 5-20 the disable depth,
// bits 21-31 the id of the last pool (2047: none).
constexpr u32 WORK_OFFQ_BH = 1u << 4;
constexpr unsigned WORK_OFFQ_DISABLE_SHIFT = 5;
constexpr u32 WORK_OFFQ_DISABLE_MAX = 0xffff;
constexpr unsigned WORK_OFFQ_POOL_SHIFT = 21;
constexpr u32 WORK_OFFQ_POOL_NONE = 2047;
constexpr u32 WORK_DATA_INIT = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT; // 0xffe00000
constexpr u32 WORK_PWQ_MASK = ~0xffu; // the pointer of the queued layout

// Any processor (one past the last CPU).
constexpr int WORK_CPU_ANY = 1;

struct work_item {
    atomic_long_t data;
    list_head entry; // self-linked when not queued
    work_func_t func;
};
static_assert(sizeof(work_item) == 16);

#define WORK_INITIALIZER(n, f)                                                                     \
    {.data = ATOMIC_LONG_INIT(long(::vorel::WORK_DATA_INIT)), .entry = LIST_HEAD_INIT((n).entry), .func = (f)}
#define DECLARE_WORK(n, f) ::vorel::work_item n = WORK_INITIALIZER(n, f)

inline void INIT_WORK(work_item *work, work_func_t func)
{
    atomic_long_set(&work->data, long(WORK_DATA_INIT));
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}

inline bool work_pending(const work_item *work) { return u32(atomic_long_read(&work->data)) & WORK_PENDING; }

// Workqueue flags given by creators.
constexpr unsigned WQ_BH = 0x1;
constexpr unsigned WQ_UNBOUND = 0x2;
constexpr unsigned WQ_FREEZABLE = 0x4;
constexpr unsigned WQ_MEM_RECLAIM = 0x8;
constexpr unsigned WQ_HIGHPRI = 0x10;
constexpr unsigned WQ_CPU_INTENSIVE = 0x20;
constexpr unsigned WQ_SYSFS = 0x40;
constexpr unsigned WQ_POWER_EFFICIENT = 0x80;
constexpr unsigned WQ_PERCPU = 0x100;

struct workqueue;
// The system workqueue "events".
extern workqueue *const system_wq;

// Queues work unless it is already pending or disabled; true when queued.  A null wq means the
// system workqueue; cpu is a CPU number or WORK_CPU_ANY.
bool queue_work_on(int cpu, workqueue *wq, work_item *work);
inline bool queue_work(workqueue *wq, work_item *work) { return queue_work_on(WORK_CPU_ANY, wq, work); }
inline bool schedule_work(work_item *work) { return queue_work(system_wq, work); }

// Waits for the last queued instance of work to finish; true when there was one to wait for.
// An item whose function is running now (the caller's own, or one it was called from) is not
// waited for.
bool flush_work(work_item *work);
// Waits for every item queued on wq before the call.
void __flush_workqueue(workqueue *wq);
inline void flush_workqueue(workqueue *wq) { __flush_workqueue(wq); }
// Takes a pending instance back; true when it was pending.  Afterwards the item is neither
// queued nor running (except when called from the item's own function).
bool cancel_work_sync(work_item *work);

// The sleepable point: runs the items queued before the call, in order.  Does nothing in
// atomic context or while interrupts are off.
void run_queued_work();

} // namespace vorel
