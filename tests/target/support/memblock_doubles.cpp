// Doubles for the boot-memory program: the log, panic and the rate limit take the processor's
// interrupt state, a privileged register a user program under qemu-ppc cannot read, and the
// slab and the page allocator would bring them in.
#include "ttest.h"

#include <stdarg.h>

#include <vorel/bug.h>
#include <vorel/ratelimit.h>
#include <vorel/rcupdate.h>
#include <vorel/sprintf.h>

#include "mm/memblock_deps.h"

namespace doubles {
char log_buf[2048];
size_t log_len;
} // namespace doubles

namespace vorel {
// Double of the warning printer: the program checks no warning text.
void __warn_printk(const char *, ...) {}
// Double of printk: the text goes to doubles::log_buf.
int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(doubles::log_buf + doubles::log_len, sizeof(doubles::log_buf) - doubles::log_len, fmt, args);
    va_end(args);
    doubles::log_len += size_t(n);
    return n;
}
// Double of panic: a failed check, then the program stops here.
void panic(const char *, ...)
{
    tt::fail(__FILE__, __LINE__, "panic");
    for (;;)
        ;
}
// Double of the rate limit: every message passes.
int ___ratelimit(ratelimit_state *, const char *) { return 1; }
// Doubles of RCU's read-side marks, which only the formatter's %pd takes (nothing here prints a
// dentry): the real ones would bring the whole kernel into this program.
void __rcu_read_lock() {}
void __rcu_read_unlock() {}
// Double of the stack dump: nothing to print.
void dump_stack() {}
// Doubles of the slab, which this program does not start: boot memory never asks it.
bool slab_is_available() { return false; }
void *kmalloc(size_t, gfp_t) { return nullptr; }
void kfree(const void *) {}
// Double of the page allocator's "kernelcore=mirror" setting: off.
bool mirrored_kernelcore;
} // namespace vorel
