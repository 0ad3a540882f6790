// The restart path: restart handlers and the emergency restart.  The orderly sequences
// (kernel_restart and friends) build on the same chain.
#include <vorel/kmsg_dump.h>
#include <vorel/reboot.h>
#include <vorel/system_state.h>

namespace vorel {

constinit int system_state = SYSTEM_BOOTING;

constinit enum reboot_mode reboot_mode = REBOOT_COLD;
constinit enum reboot_mode panic_reboot_mode = REBOOT_UNDEFINED;

static ATOMIC_NOTIFIER_HEAD(restart_handler_list);

int register_restart_handler(notifier_block *nb)
{
    return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

void do_kernel_restart(char *cmd)
{
    atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd);
}

void emergency_restart()
{
    kmsg_dump(KMSG_DUMP_EMERG);
    system_state = SYSTEM_RESTART;
    machine_emergency_restart();
}

} // namespace vorel
