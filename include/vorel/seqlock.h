// Sequence counters, sequence locks and latches: data that readers copy without a lock while a
// writer may be changing it.
//
// A sequence counter is a 32-bit count that the writer makes odd for the duration of a change
// and even again afterwards.  A reader samples it (waiting while it is odd), reads the data,
// and repeats the read when the count changed meanwhile, so it never keeps a value that a
// write tore (a 64-bit count written as two words, a record written field by field).  Writers
// must exclude each other, and on this one processor must not be preempted or interrupted by
// a reader of the same counter while the count is odd: a reader that interrupted its writer
// would wait for ever.  Writers therefore hold a lock (the sequence lock's own spin lock) or
// run with preemption and, where interrupt-context readers exist, interrupts disabled.
//
// A latch keeps two copies of the data and lets readers run in any context, even inside the
// write: the writer increments the count and changes copy 0 while readers use copy 1, then
// increments it again and changes copy 1 while readers use copy 0.  A reader takes the copy
// named by the count's low bit and retries only when the count moved during its read.
#pragma once

#include <asm/barrier.h>
#include <asm/delay.h>
#include <asm/test_points.h>
#include <vorel/compiler.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>

namespace vorel {

struct seqcount {
    unsigned sequence;
};
using seqcount_t = seqcount;
static_assert(sizeof(seqcount_t) == 4);

#define SEQCNT_ZERO(name) {.sequence = 0}

__always_inline void seqcount_init(seqcount_t *s) { s->sequence = 0; }

// Reading.  The sample: an even count, waited for while a writer is inside.
__always_inline unsigned __read_seqcount_begin(const seqcount_t *s)
{
    unsigned seq;
    while ((seq = READ_ONCE(s->sequence)) & 1)
        cpu_relax();
    return seq;
}
__always_inline unsigned raw_read_seqcount_begin(const seqcount_t *s)
{
    unsigned seq = __read_seqcount_begin(s);
    smp_rmb();
    arch_seqcount_read_point(s, false);
    return seq;
}
__always_inline unsigned read_seqcount_begin(const seqcount_t *s) { return raw_read_seqcount_begin(s); }
// The count as it is, odd included (the caller decides what an odd count means).
__always_inline unsigned raw_read_seqcount(const seqcount_t *s)
{
    unsigned seq = READ_ONCE(s->sequence);
    smp_rmb();
    return seq;
}
// A sample that does not wait: taken while a writer is inside, it fails the retry test.
__always_inline unsigned raw_seqcount_begin(const seqcount_t *s) { return raw_read_seqcount(s) & ~1u; }
// Samples into *start; false (and nothing worth reading) while a writer is inside.
__always_inline bool raw_seqcount_try_begin(const seqcount_t *s, unsigned *start)
{
    *start = raw_read_seqcount(s);
    return !(*start & 1);
}
// True when the data read since start may be torn and must be read again.
__always_inline bool __read_seqcount_retry(const seqcount_t *s, unsigned start)
{
    arch_seqcount_read_point(s, true);
    return unlikely(READ_ONCE(s->sequence) != start);
}
__always_inline bool read_seqcount_retry(const seqcount_t *s, unsigned start)
{
    smp_rmb();
    return __read_seqcount_retry(s, start);
}

// Writing (writers excluded from each other and not preempted, see above).
__always_inline void raw_write_seqcount_begin(seqcount_t *s)
{
    WRITE_ONCE(s->sequence, s->sequence + 1);
    smp_wmb();
}
__always_inline void raw_write_seqcount_end(seqcount_t *s)
{
    smp_wmb();
    WRITE_ONCE(s->sequence, s->sequence + 1);
}
__always_inline void write_seqcount_begin(seqcount_t *s) { raw_write_seqcount_begin(s); }
__always_inline void write_seqcount_end(seqcount_t *s) { raw_write_seqcount_end(s); }
// An empty write: readers that sampled before it retry.
__always_inline void raw_write_seqcount_barrier(seqcount_t *s)
{
    WRITE_ONCE(s->sequence, s->sequence + 1);
    smp_wmb();
    WRITE_ONCE(s->sequence, s->sequence + 1);
}
// Every reader in flight retries; the count stays even.
__always_inline void write_seqcount_invalidate(seqcount_t *s)
{
    smp_wmb();
    WRITE_ONCE(s->sequence, s->sequence + 2);
}

// The latch.
struct seqcount_latch {
    seqcount_t seqcount;
};
using seqcount_latch_t = seqcount_latch;

#define SEQCNT_LATCH_ZERO(name) {.seqcount = SEQCNT_ZERO(name.seqcount)}

__always_inline void seqcount_latch_init(seqcount_latch_t *s) { seqcount_init(&s->seqcount); }

// The count whose low bit names the copy to read: never waits.
__always_inline unsigned raw_read_seqcount_latch(const seqcount_latch_t *s)
{
    unsigned seq = READ_ONCE(s->seqcount.sequence);
    smp_rmb();
    arch_seqcount_read_point(&s->seqcount, false);
    return seq;
}
__always_inline unsigned read_seqcount_latch(const seqcount_latch_t *s) { return raw_read_seqcount_latch(s); }
__always_inline bool read_seqcount_latch_retry(const seqcount_latch_t *s, unsigned start)
{
    smp_rmb();
    arch_seqcount_read_point(&s->seqcount, true);
    return unlikely(READ_ONCE(s->seqcount.sequence) != start);
}

// One step of the writer: readers move to the other copy.  A write is
// write_seqcount_latch_begin, change copy 0, write_seqcount_latch, change copy 1,
// write_seqcount_latch_end.
__always_inline void raw_write_seqcount_latch(seqcount_latch_t *s)
{
    smp_wmb();
    WRITE_ONCE(s->seqcount.sequence, s->seqcount.sequence + 1);
    smp_wmb();
}
__always_inline void write_seqcount_latch_begin(seqcount_latch_t *s) { raw_write_seqcount_latch(s); }
__always_inline void write_seqcount_latch(seqcount_latch_t *s) { raw_write_seqcount_latch(s); }
__always_inline void write_seqcount_latch_end(seqcount_latch_t *) { smp_wmb(); }

// The sequence lock: a sequence counter whose writers take its spin lock.  Readers either copy
// without the lock and retry (read_seqbegin, read_seqretry) or take the lock and so exclude
// writers for the whole read (read_seqlock_excl).
struct seqlock {
    seqcount_t seqcount;
    spinlock_t lock;
};
using seqlock_t = seqlock;

#define __SEQLOCK_UNLOCKED(name) {.seqcount = SEQCNT_ZERO(name.seqcount), .lock = {}}
#define DEFINE_SEQLOCK(name) ::vorel::seqlock_t name = __SEQLOCK_UNLOCKED(name)

__always_inline void seqlock_init(seqlock_t *sl)
{
    seqcount_init(&sl->seqcount);
    spin_lock_init(&sl->lock);
}

__always_inline unsigned read_seqbegin(const seqlock_t *sl) { return read_seqcount_begin(&sl->seqcount); }
__always_inline bool read_seqretry(const seqlock_t *sl, unsigned start) { return read_seqcount_retry(&sl->seqcount, start); }

__always_inline void write_seqlock(seqlock_t *sl)
{
    spin_lock(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}
__always_inline void write_sequnlock(seqlock_t *sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock(&sl->lock);
}
__always_inline void write_seqlock_bh(seqlock_t *sl)
{
    spin_lock_bh(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}
__always_inline void write_sequnlock_bh(seqlock_t *sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock_bh(&sl->lock);
}
__always_inline void write_seqlock_irq(seqlock_t *sl)
{
    spin_lock_irq(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}
__always_inline void write_sequnlock_irq(seqlock_t *sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock_irq(&sl->lock);
}
__always_inline unsigned long __write_seqlock_irqsave(seqlock_t *sl)
{
    unsigned long flags;
    spin_lock_irqsave(&sl->lock, flags);
    write_seqcount_begin(&sl->seqcount);
    return flags;
}
#define write_seqlock_irqsave(sl, flags) ((flags) = ::vorel::__write_seqlock_irqsave(sl))
__always_inline void write_sequnlock_irqrestore(seqlock_t *sl, unsigned long flags)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock_irqrestore(&sl->lock, flags);
}

// The locked read: writers are held off while it lasts, and the count does not move.
__always_inline void read_seqlock_excl(seqlock_t *sl) { spin_lock(&sl->lock); }
__always_inline void read_sequnlock_excl(seqlock_t *sl) { spin_unlock(&sl->lock); }
__always_inline void read_seqlock_excl_bh(seqlock_t *sl) { spin_lock_bh(&sl->lock); }
__always_inline void read_sequnlock_excl_bh(seqlock_t *sl) { spin_unlock_bh(&sl->lock); }
__always_inline void read_seqlock_excl_irq(seqlock_t *sl) { spin_lock_irq(&sl->lock); }
__always_inline void read_sequnlock_excl_irq(seqlock_t *sl) { spin_unlock_irq(&sl->lock); }
__always_inline unsigned long __read_seqlock_excl_irqsave(seqlock_t *sl)
{
    unsigned long flags;
    spin_lock_irqsave(&sl->lock, flags);
    return flags;
}
#define read_seqlock_excl_irqsave(sl, flags) ((flags) = ::vorel::__read_seqlock_excl_irqsave(sl))
__always_inline void read_sequnlock_excl_irqrestore(seqlock_t *sl, unsigned long flags)
{
    spin_unlock_irqrestore(&sl->lock, flags);
}

// A lock-free pass first, then, when it was disturbed, a locked one:
//     int seq = 0;
//     again:
//         read_seqbegin_or_lock(&sl, &seq);
//         ... read ...
//         if (need_seqretry(&sl, seq)) { seq = 1; goto again; }
//         done_seqretry(&sl, seq);
// An even *seq asks for the lock-free pass (and receives the sample), an odd one for the lock.
__always_inline void read_seqbegin_or_lock(seqlock_t *sl, int *seq)
{
    if (!(*seq & 1))
        *seq = int(read_seqbegin(sl));
    else
        read_seqlock_excl(sl);
}
__always_inline bool need_seqretry(const seqlock_t *sl, int seq)
{
    return !(seq & 1) && read_seqretry(sl, unsigned(seq));
}
__always_inline void done_seqretry(seqlock_t *sl, int seq)
{
    if (seq & 1)
        read_sequnlock_excl(sl);
}
// The same with the locked pass taken with interrupts disabled; returns the state to restore.
__always_inline unsigned long read_seqbegin_or_lock_irqsave(seqlock_t *sl, int *seq)
{
    unsigned long flags = 0;
    if (!(*seq & 1))
        *seq = int(read_seqbegin(sl));
    else
        read_seqlock_excl_irqsave(sl, flags);
    return flags;
}
__always_inline void done_seqretry_irqrestore(seqlock_t *sl, int seq, unsigned long flags)
{
    if (seq & 1)
        read_sequnlock_excl_irqrestore(sl, flags);
}

} // namespace vorel
