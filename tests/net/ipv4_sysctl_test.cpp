// IPv4 settings and statistics on the real sysctl tree and namespaces: the special handlers of
// the per-namespace "net/ipv4" table (port range and its parity message, the first
// unprivileged port, the ping group range through user namespaces, the reserved-ports list,
// the forwarding-priority event, the fast-open black-hole reset, bounded u8 entries), a
// namespace's own copy of the table with its hash sizes, the defaults a namespace starts with,
// and /proc/net/snmp, netstat and sockstat with counters raised through the counting helpers.
#include "net/ip_env.h"
#include "net/net_env.h"
#include "net/sock_env.h"
#include "net/nl_env.h"

#include "../../fs/proc/internal.h"
#include <tests/shared/printk_capture.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/mount.h>
#include <vorel/netevent.h>
#include <vorel/netns_ipv4.h>
#include <vorel/notifier.h>
#include <vorel/nsproxy.h>
#include <vorel/proc_fs.h>
#include <vorel/read_write.h>
#include <vorel/snmp.h>
#include <vorel/task_work.h>
#include <vorel/tcp.h>
#include <vorel/udp.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace cred_test;
using namespace net_test;

// The base set-up runs before the IPv4 start-up, so the network and socket fixtures exist by the
// time the settings tables are brought up.
struct ipv4_env : netns_env {
    void SetUp() override
    {
        netns_env::SetUp();
        ip_test::ensure_inet();
    }
};

// Searches the table registered for namespace n, so the entry returned carries that namespace's
// own data pointer. The name has to match exactly; a miss is recorded as a test failure and gives
// null.
const ctl_table *entry(net *n, const char *name)
{
    ctl_table_header *h = n->ipv4.ipv4_hdr;
    // The header is tested in the loop condition, so a namespace without a table falls through to
    // the failure message and is not dereferenced.
    for (int i = 0; h && i < h->table_size; i++)
        if (!::strcmp(h->table[i].procname, name))
            return &h->table[i];
    ADD_FAILURE() << "no entry " << name;
    return nullptr;
}

// Calls the entry's handler directly with the write flag 1, as a write to the file would in the
// end, but without opening a file, so the entry's mode plays no part. The text must fit in 128
// bytes and is passed without a terminator: len alone tells the handler where it ends.
long write_entry(const ctl_table *t, const char *text)
{
    char buf[128];
    size_t len = ::strlen(text);
    ::memcpy(buf, text, len);
    // Every call starts at position 0, so each one counts as a complete write and not as the
    // continuation of an earlier one.
    loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
}

// Gives the exact text of a read, with tabs and the final newline. A failing handler yields "error
// N" instead, for example "error -22", so one string comparison covers both outcomes and a
// mismatch prints the code.
std::string read_entry(const ctl_table *t)
{
    // The buffer is shared by all calls, which is fine because the result is copied into a string
    // before the function returns. It must not be used from two threads at once.
    static char buf[4096];
    size_t len = sizeof buf;
    loff_t pos = 0;
    int err = t->proc_handler(t, 0, buf, &len, &pos);
    if (err)
        return "error " + std::to_string(err);
    // The handler has replaced the capacity in len with the number of bytes it produced, so the
    // string ends there and not at a terminator.
    return std::string(buf, len);
}

// /proc/net/NAME as the caller's namespace shows it.
std::string proc_net_text(const char *name)
{
    // The proc mount is made on the first call and kept for the rest of the program; later calls
    // only open files below its root.
    static vfsmount *proc = kern_mount(&proc_fs_type);
    path root = {proc, proc->mnt_root};
    // "self" resolves to the calling task, so the file shows the namespace the task is in at the
    // time of the call. Callers therefore have to be inside in_own_net already.
    std::string p = std::string("self/net/") + name;
    struct file *f = file_open_root(&root, p.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "<error " + std::to_string(PTR_ERR(f)) + ">";
    std::string out(65536, '\0');
    loff_t pos = 0;
    std::string all;
    for (;;) {
        // kernel_read moves pos forward by itself, so files longer than one 65536-byte chunk are
        // put together over several rounds; 0 ends the loop at the end of the file.
        vorel::ssize_t got = kernel_read(f, out.data(), out.size(), &pos);
        if (got <= 0)
            break;
        all.append(out.data(), size_t(got));
    }
    fput(f);
    // fput may leave the final release to task work. Running it here closes the file now, so it
    // does not keep the namespace in use after the body has ended.
    task_work_run();
    return all;
}

// Splits at newlines and drops them. A newline at the end adds no empty last line, so "a\nb\n"
// gives two entries and the line counts below are counts of real lines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// Splits at runs of white space. The label of a statistics line, such as "Icmp:", becomes word 0,
// so the first counter is word 1.
std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> v;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        v.push_back(w);
    return v;
}

