// Scalable bitmaps: a bitmap of tags split into short words, so that allocators on different
// processors touch different words, each starting its search at its processor's hint.  A
// freed bit may be recorded in its word's `cleared` mask instead and folded back into the word
// only when a search of that word fails, so freeing does not contend with allocating.
//
// A bitmap queue adds what a tag allocator needs when every tag is busy: eight wait queues
// used in rotation, and a wake-up batch, so that freed tags wake sleepers in groups.
#pragma once

#include <vorel/atomic.h>
#include <vorel/bitops.h>
#include <vorel/gfp.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/wait.h>

namespace vorel {

struct seq_file;

struct sbitmap_word {
    unsigned long word;    // set: allocated
    unsigned long cleared; // freed but not yet removed from word
    raw_spinlock_t swap_lock;
};

struct sbitmap {
    unsigned int depth;     // usable bits
    unsigned int shift;     // log2 of the bits per word
    unsigned int map_nr;    // words in use
    bool round_robin;       // allocate strictly in rotation
    sbitmap_word *map;
    unsigned int *alloc_hint; // per processor: where its search starts (NULL: none)
    unsigned int alloc_depth; // the depth the word array was made for: resizes stay within it
};

constexpr unsigned SBQ_WAIT_QUEUES = 8;
constexpr unsigned SBQ_WAKE_BATCH = 8;

struct sbq_wait_state {
    wait_queue_head wait;
};

struct sbitmap_queue {
    sbitmap sb;
    unsigned int wake_batch; // freed tags for one wake-up round
    atomic_t wake_index;     // the wait queue to try first
    sbq_wait_state *ws;      // SBQ_WAIT_QUEUES of them
    atomic_t ws_active;      // registered waiters
    unsigned int min_shallow_depth;
    atomic_t completion_cnt; // tags freed while waiters exist
    atomic_t wakeup_cnt;     // tags accounted for by wake-up rounds
};

struct sbq_wait {
    sbitmap_queue *sbq; // the queue it is registered with, or NULL
    wait_queue_entry wait;
};

#define DEFINE_SBQ_WAIT(name)                                                                      \
    ::vorel::sbq_wait name = {                                                                     \
        .sbq = nullptr,                                                                            \
        .wait = {0, current, ::vorel::autoremove_wake_function, LIST_HEAD_INIT((name).wait.entry)}, \
    }

// 0, -EINVAL (words of more than 32 bits), -ENOMEM.  A negative shift asks for the default.
int sbitmap_init_node(sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node, bool round_robin,
                      bool alloc_hint);
void sbitmap_free(sbitmap *sb);
// A new depth, at most the one the bitmap was made with (larger ones are capped, with a
// warning printed once).
void sbitmap_resize(sbitmap *sb, unsigned int depth);
// A free bit, set: its number, or -1 when none is free.
int sbitmap_get(sbitmap *sb);
// The same among the first shallow_depth bits' share of each word.
int sbitmap_get_shallow(sbitmap *sb, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const sbitmap *sb);
unsigned int sbitmap_weight(const sbitmap *sb);
void sbitmap_show(sbitmap *sb, seq_file *m);
void sbitmap_bitmap_show(sbitmap *sb, seq_file *m);

inline unsigned int SB_NR_TO_INDEX(const sbitmap *sb, unsigned int bitnr) { return bitnr >> sb->shift; }
inline unsigned int SB_NR_TO_BIT(const sbitmap *sb, unsigned int bitnr) { return bitnr & ((1u << sb->shift) - 1); }
inline void sbitmap_set_bit(sbitmap *sb, unsigned int bitnr)
{
    set_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].word);
}
inline void sbitmap_clear_bit(sbitmap *sb, unsigned int bitnr)
{
    clear_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].word);
}
// Frees a bit through its word's cleared mask.
inline void sbitmap_deferred_clear_bit(sbitmap *sb, unsigned int bitnr)
{
    set_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].cleared);
}
inline bool sbitmap_test_bit(sbitmap *sb, unsigned int bitnr)
{
    return test_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].word);
}

int sbitmap_queue_init_node(sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin, gfp_t flags,
                            int node);
void sbitmap_queue_free(sbitmap_queue *sbq);
void sbitmap_queue_resize(sbitmap_queue *sbq, unsigned int depth);
void sbitmap_queue_min_shallow_depth(sbitmap_queue *sbq, unsigned int min_shallow_depth);
void sbitmap_queue_recalculate_wake_batch(sbitmap_queue *sbq, unsigned int users);
inline int __sbitmap_queue_get(sbitmap_queue *sbq) { return sbitmap_get(&sbq->sb); }
int sbitmap_queue_get_shallow(sbitmap_queue *sbq, unsigned int shallow_depth);
// Up to nr_tags tags from one word in one step: the mask of those taken (bit i = tag *offset
// + i), or 0.
unsigned long __sbitmap_queue_get_batch(sbitmap_queue *sbq, int nr_tags, unsigned int *offset);
// Frees one tag (through the cleared mask), or a batch (directly), and wakes waiters.
void sbitmap_queue_clear(sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_clear_batch(sbitmap_queue *sbq, int offset, int *tags, int nr_tags);
void sbitmap_queue_wake_up(sbitmap_queue *sbq, int nr);
void sbitmap_queue_wake_all(sbitmap_queue *sbq);
void sbitmap_queue_show(sbitmap_queue *sbq, seq_file *m);

// The wait queue to sleep on next: the one *wait_index names, which then moves on.
inline sbq_wait_state *sbq_wait_ptr(sbitmap_queue *sbq, atomic_t *wait_index)
{
    int old = atomic_read(wait_index);
    atomic_cmpxchg(wait_index, old, int((unsigned(old) + 1) % SBQ_WAIT_QUEUES));
    return &sbq->ws[old];
}
void sbitmap_prepare_to_wait(sbitmap_queue *sbq, sbq_wait_state *ws, sbq_wait *sbq_wait, int state);
void sbitmap_finish_wait(sbitmap_queue *sbq, sbq_wait_state *ws, sbq_wait *sbq_wait);
void sbitmap_add_wait_queue(sbitmap_queue *sbq, sbq_wait_state *ws, sbq_wait *sbq_wait);
void sbitmap_del_wait_queue(sbq_wait *sbq_wait);

} // namespace vorel
