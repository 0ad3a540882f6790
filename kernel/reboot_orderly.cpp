// Orderly power-off and reboot: user space is asked to bring the system down by a program run
// from a work item (so that the request may come from interrupt context), and the kernel goes
// down by itself when no program can be started.  Hardware protection requests one of them, forced
// after a time-out when the caller gives one.
#include <vorel/atomic.h>
#include <vorel/cmdline.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/jiffies.h>
#include <vorel/printk.h>
#include <vorel/reboot.h>
#include <vorel/slab.h>
#include <vorel/umh.h>
#include <vorel/workqueue.h>

namespace vorel {

constinit char poweroff_cmd[POWEROFF_CMD_LEN] = "/sbin/poweroff";
static const char reboot_cmd[] = "/sbin/reboot";

constinit enum hw_protection_action hw_protection_action = HWPROT_ACT_SHUTDOWN;

static int run_cmd(const char *cmd)
{
    int argc;
    char **argv = argv_split(GFP_KERNEL, cmd, &argc);
    if (!argv)
        return -ENOMEM;
    static char home[] = "HOME=/";
    static char path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
    char *envp[] = {home, path, nullptr};
    int ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
    argv_free(argv);
    return ret;
}

static int __orderly_reboot()
{
    int ret = run_cmd(reboot_cmd);
    if (ret) {
        pr_warn("reboot: Failed to start orderly reboot: forcing the issue\n");
        emergency_sync();
        kernel_restart(nullptr);
    }
    return ret;
}

static int __orderly_poweroff(bool force)
{
    int ret = run_cmd(poweroff_cmd);
    if (ret && force) {
        pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
        // Being here means user space could not be asked; sync what can be synced and go
        // down at once.
        emergency_sync();
        kernel_power_off();
    }
    return ret;
}

static constinit bool poweroff_force = false;

static void poweroff_work_func(work_item *) { __orderly_poweroff(READ_ONCE(poweroff_force)); }
static DECLARE_WORK(poweroff_work, poweroff_work_func);

void orderly_poweroff(bool force)
{
    // A forced request stays forced.
    if (force)
        WRITE_ONCE(poweroff_force, true);
    schedule_work(&poweroff_work);
}

static void reboot_work_func(work_item *) { __orderly_reboot(); }
static DECLARE_WORK(reboot_work, reboot_work_func);

void orderly_reboot() { schedule_work(&reboot_work); }

static const char *hw_protection_action_str(enum hw_protection_action action)
{
    switch (action) {
    case HWPROT_ACT_SHUTDOWN: return "shutdown";
    case HWPROT_ACT_REBOOT: return "reboot";
    default: return "undefined";
    }
}

static constinit enum hw_protection_action hw_failsafe_action = HWPROT_ACT_DEFAULT;

static void hw_failure_emergency_action_func(work_item *)
{
    const char *str = hw_protection_action_str(hw_failsafe_action);
    pr_emerg("reboot: Hardware protection timed-out. Trying forced %s\n", str);
    if (hw_failsafe_action == HWPROT_ACT_REBOOT)
        kernel_restart(nullptr);
    else
        kernel_power_off();
    // Neither may return; should one, restart without the orderly steps.
    pr_emerg("reboot: Hardware protection %s failed. Trying emergency restart\n", str);
    emergency_restart();
}

static constinit delayed_work hw_failure_emergency_action_work = {};

static void hw_failure_emergency_schedule(enum hw_protection_action action, int ms)
{
    hw_failsafe_action = action;
    INIT_DELAYED_WORK(&hw_failure_emergency_action_work, hw_failure_emergency_action_func);
    schedule_delayed_work(&hw_failure_emergency_action_work, msecs_to_jiffies(unsigned(ms)));
}

static constinit atomic_t allow_proceed = ATOMIC_INIT(1);

void __hw_protection_trigger(const char *reason, int ms_until_forced, enum hw_protection_action action)
{
    if (action == HWPROT_ACT_DEFAULT)
        action = hw_protection_action;
    pr_emerg("reboot: HARDWARE PROTECTION %s (%s)\n", hw_protection_action_str(action), reason);
    // Only the first request acts; the later ones are only logged.
    if (!atomic_dec_and_test(&allow_proceed))
        return;
    if (ms_until_forced > 0)
        hw_failure_emergency_schedule(action, ms_until_forced);
    if (action == HWPROT_ACT_REBOOT)
        orderly_reboot();
    else
        orderly_poweroff(true);
}

} // namespace vorel
