// The kmsg device: each read returns one record in the extended form from a position private
// to the open file; a write logs its text as one message, with an optional "<N>" priority.
// The write policy ("printk.devkmsg=", sysctl "printk_devkmsg") lets writes through, rate-limits
// them per open file, or refuses the device.
#define pr_fmt(fmt) "printk: " fmt

#include "internal.h"

#include <vorel/atomic64.h>
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/mutex.h>
#include <vorel/poll.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/syslog.h>
#include <vorel/sysctl.h>
#include <vorel/uaccess.h>
#include <vorel/uio.h>

namespace vorel {

constexpr unsigned DEVKMSG_LOG_MASK_ON = 1;   // no rate limit
constexpr unsigned DEVKMSG_LOG_MASK_OFF = 2;  // writes ignored, the device refused
constexpr unsigned DEVKMSG_LOG_MASK_LOCK = 4; // set at boot: the sysctl may not change it
constexpr unsigned DEVKMSG_STR_MAX_SIZE = 10;

constinit unsigned devkmsg_log = 0; // rate-limited
constinit char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";

namespace {

// Sets the policy from a keyword; the keyword's length, or -EINVAL.
int __control_devkmsg(const char *str)
{
    static constexpr struct {
        const char *word;
        unsigned mask;
    } words[] = {{"ratelimit", 0}, {"on", DEVKMSG_LOG_MASK_ON}, {"off", DEVKMSG_LOG_MASK_OFF}};
    if (!str)
        return -EINVAL;
    for (auto &w : words) {
        size_t len = strlen(w.word);
        if (!strncmp(str, w.word, len)) {
            devkmsg_log = w.mask;
            return int(len);
        }
    }
    return -EINVAL;
}

int control_devkmsg(char *str)
{
    if (__control_devkmsg(str) < 0) {
        pr_warn("printk.devkmsg: bad option string '%s'\n", str ? str : "");
        return 1;
    }
    // The text the sysctl shows; "ratelimit" is the initial one already.
    if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
        strcpy(devkmsg_log_str, "on");
    else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
        strcpy(devkmsg_log_str, "off");
    devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
    return 1;
}

} // namespace

__setup("printk.devkmsg=", control_devkmsg);

int devkmsg_sysctl_set_loglvl(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    char old_str[DEVKMSG_STR_MAX_SIZE];
    unsigned old = 0;
    if (write) {
        if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK)
            return -EINVAL;
        old = devkmsg_log;
        strscpy(old_str, devkmsg_log_str);
    }
    int err = proc_dostring(table, write, buffer, lenp, ppos);
    if (err)
        return err;
    if (write) {
        err = __control_devkmsg(devkmsg_log_str);
        // Exactly one keyword and its newline, nothing more.
        if (err < 0 || size_t(err) + 1 != *lenp) {
            devkmsg_log = old;
            strscpy(devkmsg_log_str, old_str);
            return -EINVAL;
        }
    }
    return 0;
}

namespace {

// The per-file state of an open kmsg device.
struct kmsg_file_state {
    atomic64_t seq;
    ratelimit_state rs;
    mutex lock;
    print_buffers pbufs;
};

int devkmsg_emit(int facility, int level, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(facility, level, nullptr, fmt, args);
    va_end(args);
    return r;
}

ssize_t devkmsg_write(kiocb *iocb, iov_iter *from)
{
    auto *user = static_cast<kmsg_file_state *>(iocb->ki_filp->private_data);
    size_t len = iov_iter_count(from);
    ssize_t ret = ssize_t(len);
    if (len > PRINTKRB_RECORD_MAX)
        return -EINVAL;
    // Ignored by policy: accepted, not logged.
    if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
        return ret;
    if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON) && !___ratelimit(&user->rs, current->comm))
        return ret;

    char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    buf[len] = 0;
    if (copy_from_iter(buf, len, from) != len) {
        kfree(buf);
        return -EFAULT;
    }

    // "<N>" at the start gives the level (N & 7) and, when not 0, the facility (N >> 3).
    int level = default_msg_level;
    int facility = 1; // user
    char *line = buf;
    if (line[0] == '<') {
        char *endp = nullptr;
        unsigned long u = simple_strtoul(line + 1, &endp, 10);
        if (endp && endp[0] == '>') {
            level = int(u & 7);
            if ((u >> 3) & 0xff)
                facility = int((u >> 3) & 0xff);
            line = endp + 1;
        }
    }
    devkmsg_emit(facility, level, "%s", line);
    kfree(buf);
    return ret;
}

