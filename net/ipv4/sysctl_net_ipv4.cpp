// The "net/ipv4" sysctl directory: the global table of the initial namespace (memory limits
// and peer-record tuning), and the per-namespace table every namespace gets, whose entries
// are the settings of the namespace's IPv4 record (a copy of the table, pointed at its own
// record, outside the initial namespace).  The special handlers keep the pairs that must stay
// consistent (the local port range against the first unprivileged port, the ping group range
// under its sequence lock) and tell the rest of the stack about changes.
#include <vorel/bitmap.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/jiffies.h>
#include <vorel/net_namespace.h>
#include <vorel/netevent.h>
#include <vorel/netns_ipv4.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/slab.h>
#include <vorel/sysctl.h>
#include <vorel/tcp_fastopen.h>
#include <vorel/crypto/utils.h>
#include <vorel/tcp.h>
#include <vorel/udp.h>
#include <vorel/user_namespace.h>

namespace vorel {

// ---- global values ---------------------------------------------------------------------------------

constinit int sysctl_tcp_max_orphans = 0;
constinit int inet_peer_threshold = 65664;
// Held in jiffies, not seconds: the table entry goes through proc_dointvec_jiffies, so this start
// value of 120 * HZ reads back as 120, and inet_peer_maxttl below it as 600.
constinit int inet_peer_minttl = 120 * int(HZ);
constinit int inet_peer_maxttl = 600 * int(HZ);
constinit long sysctl_tcp_mem[3] = {};
constinit int sysctl_tcp_low_latency = 0;
constinit long sysctl_udp_mem[3] = {};
// The start value lies inside the bounds its table entry enforces, 65536 to 67108864.
constinit unsigned int sysctl_fib_sync_mem = 524288;

// ---- bounds ----------------------------------------------------------------------------------------

static constinit int ip_local_port_range_min[] = {1, 1};
// One entry for each end of the port range, with the same limit for both; the matching minimum
// array has the same shape.
static constinit int ip_local_port_range_max[] = {65535, 65535};
static constinit int ip_privileged_port_max = 65535;
// This bound and the next serve two entries, tcp_min_snd_mss and tcp_mtu_probe_floor, so changing
// one moves the accepted range of both.
static constinit int tcp_min_snd_mss_min = 48;
static constinit int tcp_min_snd_mss_max = 65535;
static constinit unsigned int tcp_probe_interval_max = 4294967;
// The lower bound is negative, so the setting goes through the signed int handler; a u8 entry
// could not hold it.
static constinit int tcp_adv_win_scale_min = -31;
static constinit int tcp_adv_win_scale_max = 31;
static constinit int one_day_secs = 86400;
static constinit int tcp_plb_max_cong_thresh = 256;
static constinit int tcp_rto_max_min = 1000;
static constinit int tcp_rto_max_max = 120000;
// Bounds of the unsigned int entries are unsigned ints themselves, to match the type the handler
// compares with.
static constinit unsigned int u_one = 1;
static constinit unsigned int u_sixty_thousand = 60000;
static constinit unsigned int tcp_child_ehash_entries_max = 16777216;
static constinit unsigned int udp_child_hash_entries_max = 65536;
static constinit unsigned int fib_sync_mem_min = 65536;
static constinit unsigned int fib_sync_mem_max = 67108864;
static constinit unsigned long ip_ping_group_range_min[] = {0, 0};
// One below 4294967295, the all-ones value that stands for "no group", so that value is refused
// while the text is parsed.
static constinit unsigned long ip_ping_group_range_max[] = {4294967294ul, 4294967294ul};
// u8 bounds (the u8 handler reads them as unsigned ints).
static constinit unsigned int u8_five = 5;
static constinit unsigned int u8_thirty_one = 31;
static constinit unsigned int u8_hundred_twenty_seven = 127;

// The namespace whose IPv4 record holds the field at data: data less the field's offset in
// the record.
static net *net_of_field(void *data, const void *field_of_init_net)
{
    // The caller must name the same field that its table entry points at, because
    // ipv4_sysctl_init_net shifts each copied entry by exactly this offset. With init_net at
    // 0x1000, the field at 0x1200 and a copied entry at 0x5200, off is 0x200 and the result is
    // 0x5000. For the initial namespace data equals the field and the result is &init_net.
    uintptr_t off = reinterpret_cast<uintptr_t>(field_of_init_net) - reinterpret_cast<uintptr_t>(&init_net);
    return reinterpret_cast<net *>(reinterpret_cast<uintptr_t>(data) - off);
}

// ---- handlers ----------------------------------------------------------------------------------------

// Two ints, low and high, each 1..65535; the pair is refused when high < low or low is
// below the first unprivileged port.
static int ipv4_local_port_range(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // The table's data pointer serves just to find the namespace. The record packs both ends into
    // one 32-bit word, which the int vector handler could not print or parse in place.
    net *n = net_of_field(table->data, &init_net.ipv4.ip_local_ports_range);
    int range[2];
    // Filling the pair before the handler runs gives a read its values, and lets an end that a
    // write does not supply keep its current value.
    inet_get_local_port_range(&n->ipv4, &range[0], &range[1]);
    // The handler works on the stack pair through this temporary entry, so a write changes nothing
    // in the record until the checks on the whole pair have passed.
    ctl_table tmp = {
        .procname = table->procname,
        .data = range,
        .maxlen = sizeof(range),
        .mode = table->mode,
        .proc_handler = nullptr,
        .poll = nullptr,
        .extra1 = ip_local_port_range_min,
        .extra2 = ip_local_port_range_max,
    };
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret) {
        // The bounds above look at each number by itself; this compares them with each other and
        // with the first unprivileged port. With that port at 1024, "32768 60999" passes, "60999
        // 32768" fails as reversed and "1000 2000" fails because 1000 is below 1024. Equal ends
        // are accepted. A refused pair leaves the record as it was.
        if (range[1] < range[0] || range[0] < READ_ONCE(n->ipv4.sysctl_ip_prot_sock))
            return -EINVAL;
        // The connect-time search steps by two from an even or odd start; ends of the same
        // parity halve the ports it can reach from one of them.
        if ((range[0] & 1) == (range[1] & 1) && !n->ipv4.ip_local_ports_warned) {
            // The flag limits the message to one per namespace, and the range is stored all the
            // same. 32768 with 60999 differ in parity and stay silent; 32768 with 60998 are both
            // even and cause the message.
            n->ipv4.ip_local_ports_warned = true;
            printk_ratelimited("\0013ip_local_port_range: prefer different parity for start/end values.\n");
        }
        // The low end goes in the lower 16 bits and the high end in the upper 16; both are at most
        // 65535, so they cannot overlap. 32768 and 60999 become 0xEE478000. Storing them as one
        // word means a reader without a lock cannot see the low end of one write with the high end
        // of another.
        WRITE_ONCE(n->ipv4.ip_local_ports_range, u32(range[0]) | u32(range[1]) << 16);
    }
    return ret;
}

