// What the process files show of an address space: the memory lines of "status", the numbers
// of "statm" and the virtual size of "stat".
#include <vorel/atomic.h>
#include <vorel/mm_types.h>
#include <vorel/pfn.h>
#include <vorel/pgtable.h>
#include <vorel/seq_file.h>

#include "internal.h"

namespace vorel {

// Bytes of the code range [start_code, end_code), the end raised and the start lowered to pages.
static unsigned long code_bytes(const mm_struct *mm)
{
    return static_cast<unsigned long>(PAGE_ALIGN(mm->end_code)) - (mm->start_code & static_cast<unsigned long>(PAGE_MASK));
}

static void put_kb(seq_file *m, const char *label, unsigned long kb)
{
    seq_puts(m, label);
    seq_put_decimal_ull_width(m, "\t", kb, 8);
    seq_puts(m, " kB\n");
}

void task_mem(seq_file *m, mm_struct *mm)
{
    constexpr unsigned KB_SHIFT = PAGE_SHIFT - 10;
    unsigned long anon = static_cast<unsigned long>(get_mm_counter(mm, MM_ANONPAGES));
    unsigned long file = static_cast<unsigned long>(get_mm_counter(mm, MM_FILEPAGES));
    unsigned long shmem = static_cast<unsigned long>(get_mm_counter(mm, MM_SHMEMPAGES));
    unsigned long swap = static_cast<unsigned long>(get_mm_counter(mm, MM_SWAPENTS));
    // The peaks are raised lazily: the current values count when they are higher.
    unsigned long total_vm = mm->total_vm;
    unsigned long hiwater_vm = mm->hiwater_vm > total_vm ? mm->hiwater_vm : total_vm;
    unsigned long total_rss = anon + file + shmem;
    unsigned long hiwater_rss = mm->hiwater_rss > total_rss ? mm->hiwater_rss : total_rss;
    unsigned long exec_bytes = mm->exec_vm << PAGE_SHIFT;
    unsigned long text = code_bytes(mm);
    if (text > exec_bytes)
        text = exec_bytes;
    unsigned long lib = exec_bytes - text;

    put_kb(m, "VmPeak:", hiwater_vm << KB_SHIFT);
    put_kb(m, "VmSize:", total_vm << KB_SHIFT);
    put_kb(m, "VmLck:", mm->locked_vm << KB_SHIFT);
    put_kb(m, "VmPin:", static_cast<unsigned long>(atomic64_read(&mm->pinned_vm)) << KB_SHIFT);
    put_kb(m, "VmHWM:", hiwater_rss << KB_SHIFT);
    put_kb(m, "VmRSS:", total_rss << KB_SHIFT);
    put_kb(m, "RssAnon:", anon << KB_SHIFT);
    put_kb(m, "RssFile:", file << KB_SHIFT);
    put_kb(m, "RssShmem:", shmem << KB_SHIFT);
    put_kb(m, "VmData:", mm->data_vm << KB_SHIFT);
    put_kb(m, "VmStk:", mm->stack_vm << KB_SHIFT);
    put_kb(m, "VmExe:", text >> 10);
    put_kb(m, "VmLib:", lib >> 10);
    put_kb(m, "VmPTE:", static_cast<unsigned long>(atomic_long_read(&mm->pgtables_bytes)) >> 10);
    put_kb(m, "VmSwap:", swap << KB_SHIFT);
}

unsigned long task_vsize(mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

unsigned long task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                         unsigned long *resident)
{
    *shared = static_cast<unsigned long>(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_SHMEMPAGES));
    *text = code_bytes(mm) >> PAGE_SHIFT;
    *data = mm->data_vm + mm->stack_vm;
    *resident = *shared + static_cast<unsigned long>(get_mm_counter(mm, MM_ANONPAGES));
    return mm->total_vm;
}

} // namespace vorel
