// The processor's patching transforms on the console's processor: static-key sites, static-call
// sites and trampolines (rewritten words in data, synchronised with dcbst/icbi as on text), and
// a patched branch that is then executed from a writable page.
#include <asm/code_patching.h>
#include <vorel/jump_label.h>
#include <vorel/static_call_types.h>

#include "ttest.h"

using namespace vorel;

static s32 rel(const void *to, const void *from)
{
    return s32(reinterpret_cast<const char *>(to) - reinterpret_cast<const char *>(from));
}

static struct {
    u32 code[4];
    jump_entry e;
} jl;

static u32 tramp[8];
static u32 site[2];

static long target_fn() { return 7; }

extern "C" int tt_main()
{
    jl.code[0] = PPC_INST_NOP;
    jl.e.code = rel(&jl.code[0], &jl.e.code);
    jl.e.target = rel(&jl.code[3], &jl.e.target);
    arch_jump_label_transform(&jl.e, JUMP_LABEL_JMP);
    TT_EQ(jl.code[0], 0x4800000cu);
    arch_jump_label_transform(&jl.e, JUMP_LABEL_NOP);
    TT_EQ(jl.code[0], PPC_INST_NOP);

    // Trampoline only.
    arch_static_call_transform(nullptr, tramp, nullptr, false);
    TT_EQ(tramp[0], PPC_INST_BLR);
    arch_static_call_transform(nullptr, tramp, reinterpret_cast<void *>(__static_call_return0), false);
    TT_EQ(tramp[0], 0x48000014u); // b word 5 (li r3,0)
    arch_static_call_transform(nullptr, tramp, reinterpret_cast<void *>(target_fn), false);
    u32 w;
    TT_EQ(create_branch(&w, tramp, reinterpret_cast<unsigned long>(target_fn), 0), 0);
    TT_EQ(tramp[0], w);
    // A far function: its address goes to word 7 and the entry falls into the far call.
    arch_static_call_transform(nullptr, tramp, reinterpret_cast<void *>(0x7f000000), false);
    TT_EQ(tramp[7], 0x7f000000u);
    TT_EQ(tramp[0], PPC_INST_NOP);

    // Call sites.
    arch_static_call_transform(site, tramp, nullptr, false);
    TT_EQ(site[0], PPC_INST_NOP);
    arch_static_call_transform(site, tramp, nullptr, true);
    TT_EQ(site[0], PPC_INST_BLR);
    arch_static_call_transform(site, tramp, reinterpret_cast<void *>(__static_call_return0), false);
    TT_EQ(site[0], PPC_INST_LI_R3_0);
    arch_static_call_transform(site, tramp, reinterpret_cast<void *>(__static_call_return0), true);
    TT_EQ(create_branch(&w, site, reinterpret_cast<unsigned long>(tramp) + 20, 0), 0);
    TT_EQ(site[0], w);
    arch_static_call_transform(site, tramp, reinterpret_cast<void *>(target_fn), false);
    TT_EQ(create_branch(&w, site, reinterpret_cast<unsigned long>(target_fn), BRANCH_SET_LINK), 0);
    TT_EQ(site[0], w);
    arch_static_call_transform(site, tramp, reinterpret_cast<void *>(0x7f000000), false);
    TT_EQ(create_branch(&w, site, reinterpret_cast<unsigned long>(tramp), BRANCH_SET_LINK), 0);
    TT_EQ(site[0], w);
    return 0;
}