// Runs body in a new namespace the task has entered.
template <typename F> void in_own_net(F body)
{
    as_process1([&] {
        // Built before the unshare, so it holds the old namespace set and puts it back when the
        // lambda ends. If the unshare fails, the ASSERT leaves only the lambda and the body is
        // skipped.
        saved_netns_proxy keep;
        ASSERT_EQ(ksys_unshare(CLONE_NEW_NET_NS), 0);
        body(current->nsproxy->net_ns);
    });
    // Runs after the task has left the namespace, since the clean-up of a namespace can only
    // finish once nothing uses it any more.
    settle_netns();
}

// ---- handlers -------------------------------------------------------------------------------------

struct handler_case {
    // A row is one write followed by one read. For a refused write the expected reading is the
    // value from before it, which is how a row proves that nothing was changed.
    const char *name;
    const char *text;
    long result;
    const char *after; // the value read afterwards
};

// The rows share one namespace and run in order, so each starts from what the earlier ones left.
// "1 2" is accepted as a port range only because the row before it lowered the first unprivileged
// port to 0; the range then has to go back to 32768 before 1024 can be set again. Inserting or
// moving a row can change the results of those after it.
constexpr handler_case handler_cases[] = {
    // Port range: both ends 1..65535, high not below low, low not below the first
    // unprivileged port (1024); a refusal keeps the range.
    {"ip_local_port_range", "40000 40001\n", 0, "40000\t40001\n"},
    {"ip_local_port_range", "1000 2000\n", -EINVAL, "40000\t40001\n"},
    {"ip_local_port_range", "0 10\n", -EINVAL, "40000\t40001\n"},
    {"ip_local_port_range", "10 5\n", -EINVAL, "40000\t40001\n"},
    {"ip_local_port_range", "50000 40000\n", -EINVAL, "40000\t40001\n"},
    {"ip_local_port_range", "1 2 3\n", -EINVAL, "40000\t40001\n"},
    {"ip_local_port_range", "text\n", -EINVAL, "40000\t40001\n"},
    {"ip_local_port_range", "2000 65536\n", -EINVAL, "40000\t40001\n"},
    {"ip_local_port_range", "1024 65535\n", 0, "1024\t65535\n"},
    // The first unprivileged port: 0..65535 and never above the low end.
    {"ip_unprivileged_port_start", "1025\n", -EINVAL, "1024\n"},
    {"ip_unprivileged_port_start", "-1\n", -EINVAL, "1024\n"},
    {"ip_unprivileged_port_start", "0\n", 0, "0\n"},
    {"ip_local_port_range", "1 2\n", 0, "1\t2\n"},
    {"ip_local_port_range", "32768 60999\n", 0, "32768\t60999\n"},
    {"ip_unprivileged_port_start", "1024\n", 0, "1024\n"},
    // Ping groups: a reversed range is kept as 1 0; ids end at 4294967294.
    {"ping_group_range", "100 10\n", 0, "1\t0\n"},
    {"ping_group_range", "10 100\n", 0, "10\t100\n"},
    {"ping_group_range", "0 4294967295\n", -EINVAL, "10\t100\n"},
    {"ping_group_range", "0 4294967294\n", 0, "0\t4294967294\n"},
    {"ping_group_range", "1 0\n", 0, "1\t0\n"},
    // The reserved ports: ports and ranges below 65536, a range not reversed.
    {"ip_local_reserved_ports", "8080,9000-9002\n", 0, "8080,9000-9002\n"},
    {"ip_local_reserved_ports", "70000\n", -EINVAL, "8080,9000-9002\n"},
    {"ip_local_reserved_ports", "5-3\n", -EINVAL, "8080,9000-9002\n"},
    {"ip_local_reserved_ports", "65535\n", 0, "65535\n"},
    {"ip_local_reserved_ports", "\n", 0, "\n"},
    // Bounded u8 and int entries.
    {"icmp_echo_ignore_all", "2\n", -EINVAL, "0\n"},
    {"icmp_echo_ignore_all", "1\n", 0, "1\n"},
    {"icmp_echo_ignore_all", "0\n", 0, "0\n"},
    {"tcp_ecn", "6\n", -EINVAL, "2\n"},
    {"ip_default_ttl", "0\n", -EINVAL, "64\n"},
    {"ip_default_ttl", "256\n", -EINVAL, "64\n"},
    {"tcp_syn_retries", "128\n", -EINVAL, "6\n"},
    {"tcp_adv_win_scale", "-32\n", -EINVAL, "1\n"},
    {"tcp_adv_win_scale", "-31\n", 0, "-31\n"},
    {"tcp_adv_win_scale", "1\n", 0, "1\n"},
    {"tcp_rto_max_ms", "999\n", -EINVAL, "120000\n"},
    {"tcp_probe_interval", "4294968\n", -EINVAL, "600\n"},
    {"tcp_child_ehash_entries", "16777217\n", -EINVAL, "0\n"},
    {"udp_child_hash_entries", "65537\n", -EINVAL, "0\n"},
    {"igmp_qrv", "0\n", -EINVAL, "2\n"},
    // Times shown in seconds and milliseconds.
    {"tcp_keepalive_time", "60\n", 0, "60\n"},
    {"tcp_keepalive_time", "7200\n", 0, "7200\n"},
    {"icmp_ratelimit", "250\n", 0, "250\n"},
    {"icmp_ratelimit", "1000\n", 0, "1000\n"},
};

