// The interface requests on the real device core with test devices: the reading requests with
// alias names and the 15-character cut, the privilege of each changing request and the module
// requests a missing device causes, the changes each request makes, the interface list, the
// records copied in and out through a socket file (unterminated names, unmapped memory), and
// the hardware time-stamping paths through the driver and through a PHY.
#include "net/unix_env.h"
#include "net/dev_events.h"
#include "net/netdev_env.h"

#include <asm/test_points.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/user_memory.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/net.h>
#include <vorel/net_tstamp.h>
#include <vorel/netdevice.h>
#include <vorel/nsproxy.h>
#include <vorel/phy.h>
#include <vorel/phylib_stubs.h>
#include <vorel/rtnetlink.h>
#include <vorel/task_work.h>
#include <uapi/vorel/if.h>
#include <uapi/vorel/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace net_test;
using cred_test::as_process1;

// Clearing the whole record first keeps stale bytes out of the value union. It also leaves a name
// of up to 15 characters terminated, because strncpy adds no NUL when the source fills all 16
// bytes.
ifreq req(const char *name)
{
    ifreq r;
    std::memset(&r, 0, sizeof(r));
    std::strncpy(r.ifr_name, name, sizeof(r.ifr_name));
    return r;
}

// The module names requested while the recorder lives; every request finds nothing unless the
// name is in found.
struct module_requests {
    // The lists are static because the hook's lambda captures nothing. Recorders therefore share
    // them, and building a new one empties both, so names must be put in found after construction.
    static inline std::vector<std::string> names;
    static inline std::vector<std::string> found;
    module_requests()
    {
        names.clear();
        found.clear();
        // A return of 0 reports the module as found and 1 as not found. Installing this hook
        // leaves no module actually loaded, so a missing device stays missing even after a found
        // answer.
        hosted_request_module = [](const char *name, bool) {
            names.push_back(name);
            for (auto &f : found)
                if (f == name)
                    return 0;
            return 1;
        };
    }
    // This resets the hook to null instead of restoring an earlier one, so two recorders must not
    // overlap: the first destroyed would switch off the other.
    ~module_requests() { hosted_request_module = nullptr; }
};

using strings = std::vector<std::string>;

struct dev_ioctl_env : netdev_env {};

// ---- reading requests --------------------------------------------------------------------------

TEST_F(dev_ioctl_env, reading_requests_answer_for_the_device_behind_an_alias_name_and_keep_the_name)
{
    in_net([](net *n) {
        testdev::config cfg;
        cfg.mtu = 1400;
        cfg.tx_queue_len = 77;
        cfg.flags = IFF_BROADCAST | IFF_MULTICAST;
        net_device *dev = add_dev(n, cfg, "r0");
        ASSERT_NE(dev, nullptr);
        dev->mem_start = 0xdeadbeef;
        dev->mem_end = 0xfeedf00d;
        dev->base_addr = 0x12345;
        dev->irq = 0x1a7;
        dev->dma = 3;
        dev->if_port = 9;
        // A failing request has no value to compare, so the -1 in the SIOCGIFSLAVE row is a filler
        // that the result check below skips.
        struct row {
            unsigned cmd;
            int result;
            int value; // the s32 (or the 16-bit flags) written back
        } rows[] = {
            {SIOCGIFFLAGS, 0, int(IFF_BROADCAST | IFF_MULTICAST)},
            {SIOCGIFMETRIC, 0, 0},
            {SIOCGIFMTU, 0, 1400},
            {SIOCGIFINDEX, 0, dev->ifindex},
            {SIOCGIFTXQLEN, 0, 77},
            {SIOCGIFSLAVE, -EINVAL, -1},
        };
        module_requests mods;
        for (const char *name : {"r0", "r0:1", "r0:alias"}) {
            for (auto &r : rows) {
                ifreq ifr = req(name);
                // The answers share a union with ifr_ifindex. Presetting it to -1 makes a request
                // that returns 0 without writing its value fail the comparison, even where 0 is
                // expected, as for the metric.
                ifr.ifr_ifindex = -1;
                // Starting from false proves that the call itself asks for the copy back. That
                // holds for the refused SIOCGIFSLAVE too, since reading requests set it whatever
                // their result.
                bool copy = false;
                EXPECT_EQ(dev_ioctl(n, r.cmd, &ifr, nullptr, &copy), r.result) << name << " " << std::hex << r.cmd;
                EXPECT_TRUE(copy) << std::hex << r.cmd;
                EXPECT_STREQ(ifr.ifr_name, name) << "the alias suffix is put back";
                if (r.result == 0) {
                    // The flags fill just 16 bits of the union, so reading all 32 would pick up
                    // half of the -1 stored above. Going through u16 also stops a set top bit from
                    // being sign-extended.
                    int got = r.cmd == SIOCGIFFLAGS ? int(u16(ifr.ifr_flags)) : ifr.ifr_ifindex;
                    EXPECT_EQ(got, r.value) << name << " " << std::hex << r.cmd;
                }
            }
        }
        ifreq map = req("r0:2");
        EXPECT_EQ(dev_ioctl(n, SIOCGIFMAP, &map, nullptr, nullptr), 0);
        EXPECT_EQ(map.ifr_map.mem_start, 0xdeadbeeful);
        EXPECT_EQ(map.ifr_map.mem_end, 0xfeedf00dul);
        // The record's fields are narrower than the device's: 0x12345 keeps 0x2345 in 16 bits, and
        // the interrupt 0x1a7 set above keeps 0xa7 in 8.
        EXPECT_EQ(map.ifr_map.base_addr, 0x2345) << "the low 16 bits";
        EXPECT_EQ(map.ifr_map.irq, 0xa7) << "the low 8 bits";
        EXPECT_EQ(map.ifr_map.dma, 3);
        EXPECT_EQ(map.ifr_map.port, 9);
        EXPECT_STREQ(map.ifr_name, "r0:2");
        EXPECT_TRUE(mods.names.empty()) << "an existing device loads nothing";

        // The name of an index; the name field is not cut first.
        ifreq byindex = req("");
        byindex.ifr_ifindex = dev->ifindex;
        EXPECT_EQ(dev_ioctl(n, SIOCGIFNAME, &byindex, nullptr, nullptr), 0);
        EXPECT_STREQ(byindex.ifr_name, "r0");
        // The record still holds "r0" from the successful lookup. The index alone selects the
        // device here, so that leftover name does not rescue the request.
        byindex.ifr_ifindex = 999;
        EXPECT_EQ(dev_ioctl(n, SIOCGIFNAME, &byindex, nullptr, nullptr), -ENODEV);
        EXPECT_TRUE(mods.names.empty()) << "the index request loads nothing";

        // The recorder is still installed, so the module requests this missing name causes are
        // answered with "not found" and the lookup ends in -ENODEV.
        ifreq missing = req("r1:0");
        EXPECT_EQ(dev_ioctl(n, SIOCGIFMTU, &missing, nullptr, nullptr), -ENODEV);
        EXPECT_STREQ(missing.ifr_name, "r1:0");
        remove_dev(dev);
    });
}

