// Network devices in sysfs, upper and lower links, namespace moves, receive-queue restarts and
// XDP memory models, on test devices registered through the real device layer.  sysfs files are
// opened through a kernel mount of sysfs of the initial namespace.
#include "net/nl_env.h"
#include "net/netdev_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/sysfs_vfs.h>
#include <tests/shared/warn_capture.h>
#include <vorel/kernfs.h>
#include <vorel/net-sysfs.h>
#include <vorel/netdev_rx_queue.h>
#include <vorel/netdev_upper.h>
#include <vorel/netlink.h>
#include <vorel/xdp.h>
#include <vorel/completion.h>
#include <vorel/delay.h>
#include <vorel/gfp.h>
#include <vorel/kthread.h>
#include <vorel/sched.h>
#include <vorel/mmzone.h>

#include <string>

namespace {

using namespace vorel;
using namespace net_test;

// The text of a sysfs file below the root, or "error N".
std::string read_file(const std::string &p)
{
    struct file *f = sysfs_open(p.c_str(), O_RDONLY);
    if (IS_ERR(f))
        return "error " + std::to_string(PTR_ERR(f));
    char buf[512];
    vorel::ssize_t n = sysfs_read(f, buf, sizeof(buf) - 1);
    sysfs_close(f);
    if (n < 0)
        return "error " + std::to_string(n);
    return std::string(buf, size_t(n));
}

// The result of one write of text to a sysfs file.
vorel::ssize_t write_file(const std::string &p, const std::string &text)
{
    struct file *f = sysfs_open(p.c_str(), O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    vorel::ssize_t n = sysfs_write(f, text.data(), text.size());
    sysfs_close(f);
    return n;
}

bool has_entry(net_device *dev, const char *name)
{
    kernfs_node *kn = kernfs_find_and_get(dev->dev.kobj.dir, name);
    if (!kn)
        return false;
    kernfs_put(kn);
    return true;
}

net_device *add_init_dev(testdev::config &cfg, const char *name) { return add_dev(&init_net, cfg, name); }

TEST_F(netdev_env, attribute_files_show_and_change_the_device)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        net_device *dev = add_init_dev(cfg, "nsa%d");
        ASSERT_NE(dev, nullptr);
        std::string d = std::string("class/net/") + dev->name + "/";
        EXPECT_EQ(read_file(d + "ifindex"), std::to_string(dev->ifindex) + "\n");
        // A device that is down reads "down" whatever its stored state.
        dev->operstate = IF_OPER_UP;
        EXPECT_EQ(read_file(d + "operstate"), "down\n");
        EXPECT_EQ(read_file(d + "mtu"), "1500\n");
        EXPECT_EQ(write_file(d + "mtu", "1400\n"), 5);
        EXPECT_EQ(read_file(d + "mtu"), "1400\n");
        EXPECT_EQ(dev->mtu, 1400u);
        // Base detection: 0x for hexadecimal.
        EXPECT_EQ(write_file(d + "netdev_group", "0x10"), 4);
        EXPECT_EQ(read_file(d + "netdev_group"), "16\n");
        EXPECT_EQ(write_file(d + "mtu", "12x"), -EINVAL);
        // Running-only reads and a carrier write to a driver that cannot change its carrier.
        EXPECT_EQ(read_file(d + "carrier"), "error -22");
        EXPECT_EQ(read_file(d + "dormant"), "error -22");
        EXPECT_EQ(write_file(d + "carrier", "1"), -EOPNOTSUPP);
        // An 11-byte write whose last byte is a newline stores a 10-byte alias.
        EXPECT_EQ(write_file(d + "ifalias", "0123456789\n"), 11);
        EXPECT_EQ(read_file(d + "ifalias"), "0123456789\n");
        EXPECT_EQ(read_file(d + "statistics/rx_packets"), "0\n");
        dev->stats.rx_packets = 42;
        EXPECT_EQ(read_file(d + "statistics/rx_packets"), "42\n");
        EXPECT_EQ(read_file(d + "name_assign_type"), "error -22") << "an unknown assignment type";
        // A threaded mode on a device without polling contexts.
        EXPECT_EQ(write_file(d + "threaded", "1"), -EOPNOTSUPP);
        remove_dev(dev);
        EXPECT_EQ(read_file(d + "mtu").rfind("error", 0), 0u) << "the node went with the device";
    });
}

