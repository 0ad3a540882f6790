// Heap copies of strings and buffers, vmalloc arrays, a task's command line, the
// locked-memory count of an address space for callers that pin or lock its pages themselves,
// and the bridge between descriptor-based mmap preparation and areas: the deferred actions and
// the mapping of an existing area through a preparation.
// A string in the kernel's read-only data is immutable and lives for ever, so the _const forms
// share it instead of copying.
#include <asm/page.h>
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/spinlock.h>
#include <vorel/task.h>
#include <vorel/utility.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

namespace vorel {

// The read-only data section, from its start up to the start of the start-up code (arch hook).
bool arch_is_kernel_rodata(unsigned long addr);

char *kstrdup(const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    auto *buf = static_cast<char *>(__kmalloc_node_track_caller_noprof(len, gfp, -1, 0));
    if (buf)
        memcpy(buf, s, len);
    return buf;
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
    if (arch_is_kernel_rodata(reinterpret_cast<unsigned long>(s)))
        return s;
    return kstrdup(s, gfp);
}

void kfree_const(const void *p)
{
    if (!arch_is_kernel_rodata(reinterpret_cast<unsigned long>(p)))
        kfree(p);
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    return kmemdup_nul(s, strnlen(s, max), gfp);
}

void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp)
{
    void *p = __kmalloc_node_track_caller_noprof(len, gfp, -1, 0);
    if (p)
        memcpy(p, src, len);
    return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
    if (!s)
        return nullptr;
    auto *buf = static_cast<char *>(__kmalloc_node_track_caller_noprof(len + 1, gfp, -1, 0));
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}

void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp)
{
    size_t bytes;
    if (__builtin_mul_overflow(count, element_size, &bytes))
        bytes = SIZE_MAX;
    return kmemdup_noprof(src, bytes, gfp);
}

void *kvmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = __kvmalloc_node_noprof(len, 1, gfp, -1);
    if (p)
        memcpy(p, src, len);
    return p;
}

void *__vmalloc_array_noprof(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    if (unlikely(__builtin_mul_overflow(n, size, &bytes)))
        return nullptr;
    return __vmalloc_noprof(bytes, flags);
}

void *vmalloc_array_noprof(size_t n, size_t size) { return __vmalloc_array_noprof(n, size, GFP_KERNEL); }

void *__vcalloc_noprof(size_t n, size_t size, gfp_t flags) { return __vmalloc_array_noprof(n, size, flags | __GFP_ZERO); }

void *vcalloc_noprof(size_t n, size_t size) { return __vmalloc_array_noprof(n, size, GFP_KERNEL | __GFP_ZERO); }

// ---- Locked memory ------------------------------------------------------------------------

