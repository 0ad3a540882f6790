// Executable memory (mm/execmem.cpp): module text and data in the address ranges and with the
// protections the processor set-up chooses at boot (execmem_arch_setup).
#pragma once

#include <vorel/types.h>

namespace vorel {

struct vm_area;

enum execmem_type {
    EXECMEM_DEFAULT,     // module text
    EXECMEM_MODULE_TEXT = EXECMEM_DEFAULT,
    EXECMEM_KPROBES,
    EXECMEM_FTRACE,
    EXECMEM_BPF,
    EXECMEM_MODULE_DATA,
    EXECMEM_TYPE_MAX,
};

constexpr unsigned long EXECMEM_KASAN_SHADOW = 0x1;
constexpr unsigned long EXECMEM_ROX_CACHE = 0x2; // not supported here: cleared at init

struct execmem_range {
    unsigned long start, end;
    unsigned long fallback_start, fallback_end; // 0: none
    u32 pgprot;
    unsigned int alignment;
    unsigned long flags;
};

struct execmem_info {
    execmem_range ranges[EXECMEM_TYPE_MAX];
};

// The processor's table (arch/powerpc/mm/mem.cpp), or NULL for the default one.
execmem_info *execmem_arch_setup();

void execmem_init();
void *execmem_alloc(execmem_type type, size_t size);
void *execmem_alloc_rw(execmem_type type, size_t size);
void execmem_free(void *ptr);
vm_area *execmem_vmap(size_t size);
bool execmem_is_rox(execmem_type type);

} // namespace vorel