// 0..65535, never above the low end of the local port range.
static int ipv4_privileged_ports(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    net *n = net_of_field(table->data, &init_net.ipv4.sysctl_ip_prot_sock);
    int low, high;
    // Just low is used here; high is fetched because the helper returns both ends.
    inet_get_local_port_range(&n->ipv4, &low, &high);
    // A local copy takes the parsed number, so a value that fails the comparison with the port
    // range does not reach the record.
    int pports = READ_ONCE(n->ipv4.sysctl_ip_prot_sock);
    ctl_table tmp = {
        .procname = table->procname,
        .data = &pports,
        .maxlen = sizeof(pports),
        .mode = table->mode,
        .proc_handler = nullptr,
        .poll = nullptr,
        .extra1 = SYSCTL_ZERO,
        .extra2 = &ip_privileged_port_max,
    };
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret) {
        // The counterpart of the check in ipv4_local_port_range, and both let the two values be
        // equal. With a range starting at 32768, a write of 32768 is accepted and 40000 is
        // refused; to reach 40000 the port range has to be moved up first.
        if (pports > low)
            return -EINVAL;
        WRITE_ONCE(n->ipv4.sysctl_ip_prot_sock, pports);
    }
    return ret;
}

// Reads both ids without blocking a writer. The sequence is sampled first and checked again after
// the copies; if set_ping_group_range ran in between, both ids are read anew, so the caller gets a
// low and a high that were stored together.
static void inet_get_ping_group_range_table(const net *n, kgid_t *low, kgid_t *high)
{
    const inet_ping_group_range *r = &n->ipv4.ping_group_range;
    unsigned seq;
    do {
        seq = read_seqbegin(&r->lock);
        *low = r->range[0];
        *high = r->range[1];
    } while (read_seqretry(&r->lock, seq));
}

// Both ids change inside one write section, which makes a concurrent reader retry and keeps other
// writers out. Setting them in two sections would let a reader pair a new low with an old high.
static void set_ping_group_range(net *n, kgid_t low, kgid_t high)
{
    inet_ping_group_range *r = &n->ipv4.ping_group_range;
    write_seqlock(&r->lock);
    r->range[0] = low;
    r->range[1] = high;
    write_sequnlock(&r->lock);
}

// Two group ids as the caller's user namespace sees them; a reversed range admits nobody and
// is kept as 1 0.
static int ipv4_ping_group_range(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // The table entry points at the range array inside ping_group_range, so the reference field
    // has to be that array too. Naming the enclosing structure would shift the computed namespace
    // by the array's position within it.
    net *n = net_of_field(table->data, &init_net.ipv4.ping_group_range.range);
    user_namespace *user_ns = current_user_ns();
    kgid_t low, high;
    inet_get_ping_group_range_table(n, &low, &high);
    // The record holds kernel group ids, while the text uses the numbers of the caller's user
    // namespace. The munged conversion gives an id without a mapping there a substitute number, so
    // a read still has something to print.
    unsigned long urange[2] = {from_kgid_munged(user_ns, low), from_kgid_munged(user_ns, high)};
    ctl_table tmp = {
        .procname = table->procname,
        .data = urange,
        .maxlen = sizeof(urange),
        .mode = table->mode,
        .proc_handler = nullptr,
        .poll = nullptr,
        .extra1 = ip_ping_group_range_min,
        .extra2 = ip_ping_group_range_max,
    };
    int ret = proc_doulongvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && !ret) {
        // The casts lose nothing, because the handler has already limited both numbers to
        // 4294967294. A number that has no mapping in the caller's user namespace turns into an
        // invalid id, which the next check catches.
        low = make_kgid(user_ns, u32(urange[0]));
        high = make_kgid(user_ns, u32(urange[1]));
        // This has to come before the order check: an unmapped id is an error and leaves the old
        // range in place, while a reversed range is a legitimate way to shut everybody out.
        if (!gid_valid(low) || !gid_valid(high))
            return -EINVAL;
        // The order is tested both as typed and after mapping, since a user namespace may map
        // ascending numbers to descending kernel ids. If 0 maps to 5000 and 10 maps to 1000, "0
        // 10" looks ascending to the writer but gives low 5000 and high 1000, and is treated as
        // empty.
        if (urange[1] < urange[0] || high < low) {
            // These are kernel ids set directly, not passed through the caller's mapping. No id is
            // both at least 1 and at most 0, so the stored range matches nobody.
            low = kgid_t(1);
            high = kgid_t(0);
        }
        set_ping_group_range(n, low, high);
    }
    return ret;
}

