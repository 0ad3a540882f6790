// The areas of an address space: the area record's cache and its life (allocation, copies, the
// close hook, freeing), the area iterator's stores, linking into the address space's maple
// tree and into the file's i_mmap tree, the lookups over the area tree, the protection an
// area's flags give, the address space's page totals and the all-locks operation.  Lookups run
// with the mmap lock held (for reading at least) and check it; changes hold it for writing.
#include <asm/pgtable.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/maple_tree.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mutex.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>

#include "vma.h"

namespace vorel {

// Keeps an area's place the same in the structures that hold it: the address space's maple tree,
// the file's i_mmap tree and the anon_vma trees. A reshaping first gets the records, chains and
// tree nodes it needs; vma_prepare then takes the rmap locks and lifts the areas out of the
// interval trees, their bounds change, and vma_complete puts them back, unlocks and frees what was
// merged away. Merges of new ranges come through vma_expand, changes to existing areas through
// vma_modify, and both end in commit_merge; splits end in split_commit. vma_modify_run tries a
// merge before it splits. vma_state_init must run before a record can be allocated.
constinit int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;
// With 4 KiB pages this is 1 MiB, the room vm_start_gap leaves below an area that grows down.
constinit unsigned long stack_guard_gap = 256ul << PAGE_SHIFT;
// An empty table, so that an area's ops can be non-null and still name no hook.
constinit const vm_operations_struct vma_dummy_vm_ops = {};

static constinit kmem_cache *vm_area_cachep = nullptr;

// Readers of the tree under RCU may still look at a freed record: the cache keeps it an area
// record until a grace period has passed.  The free-list pointer overlays start.
void vma_state_init()
{
    cache_create_args args = {};
    args.align = 0;
    args.free_ptr_offset = offsetof(vm_area_struct, start);
    args.has_free_ptr_offset = true;
    args.sheaf_capacity = 32;
    // SLABF_PANIC makes a failed creation fatal, so the pointer is not tested afterwards.
    // SLABF_TYPESAFE_BY_RCU lets a freed record be handed out again within the grace period, so an
    // RCU reader must check that the record it reached is still the one it wanted.
    vm_area_cachep = __kmem_cache_create_args("vm_area_struct", sizeof(vm_area_struct), &args,
                                              SLABF_HWCACHE_ALIGN | SLABF_PANIC | SLABF_TYPESAFE_BY_RCU);
}

// ---- The record ---------------------------------------------------------------------------

vm_area_struct *vm_area_alloc(mm_struct *mm)
{
    // The record comes zeroed: the caller still has to fill in the bounds, flags, pgoff and file
    // before linking it.
    auto *vma = static_cast<vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
    if (!vma)
        return nullptr;
    vma->mm = mm;
    vma->ops = &vma_dummy_vm_ops;
    // A zeroed list head is not an empty list; it has to point at itself before the chain is
    // walked or added to.
    INIT_LIST_HEAD(&vma->anon_chain);
    return vma;
}

// Copies the fields without taking a reference on the file or cloning the chains; split_commit and
// copy_vma do that later. Until the file reference is taken the copy must go through vm_area_free,
// since remove_vma would drop a reference that belongs to the source.
vm_area_struct *vm_area_dup(vm_area_struct *orig)
{
    // Not zeroed, as the assignment below overwrites the whole record.
    auto *vma = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!vma)
        return nullptr;
    *vma = *orig;
    // The copied list head still points into the source's chain, so it starts afresh; the copied
    // anon pointer stays, and anon_vma_clone has to supply the links to go with it.
    INIT_LIST_HEAD(&vma->anon_chain);
    return vma;
}

// Frees the record alone. Its file reference, its chains and its places in the trees must have
// been dealt with before.
void vm_area_free(vm_area_struct *vma) { kmem_cache_free(vm_area_cachep, vma); }

void vma_close(vm_area_struct *vma)
{
    if (vma->ops && vma->ops->close) {
        vma->ops->close(vma);
        // Swapping the table after the call means a second vma_close finds no hook, so close runs
        // once for an area.
        vma->ops = &vma_dummy_vm_ops;
    }
}

void remove_vma(vm_area_struct *vma)
{
    // The hook runs while the area still holds its file, which it may use; the reference goes only
    // afterwards. The anon chains are not unlinked here.
    vma_close(vma);
    if (vma->file)
        fput(vma->file);
    vm_area_free(vma);
}

// ---- The iterator's stores ----------------------------------------------------------------

int vma_iter_prealloc(vma_iter *vmi, vm_area_struct *vma)
{
    // Sets aside the nodes that a later mas_store_prealloc will use, so the store itself cannot
    // run out of memory. The cursor must already cover the range to be stored, because the number
    // of nodes depends on it. A null vma reserves for a clear.
    return mas_preallocate(&vmi->mas, vma, GFP_KERNEL);
}

// The cursor's range becomes the area's; a cursor that has walked elsewhere walks again from
// the root to the area's place.
static void vma_iter_aim_at(vma_iter *vmi, unsigned long start, unsigned long end)
{
    // A walked cursor may be kept only if its slot holds start, where the store begins. A cursor
    // on 0x5000..0x5fff aimed at 0x3000 has index above start, so it is reset.
    if (!mas_is_start(&vmi->mas) && (vmi->mas.index > start || vmi->mas.last < start))
        vma_iter_pause(vmi);
    // Maple tree ranges include their last address while an area's end is exclusive: [0x1000,
    // 0x3000) is stored as 0x1000 to 0x2fff.
    __mas_set_range(&vmi->mas, start, end - 1);
}

static void vma_iter_aim(vma_iter *vmi, const vm_area_struct *vma) { vma_iter_aim_at(vmi, vma->start, vma->end); }

// Replaces whatever the tree holds over the area's range. vma_iter_prealloc must have succeeded
// for this range first, as the store has no way to report failure.
void vma_iter_store_overwrite(vma_iter *vmi, vm_area_struct *vma)
{
    vma_iter_aim(vmi, vma);
    mas_store_prealloc(&vmi->mas, vma);
}

// Empties the range the cursor covers at this moment. Unlike vma_iter_store_overwrite it does no
// aiming, so the caller aims first, as vma_shrink does.
void vma_iter_clear(vma_iter *vmi) { mas_store_prealloc(&vmi->mas, nullptr); }

// Allocates nodes during the store instead of using reserved ones, so it can fail; whichever error
// the tree gives is returned as -ENOMEM.
int vma_iter_store_gfp(vma_iter *vmi, vm_area_struct *vma, gfp_t gfp)
{
    vma_iter_aim(vmi, vma);
    return mas_store_gfp(&vmi->mas, vma, gfp) ? -ENOMEM : 0;
}

int vma_iter_clear_gfp(vma_iter *vmi, unsigned long start, unsigned long end, gfp_t gfp)
{
    // The range is set without restarting the walk, so the cursor must be fresh or already stand
    // at start.
    __mas_set_range(&vmi->mas, start, end - 1);
    return mas_store_gfp(&vmi->mas, nullptr, gfp) ? -ENOMEM : 0;
}

