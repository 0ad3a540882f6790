// The per-CPU allocator, kernel-memory flavour with one CPU: every chunk is 8 physically
// contiguous, always-populated pages; areas are tracked at 4-byte granularity by an allocation
// bitmap and a boundary bitmap (a bit at the first unit of each area and just after its end).
// The first chunk comes from boot memory and is never released.
#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/list.h>
#include <vorel/percpu.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/workqueue.h>

#include <asm/page.h>

#include "percpu_internal.h"
#include "slab_deps.h"

namespace vorel {

namespace {

constexpr unsigned int UNIT_BYTES = 32768;
constexpr int UNIT_PAGES = PCPU_UNIT_PAGES;
constexpr int UNIT_BITS = PCPU_UNIT_BITS;
constexpr int BLOCK_BITS = PCPU_BLOCK_BITS;
constexpr unsigned int CHUNK_ORDER = 3;
constexpr int WARN_BUDGET = 10;
constexpr int EMPTY_POP_PAGES_LOW = 2;
constexpr int EMPTY_POP_PAGES_HIGH = 4;
constexpr int BITS_PER_WORD = 8 * sizeof(unsigned long);
constexpr size_t MAP_BYTES = (UNIT_BITS / BITS_PER_WORD) * sizeof(unsigned long);
constexpr size_t BOUNDARY_BYTES = (UNIT_BITS / BITS_PER_WORD + 1) * sizeof(unsigned long);
constexpr size_t HINT_BYTES = UNIT_PAGES * sizeof(pcpu_hint);

// Chunks are listed by the size of their largest free run: slot = significant bits of the run in
// bytes less 3 (at least 1), 0 for chunks without 4 free bytes; then the sidelined, free and
// to-depopulate slots.
constexpr int SLOT_UNIT = 13; // the slot of a 32768-byte run
constexpr int SLOT_SIDELINED = PCPU_SLOT_SIDELINED;
constexpr int SLOT_FREE = PCPU_SLOT_FREE;
constexpr int SLOT_TO_DEPOPULATE = PCPU_SLOT_TO_DEPOPULATE;
constexpr int NR_SLOTS = PCPU_NR_SLOTS;
static_assert(SLOT_FREE == SLOT_UNIT + 2 && NR_SLOTS == SLOT_UNIT + 4);

struct pcpu_state {
    list_head slots[NR_SLOTS];
    pcpu_chunk *chunk0;
    char *base;
    int empty_pages;
    int populated_pages;
    bool atomic_failed;
    bool async_ok;
    int warn_budget;
    bool warned_double_free;
};

constinit pcpu_state pcpu = {{}, nullptr, nullptr, 0, 0, false, false, WARN_BUDGET, false};
DEFINE_SPINLOCK(pcpu_lock);

int next_zero(const unsigned long *map, int end, int from) { return int(find_next_zero_bit(map, unsigned(end), unsigned(from))); }
int next_set(const unsigned long *map, int end, int from) { return int(find_next_bit(map, unsigned(end), unsigned(from))); }
int low_bits(int x) { return x ? __builtin_ctz(unsigned(x)) : 32; }
int block_of(int bit) { return bit / BLOCK_BITS; }

int size_to_slot(unsigned int bytes)
{
    if (bytes == UNIT_BYTES)
        return SLOT_FREE;
    return max(fls(bytes) - 3, 1);
}

void init_hint(pcpu_hint *h, int span)
{
    *h = {0, 0, span, 0, span, span, 0, span};
}

void set_full(pcpu_hint *h)
{
    *h = {0, 0, 0, 0, 0, 0, h->span_bits, h->span_bits};
}

// Folds the free run [start, end) of a block (or of the whole chunk) into its hints.
void pcpu_block_update(pcpu_hint *h, int start, int end)
{
    int contig = end - start;
    h->first_free_bit = min(h->first_free_bit, start);
    if (!start)
        h->head_free = contig;
    if (end == h->span_bits)
        h->tail_free = contig;
    if (contig > h->best_run) {
        if (start > h->best_run_start) {
            if (h->best_run >= h->scan_run) {
                h->scan_run = h->best_run;
                h->scan_run_start = h->best_run_start;
            } else if (start < h->scan_run_start) {
                h->scan_run = 0;
            }
        } else {
            h->scan_run = 0;
        }
        h->best_run = contig;
        h->best_run_start = start;
    } else if (contig == h->best_run) {
        if (start == h->best_run_start)
            return; // the best run itself
        if (h->best_run_start && (!start || low_bits(start) > low_bits(h->best_run_start))) {
            if (start < h->scan_run_start && h->best_run > h->scan_run)
                h->scan_run = 0;
            h->best_run_start = start;
        } else if (start > h->scan_run_start || h->best_run > h->scan_run) {
            h->scan_run = contig;
            h->scan_run_start = start;
        }
    } else if (start < h->best_run_start &&
               (contig > h->scan_run || (contig == h->scan_run && start > h->scan_run_start))) {
        h->scan_run = contig;
        h->scan_run_start = start;
    }
}

// Free units touching either end of [from, to) in the allocation bitmap.
int zeros_from(const unsigned long *map, int from, int to) { return next_set(map, to, from) - from; }
// The backward scan starts at the word holding from, so that it stops there.
int zeros_before(const unsigned long *map, int from, int to)
{
    int base = from - from % BITS_PER_WORD;
    int last = base + int(find_last_bit(map + base / BITS_PER_WORD, unsigned(to - base)));
    return last >= from && last < to ? to - 1 - last : to - from;
}

// Rescans one block's hints from its bitmap, from its first free unit.  Starting after the scan
// run instead would be cheaper but unsound: once an allocation drops a scan run, a later free can
// install a smaller one with a larger run before it, which such a rescan would never see.
void pcpu_block_refresh_hint(pcpu_chunk *chunk, int index)
{
    pcpu_hint *h = &chunk->page_hints[index];
    int base = index * BLOCK_BITS, pos = h->first_free_bit;
    h->best_run = 0;
    h->best_run_start = 0;
    h->scan_run = 0;
    h->head_free = zeros_from(chunk->alloc_bits, base, base + BLOCK_BITS);
    h->tail_free = zeros_before(chunk->alloc_bits, base, base + BLOCK_BITS);
    while (pos < BLOCK_BITS) {
        int s = next_zero(chunk->alloc_bits, base + BLOCK_BITS, base + pos);
        if (s >= base + BLOCK_BITS)
            break;
        int e = next_set(chunk->alloc_bits, base + BLOCK_BITS, s);
        pcpu_block_update(h, s - base, e - base);
        pos = e - base;
    }
}

// Rescans the chunk's hints from the block hints: a block's tail run joins the head runs of the
// blocks after it while those are entirely free; inside a block its best run is reported.  A
// partial scan promotes the scan run and starts after it; allocations ask for a full scan for the
// reason given at pcpu_block_refresh_hint.
void pcpu_chunk_refresh_hint(pcpu_chunk *chunk, bool full_scan)
{
    pcpu_hint *h = &chunk->chunk_hint;
    int pos;
    if (full_scan || !h->scan_run) {
        h->best_run = 0;
        h->best_run_start = 0;
        pos = h->first_free_bit;
    } else {
        h->best_run = h->scan_run;
        h->best_run_start = h->scan_run_start;
        pos = h->scan_run_start + h->scan_run;
    }
    h->scan_run = 0;
    int head = 0, tail = 0, i;
    for (i = 0; i < chunk->nr_pages && chunk->page_hints[i].head_free == BLOCK_BITS; i++)
        head += BLOCK_BITS;
    if (i < chunk->nr_pages)
        head += chunk->page_hints[i].head_free;
    for (i = chunk->nr_pages - 1; i >= 0 && chunk->page_hints[i].tail_free == BLOCK_BITS; i--)
        tail += BLOCK_BITS;
    if (i >= 0)
        tail += chunk->page_hints[i].tail_free;
    h->head_free = head;
    h->tail_free = tail;

    int carry = -1; // start of a run reaching into the current block
    int first = block_of(pos);
    if (first < chunk->nr_pages) {
        // The block holding the start position is walked unit by unit: its hints describe
        // runs before the position too.
        int end = (first + 1) * BLOCK_BITS;
        for (int b = pos; b < end;) {
            int rs = next_zero(chunk->alloc_bits, end, b);
            if (rs >= end)
                break;
            int re = next_set(chunk->alloc_bits, end, rs);
            if (re == end)
                carry = rs;
            else
                pcpu_block_update(h, rs, re);
            b = re;
        }
    }
    for (i = first + 1; i < chunk->nr_pages; i++) {
        const pcpu_hint *b = &chunk->page_hints[i];
        int base = i * BLOCK_BITS;
        bool joined_head = false;
        if (carry >= 0) {
            if (b->head_free == BLOCK_BITS)
                continue;
            pcpu_block_update(h, carry, base + b->head_free);
            carry = -1;
            joined_head = true;
        }
        if (b->best_run && b->best_run_start + b->best_run < BLOCK_BITS && !(joined_head && !b->best_run_start))
            pcpu_block_update(h, base + b->best_run_start, base + b->best_run_start + b->best_run);
        if (b->tail_free)
            carry = base + BLOCK_BITS - b->tail_free;
    }
    if (carry >= 0)
        pcpu_block_update(h, carry, UNIT_BITS);
}

int chunk_slot(const pcpu_chunk *chunk)
{
    if (chunk->bytes_free < int(PCPU_MIN_ALLOC_SIZE) || !chunk->chunk_hint.best_run)
        return 0;
    return size_to_slot(unsigned(chunk->chunk_hint.best_run) * PCPU_MIN_ALLOC_SIZE);
}

int listed_slot(const pcpu_chunk *chunk)
{
    for (int s = 0; s < NR_SLOTS; s++)
        for (pcpu_chunk *c : list_entries(&pcpu.slots[s], &pcpu_chunk::list))
            if (c == chunk)
                return s;
    return -1;
}

// Moves a chunk to the slot of its largest free run: towards a lower slot to the list's tail,
// towards a higher one to its head.  Isolated chunks stay where they are.
void pcpu_chunk_relocate(pcpu_chunk *chunk, int oslot)
{
    int nslot = chunk_slot(chunk);
    if (chunk->isolated || nslot == oslot)
        return;
    if (nslot < oslot)
        list_move_tail(&chunk->list, &pcpu.slots[nslot]);
    else
        list_move(&chunk->list, &pcpu.slots[nslot]);
}

void chunk_insert(pcpu_chunk *chunk) { list_add(&chunk->list, &pcpu.slots[chunk_slot(chunk)]); }

void pcpu_update_empty_pages(pcpu_chunk *chunk, int nr)
{
    chunk->pages_empty += nr;
    if (!chunk->isolated)
        pcpu.empty_pages += nr;
}

void pcpu_chunk_populated(pcpu_chunk *chunk, int first, int end)
{
    int nr = end - first;
    bitmap_set(chunk->populated_map, unsigned(first), unsigned(nr));
    chunk->pages_populated += nr;
    pcpu.populated_pages += nr;
    pcpu_update_empty_pages(chunk, nr);
}

void pcpu_chunk_depopulated(pcpu_chunk *chunk, int first, int end)
{
    int nr = end - first;
    bitmap_clear(chunk->populated_map, unsigned(first), unsigned(nr));
    chunk->pages_populated -= nr;
    pcpu.populated_pages -= nr;
    pcpu_update_empty_pages(chunk, -nr);
}

bool pages_populated(const pcpu_chunk *chunk, int bit, int bits)
{
    int end = block_of(bit + bits - 1) + 1;
    return next_zero(chunk->populated_map, end, block_of(bit)) == end;
}

// The first start the block hints allow for an aligned run of bits units at or after pos, or
// -1.  A run that continues from the previous block grows by the next block's head run; a block
// whose best run holds the request supplies it; else the block's aligned tail run starts a run.
int pcpu_find_block_fit(pcpu_chunk *chunk, int bits, int align, bool populated_only)
{
    const pcpu_hint *ch = &chunk->chunk_hint;
    if (ALIGN(ch->best_run_start, align) - ch->best_run_start + bits > ch->best_run)
        return -1;
    int pos = ch->first_free_bit;
    if (ch->scan_run && ch->scan_run_start < ch->best_run_start && bits > ch->scan_run)
        pos = ch->scan_run_start + ch->scan_run;
    int run_start = -1;
    for (int i = block_of(pos); i < chunk->nr_pages; i++) {
        const pcpu_hint *b = &chunk->page_hints[i];
        int base = i * BLOCK_BITS, from = max(pos - base, 0);
        if (run_start >= 0) {
            if (base + b->head_free - run_start >= bits) {
                if (!populated_only || pages_populated(chunk, run_start, bits))
                    return run_start;
                run_start = -1;
            } else if (b->head_free == BLOCK_BITS) {
                continue;
            } else {
                run_start = -1;
            }
        }
        if (b->best_run && b->best_run_start >= from) {
            int cands[2] = {b->best_run_start, b->scan_run ? b->scan_run_start : -1};
            int runs[2] = {b->best_run, b->scan_run};
            int found = -1;
            for (int k = 0; k < 2; k++) {
                if (cands[k] < from)
                    continue;
                int s = ALIGN(base + cands[k], align);
                if (s + bits <= base + cands[k] + runs[k] && (found < 0 || s < found))
                    found = s;
            }
            if (found >= 0 && (!populated_only || pages_populated(chunk, found, bits)))
                return found;
        }
        if (b->tail_free) {
            int s = ALIGN(max(base + BLOCK_BITS - b->tail_free, pos), align);
            if (s < base + BLOCK_BITS) {
                run_start = s;
                if (base + BLOCK_BITS - s >= bits) {
                    if (!populated_only || pages_populated(chunk, s, bits))
                        return s;
                    run_start = -1;
                }
            }
        }
    }
    return -1;
}

// Hints after [start, end) became allocated.
void pcpu_block_update_hint_alloc(pcpu_chunk *chunk, int start, int end)
{
    int nr_empty = 0;
    for (int i = block_of(start); i <= block_of(end - 1); i++) {
        pcpu_hint *b = &chunk->page_hints[i];
        int base = i * BLOCK_BITS;
        int s = max(start, base) - base, e = min(end, base + BLOCK_BITS) - base;
        if (b->best_run == BLOCK_BITS)
            nr_empty++;
        if (!s && e == BLOCK_BITS) {
            set_full(b);
            continue;
        }
        bool overlaps_best = s < b->best_run_start + b->best_run && e > b->best_run_start;
        if (b->scan_run && s < b->scan_run_start + b->scan_run && e > b->scan_run_start)
            b->scan_run = 0;
        if (s <= b->first_free_bit && b->first_free_bit < e)
            b->first_free_bit = next_zero(chunk->alloc_bits, base + BLOCK_BITS, base + e) - base;
        b->head_free = min(b->head_free, s);
        if (e > BLOCK_BITS - b->tail_free)
            b->tail_free = BLOCK_BITS - e;
        if (overlaps_best)
            pcpu_block_refresh_hint(chunk, i);
    }
    if (nr_empty)
        pcpu_update_empty_pages(chunk, -nr_empty);

    pcpu_hint *h = &chunk->chunk_hint;
    if (h->scan_run && start < h->scan_run_start + h->scan_run && end > h->scan_run_start)
        h->scan_run = 0;
    if (start < h->best_run_start + h->best_run && end > h->best_run_start)
        pcpu_chunk_refresh_hint(chunk, true);
    else {
        h->head_free = min(h->head_free, start);
        if (end > UNIT_BITS - h->tail_free)
            h->tail_free = UNIT_BITS - end;
    }
}

// Hints after [start, end) became free: the freed run merges with the free runs around it.
void pcpu_block_update_hint_free(pcpu_chunk *chunk, int start, int end)
{
    int s = start, e = end;
    if (s % BLOCK_BITS)
        s -= zeros_before(chunk->alloc_bits, s - s % BLOCK_BITS, s);
    if (!(s % BLOCK_BITS) && s)
        s -= chunk->page_hints[block_of(s) - 1].tail_free;
    if (e % BLOCK_BITS)
        e += zeros_from(chunk->alloc_bits, e, e - e % BLOCK_BITS + BLOCK_BITS);
    if (!(e % BLOCK_BITS) && e < UNIT_BITS)
        e += chunk->page_hints[block_of(e)].head_free;

    int nr_empty = 0;
    for (int i = block_of(s); i <= block_of(e - 1); i++) {
        pcpu_hint *b = &chunk->page_hints[i];
        int base = i * BLOCK_BITS;
        int bs = max(s, base) - base, be = min(e, base + BLOCK_BITS) - base;
        if (!bs && be == BLOCK_BITS) {
            if (b->best_run != BLOCK_BITS)
                nr_empty++;
            init_hint(b, BLOCK_BITS);
        } else {
            pcpu_block_update(b, bs, be);
        }
    }
    if (nr_empty)
        pcpu_update_empty_pages(chunk, nr_empty);
    if (block_of(s) == block_of(e - 1))
        pcpu_block_update(&chunk->chunk_hint, s, e);
    else
        pcpu_chunk_refresh_hint(chunk, true);
}

// Allocates bits units at the first aligned free run from start (searching at most one block
// past the request), or returns -1.  The largest run skipped on the way refreshes its block's
// scan hint.
int pcpu_alloc_area(pcpu_chunk *chunk, int bits, int align, int start)
{
    int limit = min(start + bits + BLOCK_BITS, UNIT_BITS);
    int best_skip = 0, best_skip_start = 0, found = -1;
    for (int pos = start; pos < limit;) {
        int s = next_zero(chunk->alloc_bits, limit, pos);
        if (s >= limit)
            break;
        // The run's end is looked for only as far as the request would reach: a run that holds
        // the request needs no end, and one that does not ends before that.
        int a = ALIGN(s, align);
        int e = next_set(chunk->alloc_bits, min(a + bits, UNIT_BITS), s);
        if (a + bits <= e) {
            found = a;
            break;
        }
        // Only whole runs are worth a scan hint; the search may start inside one.
        bool whole = s == 0 || test_bit(unsigned(s - 1), chunk->alloc_bits);
        if (whole && (e - s > best_skip || (e - s == best_skip && low_bits(s) > low_bits(best_skip_start)))) {
            best_skip = e - s;
            best_skip_start = s;
        }
        pos = e;
    }
    if (found < 0)
        return -1;
    if (best_skip && block_of(best_skip_start) == block_of(best_skip_start + best_skip - 1)) {
        int i = block_of(best_skip_start), base = i * BLOCK_BITS;
        pcpu_block_update(&chunk->page_hints[i], best_skip_start - base, best_skip_start + best_skip - base);
    }
    int oslot = chunk_slot(chunk);
    bitmap_set(chunk->alloc_bits, unsigned(found), unsigned(bits));
    bitmap_set(chunk->boundary_map, unsigned(found), 1);
    bitmap_clear(chunk->boundary_map, unsigned(found + 1), unsigned(bits - 1));
    bitmap_set(chunk->boundary_map, unsigned(found + bits), 1);
    chunk->bytes_free -= bits * int(PCPU_MIN_ALLOC_SIZE);
    if (found == chunk->chunk_hint.first_free_bit)
        chunk->chunk_hint.first_free_bit = next_zero(chunk->alloc_bits, UNIT_BITS, found + bits);
    pcpu_block_update_hint_alloc(chunk, found, found + bits);
    pcpu_chunk_relocate(chunk, oslot);
    return found * int(PCPU_MIN_ALLOC_SIZE);
}

void pcpu_free_area(pcpu_chunk *chunk, int start)
{
    int oslot = chunk_slot(chunk);
    int end = next_set(chunk->boundary_map, UNIT_BITS + 1, start + 1);
    bitmap_clear(chunk->alloc_bits, unsigned(start), unsigned(end - start));
    chunk->bytes_free += (end - start) * int(PCPU_MIN_ALLOC_SIZE);
    chunk->chunk_hint.first_free_bit = min(chunk->chunk_hint.first_free_bit, start);
    pcpu_block_update_hint_free(chunk, start, end);
    pcpu_chunk_relocate(chunk, oslot);
}

// Sets up the maps and hints of an entirely free chunk; records carry the populated bitmap.
void init_chunk(pcpu_chunk *chunk, void *maps)
{
    chunk->alloc_bits = static_cast<unsigned long *>(maps);
    chunk->boundary_map = reinterpret_cast<unsigned long *>(static_cast<char *>(maps) + MAP_BYTES);
    chunk->page_hints = reinterpret_cast<pcpu_hint *>(static_cast<char *>(maps) + MAP_BYTES + BOUNDARY_BYTES);
    memset(maps, 0, MAP_BYTES + BOUNDARY_BYTES);
    INIT_LIST_HEAD(&chunk->list);
    chunk->nr_pages = UNIT_PAGES;
    chunk->bytes_free = int(UNIT_BYTES);
    init_hint(&chunk->chunk_hint, UNIT_BITS);
    for (int i = 0; i < UNIT_PAGES; i++)
        init_hint(&chunk->page_hints[i], BLOCK_BITS);
}

constexpr size_t CHUNK_MAPS = MAP_BYTES + BOUNDARY_BYTES + HINT_BYTES;

// The chunk-of-a-page link lives in the page descriptor's private word.
void set_page_chunk(page *p, pcpu_chunk *chunk) { reinterpret_cast<u32 *>(p)[5] = u32(uintptr_t(chunk)); }
pcpu_chunk *page_chunk(page *p) { return reinterpret_cast<pcpu_chunk *>(uintptr_t(reinterpret_cast<u32 *>(p)[5])); }

// Chunk records and maps come from the slab layer; creating a chunk before it is up fails.
void *pcpu_mem_zalloc(size_t size, gfp_t gfp)
{
    if (WARN_ON_ONCE(!slab_is_available()))
        return nullptr;
    return kzalloc(size, gfp);
}

pcpu_chunk *pcpu_create_chunk(gfp_t gfp)
{
    auto *chunk = static_cast<pcpu_chunk *>(pcpu_mem_zalloc(sizeof(pcpu_chunk), gfp));
    void *maps = chunk ? pcpu_mem_zalloc(CHUNK_MAPS, gfp) : nullptr;
    page *pages = maps ? __alloc_frozen_pages_noprof(gfp, CHUNK_ORDER, 0, nullptr) : nullptr;
    if (!pages) {
        kfree(maps);
        kfree(chunk);
        return nullptr;
    }
    init_chunk(chunk, maps);
    chunk->first_page = pages;
    chunk->base_addr = static_cast<char *>(page_address(pages));
    for (int i = 0; i < UNIT_PAGES; i++)
        set_page_chunk(virt_to_page(chunk->base_addr + i * 4096), chunk);
    unsigned long flags;
    spin_lock_irqsave(&pcpu_lock, flags);
    pcpu_chunk_populated(chunk, 0, UNIT_PAGES);
    spin_unlock_irqrestore(&pcpu_lock, flags);
    return chunk;
}

void pcpu_destroy_chunk(pcpu_chunk *chunk)
{
    free_frozen_pages(chunk->first_page, CHUNK_ORDER);
    kfree(chunk->alloc_bits);
    kfree(chunk);
}

// The balance work runs on the system workqueue, once start-up allows it; until then a request
// is dropped.
void pcpu_schedule_balance_work()
{
    if (pcpu.async_ok)
        schedule_work(&pcpu_balance_work);
}

// Releases entirely free chunks but one besides the first chunk, which never goes; with empty_only, only
// those without empty populated pages.  Called with the lock held; drops it around the release.
void pcpu_balance_free(bool empty_only, unsigned long &flags)
{
    LIST_HEAD(to_free);
    bool kept = false;
    for (pcpu_chunk *chunk : list_entries_safe(&pcpu.slots[SLOT_FREE], &pcpu_chunk::list)) {
        if (chunk->permanent)
            continue;
        if (!kept) {
            kept = true;
            continue;
        }
        if (!empty_only || !chunk->pages_empty)
            list_move(&chunk->list, &to_free);
    }
    if (list_empty(&to_free))
        return;
    spin_unlock_irqrestore(&pcpu_lock, flags);
    for (pcpu_chunk *chunk : list_entries_safe(&to_free, &pcpu_chunk::list)) {
        spin_lock_irqsave(&pcpu_lock, flags);
        for (int rs = 0; rs < chunk->nr_pages;) {
            rs = next_set(chunk->populated_map, chunk->nr_pages, rs);
            int re = next_zero(chunk->populated_map, chunk->nr_pages, rs);
            if (rs < re)
                pcpu_chunk_depopulated(chunk, rs, re);
            rs = re;
        }
        list_del(&chunk->list);
        spin_unlock_irqrestore(&pcpu_lock, flags);
        pcpu_destroy_chunk(chunk);
    }
    spin_lock_irqsave(&pcpu_lock, flags);
}

// Depopulates entirely free pages of the chunks queued for it, from the last page backwards,
// while the empty-page reserve stays above its floor.
void pcpu_reclaim_populated()
{
    while (!list_empty(&pcpu.slots[SLOT_TO_DEPOPULATE])) {
        pcpu_chunk *chunk = list_first_entry(&pcpu.slots[SLOT_TO_DEPOPULATE], &pcpu_chunk::list);
        for (int i = chunk->nr_pages - 1; i >= 0 && pcpu.empty_pages > EMPTY_POP_PAGES_HIGH; i--)
            if (test_bit(unsigned(i), chunk->populated_map) && chunk->page_hints[i].best_run == BLOCK_BITS)
                pcpu_chunk_depopulated(chunk, i, i + 1);
        if (chunk->bytes_free == int(UNIT_BYTES))
            list_move(&chunk->list, &pcpu.slots[chunk_slot(chunk)]);
        else
            list_move(&chunk->list, &pcpu.slots[SLOT_SIDELINED]);
    }
}

void alloc_failed(size_t size, size_t align, bool atomic, gfp_t gfp, const char *why)
{
    if (atomic) {
        pcpu.atomic_failed = true;
        pcpu_schedule_balance_work();
    }
    if (gfp & __GFP_NOWARN)
        return;
    if (pcpu.warn_budget > 0) {
        pcpu.warn_budget--;
        pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, int(atomic), why);
        if (!atomic)
            dump_stack();
        if (!pcpu.warn_budget)
            pr_info("percpu: limit reached, disable warning\n");
    }
}

} // namespace

