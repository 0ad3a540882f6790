// The terminal core: driver and line registration (with their unwinding), the terminal
// record's life (creation at first open, the final teardown when the last file closes, the
// release work at the last reference), the file operations of every terminal node with the
// ioctl dispatcher (its own commands, then job control, the driver and the discipline), output
// flow control, console redirection, hangup and the secure attention key, kernel opens, and
// the boot-time class "tty" with the nodes /dev/tty (5, 0) and /dev/console (5, 1).
// `tty_mutex` guards the driver list, lookups, installs and final teardowns; a terminal's own
// lock (`legacy_mutex`) serialises its open, release and discipline changes.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cdev.h>
#include <vorel/blkdev.h>
#include <vorel/delay.h>
#include <vorel/fdtable.h>
#include <vorel/serial.h>
#include <vorel/task.h>
#include <vorel/console.h>
#include <vorel/ctype.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/kstrtox.h>
#include <vorel/module.h>
#include <vorel/panic.h>
#include <vorel/pid.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/timekeeping.h>
#include <vorel/proc_fs.h>
#include <vorel/tty.h>
#include <vorel/sysctl.h>
#include <vorel/tty_flip.h>
#include <vorel/tty_port.h>
#include <vorel/uio.h>
#include <vorel/vt.h>
#include <uapi/vorel/fcntl.h>

#include "tty_internal.h"

