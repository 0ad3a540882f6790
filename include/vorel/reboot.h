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

} // namespace vorel
