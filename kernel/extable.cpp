// The image's exception table and the kernel-text address checks.
#include <vorel/context_tracking.h>
#include <vorel/extable.h>
#include <vorel/module.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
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
    if (const exception_table_entry *e = search_kernel_exception_table(addr))
        return e;
    return search_module_extables(addr);
}

bool core_kernel_text(unsigned long addr)
{
    if (is_kernel_core_text(addr))
        return true;
    return system_state < SYSTEM_FREEING_INITMEM && is_kernel_inittext(addr);
}

bool kernel_text_address(unsigned long addr)
{
    if (core_kernel_text(addr))
        return true;
    // An exception taken in the idle loop: RCU must watch while the module list is walked.
    bool no_rcu = !rcu_is_watching();
    if (no_rcu)
        ct_nmi_enter();
    bool ret = is_module_text_address(addr);
    if (no_rcu)
        ct_nmi_exit();
    return ret;
}

bool __kernel_text_address(unsigned long addr)
{
    // Saved stack traces may still name init code after it is freed.
    return kernel_text_address(addr) || is_kernel_inittext(addr);
}

bool func_ptr_is_kernel_text(void *ptr)
{
    unsigned long addr = reinterpret_cast<unsigned long>(ptr);
    return core_kernel_text(addr) || is_module_text_address(addr);
}

} // namespace vorel
