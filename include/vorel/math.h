// Small integer tools: binary GCD and LCM, integer powers and square roots, and fixed-point
// logarithms (24 fraction bits).
#pragma once

#include <vorel/types.h>

namespace vorel {

unsigned long gcd(unsigned long a, unsigned long b);
unsigned long lcm(unsigned long a, unsigned long b);
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
u64 int_pow(u64 base, unsigned int exp);
unsigned long int_sqrt(unsigned long x);
u32 int_sqrt64(u64 x);
unsigned int intlog2(u32 value);
unsigned int intlog10(u32 value);

} // namespace vorel
