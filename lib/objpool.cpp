// Object pools (see objpool.h).  A push reserves its entry by advancing push_index with a
// compare-and-exchange, stores the object and then publishes; a pop takes the entry at
// pop_index and claims it by advancing pop_index with a compare-and-exchange.  Both run with
// interrupts disabled, so on this processor they never nest inside each other.
#include <vorel/objpool.h>

#include <asm/barrier.h>
#include <vorel/atomic.h>
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/irqflags.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

namespace vorel {

static bool objpool_atomic_flags(gfp_t gfp) { return (gfp & (GFP_ATOMIC | GFP_KERNEL)) == GFP_ATOMIC; }

static void objpool_free_slots(objpool *pool)
{
    if (!pool->slots)
        return;
    for (int i = 0; i < pool->cpu_count; i++)
        kvfree(pool->slots[i]);
    kfree(pool->slots);
    pool->slots = nullptr;
}

static int objpool_init_slot(objpool *pool, objpool_slot *slot, int nr, void *context, objpool_init_obj_cb objinit)
{
    void *obj = &slot->entries[pool->ring_size];
    slot->index_mask = u32(pool->ring_size - 1);
    for (int i = 0; i < nr; i++) {
        if (objinit) {
            int rc = objinit(obj, context);
            if (rc)
                return rc;
        }
        slot->entries[slot->push_index & slot->index_mask] = obj;
        slot->push_index++;
        slot->published = slot->push_index;
        obj = static_cast<char *>(obj) + pool->object_size;
        pool->object_count++;
    }
    return 0;
}

int objpool_init(objpool *pool, int nr_objs, int object_size, gfp_t gfp, void *context, objpool_init_obj_cb objinit,
                 objpool_fini_cb release)
{
    if (nr_objs <= 0 || nr_objs > OBJPOOL_NR_OBJECT_MAX || object_size <= 0 || object_size > OBJPOOL_OBJECT_SIZE_MAX)
        return -EINVAL;

    memset(pool, 0, sizeof(*pool));
    pool->context = context;
    pool->alloc_flags = gfp & ~__GFP_ZERO;
    pool->cpu_count = 1;
    pool->object_size = ALIGN(object_size, 4);
    pool->release = release;
    pool->ring_size = int(roundup_pow_of_two(unsigned(nr_objs)));

    pool->slots = static_cast<objpool_slot **>(kzalloc(sizeof(objpool_slot *) * pool->cpu_count, pool->alloc_flags));
    if (!pool->slots)
        return -ENOMEM;

    for (int cpu = 0; cpu < pool->cpu_count; cpu++) {
        int nr = DIV_ROUND_UP(nr_objs, pool->cpu_count);
        // 16 bytes of indices, the ring, the objects; an overflow asks for the impossible.
        size_t size;
        if (__builtin_mul_overflow(size_t(pool->object_size), size_t(nr), &size) ||
            __builtin_add_overflow(size, sizeof(objpool_slot) + sizeof(void *) * size_t(pool->ring_size), &size))
            size = ~size_t(0);
        objpool_slot *slot = nullptr;
        if (!objpool_atomic_flags(pool->alloc_flags))
            slot = static_cast<objpool_slot *>(__vmalloc_node_range_noprof(
                size, sizeof(void *), vmalloc_range_start(), vmalloc_range_end(), pool->alloc_flags, PAGE_KERNEL_PROT,
                0, -1, __builtin_return_address(0)));
        if (!slot)
            slot = static_cast<objpool_slot *>(kmalloc(size, pool->alloc_flags));
        if (!slot) {
            objpool_free_slots(pool);
            return -ENOMEM;
        }
        memset(slot, 0, size);
        pool->slots[cpu] = slot;
        int rc = objpool_init_slot(pool, slot, nr, context, objinit);
        if (rc) {
            objpool_free_slots(pool);
            return rc;
        }
    }
    refcount_set(&pool->refs, pool->object_count + 1);
    return 0;
}

void *objpool_pop(objpool *pool)
{
    irq_save_guard irq;
    objpool_slot *slot = pool->slots[0];
    u32 head = READ_ONCE(slot->pop_index);
    smp_rmb();
    while (head != READ_ONCE(slot->published)) {
        // A snapshot with more available than exist was torn by a concurrent change: reread.
        if (unlikely(READ_ONCE(slot->published) - head - 1 >= u32(pool->object_count))) {
            head = READ_ONCE(slot->pop_index);
            continue;
        }
        void *obj = READ_ONCE(slot->entries[head & slot->index_mask]);
        if (try_cmpxchg(&slot->pop_index, &head, head + 1))
            return obj;
    }
    return nullptr;
}

int objpool_push(void *obj, objpool *pool)
{
    irq_save_guard irq;
    objpool_slot *slot = pool->slots[0];
    u32 tail = READ_ONCE(slot->push_index);
    do {
        // With every object already in the ring this one is not the pool's: keep the ring.
        if (WARN_ON_ONCE(tail - READ_ONCE(slot->pop_index) >= u32(pool->object_count)))
            return -ENOSPC;
    } while (!try_cmpxchg(&slot->push_index, &tail, tail + 1));
    WRITE_ONCE(slot->entries[tail & slot->index_mask], obj);
    smp_wmb();
    WRITE_ONCE(slot->published, tail + 1);
    return 0;
}

void objpool_free(objpool *pool)
{
    if (!pool->slots)
        return;
    objpool_free_slots(pool);
    if (pool->release)
        pool->release(pool, pool->context);
}

int objpool_drop(void *obj, objpool *pool)
{
    if (!obj || !pool)
        return -EINVAL;
    if (refcount_dec_and_test(&pool->refs)) {
        objpool_free(pool);
        return 0;
    }
    return -EAGAIN;
}

void objpool_fini(objpool *pool)
{
    int count = 1; // the pool's own reference
    while (objpool_pop(pool))
        count++;
    if (__refcount_sub_and_test(count, &pool->refs))
        objpool_free(pool);
}

} // namespace vorel
