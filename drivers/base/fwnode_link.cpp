// fw_devlink's settings (the mode, the strict policy, the sync_state mode, their boot
// parameters) and the firmware-node links the providers record.  Kept apart from the device
// links, so that a provider's add_links needs nothing of the driver core.
#include "base.h"

#include <vorel/device_link.h>
#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/slab.h>
#include <vorel/string.h>

namespace vorel {

// Keeps the device-link policy in file-wide variables that early boot-parameter handlers set and
// one-line query functions read, and records dependencies between firmware nodes. A link is one
// allocation threaded onto two lists, the supplier's consumers and the consumer's suppliers,
// through separate hooks, so that either node can reach it. fwnode_link_add holds
// fwnode_link_mutex around __fwnode_link_add, which takes no lock itself and so relies on its
// caller for that.
u32 fw_devlink_flags = FW_DEVLINK_FLAGS_RPM;
static bool fw_devlink_strict;
static bool fw_devlink_drv_reg_done;
bool fw_devlink_best_effort;

enum fw_devlink_sync_state_mode { FW_DEVLINK_SYNC_STATE_STRICT, FW_DEVLINK_SYNC_STATE_TIMEOUT };
static fw_devlink_sync_state_mode fw_devlink_sync_state = FW_DEVLINK_SYNC_STATE_STRICT;

DEFINE_MUTEX(fwnode_link_mutex);

// Boot parameters.

int fw_devlink_setup(char *arg)
{
    if (!arg)
        return -EINVAL;
    // A word that matches none of the four leaves the current mode in place and still returns 0.
    if (!strcmp(arg, "off"))
        fw_devlink_flags = 0;
    else if (!strcmp(arg, "permissive"))
        fw_devlink_flags = FW_DEVLINK_FLAGS_PERMISSIVE;
    else if (!strcmp(arg, "on"))
        fw_devlink_flags = FW_DEVLINK_FLAGS_ON;
    else if (!strcmp(arg, "rpm"))
        fw_devlink_flags = FW_DEVLINK_FLAGS_RPM;
    return 0;
}
early_param("fw_devlink", fw_devlink_setup);

int fw_devlink_strict_setup(char *arg) { return kstrtobool(arg, &fw_devlink_strict); }
early_param("fw_devlink.strict", fw_devlink_strict_setup);

int fw_devlink_sync_state_setup(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (!strcmp(arg, "strict")) {
        fw_devlink_sync_state = FW_DEVLINK_SYNC_STATE_STRICT;
        return 0;
    }
    if (!strcmp(arg, "timeout")) {
        fw_devlink_sync_state = FW_DEVLINK_SYNC_STATE_TIMEOUT;
        return 0;
    }
    // Unlike fw_devlink_setup, an unknown word is reported as an error; the mode keeps its earlier
    // value.
    return -EINVAL;
}
early_param("fw_devlink.sync_state", fw_devlink_sync_state_setup);

bool fw_devlink_is_permissive() { return fw_devlink_flags == FW_DEVLINK_FLAGS_PERMISSIVE; }
// Permissive mode overrides the strict setting, whichever parameter was parsed first, because both
// are combined here at query time.
bool fw_devlink_is_strict() { return fw_devlink_strict && !fw_devlink_is_permissive(); }
bool fw_devlink_sync_state_times_out() { return fw_devlink_sync_state == FW_DEVLINK_SYNC_STATE_TIMEOUT; }
bool fw_devlink_drivers_registered() { return fw_devlink_drv_reg_done; }
void fw_devlink_set_drivers_registered() { fw_devlink_drv_reg_done = true; }

// Firmware-node links: added to both nodes' lists, or merged into the existing link.

int __fwnode_link_add(fwnode_handle *con, fwnode_handle *sup, u8 flags)
{
    // A pair has at most one link: adding flags 0x1 and later 0x4 for the same two nodes leaves
    // one link with 0x5.
    for (auto *link : list_entries(&sup->consumers, &fwnode_link::s_hook)) {
        if (link->consumer == con) {
            link->flags |= flags;
            return 0;
        }
    }
    // GFP_KERNEL may sleep, which a mutex permits. Failure returns before either list is touched.
    auto *link = static_cast<fwnode_link *>(kzalloc(sizeof(fwnode_link), GFP_KERNEL));
    if (!link)
        return -ENOMEM;
    link->supplier = sup;
    INIT_LIST_HEAD(&link->s_hook);
    link->consumer = con;
    INIT_LIST_HEAD(&link->c_hook);
    link->flags = flags;
    list_add(&link->s_hook, &sup->consumers);
    list_add(&link->c_hook, &con->suppliers);
    return 0;
}

int fwnode_link_add(fwnode_handle *con, fwnode_handle *sup, u8 flags)
{
    mutex_lock(&fwnode_link_mutex);
    int ret = __fwnode_link_add(con, sup, flags);
    mutex_unlock(&fwnode_link_mutex);
    return ret;
}

} // namespace vorel
