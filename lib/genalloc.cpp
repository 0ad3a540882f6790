// Special-memory pools (see genalloc.h).  A bitmap word is changed only by compare-and-swap,
// so an allocation racing with another sees the conflict, undoes its own bits and searches
// again; a free that finds a bit already clear is a fatal error (the range was not allocated).
#include <vorel/genalloc.h>

#include <vorel/bitmap.h>
#include <vorel/bug.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/of.h>
#include <vorel/rcupdate.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vmalloc.h>

namespace vorel {

namespace {

// end_addr is the last byte inside the chunk, hence the 1 added.
size_t chunk_size(const gen_pool_chunk *chunk) { return chunk->end_addr - chunk->start_addr + 1; }

// Sets (or clears) the mask bits of one word; -EBUSY when any of them already is set (clear).
int set_bits_ll(unsigned long *addr, unsigned long mask_to_set)
{
    // A failed exchange reloads val, so the test is repeated on the current word. The mask is
    // applied whole or not at all.
    unsigned long val = READ_ONCE(*addr);
    do {
        if (val & mask_to_set)
            return -EBUSY;
    } while (!try_cmpxchg(addr, &val, val | mask_to_set));
    return 0;
}

int clear_bits_ll(unsigned long *addr, unsigned long mask_to_clear)
{
    // Here every bit of the mask must be set; one clear bit rejects the whole mask and leaves the
    // word unchanged.
    unsigned long val = READ_ONCE(*addr);
    do {
        if ((val & mask_to_clear) != mask_to_clear)
            return -EBUSY;
    } while (!try_cmpxchg(addr, &val, val & ~mask_to_clear));
    return 0;
}

// Sets or clears len bits from start, word by word; returns the bits left undone.
template <int (*op)(unsigned long *, unsigned long)>
unsigned long bitmap_op_ll(unsigned long *map, unsigned long start, unsigned long len)
{
    // A run is split at word borders. Start 30 and len 5 take bits 30 and 31 of the first word,
    // then len is 3 and the low 3 bits of the next word follow.
    unsigned long *p = map + BIT_WORD(start);
    unsigned long size = start + len;
    int bits_in_word = BITS_PER_LONG - int(start % BITS_PER_LONG);
    unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
    while (long(len) - bits_in_word >= 0) {
        // The failing word is still counted in len, so the caller can work out the bits done as
        // the request minus the result.
        if (op(p, mask))
            return len;
        len -= bits_in_word;
        bits_in_word = BITS_PER_LONG;
        mask = ~0ul;
        p++;
    }
    if (len) {
        // ANDing with the existing mask matters when the run starts and ends in one word: start 4
        // and len 3 must touch just bits 4 to 6.
        mask &= BITMAP_LAST_WORD_MASK(size);
        if (op(p, mask))
            return len;
    }
    return 0;
}

unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
    return bitmap_op_ll<set_bits_ll>(map, start, nr);
}
unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
    return bitmap_op_ll<clear_bits_ll>(map, start, nr);
}

} // namespace

// The pool starts without chunks, so nothing can be allocated until gen_pool_add_owner supplies
// memory. One bitmap bit stands for 1 << min_alloc_order bytes. Returns null when memory runs out.
gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
    auto *pool = static_cast<gen_pool *>(__kmalloc_node_noprof(sizeof(gen_pool), GFP_KERNEL, nid));
    if (!pool)
        return nullptr;
    spin_lock_init(&pool->lock);
    INIT_LIST_HEAD(&pool->chunks);
    pool->min_alloc_order = min_alloc_order;
    pool->algo = gen_pool_first_fit;
    pool->data = nullptr;
    pool->name = nullptr;
    return pool;
}