// A u8 0..1; a change is announced to the network-event listeners (offloading drivers).
static int ipv4_fwd_update_priority(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    net *n = net_of_field(table->data, &init_net.ipv4.sysctl_ip_fwd_update_priority);
    // There is nothing to check against other settings, so the real table entry is passed on and
    // the handler stores into the record itself. The new value is therefore in place when the
    // listeners are called.
    int ret = proc_dou8vec_minmax(table, write, buffer, lenp, ppos);
    // The call follows each successful write, even one that stores the value already there; reads
    // and refused writes make no call. The notifiers' result is not passed on to the writer.
    if (write && !ret)
        call_netevent_notifiers(NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE, n);
    return ret;
}

// Seconds, at least 0; a write also forgets the fast-open disables counted so far.
static int proc_tfo_blackhole_detect_timeout(const ctl_table *table, int write, void *buffer, size_t *lenp,
                                             loff_t *ppos)
{
    net *n = net_of_field(table->data, &init_net.ipv4.sysctl_tcp_fastopen_blackhole_timeout);
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Writing the current value again is enough to clear the count. A refused write, or a read,
    // leaves it alone.
    if (write && !ret)
        atomic_set(&n->ipv4.tfo_active_disable_times, 0);
    return ret;
}

// The namespace's Fast Open keys as text: "%08x-%08x-%08x-%08x" per key, the backup after ",".
static int proc_tcp_fastopen_key(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // The entry's data is the address of the context field, not text, so it serves to find the
    // namespace and the string handler gets a buffer of its own.
    net *n = net_of_field(table->data, &init_net.ipv4.tcp_fastopen_ctx);
    // Room for a written text somewhat longer than two keys, so a third key is seen and refused.
    constexpr size_t text_max = 2 * TCP_FASTOPEN_KEY_TEXT_MAX;
    // Zeroed because a write skips the formatting below: the string handler then starts from an
    // empty string instead of leftover heap contents.
    char *val = static_cast<char *>(kzalloc(text_max, GFP_KERNEL));
    if (!val)
        return -ENOMEM;
    // The current keys are turned into text just for a read. The formatted text is limited to half
    // the buffer; the rest is the spare room for a written text.
    if (!write)
        tcp_fastopen_key_format(n, val, TCP_FASTOPEN_KEY_TEXT_MAX);
    ctl_table tbl = {
        .procname = table->procname,
        .data = val,
        .maxlen = int(text_max),
        .mode = table->mode,
        .proc_handler = nullptr,
        .poll = nullptr,
        .extra1 = nullptr,
        .extra2 = nullptr,
    };
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    // Parsing starts only after the text was copied in without error, and the parser's result
    // becomes the result of the write, so a malformed key is reported to the writer.
    if (write && ret == 0)
        ret = tcp_fastopen_key_parse_set(n, val);
    // The buffer held key material, whichever way it went. An ordinary memset just before kfree
    // could be dropped by the compiler as a dead store; the explicit form is kept. This runs on
    // success and on failure alike.
    memzero_explicit(val, text_max);
    kfree(val);
    return ret;
}

// Shows an int read-only.
static int show_int(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos, int value)
{
    // Points at the by-value parameter, which lives until the handler returns. The number is a
    // computed one with no storage in the record, so the handler could at most alter this copy.
    ctl_table tmp = {
        .procname = table->procname,
        .data = &value,
        .maxlen = sizeof(value),
        .mode = table->mode,
        .proc_handler = nullptr,
        .poll = nullptr,
        .extra1 = nullptr,
        .extra2 = nullptr,
    };
    return proc_dointvec(&tmp, write, buffer, lenp, ppos);
}

// The namespace's established-table slot count, negated when it shares the global table.
static int proc_tcp_ehash_entries(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    // Here data is the namespace itself, not a field of it: the table entry holds &init_net, and
    // since its offset is zero, the copying in ipv4_sysctl_init_net turns it into the namespace's
    // own address.
    net *n = static_cast<net *>(table->data);
    const inet_hash_tables *t = n->ipv4.tcp_tables;
    // The mask is one less than the slot count, so a mask of 65535 gives 65536. A namespace
    // without a table, or with a table that has no slots yet, shows 0.
    int entries = t && t->ehash ? int(t->ehash_mask + 1) : 0;
    // With 65536 global slots, the initial namespace shows 65536 and a namespace that shares them
    // shows -65536, while one with its own table shows a positive count. The initial namespace is
    // excluded because the global table is its own.
    if (!net_eq(n, &init_net) && t == &tcp_global_tables)
        entries = -entries;
    return show_int(table, write, buffer, lenp, ppos, entries);
}

// Works like proc_tcp_ehash_entries, for the UDP table: data is the namespace itself, a mask of
// 1023 gives 1024, and a namespace other than the initial one that uses the global table shows
// -1024.
static int proc_udp_hash_entries(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    net *n = static_cast<net *>(table->data);
    const struct udp_table *t = n->ipv4.udp_table;
    int entries = t && t->hash ? int(t->mask + 1) : 0;
    if (!net_eq(n, &init_net) && t == &udp_global_table)
        entries = -entries;
    return show_int(table, write, buffer, lenp, ppos, entries);
}

