// Page migration: moving the contents of isolated folios to new folios, and the movable
// operations through which pages that are not on an LRU list take part.
#pragma once

#include <vorel/list.h>
#include <vorel/mm_types.h>
#include <vorel/page-flags.h>
#include <vorel/types.h>

namespace vorel {

// Migration modes: never block; block on locks but not writeback; block on everything.
enum migrate_mode : int { MIG_ASYNC, MIG_SYNC_LIGHT, MIG_SYNC };

// Why folios are migrated.
enum migrate_reason : int {
    MR_COMPACTION, MR_MEMORY_FAILURE, MR_MEMORY_HOTPLUG, MR_SYSCALL, MR_MEMPOLICY_MBIND, MR_NUMA_MISPLACED,
    MR_CONTIG_RANGE, MR_LONGTERM_PIN, MR_DEMOTION, MR_DAMON, MR_TYPES,
};
extern const char *const migrate_reason_names[MR_TYPES];

// Per-call statistics.
struct migrate_stats {
    unsigned succeeded_pages, failed_pages, large_succeeded, large_failed, large_split, split_count;
};

// Old-page state kept in the target's private word between the two phases of a batch.
constexpr unsigned long PS_WAS_MAPPED = 0x1;
constexpr unsigned long PS_WAS_MLOCKED = 0x2;

// The operations of a page type whose pages can be moved without being on an LRU list.
struct movable_ops_table {
    bool (*isolate)(page *p, unsigned mode);
    int (*migrate)(page *dst, page *src, int mode);
    void (*putback)(page *p);
};

// Marks on such pages: the movable-operations mark (counts only with page type 0xf1 or 0xf6)
// and the isolated mark.
constexpr unsigned PG_movable_ops = PG_uptodate;
constexpr unsigned PG_movable_ops_isolated = PG_reclaim;
inline bool page_has_movable_ops(const page *p)
{
    return (p->flags & (1ul << PG_movable_ops)) && (page_type_is(p, PGTY_offline) || page_type_is(p, PGTY_zsmalloc));
}
inline bool page_movable_ops_isolated(const page *p) { return p->flags & (1ul << PG_movable_ops_isolated); }
// The owner of a page type marks its pages (the page type must be set first).
inline void SetPageMovableOps(page *p) { p->flags |= 1ul << PG_movable_ops; }
inline void ClearPageMovableOps(page *p) { p->flags &= ~(1ul << PG_movable_ops); }

// 0, -EBUSY (a table is registered and ops is not null) or -EINVAL (not type 0xf1 or 0xf6).
int set_movable_ops(const movable_ops_table *ops, unsigned type);
const movable_ops_table *page_movable_ops(const page *p);

// Isolation mode bits.
constexpr unsigned ISO_ASYNC = 0x4;
constexpr unsigned ISO_UNEVICTABLE = 0x8;

using new_folio_t = folio *(*)(folio *src, unsigned long priv);
using free_folio_t = void (*)(folio *dst, unsigned long priv);

// Migrates the folios on from: 0 when from ends empty, the number that failed, or a negative
// error (-ENOMEM when no target could be allocated).  Failed folios stay on from.
int migrate_pages(list_head *from, new_folio_t alloc_target, free_folio_t free_target, unsigned long priv,
                  int mode, int reason, unsigned *succeeded);
void putback_movable_pages(list_head *l);
bool isolate_movable_ops_page(page *p, unsigned mode);
bool isolate_folio_to_list(folio *f, list_head *l);

// The standard target allocator and its control record.
struct migration_target {
    int nid;
    const void *nmask;
    gfp_t gfp;
    int reason;
};
folio *alloc_migration_target(folio *src, unsigned long priv);

// Expected references of a folio (the migration needs this plus the isolation reference).
int folio_expected_ref_count(folio *f);
int migrate_folio(void *mapping, folio *dst, folio *src, int mode);
// migrate_folio for folios with private data, which moves with the contents; and for folios
// with buffer heads, whose buffers follow to the target (the norefs form refuses while one of
// them is referenced).
int filemap_migrate_folio(address_space *mapping, folio *dst, folio *src, enum migrate_mode mode);
int buffer_migrate_folio(address_space *mapping, folio *dst, folio *src, enum migrate_mode mode);
int buffer_migrate_folio_norefs(address_space *mapping, folio *dst, folio *src, enum migrate_mode mode);
int folio_migrate_mapping(void *mapping, folio *newf, folio *oldf, int extra_count);
void folio_migrate_flags(folio *newf, folio *oldf);

// For the fault path, on a non-present entry at address: sleeps until the migration of the
// folio its migration entry names has ended; returns at once when the entry is no migration
// entry (any more) or the table is gone.
void migration_entry_wait(mm_struct *mm, u32 *pmd, unsigned long address);
// Replaces the migration entries of src by present entries for dst (src itself when the
// migration is undone); RMP_LOCKED: the caller holds the rmap lock.
constexpr int RMP_USE_SHARED_ZEROPAGE = 0x2, RMP_LOCKED = 0x80;
void remove_migration_ptes(folio *src, folio *dst, int flags);

} // namespace vorel
