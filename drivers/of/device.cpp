// The device tree's side of a device's identity: the module alias of a node (of:N<name>T<type>
// then C<compatible> for each compatible string), the "modalias" text and the OF_ uevent
// variables of a device bound to a node, the CPU and cache nodes of "/cpus", and the reserved
// memory regions handed to devices.
#include <vorel/of_platform.h>

#include <vorel/cpu_device.h>
#include <vorel/errno.h>
#include <vorel/kobject.h>
#include <vorel/mutex.h>
#include <vorel/of_address.h>
#include <vorel/of_reserved_mem.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

// Module aliases and uevents.

ssize_t of_modalias(const device_node *np, char *str, ssize_t len)
{
    if ((len > 0 && !str) || len < 0)
        return -EINVAL;
    const char *type = static_cast<const char *>(of_get_property(np, "device_type", nullptr));
    // The name and the type: %c keeps the letter T out of the node-name specifier.
    ssize_t csize = snprintf(str, size_t(len), "of:N%pOFn%c%s", np, 'T', type);
    ssize_t total = csize;
    if (csize >= len)
        csize = len > 0 ? len - 1 : 0;
    len -= csize;
    str += csize;

    const property *prop = of_find_property(np, "compatible", nullptr);
    for (const char *compat = of_prop_next_string(prop, nullptr); compat; compat = of_prop_next_string(prop, compat)) {
        csize = snprintf(str, size_t(len), "C%s", compat);
        total += csize;
        if (csize >= len)
            continue;
        // Spaces cannot appear in a module alias.
        for (char *c = str; (c = strchr(c, ' '));)
            *c++ = '_';
        len -= csize;
        str += csize;
    }
    return total;
}

ssize_t of_device_modalias(device *dev, char *str, ssize_t len)
{
    if (!dev || !dev->of_node || dev->of_node_reused)
        return -ENODEV;
    // The alias takes at most len - 2 characters: its terminator's place becomes the newline.
    ssize_t sl = of_modalias(dev->of_node, str, len - 1);
    if (sl < 0)
        return sl;
    if (sl > len - 2)
        return -ENOMEM;
    str[sl++] = '\n';
    str[sl] = 0;
    return sl;
}

void of_device_uevent(const device *dev, uevent_env *env)
{
    if (!dev || !dev->of_node)
        return;
    device_node *np = dev->of_node;
    add_uevent_var(env, "OF_NAME=%pOFn", np);
    add_uevent_var(env, "OF_FULLNAME=%pOF", np);
    const char *type = static_cast<const char *>(of_get_property(np, "device_type", nullptr));
    if (type)
        add_uevent_var(env, "OF_TYPE=%s", type);

    int seen = 0;
    const property *prop = of_find_property(np, "compatible", nullptr);
    for (const char *compat = of_prop_next_string(prop, nullptr); compat; compat = of_prop_next_string(prop, compat))
        add_uevent_var(env, "OF_COMPATIBLE_%d=%s", seen++, compat);
    add_uevent_var(env, "OF_COMPATIBLE_N=%d", seen);

    seen = 0;
    mutex_guard m(of_mutex);
    for (alias_prop *app : list_entries(&aliases_lookup, &alias_prop::link)) {
        if (app->np != np)
            continue;
        // The alias's full name is its stem and number.
        add_uevent_var(env, "OF_ALIAS_%d=%s", seen, app->alias);
        seen++;
    }
}

int of_device_uevent_modalias(const device *dev, uevent_env *env)
{
    if (!dev || !dev->of_node || dev->of_node_reused)
        return -ENODEV;
    if (add_uevent_var(env, "MODALIAS="))
        return -ENOMEM;
    // The alias goes in place of the variable's terminator.
    ssize_t room = ssize_t(sizeof(env->buf)) - env->buflen;
    ssize_t sl = of_modalias(dev->of_node, &env->buf[env->buflen - 1], room);
    if (sl < 0)
        return int(sl);
    if (sl >= room)
        return -ENOMEM;
    env->buflen += int(sl);
    return 0;
}

// CPU and cache nodes.

static bool __of_find_n_match_cpu_property(const device_node *cpun, const char *prop_name, int cpu,
                                           unsigned int *thread)
{
    int ac = of_n_addr_cells(cpun);
    int prop_len;
    const u32 *cell = static_cast<const u32 *>(of_get_property(cpun, prop_name, &prop_len));
    if (!cell && !ac && arch_match_cpu_phys_id(cpu, 0))
        return true;
    if (!cell || !ac)
        return false;
    int nr = prop_len / (4 * ac);
    for (int tid = 0; tid < nr; tid++) {
        if (arch_match_cpu_phys_id(cpu, of_read_number(&cell[tid * ac], ac))) {
            if (thread)
                *thread = unsigned(tid);
            return true;
        }
    }
    return false;
}

bool arch_find_n_match_cpu_physical_id(device_node *cpun, int cpu, unsigned int *thread)
{
    return __of_find_n_match_cpu_property(cpun, "ibm,ppc-interrupt-server#s", cpu, thread) ||
           __of_find_n_match_cpu_property(cpun, "reg", cpu, thread);
}

