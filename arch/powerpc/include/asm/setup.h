// The architecture's start-up step and what it records (arch/powerpc/kernel/setup_common.cpp,
// arch/powerpc/mm/init_32.cpp).
#pragma once

#include <vorel/types.h>

namespace vorel {

// Returns the architecture command line (the boot command line) through cmdline_p.
void setup_arch(char **cmdline_p);
// The subsys initcall that puts each boot-memory range in the memory tree as busy System RAM.
int add_system_ram_resources();
// Reports the memory layout and sets the DMA zone limit; the zones are sized later.
void paging_init();

extern unsigned long loops_per_tick;
// Seconds east of UTC that the machine's time_init hook reported (0 without the hook).
extern long timezone_offset;
extern unsigned long lowmem_top;
extern "C" void *emergency_stack;
// Keeps the boot loader's initial RAM disk only when both bounds are kernel addresses and
// start < end (the root device then defaults to the first RAM disk); clears both otherwise.
void check_for_initrd();

// The system summary between dashed lines: memory, cache lines, the processor's and this
// build's feature words, the hash table's size and mask.
void print_system_info();

// /proc/cpuinfo's sequence: the token is the CPU number + 1.
struct seq_file;
struct seq_operations;
extern const seq_operations cpuinfo_op;
int show_cpuinfo(seq_file *m, void *v);
void *c_start(seq_file *m, loff_t *pos);
void *c_next(seq_file *m, void *v, loff_t *pos);
void c_stop(seq_file *m, void *v);

// The current processor's cache line sizes, copied from its record at set-up.
extern u32 dcache_line_size_global, icache_line_size_global;

} // namespace vorel