TEST_F(dev_ioctl_env, the_name_is_cut_at_15_characters)
{
    in_net([](net *n) {
        testdev::config cfg;
        net_device *dev = add_dev(n, cfg, "abcdefghijklmno");
        ASSERT_NE(dev, nullptr);
        ifreq ifr;
        // All 16 bytes are filled. The lookup can succeed only if the last one, 'p', is replaced
        // by a NUL, which leaves exactly the 15-character name the device was added under.
        std::memcpy(ifr.ifr_name, "abcdefghijklmnop", 16); // no NUL
        bool copy = false;
        EXPECT_EQ(dev_ioctl(n, SIOCGIFINDEX, &ifr, nullptr, &copy), 0);
        EXPECT_EQ(ifr.ifr_ifindex, dev->ifindex);
        // Both strings are built with an explicit length of 16, so the comparison includes the
        // final byte and shows that the cut remains in the caller's record.
        EXPECT_EQ(std::string(ifr.ifr_name, 16), std::string("abcdefghijklmno\0", 16));
        remove_dev(dev);
    });
}

TEST_F(dev_ioctl_env, hardware_address_is_cut_to_14_bytes_with_the_type_as_family)
{
    in_net([](net *n) {
        testdev::config cfg;
        cfg.type = 32;
        // Twenty bytes is longer than the 14-byte sa_data of a socket address, so the read must
        // shorten the address and the write further down has no way to carry all of it.
        cfg.addr_len = 20;
        net_device *dev = add_dev(n, cfg, "ib0");
        ASSERT_NE(dev, nullptr);
        u8 addr[20];
        for (int i = 0; i < 20; i++)
            addr[i] = u8(0x10 + i);
        rtnl_lock();
        dev_addr_set(dev, addr);
        rtnl_unlock();
        ifreq ifr = req("ib0:x");
        // The filler matches neither the family 32 nor any of the address bytes 0x10 to 0x1d, so
        // each compared byte must have been written by the request.
        std::memset(&ifr.ifr_hwaddr, 0x77, sizeof(ifr.ifr_hwaddr));
        bool copy = false;
        EXPECT_EQ(dev_ioctl(n, SIOCGIFHWADDR, &ifr, nullptr, &copy), 0);
        EXPECT_TRUE(copy);
        EXPECT_EQ(ifr.ifr_hwaddr.sa_family, 32);
        EXPECT_EQ(std::memcmp(ifr.ifr_hwaddr.sa_data, addr, 14), 0);
        EXPECT_STREQ(ifr.ifr_name, "ib0:x");

        // Setting it: an address longer than a socket address is refused before the driver.
        ifreq set = req("ib0");
        // The family matches the device type, which leaves the address length as the reason for
        // the refusal. The data bytes are zero, so a partial write would show in the 20-byte
        // comparison below.
        set.ifr_hwaddr.sa_family = 32;
        // The flag is still true from the read above, so finding it false afterwards proves that
        // this request cleared it.
        EXPECT_EQ(dev_ioctl(n, SIOCSIFHWADDR, &set, nullptr, &copy), -EINVAL);
        EXPECT_FALSE(copy) << "a changing request is not copied back";
        EXPECT_EQ(std::memcmp(dev->dev_addr, addr, 20), 0) << "the address is kept";
        remove_dev(dev);
    });
}

// ---- privileges and module requests -------------------------------------------------------------

TEST_F(dev_ioctl_env, changing_requests_need_net_admin_and_load_nothing_without_it)
{
    in_net([](net *n) {
        testdev::config cfg;
        net_device *dev = add_dev(n, cfg, "p0");
        ASSERT_NE(dev, nullptr);
        // Each of these is tried on "p9", which does not exist. An answer of -EPERM instead of
        // -ENODEV shows that the privilege check comes before the device lookup.
        const unsigned admin[] = {SIOCSIFFLAGS, SIOCSIFMETRIC, SIOCSIFMTU, SIOCSIFHWADDR, SIOCSIFSLAVE,
                                  SIOCADDMULTI, SIOCDELMULTI, SIOCSIFHWBROADCAST, SIOCSMIIREG, SIOCBONDENSLAVE,
                                  SIOCBONDRELEASE, SIOCBONDSETHWADDR, SIOCBONDCHANGEACTIVE, SIOCSHWTSTAMP,
                                  SIOCSIFTXQLEN, SIOCSIFMAP, SIOCSIFNAME, SIOCGMIIPHY, SIOCGMIIREG};
        // The task keeps the right to load modules but not to administer the network.
        cred_test::commit_changed([](cred *c) {
            cred_test::make_unprivileged(c);
            // The single capability is assigned after make_unprivileged, so whatever that call
            // does to the effective set, CAP_SYS_MODULE is what remains.
            c->cap_effective = kernel_cap_t(1ull << CAP_SYS_MODULE);
        });
        {
            module_requests mods;
            for (unsigned cmd : admin) {
                ifreq ifr = req("p9");
                ifr.ifr_mtu = 1000;
                EXPECT_EQ(dev_ioctl(n, cmd, &ifr, nullptr, nullptr), -EPERM) << std::hex << cmd;
            }
            // Only the rename and the two MII reads load before their check: module "p9", the
            // one the caller may request.
            EXPECT_EQ(mods.names, (strings{"p9", "p9", "p9"}));
            mods.names.clear();
            // Now the device exists, so the refusal can come from neither a missing device nor a
            // failed module load.
            ifreq ifr = req("p0");
            ifr.ifr_mtu = 1000;
            EXPECT_EQ(dev_ioctl(n, SIOCSIFMTU, &ifr, nullptr, nullptr), -EPERM);
            EXPECT_EQ(dev->mtu, 1500u) << "nothing changed";
            // Unprivileged changing requests reach the device.
            EXPECT_EQ(dev_ioctl(n, SIOCBONDINFOQUERY, &ifr, nullptr, nullptr), -EOPNOTSUPP);
            // The device was added without ioctl operations, so -EOPNOTSUPP in place of -EPERM
            // shows that the request passed the privilege stage and stopped at the driver.
            EXPECT_EQ(dev_ioctl(n, SIOCWANDEV, &ifr, nullptr, nullptr), -EOPNOTSUPP);
            EXPECT_EQ(dev_ioctl(n, SIOCDEVPRIVATE + 3, &ifr, nullptr, nullptr), -EOPNOTSUPP);
            EXPECT_TRUE(mods.names.empty());
        }
        // The credentials are reduced again, this time without granting CAP_SYS_MODULE, so neither
        // form of module name may be requested.
        cred_test::commit_changed([](cred *c) { cred_test::make_unprivileged(c); });
        {
            module_requests mods;
            ifreq ifr = req("p9");
            EXPECT_EQ(dev_ioctl(n, SIOCGIFFLAGS, &ifr, nullptr, nullptr), -ENODEV);
            // The two requests fail differently for the same missing name: the read gets as far as
            // the lookup, while the change stops at the privilege check before it.
            EXPECT_EQ(dev_ioctl(n, SIOCSIFMTU, &ifr, nullptr, nullptr), -EPERM);
            EXPECT_TRUE(mods.names.empty()) << "no capability, no module request";
        }
        // Full credentials come back before the device is removed, so the teardown does not run as
        // the unprivileged task.
        cred_test::restore_init_creds();
        remove_dev(dev);
    });
}