namespace vorel {

// The list holds no reference of its own. tty_register_driver links a driver and
// tty_unregister_driver unlinks it, so a lookup has to take a reference before it lets go of
// tty_mutex, as get_tty_driver does.
LIST_HEAD(tty_drivers);
// tty_mutex comes before a terminal's own lock: tty_init_dev locks the new terminal while holding
// it. A path that holds a terminal lock must drop it before taking tty_mutex, which is why
// tty_release unlocks before it calls tty_release_struct.
DEFINE_MUTEX(tty_mutex);

namespace {

constexpr u32 TTYAUX_MAJOR = 5;
constexpr u32 TTY_MAJOR = 4;
constexpr u32 TTY_DEVICE = MKDEV(TTYAUX_MAJOR, 0);
constexpr u32 CONSOLE_DEVICE = MKDEV(TTYAUX_MAJOR, 1);
// The longest wait, five seconds in ticks, for a line's discipline semaphore. tty_reopen and
// tty_init_dev pass it, so an open fails instead of hanging behind a discipline that is stuck.
constexpr long LDISC_LOCK_TIMEOUT = 5 * HZ;
constexpr unsigned TIOCSPGRP = 0x80047476;

// The console redirection target (TIOCCONS) and its lock.
DEFINE_SPINLOCK(redirect_lock);
// While set, this owns one file reference, taken by tioccons. Whoever sets it back to null under
// redirect_lock takes over that reference and must fput the file after the spinlock is released.
constinit struct file *redirect = nullptr;

// The hangup and SAK work of a terminal.
void do_tty_hangup(work_item *work);
void do_SAK_work(work_item *work);

// Null until tty_init has created the device, and still null if that creation failed.
// console_sysfs_notify tests it for that reason.
constinit device *consdev = nullptr;
constinit cdev tty_cdev = {};
constinit cdev console_cdev = {};

// Returns 1 for a missing terminal, after logging the node's number. The callers turn that into
// their own answer: -EIO for read and write, 0 for poll and release, -EINVAL for ioctl.
inline int tty_paranoia_check(tty_struct *tty, inode *inode, const char *routine)
{
    if (!tty) {
        printk(KERN_WARNING "(%d:%d): %s: NULL tty\n", MAJOR(inode->i_rdev), MINOR(inode->i_rdev), routine);
        return 1;
    }
    return 0;
}

// Inode time of every open file of the terminal, in 8-second steps.
void tty_update_time(tty_struct *tty, bool mtime)
{
    time64_t sec = ktime_get_real_seconds();
    spin_lock(&tty->files_lock);
    // files_lock keeps the list and the private records on it alive during the walk, since
    // tty_del_file unlinks a record under the same lock before freeing it.
    for (auto *priv : list_entries(&tty->tty_files, &tty_file_private::list)) {
        inode *ino = priv->file->f_inode;
        s64 *field = mtime ? &ino->i_mtime_sec : &ino->i_atime_sec;
        // The inode changes only when the time enters another block of eight seconds. With 1003
        // stored, 1007 differs only in the low three bits and is dropped, while 1008 is stored.
        // This hides the exact moment of each keystroke and spares inode updates.
        if ((sec ^ *field) & ~s64(7)) {
            *field = sec;
            if (mtime)
                ino->i_mtime_nsec = 0;
            else
                ino->i_atime_nsec = 0;
        }
    }
    spin_unlock(&tty->files_lock);
}

// -- The files of a terminal ---------------------------------------------------------------

void tty_del_file(struct file *file)
{
    auto *priv = static_cast<tty_file_private *>(file->private_data);
    tty_struct *tty = priv->tty;
    spin_lock(&tty->files_lock);
    // The unlink has to come before the free below: __tty_hangup and tty_update_time follow the
    // list to this record and would otherwise read freed memory.
    list_del(&priv->list);
    spin_unlock(&tty->files_lock);
    tty_free_file(file);
}

// Compares the open count with what can be found to explain it, and only warns on a difference. It
// returns 0 when they agree, else the number it found. The callers hold the terminal lock, so the
// count and the list cannot drift apart in between.
int check_tty_count(tty_struct *tty, const char *routine)
{
    int count = 0, kopen_count = 0;
    spin_lock(&tty->files_lock);
    for (auto *p : list_entries(&tty->tty_files, &tty_file_private::list)) {
        (void)p;
        count++;
    }
    spin_unlock(&tty->files_lock);
    // An open master counts as one user of its slave. A slave with one open file and a live master
    // therefore has count 2, and the list alone would explain just 1. tty_release takes that extra
    // one back when the master closes.
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
        tty->link->count)
        count++;
    // A kernel open has no file on the list, so the port's flag stands for it.
    if (tty_port_kopened(tty->port))
        kopen_count++;
    if (tty->count != (count + kopen_count)) {
        tty_warn(tty, "%s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", routine, tty->count, count, kopen_count);
        return count + kopen_count;
    }
    return 0;
}

// -- Hung-up files ---------------------------------------------------------------------------

ssize_t hung_up_tty_read(kiocb *, iov_iter *) { return 0; }
// Reads on a hung-up file report end of file, whereas writes fail, so a program that loops over
// input ends normally and one that produces output learns of the loss.
ssize_t hung_up_tty_write(kiocb *, iov_iter *) { return -EIO; }
// Readiness is reported without registering with a wait queue: nothing will happen on this file
// again, so a poller must return at once.
unsigned int hung_up_tty_poll(struct file *, poll_table_struct *) { return TTY_HUNG_UP_POLL; }
long hung_up_tty_ioctl(struct file *, unsigned int cmd, unsigned long) { return cmd == TIOCSPGRP ? -ENOTTY : -EIO; }
int hung_up_tty_fasync(int, struct file *, int) { return -ENOTTY; }

// -- Driver lookup ---------------------------------------------------------------------------

tty_driver *get_tty_driver(u32 device, int *index)
{
    for (auto *p : list_entries(&tty_drivers, &tty_driver::tty_drivers)) {
        u32 base = MKDEV(unsigned(p->major), unsigned(p->minor_start));
        // The range is half open. A driver with major 4, first minor 64 and 32 lines takes minors
        // 64 to 95, so minor 66 gives index 2 and minor 96 goes on to the next driver.
        if (device < base || device >= base + p->num)
            continue;
        *index = int(device - base);
        return tty_driver_kref_get(p);
    }
    return nullptr;
}

// The driver of a number, referenced; called with tty_mutex held.
tty_driver *tty_lookup_driver(u32 device, struct file *filp, int *index)
{
    tty_driver *driver = nullptr;
    // For the console, console_device both picks the driver and fills in the index. Without a file
    // no console is looked for, so a kernel open of this number ends in -ENODEV.
    if (device == CONSOLE_DEVICE) {
        // The first kernel console that has a terminal driver; a kernel open has none.
        tty_driver *console_driver = filp ? console_device(index) : nullptr;
        if (console_driver) {
            // The reference matches the one get_tty_driver takes on the ordinary path, so the
            // callers can put the driver in the same way whichever path found it.
            driver = tty_driver_kref_get(console_driver);
            if (driver && filp) {
                // /dev/console never blocks in open.
                filp->f_flags |= O_NONBLOCK;
            }
        }
        if (!driver)
            return ERR_PTR<tty_driver>(-ENODEV);
        return driver;
    }
    driver = get_tty_driver(device, index);
    if (!driver)
        return ERR_PTR<tty_driver>(-ENODEV);
    return driver;
}

// The open terminal of a line, referenced; NULL when none; called with tty_mutex held.
tty_struct *tty_driver_lookup_tty(tty_driver *driver, struct file *file, int idx)
{
    tty_struct *tty;
    // A driver with its own lookup gets the open file to work from. A kernel open has no file, so
    // such lines cannot be opened from the kernel and give -EIO.
    if (driver->ops->lookup) {
        if (!file)
            tty = ERR_PTR<tty_struct>(-EIO);
        else
            tty = driver->ops->lookup(driver, file, idx);
    } else {
        // Without a lookup method the driver's table answers, and an empty slot yields null, which
        // tells the caller to create the terminal.
        if (idx >= int(driver->num))
            return ERR_PTR<tty_struct>(-EINVAL);
        tty = driver->ttys[idx];
    }
    // A null terminal passes through tty_kref_get unchanged, so just the error pointers need to be
    // kept away from it.
    if (!IS_ERR(tty))
        tty_kref_get(tty);
    return tty;
}

// Puts the new terminal where a later lookup finds it. Whichever way is taken, a driver reference
// has to come with it, as in tty_standard_install, because release_one_tty puts one for each
// terminal.
int tty_driver_install_tty(tty_driver *driver, tty_struct *tty)
{
    return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

// Empties the slot, so that the next open of the line finds no terminal and creates a new one.
// Runs under tty_mutex, as the lookups do.
void tty_driver_remove_tty(tty_driver *driver, tty_struct *tty)
{
    if (driver->ops->remove)
        driver->ops->remove(driver, tty);
    else
        driver->ttys[tty->index] = nullptr;
}

// -- The terminal record's life --------------------------------------------------------------

void free_tty_struct(tty_struct *tty)
{
    // Frees the memory and the device reference found by alloc_tty_struct, but puts neither the
    // driver nor its module. tty_init_dev can therefore use it for a terminal whose install
    // failed.
    tty_ldisc_deinit(tty);
    put_device(tty->dev);
    kvfree(tty->write_buf);
    kfree(tty);
}

// Runs from the workqueue once the last reference is gone. The work item is the terminal's former
// hangup_work, which tty_kref_put has pointed here, so container_of leads back to the terminal.
void release_one_tty(work_item *work)
{
    tty_struct *tty = container_of(work, tty_struct, hangup_work);
    tty_driver *driver = tty->driver;
    // The owner is read early because putting the driver below may free the driver record, and the
    // module must still be put after that.
    module *owner = driver->owner;
    if (tty->ops->cleanup)
        tty->ops->cleanup(tty);
    tty_driver_kref_put(driver);
    module_put(owner);
    spin_lock(&tty->files_lock);
    list_del_init(&tty->tty_files);
    spin_unlock(&tty->files_lock);
    put_pid(tty->ctrl.pgrp);
    put_pid(tty->ctrl.session);
    free_tty_struct(tty);
}

// The final part of a teardown, under tty_mutex.
void release_tty(tty_struct *tty, int idx)
{
    // Drops the terminal from the driver's table and gives up the references held by being
    // installed, its own and that of the other side of a pair. The record itself may live on until
    // the last holder calls tty_kref_put.
    WARN_ON(tty->index != idx);
    WARN_ON(!mutex_is_locked(&tty_mutex));
    if (tty->ops->shutdown)
        tty->ops->shutdown(tty);
    // The settings are saved while the terminal is still whole, so that tty_init_termios can hand
    // them to the next open of the line.
    tty_save_termios(tty);
    tty_driver_remove_tty(tty->driver, tty);
    // Both ports forget the terminal before their buffer work is cancelled and before the
    // references go, so no port is left pointing to a freed record.
    if (tty->port)
        tty->port->itty = nullptr;
    if (tty->link && tty->link->port)
        tty->link->port->itty = nullptr;
    if (tty->port)
        tty_buffer_cancel_work(tty->port);
    if (tty->link && tty->link->port)
        tty_buffer_cancel_work(tty->link->port);
    // The link is put first, because putting the terminal itself may be the last use of the record
    // that holds the link pointer. Both puts accept null, which covers a terminal without a
    // partner.
    tty_kref_put(tty->link);
    tty_kref_put(tty);
}

// Adds one more open to an existing terminal. The caller holds the terminal lock and keeps it on
// return. On an error the count is untouched, so the caller has only to unlock.
int tty_reopen(tty_struct *tty)
{
    tty_driver *driver = tty->driver;
    // A master can be opened once, when it is created. A second open through its number is
    // refused.
    if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER)
        return -EIO;
    // A terminal being torn down: the open retries.
    if (!tty->count)
        return -EAGAIN;
    // TIOCEXCL sets this bit. It turns away later opens but leaves files that are already open
    // alone, and a caller with CAP_SYS_ADMIN gets past it.
    if (test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
        return -EBUSY;

    ld_semaphore *sem = &tty->ldisc_sem;
    // The semaphore is held for reading just long enough to look at the pointer. The usual case, a
    // discipline in place, then needs no exclusive lock.
    if (!ldsem_down_read(sem, LDISC_LOCK_TIMEOUT))
        return -EBUSY;
    tty_ldisc *ld = tty->ldisc;
    ldsem_up_read(sem);
    int retval = 0;
    if (!ld) {
        // A hangup killed the discipline: attach the one the settings name again.
        retval = tty_ldisc_lock(tty, LDISC_LOCK_TIMEOUT);
        if (retval)
            return retval;
        // Looked at again under the exclusive lock: the read lock was dropped in between, and
        // attaching a second discipline over a present one would lose the first.
        if (!tty->ldisc)
            retval = tty_ldisc_reinit(tty, tty->termios.c_line);
        tty_ldisc_unlock(tty);
    }
    if (retval == 0)
        tty->count++;
    return retval;
}

// The terminal's /dev/tty: the caller's controlling terminal, reopened and locked.
tty_struct *tty_open_current_tty(u32 device, struct file *filp)
{
    // Null means that the number is not /dev/tty and the caller should go through the drivers. An
    // error pointer ends the open, so the two must be kept apart.
    if (device != TTY_DEVICE)
        return nullptr;
    tty_struct *tty = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&current->sighand->siglock, flags);
    // The reference is taken under siglock, which guards the signal structure's terminal pointer.
    // Without it a session losing its terminal could free the record between the read and the lock
    // below.
    tty = tty_kref_get(current->signal->tty);
    spin_unlock_irqrestore(&current->sighand->siglock, flags);
    if (!tty)
        return ERR_PTR<tty_struct>(-ENXIO);
    // /dev/tty never blocks in open.
    filp->f_flags |= O_NONBLOCK;
    tty_lock(tty);
    // tty_lock holds a reference of its own until tty_unlock, so the one taken under siglock can
    // go now.
    tty_kref_put(tty);
    int retval = tty_reopen(tty);
    if (retval < 0) {
        tty_unlock(tty);
        tty = ERR_PTR<tty_struct>(retval);
    }
    return tty;
}

// Finds or creates the terminal of a device number. On success it comes back locked and with this
// open counted, by tty_reopen or by the install step. On failure it returns an error pointer and
// holds no lock.
tty_struct *tty_open_by_driver(u32 device, struct file *filp)
{
    int index = -1;
    mutex_lock(&tty_mutex);
    tty_driver *driver = tty_lookup_driver(device, filp, &index);
    if (IS_ERR(driver)) {
        mutex_unlock(&tty_mutex);
        return ERR_CAST<tty_struct>(driver);
    }
    tty_struct *tty = tty_driver_lookup_tty(driver, filp, index);
    if (IS_ERR(tty)) {
        mutex_unlock(&tty_mutex);
        goto out;
    }
    if (tty) {
        // The kernel has this line for itself. The flag is read under tty_mutex, under which
        // tty_kopen and tty_kclose change it.
        if (tty_port_kopened(tty->port)) {
            tty_kref_put(tty);
            mutex_unlock(&tty_mutex);
            tty = ERR_PTR<tty_struct>(-EBUSY);
            goto out;
        }
        // A slow terminal must not block lookups of the others.
        mutex_unlock(&tty_mutex);
        // The wait can be long if the line is draining or closing, so a signal may end it. It
        // becomes -ERESTARTSYS, which lets the system call start again after the handler.
        int retval = tty_lock_interruptible(tty);
        tty_kref_put(tty);
        if (retval) {
            if (retval == -EINTR)
                retval = -ERESTARTSYS;
            tty = ERR_PTR<tty_struct>(retval);
            goto out;
        }
        retval = tty_reopen(tty);
        if (retval < 0) {
            tty_unlock(tty);
            tty = ERR_PTR<tty_struct>(retval);
        }
    } else {
        // The creation stays under tty_mutex, so two first opens of one line cannot both find the
        // slot empty and create two terminals.
        tty = tty_init_dev(driver, index);
        mutex_unlock(&tty_mutex);
    }
out:
    // The lookup's reference is dropped on all paths. A terminal that was installed keeps the
    // driver alive through its own reference.
    tty_driver_kref_put(driver);
    return tty;
}

// Opens a terminal node in rounds: private record, locked terminal, the driver's open, then
// perhaps the controlling terminal. A round that ends in a passing state is undone completely
// before the next one starts.
int tty_open(inode *inode, struct file *filp)
{
    u32 device = inode->i_rdev;
    // The lookups for /dev/tty and /dev/console add O_NONBLOCK to the file. The caller's own flags
    // are kept here and put back once the driver's open has run, so that later reads and writes
    // block as requested.
    unsigned saved_flags = filp->f_flags;
    nonseekable_open(inode, filp);
    tty_struct *tty;
    int retval;

retry_open:
    // Allocated anew in each round, because both ways back to the label free the record, one
    // directly and one through tty_release.
    retval = tty_alloc_file(filp);
    if (retval)
        return -ENOMEM;

    tty = tty_open_current_tty(device, filp);
    if (!tty)
        tty = tty_open_by_driver(device, filp);
    if (IS_ERR(tty)) {
        tty_free_file(filp);
        retval = int(PTR_ERR(tty));
        // -EAGAIN comes from tty_reopen when the count has reached zero but the terminal is still
        // in its slot. Giving up the processor lets the teardown finish, and a later round then
        // creates a new terminal.
        if (retval != -EAGAIN || signal_pending(current))
            return retval;
        schedule();
        goto retry_open;
    }

    // From here on the file is on the terminal's list and counted, so a failure must go through
    // tty_release instead of simply freeing the record.
    tty_add_file(tty, filp);
    check_tty_count(tty, __func__);
    if (tty->ops->open)
        retval = tty->ops->open(tty, filp);
    else
        retval = -ENODEV;
    filp->f_flags = saved_flags;

    if (retval) {
        tty_unlock(tty); // tty_release takes the lock itself
        tty_release(inode, filp);
        if (retval != -ERESTARTSYS)
            return retval;
        // With no signal pending, -ERESTARTSYS from the driver means that the open should be tried
        // again here, not handed back to the caller.
        if (signal_pending(current))
            return retval;
        schedule();
        // A hangup meanwhile switched the file to the hung-up operations.
        if (tty_hung_up_p(filp))
            filp->f_op = &tty_fops;
        goto retry_open;
    }
    // The line is in use again. If the bit stayed set, __tty_hangup would take the terminal for
    // already hung up and return without doing anything.
    clear_bit(TTY_HUPPED, &tty->flags);
    // /dev/tty, (4, 0), /dev/console, O_NOCTTY and pseudo-terminal masters never give a
    // controlling terminal.
    bool noctty = (filp->f_flags & O_NOCTTY) || (device == MKDEV(TTY_MAJOR, 0)) || device == CONSOLE_DEVICE ||
                  device == TTY_DEVICE ||
                  (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);
    if (!noctty)
        tty_open_proc_set_tty(filp, tty);
    tty_unlock(tty);
    return 0;
}

// Read: the discipline's read into a 64-byte kernel buffer, round by round.
ssize_t iterate_tty_read(tty_ldisc *ld, tty_struct *tty, struct file *file, iov_iter *to)
{
    // The cookie belongs to the discipline: while it is not null, the read has more to deliver and
    // may hold locks. The loop must call again until it is null, even after an error in copying.
    void *cookie = nullptr;
    unsigned long offset = 0;
    ssize_t retval = 0;
    size_t copied, count = iov_iter_count(to);
    u8 kernel_buf[64];

    do {
        // A read of 200 bytes is served in rounds of at most 64, for instance 64, 64, 64 and 8.
        // The offset tells the discipline how much has already been delivered.
        size_t size = min(count, sizeof(kernel_buf));
        ssize_t n = ld->ops->read(tty, file, kernel_buf, size, &cookie, offset);
        if (!n)
            break;
        if (n < 0) {
            // A packet that did not fit discards what was copied of it.
            if (n == -EOVERFLOW)
                offset = 0;
            retval = n;
            break;
        }
        copied = copy_to_iter(kernel_buf, size_t(n), to);
        offset += copied;
        count -= copied;
        if (copied != size_t(n)) {
            // The discipline is asked again while it holds a cookie, so it can unlock.
            retval = -EFAULT;
            // A size of zero on the next call marks it as one for cleaning up: nothing more can be
            // delivered, but the discipline gets its chance to end the read.
            count = 0;
        }
    } while (cookie);

    // The stack buffer held what the user typed, which may include passwords, so it is wiped
    // before the stack is used again.
    memset(kernel_buf, 0, sizeof(kernel_buf));
    // Bytes already delivered win over a later error. With 64 bytes copied and then a failure, the
    // caller gets 64. The error is returned only when the offset is zero.
    return offset ? ssize_t(offset) : retval;
}

ssize_t tty_read(kiocb *iocb, iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    inode *ino = file->f_inode;
    tty_struct *tty = file_tty(file);
    if (tty_paranoia_check(tty, ino, "tty_read"))
        return -EIO;
    if (!tty || test_bit(TTY_IO_ERROR, &tty->flags))
        return -EIO;
    // The reference keeps the discipline from being replaced or closed during the read, and it is
    // held until the read has ended. Null means that a hangup took the discipline, which a reader
    // sees as end of file.
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return 0; // hung up
    ssize_t ret = -EIO;
    if (ld->ops->read)
        ret = iterate_tty_read(ld, tty, file, to);
    tty_ldisc_deref(ld);
    if (ret > 0)
        tty_update_time(tty, false);
    return ret;
}

// Write: whole user writes under the write lock, staged through write_buf in chunks.
ssize_t iterate_tty_write(tty_ldisc *ld, tty_struct *tty, struct file *file, iov_iter *from)
{
    size_t chunk, count = iov_iter_count(from);
    ssize_t ret, written = 0;

    // One writer at a time: the lock keeps the output of two processes from mixing between chunks,
    // and it also guards write_buf and write_cnt.
    ret = tty_write_lock(tty, file->f_flags & O_NONBLOCK);
    if (ret < 0)
        return ret;

    chunk = 2048;
    // Some lines must see a write in one piece as far as possible, so the chunk is larger for
    // them. A write of more than 65536 bytes is split there too.
    if (test_bit(TTY_NO_WRITE_SPLIT, &tty->flags))
        chunk = 65536;
    if (count < chunk)
        chunk = count;

    // The staging buffer only grows.
    if (size_t(tty->write_cnt) < chunk) {
        // A first write of 100 bytes allocates 1024. A later one of 5000 has chunk 2048, so the
        // buffer grows to 2048 and the data goes through in pieces of 2048, 2048 and 904 if the
        // discipline takes all it is offered.
        size_t buf_chunk = max(chunk, size_t(1024));
        auto *buf_chunk_p = static_cast<u8 *>(kvmalloc(buf_chunk, GFP_KERNEL | __GFP_RETRY_MAYFAIL));
        if (!buf_chunk_p) {
            ret = -ENOMEM;
            goto out;
        }
        // The old buffer goes only once the new one exists. If the allocation fails, the terminal
        // keeps a buffer that matches write_cnt.
        kvfree(tty->write_buf);
        tty->write_cnt = int(buf_chunk);
        tty->write_buf = buf_chunk_p;
    }

    for (;;) {
        size_t size = min(chunk, count);
        ret = -EFAULT;
        // A short copy ends the loop with -EFAULT, and nothing of this chunk reaches the
        // discipline. Chunks written before it still count in the result.
        if (copy_from_iter(tty->write_buf, size, from) != size)
            break;
        ret = ld->ops->write(tty, file, tty->write_buf, size);
        // Zero or an error ends the loop. Both reach the caller only if nothing was written
        // before, since a positive total replaces ret below.
        if (ret <= 0)
            break;
        // A discipline that claims more than it was offered has taken at most what it got.
        if (size_t(ret) > size) {
            written += ssize_t(size);
            break;
        }
        written += ret;
        // The iterator has already moved past the whole chunk. If 2048 bytes were copied and 2000
        // taken, it steps back 48, so that the next round copies the untaken bytes again.
        if (size_t(ret) < size)
            iov_iter_revert(from, size - size_t(ret));
        count -= size_t(ret);
        if (!count)
            break;
        ret = -ERESTARTSYS;
        // Checked between chunks, so a long write to a slow line can be interrupted. A partial
        // count is returned if there is one, otherwise -ERESTARTSYS.
        if (signal_pending(current))
            break;
        cond_resched();
    }
    if (written) {
        tty_update_time(tty, true);
        ret = written;
    }
out:
    tty_write_unlock(tty);
    return ret;
}

ssize_t file_tty_write(struct file *file, kiocb *, iov_iter *from)
{
    tty_struct *tty = file_tty(file);
    if (tty_paranoia_check(tty, file->f_inode, "tty_write"))
        return -EIO;
    // TTY_IO_ERROR blocks reads and writes alike, before the discipline is touched.
    if (!tty || !tty->ops->write || test_bit(TTY_IO_ERROR, &tty->flags))
        return -EIO;
    if (!tty->ops->write_room)
        tty_err(tty, "missing write_room method\n");
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    ssize_t ret = -EIO;
    if (ld->ops->write)
        ret = iterate_tty_write(ld, tty, file, from);
    tty_ldisc_deref(ld);
    return ret;
}

ssize_t tty_write(kiocb *iocb, iov_iter *from) { return file_tty_write(iocb->ki_filp, iocb, from); }

// The write of /dev/console. With a redirection in force the data goes to the other terminal's
// file, otherwise to the console's own terminal.
ssize_t redirected_tty_write(kiocb *iocb, iov_iter *iter)
{
    struct file *p = nullptr;
    spin_lock(&redirect_lock);
    // The extra reference lets the write run without the spinlock, which it must since it may
    // sleep. The file stays valid even if the redirection is ended meanwhile.
    if (redirect)
        p = get_file(redirect);
    spin_unlock(&redirect_lock);
    if (p) {
        ssize_t res = file_tty_write(p, iocb, iter);
        fput(p);
        return res;
    }
    return tty_write(iocb, iter);
}

unsigned int tty_poll(struct file *filp, poll_table_struct *wait)
{
    tty_struct *tty = file_tty(filp);
    if (tty_paranoia_check(tty, filp->f_inode, "tty_poll"))
        return 0;
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return TTY_HUNG_UP_POLL;
    unsigned int ret = 0;
    if (ld->ops->poll)
        ret = ld->ops->poll(tty, filp, wait);
    tty_ldisc_deref(ld);
    return ret;
}

int tty_fasync(int fd, struct file *filp, int on)
{
    tty_struct *tty = file_tty(filp);
    int retval = -ENOTTY;
    // __tty_hangup swaps the file's operations while it holds this lock, so the answer of
    // tty_hung_up_p stays true until the entry is made. Otherwise a hung-up file could be left
    // with a SIGIO entry.
    tty_lock(tty);
    if (!tty_hung_up_p(filp))
        retval = __tty_fasync(fd, filp, on);
    tty_unlock(tty);
    return retval;
}

void tty_show_fdinfo(seq_file *m, struct file *file)
{
    tty_struct *tty = file_tty(file);
    if (tty && tty->ops && tty->ops->show_fdinfo)
        tty->ops->show_fdinfo(tty, m);
}

// -- Driver registration -------------------------------------------------------------------

void destruct_tty_driver(tty_driver *driver)
{
    // Runs when the last driver reference goes. The flag is set at the very end of
    // tty_register_driver, so a driver that was never registered, or whose registration was
    // unwound, has just its tables freed.
    if (driver->flags & TTY_DRIVER_INSTALLED) {
        for (unsigned i = 0; i < driver->num; i++) {
            if (driver->termios) {
                kfree(driver->termios[i]);
                driver->termios[i] = nullptr;
            }
            // Drivers with TTY_DRIVER_DYNAMIC_DEV add and remove their lines themselves. For the
            // others tty_register_driver added them all, and they are taken away here.
            if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
                tty_unregister_device(driver, i);
        }
        // Such a driver has a single character device that spans all its lines, in slot 0.
        if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
            cdev_del(driver->cdevs[0]);
    }
    kfree(driver->cdevs);
    kfree(driver->ports);
    kfree(driver->termios);
    kfree(driver->ttys);
    kfree(driver);
}

int tty_cdev_add(tty_driver *driver, u32 dev, unsigned index, unsigned count)
{
    // Records are never reused: a deleted one may still be held by open files.
    driver->cdevs[index] = cdev_alloc();
    if (!driver->cdevs[index])
        return -ENOMEM;
    driver->cdevs[index]->ops = &tty_fops;
    driver->cdevs[index]->owner = driver->owner;
    int err = cdev_add(driver->cdevs[index], dev, count);
    if (err) {
        // The record was allocated but not added, so a put frees it. Clearing the slot keeps later
        // teardown from deleting it again.
        cdev_put(driver->cdevs[index]);
        driver->cdevs[index] = nullptr;
    }
    return err;
}

void tty_device_create_release(device *dev) { kfree(dev); }

void pty_line_name(tty_driver *driver, int index, char *p)
{
    static constexpr char ptychar[] = "pqrstuvwxyzabcde";
    int i = index + driver->name_base;
    snprintf(p, TTY_NAME_LEN, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name,
             ptychar[(i >> 4) & 0xf], i & 0xf);
}

// -- The console device's "active" attribute -------------------------------------------------

ssize_t active_show(device *, device_attribute *, char *buf)
{
    // Room for sixteen consoles. The collecting loop stops when the array is full, so further
    // consoles are left out of the attribute.
    console *cs[16];
    int i = 0;
    ssize_t count = 0;

    console_list_lock();
    for (console *c = console_list; c; c = c->next) {
        // A console is listed if it has a terminal device, can write and is enabled. The others
        // would name a line that shows no kernel messages.
        if (!c->device)
            continue;
        if (!(c->write || (c->flags & CON_NBCON)))
            continue;
        if (!(console_srcu_read_flags(c) & CON_ENABLED))
            continue;
        cs[i++] = c;
        if (i >= int(sizeof(cs) / sizeof(cs[0])))
            break;
    }
    // From the last collected to the first.
    console_lock();
    while (i--) {
        int index = cs[i]->index;
        tty_driver *drv = cs[i]->device(cs[i], &index);
        // "tty0" of the virtual consoles stays unresolved.
        if (drv && (cs[i]->index > 0 || drv->major != int(TTY_MAJOR)))
            count += tty_line_name(drv, index, buf + count);
        else
            count += sprintf(buf + count, "%s%d", cs[i]->name, cs[i]->index);
        // The index has already been lowered by the loop test, so it is zero just for the last
        // name printed. That one gets the newline and the others a space, as in "tty0 ttyS0".
        count += sprintf(buf + count, "%c", i ? ' ' : '\n');
    }
    console_unlock();
    console_list_unlock();
    return count;
}
DEVICE_ATTR_RO(active);

sysfs_attribute *cons_dev_attrs[] = {&dev_attr_active.attr, nullptr};
const attribute_group cons_dev_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                        .bin_size = nullptr, .attrs = cons_dev_attrs, .bin_attrs = nullptr};
const attribute_group *cons_dev_groups[] = {&cons_dev_group, nullptr};

