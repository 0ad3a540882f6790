// /proc/kcore's memory list: the areas of kernel virtual memory its ELF view shows, each with
// the kind of memory behind it (which says how a read copies it).
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

enum kcore_type : int {
    KCORE_TEXT = 0,    // kernel text
    KCORE_VMALLOC = 1, // the kernel virtual area: read through the area reader, holes as zeros
    KCORE_RAM = 2,     // directly mapped RAM
    KCORE_VMEMMAP = 3, // the memory map
    KCORE_USER = 4,    // a user page
    KCORE_OTHER = 5,
};

struct kcore_region {
    list_head list;
    u32 addr; // kernel virtual start
    u32 size; // bytes
    int type;
};

// Appends a record (static storage the caller owns) for [addr, addr + size).
void kclist_add(kcore_region *record, void *addr, size_t size, int type);

} // namespace vorel
