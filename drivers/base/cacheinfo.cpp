// The generic cache information: each processor's caches as leaves (one per cache and type)
// from the processor layer's counts and the device tree's cache nodes, the CPUs that share
// each leaf, and the directories /sys/devices/system/cpu/cpu<N>/cache/index<i> made by the
// CPU hotplug state "base/cacheinfo:online".
#include <vorel/cpu_cacheinfo.h>
#include <vorel/cpu_device.h>
#include <vorel/cpuhotplug.h>
#include <vorel/device.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/mmzone.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// Works out which caches each CPU has and which CPUs share them, and shows the result in sysfs. A
// CPU's leaves form one array whose last entry is taken as the last-level cache, so their order
// matters. When a CPU comes up, detection counts, allocates and fills the leaves and joins the CPU
// to its sharers' maps; then the directories are made and the last-level share is computed. Going
// down removes the directories first and then takes the CPU out of its sharers' maps. The state is
// kept per CPU, but the sharing steps also write to other CPUs' leaves.
static cpu_cacheinfo ci_cpu_cacheinfo[NR_CPUS];
// The "cache" device of each CPU, parent of its index devices, or null while it has none.
static device *ci_cache_dev[NR_CPUS];
// For each CPU, an allocated array of num_leaves slots. A slot stays null when its leaf gets no
// directory, so each one must be tested before use.
static device **ci_index_dev[NR_CPUS];
// CPUs whose directories were made without an error. The tear-down looks here before it removes
// them, since a CPU can fail on its way up.
static cpumask cache_dev_map;
// The largest line size met on any leaf so far. It can only grow, and a CPU going down does not
// lower it.
static unsigned coherency_max_size;

cpu_cacheinfo *get_cpu_cacheinfo(unsigned cpu) { return &ci_cpu_cacheinfo[cpu]; }

static cacheinfo *leaf(unsigned cpu, unsigned idx) { return &ci_cpu_cacheinfo[cpu].info_list[idx]; }

// A leaf can be matched with other CPUs' leaves once it has an id or a token. Freshly allocated
// leaves are zeroed and have neither, which is how detection knows they still need filling.
static bool leaf_valid(const cacheinfo *l) { return (l->attributes & CACHE_ID) || l->fw_token; }

// Ids decide when both leaves have one, otherwise the tokens do. The map code compares level and
// type as well, because a CPU's level 1 instruction and data leaves can carry the same token, the
// CPU node, and caches of different levels can have equal ids.
static bool cache_leaves_are_shared(const cacheinfo *a, const cacheinfo *b)
{
    if ((a->attributes & CACHE_ID) && (b->attributes & CACHE_ID))
        return a->id == b->id;
    return a->fw_token == b->fw_token;
}

bool last_level_cache_is_valid(unsigned cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    // The tests run left to right, so a zero count never reaches num_leaves - 1, which would wrap
    // to a huge index.
    return ci->info_list && ci->num_leaves && leaf_valid(leaf(cpu, ci->num_leaves - 1));
}

bool last_level_cache_is_shared(unsigned cpu_x, unsigned cpu_y)
{
    // A CPU whose last leaf has neither id nor token counts as sharing with nobody.
    if (!last_level_cache_is_valid(cpu_x) || !last_level_cache_is_valid(cpu_y))
        return false;
    return cache_leaves_are_shared(leaf(cpu_x, get_cpu_cacheinfo(cpu_x)->num_leaves - 1),
                                   leaf(cpu_y, get_cpu_cacheinfo(cpu_y)->num_leaves - 1));
}

// ---- The device tree's cache nodes.

