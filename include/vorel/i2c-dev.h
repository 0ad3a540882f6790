// The I2C character devices (drivers/i2c/i2c-dev.cpp): the number region and the transfer cap.
#pragma once

namespace vorel {

constexpr unsigned I2C_MAJOR = 89;
constexpr unsigned I2C_MINORS = 1u << 20;
// The most bytes one read, write or combined-transfer message moves.
constexpr unsigned I2C_DEV_MAX_TRANSFER = 8192;

// Start-up (a device initcall) and its undoing.
int i2c_dev_init();
void i2c_dev_exit();

} // namespace vorel
