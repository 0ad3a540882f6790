// A test UART and its serial-core driver "test-uart" (lines "ttyTU", type "TESTUART", input clock
// 1843200 Hz, configured at boot), used by the host tests and the console test image.  The
// hardware is an in-memory register model: 16-byte transmit and receive FIFOs, line and modem
// status with their change bits, a loop-back bit that feeds the transmitter into the receiver
// (and the modem outputs into the inputs), and an interrupt-identification register the
// driver's handler reads.  The interrupt is a real descriptor the test allocates and raises
// (generic_handle_irq_safe); outside loop-back, transmitted bytes collect on a "wire" buffer and
// the test puts received bytes on the line with rx_line.
#pragma once

#include <vorel/err.h>
#include <vorel/interrupt.h>
#include <vorel/irqdesc.h>
#include <vorel/kfifo.h>
#include <vorel/platform_device.h>
#include <vorel/serial.h>
#include <vorel/serial_core.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/tty.h>
#include <vorel/tty_flip.h>

namespace vorel::test_uart {

constexpr unsigned PORT_TESTUART = 121;
// Divided by 16 this gives 115200, the highest baud rate tu_set_termios accepts.
constexpr unsigned UARTCLK = 1843200;
constexpr unsigned FIFO = 16;
// Bounds both the probed array and the line count in tu_driver; the two must stay equal.
constexpr unsigned NR_LINES = 4;
constexpr int MAJOR_NR = 204, MINOR_FIRST = 64;
constexpr u8 ID_VALUE = 0x54;

// Registers (byte offsets).
constexpr int R_DATA = 0, R_IER = 1, R_IIR = 2, R_LCR = 3, R_MCR = 4, R_LSR = 5, R_MSR = 6, R_DLL = 7,
              R_DLM = 8, R_ID = 9;
constexpr u8 IER_RX = 0x1, IER_TX = 0x2, IER_MS = 0x8;
// Whole codes, not bits to combine: only IIR_NONE has bit 0 set, so the handler tests it with a
// mask and compares the others for equality.
constexpr u8 IIR_MS = 0x0, IIR_NONE = 0x1, IIR_TX = 0x2, IIR_RX = 0x4;
constexpr u8 MCR_DTR = 0x1, MCR_RTS = 0x2, MCR_LOOP = 0x10;
constexpr u8 LCR_BREAK = 0x40;
// LSR_THRE means room for at least one more byte, while LSR_TEMT means the transmit FIFO is empty.
constexpr u8 LSR_DR = 0x1, LSR_OE = 0x2, LSR_THRE = 0x20, LSR_TEMT = 0x40;
constexpr u8 MSR_DCTS = 0x1, MSR_DDSR = 0x2, MSR_DDCD = 0x8, MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_RI = 0x40,
             MSR_DCD = 0x80;
// Bytes sent after the wire buffer is full are dropped, though the FIFO still drains.
constexpr unsigned WIRE = 1024;

// Register state, test controls and call records in one object. Both FIFOs keep their oldest byte
// at index 0 and their counts stay within 0..16. The model takes no lock and raises no interrupt
// by itself: the test changes the state, then calls raise.
struct model {
    u8 tx[FIFO];
    unsigned tx_n;
    u8 rx[FIFO];
    unsigned rx_n;
    u8 ier, lcr, mcr, dll, dlm;
    u8 lines;     // modem inputs from the far end (MSR bit positions)
    u8 msr_delta; // change bits since the last MSR read
    bool overrun;
    // Clearing this moves nothing by itself; held bytes leave at the next call of shift.
    bool hold_tx; // the transmitter never shifts: it never empties
    u8 wire[WIRE];
    unsigned wire_n;
    // What the driver was asked to do.
    int startup_result;
    // Startups are counted before startup_result is looked at, so refused ones count too.
    int startups, shutdowns;
    unsigned last_baud;
    unsigned pm_state;
    int pm_calls;
    bool requested;
    int request_result;
    int rs485_calls;
    int rs485_result;
    // The last accepted settings; a call refused through rs485_result leaves them as they were.
    serial_rs485 last_rs485;
    bool rs485_had_termios;
};

inline u8 modem_inputs(const model *m)
{
    if (!(m->mcr & MCR_LOOP))
        return m->lines;
    // Loop-back: RTS reads back as CTS, DTR as DSR.
    return u8(((m->mcr & MCR_RTS) ? MSR_CTS : 0) | ((m->mcr & MCR_DTR) ? MSR_DSR : 0));
}

// Moves transmitted bytes out: into the receiver in loop-back (while it has room), else onto the
// wire.
inline void shift(model *m)
{
    if (m->hold_tx)
        return;
    while (m->tx_n) {
        u8 c = m->tx[0];
        if (m->mcr & MCR_LOOP) {
            // The byte stays at the head of the transmitter; the next read of R_DATA makes room
            // and resumes the transfer.
            if (m->rx_n == FIFO)
                return;
            m->rx[m->rx_n++] = c;
        } else if (m->wire_n < WIRE) {
            m->wire[m->wire_n++] = c;
        }
        // The count drops before the move, so with three bytes queued the remaining two slide
        // down.
        memmove(m->tx, m->tx + 1, --m->tx_n);
    }
}

inline u8 read_reg(model *m, int off)
{
    switch (off) {
    case R_DATA: {
        if (!m->rx_n)
            return 0;
        u8 c = m->rx[0];
        memmove(m->rx, m->rx + 1, --m->rx_n);
        // The read has freed a receive slot, so a loop-back transfer that stalled on a full
        // receiver goes on here.
        shift(m);
        return c;
    }
    case R_IER:
        return m->ier;
    case R_IIR:
        // Fixed priority: received data, then transmitter room, then modem changes. The result
        // follows the current state, so a cause is reported again until it is removed or masked.
        if ((m->ier & IER_RX) && m->rx_n)
            return IIR_RX;
        if ((m->ier & IER_TX) && m->tx_n < FIFO)
            return IIR_TX;
        if ((m->ier & IER_MS) && m->msr_delta)
            return IIR_MS;
        return IIR_NONE;
    case R_LCR:
        return m->lcr;
    case R_MCR:
        return m->mcr;
    case R_LSR: {
        u8 v = u8((m->rx_n ? LSR_DR : 0) | (m->overrun ? LSR_OE : 0) | (m->tx_n < FIFO ? LSR_THRE : 0) |
                  (m->tx_n == 0 ? LSR_TEMT : 0));
        // Reading the line status clears the overrun mark, so a caller must keep the value it
        // read.
        m->overrun = false;
        return v;
    }
    case R_MSR: {
        u8 v = u8(modem_inputs(m) | m->msr_delta);
        m->msr_delta = 0;
        return v;
    }
    case R_DLL:
        return m->dll;
    case R_DLM:
        return m->dlm;
    case R_ID:
        return ID_VALUE;
    }
    return 0xff;
}

inline void write_reg(model *m, int off, u8 v)
{
    switch (off) {
    case R_DATA:
        // A byte written to a full FIFO is dropped without a mark; tu_tx_chars checks LSR_THRE
        // first.
        if (m->tx_n < FIFO)
            m->tx[m->tx_n++] = v;
        shift(m);
        break;
    case R_IER:
        m->ier = v;
        break;
    case R_LCR:
        m->lcr = v;
        break;
    case R_MCR:
        m->mcr = v;
        // A change of the loop-back bit can give waiting bytes a new way out, so they are moved at
        // once.
        shift(m);
        break;
    case R_DLL:
        m->dll = v;
        break;
    case R_DLM:
        m->dlm = v;
        break;
    }
}

// The far end changes the modem inputs: the change bits follow.
inline void set_lines(model *m, u8 lines)
{
    u8 changed = u8(m->lines ^ lines);
    m->lines = lines;
    // Changes pile up until R_MSR is read: going from CTS (0x10) to DSR (0x20) gives changed 0x30
    // and adds 0x03. A line that flips and returns still leaves its bit set.
    m->msr_delta |= u8(((changed & MSR_CTS) ? MSR_DCTS : 0) | ((changed & MSR_DSR) ? MSR_DDSR : 0) |
                       ((changed & MSR_DCD) ? MSR_DDCD : 0));
}

// A byte arrives from the far end (lost, with the overrun mark, when the FIFO is full).
inline void rx_line(model *m, u8 c)
{
    // The bytes already queued are kept and the new one is lost.
    if (m->rx_n == FIFO) {
        m->overrun = true;
        return;
    }
    m->rx[m->rx_n++] = c;
}

// -- The driver -------------------------------------------------------------------------------

struct tu_port {
    uart_port port;
    model m;
};

// Relies on private_data pointing at the enclosing tu_port, which init_port sets before any
// register access.
inline model *model_of(uart_port *port) { return &static_cast<tu_port *>(port->private_data)->m; }

inline unsigned int tu_serial_in(uart_port *port, int offset) { return read_reg(model_of(port), offset); }
inline void tu_serial_out(uart_port *port, int offset, int value) { write_reg(model_of(port), offset, u8(value)); }

inline unsigned int tu_tx_empty(uart_port *port)
{
    return (port->serial_in(port, R_LSR) & LSR_TEMT) ? TIOCSER_TEMT : 0;
}

inline void tu_set_mctrl(uart_port *port, unsigned int mctrl)
{
    // The whole register is rebuilt from mctrl, so an output absent from it is switched off.
    u8 mcr = u8(((mctrl & TIOCM_DTR) ? MCR_DTR : 0) | ((mctrl & TIOCM_RTS) ? MCR_RTS : 0) |
                ((mctrl & TIOCM_LOOP) ? MCR_LOOP : 0));
    port->serial_out(port, R_MCR, mcr);
}

inline unsigned int tu_get_mctrl(uart_port *port)
{
    // Looks at the inputs directly: a read of R_MSR would clear the change bits that
    // tu_modem_status still has to handle.
    u8 msr = u8(modem_inputs(model_of(port)));
    return ((msr & MSR_CTS) ? TIOCM_CTS : 0) | ((msr & MSR_DSR) ? TIOCM_DSR : 0) | ((msr & MSR_RI) ? TIOCM_RNG : 0) |
           ((msr & MSR_DCD) ? TIOCM_CAR : 0);
}

inline void tu_stop_tx(uart_port *port)
{
    port->serial_out(port, R_IER, int(port->serial_in(port, R_IER) & ~IER_TX));
}

// Fills the transmitter from the high-priority character and the line's transmit page.
inline void tu_tx_chars(uart_port *port)
{
    __kfifo *xmit = &port->state->port.xmit_fifo;
    // The high-priority character goes out alone, ahead of the queued data and even when output is
    // stopped; the queue continues on a later call.
    if (port->x_char) {
        uart_xchar_out(port, R_DATA);
        return;
    }
    // Masks the transmit interrupt, which would otherwise stay pending while the FIFO has room.
    if (uart_tx_stopped(port)) {
        tu_stop_tx(port);
        return;
    }
    while (port->serial_in(port, R_LSR) & LSR_THRE) {
        u8 c;
        if (!port->state->port.xmit_buf || __kfifo_out(xmit, &c, 1) == 0)
            break;
        port->serial_out(port, R_DATA, c);
        port->icount.tx++;
    }
    // Writers are woken before the queue runs dry, once fewer than 256 bytes are left.
    if (__kfifo_used(xmit) < 256)
        uart_write_wakeup(port);
    // With nothing left to send the interrupt must be masked, or R_IIR would keep reporting
    // IIR_TX. If the FIFO fills first, it stays enabled for the rest.
    if (__kfifo_used(xmit) == 0)
        tu_stop_tx(port);
}

inline void tu_start_tx(uart_port *port)
{
    // Enabled before the filling, because tu_tx_chars may empty the queue and mask it again; the
    // other order would leave it on with nothing to send.
    port->serial_out(port, R_IER, int(port->serial_in(port, R_IER) | IER_TX));
    tu_tx_chars(port);
}

inline void tu_stop_rx(uart_port *port)
{
    // Only the interrupt is masked: arriving bytes still fill the FIFO and can overrun it.
    port->serial_out(port, R_IER, int(port->serial_in(port, R_IER) & ~IER_RX));
}

inline void tu_enable_ms(uart_port *port)
{
    port->serial_out(port, R_IER, int(port->serial_in(port, R_IER) | IER_MS));
}

inline void tu_break_ctl(uart_port *port, int ctl)
{
    unsigned long flags;
    // Guards the read and write of R_LCR against tu_set_termios, which rewrites the whole register
    // under the same lock.
    uart_port_lock_irqsave(port, &flags);
    u8 lcr = u8(port->serial_in(port, R_LCR));
    port->serial_out(port, R_LCR, ctl ? (lcr | LCR_BREAK) : (lcr & ~LCR_BREAK));
    uart_port_unlock_irqrestore(port, flags);
}

// Called with the port lock held. The caller passes in the status it read, because that read
// already cleared the overrun mark.
inline void tu_rx_chars(uart_port *port, unsigned int lsr)
{
    while (lsr & LSR_DR) {
        unsigned int ch = port->serial_in(port, R_DATA);
        port->icount.rx++;
        if (lsr & LSR_OE)
            port->icount.overrun++;
        uart_insert_char(port, lsr, LSR_OE, ch, TTY_NORMAL);
        // Read again for each byte: in loop-back the data read may have refilled the FIFO.
        lsr = port->serial_in(port, R_LSR);
    }
    tty_flip_buffer_push(&port->state->port);
}

inline void tu_modem_status(uart_port *port)
{
    // This one read clears the change bits, so every change is handled from the saved value.
    unsigned int msr = port->serial_in(port, R_MSR);
    if (msr & MSR_DDSR)
        port->icount.dsr++;
    if (msr & MSR_DDCD)
        uart_handle_dcd_change(port, msr & MSR_DCD);
    if (msr & MSR_DCTS)
        uart_handle_cts_change(port, msr & MSR_CTS);
    wake_up_interruptible(&port->state->port.delta_msr_wait);
}

inline irqreturn_t tu_interrupt(int, void *dev_id)
{
    auto *port = static_cast<uart_port *>(dev_id);
    bool handled = false;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // The bound ends the handler even if a cause never clears.
    for (int n = 0; n < 256; n++) {
        unsigned int iir = port->serial_in(port, R_IIR);
        if (iir & IIR_NONE)
            break;
        handled = true;
        if (iir == IIR_RX)
            tu_rx_chars(port, port->serial_in(port, R_LSR));
        else if (iir == IIR_TX)
            tu_tx_chars(port);
        else
            tu_modem_status(port);
    }
    uart_port_unlock_irqrestore(port, flags);
    // IRQ_NONE tells the kernel that this device did not interrupt, which matters on a shared
    // line.
    return handled ? IRQ_HANDLED : IRQ_NONE;
}

inline int tu_startup(uart_port *port)
{
    model *m = model_of(port);
    m->startups++;
    if (m->startup_result)
        return m->startup_result;
    // Interrupt number 0 means the port has none, and startup goes on without a handler.
    if (port->irq) {
        int err = request_irq(port->irq, tu_interrupt, IRQF_SHARED, "test-uart", port);
        if (err)
            return err;
    }
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // Only reception is enabled here; tu_start_tx and tu_enable_ms add their own bits later.
    port->serial_out(port, R_IER, IER_RX);
    uart_port_unlock_irqrestore(port, flags);
    return 0;
}

inline void tu_shutdown(uart_port *port)
{
    model *m = model_of(port);
    m->shutdowns++;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // The sources are masked first. free_irq comes after the unlock, since it waits for a running
    // handler, which may itself need the port lock.
    port->serial_out(port, R_IER, 0);
    uart_port_unlock_irqrestore(port, flags);
    if (port->irq)
        free_irq(port->irq, port);
}

inline void tu_set_termios(uart_port *port, ktermios *termios, const ktermios *old)
{
    unsigned int baud = uart_get_baud_rate(port, termios, old, 50, port->uartclk / 16);
    unsigned int quot = uart_get_divisor(port, baud);
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    uart_update_timeout(port, termios->c_cflag, baud);
    port->read_status_mask = LSR_OE | LSR_THRE | LSR_DR;
    port->ignore_status_mask = 0;
    // With CREAD off, LSR_DR counts as a status to ignore, so uart_insert_char drops the
    // characters; tu_rx_chars still reads and counts them.
    if (!(termios->c_cflag & CREAD))
        port->ignore_status_mask |= LSR_DR;
    // The size field moves down to bits 0 and 1: a field of 0x300 with CSTOPB set gives 0x7.
    u8 lcr = u8(((termios->c_cflag & CSIZE) >> 8) | ((termios->c_cflag & CSTOPB) ? 0x4 : 0) |
                ((termios->c_cflag & PARENB) ? 0x8 : 0));
    port->serial_out(port, R_LCR, lcr);
    // The divisor is split over two registers: 384 (0x180) is stored as 0x80 here and 0x01 in
    // R_DLM.
    port->serial_out(port, R_DLL, int(quot & 0xff));
    port->serial_out(port, R_DLM, int((quot >> 8) & 0xff));
    model_of(port)->last_baud = baud;
    uart_port_unlock_irqrestore(port, flags);
}

inline void tu_pm(uart_port *port, unsigned int state, unsigned int)
{
    model_of(port)->pm_state = state;
    model_of(port)->pm_calls++;
}

inline const char *tu_type(uart_port *port) { return port->type == PORT_TESTUART ? "TESTUART" : nullptr; }
inline void tu_release_port(uart_port *port) { model_of(port)->requested = false; }
inline int tu_request_port(uart_port *port)
{
    model *m = model_of(port);
    if (m->request_result)
        return m->request_result;
    m->requested = true;
    return 0;
}
// The identification register tells the kind of UART.
inline void tu_config_port(uart_port *port, int flags)
{
    // The order of the tests matters: the port is claimed last, so a wrong identification leaves
    // it unclaimed and the type unset.
    if ((flags & UART_CONFIG_TYPE) && port->serial_in(port, R_ID) == ID_VALUE && tu_request_port(port) == 0)
        port->type = PORT_TESTUART;
}
inline int tu_verify_port(uart_port *, serial_struct *ser)
{
    // Type 0 is accepted as unspecified.
    if (ser->type != 0 && unsigned(ser->type) != PORT_TESTUART)
        return -EINVAL;
    return 0;
}

inline int tu_rs485_config(uart_port *port, ktermios *termios, serial_rs485 *rs485)
{
    model *m = model_of(port);
    m->rs485_calls++;
    m->rs485_had_termios = termios != nullptr;
    if (m->rs485_result)
        return m->rs485_result;
    m->last_rs485 = *rs485;
    return 0;
}

inline int tu_iso7816_config(uart_port *, serial_iso7816 *) { return 0; }

// As send_xchar is null, the serial core leaves such a character in x_char and calls start_tx,
// where tu_tx_chars picks it up.
inline constexpr uart_ops tu_ops = {
    .tx_empty = tu_tx_empty,
    .set_mctrl = tu_set_mctrl,
    .get_mctrl = tu_get_mctrl,
    .stop_tx = tu_stop_tx,
    .start_tx = tu_start_tx,
    .throttle = nullptr,
    .unthrottle = nullptr,
    .send_xchar = nullptr,
    .stop_rx = tu_stop_rx,
    .start_rx = nullptr,
    .enable_ms = tu_enable_ms,
    .break_ctl = tu_break_ctl,
    .startup = tu_startup,
    .shutdown = tu_shutdown,
    .flush_buffer = nullptr,
    .set_termios = tu_set_termios,
    .set_ldisc = nullptr,
    .pm = tu_pm,
    .type = tu_type,
    .release_port = tu_release_port,
    .request_port = tu_request_port,
    .config_port = tu_config_port,
    .verify_port = tu_verify_port,
    .ioctl = nullptr,
};

inline uart_driver tu_driver = {
    .owner = nullptr,
    .driver_name = "test-uart",
    .dev_name = "ttyTU",
    .major = MAJOR_NR,
    .minor = MINOR_FIRST,
    .nr = int(NR_LINES),
    .cons = nullptr,
    .state = nullptr,
    .tty_driver = nullptr,
};

// A port record for the model: MMIO at mapbase, configured at boot, no interrupt yet.
inline void init_port(tu_port *p, device *dev, u32 mapbase, unsigned line)
{
    // Wipes the model as well, so this must not run on a port in use, and the lock is set up only
    // afterwards.
    memset(p, 0, sizeof(*p));
    spin_lock_init(&p->port.lock);
    p->port.private_data = p;
    p->port.dev = dev;
    p->port.mapbase = mapbase;
    p->port.mapsize = 0x100;
    // Serves as a non-null address; the driver's register accesses go through serial_in and
    // serial_out.
    p->port.membase = reinterpret_cast<unsigned char *>(&p->m);
    p->port.serial_in = tu_serial_in;
    p->port.serial_out = tu_serial_out;
    p->port.iotype = UPIO_MEM;
    p->port.uartclk = UARTCLK;
    p->port.fifosize = FIFO;
    p->port.line = line;
    p->port.ops = &tu_ops;
    // Makes the serial core call tu_config_port when the port is added, which sets its type.
    p->port.flags = UPF_BOOT_AUTOCONF;
    // An impossible state, which shows that tu_pm has not been called yet.
    p->m.pm_state = ~0u;
}

// -- The platform driver "test-uart" ----------------------------------------------------------

// The ports its probe made, one per line.
inline tu_port *probed[NR_LINES];

inline int tu_probe(platform_device *pdev)
{
    resource *mem = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!mem)
        return -ENODEV;
    auto *p = static_cast<tu_port *>(kzalloc(sizeof(tu_port), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    init_port(p, &pdev->dev, u32(mem->start), pdev->id > 0 ? unsigned(pdev->id) : 0);
    p->port.mapsize = u32(resource_size(mem));
    int err = uart_read_port_properties(&p->port);
    // The range test protects the array index; a line of 4 or more is left for uart_add_one_port
    // to refuse.
    if (!err && p->port.line < NR_LINES && probed[p->port.line])
        err = -EBUSY;
    if (!err)
        err = uart_add_one_port(&tu_driver, &p->port);
    if (err) {
        kfree(p);
        return err;
    }
    // Set only after the port was added, so a failed probe leaves no pointer to freed memory.
    probed[p->port.line] = p;
    platform_set_drvdata(pdev, p);
    return 0;
}

inline void tu_remove(platform_device *pdev)
{
    auto *p = static_cast<tu_port *>(platform_get_drvdata(pdev));
    // The serial core must let go first, because its shutdown calls still use the model that is
    // freed below.
    uart_remove_one_port(&tu_driver, &p->port);
    probed[p->port.line] = nullptr;
    kfree(p);
}

inline platform_driver tu_platform_driver = {
    .probe = tu_probe,
    .remove = tu_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "test-uart"},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

// The serial-core driver and the platform driver, registered together.
inline int driver_up()
{
    // Comes first because registering the platform driver may probe devices at once, and tu_probe
    // adds its ports to tu_driver.
    int err = uart_register_driver(&tu_driver);
    if (err)
        return err;
    err = platform_driver_register(&tu_platform_driver);
    if (err)
        uart_unregister_driver(&tu_driver);
    return err;
}

inline void driver_down()
{
    // The reverse order of driver_up: tu_remove runs for the bound devices while tu_driver is
    // still registered.
    platform_driver_unregister(&tu_platform_driver);
    uart_unregister_driver(&tu_driver);
}

// An interrupt line of its own for the UART, raised by the test.
inline int alloc_irq(unsigned from)
{
    // Takes the first free number at or above from; a negative result is an error code.
    int irq = irq_alloc_descs(-1, from, 1, -1);
    if (irq < 0)
        return irq;
    irq_set_chip_and_handler(unsigned(irq), &dummy_irq_chip, handle_simple_irq);
    // Without this request_irq could refuse the line, and tu_startup would fail.
    irq_clear_status_flags(unsigned(irq), IRQ_NOREQUEST);
    return irq;
}

// Runs the handlers before it returns; the model must already show a cause, or tu_interrupt finds
// nothing to do.
inline void raise(unsigned irq) { generic_handle_irq_safe(irq); }

} // namespace vorel::test_uart
