// The ID allocators (include/vorel/idr.h): the idr over the radix tree and the ida over an
// allocating xarray of bitmaps.
#include <vorel/bitmap.h>
#include <vorel/err.h>
#include <vorel/idr.h>
#include <vorel/kernel.h>
#include <vorel/slab.h>

namespace vorel {

// ---- idr -------------------------------------------------------------------------------------

int idr_alloc_u32(idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
    // A root without the idr flag is warned about once and given the marker, so the allocation
    // goes ahead instead of failing.
    if (WARN_ON_ONCE(!(idr->tree.flags & ROOT_IS_IDR)))
        idr->tree.flags |= IDR_RT_MARKER;
    unsigned int base = idr->base;
    if (base > max)
        return -ENOSPC;
    // The tree is keyed by ID minus base: with base 1, ID 1 sits at index 0. A start below base
    // begins at index 0 too, since a plain subtraction would wrap.
    unsigned long id = *nextid < base ? 0 : *nextid - base;
    // Quick attempt at the wanted ID itself. If it is out of range or cannot be taken there, the
    // search below looks for the next free one.
    if (id <= max - base && idr_take_free_leaf_slot(&idr->tree, id, ptr)) {
        *nextid = u32(id + base);
        return 0;
    }
    radix_tree_iter iter;
    radix_tree_iter_init(&iter, id);
    void **slot = idr_get_free(&idr->tree, &iter, gfp, max - base);
    if (IS_ERR(slot))
        return int(PTR_ERR(slot));
    *nextid = u32(iter.index + base);
    // Replaced while still free, so the slot counts as newly allocated.
    radix_tree_iter_replace(&idr->tree, &iter, slot, ptr);
    // Until this tag goes, the index still counts as free although the pointer is in place.
    radix_tree_iter_tag_clear(&idr->tree, &iter, IDR_FREE);
    return 0;
}

// Allocates in [start, end): start 5 and end 10 allow 5 to 9. An end of zero or less means no
// upper bound but IDR_INT_MAX. The start is checked first because a negative one would turn into a
// huge unsigned ID.
int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
    if (WARN_ON_ONCE(start < 0))
        return -EINVAL;
    u32 id = u32(start);
    int ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? unsigned(end - 1) : IDR_INT_MAX, gfp);
    if (ret)
        return ret;
    return int(id);
}

// Searches from the cursor next_id upwards and, when that part is full, once more from start. The
// cursor moves only after a success, so a failed call leaves the sequence as it was.
int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
    if (WARN_ON_ONCE(start < 0))
        return -EINVAL;
    unsigned long last = end > 0 ? unsigned(end - 1) : IDR_INT_MAX;
    // A cursor past the int range turns negative in the cast, so max picks start and the sequence
    // wraps.
    int from = max(start, int(idr->next_id));
    // The cursor's own id free in a leaf that exists: taken as idr_alloc_u32 would take it.
    unsigned int base = idr->base;
    if ((idr->tree.flags & ROOT_IS_IDR) && base <= last) {
        unsigned long index = u32(from) < base ? 0 : u32(from) - base;
        if (index <= last - base && idr_take_free_leaf_slot(&idr->tree, index, ptr)) {
            idr->next_id = u32(index + base) + 1;
            return int(index + base);
        }
    }
    u32 id = u32(from);
    int err = idr_alloc_u32(idr, ptr, &id, last, gfp);
    // With from equal to start the whole range has been searched already, so a second pass could
    // find nothing new. Errors other than a full range are passed on at once.
    if (err == -ENOSPC && from > start) {
        id = u32(start);
        err = idr_alloc_u32(idr, ptr, &id, last, gfp);
    }
    if (err)
        return err;
    idr->next_id = id + 1;
    return int(id);
}

// An ID below base wraps to a very large index in the subtraction, so it does not alias a low one.
void *idr_remove(idr *idr, unsigned long id) { return radix_tree_delete_item(&idr->tree, id - idr->base, nullptr); }

