// The hosted machine: its record (chosen for any device tree no console record fits), whose
// restart goes through the restart handlers and then ends the run as restarted, the jump into a
// loaded kernel image, which ends it as such, and the final stop of the generic paths, which
// ends the run as halted (the test that started it learns how
// it ended).
#include <asm/hardirq.h>
#include <asm/machdep.h>
#include <hosted/harness.h>
#include <vorel/kexec.h>
#include <vorel/reboot.h>

namespace vorel {

static void hosted_machine_restart(char *cmd)
{
    do_kernel_restart(cmd);
    hosted_machine_end(hosted_status::restart);
}

// Interrupts of the hosted machine are dispatched by what the tests install; the record's own
// dispatch finds nothing pending.
define_machine(hosted) = {
    .name = "hosted",
    .get_irq = ppc_no_irq,
    .restart = hosted_machine_restart,
};

// The hosted machine has no relocation code to run: the jump into a loaded image ends the run.
void machine_kexec(kimage *) { hosted_machine_end(hosted_status::kexec); }

[[noreturn]] void ppc_spin_forever() { hosted_machine_end(hosted_status::halt); }

} // namespace vorel
