// In-place heapsort of an array (not stable; O(n log n) comparisons, no allocation, no
// recursion).  cmp returns <0, 0 or >0; swap may be NULL for the built-in word or byte swap.
#pragma once

#include <vorel/types.h>

namespace vorel {

using cmp_func_t = int (*)(const void *a, const void *b);
using swap_func_t = void (*)(void *a, void *b, int size);
using cmp_r_func_t = int (*)(const void *a, const void *b, const void *priv);
using swap_r_func_t = void (*)(void *a, void *b, int size, const void *priv);

void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func);
void sort_r(void *base, size_t num, size_t size, cmp_r_func_t cmp_func, swap_r_func_t swap_func,
            const void *priv);
// The same; this fully preemptible kernel needs no separate rescheduling points.
void sort_nonatomic(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func);
void sort_r_nonatomic(void *base, size_t num, size_t size, cmp_r_func_t cmp_func,
                      swap_r_func_t swap_func, const void *priv);

} // namespace vorel
