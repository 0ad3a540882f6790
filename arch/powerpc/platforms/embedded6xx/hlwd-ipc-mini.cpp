// The character device "hlwd-ipc-mini": one user program at a time exchanges raw messages with
// the MINI firmware.  A write is a request (code, argument count, arguments) posted with tag 0;
// a read takes the next reply whole.  The firmware can read and write all memory, so the device
// needs raw-I/O capability, and each exchange holds the device's mutex so that threads sharing
// the file never fill one ring slot twice.
#include "hlwd-ipc.h"

#include <vorel/bitops.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/miscdevice.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/uaccess.h>

namespace vorel {

constexpr unsigned IPC_MINI_BUSY = 0;
constexpr u32 IPC_MINI_READ_LIMIT = 3; // 5 ms waits: about 20 ms in all

static constinit unsigned long ipc_mini_flags = 0;
static DEFINE_MUTEX(ipc_mini_lock);

static int ipc_mini_open(inode *ino, struct file *filp)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    if (test_and_set_bit(IPC_MINI_BUSY, &ipc_mini_flags))
        return -EBUSY;
    return nonseekable_open(ino, filp);
}

static int ipc_mini_release(inode *, struct file *)
{
    clear_bit(IPC_MINI_BUSY, &ipc_mini_flags);
    return 0;
}

static ssize_t ipc_mini_write(struct file *, const char *buf, size_t count, loff_t *pos)
{
    if (count < 8 || count > sizeof(ipc_mini_message) || *pos != 0)
        return -EINVAL;
    // Zeroed first: argument words the caller declared but did not write go out as 0, never as
    // old kernel memory.
    u32 words[sizeof(ipc_mini_message) / 4] = {};
    if (copy_from_user(words, buf, count))
        return -EFAULT;
    u32 nargs = words[1];
    if (nargs > IPC_MINI_MAX_ARGS)
        return -EINVAL;
    mutex_lock(&ipc_mini_lock);
    int ret = ipc_post_mini_words(words[0], 0, nargs, words + 2);
    mutex_unlock(&ipc_mini_lock);
    return ret ? ret : ssize_t(count);
}

static ssize_t ipc_mini_read(struct file *, char *buf, size_t count, loff_t *pos)
{
    if (count != sizeof(ipc_mini_message) || *pos != 0)
        return -EINVAL;
    ipc_mini_message msg;
    mutex_lock(&ipc_mini_lock);
    int ret = ipc_receive_mini(&msg, IPC_MINI_READ_LIMIT);
    mutex_unlock(&ipc_mini_lock);
    if (ret) {
        pr_err("ipc_read: ipc_receive_mini failed with: %d\n", ret);
        return -EIO;
    }
    if (copy_to_user(buf, &msg, sizeof msg))
        return -EFAULT;
    return sizeof msg;
}

static long ipc_mini_ioctl(struct file *, unsigned int, unsigned long) { return -ENODEV; }

constinit const file_ops ipc_mini_fops = {
    .read = ipc_mini_read,
    .write = ipc_mini_write,
    .ioctl = ipc_mini_ioctl,
    .open = ipc_mini_open,
    .release = ipc_mini_release,
};

static constinit miscdevice ipc_mini_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = IPC_MINI_DEV_NAME,
    .fops = &ipc_mini_fops,
    .list = {},
    .parent = nullptr,
    .this_device = nullptr,
    .groups = nullptr,
    .nodename = nullptr,
    .mode = IPC_MINI_DEV_MODE,
};

// The node ("hlwd-ipc-mini", mode 0600) takes a dynamic minor of the miscellaneous devices.
int ipc_mini_dev_init()
{
    pr_info("Hollywood IPC (MINI) char driver version 0.1\n");
    return misc_register(&ipc_mini_misc);
}

} // namespace vorel