TEST_F(netdev_env, queue_directories_follow_the_counts_and_byte_limits_take_their_range)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        cfg.txqs = 2;
        cfg.rxqs = 2;
        cfg.tx_queue_len = 100; // a queueing device: it keeps byte limits
        net_device *dev = add_init_dev(cfg, "nsq%d");
        ASSERT_NE(dev, nullptr);
        std::string q = std::string("class/net/") + dev->name + "/queues/";
        std::string bql = q + "tx-0/byte_queue_limits/";
        EXPECT_EQ(write_file(bql + "limit_max", "max\n"), 4);
        EXPECT_EQ(read_file(bql + "limit_max"), "1879048192\n");
        EXPECT_EQ(write_file(bql + "limit", "max"), 3);
        EXPECT_EQ(read_file(bql + "limit"), "1879048192\n");
        EXPECT_EQ(write_file(bql + "limit_min", "1879048193"), -EINVAL);
        EXPECT_EQ(write_file(bql + "limit_min", "100"), 3);
        EXPECT_EQ(read_file(bql + "limit_min"), "100\n");
        EXPECT_EQ(write_file(bql + "stall_thrs", "3"), -ERANGE);
        EXPECT_EQ(write_file(bql + "stall_thrs", "65"), -ERANGE);
        EXPECT_EQ(write_file(bql + "stall_thrs", "4"), 1);
        EXPECT_EQ(read_file(bql + "stall_thrs"), "4\n");
        EXPECT_EQ(write_file(bql + "stall_thrs", "0"), 1);
        EXPECT_EQ(read_file(bql + "stall_thrs"), "0\n");
        EXPECT_EQ(read_file(bql + "inflight"), "0\n");
        // Two transmit queues and no traffic classes: each queue is class 0.
        EXPECT_EQ(read_file(q + "tx-1/traffic_class"), "0\n");
        EXPECT_EQ(read_file(q + "tx-1/tx_timeout"), "0\n");
        EXPECT_EQ(read_file(q + "rx-1/../rx-0/../tx-0/tx_timeout"), "0\n");

        // Fewer active queues remove the directories above the count; more add them back.
        auto set_counts = [dev](unsigned int n) {
            rtnl_lock();
            netdev_lock(dev);
            EXPECT_EQ(netif_set_real_num_rx_queues(dev, n), 0);
            netdev_unlock(dev);
            EXPECT_EQ(netif_set_real_num_tx_queues(dev, n), 0);
            rtnl_unlock();
        };
        set_counts(1);
        EXPECT_EQ(read_file(q + "tx-1/tx_timeout").rfind("error", 0), 0u);
        EXPECT_TRUE(has_entry(dev, "queues"));
        EXPECT_EQ(read_file(q + "tx-0/tx_timeout"), "0\n");
        set_counts(2);
        EXPECT_EQ(read_file(q + "tx-1/tx_timeout"), "0\n");
        EXPECT_EQ(read_file(q + "tx-1/byte_queue_limits/limit_min"), "0\n") << "a fresh directory";
        remove_dev(dev);

        // One transmit queue: no class to read.
        testdev::config one;
        one.tx_queue_len = 100;
        net_device *single = add_init_dev(one, "nsq%d");
        ASSERT_NE(single, nullptr);
        EXPECT_EQ(read_file(std::string("class/net/") + single->name + "/queues/tx-0/traffic_class"), "error -2");
        remove_dev(single);
    });
}

// A write from another thread into a device that is unregistered while the write waits for
// RTNL: the file's protection is broken meanwhile, so the unregistration completes and the
// write ends with -ENODEV instead of a deadlock.
struct racing_write {
    std::string path;
    vorel::ssize_t result = 1;
    completion done;
};

int racing_writer(void *data)
{
    auto *w = static_cast<racing_write *>(data);
    w->result = write_file(w->path, "1400");
    complete(&w->done);
    return 0;
}

