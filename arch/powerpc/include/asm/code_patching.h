// Instruction patching: branch encoding, single- and multi-word patches with the cache
// synchronisation that makes them visible to instruction fetch, and the feature fix-ups.
#pragma once

#include <vorel/jump_label.h>

#include <asm/patch_site.h>
#include <vorel/types.h>

namespace vorel {

constexpr u32 PPC_INST_LWSYNC = 0x7c2004ac;
constexpr u32 PPC_INST_BLR = 0x4e800020;
constexpr u32 PPC_INST_LI_R3_0 = 0x38600000;
constexpr u32 PPC_INST_BRANCH = 0x48000000;
constexpr u32 PPC_INST_BRANCH_COND = 0x40000000;
constexpr unsigned long BRANCH_SET_LINK = 0x1;
constexpr unsigned long BRANCH_ABSOLUTE = 0x2;

int create_branch(u32 *instr, const u32 *addr, unsigned long target, unsigned long flags);
int create_cond_branch(u32 *instr, const u32 *addr, unsigned long target, unsigned long flags);
bool is_conditional_branch(u32 instr);
bool instr_is_relative_branch(u32 instr);
bool instr_is_relative_link_branch(u32 instr);
unsigned long branch_target(const u32 *addr);
int translate_branch(u32 *instr, const u32 *dest, const u32 *src);

// The word stored at addr with the caches synchronised over it; 0, or -1 when the store
// faulted (nothing was written).
int patch_instruction(u32 *addr, u32 instr);
int raw_patch_instruction(u32 *addr, u32 instr);
// The processor layer's one store of a patch: 0, or -EFAULT when it faulted (its
// exception-table entry resumes after it).
int patch_store_word(u32 *addr, u32 instr);
int patch_branch(u32 *addr, unsigned long target, unsigned long flags);
// len bytes of code (or its first word repeated) over addr, a page at a time through the
// text-poke area once poking_init has run; 0 or the copy's error.
int patch_instructions(u32 *addr, const u32 *code, size_t len, bool repeat);

// The text-poke area: a one-page kernel virtual area whose PTE (normally empty) maps the page
// being patched.  text_area_cpu_up/down make and free it when the CPU comes and goes;
// poking_init registers them at start-up.
struct vm_area;
extern vm_area *text_poke_area;
extern unsigned long text_poke_addr;
extern u32 *text_poke_ptep;
int text_area_cpu_up(unsigned int cpu);
int text_area_cpu_down(unsigned int cpu);
void poking_init();
// The page frame of a kernel text address (linear map, vmalloc or module space).
unsigned long get_patch_pfn(const void *addr);
// Drops the kernel translations of [start, end).
void flush_range(unsigned long start, unsigned long end);

// Patch the bits of mask in the instruction at addr to value (the boot's fix-ups of hash-table
// constants).
int modify_instruction(u32 *addr, u32 clr, u32 set);
int modify_instruction_site(const s32 *site, u32 clr, u32 set);

// Feature fix-up record (24 bytes, offsets relative to the record).
struct fixup_entry {
    u32 mask;
    u32 value;
    s32 start_off;
    s32 end_off;
    s32 alt_start_off;
    s32 alt_end_off;
};
static_assert(sizeof(fixup_entry) == 24);

void do_feature_fixups(u32 value, void *fixup_start, void *fixup_end);
void do_feature_fixups_mask(u32 value, u32 mask, void *fixup_start, void *fixup_end);
void do_lwsync_fixups(u32 value, void *fixup_start, void *fixup_end);
void apply_feature_fixups();
void update_mmu_feature_fixups(u32 mask);
void setup_feature_keys();
void cpu_feature_keys_init();
void mmu_feature_keys_init();
int check_features();

extern bool feature_checks_ready;
// One static key per feature bit: key i is true while bit i of the feature word is set.
constexpr unsigned NUM_FEATURE_KEYS = 32;
extern static_key_true cpu_feature_keys[NUM_FEATURE_KEYS];
extern static_key_true mmu_feature_keys[NUM_FEATURE_KEYS];

// The image's fix-up tables (bounds from the linker script; the hosted layer's are empty).
extern "C" fixup_entry __start___ftr_fixup[], __stop___ftr_fixup[];
extern "C" fixup_entry __start___mmu_ftr_fixup[], __stop___mmu_ftr_fixup[];
extern "C" s32 __start___lwsync_fixup[], __stop___lwsync_fixup[];

} // namespace vorel
