// The processor table: one record per supported processor family, selected by the PVR at
// entry.  The boot copies the matching row into boot_cpu_record; the rest of the kernel reads
// the feature words through cur_cpu_spec.  The layout is read by the entry assembly
// (set-up routine at offset 48, feature word at offset 12).
#pragma once

#include <asm/feature_fixups.h>
#include <vorel/types.h>

namespace vorel {

struct pt_regs;
struct cpu_spec;

using cpu_setup_t = void (*)(unsigned long offset, cpu_spec *cs);
using cpu_restore_t = void (*)();

struct cpu_spec {
    u32 pvr_mask;
    u32 pvr_value;
    const char *cpu_name;
    u32 cpu_features;
    u32 cpu_user_features;
    u32 cpu_user_features2;
    u32 mmu_features;
    u32 icache_bsize;
    u32 dcache_bsize;
    void (*flush_caches)();
    u32 num_pmcs;
    u32 pmc_type;
    cpu_setup_t cpu_setup;
    cpu_restore_t cpu_restore;
    const char *platform;
    int (*machine_check)(pt_regs *regs);
    long (*machine_check_early)(pt_regs *regs);
};
static_assert(__builtin_offsetof(cpu_spec, cpu_features) == 12);
static_assert(__builtin_offsetof(cpu_spec, cpu_setup) == 48);

constexpr unsigned cpu_spec_count = 37;
extern const cpu_spec cpu_specs[cpu_spec_count];

extern "C" cpu_spec *cur_cpu_spec;
extern cpu_spec boot_cpu_record;
extern const char *base_platform;
extern u32 saved_cpu_features, saved_mmu_features;

cpu_spec *identify_cpu(unsigned long offset, u32 pvr);

// The machine-check handler every row names (the generic handler of the trap code).
int machine_check_generic(pt_regs *regs);

inline bool cpu_has_feature(u32 f) { return (cur_cpu_spec->cpu_features & f) != 0; }
inline bool mmu_has_feature(u32 f) { return (cur_cpu_spec->mmu_features & f) != 0; }

// The processor set-up routines of the table (assembly, run with translation off).
extern "C" {
void __setup_cpu_603(unsigned long, cpu_spec *);
void __setup_cpu_604(unsigned long, cpu_spec *);
void __setup_cpu_750(unsigned long, cpu_spec *);
void __setup_cpu_750cx(unsigned long, cpu_spec *);
void __setup_cpu_gekko(unsigned long, cpu_spec *);
void __setup_cpu_750cl(unsigned long, cpu_spec *);
void __setup_cpu_750fx(unsigned long, cpu_spec *);
void __setup_cpu_7400(unsigned long, cpu_spec *);
void __setup_cpu_7410(unsigned long, cpu_spec *);
void __setup_cpu_745x(unsigned long, cpu_spec *);
}

// The relocation offset (run address minus link address) and its use on a pointer.
extern "C" unsigned long reloc_offset();
template <typename T> inline T *add_reloc_offset(T *p, unsigned long offset)
{
    return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(p) + offset);
}

} // namespace vorel
