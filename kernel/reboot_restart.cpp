// The orderly restart (kernel_restart) and the Ctrl-Alt-Del request that queues it.  Apart from
// the chains of reboot.cpp, so that the small users of the reboot state do not bring the driver
// core and the workqueues with them.
#include <vorel/cpu_device.h>
#include <vorel/device.h>
#include <vorel/kmsg_dump.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>
#include <vorel/signal.h>
#include <vorel/system_state.h>
#include <vorel/workqueue.h>

namespace vorel {

void kernel_restart_prepare(char *cmd)
{
    reboot_notifier_call(SYS_RESTART, cmd);
    system_state = SYSTEM_RESTART;
    device_shutdown();
}

void kernel_restart(char *cmd)
{
    kernel_restart_prepare(cmd);
    do_kernel_restart_prepare();
    syscore_shutdown();
    if (!cmd)
        pr_emerg("reboot: Restarting system\n");
    else
        pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    machine_restart(cmd);
}

constinit int C_A_D = 1;

static void deferred_cad(work_item *) { kernel_restart(nullptr); }
DECLARE_WORK(cad_work, deferred_cad);

void ctrl_alt_del()
{
    // From interrupt context: the restart runs on the system workqueue.  With the flag clear the
    // request goes to the Ctrl-Alt-Del process as SIGINT.
    if (C_A_D)
        schedule_work(&cad_work);
    else
        kill_pid(READ_ONCE(cad_pid), SIGINT, 1);
}

} // namespace vorel
