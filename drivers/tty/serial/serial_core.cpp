// The serial core: a UART driver's lines as a terminal driver with one state and terminal port
// per line, the terminal and port operations over the attached port (references, the transmit
// page, flow and modem control, line settings, the transmitter wait, hang-up, counters, power
// states), port registration with its report line, the serial-information pair and the serial
// ioctls, RS485 records, the per-line attributes, the /proc/tty/driver table, suspend and
// resume, and the services UART drivers call (speed, divisor, character time, received
// characters, modem-line changes, port matching, type name).
#include <vorel/capability.h>
#include <vorel/console.h>
#include <vorel/delay.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/fwnode.h>
#include <vorel/gfp.h>
#include <vorel/gpio/consumer.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/jiffies.h>
#include <vorel/kasprintf.h>
#include <vorel/kstrtox.h>
#include <vorel/math64.h>
#include <vorel/mutex.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/serial.h>
#include <vorel/serial_core.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/tty.h>
#include <vorel/tty_flip.h>
#include <vorel/uaccess.h>

namespace vorel {

// Works out the speed the port is to run at, between min and max, and may rewrite termios to show
// what was chosen. The first pass tries the requested speed; if that does not fit, the second
// tries the old speed or, without old settings, the nearest limit. The result 0 means that neither
// pass fitted; uart_get_divisor and uart_update_timeout both accept it.
unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, const ktermios *old, unsigned int min,
                                unsigned int max)
{
    // The speed 38400 stands for another one by the port's speed flags.
    unsigned int altbaud;
    switch (port->flags & UPF_SPD_MASK) {
    case UPF_SPD_HI:
        altbaud = 57600;
        break;
    case UPF_SPD_VHI:
        altbaud = 115200;
        break;
    case UPF_SPD_SHI:
        altbaud = 230400;
        break;
    case UPF_SPD_WARP:
        altbaud = 460800;
        break;
    default:
        altbaud = 38400;
        break;
    }

    bool hung_up = false;
    for (int attempt = 0; attempt < 2; attempt++) {
        unsigned int baud = tty_termios_baud_rate(termios);
        // The substitute applies to the first pass alone. With UPF_SPD_VHI a request for 38400
        // gives 115200, but a 38400 taken from the old settings in the second pass is meant
        // literally.
        if (attempt == 0 && baud == 38400)
            baud = altbaud;
        // B0 hangs up: the port still runs at some speed.
        if (baud == 0) {
            // Remembering the hang-up keeps the encode calls below from running, so 9600 is
            // returned for the hardware while termios goes on saying B0.
            hung_up = true;
            baud = 9600;
        }
        if (baud >= min && baud <= max)
            return baud;

        // Out of range: the old speed, else the nearest limit, written back into the settings.
        termios->c_cflag &= ~CBAUD;
        if (old) {
            baud = tty_termios_baud_rate(old);
            if (!hung_up)
                tty_termios_encode_baud_rate(termios, baud, baud);
            // Clearing old makes this fallback usable once. If the old speed is out of range too,
            // the second pass clips termios, the loop ends and 0 is returned.
            old = nullptr;
            continue;
        }
        // Without old settings this runs in the first pass, and the second reads the clipped speed
        // back. With limits of 50 and 115200, a request for 230400 is encoded as 115199, one
        // inside the limit.
        if (!hung_up) {
            if (baud <= min)
                tty_termios_encode_baud_rate(termios, min + 1, min + 1);
            else
                tty_termios_encode_baud_rate(termios, max - 1, max - 1);
        }
    }
    return 0;
}

// A speed of 0 (no speed fitted the driver's limits) gives divisor 0 instead of dividing by it.
unsigned int uart_get_divisor(uart_port *port, unsigned int baud)
{
    // The custom divisor needs both a speed of 38400 and the custom speed flags.
    // uart_get_baud_rate lets 38400 through unchanged for those flags, as they fall into its
    // default case.
    if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
        return port->custom_divisor;
    if (!baud)
        return 0;
    // Adding half the denominator rounds to the nearest divisor: a clock of 1843200 at 9600 gives
    // 1920000 / 153600 = 12.5, cut to 12. The 64-bit arithmetic keeps a fast clock or speed from
    // wrapping.
    return unsigned(div64_u64(u64(port->uartclk) + 8ull * baud, 16ull * baud));
}

// The time of one character in nanoseconds, rounded up; a speed of 0 leaves it as it was.
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud)
{
    if (!baud)
        return;
    // Ten bits at 9600 make 10000000000 / 9600, rounded up to 1041667 ns. The product does not fit
    // in 32 bits, hence the u64. uart_wait_until_sent builds its polling interval and its limit on
    // the result.
    u64 frame_time = u64(tty_get_frame_size(cflag)) * 1000000000ull;
    port->frame_time = unsigned(div64_u64(frame_time + baud - 1, baud));
}

// Two records name the same hardware if their access types agree and so does the address that type
// uses: the I/O base, the I/O base with hub6, or mapbase. Comparing mapbase instead of the virtual
// address lets ports be compared before they are mapped. A type not listed matches nothing, not
// even itself.
bool uart_match_port(const uart_port *port1, const uart_port *port2)
{
    if (port1->iotype != port2->iotype)
        return false;
    switch (port1->iotype) {
    case UPIO_PORT:
        return port1->iobase == port2->iobase;
    case UPIO_HUB6:
        return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
    case UPIO_MEM:
    case UPIO_MEM16:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_AU:
    case UPIO_TSI:
        return port1->mapbase == port2->mapbase;
    }
    return false;
}

// A missing type operation and a null answer both become "unknown", so callers can print the
// result without a test.
const char *uart_type(uart_port *port)
{
    const char *str = nullptr;
    if (port->ops->type)
        str = port->ops->type(port);
    return str ? str : "unknown";
}


// -- Port references and the line's records ---------------------------------------------------