// ---- TCP congestion control and upper-layer protocols -------------------------------------------------

constexpr size_t TCP_CA_LIST_MAX = 2048; // the list entries' buffer

// The namespace's default algorithm by name.
static int proc_tcp_congestion_control(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    net *n = net_of_field(table->data, &init_net.ipv4.tcp_congestion_control);
    char val[TCP_CA_NAME_MAX];
    // Loaded for reads and writes alike, so the buffer holds a valid name before the string
    // handler touches it.
    tcp_get_default_congestion_control(n, val);
    ctl_table tbl = {
        .procname = table->procname,
        .data = val,
        .maxlen = TCP_CA_NAME_MAX,
        .mode = table->mode,
        .proc_handler = nullptr,
        .poll = nullptr,
        .extra1 = nullptr,
        .extra2 = nullptr,
    };
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    // The name is handed over only when it was copied in without error; the setter's own error, if
    // it returns one, is what the writer sees.
    if (write && ret == 0)
        ret = tcp_set_default_congestion_control(n, val);
    return ret;
}

// Lists the algorithms through a temporary text buffer, taken from the heap because 2048 bytes is
// a lot for a kernel stack. No namespace is involved: the entry has no data pointer and the list
// function takes no namespace.
static int proc_tcp_available_congestion_control(const ctl_table *table, int write, void *buffer, size_t *lenp,
                                                 loff_t *ppos)
{
    char *val = static_cast<char *>(kmalloc(TCP_CA_LIST_MAX, GFP_USER));
    if (!val)
        return -ENOMEM;
    tcp_get_available_congestion_control(val, TCP_CA_LIST_MAX);
    ctl_table tbl = {
        .procname = table->procname,
        .data = val,
        .maxlen = int(TCP_CA_LIST_MAX),
        .mode = table->mode,
        .proc_handler = nullptr,
        .poll = nullptr,
        .extra1 = nullptr,
        .extra2 = nullptr,
    };
    // The handler has finished copying to the caller's buffer when it returns, so the text can be
    // freed right after.
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    kfree(val);
    return ret;
}

// The list belongs to the whole system: neither the getter nor the setter takes a namespace. That
// is why ipv4_sysctl_init_net removes the write permission from this entry in other namespaces.
// The length check allows a write of 2048 bytes and refuses one of 2049, before any memory is
// taken.
static int proc_allowed_congestion_control(const ctl_table *table, int write, void *buffer, size_t *lenp,
                                           loff_t *ppos)
{
    // A list longer than the entry holds is refused rather than cut.
    if (write && *lenp > TCP_CA_LIST_MAX)
        return -EINVAL;
    char *val = static_cast<char *>(kmalloc(TCP_CA_LIST_MAX, GFP_USER));
    if (!val)
        return -ENOMEM;
    tcp_get_allowed_congestion_control(val, TCP_CA_LIST_MAX);
    ctl_table tbl = {
        .procname = table->procname,
        .data = val,
        .maxlen = int(TCP_CA_LIST_MAX),
        .mode = table->mode,
        .proc_handler = nullptr,
        .poll = nullptr,
        .extra1 = nullptr,
        .extra2 = nullptr,
    };
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    // The new list takes effect only after the whole text was copied in, and the setter's error
    // becomes the result of the write. The buffer is freed on either path.
    if (write && ret == 0)
        ret = tcp_set_allowed_congestion_control(val);
    kfree(val);
    return ret;
}

// Follows the same steps as the list of available algorithms and borrows its buffer size. Its
// entry sits in ipv4_table, so it is registered for the initial namespace alone.
static int proc_tcp_available_ulp(const ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    char *val = static_cast<char *>(kmalloc(TCP_CA_LIST_MAX, GFP_USER));
    if (!val)
        return -ENOMEM;
    tcp_get_available_ulp(val, TCP_CA_LIST_MAX);
    ctl_table tbl = {
        .procname = table->procname,
        .data = val,
        .maxlen = int(TCP_CA_LIST_MAX),
        .mode = table->mode,
        .proc_handler = nullptr,
        .poll = nullptr,
        .extra1 = nullptr,
        .extra2 = nullptr,
    };
    int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
    kfree(val);
    return ret;
}

// ---- tables ------------------------------------------------------------------------------------------

static ctl_table ipv4_table[] = {
    {"tcp_max_orphans", &sysctl_tcp_max_orphans, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"inet_peer_threshold", &inet_peer_threshold, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"inet_peer_minttl", &inet_peer_minttl, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"inet_peer_maxttl", &inet_peer_maxttl, sizeof(int), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"tcp_mem", sysctl_tcp_mem, sizeof(sysctl_tcp_mem), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"tcp_low_latency", &sysctl_tcp_low_latency, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr},
    {"tcp_available_ulp", nullptr, int(TCP_CA_LIST_MAX), 0444, proc_tcp_available_ulp, nullptr, nullptr, nullptr},
    {"udp_mem", sysctl_udp_mem, sizeof(sysctl_udp_mem), 0644, proc_doulongvec_minmax, nullptr, nullptr, nullptr},
    {"fib_sync_mem", &sysctl_fib_sync_mem, sizeof(unsigned int), 0644, proc_douintvec_minmax, nullptr,
     &fib_sync_mem_min, &fib_sync_mem_max},
};

