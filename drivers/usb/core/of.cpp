// Device-tree nodes of USB devices, interfaces and hub ports, the connect type of a port, and
// the device-tree properties of USB controllers.
#include "hub.h"

#include <vorel/errno.h>
#include <vorel/fwnode.h>
#include <vorel/of.h>
#include <vorel/of_graph.h>
#include <vorel/of_platform.h>
#include <vorel/platform_device.h>
#include <vorel/printk.h>
#include <vorel/string.h>

namespace vorel {

// Scans the hub node's children for the one whose "reg" equals the port number and returns null if
// none fits. Port numbers start at 1, as in the tree, so port1 is compared without an offset.
// usb_of_get_connect_type uses this to find a device fixed to a port.
device_node *usb_of_get_device_node(usb_device *hub, int port1)
{
    for (device_node *node = of_get_next_child(hub->dev.of_node, nullptr); node;
         node = of_get_next_child(hub->dev.of_node, node)) {
        u32 reg;
        int len = 0;
        // A device child has a "reg" of exactly one cell, 4 bytes. The length test matters because
        // an interface child, with two cells, sits under the same kind of parent; reading just its
        // first cell would take interface 2 for a device on port 2.
        if (!of_get_property(node, "reg", &len) || len != 4)
            continue;
        if (of_property_read_u32(node, "reg", &reg))
            continue;
        if (reg == u32(port1))
            return node;
    }
    return nullptr;
}

// Interface counterpart of usb_of_get_device_node: the children searched here belong to the device
// itself, and both the interface number and the configuration value must agree.
device_node *usb_of_get_interface_node(usb_device *udev, u8 config, u8 ifnum)
{
    for (device_node *node = of_get_next_child(udev->dev.of_node, nullptr); node;
         node = of_get_next_child(udev->dev.of_node, node)) {
        u32 reg[2];
        int len = 0;
        // Two cells make 8 bytes; children with a one-cell "reg" describe devices on ports and are
        // passed over.
        if (!of_get_property(node, "reg", &len) || len != 8)
            continue;
        if (of_property_read_u32_array(node, "reg", reg, 2))
            continue;
        // The interface number comes first in "reg" and the configuration second, the reverse of
        // this method's parameters: reg = <2 1> is found with config 1 and ifnum 2.
        if (reg[0] == ifnum && reg[1] == config)
            return node;
    }
    return nullptr;
}

// Tells whether one node stands for both the device and its sole interface. That needs a node, a
// device class of per-interface or hub, one configuration and one interface in it; a device of
// another class gets false whatever its descriptors hold.
bool usb_of_has_combined_node(usb_device *udev)
{
    if (!udev->dev.of_node)
        return false;
    const usb_device_descriptor *ddesc = &udev->descriptor;
    switch (ddesc->bDeviceClass) {
    case USB_CLASS_PER_INTERFACE:
    case USB_CLASS_HUB:
        if (ddesc->bNumConfigurations == 1) {
            // With exactly one configuration, the first element of config is the whole set, so no
            // loop is needed.
            const usb_config_descriptor *cdesc = &udev->config->desc;
            if (cdesc->bNumInterfaces == 1)
                return true;
        }
        break;
    default:
        break;
    }
    return false;
}

// Derives the type in steps where a later finding overrides an earlier one: unknown without a
// usable description, then not used, then hot-plug for a connected graph endpoint, then hard-wired
// for an available child device.
usb_port_connect_type usb_of_get_connect_type(usb_device *hub, int port1)
{
    device_node *np = hub->dev.of_node;
    if (!np)
        return USB_PORT_CONNECT_TYPE_UNKNOWN;
    bool any_reg = false;
    for (device_node *c = of_get_next_child(np, nullptr); c; c = of_get_next_child(np, c))
        if (of_get_property(c, "reg", nullptr))
            any_reg = true;
    // A node with neither a graph nor a child carrying "reg" says nothing about its ports, so the
    // answer is unknown; calling them unused would be a claim the tree doesn't make.
    if (!of_graph_is_present(np) && !any_reg)
        return USB_PORT_CONNECT_TYPE_UNKNOWN;

    // From here the tree does describe ports, so one it leaves out counts as not used.
    usb_port_connect_type connect_type = USB_PORT_NOT_USED;
    device_node *ep = of_graph_get_endpoint_by_regs(np, port1, -1);
    if (ep) {
        device_node *remote = of_graph_get_remote_port_parent(ep);
        if (remote && of_device_is_available(remote))
            connect_type = USB_PORT_CONNECT_TYPE_HOT_PLUG;
    }
    // Runs after the endpoint test so that a port with both an available remote and an available
    // child ends as hard-wired.
    device_node *child = usb_of_get_device_node(hub, port1);
    if (child && of_device_is_available(child))
        connect_type = USB_PORT_CONNECT_TYPE_HARD_WIRED;
    return connect_type;
}

// ---- Properties of controller nodes ----------------------------------------------------------

// The names of the dual-role modes and of the PHY interface types, indexed by their enums.
static const char *const usb_dr_modes[] = {"", "host", "peripheral", "otg"};
static const char *const usbphy_modes[] = {"", "utmi", "utmi_wide", "ulpi", "serial", "hsic"};
// Ties each table's length to its last enum value, since an index found in the table is cast
// straight to the enum. A mode added on one side alone stops the build; a changed order would not.
static_assert(ARRAY_SIZE(usb_dr_modes) == USB_DR_MODE_OTG + 1);
static_assert(ARRAY_SIZE(usbphy_modes) == USBPHY_INTERFACE_MODE_HSIC + 1);

// The index of a string in a table; 0 (unknown) for an absent, empty, unterminated or
// unknown string.
static int usb_match_mode(const char *s, int err, const char *const *table, size_t n)
{
    // On a read error the callers' s is still null, so it must not reach the string comparison.
    if (err)
        return 0;
    int i = match_string(table, n, s);
    return i < 0 ? 0 : i;
}

static usb_dr_mode usb_dr_mode_of_string(const char *s, int err)
{
    return usb_dr_mode(usb_match_mode(s, err, usb_dr_modes, ARRAY_SIZE(usb_dr_modes)));
}

usb_phy_interface of_usb_get_phy_mode(device_node *np)
{
    const char *s = nullptr;
    int err = of_property_read_string(np, "phy_type", &s);
    return usb_phy_interface(usb_match_mode(s, err, usbphy_modes, ARRAY_SIZE(usbphy_modes)));
}

// Works backwards from a PHY to its controller: every node with "phys" is searched for a reference
// to np, and the first match supplies its "dr_mode". An arg0 of -1 accepts any specifier; another
// value must equal the first specifier cell.
usb_dr_mode of_usb_get_dr_mode_by_phy(device_node *np, int arg0)
{
    if (!np)
        return USB_DR_MODE_UNKNOWN;
    for (device_node *controller = of_find_node_with_property(nullptr, "phys"); controller;
         controller = of_find_node_with_property(controller, "phys")) {
        if (!of_device_is_available(controller))
            continue;
        int count = of_count_phandle_with_args(controller, "phys", "#phy-cells");
        for (int index = 0; index < count; index++) {
            of_phandle_args args;
            if (of_parse_phandle_with_args(controller, "phys", "#phy-cells", index, &args))
                continue;
            // Only the pointer value is compared below, so the reference from parsing can be given
            // back before the outcome is known, covering each path out of this step.
            of_node_put(args.np);
            if (args.np != np)
                continue;
            // A reference without specifier cells can't satisfy a particular arg0; the count is
            // tested first so that args[0] is read only when present.
            if (arg0 != -1 && (args.args_count < 1 || args.args[0] != u32(arg0)))
                continue;
            const char *s = nullptr;
            int err = of_property_read_string(controller, "dr_mode", &s);
            // Leaving the loop early means the search won't release its current node, so that is
            // done here.
            of_node_put(controller);
            return usb_dr_mode_of_string(s, err);
        }
    }
    return USB_DR_MODE_UNKNOWN;
}

bool of_usb_host_tpl_support(device_node *np)
{
    return of_property_read_bool(np, "tpl-support");
}

int of_usb_update_otg_caps(device_node *np, usb_otg_caps *otg_caps)
{
    if (!otg_caps)
        return -EINVAL;
    int len = 0;
    if (of_get_property(np, "otg-rev", &len)) {
        // A revision is one cell; anything else is no supported revision.
        u32 otg_rev = 0;
        int err = of_property_read_u32(np, "otg-rev", &otg_rev);
        if (err || len != 4) {
            pr_err("%pOF: unsupported otg-rev: 0x%x\n", np, otg_rev);
            return -EINVAL;
        }
        // Only these four revisions are accepted. With 0x0130 already in otg_caps, a node saying
        // 0x0200 leaves 0x0130, while one saying 0x0120 lowers it.
        switch (otg_rev) {
        case 0x0100:
        case 0x0120:
        case 0x0130:
        case 0x0200:
            // A revision the controller already states is a ceiling the node cannot raise.
            if (otg_caps->otg_rev)
                otg_caps->otg_rev = u16(min(u32(otg_caps->otg_rev), otg_rev));
            else
                otg_caps->otg_rev = u16(otg_rev);
            break;
        default:
            pr_err("%pOF: unsupported otg-rev: 0x%x\n", np, otg_rev);
            return -EINVAL;
        }
    }
    // The node can only take capabilities away: a missing property leaves the caller's flag as it
    // was.
    if (of_property_read_bool(np, "hnp-disable"))
        otg_caps->hnp_support = false;
    if (of_property_read_bool(np, "srp-disable"))
        otg_caps->srp_support = false;
    // ADP needs revision 2.0 or later, so it is cleared even without "adp-disable" when the
    // resulting revision is lower, including 0 when neither side states one.
    if (of_property_read_bool(np, "adp-disable") || otg_caps->otg_rev < 0x0200)
        otg_caps->adp_support = false;
    return 0;
}

device *usb_of_get_companion_dev(device *dev)
{
    device_node *node = of_parse_phandle(dev->of_node, "companion", 0);
    if (!node)
        return nullptr;
    platform_device *pdev = of_find_device_by_node(node);
    of_node_put(node);
    return pdev ? &pdev->dev : nullptr;
}

// ---- Firmware properties of a controller device ----------------------------------------------

// The SuperSpeedPlus rates by their "maximum-speed" names, indexed by usb_ssp_rate.
static const char *const ssp_rate[] = {
    "UNKNOWN", "super-speed-plus-gen2x1", "super-speed-plus-gen1x2", "super-speed-plus-gen2x2",
};
static_assert(ARRAY_SIZE(ssp_rate) == USB_SSP_GEN_2x2 + 1);

usb_ssp_rate usb_get_maximum_ssp_rate(device *dev)
{
    const char *s = nullptr;
    int err = device_property_read_string(dev, "maximum-speed", &s);
    return usb_ssp_rate(usb_match_mode(s, err, ssp_rate, ARRAY_SIZE(ssp_rate)));
}

usb_device_speed usb_get_maximum_speed(device *dev)
{
    const char *s = nullptr;
    if (device_property_read_string(dev, "maximum-speed", &s))
        return USB_SPEED_UNKNOWN;
    // Index 0 is the table's unknown name, hence the test for more than 0.
    // "super-speed-plus-gen2x1" has index 1 and gives SUPER_PLUS; usb_get_maximum_ssp_rate reads
    // the same property to tell which rate was meant.
    if (match_string(ssp_rate, ARRAY_SIZE(ssp_rate), s) > 0)
        return USB_SPEED_SUPER_PLUS;
    // The speed names are those usb_speed_string gives.
    for (int speed = USB_SPEED_UNKNOWN; speed <= USB_SPEED_SUPER_PLUS; speed++)
        if (!strcmp(s, usb_speed_string(usb_device_speed(speed))))
            return usb_device_speed(speed);
    return USB_SPEED_UNKNOWN;
}

usb_dr_mode usb_get_dr_mode(device *dev)
{
    const char *s = nullptr;
    int err = device_property_read_string(dev, "dr_mode", &s);
    return usb_dr_mode_of_string(s, err);
}

usb_dr_mode usb_get_role_switch_default_mode(device *dev)
{
    const char *s = nullptr;
    int err = device_property_read_string(dev, "role-switch-default-mode", &s);
    return usb_dr_mode_of_string(s, err);
}

} // namespace vorel
