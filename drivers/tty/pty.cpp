// Pseudo terminals: pairs of terminals joined back to back, what one side writes arriving as
// input on the other.  Opening /dev/ptmx (5, 2) creates a pair, returns its master (major 128)
// and makes the slave (major 136) appear as a numbered node of the devpts instance beside the
// opened ptmx.  The slave stays locked until the master's owner unlocks it; closing the master
// hangs the slave up and removes its node.  A master in packet mode reads the slave's flow and
// flush events as status bytes.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cdev.h>
#include <vorel/cred.h>
#include <vorel/device.h>
#include <vorel/devpts_fs.h>
#include <vorel/fcntl.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fsnotify.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/module.h>
#include <vorel/mount.h>
#include <vorel/mutex.h>
#include <vorel/namei.h>
#include <vorel/panic.h>
#include <vorel/poll.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/tty.h>
#include <vorel/tty_flip.h>
#include <vorel/tty_port.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// Packet-mode status bits.
constexpr u8 TIOCPKT_FLUSHWRITE = 0x02;
// STOP and START exclude each other, and so do NOSTOP and DOSTOP: the code that sets one clears
// its partner in the same locked step. Other bits add up until they are read, so a flush followed
// by a stop leaves 0x02 | 0x04 = 0x06.
constexpr u8 TIOCPKT_STOP = 0x04;
constexpr u8 TIOCPKT_START = 0x08;
constexpr u8 TIOCPKT_NOSTOP = 0x10;
constexpr u8 TIOCPKT_DOSTOP = 0x20;
constexpr u8 TIOCPKT_IOCTL = 0x40;

// The pty ioctls of the master.
constexpr unsigned TIOCPKT = 0x5420;
constexpr unsigned TIOCGPTN = 0x40045430;
constexpr unsigned TIOCGPKT = 0x40045438;
constexpr unsigned TIOCGPTLCK = 0x40045439;
constexpr unsigned TIOCSPTLCK = 0x80045431;
constexpr unsigned TIOCSIG = 0x80045436;

// The limit is set on each port separately, so the two directions fill up independently of each
// other.
constexpr int PTY_BUFFER_LIMIT = 8192;
constexpr unsigned UNIX98_PTY_MASTER_MAJOR = 128;
constexpr u32 B38400 = 0xf;
constexpr u32 PTMX_DEVICE = MKDEV(TTYAUX_MAJOR, 2);

// The two drivers point at each other through their other fields. ptm_driver also serves as the
// identity test for a master in ptm_open_peer.
tty_driver *ptm_driver;
tty_driver *pts_driver;
cdev ptmx_cdev;
file_ops ptmx_fops;

// Guards index allocation, node creation and removal, and the slave lookup.
DEFINE_MUTEX(devpts_mutex);

int *uarg(unsigned long arg) { return reinterpret_cast<int *>(arg); }
// copy_from_user returns the number of bytes it could not copy, so a partial copy is also turned
// into -EFAULT.
int get_int(int *v, const int *arg) { return copy_from_user(v, arg, sizeof *v) ? -EFAULT : 0; }
int put_int(int v, int *arg) { return copy_to_user(arg, &v, sizeof v) ? -EFAULT : 0; }

// -- Open and close ---------------------------------------------------------------------------

int pty_open(tty_struct *tty, struct file *)
{
    // Both sides are opened through this function. A refused open leaves TTY_IO_ERROR set, and
    // pty_close relies on that bit to ignore the close of a slave that was never properly opened.
    if (!tty || !tty->link)
        return -ENODEV;
    if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
        goto out;
    // The lock bit lives on the master, so a slave sees it through its link. The master's own open
    // passes although its bit is already set, because it tests the slave's flags.
    if (test_bit(TTY_PTY_LOCK, &tty->link->flags))
        goto out;
    // A slave may be opened only while its master is held exactly once, which is the count the
    // install step gives it.
    if (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)
        goto out;
    clear_bit(TTY_IO_ERROR, &tty->flags);
    // The last close of a slave marks the master with TTY_OTHER_CLOSED. Clearing it here lets a
    // slave be closed and opened again under the same master.
    clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
    // With the flag set from the start, the first read that makes room leads to pty_unthrottle,
    // which wakes the writer on the other side.
    set_bit(TTY_THROTTLED, &tty->flags);
    return 0;
out:
    set_bit(TTY_IO_ERROR, &tty->flags);
    return -EIO;
}

