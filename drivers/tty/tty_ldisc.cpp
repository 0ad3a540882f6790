// Line disciplines: the table of registered disciplines (numbers 0 to 30), the instance
// attached to each terminal, and its attachment, change, hangup and release.  A terminal's
// `ldisc` is read only under a read hold of its line-discipline semaphore; changes, hangup and
// release hold it for writing, after setting TTY_LDISC_CHANGING and waking sleepers so that
// readers and writers inside the discipline give their holds up.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/err.h>
#include <vorel/module.h>
#include <vorel/panic.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/spinlock.h>
#include <vorel/tty.h>
#include <vorel/tty_flip.h>
#include <vorel/tty_port.h>
#include "tty_internal.h"

namespace vorel {

int tty_ldisc_autoload = 1;

namespace {

DEFINE_SPINLOCK(tty_ldiscs_lock);
constinit const tty_ldisc_ops *tty_ldiscs[NR_LDISCS] = {};

constexpr long LDISC_LOCK_TIMEOUT = 5 * HZ;

// The registered operations of disc with a reference on their module.
const tty_ldisc_ops *get_ldops(int disc)
{
    unsigned long flags;
    spin_lock_irqsave(&tty_ldiscs_lock, flags);
    const tty_ldisc_ops *ldops = tty_ldiscs[disc];
    const tty_ldisc_ops *ret = ERR_PTR<const tty_ldisc_ops>(-EINVAL);
    if (ldops) {
        ret = ERR_PTR<const tty_ldisc_ops>(-EAGAIN);
        if (try_module_get(ldops->owner))
            ret = ldops;
    }
    spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return ret;
}

void put_ldops(const tty_ldisc_ops *ldops)
{
    unsigned long flags;
    spin_lock_irqsave(&tty_ldiscs_lock, flags);
    module_put(ldops->owner);
    spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

tty_ldisc *tty_ldisc_get(tty_struct *tty, int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return ERR_PTR<tty_ldisc>(-EINVAL);
    const tty_ldisc_ops *ldops = get_ldops(disc);
    if (IS_ERR(ldops)) {
        if (!capable(CAP_SYS_MODULE) && !tty_ldisc_autoload)
            return ERR_PTR<tty_ldisc>(-EPERM);
        request_module("tty-ldisc-%d", disc);
        ldops = get_ldops(disc);
        if (IS_ERR(ldops))
            return ERR_CAST<tty_ldisc>(ldops);
    }
    auto *ld = static_cast<tty_ldisc *>(kmalloc(sizeof(tty_ldisc), GFP_KERNEL | __GFP_NOFAIL));
    if (!ld) {
        put_ldops(ldops);
        return ERR_PTR<tty_ldisc>(-ENOMEM);
    }
    ld->ops = ldops;
    ld->tty = tty;
    return ld;
}

void tty_ldisc_put(tty_ldisc *ld)
{
    if (WARN_ON_ONCE(!ld))
        return;
    put_ldops(ld->ops);
    kfree(ld);
}

void tty_set_termios_ldisc(tty_struct *tty, int disc)
{
    down_write(&tty->termios_rwsem);
    tty->termios.c_line = u8(disc);
    up_write(&tty->termios_rwsem);
    tty->disc_data = nullptr;
    tty->receive_room = 0;
}

int tty_ldisc_open(tty_struct *tty, tty_ldisc *ld)
{
    WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
    if (ld->ops->open) {
        int ret = ld->ops->open(tty);
        if (ret)
            clear_bit(TTY_LDISC_OPEN, &tty->flags);
        return ret;
    }
    return 0;
}

void tty_ldisc_close(tty_struct *tty, tty_ldisc *ld)
{
    WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
    clear_bit(TTY_LDISC_OPEN, &tty->flags);
    if (ld->ops->close)
        ld->ops->close(tty);
}

// Attaches and opens disc; 0 or the error (nothing attached then).
int tty_ldisc_failto(tty_struct *tty, int ld)
{
    tty_ldisc *disc = tty_ldisc_get(tty, ld);
    if (IS_ERR(disc))
        return int(PTR_ERR(disc));
    tty->ldisc = disc;
    tty_set_termios_ldisc(tty, ld);
    int r = tty_ldisc_open(tty, disc);
    if (r < 0)
        tty_ldisc_put(disc);
    return r;
}

// A new discipline failed to open: the old one, else n_tty, else n_null comes back.
void tty_ldisc_restore(tty_struct *tty, tty_ldisc *old)
{
    if (tty_ldisc_failto(tty, old->ops->num) < 0) {
        printk(KERN_WARNING "Falling back ldisc for %s.\n", tty_name(tty));
        if (tty_ldisc_failto(tty, N_TTY) < 0 && tty_ldisc_failto(tty, N_NULL) < 0)
            panic("Couldn't open N_NULL ldisc for %s.", tty_name(tty));
    }
}

void tty_ldisc_kill(tty_struct *tty)
{
    if (!tty->ldisc)
        return;
    tty_ldisc_close(tty, tty->ldisc);
    tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

void tty_reset_termios(tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    tty->termios = tty->driver->init_termios;
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    up_write(&tty->termios_rwsem);
}

// Write holds of a pair's semaphores, lower address first.
void tty_ldisc_lock_pair(tty_struct *tty, tty_struct *tty2)
{
    if (tty2 && tty2 < tty) {
        tty_struct *t = tty;
        tty = tty2;
        tty2 = t;
    }
    ldsem_down_write(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    if (tty2)
        ldsem_down_write(&tty2->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    set_bit(TTY_LDISC_HALTED, &tty->flags);
    if (tty2)
        set_bit(TTY_LDISC_HALTED, &tty2->flags);
}

void tty_ldisc_unlock_pair(tty_struct *tty, tty_struct *tty2)
{
    ldsem_up_write(&tty->ldisc_sem);
    if (tty2)
        ldsem_up_write(&tty2->ldisc_sem);
}

void *tty_ldiscs_seq_start(seq_file *, loff_t *pos) { return (*pos < NR_LDISCS) ? pos : nullptr; }
void *tty_ldiscs_seq_next(seq_file *, void *, loff_t *pos)
{
    (*pos)++;
    return (*pos < NR_LDISCS) ? pos : nullptr;
}
void tty_ldiscs_seq_stop(seq_file *, void *) {}
int tty_ldiscs_seq_show(seq_file *m, void *v)
{
    int i = int(*static_cast<loff_t *>(v));
    const tty_ldisc_ops *ldops = get_ldops(i);
    if (IS_ERR(ldops))
        return 0;
    seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
    put_ldops(ldops);
    return 0;
}

} // namespace

const seq_operations tty_ldiscs_seq_ops = {
    .start = tty_ldiscs_seq_start,
    .stop = tty_ldiscs_seq_stop,
    .next = tty_ldiscs_seq_next,
    .show = tty_ldiscs_seq_show,
};

int tty_register_ldisc(const tty_ldisc_ops *new_ldisc)
{
    if (new_ldisc->num < N_TTY || new_ldisc->num >= NR_LDISCS)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&tty_ldiscs_lock, flags);
    tty_ldiscs[new_ldisc->num] = new_ldisc;
    spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return 0;
}

void tty_unregister_ldisc(const tty_ldisc_ops *ldisc)
{
    unsigned long flags;
    spin_lock_irqsave(&tty_ldiscs_lock, flags);
    tty_ldiscs[ldisc->num] = nullptr;
    spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty)
{
    ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    tty_ldisc *ld = tty->ldisc;
    if (!ld)
        ldsem_up_read(&tty->ldisc_sem);
    return ld;
}

tty_ldisc *tty_ldisc_ref(tty_struct *tty)
{
    tty_ldisc *ld = nullptr;
    if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
        ld = tty->ldisc;
        if (!ld)
            ldsem_up_read(&tty->ldisc_sem);
    }
    return ld;
}

void tty_ldisc_deref(tty_ldisc *ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

void tty_ldisc_flush(tty_struct *tty)
{
    tty_ldisc *ld = tty_ldisc_ref(tty);
    tty_buffer_flush(tty, ld);
    if (ld)
        tty_ldisc_deref(ld);
}

int tty_ldisc_lock(tty_struct *tty, unsigned long timeout)
{
    // Sleepers in the discipline see the flag and give their read holds up.
    set_bit(TTY_LDISC_CHANGING, &tty->flags);
    wake_up_interruptible_all(&tty->read_wait);
    wake_up_interruptible_all(&tty->write_wait);
    int ret = ldsem_down_write(&tty->ldisc_sem, long(timeout));
    if (!ret) {
        // Nothing changes: readers and writers may block again.
        clear_bit(TTY_LDISC_CHANGING, &tty->flags);
        return -EBUSY;
    }
    set_bit(TTY_LDISC_HALTED, &tty->flags);
    return 0;
}

void tty_ldisc_unlock(tty_struct *tty)
{
    clear_bit(TTY_LDISC_HALTED, &tty->flags);
    clear_bit(TTY_LDISC_CHANGING, &tty->flags);
    ldsem_up_write(&tty->ldisc_sem);
}

int tty_set_ldisc(tty_struct *tty, int disc)
{
    tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
    if (IS_ERR(new_ldisc))
        return int(PTR_ERR(new_ldisc));

    tty_ldisc *old_ldisc = nullptr;
    tty_lock(tty);
    int retval = tty_ldisc_lock(tty, LDISC_LOCK_TIMEOUT);
    if (retval)
        goto err;

    if (!tty->ldisc) {
        retval = -EIO;
        goto out;
    }
    // Nothing changes when the discipline is already the one asked for.
    if (tty->ldisc->ops == new_ldisc->ops)
        goto out;
    if (test_bit(TTY_HUPPED, &tty->flags)) {
        // A hangup raced with the change.
        retval = -EIO;
        goto out;
    }
    if (tty->ops->ldisc_ok) {
        retval = tty->ops->ldisc_ok(tty, disc);
        if (retval)
            goto out;
    }

    old_ldisc = tty->ldisc;
    tty_ldisc_close(tty, old_ldisc);
    tty->ldisc = new_ldisc;
    tty_set_termios_ldisc(tty, disc);
    retval = tty_ldisc_open(tty, new_ldisc);
    if (retval < 0) {
        tty_ldisc_put(new_ldisc);
        tty_ldisc_restore(tty, old_ldisc);
    }
    if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
        down_read(&tty->termios_rwsem);
        tty->ops->set_ldisc(tty);
        up_read(&tty->termios_rwsem);
    }
    // The old instance is the one to release (the restored or new one stays attached).
    new_ldisc = old_ldisc;
out:
    tty_ldisc_unlock(tty);
    // Input that waited in the flip buffers goes to the new discipline.
    if (tty->port)
        tty_buffer_restart_work(tty->port);
err:
    if (new_ldisc)
        tty_ldisc_put(new_ldisc);
    tty_unlock(tty);
    return retval;
}

int tty_ldisc_reinit(tty_struct *tty, int disc)
{
    tty_ldisc *ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(ld)) {
        BUG_ON(disc == N_TTY);
        return int(PTR_ERR(ld));
    }
    if (tty->ldisc) {
        tty_ldisc_close(tty, tty->ldisc);
        tty_ldisc_put(tty->ldisc);
    }
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, disc);
    int retval = tty_ldisc_open(tty, tty->ldisc);
    if (retval) {
        tty_ldisc_put(tty->ldisc);
        tty->ldisc = nullptr;
    }
    return retval;
}

void tty_ldisc_hangup(tty_struct *tty, bool reinit)
{
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_driver_flush_buffer(tty);
        if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
            ld->ops->write_wakeup(tty);
        if (ld->ops->hangup)
            ld->ops->hangup(tty);
        tty_ldisc_deref(ld);
    }
    tty_wake_poll(&tty->write_wait, POLLOUT);
    tty_wake_poll(&tty->read_wait, POLLIN);

    tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
    if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
        tty_reset_termios(tty);
    if (tty->ldisc) {
        if (reinit) {
            if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
                WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
        } else {
            tty_ldisc_kill(tty);
        }
    }
    tty_ldisc_unlock(tty);
}

int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty)
{
    int retval = tty_ldisc_open(tty, tty->ldisc);
    if (retval)
        return retval;
    if (o_tty) {
        retval = tty_ldisc_open(o_tty, o_tty->ldisc);
        if (retval) {
            tty_ldisc_close(tty, tty->ldisc);
            return retval;
        }
    }
    return 0;
}

void tty_ldisc_release(tty_struct *tty)
{
    tty_struct *o_tty = tty->link;
    tty_ldisc_lock_pair(tty, o_tty);
    tty_ldisc_kill(tty);
    if (o_tty)
        tty_ldisc_kill(o_tty);
    tty_ldisc_unlock_pair(tty, o_tty);
}

int tty_ldisc_init(tty_struct *tty)
{
    tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld))
        return int(PTR_ERR(ld));
    tty->ldisc = ld;
    return 0;
}

void tty_ldisc_deinit(tty_struct *tty)
{
    if (tty->ldisc)
        tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

} // namespace vorel
