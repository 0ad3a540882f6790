// The serial core: a UART driver's description of itself and its ports, the per-line state the
// core keeps, the port flag and status words, the RS485 and ISO 7816 records, driver and port
// registration, the services for UART drivers, and power management of ports
// (drivers/tty/serial/serial_core.cpp); the "serial-base" bus with its controller and port
// devices and the reading of a port's device properties (serial_base_bus.cpp, serial_port.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/device.h>
#include <vorel/idr.h>
#include <vorel/spinlock.h>
#include <vorel/tty_port.h>
#include <vorel/tty_termios.h>
#include <vorel/types.h>
#include <vorel/wait.h>

namespace vorel {

struct console;
struct device;
struct gpio_desc;
struct serial_port_device;
struct uart_port;
struct uart_state;
struct attribute_group;
struct module;
struct serial_struct;
struct tty_driver;
struct tty_struct;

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

// Modem-control lines (as in the terminal ioctls) and the transmitter-empty answer of tx_empty.
constexpr unsigned TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_CTS = 0x020, TIOCM_CAR = 0x040, TIOCM_RNG = 0x080,
                   TIOCM_DSR = 0x100, TIOCM_LOOP = 0x8000;
constexpr unsigned TIOCSER_TEMT = 0x1;
// What config_port is asked to find out.
constexpr int UART_CONFIG_TYPE = 1, UART_CONFIG_IRQ = 2;
// Power states of a line.
constexpr unsigned UART_PM_STATE_ON = 0, UART_PM_STATE_OFF = 3, UART_PM_STATE_UNDEFINED = 4;
// The termios bits the core itself interprets beyond the terminal core's: input XOFF sending
// and hardware (RTS/CTS) flow control.
constexpr u32 IXOFF = 0x400;
constexpr u32 CRTSCTS = 0x80000000;

// The RS485 record of TIOCGRS485/TIOCSRS485 and of a port.
struct serial_rs485 {
    u32 flags;
    u32 delay_rts_before_send; // milliseconds
    u32 delay_rts_after_send;  // milliseconds
    u8 addr_recv;
    u8 addr_dest;
    u8 padding0[2];
    u32 padding1[4];
};
static_assert(sizeof(serial_rs485) == 32);
constexpr u32 SER_RS485_ENABLED = 0x1, SER_RS485_RTS_ON_SEND = 0x2, SER_RS485_RTS_AFTER_SEND = 0x4,
              SER_RS485_RX_DURING_TX = 0x10, SER_RS485_TERMINATE_BUS = 0x20, SER_RS485_ADDRB = 0x40,
              SER_RS485_ADDR_RECV = 0x80, SER_RS485_ADDR_DEST = 0x100, SER_RS485_MODE_RS422 = 0x200;
constexpr u32 SER_RS485_LEGACY_FLAGS = 0x37;
constexpr u32 RS485_MAX_RTS_DELAY = 100; // milliseconds

// The ISO 7816 record of TIOCGISO7816/TIOCSISO7816.
struct serial_iso7816 {
    u32 flags;
    u32 tg;
    u32 sc_fi;
    u32 sc_di;
    u32 clk;
    u32 reserved[5];
};
static_assert(sizeof(serial_iso7816) == 40);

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

// One hardware port, owned by its UART driver.
struct uart_port {
    spinlock_t lock;
    unsigned long iobase;
    unsigned char *membase;
    unsigned int (*serial_in)(uart_port *port, int offset);
    void (*serial_out)(uart_port *port, int offset, int value);
    int (*rs485_config)(uart_port *port, ktermios *termios, serial_rs485 *rs485);
    int (*iso7816_config)(uart_port *port, serial_iso7816 *iso7816);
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
    serial_rs485 rs485;
    serial_rs485 rs485_supported;
    gpio_desc *rs485_term_gpio;
    gpio_desc *rs485_rx_during_tx_gpio;
    serial_iso7816 iso7816;
    void *private_data;
};

// One line of a serial-core driver: its terminal port (with the transmit page), power state,
// the references that keep the attached port alive and the port itself.
struct uart_state {
    tty_port port;
    unsigned int pm_state;
    atomic_t refcount;
    wait_queue_head remove_wait;
    ::vorel::uart_port *uart_port;
};

// A UART driver's description of itself; state and tty_driver belong to the core.
struct uart_driver {
    module *owner;
    const char *driver_name;
    const char *dev_name;
    int major;
    int minor;
    int nr;
    console *cons;
    uart_state *state;
    ::vorel::tty_driver *tty_driver;
};

// Driver and port registration (port registration goes through the serial-base bus).
int uart_register_driver(uart_driver *drv);
void uart_unregister_driver(uart_driver *drv);
tty_driver *uart_console_device(console *co, int *index);
int uart_add_one_port(uart_driver *drv, uart_port *port);
void uart_remove_one_port(uart_driver *drv, uart_port *port);
int serial_core_register_port(uart_driver *drv, uart_port *port);
void serial_core_unregister_port(uart_driver *drv, uart_port *port);

// Services for UART drivers.
unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, const ktermios *old, unsigned int min,
                                unsigned int max);
