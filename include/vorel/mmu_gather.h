// The TLB gather: a record on the stack of the code that removes user mappings.  It collects
// the range whose translations must be flushed, the pages whose last reference may be dropped
// only after that flush, and the page-table pages that may be freed only after a grace period.
// Between tlb_gather_mmu and tlb_finish_mmu every cleared translation is flushed (by a forced
// flush or at the end) before the pages it mapped are released.  The zap engine and the range
// and file-range unmapping built on it, and the freeing of page tables below unmapped areas,
// are declared here too (mm/mmu_gather.cpp, mm/memory.cpp).
#pragma once

#include <asm/page.h>
#include <vorel/rcupdate.h>
#include <vorel/types.h>

namespace vorel {

struct address_space;
struct encoded_page;
struct folio;
struct maple_cursor;
struct mm_struct;
struct page;
struct rbtree_root_cached;
struct vm_area_struct;

// A batch of encoded page pointers: the local one (8 entries, in the gather) or one page
// allocated without sleeping (1021 entries).  The entries follow the header.
struct mmu_gather_batch {
    mmu_gather_batch *next;
    unsigned int nr;
    unsigned int max;
    encoded_page **encoded_pages() { return reinterpret_cast<encoded_page **>(this + 1); }
};
static_assert(sizeof(mmu_gather_batch) == 12);
constexpr unsigned MMU_GATHER_BUNDLE = 8;
constexpr unsigned MAX_GATHER_BATCH = (PAGE_SIZE - sizeof(mmu_gather_batch)) / sizeof(void *);
constexpr unsigned MAX_GATHER_BATCH_COUNT = 9;
static_assert(MAX_GATHER_BATCH == 1021);

// A page of page-table pages waiting for a grace period: each pointer carries its type in its
// low 4 bits (0: a page-table page for pte_fragment_free; else the index of its table cache).
struct mmu_table_batch {
    rcu_head rcu;
    unsigned int nr;
    void **tables() { return reinterpret_cast<void **>(this + 1); }
};
static_assert(sizeof(mmu_table_batch) == 12);
constexpr unsigned MAX_TABLE_BATCH = (PAGE_SIZE - sizeof(mmu_table_batch)) / sizeof(void *);
static_assert(MAX_TABLE_BATCH == 1021);
constexpr unsigned long MMU_TABLE_TYPE_MASK = 0xf;

// The gather's flag bits.
constexpr u16 TLB_FULLMM = 0x8000;           // the whole address space is being torn down
constexpr u16 TLB_NEED_FLUSH_ALL = 0x4000;   // flush everything
constexpr u16 TLB_FREED_TABLES = 0x2000;     // page tables were freed
constexpr u16 TLB_DELAY_RMAP = 0x1000;       // rmap removal delayed (never set here)
constexpr u16 TLB_CLEARED_PTES = 0x0800;     // entries were cleared
constexpr u16 TLB_CLEARED_PMDS = 0x0400;     // directory entries were cleared
constexpr u16 TLB_CLEARED_PUDS = 0x0200;     // folded levels: never set
constexpr u16 TLB_CLEARED_P4DS = 0x0100;
constexpr u16 TLB_VMA_EXEC = 0x0080;         // the current area is executable
constexpr u16 TLB_VMA_HUGE = 0x0040;         // always 0
constexpr u16 TLB_VMA_PFN = 0x0020;          // some area of this gather maps raw frames
constexpr u16 TLB_UNSHARED_TABLES = 0x0010;  // never set
constexpr u16 TLB_UNSHARED_ONE = 0x0008;     // never set
// The bits that call for a flush, and those a range reset clears.
constexpr u16 TLB_FLUSH_BITS = TLB_FREED_TABLES | TLB_CLEARED_PTES | TLB_CLEARED_PMDS | TLB_CLEARED_PUDS |
                               TLB_CLEARED_P4DS | TLB_UNSHARED_TABLES;

// The reset range: start at the top of the user space, end 0; both all ones for a whole-space
// gather.
constexpr unsigned long TLB_RESET_START = 0xafc00000;

struct mmu_gather {
    mm_struct *mm;
    mmu_table_batch *batch;
    unsigned long start, end;
    u16 flags;
    unsigned int batch_count;
    mmu_gather_batch *active;
    mmu_gather_batch local;
    encoded_page *__encoded_pages[MMU_GATHER_BUNDLE];
    unsigned int page_size;

