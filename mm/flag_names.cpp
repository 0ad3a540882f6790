// The flag-name tables the formatter's %pGp, %pGg and %pGv print with.  Composite allocation
// flags come before the single bits they contain, so they absorb them.
#include <vorel/gfp.h>
#include <vorel/kernel.h>
#include <vorel/mm_flags.h>
#include <vorel/mm_types.h>
#include <vorel/page-flags.h>

namespace vorel {

// Constant tables that turn flag words into text for the formatter. The first three pair a mask
// with a name and end with a {0, nullptr} row, so a reader can walk them without a length and a
// new row must go above that terminator. The last describes fields packed into the page flag word
// and has no terminator, so its length is exported beside it. Nothing here is computed at run time
// or written after initialisation.
const trace_print_flags pageflag_names[] = {
    {1ul << PG_locked, "locked"}, {1ul << PG_waiters, "waiters"}, {1ul << PG_referenced, "referenced"},
    {1ul << PG_uptodate, "uptodate"}, {1ul << PG_dirty, "dirty"}, {1ul << PG_lru, "lru"},
    {1ul << PG_active, "active"}, {1ul << PG_workingset, "workingset"}, {1ul << PG_owner_priv_1, "owner_priv_1"},
    {1ul << PG_owner_2, "owner_2"}, {1ul << PG_arch_1, "arch_1"}, {1ul << PG_reserved, "reserved"},
    {1ul << PG_private, "private"}, {1ul << PG_private_2, "private_2"}, {1ul << PG_writeback, "writeback"},
    {1ul << PG_head, "head"}, {1ul << PG_reclaim, "reclaim"}, {1ul << PG_swapbacked, "swapbacked"},
    {1ul << PG_unevictable, "unevictable"}, {1ul << PG_dropbehind, "dropbehind"}, {1ul << PG_mlocked, "mlocked"},
    {0, nullptr},
};

// Where two masks overlap, the row order decides which name wins. GFP_HIGHUSER_MOVABLE stands
// above GFP_HIGHUSER, which stands above GFP_USER, and __GFP_RECLAIM stands above the direct and
// kswapd bits. A new composite belongs above the masks it contains.
const trace_print_flags gfpflag_names[] = {
    {GFP_TRANSHUGE, "GFP_TRANSHUGE"},
    {GFP_TRANSHUGE_LIGHT, "GFP_TRANSHUGE_LIGHT"},
    {GFP_HIGHUSER_MOVABLE, "GFP_HIGHUSER_MOVABLE"},
    {GFP_HIGHUSER, "GFP_HIGHUSER"},
    {GFP_USER, "GFP_USER"},
    {GFP_KERNEL_ACCOUNT, "GFP_KERNEL_ACCOUNT"},
    {GFP_KERNEL, "GFP_KERNEL"},
    {GFP_NOFS, "GFP_NOFS"},
    {GFP_ATOMIC, "GFP_ATOMIC"},
    {GFP_NOIO, "GFP_NOIO"},
    {GFP_NOWAIT, "GFP_NOWAIT"},
    {GFP_DMA, "GFP_DMA"},
    {GFP_DMA32, "GFP_DMA32"},
    {__GFP_RECLAIM, "__GFP_RECLAIM"},
    {__GFP_DMA, "__GFP_DMA"},
    {__GFP_HIGHMEM, "__GFP_HIGHMEM"},
    {__GFP_DMA32, "__GFP_DMA32"},
    {__GFP_MOVABLE, "__GFP_MOVABLE"},
    {__GFP_RECLAIMABLE, "__GFP_RECLAIMABLE"},
    {__GFP_HIGH, "__GFP_HIGH"},
    {__GFP_IO, "__GFP_IO"},
    {__GFP_FS, "__GFP_FS"},
    {__GFP_ZERO, "__GFP_ZERO"},
    {__GFP_DIRECT_RECLAIM, "__GFP_DIRECT_RECLAIM"},
    {__GFP_KSWAPD_RECLAIM, "__GFP_KSWAPD_RECLAIM"},
    {__GFP_WRITE, "__GFP_WRITE"},
    {__GFP_NOWARN, "__GFP_NOWARN"},
    {__GFP_RETRY_MAYFAIL, "__GFP_RETRY_MAYFAIL"},
    {__GFP_NOFAIL, "__GFP_NOFAIL"},
    {__GFP_NORETRY, "__GFP_NORETRY"},
    {__GFP_MEMALLOC, "__GFP_MEMALLOC"},
    {__GFP_COMP, "__GFP_COMP"},
    {__GFP_NOMEMALLOC, "__GFP_NOMEMALLOC"},
    {__GFP_HARDWALL, "__GFP_HARDWALL"},
    {__GFP_THISNODE, "__GFP_THISNODE"},
    {__GFP_ACCOUNT, "__GFP_ACCOUNT"},
    {__GFP_ZEROTAGS, "__GFP_ZEROTAGS"},
    {0, nullptr},
};

// The names drop the VM_ prefix and are lower case, unlike the allocation table, whose names are
// the identifiers themselves.
const trace_print_flags vmaflag_names[] = {
    {VM_READ, "read"},
    {VM_WRITE, "write"},
    {VM_EXEC, "exec"},
    {VM_SHARED, "shared"},
    {VM_MAYREAD, "mayread"},
    {VM_MAYWRITE, "maywrite"},
    {VM_MAYEXEC, "mayexec"},
    {VM_MAYSHARE, "mayshare"},
    {VM_GROWSDOWN, "growsdown"},
    {VM_UFFD_MISSING, "uffd_missing"},
    {VM_PFNMAP, "pfnmap"},
    {VM_MAYBE_GUARD, "maybe_guard"},
    {VM_UFFD_WP, "uffd_wp"},
    {VM_LOCKED, "locked"},
    {VM_IO, "io"},
    {VM_SEQ_READ, "seqread"},
    {VM_RAND_READ, "randread"},
    {VM_DONTCOPY, "dontcopy"},
    {VM_DONTEXPAND, "dontexpand"},
    {VM_LOCKONFAULT, "lockonfault"},
    {VM_ACCOUNT, "account"},
    {VM_NORESERVE, "noreserve"},
    {VM_HUGETLB, "hugetlb"},
    {VM_SYNC, "sync"},
    {VM_ARCH_1, "arch_1"},
    {VM_WIPEONFORK, "wipeonfork"},
    {VM_DONTDUMP, "dontdump"},
    {VM_MIXEDMAP, "mixedmap"},
    {VM_HUGEPAGE, "hugepage"},
    {VM_NOHUGEPAGE, "nohugepage"},
    {VM_MERGEABLE, "mergeable"},
    {0, nullptr},
};

// The zone entry alone has non-zero numbers, with its position taken from ZONES_PGSHIFT. The other
// fields are listed with zeros, so their names keep a place in the table.
const page_flag_field page_flag_fields[] = {
    {"section", 0, 0, 0}, {"node", 0, 0, 0}, {"zone", 1, ZONES_PGSHIFT, 1}, {"lastcpupid", 0, 0, 0},
    {"kasantag", 0, 0, 0},
};
// Derived from the array, so adding a row updates the count; with the five rows above it is 5.
const unsigned nr_page_flag_fields = ARRAY_SIZE(page_flag_fields);

} // namespace vorel
