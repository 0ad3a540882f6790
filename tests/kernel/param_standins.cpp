// Stand-ins for services the parameter code calls that other parts of the kernel provide
// (interrupt state, taint, the parameter mutexes, the boot command line, warning texts).  They are weak, so the
// real ones replace them when linked; tests read and steer them through param_standins.h.
#include "param_standins.h"

#include <cstdarg>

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
} // namespace vorel
