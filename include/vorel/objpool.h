// Object pools: a fixed set of preallocated objects handed out and taken back without locks,
// through a ring of object pointers per processor (one here).  pop_index and push_index run
// freely; an entry between pop_index and `published` is available.  The pool lives until its
// owner's reference and every object's reference have been dropped.
#pragma once

#include <vorel/gfp.h>
#include <vorel/refcount.h>
#include <vorel/types.h>

namespace vorel {

struct objpool;

// Sets up one object before it enters the pool; a non-zero result aborts objpool_init.
using objpool_init_obj_cb = int (*)(void *obj, void *context);
// Runs when the pool is freed.
using objpool_fini_cb = int (*)(objpool *pool, void *context);

struct objpool_slot {
    u32 pop_index;  // next entry to pop
    u32 push_index; // next entry to push into
    u32 published;  // push_index as poppers may see it
    u32 index_mask; // ring_size - 1
    void *entries[]; // ring_size pointers, then the objects of this slot
};
static_assert(sizeof(objpool_slot) == 16);

struct objpool {
    int object_size;  // rounded up to 4
    int object_count; // objects created
    int cpu_count;    // possible processors: 1
    int ring_size;    // a power of two holding every object
    gfp_t alloc_flags;
    refcount_t refs; // objects plus one for the pool itself
    unsigned long flags;
    objpool_slot **slots;
    objpool_fini_cb release;
    void *context;
};

constexpr int OBJPOOL_NR_OBJECT_MAX = 1 << 24;
constexpr int OBJPOOL_OBJECT_SIZE_MAX = 1 << 16;

// 0, -EINVAL (nr_objs outside 1..2^24 or object_size outside 1..65536), -ENOMEM, or the error
// objinit returned; on failure nothing stays allocated.
int objpool_init(objpool *pool, int nr_objs, int object_size, gfp_t gfp, void *context, objpool_init_obj_cb objinit,
                 objpool_fini_cb release);
// Takes an object out of the pool: NULL when none is left.
void *objpool_pop(objpool *pool);
// Returns an object to the pool: 0, or -ENOSPC (with a warning) when the pool already holds
// every object.
int objpool_push(void *obj, objpool *pool);
// Drops an object's reference for good (the object is not returned to the ring): 0 when that
// was the last reference and the pool was freed, -EAGAIN otherwise, -EINVAL without object or
// pool.
int objpool_drop(void *obj, objpool *pool);
// Frees the slots and calls release; nothing when the slots are already gone.
void objpool_free(objpool *pool);
// The owner is done: discards every object still in the pool, drops their references and the
// pool's own, and frees the pool when nothing else holds it.
void objpool_fini(objpool *pool);

} // namespace vorel
