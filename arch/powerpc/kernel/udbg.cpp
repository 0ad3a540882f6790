// The udbg layer: character output through the hooks of a back-end (the USB Gecko), a small
// formatter over it, and the boot console "udbg" that carries the kernel log until a real
// console takes over.
#include <asm/udbg.h>
#include <vorel/console.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/printk.h>

namespace vorel {

using udbg_putc_fn = void (*)(char);
using udbg_write_fn = int (*)(const char *, int);
using udbg_flush_fn = void (*)();
using udbg_getc_fn = int (*)();
constinit udbg_putc_fn udbg_putc_hook = nullptr;
constinit udbg_write_fn udbg_write_hook = nullptr;
constinit udbg_flush_fn udbg_flush_hook = nullptr;
constinit udbg_getc_fn udbg_getc_hook = nullptr;
constinit udbg_getc_fn udbg_getc_poll_hook = nullptr;

void udbg_puts(const char *s)
{
    if (!udbg_putc_hook)
        return;
    while (*s)
        udbg_putc_hook(*s++);
    if (udbg_flush_hook)
        udbg_flush_hook();
}

int udbg_write(const char *s, int n)
{
    if (!udbg_putc_hook)
        return 0;
    int done = 0;
    if (udbg_write_hook) {
        done = udbg_write_hook(s, n);
    } else {
        while (done < n && s[done]) {
            udbg_putc_hook(s[done]);
            done++;
        }
    }
    if (udbg_flush_hook)
        udbg_flush_hook();
    return done;
}

void udbg_printf(const char *fmt, ...)
{
    if (!udbg_putc_hook)
        return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    udbg_puts(buf);
}

void udbg_console_write(console *, const char *s, unsigned n) { udbg_write(s, int(n)); }

void udbg_progress(const char *s, unsigned short)
{
    udbg_puts(s);
    udbg_puts("\n");
}

constinit console udbg_console = {
    .name = "udbg",
    .write = udbg_console_write,
    .flags = CON_PRINTBUFFER | CON_ENABLED | CON_BOOT | CON_ANYTIME,
    .index = 0,
};
constinit console *early_udbg_console = nullptr;

void register_early_udbg_console()
{
    if (early_udbg_console || !udbg_putc_hook)
        return;
    early_udbg_console = &udbg_console;
    register_console(&udbg_console);
}

// "udbg-immortal" keeps the early console registered after real consoles appear.  The command
// line comes from the device tree, so this runs after the tree's scan, not at registration.
void udbg_check_immortal(const char *cmdline)
{
    if (!early_udbg_console || !strstr(cmdline, "udbg-immortal"))
        return;
    printk(KERN_INFO "early console immortal !\n");
    udbg_console.flags &= s16(~CON_BOOT);
}

void udbg_early_init()
{
    udbg_init_usbgecko();
    console_level = 10;
    register_early_udbg_console();
}

} // namespace vorel
