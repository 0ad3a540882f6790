// Scalable bitmaps and bitmap queues (see sbitmap.h).  Bits are set and cleared atomically; a
// word's cleared mask is taken with an exchange under the word's swap lock (interrupts off).
// Hints are per processor and written without locks: a stale hint costs only search time.
// Wake-ups are serialised by the compare-and-swap on wakeup_cnt, so each batch of freed tags
// wakes exactly one batch of waiters.
#include <vorel/sbitmap.h>

#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/percpu.h>
#include <vorel/random.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

// The mask of the low n bits of a word (n at most 32).
unsigned long low_bits(unsigned int n) { return n >= BITS_PER_LONG ? ~0ul : (1ul << n) - 1; }

// The default: 32 bits per word, fewer for small maps so that they still spread over about
// four words.
unsigned int sbitmap_calculate_shift(unsigned int depth)
{
    unsigned int shift = 5;
    if (depth >= 4)
        while ((4u << shift) > depth)
            shift--;
    return shift;
}

unsigned int map_depth(const sbitmap *sb, unsigned int index)
{
    if (index == sb->map_nr - 1)
        return sb->depth - (index << sb->shift);
    return 1u << sb->shift;
}

// One CPU: a hint handle is that CPU's copy.
unsigned int *this_cpu_hint(const sbitmap *sb) { return sb->alloc_hint; }

// Folds the freed bits back into the word.  True when a new search of the word may succeed.
bool sbitmap_deferred_clear(sbitmap_word *map, unsigned int depth, unsigned int alloc_hint, bool wrap)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&map->swap_lock, flags);
    bool retry;
    if (!READ_ONCE(map->cleared)) {
        if (!depth) {
            retry = false;
        } else {
            // Searched again only when a free bit lies where the search would look, or it
            // would go round for ever.
            unsigned long mask = low_bits(depth);
            if (!wrap && alloc_hint)
                mask &= ~low_bits(alloc_hint);
            retry = (READ_ONCE(map->word) & mask) != mask;
        }
    } else {
        unsigned long mask = xchg(&map->cleared, 0ul);
        arch_fetch_andnot_u32(reinterpret_cast<volatile u32 *>(&map->word), u32(mask));
        retry = true;
    }
    raw_spin_unlock_irqrestore(&map->swap_lock, flags);
    return retry;
}

// The first zero bit of word at or after from, below depth; depth when none.
unsigned int first_zero_from(unsigned long word, unsigned int depth, unsigned int from)
{
    if (from >= depth)
        return depth;
    unsigned long free = ~word & low_bits(depth) & ~low_bits(from);
    return free ? unsigned(__ffs(free)) : depth;
}

int sbitmap_get_word(unsigned long *word, unsigned int depth, unsigned int hint, bool wrap)
{
    // Wrapping only makes sense when the search did not start at 0.
    wrap = wrap && hint;
    for (;;) {
        unsigned int nr = first_zero_from(READ_ONCE(*word), depth, hint);
        if (nr >= depth) {
            if (hint && wrap) {
                hint = 0;
                continue;
            }
            return -1;
        }
        if (!test_and_set_bit_lock(nr, word))
            return int(nr);
        // Taken meanwhile: on from the next bit.
        hint = nr + 1;
        if (hint >= depth - 1)
            hint = 0;
    }
}

int sbitmap_find_bit_in_word(sbitmap_word *map, unsigned int depth, unsigned int alloc_hint, bool wrap)
{
    for (;;) {
        int nr = sbitmap_get_word(&map->word, depth, alloc_hint, wrap);
        if (nr != -1 || !sbitmap_deferred_clear(map, depth, alloc_hint, wrap))
            return nr;
    }
}

// The bits of word index a search with shallow depth may use: its share of the shallow depth,
// with the remainder spread over the first words.
unsigned int map_depth_with_shallow(const sbitmap *sb, unsigned int index, unsigned long shallow_depth)
{
    unsigned int word_depth = map_depth(sb, index);
    if (shallow_depth >= sb->depth)
        return word_depth;
    u64 product = u64(word_depth) * shallow_depth;
    unsigned int share = unsigned(product / sb->depth);
    unsigned int reminder = unsigned(product % sb->depth);
    if (reminder >= (index + 1) * word_depth)
        share++;
    return share;
}

