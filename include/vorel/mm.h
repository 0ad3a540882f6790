// Address spaces and their areas for kernel users: the mmap lock, the areas and their lookup
// (mm/vma.cpp), the unmapped-area search, special mappings and unmapping (mm/mmap.cpp), page
// faults and page insertion (mm/fault_core.cpp); and the user pages of the current process:
// faulting ranges in, and taking references or pins on the pages behind user addresses
// (mm/gup.cpp).
#pragma once

#include <vorel/bug.h>
#include <vorel/gfp.h>
#include <vorel/maple_tree.h>
#include <vorel/mm_types.h>
#include <vorel/page-flags.h>
#include <vorel/rwsem.h>
#include <vorel/types.h>

namespace vorel {

struct pt_regs;
struct list_head;
struct ctl_table;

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
// Whether someone holds the lock (for reading or writing), and whether a writer does.
inline bool mmap_lock_is_held(const mm_struct *mm) { return (atomic_read(&mm->mmap_lock.count) & RWSEM_LOCK_MASK) != 0; }
inline bool mmap_lock_is_write_held(const mm_struct *mm)
{
    return (atomic_read(&mm->mmap_lock.count) & RWSEM_WRITER_LOCKED) != 0;
}
// The cheap checks of the lookups and changes: a warning when the lock is not held.
#define mmap_assert_locked(mm) WARN_ON_ONCE(!::vorel::mmap_lock_is_held(mm))
#define mmap_assert_write_locked(mm) WARN_ON_ONCE(!::vorel::mmap_lock_is_write_held(mm))

// ---- Areas (mm/vma.cpp) -------------------------------------------------------------------

// The lowest address a mapping may have (4096).
extern unsigned long mmap_min_addr;
// The room kept free below a downward-growing stack area (bytes; 1 MiB).
extern unsigned long stack_guard_gap;
// The tunables: the most areas an address space may have (vm.max_map_count), the bottom-up
// layout forced at exec (vm.legacy_va_layout), the bits of mmap-base randomisation
// (vm.mmap_rnd_bits, 11 to 17).
constexpr int DEFAULT_MAX_MAP_COUNT = 65530;
extern int sysctl_max_map_count;
extern int sysctl_legacy_va_layout;
extern int mmap_rnd_bits;
extern const int mmap_rnd_bits_min, mmap_rnd_bits_max;
// "mmap_table" (vm: max_map_count, legacy_va_layout, mmap_rnd_bits) and "mmu_sysctl_table"
// (kernel: randomize_va_space).
extern const ctl_table mmap_table[];
extern const unsigned mmap_table_size;
extern const ctl_table mmu_sysctl_table[];
extern const unsigned mmu_sysctl_table_size;
// The operations with every slot empty.
extern const vm_operations_struct vma_dummy_vm_ops;

// Start-up of the areas: the committed-memory count and the area cache (mmap_init), the cache
// "vm_area_struct" itself (vma_state_init; panics when it cannot be made).
void mmap_init();
void vma_state_init();
// The reserves' start-up (subsystem level): user_reserve_kbytes and admin_reserve_kbytes from
// the free memory of the moment; 0.
int init_user_reserve();
int init_admin_reserve();
int init_reserve_notifier();
// The area trees' flags: gap tracking for the unmapped-area search, the mmap lock as the
// writers' lock, lockless readers.
constexpr unsigned MM_MT_FLAGS = MT_FLAGS_ALLOC_RANGE | MT_FLAGS_LOCK_EXTERN | MT_FLAGS_USE_RCU;
static_assert(MM_MT_FLAGS == 0x303);

// The area iterator: a cursor over one address space's area tree.  The mmap lock is held
// (for reading to walk, for writing to store).
struct vma_iter {
    maple_cursor mas;
};
#define VMA_ITERATOR(name, mm_, addr) ::vorel::vma_iter name = {::vorel::mas_cursor(&(mm_)->mm_mt, (addr), (addr))}
inline void vma_iter_init(vma_iter *vmi, mm_struct *mm, unsigned long addr)
{
    vmi->mas = mas_cursor(&mm->mm_mt, addr, addr);
}
// The next area (from the position on, at first the one covering it) that starts below max,
// or null.
inline vm_area_struct *vma_find(vma_iter *vmi, unsigned long max)
{
    return static_cast<vm_area_struct *>(mas_find(&vmi->mas, max - 1));
}
inline vm_area_struct *vma_next(vma_iter *vmi) { return static_cast<vm_area_struct *>(mas_find(&vmi->mas, MAPLE_INDEX_MAX)); }
inline vm_area_struct *vma_prev(vma_iter *vmi) { return static_cast<vm_area_struct *>(mas_prev(&vmi->mas, 0)); }
// The next or previous range, area or gap: its area, or null for a gap (or the end).
inline vm_area_struct *vma_iter_next_range(vma_iter *vmi)
{
    return static_cast<vm_area_struct *>(mas_next_range(&vmi->mas, MAPLE_INDEX_MAX));
}
inline vm_area_struct *vma_iter_prev_range(vma_iter *vmi) { return static_cast<vm_area_struct *>(mas_prev_range(&vmi->mas, 0)); }
// The area covering the position, or null (the cursor then spans the gap).
inline vm_area_struct *vma_iter_load(vma_iter *vmi) { return static_cast<vm_area_struct *>(mas_walk(&vmi->mas)); }
// The range of the cursor's position: [vma_iter_addr, vma_iter_end).
inline unsigned long vma_iter_addr(const vma_iter *vmi) { return vmi->mas.index; }
inline unsigned long vma_iter_end(const vma_iter *vmi) { return vmi->mas.last + 1; }
inline void vma_iter_set(vma_iter *vmi, unsigned long addr) { mas_set(&vmi->mas, addr); }
// The cursor's range for the next store: [start, end).
inline void vma_iter_config(vma_iter *vmi, unsigned long start, unsigned long end)
{
    __mas_set_range(&vmi->mas, start, end - 1);
}
inline void vma_iter_pause(vma_iter *vmi) { mas_pause(&vmi->mas); }
// Nodes for a coming store of vma (or of null) over the configured range; 0 or -ENOMEM.
int vma_iter_prealloc(vma_iter *vmi, vm_area_struct *vma);
// Stores vma over [start, end - 1] with the preallocated nodes (cannot fail).
void vma_iter_store_overwrite(vma_iter *vmi, vm_area_struct *vma);
// Erases the configured range with the preallocated nodes.
void vma_iter_clear(vma_iter *vmi);
// Stores vma over [start, end - 1], or erases [start, end), allocating: 0 or -ENOMEM.
int vma_iter_store_gfp(vma_iter *vmi, vm_area_struct *vma, gfp_t gfp);
int vma_iter_clear_gfp(vma_iter *vmi, unsigned long start, unsigned long end, gfp_t gfp);
// Gives back the preallocated nodes a store did not use.
inline void vma_iter_free(vma_iter *vmi) { mas_destroy(&vmi->mas); }
// The next area after the position and (in *pprev, may be null) the one before it, leaving the
// cursor on the gap between them (on the next area when there is no gap).
vm_area_struct *vma_iter_next_rewind(vma_iter *vmi, vm_area_struct **pprev);
#define for_each_vma(vmi, vma) while (((vma) = ::vorel::vma_next(&(vmi))) != nullptr)

// The first area ending above addr, or null.
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr);
// The first area overlapping [start, end), or null.
vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end);
// The area containing addr, else the one above it (or null); *prev the one below addr (or
// null).
vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **prev);
// The area containing addr, or null.
inline vm_area_struct *vma_lookup(mm_struct *mm, unsigned long addr)
{
    vm_area_struct *vma = find_vma(mm, addr);
    return vma && vma->start <= addr ? vma : nullptr;
}
// The first address a growing-down area may not come below (its start minus the guard gap).
unsigned long vm_start_gap(const vm_area_struct *vma);