// Supplies only the access mode: the null result leaves the node's name to the device core.
// /dev/tty is open to all users because it leads each caller to its own controlling terminal.
char *tty_devnode(const device *dev, umode_t *mode)
{
    if (!mode)
        return nullptr;
    if (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2))
        *mode = 0666;
    return nullptr;
}

} // namespace

// The file's SIGIO entry on the terminal; a new entry's owner is the foreground process group,
// else the calling process.
int __tty_fasync(int fd, struct file *filp, int on)
{
    tty_struct *tty = file_tty(filp);
    if (tty_paranoia_check(tty, filp->f_inode, "tty_fasync"))
        return 0;
    if (on) {
        // The owner record has to exist before __f_setown can fill it in, and this allocation may
        // sleep, so it is done ahead of the spinlock.
        int err = file_f_owner_allocate(filp);
        if (err)
            return err;
    }
    int retval = fasync_helper(fd, filp, on, &tty->fasync);
    // fasync_helper returns a positive number only when an entry was added or removed. An update
    // of an existing entry gives 0 and leaves its owner as it was.
    if (retval <= 0)
        return retval;
    if (on) {
        pid *p;
        pid_type type;
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl.lock, flags);
        if (tty->ctrl.pgrp) {
            p = tty->ctrl.pgrp;
            type = PIDKIND_PGID;
        } else {
            p = task_pid(current);
            type = PIDKIND_TGID;
        }
        // The reference is taken under the lock because a hangup puts the process group under it.
        // After the unlock the group could otherwise be freed before __f_setown has used it.
        get_pid(p);
        spin_unlock_irqrestore(&tty->ctrl.lock, flags);
        __f_setown(filp, p, type, 0);
        put_pid(p);
    }
    return 0;
}