void pty_close(tty_struct *tty, struct file *)
{
    if (tty->driver->subtype == PTY_TYPE_SLAVE) {
        // The install step counts one on the slave before anyone opens it, so the last opener
        // closes with the count at 2. A count of 3 means another opener remains, and the pair must
        // stay connected.
        if (test_bit(TTY_IO_ERROR, &tty->flags) || tty->count > 2)
            return;
    } else {
        WARN_ON(tty->count > 1);
    }
    // The bit is set before the wakeups, so that sleepers who run again find the terminal dead
    // instead of going back to sleep.
    set_bit(TTY_IO_ERROR, &tty->flags);
    wake_up_interruptible(&tty->read_wait);
    wake_up_interruptible(&tty->write_wait);
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl.lock, flags);
    tty->ctrl.packet = false;
    spin_unlock_irqrestore(&tty->ctrl.lock, flags);
    if (!tty->link)
        return;
    // The other side learns of the close through this flag, again set before its readers and
    // writers are woken.
    set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
    wake_up_interruptible(&tty->link->read_wait);
    wake_up_interruptible(&tty->link->write_wait);
    if (tty->driver->subtype == PTY_TYPE_MASTER) {
        set_bit(TTY_OTHER_CLOSED, &tty->flags);
        mutex_lock(&devpts_mutex);
        // For a slave, driver_data is the dentry of its node. It is cleared under the mutex, so
        // ptm_open_peer either takes its reference first or finds null.
        if (tty->link->driver_data) {
            devpts_pty_kill(static_cast<dentry *>(tty->link->driver_data));
            tty->link->driver_data = nullptr;
        }
        mutex_unlock(&devpts_mutex);
        // The hangup comes after the node is gone and with the mutex released, so no new open can
        // find the slave by its node while the old ones are being cut off.
        tty_vhangup(tty->link);
    }
}

// -- The data path -----------------------------------------------------------------------------

// The bytes go straight into the other side's flip buffer, bounded by its limit.
ssize_t pty_write(tty_struct *tty, const u8 *buf, size_t c)
{
    // The result can be smaller than c when the other side's buffer is nearly full, and 0 when
    // this side is stopped. The caller has to keep the rest and try again.
    tty_struct *to = tty->link;
    if (tty->flow.stopped || !c)
        return 0;
    return ssize_t(tty_insert_flip_string_and_push_buffer(to->port, buf, c));
}

unsigned int pty_write_room(tty_struct *tty)
{
    if (tty->flow.stopped)
        return 0;
    // Output is not queued on this side, so the room for writing is whatever the other side's
    // input buffer has left.
    return tty_buffer_space_avail(tty->link->port);
}

// The discipline calls unthrottle again only after throttle: the flag is set again at once.
void pty_unthrottle(tty_struct *tty)
{
    // This side has consumed input, and the other side is the one that fills that buffer, so its
    // writers are the ones to wake.
    tty_wakeup(tty->link);
    set_bit(TTY_THROTTLED, &tty->flags);
}

void pty_flush_buffer(tty_struct *tty)
{
    tty_struct *to = tty->link;
    if (!to)
        return;
    // Bytes already written sit in the other side's input buffer, so flushing the output of this
    // side means emptying that one.
    tty_buffer_flush(to, nullptr);
    if (to->ctrl.packet) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl.lock, flags);
        // The status is kept on the side where the event happened, under that side's lock, while
        // the wakeup goes to the packet reader opposite.
        tty->ctrl.pktstatus |= TIOCPKT_FLUSHWRITE;
        spin_unlock_irqrestore(&tty->ctrl.lock, flags);
        wake_up_interruptible(&to->read_wait);
    }
}

// -- Packet-mode notifications of the slave ----------------------------------------------------

void pty_notify(tty_struct *tty, u8 clear, u8 set)
{
    // Events are recorded only while the master is in packet mode. Clearing comes before setting,
    // so the newest of two opposite events wins: with STOP (0x04) pending, pty_start clears 0x04
    // and sets 0x08, and the reader sees only START.
    if (!tty->link || !tty->link->ctrl.packet)
        return;
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl.lock, flags);
    tty->ctrl.pktstatus &= u8(~clear);
    tty->ctrl.pktstatus |= set;
    spin_unlock_irqrestore(&tty->ctrl.lock, flags);
    // The POLLIN key lets pollers waiting for input recognise the wakeup as theirs, although no
    // data byte has arrived.
    __wake_up(&tty->link->read_wait, TASK_INTERRUPTIBLE, 1, poll_to_key(POLLIN));
}

