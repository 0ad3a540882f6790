// See kernel_boot.h.
#include <tests/shared/kernel_boot.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include <hosted/harness.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/process1.h>
#include <vorel/gfp.h>
#include <vorel/mmzone.h>
#include <vorel/irqflags.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/vmstat.h>

namespace test_kernel {

namespace {
bool started;
std::string start_log;
} // namespace

std::string boot(const char *cmdline, bool late)
{
    if (started)
        return start_log;
    started = true;
    test_log::clear();
    vorel::hosted_status s = vorel::hosted_start_kernel(cmdline);
    if (s != vorel::hosted_status::started) {
        fprintf(stderr, "test_kernel::boot: start-up ended with %s\n%s", vorel::hosted_status_name(s),
                test_log::text().c_str());
        abort();
    }
    if (late)
        vorel::gfp_allow_all();
    // The test's own task ends no process it starts by waiting: its children are reaped as they
    // end, as when it ignores SIGCHLD.
    unsigned long irqs = vorel::arch_local_irq_save();
    vorel::kernel_sigaction(vorel::SIGCHLD, vorel::SIG_IGN);
    vorel::arch_local_irq_restore(irqs);
    // Process 1 first, as the start-up starts it: the tests' own tasks come after it.
    vorel::process1_start();
    for (size_t size = 8; size <= 8192; size *= 2)
        vorel::kfree(vorel::kmalloc(size, vorel::GFP_KERNEL));
    vorel::kfree(vorel::kmalloc(96, vorel::GFP_KERNEL));
    vorel::kfree(vorel::kmalloc(192, vorel::GFP_KERNEL));
    start_log = test_log::text();
    return start_log;
}

bool booted() { return started; }

long pages_in_use()
{
    vorel::drain_all_pages(nullptr);
    return long(vorel::totalram_pages()) - long(vorel::global_zone_page_state(vorel::NR_FREE_PAGES));
}

} // namespace test_kernel