namespace {

// Serialises registration and removal of every port.
DEFINE_MUTEX(port_mutex);

// The size of the transmit page in bytes, and the most that one uart_write takes. It has to be a
// power of two, because kfifo wraps its indexes with a mask.
constexpr unsigned XMIT_SIZE = 4096;
constexpr short SERIAL_TYPE_NORMAL = 1;
// The driver's starting line settings: B9600 | CS8 | CREAD | HUPCL | CLOCAL.
constexpr u32 UART_INIT_CFLAG = 0xcb0d;

// Serial ioctls handled here.
constexpr unsigned TIOCSERCONFIG = 0x5453, TIOCSERGETLSR = 0x5459, TIOCMIWAIT = 0x545C, TIOCGRS485 = 0x542E,
                   TIOCSRS485 = 0x542F, TIOCGISO7816 = 0x40285442, TIOCSISO7816 = 0xC0285443;

// Steps back from the embedded member to its container, so it may be used just for a tty_port that
// lives inside a uart_state.
uart_state *state_of(tty_port *port) { return container_of(port, uart_state, port); }

// A reference that keeps the attached port from being removed, or none when there is none.
uart_port *uart_port_ref(uart_state *state)
{
    // serial_core_add_one_port sets the count to 1 and uart_detach_port drops that one again. Once
    // the count has reached 0 this increment refuses, so no new user can appear while a removal
    // waits for the old ones.
    if (atomic_inc_not_zero(&state->refcount))
        return READ_ONCE(state->uart_port);
    return nullptr;
}

void uart_port_deref(uart_port *uport)
{
    // The last reference wakes uart_detach_port, which waits for zero before it clears the line.
    // The caller must not use uport after this, as the removal may then run to its end.
    if (atomic_dec_and_test(&uport->state->refcount))
        wake_up(&uport->state->remove_wait);
}

// A reference and the port lock with interrupts disabled (only when there is a port).
uart_port *uart_port_ref_lock(uart_state *state, unsigned long *flags)
{
    // On null no lock is taken and flags stays unset. uart_port_unlock_deref accepts the same
    // null, so callers can pair the two without a test of their own.
    uart_port *uport = uart_port_ref(state);
    if (uport)
        uart_port_lock_irqsave(uport, flags);
    return uport;
}

void uart_port_unlock_deref(uart_port *uport, unsigned long flags)
{
    if (uport) {
        uart_port_unlock_irqrestore(uport, flags);
        uart_port_deref(uport);
    }
}

// The attached port, read under the line's mutex.
uart_port *uart_port_check(uart_state *state)
{
    return state->uart_port;
}

bool tty_io_error(tty_struct *tty) { return test_bit(TTY_IO_ERROR, &tty->flags); }
// Counts opens that are still blocked as well as finished ones. uart_set_info and
// uart_do_autoconfig use it to find out whether the caller is alone on the line.
int tty_port_users(tty_port *port) { return port->count + port->blocked_open; }
bool tty_port_suspended(tty_port *port) { return port->iflags & (1ul << TTY_PORT_SUSPENDED); }
void tty_port_set_suspended(tty_port *port, bool val)
{
    if (val)
        set_bit(TTY_PORT_SUSPENDED, &port->iflags);
    else
        clear_bit(TTY_PORT_SUSPENDED, &port->iflags);
}

bool uart_console(uart_port *) { return false; } // serial lines are never consoles
bool rs485_on(const uart_port *uport) { return uport->rs485.flags & SER_RS485_ENABLED; }
// True when CTS flow control is wanted and the hardware does not do it by itself, so the core has
// to stop and start the transmitter. With UPSTAT_AUTOCTS set as well, the result is false.
bool uart_softcts_mode(const uart_port *uport)
{
    return (uport->status & (UPSTAT_CTS_ENABLE | UPSTAT_AUTOCTS)) == UPSTAT_CTS_ENABLE;
}
bool uart_cts_enabled(const uart_port *uport) { return uport->status & UPSTAT_CTS_ENABLE; }

// A bit in both masks ends up set, because clear is applied first. The driver is called just on a
// change. With RS485 on, the new value is stored but not driven, as RTS then serves the bus;
// uart_set_rs485_config writes the stored value out when RS485 is left.
void uart_update_mctrl(uart_port *port, unsigned int set, unsigned int clear)
{
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    unsigned int old = port->mctrl;
    port->mctrl = (old & ~clear) | set;
    if (old != port->mctrl && !rs485_on(port))
        port->ops->set_mctrl(port, port->mctrl);
    uart_port_unlock_irqrestore(port, flags);
}
void uart_set_mctrl(uart_port *port, unsigned int set) { uart_update_mctrl(port, set, 0); }
void uart_clear_mctrl(uart_port *port, unsigned int clear) { uart_update_mctrl(port, 0, clear); }

void uart_port_dtr_rts(uart_port *uport, bool active)
{
    if (active)
        uart_set_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
    else
        uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
}

// The driver's pm operation receives the new state and the old one, and is skipped if the line is
// already in the wanted state. The state is recorded even when there is no port or no operation to
// call.
void uart_change_pm(uart_state *state, unsigned int pm_state)
{
    uart_port *port = state->uart_port;
    if (state->pm_state != pm_state) {
        if (port && port->ops->pm)
            port->ops->pm(port, pm_state, state->pm_state);
        state->pm_state = pm_state;
    }
}

// Transmission starts when a live port is attached and nothing holds it.
void __uart_start(uart_state *state)
{
    uart_port *uport = state->uart_port;
    // UPF_DEAD marks a port that is being registered or removed. Output held back by a stop is
    // picked up later, by uart_start or by uart_handle_cts_change.
    if (uport && !(uport->flags & UPF_DEAD) && !uart_tx_stopped(uport))
        uport->ops->start_tx(uport);
}

// Takes the transmit page out of the port under the lock; the caller frees it.
u8 *uart_take_xmit_page(uart_state *state)
{
    tty_port *port = &state->port;
    uart_port *uport = uart_port_ref(state);
    unsigned long flags = 0;
    if (uport)
        uart_port_lock_irqsave(uport, &flags);
    // Taking the pointer and resetting the fifo in one locked step means that a writer holding the
    // port lock sees either a usable buffer or none. The page is returned so that it can be freed
    // after the lock has been let go.
    u8 *page = port->xmit_buf;
    port->xmit_buf = nullptr;
    port->xmit_fifo = {0, 0, 0, 1, nullptr};
    uart_port_unlock_deref(uport, flags);
    return page;
}

// Null is fine here: uart_port_startup passes it when its page went into use, and uart_shutdown
// when the line had no page.
void uart_free_xmit_page(u8 *page)
{
    if (page)
        free_page(reinterpret_cast<unsigned long>(page));
}

// -- Line settings ----------------------------------------------------------------------------

void uart_change_line_settings(tty_struct *tty, uart_state *state, const ktermios *old)
{
    // Expects the line's mutex to be held. A null old means that there are no earlier settings to
    // compare with or to fall back on, as at start-up and resume.
    uart_port *uport = uart_port_check(state);
    if (!tty || !uport || uport->type == 0)
        return;
    ktermios *termios = &tty->termios;
    // The driver goes first and without the port lock. It may rewrite termios, so the status bits
    // below are taken from what it left behind.
    uport->ops->set_termios(uport, termios, old);

    unsigned long flags;
    uart_port_lock_irqsave(uport, &flags);
    if (termios->c_cflag & CRTSCTS)
        uport->status |= UPSTAT_CTS_ENABLE;
    else
        uport->status &= ~UPSTAT_CTS_ENABLE;
    if (termios->c_cflag & CLOCAL)
        uport->status &= ~UPSTAT_DCD_ENABLE;
    else
        uport->status |= UPSTAT_DCD_ENABLE;
    bool old_hw_stopped = uport->hw_stopped;
    // In software CTS mode a CTS line that is already low must stop the transmitter now, since a
    // report would come just with the next change. Comparing with the earlier value limits driver
    // calls to real transitions: switching CRTSCTS off while CTS is low makes hw_stopped false and
    // restarts output.
    uport->hw_stopped = uart_softcts_mode(uport) && !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
    if (uport->hw_stopped != old_hw_stopped) {
        if (!old_hw_stopped)
            uport->ops->stop_tx(uport);
        else
            __uart_start(state);
    }
    uart_port_unlock_irqrestore(uport, flags);
}

// -- Start-up and shutdown --------------------------------------------------------------------

int uart_port_startup(tty_struct *tty, uart_state *state, bool init_hw)
{
    // Expects the line's mutex to be held. Returns 0 when the hardware runs, 1 when the line may
    // be opened without it, and a negative error otherwise. uart_open, uart_set_info and
    // uart_do_autoconfig turn the 1 into success.
    uart_port *uport = uart_port_check(state);
    tty_port *port = &state->port;
    // No hardware: the line opens, but with the I/O-error flag.
    if (!uport || uport->type == 0)
        return 1;
    uart_change_pm(state, UART_PM_STATE_ON);

    // Allocated ahead of the lock because GFP_KERNEL may sleep. If the line still has a buffer,
    // for instance from a start-up that failed, the new page is not needed and is freed after the
    // unlock.
    auto *page = reinterpret_cast<u8 *>(get_zeroed_page(GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    unsigned long flags;
    uart_port_lock_irqsave(uport, &flags);
    if (!port->xmit_buf) {
        port->xmit_buf = page;
        __kfifo_init(&port->xmit_fifo, page, XMIT_SIZE, 1);
        page = nullptr;
    }
    uart_port_unlock_irqrestore(uport, flags);
    uart_free_xmit_page(page);

    int retval = uport->ops->startup(uport);
    if (retval == 0) {
        // The settings go in before the modem lines rise, so the other end sees DTR and RTS once
        // speed and format are right. At B0 the lines stay down. uart_port_activate passes init_hw
        // as false and leaves raising them to uart_dtr_rts.
        uart_change_line_settings(tty, state, nullptr);
        if (init_hw && tty && (tty->termios.c_cflag & CBAUD))
            uart_port_dtr_rts(uport, true);
    }
    // An administrator may still reconfigure a port that failed to start.
    if (retval && capable(CAP_SYS_ADMIN))
        return 1;
    return retval;
}

// Starts the hardware unless the line is already initialised. It does not set the initialised
// flag; uart_do_autoconfig and uart_set_info do so after a 0. When uart_port_startup gives
// anything but 0, the terminal gets TTY_IO_ERROR, and uart_ioctl then refuses everything except
// TIOCSERCONFIG.
int uart_startup(tty_struct *tty, uart_state *state, bool init_hw)
{
    tty_port *port = &state->port;
    if (!tty_port_initialized(port)) {
        int retval = uart_port_startup(tty, state, init_hw);
        if (retval) {
            if (tty)
                set_bit(TTY_IO_ERROR, &tty->flags);
            return retval;
        }
    }
    uart_port *uport = uart_port_check(state);
    if (!uport)
        return -EIO;
    // A line that started is usable again, whatever earlier start-ups left.
    if (tty)
        clear_bit(TTY_IO_ERROR, &tty->flags);
    serial_base_port_startup(uport);
    return 0;
}

// The hardware side of shutting a line down: waiters woken, the port shut and its interrupt
// handler finished.
void uart_port_shutdown(tty_port *port)
{
    uart_state *state = state_of(port);
    uart_port *uport = uart_port_check(state);
    wake_up_interruptible(&port->delta_msr_wait);
    if (uport) {
        uport->ops->shutdown(uport);
        // A handler may still be running on another CPU after the driver's shutdown. Waiting for
        // it here lets the callers free the transmit page afterwards.
        synchronize_irq(uport->irq);
    }
}

// Works on a line that was started and on one that was not: the initialised flag guards the
// hardware part, and a second call finds no page to free. The line's mutex must be held.
// TTY_IO_ERROR is set first, so operations that test it keep off the port while it goes down.
void uart_shutdown(tty_struct *tty, uart_state *state)
{
    uart_port *uport = uart_port_check(state);
    tty_port *port = &state->port;
    if (tty)
        set_bit(TTY_IO_ERROR, &tty->flags);
    if (uport)
        serial_base_port_shutdown(uport);
    if (tty_port_initialized(port)) {
        tty_port_set_initialized(port, false);
        // HUPCL decides whether the modem lines drop; with no terminal to ask, they drop.
        if (uport && (!tty || (tty->termios.c_cflag & HUPCL)))
            uart_port_dtr_rts(uport, false);
        uart_port_shutdown(port);
    }
    // Without this, uart_resume_port would start a line again that was shut down while it was
    // suspended.
    tty_port_set_suspended(port, false);
    uart_free_xmit_page(uart_take_xmit_page(state));
}

// -- Terminal operations ----------------------------------------------------------------------

int uart_install(tty_driver *driver, tty_struct *tty)
{
    // tty->index picks the line's record from the array that uart_register_driver allocated. The
    // other terminal operations find the line through driver_data, and uart_close takes a null
    // there as the sign that install did not run.
    auto *drv = static_cast<uart_driver *>(driver->driver_state);
    tty->driver_data = drv->state + tty->index;
    return tty_standard_install(driver, tty);
}

// A positive result is the 1 of uart_port_startup. The open then succeeds with TTY_IO_ERROR set,
// which lets an administrator configure the hardware through the open terminal.
int uart_open(tty_struct *tty, struct file *filp)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    int retval = tty_port_open(&state->port, tty, filp);
    return retval > 0 ? 0 : retval;
}

void uart_close(tty_struct *tty, struct file *filp)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    if (!state) {
        // The open failed before install: only its count is undone.
        auto *drv = static_cast<uart_driver *>(tty->driver->driver_state);
        tty_port *port = &drv->state[tty->index].port;
        unsigned long flags;
        spin_lock_irqsave(&port->lock, flags);
        --port->count;
        spin_unlock_irqrestore(&port->lock, flags);
        return;
    }
    tty_port_close(tty->port, tty, filp);
}

// Fills the fifo and starts the transmitter under one hold of the port lock, so the driver sees
// both as a single step. It may take fewer characters than offered: with 4000 queued, a write of
// 500 returns 96. A return of 0 means a full fifo, no buffer or no port.
ssize_t uart_write(tty_struct *tty, const u8 *buf, size_t count)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    if (WARN_ON(!state))
        return -EL3HLT;
    unsigned long flags;
    uart_port *port = uart_port_ref_lock(state, &flags);
    if (!state->port.xmit_buf) {
        uart_port_unlock_deref(port, flags);
        return 0;
    }
    ssize_t ret = 0;
    if (port)
        ret = __kfifo_in(&state->port.xmit_fifo, buf, unsigned(min(count, size_t(XMIT_SIZE))));
    __uart_start(state);
    uart_port_unlock_deref(port, flags);
    return ret;
}

// Queues the character without starting the transmitter; uart_flush_chars does that once a batch
// is in. Returns 1 if the character was taken, and 0 if the fifo is full or the line has no buffer
// or port.
int uart_put_char(tty_struct *tty, u8 ch)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    unsigned long flags;
    uart_port *port = uart_port_ref_lock(state, &flags);
    int ret = 0;
    if (port && state->port.xmit_buf)
        ret = int(__kfifo_in(&state->port.xmit_fifo, &ch, 1));
    uart_port_unlock_deref(port, flags);
    return ret;
}

void uart_start(tty_struct *tty)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    unsigned long flags;
    uart_port *port = uart_port_ref_lock(state, &flags);
    __uart_start(state);
    uart_port_unlock_deref(port, flags);
}

void uart_flush_chars(tty_struct *tty) { uart_start(tty); }

unsigned int uart_write_room(tty_struct *tty)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    unsigned long flags;
    uart_port *port = uart_port_ref_lock(state, &flags);
    // The buffer is tested first because the fifo has no storage behind it before start-up and
    // after shutdown, so its own idea of free space means nothing then.
    unsigned int ret = state->port.xmit_buf ? __kfifo_unused(&state->port.xmit_fifo) : 0;
    uart_port_unlock_deref(port, flags);
    return ret;
}

unsigned int uart_chars_in_buffer(tty_struct *tty)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    unsigned long flags;
    uart_port *port = uart_port_ref_lock(state, &flags);
    unsigned int ret = state->port.xmit_buf ? __kfifo_used(&state->port.xmit_fifo) : 0;
    uart_port_unlock_deref(port, flags);
    return ret;
}

void uart_flush_buffer(tty_struct *tty)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    if (!state) {
        WARN(1, "uart_flush_buffer: no state for %s\n", tty_name(tty));
        return;
    }
    unsigned long flags;
    uart_port *port = uart_port_ref_lock(state, &flags);
    if (!port)
        return;
    // Equal indexes empty the fifo without touching its data. The driver drops what it holds under
    // the same lock, so the two cannot disagree. Writers are woken after the unlock, because the
    // wake-up may lead back into uart_write, which takes the lock itself.
    state->port.xmit_fifo.in = state->port.xmit_fifo.out = 0;
    if (port->ops->flush_buffer)
        port->ops->flush_buffer(port);
    uart_port_unlock_deref(port, flags);
    tty_port_tty_wakeup(&state->port);
}

// Unsent characters stay in the fifo, and uart_start goes on from there.
void uart_stop(tty_struct *tty)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    unsigned long flags;
    uart_port *port = uart_port_ref_lock(state, &flags);
    if (port)
        port->ops->stop_tx(port);
    uart_port_unlock_deref(port, flags);
}

void uart_send_xchar(tty_struct *tty, u8 ch)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    uart_port *port = uart_port_ref(state);
    if (!port)
        return;
    // A flow character bypasses the fifo, so it does not wait behind queued data. Without a driver
    // operation it is left in x_char, which uart_xchar_out sends and clears. start_tx is called
    // directly instead of through __uart_start, because the character has to go out even while
    // normal output is stopped.
    if (port->ops->send_xchar) {
        port->ops->send_xchar(port, char(ch));
    } else {
        unsigned long flags;
        uart_port_lock_irqsave(port, &flags);
        port->x_char = ch;
        if (ch)
            port->ops->start_tx(port);
        uart_port_unlock_irqrestore(port, flags);
    }
    uart_port_deref(port);
}