TEST_F(netdev_env, a_write_racing_unregistration_gives_enodev_without_blocking)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        net_device *dev = add_init_dev(cfg, "nsw%d");
        ASSERT_NE(dev, nullptr);
        racing_write w;
        w.path = std::string("class/net/") + dev->name + "/mtu";
        init_completion(&w.done);
        rtnl_lock();
        task_struct *t = kthread_create(racing_writer, &w, "nsw-writer");
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        // The writer runs until it waits for RTNL.
        msleep(20);
        EXPECT_EQ(w.result, 1) << "still waiting";
        unregister_netdevice(dev);
        rtnl_unlock();
        wait_for_completion(&w.done);
        EXPECT_EQ(w.result, -ENODEV);
        EXPECT_EQ(dev->mtu, 1500u);
        free_netdev(dev);
    });
}

// ---- upper and lower links -------------------------------------------------------------------------

int veto_changeupper(notifier_block *, unsigned long event, void *)
{
    return event == NETDEV_CHANGEUPPER ? notifier_from_errno(-EPERM) : notifier_done;
}

TEST_F(netdev_env, links_refuse_loops_depth_and_duplicates_and_mirror_themselves_in_sysfs)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        net_device *devs[10];
        for (auto *&d : devs) {
            d = add_init_dev(cfg, "nsl%d");
            ASSERT_NE(d, nullptr);
        }
        net_device *a = devs[0], *b = devs[1], *c = devs[2];
        rtnl_lock();
        EXPECT_EQ(netdev_upper_dev_link(a, a, nullptr), -EBUSY);
        EXPECT_EQ(netdev_master_upper_dev_link(a, b, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(netdev_upper_dev_link(b, a, nullptr), -EBUSY) << "a loop";
        EXPECT_EQ(netdev_master_upper_dev_link(a, b, nullptr, nullptr, nullptr), -EEXIST);
        EXPECT_EQ(netdev_master_upper_dev_link(a, c, nullptr, nullptr, nullptr), -EBUSY);
        EXPECT_EQ(netdev_upper_dev_link(a, b, nullptr), -EEXIST);
        std::string upper = std::string("upper_") + b->name, lower = std::string("lower_") + a->name;
        EXPECT_TRUE(has_entry(a, "master"));
        EXPECT_TRUE(has_entry(a, upper.c_str()));
        EXPECT_TRUE(has_entry(b, lower.c_str()));
        EXPECT_EQ(netdev_master_upper_dev_get(a), b);
        netdev_upper_dev_unlink(a, b);
        EXPECT_FALSE(has_entry(a, "master"));
        EXPECT_FALSE(has_entry(a, upper.c_str()));
        EXPECT_FALSE(has_entry(b, lower.c_str()));

        // A veto of the change leaves neither entries nor links.
        notifier_block veto = {.callback = veto_changeupper, .next = nullptr, .priority = 0};
        rtnl_unlock();
        ASSERT_EQ(register_netdevice_notifier(&veto), 0);
        rtnl_lock();
        EXPECT_EQ(netdev_upper_dev_link(a, b, nullptr), -EPERM);
        EXPECT_FALSE(has_entry(a, upper.c_str()));
        EXPECT_TRUE(list_empty(&a->adj_upper));
        EXPECT_TRUE(list_empty(&b->adj_lower));
        rtnl_unlock();
        ASSERT_EQ(unregister_netdevice_notifier(&veto), 0);
        rtnl_lock();

        // A stack 8 high takes no ninth level.
        for (int i = 0; i < 7; i++)
            ASSERT_EQ(netdev_upper_dev_link(devs[i], devs[i + 1], nullptr), 0) << i;
        EXPECT_EQ(devs[0]->upper_level, 8);
        EXPECT_EQ(devs[7]->lower_level, 8);
        EXPECT_EQ(netdev_upper_dev_link(devs[7], devs[8], nullptr), -EMLINK);
        EXPECT_EQ(netdev_upper_dev_link(devs[9], devs[0], nullptr), -EMLINK);
        for (int i = 6; i >= 0; i--)
            netdev_upper_dev_unlink(devs[i], devs[i + 1]);
        EXPECT_EQ(devs[0]->upper_level, 1);
        EXPECT_EQ(devs[7]->lower_level, 1);
        rtnl_unlock();
        for (auto *d : devs)
            remove_dev(d);
    });
}