// -- Utility calls ---------------------------------------------------------------------------

const char *tty_name(const tty_struct *tty)
{
    if (!tty)
        return "NULL tty";
    return tty->name;
}

const char *tty_driver_name(const tty_struct *tty)
{
    if (!tty || !tty->driver)
        return "";
    return tty->driver->name;
}

// The driver's first number plus the line's index: with major 4, first minor 64 and index 3 the
// result is major 4, minor 67. alloc_tty_struct uses it to find the line's device.
u32 tty_devnum(tty_struct *tty)
{
    return MKDEV(unsigned(tty->driver->major), unsigned(tty->driver->minor_start)) + u32(tty->index);
}

// A file counts as hung up when its operations table has been exchanged, so this needs no flag in
// the file. Without a terminal lock the answer can change at once.
bool tty_hung_up_p(struct file *filp) { return filp && filp->f_op == &hung_up_tty_fops; }

// Sends one byte, through the driver's put_char if it has one and otherwise as a write of length
// 1. The result is the number of bytes taken, so 0 means no room.
int tty_put_char(tty_struct *tty, u8 ch)
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, ch);
    return int(tty->ops->write(tty, &ch, 1));
}

// Tells the discipline, if it asked for it, and then the waiting writers that there is room again.
// __start_tty calls this under a spinlock with interrupts off, so it takes the discipline without
// waiting and leaves that step out when it cannot get it.
void tty_wakeup(tty_struct *tty)
{
    if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
        tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    tty_wake_poll_interruptible(&tty->write_wait, POLLOUT);
}

tty_struct *tty_kref_get(tty_struct *tty)
{
    if (tty)
        refcount_inc(&tty->kref);
    return tty;
}

void tty_kref_put(tty_struct *tty)
{
    // hangup_work can be reused because nobody is left to queue a hangup, and
    // tty_release_disc_and_work has waited for one already queued. Initialising an item still in
    // use would corrupt the queue.
    if (tty && refcount_dec_and_test(&tty->kref)) {
        // The release may sleep: it runs from the system workqueue.
        INIT_WORK(&tty->hangup_work, release_one_tty);
        schedule_work(&tty->hangup_work);
    }
}