// Property names by leaf type: unified (and no type), instruction, data.
struct cache_type_props {
    const char *size, *line_size, *block_size, *sets;
};
static constexpr cache_type_props cache_type_info[] = {
    {"cache-size", "cache-line-size", "cache-block-size", "cache-sets"},
    {"i-cache-size", "i-cache-line-size", "i-cache-block-size", "i-cache-sets"},
    {"d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
};

static const cache_type_props &props_of(cache_type t)
{
    // The numbers are rows of cache_type_info, so the table's order and this choice must change
    // together.
    return cache_type_info[t == CACHE_TYPE_INST ? 1 : t == CACHE_TYPE_DATA ? 2 : 0];
}

static bool of_property_present(const device_node *np, const char *name)
{
    return of_find_property(np, name, nullptr);
}

// True when the node describes a cache itself or links to a further cache node. Otherwise
// init_of_cache_level gives -ENOENT, and fetch_cache_info turns to early_cache_level.
static bool of_check_cache_nodes(const device_node *np)
{
    if (of_property_present(np, "cache-size") || of_property_present(np, "i-cache-size") ||
        of_property_present(np, "d-cache-size") || of_property_present(np, "cache-unified"))
        return true;
    return of_find_next_cache_node(np) != nullptr;
}

// Each size property present counts as one leaf, so a node with i-cache-size and d-cache-size
// gives 2. With no size at all, a cache-unified node gives 1 and any other is taken as a split
// pair, giving 2.
static int of_count_cache_leaves(const device_node *np)
{
    int leaves = 0;
    for (const cache_type_props &p : cache_type_info)
        if (of_property_present(np, p.size))
            leaves++;
    if (leaves)
        return leaves;
    return of_property_read_bool(np, "cache-unified") ? 1 : 2;
}

// Adds up the leaves along the chain of cache nodes that starts at the CPU node. For a CPU node
// with split caches followed by unified level 2 and level 3 nodes, leaves goes 2, 3, 4 and levels
// ends at 3. The counts are stored only at the end, so a failure leaves the old ones in place.
int init_of_cache_level(unsigned cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    device_node *np = of_cpu_device_node_get(int(cpu));
    if (!np || !of_check_cache_nodes(np))
        return -ENOENT;
    unsigned leaves = unsigned(of_count_cache_leaves(np)), levels = leaves > 0 ? 1 : 0;
    // Bounded: every step must raise the level, so a loop in the links ends.
    for (device_node *prev = np; (np = of_find_next_cache_node(prev)); prev = np) {
        u32 level;
        // Levels may skip a number but not repeat or fall: after level 2, a node of level 4 passes
        // and another of level 2 gives -EINVAL. The count starts at 1 for the CPU node, so the
        // first linked node must be at least level 2.
        if (!of_device_is_compatible(np, "cache") || of_property_read_u32(np, "cache-level", &level) ||
            level <= levels)
            return -EINVAL;
        leaves += unsigned(of_count_cache_leaves(np));
        levels = level;
    }
    ci->num_levels = levels;
    ci->num_leaves = leaves;
    return 0;
}

static u32 of_u32(const device_node *np, const char *name)
{
    // Stays 0 when the property cannot be read, and the callers treat 0 as unknown.
    u32 v = 0;
    of_property_read_u32(np, name, &v);
    return v;
}

static void cache_of_set_props(cacheinfo *l, device_node *np)
{
    // A leaf the processor layer left without a type is the node's unified cache.
    if (l->type == CACHE_TYPE_NOCACHE && of_property_read_bool(np, "cache-unified"))
        l->type = CACHE_TYPE_UNIFIED;
    // Chosen after the type is settled, since the type decides which property names are read.
    const cache_type_props &p = props_of(l->type);
    l->size = of_u32(np, p.size);
    l->coherency_line_size = of_u32(np, p.line_size);
    if (!l->coherency_line_size)
        l->coherency_line_size = of_u32(np, p.block_size);
    l->number_of_sets = of_u32(np, p.sets);
    // A size of 32768 with 128 sets and 64-byte lines gives 32768 / 128 / 64 = 4 ways. The tests
    // keep zero out of the divisors, and with a single set the field is left as it was.
    if (l->number_of_sets > 1 && l->size && l->coherency_line_size)
        l->ways_of_associativity = l->size / l->number_of_sets / l->coherency_line_size;
}

// The smallest hardware id of the CPUs whose cache chain holds the node.
static void cache_of_set_id(cacheinfo *l, device_node *cache_node)
{
    // All ones stands for no match, in which case the leaf gets no id.
    u32 min_id = ~0u;
    // Possible CPUs are walked, not just those online, so the id does not depend on which CPUs are
    // up. If CPUs with hardware ids 4 and 5 both reach the node, each of them gives its leaf the
    // id 4.
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        device_node *cpu_node = of_cpu_device_node_get(int(cpu));
        if (!cpu_node)
            continue;
        u64 id = of_get_cpu_hwid(cpu_node, 0);
        for (device_node *np = cpu_node; np; np = of_find_next_cache_node(np)) {
            if (np != cache_node)
                continue;
            if (id >> 32)
                goto done;
            if (u32(id) < min_id)
                min_id = u32(id);
            break;
        }
    }
done:
    if (min_id != ~0u) {
        l->id = min_id;
        l->attributes |= CACHE_ID;
    }
}

