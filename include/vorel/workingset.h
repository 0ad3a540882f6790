// Refault detection (mm/workingset.cpp): a folio read back where its shadow entry lay is
// judged by how much was evicted since (the refault distance) against the memory it would
// have competed in, and activated at once when it fits.  The age of the node counts
// evictions, activations and recent refaults; page-cache array nodes that hold only shadow
// entries are kept on a list.
#pragma once

#include <vorel/list_lru.h>
#include <vorel/types.h>

namespace vorel {

struct folio;
struct lruvec;
struct radix_tree_node;
struct shrinker;
struct shrink_control;

// The node's list of array nodes that hold only value entries.
extern list_lru shadow_nodes;

// The shadow entry of a locked, unreferenced folio leaving the page or swap cache; the age
// advances by its pages.
void *workingset_eviction(folio *f, void *target_memcg);
// Advances the non-resident age by nr_pages.
void workingset_age_nonresident(lruvec *lv, unsigned long nr_pages);
// A folio was activated: the age advances by its pages.
void workingset_activation(folio *f);
// Whether the shadow's refault distance fits the working set; *workingset gets the shadow's
// workingset bit.
bool workingset_test_recent(void *shadow, bool file, bool *workingset, bool flush);
// A folio inserted where its shadow lay (locked, not yet on a list).
void workingset_refault(folio *f, void *shadow);
// The update callback of page-cache array walks (page-cache lock held).
void workingset_update_node(radix_tree_node *node);

// The "mm-shadow" shrinker: the shadow-only nodes beyond one per eight pages of the node, and
// the walk that deletes them (shadow_lru_isolate, one node at a time).
unsigned long count_shadow_nodes(shrinker *s, shrink_control *sc);
unsigned long scan_shadow_nodes(shrinker *s, shrink_control *sc);
lru_status shadow_lru_isolate(list_head *item, list_lru_one *lru, void *arg);
// Sets the bucket orders from the memory size and registers the shrinker (device level).
int workingset_init();

} // namespace vorel
