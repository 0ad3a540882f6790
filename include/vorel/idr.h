// Integer ID allocators.
//
// The idr maps IDs to pointers on a radix tree whose tag 0 marks free indices; the tree stores
// ID - base.  Writers serialise with their own lock and usually preload (idr_preload) before
// taking it; idr_find, idr_get_next, idr_get_next_ul and idr_for_each may run under RCU.
//
// The ida only hands out IDs: an allocating xarray (interrupt lock type) whose entry n covers
// IDs n * 1024 .. n * 1024 + 1023, as a value entry while only its first 31 IDs are in use and
// as a 1024-bit bitmap after that; mark 0 says that a block has a free ID.  It takes its lock
// itself with interrupts disabled, so any context may use it.
#pragma once

#include <vorel/radix-tree.h>

namespace vorel {

struct idr {
    radix_tree_root tree;
    unsigned int base;
    unsigned int next_id;
};

#define IDR_INIT_BASE(name, base_) {.tree = RADIX_TREE_INIT(name, ::vorel::IDR_RT_MARKER), .base = (base_), .next_id = 0}
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) ::vorel::idr name = IDR_INIT(name)

__always_inline void idr_init_base(idr *idr, unsigned int base)
{
    INIT_RADIX_TREE(&idr->tree, IDR_RT_MARKER);
    idr->base = base;
    idr->next_id = 0;
}
__always_inline void idr_init(idr *idr) { idr_init_base(idr, 0); }
__always_inline bool idr_is_empty(const idr *idr) { return radix_tree_empty(&idr->tree); }

// The largest ID the int interfaces hand out.
constexpr unsigned long IDR_INT_MAX = 0x7fffffff;

int idr_alloc_u32(idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp);
int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_t gfp);
int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_remove(idr *idr, unsigned long id);
// In line: the lookup's callers (IPC identifiers, the pid table) are fast paths.
inline void *idr_find(const idr *idr, unsigned long id) { return radix_tree_lookup(&idr->tree, id - idr->base); }
void *idr_replace(idr *idr, void *ptr, unsigned long id);
int idr_for_each(const idr *idr, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next_ul(idr *idr, unsigned long *nextid);
void *idr_get_next(idr *idr, int *nextid);
void idr_destroy(idr *idr);

// Preloads the reserve and leaves preemption disabled even when the preload failed (the
// allocation under the caller's lock then reports the failure); idr_preload_end ends it.
void idr_preload(gfp_t gfp);
__always_inline void idr_preload_end() { preempt_enable(); }

constexpr unsigned IDA_BITMAP_LONGS = 32;
constexpr unsigned IDA_BITMAP_BITS = IDA_BITMAP_LONGS * BITS_PER_LONG;
constexpr unsigned BITS_PER_XA_VALUE = 31;
static_assert(IDA_BITMAP_BITS == 1024);

struct ida_bitmap {
    unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_bitmap) == 128);

struct ida {
    xarray xa;
};

constexpr gfp_t IDA_INIT_FLAGS = XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC;
static_assert(IDA_INIT_FLAGS == 0x2000005);
#define IDA_INIT(name) {.xa = XARRAY_INIT(name, ::vorel::IDA_INIT_FLAGS)}
#define DEFINE_IDA(name) ::vorel::ida name = IDA_INIT(name)

__always_inline void ida_init(ida *ida) { xa_init_flags(&ida->xa, IDA_INIT_FLAGS); }
__always_inline bool ida_is_empty(const ida *ida) { return xa_empty(&ida->xa); }

int ida_alloc_range(ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
__always_inline int ida_alloc(ida *ida, gfp_t gfp) { return ida_alloc_range(ida, 0, ~0u, gfp); }
void ida_free(ida *ida, unsigned int id);
int ida_find_first_range(ida *ida, unsigned int min, unsigned int max);
void ida_destroy(ida *ida);

} // namespace vorel
