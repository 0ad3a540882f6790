// The "port" driver of the serial-base bus, the entry points UART drivers call to add and
// remove ports, the transmitter mark of a port device, and the reading of a port's standard
// device properties (clock, register layout, FIFO, line number from the "serial" alias,
// interrupt), leniently with defaults or strictly.
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/fwnode.h>
#include <vorel/irqflags.h>
#include <vorel/of.h>
#include <vorel/platform_device.h>
#include <vorel/serial_core.h>

namespace vorel {

namespace {

int serial_port_probe(device *) { return 0; }
int serial_port_remove(device *) { return 0; }

device_driver serial_port_driver = {
    .name = "port",
    .suppress_bind_attrs = true,
    .probe = serial_port_probe,
    .remove = serial_port_remove,
};

} // namespace

int serial_base_port_init() { return serial_base_driver_register(&serial_port_driver); }
void serial_base_port_exit() { serial_base_driver_unregister(&serial_port_driver); }

int uart_add_one_port(uart_driver *drv, uart_port *port) { return serial_ctrl_register_port(drv, port); }
void uart_remove_one_port(uart_driver *drv, uart_port *port) { serial_ctrl_unregister_port(drv, port); }

namespace {

void set_tx_enabled(uart_port *port, bool enabled)
{
    serial_port_device *port_dev = port->port_dev;
    if (!port_dev)
        return;
    unsigned long flags;
    local_irq_save(flags);
    port_dev->tx_enabled = enabled;
    local_irq_restore(flags);
}

bool device_is_big_endian(device *dev)
{
    // This machine is big-endian: "native-endian" registers are big-endian ones.
    return device_property_read_bool(dev, "big-endian") || device_property_read_bool(dev, "native-endian");
}

int __uart_read_properties(uart_port *port, bool use_defaults)
{
    device *dev = port->dev;
    u32 value;

    if (!device_property_read_u32(dev, "clock-frequency", &value))
        port->uartclk = value;

    if (!device_property_read_u32(dev, "reg-shift", &value))
        port->regshift = u8(value);
    else if (use_defaults)
        port->regshift = 0;

    if (device_property_read_u32(dev, "reg-io-width", &value)) {
        port->iotype = port->iobase ? UPIO_PORT : UPIO_MEM;
    } else {
        switch (value) {
        case 1:
            port->iotype = UPIO_MEM;
            break;
        case 2:
            port->iotype = UPIO_MEM16;
            break;
        case 4:
            port->iotype = device_is_big_endian(dev) ? UPIO_MEM32BE : UPIO_MEM32;
            break;
        default:
            port->iotype = UPIO_UNKNOWN;
            if (!use_defaults) {
                dev_err(dev, "Unsupported reg-io-width (%u)\n", value);
                return -EINVAL;
            }
            break;
        }
    }

    if (device_property_read_u32(dev, "reg-offset", &value))
        value = 0;
    if (!use_defaults && value > port->mapsize) {
        phys_addr_t size = port->mapsize;
        dev_err(dev, "reg-offset %u exceeds region size %pa\n", value, &size);
        return -EINVAL;
    }
    port->mapbase += value;
    port->mapsize -= value;

    if (!device_property_read_u32(dev, "fifo-size", &value))
        port->fifosize = value;
    if (device_property_read_bool(dev, "no-loopback-test"))
        port->flags |= UPF_SKIP_TEST;

    int ret = of_alias_get_id(to_of_node(dev_fwnode(dev)), "serial");
    if (ret >= 0)
        port->line = unsigned(ret);

    if (dev->bus == &platform_bus_type)
        ret = platform_get_irq(to_platform_device(dev), 0);
    else
        ret = fwnode_irq_get(dev_fwnode(dev), 0);
    if (ret == -EPROBE_DEFER)
        return ret;
    if (ret > 0)
        port->irq = unsigned(ret);
    else if (use_defaults)
        return ret;
    else
        port->irq = 0;

    port->flags |= UPF_SHARE_IRQ;
    return 0;
}

} // namespace

int serial_base_port_startup(uart_port *port)
{
    set_tx_enabled(port, true);
    return 0;
}

void serial_base_port_shutdown(uart_port *port) { set_tx_enabled(port, false); }

int uart_read_port_properties(uart_port *port) { return __uart_read_properties(port, true); }
int uart_read_and_validate_port_properties(uart_port *port) { return __uart_read_properties(port, false); }

} // namespace vorel