void pty_stop(tty_struct *tty) { pty_notify(tty, TIOCPKT_START, TIOCPKT_STOP); }
void pty_start(tty_struct *tty) { pty_notify(tty, TIOCPKT_STOP, TIOCPKT_START); }

// Flow control counts as on only with the usual characters, Ctrl-S (0x13) to stop and Ctrl-Q
// (0x11) to start. With IXON set but another stop character, the result is false.
bool pty_flow_on(const ktermios *t)
{
    return (t->c_iflag & IXON) && t->c_cc[VSTOP] == 0x13 && t->c_cc[VSTART] == 0x11;
}

void pty_set_termios(tty_struct *tty, const ktermios *old)
{
    if (tty->link && tty->link->ctrl.packet) {
        // EXTPROC in either the old or the new settings is enough, so the change that switches it
        // off is reported too.
        bool extproc = (old && (old->c_lflag & EXTPROC)) || (tty->termios.c_lflag & EXTPROC);
        // Missing old settings count as flow control off.
        bool old_flow = old && pty_flow_on(old);
        bool new_flow = pty_flow_on(&tty->termios);
        if (old_flow != new_flow || extproc) {
            unsigned long flags;
            spin_lock_irqsave(&tty->ctrl.lock, flags);
            if (old_flow != new_flow) {
                // Both bits are cleared first, so two quick changes leave only the latest state.
                // Going from off to on and back to off before a read leaves NOSTOP alone.
                tty->ctrl.pktstatus &= u8(~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP));
                tty->ctrl.pktstatus |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
            }
            if (extproc)
                tty->ctrl.pktstatus |= TIOCPKT_IOCTL;
            spin_unlock_irqrestore(&tty->ctrl.lock, flags);
            wake_up_interruptible(&tty->link->read_wait);
        }
    }
    // This runs with or without packet mode. Whatever the caller asked for, a slave keeps 8-bit
    // characters, no parity and an enabled receiver.
    tty->termios.c_cflag &= ~(CSIZE | PARENB);
    tty->termios.c_cflag |= CS8 | CREAD;
}

// -- Window size -------------------------------------------------------------------------------

int pty_resize(tty_struct *tty, winsize *ws)
{
    tty_struct *pty = tty->link;
    mutex_lock(&tty->winsize_mutex);
    // Setting the size it already has sends no signal.
    if (memcmp(ws, &tty->winsize_, sizeof(*ws)) != 0) {
        pid *pgrp = tty_get_pgrp(tty);
        pid *rpgrp = tty_get_pgrp(pty);
        if (pgrp)
            kill_pgrp(pgrp, SIGWINCH, 1);
        // Both sides may have the same foreground group, which must get SIGWINCH once and not
        // twice.
        if (rpgrp != pgrp && rpgrp)
            kill_pgrp(rpgrp, SIGWINCH, 1);
        put_pid(pgrp);
        put_pid(rpgrp);
        // The size is stored on both sides, so master and slave report the same one.
        tty->winsize_ = *ws;
        pty->winsize_ = *ws;
    }
    mutex_unlock(&tty->winsize_mutex);
    return 0;
}

// -- The pty ioctls ----------------------------------------------------------------------------

int pty_set_lock(tty_struct *tty, int *arg)
{
    int val;
    if (get_int(&val, arg))
        return -EFAULT;
    // Any nonzero value locks. The bit is set on the master, where pty_open looks for it when the
    // slave is opened.
    if (val)
        set_bit(TTY_PTY_LOCK, &tty->flags);
    else
        clear_bit(TTY_PTY_LOCK, &tty->flags);
    return 0;
}

int pty_get_lock(tty_struct *tty, int *arg)
{
    int locked = test_bit(TTY_PTY_LOCK, &tty->flags) ? 1 : 0;
    return put_int(locked, arg);
}

int pty_set_pktmode(tty_struct *tty, int *arg)
{
    int pktmode;
    if (get_int(&pktmode, arg))
        return -EFAULT;
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl.lock, flags);
    if (pktmode) {
        // Only the step from off to on clears the slave's status, which drops events left from an
        // earlier packet session. Asking for packet mode again while it is on keeps the pending
        // events.
        if (!tty->ctrl.packet) {
            tty->link->ctrl.pktstatus = 0;
            tty->ctrl.packet = true;
        }
    } else {
        tty->ctrl.packet = false;
    }
    spin_unlock_irqrestore(&tty->ctrl.lock, flags);
    return 0;
}

