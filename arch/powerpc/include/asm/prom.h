// The platform's early device-tree pass and what it records.
#pragma once

#include <asm/reg.h>
#include <vorel/byteorder.h>
#include <vorel/seq_buf.h>
#include <vorel/types.h>

namespace vorel {

extern seq_buf hw_description;
extern int boot_cpu_id;
extern int boot_cpu_hwid;

void early_init_devtree(void *params);
// Whether the tree at [start, start + size) must move: above the memory limit, not in memory,
// or overlapping the page-rounded initial RAM disk [initrd_lo, initrd_hi).
bool fdt_needs_move(u64 limit, u64 start, u64 size, u64 initrd_lo, u64 initrd_hi, bool (*is_memory)(u64));

// A feature bit of the firmware's "ibm,pa-features" or "ibm,pi-features" property: byte and
// bit (counted from the most significant) of the property's type-0 block, whether the feature
// is present when the bit is clear, and the feature masks it adds (or, inverted, removes).
struct ibm_feature {
    u8 byte, bit;
    bool invert;
    u32 cpu_features, mmu_features, user_features, user_features2;
};
// Applies the table to the current CPU record from the first block of type 0 of a property of
// len bytes (each block: a length byte, a type byte, then that many bytes).
void scan_features(const u8 *ftrs, int len, const ibm_feature *table, unsigned n);
// The same from the flattened-tree node's property name, when it has one.
void check_cpu_features(unsigned long node, const char *name, const ibm_feature *table, unsigned n);

struct device_node;

// 0 when the legacy ISA device at the port (0x60 keyboard controller, 0x3f0 floppy) is in the
// tree, else -ENODEV.  The keyboard controller's interrupts are recorded for its driver.
int check_legacy_ioport(unsigned long base_port);
extern int of_i8042_kbd_irq, of_i8042_aux_irq;
// The first "ibm,chip-id" from the node upward, -1 without one.
int of_get_ibm_chip_id(device_node *np);
int cpu_to_chip_id(int cpu);
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);
// The big-endian word at p.
u32 fdt32_ld(const void *p);
// A DMA window property: bus number, then the address and size in the node's DMA cell counts
// (the least significant 32 bits of each are kept).
void of_parse_dma_window(device_node *dn, const be32 *dma_window, unsigned long *busno, unsigned long *phys,
                         unsigned long *size);
// 1 when the machine gave a seed word, else 0.
int arch_get_random_seed_longs(unsigned long *v, unsigned long max_longs);
int ppc_init();

inline u32 mfspr_pvr() { return mfspr<SPRN_PVR>(); }

} // namespace vorel
