// The per-CPU allocator's chunk records, shared with its tests.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

struct page;

constexpr int PCPU_BLOCK_BITS = 1024; // 4-byte units per 4096-byte page
constexpr int PCPU_UNIT_PAGES = 8;
constexpr int PCPU_UNIT_BITS = PCPU_UNIT_PAGES * PCPU_BLOCK_BITS;
constexpr int PCPU_NR_SLOTS = 17;
constexpr int PCPU_SLOT_SIDELINED = 14;
constexpr int PCPU_SLOT_FREE = 15;
constexpr int PCPU_SLOT_TO_DEPOPULATE = 16;

// Free-run hints of a page or a whole chunk, in 4-byte units.
struct pcpu_hint {
    int scan_run;       // a free run seen before best_run, or 0
    int scan_run_start;
    int best_run;       // the largest free run
    int best_run_start;
    int head_free;      // free run touching the start
    int tail_free;      // free run touching the end
    int first_free_bit;
    int span_bits;
};

struct pcpu_chunk {
    list_head list;
    int bytes_free;
    pcpu_hint chunk_hint;
    unsigned long *boundary_map; // one bit per unit plus one
    char *base_addr;
    unsigned long *alloc_bits;
    pcpu_hint *page_hints;
    page *first_page;
    bool permanent;
    bool isolated;
    int head_skip;
    int tail_skip;
    int nr_pages;
    int pages_populated;
    int pages_empty;
    unsigned long populated_map[1];
};

// The chunk an allocator address belongs to.
pcpu_chunk *pcpu_chunk_of(void *addr);
// The slot list that holds a chunk (-1 when it is in none), and the slot its hints call for.
int pcpu_chunk_listed_slot(const pcpu_chunk *chunk);
int pcpu_chunk_slot(const pcpu_chunk *chunk);
int pcpu_empty_page_count();
bool pcpu_atomic_alloc_failed();
// The balance work, run on the system workqueue: frees surplus empty chunks, reclaims and refills
// the empty-page reserve.
void pcpu_balance_workfn(work_item *work);
extern work_item pcpu_balance_work;

} // namespace vorel
