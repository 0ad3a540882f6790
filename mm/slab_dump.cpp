// Reports of what an address is, for messages about a bad pointer: the slab object holding it,
// the vmalloc area, or the kind of memory.  Each report continues the caller's line.
#include <asm/layout.h>
#include <vorel/bug.h>
#include <vorel/mmzone.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/vmalloc.h>

#include "slab.h"

namespace vorel {

// A kernel address of the direct map with a page descriptor.
static bool direct_map_addr(unsigned long addr)
{
    return addr >= PAGE_OFFSET && addr < reinterpret_cast<unsigned long>(high_memory) &&
           pfn_valid((addr - PAGE_OFFSET) >> PAGE_SHIFT);
}

bool kmem_dump_obj(void *object)
{
    unsigned long addr = reinterpret_cast<unsigned long>(object);
    if (addr < 4096 || !direct_map_addr(addr))
        return false;
    slab *sl = virt_to_slab(object);
    if (!sl)
        return false;
    kmem_cache *s = sl->cache;
    char *base = static_cast<char *>(slab_address(sl));
    unsigned int index = obj_to_index(s, sl, object);
    char *objp = base + s->size * index;
    WARN_ON_ONCE(index >= slab_objects(sl->counts));

    if (s->name)
        pr_cont(" slab%s %s", "", s->name);
    else
        pr_cont(" slab%s", "");
    pr_cont(" start %px", static_cast<void *>(objp));
    if (s->left_pad)
        pr_cont(" data offset %lu", (unsigned long)s->left_pad);
    pr_cont(" pointer offset %lu", (unsigned long)(static_cast<char *>(object) - objp - s->left_pad));
    if (s->object_size)
        pr_cont(" size %u", s->object_size);
    // No allocation site or stack trace is recorded in this build.
    pr_cont("\n");
    return true;
}

void mem_dump_obj(void *object)
{
    if (kmem_dump_obj(object) || vmalloc_dump_obj(object))
        return;
    unsigned long addr = reinterpret_cast<unsigned long>(object);
    const char *type;
    if (is_vmalloc_addr(object))
        type = "vmalloc memory";
    else if (!object)
        type = "NULL pointer";
    else if (object == ZERO_SIZE_PTR)
        type = "zero-size pointer";
    else if (!direct_map_addr(addr))
        type = "non-paged memory";
    else
        type = "non-slab/vmalloc memory";
    pr_cont(" %s\n", type);
}

} // namespace vorel