// Hands a range to the pool. The chunk keeps virt, phys and owner for later lookups. Since
// allocation reports failure as 0, virt should not be 0.
int gen_pool_add_owner(gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int nid, void *owner)
{
    unsigned long nbits = size >> pool->min_alloc_order;
    // The bitmap follows the chunk record in the same zeroed allocation, so every unit starts out
    // free.
    size_t nbytes = sizeof(gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);
    auto *chunk = static_cast<gen_pool_chunk *>(vzalloc_node(nbytes, nid));
    if (unlikely(!chunk))
        return -ENOMEM;
    chunk->phys_addr = phys;
    chunk->start_addr = virt;
    chunk->end_addr = virt + size - 1;
    chunk->owner = owner;
    atomic_set(&chunk->avail, int(size));
    // The lock serialises those who add chunks; readers walk the list under RCU alone. The chunk
    // must therefore be filled in before list_add_rcu makes it visible.
    spin_lock(&pool->lock);
    list_add_rcu(&chunk->next_chunk, &pool->chunks);
    spin_unlock(&pool->lock);
    return 0;
}

// The physical address is the chunk's phys plus the offset of addr within it. An address outside
// the pool gives all ones.
phys_addr_t gen_pool_virt_to_phys(gen_pool *pool, unsigned long addr)
{
    rcu_read_guard g;
    for (auto *chunk : list_entries_rcu(&pool->chunks, &gen_pool_chunk::next_chunk))
        if (addr >= chunk->start_addr && addr <= chunk->end_addr)
            return chunk->phys_addr + (addr - chunk->start_addr);
    return phys_addr_t(-1);
}

// Frees the bookkeeping, not the managed memory itself. Everything must have been given back and
// no other user may remain, because chunks are freed without waiting for RCU readers.
void gen_pool_destroy(gen_pool *pool)
{
    int order = pool->min_alloc_order;
    for (auto *chunk : list_entries_safe(&pool->chunks, &gen_pool_chunk::next_chunk)) {
        list_del(&chunk->next_chunk);
        unsigned long end_bit = chunk_size(chunk) >> order;
        // Memory still allocated from the pool.
        BUG_ON(find_next_bit(chunk->bits, end_bit, 0) < end_bit);
        vfree(chunk);
    }
    kfree_const(pool->name);
    kfree(pool);
}

// Takes the first chunk in which algo finds room and the bits can be claimed. Returns 0 for size 0
// or when no chunk fits, with owner set to null in both cases.
unsigned long gen_pool_alloc_algo_owner(gen_pool *pool, size_t size, genpool_algo_t algo, void *data, void **owner)
{
    int order = pool->min_alloc_order;
    if (owner)
        *owner = nullptr;
    if (size == 0)
        return 0;
    // Sizes round up to whole units: with order 8, 300 bytes become (300 + 255) >> 8 = 2 units, or
    // 512 bytes.
    unsigned nbits = unsigned((size + (1ul << order) - 1) >> order);
    unsigned long addr = 0;
    // Held while algo runs, so an algorithm must not sleep.
    rcu_read_guard g;
    for (auto *chunk : list_entries_rcu(&pool->chunks, &gen_pool_chunk::next_chunk)) {
        // A cheap early rejection. Enough free bytes do not mean a long enough run, so the bitmap
        // search still decides.
        if (size > size_t(atomic_read(&chunk->avail)))
            continue;
        unsigned long start_bit = 0;
        unsigned long end_bit = chunk_size(chunk) >> order;
        unsigned long start;
        for (;;) {
            start = algo(chunk->bits, end_bit, start_bit, nbits, data, pool, chunk->start_addr);
            // An algorithm reports that nothing fits by returning end_bit or more.
            if (start >= end_bit)
                break;
            unsigned long remain = bitmap_set_ll(chunk->bits, start, nbits);
            if (!remain)
                break;
            // Lost a race for some of the bits: give back the ones taken and search again.
            remain = bitmap_clear_ll(chunk->bits, start, nbits - remain);
            // These bits were set by this call, so failing to clear them means someone else
            // changed them.
            BUG_ON(remain);
        }
        if (start >= end_bit)
            continue;
        // With order 8, bit 3 lies 768 bytes into the chunk.
        addr = chunk->start_addr + (start << order);
        // Charges the rounded size, which the free must add back. The bits are claimed first, so
        // avail can briefly read too high.
        atomic_sub(int(nbits << order), &chunk->avail);
        if (owner)
            *owner = chunk->owner;
        break;
    }
    return addr;
}

