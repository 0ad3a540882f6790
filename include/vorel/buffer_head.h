// Buffer heads: the block-sized pieces of a page-cache folio that a block device reads and
// writes (fs/buffer.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct folio;
struct block_device;

struct buffer_head {
    unsigned long b_state;     // bit 0 up to date, bit 2 locked, bit 16 migrating
    buffer_head *b_this_page;  // the ring of the folio's buffers
    folio *b_folio;
    u64 b_blocknr;
    size_t b_size;
    char *b_data;
    block_device *b_bdev;
    void (*b_end_io)(buffer_head *bh, int uptodate);
    void *b_private;
    list_head b_assoc_buffers;
    void *b_assoc_map;
    atomic_t b_count;
};

// The most buffer heads the system keeps: a tenth of the lowmem pages, in heads.
extern int max_buffer_heads;

void buffer_init();
// The teardown of a processor's buffer-head state (hotplug state "fs/buffer:dead"); 0.
int buffer_exit_cpu_dead(unsigned int cpu);

// Detaches and frees the locked folio's buffers: false while one is referenced, dirty or
// locked, or the folio is under writeback; a folio without buffers warns and gives true.
bool try_to_free_buffers(folio *folio);

// Buffer state bits.
constexpr unsigned bh_uptodate = 0;
constexpr unsigned bh_dirty = 1;
constexpr unsigned bh_lock = 2;

} // namespace vorel