DECLARE_WORK(pcpu_balance_work, pcpu_balance_workfn);

void pcpu_balance_workfn(work_item *)
{
    unsigned long flags;
    spin_lock_irqsave(&pcpu_lock, flags);
    pcpu_balance_free(false, flags);
    pcpu_reclaim_populated();

    // Refill the reserve of empty populated pages for atomic requests.
    for (;;) {
        int wanted = pcpu.atomic_failed ? EMPTY_POP_PAGES_HIGH : max(EMPTY_POP_PAGES_HIGH - pcpu.empty_pages, 0);
        pcpu.atomic_failed = false;
        for (int slot = size_to_slot(4096); slot <= SLOT_FREE && wanted > 0; slot++) {
            for (pcpu_chunk *chunk : list_entries(&pcpu.slots[slot], &pcpu_chunk::list)) {
                for (int rs = 0; rs < chunk->nr_pages && wanted > 0;) {
                    rs = next_zero(chunk->populated_map, chunk->nr_pages, rs);
                    int re = min(next_set(chunk->populated_map, chunk->nr_pages, rs), rs + wanted);
                    if (rs < re) {
                        pcpu_chunk_populated(chunk, rs, re);
                        wanted -= re - rs;
                    }
                    rs = re;
                }
            }
        }
        if (wanted <= 0)
            break;
        spin_unlock_irqrestore(&pcpu_lock, flags);
        pcpu_chunk *chunk = pcpu_create_chunk(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
        spin_lock_irqsave(&pcpu_lock, flags);
        if (!chunk)
            break;
        chunk_insert(chunk);
    }
    pcpu_balance_free(true, flags);
    spin_unlock_irqrestore(&pcpu_lock, flags);
}

void *pcpu_alloc_noprof(size_t size, size_t align, bool, gfp_t gfp)
{
    // An alignment that is no power of two is refused before small ones are raised to 4.
    bool bad_align = align > 4096 || (align && !is_power_of_2(align));
    if (align < PCPU_MIN_ALLOC_SIZE)
        align = PCPU_MIN_ALLOC_SIZE;
    size = ALIGN(size, PCPU_MIN_ALLOC_SIZE);
    if (unlikely(!size || size > UNIT_BYTES || bad_align)) {
        WARN(!(gfp & __GFP_NOWARN), "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
        return nullptr;
    }
    bool atomic = !(gfp & __GFP_DIRECT_RECLAIM);
    gfp_t chunk_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
    int bits = int(size / PCPU_MIN_ALLOC_SIZE);
    int align_bits = int(align / PCPU_MIN_ALLOC_SIZE);

    for (int attempt = 0; attempt < 2; attempt++) {
        unsigned long flags;
        spin_lock_irqsave(&pcpu_lock, flags);
        pcpu_chunk *found = nullptr;
        int off = -1;
        for (int slot = size_to_slot(unsigned(size)); slot <= SLOT_FREE && !found; slot++) {
            for (pcpu_chunk *chunk : list_entries_safe(&pcpu.slots[slot], &pcpu_chunk::list)) {
                int start = pcpu_find_block_fit(chunk, bits, align_bits, atomic);
                if (start < 0) {
                    // A chunk of a low slot that cannot serve is not worth scanning again.
                    if (slot < 3)
                        list_move(&chunk->list, &pcpu.slots[0]);
                    continue;
                }
                off = pcpu_alloc_area(chunk, bits, align_bits, start);
                if (off >= 0) {
                    found = chunk;
                    break;
                }
            }
        }
        if (found) {
            pcpu_chunk *chunk = found;
            if (chunk->isolated) {
                chunk->isolated = false;
                pcpu.empty_pages += chunk->pages_empty;
                pcpu_chunk_relocate(chunk, -1);
            }
            if (pcpu.empty_pages < EMPTY_POP_PAGES_LOW)
                pcpu_schedule_balance_work();
            // Pages of this flavour are always present: marking them populated is all it takes.
            if (!atomic) {
                int first = off / 4096, end = (off + int(size) - 1) / 4096 + 1;
                for (int rs = first; rs < end;) {
                    rs = next_zero(chunk->populated_map, end, rs);
                    int re = next_set(chunk->populated_map, end, rs);
                    if (rs < re)
                        pcpu_chunk_populated(chunk, rs, re);
                    rs = re;
                }
            }
            spin_unlock_irqrestore(&pcpu_lock, flags);
            char *p = chunk->base_addr + off;
            memset(p, 0, size);
            return p;
        }
        spin_unlock_irqrestore(&pcpu_lock, flags);
        if (atomic) {
            alloc_failed(size, align, true, gfp, "atomic alloc failed, no space left");
            return nullptr;
        }
        if (attempt)
            break;
        spin_lock_irqsave(&pcpu_lock, flags);
        bool have_free = !list_empty(&pcpu.slots[SLOT_FREE]);
        spin_unlock_irqrestore(&pcpu_lock, flags);
        if (have_free)
            continue;
        pcpu_chunk *chunk = pcpu_create_chunk(chunk_gfp);
        if (!chunk) {
            alloc_failed(size, align, false, gfp, "failed to allocate new chunk");
            return nullptr;
        }
        spin_lock_irqsave(&pcpu_lock, flags);
        chunk_insert(chunk);
        spin_unlock_irqrestore(&pcpu_lock, flags);
    }
    alloc_failed(size, align, false, gfp, "failed to allocate new chunk");
    return nullptr;
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc_noprof(size, align, false, gfp); }
void *__alloc_percpu(size_t size, size_t align) { return pcpu_alloc_noprof(size, align, false, GFP_KERNEL); }
void *__alloc_reserved_percpu(size_t size, size_t align) { return pcpu_alloc_noprof(size, align, true, GFP_KERNEL); }

pcpu_chunk *pcpu_chunk_of(void *addr)
{
    char *a = static_cast<char *>(addr);
    pcpu_chunk *c0 = pcpu.chunk0;
    if (c0 && a >= c0->base_addr + c0->head_skip && a < c0->base_addr + UNIT_BYTES - c0->tail_skip)
        return c0;
    return page_chunk(virt_to_page(addr));
}

int pcpu_chunk_listed_slot(const pcpu_chunk *chunk) { return listed_slot(chunk); }
int pcpu_chunk_slot(const pcpu_chunk *chunk) { return chunk_slot(chunk); }
int pcpu_empty_page_count() { return pcpu.empty_pages; }
bool pcpu_atomic_alloc_failed() { return pcpu.atomic_failed; }

void free_percpu(void *handle)
{
    if (!handle)
        return;
    pcpu_chunk *chunk = pcpu_chunk_of(handle);
    int start = int(static_cast<char *>(handle) - chunk->base_addr) / int(PCPU_MIN_ALLOC_SIZE);
    unsigned long flags;
    spin_lock_irqsave(&pcpu_lock, flags);
    if (!test_bit(unsigned(start), chunk->alloc_bits) || !test_bit(unsigned(start), chunk->boundary_map)) {
        spin_unlock_irqrestore(&pcpu_lock, flags);
        if (!pcpu.warned_double_free) {
            pcpu.warned_double_free = true;
            WARN_ON(true);
        }
        return;
    }
    pcpu_free_area(chunk, start);
    // A second entirely free chunk is surplus: the balance work releases one.
    if (!chunk->isolated && chunk->bytes_free == int(UNIT_BYTES)) {
        for (pcpu_chunk *other : list_entries(&pcpu.slots[SLOT_FREE], &pcpu_chunk::list))
            if (other != chunk) {
                pcpu_schedule_balance_work();
                break;
            }
    }
    spin_unlock_irqrestore(&pcpu_lock, flags);
}

phys_addr_t per_cpu_ptr_to_phys(void *addr) { return __pa(addr); }
bool is_kernel_percpu_address(unsigned long) { return false; }
bool __is_kernel_percpu_address(unsigned long, unsigned long *) { return false; }
unsigned long pcpu_nr_pages() { return unsigned(pcpu.populated_pages); } // one unit per chunk

int percpu_enable_async()
{
    pcpu.async_ok = true;
    return 0;
}
subsys_initcall(percpu_enable_async);

// ---- Start-up --------------------------------------------------------------------------------

// The description of the first chunk's layout.
struct pcpu_group_info {
    int nr_units;
    unsigned long base_offset;
    unsigned int *cpu_map;
};
struct pcpu_alloc_info {
    size_t static_size, reserved_size, dyn_size, unit_size, atom_size, alloc_size;
    size_t record_size;
    int nr_groups;
    pcpu_group_info groups[1];
};

static pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
    size_t base = sizeof(pcpu_alloc_info) + size_t(nr_groups - 1) * sizeof(pcpu_group_info);
    size_t bytes = ALIGN(base + size_t(nr_units) * sizeof(unsigned int), size_t(4096));
    auto *ai = static_cast<pcpu_alloc_info *>(memblock_alloc(bytes, 4096));
    if (!ai)
        return nullptr;
    auto *map = reinterpret_cast<unsigned int *>(reinterpret_cast<char *>(ai) + base);
    for (int i = 0; i < nr_units; i++)
        map[i] = 1; // NR_CPUS: an unused unit
    ai->groups[0].cpu_map = map;
    ai->nr_groups = nr_groups;
    ai->record_size = bytes;
    return ai;
}

static void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai)
{
    printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu\n", lvl, ai->static_size, ai->reserved_size, ai->dyn_size,
           ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);
    for (int g = 0; g < ai->nr_groups; g++) {
        char line[128];
        int n = 0;
        n += snprintf(line + n, sizeof(line) - size_t(n), "[%0*d] ", 1, g);
        for (int u = 0; u < ai->groups[g].nr_units; u++) {
            unsigned int cpu = ai->groups[g].cpu_map[u];
            if (cpu < 1)
                n += snprintf(line + n, sizeof(line) - size_t(n), "%0*d ", 1, int(cpu));
            else
                n += snprintf(line + n, sizeof(line) - size_t(n), "%s ", "--------");
        }
        printk("%spcpu-alloc: %s\n", lvl, line);
    }
}