int pty_get_pktmode(tty_struct *tty, int *arg)
{
    int pktmode = tty->ctrl.packet ? 1 : 0;
    return put_int(pktmode, arg);
}

int pty_signal(tty_struct *tty, int sig)
{
    // Only the three signals a terminal can raise from the keyboard are accepted. They go to the
    // foreground group of the slave, not to that of the master.
    if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
        return -EINVAL;
    if (tty->link) {
        pid *pgrp = tty_get_pgrp(tty->link);
        if (pgrp)
            kill_pgrp(pgrp, sig, 1);
        put_pid(pgrp);
    }
    return 0;
}

int pty_unix98_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TIOCSPTLCK:
        return pty_set_lock(tty, uarg(arg));
    case TIOCGPTLCK:
        return pty_get_lock(tty, uarg(arg));
    case TIOCPKT:
        return pty_set_pktmode(tty, uarg(arg));
    case TIOCGPKT:
        return pty_get_pktmode(tty, uarg(arg));
    // The index is also the number of the slave's node, which is how the owner finds the name to
    // open.
    case TIOCGPTN:
        return put_int(tty->index, uarg(arg));
    // Here the argument is the signal number itself, not a user pointer as in the other commands.
    case TIOCSIG:
        return pty_signal(tty, int(arg));
    }
    // This value tells the terminal core that the command is not handled here, so its generic
    // handling can go on.
    return -ENOIOCTLCMD;
}

// -- Pair creation, lookup, removal ------------------------------------------------------------

// Masters are created only through /dev/ptmx.
tty_struct *ptm_unix98_lookup(tty_driver *, struct file *, int) { return ERR_PTR<tty_struct>(-EIO); }

tty_struct *pts_unix98_lookup(tty_driver *, struct file *file, int)
{
    mutex_lock(&devpts_mutex);
    // The node's private data is the slave terminal that ptmx_open passed to devpts_pty_new. The
    // mutex keeps the lookup apart from the removal in pty_close, and an empty node gives -EIO.
    auto *tty = static_cast<tty_struct *>(devpts_get_priv(file->f_path.dentry));
    mutex_unlock(&devpts_mutex);
    return tty ? tty : ERR_PTR<tty_struct>(-EIO);
}

int pty_unix98_install(tty_driver *driver, tty_struct *tty)
{
    // The slave is made with its master.
    if (driver->subtype != PTY_TYPE_MASTER)
        return -EIO;
    int idx = tty->index;
    tty_struct *o_tty = nullptr;
    auto *ports0 = static_cast<tty_port *>(kmalloc(sizeof(tty_port), GFP_KERNEL));
    auto *ports1 = static_cast<tty_port *>(kmalloc(sizeof(tty_port), GFP_KERNEL));
    // kfree accepts null, so one exit serves whether one or both allocations failed.
    if (!ports0 || !ports1)
        goto err;
    // The slave belongs to the other driver, whose module must stay loaded as long as the pair
    // exists.
    if (!try_module_get(driver->other->owner))
        goto err;
    o_tty = alloc_tty_struct(driver->other, idx);
    if (!o_tty)
        goto err_put_module;

    memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
    memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
    tty->termios = driver->init_termios;
    o_tty->termios = driver->other->init_termios;

    // Nothing below can fail, so the references taken from here on need no undoing in the error
    // exits.
    tty_driver_kref_get(driver->other);
    tty->link = o_tty;
    o_tty->link = tty;
    tty_port_init(ports0);
    tty_port_init(ports1);
    tty_buffer_set_limit(ports0, PTY_BUFFER_LIMIT);
    tty_buffer_set_limit(ports1, PTY_BUFFER_LIMIT);
    // Each port holds the input of its own side: what the master writes lands in ports0 and what
    // the slave writes lands in ports1.
    o_tty->port = ports0;
    tty->port = ports1;
    o_tty->port->itty = o_tty;

    tty_driver_kref_get(driver);
    // The master's count stands for the ptmx open in progress. The slave's count has no opener
    // behind it, which is why pty_close compares against 2.
    tty->count++;
    o_tty->count++;
    return 0;

err_put_module:
    module_put(driver->other->owner);
err:
    kfree(ports0);
    kfree(ports1);
    return -ENOMEM;
}