TEST_F(ipv4_env, the_handlers_take_good_values_and_refuse_bad_ones_without_a_change)
{
    in_own_net([](net *n) {
        for (const handler_case &c : handler_cases) {
            const ctl_table *t = entry(n, c.name);
            // A missing entry ends the whole run here, because the later rows build on the state
            // this one would have left.
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(write_entry(t, c.text), c.result) << c.name << " " << c.text;
            EXPECT_EQ(read_entry(t), c.after) << c.name << " " << c.text;
        }
        // Timing entries keep ticks: 1000 a second.
        EXPECT_EQ(n->ipv4.sysctl_tcp_keepalive_time, 7200 * 1000);
        // At 1000 ticks a second a millisecond is one tick, so this entry stores the written 1000
        // as it is, while the seconds of the keepalive time are multiplied by 1000.
        EXPECT_EQ(n->ipv4.sysctl_icmp_ratelimit, 1000);
        // The packed range: low in the low half.
        EXPECT_EQ(n->ipv4.ip_local_ports_range, 60999u << 16 | 32768u);
        // The initial namespace did not change.
        EXPECT_EQ(read_entry(entry(&init_net, "ip_default_ttl")), "64\n");
        EXPECT_EQ(read_entry(entry(&init_net, "ping_group_range")), "1\t0\n");
    });
}

