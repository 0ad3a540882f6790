// One user byte loaded or stored in line, its instruction with an exception-table entry whose
// fix-up is the caller's failure path.  For the 1-byte reads and writes of cached files: a call
// to the general word routine would cost the caller the registers every call clobbers, more
// than the access itself.  The caller has checked or clamped the address.
#pragma once

#include <vorel/compiler.h>
#include <vorel/errno.h>
#include <vorel/types.h>

// The entry for the instruction at local label 1: a fault resumes at the asm goto's label.
#define USER_BYTE_EX_ENTRY                                                                         \
    "\t.pushsection __ex_table, \"a\"\n"                                                           \
    "\t.balign 4\n"                                                                                \
    "\t.long 1b - .\n"                                                                             \
    "\t.long %l[fault] - .\n"                                                                      \
    "\t.popsection\n"

namespace vorel {

// The byte at uaddr into *val and 0, or -EFAULT with *val unchanged.
__always_inline int get_user_byte_inline(u8 *val, const void *uaddr)
{
    u32 v;
    asm goto("1:\tlbz %0, 0(%1)\n" USER_BYTE_EX_ENTRY : "=r"(v) : "b"(uaddr) : "memory" : fault);
    *val = u8(v);
    return 0;
fault:
    return -EFAULT;
}

// val stored at uaddr and 0, or -EFAULT with nothing stored.
__always_inline int put_user_byte_inline(u8 val, void *uaddr)
{
    asm goto("1:\tstb %0, 0(%1)\n" USER_BYTE_EX_ENTRY : : "r"(u32(val)), "b"(uaddr) : "memory" : fault);
    return 0;
fault:
    return -EFAULT;
}

} // namespace vorel

#undef USER_BYTE_EX_ENTRY