int sbitmap_find_bit(sbitmap *sb, unsigned long shallow_depth, unsigned int index, unsigned int alloc_hint, bool wrap)
{
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        unsigned int depth = map_depth_with_shallow(sb, index, shallow_depth);
        int nr = depth ? sbitmap_find_bit_in_word(&sb->map[index], depth, alloc_hint, wrap) : -1;
        if (nr != -1)
            return nr + int(index << sb->shift);
        alloc_hint = 0;
        if (++index >= sb->map_nr)
            index = 0;
    }
    return -1;
}

unsigned int update_alloc_hint_before_get(sbitmap *sb, unsigned int depth)
{
    unsigned int hint = READ_ONCE(*this_cpu_hint(sb));
    if (unlikely(hint >= depth)) {
        hint = depth ? get_random_u32_below(depth) : 0;
        WRITE_ONCE(*this_cpu_hint(sb), hint);
    }
    return hint;
}

void update_alloc_hint_after_get(sbitmap *sb, unsigned int depth, unsigned int hint, int nr)
{
    if (nr == -1) {
        // A full map: a hint is no help.
        WRITE_ONCE(*this_cpu_hint(sb), 0u);
    } else if (unsigned(nr) == hint || unlikely(sb->round_robin)) {
        // The hint was used: the next search starts after it.
        hint = unsigned(nr) + 1;
        if (hint >= depth - 1)
            hint = 0;
        WRITE_ONCE(*this_cpu_hint(sb), hint);
    }
}

int sbitmap_get_from_hint(sbitmap *sb, unsigned long shallow_depth)
{
    if (WARN_ON_ONCE(!sb->alloc_hint))
        return -1;
    unsigned int depth = READ_ONCE(sb->depth);
    unsigned int hint = update_alloc_hint_before_get(sb, depth);
    unsigned int index = SB_NR_TO_INDEX(sb, hint);
    unsigned int in_word = sb->round_robin ? SB_NR_TO_BIT(sb, hint) : 0;
    int nr = sbitmap_find_bit(sb, shallow_depth, index, in_word, !sb->round_robin);
    update_alloc_hint_after_get(sb, depth, hint, nr);
    return nr;
}

unsigned int sbitmap_weight_of(const sbitmap *sb, bool set)
{
    unsigned int weight = 0;
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        const sbitmap_word *w = &sb->map[i];
        weight += hweight32(u32((set ? w->word : w->cleared) & low_bits(map_depth(sb, i))));
    }
    return weight;
}

unsigned int sbitmap_cleared(const sbitmap *sb) { return sbitmap_weight_of(sb, false); }

unsigned int sbq_calc_wake_batch(const sbitmap_queue *sbq, unsigned int depth)
{
    return clamp<unsigned>(min(depth, sbq->min_shallow_depth) / SBQ_WAIT_QUEUES, 1, SBQ_WAKE_BATCH);
}

void sbitmap_queue_update_wake_batch(sbitmap_queue *sbq, unsigned int depth)
{
    unsigned int wake_batch = sbq_calc_wake_batch(sbq, depth);
    if (sbq->wake_batch != wake_batch)
        WRITE_ONCE(sbq->wake_batch, wake_batch);
}

// A depth the word array can hold.
unsigned int sbitmap_cap_depth(const sbitmap *sb, unsigned int depth)
{
    if (depth > sb->alloc_depth) {
        WARN_ONCE(true, "sbitmap: depth %u beyond the %u bits the map was made for\n", depth, sb->alloc_depth);
        return sb->alloc_depth;
    }
    return depth;
}

void emit_byte(seq_file *m, unsigned int offset, u8 byte)
{
    if (!(offset & 0xf)) {
        if (offset)
            seq_putc(m, '\n');
        seq_printf(m, "%08x:", offset);
    }
    if (!(offset & 1))
        seq_putc(m, ' ');
    seq_printf(m, "%02x", byte);
}

unsigned int sbq_index_inc(unsigned int index) { return (index + 1) & (SBQ_WAIT_QUEUES - 1); }

void __sbitmap_queue_wake_up(sbitmap_queue *sbq, int nr)
{
    if (!atomic_read(&sbq->ws_active))
        return;
    unsigned int wake_index = unsigned(atomic_read(&sbq->wake_index));
    for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        sbq_wait_state *ws = &sbq->ws[wake_index];
        // The index moves before the queue is looked at: no queue must empty before the next
        // gets its turn.
        wake_index = sbq_index_inc(wake_index);
        if (waitqueue_active(&ws->wait)) {
            int woken = wake_up_nr(&ws->wait, nr);
            if (woken == nr)
                break;
            nr -= woken;
        }
    }
    if (int(wake_index) != atomic_read(&sbq->wake_index))
        atomic_set(&sbq->wake_index, int(wake_index));
}

} // namespace