// size must be the one given to the allocation, or one that rounds to the same number of units;
// otherwise the wrong bits are cleared. Owner receives the value stored with the chunk.
void gen_pool_free_owner(gen_pool *pool, unsigned long addr, size_t size, void **owner)
{
    int order = pool->min_alloc_order;
    if (owner)
        *owner = nullptr;
    unsigned long nbits = (size + (1ul << order) - 1) >> order;
    {
        rcu_read_guard g;
        for (auto *chunk : list_entries_rcu(&pool->chunks, &gen_pool_chunk::next_chunk)) {
            if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
                // The range must end inside the chunk and every bit must have been allocated.
                BUG_ON(addr + size - 1 > chunk->end_addr);
                unsigned long start_bit = (addr - chunk->start_addr) >> order;
                unsigned long remain = bitmap_clear_ll(chunk->bits, start_bit, nbits);
                BUG_ON(remain);
                // Raised after the bits are clear, so an allocation that sees the new count can
                // also find the room.
                atomic_add(int(nbits << order), &chunk->avail);
                if (owner)
                    *owner = chunk->owner;
                return;
            }
        }
    }
    BUG(); // no chunk holds the address
}

// dma is written just on success, from the phys given when the chunk was added; pass null if it is
// not needed.
void *gen_pool_dma_alloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data)
{
    if (!pool)
        return nullptr;
    unsigned long vaddr = gen_pool_alloc_algo(pool, size, algo, data);
    if (!vaddr)
        return nullptr;
    if (dma)
        *dma = gen_pool_virt_to_phys(pool, vaddr);
    return reinterpret_cast<void *>(vaddr);
}

void *gen_pool_dma_alloc(gen_pool *pool, size_t size, dma_addr_t *dma)
{
    // Needed although the callee checks too, because pool->algo is read before that call.
    if (!pool)
        return nullptr;
    return gen_pool_dma_alloc_algo(pool, size, dma, pool->algo, pool->data);
}

// Uses aligned first fit for this call whatever algorithm the pool has. align is in bytes and must
// be a power of two.
void *gen_pool_dma_alloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
    genpool_data_align data = {.align = align};
    return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

// Clears the requested size, not the rest of the last unit, and writes through the virtual
// address, which must be mapped for that.
void *gen_pool_dma_zalloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo, void *data)
{
    void *vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);
    if (vaddr)
        memset(vaddr, 0, size);
    return vaddr;
}