// Finds the areas on both sides of the gap the iterator stands in and comes back to that gap:
// forward to next, back to prev, then one range forward. Either area may be null, and pprev may be
// null when the caller has no use for it.
vm_area_struct *vma_iter_next_rewind(vma_iter *vmi, vm_area_struct **pprev)
{
    vm_area_struct *next = vma_next(vmi);
    vm_area_struct *prev = vma_prev(vmi);
    // From prev, the range after it is the gap (or next itself when they touch); with no area
    // below, the gap starts at 0.
    if (prev) {
        vma_iter_next_range(vmi);
    } else {
        // Setting the address drops the cursor's position, so the load is needed to walk to the
        // range that holds address 0.
        vma_iter_set(vmi, 0);
        vma_iter_load(vmi);
    }
    if (pprev)
        *pprev = prev;
    return next;
}

// ---- Lookups ------------------------------------------------------------------------------

vm_area_struct *find_vma(mm_struct *mm, unsigned long addr)
{
    mmap_assert_locked(mm);
    // mt_find moves the index past what it finds, so it works on a copy.
    unsigned long index = addr;
    // Gives the first area that ends above addr, which need not contain addr. With areas [0x1000,
    // 0x2000) and [0x5000, 0x6000), address 0x3000 yields the second, so a caller that needs addr
    // inside must also compare start. Null means nothing lies at or above addr.
    return static_cast<vm_area_struct *>(mt_find(&mm->mm_mt, &index, MAPLE_INDEX_MAX));
}

vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end)
{
    mmap_assert_locked(mm);
    // An empty range meets nothing, and with end at 0 the end - 1 below would wrap to the top of
    // the address space.
    if (start >= end)
        return nullptr;
    unsigned long index = start;
    // The limit is inclusive, so an area that starts exactly at end is not reported.
    return static_cast<vm_area_struct *>(mt_find(&mm->mm_mt, &index, end - 1));
}

vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **prev)
{
    vm_area_struct *vma = find_vma(mm, addr);
    // mt_prev looks strictly below the address given. For addr 0x1800 inside [0x1000, 0x3000) the
    // search starts from 0x1000, or it would find the same area again; for addr in a gap it starts
    // from addr itself. At 0 nothing can lie below.
    unsigned long below = vma && vma->start <= addr ? vma->start : addr;
    *prev = below ? static_cast<vm_area_struct *>(mt_prev(&mm->mm_mt, below, 0)) : nullptr;
    return vma;
}

// The lowest address the area claims, counting the guard gap of one that grows down. A start no
// higher than the gap gives 0, so the subtraction cannot wrap.
unsigned long vm_start_gap(const vm_area_struct *vma)
{
    unsigned long start = vma->start;
    if (vma->flags & VM_GROWSDOWN)
        start = start > stack_guard_gap ? start - stack_guard_gap : 0;
    return start;
}

// ---- Linking ------------------------------------------------------------------------------

void __vma_link_file(vm_area_struct *vma, address_space *mapping)
{
    // The count goes up here and down in __remove_shared_vm_struct by the same test, so the flags
    // behind that test must give the same answer at both times or the count drifts. The caller
    // holds the mapping's i_mmap lock for writing.
    if (vma_is_shared_maywrite(vma))
        atomic_inc(&mapping->i_mmap_writable);
    vma_interval_tree_insert(vma, &mapping->i_mmap);
}

// With hold_rmap_lock set the i_mmap lock is still held on return and the caller must release it.
// An area without a file takes no lock at all, whatever the argument.
void vma_link_file(vm_area_struct *vma, bool hold_rmap_lock)
{
    if (!vma->file)
        return;
    address_space *mapping = vma->file->f_mapping;
    i_mmap_lock_write(mapping);
    __vma_link_file(vma, mapping);
    if (!hold_rmap_lock)
        i_mmap_unlock_write(mapping);
}

void __remove_shared_vm_struct(vm_area_struct *vma, address_space *mapping)
{
    if (vma_is_shared_maywrite(vma))
        atomic_dec(&mapping->i_mmap_writable);
    vma_interval_tree_remove(vma, &mapping->i_mmap);
}

void unlink_file_vma_batch_init(unlink_vma_file_batch *vb) { vb->count = 0; }

static void unlink_file_vma_batch_process(unlink_vma_file_batch *vb)
{
    // The batch holds areas of a single file, so one mapping and one lock round serve them all. It
    // must not be empty, since the first entry is read before the loop.
    address_space *mapping = vb->vmas[0]->file->f_mapping;
    i_mmap_lock_write(mapping);
    for (int i = 0; i < vb->count; i++)
        __remove_shared_vm_struct(vb->vmas[i], mapping);
    i_mmap_unlock_write(mapping);
    unlink_file_vma_batch_init(vb);
}

void unlink_file_vma_batch_add(unlink_vma_file_batch *vb, vm_area_struct *vma)
{
    if (!vma->file)
        return;
    // A batch that is full or belongs to another file is worked off first. This keeps the
    // single-file rule and leaves room for the store below.
    if ((vb->count > 0 && vb->vmas[0]->file != vma->file) || vb->count == int(ARRAY_SIZE(vb->vmas)))
        unlink_file_vma_batch_process(vb);
    vb->vmas[vb->count++] = vma;
}

// Must end each round of adds: areas still waiting in the batch stay in the i_mmap tree until this
// runs.
void unlink_file_vma_batch_final(unlink_vma_file_batch *vb)
{
    if (vb->count > 0)
        unlink_file_vma_batch_process(vb);
}

int vma_link(mm_struct *mm, vm_area_struct *vma)
{
    mmap_assert_write_locked(mm);
    VMA_ITERATOR(vmi, mm, 0);
    vma_iter_config(&vmi, vma->start, vma->end);
    // The one step that can fail comes before either tree or the count has changed, so on -ENOMEM
    // the caller still owns an unlinked area.
    if (vma_iter_prealloc(&vmi, vma))
        return -ENOMEM;
    vma_iter_store_overwrite(&vmi, vma);
    vma_link_file(vma, false);
    mm->map_count++;
    return 0;
}

int insert_vm_struct(mm_struct *mm, vm_area_struct *vma)
{
    unsigned long charged = vma_pages(vma);
    if (find_vma_intersection(mm, vma->start, vma->end))
        return -ENOMEM;
    // A zero result means the pages have been charged, so a later failure must give them back. The
    // overlap test comes first, when there is no charge yet to undo.
    if ((vma->flags & VM_ACCOUNT) && __vm_enough_memory(mm, long(charged), capable(CAP_SYS_ADMIN)))
        return -ENOMEM;
    // A plain anonymous area's pages are indexed by their address.
    if (vma_is_anonymous(vma)) {
        // The pgoff can be assigned only while no page has been faulted in: pages already there
        // are found through the old value.
        BUG_ON(vma->anon);
        // With 4 KiB pages, a start of 0x30000000 gives pgoff 0x30000. Neighbouring anonymous
        // areas then have consecutive offsets, as the merge tests demand.
        vma->pgoff = vma->start >> PAGE_SHIFT;
    }
    if (vma_link(mm, vma)) {
        // Returns the charge made above; areas without VM_ACCOUNT were never charged.
        if (vma->flags & VM_ACCOUNT)
            vm_unacct_memory(long(charged));
        return -ENOMEM;
    }
    return 0;
}

