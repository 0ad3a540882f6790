// The device core's /proc/net files read through a proc instance as a reader's read calls see
// them: "dev" with its two header lines and the counters in their columns, "softnet_stat" with
// its one line, "ptype" with the handlers the reader's namespace sees, and "dev_mcast" with the
// multicast addresses of each device.
#include "net/netdev_env.h"

#include "../../fs/proc/internal.h"
#include <vorel/err.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/kallsyms.h>
#include <vorel/mount.h>
#include <vorel/netdev_queues.h>
#include <vorel/netdevice.h>
#include <vorel/nsproxy.h>
#include <vorel/proc_fs.h>
#include <vorel/read_write.h>
#include <vorel/rtnetlink.h>
#include <vorel/task_work.h>
#include <uapi/vorel/if_ether.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace vorel;
using namespace net_test;
using cred_test::as_process1;

// The whole text of /proc/net/NAME of the reader's namespace, read in chunks of chunk bytes.
std::string proc_net_text(const char *name, size_t chunk = 4096)
{
    static vfsmount *proc = kern_mount(&proc_fs_type);
    path root = {proc, proc->mnt_root};
    std::string p = std::string("self/net/") + name;
    struct file *f = file_open_root(&root, p.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "<error " + std::to_string(PTR_ERR(f)) + ">";
    std::string out, buf(chunk, '\0');
    loff_t pos = 0;
    for (;;) {
        vorel::ssize_t n = kernel_read(f, buf.data(), chunk, &pos);
        if (n <= 0)
            break;
        out.append(buf.data(), size_t(n));
    }
    fput(f);
    task_work_run();
    return out;
}

// Runs body in a new namespace that the task has entered.
template <typename F> void in_own_net(F body)
{
    as_process1([&] {
        saved_netns_proxy keep;
        ASSERT_EQ(ksys_unshare(CLONE_NEW_NET_NS), 0);
        body(current->nsproxy->net_ns);
    });
    settle_netns();
}

const std::string dev_header = "Inter-|   Receive                                                |  Transmit\n"
                               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
                               "errs drop fifo colls carrier compressed\n";

std::string lo_zero_line()
{
    // The format with every counter 0, built here from the column widths.
    char line[256];
    std::snprintf(line, sizeof line, "%6s: %7d %7d %4d %4d %4d %5d %10d %9d %8d %7d %4d %4d %4d %5d %7d %10d\n", "lo", 0,
             0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    return line;
}

struct net_procfs_env : netdev_env {};

TEST_F(net_procfs_env, dev_of_a_namespace_with_only_lo_is_the_header_and_one_lo_line)
{
    in_own_net([](net *) {
        EXPECT_EQ(proc_net_text("dev"), dev_header + lo_zero_line());
        EXPECT_EQ(proc_net_text("dev", 7), dev_header + lo_zero_line()) << "read a few bytes at a time";
    });
}

TEST_F(net_procfs_env, dev_columns_take_their_counters_and_sums)
{
    in_own_net([](net *n) {
        testdev::config cfg;
        net_device *dev = add_dev(n, cfg, "s0");
        ASSERT_NE(dev, nullptr);
        // Each legacy counter a distinct power of two, so every sum shows which it took.
        net_device_stats &s = dev->stats;
        unsigned long v = 1;
        unsigned long *fields[] = {&s.rx_packets, &s.tx_packets, &s.rx_bytes, &s.tx_bytes, &s.rx_errors,
                                   &s.tx_errors, &s.rx_dropped, &s.tx_dropped, &s.multicast, &s.collisions,
                                   &s.rx_length_errors, &s.rx_over_errors, &s.rx_crc_errors, &s.rx_frame_errors,
                                   &s.rx_fifo_errors, &s.rx_missed_errors, &s.tx_aborted_errors,
                                   &s.tx_carrier_errors, &s.tx_fifo_errors, &s.tx_heartbeat_errors,
                                   &s.tx_window_errors, &s.rx_compressed, &s.tx_compressed};
        for (unsigned long *f : fields) {
            *f = v;
            v <<= 1;
        }
        char line[256];
        std::snprintf(line, sizeof line, "%6s: %7lu %7lu %4lu %4lu %4lu %5lu %10lu %9lu %8lu %7lu %4lu %4lu %4lu %5lu %7lu %10lu\n",
                 "s0", s.rx_bytes, s.rx_packets, s.rx_errors, s.rx_dropped + s.rx_missed_errors, s.rx_fifo_errors,
                 s.rx_length_errors + s.rx_over_errors + s.rx_crc_errors + s.rx_frame_errors, s.rx_compressed,
                 s.multicast, s.tx_bytes, s.tx_packets, s.tx_errors, s.tx_dropped, s.tx_fifo_errors, s.collisions,
                 s.tx_carrier_errors + s.tx_aborted_errors + s.tx_window_errors + s.tx_heartbeat_errors,
                 s.tx_compressed);
        EXPECT_EQ(proc_net_text("dev"), dev_header + lo_zero_line() + line);
        // rx_missed_errors (bit 15) is in "drop" (with rx_dropped, bit 6), never in "errs".
        EXPECT_NE(std::string(line).find(" 32832 "), std::string::npos) << line;
        remove_dev(dev);
    });
}

TEST_F(net_procfs_env, dev_goes_on_after_the_last_device_shown_when_devices_come_and_go)
{
    in_own_net([](net *n) {
        testdev::config c1, c2, c3;
        net_device *a = add_dev(n, c1, "a0");
        net_device *b = add_dev(n, c2, "b0");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        static vfsmount *proc = kern_mount(&proc_fs_type);
        path root = {proc, proc->mnt_root};
        struct file *f = file_open_root(&root, "self/net/dev", O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(f));
        std::string buf(dev_header.size() + lo_zero_line().size() + 4, '\0');
        loff_t pos = 0;
        // The header and "lo" (and a few bytes of "a0" kept by the sequence file).
        ASSERT_GT(kernel_read(f, buf.data(), dev_header.size() + lo_zero_line().size(), &pos), 0);
        remove_dev(a);
        net_device *c = add_dev(n, c3, "c0");
        ASSERT_NE(c, nullptr);
        std::string rest;
        for (;;) {
            vorel::ssize_t got = kernel_read(f, buf.data(), buf.size(), &pos);
            if (got <= 0)
                break;
            rest.append(buf.data(), size_t(got));
        }
        fput(f);
        task_work_run();
        EXPECT_NE(rest.find("    b0:"), std::string::npos) << rest;
        EXPECT_NE(rest.find("    c0:"), std::string::npos) << rest;
        EXPECT_EQ(rest.find("    lo:"), std::string::npos) << "lo is not shown twice: " << rest;
        remove_dev(c);
        remove_dev(b);
    });
}

TEST_F(net_procfs_env, softnet_stat_is_one_line_for_processor_0_with_columns_4_to_9_zero)
{
    as_process1([] {
        cpu_net_queues *q = this_cpu_net_queues();
        u32 processed = q->packets_processed, squeezes = q->budget_squeezes;
        u32 drops = u32(atomic_read(&q->backlog_drops));
        char want[256];
        std::snprintf(want, sizeof want,
                 "%08x %08x %08x 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 %08x "
                 "00000000 %08x %08x\n",
                 processed, drops, squeezes, q->rx_input_queue.qlen + q->rx_process_queue.qlen,
                 q->rx_input_queue.qlen, q->rx_process_queue.qlen);
        EXPECT_EQ(proc_net_text("softnet_stat"), want);
    });
}

int test_rcv_a(skbuff *skb, net_device *, packet_type *, net_device *)
{
    kfree_skb(skb);
    return 0;
}
int test_rcv_b(skbuff *skb, net_device *, packet_type *, net_device *)
{
    kfree_skb(skb);
    return 0;
}

std::string sym(void *fn)
{
    char s[KSYM_SYMBOL_LEN];
    sprint_symbol_no_offset(s, reinterpret_cast<unsigned long>(fn));
    return s;
}

TEST_F(net_procfs_env, ptype_lists_the_handlers_the_namespace_sees_in_walk_order)
{
    as_process1([] {
        net *other = new_net();
        ASSERT_FALSE(IS_ERR(other));
        saved_netns_proxy keep;
        ASSERT_EQ(ksys_unshare(CLONE_NEW_NET_NS), 0);
        net *mine = current->nsproxy->net_ns;
        testdev::config cfg;
        net_device *dev = add_dev(mine, cfg, "t0");
        ASSERT_NE(dev, nullptr);
        std::string base = proc_net_text("ptype");
        ASSERT_EQ(base.rfind("Type Device      Function\n", 0), 0u) << base;

        packet_type tap = {}, nstap = {}, nsip = {}, global = {}, foreign = {}, foreign_tap = {};
        tap.type = cpu_to_be16(ETH_P_ALL);
        tap.dev = dev;
        tap.rcv = test_rcv_a;
        nstap.type = cpu_to_be16(ETH_P_ALL);
        nstap.owner_net = mine;
        nstap.rcv = test_rcv_b;
        nsip.type = cpu_to_be16(0x88b5);
        nsip.owner_net = mine;
        nsip.rcv = test_rcv_a;
        global.type = cpu_to_be16(0x88b6);
        global.rcv = test_rcv_b;
        foreign.type = cpu_to_be16(0x88b5);
        foreign.owner_net = other;
        foreign.rcv = test_rcv_b;
        foreign_tap.type = cpu_to_be16(ETH_P_ALL);
        foreign_tap.owner_net = other;
        foreign_tap.rcv = test_rcv_a;
        for (packet_type *p : {&tap, &nstap, &nsip, &global, &foreign, &foreign_tap})
            dev_add_pack(p);
        std::string a = sym(reinterpret_cast<void *>(test_rcv_a)), b = sym(reinterpret_cast<void *>(test_rcv_b));
        std::string text = proc_net_text("ptype");
        std::string mine_lines = "ALL  t0       " + a + "\nALL           " + b + "\n88b5          " + a + "\n";
        EXPECT_NE(text.find(mine_lines), std::string::npos) << text;
        EXPECT_NE(text.find("88b6          " + b + "\n"), std::string::npos) << "a global handler: " << text;
        EXPECT_EQ(text.size(), base.size() + mine_lines.size() + ("88b6          " + b + "\n").size())
            << "the other namespace's handlers do not show: " << text;
        EXPECT_EQ(proc_net_text("ptype", 5), text) << "read a few bytes at a time";
        for (packet_type *p : {&tap, &nstap, &nsip, &global, &foreign, &foreign_tap})
            dev_remove_pack(p);
        EXPECT_EQ(proc_net_text("ptype"), base);
        remove_dev(dev);
        put_net(other);
    });
    settle_netns();
}

TEST_F(net_procfs_env, dev_mcast_lists_each_multicast_address_with_its_users_and_global_mark)
{
    in_own_net([](net *n) {
        testdev::config cfg;
        cfg.addr_len = 6;
        cfg.rx_mode_op = true;
        net_device *dev = add_dev(n, cfg, "m0");
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(proc_net_text("dev_mcast"), "");
        const u8 g1[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, g2[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0xfb};
        rtnl_lock();
        EXPECT_EQ(dev_mc_add(dev, g1), 0);
        EXPECT_EQ(dev_mc_add(dev, g1), 0);
        EXPECT_EQ(dev_mc_add_global(dev, g2), 0);
        rtnl_unlock();
        char want[256];
        std::snprintf(want, sizeof want, "%-4d %-15s %-5d %-5d %s\n%-4d %-15s %-5d %-5d %s\n", dev->ifindex, "m0", 2, 0,
                 "01005e000001", dev->ifindex, "m0", 1, 1, "3333000000fb");
        EXPECT_EQ(proc_net_text("dev_mcast"), want);
        remove_dev(dev);
    });
}

} // namespace