TEST_F(dev_ioctl_env, global_admin_requests_need_net_admin_in_the_initial_user_namespace)
{
    as_process1([] {
        // A namespace owned by a child user namespace in which the task holds every capability.
        user_namespace *child = cred_test::make_userns(&init_user_ns, kuid_t(0), {0, 0, 4294967295u});
        cred_test::commit_changed([&](cred *c) {
            // The credentials own one reference to their user namespace, so the old one is dropped
            // and a new one is taken on the child.
            put_user_ns(c->user_ns);
            c->user_ns = get_user_ns(child);
        });
        {
            saved_netns_proxy keep;
            // The unshare must follow the credential change: a network namespace belongs to the
            // user namespace of the task that creates it, and the assertion on owner_user_ns
            // depends on that.
            ASSERT_EQ(ksys_unshare(CLONE_NEW_NET_NS), 0);
            net *n = current->nsproxy->net_ns;
            ASSERT_EQ(n->owner_user_ns, child);
            testdev::config cfg;
            net_device *dev = add_dev(n, cfg, "g0");
            ASSERT_NE(dev, nullptr);
            ifreq ifr = req("g0");
            ifr.ifr_mtu = 1400;
            EXPECT_EQ(dev_ioctl(n, SIOCSIFMTU, &ifr, nullptr, nullptr), 0) << "administration of the namespace";
            EXPECT_EQ(dev->mtu, 1400u);
            // The queue length shares its storage with the MTU set above, so this replaces the
            // 1400 in the same record.
            ifr.ifr_qlen = 10;
            EXPECT_EQ(dev_ioctl(n, SIOCSIFTXQLEN, &ifr, nullptr, nullptr), -EPERM);
            EXPECT_EQ(dev->tx_queue_len, DEFAULT_TX_QUEUE_LEN);
            // This device has no set-configuration operation, which would give -EOPNOTSUPP to a
            // permitted caller. Getting -EPERM shows that the privilege check runs first.
            EXPECT_EQ(dev_ioctl(n, SIOCSIFMAP, &ifr, nullptr, nullptr), -EPERM);
            remove_dev(dev);
        }
        cred_test::restore_init_creds();
    });
    settle_netns();
}

TEST_F(dev_ioctl_env, a_missing_device_asks_for_netdev_name_then_the_name)
{
    in_net([](net *n) {
        module_requests mods;
        ifreq ifr = req("m0:1");
        EXPECT_EQ(dev_ioctl(n, SIOCGIFFLAGS, &ifr, nullptr, nullptr), -ENODEV);
        // Both forms are tried because the recorder finds neither. The prefixed name comes first
        // and the bare name is the fallback.
        EXPECT_EQ(mods.names, (strings{"netdev-m0", "m0"})) << "the alias suffix is not part of the module name";
        mods.names.clear();
        // The answer "found" stops the search but creates no device, so the request still ends in
        // -ENODEV with just one name recorded.
        mods.found = {"netdev-m0"};
        EXPECT_EQ(dev_ioctl(n, SIOCSIFMTU, &ifr, nullptr, nullptr), -ENODEV);
        EXPECT_EQ(mods.names, (strings{"netdev-m0"})) << "a found netdev- module ends it";
        mods.names.clear();
        // The caller is privileged and "m0" is missing, so a module request would be recorded if
        // the number were not rejected before the device is looked for.
        for (unsigned cmd : {0x8915u, 0x89b2u, 0x1234u}) {
            EXPECT_EQ(dev_ioctl(n, cmd, &ifr, nullptr, nullptr), -ENOTTY) << std::hex << cmd;
        }
        EXPECT_TRUE(mods.names.empty()) << "unhandled numbers load nothing";
        // The ethtool request is handled: the device is asked for before its record is read.
        ifr = req("m0:1");
        // The cleared record carries a null data pointer, which gives -EFAULT. The found list
        // still holds "netdev-m0", so again a single name is recorded.
        EXPECT_EQ(dev_ioctl(n, SIOCETHTOOL, &ifr, nullptr, nullptr), -EFAULT);
        EXPECT_EQ(mods.names, (strings{"netdev-m0"}));
        EXPECT_STREQ(ifr.ifr_name, "m0:1") << "the alias suffix is restored";
    });
}

// ---- changing requests -------------------------------------------------------------------------

