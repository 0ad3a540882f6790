// Static-key test sites on the console: one instruction, a no-op ("nop", falls through) or an
// unconditional branch to the alternative block, with its __jump_table entry (site, target,
// key plus the branch bit, all relative).
#pragma once

#include <vorel/compiler.h>

namespace vorel {

struct static_key;

#define PPC_JUMP_SITE(insn)                                                                        \
    "1: " insn "\n\t"                                                                              \
    ".pushsection __jump_table,\"aw\"\n\t"                                                         \
    ".balign 4\n\t"                                                                                \
    ".long 1b - ., %l[l_yes] - ., %c0 + %c1 - .\n\t"                                               \
    ".popsection\n"

__always_inline bool arch_static_branch(static_key *key, bool branch)
{
    asm goto(PPC_JUMP_SITE("nop") : : "i"(key), "i"(branch) : : l_yes);
    return false;
l_yes:
    return true;
}

__always_inline bool arch_static_branch_jump(static_key *key, bool branch)
{
    asm goto(PPC_JUMP_SITE("b %l[l_yes]") : : "i"(key), "i"(branch) : : l_yes);
    return false;
l_yes:
    return true;
}

} // namespace vorel