// A zeroed area of mm with the empty operations and an empty chain list, or null.
vm_area_struct *vm_area_alloc(mm_struct *mm);
// A copy of every field of orig but the chain list (empty); no file reference is taken; or null.
vm_area_struct *vm_area_dup(vm_area_struct *orig);
void vm_area_free(vm_area_struct *vma);
// A plain anonymous area has no operations.
inline void vma_set_anonymous(vm_area_struct *vma) { vma->ops = nullptr; }
inline bool vma_is_anonymous(const vm_area_struct *vma) { return !vma->ops; }
// Runs the close hook once: the empty operations replace the area's.
void vma_close(vm_area_struct *vma);
// vma_close, then frees the area.
void remove_vma(vm_area_struct *vma);
// Links the area into the tree and its file's mapping tree; counts it; 0 or -ENOMEM.
int vma_link(mm_struct *mm, vm_area_struct *vma);
// Adds a kernel-built area (a stack, a special mapping): -ENOMEM when it overlaps an area, the
// commit charge of an accounted area is refused or no tree node can be had.
int insert_vm_struct(mm_struct *mm, vm_area_struct *vma);

// The file-mapping links: a file area in its mapping's i_mmap tree, shared writable ones also
// counted in i_mmap_writable.  vma_link_file takes the mapping's i_mmap lock for writing and
// keeps it when asked; the __ forms run with it held.
struct address_space;
void vma_link_file(vm_area_struct *vma, bool hold_rmap_lock);
void __vma_link_file(vm_area_struct *vma, address_space *mapping);
void __remove_shared_vm_struct(vm_area_struct *vma, address_space *mapping);
// Up to 8 file areas unlinked from their mappings under one lock hold: an area of another file
// than the first's, or a ninth, processes the batch first; areas without a file are ignored.
struct unlink_vma_file_batch {
    int count;
    vm_area_struct *vmas[8];
};
void unlink_file_vma_batch_init(unlink_vma_file_batch *vb);
void unlink_file_vma_batch_add(unlink_vma_file_batch *vb, vm_area_struct *vma);
void unlink_file_vma_batch_final(unlink_vma_file_batch *vb);

// The page protection the area's flags give (read-only for a shared writable area whose writes
// are noticed page by page), keeping the caching attributes its protection had.
void vma_set_page_prot(vm_area_struct *vma);
// new with the caching field (0x78) of old when that is uncached-guarded (0x28) or uncached
// (0x20).
u32 pgprot_modify(u32 oldprot, u32 newprot);
bool vma_wants_writenotify(vm_area_struct *vma, u32 prot);
bool vma_needs_dirty_tracking(vm_area_struct *vma);
bool vma_fs_can_writeback(vm_area_struct *vma);
// Counts npages (negative: fewer) in the address space's page totals by the flags.
void vm_stat_account(mm_struct *mm, unsigned long flags, long npages);
// The MMU page size of the area (its pagesize operation, else 4096).
unsigned long vma_mmu_pagesize(vm_area_struct *vma);
// Takes, in order, the all-locks mutex, the i_mmap lock of each mapping and the lock of each
// root anon_vma of the address space's areas (the mmap lock is held for writing); 0, or
// -EINTR with nothing held when a signal is pending before an area.  mm_drop_all_locks
// releases them all.
int mm_take_all_locks(mm_struct *mm);
void mm_drop_all_locks(mm_struct *mm);