int __account_locked_vm(mm_struct *mm, unsigned long pages, bool inc, task_struct *task, bool bypass_rlim)
{
    mmap_assert_write_locked(mm);
    unsigned long locked_vm = mm->locked_vm;
    if (inc) {
        if (!bypass_rlim) {
            unsigned long limit = task_rlimit(task, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
            // Compared without forming the sum, which may wrap.
            if (pages > limit || locked_vm > limit - pages)
                return -ENOMEM;
        }
        mm->locked_vm = locked_vm + pages;
    } else {
        WARN_ON_ONCE(pages > locked_vm);
        mm->locked_vm = locked_vm - pages;
    }
    return 0;
}

int account_locked_vm(mm_struct *mm, unsigned long pages, bool inc)
{
    if (pages == 0 || !mm)
        return 0;
    mmap_write_lock(mm);
    int ret = __account_locked_vm(mm, pages, inc, current, capable(CAP_IPC_LOCK));
    mmap_write_unlock(mm);
    return ret;
}

// The task's command line from the argument area of its address space, at most buflen bytes.
// A program that rewrote its arguments past their area (the last byte read is not a NUL and
// the area was shorter than the buffer) has its text cut at its first NUL, or continued into
// the environment area up to the first NUL there.
int get_cmdline(task_struct *task, char *buffer, int buflen)
{
    mm_struct *mm = get_task_mm(task);
    if (!mm)
        return 0;
    int res = 0;
    if (mm->arg_end && buflen > 0) {
        spin_lock(&mm->arg_lock);
        unsigned long arg_start = mm->arg_start, arg_end = mm->arg_end;
        unsigned long env_start = mm->env_start, env_end = mm->env_end;
        spin_unlock(&mm->arg_lock);
        unsigned long len = arg_end - arg_start;
        if (len > (unsigned long)buflen)
            len = (unsigned long)buflen;
        res = access_process_vm(task, arg_start, buffer, int(len), GUP_FORCE);
        if (res > 0 && buffer[res - 1] != '\0' && len < (unsigned long)buflen) {
            int n = int(strnlen(buffer, (size_t)res));
            if (n < res) {
                res = n;
            } else {
                unsigned long elen = env_end - env_start;
                if (elen > (unsigned long)(buflen - res))
                    elen = (unsigned long)(buflen - res);
                res += access_process_vm(task, env_start, buffer + res, int(elen), GUP_FORCE);
                res = int(strnlen(buffer, (size_t)res));
            }
        }
    }
    mmput(mm);
    return res;
}

// ---- The mmap-preparation bridge ------------------------------------------------------------

void vma_set_file(vm_area_struct *vma, struct file *file)
{
    get_file(file);
    swap(vma->file, file);
    if (file)
        fput(file);
}

void compat_set_desc_from_vma(vm_area_desc *desc, struct file *file, const vm_area_struct *vma)
{
    *desc = {};
    desc->mm = vma->mm;
    desc->file = file;
    desc->vm_file = file;
    desc->start = vma->start;
    desc->end = vma->end;
    desc->pgoff = vma->pgoff;
    desc->mapping = file->f_mapping;
    desc->vm_flags = vma->flags;
    desc->page_prot = vma->page_prot;
}

int __compat_vma_mmap(vm_area_desc *desc, vm_area_struct *vma)
{
    int err = mmap_action_prepare(&desc->action, desc);
    if (err)
        return err;
    vma->pgoff = desc->pgoff;
    if (desc->vm_file != vma->file) {
        vma_set_file(vma, desc->vm_file);
        // The preparation's own reference: the area now holds one.
        if (desc->vm_file != desc->file)
            fput(desc->vm_file);
    }
    vma->flags = desc->vm_flags;
    vma->page_prot = desc->page_prot;
    vma->ops = desc->vm_ops;
    vma->private_data = desc->private_data;
    // The area is already in its file's reverse map: there is no lock to keep.
    desc->action.hide_from_rmap_until_complete = false;
    return mmap_action_complete(vma, &desc->action, true);
}

int compat_vma_mmap(struct file *file, vm_area_struct *vma)
{
    vm_area_desc desc;
    compat_set_desc_from_vma(&desc, file, vma);
    int err = file->f_op->mmap_prepare(&desc);
    if (err)
        return err;
    return __compat_vma_mmap(&desc, vma);
}

int mmap_action_prepare(mmap_action *action, vm_area_desc *desc)
{
    switch (action->type) {
    case MMAP_NOTHING:
        return 0;
    case MMAP_REMAP_PFN:
        return remap_pfn_range_prepare(desc, action->remap.start_pfn);
    case MMAP_IO_REMAP_PFN: {
        int err = remap_pfn_range_prepare(desc, action->remap.start_pfn);
        if (!err)
            action->type = MMAP_REMAP_PFN;
        return err;
    }
    case MMAP_SIMPLE_IO_REMAP:
        return simple_ioremap_prepare(desc, action);
    case MMAP_MAP_KERNEL_PAGES:
        return map_kernel_pages_prepare(desc);
    }
    WARN_ON_ONCE(1);
    return -EINVAL;
}

int mmap_action_complete(vm_area_struct *vma, mmap_action *action, bool compat)
{
    int err = 0;
    switch (action->type) {
    case MMAP_NOTHING:
        break;
    case MMAP_REMAP_PFN:
        err = remap_pfn_range_complete(vma, action);
        break;
    case MMAP_MAP_KERNEL_PAGES:
        err = map_kernel_pages_complete(vma, action);
        break;
    default:
        // The other kinds become a frame remap during preparation.
        WARN_ON_ONCE(1);
        err = -EINVAL;
        break;
    }
    if (!err && vma->ops && vma->ops->mapped) {
        void *data = vma->private_data;
        err = vma->ops->mapped(vma->start, vma->end, vma->pgoff, vma->file, &data);
        if (!err)
            vma->private_data = data;
    }
    if (!err && action->success_hook)
        err = action->success_hook(vma);
    // The lock was kept by the linking of a file area only.
    if (action->hide_from_rmap_until_complete && vma->file) {
        i_mmap_unlock_write(vma->file->f_mapping);
        action->hide_from_rmap_until_complete = false;
    }
    if (!err)
        return 0;
    // A failed action leaves nothing behind outside the compat path; there the caller of the
    // file's mmap undoes the area.
    if (!compat)
        do_munmap(vma->mm, vma->start, vma->end - vma->start, nullptr);
    if (action->error_hook)
        err = action->error_hook(err);
    return err;
}

} // namespace vorel
