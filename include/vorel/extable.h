// Exception tables: each entry pairs an instruction whose fault is expected (a user-memory
// access, a probing read) with the address where execution resumes after it.  Entries are
// position independent and a table is sorted by instruction address.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct exception_table_entry {
    s32 insn;  // instruction that may fault, from this field
    s32 fixup; // where to continue, from this field
};
static_assert(sizeof(exception_table_entry) == 8);

inline unsigned long ex_to_insn(const exception_table_entry *x) { return reinterpret_cast<unsigned long>(&x->insn) + x->insn; }
inline unsigned long ex_to_fixup(const exception_table_entry *x)
{
    return reinterpret_cast<unsigned long>(&x->fixup) + x->fixup;
}

int cmp_ex_sort(const void *a, const void *b);
int cmp_ex_search(const void *key, const void *elt);
void swap_ex(void *a, void *b, int size);
void sort_extable(exception_table_entry *start, exception_table_entry *finish);
const exception_table_entry *search_extable(const exception_table_entry *base, size_t num, unsigned long value);
struct module;
// Drops the module's entries whose instruction lies in its init regions, which are freed once
// it is live.
void trim_init_extable(module *m);

// The image's table: sorted at start-up unless the build already sorted it.
extern "C" exception_table_entry __start___ex_table[], __stop___ex_table[];
extern u32 main_extable_sort_needed;
void sort_main_extable();
const exception_table_entry *search_kernel_exception_table(unsigned long addr);
// The image's table, then the table of the module whose memory holds the address.
const exception_table_entry *search_exception_tables(unsigned long addr);
const exception_table_entry *search_module_extables(unsigned long addr);

// Kernel text: the image's main text, and its init text while start-up runs.
bool core_kernel_text(unsigned long addr);
bool kernel_text_address(unsigned long addr);
bool __kernel_text_address(unsigned long addr);
bool func_ptr_is_kernel_text(void *ptr);

} // namespace vorel
