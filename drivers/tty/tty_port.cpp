// Terminal ports: the part of a line that outlives single opens.  A port holds the flip
// buffers, counts completed opens, makes blocking opens wait for carrier, drains and delays at
// the last close, and links the line to the terminal now using it (`tty`, referenced) and to
// the terminal its flip worker feeds (`itty`, set at first open and cleared at teardown).
#include <asm/page.h>
#include <vorel/bug.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/gfp.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/string.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/tty.h>
#include <vorel/tty_flip.h>
#include <vorel/tty_port.h>

#include "tty_internal.h"

namespace vorel {

namespace {

size_t tty_port_default_receive_buf(tty_port *port, const u8 *p, const u8 *f, size_t count)
{
    tty_struct *tty = READ_ONCE(port->itty);
    if (!tty)
        return 0;
    tty_ldisc *disc = tty_ldisc_ref(tty);
    if (!disc)
        return 0;
    size_t ret = tty_ldisc_receive_buf(disc, p, f, count);
    tty_ldisc_deref(disc);
    return ret;
}

void tty_port_default_lookahead_buf(tty_port *port, const u8 *p, const u8 *f, size_t count)
{
    tty_struct *tty = READ_ONCE(port->itty);
    if (!tty)
        return;
    tty_ldisc *disc = tty_ldisc_ref(tty);
    if (!disc)
        return;
    if (disc->ops->lookahead_buf)
        disc->ops->lookahead_buf(disc->tty, p, f, count);
    tty_ldisc_deref(disc);
}

void tty_port_default_wakeup(tty_port *port)
{
    tty_struct *tty = tty_port_tty_get(port);
    if (tty) {
        tty_wakeup(tty);
        tty_kref_put(tty);
    }
}

void tty_port_shutdown(tty_port *port, tty_struct *tty)
{
    mutex_lock(&port->mutex);
    if (port->console)
        goto out;
    if (tty_port_initialized(port)) {
        tty_port_set_initialized(port, false);
        // Drop the modem lines: hang up the other end.
        if (tty && (tty->termios.c_cflag & HUPCL))
            tty_port_lower_dtr_rts(port);
        if (port->ops && port->ops->shutdown)
            port->ops->shutdown(port);
    }
out:
    mutex_unlock(&port->mutex);
}

// The extra drain for characters still in a hardware FIFO of drain_delay characters.
void tty_port_drain_delay(tty_port *port, tty_struct *tty)
{
    u32 bps = tty_get_baud_rate(tty);
    long timeout;
    if (bps > 1200) {
        timeout = (long(HZ) * 10 * port->drain_delay) / long(bps);
        timeout = max(timeout, long(HZ) / 10);
    } else {
        timeout = 2 * long(HZ);
    }
    schedule_timeout_interruptible(timeout);
}

} // namespace

const tty_port_client_operations tty_port_default_client_ops = {
    .receive_buf = tty_port_default_receive_buf,
    .lookahead_buf = tty_port_default_lookahead_buf,
    .write_wakeup = tty_port_default_wakeup,
};

void tty_port_set_initialized(tty_port *port, bool val)
{
    if (val)
        set_bit(TTY_PORT_INITIALIZED, &port->iflags);
    else
        clear_bit(TTY_PORT_INITIALIZED, &port->iflags);
}
void tty_port_set_active(tty_port *port, bool val)
{
    if (val)
        set_bit(TTY_PORT_ACTIVE, &port->iflags);
    else
        clear_bit(TTY_PORT_ACTIVE, &port->iflags);
}
void tty_port_set_kopened(tty_port *port, bool val)
{
    if (val)
        set_bit(TTY_PORT_KOPENED, &port->iflags);
    else
        clear_bit(TTY_PORT_KOPENED, &port->iflags);
}

void tty_port_init(tty_port *port)
{
    memset(static_cast<void *>(port), 0, sizeof(*port));
    tty_buffer_init(port);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    mutex_init(&port->mutex);
    mutex_init(&port->buf_mutex);
    spin_lock_init(&port->lock);
    port->close_delay = (50 * HZ) / 100;
    port->closing_wait = (3000 * HZ) / 100;
    port->client_ops = &tty_port_default_client_ops;
    refcount_set(&port->kref, 1);
}

void tty_port_link_wq(tty_port *port, workqueue *wq) { port->buf.flip_wq = wq; }

void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned index)
{
    if (WARN_ON(index >= driver->num))
        return;
    driver->ports[index] = port;
}

