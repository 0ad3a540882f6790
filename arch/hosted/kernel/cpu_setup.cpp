// The hosted layer's versions of the console's processor set-up assembly (cpu_setup_6xx.S) and
// of the hash-miss routines' patch sites (hash_low.S): the same effects on the register-file
// model, for the processor's C++ (the CPU table, the L2 and L3 boot options, the hash-table
// patching) that calls them.  The register file has no caches and no paired-single unit, so
// only what the set-up writes to its registers is modelled.
#include <asm/cputable.h>
#include <asm/feature_fixups.h>
#include <asm/reg.h>
#include <hosted/cpu.h>

namespace vorel {

namespace {

void init_fpu_registers()
{
    for (auto &f : hosted_cpu.fpr)
        f = 0;
}

// Both L1 caches on (the invalidate bits are pulses the model need not keep).
void setup_common_caches() { hosted_cpu.spr[SPRN_HID0] |= HID0_ICE | HID0_DCE; }

void setup_750_7400_hid0(const cpu_spec *spec)
{
    u32 hid0 = hosted_cpu.spr[SPRN_HID0] | 0xac | HID0_DPM;
    if (spec && (spec->cpu_features & CPU_FTR_NO_BTIC))
        hid0 ^= 0x20; // the branch target cache stays off
    if (spec && (spec->cpu_features & CPU_FTR_NO_DPM))
        hid0 ^= HID0_DPM; // dynamic power management stays off
    hid0 &= ~0x200u;
    hosted_cpu.spr[SPRN_ICTC] = 0;
    hosted_cpu.spr[SPRN_HID0] = hid0;
}

void setup_604_hid0() { hosted_cpu.spr[SPRN_HID0] |= 0x84; }

bool has_feature(u32 f) { return cur_cpu_spec && (cur_cpu_spec->cpu_features & f); }

constexpr u32 L2CR_L2E = 0x80000000, L2CR_L2I = 0x00200000;
constexpr u32 SPRN_L3CR = 1018;

} // namespace

extern "C" {

void __setup_cpu_603(unsigned long, cpu_spec *spec)
{
    hosted_cpu.spr[276] = 0; // SPRG4
    if (!(spec->cpu_features & CPU_FTR_NO_FPU_INIT))
        init_fpu_registers();
    setup_common_caches();
}
void __setup_cpu_604(unsigned long, cpu_spec *) { setup_common_caches(); setup_604_hid0(); }
void __setup_cpu_750(unsigned long, cpu_spec *spec)
{
    init_fpu_registers();
    setup_common_caches();
    setup_750_7400_hid0(spec);
}
void __setup_cpu_750cx(unsigned long offset, cpu_spec *spec) { __setup_cpu_750(offset, spec); }
void __setup_cpu_gekko(unsigned long offset, cpu_spec *spec) { __setup_cpu_750(offset, spec); }
void __setup_cpu_750cl(unsigned long offset, cpu_spec *spec) { __setup_cpu_750(offset, spec); }
void __setup_cpu_750fx(unsigned long offset, cpu_spec *spec) { __setup_cpu_750(offset, spec); }
void __setup_cpu_7400(unsigned long offset, cpu_spec *spec) { __setup_cpu_750(offset, spec); }
void __setup_cpu_7410(unsigned long offset, cpu_spec *spec)
{
    __setup_cpu_750(offset, spec);
    hosted_cpu.spr[1016] = 0; // HID2 of the 7xx family
}
void __setup_cpu_745x(unsigned long, cpu_spec *) { setup_common_caches(); }

// L2CR: -1 without an L2 cache control register; otherwise the value is written with the
// invalidation completed (the invalidate bit reads back clear).
unsigned long _set_L2CR(unsigned long v)
{
    if (!has_feature(CPU_FTR_L2CR))
        return static_cast<unsigned long>(-1);
    hosted_cpu.spr[SPRN_L2CR] = u32(v) & ~L2CR_L2I;
    return 0;
}
unsigned long _get_L2CR() { return has_feature(CPU_FTR_L2CR) ? hosted_cpu.spr[SPRN_L2CR] : 0; }
unsigned long _set_L3CR(unsigned long v)
{
    if (!has_feature(CPU_FTR_L3CR))
        return static_cast<unsigned long>(-1);
    hosted_cpu.spr[SPRN_L3CR] = u32(v) & ~L2CR_L2I;
    (void)L2CR_L2E;
    return 0;
}

// The hash-miss and flush routines' patchable instructions: the hosted layer has no such
// routines, so the patch sites point at words of its own, which tests read back.
u32 hosted_hash_patch_words[10];
#define HOSTED_PATCH_SITE(n, i)                                                                    \
    extern const s32 n;                                                                            \
    const s32 n = s32(reinterpret_cast<char *>(&hosted_hash_patch_words[i]) - reinterpret_cast<const char *>(&n));
HOSTED_PATCH_SITE(patch__hash_page_A0, 0)
HOSTED_PATCH_SITE(patch__hash_page_A1, 1)
HOSTED_PATCH_SITE(patch__hash_page_A2, 2)
HOSTED_PATCH_SITE(patch__hash_page_B, 3)
HOSTED_PATCH_SITE(patch__hash_page_C, 4)
HOSTED_PATCH_SITE(patch__flush_hash_A0, 5)
HOSTED_PATCH_SITE(patch__flush_hash_A1, 6)
HOSTED_PATCH_SITE(patch__flush_hash_A2, 7)
HOSTED_PATCH_SITE(patch__flush_hash_B, 8)
HOSTED_PATCH_SITE(patch__hash_page_A3, 9)
#undef HOSTED_PATCH_SITE

} // extern "C"

} // namespace vorel
