// The second test module: its init calls the first module's export and fails unless the
// answer is right, so it loads only once its reference to kmod_a resolved.  Its exit runs a
// function of its core text that warns (the report names the function in this module, and
// this file and line from the module's own bug table) and reads a word of unmapped memory
// through an entry of the module's exception table, which makes the read fail with -EFAULT.
#include "module_record.h"

#include <vorel/bug.h>

extern "C" int kmod_a_scale(int x);

// The word at addr: 0 with it in *out, or -14 when the read faults.
static int kmod_b_read_word(const int *addr, int *out)
{
    int err = 0, v = 0;
    __asm__ __volatile__("1: lwz %1,0(%2)\n"
                         "2:\n"
                         ".pushsection .fixup,\"ax\"\n"
                         "3: li %0,-14\n"
                         "   b 2b\n"
                         ".popsection\n"
                         ".pushsection __ex_table,\"a\"\n"
                         ".balign 4\n"
                         ".long 1b - .\n"
                         ".long 3b - .\n"
                         ".popsection\n"
                         : "+r"(err), "=&r"(v)
                         : "b"(addr)
                         : "memory");
    *out = v;
    return err;
}

static volatile int kmod_b_warn = 1;

extern "C" __attribute__((__noinline__)) void kmod_b_probe()
{
    WARN_ON(kmod_b_warn);
    int v;
    int r = kmod_b_read_word(reinterpret_cast<const int *>(16), &v);
    printk("kmod_b: read of an unmapped word through the exception table: %d\n", r);
}

__attribute__((section(".init.text"))) static int kmod_b_init()
{
    int r = kmod_a_scale(20);
    printk("kmod_b: init: kmod_a_scale(20) is %d\n", r);
    return r == 41 ? 0 : -22;
}
static void kmod_b_exit()
{
    printk("kmod_b: exit\n");
    kmod_b_probe();
}

KMOD_MODULE(kmod_b, kmod_b_init, kmod_b_exit);
