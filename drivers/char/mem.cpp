// The memory character devices of major 1: /dev/mem (physical memory through the direct
// mapping), /dev/null, /dev/zero and /dev/full, with the random devices and the kernel log
// sharing the major.  The major's open picks the minor's operations; the start-up registers
// the major, the class "mem" and a node per named minor, then brings up the terminal core.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <vorel/capability.h>
#include <vorel/cdev.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/printk.h>
#include <vorel/random.h>
#include <vorel/sched.h>
#include <vorel/shmem_fs.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/splice.h>
#include <vorel/syslog.h>
#include <vorel/tty.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>
#include <vorel/memblock.h>
#include <vorel/blkdev.h>

namespace vorel {

namespace {

// Long transfers end between pieces when a signal is pending; the preemptible kernel needs no
// voluntary reschedule.
bool should_stop_iteration() { return signal_pending(current); }

// The bytes of [pos, pos + count) that stay inside the 4 KiB page of pos.
size_t size_inside_page(unsigned long pos, size_t count)
{
    size_t sz = PAGE_SIZE - (pos & (PAGE_SIZE - 1));
    return count < sz ? count : sz;
}

// The range must end at or below the end of the directly mapped memory.
bool valid_phys_addr_range(u64 addr, size_t count)
{
    return addr + count <= u64(__pa(reinterpret_cast<unsigned long>(high_memory) - 1)) + 1;
}

bool phys_is_mapped_ram(u64 addr) { return memblock_is_map_memory(phys_addr_t(addr)); }

// ---- /dev/mem -----------------------------------------------------------------------------

ssize_t read_mem(struct file *, char *buf, size_t count, loff_t *ppos)
{
    u64 p = u64(*ppos);
    if (p != u64(phys_addr_t(p)))
        return 0;
    if (!valid_phys_addr_range(p, count))
        return -EFAULT;
    char *bounce = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!bounce)
        return -ENOMEM;
    ssize_t read = 0;
    while (count > 0) {
        size_t sz = size_inside_page(static_cast<unsigned long>(p), count);
        // Only mapped RAM is behind the direct mapping: the hole between the two memories and
        // the regions kept out of the mapping read as a fault.
        if (!phys_is_mapped_ram(p) ||
            copy_from_kernel_nofault(bounce, __va(phys_addr_t(p)), sz) ||
            copy_to_user(buf, bounce, sz)) {
            kfree(bounce);
            return -EFAULT;
        }
        buf += sz;
        p += sz;
        count -= sz;
        read += ssize_t(sz);
        if (should_stop_iteration())
            break;
    }
    kfree(bounce);
    *ppos += read;
    return read;
}

ssize_t write_mem(struct file *, const char *buf, size_t count, loff_t *ppos)
{
    u64 p = u64(*ppos);
    if (p != u64(phys_addr_t(p)))
        return -EFBIG;
    if (!valid_phys_addr_range(p, count))
        return -EFAULT;
    // Through a bounce buffer: a user fault part-way must not clear the rest of the piece in
    // physical memory, and a store into memory outside the mapping must not fault the kernel.
    char *bounce = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!bounce)
        return -ENOMEM;
    ssize_t written = 0;
    while (count > 0) {
        size_t sz = size_inside_page(static_cast<unsigned long>(p), count);
        size_t copied = sz - copy_from_user(bounce, buf, sz);
        if (!phys_is_mapped_ram(p) || (copied && copy_to_kernel_nofault(__va(phys_addr_t(p)), bounce, copied)))
            copied = 0;
        if (copied != sz) {
            written += ssize_t(copied);
            p += copied;
            if (written)
                break;
            kfree(bounce);
            return -EFAULT;
        }
        buf += sz;
        p += sz;
        count -= sz;
        written += ssize_t(sz);
        if (should_stop_iteration())
            break;
    }
    kfree(bounce);
    *ppos += written;
    return written;
}

// A failed remap of physical memory is reported as a passing shortage.
int mmap_filter_error(int) { return -EAGAIN; }