TEST_F(ipv4_env, ends_of_the_same_parity_are_taken_and_the_message_is_logged_once_per_namespace)
{
    const char *msg = "ip_local_port_range: prefer different parity for start/end values.\n";
    // Counts the places where m occurs in the log. The search resumes one character after each
    // hit, and npos ends it.
    auto count = [](const std::string &log, const std::string &m) {
        size_t k = 0;
        for (size_t at = log.find(m); at != std::string::npos; at = log.find(m, at + 1))
            k++;
        return k;
    };
    // The second round runs in a fresh namespace and expects the message again. A flag kept once
    // per program would pass the first round and give 0 in the second.
    for (int round = 0; round < 2; round++) {
        in_own_net([&](net *n) {
            const ctl_table *t = entry(n, "ip_local_port_range");
            // The log is emptied in each round, so the count covers only the three writes that
            // follow.
            test_log::clear();
            EXPECT_EQ(write_entry(t, "40000 40000\n"), 0);
            EXPECT_EQ(read_entry(t), "40000\t40000\n");
            // 40001 and 50001 are both odd, so this is the second write with equal parity in the
            // namespace and must stay silent. The next one, 40000 to 50001, has different parity
            // and gives no reason for a message.
            EXPECT_EQ(write_entry(t, "40001 50001\n"), 0);
            EXPECT_EQ(read_entry(t), "40001\t50001\n");
            EXPECT_EQ(write_entry(t, "40000 50001\n"), 0);
            std::string log = test_log::text();
            EXPECT_EQ(count(log, msg), 1u) << log;
            // The octal escape ends after three digits, so the string is the byte 1 followed by
            // the character '3', the prefix that marks a kernel message as an error.
            EXPECT_NE(log.find(std::string("\0013") + msg), std::string::npos) << "at error level: " << log;
        });
    }
}

TEST_F(ipv4_env, ping_groups_are_read_and_written_as_the_callers_user_namespace_maps_them)
{
    in_own_net([](net *n) {
        const ctl_table *t = entry(n, "ping_group_range");
        // Groups 0..65535 of this user namespace are 100000..165535 outside it.
        user_namespace *child = make_userns(&init_user_ns, kuid_t(0), {0, 100000, 65536});
        // Moves the task into the child user namespace by changing its credentials. Credentials
        // own a reference to their user namespace, so the old one is dropped and a new one taken
        // for the child.
        commit_changed([&](cred *c) {
            put_user_ns(c->user_ns);
            c->user_ns = get_user_ns(child);
        });
        EXPECT_EQ(write_entry(t, "10 20\n"), 0);
        EXPECT_EQ(read_entry(t), "10\t20\n");
        // The range is stored in global ids and not as written: 10 in the child is 100000 + 10 =
        // 100010.
        EXPECT_EQ(n->ipv4.ping_group_range.range[0], kgid_t(100010));
        EXPECT_EQ(n->ipv4.ping_group_range.range[1], kgid_t(100020));
        // A group the namespace does not map.
        EXPECT_EQ(write_entry(t, "10 70000\n"), -EINVAL);
        // 4294967295 is the invalid id. The pair is also reversed, which alone would be accepted
        // and kept as 1 0, so the refusal shows that the ids are checked first.
        EXPECT_EQ(write_entry(t, "4294967295 0\n"), -EINVAL);
        EXPECT_EQ(read_entry(t), "10\t20\n");
        // The entry has not changed, only the reader: the same stored range now reads through the
        // map of the initial user namespace.
        restore_init_creds();
        EXPECT_EQ(read_entry(t), "100010\t100020\n") << "the initial namespace sees the global groups";
        // Groups outside the child's map read as the overflow group there.
        EXPECT_EQ(write_entry(t, "5 100005\n"), 0);
        commit_changed([&](cred *c) {
            put_user_ns(c->user_ns);
            c->user_ns = get_user_ns(child);
        });
        // Stored are 5 and 100005. The child's map begins at 100000, so 5 has no number there and
        // shows as 65534, while 100005 becomes 5.
        EXPECT_EQ(read_entry(t), "65534\t5\n");
        restore_init_creds();
        // Drops the reference from make_userns, after the credentials that used the child have
        // been replaced.
        put_user_ns(child);
    });
}

// The notifier calls a plain function that cannot capture anything, so what it saw is passed to
// the test through these three globals.
int events_seen;
unsigned long last_event;
void *last_arg;
int record_event(notifier_block *, unsigned long event, void *arg)
{
    events_seen++;
    last_event = event;
    last_arg = arg;
    // This return value lets the notifier chain go on to its other listeners.
    return notifier_done;
}

