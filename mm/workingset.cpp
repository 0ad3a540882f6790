// Refault detection: the non-resident age of the node, the refault decision for a folio read
// back where its shadow entry lay, and the tracking of page-cache array nodes that hold only
// shadow entries.
//
// A shadow entry is a value entry: bit 0 the value tag, bit 1 the folio's workingset flag at
// eviction, bits 2-31 the eviction time (the age >> the type's bucket order, masked to 30 bits
// for file folios and 26 for swap-backed ones, with the node number, always 0, or-ed in).
// A refault's distance is the age now minus the eviction time; a folio whose distance fits in
// the memory it competes in is part of the working set and is activated at once.
#include <vorel/lru.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/rcupdate.h>
#include <vorel/vmstat.h>
#include <vorel/workingset.h>
#include <vorel/xarray.h>

namespace vorel {

namespace {

constexpr unsigned WORKINGSET_BITS[2] = {26, 30}; // anon, file

constinit list_lru_one shadow_nodes_node = {
    .lock = {}, .list = LIST_HEAD_INIT(shadow_nodes_node.list), .nr_items = 0, .nr_node_items = ATOMIC_INIT(0),
};

unsigned long eviction_mask(bool file) { return (1ul << WORKINGSET_BITS[file]) - 1; }

// A counter of a type's width counts every page of memory exactly when memory has fewer
// pages than it can count; beyond that the age is kept in buckets of 2^order pages.
unsigned bucket_order(bool file)
{
    unsigned long pages = totalram_pages();
    unsigned max_order = pages > 1 ? unsigned(fls(u32(pages - 1))) : 0;
    return max_order > WORKINGSET_BITS[file] ? max_order - WORKINGSET_BITS[file] : 0;
}

// Free swap pages: none without a swap area, and an area's free pages are part of the total.
bool swap_space_free() { return total_swap_pages != 0; }

} // namespace

constinit list_lru shadow_nodes = {&shadow_nodes_node};

void workingset_age_nonresident(lruvec *lv, unsigned long nr_pages) { atomic_add(int(nr_pages), &lv->nonresident_age); }

void workingset_activation(folio *f)
{
    rcu_read_guard rcu;
    workingset_age_nonresident(folio_lruvec(f), folio_nr_pages(f));
}

bool workingset_test_recent(void *shadow, bool file, bool *workingset, bool)
{
    unsigned long entry = xa_to_value(shadow);
    *workingset = entry & 1;
    pglist_data *pgdat = NODE_DATA(0);
    unsigned long eviction = (entry >> 1) << bucket_order(file);
    unsigned long refault = u32(atomic_read(&node_lruvec(pgdat)->nonresident_age));
    unsigned long distance = (refault - eviction) & eviction_mask(file);

    unsigned long size = node_page_state(pgdat, NR_ACTIVE_FILE);
    if (!file)
        size += node_page_state(pgdat, NR_INACTIVE_FILE);
    if (swap_space_free()) {
        size += node_page_state(pgdat, NR_ACTIVE_ANON);
        if (file)
            size += node_page_state(pgdat, NR_INACTIVE_ANON);
    }
    return distance <= size;
}

void workingset_refault(folio *f, void *shadow)
{
    bool file = folio_is_file_lru(f);
    long nr = long(folio_nr_pages(f));
    pglist_data *pgdat = folio_pgdat(f);
    __mod_node_page_state(pgdat, node_stat_item(WORKINGSET_REFAULT_ANON + file), nr);
    bool workingset;
    if (!workingset_test_recent(shadow, file, &workingset, true))
        return;
    folio_set_active(f);
    workingset_age_nonresident(folio_lruvec(f), static_cast<unsigned long>(nr));
    __mod_node_page_state(pgdat, node_stat_item(WORKINGSET_ACTIVATE_ANON + file), nr);
    if (workingset) {
        // It was active and part of the working set before it was evicted.
        folio_set_workingset(f);
        lru_note_cost_refault(f);
        __mod_node_page_state(pgdat, node_stat_item(WORKINGSET_RESTORE_ANON + file), nr);
    }
}

void workingset_update_node(radix_tree_node *node)
{
    // The link is guarded by the page-cache lock, which the caller holds.
    if (node->count && node->count == node->value_count) {
        if (list_empty(&node->user_list) && list_lru_add_obj(&shadow_nodes, &node->user_list))
            __mod_node_page_state(NODE_DATA(0), WORKINGSET_NODES, 1);
    } else if (!list_empty(&node->user_list)) {
        if (list_lru_del_obj(&shadow_nodes, &node->user_list))
            __mod_node_page_state(NODE_DATA(0), WORKINGSET_NODES, -1);
    }
}

} // namespace vorel