inline unsigned long vma_pages(const vm_area_struct *vma) { return (vma->end - vma->start) >> 12; }
// The last page index of the area (the end of its interval-tree key).
inline unsigned long vma_last_pgoff(const vm_area_struct *vma) { return vma->pgoff + vma_pages(vma) - 1; }
inline bool is_cow_mapping(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }
inline bool is_shared_maywrite(unsigned long flags) { return (flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE); }
inline bool vma_is_shared_maywrite(const vm_area_struct *vma) { return is_shared_maywrite(vma->flags); }
inline bool vma_is_shared_writable(const vm_area_struct *vma)
{
    return (vma->flags & (VM_SHARED | VM_WRITE)) == (VM_SHARED | VM_WRITE);
}

// ---- Interval trees of file areas (mm/interval_tree.cpp) ----------------------------------

// Areas keyed by [pgoff, vma_last_pgoff]; the caller holds the mapping's i_mmap lock (for
// writing to change the tree).  insert_after puts node right after prev in tree order (its
// interval equals or follows prev's), as fork places a child's area beside its parent's.
void vma_interval_tree_insert(vm_area_struct *node, rbtree_root_cached *root);
void vma_interval_tree_insert_after(vm_area_struct *node, vm_area_struct *prev, rbtree_root_cached *root);
void vma_interval_tree_remove(vm_area_struct *node, rbtree_root_cached *root);
vm_area_struct *vma_interval_tree_iter_first(rbtree_root_cached *root, unsigned long first, unsigned long last);
vm_area_struct *vma_interval_tree_iter_next(vm_area_struct *node, unsigned long first, unsigned long last);
void vma_interval_tree_augment_propagate(rbtree_node *rb, rbtree_node *stop);
void vma_interval_tree_augment_copy(rbtree_node *old, rbtree_node *fresh);
void vma_interval_tree_augment_rotate(rbtree_node *old, rbtree_node *fresh);
#define vma_interval_tree_foreach(vma, root, first, last)                                          \
    for ((vma) = ::vorel::vma_interval_tree_iter_first(root, first, last); (vma);                   \
         (vma) = ::vorel::vma_interval_tree_iter_next(vma, first, last))

// ---- Mappings (mm/mmap.cpp) ---------------------------------------------------------------

// Mapping flags (mmap's flags argument) and protection bits.
constexpr unsigned long MAP_SHARED = 0x01, MAP_PRIVATE = 0x02, MAP_FIXED = 0x10, MAP_ANONYMOUS = 0x20;
constexpr unsigned long MAP_SHARED_STRICT = 0x03, MAP_DISCARDABLE = 0x08, MAP_TYPE_MASK = 0x0f;
constexpr unsigned long MAP_NOCHARGE = 0x40, MAP_LOCK_PAGES = 0x80, MAP_STACKDOWN = 0x100;
constexpr unsigned long MAP_PREFAULT = 0x8000, MAP_NOPREFAULT = 0x10000, MAP_HUGEPAGES = 0x40000;
constexpr unsigned long MAP_SYNCFAULT = 0x80000, MAP_FIXED_EXCL = 0x100000;
// The flags MAP_SHARED keeps and MAP_SHARED_STRICT accepts; files whose operations allow
// synchronous faults (FOP_MMAP_SYNC) also accept MAP_SYNCFAULT.
constexpr unsigned long LEGACY_MAP_MASK = 0x7c0799f3;
constexpr unsigned long PROT_READ = 0x1, PROT_WRITE = 0x2, PROT_EXEC = 0x4;
// mprotect's further bits: 0x8 is accepted and does nothing; the range bits extend the range
// down to the start of the stack area that holds its end (or up, which no area does here).
constexpr unsigned long PROT_SEM = 0x8, PROT_GROWSDOWN_RANGE = 0x01000000, PROT_GROWSUP_RANGE = 0x02000000;
// The area flags of the protection bits.
constexpr unsigned long calc_vm_prot_bits(unsigned long prot) { return prot & (PROT_READ | PROT_WRITE | PROT_EXEC); }

// The limits an address space's growth is checked against: the address-space and data
// resource limits (may_expand_vm) and the lock limit (mlock_future_ok, locked: the pages will
// be locked).  The mmap lock is held.
bool may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages);
bool mlock_future_ok(mm_struct *mm, bool locked, unsigned long bytes);
// Whether the task may lock memory at all: a non-zero lock limit or CAP_IPC_LOCK (mm/mlock.cpp).
bool can_do_mlock();
// The boot option "ignore_rlimit_data": a data mapping over the data limit is only warned about.
extern bool ignore_rlimit_data;