// ---- Protection ---------------------------------------------------------------------------

u32 pgprot_modify(u32 oldprot, u32 newprot)
{
    constexpr u32 CACHE_MASK = 0x78;
    constexpr u32 UNCACHED_GUARDED = _PAGE_NO_CACHE | _PAGE_GUARDED; // 0x28
    // The old cache mode outlives a change of access bits; the rest comes from newprot. With
    // oldprot 0x28 and newprot 0x150, clearing mask 0x78 leaves 0x100 and the result is 0x128.
    // Modes other than the two tested here take newprot unchanged.
    if ((oldprot & CACHE_MASK) == UNCACHED_GUARDED)
        return (newprot & ~CACHE_MASK) | UNCACHED_GUARDED;
    if ((oldprot & CACHE_MASK) == _PAGE_NO_CACHE)
        return (newprot & ~CACHE_MASK) | _PAGE_NO_CACHE;
    return newprot;
}

// False for raw-frame areas; otherwise true when the file's inode has a backing device that
// writes back, and no inode in this kernel has a backing device.
bool vma_fs_can_writeback(vm_area_struct *) { return false; }

// Tells whether a first write to a page must fault so that someone hears of it. A hook for such
// writes decides before the protection is compared, so a protection set by the driver does not
// silence its own hook.
bool vma_wants_writenotify(vm_area_struct *vma, u32 prot)
{
    if (!vma_is_shared_writable(vma))
        return false;
    if (vma->ops && (vma->ops->page_mkwrite || vma->ops->pfn_mkwrite))
        return true;
    // A driver that gave the area a protection of its own opts out.
    if (prot != pgprot_modify(prot, vm_get_page_prot(vma->flags)))
        return false;
    return vma_fs_can_writeback(vma);
}

// Asks the same as vma_wants_writenotify but without comparing protections, so an area with a
// protection of its own still counts when it has a write hook.
bool vma_needs_dirty_tracking(vm_area_struct *vma)
{
    if (!vma_is_shared_writable(vma))
        return false;
    if (vma->ops && (vma->ops->page_mkwrite || vma->ops->pfn_mkwrite))
        return true;
    return vma_fs_can_writeback(vma);
}

void vma_set_page_prot(vm_area_struct *vma)
{
    unsigned long flags = vma->flags;
    u32 prot = pgprot_modify(vma->page_prot, vm_get_page_prot(flags));
    // Computing the protection as if the area were private leaves shared pages mapped without
    // write access, so the first write faults and the hook can run.
    if (vma_wants_writenotify(vma, prot))
        prot = pgprot_modify(prot, vm_get_page_prot(flags & ~VM_SHARED));
    // The final value goes in with one store, so a reader without the lock does not see the
    // intermediate protection computed above.
    WRITE_ONCE(vma->page_prot, prot);
}

