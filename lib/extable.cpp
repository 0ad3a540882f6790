// Sorting and searching exception tables.  The fields are relative to their own address, so
// moving an entry changes both: the swap adds the distance moved.
#include <vorel/bsearch.h>
#include <vorel/extable.h>
#include <vorel/module.h>
#include <vorel/sort.h>

namespace vorel {

int cmp_ex_sort(const void *a, const void *b)
{
    unsigned long x = ex_to_insn(static_cast<const exception_table_entry *>(a));
    unsigned long y = ex_to_insn(static_cast<const exception_table_entry *>(b));
    return x > y ? 1 : x < y ? -1 : 0;
}

void swap_ex(void *a, void *b, int) { swap_relative_s32(a, b, sizeof(exception_table_entry)); }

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

// Whether the instruction lies in one of the module's init regions.
static bool within_module_init(unsigned long addr, const module *mod)
{
    for (int t = MOD_INIT_TEXT; t <= int(MOD_INIT_RODATA); t++) {
        unsigned long base = reinterpret_cast<unsigned long>(mod->mem[t].base);
        if (mod->mem[t].base && addr >= base && addr - base < mod->mem[t].size)
            return true;
    }
    return false;
}

void trim_init_extable(module *m)
{
    // The table is sorted: init entries gather at one end or the other.
    while (m->num_exentries && within_module_init(ex_to_insn(&m->extable[0]), m)) {
        m->extable++;
        m->num_exentries--;
    }
    while (m->num_exentries && within_module_init(ex_to_insn(&m->extable[m->num_exentries - 1]), m))
        m->num_exentries--;
}

} // namespace vorel