// A new mapping of the file (null: anonymous memory) in the current address space, mmap lock
// held for writing: the address or a negative error.  *populate receives the bytes the caller
// must populate (0: none).
unsigned long do_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long vm_flags, unsigned long pgoff, unsigned long *populate, list_head *uf);
// The area of [addr, addr + len) built (replacing what is there): addr or a negative error.
unsigned long mmap_region(file *f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff, list_head *uf);
// The kernel's mmap entries (mm/util.cpp): the lock taken, do_mmap, the population it asks
// for.  vm_mmap takes a byte offset (page aligned, else -EINVAL).
unsigned long vm_mmap_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff);
unsigned long vm_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long offset);
// Faults the pages of [start, start + len) in (the page-table walker's); 0 or a negative error.
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
// The pages of [start, end) of the area faulted in (mmap lock held): the pages, or an error.
long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *locked);
inline void mm_populate(unsigned long addr, unsigned long len) { (void)__mm_populate(addr, len, 1); }

// The process's generic placement of a mapping (top-down or bottom-up by its layout).
unsigned long mm_get_unmapped_area(mm_struct *mm, file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                   unsigned long flags);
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
// Clears the entries and frees the page tables of the request's areas under one TLB gather.
struct unmap_desc;
void unmap_region(unmap_desc *unmap);
// do_munmap for kernel callers: takes the mmap lock itself.
int vm_munmap(unsigned long start, unsigned long len);
// Fork's copy of an address space's areas (and their page tables) into mm: 0, -EINTR or
// -ENOMEM (the copy then has no areas and is marked unstable).  The teardown of all of mm's
// mappings when its last user goes: every page, page table, area and commit charge is
// returned.
int dup_mmap(mm_struct *mm, mm_struct *oldmm);
void exit_mmap(mm_struct *mm);
// Copies the page-table entries of the parent's area into the child's at fork
// (mm/memory.cpp): 0 or -ENOMEM.
int copy_page_range(vm_area_struct *dst_vma, vm_area_struct *src_vma);

// The program break's anonymous mapping for the ELF loader: [addr, addr + len) mapped private,
// exec adding VM_EXEC; 0 or a negative error.
int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags);

// ---- Stacks (mm/mmap.cpp, mm/vma_exec.cpp) ------------------------------------------------

// Grows the stack area down to addr (mmap lock held for writing): 0, -EFAULT (not a stack),
// -EPERM (below mmap_min_addr) or -ENOMEM (a limit, the guard gap or the page offset).
int expand_downwards(vm_area_struct *vma, unsigned long addr);
inline int expand_stack_locked(vm_area_struct *vma, unsigned long addr) { return expand_downwards(vma, addr); }
// The area containing addr, growing a stack down to it; null when there is none.
vm_area_struct *find_extend_vma_locked(mm_struct *mm, unsigned long addr);
// For the fault path, which holds the read lock: the area containing addr (a stack grown to
// it) with the read lock held, or null without the lock.
vm_area_struct *expand_stack(mm_struct *mm, unsigned long addr);
// For exec's argument copying into a new address space: takes the read lock (growing the
// stack with the write lock first when a write goes below it); false without a lock.
bool mmap_read_lock_maybe_expand(mm_struct *mm, vm_area_struct *vma, unsigned long addr, bool write);
// Exec's initial stack: one page below the top, *top its first word; 0 or a negative error.
int create_init_stack_vma(mm_struct *mm, vm_area_struct **vmap, unsigned long *top);
// Moves the stack area and its page tables down by shift bytes; 0, -EFAULT or -ENOMEM.
int relocate_vma_down(vm_area_struct *vma, unsigned long shift);
// The current task's stack pointer lies in the area.
bool vma_is_stack_for_current(const vm_area_struct *vma);

// ---- Layout (mm/util.cpp) -----------------------------------------------------------------

// The mmap base and search direction of a new address space from the stack limit.
struct rlimit;
void arch_pick_mmap_layout(mm_struct *mm, const rlimit *rlim_stack);
unsigned long arch_mmap_rnd();
unsigned long randomize_stack_top(unsigned long stack_top);
unsigned long randomize_page(unsigned long start, unsigned long range);
unsigned long arch_randomize_brk(mm_struct *mm);
// The task's command line (its argument area, continued into the environment when the program
// rewrote its arguments past their area), at most buflen bytes: the bytes copied (0 for a
// task without an address space).
struct task_struct;
int get_cmdline(task_struct *task, char *buffer, int buflen);

// ---- The mmap-preparation bridge (mm/util.cpp) ---------------------------------------------

// The area holds file from now on (referenced here); its old file is released.
void vma_set_file(vm_area_struct *vma, struct file *file);
// A descriptor of the existing area vma of file.
void compat_set_desc_from_vma(vm_area_desc *desc, struct file *file, const vm_area_struct *vma);
// Maps an existing area through a file that has only the descriptor-based preparation: the
// preparation, its action, and the result applied to the area; 0 or an error.
int compat_vma_mmap(struct file *file, vm_area_struct *vma);
int __compat_vma_mmap(vm_area_desc *desc, vm_area_struct *vma);
// The pending action of a prepared descriptor: checked and folded into the descriptor (its
// flags, page offset) before the area is made, performed on the made area afterwards.  On a
// completion error outside the compat path the new range is unmapped again; the action's error
// hook, if any, gives the result.
int mmap_action_prepare(mmap_action *action, vm_area_desc *desc);
int mmap_action_complete(vm_area_struct *vma, mmap_action *action, bool compat);

