// The store of a patched instruction on the console: kernel text is mapped writable, but a
// patch aimed at a page that is not (or at no page) faults; the store's exception-table entry
// then resumes at a fix-up that reports it.
#include <asm/code_patching.h>
#include <vorel/errno.h>

namespace vorel {

int patch_store_word(u32 *addr, u32 instr)
{
    int err = 0;
    asm volatile("1:\tstw %1, 0(%2)\n"
                 "2:\n\t"
                 ".pushsection .fixup, \"ax\"\n"
                 "3:\tli %0, %3\n\t"
                 "b 2b\n\t"
                 ".popsection\n\t"
                 ".pushsection __ex_table, \"a\"\n\t"
                 ".balign 4\n\t"
                 ".long 1b - ., 3b - .\n\t"
                 ".popsection"
                 : "+r"(err)
                 : "r"(instr), "b"(addr), "i"(-EFAULT)
                 : "memory");
    return err;
}

} // namespace vorel