TEST_F(dev_ioctl_env, flags_mtu_queue_length_and_names_change_through_their_checks)
{
    in_net([](net *n) {
        testdev::config cfg;
        cfg.xmit = true;
        // These limits bracket the MTU table below: 68 and 1500 are the smallest and largest
        // accepted values, and 67 and 1501 lie just outside.
        cfg.min_mtu = 68;
        cfg.max_mtu = 1500;
        net_device *dev = add_dev(n, cfg, "c0");
        testdev::config other_cfg;
        net_device *other = add_dev(n, other_cfg, "c1");
        ASSERT_NE(dev, nullptr);
        ASSERT_NE(other, nullptr);
        // The record is taken by value, so a request cannot alter the caller's copy. The flag
        // starts true, so each call also checks that a changing request clears it, including when
        // it fails.
        auto run = [&](unsigned cmd, ifreq ifr) {
            bool copy = true;
            int err = dev_ioctl(n, cmd, &ifr, nullptr, &copy);
            EXPECT_FALSE(copy) << std::hex << cmd;
            return err;
        };
        ifreq ifr = req("c0:9");
        ifr.ifr_flags = short(IFF_UP);
        EXPECT_EQ(run(SIOCSIFFLAGS, ifr), 0);
        EXPECT_TRUE(dev->flags & IFF_UP);
        // The driver's own log confirms that raising IFF_UP opened the device and did not merely
        // set a bit.
        EXPECT_EQ(cfg.log.back(), "open c0");
        ifr.ifr_flags = 0;
        EXPECT_EQ(run(SIOCSIFFLAGS, ifr), 0);
        EXPECT_FALSE(dev->flags & IFF_UP);

        // The order matters: the refused values run first, while the MTU is still 1500, so "after"
        // shows it untouched. Then 68 is accepted, and the last row brings it back to 1500.
        struct {
            int mtu, result;
            unsigned after;
        } mtus[] = {{0, -EINVAL, 1500}, {67, -EINVAL, 1500}, {1501, -EINVAL, 1500}, {-1, -EINVAL, 1500},
                    {68, 0, 68},        {1500, 0, 1500}};
        for (auto &m : mtus) {
            ifr = req("c0");
            ifr.ifr_mtu = m.mtu;
            EXPECT_EQ(run(SIOCSIFMTU, ifr), m.result) << m.mtu;
            EXPECT_EQ(dev->mtu, m.after) << m.mtu;
        }

        ifr = req("c0");
        // A negative length is refused before it is stored, so the default queue length remains
        // until the valid 500 is set.
        ifr.ifr_qlen = -1;
        EXPECT_EQ(run(SIOCSIFTXQLEN, ifr), -EINVAL);
        EXPECT_EQ(dev->tx_queue_len, DEFAULT_TX_QUEUE_LEN);
        ifr.ifr_qlen = 500;
        EXPECT_EQ(run(SIOCSIFTXQLEN, ifr), 0);
        EXPECT_EQ(dev->tx_queue_len, 500u);

        EXPECT_EQ(run(SIOCSIFMETRIC, req("c0")), -EOPNOTSUPP);
        EXPECT_EQ(run(SIOCSIFSLAVE, req("c0")), -EINVAL) << "a number the locked part does not serve";
        EXPECT_EQ(run(SIOCSIFMAP, req("c0")), -EOPNOTSUPP);
        // The caller is privileged and the request is a served one, so -ENODEV comes from the
        // lookup of the unknown name.
        EXPECT_EQ(run(SIOCSIFMTU, req("c7")), -ENODEV);

        // Renames: to a name in use, to its own name, to a new one cut at 15 characters.
        dev_events ev(n);
        ifreq rename = req("c0");
        // The new name lies in the record's value union and leaves ifr_name alone, so the same
        // record can be used for the next rename by changing this field.
        std::strcpy(rename.ifr_newname, "c1");
        bool copy = false;
        EXPECT_EQ(dev_ioctl(n, SIOCSIFNAME, &rename, nullptr, &copy), -EEXIST);
        EXPECT_STREQ(dev->name, "c0");
        EXPECT_TRUE(copy) << "the rename is copied back";
        std::strcpy(rename.ifr_newname, "c0");
        EXPECT_EQ(dev_ioctl(n, SIOCSIFNAME, &rename, nullptr, nullptr), 0);
        EXPECT_TRUE(ev.of("CHANGENAME").empty()) << "its own name changes nothing";
        rename = req("c0:3");
        // All 16 bytes are filled with no NUL. The final 'k' is dropped and the device gets the 15
        // characters before it, while the alias "c0:3" still finds "c0".
        std::memcpy(rename.ifr_newname, "zyxwvutsrqponmlk", 16);
        EXPECT_EQ(dev_ioctl(n, SIOCSIFNAME, &rename, nullptr, nullptr), 0);
        EXPECT_STREQ(dev->name, "zyxwvutsrqponml");
        EXPECT_STREQ(rename.ifr_name, "c0:3") << "the alias suffix is put back for the copy";
        // The recorder is not cleared between the three renames, so a single entry also proves
        // that the refused rename to "c1" announced nothing.
        EXPECT_EQ(ev.of("CHANGENAME"), (strings{"CHANGENAME zyxwvutsrqponml"}));
        remove_dev(other);
        remove_dev(dev);
    });
}