void tty_lock(tty_struct *tty)
{
    // The lock lives inside the record, so its holder also holds a reference. The terminal cannot
    // be freed while locked, even if the caller gives up its own reference.
    tty_kref_get(tty);
    mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(tty_struct *tty)
{
    tty_kref_get(tty);
    int ret = mutex_lock_interruptible(&tty->legacy_mutex);
    if (ret) {
        // The lock was not obtained, so its reference goes back. Callers see either lock and
        // reference together or neither.
        tty_kref_put(tty);
        return -EINTR;
    }
    return 0;
}

void tty_unlock(tty_struct *tty)
{
    mutex_unlock(&tty->legacy_mutex);
    // Comes after the unlock, since this may be the last reference and the mutex is part of the
    // record.
    tty_kref_put(tty);
}

// Locks the other side of a pair. Null is accepted, so tty_release can call it for terminals
// without a partner. A terminal linked to itself is skipped, as it would be locked twice.
void tty_lock_slave(tty_struct *tty)
{
    if (tty && tty != tty->link)
        tty_lock(tty);
}

void tty_unlock_slave(tty_struct *tty)
{
    if (tty && tty != tty->link)
        tty_unlock(tty);
}

// Returns 0 with the lock held, otherwise an error without it. A non-blocking caller gets -EAGAIN
// at once, and a waiting one gets -ERESTARTSYS on a signal.
int tty_write_lock(tty_struct *tty, bool ndelay)
{
    if (!mutex_trylock(&tty->atomic_write_lock)) {
        if (ndelay)
            return -EAGAIN;
        if (mutex_lock_interruptible(&tty->atomic_write_lock))
            return -ERESTARTSYS;
    }
    return 0;
}

void tty_write_unlock(tty_struct *tty)
{
    mutex_unlock(&tty->atomic_write_lock);
    // Another writer, or a poller waiting for room, may have been held off by the lock alone, so
    // the release wakes them as if output space had become free.
    tty_wake_poll_interruptible(&tty->write_wait, POLLOUT);
}

void console_sysfs_notify()
{
    if (consdev)
        sysfs_notify(&consdev->kobj, nullptr, "active");
}

// Writes a line's name and returns its length, which active_show adds to its position. Index 3 of
// a driver named "ttyS" with name_base 0 gives "ttyS3", and an unnumbered driver gives its bare
// name.
ssize_t tty_line_name(tty_driver *driver, int index, char *p)
{
    if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
        return snprintf(p, TTY_NAME_LEN, "%s", driver->name);
    return snprintf(p, TTY_NAME_LEN, "%s%d", driver->name, index + driver->name_base);
}

// -- Termios of a line ---------------------------------------------------------------------

void tty_init_termios(tty_struct *tty)
{
    unsigned idx = unsigned(tty->index);
    if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
        tty->termios = tty->driver->init_termios;
    } else {
        // The settings saved at the line's last close, with the driver's discipline.
        ktermios *tp = tty->driver->termios[idx];
        if (tp) {
            tty->termios = *tp;
            // The saved settings may come from a session that used another discipline. Just this
            // field is taken from the driver, so speed and modes survive a close while the
            // discipline does not.
            tty->termios.c_line = tty->driver->init_termios.c_line;
        } else {
            tty->termios = tty->driver->init_termios;
        }
    }
    // The numeric speeds are worked out again from the settings copied above, so the fields agree
    // with the flags whichever source was used.
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

// Keeps the settings for the line's next open. The slot is allocated at the first close and reused
// after that. If the allocation fails, nothing is saved and the next open starts from the driver's
// initial settings.
void tty_save_termios(tty_struct *tty)
{
    if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
        return;
    unsigned idx = unsigned(tty->index);
    ktermios *tp = tty->driver->termios[idx];
    if (!tp) {
        tp = static_cast<ktermios *>(kmalloc(sizeof(*tp), GFP_KERNEL));
        if (!tp)
            return;
        tty->driver->termios[idx] = tp;
    }
    *tp = tty->termios;
}

int tty_standard_install(tty_driver *driver, tty_struct *tty)
{
    tty_init_termios(tty);
    tty_driver_kref_get(driver);
    // The first open is counted here, which is why tty_open_by_driver calls tty_reopen only for
    // terminals that already existed.
    tty->count++;
    driver->ttys[tty->index] = tty;
    return 0;
}

// -- The file side ---------------------------------------------------------------------------

int tty_alloc_file(struct file *file)
{
    // Allocated before any terminal is looked up, so a lack of memory shows while there is still
    // nothing to undo. Zeroing leaves the hangup marks of the record false.
    auto *priv = static_cast<tty_file_private *>(kzalloc(sizeof(tty_file_private), GFP_KERNEL));
    if (!priv)
        return -ENOMEM;
    file->private_data = priv;
    return 0;
}

void tty_add_file(tty_struct *tty, struct file *file)
{
    auto *priv = static_cast<tty_file_private *>(file->private_data);
    // Both pointers are set before the record goes on the list, because walkers use priv->file as
    // soon as they can see it.
    priv->tty = tty;
    priv->file = file;
    spin_lock(&tty->files_lock);
    list_add(&priv->list, &tty->tty_files);
    spin_unlock(&tty->files_lock);
}

void tty_free_file(struct file *file)
{
    kfree(file->private_data);
    file->private_data = nullptr;
}

// Builds a terminal that is not yet reachable, with one reference held by its creator. It takes no
// reference on the driver or the module, and returns null when memory or the first discipline
// cannot be had.
tty_struct *alloc_tty_struct(tty_driver *driver, int idx)
{
    auto *tty = static_cast<tty_struct *>(kzalloc(sizeof(tty_struct), GFP_KERNEL_ACCOUNT));
    if (!tty)
        return nullptr;
    refcount_set(&tty->kref, 1);
    if (tty_ldisc_init(tty)) {
        kfree(tty);
        return nullptr;
    }
    tty->ctrl.session = nullptr;
    tty->ctrl.pgrp = nullptr;
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    init_rwsem(&tty->termios_rwsem);
    mutex_init(&tty->winsize_mutex);
    __init_ldsem(&tty->ldisc_sem);
    init_waitqueue_head(&tty->write_wait);
    init_waitqueue_head(&tty->read_wait);
    // The last reference reuses hangup_work for the release.
    INIT_WORK(&tty->hangup_work, do_tty_hangup);
    mutex_init(&tty->atomic_write_lock);
    spin_lock_init(&tty->ctrl.lock);
    spin_lock_init(&tty->flow.lock);
    spin_lock_init(&tty->files_lock);
    INIT_LIST_HEAD(&tty->tty_files);
    INIT_WORK(&tty->SAK_work, do_SAK_work);
    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    tty_line_name(driver, idx, tty->name);
    u32 devt = tty_devnum(tty);
    // A found device comes with a reference, which free_tty_struct puts. The result is null for a
    // line that has no device registered.
    tty->dev = class_find_device(&tty_class, nullptr, &devt, device_match_devt);
    return tty;
}

// Creates the terminal of an empty slot. Called under tty_mutex with a referenced driver. The new
// terminal is returned locked, so nobody else can use it before the driver's open has run.
tty_struct *tty_init_dev(tty_driver *driver, int idx)
{
    // Pins the module that owns the driver for as long as the terminal lives. release_one_tty puts
    // it, or the error path below when no terminal came about.
    if (!try_module_get(driver->owner))
        return ERR_PTR<tty_struct>(-ENODEV);

    tty_struct *tty = alloc_tty_struct(driver, idx);
    int retval;
    if (!tty) {
        retval = -ENOMEM;
        goto err_module_put;
    }

    tty_lock(tty);
    retval = tty_driver_install_tty(driver, tty);
    if (retval < 0)
        goto err_free_tty;

    // The install method may have set a port already. If not, the driver's table is asked, and a
    // line without any port is refused, since later code uses the port without testing it.
    if (!tty->port)
        tty->port = driver->ports ? driver->ports[idx] : nullptr;
    if (!tty->port) {
        printk_ratelimited(KERN_WARNING "%s: %s driver does not set tty->port. This would crash the kernel. "
                                        "Fix the driver!\n",
                           __func__, tty->driver->name);
        retval = -EINVAL;
        goto err_release_lock;
    }

    retval = tty_ldisc_lock(tty, LDISC_LOCK_TIMEOUT);
    if (retval)
        goto err_release_lock;
    // Ports get their terminal only while the discipline is locked, so input that arrives early
    // cannot reach a discipline that is half set up.
    tty->port->itty = tty;

    // The discipline(s) of the line (and of the other side of a pair).
    retval = tty_ldisc_setup(tty, tty->link);
    if (retval)
        goto err_release_tty;
    tty_ldisc_unlock(tty);
    // Returned locked.
    return tty;

err_free_tty:
    // The install failed, so the terminal is in no table and has taken no driver reference. It is
    // freed directly: a tty_kref_put down to zero would run release_one_tty, which puts a driver
    // reference.
    tty_unlock(tty);
    free_tty_struct(tty);
err_module_put:
    module_put(driver->owner);
    return ERR_PTR<tty_struct>(retval);

err_release_tty:
    tty_ldisc_unlock(tty);
    printk_ratelimited(KERN_INFO "%s %s: ldisc open failed (%d), clearing slot %d\n", tty_driver_name(tty),
                       tty_name(tty), retval, idx);
err_release_lock:
    // From here on the terminal is installed, so release_tty takes it apart and release_one_tty
    // later puts the driver and the module. The unlock comes first because it uses the record.
    tty_unlock(tty);
    release_tty(tty, idx);
    return ERR_PTR<tty_struct>(retval);
}

namespace {

// The first step of a teardown: the pair's disciplines released, pending hangup and SAK work
// of both sides waited for.
void tty_release_disc_and_work(tty_struct *tty)
{
    // The disciplines go before the waiting, and the waiting before release_tty. No terminal lock
    // may be held here: a queued hangup takes that lock, and flush_work would wait for it forever.
    tty_ldisc_release(tty);
    flush_work(&tty->SAK_work);
    flush_work(&tty->hangup_work);
    if (tty->link) {
        flush_work(&tty->link->SAK_work);
        flush_work(&tty->link->hangup_work);
    }
}

} // namespace

// Tears down a terminal whose count has reached zero. Until release_tty has emptied the slot an
// open can still find the terminal, and tty_reopen then answers -EAGAIN, so that tty_open tries
// again.
void tty_release_struct(tty_struct *tty, int idx)
{
    tty_release_disc_and_work(tty);
    mutex_lock(&tty_mutex);
    release_tty(tty, idx);
    mutex_unlock(&tty_mutex);
}

// Closes one file, also one that was hung up, because the hung-up table keeps this method. The
// last close of a terminal, or of both sides of a pair, goes on to the teardown.
int tty_release(inode *inode, struct file *filp)
{
    tty_struct *tty = file_tty(filp);
    tty_struct *o_tty = nullptr;
    int do_sleep, final;
    int idx;
    long timeout = 0;
    int once = 1;

    if (tty_paranoia_check(tty, inode, __func__))
        return 0;

    tty_lock(tty);
    check_tty_count(tty, __func__);
    // Removes the file's SIGIO entry before the file goes away, so that no signal is sent through
    // a freed file.
    __tty_fasync(-1, filp, 0);

    idx = tty->index;
    // Set for a master only. A slave's close leaves this null, and the master is not touched.
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        o_tty = tty->link;

    // Inconsistent tables: nothing is released.
    if (idx < 0 || idx >= int(tty->driver->num)) {
        tty_unlock(tty);
        return 0;
    }
    // Drivers with TTY_DRIVER_DEVPTS_MEM have no ttys table, as __tty_alloc_driver leaves it out,
    // so there is nothing to compare with.
    if (!(tty->driver->flags & TTY_DRIVER_DEVPTS_MEM)) {
        if (tty != tty->driver->ttys[idx]) {
            tty_unlock(tty);
            return 0;
        }
        if (tty->driver->other) {
            if (o_tty != tty->driver->other->ttys[idx] || o_tty->link != tty) {
                tty_unlock(tty);
                return 0;
            }
        }
    }

    auto *priv = static_cast<tty_file_private *>(filp->private_data);
    // The driver has already been told of this close if __tty_hangup marked the file while
    // /dev/console was open. A second call would count it twice.
    if (tty->ops->close && !(priv && priv->driver_closed))
        tty->ops->close(tty, filp);
    // The master is locked first and its slave second. Any other code that needs both must keep to
    // that order or risk a deadlock.
    tty_lock_slave(o_tty);

    // Sleepers of the last file are woken until they are gone.
    while (true) {
        do_sleep = 0;
        // A count of 1 means that this close is the last, so sleepers left on the queues have to
        // leave before the record can go. With more files open they are ordinary readers and
        // writers and are left alone.
        if (tty->count <= 1) {
            if (waitqueue_active(&tty->read_wait)) {
                tty_wake_poll(&tty->read_wait, POLLIN);
                do_sleep++;
            }
            if (waitqueue_active(&tty->write_wait)) {
                tty_wake_poll(&tty->write_wait, POLLOUT);
                do_sleep++;
            }
        }
        if (o_tty && o_tty->count <= 1) {
            if (waitqueue_active(&o_tty->read_wait)) {
                tty_wake_poll(&o_tty->read_wait, POLLIN);
                do_sleep++;
            }
            if (waitqueue_active(&o_tty->write_wait)) {
                tty_wake_poll(&o_tty->write_wait, POLLOUT);
                do_sleep++;
            }
        }
        if (!do_sleep)
            break;
        if (once) {
            once = 0;
            tty_warn(tty, "read/write wait queue active!\n");
        }
        // The pause grows as 0, 1, 3, 7, 15 ticks and so on, up to 120 seconds. After that it has
        // no limit, so a stuck sleeper does not keep this loop busy.
        schedule_timeout_killable(timeout);
        if (timeout < long(120 * HZ))
            timeout = 2 * timeout + 1;
        else
            timeout = MAX_SCHEDULE_TIMEOUT;
    }

    if (o_tty) {
        // Takes back the count that the open master held on its slave, the one check_tty_count
        // adds for a slave.
        if (--o_tty->count < 0) {
            tty_warn(o_tty, "bad slave count (%d)\n", o_tty->count);
            o_tty->count = 0;
        }
    }
    if (--tty->count < 0) {
        tty_warn(tty, "bad tty->count (%d)\n", tty->count);
        tty->count = 0;
    }

    tty_del_file(filp);

    // The last close frees the terminal of its session(s).
    if (!tty->count) {
        read_lock(&tasklist_lock);
        // Processes of the session must not keep pointing to a terminal that is about to be freed.
        // tasklist_lock keeps the session's task list stable meanwhile.
        session_clear_tty(tty->ctrl.session);
        if (o_tty)
            session_clear_tty(o_tty->ctrl.session);
        read_unlock(&tasklist_lock);
    }
    // If a master closes while its slave has one file open, the slave's count drops from 2 to 1
    // and this is false. When the slave closes later, its count reaches 0 and that close releases
    // both sides.
    final = !tty->count && !(o_tty && o_tty->count);

    tty_unlock_slave(o_tty);
    tty_unlock(tty);

    // The decision was made under the locks, so just one closer can find it true. The zero count
    // then keeps others from opening the terminal again.
    if (!final)
        return 0;
    tty_release_struct(tty, idx);
    return 0;
}

// -- Kernel opens ----------------------------------------------------------------------------

namespace {

// Opens a line without a file. A shared open returns the existing terminal with a reference, or
// null if the line is not open. An exclusive open creates the terminal and returns it locked, and
// the caller has to unlock it.
tty_struct *tty_kopen(u32 device, bool shared)
{
    int index = -1;
    mutex_lock(&tty_mutex);
    tty_driver *driver = tty_lookup_driver(device, nullptr, &index);
    if (IS_ERR(driver)) {
        mutex_unlock(&tty_mutex);
        return ERR_CAST<tty_struct>(driver);
    }
    tty_struct *tty = tty_driver_lookup_tty(driver, nullptr, index);
    if (IS_ERR(tty) || shared)
        goto out;
    if (tty) {
        // An exclusive kernel open needs a line nobody has open.
        tty_kref_put(tty);
        tty = ERR_PTR<tty_struct>(-EBUSY);
    } else {
        tty = tty_init_dev(driver, index);
        if (IS_ERR(tty))
            goto out;
        // Set under tty_mutex before anyone can look the line up, so user opens get -EBUSY until
        // tty_kclose clears it.
        tty_port_set_kopened(tty->port, true);
    }
out:
    mutex_unlock(&tty_mutex);
    tty_driver_kref_put(driver);
    return tty;
}

} // namespace

tty_struct *tty_kopen_exclusive(u32 device) { return tty_kopen(device, false); }
tty_struct *tty_kopen_shared(u32 device) { return tty_kopen(device, true); }

// Ends an exclusive kernel open. The caller must not hold the terminal lock, because waiting for a
// queued hangup would then never end.
void tty_kclose(tty_struct *tty)
{
    tty_release_disc_and_work(tty);
    mutex_lock(&tty_mutex);
    // The flag is cleared and the slot emptied under one hold of tty_mutex, so an open sees the
    // line either as taken by the kernel or as free.
    tty_port_set_kopened(tty->port, false);
    release_tty(tty, tty->index);
    mutex_unlock(&tty_mutex);
}

// -- Driver and line registration -----------------------------------------------------------

tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, unsigned long flags)
{
    // An unnumbered driver uses its bare name for its line, so a second line would get the same
    // name.
    if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1))
        return ERR_PTR<tty_driver>(-EINVAL);
    auto *driver = static_cast<tty_driver *>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
    if (!driver)
        return ERR_PTR<tty_driver>(-ENOMEM);
    refcount_set(&driver->kref, 1);
    driver->num = lines;
    driver->owner = owner;
    driver->flags = flags;
    INIT_LIST_HEAD(&driver->tty_drivers);

    // Without these tables a driver has to bring its own lookup, install and remove methods, since
    // the default ones index ttys.
    if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
        driver->ttys = static_cast<tty_struct **>(kzalloc(lines * sizeof(*driver->ttys), GFP_KERNEL));
        driver->termios = static_cast<ktermios **>(kzalloc(lines * sizeof(*driver->termios), GFP_KERNEL));
        if (!driver->ttys || !driver->termios)
            goto err_free_all;
    }
    {
        // The inner block ends this variable's scope before the label. C++ does not allow the
        // earlier goto to jump into the scope of an initialised variable.
        unsigned cdevs = lines;
        if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
            driver->ports = static_cast<tty_port **>(kzalloc(lines * sizeof(*driver->ports), GFP_KERNEL));
            if (!driver->ports)
                goto err_free_all;
        } else {
            // One character device covers the whole range of a TTY_DRIVER_DYNAMIC_ALLOC driver.
            // Others get one for each line, added when the line is registered.
            cdevs = 1;
        }
        driver->cdevs = static_cast<cdev **>(kzalloc(cdevs * sizeof(*driver->cdevs), GFP_KERNEL));
        if (!driver->cdevs)
            goto err_free_all;
    }
    return driver;

err_free_all:
    // The record was zeroed, so tables that were not allocated are null, and kfree ignores them.
    kfree(driver->ports);
    kfree(driver->ttys);
    kfree(driver->termios);
    kfree(driver->cdevs);
    kfree(driver);
    return ERR_PTR<tty_driver>(-ENOMEM);
}

void tty_driver_kref_put(tty_driver *driver)
{
    if (refcount_dec_and_test(&driver->kref))
        destruct_tty_driver(driver);
}