int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node, bool round_robin,
                      bool alloc_hint)
{
    if (shift < 0)
        shift = int(sbitmap_calculate_shift(depth));
    if (shift > 5) // more than 32 bits per word
        return -EINVAL;
    unsigned int bits_per_word = 1u << shift;
    sb->shift = unsigned(shift);
    sb->depth = depth;
    sb->alloc_depth = depth;
    sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
    sb->round_robin = round_robin;
    sb->alloc_hint = nullptr;
    sb->map = nullptr;
    if (!depth)
        return 0;
    if (alloc_hint) {
        sb->alloc_hint = static_cast<unsigned int *>(__alloc_percpu_gfp(sizeof(unsigned int), alignof(unsigned int), flags));
        if (!sb->alloc_hint)
            return -ENOMEM;
        *sb->alloc_hint = round_robin ? 0 : get_random_u32_below(depth);
    }
    (void)node; // one memory node
    sb->map = static_cast<sbitmap_word *>(kvmalloc(sb->map_nr * sizeof(sbitmap_word), flags | __GFP_ZERO));
    if (!sb->map) {
        free_percpu(sb->alloc_hint);
        sb->alloc_hint = nullptr;
        return -ENOMEM;
    }
    for (unsigned int i = 0; i < sb->map_nr; i++)
        raw_spin_lock_init(&sb->map[i].swap_lock);
    return 0;
}

void sbitmap_free(sbitmap *sb)
{
    free_percpu(sb->alloc_hint);
    kvfree(sb->map);
    sb->alloc_hint = nullptr;
    sb->map = nullptr;
}

void sbitmap_resize(sbitmap *sb, unsigned int depth)
{
    depth = sbitmap_cap_depth(sb, depth);
    for (unsigned int i = 0; i < sb->map_nr; i++)
        sbitmap_deferred_clear(&sb->map[i], 0, 0, false);
    sb->depth = depth;
    sb->map_nr = DIV_ROUND_UP(depth, 1u << sb->shift);
}

int sbitmap_get(sbitmap *sb) { return sbitmap_get_from_hint(sb, ~0ul); }

int sbitmap_get_shallow(sbitmap *sb, unsigned long shallow_depth) { return sbitmap_get_from_hint(sb, shallow_depth); }

bool sbitmap_any_bit_set(const sbitmap *sb)
{
    for (unsigned int i = 0; i < sb->map_nr; i++)
        if (sb->map[i].word & ~sb->map[i].cleared)
            return true;
    return false;
}

unsigned int sbitmap_weight(const sbitmap *sb) { return sbitmap_weight_of(sb, true) - sbitmap_cleared(sb); }

void sbitmap_show(sbitmap *sb, seq_file *m)
{
    seq_printf(m, "depth=%u\n", sb->depth);
    seq_printf(m, "busy=%u\n", sbitmap_weight(sb));
    seq_printf(m, "cleared=%u\n", sbitmap_cleared(sb));
    seq_printf(m, "bits_per_word=%u\n", 1u << sb->shift);
    seq_printf(m, "map_nr=%u\n", sb->map_nr);
}

void sbitmap_bitmap_show(sbitmap *sb, seq_file *m)
{
    // The busy bits of every word as one little-endian stream, 8 to a byte.
    u8 byte = 0;
    unsigned int byte_bits = 0, offset = 0;
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        unsigned long word = READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared);
        unsigned int word_bits = map_depth(sb, i);
        while (word_bits) {
            unsigned int bits = min(8 - byte_bits, word_bits);
            byte = u8(byte | ((word & low_bits(bits)) << byte_bits));
            byte_bits += bits;
            if (byte_bits == 8) {
                emit_byte(m, offset++, byte);
                byte = 0;
                byte_bits = 0;
            }
            word >>= bits;
            word_bits -= bits;
        }
    }
    if (byte_bits)
        emit_byte(m, offset++, byte);
    if (offset)
        seq_putc(m, '\n');
}

