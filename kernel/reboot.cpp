// The restart and power-off paths: the restart and power-off handler chains, the two prepare
// chains, the sys-off handlers registered on them (a platform power-off handler in one static
// record, usable before the allocator), the legacy power-off hook, and the emergency restart.
// The orderly sequences (kernel_restart and friends) build on the same chains.
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kmsg_dump.h>
#include <vorel/reboot.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/system_state.h>

namespace vorel {

// Keeps the shared shutdown state and the notifier chains that shutdown code walks. Registration
// obtains a zeroed record, picks a chain from the mode, fills in the callback and links the
// record. When that chain is walked, one common notifier function recovers the record from its
// embedded block and passes a freshly built data structure to the callback. The device-managed
// variants add an action that undoes the registration. system_state also matters to registration,
// since it decides whether allocating a record may sleep.
constinit int system_state = SYSTEM_BOOTING;

constinit enum reboot_mode reboot_mode = REBOOT_COLD;
constinit enum reboot_mode panic_reboot_mode = REBOOT_UNDEFINED;

// Plain notifier blocks and sys-off records in restart mode share this chain. It is atomic, so
// callbacks on it must not sleep.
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
    // The current reboot_mode travels as the notifier action, and sys_off_notify hands it on as
    // data.mode.
    atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd);
}

void emergency_restart()
{
    // The log is dumped before the state changes and the machine restarts. No notifier chain is
    // walked here and no device is shut down.
    kmsg_dump(KMSG_DUMP_EMERG);
    system_state = SYSTEM_RESTART;
    machine_emergency_restart();
}

// ---- sys-off handlers ------------------------------------------------------------------------

void (*pm_power_off)() = nullptr;

static ATOMIC_NOTIFIER_HEAD(power_off_handler_list);
static BLOCKING_NOTIFIER_HEAD(power_off_prep_handler_list);
static BLOCKING_NOTIFIER_HEAD(restart_prep_handler_list);

// One registration. The notifier block is embedded by value because sys_off_notify finds the
// record from its address, so the record must stay in place while it is linked. blocking tells
// which head type the untyped list pointer refers to, and both register and unregister cast by it.
struct sys_off_handler {
    notifier_block nb;
    int (*sys_off_cb)(sys_off_data *data);
    void *cb_data;
    sys_off_mode mode;
    bool blocking;
    void *list;
    device *dev;
};

// The one record of the platform priority, so that a platform can register before the
// allocator works.
static constinit sys_off_handler platform_sys_off_handler = {};

static sys_off_handler *alloc_sys_off_handler(int priority)
{
    if (priority == SYS_OFF_PRIO_PLATFORM) {
        // A non-null cb_data marks the static record as taken. register_platform_power_off stores
        // the power-off function there, so a second platform registration gets -EBUSY until the
        // first is removed.
        if (platform_sys_off_handler.cb_data)
            return static_cast<sys_off_handler *>(ERR_PTR(-EBUSY));
        return &platform_sys_off_handler;
    }
    // Late in a shutdown the caller may not sleep.
    gfp_t flags = system_state > SYSTEM_RUNNING ? GFP_ATOMIC : GFP_KERNEL;
    auto *handler = static_cast<sys_off_handler *>(kzalloc(sizeof(sys_off_handler), flags));
    if (!handler)
        return static_cast<sys_off_handler *>(ERR_PTR(-ENOMEM));
    return handler;
}

// Clearing the static record also resets cb_data, which makes the platform slot available again;
// other records go back to the allocator.
static void free_sys_off_handler(sys_off_handler *handler)
{
    if (handler == &platform_sys_off_handler)
        memset(handler, 0, sizeof(*handler));
    else
        kfree(handler);
}