// Moves the page-table entries of [old_addr, old_addr + len) of old_vma to new_addr in new_vma
// (mm/mremap.cpp): the bytes of the range processed (less when a page table could not be
// allocated).
struct table_move {
    vm_area_struct *old_vma;
    vm_area_struct *new_vma;
    unsigned long old_addr;
    unsigned long new_addr;
    unsigned long len;
    bool need_rmap_locks;
    bool for_stack;
};
unsigned long move_page_tables(table_move *pmc);

// ---- Protection changes (mm/mprotect.cpp) -------------------------------------------------

// change_protection's flags: make the entries writable that may be so without a write fault;
// the access-tracking (0x2) and userfault write-protect (0x4, 0x8) modes are never asked for.
constexpr unsigned long MM_CP_TRY_CHANGE_WRITABLE = 0x1, MM_CP_PROT_NUMA = 0x2;
constexpr unsigned long MM_CP_UFFD_WP = 0x4, MM_CP_UFFD_WP_RESOLVE = 0x8;
constexpr unsigned long MM_CP_UFFD_WP_ALL = MM_CP_UFFD_WP | MM_CP_UFFD_WP_RESOLVE;
struct mmu_gather;
// New flags for [start, end) of vma (split or merged to cover exactly that, *pprev the area
// that does), with the commit charge, page protection and entries changed to match; 0 or a
// negative error.  The mmap lock is held for writing.
int mprotect_fixup(vma_iter *vmi, mmu_gather *tlb, vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
                   unsigned long end, unsigned long newflags);
// Rewrites the entries of [start, end) of vma with its page protection: the entries changed.
long change_protection(mmu_gather *tlb, vm_area_struct *vma, unsigned long start, unsigned long end,
                       unsigned long cp_flags);
// Whether a present entry of a writable area may be made writable without a write fault: a
// dirty one of a shared area, one of an exclusive anonymous page of a private area.
bool can_change_pte_writable(vm_area_struct *vma, unsigned long addr, u32 pte);
// mprotect of the current address space.
long do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot);

// ---- Remapping (mm/mremap.cpp) ------------------------------------------------------------

// mremap's flags: the mapping may move; it moves to new_addr, replacing what is there; the old
// range stays mapped, empty.
constexpr unsigned long MREMAP_MAY_MOVE = 0x1, MREMAP_TO_FIXED = 0x2, MREMAP_KEEP_OLD = 0x4;
// mremap of the current address space: the new address or a negative error.
unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                        unsigned long new_addr);

// ---- Locking (mm/mlock.cpp, mm/util.cpp) --------------------------------------------------

// mlock2's flag (lock pages as they are faulted in), and mlockall's.
constexpr unsigned long MLOCK_LAZY = 0x1;
constexpr unsigned long MLOCKALL_CURRENT = 0x2000, MLOCKALL_FUTURE = 0x4000, MLOCKALL_LAZY = 0x8000;
// The lock flags of [start, start + len) set to flags (0: unlocked), area by area, with VmLck
// and the mapped folios following; 0, -EINVAL or -ENOMEM (a hole: the areas below it are
// changed).  The mmap lock is held for writing.
int apply_vma_lock_flags(unsigned long start, size_t len, unsigned long flags);
// The shared-memory lock charge of size bytes against the memlock limit, counted in the
// ucounts (which it references while charged): true when granted.
struct ucounts;
bool user_shm_lock(size_t size, ucounts *uc);
void user_shm_unlock(size_t size, ucounts *uc);
// Pages added to (inc) or taken from VmLck: 0, or -ENOMEM past the task's memlock limit unless
// bypass_rlim.  The mmap lock is held for writing; account_locked_vm takes it and bypasses the
// limit for a holder of CAP_IPC_LOCK.
struct task_struct;
int __account_locked_vm(mm_struct *mm, unsigned long pages, bool inc, task_struct *task, bool bypass_rlim);
int account_locked_vm(mm_struct *mm, unsigned long pages, bool inc);

// ---- Faults (mm/fault_core.cpp) ------------------------------------------------------------