TEST_F(ipv4_env, forwarding_priority_writes_raise_the_event_and_fast_open_writes_clear_the_disables)
{
    in_own_net([](net *n) {
        notifier_block nb = {};
        nb.callback = record_event;
        ASSERT_EQ(register_netevent_notifier(&nb), 0);
        // Cleared after the registration and before the first write, so the counts below belong to
        // this test's writes alone.
        events_seen = 0;
        const ctl_table *prio = entry(n, "ip_forward_update_priority");
        EXPECT_EQ(write_entry(prio, "2\n"), -EINVAL);
        EXPECT_EQ(events_seen, 0) << "a refused write says nothing";
        EXPECT_EQ(write_entry(prio, "0\n"), 0);
        EXPECT_EQ(events_seen, 1);
        EXPECT_EQ(last_event, 6u);
        EXPECT_EQ(last_arg, n);
        EXPECT_EQ(read_entry(prio), "0\n");
        // nb lives on this lambda's stack, so it has to leave the chain before the lambda returns.
        unregister_netevent_notifier(&nb);

        const ctl_table *tfo = entry(n, "tcp_fastopen_blackhole_timeout_sec");
        // Preset to 3 so that a reset can be seen. The refused write must leave the 3 alone, and
        // only the accepted one brings it to 0.
        atomic_set(&n->ipv4.tfo_active_disable_times, 3);
        EXPECT_EQ(write_entry(tfo, "-1\n"), -EINVAL);
        EXPECT_EQ(atomic_read(&n->ipv4.tfo_active_disable_times), 3);
        EXPECT_EQ(write_entry(tfo, "3600\n"), 0);
        EXPECT_EQ(atomic_read(&n->ipv4.tfo_active_disable_times), 0);
        EXPECT_EQ(read_entry(tfo), "3600\n");
    });
}

// ---- the namespace's table ------------------------------------------------------------------------

TEST_F(ipv4_env, another_namespace_gets_its_own_table_defaults_and_negated_shared_hash_sizes)
{
    in_own_net([](net *n) {
        ctl_table_header *h = n->ipv4.ipv4_hdr;
        ASSERT_NE(h, nullptr);
        ctl_table_header *ih = init_net.ipv4.ipv4_hdr;
        // The loop below pairs entries by index, so the two tables must have the same size before
        // it starts.
        ASSERT_EQ(h->table_size, ih->table_size);
        EXPECT_NE(h->table, ih->table) << "a copy";
        for (int i = 0; i < h->table_size; i++) {
            EXPECT_STREQ(h->table[i].procname, ih->table[i].procname);
            // The entries of the initial namespace point into init_net. The copy must point to the
            // same offset inside n: an entry at init_net + 100 has to become n + 100. An entry
            // left unmoved would let one namespace write the settings of another.
            auto off = reinterpret_cast<uintptr_t>(ih->table[i].data) - reinterpret_cast<uintptr_t>(&init_net);
            EXPECT_EQ(h->table[i].data, reinterpret_cast<char *>(n) + off) << h->table[i].procname;
            EXPECT_EQ(h->table[i].mode, ih->table[i].mode) << h->table[i].procname;
        }
        // The reserved ports hang off a pointer, so the offset check above cannot tell whether
        // they were set up for this namespace.
        ASSERT_NE(n->ipv4.sysctl_local_reserved_ports, nullptr);

        // The defaults of a new namespace.
        struct {
            const char *name, *value;
        } defaults[] = {
            {"ip_local_port_range", "32768\t60999\n"}, {"ping_group_range", "1\t0\n"},
            {"ip_default_ttl", "64\n"},               {"ip_forward_update_priority", "1\n"},
            {"ip_dynaddr", "0\n"},                    {"ip_early_demux", "1\n"},
            {"tcp_early_demux", "1\n"},               {"udp_early_demux", "1\n"},
            {"nexthop_compat_mode", "1\n"},           {"ip_unprivileged_port_start", "1024\n"},
            {"igmp_max_memberships", "20\n"},         {"igmp_max_msf", "10\n"},
            {"igmp_link_local_mcast_reports", "1\n"}, {"igmp_qrv", "2\n"},
            {"fib_notify_on_flag_change", "0\n"},     {"tcp_timestamps", "1\n"},
            {"icmp_ratelimit", "1000\n"},             {"icmp_ratemask", "6168\n"},
            {"tcp_keepalive_time", "7200\n"},         {"tcp_notsent_lowat", "4294967295\n"},
            {"tcp_comp_sack_delay_ns", "1000000\n"},  {"tcp_rto_max_ms", "120000\n"},
            {"ip_local_reserved_ports", "\n"},
        };
        for (auto &d : defaults)
            EXPECT_EQ(read_entry(entry(n, d.name)), d.value) << d.name;
        EXPECT_EQ(read_entry(entry(n, "tcp_wmem")), read_entry(entry(&init_net, "tcp_wmem")))
            << "the initial namespace's sizes";

        // Hash sizes: the global tables' slot counts, negated where the namespace shares them.
        static void *tcp_chains[512];
        static udp_table_slot udp_slots[256];
        // The real UDP table is set aside while a stand-up table of known size takes its place,
        // and is put back once the sizes have been read.
        udp_table saved_udp = udp_global_table;
        // The second member is the mask, one less than the number of slots: 511 stands for 512
        // chains, and the 255 below for 256 slots.
        tcp_global_tables = {tcp_chains, 511};
        udp_global_table = {};
        udp_global_table.hash = udp_slots;
        udp_global_table.mask = 255;
        // The sign tells the two cases apart: this namespace uses the global table and reads -512,
        // while the initial namespace, which owns it, reads 512.
        EXPECT_EQ(read_entry(entry(n, "tcp_ehash_entries")), "-512\n");
        EXPECT_EQ(read_entry(entry(n, "udp_hash_entries")), "-256\n");
        EXPECT_EQ(read_entry(entry(&init_net, "tcp_ehash_entries")), "512\n");
        EXPECT_EQ(read_entry(entry(&init_net, "udp_hash_entries")), "256\n");
        tcp_global_tables = {};
        udp_global_table = {};
        // With the table cleared the mask is 0, and mask + 1 would give 1. The expected 0 means a
        // table without slots is handled separately.
        EXPECT_EQ(read_entry(entry(n, "udp_hash_entries")), "0\n") << "no table";
        udp_global_table = saved_udp;
        EXPECT_EQ(entry(n, "udp_hash_entries")->mode, 0444);
        EXPECT_EQ(entry(n, "tcp_ehash_entries")->mode, 0444);
    });
}

