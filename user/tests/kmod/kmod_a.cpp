// The first test module: exports kmod_a_scale, which the second calls from its init.
#include "module_record.h"

static int calls;

extern "C" int kmod_a_scale(int x)
{
    calls++;
    return 2 * x + 1;
}
KMOD_EXPORT(kmod_a_scale);

// Init code and data live in the init regions, freed once the module is live.
__attribute__((section(".init.text"))) static int kmod_a_init()
{
    printk("kmod_a: init\n");
    return 0;
}
static void kmod_a_exit() { printk("kmod_a: exit after %d calls\n", calls); }

KMOD_MODULE(kmod_a, kmod_a_init, kmod_a_exit);