// The flow controls a throttle change concerns: the FIFO's own, software flow control when the
// line asks for IXOFF, hardware flow control when it asks for CRTSCTS.
upstat_t throttle_mask(const tty_struct *tty)
{
    upstat_t mask = UPSTAT_SYNC_FIFO;
    if (tty->termios.c_iflag & IXOFF)
        mask |= UPSTAT_AUTOXOFF;
    if (tty->termios.c_cflag & CRTSCTS)
        mask |= UPSTAT_AUTORTS;
    return mask;
}

// The driver handles the kinds of flow control that the port's status says it has, and the core
// does the rest. With CRTSCTS and IXOFF both on and just UPSTAT_AUTORTS in status, the driver's
// throttle is called, that bit leaves the mask, and the core sends the stop character but does not
// touch RTS.
void uart_throttle(tty_struct *tty)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    upstat_t mask = throttle_mask(tty);
    uart_port *port = uart_port_ref(state);
    if (!port)
        return;
    if (port->status & mask) {
        port->ops->throttle(port);
        mask &= ~port->status;
    }
    if (mask & UPSTAT_AUTORTS)
        uart_clear_mctrl(port, TIOCM_RTS);
    if (mask & UPSTAT_AUTOXOFF)
        uart_send_xchar(tty, tty->termios.c_cc[VSTOP]);
    uart_port_deref(port);
}

// The mirror of uart_throttle: the kinds the hardware does not cover are released by raising RTS
// or sending the start character.
void uart_unthrottle(tty_struct *tty)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    upstat_t mask = throttle_mask(tty);
    uart_port *port = uart_port_ref(state);
    if (!port)
        return;
    if (port->status & mask) {
        port->ops->unthrottle(port);
        mask &= ~port->status;
    }
    if (mask & UPSTAT_AUTORTS)
        uart_set_mctrl(port, TIOCM_RTS);
    if (mask & UPSTAT_AUTOXOFF)
        uart_send_xchar(tty, tty->termios.c_cc[VSTART]);
    uart_port_deref(port);
}

// The outputs come from the stored mctrl and the inputs from the hardware. A line without a port
// or with TTY_IO_ERROR gives -EIO, and the hardware is not read.
int uart_tiocmget(tty_struct *tty)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    tty_port *port = &state->port;
    int result = -EIO;
    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_check(state);
    if (uport && !tty_io_error(tty)) {
        unsigned long flags;
        uart_port_lock_irqsave(uport, &flags);
        result = int(uport->mctrl | uport->ops->get_mctrl(uport));
        uart_port_unlock_irqrestore(uport, flags);
    }
    mutex_unlock(&port->mutex);
    return result;
}

int uart_tiocmset(tty_struct *tty, unsigned int set, unsigned int clear)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    tty_port *port = &state->port;
    int ret = -EIO;
    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_check(state);
    if (uport && !tty_io_error(tty)) {
        uart_update_mctrl(uport, set, clear);
        ret = 0;
    }
    mutex_unlock(&port->mutex);
    return ret;
}

// A port without a break operation still reports success; -EIO means that no port is attached.
int uart_break_ctl(tty_struct *tty, int break_state)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    tty_port *port = &state->port;
    int ret = -EIO;
    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_check(state);
    if (uport) {
        if (uport->type != 0 && uport->ops->break_ctl)
            uport->ops->break_ctl(uport, break_state);
        ret = 0;
    }
    mutex_unlock(&port->mutex);
    return ret;
}

void uart_set_ldisc(tty_struct *tty)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_check(state);
    // The initialised flag is cleared by shutdown and by suspend, so this test keeps the driver
    // from being called while its hardware is down.
    if (uport && uport->ops->set_ldisc && tty_port_initialized(port))
        uport->ops->set_ldisc(uport, &tty->termios);
    mutex_unlock(&port->mutex);
}

// Runs after the new values are already in tty->termios; old holds the ones before. It returns
// early when nothing the hardware cares about has changed, so a change in c_lflag alone causes no
// reprogramming. Otherwise the port is reconfigured, and a move to or from B0 is then carried over
// to the modem lines.
void uart_set_termios(tty_struct *tty, const ktermios *old)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    u32 cflag = tty->termios.c_cflag;
    u32 iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
    bool sw_changed = false;

    mutex_lock(&state->port.mutex);
    uart_port *uport = uart_port_check(state);
    if (!uport)
        goto out;
    // A driver doing software flow control also cares about the flow characters.
    if (uport->flags & UPF_SOFT_FLOW) {
        iflag_mask |= IXANY | IXON | IXOFF;
        sw_changed = old && (tty->termios.c_cc[VSTART] != old->c_cc[VSTART] ||
                             tty->termios.c_cc[VSTOP] != old->c_cc[VSTOP]);
    }
    if (old && cflag == old->c_cflag && tty->termios.c_ospeed == old->c_ospeed &&
        tty->termios.c_ispeed == old->c_ispeed && ((tty->termios.c_iflag ^ old->c_iflag) & iflag_mask) == 0 &&
        !sw_changed)
        goto out;

    uart_change_line_settings(tty, state, old);
    // The driver may have changed the settings.
    cflag = tty->termios.c_cflag;
    // Going to B0 drops both lines, and leaving it raises DTR again. RTS stays down if CRTSCTS is
    // on and the terminal is throttled, since raising it would invite input that the reader has no
    // room for; the release is then left to uart_unthrottle.
    if (old && (old->c_cflag & CBAUD) && !(cflag & CBAUD)) {
        uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
    } else if (old && !(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
        unsigned int mask = TIOCM_DTR;
        if (!(cflag & CRTSCTS) || !test_bit(TTY_THROTTLED, &tty->flags))
            mask |= TIOCM_RTS;
        uart_set_mctrl(uport, mask);
    }
out:
    mutex_unlock(&state->port.mutex);
}

// Takes a reference instead of the line's mutex, so a long wait does not block other operations
// through this function but does hold back uart_detach_port. A port without a type or a fifo size
// is not waited for. The loop ends on an empty transmitter, a signal or the deadline.
void uart_wait_until_sent(tty_struct *tty, int timeout)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    uart_port *port = uart_port_ref(state);
    if (!port)
        return;
    if (port->type == 0 || port->fifosize == 0) {
        uart_port_deref(port);
        return;
    }
    // Poll once per fifth of a character, at most the whole time-out.
    unsigned long char_time = max(nsecs_to_jiffies(port->frame_time / 5), 1ul);
    if (timeout > 0 && unsigned(timeout) < char_time)
        char_time = unsigned(timeout);
    // Sixteen characters of 1041667 ns plus 20 ms of slack come to about 37 ms, so the wait is
    // limited to about 73 ms before rounding to jiffies. The limit also stands in for a missing
    // time-out. With CTS flow control the other end may pause output for any length of time, so
    // the caller's time-out is kept, and 0 then means no deadline.
    if (!uart_cts_enabled(port)) {
        // Without flow control the FIFO drains within twice its own time.
        unsigned long fifo_timeout =
            max(nsecs_to_jiffies(u64(port->fifosize) * port->frame_time + 20ull * 1000000), 1ul);
        if (timeout <= 0 || unsigned(timeout) > 2 * fifo_timeout)
            timeout = int(2 * fifo_timeout);
    }
    unsigned long expire = jiffies + unsigned(timeout);
    while (!port->ops->tx_empty(port)) {
        msleep_interruptible(unsigned(char_time));
        if (signal_pending(current))
            break;
        if (timeout > 0 && time_after(jiffies, expire))
            break;
    }
    uart_port_deref(port);
}

// Closes an active line whatever its open count and leaves an inactive one alone. The buffer is
// flushed and the hardware shut before the count and the terminal pointer are cleared.
// uart_flush_buffer needs a reference and the port lock but not the mutex, so it can be called
// with the mutex held.
void uart_hangup(tty_struct *tty)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_check(state);
    WARN(!uport, "hangup of detached port!\n");
    if (tty_port_active(port)) {
        uart_flush_buffer(tty);
        uart_shutdown(tty, state);
        unsigned long flags;
        spin_lock_irqsave(&port->lock, flags);
        port->count = 0;
        spin_unlock_irqrestore(&port->lock, flags);
        tty_port_set_active(port, false);
        tty_port_tty_set(port, nullptr);
        if (uport)
            uart_change_pm(state, UART_PM_STATE_OFF);
        wake_up_interruptible(&port->open_wait);
        wake_up_interruptible(&port->delta_msr_wait);
    }
    mutex_unlock(&port->mutex);
}

// The counters are copied as a block under the port lock, so the numbers belong to one moment; the
// conversion to the caller's format runs after the unlock.
int uart_get_icount(tty_struct *tty, serial_icounter_struct *icount)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    unsigned long flags;
    uart_port *uport = uart_port_ref_lock(state, &flags);
    if (!uport)
        return -EIO;
    uart_icount c = uport->icount;
    uart_port_unlock_deref(uport, flags);
    icount->cts = int(c.cts);
    icount->dsr = int(c.dsr);
    icount->rng = int(c.rng);
    icount->dcd = int(c.dcd);
    icount->rx = int(c.rx);
    icount->tx = int(c.tx);
    icount->frame = int(c.frame);
    icount->overrun = int(c.overrun);
    icount->parity = int(c.parity);
    icount->brk = int(c.brk);
    icount->buf_overrun = int(c.buf_overrun);
    return 0;
}

// -- Port operations --------------------------------------------------------------------------

bool uart_carrier_raised(tty_port *port)
{
    uart_state *state = state_of(port);
    uart_port *uport = uart_port_ref(state);
    // A missing port cannot tell: the open goes on.
    if (WARN_ON(!uport))
        return true;
    unsigned long flags;
    uart_port_lock_irqsave(uport, &flags);
    // Modem-line interrupts are switched on before the carrier is read. If it rises just after the
    // read, uart_handle_dcd_change still gets to hear of it and wakes the waiting open.
    if (uport->ops->enable_ms)
        uport->ops->enable_ms(uport);
    unsigned int mctrl = uport->ops->get_mctrl(uport);
    uart_port_unlock_irqrestore(uport, flags);
    uart_port_deref(uport);
    return mctrl & TIOCM_CAR;
}

void uart_dtr_rts(tty_port *port, bool active)
{
    uart_port *uport = uart_port_ref(state_of(port));
    if (!uport)
        return;
    uart_port_dtr_rts(uport, active);
    uart_port_deref(uport);
}

// The order matters: reception stops, the hardware is shut and its handler finished, then the
// transmit page is freed. Power goes last, because the steps before it still use the device.
void uart_tty_port_shutdown(tty_port *port)
{
    uart_state *state = state_of(port);
    uart_port *uport = uart_port_check(state);
    if (WARN(!uport, "detached port still initialized!\n"))
        return;
    unsigned long flags;
    uart_port_lock_irqsave(uport, &flags);
    uport->ops->stop_rx(uport);
    uart_port_unlock_irqrestore(uport, flags);
    serial_base_port_shutdown(uport);
    uart_port_shutdown(port);
    tty_port_set_suspended(port, false);
    uart_free_xmit_page(uart_take_xmit_page(state));
    uart_change_pm(state, UART_PM_STATE_OFF);
}

// The UPF_DEAD test turns opens away while a port is being registered or removed. A line without
// usable hardware is marked active here, so that uart_hangup, which acts on active lines, covers
// it as well.
int uart_port_activate(tty_port *port, tty_struct *tty)
{
    uart_state *state = state_of(port);
    uart_port *uport = uart_port_check(state);
    if (!uport || (uport->flags & UPF_DEAD))
        return -ENXIO;
    int ret = uart_startup(tty, state, false);
    if (ret > 0)
        tty_port_set_active(port, true);
    return ret;
}

// There is no destruct operation because each tty_port is part of the uart_state array, which
// uart_unregister_driver frees as a whole.
constexpr tty_port_operations uart_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts = uart_dtr_rts,
    .shutdown = uart_tty_port_shutdown,
    .activate = uart_port_activate,
    .destruct = nullptr,
};

// -- Serial information ---------------------------------------------------------------------