TEST_F(netdev_env, a_prepared_move_hides_the_old_upper_until_commit_or_abort)
{
    cred_test::as_process1([] {
        testdev::config cfg;
        net_device *dev = add_init_dev(cfg, "nsm%d"), *old_up = add_init_dev(cfg, "nsm%d"),
                   *new_up = add_init_dev(cfg, "nsm%d");
        ASSERT_TRUE(dev && old_up && new_up);
        rtnl_lock();
        ASSERT_EQ(netdev_upper_dev_link(dev, old_up, nullptr), 0);
        ASSERT_EQ(netdev_adjacent_change_prepare(old_up, new_up, dev, nullptr), 0);
        EXPECT_FALSE(__netdev_has_upper_dev(dev, old_up));
        EXPECT_TRUE(netdev_has_upper_dev(dev, old_up));
        EXPECT_TRUE(netdev_has_upper_dev(dev, new_up));
        netdev_adjacent_change_abort(old_up, new_up, dev);
        EXPECT_TRUE(__netdev_has_upper_dev(dev, old_up));
        EXPECT_FALSE(netdev_has_upper_dev(dev, new_up));

        ASSERT_EQ(netdev_adjacent_change_prepare(old_up, new_up, dev, nullptr), 0);
        netdev_adjacent_change_commit(old_up, new_up, dev);
        EXPECT_FALSE(netdev_has_upper_dev(dev, old_up));
        EXPECT_TRUE(__netdev_has_upper_dev(dev, new_up));
        netdev_upper_dev_unlink(dev, new_up);
        rtnl_unlock();
        remove_dev(dev);
        remove_dev(old_up);
        remove_dev(new_up);
    });
}

// ---- namespace moves -------------------------------------------------------------------------------

// Moves announce themselves over routing netlink: the netlink family is up.
struct netns_move_env : netdev_env {
    void SetUp() override
    {
        netdev_env::SetUp();
        nl_test::ensure_netlink_family();
    }
};

struct move_case {
    const char *pat;
    int new_ifindex;
    int err;
    const char *msg;
};

TEST_F(netns_move_env, moves_follow_the_name_and_index_rules_and_keep_features_and_counters)
{
    cred_test::as_process1([] {
        net *from = new_net(), *to = new_net();
        ASSERT_FALSE(IS_ERR(from));
        ASSERT_FALSE(IS_ERR(to));
        testdev::config cfg;
        net_device *dev = add_dev(from, cfg, "eth0");
        net_device *taken = add_dev(to, cfg, "eth0");
        ASSERT_TRUE(dev && taken);
        int index = dev->ifindex, taken_index = taken->ifindex;
        ASSERT_EQ(index, taken_index) << "both second in their namespace";
        dev->stats.tx_packets = 9;
        netdev_features_t features = dev->features;

        const move_case refused[] = {
            {nullptr, 0, -EEXIST, "An interface with the same name exists in the target netns"},
            {"eth%d", taken_index, -EBUSY, "The ifindex 2 is not available in the target netns"},
        };
        for (const move_case &c : refused) {
            netlink_extack extack = {};
            rtnl_lock();
            EXPECT_EQ(__dev_change_net_namespace(dev, to, c.pat, c.new_ifindex, &extack), c.err);
            rtnl_unlock();
            EXPECT_STREQ(extack.msg ? extack.msg : "", c.msg);
            EXPECT_EQ(dev_net(dev), from);
            EXPECT_STREQ(dev->name, "eth0");
        }
        rtnl_lock();
        EXPECT_EQ(__dev_change_net_namespace(dev, from, nullptr, 0, nullptr), 0) << "the same namespace";
        // With a pattern the first free name; the old index is taken there, so a new one.
        EXPECT_EQ(__dev_change_net_namespace(dev, to, "eth%d", 0, nullptr), 0);
        EXPECT_EQ(dev_net(dev), to);
        EXPECT_STREQ(dev->name, "eth1");
        EXPECT_NE(dev->ifindex, taken_index);
        EXPECT_EQ(__dev_get_by_name(to, "eth1"), dev);
        EXPECT_EQ(__dev_get_by_name(from, "eth0"), nullptr);
        // Back home, keeping its index there.
        int there = dev->ifindex;
        EXPECT_EQ(__dev_change_net_namespace(dev, from, nullptr, 0, nullptr), 0);
        EXPECT_EQ(dev->ifindex, there) << "its current index is free at home";
        rtnl_unlock();
        EXPECT_EQ(dev->features, features);
        EXPECT_EQ(dev->stats.tx_packets, 9u);

        // The loopback device stays.
        netlink_extack extack = {};
        rtnl_lock();
        EXPECT_EQ(__dev_change_net_namespace(from->loopback_dev, to, nullptr, 0, &extack), -EINVAL);
        rtnl_unlock();
        EXPECT_STREQ(extack.msg, "The interface netns is immutable");
        remove_dev(dev);
        remove_dev(taken);
        put_net(from);
        put_net(to);
        settle_netns();
    });
}

