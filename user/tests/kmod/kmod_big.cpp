// The benchmark's module: about 40 KiB (200 small functions, a table of their addresses, which
// takes 200 relocations, and 36 KiB of read-only data) loaded and removed in a loop.
#include "module_record.h"

#define KMOD_FN(n) \
    extern "C" __attribute__((__noinline__)) int kmod_big_f##n(int x) { return x * 3 + int(sizeof(#n)); }
#define KMOD_FN10(n) KMOD_FN(n##0) KMOD_FN(n##1) KMOD_FN(n##2) KMOD_FN(n##3) KMOD_FN(n##4) \
    KMOD_FN(n##5) KMOD_FN(n##6) KMOD_FN(n##7) KMOD_FN(n##8) KMOD_FN(n##9)
#define KMOD_REF(n) kmod_big_f##n,
#define KMOD_REF10(n) KMOD_REF(n##0) KMOD_REF(n##1) KMOD_REF(n##2) KMOD_REF(n##3) KMOD_REF(n##4) \
    KMOD_REF(n##5) KMOD_REF(n##6) KMOD_REF(n##7) KMOD_REF(n##8) KMOD_REF(n##9)
#define KMOD_ALL(X) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) \
    X(16) X(17) X(18) X(19) X(20)

KMOD_ALL(KMOD_FN10)

static int (*const kmod_big_table[])(int) = {KMOD_ALL(KMOD_REF10)};
__attribute__((used)) static const unsigned char kmod_big_bulk[36 * 1024] = {1, 2, 3};

__attribute__((section(".init.text"))) static int kmod_big_init()
{
    int sum = 0;
    for (auto f : kmod_big_table)
        sum += f(1);
    return sum > 0 ? 0 : -22;
}
static void kmod_big_exit() {}

KMOD_MODULE(kmod_big, kmod_big_init, kmod_big_exit);
