// The areas of an address space: the area record's cache and its life (allocation, copies, the
// close hook, freeing), the area iterator's stores, linking into the address space's maple
// tree and into the file's i_mmap tree, the lookups over the area tree, the protection an
// area's flags give, the address space's page totals and the all-locks operation.  Lookups run
// with the mmap lock held (for reading at least) and check it; changes hold it for writing.
#include <asm/pgtable.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/maple_tree.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mutex.h>
#include <vorel/rmap.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>

namespace vorel {

constinit int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;
constinit unsigned long stack_guard_gap = 256ul << PAGE_SHIFT;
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
    vm_area_cachep = __kmem_cache_create_args("vm_area_struct", sizeof(vm_area_struct), &args,
                                              SLABF_HWCACHE_ALIGN | SLABF_PANIC | SLABF_TYPESAFE_BY_RCU);
}

// ---- The record ---------------------------------------------------------------------------

vm_area_struct *vm_area_alloc(mm_struct *mm)
{
    auto *vma = static_cast<vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
    if (!vma)
        return nullptr;
    vma->mm = mm;
    vma->ops = &vma_dummy_vm_ops;
    INIT_LIST_HEAD(&vma->anon_chain);
    return vma;
}

vm_area_struct *vm_area_dup(vm_area_struct *orig)
{
    auto *vma = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (!vma)
        return nullptr;
    *vma = *orig;
    INIT_LIST_HEAD(&vma->anon_chain);
    return vma;
}

void vm_area_free(vm_area_struct *vma) { kmem_cache_free(vm_area_cachep, vma); }

void vma_close(vm_area_struct *vma)
{
    if (vma->ops && vma->ops->close) {
        vma->ops->close(vma);
        vma->ops = &vma_dummy_vm_ops;
    }
}

// The open-file record keeps no reference count, so the area has no file reference to drop.
void remove_vma(vm_area_struct *vma)
{
    vma_close(vma);
    vm_area_free(vma);
}

// ---- The iterator's stores ----------------------------------------------------------------

int vma_iter_prealloc(vma_iter *vmi, vm_area_struct *vma)
{
    return mas_preallocate(&vmi->mas, vma, GFP_KERNEL);
}

// The cursor's range becomes the area's; a cursor that has walked elsewhere walks again from
// the root to the area's place.
static void vma_iter_aim(vma_iter *vmi, const vm_area_struct *vma)
{
    if (!mas_is_start(&vmi->mas) && (vmi->mas.index > vma->start || vmi->mas.last < vma->start))
        vma_iter_pause(vmi);
    __mas_set_range(&vmi->mas, vma->start, vma->end - 1);
}

void vma_iter_store_overwrite(vma_iter *vmi, vm_area_struct *vma)
{
    vma_iter_aim(vmi, vma);
    mas_store_prealloc(&vmi->mas, vma);
}

void vma_iter_clear(vma_iter *vmi) { mas_store_prealloc(&vmi->mas, nullptr); }

int vma_iter_store_gfp(vma_iter *vmi, vm_area_struct *vma, gfp_t gfp)
{
    vma_iter_aim(vmi, vma);
    return mas_store_gfp(&vmi->mas, vma, gfp) ? -ENOMEM : 0;
}

int vma_iter_clear_gfp(vma_iter *vmi, unsigned long start, unsigned long end, gfp_t gfp)
{
    __mas_set_range(&vmi->mas, start, end - 1);
    return mas_store_gfp(&vmi->mas, nullptr, gfp) ? -ENOMEM : 0;
}

