// Feature fix-ups: at boot each feature section keeps its default instructions or takes its
// alternative (padded with no-ops) according to the processor's feature words.  The records
// hold offsets relative to themselves, so the same code patches the image before translation
// is on (at its run address) and afterwards.
#include <asm/code_patching.h>
#include <asm/cputable.h>
#include <vorel/bug.h>
#include <vorel/init.h>
#include <vorel/printk.h>

namespace vorel {

constinit u32 saved_cpu_features = 0;
constinit u32 saved_mmu_features = 0;
constinit bool feature_checks_ready = false;
// Every key starts true; the start-up pass disables those whose feature bit is clear.
#define KEY_TRUE {STATIC_KEY_INIT_TRUE}
#define KEYS_TRUE_8 KEY_TRUE, KEY_TRUE, KEY_TRUE, KEY_TRUE, KEY_TRUE, KEY_TRUE, KEY_TRUE, KEY_TRUE
constinit static_key_true cpu_feature_keys[NUM_FEATURE_KEYS] = {KEYS_TRUE_8, KEYS_TRUE_8, KEYS_TRUE_8, KEYS_TRUE_8};
constinit static_key_true mmu_feature_keys[NUM_FEATURE_KEYS] = {KEYS_TRUE_8, KEYS_TRUE_8, KEYS_TRUE_8, KEYS_TRUE_8};
#undef KEYS_TRUE_8
#undef KEY_TRUE

static u32 *rec_addr(fixup_entry *e, s32 off)
{
    return reinterpret_cast<u32 *>(reinterpret_cast<unsigned long>(e) + off);
}

// Returns 0, or 1 when the section cannot take its alternative.
static int patch_feature_section_mask(u32 value, u32 mask, fixup_entry *e)
{
    u32 *start = rec_addr(e, e->start_off), *end = rec_addr(e, e->end_off);
    u32 *alt_start = rec_addr(e, e->alt_start_off), *alt_end = rec_addr(e, e->alt_end_off);
    if (alt_end - alt_start > end - start)
        return 1;
    if ((((value & e->mask) ^ e->value) & mask) == 0)
        return 0;
    u32 *dest = start;
    for (u32 *src = alt_start; src < alt_end; src++, dest++) {
        u32 instr = *src;
        if (instr_is_relative_branch(instr)) {
            unsigned long target = branch_target(src);
            unsigned long a0 = reinterpret_cast<unsigned long>(alt_start);
            unsigned long a1 = reinterpret_cast<unsigned long>(alt_end);
            if (target < a0 || target >= a1) {
                if (translate_branch(&instr, dest, src))
                    return 1;
            }
        }
        raw_patch_instruction(dest, instr);
    }
    for (; dest < end; dest++)
        raw_patch_instruction(dest, PPC_INST_NOP);
    return 0;
}

void do_feature_fixups_mask(u32 value, u32 mask, void *fixup_start, void *fixup_end)
{
    for (auto *e = static_cast<fixup_entry *>(fixup_start); e < static_cast<fixup_entry *>(fixup_end); e++) {
        if (patch_feature_section_mask(value, mask, e)) {
            WARN_ON(1);
            printk(KERN_ERR "Unable to patch feature section at %p - %p with %p - %p\n",
                   rec_addr(e, e->start_off), rec_addr(e, e->end_off), rec_addr(e, e->alt_start_off),
                   rec_addr(e, e->alt_end_off));
        }
    }
}

void do_feature_fixups(u32 value, void *fixup_start, void *fixup_end)
{
    do_feature_fixups_mask(value, ~0u, fixup_start, fixup_end);
}

void do_lwsync_fixups(u32 value, void *fixup_start, void *fixup_end)
{
    if (!(value & CPU_FTR_LWSYNC))
        return;
    for (auto *s = static_cast<s32 *>(fixup_start); s < static_cast<s32 *>(fixup_end); s++)
        raw_patch_instruction(reinterpret_cast<u32 *>(reinterpret_cast<unsigned long>(s) + *s), PPC_INST_LWSYNC);
}

// Key i follows bit i of the feature word (setting both ways, so a re-run after the MMU
// features change brings keys back as well as taking them away).
static void feature_keys_set(static_key_true *keys, u32 features)
{
    for (unsigned i = 0; i < NUM_FEATURE_KEYS; i++) {
        if (features & (1u << i))
            static_branch_enable(&keys[i]);
        else
            static_branch_disable(&keys[i]);
    }
}

void cpu_feature_keys_init() { feature_keys_set(cpu_feature_keys, cur_cpu_spec->cpu_features); }
void mmu_feature_keys_init() { feature_keys_set(mmu_feature_keys, cur_cpu_spec->mmu_features); }

void update_mmu_feature_fixups(u32 mask)
{
    saved_mmu_features &= ~mask;
    saved_mmu_features |= cur_cpu_spec->mmu_features & mask;
    do_feature_fixups_mask(cur_cpu_spec->mmu_features, mask, __start___mmu_ftr_fixup, __stop___mmu_ftr_fixup);
    mmu_feature_keys_init();
}

// Late in start-up: the feature words must still be those the sections were patched for.
int check_features()
{
    if (saved_cpu_features != cur_cpu_spec->cpu_features)
        printk(KERN_WARNING "CPU features changed after feature patching!\n");
    if (saved_mmu_features != cur_cpu_spec->mmu_features)
        printk(KERN_WARNING "MMU features changed after feature patching!\n");
    return 0;
}
late_initcall(check_features);

} // namespace vorel