// The area containing address (a stack grown down to it) with the mmap lock held for reading,
// or null without the lock.
vm_area_struct *lock_mm_and_find_vma(mm_struct *mm, unsigned long address, pt_regs *regs);
// Its steps after a failed try of the lock, and after a look-up under the lock that found no
// area containing the address (vma: the first area above it, or null).
vm_area_struct *lock_mm_and_find_vma_wait(mm_struct *mm, unsigned long address, pt_regs *regs);
vm_area_struct *lock_mm_and_find_vma_below(mm_struct *mm, unsigned long address, pt_regs *regs, vm_area_struct *vma);
// lock_mm_and_find_vma in line, for the processor layer's fault entry: the try of the lock and
// the look-up that find the area nearly every fault.
__always_inline vm_area_struct *lock_mm_and_find_vma_inline(mm_struct *mm, unsigned long address, pt_regs *regs)
{
    if (unlikely(!down_read_trylock_inline(&mm->mmap_lock)))
        return lock_mm_and_find_vma_wait(mm, address, regs);
    // The lock was just taken: the look-up needs no check that it is held, and the tree's
    // writers, who hold it for writing, are kept out without a read section.  An address in
    // no area (below a stack, or a bad access) takes the whole find.
    auto *vma = static_cast<vm_area_struct *>(mt_find_holding_locked(&mm->mm_mt, address));
    if (unlikely(!vma))
        vma = static_cast<vm_area_struct *>(mt_find_from(&mm->mm_mt, address));
    if (likely(vma && vma->start <= address))
        return vma;
    return lock_mm_and_find_vma_below(mm, address, regs, vma);
}
// mmap_read_unlock in line, for the same path.
__always_inline void mmap_read_unlock_inline(mm_struct *mm) { up_read_inline(&mm->mmap_lock); }
// Resolves a fault in the area (mmap lock held for reading; still held on return unless the
// result has VM_FAULT_RETRY_LATER or VM_FAULT_FINISHED).
vm_fault_t handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned flags, pt_regs *regs);
// The steps of a fault that fault operations and the page cache's map-pages operation use.
// Whether the request's entry (mapped) differs from the one the fault started with, or, when
// it started without one, is no longer empty.
bool vmf_pte_changed(const vm_fault *vmf);
// VM_FAULT_BUS_ERROR while the out-of-memory reaper tears the address space down, else 0.
vm_fault_t check_stable_address_space(const mm_struct *mm);
// Gives the area its anon_vma: 0 or VM_FAULT_OOM.
vm_fault_t __vmf_anon_prepare(vm_fault *vmf);
// 0 when the area's fault operation may be called under the request's lock, else
// VM_FAULT_RETRY_LATER.
vm_fault_t vmf_can_call_fault(const vm_fault *vmf);
// Calls the area's fault operation; unless it failed, the result page's folio is locked.
vm_fault_t __do_fault(vm_fault *vmf);
// Maps the result page (the copy for a private write) after the fault operation: 0,
// VM_FAULT_NO_PAGE, VM_FAULT_OOM or VM_FAULT_BUS_ERROR.
vm_fault_t finish_fault(vm_fault *vmf);
// Writes nr entries from vmf->pte (the entry of addr, table locked) for consecutive pages of
// the folio from pg, with their rmap (and LRU for a private copy).
void set_pte_range(vm_fault *vmf, folio *f, page *pg, unsigned nr, unsigned long addr);
// Calls the area's page_mkwrite operation: its result with the folio locked, or 0 when the
// folio was truncated meanwhile.
vm_fault_t do_page_mkwrite(vm_fault *vmf, folio *f);
// After a shared write fault: dirties and unlocks the result folio and throttles dirtying (0,
// or VM_FAULT_FINISHED when the mmap lock was released for it).
vm_fault_t fault_dirty_shared_page(vm_fault *vmf);
// No middle-level mappings exist: always VM_FAULT_FALL_BACK.
inline vm_fault_t do_set_pmd(vm_fault *, folio *, page *) { return VM_FAULT_FALL_BACK; }
// Clears the entries of [address, address + size) in the area, releasing the pages they map
// and flushing their translations.
void zap_vma_range(vm_area_struct *vma, unsigned long address, unsigned long size);

// The release of folios (mm/lru_batches.cpp): the last reference takes the folio off its LRU
// list and frees it.  folio_put drops one reference, folio_put_refs several, put_page one of
// the page's folio.
void __folio_put(folio *f);
inline void folio_put(folio *f)
{
    if (atomic_dec_and_test(&f->p._refcount))
        __folio_put(f);
}
inline void folio_put_refs(folio *f, int refs)
{
    if (folio_ref_sub_and_test(f, refs))
        __folio_put(f);
}
inline void put_page(page *pg) { folio_put(page_folio(pg)); }

// How many page-table entries map the folio (a large folio's count is kept in its first tail),
// and whether any does; a typed page (slab, page table ...) counts as never mapped.
inline int folio_mapcount(const folio *f)
{
    if (folio_test_large(f))
        return int(page_word(&f->p + 1, 2)) + 1;
    return page_has_type(&f->p) ? 0 : page_mapcount_raw(&f->p) + 1;
}
inline bool folio_mapped(const folio *f) { return folio_mapcount(f) > 0; }
// The mapping word's low bit marks an anonymous folio.
inline bool folio_test_anon(const folio *f) { return uintptr_t(f->p.mapping) & PAGE_MAPPING_ANON; }

// ---- User pages (mm/gup.cpp) --------------------------------------------------------------

// Request flags of the user-page calls: the caller's, then the internal ones (0x7f0000),
// which a caller may not pass.
constexpr unsigned GUP_WRITE = 0x1;            // the pages will be written
constexpr unsigned GUP_GET = 0x2;              // an ordinary reference on each page
constexpr unsigned GUP_DUMP = 0x4;             // core dump: zero-page, special entries and holes fail
constexpr unsigned GUP_FORCE = 0x8;            // missing read/write right ignored where the area allows
constexpr unsigned GUP_NOWAIT = 0x10;          // faults may not wait for I/O
constexpr unsigned GUP_NOFAULT = 0x20;         // never fault: a missing page ends the request
constexpr unsigned GUP_HWPOISON = 0x40;        // poisoned pages give -EHWPOISON
constexpr unsigned GUP_ANON = 0x80;            // only anonymous areas
constexpr unsigned GUP_LONGTERM = 0x100;       // a long pin: pages leave the movable zone first
constexpr unsigned GUP_SPLIT_PMD = 0x200;      // (no large mappings here)
constexpr unsigned GUP_PCI_P2PDMA = 0x400;     // peer-to-peer DMA pages acceptable
constexpr unsigned GUP_INTERRUPTIBLE = 0x800;  // any signal ends waits
constexpr unsigned GUP_HONOR_NUMA_FAULT = 0x1000;
constexpr unsigned GUP_TOUCH = 0x10000;        // mark pages accessed (and dirty for writes)
constexpr unsigned GUP_TRIED = 0x20000;        // the fault is a retry
constexpr unsigned GUP_REMOTE = 0x40000;       // another process's memory
constexpr unsigned GUP_PIN = 0x80000;          // pin instead of get
constexpr unsigned GUP_FAST_ONLY = 0x100000;   // never the slow path
constexpr unsigned GUP_UNLOCKABLE = 0x200000;  // the mmap lock may be dropped and retaken
constexpr unsigned GUP_MADV_POPULATE = 0x400000; // advice-driven population
constexpr unsigned GUP_INTERNAL_FLAGS = 0x7f0000;

