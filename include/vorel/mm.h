// Address spaces and their areas for kernel users: the mmap lock, the areas and their lookup
// (mm/vma.cpp), the unmapped-area search, special mappings and unmapping (mm/mmap.cpp), page
// faults and page insertion (mm/fault_core.cpp); and the user pages of the current process:
// faulting ranges in, and taking references or pins on the pages behind user addresses
// (mm/gup.cpp).
#pragma once

#include <vorel/gfp.h>
#include <vorel/maple_tree.h>
#include <vorel/mm_types.h>
#include <vorel/page-flags.h>
#include <vorel/rwsem.h>
#include <vorel/types.h>

namespace vorel {

struct pt_regs;
struct list_head;

// ---- The mmap lock ------------------------------------------------------------------------

inline void mmap_read_lock(mm_struct *mm) { down_read(&mm->mmap_lock); }
// True when taken.
inline bool mmap_read_trylock(mm_struct *mm) { return down_read_trylock(&mm->mmap_lock) != 0; }
// 0, or -EINTR when a fatal signal ended the wait.
inline int mmap_read_lock_killable(mm_struct *mm) { return down_read_killable(&mm->mmap_lock); }
inline void mmap_read_unlock(mm_struct *mm) { up_read(&mm->mmap_lock); }
inline void mmap_write_lock(mm_struct *mm) { down_write(&mm->mmap_lock); }
inline int mmap_write_lock_killable(mm_struct *mm) { return down_write_killable(&mm->mmap_lock); }
inline void mmap_write_unlock(mm_struct *mm) { up_write(&mm->mmap_lock); }
inline void mmap_write_downgrade(mm_struct *mm) { downgrade_write(&mm->mmap_lock); }

// ---- Areas (mm/vma.cpp) -------------------------------------------------------------------

// The lowest address a mapping may have (4096).
extern unsigned long mmap_min_addr;
// The room kept free below a downward-growing stack area (bytes; 1 MiB).
extern unsigned long stack_guard_gap;
// The most areas an address space may have (vm.max_map_count).
constexpr int DEFAULT_MAX_MAP_COUNT = 65530;
extern int sysctl_max_map_count;
// The operations with every slot empty.
extern const vm_operations_struct vma_dummy_vm_ops;

// Start-up of the areas: the committed-memory count and the area cache (mmap_init), the cache
// "vm_area_struct" itself (vma_state_init; panics when it cannot be made).
void mmap_init();
void vma_state_init();
// The area trees' flags (gap tracking for the unmapped-area search, lockless readers).
constexpr unsigned MM_MT_FLAGS = MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU;
// A zeroed area of mm with the empty operations, or null.
vm_area_struct *vm_area_alloc(mm_struct *mm);
void vm_area_free(vm_area_struct *vma);
// A plain anonymous area has no operations.
inline void vma_set_anonymous(vm_area_struct *vma) { vma->vm_ops = nullptr; }
// Runs the close hook once.
void vma_close(vm_area_struct *vma);
// vma_close, then frees the area.
void remove_vma(vm_area_struct *vma);
// Adds a kernel-built area (a stack, a special mapping): -ENOMEM when it overlaps an area, the
// commit charge of an accounted area is refused or no tree node can be had.
int insert_vm_struct(mm_struct *mm, vm_area_struct *vma);
// The first area ending above addr, or null.
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr);
// The first area overlapping [start, end), or null.
vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end);
// The area containing addr, or null; *prev the one below addr (or null).
vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **prev);
// The area containing addr, or null.
inline vm_area_struct *vma_lookup(mm_struct *mm, unsigned long addr)
{
    vm_area_struct *vma = find_vma(mm, addr);
    return vma && vma->vm_start <= addr ? vma : nullptr;
}
// The first address a growing-down area may not come below (its start minus the guard gap).
unsigned long vm_start_gap(const vm_area_struct *vma);
// The page protection the area's flags give.
void vma_set_page_prot(vm_area_struct *vma);
// Counts npages (negative: fewer) in the address space's page totals by the flags.
void vm_stat_account(mm_struct *mm, unsigned long flags, long npages);
inline unsigned long vma_pages(const vm_area_struct *vma) { return (vma->vm_end - vma->vm_start) >> 12; }
inline bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

// ---- Mappings (mm/mmap.cpp) ---------------------------------------------------------------