TEST_F(netns_move_env, a_dying_namespace_sends_its_physical_devices_home_as_dev_and_index)
{
    cred_test::as_process1([] {
        net *n = new_net();
        ASSERT_FALSE(IS_ERR(n));
        testdev::config cfg;
        cfg.free_on_todo = true;
        // "eth0" is taken at home; index 7 in the dying namespace, "dev7" free at home, then taken.
        testdev::config home_cfg;
        net_device *home_eth0 = add_init_dev(home_cfg, "eth0");
        ASSERT_NE(home_eth0, nullptr);
        net_device *a = testdev::alloc(cfg, "eth0");
        ASSERT_NE(a, nullptr);
        a->net = n;
        a->ifindex = 7;
        ASSERT_EQ(testdev::register_locked(a), 0);
        a->stats.rx_bytes = 1234;
        put_net(n);
        settle_netns();
        rtnl_lock();
        net_device *home = __dev_get_by_name(&init_net, "dev7");
        rtnl_unlock();
        ASSERT_EQ(home, a) << a->name << " state " << int(a->reg_state) << " home " << (dev_net(a) == &init_net);
        EXPECT_EQ(dev_net(a), &init_net);
        EXPECT_EQ(a->stats.rx_bytes, 1234u);
        EXPECT_EQ(read_file("class/net/dev7/statistics/rx_bytes"), "1234\n") << "its node came home too";

        net *m = new_net();
        ASSERT_FALSE(IS_ERR(m));
        net_device *b = testdev::alloc(cfg, "eth0");
        ASSERT_NE(b, nullptr);
        b->net = m;
        b->ifindex = 7;
        ASSERT_EQ(testdev::register_locked(b), 0);
        put_net(m);
        settle_netns();
        EXPECT_EQ(dev_net(b), &init_net);
        EXPECT_EQ(std::string(b->name).compare(0, 3, "dev"), 0) << b->name;
        EXPECT_STRNE(b->name, "dev7");
        testdev::unregister_locked(b);
        testdev::unregister_locked(a);
        remove_dev(home_eth0);
    });
}

// ---- receive-queue restarts ------------------------------------------------------------------------

struct fake_queues {
    std::vector<std::string> log;
    int start_failures = 0; // starts that fail before one succeeds
};
fake_queues *fq;

