// Restarting the machine: the restart handler chain through which platform code restarts it,
// the reboot mode handed to those handlers, and the emergency restart (no notifiers, no device
// shutdown) used by panic.
#pragma once

#include <vorel/notifier.h>

namespace vorel {

enum reboot_mode : int {
    REBOOT_UNDEFINED = -1,
    REBOOT_COLD = 0,
    REBOOT_WARM = 1,
    REBOOT_HARD = 2,
    REBOOT_SOFT = 3,
    REBOOT_GPIO = 4,
};

extern reboot_mode reboot_mode;
// The mode a panic restarts with; REBOOT_UNDEFINED keeps reboot_mode.
extern enum reboot_mode panic_reboot_mode;

// Restart handlers (atomic chain): called with the reboot mode and the command text.
int register_restart_handler(notifier_block *nb);
int unregister_restart_handler(notifier_block *nb);
void do_kernel_restart(char *cmd);

// Sys-off handlers: callbacks on the restart, power-off and prepare chains, by mode.
enum sys_off_mode : int {
    SYS_OFF_MODE_POWER_OFF_PREPARE = 0, // blocking, before power-off
    SYS_OFF_MODE_POWER_OFF = 1,         // atomic, powers the machine off
    SYS_OFF_MODE_RESTART_PREPARE = 2,   // blocking, before restart
    SYS_OFF_MODE_RESTART = 3,           // atomic, restarts the machine
};
// The default priority; the platform's one handler record.  Handlers of any other priority
// refuse a second one of the same priority on their chain (-EBUSY).
constexpr int SYS_OFF_PRIO_DEFAULT = 0;
constexpr int SYS_OFF_PRIO_PLATFORM = -256;

struct device;
// What a sys-off callback is given.
struct sys_off_data {
    sys_off_mode mode;
    void *cb_data;
    const char *cmd;
    device *dev;
};
struct sys_off_handler;

// The handler, or an error pointer: -EBUSY (the platform record is taken, or the priority is),
// -ENOMEM, -EINVAL (unknown mode).  The callback's result word goes back to the chain.
sys_off_handler *register_sys_off_handler(sys_off_mode mode, int priority, int (*callback)(sys_off_data *data),
                                          void *cb_data);
// Null and error pointers are ignored.
void unregister_sys_off_handler(sys_off_handler *handler);
// The platform's power-off routine on the power-off chain (one at a time: -EBUSY).
int register_platform_power_off(void (*power_off)());
void unregister_platform_power_off(void (*power_off)());
// The legacy power-off hook platform code may set; run by do_kernel_power_off.
extern void (*pm_power_off)();
// Runs the power-off handlers (the legacy hook among them).
void do_kernel_power_off();
// Whether any power-off handler or the legacy hook exists.
bool kernel_can_power_off();

// Restarts at once: dumps the log, marks the system as restarting and hands over to the
// machine.
[[noreturn]] void emergency_restart();

// The processor layer's restart: the machine's hooks, then the restart handlers, then the
// final hang.  Never returns.
[[noreturn]] void machine_restart(char *cmd);
[[noreturn]] inline void machine_emergency_restart() { machine_restart(nullptr); }
[[noreturn]] void machine_halt();
[[noreturn]] void machine_power_off();
[[noreturn]] void machine_hang();
void machine_shutdown();

// The reboot notifier chain (blocking): called with SYS_RESTART and the command before a
// restart.
constexpr unsigned long SYS_RESTART = 1;
constexpr unsigned long SYS_HALT = 2;
constexpr unsigned long SYS_POWER_OFF = 3;
int register_reboot_notifier(notifier_block *nb);
int unregister_reboot_notifier(notifier_block *nb);
int reboot_notifier_call(unsigned long event, void *cmd);
// Runs the restart prepare handlers (event 0).
void do_kernel_restart_prepare();
// Runs the power-off prepare handlers (event 0).
void do_kernel_power_off_prepare();
// Tells the reboot notifiers, marks the system as restarting and shuts the devices down.
void kernel_restart_prepare(char *cmd);
// The orderly restart: prepare, the restart prepare handlers, the system-core shutdown, the
// "reboot: Restarting system" line, the log dump and the machine's restart.  Never returns.
[[noreturn]] void kernel_restart(char *cmd);
// The halt and the power-off: the reboot notifiers (SYS_HALT, SYS_POWER_OFF), the state, the
// device shutdown (and the power-off prepare handlers), the system-core shutdown, their line
// ("reboot: System halted", "reboot: Power down") and the machine's halt or power-off.
[[noreturn]] void kernel_halt();
[[noreturn]] void kernel_power_off();
// Set when a power-off request found no way to power off and halted instead.
extern bool poweroff_fallback_to_halt;
// Pins the caller to the CPU the shutdown sequences end on.
void migrate_to_reboot_cpu();
// Serialises the reboot call's commands (and other whole-system transitions).
struct mutex;
extern mutex system_transition_mutex;
// The reboot system call: -EPERM without the boot capability in the caller's pid namespace's
// owner, -EINVAL for wrong magic words or an unknown command, -EFAULT for a restart command text
// that cannot be read; the restart, halt and power-off commands do not return.
struct pt_regs;
long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg);
long sys_reboot(const pt_regs *regs);

