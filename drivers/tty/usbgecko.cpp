// The USB Gecko adapter on the EXI bus's SPI form: the SPI driver "usbgecko" detects the
// adapter in a memory-card slot, registers the "usbgecko" console of that slot and offers the
// slot as a terminal line of "usbgeckocon".  The adapter has no interrupt and no flow control:
// a line's receive side is polled by the thread "kugtty" while the line is open, and bytes the
// adapter has no room for are dropped.
//
// A slot's adapter pointer is read under RCU by the writers and the receive thread, so that a
// removal can clear it while they run and drop its reference only once they are done with it.
#include "usbgecko.h"

#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kthread.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/tty_flip.h>
#include <vorel/tty_port.h>
#include <vorel/tty_termios.h>

namespace vorel {

constinit tty_driver *ug_tty_driver = nullptr;
constinit ug_slot ug_slots[UG_SLOTS] = {};
constinit tty_port *ug_tty_ports[UG_SLOTS] = {};

constexpr unsigned UG_PROBE_TRIES = 10;
constexpr unsigned UG_PROBE_SLEEP_MS = 50;

// ---- byte I/O --------------------------------------------------------------------------------

// A command's transfer: the command out most significant byte first, the reply in likewise.
static __always_inline void ug_cmd_load(u8 tx[2], u8 rx[2], u16 cmd)
{
    tx[0] = u8(cmd >> 8);
    tx[1] = u8(cmd);
    rx[0] = rx[1] = 0;
}

static __always_inline u16 ug_reply(int err, const u8 rx[2]) { return err ? 0 : u16(rx[0] << 8 | rx[1]); }

int ug_spi_io_transaction(spi_device *spi, u16 cmd, u16 *reply)
{
    u8 tx[2], rx[2];
    ug_cmd_load(tx, rx, cmd);
    spi_transfer t;
    spi_transfer_init(&t, tx, rx, 2);
    int err = spi_sync_transfer(spi, &t, 1);
    *reply = ug_reply(err, rx);
    return err;
}

int ug_safe_getc(spi_device *spi, u8 *out)
{
    if (!spi)
        return 0;
    u16 r;
    ug_spi_io_transaction(spi, UG_CMD_RX_STATUS, &r);
    if (!(r & UG_READY))
        return 0;
    ug_spi_io_transaction(spi, UG_CMD_RX, &r);
    if (!(r & UG_VALID))
        return 0;
    *out = u8(r);
    return 1;
}

void ug_safe_putc(spi_device *spi, u8 ch)
{
    if (!spi)
        return;
    u16 r;
    ug_spi_io_transaction(spi, UG_CMD_TX_STATUS, &r);
    if (r & UG_READY)
        ug_spi_io_transaction(spi, u16(UG_CMD_TX | (ch << 4)), &r);
}

// A run of bytes out: every command is the same 2-byte transfer with other contents, so one
// message carries them all, checked by the SPI core once for the run instead of once a command,
// and sent as a run of messages (spi_sync_run_begin).  The bus sees what ug_safe_putc gives it,
// byte for byte.
namespace {

struct ug_out {
    spi_device *spi;
    spi_message msg;
    spi_transfer t;
    spi_sync_run run;
    u8 tx[2], rx[2];
    bool ready; // the message was checked; otherwise each byte goes through ug_safe_putc
};

void ug_out_begin(ug_out *o, spi_device *spi)
{
    o->spi = spi;
    o->ready = false;
    if (!spi)
        return;
    spi_message_init(&o->msg);
    spi_transfer_init(&o->t, o->tx, o->rx, 2);
    spi_message_add_tail(&o->t, &o->msg);
    o->ready = !spi_optimize_message(spi, &o->msg);
    if (o->ready)
        spi_sync_run_begin(&o->run, spi, &o->msg);
}

__always_inline u16 ug_out_command(ug_out *o, u16 cmd)
{
    ug_cmd_load(o->tx, o->rx, cmd);
    return ug_reply(spi_sync_run_message(&o->run), o->rx);
}

__always_inline void ug_out_putc(ug_out *o, u8 ch)
{
    if (!o->ready) {
        ug_safe_putc(o->spi, ch);
        return;
    }
    if (ug_out_command(o, UG_CMD_TX_STATUS) & UG_READY)
        ug_out_command(o, u16(UG_CMD_TX | (ch << 4)));
}

void ug_out_end(ug_out *o)
{
    if (!o->ready)
        return;
    spi_sync_run_end(&o->run);
    spi_unoptimize_message(&o->msg);
}

} // namespace

// ---- console ---------------------------------------------------------------------------------

void ug_console_write(console *co, const char *s, unsigned count)
{
    auto *st = static_cast<ug_slot *>(co->data);
    rcu_read_lock();
    ug_out o;
    ug_out_begin(&o, rcu_dereference(st->spi));
    if (o.spi) {
        for (unsigned i = 0; i < count; i++) {
            if (s[i] == '\n')
                ug_out_putc(&o, '\r');
            ug_out_putc(&o, u8(s[i]));
        }
    }
    ug_out_end(&o);
    rcu_read_unlock();
}

// A failed attempt stores the last byte received before it (0 before the first).
int ug_console_read(console *co, char *buf, unsigned count)
{
    auto *st = static_cast<ug_slot *>(co->data);
    u8 c = 0;
    rcu_read_lock();
    spi_device *spi = rcu_dereference(st->spi);
    for (unsigned i = 0; i < count; i++) {
        ug_safe_getc(spi, &c);
        buf[i] = char(c);
    }
    rcu_read_unlock();
    return int(count);
}

tty_driver *ug_console_device(console *co, int *index)
{
    *index = co->index;
    return ug_tty_driver;
}

#define UG_CONSOLE(slot)                                                                                               \
    {                                                                                                                  \
        .name = "usbgecko", .write = ug_console_write, .read = ug_console_read, .device = ug_console_device,         \
        .unblank = nullptr, .setup = nullptr, .exit = nullptr, .match = nullptr,                                      \
        .flags = CON_PRINTBUFFER | CON_ENABLED, .index = slot, .cflag = 0, .ispeed = 0, .ospeed = 0, .seq = 0,       \
        .dropped = 0, .data = &ug_slots[slot],                                                                         \
    }
constinit console ug_consoles[UG_SLOTS] = {UG_CONSOLE(0), UG_CONSOLE(1)};
#undef UG_CONSOLE

// ---- terminal lines --------------------------------------------------------------------------

int ug_tty_poller(void *data)
{
    auto *tty = static_cast<tty_struct *>(data);
    sched_set_fifo_low(current);
    unsigned queued = 0;
    while (!kthread_should_stop()) {
        auto *st = static_cast<ug_slot *>(READ_ONCE(tty->driver_data));
        u8 ch;
        bool got = false;
        if (st) {
            rcu_read_lock();
            spi_device *spi = rcu_dereference(st->spi);
            got = spi && ug_safe_getc(spi, &ch);
            rcu_read_unlock();
        }
        if (got) {
            tty_insert_flip_char(tty->port, ch, TTY_NORMAL);
            if (++queued == UG_PUSH_EVERY) {
                tty_flip_buffer_push(tty->port);
                queued = 0;
            }
            continue;
        }
        if (queued)
            tty_flip_buffer_push(tty->port);
        schedule_timeout_interruptible(1);
        queued = 0;
    }
    return 0;
}

int ug_tty_open(tty_struct *tty, struct file *)
{
    ug_slot *st = &ug_slots[tty->index];
    mutex_lock(&st->lock);
    spi_device *spi = READ_ONCE(st->spi);
    if (!spi) {
        mutex_unlock(&st->lock);
        return -ENODEV;
    }
    if (st->open_count == 0) {
        task_struct *t = kthread_create(ug_tty_poller, tty, "kugtty");
        if (IS_ERR(t)) {
            st->poller = t;
            dev_err(&spi->dev, "error creating poller thread\n");
            mutex_unlock(&st->lock);
            return -ENOMEM;
        }
        st->poller = t;
        wake_up_process(t);
    }
    tty->driver_data = st;
    st->open_count++;
    mutex_unlock(&st->lock);
    return 0;
}

// The terminal core closes a line whose open failed too: only an open that succeeded (the
// terminal names the slot) is counted off.
void ug_tty_close(tty_struct *tty, struct file *)
{
    ug_slot *st = &ug_slots[tty->index];
    mutex_lock(&st->lock);
    if (tty->driver_data == st && st->open_count > 0 && --st->open_count == 0) {
        if (!IS_ERR_OR_NULL(st->poller))
            kthread_stop(st->poller);
        st->poller = static_cast<task_struct *>(ERR_PTR(-EINVAL));
        WRITE_ONCE(tty->driver_data, nullptr);
    }
    mutex_unlock(&st->lock);
}

// Bytes the adapter has no room for are lost: the line has no flow control.
ssize_t ug_tty_write(tty_struct *tty, const u8 *buf, size_t count)
{
    auto *st = static_cast<ug_slot *>(tty->driver_data);
    if (!st)
        return -ENODEV;
    rcu_read_lock();
    spi_device *spi = rcu_dereference(st->spi);
    if (!spi) {
        rcu_read_unlock();
        return -ENODEV;
    }
    ug_out o;
    ug_out_begin(&o, spi);
    for (size_t i = 0; i < count; i++)
        ug_out_putc(&o, buf[i]);
    ug_out_end(&o);
    rcu_read_unlock();
    return ssize_t(count);
}

// The port of a line whose adapter went while the line was open: the line's last release frees
// it.  Only compared until then (under tty_mutex), never read.
static constinit tty_port *ug_orphan_ports[UG_SLOTS] = {};

void ug_tty_cleanup(tty_struct *tty)
{
    mutex_lock(&tty_mutex);
    tty_port *port = tty->port;
    bool orphan = port && port == ug_orphan_ports[tty->index];
    if (orphan)
        ug_orphan_ports[tty->index] = nullptr;
    mutex_unlock(&tty_mutex);
    if (orphan) {
        tty->port = nullptr;
        tty_port_destroy(port);
        kfree(port);
    }
}

unsigned ug_tty_write_room(tty_struct *) { return UG_WRITE_ROOM; }
unsigned ug_tty_chars_in_buffer(tty_struct *) { return 0; }

static constexpr tty_operations ug_tty_ops = {
    .lookup = nullptr, .install = nullptr, .remove = nullptr, .open = ug_tty_open, .close = ug_tty_close,
    .shutdown = nullptr, .cleanup = ug_tty_cleanup, .write = ug_tty_write, .put_char = nullptr, .flush_chars = nullptr,
    .write_room = ug_tty_write_room, .chars_in_buffer = ug_tty_chars_in_buffer,
};

// ---- the SPI driver --------------------------------------------------------------------------

// The terminal driver, made by the first probe; a later probe's copy cannot register and is
// dropped.  Null when none could be made.
static tty_driver *ug_get_tty_driver()
{
    tty_driver *d = tty_alloc_driver(UG_SLOTS, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
    if (IS_ERR(d))
        return ug_tty_driver;
    d->name = "usbgeckocon";
    d->major = UG_TTY_MAJOR;
    d->minor_start = UG_TTY_MINOR;
    d->type = UG_TTY_TYPE;
    d->init_termios = tty_std_termios;
    tty_set_operations(d, &ug_tty_ops);
    if (tty_register_driver(d)) {
        tty_driver_kref_put(d);
        return ug_tty_driver;
    }
    ug_tty_driver = d;
    return d;
}

int ug_probe(spi_device *spi)
{
    unsigned slot = unsigned(spi->controller->bus_num);
    dev_info(&spi->dev, "probing for channel %d, device %d\n", int(spi->controller->bus_num),
             int(spi_get_chipselect(spi, 0)));
    if (slot >= UG_SLOTS)
        return -ENODEV;

    u16 reply = 0;
    bool found = false;
    for (unsigned i = 0; i < UG_PROBE_TRIES && !found; i++) {
        ug_spi_io_transaction(spi, UG_CMD_IDENTIFY, &reply);
        found = reply == UG_ID;
        if (!found)
            msleep(UG_PROBE_SLEEP_MS);
    }
    if (!found) {
        dev_err(&spi->dev, "check failed, got 0x%04x from 0x9000\n", unsigned(reply));
        dev_err(&spi->dev, "check_adapter() failed\n");
        return -ENODEV;
    }

    tty_driver *driver = ug_get_tty_driver();
    if (!driver)
        return -ENOMEM;

    if (!ug_tty_ports[slot]) {
        dev_info(&spi->dev, "initializing console on slot %c\n", 'A' + slot);
        auto *port = static_cast<tty_port *>(kzalloc(sizeof(tty_port), GFP_KERNEL));
        if (!port)
            return -ENOMEM;
        tty_port_init(port);
        device *ldev = tty_port_register_device(port, driver, slot, &spi->dev);
        if (IS_ERR(ldev)) {
            driver->ports[slot] = nullptr;
            tty_port_destroy(port);
            kfree(port);
            return int(PTR_ERR(ldev));
        }
        ug_tty_ports[slot] = port;
    }

    dev_info(&spi->dev, "USB Gecko detected in memcard slot-%c\n", 'A' + slot);
    ug_slot *st = &ug_slots[slot];
    st->poller = static_cast<task_struct *>(ERR_PTR(-EINVAL));
    mutex_init(&st->lock);
    st->open_count = 0;
    rcu_assign_pointer(st->spi, spi_dev_get(spi));
    spi_set_drvdata(spi, st);
    register_console(&ug_consoles[slot]);
    return 0;
}

void ug_remove(spi_device *spi)
{
    unsigned slot = unsigned(spi->controller->bus_num);
    ug_slot *st = &ug_slots[slot];
    dev_info(&spi->dev, "removing device on channel %d, device %d\n", int(spi->controller->bus_num),
             int(spi_get_chipselect(spi, 0)));
    if (st->open_count > 0)
        dev_err(&spi->dev, "adapter removed while in use!\n");
    unregister_console(&ug_consoles[slot]);
    if (tty_port *port = ug_tty_ports[slot]) {
        tty_port_unregister_device(port, ug_tty_driver, slot);
        // A line still open keeps its port until its last release (ug_tty_cleanup); should an
        // earlier one still wait for that, this one is left for good rather than freed in use.
        mutex_lock(&tty_mutex);
        ug_tty_driver->ports[slot] = nullptr;
        ug_tty_ports[slot] = nullptr;
        bool in_use = port->itty;
        if (in_use && !ug_orphan_ports[slot])
            ug_orphan_ports[slot] = port;
        mutex_unlock(&tty_mutex);
        if (!in_use) {
            tty_port_destroy(port);
            kfree(port);
        }
    }
    spi_set_drvdata(spi, nullptr);
    WRITE_ONCE(st->spi, nullptr);
    // Writers and the receive thread that still see the adapter are done with it after this.
    synchronize_rcu();
    spi_dev_put(spi);
    dev_info(&spi->dev, "USB Gecko removed from memcard slot-%c\n", 'A' + slot);
}

static const spi_device_id ug_spi_ids[] = {
    {"exi-usb-gecko", 0},
    {},
};

constinit spi_device_driver ug_spi_driver = {
    .id_table = ug_spi_ids,
    .probe = ug_probe,
    .remove = ug_remove,
    .shutdown = nullptr,
    .driver = {.name = "usbgecko"},
};

int ug_init_module()
{
    pr_info("%s - version %s\n", "Console and TTY driver for the USB Gecko adapter", "0.4");
    return spi_register_driver(&ug_spi_driver);
}
device_initcall(ug_init_module);

} // namespace vorel
