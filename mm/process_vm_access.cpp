// Copies between the caller's buffers and another process's memory without a shared mapping:
// process_vm_readv and process_vm_writev.  The remote ranges are pinned a step at a time under
// the target's mmap lock and copied page by page to or from the local vector; the call returns
// the bytes moved, or the error that stopped it before any were.  The caller needs the right to
// attach to the target under its real credentials.
#include <asm/page.h>
#include <asm/ptrace.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/pid.h>
#include <vorel/ptrace.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/syscalls.h>
#include <vorel/task.h>
#include <vorel/uio.h>

namespace vorel {

namespace {

// Page pointers kept on the stack; more go into an array of at most PVM_MAX_KMALLOC_PAGES
// bytes, which is also the most pinned in one step.
constexpr unsigned PVM_MAX_PP_ARRAY_COUNT = 16;
constexpr unsigned long PVM_MAX_KMALLOC_PAGES = PAGE_SIZE * 2;
constexpr unsigned long PVM_MAX_USER_PAGES = PVM_MAX_KMALLOC_PAGES / sizeof(page *);
static_assert(PVM_MAX_USER_PAGES == 2048);

// Copies len bytes from offset in the first of the pinned pages on through the following ones.
int process_vm_rw_pages(page **pages, unsigned long offset, unsigned long len, iov_iter *iter, bool vm_write)
{
    while (len && iov_iter_count(iter)) {
        page *pg = *pages++;
        size_t copy = min(size_t(PAGE_SIZE - offset), size_t(len));
        size_t copied = vm_write ? copy_page_from_iter(pg, offset, copy, iter) : copy_page_to_iter(pg, offset, copy, iter);
        len -= copied;
        if (copied < copy && iov_iter_count(iter))
            return -EFAULT;
        offset = 0;
    }
    return 0;
}

// One remote range, step by step.
int process_vm_rw_single_vec(unsigned long addr, unsigned long len, iov_iter *iter, page **process_pages,
                             mm_struct *mm, bool vm_write)
{
    if (!len)
        return 0;
    unsigned long pa = addr & PAGE_MASK;
    unsigned long start_offset = addr - pa;
    unsigned long nr_pages = (unsigned long)((u64(addr) + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1);
    unsigned gup_flags = vm_write ? GUP_WRITE : 0;
    int rc = 0;
    while (!rc && nr_pages && iov_iter_count(iter)) {
        unsigned long step = min(nr_pages, PVM_MAX_USER_PAGES);
        int locked = 1;
        mmap_read_lock(mm);
        long pinned = pin_user_pages_remote(mm, pa, step, gup_flags, process_pages, &locked);
        if (locked)
            mmap_read_unlock(mm);
        if (pinned <= 0)
            return -EFAULT;
        unsigned long bytes = (unsigned long)pinned * PAGE_SIZE - start_offset;
        if (bytes > len)
            bytes = len;
        rc = process_vm_rw_pages(process_pages, start_offset, bytes, iter, vm_write);
        len -= bytes;
        start_offset = 0;
        nr_pages -= (unsigned long)pinned;
        pa += (unsigned long)pinned * PAGE_SIZE;
        // Pages written through the pins are dirty.
        unpin_user_pages_dirty_lock(process_pages, (unsigned long)pinned, vm_write);
    }
    return rc;
}

long process_vm_rw_core(int pid, iov_iter *iter, const iovec *rvec, unsigned long riovcnt, bool vm_write)
{
    page *pp_stack[PVM_MAX_PP_ARRAY_COUNT];
    page **process_pages = pp_stack;
    size_t total_len = iov_iter_count(iter);
    unsigned long nr_pages = 0;
    // The most pages any one remote range spans.
    for (unsigned long i = 0; i < riovcnt; i++) {
        unsigned long addr = reinterpret_cast<unsigned long>(rvec[i].iov_base);
        if (rvec[i].iov_len > 0) {
            unsigned long n = (unsigned long)((u64(addr) + rvec[i].iov_len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1);
            nr_pages = max(nr_pages, n);
        }
    }
    if (!nr_pages)
        return 0;
    if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
        process_pages = static_cast<page **>(
            kmalloc(min(PVM_MAX_KMALLOC_PAGES, sizeof(page *) * nr_pages), GFP_KERNEL));
        if (!process_pages)
            return -ENOMEM;
    }
    long rc = 0;
    task_struct *task = find_get_task_by_vpid(pid);
    if (!task) {
        rc = -ESRCH;
    } else {
        mm_struct *mm = mm_access(task, PTRACE_MODE_ATTACH_REALCREDS);
        if (IS_ERR(mm)) {
            rc = PTR_ERR(mm);
            // Refused access is a permission matter to the caller.
            if (rc == -EACCES)
                rc = -EPERM;
        } else {
            for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++)
                rc = process_vm_rw_single_vec(reinterpret_cast<unsigned long>(rvec[i].iov_base), rvec[i].iov_len,
                                              iter, process_pages, mm, vm_write);
            size_t done = total_len - iov_iter_count(iter);
            if (done)
                rc = long(done);
            mmput(mm);
        }
        put_task_struct(task);
    }
    if (process_pages != pp_stack)
        kfree(process_pages);
    return rc;
}

long process_vm_rw(int pid, const iovec *lvec, unsigned long liovcnt, const iovec *rvec, unsigned long riovcnt,
                   unsigned long flags, bool vm_write)
{
    if (flags)
        return -EINVAL;
    // Counts above the most a vector may hold are refused as such, not cut down.
    liovcnt = min(liovcnt, (unsigned long)UIO_MAXIOV + 1);
    riovcnt = min(riovcnt, (unsigned long)UIO_MAXIOV + 1);
    iovec iovstack_l[UIO_FASTIOV], iovstack_r[UIO_FASTIOV];
    iovec *iov_l = iovstack_l;
    iov_iter iter;
    long rc = import_iovec(vm_write ? ITER_SOURCE : ITER_DEST, lvec, unsigned(liovcnt), UIO_FASTIOV, &iov_l, &iter);
    if (rc < 0)
        return rc;
    rc = 0;
    if (iov_iter_count(&iter)) {
        iovec *iov_r = iovec_from_user(rvec, riovcnt, UIO_FASTIOV, iovstack_r, false);
        if (IS_ERR(iov_r)) {
            rc = PTR_ERR(iov_r);
        } else {
            rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, vm_write);
            if (iov_r != iovstack_r)
                kfree(iov_r);
        }
    }
    kfree(iov_l);
    return rc;
}

} // namespace

long sys_process_vm_readv(int pid, const iovec *lvec, unsigned long liovcnt, const iovec *rvec, unsigned long riovcnt,
                          unsigned long flags)
{
    return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, false);
}

long sys_process_vm_writev(int pid, const iovec *lvec, unsigned long liovcnt, const iovec *rvec,
                           unsigned long riovcnt, unsigned long flags)
{
    return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, true);
}

long sys_process_vm_readv(const pt_regs *regs)
{
    return sys_process_vm_readv(int(regs->gpr[3]), reinterpret_cast<const iovec *>(regs->gpr[4]), regs->gpr[5],
                                reinterpret_cast<const iovec *>(regs->gpr[6]), regs->gpr[7], regs->gpr[8]);
}

long sys_process_vm_writev(const pt_regs *regs)
{
    return sys_process_vm_writev(int(regs->gpr[3]), reinterpret_cast<const iovec *>(regs->gpr[4]), regs->gpr[5],
                                 reinterpret_cast<const iovec *>(regs->gpr[6]), regs->gpr[7], regs->gpr[8]);
}

} // namespace vorel