// Adds npages to the total and to at most one class; npages is signed, so a negative count takes
// an area off. Executable and not writable counts as exec, growing down as stack, private writable
// as data. A shared writable area that does not grow down counts in the total only.
void vm_stat_account(mm_struct *mm, unsigned long flags, long npages)
{
    mm->total_vm += npages;
    if ((flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC)
        mm->exec_vm += npages;
    else if (flags & VM_GROWSDOWN)
        mm->stack_vm += npages;
    else if ((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE)
        mm->data_vm += npages;
}

unsigned long vma_mmu_pagesize(vm_area_struct *vma)
{
    if (vma->ops && vma->ops->pagesize)
        return vma->ops->pagesize(vma);
    return PAGE_SIZE;
}

// ---- Taking every lock --------------------------------------------------------------------

static DEFINE_MUTEX(mm_all_locks_mutex);

// The root word of an anon_vma's tree: its bit 0 marks the root locked here.
static unsigned long *anon_vma_lock_mark(anon_vma *av)
{
    // Node pointers are aligned, so bit 0 of this word is zero in a normal tree. While the mark is
    // set the word is not a valid pointer, and the tree must not be walked or changed.
    return reinterpret_cast<unsigned long *>(&av->rb_root.root.node);
}

static void vm_lock_anon_vma(anon_vma *av)
{
    anon_vma *root = av->root;
    // Many areas can share a root, and taking its rwsem twice would deadlock. The test needs no
    // rwsem because mm_all_locks_mutex admits one taker at a time.
    if (test_bit(0, anon_vma_lock_mark(root)))
        return;
    down_write(&root->rwsem);
    // The non-atomic form will do, as the root's rwsem is held for writing by now.
    BUG_ON(__test_and_set_bit(0, anon_vma_lock_mark(root)));
}

static void vm_unlock_anon_vma(anon_vma *av)
{
    anon_vma *root = av->root;
    if (!test_bit(0, anon_vma_lock_mark(root)))
        return;
    // The mark goes before the rwsem does: the next holder reads this word as the tree's root
    // pointer.
    __clear_bit(0, anon_vma_lock_mark(root));
    up_write(&root->rwsem);
}

static void vm_lock_mapping(address_space *mapping)
{
    if (test_bit(AS_MM_ALL_LOCKS, &mapping->as_flags))
        return;
    // Set atomically because i_mmap_rwsem is not held yet. The test above found the flag clear and
    // mm_all_locks_mutex keeps other takers out, so finding it set now is a bug.
    BUG_ON(test_and_set_bit(AS_MM_ALL_LOCKS, &mapping->as_flags));
    down_write(&mapping->i_mmap_rwsem);
}

static void vm_unlock_mapping(address_space *mapping)
{
    // Several areas may map the same file: the first one met unlocks the mapping and clears the
    // flag, and the others stop here.
    if (!test_bit(AS_MM_ALL_LOCKS, &mapping->as_flags))
        return;
    up_write(&mapping->i_mmap_rwsem);
    BUG_ON(!test_and_clear_bit(AS_MM_ALL_LOCKS, &mapping->as_flags));
}

// On 0 the mutex and the locks remain held until mm_drop_all_locks; on -EINTR nothing is held any
// more. The mmap write lock keeps the set of areas fixed in between, so the drop walks the same
// areas as the take.
int mm_take_all_locks(mm_struct *mm)
{
    mmap_assert_write_locked(mm);
    mutex_lock(&mm_all_locks_mutex);
    // Four passes: per-area locks and large-page mappings (none in this kernel), the file
    // mappings, then the anonymous roots.  A pending signal before any area undoes it all.
    for (int pass = 1; pass <= 4; pass++) {
        VMA_ITERATOR(vmi, mm, 0);
        vm_area_struct *vma;
        for_each_vma(vmi, vma) {
            if (signal_pending(current)) {
                // Works from a half-finished pass, because the unlock helpers skip what carries no
                // mark. It releases the mutex too.
                mm_drop_all_locks(mm);
                return -EINTR;
            }
            // Mappings are locked in an earlier pass than anonymous roots, the same order in which
            // vma_prepare takes its two locks.
            if (pass == 3 && vma->file && vma->file->f_mapping)
                vm_lock_mapping(vma->file->f_mapping);
            if (pass == 4 && vma->anon) {
                for (auto *avc : list_entries(&vma->anon_chain, &anon_vma_chain::same_vma))
                    vm_lock_anon_vma(avc->anon_vma);
            }
        }
    }
    return 0;
}

void mm_drop_all_locks(mm_struct *mm)
{
    BUG_ON(!mmap_lock_is_write_held(mm));
    BUG_ON(!mutex_is_locked(&mm_all_locks_mutex));
    VMA_ITERATOR(vmi, mm, 0);
    vm_area_struct *vma;
    for_each_vma(vmi, vma) {
        if (vma->anon)
            for (auto *avc : list_entries(&vma->anon_chain, &anon_vma_chain::same_vma))
                vm_unlock_anon_vma(avc->anon_vma);
        if (vma->file && vma->file->f_mapping)
            vm_unlock_mapping(vma->file->f_mapping);
    }
    // Released last, since the marks cleared above are guarded by this mutex.
    mutex_unlock(&mm_all_locks_mutex);
}



// ---- Changing the shape of areas ----------------------------------------------------------

// An area forked from another keeps more than one chain: its own anon_vma and its ancestors'.
static bool vma_is_fork_child(const vm_area_struct *vma)
{
    // Null gives false, so is_mergeable_anon_vma can ask about a middle or copy_source the request
    // does not have.
    return vma && vma->anon && !list_is_singular(&vma->anon_chain);
}

// Whether the neighbour (next or prev) and the range can share one anon_vma.
static bool is_mergeable_anon_vma(const merge_request *vmg, bool merge_next)
{
    const vm_area_struct *tgt = merge_next ? vmg->next : vmg->prev;
    const vm_area_struct *src = vmg->middle;
    anon_vma *src_anon = vmg->anon;
    // The neighbour would take the range's anon_vma: only an area with one chain may give it.
    if (!tgt->anon && src_anon)
        return !vma_is_fork_child(src) && !vma_is_fork_child(vmg->copy_source);
    // The range would take the neighbour's.
    if (tgt->anon && !src_anon)
        return !vma_is_fork_child(tgt);
    // Reached when both sides have an anon_vma or neither has: two nulls match, and two different
    // ones do not.
    return src_anon == tgt->anon;
}

static bool is_mergeable_vma(const merge_request *vmg, bool merge_next)
{
    const vm_area_struct *tgt = merge_next ? vmg->next : vmg->prev;
    // The exclusive or leaves the bits that differ. A difference in VM_MAYBE_GUARD alone does not
    // stop a merge; the merging code carries the bit over to the survivor.
    if ((tgt->flags ^ vmg->flags) & ~VM_MAYBE_GUARD)
        return false;
    return tgt->file == vmg->file;
}

static bool can_vma_merge_left(const merge_request *vmg)
{
    const vm_area_struct *prev = vmg->prev;
    // Addresses and offsets must both run on: with 4 KiB pages, a prev of [0x1000, 0x3000) at
    // pgoff 5 accepts only a range that starts at 0x3000 with pgoff 7.
    return prev && prev->end == vmg->start && is_mergeable_vma(vmg, false) && is_mergeable_anon_vma(vmg, false) &&
           prev->pgoff + vma_pages(prev) == vmg->pgoff;
}

// Needs the answer for the left side first, because a merge of all three adds a condition that
// neither side shows alone.
static bool can_vma_merge_right(const merge_request *vmg, bool can_merge_left)
{
    const vm_area_struct *next = vmg->next, *prev = vmg->prev;
    if (!next || vmg->end != next->start || !is_mergeable_vma(vmg, true) || !is_mergeable_anon_vma(vmg, true))
        return false;
    if (vmg->pgoff + ((vmg->end - vmg->start) >> PAGE_SHIFT) != next->pgoff)
        return false;
    // All three merging: prev and next must not bring two different anon_vmas.
    if (can_merge_left && prev->anon && next->anon && prev->anon != next->anon)
        return false;
    return true;
}

// A merge may delete an area only when it has nothing to run when it goes.
static bool can_merge_remove_vma(const vm_area_struct *vma) { return !vma->ops || !vma->ops->close; }

void anon_vma_interval_tree_pre_update_vma(vm_area_struct *vma)
{
    // The interval trees order their entries by the area's offsets, so the entries must come out
    // before pgoff or the bounds change and go back in afterwards. The caller holds the anon_vma
    // lock for writing across both.
    for (auto *avc : list_entries(&vma->anon_chain, &anon_vma_chain::same_vma))
        anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
}

void anon_vma_interval_tree_post_update_vma(vm_area_struct *vma)
{
    for (auto *avc : list_entries(&vma->anon_chain, &anon_vma_chain::same_vma))
        anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
}

// Notes which areas a change touches. With a null vmg, as for a split or a shrink, only the area
// itself, its anon_vma and its file are recorded.
void init_multi_vma_prep(area_prep *vp, vm_area_struct *vma, const merge_request *vmg)
{
    *vp = {};
    vp->area = vma;
    vp->anon = vma->anon;
    if (vmg) {
        if (vmg->bits & VMG_DROP_MIDDLE)
            vp->remove = vmg->middle;
        // The second removal slot is used only when middle goes as well, which is a merge of prev,
        // middle and next.
        if (vmg->bits & VMG_DROP_NEXT) {
            if (!vp->remove)
                vp->remove = vmg->next;
            else
                vp->remove2 = vmg->next;
        }
        if (vmg->bits & VMG_SHIFT_MIDDLE_START)
            vp->adjust = vmg->middle;
        else if (vmg->bits & VMG_SHIFT_NEXT_START)
            vp->adjust = vmg->next;
        if (vmg->bits & VMG_NO_UPROBE)
            vp->bits |= AREA_PREP_NO_UPROBE;
    }
    // When only the adjusted neighbour has an anon_vma, that is the one to lock, since its tree
    // entries move too.
    if (!vp->anon && vp->adjust)
        vp->anon = vp->adjust->anon;
    vp->file = vma->file;
    if (vp->file)
        vp->mapping = vma->file->f_mapping;
}

static void init_vma_prep(area_prep *vp, vm_area_struct *vma) { init_multi_vma_prep(vp, vma, nullptr); }

// From here to vma_complete the rmap locks are held and there is no way to back out, so whatever
// may fail has to be done already.
void vma_prepare(area_prep *vp)
{
    if (vp->file) {
        i_mmap_lock_write(vp->mapping);
        // The new part of a split enters the i_mmap tree under the same lock hold that shrinks the
        // old area, so a file rmap walk does not find a stretch that neither covers.
        if (vp->insert && vp->insert->file)
            __vma_link_file(vp->insert, vp->insert->file->f_mapping);
    }
    if (vp->anon) {
        anon_vma_lock_write(vp->anon);
        anon_vma_interval_tree_pre_update_vma(vp->area);
        if (vp->adjust)
            anon_vma_interval_tree_pre_update_vma(vp->adjust);
    }
    if (vp->file) {
        vma_interval_tree_remove(vp->area, &vp->mapping->i_mmap);
        if (vp->adjust)
            vma_interval_tree_remove(vp->adjust, &vp->mapping->i_mmap);
    }
}

void vma_complete(area_prep *vp, vma_iter *vmi, mm_struct *mm)
{
    if (vp->file) {
        if (vp->adjust)
            vma_interval_tree_insert(vp->adjust, &vp->mapping->i_mmap);
        vma_interval_tree_insert(vp->area, &vp->mapping->i_mmap);
    }
    // Removed areas leave only the i_mmap tree here; their maple slots were already overwritten
    // when commit_merge stored the survivor.
    if (vp->remove && vp->file) {
        __remove_shared_vm_struct(vp->remove, vp->mapping);
        if (vp->remove2)
            __remove_shared_vm_struct(vp->remove2, vp->mapping);
    } else if (vp->insert) {
        // Takes over part of the old area's range in the maple tree with the nodes reserved before
        // vma_prepare.
        vma_iter_store_overwrite(vmi, vp->insert);
        mm->map_count++;
    }
    if (vp->anon) {
        anon_vma_interval_tree_post_update_vma(vp->area);
        if (vp->adjust)
            anon_vma_interval_tree_post_update_vma(vp->adjust);
        anon_vma_unlock_write(vp->anon);
    }
    if (vp->file)
        i_mmap_unlock_write(vp->mapping);
    // The records are freed only once they are out of the trees and the rmap locks are dropped.
    // Each had its own file reference and its own place in map_count, so both are given back for
    // each.
    vm_area_struct *removed[2] = {vp->remove, vp->remove2};
    for (vm_area_struct *gone : removed) {
        if (!gone)
            continue;
        // With one removal, the survivor covers what the removed area covered.
        if (!vp->remove2)
            WARN_ON_ONCE(gone->end > vp->area->end);
        if (gone->file)
            fput(gone->file);
        if (gone->anon)
            unlink_anon_vmas(gone);
        mm->map_count--;
        vm_area_free(gone);
    }
}

// Gives dst the anon_vma and chains of src if dst has none, and otherwise does nothing. dup is
// written only after a successful clone, so the caller knows which area to unlink when a later
// step fails.
int dup_anon_vma(vm_area_struct *dst, vm_area_struct *src, vm_area_struct **dup)
{
    if (src->anon && !dst->anon) {
        dst->anon = src->anon;
        if (int err = anon_vma_clone(dst, src, VMA_OP_MERGE_UNFAULTED))
            return err;
        *dup = dst;
    }
    return 0;
}

// The iterator aimed at [start, end) from the root, ready for a preallocation and a store.
static void vma_iter_aim_range(vma_iter *vmi, unsigned long start, unsigned long end)
{
    vma_iter_set(vmi, start);
    vma_iter_config(vmi, start, end);
}

int commit_merge(merge_request *vmg)
{
    vm_area_struct *vma;
    unsigned long store_start, store_end;
    // When next takes over the tail of middle, next is the target stored in the tree, yet the
    // request's bounds describe the shrunken middle. The stored range is thus next's new one, from
    // the request's end to next's end.
    if (vmg->bits & VMG_SHIFT_NEXT_START) {
        vma = vmg->middle;
        store_start = vmg->end;
        store_end = vmg->next->end;
    } else {
        vma = vmg->target;
        store_start = vmg->start;
        store_end = vmg->end;
    }
    area_prep vp;
    init_multi_vma_prep(&vp, vma, vmg);
    vma_iter_aim_range(vmg->iter, store_start, store_end);
    // The last point of failure: neither an area's bounds nor the tree's contents have changed
    // yet.
    if (vma_iter_prealloc(vmg->iter, vmg->target))
        return -ENOMEM;
    vma_prepare(&vp);
    vma->start = vmg->start;
    vma->end = vmg->end;
    vma->pgoff = vmg->pgoff;
    if (vmg->bits & VMG_SHIFT_MIDDLE_START) {
        vm_area_struct *middle = vmg->middle;
        // With 4 KiB pages: prev takes [0x3000, 0x4000) from a middle of [0x3000, 0x6000) at pgoff
        // 3. The request ends at 0x4000, so middle moves up one page, to start 0x4000 and pgoff 4.
        // The pgoff is computed first because it needs the old start.
        middle->pgoff += (vmg->end - middle->start) >> PAGE_SHIFT;
        middle->start = vmg->end;
    } else if (vmg->bits & VMG_SHIFT_NEXT_START) {
        vm_area_struct *next = vmg->next;
        // The opposite move: next at 0x6000 with pgoff 6 takes the page from 0x5000, so its pgoff
        // falls to 5 and its start to 0x5000.
        next->pgoff -= (next->start - vmg->end) >> PAGE_SHIFT;
        next->start = vmg->end;
    }
    vma_iter_aim_at(vmg->iter, store_start, store_end);
    mas_store_prealloc(&vmg->iter->mas, vmg->target);
    vma_complete(&vp, vmg->iter, vmg->mm);
    return 0;
}

int vma_expand(merge_request *vmg)
{
    vm_area_struct *target = vmg->target, *next = vmg->next, *anon_dup = nullptr;
    mmap_assert_write_locked(vmg->mm);
    // VM_MAYBE_GUARD must survive from each part that goes into the result, since losing it would
    // hide what it told about that part.
    unsigned long sticky = (vmg->flags | target->flags) & VM_MAYBE_GUARD;
    int err = 0;
    // The new end equals next's end only if next is swallowed whole; an expansion that stops
    // earlier leaves next alone.
    if (next && next != target && vmg->end == next->end) {
        vmg->bits |= VMG_DROP_NEXT;
        sticky |= next->flags & VM_MAYBE_GUARD;
        err = dup_anon_vma(target, next, &anon_dup);
    }
    if (!err && vmg->copy_source)
        err = dup_anon_vma(target, vmg->copy_source, &anon_dup);
    if (!err)
        err = commit_merge(vmg);
    if (err) {
        // The cloned chains are the only lasting change made so far, so unlinking them restores
        // the target.
        if (anon_dup)
            unlink_anon_vmas(anon_dup);
        vmg->bits &= ~VMG_DROP_NEXT;
        // With VMG_ABORT_ON_OOM the state keeps the value it had, so the caller sees a merge that
        // did not happen and not an error.
        if (!(vmg->bits & VMG_ABORT_ON_OOM))
            vmg->state = VMA_MERGE_ERROR_NOMEM;
        return -ENOMEM;
    }
    target->flags |= sticky;
    return 0;
}

vm_area_struct *vma_merge_new_range(merge_request *vmg)
{
    vm_area_struct *prev = vmg->prev, *next = vmg->next;
    unsigned long end = vmg->end;
    mmap_assert_write_locked(vmg->mm);
    vmg->state = VMA_MERGE_NOMERGE;
    // Special areas are never merged, and without a neighbour there is nothing to merge with.
    if ((vmg->flags & VM_SPECIAL) || (!prev && !next))
        return nullptr;
    bool can_merge_left = can_vma_merge_left(vmg);
    bool can_merge_right = !(vmg->bits & VMG_EXPAND_ONLY) && can_vma_merge_right(vmg, can_merge_left);
    if (can_merge_right) {
        // Holds if only next merges. If prev merges too, prev becomes the target and this end
        // makes vma_expand drop next: [0x1000, 0x2000), the range up to 0x3000 and a next up to
        // 0x4000 become one area [0x1000, 0x4000).
        vmg->end = next->end;
        vmg->target = next;
    }
    if (can_merge_left) {
        vmg->start = prev->start;
        vmg->target = prev;
        vmg->pgoff = prev->pgoff;
        // next stays when it cannot be deleted: only prev and the range merge.
        if (can_merge_right && !can_merge_remove_vma(next))
            vmg->end = end;
    }
    if (vmg->target && !vma_expand(vmg)) {
        vmg->state = VMA_MERGE_SUCCESS;
        return vmg->target;
    }
    // If the expansion failed, the request's start, end and pgoff are still the widened ones; a
    // caller that goes on must use its own values.
    return nullptr;
}

// Links the new record of a split into the trees and shrinks the old one to the rest; its
// tree nodes are in the iterator and its chains made, so nothing here fails.
static void split_commit(vma_iter *vmi, vm_area_struct *vma, vm_area_struct *nv, unsigned long addr, int new_below)
{
    // The new record gets its own file reference and its open hook runs before it enters a tree,
    // so the area is complete when others can find it.
    if (nv->file)
        get_file(nv->file);
    if (nv->ops && nv->ops->open)
        nv->ops->open(nv);
    area_prep vp;
    init_vma_prep(&vp, vma);
    vp.insert = nv;
    vma_prepare(&vp);
    if (new_below) {
        // With 4 KiB pages, splitting [0x1000, 0x5000) at pgoff 1 at 0x3000 leaves the old record
        // the upper half, two pages on, at pgoff 3.
        vma->pgoff += (addr - nv->start) >> PAGE_SHIFT;
        vma->start = addr;
    } else {
        vma->end = addr;
    }
    vma_complete(&vp, vmi, vma->mm);
    // The iterator ends on the old record.
    if (new_below)
        vma_next(vmi);
    else
        vma_prev(vmi);
}

// The record of the part of vma below or above addr, not yet in any tree.
static vm_area_struct *split_record(vm_area_struct *vma, unsigned long addr, int new_below)
{
    vm_area_struct *nv = vm_area_dup(vma);
    if (!nv)
        return nullptr;
    if (new_below) {
        // The lower part keeps the copied start and pgoff; only its end changes.
        nv->end = addr;
    } else {
        nv->start = addr;
        nv->pgoff += (addr - vma->start) >> PAGE_SHIFT;
    }
    return nv;
}

// Does not look at the area limit; split_vma does that. addr must lie strictly inside the area, or
// one part would be empty. new_below chooses which side gets the new record, and vma keeps the
// other.
int __split_vma(vma_iter *vmi, vm_area_struct *vma, unsigned long addr, int new_below)
{
    WARN_ON_ONCE(vma->start >= addr);
    WARN_ON_ONCE(vma->end <= addr);
    if (vma->ops && vma->ops->may_split)
        if (int err = vma->ops->may_split(vma, addr))
            return err;
    vm_area_struct *nv = split_record(vma, addr, new_below);
    if (!nv)
        return -ENOMEM;
    vma_iter_aim_range(vmi, nv->start, nv->end);
    int err = -ENOMEM;
    if (vma_iter_prealloc(vmi, nv))
        goto out_free_vma;
    // The steps that can fail run in this order so that each label below undoes just what was
    // done: the reserved nodes, then the record.
    err = anon_vma_clone(nv, vma, VMA_OP_SPLIT);
    if (err)
        goto out_free_vmi;
    split_commit(vmi, vma, nv, addr, new_below);
    return 0;
out_free_vmi:
    vma_iter_free(vmi);
out_free_vma:
    vm_area_free(nv);
    return err;
}

// Cuts [start, end) out of the middle of vma, which keeps it; both new records, their chains
// and the tree's nodes are had before either cut, so that a failure leaves the area whole.
// The range is first stored over itself: the tree then holds the two outer parts in slots of
// their own, and the two cuts replace slots without a node more.
static int split_vma_twice(vma_iter *vmi, vm_area_struct *vma, unsigned long start, unsigned long end)
{
    // Both cut points are put to the hook while the area is still whole, so a refusal of the
    // second cannot leave the first cut made.
    if (vma->ops && vma->ops->may_split) {
        if (int err = vma->ops->may_split(vma, start))
            return err;
        if (int err = vma->ops->may_split(vma, end))
            return err;
    }
    vm_area_struct *lo = split_record(vma, start, 1);
    vm_area_struct *hi = lo ? split_record(vma, end, 0) : nullptr;
    if (!hi) {
        if (lo)
            vm_area_free(lo);
        return -ENOMEM;
    }
    int err = anon_vma_clone(lo, vma, VMA_OP_SPLIT);
    if (!err) {
        err = anon_vma_clone(hi, vma, VMA_OP_SPLIT);
        // The clone for hi failed, so only lo has links to undo.
        if (err)
            unlink_anon_vmas(lo);
    }
    if (!err) {
        vma_iter_aim_range(vmi, start, end);
        err = mas_store_gfp(&vmi->mas, vma, GFP_KERNEL) ? -ENOMEM : 0;
        if (err) {
            unlink_anon_vmas(lo);
            unlink_anon_vmas(hi);
        }
    }
    if (err) {
        vm_area_free(lo);
        vm_area_free(hi);
        return err;
    }
    // For an area [0x1000, 0x6000) and a range [0x3000, 0x4000), lo becomes [0x1000, 0x3000), hi
    // becomes [0x4000, 0x6000), and vma keeps the page between.
    const struct {
        vm_area_struct *nv;
        unsigned long addr;
        int below;
    } cuts[2] = {{lo, start, 1}, {hi, end, 0}};
    for (const auto &c : cuts) {
        vma_iter_aim_range(vmi, c.nv->start, c.nv->end);
        // A slot of its own: no node is wanted.
        WARN_ON_ONCE(vma_iter_prealloc(vmi, c.nv));
        split_commit(vmi, vma, c.nv, c.addr, c.below);
    }
    return 0;
}

int split_vma(vma_iter *vmi, vm_area_struct *vma, unsigned long addr, int new_below)
{
    // A split adds one area, so a count already at the limit has no room for it.
    if (vma->mm->map_count >= sysctl_max_map_count)
        return -ENOMEM;
    return __split_vma(vmi, vma, addr, new_below);
}

// The range of the request (start, end, pgoff, flags, file, anon_vma) is made to fit its
// neighbours by merging when the attributes allow, else split out of the middle area.
static vm_area_struct *vma_modify(merge_request *vmg)
{
    vm_area_struct *middle = vmg->middle, *prev = vmg->prev, *next = nullptr, *anon_dup = nullptr;
    unsigned long start = vmg->start, end = vmg->end;
    bool left_side = start == middle->start, right_side = end == middle->end;
    bool merge_left = false, merge_right = false;
    unsigned long sticky;
    mmap_assert_write_locked(vmg->mm);
    vmg->state = VMA_MERGE_NOMERGE;
    // A range strictly inside the area touches neither neighbour, so it can only be split out.
    if ((vmg->flags & VM_SPECIAL) || (!left_side && !right_side))
        goto split;
    // A caller whose range starts inside middle may pass middle itself as prev; it is not a
    // neighbour to merge with.
    if (prev == middle)
        prev = vmg->prev = nullptr;
    merge_left = left_side && can_vma_merge_left(vmg);
    if (right_side) {
        unsigned long index = middle->end;
        // Returns the next area even across a gap; can_vma_merge_right turns it down unless it
        // starts where the range ends.
        next = vmg->next = static_cast<vm_area_struct *>(mt_find(&vmg->mm->mm_mt, &index, MAPLE_INDEX_MAX));
        merge_right = next && can_vma_merge_right(vmg, merge_left);
    }
    if (!merge_left && !merge_right)
        goto split;
    if (left_side && right_side) {
        // A merge of the whole area would delete middle, which its close hook forbids, so the area
        // is left as it is.
        if (!can_merge_remove_vma(middle))
            goto split;
        vmg->bits |= VMG_DROP_MIDDLE;
    }
    if (merge_left && merge_right) {
        // If next has a close hook the merge shrinks to prev and middle, and next stays.
        if (can_merge_remove_vma(next))
            vmg->bits |= VMG_DROP_NEXT;
        else
            merge_right = false;
    }
    // Gathered after merge_right is final, so a next that stays out does not lend its bit.
    sticky = vmg->flags & VM_MAYBE_GUARD;
    if (merge_right)
        sticky |= next->flags & VM_MAYBE_GUARD;
    if (merge_left)
        sticky |= prev->flags & VM_MAYBE_GUARD;
    {
        int err;
        if (merge_left && merge_right) {
            vmg->target = prev;
            vmg->start = prev->start;
            vmg->end = next->end;
            vmg->pgoff = prev->pgoff;
            // prev takes chains only if it has none. can_vma_merge_right ruled out two different
            // anon_vmas, so next's will do if it has one, else middle's.
            err = dup_anon_vma(prev, next->anon ? next : middle, &anon_dup);
        } else if (merge_left) {
            vmg->target = prev;
            vmg->start = prev->start;
            vmg->pgoff = prev->pgoff;
            // Only the front of middle joins prev, so middle lives on with a higher start.
            if (!(vmg->bits & VMG_DROP_MIDDLE))
                vmg->bits |= VMG_SHIFT_MIDDLE_START;
            err = dup_anon_vma(prev, middle, &anon_dup);
        } else {
            vmg->target = next;
            if (vmg->bits & VMG_DROP_MIDDLE) {
                vmg->end = next->end;
                // The offset is counted back from next: a two-page range before a next at pgoff 8
                // gives 6.
                vmg->pgoff = next->pgoff - ((end - start) >> PAGE_SHIFT);
            } else {
                vmg->bits |= VMG_SHIFT_NEXT_START;
                // From here the request describes what is left of middle, which ends where the
                // range began; the range itself goes to next.
                vmg->start = middle->start;
                vmg->end = start;
                vmg->pgoff = middle->pgoff;
            }
            err = dup_anon_vma(next, middle, &anon_dup);
        }
        if (!err)
            err = commit_merge(vmg);
        if (!err) {
            vmg->target->flags |= sticky;
            vmg->state = VMA_MERGE_SUCCESS;
            return vmg->target;
        }
    }
    // Out of memory: nothing changed but the links made for the merge, which go again.
    vma_iter_set(vmg->iter, start);
    if (anon_dup)
        unlink_anon_vmas(anon_dup);
    // The bits and bounds go back to the caller's request, because with VMG_ABORT_ON_OOM
    // vma_modify_run goes on to split with this same request.
    vmg->bits &= ~(VMG_DROP_MIDDLE | VMG_DROP_NEXT | VMG_SHIFT_MIDDLE_START | VMG_SHIFT_NEXT_START);
    vmg->start = start;
    vmg->end = end;
    if (!(vmg->bits & VMG_ABORT_ON_OOM))
        vmg->state = VMA_MERGE_ERROR_NOMEM;
    return nullptr;
split:
    return nullptr;
}

// The modification without a merge: [start, end) split out of the area, both splits checked
// against the area limit before either is made.
static vm_area_struct *vma_modify_split(merge_request *vmg)
{
    vm_area_struct *vma = vmg->middle;
    // Each comparison counts as 0 or 1: a range inside the area needs two splits, one that shares
    // an edge needs one, and the whole area none.
    int splits = (vmg->start > vma->start) + (vmg->end < vma->end);
    if (vma->mm->map_count + splits > sysctl_max_map_count)
        return ERR_PTR<vm_area_struct>(-ENOMEM);
    if (splits == 2) {
        if (int err = split_vma_twice(vmg->iter, vma, vmg->start, vmg->end))
            return ERR_PTR<vm_area_struct>(err);
        return vma;
    }
    if (vmg->start > vma->start) {
        vma_iter_set(vmg->iter, vmg->start);
        // The new record takes the part below, so vma itself stays the part that holds the range.
        if (int err = split_vma(vmg->iter, vma, vmg->start, 1))
            return ERR_PTR<vm_area_struct>(err);
    }
    if (vmg->end < vma->end) {
        vma_iter_set(vmg->iter, vmg->end);
        if (int err = split_vma(vmg->iter, vma, vmg->end, 0))
            return ERR_PTR<vm_area_struct>(err);
    }
    return vma;
}

static vm_area_struct *vma_modify_run(merge_request *vmg)
{
    vm_area_struct *merged = vma_modify(vmg);
    if (merged) {
        // The tree changed under the iterator, so it is set and loaded again and ends on the
        // returned area, as in the split case.
        vma_iter_set(vmg->iter, merged->start);
        vma_iter_load(vmg->iter);
        return merged;
    }
    if (vmg->state == VMA_MERGE_ERROR_NOMEM)
        return ERR_PTR<vm_area_struct>(-ENOMEM);
    vm_area_struct *vma = vma_modify_split(vmg);
    if (!IS_ERR(vma)) {
        vma_iter_set(vmg->iter, vma->start);
        vma_iter_load(vmg->iter);
    }
    return vma;
}

static merge_request vma_modify_request(vma_iter *vmi, vm_area_struct *prev, vm_area_struct *vma, unsigned long start,
                                        unsigned long end)
{
    // The pgoff is that of the range's first page: a range three pages into an area at pgoff 10
    // gets 13.
    merge_request vmg = merge_request_new(vmi, vma->mm, prev, start, end, vma->flags,
                                          vma->pgoff + ((start - vma->start) >> PAGE_SHIFT));
    vmg.middle = vma;
    vmg.file = vma->file;
    vmg.anon = vma->anon;
    return vmg;
}

// flags is read and written: after a merge it receives the survivor's flags, which can carry a
// VM_MAYBE_GUARD the caller did not ask for. A caller that goes on to set flags must use the
// updated value.
vm_area_struct *vma_modify_flags(vma_iter *vmi, vm_area_struct *prev, vm_area_struct *vma, unsigned long start,
                                 unsigned long end, unsigned long *flags)
{
    merge_request vmg = vma_modify_request(vmi, prev, vma, start, end);
    vmg.flags = *flags;
    vm_area_struct *ret = vma_modify_run(&vmg);
    if (!IS_ERR(ret) && vmg.state == VMA_MERGE_SUCCESS)
        *flags = ret->flags;
    return ret;
}

vm_area_struct *vma_modify_name(vma_iter *vmi, vm_area_struct *prev, vm_area_struct *vma, unsigned long start,
                                unsigned long end, anon_vma_name *name)
{
    merge_request vmg = vma_modify_request(vmi, prev, vma, start, end);
    vmg.anon_name = name;
    return vma_modify_run(&vmg);
}

vm_area_struct *vma_merge_extend(vma_iter *vmi, vm_area_struct *vma, unsigned long delta)
{
    // The area serves as prev of a new range that starts at its own end, so a left merge grows it
    // in place, and if the range reaches next all three may become one.
    merge_request vmg = merge_request_new(vmi, vma->mm, vma, vma->end, vma->end + delta, vma->flags,
                                          vma->pgoff + vma_pages(vma));
    vmg.file = vma->file;
    vmg.anon = vma->anon;
    unsigned long index = vma->end;
    vmg.next = static_cast<vm_area_struct *>(mt_find(&vma->mm->mm_mt, &index, MAPLE_INDEX_MAX));
    return vma_merge_new_range(&vmg);
}

int vma_shrink(vma_iter *vmi, vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff)
{
    // Only one end may move at a time, because only one stretch is cleared from the tree below.
    WARN_ON_ONCE(vma->start != start && vma->end != end);
    if (vma->start < start)
        vma_iter_aim_range(vmi, vma->start, start);
    else
        vma_iter_aim_range(vmi, end, vma->end);
    if (vma_iter_prealloc(vmi, nullptr))
        return -ENOMEM;
    area_prep vp;
    init_vma_prep(&vp, vma);
    vma_prepare(&vp);
    if (vma->start < start)
        vma_iter_aim_at(vmi, vma->start, start);
    else
        vma_iter_aim_at(vmi, end, vma->end);
    // Clears just the stretch given up; the slot that remains already points to this area.
    vma_iter_clear(vmi);
    vma->start = start;
    vma->end = end;
    vma->pgoff = pgoff;
    vma_complete(&vp, vmi, vma->mm);
    return 0;
}

vm_area_struct *copy_vma(vm_area_struct **vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                         bool *need_rmap_locks)
{
    vm_area_struct *vma = *vmap;
    mm_struct *mm = vma->mm;
    bool faulted_in_anon_vma = true;
    // A plain anonymous area never faulted is indexed by address, so that the copy may merge.
    if (vma_is_anonymous(vma) && !vma->anon) {
        // With no pages faulted in, nothing depends on the old offsets, so the copy can take those
        // its new address implies.
        pgoff = addr >> PAGE_SHIFT;
        faulted_in_anon_vma = false;
    }
    vm_area_struct *prev;
    vm_area_struct *next = find_vma_prev(mm, addr, &prev);
    // The destination must be free already; an area reaching into it ends the copy before anything
    // is made.
    if (next && next->start < addr + len)
        return nullptr;
    VMA_ITERATOR(vmi, mm, addr);
    merge_request vmg = merge_request_new(&vmi, mm, prev, addr, addr + len, vma->flags, pgoff);
    vmg.next = next;
    vmg.file = vma->file;
    vmg.anon = vma->anon;
    // Lets the merge pass the source's anon_vma and chains to the target, and refuse if the source
    // is a fork child.
    vmg.copy_source = vma;
    if (vma->file)
        vmg.bits |= VMG_NO_UPROBE;
    vm_area_struct *new_vma = vma_merge_new_range(&vmg);
    if (new_vma) {
        // Only a source never faulted can merge over its own start.
        if (new_vma->start <= vma->start && vma->start < new_vma->end) {
            WARN_ON_ONCE(faulted_in_anon_vma);
            *vmap = vma = new_vma;
        }
        *need_rmap_locks = new_vma->pgoff <= vma->pgoff;
        return new_vma;
    }
    new_vma = vm_area_dup(vma);
    if (!new_vma)
        return nullptr;
    new_vma->start = addr;
    new_vma->end = addr + len;
    new_vma->pgoff = pgoff;
    // The order decides the undoing: at this point the copy holds no file reference and no opened
    // hook, so freeing the record is enough.
    if (anon_vma_clone(new_vma, vma, VMA_OP_REMAP))
        goto out_free_vma;
    if (new_vma->file)
        get_file(new_vma->file);
    if (new_vma->ops && new_vma->ops->open)
        new_vma->ops->open(new_vma);
    if (vma_link(mm, new_vma))
        goto out_vma_link;
    *need_rmap_locks = false;
    return new_vma;
out_vma_link:
    // Undoes the steps in reverse: close answers the open above, then the file reference goes,
    // then the chains.
    vma_close(new_vma);
    if (new_vma->file)
        fput(new_vma->file);
    unlink_anon_vmas(new_vma);
out_free_vma:
    vm_area_free(new_vma);
    return nullptr;
}

// Two areas can share an anon_vma when they could merge but for their access bits.
static bool anon_vma_compatible(const vm_area_struct *a, const vm_area_struct *b)
{
    // Two adjoining areas that differ only in read, write or execute bits pass, as when part of
    // one area changed its protection. The offsets must run on as well.
    return a->end == b->start && a->file == b->file && !((a->flags ^ b->flags) & ~(VM_ACCESS_FLAGS | VM_MAYBE_GUARD)) &&
           b->pgoff == a->pgoff + vma_pages(a);
}

// old's anon_vma, when a and b are compatible and old has only its own chain.
static anon_vma *reusable_anon_vma(vm_area_struct *old, const vm_area_struct *a, const vm_area_struct *b)
{
    if (anon_vma_compatible(a, b)) {
        // Read once, because another fault that holds the mmap lock only for reading may be
        // setting it; the value tested is then the value returned.
        anon_vma *av = READ_ONCE(old->anon);
        if (av && list_is_singular(&old->anon_chain))
            return av;
    }
    return nullptr;
}

// Looks for a neighbour's anon_vma to reuse before a new one is made, so that the areas can still
// merge once their flags agree. The next area is tried before the previous, and null means neither
// fits.
anon_vma *find_mergeable_anon_vma(vm_area_struct *vma)
{
    mm_struct *mm = vma->mm;
    unsigned long index = vma->end;
    auto *next = static_cast<vm_area_struct *>(mt_find(&mm->mm_mt, &index, MAPLE_INDEX_MAX));
    if (next)
        if (anon_vma *av = reusable_anon_vma(next, vma, next))
            return av;
    // An area at address 0 has nothing below it to look for.
    auto *prev = vma->start ? static_cast<vm_area_struct *>(mt_prev(&mm->mm_mt, vma->start, 0)) : nullptr;
    if (prev)
        if (anon_vma *av = reusable_anon_vma(prev, prev, vma))
            return av;
    return nullptr;
}

} // namespace vorel