void *idr_replace(idr *idr, void *ptr, unsigned long id)
{
    id -= idr->base;
    radix_tree_node *node;
    void **slot = nullptr;
    void *entry = __radix_tree_lookup(&idr->tree, id, &node, &slot);
    // The tag decides whether the ID is allocated, not the entry: a null pointer may be stored
    // under an allocated ID, while a slot can exist for a free one.
    if (!slot || radix_tree_tag_get(&idr->tree, id, IDR_FREE))
        return ERR_PTR(-ENOENT);
    __radix_tree_replace(&idr->tree, node, slot, ptr);
    return entry;
}

// Calls fn in ascending ID order until it returns nonzero, and hands that value back. Zero
// therefore means the walk ended without fn stopping it.
int idr_for_each(const idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
    radix_tree_iter iter;
    void **slot;
    unsigned long base = idr->base;
    radix_tree_for_each_slot(slot, &idr->tree, &iter, 0) {
        unsigned long id = iter.index + base;
        if (WARN_ON_ONCE(id > IDR_INT_MAX))
            break;
        int ret = fn(int(id), rcu_dereference(*slot), data);
        if (ret)
            return ret;
    }
    return 0;
}

// Finds the first entry that is not null at or above *nextid and stores its ID there. To go on, a
// caller must add one first, or it gets the same entry again.
void *idr_get_next_ul(idr *idr, unsigned long *nextid)
{
    radix_tree_iter iter;
    void **slot;
    void *entry = nullptr;
    unsigned long base = idr->base;
    unsigned long id = *nextid < base ? 0 : *nextid - base;
    radix_tree_for_each_slot(slot, &idr->tree, &iter, id) {
        entry = rcu_dereference(*slot);
        if (!entry)
            continue;
        // A retry entry is a marker and not a stored pointer, so the iterator is reset to look the
        // index up again.
        if (!xa_is_retry(entry))
            break;
        slot = radix_tree_iter_retry(&iter);
    }
    // The slot is tested and not entry, because entry may still hold a value from an earlier
    // round. On this path *nextid stays unchanged.
    if (!slot)
        return nullptr;
    *nextid = iter.index + base;
    return entry;
}

void *idr_get_next(idr *idr, int *nextid)
{
    unsigned long id = unsigned(*nextid);
    void *entry = idr_get_next_ul(idr, &id);
    if (WARN_ON_ONCE(id > IDR_INT_MAX))
        return nullptr;
    *nextid = int(id);
    return entry;
}

// ---- ida -------------------------------------------------------------------------------------

static u64 ida_id(const xarray_cursor *xas, unsigned long bit) { return u64(xas->index) * IDA_BITMAP_BITS + bit; }

// The spare bitmap, or a fresh zeroed one got without sleeping.
static ida_bitmap *ida_take_bitmap(ida_bitmap **spare)
{
    // The caller takes over the bitmap, and clearing *spare keeps it from being stored in the tree
    // and freed as a spare as well.
    ida_bitmap *bitmap = *spare;
    if (bitmap) {
        *spare = nullptr;
        return bitmap;
    }
    return static_cast<ida_bitmap *>(kzalloc(sizeof(ida_bitmap), GFP_NOWAIT));
}

enum class ida_step { done, no_space, need_bitmap };