device *tty_port_register_device_attr(tty_port *port, tty_driver *driver, unsigned index, device *parent,
                                      void *drvdata, const attribute_group **attr_grp)
{
    tty_port_link_device(port, driver, index);
    if (!port->buf.flip_wq)
        tty_port_link_wq(port, driver->flip_wq);
    return tty_register_device_attr(driver, index, parent, drvdata, attr_grp);
}

device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned index, device *parent)
{
    return tty_port_register_device_attr(port, driver, index, parent, nullptr, nullptr);
}

device *tty_port_register_device_attr_serdev(tty_port *port, tty_driver *driver, unsigned index, device *parent,
                                             void *drvdata, const attribute_group **attr_grp)
{
    return tty_port_register_device_attr(port, driver, index, parent, drvdata, attr_grp);
}

void tty_port_unregister_device(tty_port *port, tty_driver *driver, unsigned index)
{
    tty_port_link_wq(port, nullptr);
    tty_unregister_device(driver, index);
}

int tty_port_alloc_xmit_buf(tty_port *port)
{
    mutex_lock(&port->buf_mutex);
    if (!port->xmit_buf) {
        port->xmit_buf = reinterpret_cast<u8 *>(get_zeroed_page(GFP_KERNEL));
        if (!port->xmit_buf) {
            mutex_unlock(&port->buf_mutex);
            return -ENOMEM;
        }
        __kfifo_init(&port->xmit_fifo, port->xmit_buf, PAGE_SIZE, 1);
    }
    mutex_unlock(&port->buf_mutex);
    return 0;
}

void tty_port_free_xmit_buf(tty_port *port)
{
    mutex_lock(&port->buf_mutex);
    if (port->xmit_buf)
        free_pages(reinterpret_cast<unsigned long>(port->xmit_buf), 0);
    port->xmit_buf = nullptr;
    port->xmit_fifo = {0, 0, 0, 1, nullptr};
    mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(tty_port *port)
{
    tty_buffer_cancel_work(port);
    tty_buffer_free_all(port);
    tty_port_link_wq(port, nullptr);
}

void tty_port_put(tty_port *port)
{
    if (!port || !refcount_dec_and_test(&port->kref))
        return;
    // The flip worker may still deliver through itty: the port stays.
    if (WARN_ON(port->itty))
        return;
    tty_port_free_xmit_buf(port);
    tty_port_destroy(port);
    if (port->ops && port->ops->destruct)
        port->ops->destruct(port);
    else
        kfree(port);
}

tty_struct *tty_port_tty_get(tty_port *port)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    tty_struct *tty = tty_kref_get(port->tty);
    spin_unlock_irqrestore(&port->lock, flags);
    return tty;
}

void tty_port_tty_set(tty_port *port, tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    tty_struct *old = port->tty;
    port->tty = tty_kref_get(tty);
    spin_unlock_irqrestore(&port->lock, flags);
    tty_kref_put(old);
}

void tty_port_tty_wakeup(tty_port *port) { port->client_ops->write_wakeup(port); }

bool tty_port_carrier_raised(tty_port *port)
{
    if (!port->ops || !port->ops->carrier_raised)
        return true;
    return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(tty_port *port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, true);
}

void tty_port_lower_dtr_rts(tty_port *port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, false);
}

void tty_port_hangup(tty_port *port)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    port->count = 0;
    tty_struct *tty = port->tty;
    if (tty)
        set_bit(TTY_IO_ERROR, &tty->flags);
    port->tty = nullptr;
    spin_unlock_irqrestore(&port->lock, flags);
    tty_port_set_active(port, false);
    tty_port_shutdown(port, tty);
    tty_kref_put(tty);
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
}

