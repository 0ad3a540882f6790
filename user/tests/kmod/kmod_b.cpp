// The second test module: its init calls the first module's export and fails unless the
// answer is right, so it loads only once its reference to kmod_a resolved.
#include "module_record.h"

extern "C" int kmod_a_scale(int x);

__attribute__((section(".init.text"))) static int kmod_b_init()
{
    int r = kmod_a_scale(20);
    printk("kmod_b: init: kmod_a_scale(20) is %d\n", r);
    return r == 41 ? 0 : -22;
}
static void kmod_b_exit() { printk("kmod_b: exit\n"); }

KMOD_MODULE(kmod_b, kmod_b_init, kmod_b_exit);
