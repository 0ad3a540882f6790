// Interim links of the console image to services that other parts of the kernel will provide:
// the parameter locks and the names params.cpp declares for itself, the time-base delay, the
// stack dump, the preemption point and the machine-check handler.  Each goes when its owner
// is linked into the image.
#include <asm/cputable.h>
#include <asm/reg.h>
#include <vorel/panic.h>
#include <vorel/types.h>

namespace vorel {

struct module;
struct task_struct;

bool irqs_disabled() { return !(mfmsr() & MSR_EE); }
void add_taint(unsigned int flag, int lockdep_ok) { add_taint(flag, bool(lockdep_ok)); }
void kernel_param_lock(module *) {}
void kernel_param_unlock(module *) {}
bool kernel_param_locked(module *) { return true; }

// Until the time-base code calibrates the delay loop: the console's time base (60.75 MHz)
// rounded up, so a delay is never short.
void udelay(unsigned long usecs)
{
    u32 start = mftb();
    while (mftb() - start < usecs * 61)
        ;
}

void show_stack(task_struct *, unsigned long *, const char *) {}
void preempt_schedule() {}
int machine_check_generic(pt_regs *) { return 0; }

} // namespace vorel
