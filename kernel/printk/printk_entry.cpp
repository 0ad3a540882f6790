// The plain entry points of the kernel log: printk and vprintk at the default level, and the
// text of warnings.
#include <vorel/bug.h>
#include <vorel/export.h>
#include <vorel/printk.h>

namespace vorel {

int vprintk(const char *fmt, va_list args) { return vprintk_default(fmt, args); }
EXPORT_SYMBOL(vprintk);

int _printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk(fmt, args);
    va_end(args);
    return r;
}
EXPORT_SYMBOL(_printk);

int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk(fmt, args);
    va_end(args);
    return r;
}
EXPORT_SYMBOL(printk);

void __warn_printk(const char *fmt, ...)
{
    printk(KERN_WARNING "------------[ cut here ]------------\n");
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

} // namespace vorel