// The pair's index goes back to its instance, and the instance is let go.
void pty_unix98_remove(tty_driver *driver, tty_struct *tty)
{
    devpts_instance *fsi;
    // Only the master's driver_data is the devpts instance. The slave's is a dentry, so from the
    // slave's side the instance must be reached through the link.
    if (driver->subtype == PTY_TYPE_MASTER)
        fsi = static_cast<devpts_instance *>(tty->driver_data);
    else
        fsi = tty->link ? static_cast<devpts_instance *>(tty->link->driver_data) : nullptr;
    // The pointer is null if creation failed before ptmx_open stored the instance. In that case
    // ptmx_open gives back the index and the instance itself.
    if (fsi) {
        devpts_kill_index(fsi, tty->index);
        devpts_release(fsi);
    }
}

// Drops the terminal's reference to the port allocated at install; the port is freed with its last
// reference.
void pty_cleanup(tty_struct *tty) { tty_port_put(tty->port); }

void pty_show_fdinfo(tty_struct *tty, seq_file *m) { seq_printf(m, "tty-index:\t%d\n", tty->index); }

// Only the master has the ioctls, resize and fdinfo, so packet mode can be switched on only there.
constexpr tty_operations ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .ioctl = pty_unix98_ioctl,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
    .show_fdinfo = pty_show_fdinfo,
};

// Only the slave has set_termios, stop and start, the sources of the flow events that a
// packet-mode master reads.
constexpr tty_operations pty_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .stop = pty_stop,
    .start = pty_start,
    .flush_buffer = pty_flush_buffer,
};

// -- /dev/ptmx ---------------------------------------------------------------------------------

int ptmx_open(inode *inode, struct file *filp)
{
    nonseekable_open(inode, filp);
    // Opening a master must not be reported as a change of the ptmx node.
    filp->f_mode |= FMODE_NONOTIFY;

    // The file's terminal record is allocated first, so that attaching the file later has nothing
    // left to allocate.
    int retval = tty_alloc_file(filp);
    if (retval)
        return retval;

    // This reference to the instance is handed to the terminal below. Until then each failure has
    // to release it here.
    devpts_instance *fsi = devpts_acquire(filp);
    if (IS_ERR(fsi)) {
        retval = int(PTR_ERR(fsi));
        goto out_free_file;
    }

    mutex_lock(&devpts_mutex);
    {
        int index = devpts_new_index(fsi);
        mutex_unlock(&devpts_mutex);
        retval = index;
        if (index < 0)
            goto out_put_fsi;

        mutex_lock(&tty_mutex);
        // This calls pty_unix98_install, so on success the slave exists as well and tty->link is
        // set.
        tty_struct *tty = tty_init_dev(ptm_driver, index);
        // The terminal comes back locked.
        mutex_unlock(&tty_mutex);
        retval = int(PTR_ERR(tty));
        if (IS_ERR(tty)) {
            // No terminal owns the index yet, so it is returned by hand.
            devpts_kill_index(fsi, index);
            goto out_put_fsi;
        }

        // The slave stays locked until the owner unlocks it.
        set_bit(TTY_PTY_LOCK, &tty->flags);
        // From here the pair owns the index and the instance. Later failures must go through
        // tty_release and not the exits at the bottom, which would release the instance twice.
        tty->driver_data = fsi;
        tty_add_file(tty, filp);

        dentry *d = devpts_pty_new(fsi, index, tty->link);
        if (IS_ERR(d)) {
            retval = int(PTR_ERR(d));
            goto err_release;
        }
        // pty_close uses this dentry to remove the node, and ptm_open_peer uses it to open the
        // slave.
        tty->link->driver_data = d;

        retval = ptm_driver->ops->open(tty, filp);
        if (retval)
            goto err_release;
        tty_unlock(tty);
        return 0;

    err_release:
        // tty_release takes the terminal lock itself, so it has to be dropped first.
        tty_unlock(tty);
        // Releases the pair: the index and the instance go with it.
        tty_release(inode, filp);
        return retval;
    }

out_put_fsi:
    devpts_release(fsi);
out_free_file:
    tty_free_file(filp);
    return retval;
}

} // namespace