// The first chunk, in boot memory and fully populated: [start, start + size) rounded out to pages,
// with the bytes outside the usable range hidden as allocated.
static pcpu_chunk *pcpu_alloc_first_chunk(char *start, size_t size)
{
    char *region = reinterpret_cast<char *>(uintptr_t(start) & ~uintptr_t(4095));
    char *region_end = reinterpret_cast<char *>(ALIGN(uintptr_t(start + size), uintptr_t(4096)));
    auto *chunk = static_cast<pcpu_chunk *>(memblock_alloc(sizeof(pcpu_chunk), 32));
    void *maps = memblock_alloc(CHUNK_MAPS, 32);
    if (!chunk || !maps)
        panic("%s: Failed to allocate %zu bytes\n", "pcpu_alloc_first_chunk", CHUNK_MAPS);
    memset(chunk, 0, sizeof(*chunk));
    init_chunk(chunk, maps);
    chunk->base_addr = region;
    chunk->head_skip = int(start - region);
    chunk->tail_skip = int(region_end - (start + size));
    chunk->permanent = true;
    bitmap_set(chunk->populated_map, 0, unsigned(chunk->nr_pages));
    chunk->pages_populated = chunk->pages_empty = chunk->nr_pages;
    chunk->bytes_free = int(size);
    if (chunk->head_skip) {
        int bits = chunk->head_skip / int(PCPU_MIN_ALLOC_SIZE);
        bitmap_set(chunk->alloc_bits, 0, unsigned(bits));
        bitmap_set(chunk->boundary_map, 0, 1);
        bitmap_set(chunk->boundary_map, unsigned(bits), 1);
        chunk->chunk_hint.first_free_bit = bits;
        pcpu_block_update_hint_alloc(chunk, 0, bits);
    }
    if (chunk->tail_skip) {
        int bits = chunk->tail_skip / int(PCPU_MIN_ALLOC_SIZE), first = UNIT_BITS - bits;
        bitmap_set(chunk->alloc_bits, unsigned(first), unsigned(bits));
        bitmap_set(chunk->boundary_map, unsigned(first), 1);
        bitmap_set(chunk->boundary_map, unsigned(UNIT_BITS), 1);
        pcpu_block_update_hint_alloc(chunk, first, UNIT_BITS);
    }
    return chunk;
}

