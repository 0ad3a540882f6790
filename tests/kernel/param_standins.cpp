// Stand-ins for services the parameter code calls that other parts of the kernel provide
// (the parameter mutexes, the allocator's readiness, the boot command line).  They are weak, so the
// real ones replace them when linked; tests read and steer them through param_standins.h.
#include "param_standins.h"


#include <vorel/init.h>
#include <vorel/moduleparam.h>

namespace standins {
int lock_depth = 0;
std::vector<const void *> locked_modules;
} // namespace standins

namespace vorel {
__attribute__((weak)) void kernel_param_lock(module *mod)
{
    standins::lock_depth++;
    standins::locked_modules.push_back(mod);
}
__attribute__((weak)) void kernel_param_unlock(module *mod) { standins::lock_depth--; }
__attribute__((weak)) bool kernel_param_locked(module *mod) { return standins::lock_depth > 0; }
__attribute__((weak)) char boot_cmdline[COMMAND_LINE_SIZE];
} // namespace vorel

namespace standins {
bool slab_up = true;
}
namespace vorel {
__attribute__((weak)) bool slab_is_available() { return standins::slab_up; }
} // namespace vorel
