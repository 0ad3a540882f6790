// Tables of 64-bit address ranges [start, end) of fixed capacity: add, add with merging,
// subtract, compact and sort.  An entry with end 0 is empty.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct range {
    u64 start;
    u64 end;
};

inline u64 range_len(const range *r) { return r->end - r->start; }

int add_range(range *table, int az, int nr_range, u64 start, u64 end);
int add_range_with_merge(range *table, int az, int nr_range, u64 start, u64 end);
void subtract_range(range *table, int az, u64 start, u64 end);
int clean_sort_range(range *table, int az);
void sort_range(range *table, int nr_range);
int cmp_range(const void *x1, const void *x2);

} // namespace vorel