int uart_get_info(tty_port *port, serial_struct *retinfo)
{
    uart_state *state = state_of(port);
    // The answer is zeroed before the port is looked up. line_info ignores the return value, so
    // the attributes of a line without a port read as zeros instead of old stack contents.
    memset(retinfo, 0, sizeof(*retinfo));
    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_check(state);
    if (!uport) {
        mutex_unlock(&port->mutex);
        return -EIO;
    }
    retinfo->type = int(uport->type);
    retinfo->line = int(uport->line);
    retinfo->port = u32(uport->iobase);
    retinfo->irq = int(uport->irq);
    retinfo->flags = int(u32(uport->flags));
    retinfo->xmit_fifo_size = int(uport->fifosize);
    retinfo->baud_base = int(uport->uartclk / 16);
    // The delays are kept in jiffies but reported in hundredths of a second, so 500 ms reads as
    // 50. ASYNC_CLOSING_WAIT_NONE is a marker and not a time, and bypasses the conversion here as
    // it does in uart_set_info.
    retinfo->close_delay = u16(jiffies_to_msecs(port->close_delay) / 10);
    retinfo->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
                                ? u16(ASYNC_CLOSING_WAIT_NONE)
                                : u16(jiffies_to_msecs(port->closing_wait) / 10);
    retinfo->custom_divisor = int(uport->custom_divisor);
    retinfo->hub6 = uport->hub6;
    retinfo->io_type = uport->iotype;
    retinfo->iomem_reg_shift = uport->regshift;
    retinfo->iomem_base = uport->mapbase;
    mutex_unlock(&port->mutex);
    return 0;
}

int uart_get_info_user(tty_struct *tty, serial_struct *ss)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    return uart_get_info(&state->port, ss) < 0 ? -EIO : 0;
}

// The caller holds termios_rwsem and the line's mutex. Differences are worked out and checked
// before the record is touched, and a caller without CAP_SYS_ADMIN branches off early. The line is
// shut down before its address or interrupt changes, and check_and_exit then starts a stopped line
// or reprograms a running one.
int uart_set_info(tty_struct *tty, tty_port *port, uart_state *state, serial_struct *new_info)
{
    uart_port *uport = uart_port_check(state);
    if (!uport)
        return -EIO;
    unsigned long new_port = new_info->port;
    unsigned int close_delay = msecs_to_jiffies(unsigned(new_info->close_delay) * 10);
    unsigned int closing_wait = new_info->closing_wait == ASYNC_CLOSING_WAIT_NONE
                                    ? ASYNC_CLOSING_WAIT_NONE
                                    : unsigned(msecs_to_jiffies(unsigned(new_info->closing_wait) * 10));
    // On a fixed port, a different address, type or interrupt does not show up in either flag, so
    // it is ignored and not applied, unless verify_port objects to it.
    bool fixed = uport->flags & UPF_FIXED_PORT;
    bool change_irq = !fixed && unsigned(new_info->irq) != uport->irq;
    bool change_port = !fixed && (new_port != uport->iobase || new_info->iomem_base != uport->mapbase ||
                                  new_info->hub6 != uport->hub6 || new_info->io_type != uport->iotype ||
                                  new_info->iomem_reg_shift != uport->regshift ||
                                  unsigned(new_info->type) != uport->type);
    upf_t old_flags = uport->flags;
    upf_t new_flags = u32(new_info->flags);
    unsigned int old_custom_divisor = uport->custom_divisor;
    int retval;

    if (!fixed && new_info->baud_base == 0)
        return -EINVAL;

    if (!capable(CAP_SYS_ADMIN)) {
        // Only the user flags and the custom divisor are a user's to change.
        if (change_irq || change_port || unsigned(new_info->baud_base) != uport->uartclk / 16 ||
            close_delay != port->close_delay || closing_wait != port->closing_wait ||
            (new_info->xmit_fifo_size && unsigned(new_info->xmit_fifo_size) != uport->fifosize) ||
            ((new_flags ^ old_flags) & ~UPF_USR_MASK) != 0)
            return -EPERM;
        uport->flags = (uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
        uport->custom_divisor = unsigned(new_info->custom_divisor);
        goto check_and_exit;
    }

    if (uport->ops->verify_port) {
        retval = uport->ops->verify_port(uport, new_info);
        if (retval)
            return retval;
    }
    if (new_info->irq < 0 || unsigned(new_info->irq) >= nr_irqs || new_info->baud_base < 9600)
        return -EINVAL;

    if (change_port || change_irq) {
        // Nobody else may be using the line while its hardware changes.
        if (tty_port_users(port) > 1)
            return -EBUSY;
        // The old interrupt and address must be out of use before they are released or replaced.
        // The start-up at the end of the function brings the line back.
        uart_shutdown(tty, state);
    }

    if (change_port) {
        unsigned long old_iobase = uport->iobase;
        u32 old_mapbase = uport->mapbase;
        unsigned int old_type = uport->type;
        unsigned char old_hub6 = uport->hub6, old_iotype = uport->iotype, old_regshift = uport->regshift;

        // The old range is given up before the new one is requested, so the two may overlap. The
        // locals above hold what is needed to return to it.
        if (old_type != 0 && uport->ops->release_port)
            uport->ops->release_port(uport);
        uport->iobase = new_port;
        uport->type = unsigned(new_info->type);
        uport->hub6 = u8(new_info->hub6);
        uport->iotype = new_info->io_type;
        uport->regshift = u8(new_info->iomem_reg_shift);
        uport->mapbase = new_info->iomem_base;

        retval = 0;
        if (uport->type != 0 && uport->ops->request_port)
            retval = uport->ops->request_port(uport);
        if (retval) {
            // The new addresses cannot be had: the old ones come back.
            uport->iobase = old_iobase;
            uport->type = old_type;
            uport->hub6 = old_hub6;
            uport->iotype = old_iotype;
            uport->regshift = old_regshift;
            uport->mapbase = old_mapbase;
            // Someone else may have taken the old range in the meantime. The port is then left
            // with type 0, which uart_port_startup treats as no hardware, so addresses it does not
            // own are not used.
            if (old_type != 0 && uport->ops->request_port && uport->ops->request_port(uport))
                uport->type = 0;
            return -EBUSY;
        }
    }

    if (change_irq)
        uport->irq = unsigned(new_info->irq);
    // This reverses the division in uart_get_info: a baud_base of 115200 stores a clock of
    // 1843200.
    if (!fixed)
        uport->uartclk = unsigned(new_info->baud_base) * 16;
    uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
    uport->custom_divisor = unsigned(new_info->custom_divisor);
    port->close_delay = close_delay;
    port->closing_wait = closing_wait;
    // A size of 0 means that the present one is kept.
    if (new_info->xmit_fifo_size)
        uport->fifosize = unsigned(new_info->xmit_fifo_size);

check_and_exit:
    if (uport->type == 0)
        return 0;
    if (tty_port_initialized(port)) {
        // A running line is reprogrammed just when the speed flags or the custom divisor changed,
        // as these alter the speed that 38400 stands for. termios itself is the same as before, so
        // there are no old settings to pass.
        if (((old_flags ^ uport->flags) & UPF_SPD_MASK) || old_custom_divisor != uport->custom_divisor) {
            if (uport->flags & UPF_SPD_MASK)
                printk_ratelimited(KERN_NOTICE "%s sets custom speed on %s. This is deprecated.\n", current->comm,
                                   tty_name(port->tty));
            uart_change_line_settings(tty, state, nullptr);
        }
        return 0;
    }
    // This starts a line that was shut down above or was not running yet, and raises its modem
    // lines. The flag is set here because uart_startup leaves it to its callers.
    retval = uart_startup(tty, state, true);
    if (retval == 0)
        tty_port_set_initialized(port, true);
    return retval > 0 ? 0 : retval;
}

int uart_set_info_user(tty_struct *tty, serial_struct *ss)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    tty_port *port = &state->port;
    // termios_rwsem is taken before the line's mutex, in the same order as in uart_ioctl;
    // reversing it in one place could deadlock. Holding it for writing keeps termios steady while
    // the driver is given the settings.
    down_write(&tty->termios_rwsem);
    mutex_lock(&port->mutex);
    int retval = uart_set_info(tty, port, state, ss);
    mutex_unlock(&port->mutex);
    up_write(&tty->termios_rwsem);
    return retval;
}

// -- RS485 and ISO 7816 -----------------------------------------------------------------------

void uart_sanitize_serial_rs485_delays(uart_port *port, serial_rs485 *rs485)
{
    // A delay that cannot be had is corrected with a warning instead of failing the request: to 0
    // if the port does not support it, or to RS485_MAX_RTS_DELAY if it is too long. In
    // rs485_supported, a delay that is not 0 just means that the port can do it.
    if (!port->rs485_supported.delay_rts_before_send) {
        if (rs485->delay_rts_before_send)
            pr_warn_ratelimited("%s (%u): RTS delay before sending not supported\n", port->name, port->line);
        rs485->delay_rts_before_send = 0;
    } else if (rs485->delay_rts_before_send > RS485_MAX_RTS_DELAY) {
        rs485->delay_rts_before_send = RS485_MAX_RTS_DELAY;
        pr_warn_ratelimited("%s (%u): RTS delay before sending clamped to %u ms\n", port->name, port->line,
                            rs485->delay_rts_before_send);
    }
    if (!port->rs485_supported.delay_rts_after_send) {
        if (rs485->delay_rts_after_send)
            pr_warn_ratelimited("%s (%u): RTS delay after sending not supported\n", port->name, port->line);
        rs485->delay_rts_after_send = 0;
    } else if (rs485->delay_rts_after_send > RS485_MAX_RTS_DELAY) {
        rs485->delay_rts_after_send = RS485_MAX_RTS_DELAY;
        pr_warn_ratelimited("%s (%u): RTS delay after sending clamped to %u ms\n", port->name, port->line,
                            rs485->delay_rts_after_send);
    }
}

// Turns a request into a record the driver can take, by adjusting it and not by refusing it. A
// record without SER_RS485_ENABLED is zeroed whole. Otherwise unsupported flags go, one RTS
// setting is chosen, the delays are bounded and the padding is cleared.
void uart_sanitize_serial_rs485(uart_port *port, serial_rs485 *rs485)
{
    u32 supported_flags = port->rs485_supported.flags;
    if (!(rs485->flags & SER_RS485_ENABLED)) {
        memset(rs485, 0, sizeof(*rs485));
        return;
    }
    // RS422 has no RTS control: only the mode and bus termination stay.
    if (rs485->flags & SER_RS485_MODE_RS422) {
        rs485->flags &= SER_RS485_ENABLED | SER_RS485_MODE_RS422 | SER_RS485_TERMINATE_BUS;
        return;
    }
    rs485->flags &= supported_flags;
    // Exactly one of the two RTS settings.
    if (!(rs485->flags & SER_RS485_RTS_ON_SEND) == !(rs485->flags & SER_RS485_RTS_AFTER_SEND)) {
        // The two negations are equal when both flags are set or both are clear. With both set on
        // a port that supports SER_RS485_RTS_ON_SEND, that one stays and the other is removed.
        if (supported_flags & SER_RS485_RTS_ON_SEND) {
            rs485->flags |= SER_RS485_RTS_ON_SEND;
            rs485->flags &= ~SER_RS485_RTS_AFTER_SEND;
            pr_warn_ratelimited("%s (%u): invalid RTS setting, using RTS_ON_SEND instead\n", port->name,
                                port->line);
        } else {
            rs485->flags |= SER_RS485_RTS_AFTER_SEND;
            rs485->flags &= ~SER_RS485_RTS_ON_SEND;
            pr_warn_ratelimited("%s (%u): invalid RTS setting, using RTS_AFTER_SEND instead\n", port->name,
                                port->line);
        }
    }
    uart_sanitize_serial_rs485_delays(port, rs485);
    memset(rs485->padding0, 0, sizeof(rs485->padding0));
    memset(rs485->padding1, 0, sizeof(rs485->padding1));
}