int mmap_mem_prepare(vm_area_desc *desc)
{
    unsigned long size = desc->end - desc->start;
    // 32-bit physical addresses: offsets below 2^20 pages, and no wrap-around.
    if (desc->pgoff >= (1ul << (32 - PAGE_SHIFT)))
        return -EINVAL;
    if (u64(desc->pgoff) + ((size - 1) >> PAGE_SHIFT) >= (1ull << (32 - PAGE_SHIFT)) || size == 0)
        return -EINVAL;
    // RAM is mapped cached, anything else uncached and guarded.
    desc->page_prot = __phys_mem_access_prot(desc->pgoff, size, desc->page_prot);
    // The whole area, from the frame of the offset, once it exists.
    mmap_action *action = &desc->action;
    action->type = MMAP_REMAP_PFN;
    action->remap.start = desc->start;
    action->remap.start_pfn = desc->pgoff;
    action->remap.size = size;
    action->remap.pgprot = desc->page_prot;
    action->error_hook = mmap_filter_error;
    return 0;
}

loff_t memory_lseek(struct file *file, loff_t offset, int orig)
{
    inode *ino = file->f_inode;
    loff_t ret;
    inode_lock(ino);
    switch (orig) {
    case SEEK_CUR:
        offset += file->f_pos;
        fallthrough;
    case SEEK_SET:
        // A position never reads as an error number.
        if (u64(offset) >= u64(-MAX_ERRNO)) {
            ret = -EOVERFLOW;
            break;
        }
        file->f_pos = offset;
        ret = file->f_pos;
        break;
    default:
        ret = -EINVAL;
    }
    inode_unlock(ino);
    return ret;
}

int open_port(inode *, struct file *)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    return 0;
}

// ---- /dev/null ------------------------------------------------------------------------------

ssize_t read_null(struct file *, char *, size_t, loff_t *) { return 0; }
ssize_t write_null(struct file *, const char *, size_t count, loff_t *) { return ssize_t(count); }
ssize_t read_iter_null(kiocb *, iov_iter *) { return 0; }

ssize_t write_iter_null(kiocb *, iov_iter *from)
{
    size_t count = iov_iter_count(from);
    iov_iter_advance(from, count);
    return ssize_t(count);
}

int pipe_to_null(pipe_info *, pipe_buffer *buf, splice_state *) { return int(buf->len); }