vm_area_struct *vma_iter_next_rewind(vma_iter *vmi, vm_area_struct **pprev)
{
    vm_area_struct *next = vma_next(vmi);
    vm_area_struct *prev = vma_prev(vmi);
    // From prev, the range after it is the gap (or next itself when they touch); with no area
    // below, the gap starts at 0.
    if (prev) {
        vma_iter_next_range(vmi);
    } else {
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
    unsigned long index = addr;
    return static_cast<vm_area_struct *>(mt_find(&mm->mm_mt, &index, MAPLE_INDEX_MAX));
}

vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end)
{
    mmap_assert_locked(mm);
    if (start >= end)
        return nullptr;
    unsigned long index = start;
    return static_cast<vm_area_struct *>(mt_find(&mm->mm_mt, &index, end - 1));
}

vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **prev)
{
    vm_area_struct *vma = find_vma(mm, addr);
    unsigned long below = vma && vma->start <= addr ? vma->start : addr;
    *prev = below ? static_cast<vm_area_struct *>(mt_prev(&mm->mm_mt, below, 0)) : nullptr;
    return vma;
}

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
    if (vma_is_shared_maywrite(vma))
        atomic_inc(&mapping->i_mmap_writable);
    vma_interval_tree_insert(vma, &mapping->i_mmap);
}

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
    if ((vb->count > 0 && vb->vmas[0]->file != vma->file) || vb->count == int(ARRAY_SIZE(vb->vmas)))
        unlink_file_vma_batch_process(vb);
    vb->vmas[vb->count++] = vma;
}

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
    if ((vma->flags & VM_ACCOUNT) && __vm_enough_memory(mm, long(charged), capable(CAP_SYS_ADMIN)))
        return -ENOMEM;
    // A plain anonymous area's pages are indexed by their address.
    if (vma_is_anonymous(vma)) {
        BUG_ON(vma->anon);
        vma->pgoff = vma->start >> PAGE_SHIFT;
    }
    if (vma_link(mm, vma)) {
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
    if ((oldprot & CACHE_MASK) == UNCACHED_GUARDED)
        return (newprot & ~CACHE_MASK) | UNCACHED_GUARDED;
    if ((oldprot & CACHE_MASK) == _PAGE_NO_CACHE)
        return (newprot & ~CACHE_MASK) | _PAGE_NO_CACHE;
    return newprot;
}

// False for raw-frame areas; otherwise true when the file's inode has a backing device that
// writes back, and no inode in this kernel has a backing device.
bool vma_fs_can_writeback(vm_area_struct *) { return false; }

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
    if (vma_wants_writenotify(vma, prot))
        prot = pgprot_modify(prot, vm_get_page_prot(flags & ~VM_SHARED));
    WRITE_ONCE(vma->page_prot, prot);
}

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
    return reinterpret_cast<unsigned long *>(&av->rb_root.root.node);
}

static void vm_lock_anon_vma(anon_vma *av)
{
    anon_vma *root = av->root;
    if (test_bit(0, anon_vma_lock_mark(root)))
        return;
    down_write(&root->rwsem);
    BUG_ON(__test_and_set_bit(0, anon_vma_lock_mark(root)));
}

static void vm_unlock_anon_vma(anon_vma *av)
{
    anon_vma *root = av->root;
    if (!test_bit(0, anon_vma_lock_mark(root)))
        return;
    __clear_bit(0, anon_vma_lock_mark(root));
    up_write(&root->rwsem);
}

static void vm_lock_mapping(address_space *mapping)
{
    if (test_bit(AS_MM_ALL_LOCKS, &mapping->as_flags))
        return;
    BUG_ON(test_and_set_bit(AS_MM_ALL_LOCKS, &mapping->as_flags));
    down_write(&mapping->i_mmap_rwsem);
}

static void vm_unlock_mapping(address_space *mapping)
{
    if (!test_bit(AS_MM_ALL_LOCKS, &mapping->as_flags))
        return;
    up_write(&mapping->i_mmap_rwsem);
    BUG_ON(!test_and_clear_bit(AS_MM_ALL_LOCKS, &mapping->as_flags));
}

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
                mm_drop_all_locks(mm);
                return -EINTR;
            }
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
    mutex_unlock(&mm_all_locks_mutex);
}

} // namespace vorel