device_node *of_get_next_cpu_node(device_node *prev)
{
    device_node *node = prev ? of_get_parent(prev) : of_find_node_by_path("/cpus");
    if (!node)
        return nullptr;
    device_node *next = prev ? prev->sibling : node->child;
    for (; next; next = next->sibling) {
        if (__of_device_is_fail(next))
            continue;
        if (of_node_name_eq(next, "cpu") || __of_node_is_type(next, "cpu"))
            break;
    }
    return next;
}

device_node *of_get_cpu_node(int cpu, unsigned int *thread)
{
    for (device_node *cpun = of_get_next_cpu_node(nullptr); cpun; cpun = of_get_next_cpu_node(cpun))
        if (arch_find_n_match_cpu_physical_id(cpun, cpu, thread))
            return cpun;
    return nullptr;
}

int of_cpu_node_to_id(device_node *cpu_node)
{
    device_node *np = of_get_cpu_node(0, nullptr);
    return np && np == cpu_node ? 0 : -ENODEV;
}

u64 of_get_cpu_hwid(device_node *cpun, unsigned int thread)
{
    int ac = of_n_addr_cells(cpun);
    int len;
    const u32 *cell = static_cast<const u32 *>(of_get_property(cpun, "reg", &len));
    if (!cell || !ac || (4 * ac * int(thread + 1)) > len)
        return ~0ull;
    return of_read_number(&cell[int(thread) * ac], ac);
}

device_node *of_get_cpu_state_node(const device_node *cpu_node, int index)
{
    of_phandle_args args;
    if (!of_parse_phandle_with_args(cpu_node, "power-domains", "#power-domain-cells", 0, &args)) {
        device_node *state = of_parse_phandle(args.np, "domain-idle-states", index);
        if (state)
            return state;
    }
    return of_parse_phandle(cpu_node, "cpu-idle-states", index);
}

device_node *of_find_next_cache_node(const device_node *np)
{
    device_node *child = of_parse_phandle(np, "l2-cache", 0);
    if (!child)
        child = of_parse_phandle(np, "next-level-cache", 0);
    return child;
}

device_node *of_cpu_device_node_get(int cpu)
{
    device *cpu_dev = get_cpu_device(unsigned(cpu));
    if (!cpu_dev)
        return of_get_cpu_node(cpu, nullptr);
    return of_node_get(cpu_dev->of_node);
}

int of_find_last_cache_level(unsigned int cpu)
{
    u32 cache_level = 0;
    device_node *prev = nullptr;
    for (device_node *np = of_cpu_device_node_get(int(cpu)); np; np = of_find_next_cache_node(np))
        prev = np;
    if (prev)
        of_property_read_u32(prev, "cache-level", &cache_level);
    return int(cache_level);
}

// Regions handed to devices.

namespace {

struct rmem_assigned_device {
    device *dev;
    reserved_mem *rmem;
    list_head list;
};

LIST_HEAD(of_rmem_assigned_device_list);
DEFINE_MUTEX(of_rmem_assigned_device_mutex);

} // namespace

int of_reserved_mem_device_init_by_idx(device *dev, device_node *np, int idx)
{
    if (!np || !dev)
        return -EINVAL;
    device_node *target = of_parse_phandle(np, "memory-region", idx);
    if (!target)
        return -ENODEV;
    if (!of_device_is_available(target))
        return 0;
    reserved_mem *rmem = of_reserved_mem_lookup(target);
    if (!rmem || !rmem->ops || !rmem->ops->device_init)
        return -EINVAL;
    auto *rd = static_cast<rmem_assigned_device *>(kmalloc(sizeof(rmem_assigned_device), GFP_KERNEL));
    if (!rd)
        return -ENOMEM;
    int ret = rmem->ops->device_init(rmem, dev);
    if (ret) {
        kfree(rd);
        return ret;
    }
    rd->dev = dev;
    rd->rmem = rmem;
    {
        mutex_guard m(of_rmem_assigned_device_mutex);
        list_add(&rd->list, &of_rmem_assigned_device_list);
    }
    dev_info(dev, "assigned reserved memory node %s\n", rmem->name);
    return 0;
}

int of_reserved_mem_device_init_by_name(device *dev, device_node *np, const char *name)
{
    int idx = of_property_match_string(np, "memory-region-names", name);
    // A missing name looks up no region at all.
    return of_reserved_mem_device_init_by_idx(dev, np, idx < 0 ? -1 : idx);
}

void of_reserved_mem_device_release(device *dev)
{
    LIST_HEAD(release_list);
    {
        mutex_guard m(of_rmem_assigned_device_mutex);
        for (rmem_assigned_device *rd : list_entries_safe(&of_rmem_assigned_device_list, &rmem_assigned_device::list))
            if (rd->dev == dev)
                list_move_tail(&rd->list, &release_list);
    }
    for (rmem_assigned_device *rd : list_entries_safe(&release_list, &rmem_assigned_device::list)) {
        if (rd->rmem && rd->rmem->ops && rd->rmem->ops->device_release)
            rd->rmem->ops->device_release(rd->rmem, dev);
        kfree(rd);
    }
}

} // namespace vorel
