// The serial core's records and the services it offers UART drivers: the port a driver owns,
// its operations table, the interrupt counters, the port flag and status words, and the speed,
// divisor, character-time, port-matching and type-name helpers
// (drivers/tty/serial/serial_core.cpp).
#pragma once

#include <vorel/spinlock.h>
#include <vorel/tty_termios.h>
#include <vorel/types.h>

namespace vorel {

struct console;
struct device;
struct gpio_desc;
struct serial_port_device;
struct uart_port;
struct uart_state;
struct attribute_group;

// Port flags (the 64-bit upf word).
using upf_t = u64;
constexpr upf_t UPF_SPD_HI = 0x10;       // 38400 means 57600
constexpr upf_t UPF_SPD_VHI = 0x20;      // 115200
constexpr upf_t UPF_SPD_CUST = 0x30;     // custom_divisor
constexpr upf_t UPF_SPD_SHI = 0x1000;    // 230400
constexpr upf_t UPF_SPD_WARP = 0x1010;   // 460800
constexpr upf_t UPF_SPD_MASK = 0x1030;
constexpr upf_t UPF_SKIP_TEST = 0x40;
constexpr upf_t UPF_AUTO_IRQ = 0x80;
constexpr upf_t UPF_LOW_LATENCY = 0x2000;
constexpr upf_t UPF_MAGIC_MULTIPLIER = 0x10000;
constexpr upf_t UPF_SOFT_FLOW = 0x400000;
constexpr upf_t UPF_SHARE_IRQ = 0x1000000;
constexpr upf_t UPF_FIXED_TYPE = 0x08000000;
constexpr upf_t UPF_BOOT_AUTOCONF = 0x10000000;
constexpr upf_t UPF_FIXED_PORT = 0x20000000;
constexpr upf_t UPF_DEAD = 0x40000000;
constexpr upf_t UPF_USR_MASK = 0x3030;
constexpr upf_t UPF_CHANGE_MASK = 0x17fff;

// Port status (the upstat word).
using upstat_t = unsigned int;
constexpr upstat_t UPSTAT_CTS_ENABLE = 0x1;
constexpr upstat_t UPSTAT_DCD_ENABLE = 0x2;
constexpr upstat_t UPSTAT_AUTORTS = 0x4;
constexpr upstat_t UPSTAT_AUTOCTS = 0x8;
constexpr upstat_t UPSTAT_AUTOXOFF = 0x10;
constexpr upstat_t UPSTAT_SYNC_FIFO = 0x20;

// I/O kinds of iotype.
constexpr unsigned char UPIO_PORT = 0, UPIO_HUB6 = 1, UPIO_MEM = 2, UPIO_MEM32 = 3, UPIO_AU = 4, UPIO_TSI = 5,
                        UPIO_MEM32BE = 6, UPIO_MEM16 = 7, UPIO_UNKNOWN = 255;

struct uart_icount {
    u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};

struct uart_ops {
    unsigned int (*tx_empty)(uart_port *port);
    void (*set_mctrl)(uart_port *port, unsigned int mctrl);
    unsigned int (*get_mctrl)(uart_port *port);
    void (*stop_tx)(uart_port *port);
    void (*start_tx)(uart_port *port);
    void (*throttle)(uart_port *port);
    void (*unthrottle)(uart_port *port);
    void (*send_xchar)(uart_port *port, char ch);
    void (*stop_rx)(uart_port *port);
    void (*start_rx)(uart_port *port);
    void (*enable_ms)(uart_port *port);
    void (*break_ctl)(uart_port *port, int ctl);
    int (*startup)(uart_port *port);
    void (*shutdown)(uart_port *port);
    void (*flush_buffer)(uart_port *port);
    void (*set_termios)(uart_port *port, ktermios *new_termios, const ktermios *old);
    void (*set_ldisc)(uart_port *port, ktermios *termios);
    void (*pm)(uart_port *port, unsigned int state, unsigned int oldstate);
    const char *(*type)(uart_port *port);
    void (*release_port)(uart_port *port);
    int (*request_port)(uart_port *port);
    void (*config_port)(uart_port *port, int flags);
    int (*verify_port)(uart_port *port, struct serial_struct *ser);
    int (*ioctl)(uart_port *port, unsigned int cmd, unsigned long arg);
};

// One hardware port, owned by its UART driver.  The RS485 and ISO 7816 records belong to port
// registration and the serial ioctls, which this core does not offer yet.
struct uart_port {
    spinlock_t lock;
    unsigned long iobase;
    unsigned char *membase;
    unsigned int (*serial_in)(uart_port *port, int offset);
    void (*serial_out)(uart_port *port, int offset, int value);
    unsigned int ctrl_id;
    unsigned int port_id;
    unsigned int irq;
    unsigned int uartclk;
    unsigned int fifosize;
    unsigned char x_char;
    unsigned char regshift;
    unsigned char iotype;
    unsigned int read_status_mask;
    unsigned int ignore_status_mask;
    uart_state *state;
    uart_icount icount;
    console *cons;
    upf_t flags;
    upstat_t status;
    bool hw_stopped;
    unsigned int mctrl;
    unsigned int frame_time; // nanoseconds per character
    unsigned int type;       // 0: no hardware
    const uart_ops *ops;
    unsigned int custom_divisor;
    unsigned int line;
    unsigned int minor;
    u32 mapbase;
    u32 mapsize;
    device *dev;
    serial_port_device *port_dev;
    unsigned char hub6;
    bool suspended;
    const char *name;
    const attribute_group *attr_group;
    const attribute_group **tty_groups;
    gpio_desc *rs485_term_gpio;
    gpio_desc *rs485_rx_during_tx_gpio;
    void *private_data;
};

// Services for UART drivers.
unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, const ktermios *old, unsigned int min,
                                unsigned int max);
unsigned int uart_get_divisor(uart_port *port, unsigned int baud);
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud);
bool uart_match_port(const uart_port *port1, const uart_port *port2);
const char *uart_type(uart_port *port);

} // namespace vorel