void *gen_pool_dma_zalloc(gen_pool *pool, size_t size, dma_addr_t *dma)
{
    if (!pool)
        return nullptr;
    return gen_pool_dma_zalloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_zalloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
    genpool_data_align data = {.align = align};
    return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

// func runs inside an RCU read section and must not sleep.
void gen_pool_for_each_chunk(gen_pool *pool, void (*func)(gen_pool *pool, gen_pool_chunk *chunk, void *data),
                             void *data)
{
    rcu_read_guard g;
    for (auto *chunk : list_entries_rcu(&pool->chunks, &gen_pool_chunk::next_chunk))
        func(pool, chunk, data);
}

// The whole range must lie in one chunk; a range running from one chunk into an adjacent one gives
// false.
bool gen_pool_has_addr(gen_pool *pool, unsigned long start, size_t size)
{
    unsigned long end = start + size - 1;
    rcu_read_guard g;
    for (auto *chunk : list_entries_rcu(&pool->chunks, &gen_pool_chunk::next_chunk))
        if (start >= chunk->start_addr && start <= chunk->end_addr)
            return end <= chunk->end_addr;
    return false;
}

// Adds up free bytes over the chunks without stopping allocations, so the sum may be out of date
// at once and says nothing about contiguous room.
size_t gen_pool_avail(gen_pool *pool)
{
    size_t avail = 0;
    rcu_read_guard g;
    for (auto *chunk : list_entries_rcu(&pool->chunks, &gen_pool_chunk::next_chunk))
        avail += size_t(atomic_read(&chunk->avail));
    return avail;
}

size_t gen_pool_size(gen_pool *pool)
{
    size_t size = 0;
    rcu_read_guard g;
    for (auto *chunk : list_entries_rcu(&pool->chunks, &gen_pool_chunk::next_chunk))
        size += chunk_size(chunk);
    return size;
}

// A null algo restores first fit. The data pointer is kept, so what it points to must outlive its
// use by later allocations.
void gen_pool_set_algo(gen_pool *pool, genpool_algo_t algo, void *data)
{
    rcu_read_guard g;
    pool->algo = algo ? algo : gen_pool_first_fit;
    pool->data = data;
}

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned nr, void *,
                                 gen_pool *, unsigned long)
{
    return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

// Aligns the address rather than the bit index. With align 4096, order 8 and a chunk at 0x1300,
// the mask is 15 and the offset 3, so index 13 qualifies: 0x1300 + 0xd00 = 0x2000.
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start, unsigned nr,
                                       void *data, gen_pool *pool, unsigned long start_addr)
{
    auto *alignment = static_cast<genpool_data_align *>(data);
    int order = pool ? pool->min_alloc_order : 0;
    // An alignment smaller than a unit rounds up to one unit and gives mask 0, so any index will
    // do.
    unsigned long align_mask = ((unsigned long)(alignment->align + (1 << order) - 1) >> order) - 1;
    unsigned long align_off = (start_addr & (unsigned long)(alignment->align - 1)) >> order;
    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

// Grants just the exact byte offset from the start of a chunk, which must be a multiple of the
// unit.
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned nr,
                                   void *data, gen_pool *pool, unsigned long)
{
    auto *fixed = static_cast<genpool_data_fixed *>(data);
    int order = pool ? pool->min_alloc_order : 0;
    unsigned long offset_bit = fixed->offset >> order;
    if (WARN_ON(fixed->offset & ((1ul << order) - 1)))
        return size;
    // The search moves on when the wanted place is taken, so a result other than offset_bit counts
    // as failure. This relies on start being 0, as the allocator passes it.
    unsigned long start_bit = bitmap_find_next_zero_area(map, size, start + offset_bit, nr, 0);
    if (start_bit != offset_bit)
        start_bit = size;
    return start_bit;
}

// Aligns to the request rounded up to a power of two: 5 units start at a multiple of 8. The
// alignment is relative to the chunk's start, not the address.
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned nr, void *, gen_pool *, unsigned long)
{
    unsigned long align_mask = roundup_pow_of_two(nr) - 1;
    return bitmap_find_next_zero_area(map, size, start, nr, align_mask);
}

// Picks the smallest hole that fits, the lowest one on a tie. With holes of 6 units at bit 0 and 3
// at bit 10, a request for 3 gets bit 10.
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned nr, void *,
                                gen_pool *, unsigned long)
{
    unsigned long start_bit = size;
    // Longer than any hole, so the first candidate is accepted even if it spans the whole map.
    unsigned long len = size + 1;
    unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);
    while (index < size) {
        unsigned long next_bit = find_next_bit(map, size, index + nr);
        if (next_bit - index < len) {
            len = next_bit - index;
            start_bit = index;
            // An exact fit cannot be bettered, so the search stops.
            if (len == nr)
                return start_bit;
        }
        // next_bit is either a set bit or size, so the search resumes one past it; beyond size it
        // finds nothing and the loop ends.
        index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
    }
    return start_bit;
}

