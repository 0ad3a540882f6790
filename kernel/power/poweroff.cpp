// The power-off SysRq key: 'o' powers the machine off from a work item on the first online
// processor, so the key's caller (often the keyboard's interrupt) does not do it itself.
#include <vorel/cpumask.h>
#include <vorel/init.h>
#include <vorel/reboot.h>
#include <vorel/sysrq.h>
#include <vorel/workqueue.h>

namespace vorel {

static void do_poweroff(work_item *) { kernel_power_off(); }
static DECLARE_WORK(poweroff_work, do_poweroff);

void handle_poweroff(u8)
{
    queue_work_on(int(cpumask_first(cpu_online_mask)), system_wq, &poweroff_work);
}

static const sysrq_key_op sysrq_poweroff_op = {handle_poweroff, "poweroff(o)", "Power Off", SYSRQ_ENABLE_BOOT};

int pm_sysrq_init()
{
    register_sysrq_key('o', &sysrq_poweroff_op);
    return 0;
}
subsys_initcall(pm_sysrq_init);

} // namespace vorel
