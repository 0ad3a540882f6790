// What the I2C core's files share among themselves: the board table and its lock, the first
// number left to dynamic adapters, the atomic-mode test and the bus-lock helper used by both
// transfer entries, and the steps of adapter registration the discovery files provide.
#pragma once

#include <vorel/i2c.h>
#include <vorel/list.h>
#include <vorel/rwsem.h>

namespace vorel {

extern rwsem __i2c_board_lock;
extern list_head __i2c_board_list;
extern int __i2c_first_dynamic_bus_num;

// Transfers run in atomic mode late in shutdown, with preemption or interrupts off.
bool i2c_in_atomic_xfer_mode();
// Takes the bus lock for a transfer: tries only in atomic mode (-EAGAIN when it is held).
int __i2c_lock_bus_helper(i2c_adapter *adap);
// Refuses transfers on a suspended adapter, warning once.
int __i2c_check_suspended(i2c_adapter *adap);

// The first interrupt among the resources (programming its trigger type), or 0.
int i2c_dev_irq_from_resources(const resource *resources, unsigned int num_resources);
// Whether a client already uses the encoded address on the adapter, its parents or children.
int i2c_check_addr_busy(i2c_adapter *adapter, int addr);
// Runs detection of one driver on one adapter (the driver's detected list keeps the clients).
int i2c_detect(i2c_adapter *adapter, i2c_client_driver *driver);
int i2c_default_probe(i2c_adapter *adap, u16 addr);
// The board-table clients of the adapter's number.
void i2c_scan_static_board_info(i2c_adapter *adapter);

} // namespace vorel