// Pairs leaves with nodes in array order. Level 1 leaves stay on the CPU node, and each other leaf
// moves one node along: for L1 data, L1 instruction, L2 and L3 the tokens are the CPU node twice,
// then the first and second linked nodes. The levels must therefore be filled in already, with the
// level 1 leaves first.
static int cache_setup_of_node(unsigned cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    device_node *np = of_cpu_device_node_get(int(cpu));
    if (!np) {
        pr_err("cacheinfo: Failed to find cpu%d device node\n", cpu);
        return -ENOENT;
    }
    if (!of_check_cache_nodes(np))
        return -ENOENT;
    unsigned index = 0;
    while (index < ci->num_leaves) {
        cacheinfo *l = leaf(cpu, index);
        if (l->level != 1) {
            np = of_find_next_cache_node(np);
            if (!np)
                break;
        }
        cache_of_set_props(l, np);
        cache_of_set_id(l, np);
        l->fw_token = np;
        index++;
    }
    // A chain that ends too soon leaves index short of the count. The leaves already paired keep
    // their values, but the call fails.
    return index != ci->num_leaves ? -ENOENT : 0;
}

// ---- Detection.

static int allocate_cache_info(unsigned cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    // The atomic allocation does not sleep. The zeroed memory matters too, because it makes the
    // new leaves count as not yet filled.
    ci->info_list = static_cast<cacheinfo *>(kcalloc(ci->num_leaves, sizeof(cacheinfo), GFP_ATOMIC));
    if (!ci->info_list) {
        // The count must drop to 0 along with the array, because the loops over leaves test the
        // count and not the pointer.
        ci->num_leaves = 0;
        return -ENOMEM;
    }
    return 0;
}

// Takes an early count from the device tree, or from the processor layer if that fails.
// early_ci_levels marks the second kind as provisional, so that init_level_allocate_ci counts
// again; a device tree count is kept.
int fetch_cache_info(unsigned cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    int ret = init_of_cache_level(cpu);
    if (ret || !ci->num_leaves) {
        ret = early_cache_level(cpu);
        if (ret)
            return ret;
        if (!ci->num_leaves)
            return -ENOENT;
        ci->early_ci_levels = true;
    }
    return allocate_cache_info(cpu);
}

static int init_level_allocate_ci(unsigned cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    // Read before init_cache_level can store a new count, because it tells how many leaves the
    // present array holds. With 4 early leaves, a new count of 3 keeps the array and one of 5
    // replaces it.
    unsigned early_leaves = ci->num_leaves;
    if (ci->info_list && !ci->early_ci_levels)
        return 0;
    if (init_cache_level(cpu) || !ci->num_leaves)
        return -ENOENT;
    ci->early_ci_levels = false;
    // The early array serves when it is big enough.
    if (ci->info_list && early_leaves >= ci->num_leaves)
        return 0;
    kfree(ci->info_list);
    return allocate_cache_info(cpu);
}

