// The UTS sysctls: /proc/sys/kernel "arch", "ostype", "osrelease", "version", "hostname" and
// "domainname", each a field of the caller's UTS namespace; the host and domain names are
// writable and pollable.
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/nsproxy.h>
#include <vorel/random.h>
#include <vorel/rwsem.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/sys.h>
#include <vorel/sysctl.h>
#include <vorel/utsname.h>

namespace vorel {

namespace {

// The entry's field in the caller's namespace: the same offset as in the initial record.
char *get_uts(const ctl_table *table)
{
    char *which = static_cast<char *>(table->data);
    which = (which - reinterpret_cast<char *>(&init_uts_ns)) + reinterpret_cast<char *>(current_uts_ns());
    return which;
}

DEFINE_CTL_TABLE_POLL(hostname_poll);
DEFINE_CTL_TABLE_POLL(domainname_poll);

} // namespace

int proc_do_uts_string(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // The string handler works on a local copy: the names may only be touched under uts_sem.
    char tmp_data[__NEW_UTS_LEN + 1];
    ctl_table uts_table = *table;
    uts_table.data = tmp_data;

    down_read(uts_sem());
    memcpy(tmp_data, get_uts(table), sizeof(tmp_data));
    up_read(uts_sem());
    int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);

    if (write) {
        // Copied back even when the handler failed: it may have changed part of the copy.
        add_device_randomness(tmp_data, sizeof(tmp_data));
        down_write(uts_sem());
        memcpy(get_uts(table), tmp_data, sizeof(tmp_data));
        up_write(uts_sem());
        proc_sys_poll_notify(table->poll);
    }
    return r;
}

namespace {

const ctl_table uts_kern_table[] = {
    {.procname = "arch", .data = init_uts_ns.name.machine, .maxlen = sizeof(init_uts_ns.name.machine), .mode = 0444,
     .proc_handler = proc_do_uts_string, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "ostype", .data = init_uts_ns.name.sysname, .maxlen = sizeof(init_uts_ns.name.sysname), .mode = 0444,
     .proc_handler = proc_do_uts_string, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "osrelease", .data = init_uts_ns.name.release, .maxlen = sizeof(init_uts_ns.name.release),
     .mode = 0444, .proc_handler = proc_do_uts_string, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "version", .data = init_uts_ns.name.version, .maxlen = sizeof(init_uts_ns.name.version), .mode = 0444,
     .proc_handler = proc_do_uts_string, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "hostname", .data = init_uts_ns.name.nodename, .maxlen = sizeof(init_uts_ns.name.nodename),
     .mode = 0644, .proc_handler = proc_do_uts_string, .poll = &hostname_poll, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "domainname", .data = init_uts_ns.name.domainname, .maxlen = sizeof(init_uts_ns.name.domainname),
     .mode = 0644, .proc_handler = proc_do_uts_string, .poll = &domainname_poll, .extra1 = nullptr,
     .extra2 = nullptr},
};
static_assert(UTS_PROC_HOSTNAME == 4 && UTS_PROC_DOMAINNAME == 5);

} // namespace

void uts_proc_notify(uts_proc which)
{
    proc_sys_poll_notify(uts_kern_table[which].poll);
}

static int utsname_sysctl_init()
{
    register_sysctl_init("kernel", uts_kern_table);
    return 0;
}
device_initcall(utsname_sysctl_init);

} // namespace vorel
