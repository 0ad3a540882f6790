// Binary search over a sorted array: the element that compares equal to key, or NULL.
#pragma once

#include <vorel/sort.h>

namespace vorel {

void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);

} // namespace vorel