TEST_F(dev_ioctl_env, multicast_and_broadcast_requests)
{
    in_net([](net *n) {
        testdev::config plain;
        plain.type = 1;
        plain.addr_len = 6;
        net_device *bare = add_dev(n, plain, "b0");
        testdev::config cfg;
        cfg.type = 1;
        cfg.addr_len = 6;
        // The receive-filter operation is the difference between the two devices: "b1" can take
        // multicast addresses and "b0" must refuse them.
        cfg.rx_mode_op = true;
        net_device *dev = add_dev(n, cfg, "b1");
        ASSERT_NE(bare, nullptr);
        ASSERT_NE(dev, nullptr);
        const u8 group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x07};
        // The family means different things to the two kinds of request: the multicast ones want
        // 0, while the broadcast one wants the device's type, which is 1 here.
        auto mreq = [&](const char *name, u16 family) {
            ifreq r = req(name);
            r.ifr_hwaddr.sa_family = family;
            std::memcpy(r.ifr_hwaddr.sa_data, group, 6);
            return r;
        };
        // A protocol started earlier in the program may have joined its own groups on the
        // device: the counts below are over those.
        const int joined = dev->mc.count;
        // This returns the list's own entry, not a copy, so the pointer must not be used once the
        // group has been deleted.
        auto find_group = [&]() -> netdev_hw_addr * {
            for (netdev_hw_addr *ha : list_entries(&dev->mc.list, &netdev_hw_addr::list))
                if (std::memcmp(ha->addr, group, 6) == 0)
                    return ha;
            return nullptr;
        };
        ifreq r = mreq("b0", 0);
        EXPECT_EQ(dev_ioctl(n, SIOCADDMULTI, &r, nullptr, nullptr), -EINVAL) << "no receive-filter operation";
        r = mreq("b1", 1);
        EXPECT_EQ(dev_ioctl(n, SIOCADDMULTI, &r, nullptr, nullptr), -EINVAL) << "family not 0";
        EXPECT_EQ(dev->mc.count, joined);
        EXPECT_EQ(find_group(), nullptr);
        r = mreq("b1", 0);
        EXPECT_EQ(dev_ioctl(n, SIOCADDMULTI, &r, nullptr, nullptr), 0);
        EXPECT_EQ(dev->mc.count, joined + 1);
        netdev_hw_addr *ha = find_group();
        EXPECT_NE(ha, nullptr);
        // An EXPECT does not end the test, so the pointer is tested again before each use to avoid
        // following a null after a failed lookup.
        EXPECT_TRUE(ha && ha->global_use);
        // The second add succeeds without raising the reference count. One delete is therefore
        // enough to remove the group, and a second delete finds nothing and gives -ENOENT.
        EXPECT_EQ(dev_ioctl(n, SIOCADDMULTI, &r, nullptr, nullptr), 0) << "a global address is kept once";
        EXPECT_TRUE(ha && ha->refcount == 1);
        EXPECT_EQ(dev_ioctl(n, SIOCDELMULTI, &r, nullptr, nullptr), 0);
        EXPECT_EQ(dev->mc.count, joined);
        EXPECT_EQ(find_group(), nullptr);
        EXPECT_EQ(dev_ioctl(n, SIOCDELMULTI, &r, nullptr, nullptr), -ENOENT);

        dev_events ev(n);
        // Family 2 differs from the device type 1, so the address is refused and no event is sent.
        // The next record differs only in its family and is accepted.
        ifreq b = mreq("b1", 2);
        EXPECT_EQ(dev_ioctl(n, SIOCSIFHWBROADCAST, &b, nullptr, nullptr), -EINVAL) << "family is not the type";
        EXPECT_TRUE(ev.events.empty());
        b = mreq("b1", 1);
        EXPECT_EQ(dev_ioctl(n, SIOCSIFHWBROADCAST, &b, nullptr, nullptr), 0);
        EXPECT_EQ(std::memcmp(dev->broadcast, group, 6), 0);
        EXPECT_EQ(ev.of("CHANGEADDR"), (strings{"CHANGEADDR b1"}));
        remove_dev(dev);
        remove_dev(bare);
    });
}

TEST_F(dev_ioctl_env, bonding_wan_and_private_requests_reach_the_driver)
{
    in_net([](net *n) {
        testdev::config cfg;
        cfg.ioctl_ops = true;
        // A positive 7 is neither success nor an error code, so seeing it returned proves that the
        // driver's result is passed through unchanged.
        cfg.ioctl_result = 7;
        net_device *dev = add_dev(n, cfg, "d0");
        ASSERT_NE(dev, nullptr);
        cfg.log.clear();
        // The log holds the command in decimal, which shows that the driver received the original
        // number. The private requests start at 35312, so the row with + 15 must arrive as 35327.
        struct {
            unsigned cmd;
            bool copy;
            const char *log;
        } rows[] = {
            {SIOCBONDENSLAVE, false, "siocbond d0 35216"},
            {SIOCBONDINFOQUERY, false, "siocbond d0 35220"},
            {SIOCWANDEV, true, "siocwandev d0"},
            {SIOCDEVPRIVATE, true, "siocdevprivate d0 35312"},
            {SIOCDEVPRIVATE + 15, true, "siocdevprivate d0 35327"},
        };
        for (auto &r : rows) {
            ifreq ifr = req("d0");
            // The flag is preset to the opposite of the expected value, so a request that leaves
            // it untouched fails in either case.
            bool copy = !r.copy;
            EXPECT_EQ(dev_ioctl(n, r.cmd, &ifr, nullptr, &copy), 7) << std::hex << r.cmd;
            EXPECT_EQ(copy, r.copy) << std::hex << r.cmd;
            EXPECT_EQ(cfg.log.back(), r.log);
        }
        // A detached device is still registered and found by name, but its driver may not be
        // called, so the requests answer -ENODEV instead of the driver's 7.
        netif_device_detach(dev);
        ifreq ifr = req("d0");
        EXPECT_EQ(dev_ioctl(n, SIOCBONDENSLAVE, &ifr, nullptr, nullptr), -ENODEV);
        EXPECT_EQ(dev_ioctl(n, SIOCDEVPRIVATE, &ifr, nullptr, nullptr), -ENODEV);
        EXPECT_EQ(dev_ioctl(n, SIOCWANDEV, &ifr, nullptr, nullptr), -ENODEV);
        netif_device_attach(dev);
        remove_dev(dev);
    });
}

// The device map request hands the record's map to the driver's set-configuration operation as
// it stands, under RTNL; without the operation it is refused.
ifmap seen_map;
int seen_map_calls;
int record_map(net_device *, ifmap *map)
{
    // The map is copied because the pointer is to the request's record, which may be gone by the
    // time the test looks at it.
    seen_map = *map;
    ++seen_map_calls;
    // The lock check travels out as the driver's result: without RTNL the request would return
    // -EDEADLK and fail the expectation of 0.
    return rtnl_is_locked() ? 0 : -EDEADLK;
}

