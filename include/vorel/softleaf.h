// Non-present page-table entries ("software leaf entries"): an entry that is neither present
// nor empty holds a swap-entry word, type in bits 26..30 and offset in bits 0..23, packed as
// offset << 8 | type << 3, with 0x004 marking an exclusive anonymous page.  Types 0..27 are
// swap areas, 28..30 migration entries (read, read of an exclusive anonymous page, write), 31
// a marker whose offset holds marker bits.  A migration entry's offset is the migrating page's
// frame number, with the replaced entry's young and dirty bits in offset bits 20 and 21.
#pragma once

#include <asm/pgtable.h>
#include <vorel/types.h>

namespace vorel {

struct folio;
struct page;

struct softleaf_t {
    u32 val;
};
inline bool operator==(softleaf_t a, softleaf_t b) { return a.val == b.val; }

constexpr unsigned SOFTLEAF_TYPE_SHIFT = 26;
constexpr u32 SOFTLEAF_OFFSET_MASK = 0x00ffffff;
constexpr u32 PTE_SWP_EXCLUSIVE = 0x004;
constexpr unsigned PTE_SWP_TYPE_SHIFT = 3;
constexpr u32 PTE_SWP_TYPE_MASK = 0x1f;
constexpr unsigned PTE_SWP_OFFSET_SHIFT = 8;

// Swap-entry types: the swap areas, then the migration entries and the marker.
constexpr unsigned MAX_SWAPFILES = 28;
constexpr unsigned SWP_MIGRATION_READ = 28;
constexpr unsigned SWP_MIGRATION_READ_EXCLUSIVE = 29;
constexpr unsigned SWP_MIGRATION_WRITE = 30;
constexpr unsigned SWP_PTE_MARKER = 31;
// Bits of a migration entry's offset, and of a marker's.
constexpr u32 SWP_MIG_YOUNG = 1u << 20;
constexpr u32 SWP_MIG_DIRTY = 1u << 21;
constexpr u32 SWP_PFN_MASK = 0xfffff;
constexpr u32 PTE_MARKER_UFFD_WP = 0x1;
constexpr u32 PTE_MARKER_POISONED = 0x2;
constexpr u32 PTE_MARKER_GUARD = 0x4;

// The kinds of a decoded word.
enum softleaf_kind : unsigned {
    SOFTLEAF_NONE = 0,
    SOFTLEAF_SWAP = 1,
    SOFTLEAF_MIGRATION_READ = 2,
    SOFTLEAF_MIGRATION_READ_EXCLUSIVE = 3,
    SOFTLEAF_MIGRATION_WRITE = 4,
    SOFTLEAF_DEVICE_PRIVATE_READ = 5,
    SOFTLEAF_DEVICE_PRIVATE_WRITE = 6,
    SOFTLEAF_DEVICE_EXCLUSIVE = 7,
    SOFTLEAF_HWPOISON = 8,
    SOFTLEAF_MARKER = 9,
};

constexpr softleaf_t softleaf_mk(unsigned type, u32 offset)
{
    return {(u32(type) << SOFTLEAF_TYPE_SHIFT) | (offset & SOFTLEAF_OFFSET_MASK)};
}
constexpr unsigned softleaf_swap_type(softleaf_t e) { return e.val >> SOFTLEAF_TYPE_SHIFT; }
constexpr u32 softleaf_offset(softleaf_t e) { return e.val & SOFTLEAF_OFFSET_MASK; }

// The word of an entry (0 for a present or empty one), and the entry of a word.
constexpr softleaf_t softleaf_from_pte(u32 pte)
{
    if ((pte & _PAGE_PRESENT) || (pte & ~_PAGE_HASHPTE) == 0)
        return {0};
    return softleaf_mk((pte >> PTE_SWP_TYPE_SHIFT) & PTE_SWP_TYPE_MASK, pte >> PTE_SWP_OFFSET_SHIFT);
}
constexpr u32 softleaf_to_pte(softleaf_t e, bool exclusive)
{
    return (softleaf_offset(e) << PTE_SWP_OFFSET_SHIFT) | (softleaf_swap_type(e) << PTE_SWP_TYPE_SHIFT) |
           (exclusive ? PTE_SWP_EXCLUSIVE : 0);
}
// A non-present entry with the exclusive marker.
constexpr bool pte_swp_exclusive(u32 pte) { return !(pte & _PAGE_PRESENT) && (pte & PTE_SWP_EXCLUSIVE); }

constexpr unsigned softleaf_type(softleaf_t e)
{
    if (!e.val)
        return SOFTLEAF_NONE;
    switch (softleaf_swap_type(e)) {
    case SWP_MIGRATION_READ:
        return SOFTLEAF_MIGRATION_READ;
    case SWP_MIGRATION_READ_EXCLUSIVE:
        return SOFTLEAF_MIGRATION_READ_EXCLUSIVE;
    case SWP_MIGRATION_WRITE:
        return SOFTLEAF_MIGRATION_WRITE;
    case SWP_PTE_MARKER:
        return SOFTLEAF_MARKER;
    default:
        return SOFTLEAF_SWAP;
    }
}
constexpr bool softleaf_is_swap(softleaf_t e) { return softleaf_type(e) == SOFTLEAF_SWAP; }
constexpr bool softleaf_is_migration(softleaf_t e)
{
    unsigned k = softleaf_type(e);
    return k >= SOFTLEAF_MIGRATION_READ && k <= SOFTLEAF_MIGRATION_WRITE;
}
constexpr bool softleaf_is_marker(softleaf_t e) { return softleaf_type(e) == SOFTLEAF_MARKER; }
constexpr u32 softleaf_marker(softleaf_t e) { return softleaf_is_marker(e) ? softleaf_offset(e) : 0; }
constexpr bool softleaf_is_guard_marker(softleaf_t e) { return softleaf_marker(e) & PTE_MARKER_GUARD; }
constexpr bool softleaf_is_poison_marker(softleaf_t e) { return softleaf_marker(e) & PTE_MARKER_POISONED; }
// Migration entries keep the replaced entry's accessed and dirty bits when the largest swap
// area leaves the offset room for them: at least 4194304 pages.
constexpr bool migration_entry_supports_ad() { return SOFTLEAF_OFFSET_MASK + 1ul >= 4194304ul; }
constexpr bool softleaf_migration_young(softleaf_t e) { return softleaf_is_migration(e) && (softleaf_offset(e) & SWP_MIG_YOUNG); }
constexpr bool softleaf_migration_dirty(softleaf_t e) { return softleaf_is_migration(e) && (softleaf_offset(e) & SWP_MIG_DIRTY); }
// The frame number a leaf entry names (a migration entry's page).
constexpr unsigned long softleaf_to_pfn(softleaf_t e) { return softleaf_offset(e) & SWP_PFN_MASK; }
page *softleaf_to_page(softleaf_t e);
folio *softleaf_to_folio(softleaf_t e);

// The same non-present entry with its offset advanced by delta, the exclusive marker kept.
constexpr u32 pte_move_swp_offset(u32 pte, long delta)
{
    softleaf_t e = softleaf_from_pte(pte);
    softleaf_t moved = softleaf_mk(softleaf_swap_type(e), u32(long(softleaf_offset(e)) + delta));
    return softleaf_to_pte(moved, pte_swp_exclusive(pte));
}

} // namespace vorel
