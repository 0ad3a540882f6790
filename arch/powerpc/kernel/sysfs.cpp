// The processor in the device model: CPU 0's device with its "physical_id" file, attributes
// other code adds to every CPU device, the one-time enabling of the performance counters, and
// the processor's caches under cpu0/cache/indexN, described from the device tree's CPU node
// and the next-level cache nodes it links to.
#include <vorel/bitmap.h>
#include <vorel/bug.h>
#include <vorel/cpu_device.h>
#include <vorel/cpuhotplug.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kobject.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/of.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <asm/machdep.h>
#include <asm/prom.h>
#include <asm/sysfs.h>

namespace vorel {

// Registers the processor's device and answers reads of its cache files. At boot topology_init
// registers the device and then a hotplug callback, which has cacheinfo_cpu_online turn
// device-tree nodes into cache_desc objects on cache_list. In such a chain next_local leads from
// level to level and local_next from the data half to the instruction half. Each descriptor then
// gets a kobject, and a read of one of its files comes back through cache_index_show to a function
// that takes the descriptor. Size, line and set values are not stored but read from the node again
// at each read.
cpu cpu_devices[NR_CPUS];

// Serialises the four functions below that add or remove attributes; the cache list and
// directories are not under it.
static DEFINE_MUTEX(cpu_attr_mutex);

// Skips numbers without a registered device, so f never sees null. A device registered after the
// walk does not get the attribute from it.
template <typename F> static void for_each_cpu_device(F f)
{
    for (unsigned c = 0; c < NR_CPUS; c++)
        if (device *dev = get_cpu_device(c))
            f(dev);
}

int cpu_add_dev_attr(device_attribute *attr)
{
    mutex_lock(&cpu_attr_mutex);
    for_each_cpu_device([&](device *dev) { device_create_file(dev, attr); });
    mutex_unlock(&cpu_attr_mutex);
    return 0;
}

// A group that fails on one device gives a warning, and the walk goes on to the next; the result
// does not carry the failure.
int cpu_add_dev_attr_group(attribute_group *group)
{
    mutex_lock(&cpu_attr_mutex);
    for_each_cpu_device([&](device *dev) { WARN_ON(sysfs_create_group(&dev->kobj, group)); });
    mutex_unlock(&cpu_attr_mutex);
    return 0;
}

void cpu_remove_dev_attr(device_attribute *attr)
{
    mutex_lock(&cpu_attr_mutex);
    for_each_cpu_device([&](device *dev) { device_remove_file(dev, attr); });
    mutex_unlock(&cpu_attr_mutex);
}

void cpu_remove_dev_attr_group(attribute_group *group)
{
    mutex_lock(&cpu_attr_mutex);
    for_each_cpu_device([&](device *dev) { sysfs_remove_group(&dev->kobj, group); });
    mutex_unlock(&cpu_attr_mutex);
}

void ppc_enable_pmcs()
{
    static constinit bool done = false;
    if (done)
        return;
    // Set before the hook is called, so a call made from within the hook returns at once. A
    // machine without the hook counts as done too.
    done = true;
    if (ppc_md.enable_pmcs)
        ppc_md.enable_pmcs();
}

// Prints the boot processor's hardware number and ignores the device, which fits because
// topology_init creates the file on CPU 0's device alone.
static ssize_t physical_id_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", boot_cpu_hwid); }
static DEVICE_ATTR_RO(physical_id);

// ---- Cache information ----

struct cache_type_info {
    const char *const name, *const size_prop, *const line_size_prop, *const block_size_prop, *const nr_sets_prop;
};

// The values index cache_type_info_table, so the two must keep the same order. Both unified types
// show as "Unified" but read different properties: UNIFIED_D is for a unified cache described in
// the cpu node itself, under the d-cache names.
enum { CACHE_TYPE_UNIFIED = 0, CACHE_TYPE_UNIFIED_D = 1, CACHE_TYPE_INSTRUCTION = 2, CACHE_TYPE_DATA = 3 };

static constexpr cache_type_info cache_type_info_table[] = {
    {"Unified", "cache-size", "cache-line-size", "cache-block-size", "cache-sets"},
    {"Unified", "d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
    {"Instruction", "i-cache-size", "i-cache-line-size", "i-cache-block-size", "i-cache-sets"},
    {"Data", "d-cache-size", "d-cache-line-size", "d-cache-block-size", "d-cache-sets"},
};

struct cache_desc {
    // The node the properties are read from; the two halves of a split cache share it and differ
    // in type.
    device_node *ofnode;
    int type;
    int level;
    // The link in cache_list, which holds the descriptors of every level, not one chain.
    list_head list;
    cache_desc *next_local; // the next level
    cache_desc *local_next; // the instruction half of a split L1
    // The CPUs whose chain runs through this cache; cacheinfo_cpu_online sets the bits.
    cpumask shared_cpu_map;
};

struct cache_index_dir;
struct cache_dir {
    kobject *kobj;
    cache_index_dir *index;
};
// One indexN directory. The kobject is embedded so that cache_index_show can get from it back to
// the descriptor.
struct cache_index_dir {
    kobject kobj;
    cache_index_dir *next;
    cache_desc *cache;
};

static LIST_HEAD(cache_list);
static cache_dir *cache_dir_pcpu[NR_CPUS];

static const char *cache_type_string(const cache_desc *c) { return cache_type_info_table[c->type].name; }

// The zeroed allocation leaves both chain pointers null and the CPU map empty. The result is
// already on cache_list, so it must be dropped through release_cache and not by a bare kfree.
static cache_desc *new_cache(int type, int level, device_node *node)
{
    auto *c = static_cast<cache_desc *>(kzalloc(sizeof(cache_desc), GFP_KERNEL));
    if (!c)
        return nullptr;
    c->type = type;
    c->level = level;
    c->ofnode = node;
    INIT_LIST_HEAD(&c->list);
    list_add(&c->list, &cache_list);
    return c;
}

// Accepts null, so that a half-made split pair can be passed in whole. A descriptor whose
// next_local still points here would be left dangling, hence the warning before the free.
static void release_cache(cache_desc *c)
{
    if (!c)
        return;
    for (cache_desc *it : list_entries(&cache_list, &cache_desc::list))
        if (it->next_local == c)
            WARN_ONCE(1, "cache for %pOFP(%s) refers to cache for %pOFP(%s)\n", it->ofnode, cache_type_string(it),
                      c->ofnode, cache_type_string(c));
    list_del(&c->list);
    kfree(c);
}

static bool cache_node_is_unified(const device_node *np) { return of_property_read_bool(np, "cache-unified"); }

// Passes over the instruction half of a split L1, which has the same node as the data half. The
// data half is the one to return, since only its local_next reaches the other.
static cache_desc *cache_lookup_by_node(const device_node *node)
{
    for (cache_desc *it : list_entries(&cache_list, &cache_desc::list))
        if (it->ofnode == node && (it->level != 1 || it->type != CACHE_TYPE_INSTRUCTION))
            return it;
    return nullptr;
}

// Reuses the node's descriptor if there is one, so CPUs that link to the same next-level node
// share it and its CPU map. Otherwise it makes one unified descriptor or a data and instruction
// pair, and null means that an allocation failed.
static cache_desc *cache_lookup_or_instantiate(device_node *node, int level)
{
    cache_desc *c = cache_lookup_by_node(node);
    WARN_ONCE(c && c->level != level, "cache level mismatch on lookup (got %d, expected %d)\n", c->level, level);
    if (c)
        return c;
    if (cache_node_is_unified(node))
        return new_cache(__of_node_is_type(node, "cpu") ? CACHE_TYPE_UNIFIED_D : CACHE_TYPE_UNIFIED, level, node);
    cache_desc *d = new_cache(CACHE_TYPE_DATA, level, node);
    cache_desc *i = new_cache(CACHE_TYPE_INSTRUCTION, level, node);
    if (!d || !i) {
        release_cache(d);
        release_cache(i);
        return nullptr;
    }
    d->local_next = i;
    return d;
}

// Points each half of the smaller level at the bigger cache: with a split L1, data and instruction
// both get the L2. A link set earlier stays, so running this again on a shared chain changes
// nothing.
static void link_cache_lists(cache_desc *smaller, cache_desc *bigger)
{
    WARN_ONCE(bigger->level != smaller->level + 1, "linking L%i cache %pOFP to L%i cache %pOFP; skipped a level?\n",
              smaller->level, smaller->ofnode, bigger->level, bigger->ofnode);
    for (; smaller; smaller = smaller->local_next)
        if (!smaller->next_local)
            smaller->next_local = bigger;
}

// One of the row's properties of the cache's node: 0, or -ENODEV when the node lacks it.
static int cache_prop(const cache_desc *c, const char *const cache_type_info::*prop, unsigned *ret)
{
    // Read into a local, so *ret stays untouched when the property is missing.
    u32 v;
    if (of_property_read_u32(c->ofnode, cache_type_info_table[c->type].*prop, &v))
        return -ENODEV;
    *ret = v;
    return 0;
}

static int cache_size(const cache_desc *c, unsigned *ret) { return cache_prop(c, &cache_type_info::size_prop, ret); }

static int cache_get_line_size(const cache_desc *c, unsigned *ret)
{
    // The block size stands in when the node has no line size; only the lack of both is an error.
    if (cache_prop(c, &cache_type_info::line_size_prop, ret) && cache_prop(c, &cache_type_info::block_size_prop, ret))
        return -ENODEV;
    return 0;
}

static int cache_nr_sets(const cache_desc *c, unsigned *ret) { return cache_prop(c, &cache_type_info::nr_sets_prop, ret); }

static int cache_associativity(const cache_desc *c, unsigned *ret)
{
    unsigned sets, size, line;
    if (cache_nr_sets(c, &sets))
        return -ENODEV;
    // Tested before size and line are read, so a one-set cache gets its answer even if the node
    // lacks those.
    if (sets == 1) {
        *ret = 0; // fully associative
        return 0;
    }
    // The zero tests keep the division below from dividing by zero. For example, 32768 bytes in
    // 128 sets of 32-byte lines give 32768 / 128 / 32 = 8 ways.
    if (cache_size(c, &size) || cache_get_line_size(c, &line) || !sets || !size || !line)
        return -ENODEV;
    *ret = size / sets / line;
    return 0;
}

struct cache_attr {
    sysfs_attribute attr;
    ssize_t (*show)(const cache_desc *c, char *buf);
};

static ssize_t size_show(const cache_desc *c, char *buf)
{
    unsigned v;
    // Whole kilobytes, rounded down: 32768 prints as "32K".
    return cache_size(c, &v) ? -ENODEV : sysfs_emit(buf, "%uK\n", v / 1024);
}
static ssize_t line_size_show(const cache_desc *c, char *buf)
{
    unsigned v;
    return cache_get_line_size(c, &v) ? -ENODEV : sysfs_emit(buf, "%u\n", v);
}
static ssize_t nr_sets_show(const cache_desc *c, char *buf)
{
    unsigned v;
    return cache_nr_sets(c, &v) ? -ENODEV : sysfs_emit(buf, "%u\n", v);
}
static ssize_t associativity_show(const cache_desc *c, char *buf)
{
    unsigned v;
    return cache_associativity(c, &v) ? -ENODEV : sysfs_emit(buf, "%u\n", v);
}
static ssize_t type_show(const cache_desc *c, char *buf) { return sysfs_emit(buf, "%s\n", cache_type_string(c)); }
static ssize_t level_show(const cache_desc *c, char *buf) { return sysfs_emit(buf, "%d\n", c->level); }
static ssize_t shared_cpu_map_show(const cache_desc *c, char *buf)
{
    // The first argument picks the form: false prints a hexadecimal mask, true a list of ranges.
    // With CPU 0 alone the list reads "0".
    return bitmap_print_to_pagebuf(false, buf, &c->shared_cpu_map.bits, nr_cpu_ids);
}
static ssize_t shared_cpu_list_show(const cache_desc *c, char *buf)
{
    return bitmap_print_to_pagebuf(true, buf, &c->shared_cpu_map.bits, nr_cpu_ids);
}

static cache_attr cache_type_attr = {{"type", 0444}, type_show};
static cache_attr cache_level_attr = {{"level", 0444}, level_show};
static cache_attr cache_shared_cpu_map_attr = {{"shared_cpu_map", 0444}, shared_cpu_map_show};
static cache_attr cache_shared_cpu_list_attr = {{"shared_cpu_list", 0444}, shared_cpu_list_show};
static cache_attr cache_size_attr = {{"size", 0444}, size_show};
static cache_attr cache_line_size_attr = {{"coherency_line_size", 0444}, line_size_show};
static cache_attr cache_nr_sets_attr = {{"number_of_sets", 0444}, nr_sets_show};
static cache_attr cache_assoc_attr = {{"ways_of_associativity", 0444}, associativity_show};

// These four need only the descriptor, so they come with the kobject through its type's default
// groups. The optional ones below depend on properties the node may lack.
static sysfs_attribute *cache_index_default_attrs[] = {&cache_type_attr.attr, &cache_level_attr.attr,
                                                       &cache_shared_cpu_map_attr.attr,
                                                       &cache_shared_cpu_list_attr.attr, nullptr};
static const attribute_group cache_index_default_group = {.attrs = cache_index_default_attrs};
static const attribute_group *cache_index_default_groups[] = {&cache_index_default_group, nullptr};
static cache_attr *const cache_index_opt_attrs[] = {&cache_size_attr, &cache_line_size_attr, &cache_nr_sets_attr,
                                                    &cache_assoc_attr};

// Both arguments are members of larger objects: the kobject leads to the directory and its cache,
// the attribute to the function that prints the value.
static ssize_t cache_index_show(kobject *k, sysfs_attribute *attr, char *buf)
{
    auto *index = container_of(k, cache_index_dir, kobj);
    auto *ca = container_of(attr, cache_attr, attr);
    return ca->show(index->cache, buf);
}

// Frees nothing, as the memory is not owned by the reference count: cacheinfo_create_index_dirs
// calls kfree itself after kobject_put, and a kfree here would free the directory twice.
static void cache_index_release(kobject *) {}

static const sysfs_ops cache_index_ops = {cache_index_show, nullptr};
static const kobj_type cache_index_type = {
    .release = cache_index_release,
    .sysfs_ops = &cache_index_ops,
    .default_groups = cache_index_default_groups,
};

// Tries each show function on a scratch buffer and keeps the attribute only if it prints
// something. Without memory for the buffer the directory stays, with its default files only.
static void cacheinfo_create_index_opt_attrs(cache_index_dir *dir)
{
    auto *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
    if (!buf)
        return;
    for (cache_attr *a : cache_index_opt_attrs)
        // A file only for the values this cache's node gives.
        if (a->show(dir->cache, buf) > 0)
            sysfs_create_file(&dir->kobj, &a->attr);
    kfree(buf);
}

// Numbers the directories level by level, data before instruction: a split L1 with a unified L2
// gives index0 for data, index1 for instruction and index2 for the L2. A failure ends the walk and
// keeps the directories made so far.
static void cacheinfo_create_index_dirs(cache_dir *dir, cache_desc *chain)
{
    int index = 0;
    cache_index_dir **tail = &dir->index;
    for (cache_desc *level = chain; level; level = level->next_local)
        for (cache_desc *c = level; c; c = c->local_next) {
            auto *d = static_cast<cache_index_dir *>(kzalloc(sizeof(cache_index_dir), GFP_KERNEL));
            if (!d)
                return;
            d->cache = c;
            if (kobject_init_and_add(&d->kobj, &cache_index_type, dir->kobj, "index%d", index++)) {
                // A kobject whose add failed still holds a reference and its name, which the put
                // drops; the memory around it is freed separately.
                kobject_put(&d->kobj);
                kfree(d);
                return;
            }
            cacheinfo_create_index_opt_attrs(d);
            *tail = d;
            // Moved on only after success, so the list holds registered directories in index
            // order.
            tail = &d->next;
        }
}

void cacheinfo_cpu_online(unsigned cpu)
{
    device_node *cpu_node = of_get_cpu_node(int(cpu), nullptr);
    if (!cpu_node) {
        WARN_ONCE(1, "no OF node found for CPU %i\n", cpu);
        return;
    }
    cache_desc *l1 = cache_lookup_or_instantiate(cpu_node, 1);
    if (!l1)
        return;
    WARN_ONCE(l1->level != 1, "instantiating cache chain from L%d %s cache for %pOFP instead of an L1\n", l1->level,
              cache_type_string(l1), l1->ofnode);
    WARN_ONCE(!__of_node_is_type(l1->ofnode, "cpu"),
              "instantiating cache chain from node %pOFP of type '%s' instead of a cpu node\n", l1->ofnode,
              static_cast<const char *>(of_get_property(l1->ofnode, "device_type", nullptr) ?: ""));

    // The next levels, bounded so that a loop in the links ends.
    cache_desc *last = l1;
    for (int depth = 0; depth < 8; depth++) {
        device_node *next = of_find_next_cache_node(last->ofnode);
        if (!next)
            break;
        cache_desc *c = cache_lookup_or_instantiate(next, last->level + 1);
        // A node that names itself as its next level looks up to last again; linking that would
        // make next_local point to its own descriptor.
        if (!c || c == last)
            break;
        link_cache_lists(last, c);
        last = c;
    }

    // Done before the directories exist, so the shared_cpu files show this CPU from their first
    // read.
    for (cache_desc *level = l1; level; level = level->next_local)
        for (cache_desc *c = level; c; c = c->local_next) {
            WARN_ONCE(cpumask_test_cpu(cpu, &c->shared_cpu_map), "CPU %i already accounted in %pOFP(%s)\n", cpu,
                      c->ofnode, cache_type_string(c));
            cpumask_set_cpu(cpu, &c->shared_cpu_map);
        }

    device *dev = get_cpu_device(cpu);
    if (!dev) {
        WARN_ONCE(1, "no dev for CPU %i\n", cpu);
        return;
    }
    kobject *kobj = kobject_create_and_add("cache", &dev->kobj);
    if (!kobj)
        return;
    auto *dir = static_cast<cache_dir *>(kzalloc(sizeof(cache_dir), GFP_KERNEL));
    if (!dir) {
        // Without the structure to record it, the "cache" directory is given back.
        kobject_put(kobj);
        return;
    }
    dir->kobj = kobj;
    cache_dir_pcpu[cpu] = dir;
    cacheinfo_create_index_dirs(dir, l1);
}

// Fills in the device's node only if it is unset, and returns 0 even without cache information, so
// that its lack does not stop the CPU from coming online.
static int register_cpu_online(unsigned int cpu)
{
    device *dev = get_cpu_device(cpu);
    if (dev && !dev->of_node)
        dev->of_node = of_get_cpu_node(int(cpu), nullptr);
    cacheinfo_cpu_online(cpu);
    return 0;
}

// The device must be registered before the callback is set up, since cacheinfo_cpu_online hangs
// its directory under it.
int topology_init()
{
    register_cpu(&cpu_devices[0], 0);
    device_create_file(&cpu_devices[0].dev, &dev_attr_physical_id);
    int r = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "powerpc/topology:online", register_cpu_online, nullptr);
    // A dynamic state gives its positive number on success, so only a negative result is a
    // failure.
    WARN_ON(r < 0);
    return 0;
}
subsys_initcall(topology_init);

} // namespace vorel
