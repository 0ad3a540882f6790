// Device-tree address translation (drivers/of/address.cpp): the cell counts of a node's "reg",
// its entries, and their translation through the buses' "ranges" to processor addresses.
#pragma once

#include <vorel/of.h>

namespace vorel {

constexpr u64 OF_BAD_ADDR = ~0ull;

int of_n_addr_cells(const device_node *np);
int of_n_size_cells(const device_node *np);
u64 of_translate_address(const device_node *dev, const u32 *in_addr);
const u32 *__of_get_address(const device_node *dev, int index, int bar_no, u64 *size, unsigned *flags);
inline const u32 *of_get_address(const device_node *dev, int index, u64 *size, unsigned *flags)
{
    return __of_get_address(dev, index, -1, size, flags);
}
int of_property_read_reg(const device_node *np, int idx, u64 *addr, u64 *size);

} // namespace vorel
