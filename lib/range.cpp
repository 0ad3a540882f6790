// Range tables: callers keep the count of used entries; a full table drops additions silently,
// and a subtraction that needs a slot it cannot find reports it and loses the upper part.
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/range.h>
#include <vorel/sort.h>
#include <vorel/string.h>

namespace vorel {

// Ranges are half-open, so start >= end is empty. The caller must keep the returned count, which
// comes back unchanged when nothing was stored.
int add_range(range *table, int az, int nr_range, u64 start, u64 end)
{
    if (start >= end || nr_range >= az)
        return nr_range;
    table[nr_range].start = start;
    table[nr_range].end = end;
    return nr_range + 1;
}

// Absorbs each entry that overlaps or touches the new range, removes it from the table, then
// appends the grown range once through add_range. Entries end up unsorted.
int add_range_with_merge(range *table, int az, int nr_range, u64 start, u64 end)
{
    if (start >= end)
        return nr_range;

    for (int i = 0; i < nr_range; i++) {
        if (!table[i].end)
            continue;
        u64 common_start = max<u64>(table[i].start, start);
        u64 common_end = min<u64>(table[i].end, end);
        // Equality passes, so neighbours join: adding [20, 30) to [10, 20) gives 20 and 20 here,
        // and the result is [10, 30).
        if (common_start > common_end)
            continue;
        start = min<u64>(table[i].start, start);
        end = max<u64>(table[i].end, end);
        memmove(&table[i], &table[i + 1], size_t(nr_range - (i + 1)) * sizeof(range));
        table[nr_range - 1].start = 0;
        table[nr_range - 1].end = 0;
        nr_range--;
        // The shift put an unvisited entry at index i, so look at this index again.
        i--;
    }
    return add_range(table, az, nr_range, start, end);
}

// Scans all az slots, since an end of 0 marks an empty one. Fully covered entries become such
// gaps, which clean_sort_range can close.
void subtract_range(range *table, int az, u64 start, u64 end)
{
    if (start >= end)
        return;

    for (int j = 0; j < az; j++) {
        range &r = table[j];
        if (!r.end)
            continue;
        if (start <= r.start && end >= r.end) {
            r.start = 0;
            r.end = 0;
        } else if (start <= r.start && end < r.end && r.start < end) {
            r.start = end;
        } else if (start > r.start && end >= r.end && r.end > start) {
            r.end = start;
        } else if (start > r.start && end < r.end) {
            // A hole in the middle: the upper part needs an empty slot of its own.
            int i;
            for (i = 0; i < az; i++)
                if (table[i].end == 0)
                    break;
            if (i < az) {
                // Copy r.end before it is cut below. Taking [20, 30) from [10, 50) puts [30, 50)
                // here and leaves [10, 20) in r.
                table[i].end = r.end;
                table[i].start = end;
            } else {
                pr_err("%s: run out of slot in ranges\n", "subtract_range");
            }
            r.end = start;
        }
    }
}

int cmp_range(const void *x1, const void *x2)
{
    const range *r1 = static_cast<const range *>(x1);
    const range *r2 = static_cast<const range *>(x2);
    // Compared rather than subtracted, as a u64 difference may not fit the int result.
    if (r1->start < r2->start)
        return -1;
    return r1->start > r2->start;
}

int clean_sort_range(range *table, int az)
{
    int i, j, k = az - 1, nr_range = az;

    // Move entries from the back into empty slots at the front.
    for (i = 0; i < k; i++) {
        if (table[i].end)
            continue;
        for (j = k; j > i; j--) {
            if (table[j].end) {
                k = j;
                break;
            }
        }
        if (j == i)
            break;
        table[i] = table[k];
        table[k].start = 0;
        table[k].end = 0;
        k--;
    }
    // Used entries are now contiguous, so the first empty slot gives the count; a full table keeps
    // az.
    for (i = 0; i < az; i++) {
        if (!table[i].end) {
            nr_range = i;
            break;
        }
    }
    sort(table, size_t(nr_range), sizeof(range), cmp_range, nullptr);
    return nr_range;
}

// Expects no gaps among the first nr_range entries: a cleared slot has start 0 and would sort to
// the front.
void sort_range(range *table, int nr_range)
{
    sort(table, size_t(nr_range), sizeof(range), cmp_range, nullptr);
}

} // namespace vorel