// Managed registrations: undone when the device's driver unbinds.  0 or a negative error.
int devm_register_reboot_notifier(device *dev, notifier_block *nb);
int devm_register_sys_off_handler(device *dev, sys_off_mode mode, int priority,
                                  int (*callback)(sys_off_data *data), void *cb_data);
int devm_register_power_off_handler(device *dev, int (*callback)(sys_off_data *data), void *cb_data);
int devm_register_restart_handler(device *dev, int (*callback)(sys_off_data *data), void *cb_data);

// Orderly actions: user space is asked to power off or reboot (poweroff_cmd, "/sbin/reboot")
// from a work item; when the program cannot be started the kernel goes down by itself (power-off
// only when forced: the request's force, or any earlier forced request).
constexpr unsigned POWEROFF_CMD_LEN = 256;
extern char poweroff_cmd[POWEROFF_CMD_LEN];
void orderly_poweroff(bool force);
void orderly_reboot();

// Hardware protection: what a component that found the hardware in danger asks for.
enum hw_protection_action : int {
    HWPROT_ACT_DEFAULT = 0,
    HWPROT_ACT_SHUTDOWN = 1,
    HWPROT_ACT_REBOOT = 2,
};
extern hw_protection_action hw_protection_action;
// Logs the request; the first one makes the orderly action, forced after ms_until_forced
// milliseconds when that is positive.
void __hw_protection_trigger(const char *reason, int ms_until_forced, enum hw_protection_action action);
// The "reboot=" and "hw_protection=" boot options (1: handled).
int reboot_setup(char *str);
int hw_protection_setup(char *str);
// /sys/kernel/reboot (late level) with its "mode" and "hw_protection" files.
int reboot_ksysfs_init();
// kernel.poweroff_cmd and kernel.ctrl-alt-del.
struct ctl_table;
extern const ctl_table kern_reboot_table[];
extern const unsigned int kern_reboot_table_size;
// The Ctrl-Alt-Del flag (default 1: a Ctrl-Alt-Del request restarts the system).
extern int C_A_D;
// The process that gets the Ctrl-Alt-Del request when the flag is clear (referenced; process 1
// from start-up on, "cad_pid" changes it).
struct pid;
extern pid *cad_pid;
// A Ctrl-Alt-Del request (from the keyboard or the reset switch; interrupt context allowed):
// with the flag set, queues the restart on the system workqueue, with it clear sends SIGINT to
// the Ctrl-Alt-Del process.
void ctrl_alt_del();
// The restart a Ctrl-Alt-Del request queues (pending from the request until a worker takes it).
struct work_item;
extern work_item cad_work;

} // namespace vorel

