// The NVRAM device "nvram" (misc minor 144): the platform's non-volatile memory through the
// machine description's hooks.  A machine without a size hook has no NVRAM and no device.
#include <asm/machdep.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/libfs_dir.h>
#include <vorel/miscdevice.h>
#include <vorel/mutex.h>
#include <vorel/nvram.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

// Serves reads, writes, seeks and a sync request through file operations that init registers.
// Transfers are bounded by nvram_size, which init fills from the size hook and which stays
// negative without one. Reads and writes pass one chunk through a kernel buffer and use either a
// block hook or a byte hook of ppc_md. Open and release share a count and mode bits under
// nvram_state_lock, which is how an O_EXCL open keeps others out.
constinit ssize_t nvram_size = -ENODEV;

namespace {

constexpr int NVRAM_EXCL = 2, NVRAM_WRITE = 1;
constexpr size_t NVRAM_CHUNK = 4096;
constexpr unsigned IOC_NVRAM_GET_OFFSET_OBSOLETE = 0xC0047040, IOC_NVRAM_GET_OFFSET = 0xC0047042,
                   IOC_NVRAM_SYNC = 0x20007043;

DEFINE_SPINLOCK(nvram_state_lock);
constinit int nvram_open_cnt = 0;
constinit int nvram_open_mode = 0;
DEFINE_MUTEX(nvram_mutex);

loff_t nvram_misc_llseek(struct file *file, loff_t offset, int origin)
{
    return generic_file_llseek_size(file, offset, origin, MAX_LFS_FILESIZE, loff_t(nvram_size));
}

// One call moves at most NVRAM_CHUNK bytes, so a larger request gets a short count and the caller
// goes on from the advanced *ppos.
ssize_t nvram_misc_read(struct file *, char *buf, size_t count, loff_t *ppos)
{
    if (*ppos >= nvram_size)
        return 0;
    // With a size of 8192, *ppos at 8000 and count 500, count becomes 192. The test above keeps
    // the difference positive, so the cast can't wrap.
    if (count > size_t(nvram_size - *ppos))
        count = size_t(nvram_size - *ppos);
    if (count > NVRAM_CHUNK)
        count = NVRAM_CHUNK;
    char *tmp = static_cast<char *>(kmalloc(count, GFP_KERNEL));
    if (!tmp)
        return -ENOMEM;
    ssize_t ret;
    if (ppc_md.nvram_read) {
        ret = ppc_md.nvram_read(tmp, count, ppos);
    } else {
        // Without a block hook the bytes come one by one; with no byte hook either, they read as
        // 0xff.
        char *p = tmp;
        for (size_t i = count; i > 0 && *ppos < nvram_size; --i, ++*ppos, ++p)
            *p = ppc_md.nvram_read_val ? char(ppc_md.nvram_read_val(int(*ppos))) : char(0xff);
        ret = p - tmp;
    }
    // The position has already moved, so a failed copy moves it back. This relies on a block hook
    // advancing *ppos by the amount it returns.
    if (ret > 0 && copy_to_user(buf, tmp, size_t(ret))) {
        *ppos -= ret;
        ret = -EFAULT;
    }
    kfree(tmp);
    return ret;
}

ssize_t nvram_misc_write(struct file *, const char *buf, size_t count, loff_t *ppos)
{
    if (*ppos >= nvram_size)
        return 0;
    if (count > size_t(nvram_size - *ppos))
        count = size_t(nvram_size - *ppos);
    if (count > NVRAM_CHUNK)
        count = NVRAM_CHUNK;
    // Failure comes back as an encoded error pointer, hence IS_ERR. The user's data is copied in
    // full before the hooks run, so a bad buffer writes nothing.
    char *tmp = static_cast<char *>(memdup_user(buf, count));
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    ssize_t ret;
    if (ppc_md.nvram_write) {
        ret = ppc_md.nvram_write(tmp, count, ppos);
    } else {
        const char *p = tmp;
        for (size_t i = count; i > 0 && *ppos < nvram_size; --i, ++*ppos, ++p)
            if (ppc_md.nvram_write_val)
                ppc_md.nvram_write_val(int(*ppos), static_cast<unsigned char>(*p));
        ret = p - tmp;
    }
    kfree(tmp);
    return ret;
}

long nvram_misc_ioctl(struct file *, unsigned int cmd, unsigned long)
{
    switch (cmd) {
    case IOC_NVRAM_GET_OFFSET_OBSOLETE:
        pr_warn("nvram: Using obsolete PMAC_NVRAM_GET_OFFSET ioctl\n");
        fallthrough;
    case IOC_NVRAM_GET_OFFSET:
        // No partition offsets on this platform.
        return -EINVAL;
    case IOC_NVRAM_SYNC:
        if (ppc_md.nvram_sync) {
            mutex_lock(&nvram_mutex);
            ppc_md.nvram_sync();
            mutex_unlock(&nvram_mutex);
        }
        return 0;
    default:
        return -ENOTTY;
    }
}

int nvram_misc_open(inode *, struct file *file)
{
    spin_lock(&nvram_state_lock);
    // Refuses an exclusive open while the device is held, and any open while an exclusive holder
    // exists. Test and update share one lock hold, so two openers can't both pass.
    if ((nvram_open_cnt && (file->f_flags & O_EXCL)) || (nvram_open_mode & NVRAM_EXCL)) {
        spin_unlock(&nvram_state_lock);
        return -EBUSY;
    }
    if (file->f_flags & O_EXCL)
        nvram_open_mode |= NVRAM_EXCL;
    if (file->f_mode & FMODE_WRITE)
        nvram_open_mode |= NVRAM_WRITE;
    nvram_open_cnt++;
    spin_unlock(&nvram_state_lock);
    return 0;
}

int nvram_misc_release(inode *, struct file *file)
{
    spin_lock(&nvram_state_lock);
    if (nvram_open_mode & NVRAM_EXCL)
        nvram_open_mode &= ~NVRAM_EXCL;
    if (file->f_mode & FMODE_WRITE)
        nvram_open_mode &= ~NVRAM_WRITE;
    nvram_open_cnt--;
    spin_unlock(&nvram_state_lock);
    return 0;
}

constinit const file_ops nvram_misc_fops = {
    .llseek = nvram_misc_llseek,
    .read = nvram_misc_read,
    .write = nvram_misc_write,
    .ioctl = nvram_misc_ioctl,
    .open = nvram_misc_open,
    .release = nvram_misc_release,
};

} // namespace

constinit miscdevice nvram_misc = {
    .minor = NVRAM_MINOR,
    .name = "nvram",
    .fops = &nvram_misc_fops,
    .list = {},
    .parent = nullptr,
    .this_device = nullptr,
    .groups = nullptr,
    .nodename = nullptr,
    .mode = 0,
};

int nvram_module_init()
{
    nvram_size = ppc_md.nvram_size ? ppc_md.nvram_size() : -ENODEV;
    if (nvram_size < 0)
        return int(nvram_size);
    // Registration follows the size, since an open can arrive from here on.
    int ret = misc_register(&nvram_misc);
    if (ret) {
        pr_err("nvram: can't misc_register on minor=%d\n", NVRAM_MINOR);
        return ret;
    }
    pr_info("Non-volatile memory driver v1.3\n");
    return 0;
}
device_initcall(nvram_module_init);

} // namespace vorel