int fq_alloc(net_device *, rxq_config *, void *, int idx)
{
    fq->log.push_back("alloc " + std::to_string(idx));
    return 0;
}
void fq_free(net_device *, void *) { fq->log.push_back("free"); }
int fq_start(net_device *, rxq_config *, void *, int idx)
{
    if (fq->start_failures > 0) {
        fq->start_failures--;
        fq->log.push_back("start failed " + std::to_string(idx));
        return -EIO;
    }
    fq->log.push_back("start " + std::to_string(idx));
    return 0;
}
int fq_stop(net_device *, void *, int idx)
{
    fq->log.push_back("stop " + std::to_string(idx));
    return 0;
}
constexpr rxq_mgmt_ops fq_ops = {.ndo_queue_mem_size = 64,
                                 .ndo_queue_mem_alloc = fq_alloc,
                                 .ndo_queue_mem_free = fq_free,
                                 .ndo_queue_start = fq_start,
                                 .ndo_queue_stop = fq_stop,
                                 .ndo_default_qcfg = nullptr,
                                 .ndo_validate_qcfg = nullptr,
                                 .ndo_queue_get_dma_dev = nullptr,
                                 .ndo_queue_create = nullptr,
                                 .supported_params = 0};

TEST_F(netdev_env, a_queue_restart_falls_back_to_the_old_memory)
{
    cred_test::as_process1([] {
        fake_queues f;
        fq = &f;
        testdev::config cfg;
        cfg.xmit = true;
        net_device *dev = add_init_dev(cfg, "nsr%d");
        ASSERT_NE(dev, nullptr);
        rtnl_lock();
        // Without queue management operations nothing is touched.
        EXPECT_EQ(netdev_rx_queue_restart(dev, 0), -EOPNOTSUPP);
        dev->queue_mgmt_ops = &fq_ops;
        netdev_lock(dev);
        // Down: the memory is made and given back, nothing else.
        EXPECT_EQ(netdev_rx_queue_restart(dev, 0), 0);
        EXPECT_EQ(f.log, (std::vector<std::string>{"alloc 0", "free"}));
        netdev_unlock(dev);
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        netdev_lock(dev);
        f.log.clear();
        EXPECT_EQ(netdev_rx_queue_restart(dev, 0), 0);
        EXPECT_EQ(f.log, (std::vector<std::string>{"alloc 0", "stop 0", "start 0", "free"}));
        // The new memory does not start; the old one does again, and nothing is logged.
        f.log.clear();
        f.start_failures = 1;
        test_log::clear();
        EXPECT_EQ(netdev_rx_queue_restart(dev, 0), -EIO);
        EXPECT_EQ(f.log, (std::vector<std::string>{"alloc 0", "stop 0", "start failed 0", "start 0", "free"}));
        EXPECT_EQ(test_log::plain().find("Failed to restart old queue"), std::string::npos);
        // Neither starts: the queue is reported.
        f.log.clear();
        f.start_failures = 2;
        EXPECT_EQ(netdev_rx_queue_restart(dev, 0), -EIO);
        EXPECT_NE(test_log::plain().find("Failed to restart old queue in error path. RX queue 0 may be unhealthy."),
                  std::string::npos);
        // Transmit queues are never busy; an unleased queue without a provider is not either.
        EXPECT_FALSE(netdev_queue_busy(dev, 0, NETDEV_QUEUE_TYPE_TX, nullptr));
        EXPECT_FALSE(netdev_queue_busy(dev, 0, NETDEV_QUEUE_TYPE_RX, nullptr));
        netdev_unlock(dev);
        dev_close(dev);
        dev->queue_mgmt_ops = nullptr;
        rtnl_unlock();
        remove_dev(dev);
        fq = nullptr;
    });
}

// ---- XDP ---------------------------------------------------------------------------------------------