static int sys_off_notify(notifier_block *nb, unsigned long mode, void *cmd)
{
    auto *handler = container_of(nb, sys_off_handler, nb);
    sys_off_data data = {};
    data.cb_data = handler->cb_data;
    // This is the value given to the chain call, not handler->mode: the power-off and prepare
    // walks pass 0, a restart passes reboot_mode.
    data.mode = sys_off_mode(mode);
    data.cmd = static_cast<const char *>(cmd);
    data.dev = handler->dev;
    return handler->sys_off_cb(&data);
}

static sys_off_handler *__register_sys_off_handler(device *dev, sys_off_mode mode, int priority,
                                                   int (*callback)(sys_off_data *data), void *cb_data)
{
    sys_off_handler *handler = alloc_sys_off_handler(priority);
    if (IS_ERR(handler))
        return handler;

    switch (mode) {
    case SYS_OFF_MODE_POWER_OFF_PREPARE:
        handler->list = &power_off_prep_handler_list;
        handler->blocking = true;
        break;
    case SYS_OFF_MODE_POWER_OFF:
        // blocking stays false for the two atomic chains because the record arrives zeroed,
        // whether from kzalloc or the static storage.
        handler->list = &power_off_handler_list;
        break;
    case SYS_OFF_MODE_RESTART_PREPARE:
        handler->list = &restart_prep_handler_list;
        handler->blocking = true;
        break;
    case SYS_OFF_MODE_RESTART:
        handler->list = &restart_handler_list;
        break;
    default:
        free_sys_off_handler(handler);
        return static_cast<sys_off_handler *>(ERR_PTR(-EINVAL));
    }

    handler->nb.callback = sys_off_notify;
    handler->nb.priority = priority;
    handler->sys_off_cb = callback;
    handler->cb_data = cb_data;
    handler->mode = mode;
    handler->dev = dev;

    int err;
    if (handler->blocking) {
        auto *list = static_cast<blocking_notifier_head *>(handler->list);
        // Handlers at the default priority may share it. At another priority the unique variant is
        // used, and its error on a clash frees the record and reaches the caller as an error
        // pointer.
        err = priority == SYS_OFF_PRIO_DEFAULT ? blocking_notifier_chain_register(list, &handler->nb)
                                               : blocking_notifier_chain_register_unique_prio(list, &handler->nb);
    } else {
        auto *list = static_cast<atomic_notifier_head *>(handler->list);
        err = priority == SYS_OFF_PRIO_DEFAULT ? atomic_notifier_chain_register(list, &handler->nb)
                                               : atomic_notifier_chain_register_unique_prio(list, &handler->nb);
    }
    if (err) {
        free_sys_off_handler(handler);
        return static_cast<sys_off_handler *>(ERR_PTR(err));
    }
    return handler;
}

sys_off_handler *register_sys_off_handler(sys_off_mode mode, int priority, int (*callback)(sys_off_data *data),
                                          void *cb_data)
{
    return __register_sys_off_handler(nullptr, mode, priority, callback, cb_data);
}

// Accepts null and error pointers, so callers can pass a registration result unchecked. Afterwards
// the handler pointer must not be used again.
void unregister_sys_off_handler(sys_off_handler *handler)
{
    if (IS_ERR_OR_NULL(handler))
        return;
    int err;
    if (handler->blocking)
        err = blocking_notifier_chain_unregister(static_cast<blocking_notifier_head *>(handler->list), &handler->nb);
    else
        err = atomic_notifier_chain_unregister(static_cast<atomic_notifier_head *>(handler->list), &handler->nb);
    // A handler that is not on its chain means the record was corrupted.
    WARN_ON(err);
    free_sys_off_handler(handler);
}

static void devm_unregister_sys_off_handler(void *handler)
{
    unregister_sys_off_handler(static_cast<sys_off_handler *>(handler));
}

