// serport, line discipline 2 ("input"): a serial line becomes a serio port.  A program sets the
// discipline, names the device's protocol with SPIOCSTYPE and keeps a read pending: the port
// exists while the read waits and goes when the line hangs up.
#include <vorel/bitops.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/printk.h>
#include <vorel/serio.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/tty.h>
#include <vorel/tty_flip.h>
#include <vorel/uaccess.h>
#include <vorel/wait.h>

namespace vorel {

namespace {

// Flag bits.
constexpr unsigned SERPORT_BUSY = 1;
constexpr unsigned SERPORT_ACTIVE = 2;
constexpr unsigned SERPORT_DEAD = 3;

struct serport {
    tty_struct *tty;
    wait_queue_head wait;
    serio_port *port;
    serio_id id;
    spinlock_t lock;
    unsigned long flags;
};

int serport_serio_write(serio_port *port, u8 byte)
{
    auto *sp = static_cast<serport *>(port->port_data);
    return sp->tty->ops->write(sp->tty, &byte, 1) == 1 ? 0 : -1;
}

// Changes a flag under the record's lock, which the receive path holds while it delivers.
void serport_set_flag(serport *sp, unsigned bit, bool on)
{
    unsigned long flags;
    spin_lock_irqsave(&sp->lock, flags);
    if (on)
        set_bit(bit, &sp->flags);
    else
        clear_bit(bit, &sp->flags);
    spin_unlock_irqrestore(&sp->lock, flags);
}

int serport_serio_open(serio_port *port)
{
    serport_set_flag(static_cast<serport *>(port->port_data), SERPORT_ACTIVE, true);
    return 0;
}

void serport_serio_close(serio_port *port) { serport_set_flag(static_cast<serport *>(port->port_data), SERPORT_ACTIVE, false); }

int serport_ldisc_open(tty_struct *tty)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    auto *sp = static_cast<serport *>(kzalloc(sizeof(serport), GFP_KERNEL));
    if (!sp)
        return -ENOMEM;
    sp->tty = tty;
    spin_lock_init(&sp->lock);
    init_waitqueue_head(&sp->wait);
    tty->disc_data = sp;
    tty->receive_room = 256;
    set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    return 0;
}

void serport_ldisc_close(tty_struct *tty)
{
    kfree(tty->disc_data);
    tty->disc_data = nullptr;
}

void serport_ldisc_receive(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
    auto *sp = static_cast<serport *>(tty->disc_data);
    unsigned long flags;
    spin_lock_irqsave(&sp->lock, flags);
    if (test_bit(SERPORT_ACTIVE, &sp->flags)) {
        for (size_t i = 0; i < count; i++) {
            unsigned ch_flags = 0;
            if (fp) {
                if (fp[i] == TTY_FRAME)
                    ch_flags = SERIO_FRAME;
                else if (fp[i] == TTY_PARITY)
                    ch_flags = SERIO_PARITY;
            }
            serio_interrupt(sp->port, cp[i], ch_flags);
        }
    }
    spin_unlock_irqrestore(&sp->lock, flags);
}

// The port lives for as long as this read waits: registered at its start, removed once the
// line hangs up (or the wait is interrupted).
ssize_t serport_ldisc_read(tty_struct *tty, struct file *, u8 *, size_t, void **, unsigned long)
{
    auto *sp = static_cast<serport *>(tty->disc_data);
    if (test_and_set_bit(SERPORT_BUSY, &sp->flags))
        return -EBUSY;
    auto *port = static_cast<serio_port *>(kzalloc(sizeof(serio_port), GFP_KERNEL));
    if (!port) {
        clear_bit(SERPORT_BUSY, &sp->flags);
        return -ENOMEM;
    }
    strscpy(port->name, "Serial port", sizeof port->name);
    snprintf(port->phys, sizeof port->phys, "%s/serio0", tty_name(tty));
    port->id = sp->id;
    port->id.type = SERIO_RS232;
    port->write = serport_serio_write;
    port->open = serport_serio_open;
    port->close = serport_serio_close;
    port->port_data = sp;
    port->dev.parent = tty->dev;
    sp->port = port;
    serio_register_port(port);
    pr_info("serio: Serial port %s\n", tty_name(tty));
    wait_event_interruptible(sp->wait, test_bit(SERPORT_DEAD, &sp->flags));
    serio_unregister_port(port);
    sp->port = nullptr;
    clear_bit(SERPORT_DEAD, &sp->flags);
    clear_bit(SERPORT_BUSY, &sp->flags);
    return 0;
}

int serport_ldisc_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    auto *sp = static_cast<serport *>(tty->disc_data);
    if (cmd != SPIOCSTYPE)
        return -EINVAL;
    u32 type;
    if (copy_from_user(&type, reinterpret_cast<const void *>(arg), sizeof type))
        return -EFAULT;
    sp->id.proto = u8(type);
    sp->id.id = u8(type >> 8);
    sp->id.extra = u8(type >> 16);
    return 0;
}

void serport_ldisc_hangup(tty_struct *tty)
{
    auto *sp = static_cast<serport *>(tty->disc_data);
    serport_set_flag(sp, SERPORT_DEAD, true);
    wake_up_interruptible(&sp->wait);
}

void serport_ldisc_write_wakeup(tty_struct *tty)
{
    auto *sp = static_cast<serport *>(tty->disc_data);
    unsigned long flags;
    spin_lock_irqsave(&sp->lock, flags);
    if (test_bit(SERPORT_ACTIVE, &sp->flags))
        serio_drv_write_wakeup(sp->port);
    spin_unlock_irqrestore(&sp->lock, flags);
}

constinit tty_ldisc_ops serport_ldisc = {
    .name = "input",
    .num = N_MOUSE,
    .open = serport_ldisc_open,
    .close = serport_ldisc_close,
    .read = serport_ldisc_read,
    .ioctl = serport_ldisc_ioctl,
    .hangup = serport_ldisc_hangup,
    .receive_buf = serport_ldisc_receive,
    .write_wakeup = serport_ldisc_write_wakeup,
};

} // namespace

int serport_init()
{
    int retval = tty_register_ldisc(&serport_ldisc);
    if (retval)
        pr_err("serport.c: Error registering line discipline.\n");
    return retval;
}
device_initcall(serport_init);

} // namespace vorel