// Makes a driver usable in steps: its numbers, its work queue, the shared character device, the
// driver list, then the lines. A failing step undoes the earlier ones in reverse order through the
// labels at the end.
int tty_register_driver(tty_driver *driver)
{
    int error;
    u32 dev;
    unsigned i = 0;
    device *d;

    if (!driver->major) {
        error = alloc_chrdev_region(&dev, unsigned(driver->minor_start), driver->num, driver->name);
        if (!error) {
            // With no major given the kernel picks one, and the choice is stored in the driver,
            // because lookups and line registration compute numbers from these fields.
            driver->major = int(MAJOR(dev));
            driver->minor_start = int(MINOR(dev));
        }
    } else {
        dev = MKDEV(unsigned(driver->major), unsigned(driver->minor_start));
        error = register_chrdev_region(dev, driver->num, driver->name);
    }
    if (error < 0)
        goto err;

    if (!(driver->flags & TTY_DRIVER_CUSTOM_WORKQUEUE) && driver->driver_name) {
        driver->flip_wq = alloc_workqueue("%s-%s", WQ_UNBOUND | WQ_SYSFS, 0, driver->name, driver->driver_name);
        if (!driver->flip_wq) {
            error = -ENOMEM;
            goto err_unreg_char;
        }
        for (unsigned n = 0; driver->ports && n < driver->num; n++) {
            tty_port *port = driver->ports[n];
            // A port that was given its own queue keeps it. The rest share the driver's, which
            // exists until tty_unregister_driver destroys it.
            if (port && !port->buf.flip_wq)
                tty_port_link_wq(port, driver->flip_wq);
        }
    }

    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
        error = tty_cdev_add(driver, dev, 0, driver->num);
        if (error)
            goto err_destroy_wq;
    }

    mutex_lock(&tty_mutex);
    // The driver can be found from here on, even while its lines are still being added, so what an
    // open needs from it must be ready by now.
    list_add(&driver->tty_drivers, &tty_drivers);
    mutex_unlock(&tty_mutex);

    if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
        for (i = 0; i < driver->num; i++) {
            d = tty_register_device(driver, i, nullptr);
            if (IS_ERR(d)) {
                error = int(PTR_ERR(d));
                goto err_unreg_devs;
            }
        }
    }
    proc_tty_register_driver(driver);
    // Set last, because it tells destruct_tty_driver that the lines are there to be removed. On
    // the error path they have already been removed below.
    driver->flags |= TTY_DRIVER_INSTALLED;
    return 0;

err_unreg_devs:
    while (i--)
        tty_unregister_device(driver, i);
    mutex_lock(&tty_mutex);
    list_del(&driver->tty_drivers);
    mutex_unlock(&tty_mutex);
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
        cdev_del(driver->cdevs[0]);
        driver->cdevs[0] = nullptr;
    }
err_destroy_wq:
    if (driver->flip_wq) {
        destroy_workqueue(driver->flip_wq);
        driver->flip_wq = nullptr;
    }
err_unreg_char:
    unregister_chrdev_region(dev, driver->num);
err:
    return error;
}

// Stops new opens by taking the driver off the list. The record, the lines and the tables stay
// until the last driver reference is put, so terminals still open keep a valid driver.
void tty_unregister_driver(tty_driver *driver)
{
    unregister_chrdev_region(MKDEV(unsigned(driver->major), unsigned(driver->minor_start)), driver->num);
    mutex_lock(&tty_mutex);
    list_del(&driver->tty_drivers);
    mutex_unlock(&tty_mutex);
    proc_tty_unregister_driver(driver);
    if (driver->flip_wq) {
        destroy_workqueue(driver->flip_wq);
        driver->flip_wq = nullptr;
    }
}

device *tty_register_device(tty_driver *driver, unsigned index, device *parent)
{
    return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}

// Registers one line: the device first, then its character device unless the driver has a shared
// one, and last the event to user space. Returns the device or an error pointer, with nothing left
// behind on failure.
device *tty_register_device_attr(tty_driver *driver, unsigned index, device *parent, void *drvdata,
                                 const attribute_group **attr_grp)
{
    char name[TTY_NAME_LEN];
    u32 devt = MKDEV(unsigned(driver->major), unsigned(driver->minor_start)) + index;
    int retval;

    if (index >= driver->num) {
        printk(KERN_ERR "%s: Attempt to register invalid tty line number (%d)\n", driver->name, int(index));
        return ERR_PTR<device>(-EINVAL);
    }
    if (driver->type == TTY_DRIVER_TYPE_PTY)
        pty_line_name(driver, int(index), name);
    else
        tty_line_name(driver, int(index), name);

    auto *dev = static_cast<device *>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev)
        return ERR_PTR<device>(-ENOMEM);
    dev->devt = devt;
    dev->class_ = &tty_class;
    dev->parent = parent;
    dev->release = tty_device_create_release;
    dev_set_name(dev, "%s", name);
    dev->groups = attr_grp;
    dev_set_drvdata(dev, drvdata);
    // User space must not hear of the device yet: a program that reacted at once would find no
    // character device behind the number. The event is sent by hand when the line can be opened.
    dev_set_uevent_suppress(dev, true);

    retval = device_register(dev);
    if (retval)
        goto err_put;

    if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        // A reused minor starts from the driver's settings again.
        if (driver->termios) {
            kfree(driver->termios[index]);
            driver->termios[index] = nullptr;
        }
        // The line's slot in cdevs matches its index, with one number each, so that
        // tty_unregister_device can delete it alone.
        retval = tty_cdev_add(driver, devt, index, 1);
        if (retval)
            goto err_del;
    }
    dev_set_uevent_suppress(dev, false);
    kobject_uevent(&dev->kobj, KOBJ_ADD);
    return dev;

err_del:
    device_del(dev);
err_put:
    // After device_register has been called, even without success, the device must be put and not
    // freed directly. The last put ends in tty_device_create_release.
    put_device(dev);
    return ERR_PTR<device>(retval);
}

void tty_unregister_device(tty_driver *driver, unsigned index)
{
    device_destroy(&tty_class, MKDEV(unsigned(driver->major), unsigned(driver->minor_start)) + index);
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        cdev_del(driver->cdevs[index]);
        driver->cdevs[index] = nullptr;
    }
}

// Splits a name at its first digit and looks for a driver with that prefix. "ttyS3" becomes "ttyS"
// and 3. A name without digits gives -EINVAL, and text after the number makes kstrtoint fail.
int tty_dev_name_to_number(const char *name, u32 *number)
{
    const char *str = name;
    while (*str && !isdigit(*str))
        str++;
    if (!*str)
        return -EINVAL;
    size_t prefix_length = size_t(str - name);
    int index;
    int ret = kstrtoint(str, 10, &index);
    if (ret)
        return ret;

    mutex_lock(&tty_mutex);
    for (auto *p : list_entries(&tty_drivers, &tty_driver::tty_drivers)) {
        // The lengths are compared too, so "ttyS3" cannot match a driver called "tty", whose name
        // is just the beginning of the prefix.
        if (prefix_length == strlen(p->name) && strncmp(name, p->name, prefix_length) == 0) {
            if (index < int(p->num)) {
                *number = MKDEV(unsigned(p->major), unsigned(p->minor_start + index));
                mutex_unlock(&tty_mutex);
                return 0;
            }
        }
    }
    mutex_unlock(&tty_mutex);
    return -ENODEV;
}

void tty_default_fops(file_ops *fops) { *fops = tty_fops; }

// -- File-operations tables and start-up -----------------------------------------------------

namespace {

// The terminal files' table; /dev/console's differs in its write (redirection) and has no
// fdinfo.
constexpr file_ops terminal_fops(bool console)
{
    // Functions such as tioccons, __tty_hangup and this_tty recognise terminal files by the read
    // and write pointers set here. Changing the write method of one table without them would break
    // redirection and hangup.
    file_ops f{};
    f.read_iter = tty_read;
    f.write_iter = console ? redirected_tty_write : tty_write;
    f.poll = tty_poll;
    f.ioctl = tty_ioctl;
    f.open = tty_open;
    f.release = tty_release;
    f.fasync = tty_fasync;
    f.show_fdinfo = console ? nullptr : tty_show_fdinfo;
    return f;
}

} // namespace

constinit const file_ops tty_fops = terminal_fops(false);
constinit const file_ops console_fops = terminal_fops(true);

// __tty_hangup gives this table to the open files of a terminal. The release method stays
// tty_release, so that closing a hung-up file still lowers the count and can start the teardown.
const file_ops hung_up_tty_fops = {
    .owner = nullptr,
    .fop_flags = 0,
    .llseek = nullptr,
    .read = nullptr,
    .write = nullptr,
    .read_iter = hung_up_tty_read,
    .write_iter = hung_up_tty_write,
    .iopoll = nullptr,
    .iterate = nullptr,
    .poll = hung_up_tty_poll,
    .ioctl = hung_up_tty_ioctl,
    .compat_ioctl = hung_up_tty_ioctl,
    .mmap = nullptr,
    .open = nullptr,
    .flush = nullptr,
    .release = tty_release,
    .fsync = nullptr,
    .fasync = hung_up_tty_fasync,
};

const device_class tty_class = {
    .name = "tty",
    .class_groups = nullptr,
    .dev_groups = nullptr,
    .dev_uevent = nullptr,
    .devnode = tty_devnode,
};

int tty_class_init()
{
    return class_register(&tty_class);
}
// The class has to be there early, before drivers register lines, since tty_register_device_attr
// puts each device into it.
postcore_initcall(tty_class_init);

// dev.tty: whether TIOCSTI works without CAP_SYS_ADMIN, and whether any user may have a
// discipline module requested.
static const ctl_table tty_table[] = {
    {.procname = "legacy_tiocsti", .data = &tty_legacy_tiocsti, .maxlen = sizeof(bool), .mode = 0644,
     .proc_handler = proc_dobool, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "ldisc_autoload", .data = &tty_ldisc_autoload, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
};

// Creates the two nodes that no driver's range serves. A system without them could not run its
// first programs properly, so a failure to register them stops the boot.
int tty_init()
{
    register_sysctl_init("dev/tty", tty_table);
    cdev_init(&tty_cdev, &tty_fops);
    if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) || register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    device_create(&tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");

    cdev_init(&console_cdev, &console_fops);
    if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    device *d = device_create_with_groups(&tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, cons_dev_groups,
                                          "console");
    // A failed creation of the device is tolerated: /dev/console works through its character
    // device, and just the "active" attribute and its notifications are absent.
    consdev = IS_ERR(d) ? nullptr : d;
    vty_init(&console_fops);
    return 0;
}

// -- Output flow ------------------------------------------------------------------------------

void __stop_tty(tty_struct *tty)
{
    // The driver hears of a stop once, however often it is asked for. The caller holds flow.lock,
    // which makes the test and the change one step and means that the driver's stop must not
    // sleep.
    if (tty->flow.stopped)
        return;
    tty->flow.stopped = true;
    if (tty->ops->stop)
        tty->ops->stop(tty);
}

void stop_tty(tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->flow.lock, flags);
    __stop_tty(tty);
    spin_unlock_irqrestore(&tty->flow.lock, flags);
}

// Output stopped by TCXONC restarts only by TCXONC.
void __start_tty(tty_struct *tty)
{
    // Two conditions keep the output stopped: it is already running, or tco_stopped is set. So a
    // start character typed by the user cannot undo a program's own stop.
    if (!tty->flow.stopped || tty->flow.tco_stopped)
        return;
    tty->flow.stopped = false;
    if (tty->ops->start)
        tty->ops->start(tty);
    // Writers may have gone to sleep while output was stopped, so they are told to try again.
    tty_wakeup(tty);
}