// Uses the CPU's own maps to find its sharers and clears its bit in their matching leaves.
// Dropping cpu_map_populated makes the next cache_shared_cpu_map_setup do its work again instead
// of returning early.
static void cache_shared_cpu_map_remove(unsigned cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    for (unsigned i = 0; i < ci->num_leaves; i++) {
        cacheinfo *l = leaf(cpu, i);
        for (unsigned sib = 0; sib < nr_cpu_ids; sib++) {
            if (sib == cpu || !cpumask_test_cpu(sib, &l->shared_cpu_map) || !get_cpu_cacheinfo(sib)->num_leaves)
                continue;
            cpu_cacheinfo *sib_ci = get_cpu_cacheinfo(sib);
            for (unsigned j = 0; j < sib_ci->num_leaves; j++) {
                cacheinfo *s = leaf(sib, j);
                if (s->level == l->level && s->type == l->type && cache_leaves_are_shared(l, s)) {
                    cpumask_clear_cpu(cpu, &s->shared_cpu_map);
                    break;
                }
            }
        }
    }
    ci->cpu_map_populated = false;
}

static int cache_shared_cpu_map_setup(unsigned cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    if (ci->cpu_map_populated)
        return 0;
    // The device tree is read only when the last leaf still has neither id nor token, so details
    // from populate_cache_leaves or an earlier pass are not overwritten.
    if (!last_level_cache_is_valid(cpu) && of_root && of_property_present(of_root, "compatible")) {
        if (int ret = cache_setup_of_node(cpu))
            return ret;
    }
    for (unsigned i = 0; i < ci->num_leaves; i++) {
        cacheinfo *l = leaf(cpu, i);
        // The CPU belongs to its own maps even when it shares with nobody;
        // update_per_cpu_data_slice_size gives up on a leaf without this bit.
        cpumask_set_cpu(cpu, &l->shared_cpu_map);
        for (unsigned other = 0; other < nr_cpu_ids; other++) {
            cpu_cacheinfo *oci = get_cpu_cacheinfo(other);
            if (other == cpu || !cpu_online(other) || !oci->num_leaves)
                continue;
            for (unsigned j = 0; j < oci->num_leaves; j++) {
                cacheinfo *o = leaf(other, j);
                if (o->level == l->level && o->type == l->type && cache_leaves_are_shared(l, o)) {
                    // Both sides are written here, because the other CPU may have built its maps
                    // earlier and would not look again while its cpu_map_populated is set.
                    cpumask_set_cpu(cpu, &o->shared_cpu_map);
                    cpumask_set_cpu(other, &l->shared_cpu_map);
                    break;
                }
            }
        }
        if (l->coherency_line_size > coherency_max_size)
            coherency_max_size = l->coherency_line_size;
    }
    ci->cpu_map_populated = true;
    return 0;
}

// When a CPU comes back with its array and a valid last leaf, counting and filling are skipped and
// only the maps are built again.
int detect_cache_attributes(unsigned cpu)
{
    if (int ret = init_level_allocate_ci(cpu))
        return ret;
    int ret = 0;
    if (!last_level_cache_is_valid(cpu)) {
        ret = populate_cache_leaves(cpu);
        if (ret)
            goto free_ci;
    }
    ret = cache_shared_cpu_map_setup(cpu);
    if (ret) {
        pr_warn("cacheinfo: Unable to detect cache hierarchy for CPU %d\n", cpu);
        goto free_ci;
    }
    return 0;
free_ci:
    // Takes the CPU back out of the maps it had joined. The leaf array stays allocated, and the
    // next attempt finds and reuses it.
    cache_shared_cpu_map_remove(cpu);
    return ret;
}

