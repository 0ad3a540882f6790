// Static-key test sites in the hosted build.  Kernel text is not rewritten here: each site is
// "cmpb $0, state; jne target", where state is a byte of its own in writable data (1 = jump),
// and the site's __jump_table entry points at the cmpb, whose operand holds the byte's
// address.  The hosted transform rewrites only that byte.
#pragma once

#include <vorel/compiler.h>

namespace vorel {

struct static_key;

// The encoding of "cmpb $0, abs32": the address follows these two bytes.
constexpr unsigned char HOSTED_JUMP_SITE_OP[2] = {0x80, 0x3d};

#define HOSTED_JUMP_SITE(initial)                                                                  \
    "1: cmpb $0, 2f\n\t"                                                                           \
    "jne %l[l_yes]\n\t"                                                                            \
    ".pushsection .data.hosted_jump_sites,\"aw\"\n"                                                \
    "2: .byte " #initial "\n"                                                                      \
    ".popsection\n\t"                                                                              \
    ".pushsection __jump_table,\"aw\"\n\t"                                                         \
    ".balign 4\n\t"                                                                                \
    ".long 1b - ., %l[l_yes] - ., %c0 + %c1 - .\n\t"                                               \
    ".popsection\n"

__always_inline bool arch_static_branch(static_key *key, bool branch)
{
    asm goto(HOSTED_JUMP_SITE(0) : : "i"(key), "i"(branch) : "cc" : l_yes);
    return false;
l_yes:
    return true;
}

__always_inline bool arch_static_branch_jump(static_key *key, bool branch)
{
    asm goto(HOSTED_JUMP_SITE(1) : : "i"(key), "i"(branch) : "cc" : l_yes);
    return false;
l_yes:
    return true;
}

} // namespace vorel