// Setting the GPIO may sleep, so this must run without the port lock; the callers do it before
// taking the lock or after releasing it. A disabled record leaves the line at its present level.
void uart_set_rs485_termination(uart_port *port, const serial_rs485 *rs485)
{
    if (!(rs485->flags & SER_RS485_ENABLED) || !port->rs485_term_gpio)
        return;
    gpiod_set_value_cansleep(port->rs485_term_gpio, !!(rs485->flags & SER_RS485_TERMINATE_BUS));
}

void uart_set_rs485_rx_during_tx(uart_port *port, const serial_rs485 *rs485)
{
    if (!(rs485->flags & SER_RS485_ENABLED) || !port->rs485_rx_during_tx_gpio)
        return;
    gpiod_set_value_cansleep(port->rs485_rx_during_tx_gpio, !!(rs485->flags & SER_RS485_RX_DURING_TX));
}

// The port's RS485 record applied at registration and resume; a refusal turns RS485 off.
int uart_rs485_config(uart_port *port)
{
    serial_rs485 *rs485 = &port->rs485;
    if (!(rs485->flags & SER_RS485_ENABLED))
        return 0;
    uart_sanitize_serial_rs485(port, rs485);
    uart_set_rs485_termination(port, rs485);
    uart_set_rs485_rx_during_tx(port, rs485);
    int ret = 0;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // The driver gets null in place of terminal settings, because this also runs at registration,
    // when the line need not have a terminal. It has to cope with that, unlike in
    // uart_set_rs485_config, where termios is passed.
    if (port->rs485_config)
        ret = port->rs485_config(port, nullptr, rs485);
    uart_port_unlock_irqrestore(port, flags);
    if (ret) {
        // A zeroed record makes rs485_on false, so uart_update_mctrl drives the modem lines again.
        memset(rs485, 0, sizeof(*rs485));
        if (port->rs485_term_gpio)
            gpiod_set_value_cansleep(port->rs485_term_gpio, 0);
        if (port->rs485_rx_during_tx_gpio)
            gpiod_set_value_cansleep(port->rs485_rx_during_tx_gpio, 0);
    }
    return ret;
}

// Refuses what cannot be honoured before uart_sanitize_serial_rs485 adjusts the rest. A flag the
// port does not support fails unless it is one of SER_RS485_LEGACY_FLAGS, which pass here. The
// address flags need SER_RS485_ADDRB, and an address given without its own flag is an error too.
int uart_check_rs485_flags(uart_port *port, const serial_rs485 *rs485)
{
    u32 flags = rs485->flags;
    if ((flags & ~port->rs485_supported.flags) & ~SER_RS485_LEGACY_FLAGS)
        return -EINVAL;
    if ((flags & (SER_RS485_ADDR_RECV | SER_RS485_ADDR_DEST)) && !(flags & SER_RS485_ADDRB))
        return -EINVAL;
    if (!(flags & SER_RS485_ADDR_RECV) && rs485->addr_recv)
        return -EINVAL;
    if (!(flags & SER_RS485_ADDR_DEST) && rs485->addr_dest)
        return -EINVAL;
    return 0;
}

int uart_get_rs485_config(uart_port *port, void *user)
{
    serial_rs485 aux;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // The record is copied to the stack under the lock, because copy_to_user may fault and sleep,
    // which is not allowed with the port lock held.
    aux = port->rs485;
    uart_port_unlock_irqrestore(port, flags);
    return copy_to_user(user, &aux, sizeof(aux)) ? -EFAULT : 0;
}

// The request is checked and sanitised, the GPIO lines are moved, and the driver then gets the
// record under the port lock. port->rs485 is replaced just after the driver has agreed, so on a
// refusal it still holds the earlier record, and the GPIO lines can be put back from it.
int uart_set_rs485_config(tty_struct *tty, uart_port *port, void *user)
{
    if (!(port->rs485_supported.flags & SER_RS485_ENABLED))
        return -ENOTTY;
    serial_rs485 rs485;
    if (copy_from_user(&rs485, user, sizeof(rs485)))
        return -EFAULT;
    int ret = uart_check_rs485_flags(port, &rs485);
    if (ret)
        return ret;
    uart_sanitize_serial_rs485(port, &rs485);
    uart_set_rs485_termination(port, &rs485);
    uart_set_rs485_rx_during_tx(port, &rs485);

    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    ret = port->rs485_config ? port->rs485_config(port, &tty->termios, &rs485) : 0;
    if (!ret) {
        port->rs485 = rs485;
        // Leaving RS485 hands the modem lines back to the core.
        if (!(rs485.flags & SER_RS485_ENABLED))
            port->ops->set_mctrl(port, port->mctrl);
    }
    uart_port_unlock_irqrestore(port, flags);
    if (ret) {
        // The lines follow the last record the driver took.
        uart_set_rs485_termination(port, &port->rs485);
        uart_set_rs485_rx_during_tx(port, &port->rs485);
        return ret;
    }
    // The stored record goes back to the caller, which can see from it what the sanitising step
    // changed.
    return copy_to_user(user, &port->rs485, sizeof(port->rs485)) ? -EFAULT : 0;
}

int uart_get_iso7816_config(uart_port *port, void *user)
{
    if (!port->iso7816_config)
        return -ENOTTY;
    serial_iso7816 aux;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    aux = port->iso7816;
    uart_port_unlock_irqrestore(port, flags);
    return copy_to_user(user, &aux, sizeof(aux)) ? -EFAULT : 0;
}

// A reserved word that is not 0 is refused before the driver is asked. This function does not
// write port->iso7816 itself; the caller gets back what the driver's iso7816_config left there.
int uart_set_iso7816_config(uart_port *port, void *user)
{
    if (!port->iso7816_config)
        return -ENOTTY;
    serial_iso7816 iso7816;
    if (copy_from_user(&iso7816, user, sizeof(iso7816)))
        return -EFAULT;
    for (u32 word : iso7816.reserved)
        if (word)
            return -EINVAL;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    int ret = port->iso7816_config(port, &iso7816);
    uart_port_unlock_irqrestore(port, flags);
    if (ret)
        return ret;
    return copy_to_user(user, &port->iso7816, sizeof(port->iso7816)) ? -EFAULT : 0;
}

// -- Serial ioctls ----------------------------------------------------------------------------

// TIOCSERCONFIG: the driver finds the port's type (and irq) again.
int uart_do_autoconfig(tty_struct *tty, uart_state *state)
{
    tty_port *port = &state->port;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (mutex_lock_interruptible(&port->mutex))
        return -ERESTARTSYS;
    uart_port *uport = uart_port_check(state);
    int ret = -EIO;
    if (!uport)
        goto out;
    ret = -EBUSY;
    // One user means the caller alone. The line is shut down and its address range given up before
    // the driver probes, which another user of the line would not survive.
    if (tty_port_users(port) == 1) {
        uart_shutdown(tty, state);
        if (uport->type != 0 && uport->ops->release_port)
            uport->ops->release_port(uport);
        int flags = UART_CONFIG_TYPE;
        if (uport->flags & UPF_AUTO_IRQ)
            flags |= UART_CONFIG_IRQ;
        uport->ops->config_port(uport, flags);
        // The line comes back with DTR and RTS raised unless its speed is B0. If the probe found
        // nothing, the type is 0 and uart_startup gives 1, which is reported as success below.
        ret = uart_startup(tty, state, true);
        if (ret == 0)
            tty_port_set_initialized(port, true);
        if (ret > 0)
            ret = 0;
    }
out:
    mutex_unlock(&port->mutex);
    return ret;
}

// Compares counters and not line levels, so a pulse that is over before the sleeper runs still
// counts: a ring counter of 4 against a saved 3 is a change. Bits of arg other than the four
// tested here have no effect.
bool uart_modem_changed(uart_port *uport, unsigned long arg, const uart_icount *prev)
{
    unsigned long flags;
    uart_port_lock_irqsave(uport, &flags);
    uart_icount now = uport->icount;
    uart_port_unlock_irqrestore(uport, flags);
    return ((arg & TIOCM_RNG) && now.rng != prev->rng) || ((arg & TIOCM_DSR) && now.dsr != prev->dsr) ||
           ((arg & TIOCM_CAR) && now.dcd != prev->dcd) || ((arg & TIOCM_CTS) && now.cts != prev->cts);
}

// TIOCMIWAIT: sleeps until a requested modem line's counter moves.
int uart_wait_modem_status(uart_state *state, unsigned long arg)
{
    uart_port *uport = uart_port_ref(state);
    if (!uport)
        return -EIO;
    unsigned long flags;
    uart_port_lock_irqsave(uport, &flags);
    // The starting counters are saved before the sleep, so a change that comes between here and
    // the sleep is still found by the comparison. The reference is held throughout, which keeps
    // the port attached while this function uses it.
    uart_icount prev = uport->icount;
    if (uport->ops->enable_ms)
        uport->ops->enable_ms(uport);
    uart_port_unlock_irqrestore(uport, flags);
    int ret = wait_event_interruptible(state->port.delta_msr_wait, uart_modem_changed(uport, arg, &prev));
    uart_port_deref(uport);
    return ret ? -ERESTARTSYS : 0;
}

// A pending x_char or a fifo that is free to run will reach the transmitter shortly, even if the
// chip reports empty right now. A stopped fifo does not count, since nothing moves from it until
// output is started again.
int uart_get_lsr_info(uart_state *state, uart_port *uport, void *user)
{
    u32 result = uport->ops->tx_empty(uport);
    // Characters still to go mean the transmitter is not really empty.
    if (uport->x_char || (__kfifo_used(&state->port.xmit_fifo) > 0 && !uart_tx_stopped(uport)))
        result &= ~TIOCSER_TEMT;
    return copy_to_user(user, &result, sizeof(result)) ? -EFAULT : 0;
}

// TIOCSERCONFIG comes before the error test because a line opened without hardware has
// TTY_IO_ERROR set, and this command is what finds the hardware. TIOCMIWAIT may sleep for long and
// so runs without the mutex. The others hold it and test the flag a second time, as a hang-up may
// have come while they waited for the mutex.
int uart_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    auto *state = static_cast<uart_state *>(tty->driver_data);
    tty_port *port = &state->port;
    void *uarg = reinterpret_cast<void *>(arg);
    int ret = -ENOIOCTLCMD;

    if (cmd == TIOCSERCONFIG) {
        down_write(&tty->termios_rwsem);
        ret = uart_do_autoconfig(tty, state);
        up_write(&tty->termios_rwsem);
        return ret;
    }
    if (tty_io_error(tty))
        return -EIO;
    if (cmd == TIOCMIWAIT)
        return uart_wait_modem_status(state, arg);

    // The RS485 call passes termios to the driver, so it also needs termios_rwsem, taken outside
    // the mutex as in uart_set_info_user.
    if (cmd == TIOCSRS485)
        down_write(&tty->termios_rwsem);
    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_check(state);
    if (!uport || tty_io_error(tty)) {
        ret = -EIO;
    } else {
        switch (cmd) {
        case TIOCSERGETLSR:
            ret = uart_get_lsr_info(state, uport, uarg);
            break;
        case TIOCGRS485:
            ret = uart_get_rs485_config(uport, uarg);
            break;
        case TIOCSRS485:
            ret = uart_set_rs485_config(tty, uport, uarg);
            break;
        case TIOCSISO7816:
            ret = uart_set_iso7816_config(uport, uarg);
            break;
        case TIOCGISO7816:
            ret = uart_get_iso7816_config(uport, uarg);
            break;
        default:
            // If the driver has no ioctl operation, ret keeps -ENOIOCTLCMD, which says that the
            // command was not handled here.
            if (uport->ops->ioctl)
                ret = uport->ops->ioctl(uport, cmd, arg);
            break;
        }
    }
    mutex_unlock(&port->mutex);
    if (cmd == TIOCSRS485)
        up_write(&tty->termios_rwsem);
    return ret;
}

// -- /proc/tty/driver ------------------------------------------------------------------------

