// /proc/kmsg: the kernel log read through the syslog interface, destructively, from the one
// syslog reader position.  The permission is checked when the file is opened.
#include <vorel/errno.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/poll.h>
#include <vorel/proc_fs.h>
#include <vorel/syslog.h>

namespace vorel {

// Each file operation becomes a do_syslog action marked SYSLOG_FROM_PROC, with open and release as
// a pair around the reads.
extern wait_queue_head log_wait;

static int kmsg_open(inode *, struct file *) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }

static int kmsg_release(inode *, struct file *)
{
    do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
    return 0;
}

static ssize_t kmsg_read(struct file *file, char *buf, size_t count, loff_t *)
{
    // SYSLOG_ACTION_READ waits when the log has nothing unread, so a non-blocking reader is turned
    // away first.
    if ((file->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return -EAGAIN;
    // do_syslog takes an int length; without the cap a count of 0x80000000 would become negative.
    return do_syslog(SYSLOG_ACTION_READ, buf, count > 0x7fffffff ? 0x7fffffff : int(count), SYSLOG_FROM_PROC);
}

static unsigned int kmsg_poll(struct file *file, poll_table_struct *wait)
{
    // Registers on log_wait before testing for unread text, so a message that arrives in between
    // still wakes the poller.
    poll_wait(file, &log_wait, wait);
    if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return POLLIN | POLLRDNORM;
    return 0;
}

static constinit const proc_ops kmsg_proc_ops = {
    .flags = PROC_ENTRY_PERMANENT,
    .open = kmsg_open,
    .read = kmsg_read,
    .lseek = generic_file_llseek,
    .release = kmsg_release,
    .poll = kmsg_poll,
};

int proc_kmsg_init()
{
    proc_create("kmsg", 0400, nullptr, &kmsg_proc_ops);
    return 0;
}
fs_initcall(proc_kmsg_init);

} // namespace vorel