TEST_F(dev_ioctl_env, the_device_map_request_reaches_the_drivers_set_configuration)
{
    in_net([](net *n) {
        testdev::config cfg;
        net_device *dev = add_dev(n, cfg, "m0");
        ASSERT_NE(dev, nullptr);
        ifreq ifr = req("m0");
        // The values follow the field order start, end, base address, interrupt, DMA, port. All
        // six differ, so swapped fields would be noticed.
        ifr.ifr_map = {0x1000, 0x1fff, 0x300, 9, 3, 1};
        EXPECT_EQ(dev_ioctl(n, SIOCSIFMAP, &ifr, nullptr, nullptr), -EOPNOTSUPP);
        // The operation is installed on the device already added, so the same request is seen both
        // refused and served. The counter is reset next because it is a global that outlives a
        // test.
        cfg.ops.ndo_set_config = record_map;
        seen_map_calls = 0;
        bool copy = true;
        EXPECT_EQ(dev_ioctl(n, SIOCSIFMAP, &ifr, nullptr, &copy), 0);
        EXPECT_FALSE(copy);
        // This one is fatal because seen_map holds nothing meaningful unless the operation ran
        // exactly once.
        ASSERT_EQ(seen_map_calls, 1);
        EXPECT_EQ(seen_map.mem_start, 0x1000u);
        EXPECT_EQ(seen_map.mem_end, 0x1fffu);
        EXPECT_EQ(seen_map.base_addr, 0x300);
        EXPECT_EQ(seen_map.irq, 9);
        EXPECT_EQ(seen_map.dma, 3);
        EXPECT_EQ(seen_map.port, 1);
        cfg.ops.ndo_set_config = nullptr;
        remove_dev(dev);
    });
}

// ---- records through a socket file -------------------------------------------------------------

struct socket_file {
    // The descriptor must stay declared before the file: members are initialised in declaration
    // order, and the initialiser of f reads fd. If the socket cannot be made, f is null.
    int fd;
    struct file *f;
    socket_file() : fd(__sys_socket(AF_UNIX, SOCK_DGRAM, 0)), f(fd >= 0 ? fget(unsigned(fd)) : nullptr) {}
    ~socket_file()
    {
        // There are two references to give up: the one fget took, and the descriptor table's,
        // which close_fd drops.
        if (f)
            fput(f);
        if (fd >= 0)
            close_fd(unsigned(fd));
        // The last fput defers the release to task work or to a delayed list. Running both here
        // frees the socket before the destructor returns, not at some later point in another test.
        task_work_run();
        flush_delayed_fput();
    }
    // This calls the file's operation directly, so the caller must have checked that f is not
    // null.
    long ioctl(unsigned cmd, const void *arg) { return f->f_op->ioctl(f, cmd, reinterpret_cast<unsigned long>(arg)); }
};

// Local sockets with the device core set up.
struct dev_ioctl_socket_env : unix_test::unix_family {
    void SetUp() override
    {
        unix_family::SetUp();
        // A fatal failure in SetUp keeps the test body from running on a device core that was not
        // set up.
        ASSERT_EQ(net_dev_init(), 0);
    }
};

TEST_F(dev_ioctl_socket_env, socket_records_copy_in_and_out_and_fault_cleanly)
{
    as_process1([] {
        socket_file s;
        ASSERT_NE(s.f, nullptr);
        ifreq ifr = req("lo");
        void *u = test_user::place(&ifr, sizeof(ifr));
        EXPECT_EQ(s.ioctl(SIOCGIFINDEX, u), 0);
        ifreq back;
        std::memcpy(&back, test_user::read(u, sizeof(back)).data(), sizeof(back));
        EXPECT_EQ(back.ifr_ifindex, 1);
        // The same user record is used again: the name "lo" survived the first copy back, and the
        // MTU now overwrites the index in the union.
        EXPECT_EQ(s.ioctl(SIOCGIFMTU, u), 0);
        std::memcpy(&back, test_user::read(u, sizeof(back)).data(), sizeof(back));
        EXPECT_EQ(back.ifr_mtu, 65536);

        // An unterminated name: cut at 15 characters, no device of that name.
        ifreq longname;
        std::memset(&longname, 'x', sizeof(longname));
        void *ul = test_user::place(&longname, sizeof(longname));
        EXPECT_EQ(s.ioctl(SIOCGIFFLAGS, ul), -ENODEV);
        // The name is cut in the kernel's copy of the record. User memory still holds an 'x' at
        // byte 15, which would be a NUL had the record been written back.
        EXPECT_EQ(test_user::read(ul, 32), std::string(32, 'x')) << "a failed request is not copied back";

        // Unmapped records and a record whose last byte is past the mapping.
        EXPECT_EQ(s.ioctl(SIOCGIFFLAGS, test_user::unmapped()), -EFAULT);
        EXPECT_EQ(s.ioctl(SIOCSIFMTU, test_user::unmapped()), -EFAULT);
        void *cut = test_user::place(&ifr, sizeof(ifr) - 1, true);
        EXPECT_EQ(s.ioctl(SIOCGIFFLAGS, cut), -EFAULT);

        // The time-stamping configuration behind an unmapped pointer.
        ifreq ts = req("lo");
        // The outer record can be read, so this fault comes from the second copy, the one that
        // follows ifr_data to the configuration.
        ts.ifr_data = test_user::unmapped();
        EXPECT_EQ(s.ioctl(SIOCSHWTSTAMP, test_user::place(&ts, sizeof(ts))), -EFAULT);

        // The interface list: a null buffer asks for the size; no device has IPv4 entries.
        ifconf ifc = {};
        // The 100 must be overwritten: with a null buffer the length is purely an output, and here
        // it becomes 0.
        ifc.ifc_len = 100;
        void *uc = test_user::place(&ifc, sizeof(ifc));
        EXPECT_EQ(s.ioctl(SIOCGIFCONF, uc), 0);
        ifconf got;
        std::memcpy(&got, test_user::read(uc, sizeof(got)).data(), sizeof(got));
        EXPECT_EQ(got.ifc_len, 0);
        ifc.ifc_len = 64;
        ifc.ifc_buf = static_cast<char *>(test_user::place(nullptr, 64));
        // The record is placed again because the earlier user copy does not follow changes to the
        // local ifc.
        uc = test_user::place(&ifc, sizeof(ifc));
        EXPECT_EQ(s.ioctl(SIOCGIFCONF, uc), 0);
        std::memcpy(&got, test_user::read(uc, sizeof(got)).data(), sizeof(got));
        EXPECT_EQ(got.ifc_len, 0);
        EXPECT_EQ(got.ifc_buf, ifc.ifc_buf);
        EXPECT_EQ(s.ioctl(SIOCGIFCONF, test_user::unmapped()), -EFAULT);
    });
}

// ---- hardware time stamping -------------------------------------------------------------------

hwtstamp_config ts(int flags, int tx, int rx) { return hwtstamp_config{flags, tx, rx}; }

