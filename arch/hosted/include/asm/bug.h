// A warning or bug site in the hosted build: the site's address is taken where the console has
// its trap word, the same __bug_table entry is emitted, and the trap is delivered by a call into
// the hosted layer (hosted_trap), which returns for a warning and never for a bug.  The entry
// joins the section group of the function it is in, so that the copy of an inline function the
// linker drops takes its entries with it.
#pragma once

namespace vorel {
void hosted_trap(unsigned long addr);
}

#define ARCH_BUG_SITE(flags)                                                                       \
    do {                                                                                           \
        unsigned long __bug_site;                                                                  \
        __asm__ __volatile__("1: movl $1b, %0\n"                                                   \
                             ".pushsection __bug_table,\"aw?\"\n"                                   \
                             ".balign 4\n"                                                         \
                             "2: .long 1b - 2b\n"                                                  \
                             ".long 3f - .\n"                                                      \
                             ".short %c1, %c2\n"                                                   \
                             ".popsection\n"                                                       \
                             ".pushsection .rodata.bugfile,\"a\"\n"                                \
                             "3: .asciz \"" __FILE__ "\"\n"                                        \
                             ".popsection\n"                                                       \
                             : "=r"(__bug_site)                                                    \
                             : "i"(__LINE__), "i"(flags));                                         \
        ::vorel::hosted_trap(__bug_site);                                                          \
    } while (0)