void uart_line_info(seq_file *m, uart_driver *drv, int i)
{
    // A line without a port prints nothing. A port of type 0 gets just the first part, for example
    // "0: uart:unknown port:000003F8 irq:4".
    uart_state *state = drv->state + i;
    tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_check(state);
    if (!uport)
        goto out;
    {
        bool mmio = uport->iotype != UPIO_PORT && uport->iotype != UPIO_HUB6;
        seq_printf(m, "%u: uart:%s %s%08llX irq:%u", uport->line, uart_type(uport), mmio ? "mmio:0x" : "port:",
                   mmio ? static_cast<unsigned long long>(uport->mapbase)
                        : static_cast<unsigned long long>(uport->iobase),
                   uport->irq);
        if (uport->type == 0) {
            seq_putc(m, '\n');
            goto out;
        }
        // The traffic counters and modem lines are shown to callers with CAP_SYS_ADMIN; for others
        // the line ends after the interrupt number.
        if (capable(CAP_SYS_ADMIN)) {
            // Reading the modem lines needs a powered port, so a sleeping one is switched on for
            // the read and then put back into the state it had. The line's mutex is held across
            // both changes.
            unsigned int pm_state = state->pm_state;
            if (pm_state != UART_PM_STATE_ON)
                uart_change_pm(state, UART_PM_STATE_ON);
            unsigned long flags;
            uart_port_lock_irqsave(uport, &flags);
            unsigned int status = uport->ops->get_mctrl(uport);
            uart_port_unlock_irqrestore(uport, flags);
            if (pm_state != UART_PM_STATE_ON)
                uart_change_pm(state, pm_state);

            seq_printf(m, " tx:%u rx:%u", uport->icount.tx, uport->icount.rx);
            if (uport->icount.frame)
                seq_printf(m, " fe:%u", uport->icount.frame);
            if (uport->icount.parity)
                seq_printf(m, " pe:%u", uport->icount.parity);
            if (uport->icount.brk)
                seq_printf(m, " brk:%u", uport->icount.brk);
            if (uport->icount.overrun)
                seq_printf(m, " oe:%u", uport->icount.overrun);
            if (uport->icount.buf_overrun)
                seq_printf(m, " bo:%u", uport->icount.buf_overrun);

            char stat_buf[32] = {};
            // RTS and DTR are outputs and come from the stored mctrl; the other four are inputs
            // and come from the hardware read above.
            struct {
                bool on;
                const char *text;
            } lines[] = {
                {bool(uport->mctrl & TIOCM_RTS), "|RTS"}, {bool(status & TIOCM_CTS), "|CTS"},
                {bool(uport->mctrl & TIOCM_DTR), "|DTR"}, {bool(status & TIOCM_DSR), "|DSR"},
                {bool(status & TIOCM_CAR), "|CD"},        {bool(status & TIOCM_RNG), "|RI"},
            };
            for (const auto &l : lines)
                if (l.on)
                    strlcat(stat_buf, l.text, sizeof(stat_buf));
            // Each text begins with a bar, and the first bar is turned into a space: RTS and CTS
            // give " RTS|CTS". The six texts together take 22 characters, so they fit in the
            // buffer.
            if (stat_buf[0])
                stat_buf[0] = ' ';
            seq_puts(m, stat_buf);
        }
        seq_putc(m, '\n');
    }
out:
    mutex_unlock(&port->mutex);
}

int uart_proc_show(seq_file *m, void *)
{
    auto *ttydrv = static_cast<tty_driver *>(m->private_);
    auto *drv = static_cast<uart_driver *>(ttydrv->driver_state);
    seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
    for (int i = 0; i < drv->nr; i++)
        uart_line_info(m, drv, i);
    return 0;
}

// These are the entry points per terminal. uart_open and uart_close go through tty_port, which
// comes back through uart_port_ops for the hardware side.
constexpr tty_operations uart_tty_ops = {
    .lookup = nullptr,
    .install = uart_install,
    .remove = nullptr,
    .open = uart_open,
    .close = uart_close,
    .shutdown = nullptr,
    .cleanup = nullptr,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .ldisc_ok = nullptr,
    .set_ldisc = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .resize = nullptr,
    .get_icount = uart_get_icount,
    .get_info_user = uart_get_info_user,
    .set_info_user = uart_set_info_user,
    .show_fdinfo = nullptr,
    .proc_show = uart_proc_show,
};

// -- Per-line attributes ----------------------------------------------------------------------

serial_struct line_info(device *dev)
{
    // The driver data is the tty_port that serial_core_add_one_port handed over with the device.
    // Each read takes a fresh copy under the line's mutex, so two attributes read one after the
    // other may describe different moments.
    serial_struct tmp;
    uart_get_info(static_cast<tty_port *>(dev_get_drvdata(dev)), &tmp);
    return tmp;
}

ssize_t uartclk_show(device *dev, device_attribute *, char *buf)
{
    // The clock is rebuilt from baud_base, so what the division by 16 dropped is lost: a clock of
    // 1843205 shows as 1843200.
    return sysfs_emit(buf, "%d\n", line_info(dev).baud_base * 16);
}
ssize_t type_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", line_info(dev).type); }
ssize_t line_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", line_info(dev).line); }
ssize_t port_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "0x%lX\n", static_cast<unsigned long>(line_info(dev).port));
}
ssize_t irq_show(device *dev, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", line_info(dev).irq); }
ssize_t flags_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "0x%X\n", unsigned(line_info(dev).flags));
}
ssize_t xmit_fifo_size_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", line_info(dev).xmit_fifo_size);
}
ssize_t close_delay_show(device *dev, device_attribute *, char *buf)
{
    // The unit is hundredths of a second, as uart_get_info converts it.
    return sysfs_emit(buf, "%u\n", unsigned(line_info(dev).close_delay));
}
ssize_t closing_wait_show(device *dev, device_attribute *, char *buf)
{
    // In hundredths of a second too, except that ASYNC_CLOSING_WAIT_NONE is printed as its plain
    // number.
    return sysfs_emit(buf, "%u\n", unsigned(line_info(dev).closing_wait));
}
ssize_t custom_divisor_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", line_info(dev).custom_divisor);
}
ssize_t io_type_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(line_info(dev).io_type));
}
ssize_t iomem_base_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "0x%lX\n", static_cast<unsigned long>(line_info(dev).iomem_base));
}
ssize_t iomem_reg_shift_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u\n", unsigned(line_info(dev).iomem_reg_shift));
}

// The answer N covers a line without a port as well as a port that is not a console.
ssize_t console_show(device *dev, device_attribute *, char *buf)
{
    auto *port = static_cast<tty_port *>(dev_get_drvdata(dev));
    uart_state *state = state_of(port);
    bool console = false;
    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_check(state);
    if (uport)
        console = uart_console(uport);
    mutex_unlock(&port->mutex);
    return sysfs_emit(buf, "%c\n", console ? 'Y' : 'N');
}

// A line can stop being a console, but none can become one: this system has no serial consoles.
ssize_t console_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    auto *port = static_cast<tty_port *>(dev_get_drvdata(dev));
    uart_state *state = state_of(port);
    bool user_wants;
    int ret = kstrtobool(buf, &user_wants);
    if (ret)
        return ret;
    mutex_lock(&port->mutex);
    uart_port *uport = uart_port_check(state);
    if (!uport)
        ret = -ENXIO;
    else if (user_wants && !uart_console(uport))
        ret = -ENOENT;
    mutex_unlock(&port->mutex);
    return ret < 0 ? ret : ssize_t(count);
}

// The macro ties a name to the matching _show function above and defines dev_attr_ plus that name,
// so the two have to be renamed together. The RW form also needs a _store function.
DEVICE_ATTR_RO(uartclk);
DEVICE_ATTR_RO(type);
DEVICE_ATTR_RO(line);
DEVICE_ATTR_RO(port);
DEVICE_ATTR_RO(irq);
DEVICE_ATTR_RO(flags);
DEVICE_ATTR_RO(xmit_fifo_size);
DEVICE_ATTR_RO(close_delay);
DEVICE_ATTR_RO(closing_wait);
DEVICE_ATTR_RO(custom_divisor);
DEVICE_ATTR_RO(io_type);
DEVICE_ATTR_RO(iomem_base);
DEVICE_ATTR_RO(iomem_reg_shift);
DEVICE_ATTR_RW(console);

// The list is read up to the null entry. An attribute defined above appears on the lines just if
// it is listed here as well.
sysfs_attribute *tty_dev_attrs[] = {
    &dev_attr_uartclk.attr,        &dev_attr_type.attr,         &dev_attr_line.attr,
    &dev_attr_port.attr,           &dev_attr_irq.attr,          &dev_attr_flags.attr,
    &dev_attr_xmit_fifo_size.attr, &dev_attr_close_delay.attr,  &dev_attr_closing_wait.attr,
    &dev_attr_custom_divisor.attr, &dev_attr_io_type.attr,      &dev_attr_iomem_base.attr,
    &dev_attr_iomem_reg_shift.attr, &dev_attr_console.attr,     nullptr,
};

// With a null name the files appear directly in the terminal device's directory and not in a
// subdirectory.
constexpr attribute_group tty_dev_attr_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .is_bin_visible = nullptr,
    .bin_size = nullptr,
    .attrs = tty_dev_attrs,
    .bin_attrs = nullptr,
};

// -- Port registration ------------------------------------------------------------------------

void uart_report_port(uart_driver *, uart_port *port)
{
    char address[64];
    switch (port->iotype) {
    case UPIO_PORT:
        snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
        break;
    case UPIO_HUB6:
        snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, unsigned(port->hub6));
        break;
    case UPIO_MEM:
    case UPIO_MEM16:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_AU:
    case UPIO_TSI:
        snprintf(address, sizeof(address), "MMIO 0x%llx", static_cast<unsigned long long>(port->mapbase));
        break;
    default:
        strscpy(address, "*unknown*", sizeof(address));
        break;
    }
    const char *parent = port->dev ? dev_name(port->dev) : "";
    const char *sep = port->dev ? ": " : "";
    // base_baud is a sixteenth of the clock. For 1843200 it prints 115200, and with
    // UPF_MAGIC_MULTIPLIER the second message names 230400 and 460800.
    pr_info("%s%s%s at %s (irq = %u, base_baud = %u) is a %s\n", parent, sep, port->name, address, port->irq,
            port->uartclk / 16, uart_type(port));
    if (port->flags & UPF_MAGIC_MULTIPLIER)
        pr_info("%s%s%s extra baud rates supported: %u, %u", parent, sep, port->name, port->uartclk / 8,
                port->uartclk / 4);
}

// Probes the port if asked, reports it and brings its modem lines to a known state, with the power
// on for as long as that takes. It runs before the terminal device is registered. A port whose
// type stays 0 is not reported or powered and can be configured later through the open line.
void uart_configure_port(uart_driver *drv, uart_state *state, uart_port *port)
{
    // Only a port with an address can be configured.
    if (!port->iobase && !port->mapbase && !port->membase)
        return;
    if (port->flags & UPF_BOOT_AUTOCONF) {
        // Clearing the type first means that a probe which finds nothing leaves 0 behind; a fixed
        // type is kept.
        if (!(port->flags & UPF_FIXED_TYPE))
            port->type = 0;
        int flags = UART_CONFIG_TYPE;
        if (port->flags & UPF_AUTO_IRQ)
            flags |= UART_CONFIG_IRQ;
        port->ops->config_port(port, flags);
    }
    if (port->type != 0) {
        uart_report_port(drv, port);
        uart_change_pm(state, UART_PM_STATE_ON);
        unsigned long flags;
        uart_port_lock_irqsave(port, &flags);
        // Keeps a DTR level that was already asked for and drops the other outputs. The value is
        // written even if it did not change, so that the hardware and the stored copy agree.
        port->mctrl &= TIOCM_DTR;
        if (!rs485_on(port))
            port->ops->set_mctrl(port, port->mctrl);
        uart_port_unlock_irqrestore(port, flags);
        // This comes after the unlock because uart_rs485_config takes the port lock itself and may
        // sleep on the GPIO lines.
        uart_rs485_config(port);
        uart_change_pm(state, UART_PM_STATE_OFF);
    }
}