TEST_F(dev_ioctl_env, time_stamping_configurations_are_validated)
{
    // The rows sit on the edges: transmit type 3 and filter 15 pass, while 4 and 16 are out of
    // range. The last row is wrong in both flags and type, and its -EINVAL shows that flags are
    // checked first.
    struct {
        hwtstamp_config c;
        int result;
    } rows[] = {
        {ts(0, 0, 0), 0},         {ts(1, 3, 15), 0},       {ts(2, 0, 0), -EINVAL},  {ts(-1, 0, 0), -EINVAL},
        {ts(0, 4, 0), -ERANGE},   {ts(0, -1, 0), -ERANGE}, {ts(0, 0, 16), -ERANGE}, {ts(3, 9, 0), -EINVAL},
    };
    for (auto &r : rows) {
        kernel_hwtstamp_config k = {};
        hwtstamp_config_to_kernel(&k, &r.c);
        EXPECT_EQ(net_hwtstamp_validate(&k), r.result) << r.c.flags << " " << r.c.tx_type << " " << r.c.rx_filter;
    }
}

TEST_F(dev_ioctl_env, time_stamping_set_and_get_through_the_driver)
{
    in_net([](net *n) {
        testdev::config cfg;
        cfg.hwtstamp_ops = true;
        cfg.hwtstamp_rx_widen = 1; // the driver stamps every received packet
        net_device *dev = add_dev(n, cfg, "h0");
        testdev::config none;
        net_device *bare = add_dev(n, none, "h1");
        ASSERT_NE(dev, nullptr);
        ASSERT_NE(bare, nullptr);
        cfg.log.clear();
        // The configuration is reached through ifr_data and written back there by the request
        // itself. That is why the interface record need not be copied back and out is read from
        // the same user address.
        auto set = [&](const char *name, hwtstamp_config c, hwtstamp_config *out = nullptr) {
            ifreq ifr = req(name);
            ifr.ifr_data = test_user::place(&c, sizeof(c));
            bool copy = true;
            int err = dev_ioctl(n, SIOCSHWTSTAMP, &ifr, nullptr, &copy);
            EXPECT_FALSE(copy);
            if (out)
                std::memcpy(out, test_user::read(ifr.ifr_data, sizeof(*out)).data(), sizeof(*out));
            return err;
        };
        hwtstamp_config out;
        EXPECT_EQ(set("h0", ts(0, 4, 0), &out), -ERANGE);
        EXPECT_EQ(set("h0", ts(2, 1, 0), &out), -EINVAL);
        EXPECT_TRUE(cfg.log.empty()) << "refused before the driver";
        // The configuration is a valid one, so the refusal comes from the missing operation and
        // not from validation.
        EXPECT_EQ(set("h1", ts(0, 1, 4)), -EOPNOTSUPP) << "no driver operation";
        EXPECT_EQ(set("h0", ts(0, 1, 4), &out), 0);
        // The driver was asked for filter 4, as the log shows, yet the user reads back 1: the
        // result is written to user memory after the driver has adjusted it.
        EXPECT_EQ(cfg.log, (strings{"hwtstamp_set h0 0 1 4"}));
        EXPECT_EQ(out.tx_type, 1);
        EXPECT_EQ(out.rx_filter, 1) << "the user sees the filter the driver chose";

        ifreq get = req("h0");
        // The configuration starts as zeros, so the two ones read below must come from what the
        // driver kept after the earlier set.
        hwtstamp_config zero = {};
        get.ifr_data = test_user::place(&zero, sizeof(zero));
        bool copy = false;
        EXPECT_EQ(dev_ioctl(n, SIOCGHWTSTAMP, &get, nullptr, &copy), 0);
        EXPECT_TRUE(copy);
        std::memcpy(&out, test_user::read(get.ifr_data, sizeof(out)).data(), sizeof(out));
        EXPECT_EQ(out.tx_type, 1);
        EXPECT_EQ(out.rx_filter, 1);
        // The driver can still answer, so the error arises when its answer is copied to user
        // memory.
        get.ifr_data = test_user::unmapped();
        EXPECT_EQ(dev_ioctl(n, SIOCGHWTSTAMP, &get, nullptr, nullptr), -EFAULT);
        // The data pointer is null, but the missing driver operation is noticed before anything is
        // copied, so the result is -EOPNOTSUPP and not -EFAULT.
        ifreq bare_get = req("h1");
        EXPECT_EQ(dev_ioctl(n, SIOCGHWTSTAMP, &bare_get, nullptr, nullptr), -EOPNOTSUPP);

        // A refusal with a report: logged against the device, returned.
        cfg.hwtstamp_set_result = -EBUSY;
        cfg.hwtstamp_set_msg = "clock busy";
        // The log is emptied so that the search matches only a message printed by the next
        // request.
        test_log::clear();
        EXPECT_EQ(set("h0", ts(0, 0, 0)), -EBUSY);
        EXPECT_NE(test_log::plain().find("h0: clock busy\n"), std::string::npos) << test_log::plain();
        cfg.hwtstamp_set_result = 0;

        netif_device_detach(dev);
        EXPECT_EQ(set("h0", ts(0, 0, 0)), -ENODEV);
        netif_device_attach(dev);
        remove_dev(bare);
        remove_dev(dev);
    });
}

// A PHY stamper and the PHY library's table, recording what they were asked.
struct test_phy {
    static inline std::vector<std::string> calls;
    static inline int set_result = 0;
    // The last accepted configuration is kept here for get to report. It is static, like the other
    // records, because the table's functions take no pointer to this object.
    static inline kernel_hwtstamp_config held = {};
    // This is never recorded: the PHY's requests are expected through the library's table below,
    // and the stamper only has to have a set operation.
    static int mii_set(mii_timestamper *, kernel_hwtstamp_config *, netlink_extack *) { return 0; }
    static int get(phy_device *, kernel_hwtstamp_config *cfg)
    {
        calls.push_back("phy_get");
        cfg->tx_type = held.tx_type;
        cfg->rx_filter = held.rx_filter;
        return 0;
    }
    static int set(phy_device *, kernel_hwtstamp_config *cfg, netlink_extack *)
    {
        calls.push_back("phy_set source " + std::to_string(int(cfg->source)) + " tx " + std::to_string(cfg->tx_type));
        // A planned failure returns before held is changed, so a refused request leaves the stored
        // configuration as it was.
        if (set_result)
            return set_result;
        held = *cfg;
        return 0;
    }
    static constexpr phylib_stub_ops stubs = {.hwtstamp_get = get, .hwtstamp_set = set};
    // The PHY points at the stamper inside the same object, so a test_phy must not be copied or
    // moved: the copy would still refer to the original.
    mii_timestamper ts = {.hwtstamp_set = mii_set};
    phy_device phy = {.mii_ts = &ts, .default_timestamp = true};
};

