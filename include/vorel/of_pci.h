// PCI properties of device-tree nodes: the link-speed and slot power readers a PCI host uses,
// the equalization presets, and the PCI address of a "reg" entry (no PCI bus on this machine).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct device;
struct device_node;
struct resource;

constexpr int PCI_EQ_MAX_LANES = 16;
constexpr u8 PCI_EQ_RESV = 0xff;
// Presets per lane: 8 GT/s in halfwords, then 16, 32 and 64 GT/s in bytes.
struct pci_eq_presets {
    u16 eq_presets_8gts[PCI_EQ_MAX_LANES];
    u8 eq_presets_Ngts[3][PCI_EQ_MAX_LANES];
};

int of_pci_get_max_link_speed(const device_node *node);
// The slot's power limit in milliwatts as the slot power limit encoding can express it, with
// the encoding's value byte and scale (each written when asked for).
u32 of_pci_get_slot_power_limit(const device_node *node, u8 *slot_power_limit_value, u8 *slot_power_limit_scale);
int of_pci_get_equalization_presets(device *dev, pci_eq_presets *presets, int num_lanes);
int of_pci_address_to_resource(device_node *dev, int bar, resource *r);

} // namespace vorel