int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin, gfp_t flags,
                            int node)
{
    int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);
    if (ret)
        return ret;
    sbq->min_shallow_depth = ~0u;
    sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
    atomic_set(&sbq->wake_index, 0);
    atomic_set(&sbq->ws_active, 0);
    atomic_set(&sbq->completion_cnt, 0);
    atomic_set(&sbq->wakeup_cnt, 0);
    sbq->ws = static_cast<sbq_wait_state *>(kzalloc(SBQ_WAIT_QUEUES * sizeof(sbq_wait_state), flags));
    if (!sbq->ws) {
        sbitmap_free(&sbq->sb);
        return -ENOMEM;
    }
    for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; i++)
        __init_waitqueue_head(&sbq->ws[i].wait, "&sbq->ws[i].wait", nullptr);
    return 0;
}

void sbitmap_queue_free(sbitmap_queue *sbq)
{
    kfree(sbq->ws);
    sbq->ws = nullptr;
    sbitmap_free(&sbq->sb);
}

void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth)
{
    depth = sbitmap_cap_depth(&sbq->sb, depth);
    sbitmap_queue_update_wake_batch(sbq, depth);
    sbitmap_resize(&sbq->sb, depth);
}

void sbitmap_queue_min_shallow_depth(sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
    sbq->min_shallow_depth = min_shallow_depth;
    sbitmap_queue_update_wake_batch(sbq, sbq->sb.depth);
}

void sbitmap_queue_recalculate_wake_batch(sbitmap_queue *sbq, unsigned int users)
{
    if (WARN_ON_ONCE(!users))
        return;
    unsigned int depth = (sbq->sb.depth + users - 1) / users;
    WRITE_ONCE(sbq->wake_batch, clamp<unsigned>(depth / SBQ_WAIT_QUEUES, 1, SBQ_WAKE_BATCH));
}

int sbitmap_queue_get_shallow(sbitmap_queue *sbq, unsigned int shallow_depth)
{
    WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
    return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

unsigned long __sbitmap_queue_get_batch(sbitmap_queue *sbq, int nr_tags, unsigned int *offset)
{
    sbitmap *sb = &sbq->sb;
    // A depth-0 queue has neither words nor hints.
    if (unlikely(sb->round_robin) || nr_tags <= 0 || !sb->alloc_hint)
        return 0;
    unsigned int depth = READ_ONCE(sb->depth);
    unsigned int hint = update_alloc_hint_before_get(sb, depth);
    unsigned int index = SB_NR_TO_INDEX(sb, hint);
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        sbitmap_word *map = &sb->map[index];
        unsigned int word_depth = map_depth(sb, index);
        sbitmap_deferred_clear(map, 0, 0, false);
        unsigned long val = READ_ONCE(map->word);
        if ((val & low_bits(word_depth)) != low_bits(word_depth)) {
            unsigned int nr = first_zero_from(val, word_depth, 0);
            if (nr + unsigned(nr_tags) <= word_depth) {
                // One compare-and-swap takes the run; the bits that were free in it are ours.
                unsigned long get_mask = low_bits(unsigned(nr_tags)) << nr;
                while (!try_cmpxchg(&map->word, &val, get_mask | val))
                    ;
                get_mask = (get_mask & ~val) >> nr;
                if (get_mask) {
                    *offset = nr + (index << sb->shift);
                    update_alloc_hint_after_get(sb, depth, hint, int(*offset) + nr_tags - 1);
                    return get_mask;
                }
            }
        }
        if (++index >= sb->map_nr)
            index = 0;
    }
    return 0;
}

void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
    // The bit is free once it is in cleared: the user of the tag is done with it first.
    smp_mb();
    sbitmap_deferred_clear_bit(&sbq->sb, nr);
    smp_mb();
    sbitmap_queue_wake_up(sbq, 1);
    (void)cpu; // one processor
    if (likely(!sbq->sb.round_robin && nr < sbq->sb.depth))
        WRITE_ONCE(*this_cpu_hint(&sbq->sb), nr);
}