// One allocation attempt under the lock.  On done the ID is the cursor's block and *bitp
// (unless the cursor holds an error); a bitmap that could not be stored is zeroed again and
// kept as the spare.
static ida_step ida_alloc_locked(xarray_cursor *xas, unsigned min, unsigned max, unsigned *bitp,
                                 ida_bitmap **spare)
{
    // The starting bit holds only for the block of min; a later block is searched from its first
    // bit. If blocks held 1024 IDs, min 2050 would mean block 2, bit 2.
    unsigned long bit = min % IDA_BITMAP_BITS;
    for (;;) {
        void *entry = xas_find_marked(xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
        if (xas->index > min / IDA_BITMAP_BITS)
            bit = 0;
        // An empty block and a search that found none both give a null entry, so the cursor's
        // index decides. The 64-bit product keeps a far index from wrapping below max.
        if (ida_id(xas, bit) > max)
            return ida_step::no_space;

        // Low bits of a sparse block are kept in the entry itself, without a bitmap. When they are
        // all taken, found equals BITS_PER_XA_VALUE, which is also the next candidate ID, so the
        // test against max holds for it too.
        if (xa_is_value(entry)) {
            unsigned long tmp = xa_to_value(entry);
            if (bit < BITS_PER_XA_VALUE) {
                unsigned long found = find_next_zero_bit(&tmp, BITS_PER_XA_VALUE, bit);
                if (ida_id(xas, found) > max)
                    return ida_step::no_space;
                if (found < BITS_PER_XA_VALUE) {
                    xas_store(xas, xa_mk_value(tmp | (1ul << found)));
                    *bitp = unsigned(found);
                    return ida_step::done;
                }
            }
            // The block outgrows its value entry: the same bits in a bitmap.
            ida_bitmap *bitmap = ida_take_bitmap(spare);
            if (!bitmap)
                return ida_step::need_bitmap;
            bitmap->bitmap[0] = tmp;
            xas_store(xas, bitmap);
            if (xas_error(xas)) {
                bitmap->bitmap[0] = 0;
                *spare = bitmap;
                // The error stays in the cursor: the caller's xas_nomem sees it, gets memory and
                // repeats the attempt.
                return ida_step::done;
            }
            entry = bitmap;
        }

        if (entry) {
            auto *bitmap = static_cast<ida_bitmap *>(entry);
            unsigned long found = find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, bit);
            if (ida_id(xas, found) > max)
                return ida_step::no_space;
            // The block's only free IDs lie below the starting bit.
            if (found == IDA_BITMAP_BITS)
                continue; // the next block with a free ID
            __set_bit(unsigned(found), bitmap->bitmap);
            // A full block loses its free mark, so later searches pass over it; ida_free sets the
            // mark again.
            if (bitmap_full(bitmap->bitmap, IDA_BITMAP_BITS))
                xas_clear_mark(xas, XA_FREE_MARK);
            *bitp = unsigned(found);
            return ida_step::done;
        }

        // An empty block.
        if (bit < BITS_PER_XA_VALUE) {
            xas_store(xas, xa_mk_value(1ul << bit));
        } else {
            ida_bitmap *bitmap = ida_take_bitmap(spare);
            if (!bitmap)
                return ida_step::need_bitmap;
            __set_bit(unsigned(bit), bitmap->bitmap);
            xas_store(xas, bitmap);
            if (xas_error(xas)) {
                __clear_bit(unsigned(bit), bitmap->bitmap);
                *spare = bitmap;
            }
        }
        *bitp = unsigned(bit);
        return ida_step::done;
    }
}

// Repeats the locked attempt until it needs no more memory. A pass that ended for lack of memory
// has allocated no ID, so starting again from min loses nothing.
int ida_alloc_range(ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
    if (min > IDR_INT_MAX)
        return -ENOSPC;
    if (max > IDR_INT_MAX)
        max = IDR_INT_MAX;
    XA_STATE(xas, &ida->xa, 0);
    ida_bitmap *spare = nullptr;
    for (;;) {
        unsigned bit = 0;
        unsigned long flags;
        // The lock was dropped between passes and the tree may have changed, so the cursor starts
        // afresh each time.
        xas_set(&xas, min / IDA_BITMAP_BITS);
        xas_lock_irqsave(&xas, flags);
        ida_step step = ida_alloc_locked(&xas, min, max, &bit, &spare);
        xas_unlock_irqrestore(&xas, flags);
        if (step == ida_step::need_bitmap) {
            // Sleep for a bitmap with the caller's flags, outside the lock, and start again.
            spare = static_cast<ida_bitmap *>(kzalloc(sizeof(ida_bitmap), gfp));
            if (spare)
                continue;
            xas_destroy(&xas);
            return -ENOMEM;
        }
        if (step == ida_step::no_space) {
            xas_destroy(&xas);
            kfree(spare);
            return -ENOSPC;
        }
        if (xas_nomem(&xas, gfp))
            continue;
        // The spare can be left over when another caller changed the block while the lock was
        // down.
        kfree(spare);
        if (xas_error(&xas))
            return xas_error(&xas);
        return int(ida_id(&xas, bit));
    }
}