ssize_t devkmsg_read(struct file *file, char *buf, size_t count, loff_t *)
{
    auto *user = static_cast<kmsg_file_state *>(file->private_data);
    printk_line pmsg = {.pbufs = &user->pbufs, .out_len = 0, .seq = 0, .dropped = 0};
    int ret = mutex_lock_interruptible(&user->lock);
    if (ret)
        return ret;

    while (!printk_get_next_message(&pmsg, u64(atomic64_read(&user->seq)), true, false)) {
        if (file->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            goto out;
        }
        ret = wait_event_interruptible(log_wait, prb_read_valid(prb, u64(atomic64_read(&user->seq)), nullptr));
        if (ret)
            goto out;
    }

    if (pmsg.dropped) {
        // Records were lost under this reader: say so once, then go on with the oldest left.
        atomic64_set(&user->seq, s64(pmsg.seq));
        ret = -EPIPE;
        goto out;
    }
    atomic64_set(&user->seq, s64(pmsg.seq + 1));
    if (pmsg.out_len > count) {
        ret = -EINVAL;
        goto out;
    }
    if (copy_to_user(buf, user->pbufs.out_buf, pmsg.out_len)) {
        ret = -EFAULT;
        goto out;
    }
    ret = int(pmsg.out_len);
out:
    mutex_unlock(&user->lock);
    return ret;
}

loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence)
{
    auto *user = static_cast<kmsg_file_state *>(file->private_data);
    if (offset)
        return -ESPIPE;
    switch (whence) {
    case SEEK_SET:
        atomic64_set(&user->seq, s64(prb_first_valid_seq(prb)));
        return 0;
    case SEEK_DATA:
        // The first record after the last clear, as the syslog read-all shows it.
        atomic64_set(&user->seq, s64(latched_seq_read_nolock(&clear_seq)));
        return 0;
    case SEEK_END:
        atomic64_set(&user->seq, s64(prb_next_seq(prb)));
        return 0;
    default:
        return -EINVAL;
    }
}

unsigned int devkmsg_poll(struct file *file, poll_table_struct *wait)
{
    auto *user = static_cast<kmsg_file_state *>(file->private_data);
    poll_wait(file, &log_wait, wait);
    printk_info info;
    unsigned int ret = 0;
    u64 seq = u64(atomic64_read(&user->seq));
    if (prb_read_valid_info(prb, seq, &info, nullptr)) {
        ret = POLLIN | POLLRDNORM;
        if (info.seq != seq)
            ret |= POLLERR | POLLPRI;
    }
    return ret;
}

int devkmsg_open(inode *, struct file *file)
{
    if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
        return -EPERM;
    // Writers need no permission; readers the one of the syslog "read all".
    if ((file->f_flags & O_ACCMODE) != O_WRONLY) {
        int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
        if (err)
            return err;
    }
    auto *user = static_cast<kmsg_file_state *>(kvmalloc(sizeof(kmsg_file_state), GFP_KERNEL));
    if (!user)
        return -ENOMEM;
    ratelimit_state_init(&user->rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    ratelimit_set_flags(&user->rs, RATELIMIT_MSG_ON_RELEASE);
    mutex_init(&user->lock);
    atomic64_set(&user->seq, s64(prb_first_valid_seq(prb)));
    file->private_data = user;
    return 0;
}

int devkmsg_release(inode *, struct file *file)
{
    auto *user = static_cast<kmsg_file_state *>(file->private_data);
    int suppressed = atomic_read(&user->rs.suppressed);
    if (suppressed)
        pr_warn("%s: %d output lines suppressed due to ratelimiting\n", current->comm, suppressed);
    kvfree(user);
    return 0;
}

} // namespace

constinit const file_ops kmsg_fops = {
    .llseek = devkmsg_llseek,
    .read = devkmsg_read,
    .write_iter = devkmsg_write,
    .poll = devkmsg_poll,
    .open = devkmsg_open,
    .release = devkmsg_release,
};

} // namespace vorel
