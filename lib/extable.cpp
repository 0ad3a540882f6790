// Sorting and searching exception tables.  The fields are relative to their own address, so
// moving an entry changes both: the swap adds the distance moved.
#include <vorel/bsearch.h>
#include <vorel/extable.h>
#include <vorel/sort.h>

namespace vorel {

int cmp_ex_sort(const void *a, const void *b)
{
    unsigned long x = ex_to_insn(static_cast<const exception_table_entry *>(a));
    unsigned long y = ex_to_insn(static_cast<const exception_table_entry *>(b));
    return x > y ? 1 : x < y ? -1 : 0;
}

void swap_ex(void *a, void *b, int)
{
    auto *x = static_cast<exception_table_entry *>(a);
    auto *y = static_cast<exception_table_entry *>(b);
    s32 delta = s32(reinterpret_cast<char *>(b) - reinterpret_cast<char *>(a));
    exception_table_entry tmp = *x;
    x->insn = y->insn + delta;
    x->fixup = y->fixup + delta;
    y->insn = tmp.insn - delta;
    y->fixup = tmp.fixup - delta;
}

void sort_extable(exception_table_entry *start, exception_table_entry *finish)
{
    sort(start, size_t(finish - start), sizeof(exception_table_entry), cmp_ex_sort, swap_ex);
}

int cmp_ex_search(const void *key, const void *elt)
{
    unsigned long k = *static_cast<const unsigned long *>(key);
    unsigned long insn = ex_to_insn(static_cast<const exception_table_entry *>(elt));
    return k > insn ? 1 : k < insn ? -1 : 0;
}

const exception_table_entry *search_extable(const exception_table_entry *base, size_t num, unsigned long value)
{
    return static_cast<const exception_table_entry *>(
        bsearch(&value, base, num, sizeof(exception_table_entry), cmp_ex_search));
}

} // namespace vorel