TEST_F(netdev_env, frame_copies_fit_one_page_and_model_ids_wrap)
{
    cred_test::as_process1([] {
        page *pg = alloc_page(GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        auto *base = static_cast<u8 *>(page_address(pg));
        auto *f = reinterpret_cast<xdp_frame *>(base);
        vorel::memset(f, 0, sizeof(*f));
        f->headroom = 64;
        f->data = base + sizeof(xdp_frame) + f->headroom;
        f->mem_type = MEM_TYPE_PAGE_ORDER0;
        f->frame_sz = 4096;
        // Record, headroom and data of exactly one page fit; one byte more does not.
        f->len = 4096 - 32 - 64;
        vorel::memset(f->data, 0x5a, f->len);
        xdp_frame *copy = xdpf_clone(f);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->len, f->len);
        EXPECT_EQ(copy->frame_sz, 4096u);
        EXPECT_EQ(copy->mem_type, u32(MEM_TYPE_PAGE_ORDER0));
        EXPECT_EQ(static_cast<u8 *>(copy->data)[0], 0x5a);
        EXPECT_EQ(static_cast<u8 *>(copy->data)[copy->len - 1], 0x5a);
        EXPECT_EQ(static_cast<u8 *>(copy->data) - reinterpret_cast<u8 *>(copy), 32 + 64);
        xdp_return_frame(copy);
        f->len++;
        EXPECT_EQ(xdpf_clone(f), nullptr);
        __free_page(pg);

        // Types without support, a model without allocator, and ids handed out cyclically.
        xdp_mem_info mem = {};
        int token;
        EXPECT_EQ(xdp_reg_mem_model(&mem, MEM_TYPE_PAGE_POOL, &token), -EOPNOTSUPP);
        EXPECT_EQ(xdp_reg_mem_model(&mem, 7, &token), -EOPNOTSUPP);
        EXPECT_EQ(xdp_reg_mem_model(&mem, MEM_TYPE_PAGE_ORDER0, nullptr), 0);
        EXPECT_EQ(mem.id, 0u);
        ASSERT_EQ(xdp_reg_mem_model(&mem, MEM_TYPE_PAGE_SHARED, &token), 0);
        u32 first = mem.id;
        EXPECT_GE(first, 1u);
        EXPECT_NE(xdp_mem_allocator_lookup(first), nullptr);
        xdp_unreg_mem_model(&mem);
        EXPECT_EQ(mem.id, 0u);
        // Going round the whole range: ids rise by one and wrap from 65533 to 1 exactly once.
        u32 prev = first, wraps = 0;
        for (u32 i = 0; i < 65533; i++) {
            xdp_mem_info m = {};
            ASSERT_EQ(xdp_reg_mem_model(&m, MEM_TYPE_PAGE_SHARED, &token), 0) << i;
            if (m.id < prev) {
                wraps++;
                EXPECT_EQ(prev, 65533u);
                EXPECT_EQ(m.id, 1u);
            } else {
                EXPECT_EQ(m.id, prev + 1);
            }
            prev = m.id;
            xdp_unreg_mem_model(&m);
        }
        EXPECT_EQ(wraps, 1u);
        EXPECT_EQ(prev, first) << "a whole round ends where it started";

        // A registered queue registered again: a warning, then a clean registration.
        testdev::config cfg;
        net_device *dev = add_init_dev(cfg, "nsx%d");
        ASSERT_NE(dev, nullptr);
        xdp_rxq_info rxq = {};
        EXPECT_EQ(xdp_rxq_info_reg(&rxq, dev, 0, 0), 0);
        test_log::clear();
        EXPECT_EQ(xdp_rxq_info_reg(&rxq, dev, 1, 0), 0);
        EXPECT_NE(test_log::plain().find("Missing unregister, handled but fix driver"), std::string::npos);
        EXPECT_EQ(rxq.queue_index, 1u);
        EXPECT_TRUE(xdp_rxq_info_is_reg(&rxq));
        xdp_rxq_info_unreg(&rxq);
        EXPECT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_TYPE_PAGE_SHARED, nullptr), -EFAULT);
        xdp_rxq_info_unused(&rxq);
        EXPECT_EQ(xdp_rxq_info_reg(&rxq, dev, 0, 0), -EINVAL);
        EXPECT_EQ(xdp_rxq_info_reg(&rxq, nullptr, 0, 0), -ENODEV);

        // The feature word keeps 7 bits; an unchanged value raises nothing.
        xdp_set_features_flag(dev, 0x80);
        EXPECT_EQ(dev->xdp_features, 0u);
        xdp_features_set_redirect_target(dev, true);
        EXPECT_EQ(dev->xdp_features, 0x44u);
        xdp_features_clear_redirect_target(dev);
        EXPECT_EQ(dev->xdp_features, 0u);
        remove_dev(dev);
    });
}

} // namespace
