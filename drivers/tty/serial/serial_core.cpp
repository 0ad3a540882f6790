// The serial core's services for UART drivers: the speed a line's settings ask for within the
// driver's limits (with the legacy 38400 aliases of the port flags), the clock divisor, the
// time of one character, port identity and the port's type name.
#include <vorel/math64.h>
#include <vorel/serial_core.h>

namespace vorel {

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
        if (attempt == 0 && baud == 38400)
            baud = altbaud;
        // B0 hangs up: the port still runs at some speed.
        if (baud == 0) {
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
            old = nullptr;
            continue;
        }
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
    if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
        return port->custom_divisor;
    if (!baud)
        return 0;
    return unsigned(div64_u64(u64(port->uartclk) + 8ull * baud, 16ull * baud));
}

// The time of one character in nanoseconds, rounded up; a speed of 0 leaves it as it was.
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud)
{
    if (!baud)
        return;
    u64 frame_time = u64(tty_get_frame_size(cflag)) * 1000000000ull;
    port->frame_time = unsigned(div64_u64(frame_time + baud - 1, baud));
}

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

const char *uart_type(uart_port *port)
{
    const char *str = nullptr;
    if (port->ops->type)
        str = port->ops->type(port);
    return str ? str : "unknown";
}

} // namespace vorel