// Expands to two initializers, the data pointer and the length, so the length follows the field's
// type. For an array field such as sysctl_tcp_wmem it covers the whole array, and the handler
// takes as many numbers as fit.
#define V(field) &init_net.ipv4.field, sizeof(init_net.ipv4.field)
// The field must be one byte wide, as the handler stores a byte. A null bound leaves that side to
// the limits of the type, 0 or 255.
#define U8(name, field, min, max) {name, V(field), 0644, proc_dou8vec_minmax, nullptr, min, max}
// No bounds at all, so negative numbers are accepted; a setting that cannot take them needs
// INT_MINMAX.
#define INT(name, field) {name, V(field), 0644, proc_dointvec, nullptr, nullptr, nullptr}
// The two pointers end up in extra1 and extra2, and a null one leaves that side open. The lower
// bound of 1 given for tcp_wmem and tcp_rmem applies to the numbers of the array.
#define INT_MINMAX(name, field, min, max) {name, V(field), 0644, proc_dointvec_minmax, nullptr, min, max}
#define UINT(name, field) {name, V(field), 0644, proc_douintvec, nullptr, nullptr, nullptr}
#define UINT_MINMAX(name, field, min, max) {name, V(field), 0644, proc_douintvec_minmax, nullptr, min, max}
// The text is in seconds and the field in jiffies: writing 7200 stores 7200 * HZ. Code using such
// a field must not convert it again.
#define SECS(name, field) {name, V(field), 0644, proc_dointvec_jiffies, nullptr, nullptr, nullptr}
// As SECS, but the text is in milliseconds: writing 1000 stores HZ jiffies.
#define MSECS(name, field) {name, V(field), 0644, proc_dointvec_ms_jiffies, nullptr, nullptr, nullptr}

