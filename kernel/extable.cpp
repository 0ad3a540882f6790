// The image's exception table and the kernel-text address checks.
#include <vorel/extable.h>
#include <vorel/printk.h>
#include <vorel/sections.h>
#include <vorel/system_state.h>

namespace vorel {

// Set by the build tools to 0 once they have sorted the image's table.
constinit u32 main_extable_sort_needed = 1;

void sort_main_extable()
{
    if (main_extable_sort_needed && size_t(__stop___ex_table - __start___ex_table) != 0) {
        pr_notice("Sorting __ex_table...\n");
        sort_extable(__start___ex_table, __stop___ex_table);
        main_extable_sort_needed = 0;
    }
}

const exception_table_entry *search_kernel_exception_table(unsigned long addr)
{
    return search_extable(__start___ex_table, size_t(__stop___ex_table - __start___ex_table), addr);
}

const exception_table_entry *search_exception_tables(unsigned long addr)
{
    return search_kernel_exception_table(addr);
}

bool core_kernel_text(unsigned long addr)
{
    if (is_kernel_core_text(addr))
        return true;
    return system_state < SYSTEM_FREEING_INITMEM && is_kernel_inittext(addr);
}

bool kernel_text_address(unsigned long addr) { return core_kernel_text(addr); }

bool __kernel_text_address(unsigned long addr)
{
    // Saved stack traces may still name init code after it is freed.
    return kernel_text_address(addr) || is_kernel_inittext(addr);
}

bool func_ptr_is_kernel_text(void *ptr) { return core_kernel_text(reinterpret_cast<unsigned long>(ptr)); }

} // namespace vorel
