// Direct system calls for target programs under qemu-ppc: the number in r0, arguments in r3-r8;
// a failure sets cr0.SO and returns the error number, given back here negated.
#pragma once

#include <uapi/vorel/mman.h>
#include <uapi/vorel/unistd.h>

namespace tt {

inline long syscall6(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    register long r0 asm("r0") = nr;
    register long r3 asm("r3") = a;
    register long r4 asm("r4") = b;
    register long r5 asm("r5") = c;
    register long r6 asm("r6") = d;
    register long r7 asm("r7") = e;
    register long r8 asm("r8") = f;
    asm volatile("sc\n\tbns+ 1f\n\tneg %1, %1\n1:"
                 : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r7), "+r"(r8)
                 :
                 : "r9", "r10", "r11", "r12", "cr0", "ctr", "memory");
    return r3;
}

// Two fresh pages, the second inaccessible: a string placed to end at the first page's end shows
// any read beyond it.
inline unsigned char *guarded_page()
{
    long p = syscall6(__NR_mmap, 0, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p < 0 && p > -4096)
        return nullptr;
    if (syscall6(__NR_mprotect, p + 0x1000, 0x1000, PROT_NONE) != 0)
        return nullptr;
    return reinterpret_cast<unsigned char *>(p);
}

} // namespace tt
