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
int register_reboot_notifier(notifier_block *nb);
int unregister_reboot_notifier(notifier_block *nb);
int reboot_notifier_call(unsigned long event, void *cmd);
// Runs the restart prepare handlers (event 0).
void do_kernel_restart_prepare();
// Tells the reboot notifiers, marks the system as restarting and shuts the devices down.
void kernel_restart_prepare(char *cmd);
// The orderly restart: prepare, the restart prepare handlers, the system-core shutdown, the
// "reboot: Restarting system" line, the log dump and the machine's restart.  Never returns.
[[noreturn]] void kernel_restart(char *cmd);
// The Ctrl-Alt-Del flag (default 1: a Ctrl-Alt-Del request restarts the system).
extern int C_A_D;
// The process that gets the Ctrl-Alt-Del request when the flag is clear (referenced; process 1
// from start-up on, "cad_pid" changes it).
struct pid;
extern pid *cad_pid;
// A Ctrl-Alt-Del request (from the keyboard or the reset switch; interrupt context allowed):
// with the flag set, queues the restart on the system workqueue.
void ctrl_alt_del();
// The restart a Ctrl-Alt-Del request queues (pending from the request until a worker takes it).
struct work_item;
extern work_item cad_work;

} // namespace vorel

