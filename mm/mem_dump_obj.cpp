// What kind of memory an address is, for reports of objects found in a bad state.  The slab
// and vmalloc layers keep no per-object records to report here, so every address is
// classified by where it lies.
#include <asm/layout.h>
#include <vorel/mmzone.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/vmalloc.h>

namespace vorel {

void mem_dump_obj(void *object)
{
    auto addr = reinterpret_cast<unsigned long>(object);
    const char *type;
    if (is_vmalloc_addr(object))
        type = "vmalloc memory";
    else if (!object)
        type = "NULL pointer";
    else if (addr == 16)
        type = "zero-size pointer";
    else if (addr < PAGE_OFFSET || addr >= reinterpret_cast<unsigned long>(high_memory))
        type = "non-paged memory";
    else
        type = "non-slab/vmalloc memory";
    pr_cont(" %s\n", type);
}

} // namespace vorel
