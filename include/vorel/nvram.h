// The NVRAM device over the machine description's hooks (drivers/char/nvram.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct miscdevice;

// The platform's NVRAM size, or a negative error when it has none.
extern ssize_t nvram_size;
extern miscdevice nvram_misc;
// Reads the size from the machine description and registers the device (a device initcall).
int nvram_module_init();

} // namespace vorel