// ---- The index directories.

static cacheinfo *dev_leaf(device *dev) { return static_cast<cacheinfo *>(dev_get_drvdata(dev)); }

// Each generated function prints one unsigned field of the leaf that cache_add_dev attached to the
// device. The leaf is read at the time of the call, so its array must outlive the directory.
#define CACHE_NUM_SHOW(field)                                                                      \
    static ssize_t field##_show(device *dev, device_attribute *, char *buf)                        \
    {                                                                                              \
        return sysfs_emit(buf, "%u\n", dev_leaf(dev)->field);                                      \
    }
CACHE_NUM_SHOW(id)
CACHE_NUM_SHOW(level)
CACHE_NUM_SHOW(coherency_line_size)
CACHE_NUM_SHOW(number_of_sets)
CACHE_NUM_SHOW(ways_of_associativity)
CACHE_NUM_SHOW(physical_line_partition)
#undef CACHE_NUM_SHOW

static ssize_t size_show(device *dev, device_attribute *, char *buf)
{
    // Whole units of 1024 bytes, rounded down: a size of 32768 reads as 32K.
    return sysfs_emit(buf, "%uK\n", dev_leaf(dev)->size / 1024);
}

static ssize_t shared_cpu_map_show(device *dev, device_attribute *, char *buf)
{
    // The mask is printed nr_cpu_ids bits wide. With 8 CPUs, a leaf shared by CPUs 0 to 3 reads 0f
    // here and 0-3 in shared_cpu_list.
    return sysfs_emit(buf, "%*pb\n", int(nr_cpu_ids), &dev_leaf(dev)->shared_cpu_map.bits);
}

static ssize_t shared_cpu_list_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%*pbl\n", int(nr_cpu_ids), &dev_leaf(dev)->shared_cpu_map.bits);
}

static ssize_t type_show(device *dev, device_attribute *, char *buf)
{
    switch (dev_leaf(dev)->type) {
    case CACHE_TYPE_DATA:
        return sysfs_emit(buf, "Data\n");
    case CACHE_TYPE_INST:
        return sysfs_emit(buf, "Instruction\n");
    case CACHE_TYPE_UNIFIED:
        return sysfs_emit(buf, "Unified\n");
    default:
        return -EINVAL;
    }
}

static ssize_t allocation_policy_show(device *dev, device_attribute *, char *buf)
{
    unsigned a = dev_leaf(dev)->attributes & (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE);
    if (a == (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE))
        return sysfs_emit(buf, "ReadWriteAllocate\n");
    if (a == CACHE_READ_ALLOCATE)
        return sysfs_emit(buf, "ReadAllocate\n");
    if (a == CACHE_WRITE_ALLOCATE)
        return sysfs_emit(buf, "WriteAllocate\n");
    // Neither bit set gives an empty read; cache_default_attrs_is_visible hides the file for such
    // a leaf.
    return 0;
}

static ssize_t write_policy_show(device *dev, device_attribute *, char *buf)
{
    unsigned a = dev_leaf(dev)->attributes;
    // Write-through wins when both bits are set.
    if (a & CACHE_WRITE_THROUGH)
        return sysfs_emit(buf, "WriteThrough\n");
    if (a & CACHE_WRITE_BACK)
        return sysfs_emit(buf, "WriteBack\n");
    return 0;
}

#define CACHE_ATTR(field) static device_attribute dev_attr_##field = {{#field, 0444}, field##_show, nullptr}
CACHE_ATTR(id);
CACHE_ATTR(level);
CACHE_ATTR(type);
CACHE_ATTR(coherency_line_size);
CACHE_ATTR(ways_of_associativity);
CACHE_ATTR(number_of_sets);
CACHE_ATTR(size);
CACHE_ATTR(allocation_policy);
CACHE_ATTR(write_policy);
CACHE_ATTR(shared_cpu_map);
CACHE_ATTR(shared_cpu_list);
CACHE_ATTR(physical_line_partition);
#undef CACHE_ATTR