int tty_port_block_til_ready(tty_port *port, tty_struct *tty, struct file *filp)
{
    if (test_bit(TTY_IO_ERROR, &tty->flags)) {
        tty_port_set_active(port, true);
        return 0;
    }
    // A kernel open or a non-blocking file does not wait for carrier.
    if (!filp || (filp->f_flags & O_NONBLOCK)) {
        if ((tty->termios.c_cflag & CBAUD) != 0)
            tty_port_raise_dtr_rts(port);
        tty_port_set_active(port, true);
        return 0;
    }
    bool do_clocal = tty->termios.c_cflag & CLOCAL;

    // The waiting opener does not count as open.
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    port->count--;
    port->blocked_open++;
    spin_unlock_irqrestore(&port->lock, flags);

    int retval = 0;
    while (true) {
        if ((tty->termios.c_cflag & CBAUD) != 0 && tty_port_initialized(port))
            tty_port_raise_dtr_rts(port);
        DEFINE_WAIT(wait);
        prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
        if (tty_hung_up_p(filp) || !tty_port_initialized(port)) {
            retval = (port->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
            finish_wait(&port->open_wait, &wait);
            break;
        }
        if (do_clocal || tty_port_carrier_raised(port)) {
            finish_wait(&port->open_wait, &wait);
            break;
        }
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            finish_wait(&port->open_wait, &wait);
            break;
        }
        tty_unlock(tty);
        schedule();
        tty_lock(tty);
        finish_wait(&port->open_wait, &wait);
    }

    // A hangup reset the count meanwhile: this opener does not add itself back.
    spin_lock_irqsave(&port->lock, flags);
    if (!tty_hung_up_p(filp))
        port->count++;
    port->blocked_open--;
    spin_unlock_irqrestore(&port->lock, flags);
    if (retval == 0)
        tty_port_set_active(port, true);
    return retval;
}

int tty_port_close_start(tty_port *port, tty_struct *tty, struct file *filp)
{
    if (tty_hung_up_p(filp))
        return 0;

    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    if (tty->count == 1 && port->count != 1) {
        tty_warn(tty, "%s: tty->count = 1 port count = %d\n", __func__, port->count);
        port->count = 1;
    }
    if (--port->count < 0) {
        tty_warn(tty, "%s: bad port count (%d)\n", __func__, port->count);
        port->count = 0;
    }
    if (port->count) {
        spin_unlock_irqrestore(&port->lock, flags);
        return 0;
    }
    spin_unlock_irqrestore(&port->lock, flags);

    tty->closing = true;
    if (tty_port_initialized(port)) {
        // A port stalled by TCOOFF would never drain.
        if (tty->flow.tco_stopped)
            tty_driver_flush_buffer(tty);
        if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE)
            tty_wait_until_sent(tty, long(port->closing_wait));
        if (port->drain_delay)
            tty_port_drain_delay(port, tty);
    }
    tty_ldisc_flush(tty);
    return 1;
}

void tty_port_close_end(tty_port *port, tty_struct *tty)
{
    tty_ldisc_flush(tty);
    tty->closing = false;

    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    if (port->blocked_open) {
        spin_unlock_irqrestore(&port->lock, flags);
        if (port->close_delay)
            msleep_interruptible(jiffies_to_msecs(port->close_delay));
        spin_lock_irqsave(&port->lock, flags);
        wake_up_interruptible(&port->open_wait);
    }
    spin_unlock_irqrestore(&port->lock, flags);
    tty_port_set_active(port, false);
}

void tty_port_close(tty_port *port, tty_struct *tty, struct file *filp)
{
    if (tty_port_close_start(port, tty, filp) == 0)
        return;
    tty_port_shutdown(port, tty);
    if (!port->console)
        set_bit(TTY_IO_ERROR, &tty->flags);
    tty_port_close_end(port, tty);
    tty_port_tty_set(port, nullptr);
}

int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty)
{
    tty->port = port;
    if (!port->buf.flip_wq)
        tty_port_link_wq(port, driver->flip_wq);
    return tty_standard_install(driver, tty);
}

int tty_port_open(tty_port *port, tty_struct *tty, struct file *filp)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    ++port->count;
    spin_unlock_irqrestore(&port->lock, flags);
    tty_port_tty_set(port, tty);

    // The hardware is switched on once; activate's failure leaves the count for the
    // driver's close to undo.
    mutex_lock(&port->mutex);
    if (!tty_port_initialized(port)) {
        clear_bit(TTY_IO_ERROR, &tty->flags);
        if (port->ops && port->ops->activate) {
            int retval = port->ops->activate(port, tty);
            if (retval) {
                mutex_unlock(&port->mutex);
                return retval;
            }
        }
        tty_port_set_initialized(port, true);
    }
    mutex_unlock(&port->mutex);
    return tty_port_block_til_ready(port, tty, filp);
}

} // namespace vorel