// The slave of a master, opened on the master's devpts mount without a path lookup.
int ptm_open_peer(struct file *master, tty_struct *tty, int flags)
{
    if (tty->driver != ptm_driver)
        return -EIO;
    // The descriptor is reserved before anything is opened, so running out of descriptors needs no
    // cleanup. Each later failure has to give it back.
    int fd = get_unused_fd_flags(unsigned(flags));
    if (fd < 0)
        return fd;
    vfsmount *mnt = devpts_mntget(master, static_cast<devpts_instance *>(tty->driver_data));
    if (IS_ERR(mnt)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(mnt));
    }
    struct file *filp = nullptr;
    mutex_lock(&devpts_mutex);
    dentry *node = tty->link ? static_cast<dentry *>(tty->link->driver_data) : nullptr;
    // The reference is taken under the mutex, so the dentry stays valid after unlocking even if
    // the master closes at that moment.
    if (node)
        dget(node);
    mutex_unlock(&devpts_mutex);
    int retval = 0;
    if (node) {
        path p = {mnt, node};
        filp = dentry_open(&p, flags, current_cred());
        dput(node);
    } else {
        // The master is being closed: its slave node is gone.
        filp = ERR_PTR<struct file>(-EIO);
    }
    // A successfully opened file holds its own references to mount and dentry, so the local ones
    // are dropped on success and failure alike.
    mntput(mnt);
    if (IS_ERR(filp)) {
        retval = int(PTR_ERR(filp));
    } else if (!filp) {
        retval = -ENOMEM;
    } else {
        // Installing comes last, because from then on other threads of the process can use the
        // descriptor and it can no longer be taken back with put_unused_fd.
        fd_install(unsigned(fd), filp);
        return fd;
    }
    put_unused_fd(unsigned(fd));
    return retval;
}

// Both drivers are allocated before either is filled in, since each needs the other's address. A
// failure to allocate or register them panics the boot.
int pty_init()
{
    ptm_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
                                                         TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
                                                         TTY_DRIVER_DYNAMIC_ALLOC | TTY_DRIVER_CUSTOM_WORKQUEUE);
    if (IS_ERR(ptm_driver))
        panic("Couldn't allocate Unix98 ptm driver");
    pts_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
                                                         TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
                                                         TTY_DRIVER_DYNAMIC_ALLOC | TTY_DRIVER_CUSTOM_WORKQUEUE);
    if (IS_ERR(pts_driver))
        panic("Couldn't allocate Unix98 pts driver");

    ptm_driver->driver_name = "pty_master";
    ptm_driver->name = "ptm";
    ptm_driver->major = int(UNIX98_PTY_MASTER_MAJOR);
    ptm_driver->minor_start = 0;
    ptm_driver->type = TTY_DRIVER_TYPE_PTY;
    ptm_driver->subtype = PTY_TYPE_MASTER;
    ptm_driver->init_termios = tty_std_termios;
    // With input, output and local flags at zero the master passes bytes through unchanged. The
    // slave keeps these flags from tty_std_termios, so line editing and echo happen on its side.
    ptm_driver->init_termios.c_iflag = 0;
    ptm_driver->init_termios.c_oflag = 0;
    ptm_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
    ptm_driver->init_termios.c_lflag = 0;
    ptm_driver->init_termios.c_ispeed = 38400;
    ptm_driver->init_termios.c_ospeed = 38400;
    ptm_driver->other = pts_driver;
    tty_set_operations(ptm_driver, &ptm_unix98_ops);

    pts_driver->driver_name = "pty_slave";
    pts_driver->name = "pts";
    pts_driver->major = int(UNIX98_PTY_SLAVE_MAJOR);
    pts_driver->minor_start = 0;
    pts_driver->type = TTY_DRIVER_TYPE_PTY;
    pts_driver->subtype = PTY_TYPE_SLAVE;
    pts_driver->init_termios = tty_std_termios;
    pts_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
    pts_driver->init_termios.c_ispeed = 38400;
    pts_driver->init_termios.c_ospeed = 38400;
    pts_driver->other = ptm_driver;
    tty_set_operations(pts_driver, &pty_unix98_ops);

    // Registration makes a driver reachable, so it waits until both are complete and linked.
    if (tty_register_driver(ptm_driver))
        panic("Couldn't register Unix98 ptm driver");
    if (tty_register_driver(pts_driver))
        panic("Couldn't register Unix98 pts driver");

    // The terminal file operations with the clone open.
    tty_default_fops(&ptmx_fops);
    // Only open differs; reads, writes, ioctls and release on a master go through the ordinary
    // terminal operations.
    ptmx_fops.open = ptmx_open;

    cdev_init(&ptmx_cdev, &ptmx_fops);
    if (cdev_add(&ptmx_cdev, PTMX_DEVICE, 1) || register_chrdev_region(PTMX_DEVICE, 1, "/dev/ptmx") < 0)
        panic("Couldn't register /dev/ptmx driver");
    device_create(&tty_class, nullptr, PTMX_DEVICE, nullptr, "ptmx");
    return 0;
}
device_initcall(pty_init);

} // namespace vorel