// Entries point into init_net, and ipv4_sysctl_init_net relocates them for other namespaces. A new
// entry must follow this: one with null data, or pointing at a global, becomes read-only outside
// the initial namespace. Entries with a special handler use data mainly to find the namespace. For
// ip_local_reserved_ports, data is the address of the bitmap pointer, which the handler follows,
// and the length of 65536 counts bits, not bytes.
static ctl_table ipv4_net_table[] = {
    INT("tcp_max_tw_buckets", sysctl_tcp_max_tw_buckets),
    U8("icmp_echo_ignore_all", sysctl_icmp_echo_ignore_all, SYSCTL_ZERO, SYSCTL_ONE),
    U8("icmp_echo_enable_probe", sysctl_icmp_echo_enable_probe, SYSCTL_ZERO, SYSCTL_ONE),
    U8("icmp_echo_ignore_broadcasts", sysctl_icmp_echo_ignore_broadcasts, SYSCTL_ZERO, SYSCTL_ONE),
    U8("icmp_ignore_bogus_error_responses", sysctl_icmp_ignore_bogus_error_responses, SYSCTL_ZERO, SYSCTL_ONE),
    U8("icmp_errors_use_inbound_ifaddr", sysctl_icmp_errors_use_inbound_ifaddr, SYSCTL_ZERO, SYSCTL_ONE),
    U8("icmp_errors_extension_mask", sysctl_icmp_errors_extension_mask, SYSCTL_ZERO, SYSCTL_ONE),
    MSECS("icmp_ratelimit", sysctl_icmp_ratelimit),
    INT("icmp_ratemask", sysctl_icmp_ratemask),
    INT_MINMAX("icmp_msgs_per_sec", sysctl_icmp_msgs_per_sec, SYSCTL_ZERO, nullptr),
    INT_MINMAX("icmp_msgs_burst", sysctl_icmp_msgs_burst, SYSCTL_ZERO, nullptr),
    {"ping_group_range", &init_net.ipv4.ping_group_range.range, sizeof(init_net.ipv4.ping_group_range.range), 0644,
     ipv4_ping_group_range, nullptr, nullptr, nullptr},
    U8("tcp_ecn", sysctl_tcp_ecn, SYSCTL_ZERO, &u8_five),
    U8("tcp_ecn_option", sysctl_tcp_ecn_option, SYSCTL_ZERO, SYSCTL_THREE),
    U8("tcp_ecn_option_beacon", sysctl_tcp_ecn_option_beacon, SYSCTL_ZERO, SYSCTL_THREE),
    U8("tcp_ecn_fallback", sysctl_tcp_ecn_fallback, SYSCTL_ZERO, SYSCTL_ONE),
    U8("ip_dynaddr", sysctl_ip_dynaddr, nullptr, nullptr),
    U8("ip_early_demux", sysctl_ip_early_demux, nullptr, nullptr),
    U8("udp_early_demux", sysctl_udp_early_demux, nullptr, nullptr),
    U8("tcp_early_demux", sysctl_tcp_early_demux, nullptr, nullptr),
    U8("nexthop_compat_mode", sysctl_nexthop_compat_mode, SYSCTL_ZERO, SYSCTL_ONE),
    U8("ip_default_ttl", sysctl_ip_default_ttl, SYSCTL_ONE, nullptr),
    {"ip_local_port_range", &init_net.ipv4.ip_local_ports_range, 2 * sizeof(int), 0644, ipv4_local_port_range,
     nullptr, nullptr, nullptr},
    UINT("ip_local_port_step_width", sysctl_ip_local_port_step_width),
    {"ip_local_reserved_ports", &init_net.ipv4.sysctl_local_reserved_ports, 65536, 0644, proc_do_large_bitmap,
     nullptr, nullptr, nullptr},
    U8("ip_no_pmtu_disc", sysctl_ip_no_pmtu_disc, nullptr, nullptr),
    U8("ip_forward_use_pmtu", sysctl_ip_fwd_use_pmtu, nullptr, nullptr),
    {"ip_forward_update_priority", V(sysctl_ip_fwd_update_priority), 0644, ipv4_fwd_update_priority, nullptr,
     SYSCTL_ZERO, SYSCTL_ONE},
    U8("ip_nonlocal_bind", sysctl_ip_nonlocal_bind, nullptr, nullptr),
    U8("ip_autobind_reuse", sysctl_ip_autobind_reuse, SYSCTL_ZERO, SYSCTL_ONE),
    U8("fwmark_reflect", sysctl_fwmark_reflect, nullptr, nullptr),
    U8("tcp_fwmark_accept", sysctl_tcp_fwmark_accept, nullptr, nullptr),
    U8("tcp_mtu_probing", sysctl_tcp_mtu_probing, nullptr, nullptr),
    INT("tcp_base_mss", sysctl_tcp_base_mss),
    INT_MINMAX("tcp_min_snd_mss", sysctl_tcp_min_snd_mss, &tcp_min_snd_mss_min, &tcp_min_snd_mss_max),
    INT_MINMAX("tcp_mtu_probe_floor", sysctl_tcp_mtu_probe_floor, &tcp_min_snd_mss_min, &tcp_min_snd_mss_max),
    INT("tcp_probe_threshold", sysctl_tcp_probe_threshold),
    UINT_MINMAX("tcp_probe_interval", sysctl_tcp_probe_interval, nullptr, &tcp_probe_interval_max),
    U8("igmp_link_local_mcast_reports", sysctl_igmp_llm_reports, nullptr, nullptr),
    INT("igmp_max_memberships", sysctl_igmp_max_memberships),
    INT("igmp_max_msf", sysctl_igmp_max_msf),
    INT_MINMAX("igmp_qrv", sysctl_igmp_qrv, SYSCTL_ONE, nullptr),
    {"tcp_congestion_control", &init_net.ipv4.tcp_congestion_control, int(TCP_CA_NAME_MAX), 0644,
     proc_tcp_congestion_control, nullptr, nullptr, nullptr},
    {"tcp_available_congestion_control", nullptr, int(TCP_CA_LIST_MAX), 0444, proc_tcp_available_congestion_control,
     nullptr, nullptr, nullptr},
    {"tcp_allowed_congestion_control", nullptr, int(TCP_CA_LIST_MAX), 0644, proc_allowed_congestion_control, nullptr,
     nullptr, nullptr},
    SECS("tcp_keepalive_time", sysctl_tcp_keepalive_time),
    U8("tcp_keepalive_probes", sysctl_tcp_keepalive_probes, nullptr, nullptr),
    SECS("tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl),
    U8("tcp_syn_retries", sysctl_tcp_syn_retries, SYSCTL_ONE, &u8_hundred_twenty_seven),
    U8("tcp_synack_retries", sysctl_tcp_synack_retries, nullptr, nullptr),
    U8("tcp_migrate_req", sysctl_tcp_migrate_req, SYSCTL_ZERO, SYSCTL_ONE),
    INT("tcp_reordering", sysctl_tcp_reordering),
    U8("tcp_retries1", sysctl_tcp_retries1, nullptr, nullptr),
    U8("tcp_retries2", sysctl_tcp_retries2, nullptr, nullptr),
    U8("tcp_orphan_retries", sysctl_tcp_orphan_retries, nullptr, nullptr),
    SECS("tcp_fin_timeout", sysctl_tcp_fin_timeout),
    UINT("tcp_notsent_lowat", sysctl_tcp_notsent_lowat),
    U8("tcp_tw_reuse", sysctl_tcp_tw_reuse, SYSCTL_ZERO, SYSCTL_TWO),
    UINT_MINMAX("tcp_tw_reuse_delay", sysctl_tcp_tw_reuse_delay, &u_one, &u_sixty_thousand),
    INT("tcp_max_syn_backlog", sysctl_max_syn_backlog),
    INT("tcp_fastopen", sysctl_tcp_fastopen),
    {"tcp_fastopen_blackhole_timeout_sec", V(sysctl_tcp_fastopen_blackhole_timeout), 0644,
     proc_tfo_blackhole_detect_timeout, nullptr, SYSCTL_ZERO, nullptr},
    {"tcp_fastopen_key", &init_net.ipv4.tcp_fastopen_ctx, int(2 * TCP_FASTOPEN_KEY_TEXT_MAX), 0600,
     proc_tcp_fastopen_key, nullptr, nullptr, nullptr},
    {"ip_unprivileged_port_start", V(sysctl_ip_prot_sock), 0644, ipv4_privileged_ports, nullptr, nullptr, nullptr},
    U8("tcp_sack", sysctl_tcp_sack, nullptr, nullptr),
    U8("tcp_window_scaling", sysctl_tcp_window_scaling, nullptr, nullptr),
    U8("tcp_timestamps", sysctl_tcp_timestamps, nullptr, nullptr),
    U8("tcp_early_retrans", sysctl_tcp_early_retrans, SYSCTL_ZERO, SYSCTL_FOUR),
    U8("tcp_recovery", sysctl_tcp_recovery, nullptr, nullptr),
    U8("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts, nullptr, nullptr),
    U8("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle, nullptr, nullptr),
    U8("tcp_retrans_collapse", sysctl_tcp_retrans_collapse, nullptr, nullptr),
    U8("tcp_stdurg", sysctl_tcp_stdurg, nullptr, nullptr),
    U8("tcp_rfc1337", sysctl_tcp_rfc1337, nullptr, nullptr),
    U8("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow, nullptr, nullptr),
    U8("tcp_fack", sysctl_tcp_fack, nullptr, nullptr),
    INT("tcp_max_reordering", sysctl_tcp_max_reordering),
    U8("tcp_dsack", sysctl_tcp_dsack, nullptr, nullptr),
    U8("tcp_app_win", sysctl_tcp_app_win, SYSCTL_ZERO, &u8_thirty_one),
    INT_MINMAX("tcp_adv_win_scale", sysctl_tcp_adv_win_scale, &tcp_adv_win_scale_min, &tcp_adv_win_scale_max),
    U8("tcp_frto", sysctl_tcp_frto, nullptr, nullptr),
    U8("tcp_no_metrics_save", sysctl_tcp_nometrics_save, nullptr, nullptr),
    U8("tcp_no_ssthresh_metrics_save", sysctl_tcp_no_ssthresh_metrics_save, SYSCTL_ZERO, SYSCTL_ONE),
    U8("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf, nullptr, nullptr),
    INT_MINMAX("tcp_rcvbuf_low_rtt", sysctl_tcp_rcvbuf_low_rtt, SYSCTL_ZERO, SYSCTL_INT_MAX),
    U8("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor, nullptr, nullptr),
    U8("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows, nullptr, nullptr),
    INT("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes),
    INT("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit),
    U8("tcp_min_tso_segs", sysctl_tcp_min_tso_segs, SYSCTL_ONE, nullptr),
    U8("tcp_tso_rtt_log", sysctl_tcp_tso_rtt_log, nullptr, nullptr),
    INT_MINMAX("tcp_min_rtt_wlen", sysctl_tcp_min_rtt_wlen, SYSCTL_ZERO, &one_day_secs),
    U8("tcp_autocorking", sysctl_tcp_autocorking, SYSCTL_ZERO, SYSCTL_ONE),
    MSECS("tcp_invalid_ratelimit", sysctl_tcp_invalid_ratelimit),
    INT_MINMAX("tcp_pacing_ss_ratio", sysctl_tcp_pacing_ss_ratio, SYSCTL_ZERO, SYSCTL_ONE_THOUSAND),
    INT_MINMAX("tcp_pacing_ca_ratio", sysctl_tcp_pacing_ca_ratio, SYSCTL_ZERO, SYSCTL_ONE_THOUSAND),
    INT_MINMAX("tcp_wmem", sysctl_tcp_wmem, SYSCTL_ONE, nullptr),
    INT_MINMAX("tcp_rmem", sysctl_tcp_rmem, SYSCTL_ONE, nullptr),
    {"tcp_comp_sack_delay_ns", V(sysctl_tcp_comp_sack_delay_ns), 0644, proc_doulongvec_minmax, nullptr, nullptr,
     nullptr},
    INT_MINMAX("tcp_comp_sack_rtt_percent", sysctl_tcp_comp_sack_rtt_percent, SYSCTL_ONE, SYSCTL_ONE_THOUSAND),
    {"tcp_comp_sack_slack_ns", V(sysctl_tcp_comp_sack_slack_ns), 0644, proc_doulongvec_minmax, nullptr, nullptr,
     nullptr},
    U8("tcp_comp_sack_nr", sysctl_tcp_comp_sack_nr, nullptr, nullptr),
    U8("tcp_backlog_ack_defer", sysctl_tcp_backlog_ack_defer, SYSCTL_ZERO, SYSCTL_ONE),
    U8("tcp_reflect_tos", sysctl_tcp_reflect_tos, SYSCTL_ZERO, SYSCTL_ONE),
    {"tcp_ehash_entries", &init_net, sizeof(int), 0444, proc_tcp_ehash_entries, nullptr, nullptr, nullptr},
    UINT_MINMAX("tcp_child_ehash_entries", sysctl_tcp_child_ehash_entries, nullptr, &tcp_child_ehash_entries_max),
    {"udp_hash_entries", &init_net, sizeof(int), 0444, proc_udp_hash_entries, nullptr, nullptr, nullptr},
    UINT_MINMAX("udp_child_hash_entries", sysctl_udp_child_hash_entries, nullptr, &udp_child_hash_entries_max),
    INT_MINMAX("udp_rmem_min", sysctl_udp_rmem_min, SYSCTL_ONE, nullptr),
    INT_MINMAX("udp_wmem_min", sysctl_udp_wmem_min, SYSCTL_ONE, nullptr),
    U8("fib_notify_on_flag_change", sysctl_fib_notify_on_flag_change, SYSCTL_ZERO, SYSCTL_TWO),
    U8("tcp_plb_enabled", sysctl_tcp_plb_enabled, SYSCTL_ZERO, SYSCTL_ONE),
    U8("tcp_plb_idle_rehash_rounds", sysctl_tcp_plb_idle_rehash_rounds, SYSCTL_ZERO, &u8_thirty_one),
    U8("tcp_plb_rehash_rounds", sysctl_tcp_plb_rehash_rounds, SYSCTL_ZERO, &u8_thirty_one),
    U8("tcp_plb_suspend_rto_sec", sysctl_tcp_plb_suspend_rto_sec, nullptr, nullptr),
    INT_MINMAX("tcp_plb_cong_thresh", sysctl_tcp_plb_cong_thresh, SYSCTL_ZERO, &tcp_plb_max_cong_thresh),
    U8("tcp_syn_linear_timeouts", sysctl_tcp_syn_linear_timeouts, SYSCTL_ZERO, &u8_hundred_twenty_seven),
    U8("tcp_shrink_window", sysctl_tcp_shrink_window, SYSCTL_ZERO, SYSCTL_ONE),
    U8("tcp_pingpong_thresh", sysctl_tcp_pingpong_thresh, SYSCTL_ONE, nullptr),
    INT_MINMAX("tcp_rto_min_us", sysctl_tcp_rto_min_us, SYSCTL_ONE, nullptr),
    INT_MINMAX("tcp_rto_max_ms", sysctl_tcp_rto_max_ms, &tcp_rto_max_min, &tcp_rto_max_max),
};

#undef V
#undef U8
#undef INT
#undef INT_MINMAX
#undef UINT
#undef UINT_MINMAX
#undef SECS
#undef MSECS

// ---- per-namespace registration ----------------------------------------------------------------------

static bool points_into_init_net(const void *data)
{
    // Compared as integers, because ordering pointers to unrelated objects is unspecified in C++.
    // The address of init_net itself counts as inside, which the two hash-size entries rely on; a
    // null pointer and the first byte after the record do not.
    auto p = reinterpret_cast<uintptr_t>(data), base = reinterpret_cast<uintptr_t>(&init_net);
    return p >= base && p < base + sizeof(net);
}

// Gives one namespace its settings directory and its reserved-port bitmap. It returns 0, or
// -ENOMEM with the registration and any table copy undone.
int ipv4_sysctl_init_net(net *n)
{
    ctl_table *table = ipv4_net_table;
    // Taken from the array, since table is a mere pointer and has no element count. The copy has
    // the same number of entries, so the count serves both.
    size_t count = ARRAY_SIZE(ipv4_net_table);
    if (!net_eq(n, &init_net)) {
        // The copy has to outlive this function: the registration refers to it until
        // ipv4_sysctl_exit_net unregisters it and frees it. The initial namespace uses the static
        // table directly, whose pointers are already right for it.
        table = static_cast<ctl_table *>(kmemdup(ipv4_net_table, sizeof(ipv4_net_table), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
        for (size_t i = 0; i < count; i++) {
            // An entry that points into the record keeps its mode and is moved to the same offset
            // in this namespace. Any other has its write bits removed, so
            // tcp_allowed_congestion_control goes from 0644 to 0444: a namespace may read the
            // system-wide list but not change it.
            if (points_into_init_net(table[i].data))
                // The same place in this namespace's record.
                table[i].data = reinterpret_cast<char *>(n) + (reinterpret_cast<uintptr_t>(table[i].data) -
                                                               reinterpret_cast<uintptr_t>(&init_net));
            else
                // An entry without storage of its own (a list of the whole system).
                table[i].mode &= ~0222;
        }
    }
    // The header is kept in the record because it is the one way back to the table: the exit
    // function reads the copy's address from it.
    n->ipv4.ipv4_hdr = register_net_sysctl_sz(n, "net/ipv4", table, count);
    if (!n->ipv4.ipv4_hdr)
        goto err_reg;
    // One bit per port number, 65536 in all, which must agree with the length in the table entry.
    // It starts zeroed, so no port is reserved.
    n->ipv4.sysctl_local_reserved_ports = bitmap_zalloc(65536, GFP_KERNEL);
    if (!n->ipv4.sysctl_local_reserved_ports)
        goto err_ports;
    return 0;

// The labels undo the steps in reverse, and this one falls through to the next. The table is
// unregistered before the copy is freed, since the registration still refers to it.
err_ports:
    unregister_net_sysctl_table(n->ipv4.ipv4_hdr);
    n->ipv4.ipv4_hdr = nullptr;
err_reg:
    // Only the heap copy may be freed; for the initial namespace table is the static array.
    if (table != ipv4_net_table)
        kfree(table);
    return -ENOMEM;
}

void ipv4_sysctl_exit_net(net *n)
{
    bitmap_free(n->ipv4.sysctl_local_reserved_ports);
    n->ipv4.sysctl_local_reserved_ports = nullptr;
    // Read before unregistering, because the header is released by that call and the table's
    // address would be lost with it.
    const ctl_table *table = n->ipv4.ipv4_hdr->table_arg;
    unregister_net_sysctl_table(n->ipv4.ipv4_hdr);
    n->ipv4.ipv4_hdr = nullptr;
    // The copy is freed after the unregister call, when the directory no longer refers to it. The
    // static table of the initial namespace is left alone.
    if (table != ipv4_net_table)
        kfree(table);
}

// No id or size is requested, since the state of this code lives in the namespace's IPv4 record.
// Registering the operations runs the init function for the namespaces that already exist, and
// later for each new one.
static constinit pernet_operations ipv4_sysctl_ops = {
    .list = {},
    .init = ipv4_sysctl_init_net,
    .pre_exit = nullptr,
    .exit = ipv4_sysctl_exit_net,
    .exit_batch = nullptr,
    .exit_rtnl = nullptr,
    .id = nullptr,
    .size = 0,
};

// Registers the global table first, then the per-namespace operations, which add the second table
// to the same directory. In the initial namespace both tables share "net/ipv4", so an entry name
// must not appear in both.
int sysctl_ipv4_init()
{
    ctl_table_header *hdr = register_net_sysctl_sz(&init_net, "net/ipv4", ipv4_table, ARRAY_SIZE(ipv4_table));
    if (!hdr)
        return -ENOMEM;
    // If this fails, the global table is withdrawn as well, so the directory is not left half
    // filled. Whatever the error was, the caller gets -ENOMEM.
    if (register_pernet_subsys(&ipv4_sysctl_ops)) {
        unregister_net_sysctl_table(hdr);
        return -ENOMEM;
    }
    return 0;
}
// Runs at the filesystem stage of boot, before the device-level initcalls.
fs_initcall(sysctl_ipv4_init);

} // namespace vorel
