// Dynamic POSIX clocks: a driver's clock published as a character device.  Each open file gets
// a context naming the clock; the file's read, poll and ioctl go to the driver's operations,
// and the descriptor used as a clock id, ((~fd) << 3) | 3, reaches its gettime, getres,
// settime and adjtime through the clock calls.  Every operation holds the clock's rwsem for
// reading; unregistering takes it for writing to mark the clock a zombie, after which every
// operation on a file still open fails.
#include <vorel/blkdev.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/poll.h>
#include <vorel/posix-clock.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <uapi/vorel/poll.h>
#include <uapi/vorel/timex.h>

namespace vorel {

namespace {

// The file's clock with rwsem held for reading, or null (unlocked) when it is a zombie.
posix_clock *get_posix_clock(struct file *fp)
{
    auto *pccontext = static_cast<posix_clock_context *>(fp->private_data);
    posix_clock *clk = pccontext->clk;
    down_read(&clk->rwsem);
    if (!clk->zombie)
        return clk;
    up_read(&clk->rwsem);
    return nullptr;
}

void put_posix_clock(posix_clock *clk) { up_read(&clk->rwsem); }

ssize_t posix_clock_read(struct file *fp, char *buf, size_t count, loff_t *)
{
    auto *pccontext = static_cast<posix_clock_context *>(fp->private_data);
    posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    ssize_t err = -EINVAL;
    if (clk->ops.read)
        err = clk->ops.read(pccontext, fp->f_flags, buf, count);
    put_posix_clock(clk);
    return err;
}

unsigned int posix_clock_poll(struct file *fp, poll_table_struct *wait)
{
    auto *pccontext = static_cast<posix_clock_context *>(fp->private_data);
    posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return POLLERR;
    unsigned int result = 0;
    if (clk->ops.poll)
        result = clk->ops.poll(pccontext, fp, wait);
    put_posix_clock(clk);
    return result;
}

long posix_clock_ioctl(struct file *fp, unsigned int cmd, unsigned long arg)
{
    auto *pccontext = static_cast<posix_clock_context *>(fp->private_data);
    posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    long err = -ENOTTY;
    if (clk->ops.ioctl)
        err = clk->ops.ioctl(pccontext, cmd, arg);
    put_posix_clock(clk);
    return err;
}

int posix_clock_open(inode *inode, struct file *fp)
{
    posix_clock *clk = container_of(inode->i_cdev, posix_clock, cdev);
    down_read(&clk->rwsem);
    int err;
    if (clk->zombie) {
        err = -ENODEV;
        goto out;
    }
    {
        auto *pccontext = static_cast<posix_clock_context *>(kzalloc(sizeof(posix_clock_context), GFP_KERNEL));
        if (!pccontext) {
            err = -ENOMEM;
            goto out;
        }
        pccontext->clk = clk;
        pccontext->fp = fp;
        if (clk->ops.open) {
            err = clk->ops.open(pccontext, fp->f_mode);
            if (err) {
                kfree(pccontext);
                goto out;
            }
        }
        fp->private_data = pccontext;
        get_device(clk->dev);
        err = 0;
    }
out:
    up_read(&clk->rwsem);
    return err;
}

int posix_clock_release(inode *, struct file *fp)
{
    auto *pccontext = static_cast<posix_clock_context *>(fp->private_data);
    if (!pccontext)
        return -ENODEV;
    posix_clock *clk = pccontext->clk;
    int err = 0;
    if (clk->ops.release)
        err = clk->ops.release(pccontext);
    put_device(clk->dev);
    kfree(pccontext);
    fp->private_data = nullptr;
    return err;
}

// Read, poll, ioctl (also the compat one), open and release; no seek.
constexpr file_ops posix_clock_file_operations = {
    .owner = nullptr,
    .fop_flags = 0,
    .llseek = nullptr,
    .read = posix_clock_read,
    .write = nullptr,
    .read_iter = nullptr,
    .write_iter = nullptr,
    .iopoll = nullptr,
    .iterate = nullptr,
    .poll = posix_clock_poll,
    .ioctl = posix_clock_ioctl,
    .compat_ioctl = posix_clock_ioctl,
    .mmap = nullptr,
    .open = posix_clock_open,
    .flush = nullptr,
    .release = posix_clock_release,
};

// ---- the clock calls on a descriptor's clock ----

struct posix_clock_desc {
    struct file *fp;
    posix_clock *clk;
};

// The clock of the descriptor the id names, with its file and the read lock held: -EINVAL when
// the descriptor is not open or not a dynamic clock, -ENODEV when its driver has gone.
int get_clock_desc(int id, posix_clock_desc *cd)
{
    struct file *fp = fget(clockid_to_fd(id));
    if (!fp)
        return -EINVAL;
    if (fp->f_op->open != posix_clock_open || !fp->private_data) {
        fput(fp);
        return -EINVAL;
    }
    cd->clk = get_posix_clock(fp);
    if (!cd->clk) {
        fput(fp);
        return -ENODEV;
    }
    cd->fp = fp;
    return 0;
}

void put_clock_desc(posix_clock_desc *cd)
{
    put_posix_clock(cd->clk);
    fput(cd->fp);
}

int pc_clock_adjtime(int id, ::__kernel_timex *tx)
{
    posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    if (tx->modes && !(cd.fp->f_mode & FMODE_WRITE))
        err = -EACCES;
    else if (cd.clk->ops.clock_adjtime)
        err = cd.clk->ops.clock_adjtime(cd.clk, tx);
    else
        err = -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

// gettime and getres: the driver's slot op, -EOPNOTSUPP without one.
int pc_clock_read(int id, timespec64 *ts, int (*posix_clock_ops::*op)(posix_clock *, timespec64 *))
{
    posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    err = cd.clk->ops.*op ? (cd.clk->ops.*op)(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_clock_gettime(int id, timespec64 *ts) { return pc_clock_read(id, ts, &posix_clock_ops::clock_gettime); }
int pc_clock_getres(int id, timespec64 *ts) { return pc_clock_read(id, ts, &posix_clock_ops::clock_getres); }

int pc_clock_settime(int id, const timespec64 *ts)
{
    // Seconds 0 to 9223372035, nanoseconds below 10^9: checked before the clock is looked up.
    if (!timespec64_valid_strict(ts))
        return -EINVAL;
    posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    if (!(cd.fp->f_mode & FMODE_WRITE))
        err = -EACCES;
    else if (cd.clk->ops.clock_settime)
        err = cd.clk->ops.clock_settime(cd.clk, ts);
    else
        err = -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

} // namespace

int posix_clock_register(posix_clock *clk, device *dev)
{
    __init_rwsem(&clk->rwsem, "&clk->rwsem", nullptr);
    cdev_init(&clk->cdev, &posix_clock_file_operations);
    clk->cdev.owner = clk->ops.owner;
    int err = cdev_device_add(&clk->cdev, dev);
    if (err) {
        pr_err("%s unable to add device %d:%d\n", dev_name(dev), int(MAJOR(dev->devt)), int(MINOR(dev->devt)));
        return err;
    }
    clk->dev = dev;
    return 0;
}

void posix_clock_unregister(posix_clock *clk)
{
    cdev_device_del(&clk->cdev, clk->dev);
    down_write(&clk->rwsem);
    clk->zombie = true;
    up_write(&clk->rwsem);
    put_device(clk->dev);
}

const posix_clock_kind clock_posix_dynamic = {
    .clock_getres = pc_clock_getres,
    .clock_set = pc_clock_settime,
    .clock_get_timespec = pc_clock_gettime,
    .clock_get_ktime = nullptr,
    .clock_adj = pc_clock_adjtime,
};

} // namespace vorel