// Clears the ID's bit and drops the block's entry when it was the last one. A bitmap is not turned
// back into a value entry while any bit remains.
void ida_free(ida *ida, unsigned int id)
{
    if (id > IDR_INT_MAX)
        return;
    XA_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
    unsigned bit = id % IDA_BITMAP_BITS;
    unsigned long flags;
    ida_bitmap *freed = nullptr;
    bool allocated = true;

    xas_lock_irqsave(&xas, flags);
    void *entry = xas_load(&xas);
    if (xa_is_value(entry)) {
        unsigned long v = xa_to_value(entry);
        if (bit >= BITS_PER_XA_VALUE || !(v & (1ul << bit))) {
            allocated = false;
        } else {
            v &= ~(1ul << bit);
            xas_store(&xas, v ? xa_mk_value(v) : nullptr);
        }
    } else if (!entry || !test_bit(bit, static_cast<ida_bitmap *>(entry)->bitmap)) {
        allocated = false;
    } else {
        auto *bitmap = static_cast<ida_bitmap *>(entry);
        __clear_bit(bit, bitmap->bitmap);
        // The block may have been full and unmarked; it has a free ID now.
        xas_set_mark(&xas, XA_FREE_MARK);
        if (bitmap_empty(bitmap->bitmap, IDA_BITMAP_BITS)) {
            xas_store(&xas, nullptr);
            freed = bitmap;
        }
    }
    xas_unlock_irqrestore(&xas, flags);
    // The bitmap is already out of the tree, so it can be freed after the lock is released.
    kfree(freed);
    WARN(!allocated, "ida_free called for id=%d which is not allocated.\n", id);
}

// The lowest allocated ID in [min, max]: blocks are searched in order until one has a set bit
// in range.
int ida_find_first_range(ida *ida, unsigned int min, unsigned int max)
{
    if (min > IDR_INT_MAX)
        return -EINVAL;
    if (max > IDR_INT_MAX)
        max = IDR_INT_MAX;
    unsigned long index = min / IDA_BITMAP_BITS;
    unsigned long offset = min % IDA_BITMAP_BITS;
    unsigned long flags;
    int ret = -ENOENT;

    // The lock is held over the whole search, since ida_free may otherwise free a bitmap while its
    // bits are read.
    xa_lock_irqsave(&ida->xa, flags);
    for (void *entry = xa_find(&ida->xa, &index, max / IDA_BITMAP_BITS, XA_PRESENT); entry;
         entry = xa_find_after(&ida->xa, &index, max / IDA_BITMAP_BITS, XA_PRESENT)) {
        if (index > min / IDA_BITMAP_BITS)
            offset = 0;
        if (u64(index) * IDA_BITMAP_BITS + offset > max)
            break;
        unsigned long tmp;
        const unsigned long *addr;
        unsigned long size;
        if (xa_is_value(entry)) {
            tmp = xa_to_value(entry);
            addr = &tmp;
            size = BITS_PER_XA_VALUE;
        } else {
            addr = static_cast<ida_bitmap *>(entry)->bitmap;
            size = IDA_BITMAP_BITS;
        }
        unsigned long bit = find_next_bit(addr, size, offset);
        // This block has no set bit from offset on, so the search moves to the next.
        if (bit == size)
            continue;
        if (u64(index) * IDA_BITMAP_BITS + bit <= max)
            ret = int(index * IDA_BITMAP_BITS + bit);
        break;
    }
    xa_unlock_irqrestore(&ida->xa, flags);
    return ret;
}

// Empties the tree and frees its bitmaps; value entries own no memory. The IDs need not have been
// freed before.
void ida_destroy(ida *ida)
{
    XA_STATE(xas, &ida->xa, 0);
    unsigned long flags;
    xas_lock_irqsave(&xas, flags);
    for (void *entry = xas_find(&xas, ~0ul); entry; entry = xas_find(&xas, ~0ul)) {
        unsigned long index = xas.index;
        xas_store(&xas, nullptr);
        if (!xa_is_value(entry))
            kfree(entry);
        // A store of NULL may move the cursor (nodes go, the tree shrinks): go on after index.
        xas_set(&xas, index + 1);
    }
    xas_unlock_irqrestore(&xas, flags);
}

} // namespace vorel
