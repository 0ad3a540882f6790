// Block address translation and the hash-table parameters of the 32-bit hashed MMU, and the
// sizing of low memory that the boot computes from the device tree's banks.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct ppc_bat {
    u32 ibatu, ibatl, dbatu, dbatl;
};
static_assert(sizeof(ppc_bat) == 16);

struct bat_range {
    u32 start;
    u32 limit; // last byte
    u32 phys;
};

extern "C" ppc_bat bat_shadow[8];
extern bat_range bat_ranges[8];

constexpr u32 BAT_VS = 0x2, BAT_VP = 0x1;
constexpr u32 BAT_PP_RW = 2, BAT_PP_RO = 1;

// Protection bits (kernel PTE bits) that setbat reads.
constexpr u32 PAGE_KERNEL_TEXT = 0x795;
constexpr u32 PAGE_KERNEL = 0x595;
constexpr u32 PAGE_KERNEL_NCG = 0x5ad;

int find_free_bat();
unsigned bat_count();
void setbat(int index, unsigned long virt, u64 phys, unsigned int size, u32 prot);
// The physical address a data BAT maps va to, or the virtual address pa is mapped at; 0 if none.
phys_addr_t v_block_mapped(unsigned long va);
unsigned long p_block_mapped(phys_addr_t pa);
void setibat(int index, unsigned long virt, u64 phys, unsigned int size, u32 prot);
unsigned long bat_block_size(unsigned long base, unsigned long top);
unsigned long mmu_mapin_ram(unsigned long base, unsigned long top);
void setup_initial_memory_limit(u64 first_memblock_base, u64 first_memblock_size);
extern "C" void update_bats();
// Leaves kernel code executable only through instruction BATs over the main text (the kernel
// segments get the no-execute bit); 0.
int mmu_mark_initmem_nx();
// Makes the data BATs below the boot-only area read-only; 0.
int mmu_mark_rodata_ro();

// Hash table parameters.
extern u32 Hash_size, Hash_mask, hash_mask_first, hash_mask_second;
extern "C" u32 sdr1_value;
extern void *hash_base;
// The number of PTE groups for a memory size (at least 1024, a power of two).
u32 hash_table_groups(u64 total_memory);
unsigned hash_mask_begin_second(unsigned lg);

extern "C" void MMU_init();
void MMU_init_hw();
extern "C" void MMU_init_hw_patch();
void mapin_ram();

// Memory sizing.
extern u64 memory_start, first_block_size, memory_limit;
extern u64 total_memory, total_lowmem, lowmem_end;
constexpr u64 max_low_memory = 0x30000000;
extern unsigned long ioremap_bottom;
extern unsigned long kernel_virt_base;

void early_init_dt_add_memory_arch(u64 base, u64 size);
int early_parse_mem(char *arg);

// Page tables.
extern "C" u32 swapper_pg_dir[1024];
int map_kernel_page(unsigned long va, u64 pa, u32 prot);
// Clears the PTE (but its hash-table bit) and flushes the page.
void unmap_kernel_page(unsigned long va);
u32 *early_pte_alloc_kernel(u32 *pmdp, unsigned long va);
void *early_alloc_pgtable(unsigned long size);
void early_ioremap_init();
void setup_kup();
void setup_kuep(bool disabled);
// Takes execute right away from the boot-only text (BATs, and pages when it is page-mapped).
void mark_initmem_nx();

} // namespace vorel
