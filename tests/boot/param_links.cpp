// The names the parameter parser declares for itself (the early-option pass runs in these tests).
#include <vorel/types.h>

namespace vorel {
struct module;
bool irqs_disabled() { return true; }
void kernel_param_lock(module *) {}
void kernel_param_unlock(module *) {}
bool kernel_param_locked(module *) { return true; }
void add_taint(unsigned flag, bool lockdep_ok);
void add_taint(unsigned int flag, int lockdep_ok) { add_taint(flag, bool(lockdep_ok)); }
} // namespace vorel
