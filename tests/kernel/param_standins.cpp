// Stand-ins for services the parameter code calls that other parts of the kernel provide
// (interrupt state, taint, the parameter mutexes, the boot command line, warning texts).  They are weak, so the
// real ones replace them when linked; tests read and steer them through param_standins.h.
#include "param_standins.h"

#include <cstdarg>

#include <hosted/standin.h>
#include <tests/shared/printk_capture.h>
#include <vorel/init.h>
#include <vorel/printk.h>
#include <vorel/moduleparam.h>

namespace standins {
bool irqs_off = true;
bool setter_enables_irqs = false;
std::vector<unsigned> taints;
int lock_depth = 0;
std::vector<const void *> locked_modules;
} // namespace standins

namespace vorel {
__attribute__((weak)) bool irqs_disabled() { return standins::irqs_off; }
__attribute__((weak)) void add_taint(unsigned int flag, int) { standins::taints.push_back(flag); }
__attribute__((weak)) void kernel_param_lock(module *mod)
{
    standins::lock_depth++;
    standins::locked_modules.push_back(mod);
}
__attribute__((weak)) void kernel_param_unlock(module *mod) { standins::lock_depth--; }
__attribute__((weak)) bool kernel_param_locked(module *mod) { return standins::lock_depth > 0; }
__attribute__((weak)) char boot_cmdline[COMMAND_LINE_SIZE];
// Warning texts go to the same list as printk's, and to the hosted layer's log after the
// cut line that the kernel log's own __warn_printk prints.
static void hosted_log_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    hosted_log_vprintf(fmt, ap);
    va_end(ap);
}
__attribute__((weak)) void __warn_printk(const char *fmt, ...)
{
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    test_log::record(fmt, ap);
    hosted_log_line(KERN_WARNING "------------[ cut here ]------------\n");
    hosted_log_vprintf(fmt, ap2);
    va_end(ap2);
    va_end(ap);
}
} // namespace vorel