unsigned int uart_get_divisor(uart_port *port, unsigned int baud);
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud);
bool uart_match_port(const uart_port *port1, const uart_port *port2);
const char *uart_type(uart_port *port);
void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag);
void uart_handle_dcd_change(uart_port *port, bool active);
void uart_handle_cts_change(uart_port *port, bool active);
void uart_write_wakeup(uart_port *port);
void uart_xchar_out(uart_port *port, int offset);
// Serial lines carry no SysRq sequence.
inline int uart_try_toggle_sysrq(uart_port *, unsigned int) { return 0; }
int uart_get_rs485_mode(uart_port *port);
int uart_suspend_port(uart_driver *drv, uart_port *port);
int uart_resume_port(uart_driver *drv, uart_port *port);

// The port's lock with interrupts disabled.
inline void uart_port_lock_irqsave(uart_port *port, unsigned long *flags) { spin_lock_irqsave(&port->lock, *flags); }
inline void uart_port_unlock_irqrestore(uart_port *port, unsigned long flags)
{
    spin_unlock_irqrestore(&port->lock, flags);
}
inline void uart_port_lock(uart_port *port) { spin_lock(&port->lock); }
inline void uart_port_unlock(uart_port *port) { spin_unlock(&port->lock); }
// Whether transmission is held: the terminal flow-stopped or the port stopped by CTS.
bool uart_tx_stopped(uart_port *port);

// The "serial-base" bus: a controller device for each (parent device, ctrl_id) and a port
// device below it for each port.
struct serial_ctrl_device {
    device dev;
    ida port_ida;
};
struct serial_port_device {
    device dev;
    uart_port *port;
    bool tx_enabled;
};
extern const bus_type serial_base_bus_type;
extern bool serial_base_initialized;
int serial_base_init();
void serial_base_exit();
int serial_base_driver_register(device_driver *driver);
void serial_base_driver_unregister(device_driver *driver);
serial_ctrl_device *serial_base_ctrl_add(uart_port *port, device *parent);
void serial_base_ctrl_device_remove(serial_ctrl_device *ctrl_dev);
serial_port_device *serial_base_port_add(uart_port *port, serial_ctrl_device *ctrl_dev);
void serial_base_port_device_remove(serial_port_device *port_dev);
int serial_base_port_startup(uart_port *port);
void serial_base_port_shutdown(uart_port *port);
int serial_ctrl_register_port(uart_driver *drv, uart_port *port);
void serial_ctrl_unregister_port(uart_driver *drv, uart_port *port);
int uart_read_port_properties(uart_port *port);
int uart_read_and_validate_port_properties(uart_port *port);

} // namespace vorel