static sysfs_attribute *cache_default_attrs[] = {
    &dev_attr_id.attr,
    &dev_attr_type.attr,
    &dev_attr_level.attr,
    &dev_attr_shared_cpu_map.attr,
    &dev_attr_shared_cpu_list.attr,
    &dev_attr_coherency_line_size.attr,
    &dev_attr_ways_of_associativity.attr,
    &dev_attr_number_of_sets.attr,
    &dev_attr_size.attr,
    &dev_attr_allocation_policy.attr,
    &dev_attr_write_policy.attr,
    &dev_attr_physical_line_partition.attr,
    nullptr,
};

// Each file only where the leaf knows its value.
static umode_t cache_default_attrs_is_visible(kobject *kobj, sysfs_attribute *attr, int)
{
    // The answer is taken when the files are created, so the leaf must be filled in before
    // cache_add_dev runs. A value that arrives later does not make its file appear.
    const cacheinfo *l = dev_leaf(kobj_to_dev(kobj));
    umode_t mode = attr->mode;
    if (attr == &dev_attr_id.attr)
        return l->attributes & CACHE_ID ? mode : 0;
    if (attr == &dev_attr_type.attr)
        return l->type ? mode : 0;
    if (attr == &dev_attr_level.attr)
        return l->level ? mode : 0;
    if (attr == &dev_attr_shared_cpu_map.attr || attr == &dev_attr_shared_cpu_list.attr)
        return cpumask_empty(&l->shared_cpu_map) ? 0 : mode;
    if (attr == &dev_attr_coherency_line_size.attr)
        return l->coherency_line_size ? mode : 0;
    // The ways file depends on the size and not on its own value, so a leaf of known size whose
    // ways were never set still shows it, reading 0.
    if (attr == &dev_attr_ways_of_associativity.attr || attr == &dev_attr_size.attr)
        return l->size ? mode : 0;
    if (attr == &dev_attr_number_of_sets.attr)
        return l->number_of_sets ? mode : 0;
    if (attr == &dev_attr_allocation_policy.attr)
        return l->attributes & (CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE) ? mode : 0;
    if (attr == &dev_attr_write_policy.attr)
        return l->attributes & (CACHE_WRITE_THROUGH | CACHE_WRITE_BACK) ? mode : 0;
    if (attr == &dev_attr_physical_line_partition.attr)
        return l->physical_line_partition ? mode : 0;
    return 0;
}

// Without a name, the group's files go straight into index<i> and not into a subdirectory.
static const attribute_group cache_default_group = {
    .name = nullptr,
    .is_visible = cache_default_attrs_is_visible,
    .is_bin_visible = nullptr,
    .bin_size = nullptr,
    .attrs = cache_default_attrs,
    .bin_attrs = nullptr,
};
static const attribute_group *cache_default_groups[] = {&cache_default_group, nullptr};

// Serves both as the tear-down and as the undo of a half-finished cache_add_dev, hence the null
// tests. The index devices go before their parent, and both pointers are reset so that a second
// call does nothing.
static void cpu_cache_sysfs_exit(unsigned cpu)
{
    if (ci_index_dev[cpu]) {
        for (unsigned i = 0; i < get_cpu_cacheinfo(cpu)->num_leaves; i++)
            if (ci_index_dev[cpu][i])
                device_unregister(ci_index_dev[cpu][i]);
        kfree(ci_index_dev[cpu]);
        ci_index_dev[cpu] = nullptr;
    }
    if (ci_cache_dev[cpu])
        device_unregister(ci_cache_dev[cpu]);
    ci_cache_dev[cpu] = nullptr;
}