// References (get) or pins on the pages of nr_pages user pages from start (rounded down):
// the number taken (possibly fewer than asked) or a negative error.  The fast forms serve the
// current process without a lock; the remote forms another address space with its mmap lock
// held (*locked 1; null: held and kept) or taken here; the unlocked forms take it themselves.
// Invalid flags give -EINVAL (get forms) or 0 (pin forms other than pin_user_pages_fast).
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page **pages);
int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned gup_flags, page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page **pages);
long get_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned gup_flags,
                           page **pages, int *locked);
long pin_user_pages_remote(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned gup_flags,
                           page **pages, int *locked);
long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned gup_flags, page **pages);
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages, unsigned gup_flags);
long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, page **pages, unsigned gup_flags);
// The slow-path walker (mmap lock held; *locked becomes 0 when a fault released it).
long __get_user_pages(mm_struct *mm, unsigned long start, unsigned long nr_pages, unsigned gup_flags, page **pages,
                      int *locked);
// The fast path's lock-free walk of the current process's table over [start, end): pages
// taken, stopping at the first that needs the slow path.
long gup_fast(unsigned long start, unsigned long end, unsigned gup_flags, page **pages);
// One page for a core dump (a reference), or null.
page *get_dump_page(unsigned long addr, int *locked);
// Resolves one fault at address (mmap lock held; *unlocked set when it was dropped and
// retaken): 0, -EFAULT, -ENOMEM or -EINTR.
int fixup_user_fault(mm_struct *mm, unsigned long address, unsigned fault_flags, bool *unlocked);
// Faults [start, end) of mm in for memory advice: pages done or an error.
int faultin_page_range(mm_struct *mm, unsigned long start, unsigned long end, bool write, int *locked);

// Touch the user range so that it is present: readable, writable (a zero byte written: the
// caller overwrites the range), or writable without changing its data; the bytes not
// faulted in (0: all).
size_t fault_in_readable(const void *uaddr, size_t size);
size_t fault_in_writeable(void *uaddr, size_t size);
size_t fault_in_subpage_writeable(void *uaddr, size_t size);
size_t fault_in_safe_writeable(const void *uaddr, size_t size);

// Releasing pins: null entries are skipped, runs of one folio released together, the dirty
// forms mark each folio dirty under its lock first.
void unpin_user_page(page *page);
void unpin_folio(folio *f);
void unpin_user_folio(folio *f, unsigned long npages);
void unpin_user_pages(page **pages, unsigned long npages);
void unpin_folios(folio **folios, unsigned long nfolios);
void unpin_user_pages_dirty_lock(page **pages, unsigned long npages, bool make_dirty);
void unpin_user_page_range_dirty_lock(page *page, unsigned long npages, bool make_dirty);
// One more pin on a pinned folio; pins as a pin request takes them (false: the folio is free).
void folio_add_pin(folio *f);
bool folio_add_pins(folio *f, unsigned pins);
// The references a pin adds to a single page.
constexpr int GUP_PIN_COUNTING_BIAS = 1024;
// Whether the folio may be pinned for DMA: a large folio's pin count, or a small folio's
// reference count at the bias or above (false positives are possible, false negatives not).
inline bool folio_maybe_dma_pinned(const folio *f)
{
    if (folio_test_large(f))
        return atomic_read(reinterpret_cast<atomic_t *>(&page_word(const_cast<page *>(&f->p) + 2, 5))) > 0; // the pins
    return folio_ref_count(f) >= GUP_PIN_COUNTING_BIAS;
}

// ---- Advice, residency and sync (mm/madvise.cpp, mm/mincore.cpp, mm/msync.cpp) -----------

// The behaviour argument of madvise and process_madvise.
constexpr int ADV_NORMAL = 0, ADV_RANDOM = 1, ADV_SEQUENTIAL = 2, ADV_WILLNEED = 3, ADV_DONTNEED = 4;
constexpr int ADV_FREE = 8, ADV_REMOVE = 9, ADV_DONTFORK = 10, ADV_DOFORK = 11;
constexpr int ADV_DONTDUMP = 16, ADV_DODUMP = 17, ADV_WIPEONFORK = 18, ADV_KEEPONFORK = 19;
constexpr int ADV_COLD = 20, ADV_PAGEOUT = 21, ADV_POPULATE_READ = 22, ADV_POPULATE_WRITE = 23;
constexpr int ADV_DONTNEED_LOCKED = 24, ADV_GUARD_INSTALL = 102, ADV_GUARD_REMOVE = 103;
// Applies the advice to [start, start + len rounded up to a page) of mm, area by area: 0, or
// the first area's error, or -ENOMEM when the range held a gap (the areas around it advised).
int do_madvise(mm_struct *mm, unsigned long start, size_t len, int behavior);
// The advice over each range of an iterator of user ranges, under one lock hold: the bytes of
// the ranges done, or the error of the first range when none was.
struct iov_iter;
long vector_madvise(mm_struct *mm, iov_iter *iter, int behavior);
// process_madvise's part after the pidfd named the task: its address space with read access,
// and for another process's only read-ahead, cold and page-out advice (else -EINVAL), with
// CAP_SYS_NICE (else -EPERM); then vector_madvise.
struct task_struct;
long process_madvise_task(task_struct *task, iov_iter *iter, int behavior);
// msync's flags.
constexpr int MS_ASYNC = 0x1, MS_INVALIDATE = 0x2, MS_SYNC = 0x4;

