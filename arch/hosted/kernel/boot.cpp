// The hosted kernel's start-up: what the console's entry path does before start_kernel, then
// start_kernel in a kernel run that ends, once its steps are done, with the status "started".
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/reg.h>
#include <hosted/devtree.h>
#include <hosted/harness.h>
#include <hosted/memory.h>
#include <hosted/print.h>
#include <hosted/task.h>
#include <vorel/early_ioremap.h>
#include <vorel/init.h>
#include <vorel/of_fdt.h>
#include <vorel/string.h>

namespace vorel {

static constinit bool hosted_kernel_started = false;

hosted_status hosted_start_kernel(const char *cmdline)
{
    if (hosted_kernel_started)
        hosted_fatal("hosted_start_kernel: the kernel starts once per process (run one test per process)");
    hosted_kernel_started = true;
    strscpy(boot_cmdline, cmdline ? cmdline : "");
    boot_fdt = hosted_console_fdt(); // what time_init reads
    // The processor record, as the console's early_init selects it.
    if (!cur_cpu_spec)
        identify_cpu(0, mfspr<SPRN_PVR>());
    hosted_light_init(); // the initial task, in the RAM of the current map
    ppc_md = {}; // chosen by setup_arch
    hosted_memblock_setup();
    early_ioremap_setup(); // the console's machine_init does it with the fixmap's tables
    parse_early_param();
    return hosted_run([](void *) { start_kernel(); }, nullptr);
}

bool hosted_kernel_is_started() { return hosted_kernel_started; }

void start_kernel_done() { hosted_machine_end(hosted_status::started); }

} // namespace vorel
