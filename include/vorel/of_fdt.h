// The flattened device tree as the early boot reads it: the blob in place, its root cell
// counts and "/chosen", the memory banks, and the flat accessors of the platform's early code.
#pragma once

#include <vorel/types.h>

namespace vorel {

extern void *boot_fdt;
extern u64 boot_fdt_phys;
extern u32 boot_fdt_crc;
extern u32 root_addr_cells, root_size_cells;
extern int chosen_offset;

// The initial RAM disk as "/chosen" gives it.
extern unsigned long initrd_start, initrd_end;
extern bool initrd_below_start_ok;
extern u64 phys_initrd_start, phys_initrd_size;

bool early_init_dt_verify(void *blob, u64 phys);
int early_init_dt_scan_root();
int early_init_dt_scan_chosen(char *cmdline);
bool early_init_dt_scan_memory();
void early_init_fdt_reserve_self();
void early_init_fdt_scan_reserved_mem();
u32 fdt_total_size(const void *blob);
// The CRC-32 of the blob over its total size, as recorded at boot in boot_fdt_crc.
u32 of_fdt_crc(const void *blob);
// Publishes the blob as /sys/firmware/fdt when its checksum still matches the boot one.
int of_fdt_raw_init();

int of_scan_flat_dt(int (*it)(unsigned long node, const char *uname, int depth, void *data), void *data);
unsigned long of_get_flat_dt_root();
const void *of_get_flat_dt_prop(unsigned long node, const char *name, int *size);
u64 dt_mem_next_cell(int s, const u32 **cellp);
bool of_fdt_device_is_available(const void *blob, unsigned long node);
int of_flat_dt_is_compatible(unsigned long node, const char *compat);
// The 1-based position of compat (ignoring case) in the node's "compatible" strings, 0 for none.
int of_fdt_is_compatible(const void *blob, unsigned long node, const char *compat);
int of_scan_flat_dt_subnodes(unsigned long parent, int (*it)(unsigned long node, const char *uname, void *data),
                             void *data);
int of_get_flat_dt_subnode_by_name(unsigned long node, const char *uname);
u32 of_get_flat_dt_phandle(unsigned long node);
const char *of_flat_dt_get_machine_name();
// The best machine of those next_compat hands out (the first of equally good ones), or null.
const void *of_flat_dt_match_machine(const void *default_match, const void *(*next_compat)(const char *const **));
// (address, size) entries of root_addr_cells and root_size_cells: the whole property when it
// holds whole entries (null and 0 entries otherwise).
const u32 *of_flat_dt_get_addr_size_prop(unsigned long node, const char *name, int *entries);
bool of_flat_dt_get_addr_size(unsigned long node, const char *name, u64 *addr, u64 *size);
void of_flat_dt_read_addr_size(const u32 *prop, int index, u64 *addr, u64 *size);
void of_fdt_limit_memory(int limit);
// The processor address of a blob node's first "reg" entry through the "ranges" above it.
u64 of_flat_dt_translate_address(unsigned long node);

void early_init_dt_check_for_usable_mem_range();
void early_init_dt_scan_nodes();
bool early_init_dt_scan(void *blob, u64 phys);

// The platform's memory-bank hook.
void early_init_dt_add_memory_arch(u64 base, u64 size);

} // namespace vorel
