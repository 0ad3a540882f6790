// The kernel log's lock-free ring buffer: records of metadata (descriptors and infos) and a
// separate text data ring.  Any context writes without a lock or a wait; readers read by
// sequence number at their own pace and see gaps when records were overwritten.  Every shared
// field changes only by compare-and-swap; readers validate each copy by re-reading the state.
#pragma once

#include <vorel/atomic.h>
#include <vorel/printk.h>
#include <vorel/types.h>

namespace vorel {

// Record flags (the upper five bits of the flags/level byte).
constexpr u8 LOG_FORCE_CON = 1; // printed to the consoles regardless of level
constexpr u8 LOG_NEWLINE = 2;   // the text ended with a newline
constexpr u8 LOG_CONT = 8;    // a continuation fragment

struct printk_info {
    u64 seq;
    u64 ts_nsec;
    u16 text_len;
    u8 facility;
    u8 flags_level; // flags in the upper five bits, level in the lower three
    u32 caller_id;
    dev_printk_info dev_info;

    u8 flags() const { return flags_level >> 3; }
    u8 level() const { return flags_level & 7; }
    void set_flags(u8 f) { flags_level = static_cast<u8>((f << 3) | (flags_level & 7)); }
    void set_level(u8 l) { flags_level = static_cast<u8>((flags_level & ~7) | (l & 7)); }
};
static_assert(sizeof(printk_info) == 88);
static_assert(__builtin_offsetof(printk_info, caller_id) == 20);

struct prb_data_blk_lpos {
    unsigned long begin;
    unsigned long next;
};

struct prb_desc {
    atomic_long_t state_var;
    prb_data_blk_lpos text_blk_lpos;
};
static_assert(sizeof(prb_desc) == 12);

struct prb_data_ring {
    unsigned int size_bits;
    char *data;
    atomic_long_t head_lpos;
    atomic_long_t tail_lpos;
};
static_assert(sizeof(prb_data_ring) == 16);

struct prb_desc_ring {
    unsigned int count_bits;
    prb_desc *descs;
    printk_info *infos;
    atomic_long_t head_id;
    atomic_long_t tail_id;
    atomic_long_t last_final_seq;
};
static_assert(sizeof(prb_desc_ring) == 24);

struct printk_ringbuffer {
    prb_desc_ring desc_ring;
    prb_data_ring text_data_ring;
    atomic_long_t fail;
};
static_assert(sizeof(printk_ringbuffer) == 44);

// A writer's handle on one reserved record.
struct prb_reserved_entry {
    printk_ringbuffer *rb;
    unsigned long irqflags;
    unsigned long id;
    unsigned int text_space;
};

// A record as a writer fills it or a reader receives it: text_buf_size is the requested text
// size for writers and the buffer's capacity for readers.
struct prb_record {
    printk_info *info;
    char *text_buf;
    unsigned int text_buf_size;
};

// Descriptor states (bits 31-30 of state_var) and the id field (bits 29-0).
enum desc_state : int { desc_miss = -1, desc_reserved = 0, desc_committed = 1, desc_finalized = 2, desc_reusable = 3 };
constexpr unsigned DESC_FLAGS_SHIFT = 30;
constexpr unsigned long DESC_ID_MASK = (1UL << DESC_FLAGS_SHIFT) - 1;
constexpr unsigned long DESC_ID(unsigned long sv) { return sv & DESC_ID_MASK; }
constexpr unsigned long DESC_SV(unsigned long id, desc_state state)
{
    return (static_cast<unsigned long>(state) << DESC_FLAGS_SHIFT) | DESC_ID(id);
}
// lpos values of descriptors without a data block.
constexpr unsigned long FAILED_LPOS = 1;     // the data was never stored, or was lost
constexpr unsigned long EMPTY_LINE_LPOS = 3; // empty text

void prb_init(printk_ringbuffer *rb, char *text_buf, unsigned int text_buf_size_bits, prb_desc *descs,
              unsigned int desc_count_bits, printk_info *infos);

bool prb_reserve(prb_reserved_entry *e, printk_ringbuffer *rb, prb_record *r);
bool prb_reserve_in_last(prb_reserved_entry *e, printk_ringbuffer *rb, prb_record *r, u32 caller_id,
                         unsigned int max_size);
void prb_commit(prb_reserved_entry *e);
void prb_final_commit(prb_reserved_entry *e);
inline unsigned int prb_record_text_space(const prb_reserved_entry *e) { return e->text_space; }

bool prb_read_valid(printk_ringbuffer *rb, u64 seq, prb_record *r);
bool prb_read_valid_info(printk_ringbuffer *rb, u64 seq, printk_info *info, unsigned int *line_count);
u64 prb_first_seq(printk_ringbuffer *rb);
u64 prb_first_valid_seq(printk_ringbuffer *rb);
u64 prb_next_seq(printk_ringbuffer *rb);
u64 prb_next_reserve_seq(printk_ringbuffer *rb);

// Readers fill a record with their own buffers.
inline void prb_rec_init_rd(prb_record *r, printk_info *info, char *text_buf, unsigned int text_buf_size)
{
    r->info = info;
    r->text_buf = text_buf;
    r->text_buf_size = text_buf_size;
}
// Writers ask for text_buf_size bytes of text.
inline void prb_rec_init_wr(prb_record *r, unsigned int text_buf_size)
{
    r->info = nullptr;
    r->text_buf = nullptr;
    r->text_buf_size = text_buf_size;
}

// Rebuilds a full sequence number from its low 32 bits and a nearby 64-bit reference.
inline u64 prb_expand_seq(u64 ref, unsigned long low)
{
    return ref - static_cast<u64>(static_cast<s64>(static_cast<s32>(static_cast<u32>(ref) - static_cast<u32>(low))));
}

// The geometry of the built-in instance: a 64 KiB data area and 2,048 descriptors.
constexpr unsigned PRB_STATIC_SIZE_BITS = 16;
constexpr unsigned PRB_STATIC_COUNT_BITS = PRB_STATIC_SIZE_BITS - 5;

extern printk_ringbuffer printk_rb_static;
extern printk_ringbuffer *prb;

} // namespace vorel