void start_tty(tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->flow.lock, flags);
    __start_tty(tty);
    spin_unlock_irqrestore(&tty->flow.lock, flags);
}

// Sends a flow-control character ahead of ordinary output. A driver with a method for it does the
// whole job. Otherwise the byte goes through the normal write, under the write lock so that it
// does not land inside another write.
int tty_send_xchar(tty_struct *tty, u8 ch)
{
    bool was_stopped = tty->flow.stopped;
    if (tty->ops->send_xchar) {
        down_read(&tty->termios_rwsem);
        tty->ops->send_xchar(tty, ch);
        up_read(&tty->termios_rwsem);
        return 0;
    }
    if (tty_write_lock(tty, false) < 0)
        return -ERESTARTSYS;
    down_read(&tty->termios_rwsem);
    // A stopped line would hold this byte back as well, so output is started for this one write
    // and stopped again after it. The earlier state decides, not the one after the write.
    if (was_stopped)
        start_tty(tty);
    tty->ops->write(tty, &ch, 1);
    if (was_stopped)
        stop_tty(tty);
    up_read(&tty->termios_rwsem);
    tty_write_unlock(tty);
    return 0;
}

int tty_do_resize(tty_struct *tty, winsize *ws)
{
    mutex_lock(&tty->winsize_mutex);
    // Setting the same size again sends no signal, so programs do not redraw for nothing.
    if (memcmp(ws, &tty->winsize_, sizeof(*ws)) != 0) {
        pid *pgrp = tty_get_pgrp(tty);
        // The signal goes out before the new size is stored, but the mutex is still held. A
        // process that reacts by asking for the size waits in tiocgwinsz and then reads the new
        // one.
        if (pgrp)
            kill_pgrp(pgrp, SIGWINCH, 1);
        put_pid(pgrp);
        tty->winsize_ = *ws;
    }
    mutex_unlock(&tty->winsize_mutex);
    return 0;
}

int tty_get_tiocm(tty_struct *tty)
{
    if (!tty->ops->tiocmget)
        return -ENOTTY;
    return tty->ops->tiocmget(tty);
}

int tty_get_icount(tty_struct *tty, serial_icounter_struct *icount)
{
    // Cleared first, so that counters the driver does not fill in reach the user as zero and not
    // as old stack contents.
    memset(icount, 0, sizeof(*icount));
    if (!tty->ops->get_icount)
        return -ENOTTY;
    return tty->ops->get_icount(tty, icount);
}

// -- The ioctl dispatcher ---------------------------------------------------------------------

bool tty_legacy_tiocsti = true;

namespace {

constexpr unsigned TIOCEXCL = 0x540C, TIOCNXCL = 0x540D, TIOCGEXCL = 0x40045440;
constexpr unsigned TIOCSTI = 0x5412;
constexpr unsigned TIOCGWINSZ = 0x40087468, TIOCSWINSZ = 0x80087467;
constexpr unsigned TIOCCONS = 0x541D;
constexpr unsigned TIOCGETD = 0x5424, TIOCSETD = 0x5423;
constexpr unsigned TIOCVHANGUP = 0x5437;
constexpr unsigned TIOCGDEV = 0x40045432;
constexpr unsigned TIOCSBRK = 0x5427, TIOCCBRK = 0x5428;
constexpr unsigned TCSBRK = 0x2000741D, TCSBRKP = 0x5425;
constexpr unsigned TIOCMGET = 0x5415, TIOCMBIS = 0x5416, TIOCMBIC = 0x5417, TIOCMSET = 0x5418;
constexpr unsigned TIOCGICOUNT = 0x545D;
constexpr unsigned TIOCGSERIAL = 0x541E, TIOCSSERIAL = 0x541F;
constexpr unsigned TIOCGPTPEER = 0x20005441;
constexpr unsigned TCFLSH = 0x2000741F;
constexpr unsigned long TCIFLUSH = 0, TCIOFLUSH = 2;
// Modem lines a caller may change: DTR, RTS, OUT1, OUT2, LOOP.
constexpr unsigned TIOCM_CHANGEABLE = 0x002 | 0x004 | 0x2000 | 0x4000 | 0x8000;
static_assert(TIOCM_CHANGEABLE == 0xe006);


int tiocsti(tty_struct *tty, unsigned long arg)
{
    if (!tty_legacy_tiocsti && !capable(CAP_SYS_ADMIN))
        return -EIO;
    // A byte may be put into the caller's own controlling terminal. For another terminal
    // CAP_SYS_ADMIN is needed, even when the legacy setting allows the command.
    if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    u8 ch;
    if (copy_from_user(&ch, tty_uarg(arg), 1))
        return -EFAULT;
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    // The byte can neither overtake nor be overtaken by the flip worker.
    tty_buffer_lock_exclusive(tty->port);
    if (ld->ops->receive_buf)
        ld->ops->receive_buf(tty, &ch, nullptr, 1);
    tty_buffer_unlock_exclusive(tty->port);
    tty_ldisc_deref(ld);
    return 0;
}

int tiocgwinsz(tty_struct *tty, unsigned long arg)
{
    // Holding the mutex over the copy gives the caller a size whose rows and columns belong
    // together, never half of a change made by tty_do_resize.
    mutex_lock(&tty->winsize_mutex);
    int err = copy_to_user(tty_uarg(arg), &tty->winsize_, sizeof(winsize)) ? -EFAULT : 0;
    mutex_unlock(&tty->winsize_mutex);
    return err;
}

int tiocswinsz(tty_struct *tty, unsigned long arg)
{
    winsize tmp_ws;
    if (copy_from_user(&tmp_ws, tty_uarg(arg), sizeof tmp_ws))
        return -EFAULT;
    // A driver with a resize method has to store the size itself, since tty_do_resize is not
    // called after it.
    if (tty->ops->resize)
        return tty->ops->resize(tty, &tmp_ws);
    return tty_do_resize(tty, &tmp_ws);
}

int tioccons(struct file *file)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    // The same command switches both ways: on /dev/console it ends the redirection, on an ordinary
    // terminal it starts one to that terminal. The write method tells the two kinds of file apart,
    // and other files get -ENOTTY.
    if (file->f_op->write_iter == redirected_tty_write) {
        // On /dev/console: redirection off.
        spin_lock(&redirect_lock);
        struct file *f = redirect;
        redirect = nullptr;
        spin_unlock(&redirect_lock);
        if (f)
            fput(f);
        return 0;
    }
    if (file->f_op->write_iter != tty_write)
        return -ENOTTY;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    spin_lock(&redirect_lock);
    // A redirection in force is not replaced. It must first be ended on /dev/console or by a
    // hangup of its terminal.
    if (redirect) {
        spin_unlock(&redirect_lock);
        return -EBUSY;
    }
    redirect = get_file(file);
    spin_unlock(&redirect_lock);
    return 0;
}

int tiocgetd(tty_struct *tty, unsigned long arg)
{
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (!ld)
        return -EIO;
    u32 num = u32(ld->ops->num);
    tty_ldisc_deref(ld);
    return tty_put_u32(arg, num);
}

int tiocsetd(tty_struct *tty, unsigned long arg)
{
    int disc;
    if (copy_from_user(&disc, tty_uarg(arg), sizeof disc))
        return -EFAULT;
    return tty_set_ldisc(tty, disc);
}

// Sends a break of the given length in milliseconds. A driver without break_ctl counts as success,
// with nothing sent.
int send_break(tty_struct *tty, unsigned int duration)
{
    if (!tty->ops->break_ctl)
        return 0;
    // Such a driver times the break itself and is given the length. The others are told to begin
    // with -1 and to end with 0, and the time between is slept here.
    if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
        return tty->ops->break_ctl(tty, int(duration));
    // Held for the whole break, so that no writer puts data on the line while it is in the break
    // state.
    if (tty_write_lock(tty, false) < 0)
        return -EINTR;
    int retval = tty->ops->break_ctl(tty, -1);
    if (!retval) {
        msleep_interruptible(duration);
        // The break ends even when the sleep was interrupted.
        retval = tty->ops->break_ctl(tty, 0);
    } else if (retval == -EOPNOTSUPP) {
        // A driver that cannot send breaks is treated like one without the method.
        retval = 0;
    }
    tty_write_unlock(tty);
    if (signal_pending(current))
        retval = -EINTR;
    return retval;
}

// Tenths of a second to milliseconds, kept within the range of a duration.
unsigned int break_tenths(unsigned long arg)
{
    // Zero stands for the default of 250 milliseconds. An argument of 3 gives 300, and 42949673,
    // whose product would no longer fit into 32 bits, gives the largest duration.
    if (!arg)
        return 250;
    return arg > 0xffffffffu / 100 ? 0xffffffffu : unsigned(arg * 100);
}

int tty_tiocmget(tty_struct *tty, unsigned long arg)
{
    int retval = tty_get_tiocm(tty);
    // The driver returns the modem bits as a number that is not negative, so a negative value can
    // be told apart as an error and is passed on.
    if (retval >= 0)
        retval = tty_put_u32(arg, u32(retval));
    return retval;
}

int tty_tiocmset(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    if (!tty->ops->tiocmset)
        return -ENOTTY;
    unsigned int val;
    if (copy_from_user(&val, tty_uarg(arg), sizeof val))
        return -EFAULT;
    unsigned int set = 0, clear = 0;
    switch (cmd) {
    case TIOCMBIS:
        set = val;
        break;
    case TIOCMBIC:
        clear = val;
        break;
    case TIOCMSET:
        set = val;
        // TIOCMSET describes the complete state, so lines not named are switched off. With val
        // 0x002 set becomes 0x002 and clear becomes 0xe004 once the mask below is applied.
        clear = ~val;
        break;
    }
    // Bits outside the mask are dropped without an error, among them the lines that are inputs to
    // this side and cannot be set.
    set &= TIOCM_CHANGEABLE;
    clear &= TIOCM_CHANGEABLE;
    return tty->ops->tiocmset(tty, set, clear);
}

int tty_tiocgicount(tty_struct *tty, unsigned long arg)
{
    serial_icounter_struct icount;
    int retval = tty_get_icount(tty, &icount);
    if (retval != 0)
        return retval;
    return copy_to_user(tty_uarg(arg), &icount, sizeof icount) ? -EFAULT : 0;
}

int tty_tiocsserial(tty_struct *tty, unsigned long arg)
{
    serial_struct v;
    if (copy_from_user(&v, tty_uarg(arg), sizeof v))
        return -EFAULT;
    // Old flags are reported with the process name but do not make the call fail, and the
    // structure goes on to the driver as it was given.
    int flags = v.flags & ASYNC_DEPRECATED;
    if (flags)
        pr_warn_ratelimited("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n", "tty_set_serial",
                            current->comm, unsigned(flags));
    if (!tty->ops->set_info_user)
        return -ENOTTY;
    return tty->ops->set_info_user(tty, &v);
}

int tty_tiocgserial(tty_struct *tty, unsigned long arg)
{
    serial_struct v;
    // Cleared before the driver fills it, so that fields it leaves alone do not carry kernel stack
    // contents to the user.
    memset(&v, 0, sizeof v);
    if (!tty->ops->get_info_user)
        return -ENOTTY;
    int err = tty->ops->get_info_user(tty, &v);
    if (err)
        return err;
    return copy_to_user(tty_uarg(arg), &v, sizeof v) ? -EFAULT : 0;
}

