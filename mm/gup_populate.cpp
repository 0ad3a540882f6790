// Population: the pages of a range faulted in at once, as the accesses the areas' rights allow
// would fault them, for mappings that are locked or asked to be prefaulted.
#include <asm/page.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/sched.h>

namespace vorel {

// The pages of [start, end) of the area faulted in, as the accesses its rights allow would
// fault them (a writable private area's with a write, so that its copies are made now); the
// mmap lock is held.  The pages faulted, or a negative error.
long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *locked)
{
    (void)locked;
    // A lazily locked area's pages are locked as they fault in: nothing to do now.
    if (vma->flags & VM_LOCKONFAULT)
        return long((end - start) >> PAGE_SHIFT);
    unsigned flags = 0;
    if ((vma->flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
        flags |= FAULT_REQ_WRITE;
    if (vma->flags & (VM_IO | VM_PFNMAP))
        return -EFAULT;
    if (!(vma->flags & VM_ACCESS_FLAGS))
        return long((end - start) >> PAGE_SHIFT);
    long done = 0;
    for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE, done++) {
        vm_fault_t r = handle_mm_fault(vma, addr, flags, nullptr);
        if (r & VM_FAULT_OOM)
            return done ? done : -ENOMEM;
        if (r & VM_FAULT_ERROR_MASK)
            return done ? done : -EFAULT;
    }
    // The new folios reach their lists (the unevictable one for a locked area) now.
    lru_add_drain();
    return done;
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
    mm_struct *mm = current->mm;
    unsigned long end = start + len;
    mmap_read_lock(mm);
    int ret = 0;
    for (unsigned long nstart = start; nstart < end;) {
        vm_area_struct *vma = find_vma_intersection(mm, nstart, end);
        if (!vma)
            break;
        unsigned long nend = min(end, vma->end);
        // Areas of raw frames or device memory have no pages to fault in.
        if (vma->flags & (VM_IO | VM_PFNMAP)) {
            nstart = nend;
            continue;
        }
        nstart = max(nstart, vma->start);
        long r = populate_vma_page_range(vma, nstart, nend, nullptr);
        if (r < 0 && !ignore_errors) {
            ret = int(r);
            break;
        }
        nstart = nend;
    }
    mmap_read_unlock(mm);
    return ret;
}

} // namespace vorel