namespace {

// The managed record holds only the pool pointer.
void devm_gen_pool_release(device *, void *res) { gen_pool_destroy(*static_cast<gen_pool **>(res)); }

// A NULL name matches only a pool without a name.
int devm_gen_pool_match(device *, void *res, void *data)
{
    auto *pool = *static_cast<gen_pool **>(res);
    auto *name = static_cast<const char *>(data);
    if (!name || !pool->name)
        return !name && !pool->name;
    // strcmp gives 0 for equal names, while devres expects non-zero for a match.
    return !strcmp(pool->name, name);
}

// The device made for np (the device core links a node to the first device added for it), with
// a reference the caller drops; NULL when there is none.
device *of_node_device(device_node *np)
{
    return np && np->fwnode.dev ? get_device(np->fwnode.dev) : nullptr;
}

} // namespace

// Finds pools made by devm_gen_pool_create, since the release function is part of the lookup. The
// device keeps ownership, so the caller must not destroy the result; null means no match.
gen_pool *gen_pool_get(device *dev, const char *name)
{
    auto *p = static_cast<gen_pool **>(devres_find(dev, devm_gen_pool_release, devm_gen_pool_match,
                                                   const_cast<char *>(name)));
    return p ? *p : nullptr;
}

// Ties a pool to the device, which destroys it on release; its memory must be returned by then.
// Names must be unique per device, and just one pool may be unnamed. Failures are error pointers,
// not null.
gen_pool *devm_gen_pool_create(device *dev, int min_alloc_order, int nid, const char *name)
{
    if (gen_pool_get(dev, name))
        return ERR_PTR<gen_pool>(-EINVAL);
    const char *pool_name = nullptr;
    if (name) {
        pool_name = kstrdup_const(name, GFP_KERNEL);
        if (!pool_name)
            return ERR_PTR<gen_pool>(-ENOMEM);
    }
    // The record is allocated before the pool so that nothing can fail once the pool exists.
    auto *ptr = static_cast<gen_pool **>(devres_alloc(devm_gen_pool_release, sizeof(gen_pool *), GFP_KERNEL));
    if (!ptr) {
        kfree_const(pool_name);
        return ERR_PTR<gen_pool>(-ENOMEM);
    }
    gen_pool *pool = gen_pool_create(min_alloc_order, nid);
    if (!pool) {
        devres_free(ptr);
        kfree_const(pool_name);
        return ERR_PTR<gen_pool>(-ENOMEM);
    }
    // The pool now owns the name, and gen_pool_destroy frees it.
    pool->name = pool_name;
    *ptr = pool;
    devres_add(dev, ptr);
    return pool;
}

// Follows the phandle to a node and finds its pool: the unnamed one if the node has a device,
// otherwise a named one on the parent's device. Null covers every failure.
gen_pool *of_gen_pool_get(device_node *np, const char *propname, int index)
{
    device_node *np_pool = of_parse_phandle(np, propname, index);
    if (!np_pool)
        return nullptr;
    gen_pool *pool = nullptr;
    if (device *dev = of_node_device(np_pool)) {
        pool = gen_pool_get(dev, nullptr);
        put_device(dev);
    } else {
        // A pool carved by the parent's device from a region it describes by a child node.
        device_node *parent = of_get_parent(np_pool);
        device *pdev = of_node_device(parent);
        // The device reference is separate, so the parent node can be dropped at once.
        of_node_put(parent);
        if (pdev) {
            const char *name;
            // Non-zero means there is no usable label, and the node's full name serves instead.
            if (of_property_read_string(np_pool, "label", &name))
                name = np_pool->full_name;
            pool = gen_pool_get(pdev, name);
            put_device(pdev);
        }
    }
    // Dropped last, because name may point into this node's data during the lookup.
    of_node_put(np_pool);
    return pool;
}

} // namespace vorel
