// Task records for the console test image's kernel threads: a zeroed record from the slab and
// an 8 KiB kernel stack from a 16 KiB block (so aligned), with their first references.
#pragma once

#include <vorel/gfp.h>
#include <vorel/mmzone.h>
#include <vorel/sched.h>
#include <vorel/slab.h>

namespace vorel {

inline task_struct *image_new_task()
{
    auto *p = static_cast<task_struct *>(kzalloc(sizeof(task_struct), GFP_KERNEL));
    page *stack = alloc_pages(GFP_KERNEL, 2);
    if (!p || !stack)
        return nullptr;
    p->stack = page_address(stack);
    atomic_set(&p->usage, 1);
    atomic_set(&p->stack_refcount, 1);
    return p;
}

} // namespace vorel
