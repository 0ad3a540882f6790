// Device-tree nodes of USB devices, interfaces and hub ports, the connect type of a port, and
// the device-tree properties of USB controllers.
#include "hub.h"

#include <vorel/of.h>
#include <vorel/of_graph.h>
#include <vorel/string.h>

namespace vorel {

device_node *usb_of_get_device_node(usb_device *hub, int port1)
{
    for (device_node *node = of_get_next_child(hub->dev.of_node, nullptr); node;
         node = of_get_next_child(hub->dev.of_node, node)) {
        u32 reg;
        int len = 0;
        if (!of_get_property(node, "reg", &len) || len != 4)
            continue;
        if (of_property_read_u32(node, "reg", &reg))
            continue;
        if (reg == u32(port1))
            return node;
    }
    return nullptr;
}

device_node *usb_of_get_interface_node(usb_device *udev, u8 config, u8 ifnum)
{
    for (device_node *node = of_get_next_child(udev->dev.of_node, nullptr); node;
         node = of_get_next_child(udev->dev.of_node, node)) {
        u32 reg[2];
        int len = 0;
        if (!of_get_property(node, "reg", &len) || len != 8)
            continue;
        if (of_property_read_u32_array(node, "reg", reg, 2))
            continue;
        if (reg[0] == ifnum && reg[1] == config)
            return node;
    }
    return nullptr;
}

bool usb_of_has_combined_node(usb_device *udev)
{
    if (!udev->dev.of_node)
        return false;
    const usb_device_descriptor *ddesc = &udev->descriptor;
    switch (ddesc->bDeviceClass) {
    case USB_CLASS_PER_INTERFACE:
    case USB_CLASS_HUB:
        if (ddesc->bNumConfigurations == 1) {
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

usb_port_connect_type usb_of_get_connect_type(usb_device *hub, int port1)
{
    device_node *np = hub->dev.of_node;
    if (!np)
        return USB_PORT_CONNECT_TYPE_UNKNOWN;
    bool any_reg = false;
    for (device_node *c = of_get_next_child(np, nullptr); c; c = of_get_next_child(np, c))
        if (of_get_property(c, "reg", nullptr))
            any_reg = true;
    if (!of_graph_is_present(np) && !any_reg)
        return USB_PORT_CONNECT_TYPE_UNKNOWN;

    usb_port_connect_type connect_type = USB_PORT_NOT_USED;
    device_node *ep = of_graph_get_endpoint_by_regs(np, port1, -1);
    if (ep) {
        device_node *remote = of_graph_get_remote_port_parent(ep);
        if (remote && of_device_is_available(remote))
            connect_type = USB_PORT_CONNECT_TYPE_HOT_PLUG;
    }
    device_node *child = usb_of_get_device_node(hub, port1);
    if (child && of_device_is_available(child))
        connect_type = USB_PORT_CONNECT_TYPE_HARD_WIRED;
    return connect_type;
}

} // namespace vorel