// ---- Inserting pages and frames (mm/memory.cpp) -------------------------------------------

// Maps a kernel page at addr of the area: 0, -EFAULT (outside the area), -EINVAL (the page
// cannot be mapped), -ENOMEM, -EBUSY (something is mapped there).
int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *page);
// Consecutive pages from addr; *num ends as the number not inserted; 0 or the first error.
int vm_insert_pages(vm_area_struct *vma, unsigned long addr, page **pages, unsigned long *num);
// The area covered by pages[its page offset ...] (the _zero form: from pages[0]): 0, -ENXIO
// when the array is too short, or an insertion error.
int vm_map_pages(vm_area_struct *vma, page **pages, unsigned long num);
int vm_map_pages_zero(vm_area_struct *vma, page **pages, unsigned long num);
vm_fault_t vmf_insert_page_mkwrite(vm_fault *vmf, page *page, bool write);
// Raw frames over [addr, addr + size) of the area (io, pfnmap, dontexpand, dontdump set; a
// copy-on-write area only whole): 0, -EINVAL or -ENOMEM (nothing left mapped).
int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size, u32 prot);
int remap_pfn_range_notrack(vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                            u32 prot);
// Physical memory [start, start + len) over the whole area from its page offset: 0 or -EINVAL.
int vm_iomap_memory(vm_area_struct *vma, u32 start, unsigned long len);
// The mmap-preparation halves of the kernel-page and raw-frame maps: prepare checks the
// descriptor's pending action against its range and sets the area flags it needs (0, -EFAULT,
// -EINVAL); complete performs the action on the area once it exists (0 or the mapping error).
int map_kernel_pages_prepare(vm_area_desc *desc);
int map_kernel_pages_complete(vm_area_struct *vma, mmap_action *action);
int remap_pfn_range_prepare(vm_area_desc *desc, unsigned long pfn);
int remap_pfn_range_complete(vm_area_struct *vma, mmap_action *action);
// A physical range over the whole described area, honouring its page offset: it becomes a
// raw-frame remap action; 0 or -EINVAL.
int simple_ioremap_prepare(vm_area_desc *desc, mmap_action *action);
// One raw frame from a fault operation: VM_FAULT_NO_PAGE, VM_FAULT_OOM or VM_FAULT_BUS_ERROR.
vm_fault_t vmf_insert_pfn_prot(vm_area_struct *vma, unsigned long addr, unsigned long pfn, u32 prot);
vm_fault_t vmf_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
vm_fault_t vmf_insert_mixed(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
vm_fault_t vmf_insert_mixed_mkwrite(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
// The fault result of an insertion error.
vm_fault_t vmf_error(int err);

// A raw-frame lookup: inputs the area and address, outputs the entry's lock, pointer, frame,
// address mask, protection bits and its writable and special bits; 0 with the lock held, or
// -EINVAL.  _end releases it.
struct follow_pfnmap_args {
    vm_area_struct *vma;
    unsigned long address;
    spinlock_t *lock;
    u32 *ptep;
    unsigned long pfn;
    unsigned long addr_mask;
    u32 pgprot;
    bool writable;
    bool special;
};
int follow_pfnmap_start(follow_pfnmap_args *args);
void follow_pfnmap_end(follow_pfnmap_args *args);
// The access operation of raw-frame areas: bytes transferred, -EINVAL or -ENOMEM.
int generic_access_phys(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
// Copies between buf and another address space (GUP_WRITE in gup_flags: into it); the bytes
// transferred.
struct task_struct;
int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned gup_flags);
int access_remote_vm(mm_struct *mm, unsigned long addr, void *buf, int len, unsigned gup_flags);

// Folio helpers (mm/util_folio.cpp).
// The owner of a folio: its mapping, null for slab memory and anonymous memory, the swap cache's
// space for a folio in the swap cache.  The common case is inline (the page cache asks for it
// several times a page); slab and swap-cache folios go out of line.
void *folio_mapping_slab_or_swap(folio *f);
inline void *folio_mapping(folio *f)
{
    constexpr unsigned long swap_cache = (1ul << PG_swapbacked) | (1ul << PG_owner_priv_1);
    static_assert(swap_cache == 0x20400);
    if (page_type_is(&f->p, PGTY_slab) || (f->p.flags & swap_cache) == swap_cache)
        return folio_mapping_slab_or_swap(f);
    uintptr_t m = uintptr_t(f->p.mapping);
    return (m & PAGE_MAPPING_FLAGS) ? nullptr : reinterpret_cast<void *>(m);
}
// Marks the folio dirty: true when it was clean.  noop_dirty_folio sets the flag only.
struct address_space;
bool folio_mark_dirty(folio *f);
bool noop_dirty_folio(address_space *mapping, folio *f);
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