int devm_register_sys_off_handler(device *dev, sys_off_mode mode, int priority,
                                  int (*callback)(sys_off_data *data), void *cb_data)
{
    sys_off_handler *handler = __register_sys_off_handler(dev, mode, priority, callback, cb_data);
    if (IS_ERR(handler))
        return int(PTR_ERR(handler));
    // If the action cannot be recorded, the helper runs it at once, so the handler is unregistered
    // and the error returned. On success the handler goes away when the device's managed resources
    // are released.
    return devm_add_action_or_reset(dev, devm_unregister_sys_off_handler, handler);
}

int devm_register_power_off_handler(device *dev, int (*callback)(sys_off_data *data), void *cb_data)
{
    return devm_register_sys_off_handler(dev, SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, callback, cb_data);
}

int devm_register_restart_handler(device *dev, int (*callback)(sys_off_data *data), void *cb_data)
{
    return devm_register_sys_off_handler(dev, SYS_OFF_MODE_RESTART, SYS_OFF_PRIO_DEFAULT, callback, cb_data);
}

static sys_off_handler *platform_power_off_handler;

static int platform_power_off_notify(sys_off_data *data)
{
    // cb_data holds the function itself, not a pointer to data. If it returns, notifier_done lets
    // the walk continue to the next handler.
    reinterpret_cast<void (*)()>(data->cb_data)();
    return notifier_done;
}

int register_platform_power_off(void (*power_off)())
{
    sys_off_handler *handler = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_PLATFORM,
                                                        platform_power_off_notify,
                                                        reinterpret_cast<void *>(power_off));
    if (IS_ERR(handler))
        return int(PTR_ERR(handler));
    platform_power_off_handler = handler;
    return 0;
}

void unregister_platform_power_off(void (*power_off)())
{
    // Only the function that is currently registered can remove the handler; a call with another
    // one does nothing.
    if (platform_power_off_handler && platform_power_off_handler->cb_data == reinterpret_cast<void *>(power_off)) {
        unregister_sys_off_handler(platform_power_off_handler);
        platform_power_off_handler = nullptr;
    }
}

static int legacy_pm_power_off(sys_off_data *)
{
    if (pm_power_off)
        pm_power_off();
    return notifier_done;
}

// The temporary record joins the chain at default priority, so handlers with a higher priority run
// before the hook. Without a hook sys_off stays null, which the final unregister ignores, as it
// does a failed registration.
void do_kernel_power_off()
{
    sys_off_handler *sys_off = nullptr;
    // The legacy hook runs as a handler of its own for the length of the call.
    if (pm_power_off)
        sys_off = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, legacy_pm_power_off, nullptr);
    atomic_notifier_call_chain(&power_off_handler_list, 0, nullptr);
    unregister_sys_off_handler(sys_off);
}

// sys_reboot asks this before powering off and halts instead when it is false.
bool kernel_can_power_off()
{
    return !atomic_notifier_call_chain_is_empty(&power_off_handler_list) || pm_power_off;
}

// ---- the orderly restart -------------------------------------------------------------------

static BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);

int register_reboot_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

static void devm_unregister_reboot_notifier(void *nb)
{
    WARN_ON(unregister_reboot_notifier(static_cast<notifier_block *>(nb)));
}

int devm_register_reboot_notifier(device *dev, notifier_block *nb)
{
    int ret = register_reboot_notifier(nb);
    if (ret)
        return ret;
    return devm_add_action_or_reset(dev, devm_unregister_reboot_notifier, nb);
}

// kernel_restart calls this after the devices are shut down and before it moves to the reboot CPU.
// The chain is blocking, so the caller must be able to sleep.
void do_kernel_restart_prepare()
{
    blocking_notifier_call_chain(&restart_prep_handler_list, 0, nullptr);
}

void do_kernel_power_off_prepare()
{
    blocking_notifier_call_chain(&power_off_prep_handler_list, 0, nullptr);
}

// Runs first in the common shutdown sequence, so these notifiers still see the old system_state
// and devices not yet shut down.
int reboot_notifier_call(unsigned long event, void *cmd)
{
    return blocking_notifier_call_chain(&reboot_notifier_list, event, cmd);
}

} // namespace vorel
