// The bit-banging I2C algorithm: a software bus master that drives SCL and SDA through four
// line callbacks of the bus driver, with the half period of the clock as its basic delay and a
// time-out for devices that stretch the clock.
#pragma once

#include <vorel/i2c.h>

namespace vorel {

struct i2c_bit_ops {
    void *data; // passed to the line callbacks
    void (*set_sda)(void *data, int state);
    void (*set_scl)(void *data, int state);
    int (*get_sda)(void *data); // null: SDA cannot be read
    int (*get_scl)(void *data); // null: SCL cannot be read (no clock stretching)
    int (*pre_transfer)(i2c_adapter *adap);
    void (*post_transfer)(i2c_adapter *adap);
    int udelay;  // half period, microseconds
    int timeout; // jiffies SCL may be held low by a device
    bool can_do_atomic; // the callbacks never sleep
};

// "i2c_algo_bit.bit_test": 0 no test, 1 test each new bus, 2 or more refuse a bus that fails.
extern int i2c_algo_bit_test;

int i2c_bit_add_bus(i2c_adapter *adap);
int i2c_bit_add_numbered_bus(i2c_adapter *adap);
int bit_xfer(i2c_adapter *i2c_adap, i2c_message *msgs, int num);
int bit_xfer_atomic(i2c_adapter *i2c_adap, i2c_message *msgs, int num);

extern const i2c_algorithm i2c_bit_algo;

} // namespace vorel