ssize_t splice_write_null(pipe_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags)
{
    return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

int uring_cmd_null(uring_cmd_record *, unsigned int) { return 0; }

loff_t null_lseek(struct file *file, loff_t, int)
{
    file->f_pos = 0;
    return 0;
}

// ---- /dev/zero and /dev/full -----------------------------------------------------------------

ssize_t read_iter_zero(kiocb *iocb, iov_iter *iter)
{
    size_t written = 0;
    while (iov_iter_count(iter)) {
        size_t chunk = iov_iter_count(iter), n;
        if (chunk > PAGE_SIZE)
            chunk = PAGE_SIZE;
        n = iov_iter_zero(chunk, iter);
        if (!n && iov_iter_count(iter))
            return written ? ssize_t(written) : -EFAULT;
        written += n;
        if (signal_pending(current))
            return written ? ssize_t(written) : -ERESTARTSYS;
        if (!need_resched())
            continue;
        if (iocb->ki_flags & IOCB_NOWAIT)
            return written ? ssize_t(written) : -EAGAIN;
        cond_resched();
    }
    return ssize_t(written);
}

ssize_t read_zero(struct file *, char *buf, size_t count, loff_t *)
{
    size_t cleared = 0;
    while (count) {
        size_t chunk = count < PAGE_SIZE ? count : PAGE_SIZE;
        size_t left = clear_user(buf + cleared, chunk);
        if (left) {
            cleared += chunk - left;
            if (!cleared)
                return -EFAULT;
            break;
        }
        cleared += chunk;
        count -= chunk;
        if (should_stop_iteration())
            break;
    }
    return ssize_t(cleared);
}

// A private map of /dev/zero is plain anonymous memory once its area exists.
int mmap_zero_private_success(vm_area_struct *vma)
{
    vma_set_anonymous(vma);
    return 0;
}

int mmap_zero_prepare(vm_area_desc *desc)
{
    // Shared: a shared anonymous memory object.
    if (desc->vm_flags & VM_SHARED)
        return shmem_zero_setup_desc(desc);
    desc->action.success_hook = mmap_zero_private_success;
    return 0;
}

unsigned long get_unmapped_area_zero(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags)
{
    // Shared mappings follow the shared-memory placement, which here is the process's rule
    // too; private ones are anonymous memory and place as such.
    if (flags & MAP_SHARED)
        return mm_get_unmapped_area(current->mm, file, addr, len, pgoff, flags);
    return mm_get_unmapped_area(current->mm, nullptr, addr, len, 0, flags);
}

ssize_t write_full(struct file *, const char *, size_t, loff_t *) { return -ENOSPC; }

constinit const file_ops mem_fops = {
    .fop_flags = FOP_UNSIGNED_OFFSET,
    .llseek = memory_lseek,
    .read = read_mem,
    .write = write_mem,
    .open = open_port,
    .mmap_prepare = mmap_mem_prepare,
};

constinit const file_ops null_fops = {
    .llseek = null_lseek,
    .read = read_null,
    .write = write_null,
    .read_iter = read_iter_null,
    .write_iter = write_iter_null,
    .splice_write = splice_write_null,
    .uring_cmd = uring_cmd_null,
};

constinit const file_ops zero_fops = {
    .llseek = null_lseek,
    .read = read_zero,
    .write = write_null,
    .read_iter = read_iter_zero,
    .write_iter = write_iter_null,
    .get_unmapped_area = get_unmapped_area_zero,
    .splice_write = splice_write_null,
    .splice_read = copy_splice_read,
    .mmap_prepare = mmap_zero_prepare,
};

constinit const file_ops full_fops = {
    .llseek = null_lseek,
    .write = write_full,
    .read_iter = read_iter_zero,
    .splice_read = copy_splice_read,
};

struct memdev {
    const char *name;
    const file_ops *fops;
    fmode_t fmode;
    umode_t mode;
};

constexpr unsigned MEM_MINORS = 12;
const memdev devlist[MEM_MINORS] = {
    {},
    {"mem", &mem_fops, 0, 0},
    {},
    {"null", &null_fops, FMODE_NOWAIT, 0666},
    {},
    {"zero", &zero_fops, FMODE_NOWAIT, 0666},
    {},
    {"full", &full_fops, 0, 0666},
    {"random", &random_fops, FMODE_NOWAIT, 0666},
    {"urandom", &urandom_fops, FMODE_NOWAIT, 0666},
    {},
    {"kmsg", &kmsg_fops, 0, 0644},
};

int memory_open(inode *ino, struct file *filp)
{
    unsigned minor = MINOR(ino->i_rdev);
    if (minor >= MEM_MINORS || !devlist[minor].fops)
        return -ENXIO;
    const memdev *dev = &devlist[minor];
    filp->f_op = dev->fops;
    filp->f_mode |= dev->fmode;
    if (dev->fops->open)
        return dev->fops->open(ino, filp);
    return 0;
}

constinit const file_ops memory_fops = {
    .llseek = noop_llseek,
    .open = memory_open,
};

char *mem_devnode(const device *dev, umode_t *mode)
{
    unsigned minor = MINOR(dev->devt);
    if (mode && minor < MEM_MINORS && devlist[minor].mode)
        *mode = devlist[minor].mode;
    return nullptr;
}

constinit const device_class mem_class = {
    .name = "mem",
    .devnode = mem_devnode,
};

} // namespace

constexpr unsigned MEM_MAJOR = 1;

int chr_dev_init()
{
    if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops) < 0)
        pr_err("unable to get major %d for memory devs\n", MEM_MAJOR);
    int ret = class_register(&mem_class);
    if (ret)
        return ret;
    for (unsigned minor = 1; minor < MEM_MINORS; minor++) {
        if (!devlist[minor].name)
            continue;
        device_create(&mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
    }
    return tty_init();
}
fs_initcall(chr_dev_init);

} // namespace vorel
