// The USB Gecko adapter as an SPI device: the "usbgecko" console and the terminal lines
// "usbgeckocon0" and "usbgeckocon1" (4, 64) and (4, 65), one per memory-card slot.
#pragma once

#include <vorel/console.h>
#include <vorel/mutex.h>
#include <vorel/spi.h>
#include <vorel/tty.h>
#include <vorel/types.h>

namespace vorel {

struct task_struct;
struct tty_port;

constexpr unsigned UG_SLOTS = 2;
constexpr int UG_TTY_MAJOR = 4;
constexpr int UG_TTY_MINOR = 64;
constexpr short UG_TTY_TYPE = 5;
constexpr unsigned UG_WRITE_ROOM = 291;
constexpr unsigned UG_PUSH_EVERY = 34;

// Adapter commands: one 16-bit exchange each, most significant byte first.
constexpr u16 UG_CMD_IDENTIFY = 0x9000, UG_ID = 0x0470;
constexpr u16 UG_CMD_RX_STATUS = 0xD000, UG_CMD_RX = 0xA000;
constexpr u16 UG_CMD_TX_STATUS = 0xC000, UG_CMD_TX = 0xB000;
constexpr u16 UG_READY = 0x0400, UG_VALID = 0x0800;

struct ug_slot {
    spi_device *spi;     // the adapter (referenced), null when absent; read under RCU
    task_struct *poller; // the receive thread, or an error value when none
    mutex lock;
    int open_count;
};

extern tty_driver *ug_tty_driver;
extern ug_slot ug_slots[UG_SLOTS];
extern console ug_consoles[UG_SLOTS];
extern tty_port *ug_tty_ports[UG_SLOTS];
extern spi_device_driver ug_spi_driver;

int ug_spi_io_transaction(spi_device *spi, u16 cmd, u16 *reply);
int ug_safe_getc(spi_device *spi, u8 *out);
void ug_safe_putc(spi_device *spi, u8 ch);

int ug_probe(spi_device *spi);
void ug_remove(spi_device *spi);

int ug_tty_open(tty_struct *tty, struct file *filp);
void ug_tty_close(tty_struct *tty, struct file *filp);
ssize_t ug_tty_write(tty_struct *tty, const u8 *buf, size_t count);
void ug_tty_cleanup(tty_struct *tty);
unsigned ug_tty_write_room(tty_struct *tty);
unsigned ug_tty_chars_in_buffer(tty_struct *tty);
int ug_tty_poller(void *tty);

void ug_console_write(console *co, const char *s, unsigned count);
int ug_console_read(console *co, char *buf, unsigned count);
tty_driver *ug_console_device(console *co, int *index);

int ug_init_module();

} // namespace vorel
