// The Hollywood (and Latte) one-time-programmable memory as a read-only NVMEM provider that
// only the superuser may read: banks of 32 big-endian words behind a command register
// (offset 0) and a data register (offset 4).
#pragma once

#include <vorel/mutex.h>
#include <vorel/nvmem-provider.h>
#include <vorel/of.h>
#include <vorel/types.h>

namespace vorel {

constexpr unsigned OTP_BANK_BYTES = 128;
constexpr unsigned OTP_BANK_WORDS = 32;
constexpr u32 OTP_CMD_READ = 0x80000000;

// One variant of the memory: its provider name and number of banks.
struct nintendo_otp_devtype_data {
    const char *name;
    unsigned int num_banks;
};

// Driver state, allocated with the device: the register window and the lock that keeps each
// word read's command write and data read together.
struct nintendo_otp_priv {
    void *regs;
    mutex lock;
};

// The variants in match order: "nintendo,hollywood-otp", then "nintendo,latte-otp".
extern const of_device_id nintendo_otp_of_table[];

int nintendo_otp_reg_read(void *context, unsigned int reg, void *val, size_t bytes);

// Registers the memory behind the mapped window regs as the provider of dev (managed).
nvmem_device *nintendo_otp_register(device *dev, const nintendo_otp_devtype_data *data, void *regs);

struct platform_device;
struct platform_driver;

// The platform driver "nintendo-otp" over nintendo_otp_of_table, and its device initcall.
extern platform_driver nintendo_otp_driver;
int nintendo_otp_probe(platform_device *pdev);
int nintendo_otp_driver_init();

} // namespace vorel