void sbitmap_queue_clear_batch(sbitmap_queue *sbq, int offset, int *tags, int nr_tags)
{
    sbitmap *sb = &sbq->sb;
    if (nr_tags <= 0)
        return;
    // A batch bypasses the cleared masks: each word's tags are cleared in one operation.
    smp_mb();
    unsigned long *addr = nullptr, mask = 0;
    for (int i = 0; i < nr_tags; i++) {
        unsigned int tag = unsigned(tags[i] - offset);
        unsigned long *this_addr = &sb->map[SB_NR_TO_INDEX(sb, tag)].word;
        if (addr && addr != this_addr) {
            arch_fetch_andnot_u32(reinterpret_cast<volatile u32 *>(addr), u32(mask));
            mask = 0;
        }
        addr = this_addr;
        mask |= 1ul << SB_NR_TO_BIT(sb, tag);
    }
    if (mask)
        arch_fetch_andnot_u32(reinterpret_cast<volatile u32 *>(addr), u32(mask));
    smp_mb();
    sbitmap_queue_wake_up(sbq, nr_tags);
    unsigned int last = unsigned(tags[nr_tags - 1] - offset);
    if (likely(!sb->round_robin && last < sb->depth))
        WRITE_ONCE(*this_cpu_hint(sb), last);
}

void sbitmap_queue_wake_up(sbitmap_queue *sbq, int nr)
{
    unsigned int wake_batch = READ_ONCE(sbq->wake_batch);
    if (!atomic_read(&sbq->ws_active))
        return;
    atomic_add(nr, &sbq->completion_cnt);
    int wakeups = atomic_read(&sbq->wakeup_cnt);
    do {
        if (unsigned(atomic_read(&sbq->completion_cnt) - wakeups) < wake_batch)
            return;
    } while (!atomic_try_cmpxchg(&sbq->wakeup_cnt, &wakeups, wakeups + int(wake_batch)));
    __sbitmap_queue_wake_up(sbq, int(wake_batch));
}

// Every sleeper of every queue: waits are exclusive, so a plain wake-up would rouse only the
// first of each queue, and those behind it would sleep on while tags may be free.
void sbitmap_queue_wake_all(sbitmap_queue *sbq)
{
    smp_mb();
    unsigned int wake_index = unsigned(atomic_read(&sbq->wake_index));
    for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        sbq_wait_state *ws = &sbq->ws[wake_index];
        if (waitqueue_active(&ws->wait))
            wake_up_all(&ws->wait);
        wake_index = sbq_index_inc(wake_index);
    }
}

void sbitmap_queue_show(sbitmap_queue *sbq, seq_file *m)
{
    sbitmap_show(&sbq->sb, m);
    seq_puts(m, "alloc_hint={");
    bool first = true;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids && sbq->sb.alloc_hint; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        if (!first)
            seq_puts(m, ", ");
        first = false;
        seq_printf(m, "%u", *this_cpu_hint(&sbq->sb));
    }
    seq_puts(m, "}\n");
    seq_printf(m, "wake_batch=%u\n", sbq->wake_batch);
    seq_printf(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
    seq_printf(m, "ws_active=%d\n", atomic_read(&sbq->ws_active));
    seq_puts(m, "ws={\n");
    for (unsigned int i = 0; i < SBQ_WAIT_QUEUES; i++)
        seq_printf(m, "\t{.wait=%s},\n", waitqueue_active(&sbq->ws[i].wait) ? "active" : "inactive");
    seq_puts(m, "}\n");
    seq_printf(m, "round_robin=%d\n", int(sbq->sb.round_robin));
    seq_printf(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}

void sbitmap_prepare_to_wait(sbitmap_queue *sbq, sbq_wait_state *ws, sbq_wait *sbq_wait, int state)
{
    if (!sbq_wait->sbq) {
        atomic_inc(&sbq->ws_active);
        sbq_wait->sbq = sbq;
    }
    prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait(sbitmap_queue *sbq, sbq_wait_state *ws, sbq_wait *sbq_wait)
{
    finish_wait(&ws->wait, &sbq_wait->wait);
    if (sbq_wait->sbq) {
        atomic_dec(&sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}

void sbitmap_add_wait_queue(sbitmap_queue *sbq, sbq_wait_state *ws, sbq_wait *sbq_wait)
{
    if (!sbq_wait->sbq) {
        sbq_wait->sbq = sbq;
        atomic_inc(&sbq->ws_active);
        add_wait_queue(&ws->wait, &sbq_wait->wait);
    }
}

void sbitmap_del_wait_queue(sbq_wait *sbq_wait)
{
    list_del_init(&sbq_wait->wait.entry);
    if (sbq_wait->sbq) {
        atomic_dec(&sbq_wait->sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}

} // namespace vorel
