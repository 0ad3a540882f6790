// Page-flag bits, page types and the compound-page (folio) layout.
#pragma once

#include <vorel/bitops.h>
#include <vorel/mm_types.h>

namespace vorel {

enum pageflags : unsigned {
    PG_locked, PG_writeback, PG_referenced, PG_uptodate, PG_dirty, PG_lru, PG_head, PG_waiters,
    PG_active, PG_workingset, PG_owner_priv_1, PG_owner_2, PG_arch_1, PG_reserved, PG_private,
    PG_private_2, PG_reclaim, PG_swapbacked, PG_unevictable, PG_dropbehind, PG_mlocked,
    __NR_PAGEFLAGS,
};
static_assert(__NR_PAGEFLAGS == 21);
constexpr unsigned long PAGEFLAGS_MASK = (1ul << __NR_PAGEFLAGS) - 1;
constexpr unsigned ZONES_PGSHIFT = 31;

// Flags a page may not carry when it is freed, and when it is handed out.
constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE = 0x14e123;
constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = PAGEFLAGS_MASK;

#define VOREL_PAGEFLAG(Name, bit)                                                                  \
    inline bool Page##Name(const page *p) { return p->flags & (1ul << (bit)); }                    \
    inline void __SetPage##Name(page *p) { p->flags |= 1ul << (bit); }                             \
    inline void __ClearPage##Name(page *p) { p->flags &= ~(1ul << (bit)); }
VOREL_PAGEFLAG(Locked, PG_locked)
VOREL_PAGEFLAG(Head, PG_head)
VOREL_PAGEFLAG(Lru, PG_lru)
VOREL_PAGEFLAG(Mlocked, PG_mlocked)
VOREL_PAGEFLAG(Dirty, PG_dirty)
VOREL_PAGEFLAG(Private, PG_private)
#undef VOREL_PAGEFLAG
inline bool PageReserved(const page *p) { return p->flags & (1ul << PG_reserved); }
inline void __SetPageReserved(page *p) { p->flags |= 1ul << PG_reserved; }
inline void __ClearPageReserved(page *p) { p->flags &= ~(1ul << PG_reserved); }
// Out of line for the boot-memory hand-over.
void SetPageReserved(page *p);
void ClearPageReserved(page *p);

// Page types, in the top byte of the mapcount word.
enum pagetype : unsigned {
    PGTY_buddy = 0xf0, PGTY_offline = 0xf1, PGTY_table = 0xf2, PGTY_guard = 0xf3,
    PGTY_hugetlb = 0xf4, PGTY_slab = 0xf5, PGTY_zsmalloc = 0xf6, PGTY_unaccepted = 0xf7,
    PGTY_large_kmalloc = 0xf8,
};
constexpr int PAGE_MAPCOUNT_RESERVE = -0x1000000;

inline unsigned page_raw_type(const page *p) { return u32(atomic_read(&p->_mapcount)); }
inline bool page_has_type(const page *p) { return atomic_read(&p->_mapcount) < PAGE_MAPCOUNT_RESERVE; }
inline bool page_type_is(const page *p, unsigned t) { return (page_raw_type(p) >> 24) == t; }
inline void page_type_set(page *p, unsigned t) { atomic_set(&p->_mapcount, int(t << 24)); }
inline void page_type_clear(page *p) { atomic_set(&p->_mapcount, -1); }
inline bool PageBuddy(const page *p) { return page_type_is(p, PGTY_buddy); }
inline void __SetPageBuddy(page *p) { page_type_set(p, PGTY_buddy); }
inline void __ClearPageBuddy(page *p) { page_type_clear(p); }
inline bool PageOffline(const page *p) { return page_type_is(p, PGTY_offline); }

// Compound pages.
inline bool PageTail(const page *p) { return page_word(p, 1) & 1; }
inline page *compound_head(page *p)
{
    unsigned long head = page_word(p, 1);
    return (head & 1) ? reinterpret_cast<page *>(head - 1) : p;
}
inline bool PageCompound(const page *p) { return PageHead(p) || PageTail(p); }
inline unsigned compound_order(const page *p) { return PageHead(p) ? unsigned(p[1].flags & 0xff) : 0; }
inline folio *page_folio(page *p) { return reinterpret_cast<folio *>(compound_head(p)); }
inline page *folio_page(folio *f, unsigned long n) { return &f->p + n; }
inline unsigned folio_order(const folio *f) { return compound_order(&f->p); }
inline unsigned long folio_nr_pages(const folio *f) { return 1ul << folio_order(f); }
inline bool folio_test_large(const folio *f) { return PageHead(&f->p); }

// Tail fields of a large folio (words counted from 0): first tail word 2 is the large
// mapcount, word 3 the mapped pages; second tail words 2-3 the deferred list, word 4 the entire
// mapcount, word 5 the pins.
inline list_head *folio_deferred_list(folio *f) { return reinterpret_cast<list_head *>(&page_word(&f->p + 2, 2)); }

// Folio flags, on the head page's flags word: the test, the atomic set and clear, the plain
// (non-atomic) __set and __clear for a folio nobody else can see, and the atomic test-and-set
// and test-and-clear that return the old state.
#define VOREL_FOLIO_FLAG(name, bit)                                                                \
    inline bool folio_test_##name(const folio *f) { return test_bit(bit, &f->p.flags); }           \
    inline void folio_set_##name(folio *f) { set_bit(bit, &f->p.flags); }                          \
    inline void folio_clear_##name(folio *f) { clear_bit(bit, &f->p.flags); }                      \
    inline void __folio_set_##name(folio *f) { __set_bit(bit, &f->p.flags); }                      \
    inline void __folio_clear_##name(folio *f) { __clear_bit(bit, &f->p.flags); }                  \
    inline bool folio_test_set_##name(folio *f) { return test_and_set_bit(bit, &f->p.flags); }     \
    inline bool folio_test_clear_##name(folio *f) { return test_and_clear_bit(bit, &f->p.flags); }
VOREL_FOLIO_FLAG(locked, PG_locked)
VOREL_FOLIO_FLAG(writeback, PG_writeback)
VOREL_FOLIO_FLAG(referenced, PG_referenced)
VOREL_FOLIO_FLAG(uptodate, PG_uptodate)
VOREL_FOLIO_FLAG(dirty, PG_dirty)
VOREL_FOLIO_FLAG(lru, PG_lru)
VOREL_FOLIO_FLAG(waiters, PG_waiters)
VOREL_FOLIO_FLAG(active, PG_active)
VOREL_FOLIO_FLAG(workingset, PG_workingset)
VOREL_FOLIO_FLAG(owner_priv_1, PG_owner_priv_1)
VOREL_FOLIO_FLAG(private, PG_private)
VOREL_FOLIO_FLAG(private_2, PG_private_2)
VOREL_FOLIO_FLAG(reclaim, PG_reclaim)
VOREL_FOLIO_FLAG(swapbacked, PG_swapbacked)
VOREL_FOLIO_FLAG(unevictable, PG_unevictable)
VOREL_FOLIO_FLAG(dropbehind, PG_dropbehind)
VOREL_FOLIO_FLAG(mlocked, PG_mlocked)
#undef VOREL_FOLIO_FLAG

// Flips the bits of mask in one atomic step; whether the old word had waiters.
inline bool folio_xor_flags_has_waiters(folio *f, unsigned long mask)
{
    return arch_fetch_xor_u32(reinterpret_cast<volatile u32 *>(&f->p.flags), u32(mask)) & (1ul << PG_waiters);
}

// A swap-backed folio with owner_priv_1 is in the swap cache.
inline bool folio_test_swapcache(const folio *f)
{
    return folio_test_swapbacked(f) && folio_test_owner_priv_1(f);
}

// Reference counts.
inline int page_ref_count(const page *p) { return atomic_read(&p->_refcount); }
inline void set_page_count(page *p, int v) { atomic_set(&p->_refcount, v); }
inline void init_page_count(page *p) { set_page_count(p, 1); }
inline void get_page(page *p) { atomic_inc(&compound_head(p)->_refcount); }
inline bool put_page_testzero(page *p) { return atomic_dec_and_test(&p->_refcount); }
inline int page_mapcount_raw(const page *p) { return atomic_read(&p->_mapcount); }
inline int folio_ref_count(const folio *f) { return page_ref_count(&f->p); }
inline void folio_get(folio *f) { atomic_inc(&f->p._refcount); }
inline void folio_ref_add(folio *f, int nr) { atomic_add(nr, &f->p._refcount); }
inline bool folio_ref_sub_and_test(folio *f, int nr) { return atomic_sub_and_test(nr, &f->p._refcount); }
// A reference unless the count is already 0 (the folio is being freed).
inline bool folio_try_get(folio *f) { return atomic_inc_not_zero(&f->p._refcount); }
// Freezing: the count goes from exactly count to 0, after which no reference can be taken;
// unfreezing sets it again.
inline bool folio_ref_freeze(folio *f, int count) { return atomic_cmpxchg(&f->p._refcount, count, 0) == count; }
inline void folio_ref_unfreeze(folio *f, int count) { atomic_set(&f->p._refcount, count); }

// The low bits of a page's mapping word: an anonymous page's word has PAGE_MAPPING_ANON set.
constexpr unsigned long PAGE_MAPPING_ANON = 0x1;
constexpr unsigned long PAGE_MAPPING_FLAGS = 0x3;

inline bool PageAnon(const page *p)
{
    return uintptr_t(compound_head(const_cast<page *>(p))->mapping) & PAGE_MAPPING_ANON;
}

void prep_compound_page(page *p, unsigned order);

} // namespace vorel
