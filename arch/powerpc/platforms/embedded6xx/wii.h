// The Wii machine's record and its register windows of the Hollywood control and GPIO blocks.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct machine_desc_ops;

extern const machine_desc_ops machine_desc_wii;
// Null when the block's node is missing or has no usable "reg".
extern volatile u32 *hollywood_control_regs;
extern volatile u32 *hollywood_gpio_regs;

// The first node with the compatible string, its first "reg" range mapped uncached; null (with
// a "wii:" error) when there is no node or no range.
void *wii_ioremap_hw_regs(const char *name, const char *compatible);

// Makes the platform devices of the tree below the Hollywood bus node; its device initcall
// runs it when the boot chose the Wii record.
int wii_device_probe();
int __machine_initcall_wii_wii_device_probe();

} // namespace vorel
