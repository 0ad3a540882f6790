// The sequences that bring the system down (restart, halt, power-off), the reboot system call
// that asks for them, and the Ctrl-Alt-Del request.  Apart from the chains of reboot.cpp, so
// that the small users of the reboot state do not bring the driver core and the workqueues with
// them.
#include <asm/ptrace.h>
#include <vorel/capability.h>
#include <vorel/console.h>
#include <vorel/cpu_device.h>
#include <vorel/cpumask.h>
#include <vorel/cred.h>
#include <vorel/device.h>
#include <vorel/errno.h>
#include <vorel/kexec.h>
#include <vorel/kmsg_dump.h>
#include <vorel/mutex.h>
#include <vorel/pid.h>
#include <vorel/pid_namespace.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>
#include <vorel/sched.h>
#include <vorel/signal.h>
#include <vorel/system_state.h>
#include <vorel/uaccess.h>
#include <vorel/umh.h>
#include <vorel/user_namespace.h>
#include <vorel/workqueue.h>
#include <uapi/vorel/reboot.h>

namespace vorel {

constinit int C_A_D = 1;
constinit bool poweroff_fallback_to_halt = false;
constexpr int reboot_cpu = 0;

DEFINE_MUTEX(system_transition_mutex);

// Pins the caller to the reboot CPU for the rest of the sequence.  The system has one CPU, so
// there is no hot-plug to stop.
void migrate_to_reboot_cpu()
{
    current->flags |= PF_NO_SETAFFINITY;
    set_cpus_allowed_ptr(current, cpumask_of(reboot_cpu));
}

// The part common to the three sequences: tell the reboot notifiers, record the new state,
// keep helper programs from starting, shut the devices down.
static void kernel_shutdown_prepare(unsigned long event, int state, char *cmd)
{
    reboot_notifier_call(event, cmd);
    system_state = state;
    usermodehelper_disable();
    device_shutdown();
}

void kernel_restart_prepare(char *cmd) { kernel_shutdown_prepare(SYS_RESTART, SYSTEM_RESTART, cmd); }

void kernel_restart(char *cmd)
{
    kernel_restart_prepare(cmd);
    do_kernel_restart_prepare();
    migrate_to_reboot_cpu();
    syscore_shutdown();
    if (!cmd)
        pr_emerg("reboot: Restarting system\n");
    else
        pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    machine_restart(cmd);
}

void kernel_halt()
{
    kernel_shutdown_prepare(SYS_HALT, SYSTEM_HALT, nullptr);
    migrate_to_reboot_cpu();
    syscore_shutdown();
    if (poweroff_fallback_to_halt)
        pr_emerg("reboot: Power off not available: System halted instead\n");
    else
        pr_emerg("reboot: System halted\n");
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    machine_halt();
}

void kernel_power_off()
{
    kernel_shutdown_prepare(SYS_POWER_OFF, SYSTEM_POWER_OFF, nullptr);
    do_kernel_power_off_prepare();
    migrate_to_reboot_cpu();
    syscore_shutdown();
    pr_emerg("reboot: Power down\n");
    pr_flush(1000, true);
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    machine_power_off();
}

long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg)
{
    pid_namespace *pid_ns = task_active_pid_ns(current);
    if (!ns_capable(pid_ns->user_ns, CAP_SYS_BOOT))
        return -EPERM;
    if (u32(magic1) != REBOOT_MAGIC1 ||
        (u32(magic2) != REBOOT_MAGIC2 && u32(magic2) != REBOOT_MAGIC2A &&
         u32(magic2) != REBOOT_MAGIC2B && u32(magic2) != REBOOT_MAGIC2C))
        return -EINVAL;

    int ret = reboot_pid_ns(pid_ns, int(cmd));
    if (ret)
        return ret;

    if (cmd == REBOOT_CMD_POWER_OFF && !kernel_can_power_off()) {
        poweroff_fallback_to_halt = true;
        cmd = REBOOT_CMD_HALT;
    }

    mutex_lock(&system_transition_mutex);
    switch (cmd) {
    case REBOOT_CMD_RESTART:
        kernel_restart(nullptr);
    case REBOOT_CMD_CAD_ON:
        C_A_D = 1;
        ret = 0;
        break;
    case REBOOT_CMD_CAD_OFF:
        C_A_D = 0;
        ret = 0;
        break;
    case REBOOT_CMD_HALT:
        kernel_halt();
    case REBOOT_CMD_POWER_OFF:
        kernel_power_off();
    case REBOOT_CMD_RESTART2: {
        char buffer[256];
        if (strncpy_from_user(buffer, static_cast<const char *>(arg), sizeof(buffer) - 1) < 0) {
            ret = -EFAULT;
            break;
        }
        buffer[sizeof(buffer) - 1] = '\0';
        kernel_restart(buffer);
    }
    case REBOOT_CMD_KEXEC:
        ret = kernel_kexec();
        break;
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&system_transition_mutex);
    return ret;
}

long sys_reboot(const pt_regs *regs)
{
    return sys_reboot(int(regs->gpr[3]), int(regs->gpr[4]), unsigned(regs->gpr[5]),
                      reinterpret_cast<void *>(regs->gpr[6]));
}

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