// The 32-bit user encoding of a device number.
u32 new_encode_dev(u32 dev)
{
    u32 major = MAJOR(dev), minor = MINOR(dev);
    // The low eight bits of the minor stay at the bottom, the major goes above them, and the rest
    // of the minor goes above that. Major 5, minor 1 gives 0x501, and major 4, minor 300 gives
    // 0x10042c.
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

} // namespace

long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    tty_struct *tty = file_tty(file);
    if (tty_paranoia_check(tty, file->f_inode, "tty_ioctl"))
        return -EINVAL;
    // On a pseudo-terminal master the two differ. Window size, device number and job control act
    // on real_tty, the side that programs run on, while line commands act on the file's own
    // terminal.
    tty_struct *real_tty = tty_pair_get_tty(tty);
    int retval;

    // Commands that change the line wait for the output first.
    switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP:
        // A background process gets stopped or refused here before it can disturb the foreground
        // job's line.
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        // Ending a break needs no draining: output may be unable to move while the break lasts,
        // and waiting for it could then take forever.
        if (cmd != TIOCCBRK) {
            tty_wait_until_sent(tty, 0);
            if (signal_pending(current))
                return -EINTR;
        }
        break;
    }

    switch (cmd) {
    case TIOCSTI:
        return tiocsti(tty, arg);
    case TIOCGWINSZ:
        return tiocgwinsz(real_tty, arg);
    case TIOCSWINSZ:
        return tiocswinsz(real_tty, arg);
    case TIOCCONS:
        return real_tty != tty ? -EINVAL : tioccons(file);
    case TIOCEXCL:
        set_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCNXCL:
        clear_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCGEXCL:
        return tty_put_u32(arg, test_bit(TTY_EXCLUSIVE, &tty->flags) ? 1 : 0);
    case TIOCGETD:
        return tiocgetd(tty, arg);
    case TIOCSETD:
        return tiocsetd(tty, arg);
    case TIOCVHANGUP:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        tty_vhangup(tty);
        return 0;
    case TIOCGDEV:
        return tty_put_u32(arg, new_encode_dev(tty_devnum(real_tty)));
    case TIOCSBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
    case TIOCCBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
    case TCSBRK:
        // A non-zero argument only drains (tcdrain).
        return arg ? 0 : send_break(tty, 250);
    case TCSBRKP:
        return send_break(tty, break_tenths(arg));
    case TIOCMGET:
        return tty_tiocmget(tty, arg);
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
        return tty_tiocmset(tty, cmd, arg);
    case TIOCGICOUNT:
        return tty_tiocgicount(tty, arg);
    case TCFLSH:
        // Input still in the flip buffer has not reached the discipline, so it is thrown away here
        // before the discipline drops its own.
        if (arg == TCIFLUSH || arg == TCIOFLUSH)
            tty_buffer_flush(tty, nullptr);
        break; // the discipline flushes
    case TIOCSSERIAL:
        return tty_tiocsserial(tty, arg);
    case TIOCGSERIAL:
        return tty_tiocgserial(tty, arg);
    case TIOCGPTPEER:
        // Only a pseudo-terminal master has a peer to open.
        return ptm_open_peer(file, tty, int(arg));
    default:
        retval = int(tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg));
        // -ENOIOCTLCMD means "not mine" at each stage, so the command moves on from job control to
        // the driver and then to the discipline. Any other result, errors included, is final.
        if (retval != -ENOIOCTLCMD)
            return retval;
    }
    if (tty->ops->ioctl) {
        retval = tty->ops->ioctl(tty, cmd, arg);
        if (retval != -ENOIOCTLCMD)
            return retval;
    }
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    // A terminal without a discipline has been hung up, so the answer is the same as for a file
    // whose table has already been exchanged.
    if (!ld)
        return hung_up_tty_ioctl(file, cmd, arg);
    retval = -EINVAL;
    if (ld->ops->ioctl) {
        retval = ld->ops->ioctl(tty, cmd, arg);
        // The internal code must not reach user space, so a command that nobody knows ends as
        // -ENOTTY.
        if (retval == -ENOIOCTLCMD)
            retval = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return retval;
}

// -- Hangup -----------------------------------------------------------------------------------

namespace {

// Cuts off all users of the terminal: ends a redirection to it, exchanges the operations of its
// files, signals the session, resets the discipline and tells the driver. The files stay open
// until their owners close them.
void __tty_hangup(tty_struct *tty, int exit_session)
{
    if (!tty)
        return;
    struct file *cons_filp = nullptr, *f = nullptr;
    int closecount = 0;

    spin_lock(&redirect_lock);
    // A redirection to a dead terminal would lose console output. The file is only remembered here
    // and put at the end without locks, since its last put may lead to tty_release, which takes
    // the terminal lock.
    if (redirect && file_tty(redirect) == tty) {
        f = redirect;
        redirect = nullptr;
    }
    spin_unlock(&redirect_lock);

    tty_lock(tty);
    // A second hangup has nothing left to do, but the file taken from the redirection above must
    // still be put.
    if (test_bit(TTY_HUPPED, &tty->flags)) {
        tty_unlock(tty);
        if (f)
            fput(f);
        return;
    }
    // Readers of consoles, which are never really hung up, stop waiting.
    set_bit(TTY_HUPPING, &tty->flags);
    check_tty_count(tty, "tty_hangup");

    spin_lock(&tty->files_lock);
    for (auto *priv : list_entries(&tty->tty_files, &tty_file_private::list)) {
        struct file *filp = priv->file;
        if (filp->f_op->write_iter == redirected_tty_write)
            cons_filp = filp;
        // Files of /dev/console have another write method and are skipped, so the console goes on
        // working through a hangup. They also do not add to closecount.
        if (filp->f_op->write_iter != tty_write)
            continue;
        closecount++;
        __tty_fasync(-1, filp, 0);
        // New calls on the file now reach the hung-up methods. Calls already inside the old ones
        // end by themselves when they find the discipline gone.
        filp->f_op = &hung_up_tty_fops;
        priv->hup_counted = true;
    }
    // With /dev/console open the driver hears these files' closes now (below), not at their
    // release, so that the console's own open stays counted.
    for (auto *priv : list_entries(&tty->tty_files, &tty_file_private::list)) {
        if (priv->hup_counted && cons_filp)
            priv->driver_closed = true;
        priv->hup_counted = false;
    }
    spin_unlock(&tty->files_lock);

    // The result says how many references the signalled processes gave up. They are put here,
    // outside the locks used for the signalling.
    int refs = tty_signal_session_leader(tty, exit_session);
    while (refs--)
        tty_kref_put(tty);

    tty_ldisc_hangup(tty, cons_filp != nullptr);

    // The session and group are released and cleared under one hold of the lock, so __do_SAK and
    // __tty_fasync, which take references under it, see either valid pointers or null.
    spin_lock_irq(&tty->ctrl.lock);
    clear_bit(TTY_THROTTLED, &tty->flags);
    clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    put_pid(tty->ctrl.session);
    put_pid(tty->ctrl.pgrp);
    tty->ctrl.session = nullptr;
    tty->ctrl.pgrp = nullptr;
    tty->ctrl.pktstatus = 0;
    spin_unlock_irq(&tty->ctrl.lock);

    // With /dev/console open the line stays up: the driver hears one close per hung-up file,
    // and ignores those files' own closes later.
    if (cons_filp) {
        if (tty->ops->close)
            for (int n = 0; n < closecount; n++)
                tty->ops->close(tty, cons_filp);
    } else if (tty->ops->hangup) {
        tty->ops->hangup(tty);
    }
    // Set before the lock is dropped, so a hangup waiting for it returns early. Clearing the other
    // bit afterwards leaves no moment in which neither is set.
    set_bit(TTY_HUPPED, &tty->flags);
    clear_bit(TTY_HUPPING, &tty->flags);
    tty_unlock(tty);
    if (f)
        fput(f);
}

void do_tty_hangup(work_item *work)
{
    tty_struct *tty = container_of(work, tty_struct, hangup_work);
    __tty_hangup(tty, 0);
}

// A file of the terminal among a task's descriptors: its number + 1.
int this_tty(const void *t, struct file *file, unsigned fd)
{
    if (likely(file->f_op->read_iter != tty_read))
        return 0;
    // iterate_fd goes on while the callback returns 0, so descriptor 0 could not be reported as
    // itself. Adding one makes it 1, and __do_SAK subtracts it again for its message.
    return file_tty(file) != t ? 0 : int(fd + 1);
}

void do_SAK_work(work_item *work)
{
    tty_struct *tty = container_of(work, tty_struct, SAK_work);
    __do_SAK(tty);
}

} // namespace

// Only queues the hangup, so it can be called where sleeping is not allowed. tty_vhangup does the
// same work at once and returns when it is done.
void tty_hangup(tty_struct *tty) { schedule_work(&tty->hangup_work); }

void tty_vhangup(tty_struct *tty) { __tty_hangup(tty, 0); }

void tty_vhangup_self()
{
    tty_struct *tty = get_current_tty();
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
}

// The variant for a session leader that is exiting: the flag is handed on to
// tty_signal_session_leader.
void tty_vhangup_session(tty_struct *tty) { __tty_hangup(tty, 1); }

// -- The secure attention key ---------------------------------------------------------------

void __do_SAK(tty_struct *tty)
{
    if (!tty)
        return;
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl.lock, flags);
    // The reference keeps the session's pid valid after the lock is dropped, even if a hangup
    // clears the terminal's pointer meanwhile. It is put at the end.
    pid *session = get_pid(tty->ctrl.session);
    spin_unlock_irqrestore(&tty->ctrl.lock, flags);

    // Pending input and output go first, so that nothing typed for or printed by the killed
    // programs is left over for the next user.
    tty_ldisc_flush(tty);
    tty_driver_flush_buffer(tty);

    read_lock(&tasklist_lock);
    pid_for_each_task(session, PIDKIND_SID, [&](task_struct *p) {
        tty_msg(KERN_NOTICE, tty, "SAK: killed process %d (%s): by session\n", task_pid_nr(p), p->comm);
        group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDKIND_SID);
        return true;
    });
    for (task_struct *g : list_entries(&idle_task(0)->tasks, &task_struct::tasks)) {
        for_each_thread(g, p) {
            if (p->signal->tty == tty) {
                tty_msg(KERN_NOTICE, tty, "SAK: killed process %d (%s): by controlling tty\n", task_pid_nr(p),
                        p->comm);
                group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDKIND_SID);
                // This task is already being killed, so its descriptors need no search.
                continue;
            }
            // The task lock keeps the task's descriptor table from being detached while it is
            // searched, in case the task is exiting.
            task_lock(p);
            int i = iterate_fd(p->files, 0, this_tty, tty);
            if (i != 0) {
                tty_msg(KERN_NOTICE, tty, "SAK: killed process %d (%s): by fd#%d\n", task_pid_nr(p), p->comm,
                        i - 1);
                group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDKIND_SID);
            }
            task_unlock(p);
        }
    }
    read_unlock(&tasklist_lock);
    put_pid(session);
}

// The search takes locks and may run long, so a caller in interrupt context only queues it here.
// tty_release_disc_and_work waits for this item before the terminal goes.
void do_SAK(tty_struct *tty)
{
    if (!tty)
        return;
    schedule_work(&tty->SAK_work);
}

} // namespace vorel