// Mapping flags the search reads.
constexpr unsigned long MAP_SHARED = 0x01, MAP_PRIVATE = 0x02, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x20;

// A free, page-aligned address for len bytes (the hint when it is free, MAP_FIXED: the hint),
// or a negative error (-ENOMEM, -EINVAL) as an address.
unsigned long __get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                  unsigned long flags, unsigned long vm_flags);
// Installs an area of [addr, addr + len) served by sm (its pages or its fault hook; never
// split); the area or an error pointer.  The mmap lock is held for writing.
vm_area_struct *_install_special_mapping(mm_struct *mm, unsigned long addr, unsigned long len,
                                         unsigned long flags, const vm_special_mapping *sm);
bool vma_is_special_mapping(const vm_area_struct *vma, const vm_special_mapping *sm);
// Removes [start, start + len) from the address space (splitting areas at its ends), freeing
// the pages and translations: 0, -EINVAL or -ENOMEM.  The mmap lock is held for writing; uf
// may be null.
int do_munmap(mm_struct *mm, unsigned long start, unsigned long len, list_head *uf);

// ---- Faults and page insertion (mm/fault_core.cpp) ----------------------------------------

// The area containing address with the mmap lock held for reading, or null without the lock.
vm_area_struct *lock_mm_and_find_vma(mm_struct *mm, unsigned long address, pt_regs *regs);
// Resolves a fault in the area (mmap lock held for reading; still held on return unless the
// result has VM_FAULT_RETRY_LATER or VM_FAULT_FINISHED).
vm_fault_t handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned flags, pt_regs *regs);
// Puts the user page table *table in mm's empty directory entry pmd under the page-table lock,
// setting *table to null; an entry filled meanwhile keeps its table and *table stays
// (mm/memory.cpp).
void pmd_install(mm_struct *mm, u32 *pmd, u32 **table);
// Maps a kernel page at addr of the area: 0, -EFAULT (outside the area), -EINVAL (the page
// cannot be mapped), -ENOMEM, -EBUSY (something is mapped there).
int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *page);
// The fault result of an insertion error.
vm_fault_t vmf_error(int err);
// Clears the entries of [address, address + size) in the area, releasing the pages they map
// and flushing their translations.
void zap_vma_range(vm_area_struct *vma, unsigned long address, unsigned long size);

// Drops a reference to the page's folio, freeing it with the last.
inline void put_page(page *pg)
{
    folio *f = page_folio(pg);
    __free_pages(&f->p, folio_order(f));
}

// Flags of the user-page calls.
constexpr unsigned FOLL_WRITE = 0x1;        // the pages will be written
constexpr unsigned FOLL_NOFAULT = 0x20;     // take only what is present: no fault-in
constexpr unsigned FOLL_PCI_P2PDMA = 0x400; // peer-to-peer DMA pages are acceptable

// Touch the user range so that it is present (readable, or writable without changing its
// data); the bytes not faulted in.
size_t fault_in_readable(const void *uaddr, size_t size);
size_t fault_in_safe_writeable(const void *uaddr, size_t size);

// References (or pins, released with unpin_user_page) on up to nr_pages user pages from the
// page-aligned address start: the number got (> 0), 0, or a negative error.
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page **pages);
void unpin_user_page(page *page);

// Folio helpers (mm/util_folio.cpp).
void *folio_mapping(folio *f);
void *folio_anon_vma(folio *f);
void folio_copy(folio *dst, folio *src);
int folio_mc_copy(folio *dst, folio *src);
int memcmp_pages(page *page1, page *page2);
// A consistent copy of a page descriptor and its folio's head descriptors, for reports.
constexpr unsigned PAGE_SNAPSHOT_FAITHFUL = 0x1;
constexpr unsigned PAGE_SNAPSHOT_PG_BUDDY = 0x2;
struct page_snapshot {
    page folio_desc[2]; // the head and, for a large folio, its first tail
    page page_desc;
    unsigned long pfn;
    unsigned long idx;
    unsigned flags;
};
void snapshot_page(page_snapshot *ps, const page *p);
// The page-offline lock: taken for writing while pages go offline, for reading to keep them.
void page_offline_begin();
void page_offline_end();
void page_offline_freeze();
void page_offline_thaw();
// Releases the boot-only area of the image to the page allocator once start-up is over.
void free_initmem();

} // namespace vorel
