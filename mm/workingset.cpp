// Refault detection: the non-resident age of the node, the shadow entry an evicted folio
// leaves behind, the refault decision for a folio read back where its shadow lay, and the
// tracking and shrinking of page-cache array nodes that hold only shadow entries.
//
// A shadow entry is a value entry: bit 0 the value tag, bit 1 the folio's workingset flag at
// eviction, bits 2-31 the eviction time (the age >> the type's bucket order, masked to 30 bits
// for file folios and 26 for swap-backed ones, with the node number, always 0, or-ed in).
// A refault's distance is the age now minus the eviction time; a folio whose distance fits in
// the memory it competes in is part of the working set and is activated at once.
#include <vorel/bitops.h>
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/init.h>
#include <vorel/lru.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/printk.h>
#include <vorel/rcupdate.h>
#include <vorel/shrinker.h>
#include <vorel/vmstat.h>
#include <vorel/workingset.h>
#include <vorel/xarray.h>

namespace vorel {

namespace {

constexpr unsigned WORKINGSET_BITS[2] = {26, 30}; // anon, file

// Set at start-up from the memory size; an eviction time is the age shifted right by these.
unsigned bucket_order[2];

unsigned long eviction_mask(bool file) { return (1ul << WORKINGSET_BITS[file]) - 1; }

void *pack_shadow(unsigned long eviction, bool file, bool workingset)
{
    eviction = (eviction >> bucket_order[file]) & eviction_mask(file);
    eviction |= 0; // the node number: one node
    return xa_mk_value((eviction << 1) | (workingset ? 1 : 0));
}

// Free swap pages: none without a swap area, and an area's free pages are part of the total.
bool swap_space_free() { return total_swap_pages != 0; }

} // namespace

constinit list_lru shadow_nodes = {};

void workingset_age_nonresident(lruvec *lv, unsigned long nr_pages) { atomic_add(int(nr_pages), &lv->nonresident_age); }

void *workingset_eviction(folio *f, void *)
{
    WARN_ON_ONCE(folio_test_lru(f));
    WARN_ON_ONCE(folio_ref_count(f));
    WARN_ON_ONCE(!folio_test_locked(f));
    bool file = folio_is_file_lru(f);
    lruvec *lv = folio_lruvec(f);
    unsigned long eviction = u32(atomic_read(&lv->nonresident_age));
    workingset_age_nonresident(lv, folio_nr_pages(f));
    return pack_shadow(eviction, file, folio_test_workingset(f));
}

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
    unsigned long eviction = (entry >> 1) << bucket_order[file];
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
    // The link is guarded by the page-cache lock, which the caller holds.  Before start-up
    // made the list no folio has been evicted, so no node holds only shadows.
    if (node->count && node->count == node->value_count) {
        if (shadow_nodes.node && list_empty(&node->user_list) && list_lru_add_obj(&shadow_nodes, &node->user_list))
            __mod_node_page_state(NODE_DATA(0), WORKINGSET_NODES, 1);
    } else if (!list_empty(&node->user_list)) {
        if (list_lru_del_obj(&shadow_nodes, &node->user_list))
            __mod_node_page_state(NODE_DATA(0), WORKINGSET_NODES, -1);
    }
}

unsigned long count_shadow_nodes(shrinker *, shrink_control *sc)
{
    unsigned long nodes = list_lru_count_one(&shadow_nodes, sc->nid, sc->memcg);
    if (!nodes)
        return SHRINK_EMPTY;
    // Shadow nodes are allowed up to one for every eight pages of the node.
    unsigned long max_nodes = NODE_DATA(sc->nid)->node_present_pages >> 3;
    return nodes > max_nodes ? nodes - max_nodes : 0;
}

lru_status shadow_lru_isolate(list_head *item, list_lru_one *lru, void *)
{
    auto *node = container_of(item, radix_tree_node, user_list);
    address_space *mapping = container_of(node->array, address_space, page_array);
    inode *host = mapping->host;

    // The list lock is held, the reverse of the page cache's order: both locks are tried (on
    // one processor a try cannot fail), and a failure would retry the walk.
    if (!spin_trylock(&mapping->page_array.lock)) {
        spin_unlock_irq(&lru->lock);
        return LRU_RETRY;
    }
    if (host && !spin_trylock(&host->inode_spinlock)) {
        spin_unlock(&mapping->page_array.lock);
        spin_unlock_irq(&lru->lock);
        return LRU_RETRY;
    }
    list_lru_isolate(lru, item);
    __mod_node_page_state(NODE_DATA(0), WORKINGSET_NODES, -1);
    spin_unlock(&lru->lock);

    // Only a node that holds nothing but shadows is on the list.
    if (!WARN_ON_ONCE(!node->value_count) && !WARN_ON_ONCE(node->count != node->value_count)) {
        xa_delete_node(node, workingset_update_node);
        __mod_node_page_state(NODE_DATA(0), WORKINGSET_NODERECLAIM, 1);
    }
    xa_unlock_irq(&mapping->page_array);
    if (host) {
        if (mapping_shrinkable(mapping))
            inode_lru_list_add(host);
        spin_unlock(&host->inode_spinlock);
    }
    // The walker takes the list lock again and restarts from the head.
    return LRU_REMOVED_RETRY;
}

unsigned long scan_shadow_nodes(shrinker *, shrink_control *sc)
{
    return list_lru_walk_one_irq(&shadow_nodes, sc->nid, sc->memcg, shadow_lru_isolate, nullptr, &sc->nr_to_scan);
}

int workingset_init()
{
    // A counter of a type's width counts every page of memory exactly when memory has fewer
    // pages than it can count; beyond that the age is kept in buckets of 2^order pages.
    unsigned long pages = totalram_pages();
    unsigned max_order = pages > 1 ? unsigned(fls(u32(pages - 1))) : 0;
    for (unsigned type = 0; type < 2; type++)
        bucket_order[type] = max_order > WORKINGSET_BITS[type] ? max_order - WORKINGSET_BITS[type] : 0;
    pr_info("workingset: timestamp_bits=%d (anon: %d) max_order=%d bucket_order=%u (anon: %d)\n",
            int(WORKINGSET_BITS[1]), int(WORKINGSET_BITS[0]), int(max_order), bucket_order[1], int(bucket_order[0]));

    shrinker *s = shrinker_alloc(SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE, "mm-shadow");
    if (!s)
        return -ENOMEM;
    if (list_lru_init_memcg(&shadow_nodes, s)) {
        shrinker_free(s);
        return -ENOMEM;
    }
    s->count_objects = count_shadow_nodes;
    s->scan_objects = scan_shadow_nodes;
    // Shadow nodes are re-created without I/O.
    s->seeks = 0;
    shrinker_register(s);
    return 0;
}
device_initcall(workingset_init);

} // namespace vorel