// What removal undoes of a port attached to its line (the line's mutex not held): the terminal
// device and terminal, the driver's resources, the texts, then every reference.
void uart_detach_port(uart_driver *drv, uart_state *state, uart_port *uport, bool tty_registered)
{
    tty_port *port = &state->port;
    // False comes from serial_core_add_one_port, whose failures leave no terminal device to
    // remove.
    if (tty_registered)
        tty_port_unregister_device(port, drv->tty_driver, uport->line);
    tty_struct *tty = tty_port_tty_get(port);
    if (tty) {
        // The hang-up leads to uart_hangup, which takes the line's mutex; that is why the mutex
        // must be free on entry. The reference from tty_port_tty_get keeps the terminal in place
        // until it is done.
        tty_vhangup(port->tty);
        tty_kref_put(tty);
    }
    if (uport->type != 0 && uport->ops->release_port)
        uport->ops->release_port(uport);
    // uport itself is not freed here, so its pointers are cleared to keep the freed memory from
    // being reached through it.
    kfree(uport->tty_groups);
    uport->tty_groups = nullptr;
    kfree(uport->name);
    uport->name = nullptr;
    uport->type = 0;
    // serial_core_unregister_port takes the null as proof that the detach ran, and
    // serial_core_ctrl_find passes over ports without a port device.
    uport->port_dev = nullptr;

    mutex_lock(&port->mutex);
    // This drops the reference that stood for the registration, and from zero on uart_port_ref
    // fails. The wait lasts until the remaining holders have called uart_port_deref, and uart_port
    // is cleared after that, so a holder does not lose its port halfway.
    WARN_ON(atomic_dec_return(&state->refcount) < 0);
    wait_event(state->remove_wait, !atomic_read(&state->refcount));
    state->uart_port = nullptr;
    mutex_unlock(&port->mutex);
}

// Attaches uport to its line and creates the terminal device; the caller holds port_mutex and has
// already made the port device. A line number that is out of range or in use is refused before
// anything is changed. Later failures go through undo, which shares uart_detach_port with normal
// removal.
int serial_core_add_one_port(uart_driver *drv, uart_port *uport)
{
    if (uport->line >= unsigned(drv->nr))
        return -EINVAL;
    uart_state *state = drv->state + uport->line;
    tty_port *port = &state->port;
    int ret = 0;

    mutex_lock(&port->mutex);
    if (state->uart_port) {
        mutex_unlock(&port->mutex);
        return -EINVAL;
    }
    // The undefined state differs from both ON and OFF, so the first uart_change_pm gets through
    // to the driver.
    state->pm_state = UART_PM_STATE_UNDEFINED;
    atomic_set(&state->refcount, 1);
    init_waitqueue_head(&state->remove_wait);
    state->uart_port = uport;
    uport->state = state;
    {
        unsigned long flags;
        uart_port_lock_irqsave(uport, &flags);
        uport->cons = drv->cons;
        uart_port_unlock_irqrestore(uport, flags);
    }
    uport->minor = unsigned(drv->tty_driver->minor_start) + uport->line;
    uport->name = kasprintf(GFP_KERNEL, "%s%d", drv->dev_name, drv->tty_driver->name_base + int(uport->line));
    if (!uport->name) {
        ret = -ENOMEM;
        goto undo;
    }

    tty_port_link_device(port, drv->tty_driver, uport->line);
    uart_configure_port(drv, state, uport);
    port->console = uart_console(uport);

    {
        // The list holds one or two groups and must end in a null, which is the last entry as
        // kcalloc zeroed it.
        size_t num_groups = uport->attr_group ? 3 : 2;
        uport->tty_groups = static_cast<const attribute_group **>(kcalloc(num_groups, sizeof(void *), GFP_KERNEL));
        if (!uport->tty_groups) {
            ret = -ENOMEM;
            goto undo;
        }
        uport->tty_groups[0] = &tty_dev_attr_group;
        if (uport->attr_group)
            uport->tty_groups[1] = uport->attr_group;
    }

    // The terminal device can be opened as soon as it is registered, and uart_port_activate turns
    // away a dead port, so the flag has to be cleared before that.
    uport->flags &= ~UPF_DEAD;
    {
        device *tty_dev = tty_port_register_device_attr_serdev(port, drv->tty_driver, uport->line, uport->dev, port,
                                                                uport->tty_groups);
        if (IS_ERR(tty_dev)) {
            // A line that can never open is no port: it is taken down again.
            uport->flags |= UPF_DEAD;
            dev_err(uport->dev, "Cannot register tty device on line %u\n", uport->line);
            ret = int(PTR_ERR(tty_dev));
            goto undo;
        }
        device_set_wakeup_capable(tty_dev, true);
    }
    mutex_unlock(&port->mutex);
    return 0;

undo:
    // uart_detach_port takes the mutex itself and would deadlock if it were still held.
    mutex_unlock(&port->mutex);
    uart_detach_port(drv, state, uport, false);
    uport->state = nullptr;
    return ret;
}

void serial_core_remove_one_port(uart_driver *drv, uart_port *uport)
{
    uart_state *state = drv->state + uport->line;
    tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    // The pointer is read under the line's mutex, and the port_mutex held by the caller keeps
    // another registration or removal from changing the line after the unlock.
    uart_port *uart_port = uart_port_check(state);
    if (uart_port != uport)
        dev_alert(uport->dev, "Removing wrong port: %p != %p\n", static_cast<void *>(uart_port),
                  static_cast<void *>(uport));
    mutex_unlock(&port->mutex);
    // Another port's line is left alone.
    if (uart_port != uport)
        return;
    uart_detach_port(drv, state, uport, true);
}

// The controller device of (parent, ctrl_id) among the driver's attached ports, if any.
serial_ctrl_device *serial_core_ctrl_find(uart_driver *drv, device *phys_dev, unsigned int ctrl_id)
{
    // The controller is reached as the parent of an attached port's port device. No reference is
    // taken; the result holds because both callers keep port_mutex. A port without a port device
    // does not count, so null after a detach means that the controller has no attached port left.
    for (int i = 0; i < drv->nr; i++) {
        uart_state *state = drv->state + i;
        tty_port *port = &state->port;
        mutex_lock(&port->mutex);
        uart_port *uport = state->uart_port;
        device *ctrl = nullptr;
        if (uport && uport->dev == phys_dev && uport->ctrl_id == ctrl_id && uport->port_dev)
            ctrl = uport->port_dev->dev.parent;
        mutex_unlock(&port->mutex);
        if (ctrl)
            return container_of(ctrl, serial_ctrl_device, dev);
    }
    return nullptr;
}

} // namespace

// Output is held either by the terminal's own flow control or by CTS through hw_stopped. A port
// that has no state or terminal is judged by hw_stopped alone.
bool uart_tx_stopped(uart_port *port)
{
    tty_struct *tty = port->state ? port->state->port.tty : nullptr;
    return (tty && tty->flow.stopped) || port->hw_stopped;
}

// Prepares the line records and the terminal driver; the ports are attached later, one by one,
// through serial_core_register_port. The records must be complete before tty_register_driver makes
// them reachable. If a step fails, what was made before it is undone and drv->state is null again.
int uart_register_driver(uart_driver *drv)
{
    drv->state = static_cast<uart_state *>(kcalloc(size_t(drv->nr), sizeof(uart_state), GFP_KERNEL));
    if (!drv->state)
        return -ENOMEM;
    // With TTY_DRIVER_DYNAMIC_DEV, the terminal devices are made as ports are attached and not for
    // the whole range at once, so a line without a port has none.
    tty_driver *normal = tty_alloc_driver(unsigned(drv->nr), TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
    if (IS_ERR(normal)) {
        kfree(drv->state);
        drv->state = nullptr;
        return int(PTR_ERR(normal));
    }
    drv->tty_driver = normal;
    normal->driver_name = drv->driver_name;
    normal->name = drv->dev_name;
    normal->major = drv->major;
    normal->minor_start = drv->minor;
    normal->type = TTY_DRIVER_TYPE_SERIAL;
    normal->subtype = SERIAL_TYPE_NORMAL;
    normal->init_termios = tty_std_termios;
    normal->init_termios.c_cflag = UART_INIT_CFLAG;
    normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
    // This is the way back from the terminal driver to drv, used by uart_install and
    // uart_proc_show.
    normal->driver_state = drv;
    tty_set_operations(normal, &uart_tty_ops);

    for (int i = 0; i < drv->nr; i++) {
        uart_state *state = drv->state + i;
        tty_port_init(&state->port);
        state->port.ops = &uart_port_ops;
        init_waitqueue_head(&state->remove_wait);
    }

    int retval = tty_register_driver(normal);
    if (retval) {
        for (int i = 0; i < drv->nr; i++)
            tty_port_destroy(&drv->state[i].port);
        tty_driver_kref_put(normal);
        kfree(drv->state);
        drv->state = nullptr;
        drv->tty_driver = nullptr;
    }
    return retval;
}

// The ports have to be removed beforehand, as the records are freed without a look at uart_port.
// Unregistering comes first so that the terminal layer no longer opens lines whose records are
// about to go.
void uart_unregister_driver(uart_driver *drv)
{
    tty_driver *p = drv->tty_driver;
    tty_unregister_driver(p);
    tty_driver_kref_put(p);
    for (int i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    kfree(drv->state);
    drv->state = nullptr;
    drv->tty_driver = nullptr;
}

// Tells the console code which terminal driver and line belong to a console. co->data has to point
// to the uart_driver.
tty_driver *uart_console_device(console *co, int *index)
{
    auto *p = static_cast<uart_driver *>(co->data);
    *index = co->index;
    return p->tty_driver;
}

// Builds the controller if needed, then the port device, then the line, and on failure takes down
// in reverse what this call made. port_mutex covers the whole sequence, so two ports of one
// controller cannot both find it missing and create it twice. Before the bus is up, the caller
// gets -EPROBE_DEFER.
int serial_core_register_port(uart_driver *drv, uart_port *port)
{
    mutex_lock(&port_mutex);
    // Until the line is complete the port counts as dead, so __uart_start and uart_port_activate
    // keep off it. serial_core_add_one_port clears the flag.
    port->flags |= UPF_DEAD;
    serial_ctrl_device *ctrl_dev = serial_core_ctrl_find(drv, port->dev, port->ctrl_id);
    // Stays null if the controller already existed. The removal calls below then do nothing, so a
    // failure here does not take away a controller that other ports use.
    serial_ctrl_device *new_ctrl_dev = nullptr;
    int ret;
    if (!ctrl_dev) {
        new_ctrl_dev = serial_base_ctrl_add(port, port->dev);
        if (IS_ERR(new_ctrl_dev)) {
            ret = int(PTR_ERR(new_ctrl_dev));
            goto out;
        }
        ctrl_dev = new_ctrl_dev;
    }
    {
        serial_port_device *port_dev = serial_base_port_add(port, ctrl_dev);
        if (IS_ERR(port_dev)) {
            ret = int(PTR_ERR(port_dev));
            serial_base_ctrl_device_remove(new_ctrl_dev);
            goto out;
        }
        // Set before the port is attached, because serial_core_ctrl_find finds a controller
        // through the port devices of attached ports.
        port->port_dev = port_dev;
        ret = serial_core_add_one_port(drv, port);
        if (ret) {
            // The local pointer is used because uart_detach_port may have cleared port->port_dev
            // by now.
            serial_base_port_device_remove(port_dev);
            serial_base_ctrl_device_remove(new_ctrl_dev);
        }
    }
out:
    mutex_unlock(&port_mutex);
    return ret;
}

void serial_core_unregister_port(uart_driver *drv, uart_port *port)
{
    // These values are saved up front: uart_detach_port clears port->port_dev, yet the port device
    // and its controller still have to be removed after it.
    device *phys_dev = port->dev;
    serial_port_device *port_dev = port->port_dev;
    unsigned int ctrl_id = port->ctrl_id;
    mutex_lock(&port_mutex);
    port->flags |= UPF_DEAD;
    serial_ctrl_device *ctrl_dev = port_dev ? container_of(port_dev->dev.parent, serial_ctrl_device, dev) : nullptr;
    serial_core_remove_one_port(drv, port);
    // A cleared port_dev shows that the line was detached. If the line held a different port,
    // nothing was detached and the devices stay.
    if (!port->port_dev && port_dev) {
        serial_base_port_device_remove(port_dev);
        // The controller goes with the last port naming it.
        if (!serial_core_ctrl_find(drv, phys_dev, ctrl_id))
            serial_base_ctrl_device_remove(ctrl_dev);
    }
    mutex_unlock(&port_mutex);
}

// -- Services for UART drivers: received characters and modem lines ----------------------------

void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag)
{
    // Here status carries the chip's error bits, and overrun says which of them means an overrun.
    // A character with an ignored error is dropped, but an overrun does not spoil the character it
    // came with. If an overrun is the sole error and not ignored, the character goes in first and
    // a 0 flagged TTY_OVERRUN follows. Characters the flip buffer cannot take are counted in
    // buf_overrun.
    tty_port *tport = &port->state->port;
    if ((status & port->ignore_status_mask & ~overrun) == 0)
        if (tty_insert_flip_char(tport, u8(ch), u8(flag)) == 0)
            ++port->icount.buf_overrun;
    // An overrun adds a character of its own, flagged.
    if (status & ~port->ignore_status_mask & overrun)
        if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
            ++port->icount.buf_overrun;
}

// The line discipline is told of the change whatever the settings say. The rest depends on
// UPSTAT_DCD_ENABLE, which uart_change_line_settings sets while CLOCAL is off: a rising carrier
// lets blocked opens go on, and a lost one hangs the terminal up.
void uart_handle_dcd_change(uart_port *port, bool active)
{
    tty_port *tport = &port->state->port;
    tty_struct *tty = tport->tty;
    if (tty) {
        tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->dcd_change)
                ld->ops->dcd_change(tty, active);
            tty_ldisc_deref(ld);
        }
    }
    port->icount.dcd++;
    if (port->status & UPSTAT_DCD_ENABLE) {
        if (active)
            wake_up_interruptible(&tport->open_wait);
        else if (tty)
            tty_hangup(tty);
    }
}