    bool fullmm() const { return flags & TLB_FULLMM; }
    bool need_flush_all() const { return flags & TLB_NEED_FLUSH_ALL; }
};
static_assert(offsetof(mmu_gather, __encoded_pages) == offsetof(mmu_gather, local) + sizeof(mmu_gather_batch));

// ---- The gather ---------------------------------------------------------------------------

void tlb_gather_mmu(mmu_gather *tlb, mm_struct *mm);
void tlb_gather_mmu_fullmm(mmu_gather *tlb, mm_struct *mm);
void tlb_gather_mmu_vma(mmu_gather *tlb, vm_area_struct *vma);
void tlb_finish_mmu(mmu_gather *tlb);
void tlb_flush_mmu(mmu_gather *tlb);
void tlb_flush_mmu_tlbonly(mmu_gather *tlb);
void __tlb_reset_range(mmu_gather *tlb);
// The area's flags: executable, huge (never), raw frames (ORed in).
void tlb_update_vma_flags(mmu_gather *tlb, vm_area_struct *vma);
// Widens the flush range to [address, address + size).
void tlb_flush_pte_range(mmu_gather *tlb, unsigned long address, unsigned long size);
// Sets the page size of the gathered entries, flushing first when it changes (unless the
// whole address space goes, or everything is flushed anyway).
void tlb_change_page_size(mmu_gather *tlb, unsigned int page_size);
// Adds one page, or a run of nr pages of one folio; true when the caller must flush now.
bool __tlb_remove_folio_pages(mmu_gather *tlb, page *pg, unsigned int nr, bool delay_rmap);
bool __tlb_remove_page_size(mmu_gather *tlb, page *pg, unsigned int page_size);
// Widens the range over nr entries from address, marks entries cleared, and removes the
// hash-table entries of those that still have one.
void tlb_remove_tlb_entries(mmu_gather *tlb, u32 *ptep, unsigned int nr, unsigned long address);
// Queues a page-table page (type in the low bits) for freeing after a grace period.
void tlb_remove_table(mmu_gather *tlb, void *table);
void tlb_remove_table_rcu(rcu_head *head);
void tlb_remove_table_sync_one();
void tlb_remove_table_sync_rcu();
// Frees an encoded page-table pointer at once: type 0 to pte_fragment_free, others to their
// table cache.
void pgtable_free(void *table);

// The pending-flush count of an address space: raised by every gather while it runs.
void inc_tlb_flush_pending(mm_struct *mm);
void dec_tlb_flush_pending(mm_struct *mm);
bool mm_tlb_flush_nested(mm_struct *mm);

// ---- Zapping ------------------------------------------------------------------------------

// What a zap leaves alone and may remove.
constexpr unsigned long ZAP_FLAG_DROP_MARKER = 0x1; // drop marker entries
constexpr unsigned long ZAP_FLAG_UNMAP = 0x2;       // the area is being unmapped
struct zap_details {
    folio *single_folio; // the folio being unmapped (informational)
    bool skip_cows;      // anonymous folios and swap entries survive (private copies of files)
    unsigned long zap_flags;
};

// The request of unmap_vmas and free_pgtables: the cursor at the first area, that area, the
// lowest and highest addresses whose tables may go, the range, where the tree search ends and
// where the page-table pass restarts, and whether the mmap lock is held for writing.
struct unmap_desc {
    maple_cursor *mas;
    vm_area_struct *first;
    unsigned long pg_start, pg_end;
    unsigned long vma_start, vma_end;
    unsigned long tree_end;
    unsigned long tree_reset;
    bool mm_wr_locked;
};

void __zap_vma_range(mmu_gather *tlb, vm_area_struct *vma, unsigned long start, unsigned long end,
                     zap_details *details);
void unmap_vmas(mmu_gather *tlb, unmap_desc *unmap);
void zap_vma_range_batched(mmu_gather *tlb, vm_area_struct *vma, unsigned long address, unsigned long size,
                           zap_details *details);
void zap_special_vma_range(vm_area_struct *vma, unsigned long address, unsigned long size);
int zap_vma_for_reaping(vm_area_struct *vma);

// Removes every mapping of the file range from every process that maps it; private
// copy-on-write copies survive unless even_cows is set.  A length of 0 runs to the end of the
// file.
void unmap_mapping_range(address_space *mapping, s64 holebegin, s64 holelen, int even_cows);
void unmap_mapping_pages(address_space *mapping, unsigned long start, unsigned long nr, bool even_cows);
void unmap_mapping_folio(folio *f);
void unmap_mapping_range_tree(rbtree_root_cached *root, unsigned long first_index, unsigned long last_index,
                              zap_details *details);

void free_pgtables(mmu_gather *tlb, unmap_desc *unmap);
void free_pgd_range(mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);

} // namespace vorel
