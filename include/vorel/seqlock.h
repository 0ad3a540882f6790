// Sequence counters and sequence locks: a writer makes the counter odd for the duration of a
// change; a reader samples it, reads, and retries when it was odd or has moved.  A sequence
// lock adds a spin lock that serialises writers (and readers that choose to lock instead of
// retrying); the lock takes no storage on this processor.
#pragma once

#include <asm/barrier.h>
#include <asm/delay.h>
#include <vorel/compiler.h>
#include <vorel/spinlock.h>

namespace vorel {

struct seqcount_t {
    unsigned sequence;
};

#define SEQCNT_ZERO(name) {0}

inline void seqcount_init(seqcount_t *s) { s->sequence = 0; }

inline unsigned read_seqcount_begin(const seqcount_t *s)
{
    unsigned seq;
    while ((seq = READ_ONCE(s->sequence)) & 1)
        cpu_relax();
    smp_rmb();
    return seq;
}
inline bool read_seqcount_retry(const seqcount_t *s, unsigned start)
{
    smp_rmb();
    return READ_ONCE(s->sequence) != start;
}
inline void write_seqcount_begin(seqcount_t *s)
{
    WRITE_ONCE(s->sequence, s->sequence + 1);
    smp_wmb();
}
inline void write_seqcount_end(seqcount_t *s)
{
    smp_wmb();
    WRITE_ONCE(s->sequence, s->sequence + 1);
}

struct seqlock_t {
    seqcount_t seqcount;
    spinlock_t lock;
};

#define __SEQLOCK_UNLOCKED(name) {{0}, {}}
#define DEFINE_SEQLOCK(name) ::vorel::seqlock_t name = __SEQLOCK_UNLOCKED(name)

inline void seqlock_init(seqlock_t *sl) { seqcount_init(&sl->seqcount); }

inline unsigned read_seqbegin(const seqlock_t *sl) { return read_seqcount_begin(&sl->seqcount); }
inline bool read_seqretry(const seqlock_t *sl, unsigned start) { return read_seqcount_retry(&sl->seqcount, start); }

inline void write_seqlock(seqlock_t *sl)
{
    spin_lock(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}
inline void write_sequnlock(seqlock_t *sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock(&sl->lock);
}
inline void write_seqlock_irq(seqlock_t *sl)
{
    spin_lock_irq(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}
inline void write_sequnlock_irq(seqlock_t *sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock_irq(&sl->lock);
}
inline unsigned long write_seqlock_irqsave(seqlock_t *sl)
{
    unsigned long flags;
    spin_lock_irqsave(&sl->lock, flags);
    write_seqcount_begin(&sl->seqcount);
    return flags;
}
inline void write_sequnlock_irqrestore(seqlock_t *sl, unsigned long flags)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock_irqrestore(&sl->lock, flags);
}

// A reader that retries lock-free first and takes the lock for its second pass: *seq even on
// entry means a lock-free pass (the sequence is sampled into it), odd means a locked one (with
// interrupts disabled, the previous state returned).
inline unsigned long read_seqbegin_or_lock_irqsave(seqlock_t *sl, unsigned *seq)
{
    unsigned long flags = 0;
    if (!(*seq & 1))
        *seq = read_seqbegin(sl);
    else
        spin_lock_irqsave(&sl->lock, flags);
    return flags;
}
// A lock-free pass must be repeated when a writer was active.
inline bool need_seqretry(seqlock_t *sl, unsigned seq) { return !(seq & 1) && read_seqretry(sl, seq); }
inline void done_seqretry_irqrestore(seqlock_t *sl, unsigned seq, unsigned long flags)
{
    if (seq & 1)
        spin_unlock_irqrestore(&sl->lock, flags);
}

} // namespace vorel