// The counter moves with each report, while the rest concerns ports whose hardware does not pause
// by itself. hw_stopped gives each transition one effect, so a second low report in a row does
// nothing. The flag is changed under the port lock elsewhere, so callers need to hold that lock
// here too.
void uart_handle_cts_change(uart_port *port, bool active)
{
    port->icount.cts++;
    if (uart_softcts_mode(port)) {
        if (port->hw_stopped) {
            if (active) {
                port->hw_stopped = false;
                port->ops->start_tx(port);
                uart_write_wakeup(port);
            }
        } else if (!active) {
            port->hw_stopped = true;
            port->ops->stop_tx(port);
        }
    }
}

void uart_write_wakeup(uart_port *port)
{
    // Woken from the driver's interrupt handler: the port's own state may be gone.
    if (WARN_ON(!port->state))
        return;
    tty_port_tty_wakeup(&port->state->port);
}

// Sends the waiting flow character by writing it to the register at offset. Clearing x_char marks
// it as sent; otherwise it would go out again, and uart_get_lsr_info would go on reporting a busy
// transmitter.
void uart_xchar_out(uart_port *port, int offset)
{
    port->serial_out(port, offset, port->x_char);
    port->icount.tx++;
    port->x_char = 0;
}

// -- RS485 from device properties; suspend and resume ------------------------------------------

int uart_get_rs485_mode(uart_port *port)
{
    // Fills port->rs485 from the firmware properties. uart_configure_port applies that record, so
    // this has to run before the port is registered. Without RS485 support, a device or a firmware
    // node, the port is left as it was.
    serial_rs485 *rs485conf = &port->rs485;
    device *dev = port->dev;
    if (!(port->rs485_supported.flags & SER_RS485_ENABLED) || !dev || !dev_fwnode(dev))
        return 0;

    u32 rts_delay[2];
    // The two delays are read as a pair, before sending and then after sending. If the property is
    // missing or too short, both become 0.
    if (device_property_read_u32_array(dev, "rs485-rts-delay", rts_delay, 2) == 0) {
        rs485conf->delay_rts_before_send = rts_delay[0];
        rs485conf->delay_rts_after_send = rts_delay[1];
    } else {
        rs485conf->delay_rts_before_send = 0;
        rs485conf->delay_rts_after_send = 0;
    }
    uart_sanitize_serial_rs485_delays(port, rs485conf);

    // The flags that the properties decide are cleared first, so a missing property means off.
    // SER_RS485_RTS_ON_SEND is the starting choice, and "rs485-rts-active-low" swaps it for the
    // other, which leaves exactly one of them set.
    rs485conf->flags &= ~(SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX |
                          SER_RS485_TERMINATE_BUS);
    rs485conf->flags |= SER_RS485_RTS_ON_SEND;
    if (device_property_read_bool(dev, "rs485-rx-during-tx"))
        rs485conf->flags |= SER_RS485_RX_DURING_TX;
    if (device_property_read_bool(dev, "vorel,rs485-enabled-at-boot-time"))
        rs485conf->flags |= SER_RS485_ENABLED;
    if (device_property_read_bool(dev, "rs485-rts-active-low")) {
        rs485conf->flags &= ~SER_RS485_RTS_ON_SEND;
        rs485conf->flags |= SER_RS485_RTS_AFTER_SEND;
    }

    // The line is claimed low, so termination is off until a record asks for it. A missing line
    // gives null and is no error; a present one adds its flag to what the port supports, so that
    // the flag survives sanitising.
    gpio_desc *desc = devm_gpiod_get_optional(dev, "rs485-term", GPIOD_OUT_LOW);
    if (IS_ERR(desc))
        return dev_err_probe(dev, int(PTR_ERR(desc)), "Cannot get rs485-term-gpios\n");
    port->rs485_term_gpio = desc;
    if (desc)
        port->rs485_supported.flags |= SER_RS485_TERMINATE_BUS;

    // The line is claimed at the level the property asks for, so it is right from the outset and
    // not just once a record is applied.
    gpiod_flags dflags = (rs485conf->flags & SER_RS485_RX_DURING_TX) ? GPIOD_OUT_HIGH : GPIOD_OUT_LOW;
    desc = devm_gpiod_get_optional(dev, "rs485-rx-during-tx", dflags);
    if (IS_ERR(desc))
        return dev_err_probe(dev, int(PTR_ERR(desc)), "Cannot get rs485-rx-during-tx-gpios\n");
    port->rs485_rx_during_tx_gpio = desc;
    if (desc)
        port->rs485_supported.flags |= SER_RS485_RX_DURING_TX;
    return 0;
}

namespace {

// The terminal device of the port's line (a reference), or none.
device *uart_tty_device(uart_driver *drv, uart_port *uport)
{
    // The parent may have other children, such as the serial-base controller, so the terminal
    // device is picked out by its device number. The caller has to drop the returned reference
    // with put_device.
    if (!uport->dev)
        return nullptr;
    struct match {
        u32 devt;
    } m = {MKDEV(unsigned(drv->tty_driver->major), uport->minor)};
    return device_find_child(uport->dev, &m, [](device *dev, const void *data) {
        return int(dev->devt == static_cast<const match *>(data)->devt);
    });
}

bool irq_wake_set(unsigned int irq)
{
    // An interrupt without a descriptor counts as not armed. uart_resume_port asks this first, so
    // that disable_irq_wake is not called without an earlier enable.
    irq_desc *desc = irq_to_desc(irq);
    return desc && (desc->state & IRQD_WAKEUP_STATE);
}

} // namespace

// Stops the line but keeps what uart_resume_port needs: the terminal with its settings, the modem
// outputs in mctrl, and the transmit page with its unsent characters.
int uart_suspend_port(uart_driver *drv, uart_port *uport)
{
    uart_state *state = drv->state + uport->line;
    tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    device *tty_dev = uart_tty_device(drv, uport);
    if (tty_dev && device_may_wakeup(tty_dev)) {
        // The line wakes the system: it stays up, its interrupt a wake source.
        enable_irq_wake(uport->irq);
        put_device(tty_dev);
        mutex_unlock(&port->mutex);
        return 0;
    }
    if (tty_dev)
        put_device(tty_dev);
    // Tells uart_resume_port that the line was really stopped and not left running as a wake
    // source.
    uport->suspended = true;

    if (tty_port_initialized(port)) {
        const uart_ops *ops = uport->ops;
        // The suspended flag remembers that the line was running, so that resume starts it again.
        // Clearing the initialised flag makes uart_set_ldisc and the shutdown path treat the
        // hardware as down.
        tty_port_set_suspended(port, true);
        tty_port_set_initialized(port, false);
        unsigned long flags;
        uart_port_lock_irqsave(uport, &flags);
        ops->stop_tx(uport);
        if (!rs485_on(uport))
            ops->set_mctrl(uport, 0);
        // mctrl reads as 0 while the port winds down. The saved value is put back after the
        // shutdown, and resume drives DTR and RTS from it.
        unsigned int mctrl = uport->mctrl;
        uport->mctrl = 0;
        ops->stop_rx(uport);
        uart_port_unlock_irqrestore(uport, flags);

        // Four looks at the transmitter, 10 ms apart.
        int tries;
        for (tries = 3; !ops->tx_empty(uport) && tries; tries--)
            msleep(10);
        if (!tries)
            dev_err(uport->dev, "%s: Unable to drain transmitter\n", uport->name);
        ops->shutdown(uport);
        uport->mctrl = mctrl;
    }
    uart_change_pm(state, UART_PM_STATE_OFF);
    mutex_unlock(&port->mutex);
    return 0;
}

int uart_resume_port(uart_driver *drv, uart_port *uport)
{
    uart_state *state = drv->state + uport->line;
    tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    device *tty_dev = uart_tty_device(drv, uport);
    // If suspended is still false, the line stayed up to wake the system, and there is just the
    // wake setting to undo.
    if (!uport->suspended && tty_dev && device_may_wakeup(tty_dev)) {
        if (irq_wake_set(uport->irq))
            disable_irq_wake(uport->irq);
        put_device(tty_dev);
        mutex_unlock(&port->mutex);
        return 0;
    }
    if (tty_dev)
        put_device(tty_dev);
    uport->suspended = false;

    // The flag is set if the line was running at suspend, and a shutdown in between clears it.
    // Without it the port is not started and keeps its present power state.
    if (tty_port_suspended(port)) {
        const uart_ops *ops = uport->ops;
        uart_change_pm(state, UART_PM_STATE_ON);
        unsigned long flags;
        uart_port_lock_irqsave(uport, &flags);
        // The outputs are held low until the port has started and its settings are back; the value
        // saved in mctrl is written after that.
        if (!rs485_on(uport))
            ops->set_mctrl(uport, 0);
        uart_port_unlock_irqrestore(uport, flags);

        tty_struct *tty = port->tty;
        int ret = ops->startup(uport);
        // The hardware may have lost its registers, so the line settings and the RS485 record are
        // written again before the modem lines rise and queued characters are sent. On failure the
        // initialised flag is still clear, so uart_shutdown skips the driver's shutdown, sets
        // TTY_IO_ERROR and frees the transmit page.
        if (ret == 0) {
            if (tty)
                uart_change_line_settings(tty, state, nullptr);
            uart_rs485_config(uport);
            uart_port_lock_irqsave(uport, &flags);
            if (!rs485_on(uport))
                ops->set_mctrl(uport, uport->mctrl);
            ops->start_tx(uport);
            uart_port_unlock_irqrestore(uport, flags);
            tty_port_set_initialized(port, true);
        } else {
            // The hardware did not come back: the line is shut down.
            uart_shutdown(tty, state);
        }
        tty_port_set_suspended(port, false);
    }
    mutex_unlock(&port->mutex);
    return 0;
}

} // namespace vorel
