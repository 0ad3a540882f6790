// Test functions that the symbol tests look up by name: one of a pair sharing its name with
// a function in proc_test.cpp, and one with a 200-character name.
#include <vorel/compiler.h>

#include "twins.h"

namespace {

noinline int ks_twin(int x)
{
    __asm__ volatile("" : "+r"(x));
    return x + 2;
}

} // namespace

namespace ks_test {

int (*twin_b())(int) { return ks_twin; }

// 200 characters of letters and digits in no repeating order, so that few of its character
// pairs are tokens: its entry needs more than 127 tokens and so a two-byte length.
noinline int KS_LONG_NAME(int x)
{
    __asm__ volatile("" : "+r"(x));
    return x * 3;
}

int (*long_named())(int) { return KS_LONG_NAME; }

} // namespace ks_test
