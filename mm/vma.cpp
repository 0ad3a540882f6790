// The areas of an address space: the area record's cache, its life (allocation, the close hook,
// freeing), linking into the address space's maple tree and the lookups over that tree, the
// protection an area's flags give and the address space's page totals.  Every call here runs
// under the mmap lock: lookups hold it for reading, changes for writing.
#include <asm/pgtable.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/maple_tree.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/slab.h>

namespace vorel {

constinit int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;
constinit unsigned long stack_guard_gap = 256ul << PAGE_SHIFT;
constinit const vm_operations_struct vma_dummy_vm_ops = {};

static constinit kmem_cache *vm_area_cachep = nullptr;

void vma_state_init()
{
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0,
                                       SLABF_HWCACHE_ALIGN | SLABF_PANIC | SLABF_TYPESAFE_BY_RCU, nullptr);
}

vm_area_struct *vm_area_alloc(mm_struct *mm)
{
    auto *vma = static_cast<vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
    if (!vma)
        return nullptr;
    vma->vm_mm = mm;
    vma->vm_ops = &vma_dummy_vm_ops;
    return vma;
}

void vm_area_free(vm_area_struct *vma) { kmem_cache_free(vm_area_cachep, vma); }

void vma_close(vm_area_struct *vma)
{
    if (vma->vm_ops && vma->vm_ops->close) {
        vma->vm_ops->close(vma);
        vma->vm_ops = &vma_dummy_vm_ops;
    }
}

// The area holds no file reference: there are no files to map yet.
void remove_vma(vm_area_struct *vma)
{
    vma_close(vma);
    vm_area_free(vma);
}

static int vma_link(mm_struct *mm, vm_area_struct *vma)
{
    if (mtree_store_range(mm->mm_mt, vma->vm_start, vma->vm_end - 1, vma, GFP_KERNEL))
        return -ENOMEM;
    mm->map_count++;
    return 0;
}

int insert_vm_struct(mm_struct *mm, vm_area_struct *vma)
{
    unsigned long charged = vma_pages(vma);
    if (find_vma_intersection(mm, vma->vm_start, vma->vm_end))
        return -ENOMEM;
    if ((vma->vm_flags & VM_ACCOUNT) && __vm_enough_memory(mm, long(charged), capable(CAP_SYS_ADMIN)))
        return -ENOMEM;
    if (!vma->vm_ops)
        vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
    if (vma_link(mm, vma)) {
        if (vma->vm_flags & VM_ACCOUNT)
            vm_unacct_memory(long(charged));
        return -ENOMEM;
    }
    return 0;
}

vm_area_struct *find_vma(mm_struct *mm, unsigned long addr)
{
    if (!mm->mm_mt)
        return nullptr;
    unsigned long index = addr;
    return static_cast<vm_area_struct *>(mt_find(mm->mm_mt, &index, MAPLE_INDEX_MAX));
}

vm_area_struct *find_vma_intersection(mm_struct *mm, unsigned long start, unsigned long end)
{
    if (!mm->mm_mt || start >= end)
        return nullptr;
    unsigned long index = start;
    return static_cast<vm_area_struct *>(mt_find(mm->mm_mt, &index, end - 1));
}

vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **prev)
{
    *prev = nullptr;
    if (!mm->mm_mt)
        return nullptr;
    vm_area_struct *vma = find_vma(mm, addr);
    if (addr)
        *prev = static_cast<vm_area_struct *>(mt_prev(mm->mm_mt, vma && vma->vm_start <= addr ? vma->vm_start : addr, 0));
    return vma;
}

unsigned long vm_start_gap(const vm_area_struct *vma)
{
    unsigned long start = vma->vm_start;
    if (vma->vm_flags & VM_GROWSDOWN)
        start = start > stack_guard_gap ? start - stack_guard_gap : 0;
    return start;
}

// The caching attributes of old kept over the protection new.
static u32 pgprot_modify(u32 old, u32 newprot)
{
    constexpr u32 CACHE_MASK = 0x78;
    if ((old & CACHE_MASK) == 0x28)
        return (newprot & ~CACHE_MASK) | 0x28;
    if ((old & CACHE_MASK) == 0x20)
        return (newprot & ~CACHE_MASK) | 0x20;
    return newprot;
}

// A shared writable area whose writes must be noticed page by page (no file can ask for this
// yet, so only the operations' write hooks do).
static bool vma_wants_writenotify(const vm_area_struct *vma)
{
    if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
        return false;
    if (vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite))
        return true;
    return false;
}

void vma_set_page_prot(vm_area_struct *vma)
{
    unsigned long flags = vma->vm_flags;
    u32 prot = pgprot_modify(vma->vm_page_prot, vm_get_page_prot(flags));
    if (vma_wants_writenotify(vma))
        prot = pgprot_modify(vma->vm_page_prot, vm_get_page_prot(flags & ~VM_SHARED));
    vma->vm_page_prot = prot;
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

} // namespace vorel
