// A warning or bug site on the console: the trap-always word "twi 31,0,0" and its __bug_table
// entry (self-relative trap address and file name, line, flags).  The entry joins the section
// group of the function it is in, so that the copy of an inline function the linker drops takes
// its entries with it.
#pragma once

#define ARCH_BUG_SITE(flags)                                                                       \
    __asm__ __volatile__("1: twi 31,0,0\n"                                                         \
                         ".pushsection __bug_table,\"aw?\"\n"                                       \
                         ".balign 4\n"                                                             \
                         "2: .long 1b - 2b\n"                                                      \
                         ".long 3f - .\n"                                                          \
                         ".short %0, %1\n"                                                         \
                         ".popsection\n"                                                           \
                         ".pushsection .rodata.bugfile,\"a\"\n"                                    \
                         "3: .asciz \"" __FILE__ "\"\n"                                            \
                         ".popsection\n" ::"i"(__LINE__),                                          \
                         "i"(flags))
