// The processor's transforms for static keys and static calls: a key's test site becomes a
// no-op or a branch to its target; a static call's site or trampoline is rewritten to reach
// the new function directly, through the trampoline's far-call words, or to return 0.
#include <asm/code_patching.h>
#include <vorel/jump_label.h>
#include <vorel/panic.h>
#include <vorel/static_call_types.h>

namespace vorel {

void arch_jump_label_transform(jump_entry *entry, jump_label_type type)
{
    u32 *site = reinterpret_cast<u32 *>(jump_entry_code(entry));
    if (type == JUMP_LABEL_JMP)
        patch_branch(site, jump_entry_target(entry), 0);
    else
        patch_instruction(site, PPC_INST_NOP);
}

static bool is_near(unsigned long from, unsigned long to)
{
    long off = long(to - from);
    return off >= -0x2000000 && off <= 0x1fffffc && (off & 3) == 0;
}

// Trampoline words: 0 the patched entry, 1-4 the far call through word 7, 5 li r3,0, 6 blr.
void arch_static_call_transform(void *site, void *tramp, void *func, bool tail)
{
    unsigned long t = reinterpret_cast<unsigned long>(tramp);
    unsigned long f = reinterpret_cast<unsigned long>(func);
    unsigned long ret0 = t + 20;
    bool is_ret0 = func == reinterpret_cast<void *>(__static_call_return0);
    int err = 0;
    if (site) {
        u32 *s = static_cast<u32 *>(site);
        unsigned long sa = reinterpret_cast<unsigned long>(site);
        unsigned long link = tail ? 0 : BRANCH_SET_LINK;
        if (!func)
            err = patch_instruction(s, tail ? PPC_INST_BLR : PPC_INST_NOP);
        else if (is_ret0)
            err = tail ? patch_branch(s, ret0, 0) : patch_instruction(s, PPC_INST_LI_R3_0);
        else if (is_near(sa, f))
            err = patch_branch(s, f, link);
        else if (tramp)
            err = patch_branch(s, t, link);
    } else if (tramp) {
        u32 *w = static_cast<u32 *>(tramp);
        if (!func)
            err = patch_instruction(w, PPC_INST_BLR);
        else if (is_ret0)
            err = patch_branch(w, ret0, 0);
        else if (is_near(t, f))
            err = patch_branch(w, f, 0);
        else {
            // The data word first: the entry falls into the far call only once it holds f.
            WRITE_ONCE(w[7], u32(f));
            err = patch_instruction(w, PPC_INST_NOP);
        }
    }
    if (err)
        panic("%s: patching failed %pS at %pS\n", "arch_static_call_transform", func, tramp);
}

} // namespace vorel
