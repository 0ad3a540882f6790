// msync: the shared file mappings of a range written back.  Data in a shared mapping is the
// page cache's, so only MS_SYNC has work to do: it writes each shared file area's part of the
// range back and waits for it, with the mmap lock released around the write-back.  MS_ASYNC
// and MS_INVALIDATE check the range (a locked area refuses to be invalidated).  Gaps in the
// range give -ENOMEM: at once for MS_ASYNC alone, else after the mapped parts were handled.
#include <asm/page.h>
#include <asm/ptrace.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/mm.h>
#include <vorel/sched.h>
#include <vorel/syscalls.h>

namespace vorel {

// A length rounded up to whole pages, in the width of an address (so it may wrap to 0).
static size_t page_round(size_t len) { return (len + PAGE_SIZE - 1) & PAGE_MASK; }

long sys_msync(unsigned long start, size_t len, int flags)
{
    if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if ((flags & MS_ASYNC) && (flags & MS_SYNC))
        return -EINVAL;
    size_t aligned = page_round(len);
    // A length that wraps when rounded up runs past the top of the address space, as does one
    // whose end wraps: neither is taken for an empty range.
    if (len && !aligned)
        return -ENOMEM;
    unsigned long end = start + aligned;
    if (end < start)
        return -ENOMEM;
    if (end == start)
        return 0;
    mm_struct *mm = current->mm;
    int error = 0, unmapped_error = 0;
    mmap_read_lock(mm);
    vm_area_struct *vma = find_vma(mm, start);
    for (;;) {
        if (!vma) {
            error = -ENOMEM;
            break;
        }
        if (start < vma->start) {
            if (flags == MS_ASYNC) {
                error = -ENOMEM;
                break;
            }
            start = vma->start;
            if (start >= end) {
                error = -ENOMEM;
                break;
            }
            unmapped_error = -ENOMEM;
        }
        if ((flags & MS_INVALIDATE) && (vma->flags & VM_LOCKED)) {
            error = -EBUSY;
            break;
        }
        struct file *file = vma->file;
        loff_t fstart = loff_t(start - vma->start) + (loff_t(vma->pgoff) << PAGE_SHIFT);
        loff_t fend = fstart + loff_t(min(end, vma->end) - start) - 1;
        start = vma->end;
        if ((flags & MS_SYNC) && file && (vma->flags & VM_SHARED)) {
            get_file(file);
            mmap_read_unlock(mm);
            error = vfs_fsync_range(file, fstart, fend, 1);
            fput(file);
            if (error || start >= end)
                return error ? error : unmapped_error;
            mmap_read_lock(mm);
            vma = find_vma(mm, start);
        } else {
            if (start >= end) {
                error = 0;
                break;
            }
            vma = find_vma(mm, start);
        }
    }
    mmap_read_unlock(mm);
    return error ? error : unmapped_error;
}

long sys_msync(const pt_regs *regs) { return sys_msync(regs->gpr[3], regs->gpr[4], int(regs->gpr[5])); }

} // namespace vorel
