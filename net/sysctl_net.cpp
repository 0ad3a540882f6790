// The "net" sysctl root: every network namespace has its own set of entries under
// /proc/sys/net, found through the reading task's namespace, owned by the root of the
// namespace's owning user namespace, and writable by whoever administers that namespace.
#include <vorel/bug.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/module.h>
#include <vorel/net_namespace.h>
#include <vorel/nsproxy.h>
#include <vorel/printk.h>
#include <vorel/sched.h>
#include <vorel/sections.h>
#include <vorel/task.h>
#include <vorel/user_namespace.h>

namespace vorel {

// The reading task's namespace (the initial one for a task past its namespaces).
static net *current_net()
{
    nsproxy *nsp = current->nsproxy;
    return nsp ? nsp->net_ns : &init_net;
}

static sysctl_set *net_ctl_header_lookup(sysctl_root *) { return &current_net()->sysctls; }

static int is_seen(sysctl_set *set) { return &current_net()->sysctls == set; }

// An administrator of the namespace gets the owner's bits for group and others too.
static int net_ctl_permissions(ctl_table_header *head, const ctl_table *table)
{
    net *n = container_of(head->set, net, sysctls);
    if (ns_capable_noaudit(n->owner_user_ns, CAP_NET_ADMIN)) {
        int mode = (table->mode >> 6) & 7;
        return (mode << 6) | (mode << 3) | mode;
    }
    return table->mode;
}

static void net_ctl_set_ownership(ctl_table_header *head, kuid_t *uid, kgid_t *gid)
{
    net *n = container_of(head->set, net, sysctls);
    kuid_t ns_root_uid = make_kuid(n->owner_user_ns, 0);
    kgid_t ns_root_gid = make_kgid(n->owner_user_ns, 0);
    if (uid_valid(ns_root_uid))
        *uid = ns_root_uid;
    if (gid_valid(ns_root_gid))
        *gid = ns_root_gid;
}

static constinit sysctl_root net_sysctl_root = {
    .default_set = {},
    .lookup = net_ctl_header_lookup,
    .set_ownership = net_ctl_set_ownership,
    .permissions = net_ctl_permissions,
};

static int sysctl_net_init(net *n)
{
    setup_sysctl_set(&n->sysctls, &net_sysctl_root, is_seen);
    return 0;
}

static void sysctl_net_exit(net *n) { retire_sysctl_set(&n->sysctls); }

static constinit pernet_operations sysctl_pernet_ops = {
    .list = {},
    .init = sysctl_net_init,
    .pre_exit = nullptr,
    .exit = sysctl_net_exit,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// Whether addr lies in the kernel's initialised or zero-initialised data.
static bool is_kernel_data(unsigned long addr)
{
    kernel_section_bounds b;
    arch_kernel_section_bounds(&b);
    return (addr >= b.data_start && addr < b.data_end) || (addr >= b.bss_start && addr < b.bss_end);
}

// A writable entry of another namespace's table that points at global data would let that
// namespace change every namespace's value: it becomes read-only there.
static void ensure_safe_net_sysctl(const char *path, ctl_table *table, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        ctl_table *ent = &table[i];
        if (!(ent->mode & 0222))
            continue;
        unsigned long addr = reinterpret_cast<unsigned long>(ent->data);
        const char *where;
        if (is_module_address(addr))
            where = "module";
        else if (is_kernel_data(addr))
            where = "kernel";
        else
            continue;
        pr_warn("sysctl %s/%s: data points to %s global data: %ps\n", path, ent->procname, where, ent->data);
        ent->mode &= ~0222;
    }
}

ctl_table_header *register_net_sysctl_sz(net *n, const char *path, ctl_table *table, size_t count)
{
    if (!net_eq(n, &init_net))
        ensure_safe_net_sysctl(path, table, count);
    return __register_sysctl_table(&n->sysctls, path, table, count);
}

void unregister_net_sysctl_table(ctl_table_header *header) { unregister_sysctl_table(header); }

int net_sysctl_init()
{
    static const ctl_table empty[1] = {};
    ctl_table_header *net_header = register_sysctl_sz("net", empty, 0);
    if (!net_header)
        return -ENOMEM;
    setup_sysctl_set(&net_sysctl_root.default_set, &net_sysctl_root, nullptr);
    int ret = register_pernet_subsys(&sysctl_pernet_ops);
    if (ret) {
        unregister_sysctl_table(net_header);
        return ret;
    }
    return 0;
}
// First of the network initialisation: every later table registers under "net".
core_initcall(net_sysctl_init);

} // namespace vorel