static int cache_add_dev(unsigned cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    device *parent = get_cpu_device(cpu);
    if (!parent)
        return -ENODEV;
    device *cache = cpu_device_create(parent, nullptr, nullptr, "cache");
    if (IS_ERR(cache))
        return int(PTR_ERR(cache));
    // Stored at once, so that cpu_cache_sysfs_exit can remove it if a later step fails.
    ci_cache_dev[cpu] = cache;
    ci_index_dev[cpu] = static_cast<device **>(kcalloc(ci->num_leaves, sizeof(device *), GFP_KERNEL));
    if (!ci_index_dev[cpu]) {
        cpu_cache_sysfs_exit(cpu);
        return -ENOMEM;
    }
    for (unsigned i = 0; i < ci->num_leaves; i++) {
        cacheinfo *l = leaf(cpu, i);
        if (l->disable_sysfs)
            continue;
        // A leaf without a type ends the loop, while one with disable_sysfs is merely skipped.
        // Names follow the place in the array, so skipping leaf 1 of three leaves index0 and
        // index2.
        if (l->type == CACHE_TYPE_NOCACHE)
            break;
        device *d = cpu_device_create(cache, l, cache_default_groups, "index%1u", i);
        if (IS_ERR(d)) {
            cpu_cache_sysfs_exit(cpu);
            return int(PTR_ERR(d));
        }
        ci_index_dev[cpu][i] = d;
    }
    cpumask_set_cpu(cpu, &cache_dev_map);
    return 0;
}

// The share of the last-level cache each CPU using it gets, and the page allocator's per-CPU
// lists sized to it.
static void update_per_cpu_data_slice_size(unsigned cpu)
{
    cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
    if (!last_level_cache_is_valid(cpu))
        return;
    cacheinfo *llc = leaf(cpu, ci->num_leaves - 1);
    // The share is meant for data, so a last leaf that holds only instructions sets nothing.
    if (llc->type != CACHE_TYPE_DATA && llc->type != CACHE_TYPE_UNIFIED)
        return;
    if (!cpumask_test_cpu(cpu, &llc->shared_cpu_map))
        return;
    // A 32 MiB cache gives 16 MiB each to two sharers and 8 MiB each to four. Every CPU that joins
    // changes the share, so it is written to all the sharers and not just to the newcomer.
    unsigned sharers = cpumask_weight(&llc->shared_cpu_map);
    for (unsigned sib = 0; sib < nr_cpu_ids; sib++) {
        if (!cpumask_test_cpu(sib, &llc->shared_cpu_map))
            continue;
        get_cpu_cacheinfo(sib)->per_cpu_data_slice_size = llc->size / sharers;
        setup_pcp_cacheinfo(sib);
    }
}

// The hot-plug state's start-up and tear-down.
static int cacheinfo_cpu_online(unsigned cpu)
{
    int rc = detect_cache_attributes(cpu);
    if (rc)
        return rc;
    rc = cache_add_dev(cpu);
    if (rc) {
        // cache_add_dev has already removed its own devices, so only the maps are left to undo.
        cache_shared_cpu_map_remove(cpu);
        return rc;
    }
    update_per_cpu_data_slice_size(cpu);
    return 0;
}

static int cacheinfo_cpu_pre_down(unsigned cpu)
{
    if (cpumask_test_cpu(cpu, &cache_dev_map)) {
        cpumask_clear_cpu(cpu, &cache_dev_map);
        cpu_cache_sysfs_exit(cpu);
    }
    // Comes after the directories are gone, since their files read these maps.
    cache_shared_cpu_map_remove(cpu);
    return 0;
}

int cacheinfo_sysfs_init()
{
    return cpuhp_setup_state(CPUHP_AP_BASE_CACHEINFO_ONLINE, "base/cacheinfo:online", cacheinfo_cpu_online,
                             cacheinfo_cpu_pre_down);
}
// After the topology files of the same level.
device_initcall_sync(cacheinfo_sysfs_init);

} // namespace vorel