// ---- the statistics files -------------------------------------------------------------------------

TEST_F(ipv4_env, snmp_shows_the_groups_with_their_counters_and_icmp_messages_in_pairs_of_sixteen)
{
    in_own_net([](net *n) {
        std::vector<std::string> l = lines_of(proc_net_text("snmp"));
        // Ip, Icmp, Tcp and Udp each take a line of names and a line of values, which makes 8.
        // Values are therefore at the odd indexes.
        ASSERT_EQ(l.size(), 8u) << "no IcmpMsg lines while every message counter is 0";
        EXPECT_EQ(l[0], "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams "
                        "InUnknownProtos InDiscards InDelivers OutRequests OutDiscards OutNoRoutes ReasmTimeout "
                        "ReasmReqds ReasmOKs ReasmFails FragOKs FragFails FragCreates OutTransmits");
        EXPECT_EQ(l[1], "Ip: 2 64 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
        // The -1 is the connection limit, whose counter folds to ~0ul and is printed signed.
        EXPECT_EQ(l[5], "Tcp: 1 200 120000 -1 0 0 0 0 0 0 0 0 0 0 0");
        EXPECT_EQ(l[6], "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors "
                        "IgnoredMulti MemErrors");

        // Counters by their numbers: InReceives (1) and OutTransmits (9), InDelivers (3) with
        // InNoRoutes (14) on the IpExt line, OutRsts (14), NoPorts (2).
        IP_ADD_STATS(n, IPSTATS_MIB_INPKTS, 5000000000ull);
        IP_INC_STATS(n, IPSTATS_MIB_OUTPKTS);
        IP_ADD_STATS(n, IPSTATS_MIB_INDELIVERS, 3);
        IP_ADD_STATS(n, IPSTATS_MIB_INNOROUTES, 7);
        TCP_INC_STATS(n, TCP_MIB_OUTRSTS);
        UDP_INC_STATS(n, UDP_MIB_NOPORTS);
        ICMP_INC_STATS(n, ICMP_MIB_INMSGS);
        ICMP_INC_STATS(n, ICMP_MIB_RATELIMITHOST);
        // 17 message counters: received types 0..8, sent types 0..7; echo replies in twice.
        for (u8 type = 0; type < 9; type++)
            ICMPMSGIN_INC_STATS(n, type);
        // A second message of type 0 makes that counter 2, so it can be told from its neighbours,
        // which are all 1.
        ICMPMSGIN_INC_STATS(n, 0);
        for (u8 type = 0; type < 8; type++)
            ICMPMSGOUT_INC_STATS(n, type);
        // The second column of the Ip line is the setting and not a counter, so it has to follow
        // this write from 64 to 99.
        write_entry(entry(n, "ip_default_ttl"), "99\n");

        l = lines_of(proc_net_text("snmp"));
        // 9 received and 8 sent types make 17 nonzero counters. 16 fill one pair of lines and the
        // last one needs a second pair: 8 + 4 = 12 lines.
        ASSERT_EQ(l.size(), 12u);
        // 5000000000 does not fit in 32 bits, so the column shows that the counter is kept and
        // printed at full width.
        EXPECT_EQ(l[1], "Ip: 2 99 5000000000 0 0 0 0 0 3 0 0 0 0 0 0 0 0 0 0 1");
        // Icmp values: InMsgs InErrors InCsumErrors, then received DestUnreachs (3) ... the
        // order of the names; echo replies (type 0) are the 7th.
        std::vector<std::string> icmp = words_of(l[3]);
        // The label, 3 general received counters, 11 received types, 4 general sent counters and
        // 11 sent types. Received types therefore start at word 4, the general sent counters at 15
        // and the sent types at 19.
        ASSERT_EQ(icmp.size(), 1u + 3 + 11 + 4 + 11);
        // Raising the counters per message type does not add to InMsgs; the 1 comes from the
        // single explicit increment.
        EXPECT_EQ(icmp[1], "1");
        EXPECT_EQ(icmp[4], "1") << "InDestUnreachs";
        EXPECT_EQ(icmp[4 + 6], "2") << "InEchoReps";
        EXPECT_EQ(icmp[4 + 5], "1") << "InEchos (type 8)";
        EXPECT_EQ(icmp[4 + 1], "0") << "InTimeExcds (type 11)";
        EXPECT_EQ(icmp[15 + 3], "1") << "OutRateLimitHost";
        EXPECT_EQ(icmp[19], "1") << "OutDestUnreachs";
        EXPECT_EQ(icmp[19 + 5], "0") << "OutEchos (type 8 was not sent)";

        // The IcmpMsg pairs from a model: the nonzero counters in index order, 16 a pair.
        std::vector<std::pair<std::string, std::string>> nonzero;
        for (int t = 0; t < 9; t++)
            nonzero.push_back({"InType" + std::to_string(t), t == 0 ? "2" : "1"});
        for (int t = 0; t < 8; t++)
            nonzero.push_back({"OutType" + std::to_string(t), "1"});
        std::string names1 = "IcmpMsg:", values1 = "IcmpMsg:", names2 = "IcmpMsg:", values2 = "IcmpMsg:";
        // Index 16 is the first to go to the second pair. Nine received types come first, so that
        // is the eighth sent one, OutType7.
        for (size_t i = 0; i < nonzero.size(); i++) {
            (i < 16 ? names1 : names2) += " " + nonzero[i].first;
            (i < 16 ? values1 : values2) += " " + nonzero[i].second;
        }
        EXPECT_EQ(l[4], names1);
        EXPECT_EQ(l[5], values1);
        EXPECT_EQ(l[6], names2);
        EXPECT_EQ(l[7], values2);
        // Written out as a literal, so the split is also checked without relying on the model
        // above.
        EXPECT_EQ(l[6], "IcmpMsg: OutType7");
        EXPECT_EQ(l[9], "Tcp: 1 200 120000 -1 0 0 0 0 0 0 0 0 0 1 0");
        EXPECT_EQ(l[11], "Udp: 0 1 0 0 0 0 0 0 0");

        // netstat: the extended counters; TCPBacklogCoalesce (slot 82) is the 50th column, the
        // slots after it move one column right up to slot 81 (TCPRcvCoalesce, column 82), and
        // from slot 83 (TCPOFOQueue) on slot and column agree; the IpExt line takes 64-bit slots.
        NET_INC_STATS(n, 82);
        NET_ADD_STATS(n, 81, 4);
        NET_ADD_STATS(n, 83, 5);
        NET_INC_STATS(n, EXT_MIB_SYNCOOKIESSENT);
        NET_ADD_STATS(n, EXT_MIB_TCPAODROPPEDICMPS, 9);
        std::vector<std::string> ns = lines_of(proc_net_text("netstat"));
        ASSERT_EQ(ns.size(), 4u);
        std::vector<std::string> names = words_of(ns[0]), values = words_of(ns[1]);
        // One label and 135 counters. The values line must have the same number of words, or names
        // and values could not be paired by index.
        ASSERT_EQ(names.size(), 136u);
        ASSERT_EQ(values.size(), 136u);
        EXPECT_EQ(names[49], "TCPRcvCollapsed");
        EXPECT_EQ(names[50], "TCPBacklogCoalesce");
        EXPECT_EQ(values[50], "1");
        EXPECT_EQ(names[82], "TCPRcvCoalesce");
        EXPECT_EQ(values[82], "4");
        EXPECT_EQ(names[83], "TCPOFOQueue");
        EXPECT_EQ(values[83], "5");
        EXPECT_EQ(values[51], "0") << "slot 50, TCPDSACKOldSent";
        EXPECT_EQ(values[1], "1") << "SyncookiesSent";
        EXPECT_EQ(names[135], "TCPAODroppedIcmps");
        EXPECT_EQ(values[135], "9");
        int nonzero_ext = 0;
        for (size_t i = 1; i < values.size(); i++)
            nonzero_ext += values[i] != "0";
        // Exactly the five counters raised above. A larger number would mean that one of the
        // increments also reached a column it does not belong to.
        EXPECT_EQ(nonzero_ext, 5);
        EXPECT_EQ(ns[2], "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts "
                         "InOctets OutOctets InMcastOctets OutMcastOctets InBcastOctets OutBcastOctets InCsumErrors "
                         "InNoECTPkts InECT1Pkts InECT0Pkts InCEPkts ReasmOverlaps");
        EXPECT_EQ(ns[3], "IpExt: 7 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");

        // sockstat: the five lines of a namespace with no inet socket.
        std::string ss = proc_net_text("sockstat");
        EXPECT_EQ(ss, "sockets: used 0\nTCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0\nUDP: inuse 0 mem 0\n"
                      "RAW: inuse 0\nFRAG: inuse 0 memory 0\n");
        sock_inuse_add(n, 2);
        EXPECT_EQ(lines_of(proc_net_text("sockstat"))[0], "sockets: used 2");
        // Takes back the two sockets added only for the reading, so the namespace's count is 0
        // again before it goes.
        sock_inuse_add(n, -2);
    });
}

TEST_F(ipv4_env, a_64_bit_ip_counter_is_read_whole_across_a_carry)
{
    in_own_net([](net *n) {
        ipstats_mib *m = n->ipv4.mib.ip_statistics;
        // Fills the low 32 bits, so that the increment after it has to carry: 0xffffffff + 1 =
        // 0x100000000. A read that joined an old half with a new one would show 0 or a value far
        // too large.
        IP_ADD_STATS(n, IPSTATS_MIB_OUTOCTETS, 0xffffffffull);
        IP_INC_STATS(n, IPSTATS_MIB_OUTOCTETS);
        EXPECT_EQ(snmp_fold_field64(m, IPSTATS_MIB_OUTOCTETS, offsetof(ipstats_mib, syncp)), 0x100000000ull);
        // The sequence is odd while a write is in progress and even between writes, so an odd
        // value here would keep readers retrying.
        EXPECT_EQ(m->syncp.sequence % 2, 0u) << "no write left open";
        EXPECT_EQ(snmp_fold_field(n->ipv4.mib.tcp_statistics, TCP_MIB_MAXCONN), ~0ul);
    });
}

} // namespace
