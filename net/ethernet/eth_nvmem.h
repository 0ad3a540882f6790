// The MAC address in a non-volatile memory cell (shared by the device and device-tree lookups).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct nvmem_cell;

// Reads the cell and puts it: 0 with the address in addr when the cell holds exactly six bytes
// forming a valid address, -EINVAL when it does not, or the read's error (addr untouched).
int nvmem_cell_read_mac_address(nvmem_cell *cell, u8 *addr);

} // namespace vorel