static void pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr)
{
    size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
    const char *fail = nullptr;
    if (ai->nr_groups <= 0)
        fail = "ai->nr_groups <= 0";
    else if (!base_addr)
        fail = "!base_addr";
    else if (uintptr_t(base_addr) & 4095)
        fail = "offset_in_page(base_addr)";
    else if (ai->unit_size < size_sum)
        fail = "ai->unit_size < size_sum";
    else if (ai->unit_size & 4095)
        fail = "offset_in_page(ai->unit_size)";
    else if (ai->unit_size < PCPU_MIN_UNIT_SIZE)
        fail = "ai->unit_size < PCPU_MIN_UNIT_SIZE";
    else if (ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE)
        fail = "ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE";
    else if (!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE))
        fail = "!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE)";
    else if (ai->nr_groups != 1) {
        pr_crit("percpu: can't handle more than one group\n");
        fail = "pcpu_verify_alloc_info(ai) < 0";
    } else {
        bool mapped = false;
        for (int u = 0; u < ai->groups[0].nr_units && !fail; u++) {
            unsigned int cpu = ai->groups[0].cpu_map[u];
            if (cpu == 1)
                continue;
            if (cpu >= 1)
                fail = "cpu >= nr_cpu_ids";
            else if (mapped)
                fail = "unit_map[cpu] != UINT_MAX";
            mapped = true;
        }
        if (!fail && !mapped)
            fail = "unit_map[cpu] == UINT_MAX";
    }
    if (fail) {
        pr_emerg("percpu: failed to initialize, %s\n", fail);
        static const unsigned long cpu_possible = 1;
        pr_emerg("percpu: cpu_possible_mask=%*pb\n", 1, &cpu_possible);
        pcpu_dump_alloc_info(KERN_EMERG, ai);
        BUG();
    }
    pcpu_dump_alloc_info(KERN_DEBUG, ai);

    for (auto &slot : pcpu.slots)
        INIT_LIST_HEAD(&slot);
    pcpu_chunk *chunk = pcpu_alloc_first_chunk(static_cast<char *>(base_addr) + ALIGN(ai->static_size, 4) +
                                                   ai->reserved_size,
                                               ai->dyn_size);
    pcpu.chunk0 = chunk;
    pcpu.empty_pages = chunk->pages_empty;
    chunk_insert(chunk);
    pcpu.populated_pages += chunk->pages_populated;
    pcpu.base = static_cast<char *>(base_addr);
}

void setup_per_cpu_areas()
{
    pcpu_alloc_info *ai = pcpu_alloc_alloc_info(1, 1);
    void *base = ai ? memblock_alloc_try_nid(UNIT_BYTES, 4096, 0x3fffffff, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE)
                    : nullptr;
    if (!ai || !base)
        panic("Failed to allocate memory for percpu areas.");
    ai->dyn_size = ai->unit_size = ai->atom_size = ai->alloc_size = UNIT_BYTES;
    ai->groups[0].nr_units = 1;
    ai->groups[0].cpu_map[0] = 0;
    pcpu_setup_first_chunk(ai, base);
    memblock_free(ai, ai->record_size);
}

} // namespace vorel