TEST_F(dev_ioctl_env, time_stamping_through_the_phy_and_the_provider_choice)
{
    in_net([](net *n) {
        testdev::config cfg;
        cfg.hwtstamp_ops = true;
        net_device *dev = add_dev(n, cfg, "y0");
        ASSERT_NE(dev, nullptr);
        test_phy phy;
        test_phy::calls.clear();
        test_phy::set_result = 0;
        // The device now points into a local object, so the link has to be cleared before the
        // object goes out of scope.
        dev->phydev = &phy.phy;
        auto set = [&](hwtstamp_config c) {
            ifreq ifr = req("y0");
            ifr.ifr_data = test_user::place(&c, sizeof(c));
            return dev_ioctl(n, SIOCSHWTSTAMP, &ifr, nullptr, nullptr);
        };
        cfg.log.clear();
        // The driver could serve this request, but it is not used as a fallback: once the PHY is
        // the chosen stamper, a missing library table is an error.
        EXPECT_EQ(set(ts(0, 1, 0)), -EOPNOTSUPP) << "the default PHY stamper without the PHY library";
        EXPECT_TRUE(cfg.log.empty());

        phylib_stubs = &test_phy::stubs;
        EXPECT_EQ(set(ts(0, 1, 0)), 0);
        // Source 2 is filled in by the core, as the user's configuration has no such field. The
        // same number appears below when a provider names HWTSTAMP_SOURCE_PHYLIB.
        EXPECT_EQ(test_phy::calls, (strings{"phy_set source 2 tx 1"}));
        EXPECT_TRUE(cfg.log.empty()) << "the driver does not hear what the PHY serves";

        // A driver that sees every request is set first; when the PHY refuses, it gets its old
        // configuration back.
        dev->see_all_hwtstamp_requests = true;
        // The driver's state is set to 0 0 0, so the configuration to be restored after the PHY's
        // refusal is known.
        cfg.hwtstamp = {};
        cfg.hwtstamp.tx_type = 0;
        test_phy::calls.clear();
        test_phy::set_result = -EIO;
        EXPECT_EQ(set(ts(0, 2, 0)), -EIO);
        // The log gives the order: the old configuration is read, the new one with transmit type 2
        // is set, the PHY fails with -EIO, and the old one is set again.
        EXPECT_EQ(cfg.log, (strings{"hwtstamp_get y0", "hwtstamp_set y0 0 2 0", "hwtstamp_set y0 0 0 0"}));
        EXPECT_EQ(cfg.hwtstamp.tx_type, 0);
        // The same request as the driver already has: nothing to undo.
        cfg.log.clear();
        // The driver is read and set as before and the PHY still refuses, but the request equals
        // the old 0 0 0, so no third entry follows.
        EXPECT_EQ(set(ts(0, 0, 0)), -EIO);
        EXPECT_EQ(cfg.log, (strings{"hwtstamp_get y0", "hwtstamp_set y0 0 0 0"}));
        test_phy::set_result = 0;
        dev->see_all_hwtstamp_requests = false;

        // A provider record decides over the PHY's default: the driver, with its qualifier.
        hwtstamp_provider prov = {};
        prov.source = HWTSTAMP_SOURCE_NETDEV;
        prov.desc.qualifier = 1;
        dev->hwprov = &prov;
        cfg.log.clear();
        test_phy::calls.clear();
        EXPECT_EQ(set(ts(0, 3, 0)), 0);
        EXPECT_EQ(cfg.log, (strings{"hwtstamp_set y0 0 3 0"}));
        EXPECT_TRUE(test_phy::calls.empty());
        kernel_hwtstamp_config k = {};
        // This helper is called directly and not through dev_ioctl, so the test has to take RTNL
        // itself.
        rtnl_lock();
        EXPECT_EQ(generic_hwtstamp_get_lower(dev, &k), 0);
        rtnl_unlock();
        // The qualifier comes from the provider record, while the transmit type 3 is what the
        // driver kept from the set above.
        EXPECT_EQ(k.qualifier, 1u);
        EXPECT_EQ(k.tx_type, 3);
        prov.source = HWTSTAMP_SOURCE_PHYLIB;
        // The device still has its own phydev, but a provider that names the PHY library is judged
        // by its own pointer, so null is refused.
        prov.phydev = nullptr;
        EXPECT_EQ(set(ts(0, 1, 0)), -EOPNOTSUPP) << "a PHY provider without its PHY";
        prov.phydev = &phy.phy;
        EXPECT_EQ(set(ts(0, 1, 0)), 0);
        // The list was emptied before the driver took over, so this single entry also shows that
        // the refused request never reached the PHY.
        EXPECT_EQ(test_phy::calls, (strings{"phy_set source 2 tx 1"}));
        // A record with an unspecified source is refused. The choice does not fall back to the
        // PHY's default or to the driver while a record is present.
        prov.source = HWTSTAMP_SOURCE_UNSPEC;
        EXPECT_EQ(set(ts(0, 1, 0)), -EOPNOTSUPP);
        dev->hwprov = nullptr;

        // A PHY that is not the default stamper leaves the driver in charge.
        phy.phy.default_timestamp = false;
        cfg.log.clear();
        test_phy::calls.clear();
        rtnl_lock();
        kernel_hwtstamp_config lower = {};
        lower.tx_type = 1;
        EXPECT_EQ(generic_hwtstamp_set_lower(dev, &lower, nullptr), 0);
        // The source started at zero, so the lower helper itself has noted in the caller's
        // configuration who served the request.
        EXPECT_EQ(lower.source, HWTSTAMP_SOURCE_NETDEV);
        rtnl_unlock();
        EXPECT_EQ(cfg.log, (strings{"hwtstamp_set y0 0 1 0"}));
        EXPECT_TRUE(test_phy::calls.empty());
        // The table is a global that later tests would inherit, and the device must lose its
        // pointer to the local PHY before it is removed.
        phylib_stubs = nullptr;
        dev->phydev = nullptr;
        remove_dev(dev);
    });
}

} // namespace
