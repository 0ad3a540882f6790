// udbg: the early character output of the processor layer.  A back-end installs its hooks; the
// layer formats and writes through them, and can be registered as the boot console "udbg".
#pragma once

#include <stdarg.h>
#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

struct console;

extern void (*udbg_putc_hook)(char c);
// A back-end's own loop for udbg_write (the same bytes as udbg_putc_hook one by one), or null.
extern int (*udbg_write_hook)(const char *s, int n);
extern void (*udbg_flush_hook)();
extern int (*udbg_getc_hook)();
extern int (*udbg_getc_poll_hook)();

void udbg_puts(const char *s);
int udbg_write(const char *s, int n);
__printf(1, 2) void udbg_printf(const char *fmt, ...);
void udbg_console_write(console *con, const char *s, unsigned n);
void udbg_progress(const char *s, unsigned short code);

extern console udbg_console;
extern console *early_udbg_console;
void register_early_udbg_console();
// The "udbg-immortal" rule, applied once the boot command line exists.
void udbg_check_immortal(const char *cmdline);

void udbg_early_init();

// The USB Gecko back-end.
void udbg_init_usbgecko();
void ug_udbg_init();
volatile u32 *ug_udbg_probe(volatile u32 *exi_base);
// The memory-card slot of the adapter the probe found, -1 when none.
int ug_udbg_channel();
u32 ug_io_transaction(u32 command);
void ug_putc(char c);
void ug_udbg_putc(char c);
int ug_udbg_write(const char *s, int n);
int ug_udbg_getc();
int ug_udbg_getc_poll();
extern volatile u32 *ug_io_base;

} // namespace vorel
