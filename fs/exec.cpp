// Program execution from the kernel, and the dump mode of an address space.  Without a file
// system no program file exists, so every path is missing.
#include <vorel/binfmts.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/mm_types.h>

namespace vorel {

// fs.suid_dumpable: the dump mode of processes whose credentials changed to privileged ones.
constinit int suid_dumpable = SUID_DUMP_DISABLE;

int kernel_execve(const char *, const char *const *, const char *const *) { return -ENOENT; }

void set_dumpable(mm_struct *mm, int value)
{
    if (WARN_ON(unsigned(value) > SUID_DUMP_ROOT))
        return;
    unsigned long old = READ_ONCE(mm->flags), n;
    do {
        n = (old & ~MMF_DUMPABLE_MASK) | unsigned(value);
    } while (!try_cmpxchg(&mm->flags, &old, n));
}

int get_dumpable(const mm_struct *mm) { return int(READ_ONCE(mm->flags) & MMF_DUMPABLE_MASK); }

} // namespace vorel
