// Neighbour messages over routing netlink on the test table: new, get, dump and delete with
// their refusals and texts, the group-3 events, proxy entries by request, the filtered dump;
// the table dump and table set (also from another namespace); the parameter sysctls with the
// packets view of the queue length, the default set's propagation and refused writes; and
// /proc/net/stat/<table id>.
#include "net/neigh_env.h"

#include "../../fs/proc/internal.h"
#include <uapi/vorel/neighbour.h>
#include <uapi/vorel/rtnetlink.h>
#include <vorel/err.h>
#include <vorel/fcntl.h>
#include <vorel/fs.h>
#include <vorel/mount.h>
#include <vorel/netlink.h>
#include <vorel/read_write.h>
#include <vorel/sysctl.h>
#include <vorel/task_work.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace neigh_test;
using namespace rtnl_test;

// Exercises the neighbour code through routing netlink requests, sysctl handlers and the proc
// statistics, then compares the answers with the table's own state. A request payload is a string,
// a fixed header followed by attributes joined with +, and comes back as an ack, as events on a
// group listener or as the parts of a dump. The tests share one table that outlives each of them.
// The fixture's SetUp puts back parameter values and two of the thresholds, so a test that changes
// other table state has to restore it before it ends.
std::string ndm(u8 family, int ifindex, u16 state = 0, u8 flags = 0, u8 type = 0)
{
    ndmsg m = {};
    m.ndm_family = family;
    m.ndm_ifindex = ifindex;
    m.ndm_state = state;
    m.ndm_flags = flags;
    m.ndm_type = type;
    return bytes(m);
}

// Lays the octets out as key_of does, so an entry made with dst4(10, 20, 0, 1) is found by
// neigh_lookup with key_of(10, 20, 0, 1).
std::string dst4(u8 a, u8 b, u8 c, u8 d)
{
    const u8 k[4] = {a, b, c, d};
    return attr(NDA_DST, bytes_of(k, 4));
}

// The two addresses differ in their last five bytes, so comparing an entry's ha with each shows
// whether a request replaced it.
const u8 mac_a[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const u8 mac_b[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xaa};
std::string lladdr(const u8 *m) { return attr(NDA_LLADDR, bytes_of(m, 6)); }

// Adds a routing netlink socket to the table fixture. Tests that switch namespace use neigh_env
// directly instead.
struct nl_neigh_env : neigh_env {
    int fd = -1;
    void SetUp() override
    {
        neigh_env::SetUp();
        // Opened after the base SetUp, which makes sure that the netlink family exists.
        fd = route_socket();
    }
    void TearDown() override
    {
        // The socket goes first, so the base TearDown and its rcu_barrier run with it already
        // closed.
        nl_test::close_now(fd);
        neigh_env::TearDown();
    }
};

TEST_F(nl_neigh_env, new_get_dump_and_delete_with_their_refusals)
{
    edev d("nn0");
    ASSERT_NE(d.dev, nullptr);
    int idx = d.dev->ifindex;
    // Joined before the first request, so no event is missed. Events pile up on this socket until
    // drained, which is why the test empties it between steps.
    int listener = group_listener(RTNLGRP_NEIGH);

    // Refusals.
    struct bad_case {
        // One refused request with the error and text its ack must carry. An empty msg means that
        // the ack must come without text.
        std::string payload;
        u16 flags;
        int err;
        const char *msg;
    };
    // The requests are otherwise plausible, so the expected error points at one defect. The short
    // NDA_DST has fewer bytes than the 4-byte key and the short NDA_LLADDR fewer than the 6 of an
    // Ethernet address. No device has index 9999 and no table serves family 99. The case with
    // flags 0 gets -ENOENT because, without NLM_F_CREATE, the entry would have to exist already.
    const bad_case bad[] = {
        {ndm(2, idx, NUD_PERMANENT), NLM_F_CREATE, -EINVAL, "Network address not specified"},
        {ndm(2, idx, NUD_PERMANENT) + attr(NDA_DST, "\x0a\x00\x00"), NLM_F_CREATE, -EINVAL, "Invalid network address"},
        {ndm(2, 9999, NUD_PERMANENT) + dst4(10, 20, 0, 1), NLM_F_CREATE, -ENODEV, ""},
        {ndm(99, idx, NUD_PERMANENT) + dst4(10, 20, 0, 1), NLM_F_CREATE, -EAFNOSUPPORT, ""},
        {ndm(2, idx, NUD_PERMANENT) + dst4(10, 20, 0, 1) + attr(NDA_LLADDR, "\x02\x00"), NLM_F_CREATE, -EINVAL,
         "Invalid link address"},
        {ndm(2, 0, NUD_PERMANENT) + dst4(10, 20, 0, 1), NLM_F_CREATE, -EINVAL, "Device not specified"},
        {ndm(2, idx, NUD_PERMANENT) + dst4(10, 20, 0, 1) + lladdr(mac_a), 0, -ENOENT, ""},
        {ndm(2, idx, NUD_PERMANENT) + dst4(10, 20, 0, 1) + lladdr(mac_a) + attr_u32(NDA_FLAGS_EXT, NTF_EXT_MANAGED),
         NLM_F_CREATE, -EINVAL, "Invalid NTF_* flag for permanent entry"},
        {ndm(2, idx, NUD_NONE) + dst4(10, 20, 0, 1) + attr_u32(NDA_FLAGS_EXT, NTF_EXT_EXT_VALIDATED), NLM_F_CREATE,
         -EINVAL, "Cannot create externally validated neighbor with an invalid state"},
        {ndm(2, 0, 0, NTF_PROXY) + dst4(10, 20, 0, 1) + attr_u32(NDA_FLAGS_EXT, NTF_EXT_MANAGED), NLM_F_CREATE,
         -EINVAL, "Invalid NTF_* flag combination"},
    };
    for (const auto &c : bad) {
        ack a = rtnl_request(fd, RTM_NEWNEIGH, c.flags, c.payload);
        EXPECT_EQ(a.error, c.err) << c.msg;
        EXPECT_EQ(a.msg, c.msg);
    }
    // Checked once after the whole loop, so a single stray event from one of the refused requests
    // fails here.
    EXPECT_TRUE(drain(listener).empty()) << "refusals send nothing";

    // A permanent entry with its address and protocol.
    ack a = rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE,
                         ndm(2, idx, NUD_PERMANENT) + dst4(10, 20, 0, 1) + lladdr(mac_a) + attr_u8(NDA_PROTOCOL, 4));
    EXPECT_EQ(a.error, 0) << a.msg;
    std::vector<std::string> ev = drain(listener);
    // Stops the test unless there is exactly one event, because ev[0] is parsed next.
    ASSERT_EQ(ev.size(), 1u);
    auto m = parse_msg<ndmsg>(ev[0]);
    EXPECT_EQ(m.h.nlmsg_type, RTM_NEWNEIGH);
    EXPECT_EQ(m.fixed.ndm_family, 2);
    EXPECT_EQ(m.fixed.ndm_ifindex, idx);
    EXPECT_EQ(m.fixed.ndm_state, NUD_PERMANENT);
    // The vectors are compared element by element, so the order of the attributes in the message
    // counts as well as their presence.
    EXPECT_EQ(kinds(m.attrs), (std::vector<u16>{NDA_DST, NDA_LLADDR, NDA_PROBES, NDA_CACHEINFO, NDA_PROTOCOL}));
    EXPECT_EQ(find(m.attrs, NDA_LLADDR)->payload, bytes_of(mac_a, 6));
    EXPECT_EQ(find(m.attrs, NDA_PROTOCOL)->u8v(), 4);

    // Existing: exclusive refused; without replace a new address is ignored; with it, taken.
    a = rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL,
                     ndm(2, idx, NUD_PERMANENT) + dst4(10, 20, 0, 1) + lladdr(mac_b));
    EXPECT_EQ(a.error, -EEXIST);
    // The ack reports success although the new address is not taken, so only a look at the entry
    // itself can tell the difference.
    a = rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, ndm(2, idx, NUD_PERMANENT) + dst4(10, 20, 0, 1) + lladdr(mac_b));
    EXPECT_EQ(a.error, 0);
    u32 k = key_of(10, 20, 0, 1);
    // The lookup's reference keeps n valid across the replace request below, so the same entry is
    // inspected before and after. neigh_release gives it back.
    neighbour *n = neigh_lookup(tbl, &k, d.dev);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::memcmp(n->ha, mac_a, 6), 0) << "the address stays without the replace flag";
    a = rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE,
                     ndm(2, idx, NUD_PERMANENT) + dst4(10, 20, 0, 1) + lladdr(mac_b));
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(std::memcmp(n->ha, mac_b, 6), 0);
    // The replace request carried no NDA_PROTOCOL, so the 4 given at creation must survive it.
    EXPECT_EQ(n->protocol, 4);
    neigh_release(n);
    // Throws away what the requests since the creation sent, so the events read after the delete
    // do not include them.
    drain(listener);

    // Get: strict checks of the request, then the entry.
    const bad_case bad_get[] = {
        {bytes_of("\x02\x00\x00\x00", 4), 0, -EINVAL, "Invalid header for neighbor get request"},
        {ndm(2, idx, NUD_PERMANENT) + dst4(10, 20, 0, 1), 0, -EINVAL, "Invalid values in header for neighbor get request"},
        {ndm(2, idx, 0, NTF_ROUTER) + dst4(10, 20, 0, 1), 0, -EINVAL, "Invalid flags in header for neighbor get request"},
        {ndm(2, 0) + dst4(10, 20, 0, 1), 0, -EINVAL, "No device specified"},
        {ndm(2, idx) + dst4(10, 20, 0, 1) + attr_u32(NDA_PROBES, 1), 0, -EINVAL,
         "Unsupported attribute in neighbor get request"},
        {ndm(99, idx) + dst4(10, 20, 0, 1), 0, -EAFNOSUPPORT, "Unsupported family in header for neighbor get request"},
        {ndm(2, idx) + attr(NDA_DST, std::string(16, '\x01')), 0, -EINVAL,
         "Invalid network address in neighbor get request"},
        {ndm(2, 9999) + dst4(10, 20, 0, 1), 0, -ENODEV, "Unknown device ifindex"},
        {ndm(2, idx) + dst4(10, 20, 0, 9), 0, -ENOENT, "Neighbour entry not found"},
        {ndm(2, 0, 0, NTF_PROXY) + dst4(10, 20, 0, 9), 0, -ENOENT, "Proxy neighbour entry not found"},
    };
    for (const auto &c : bad_get) {
        a = rtnl_request(fd, RTM_GETNEIGH, 0, c.payload);
        EXPECT_EQ(a.error, c.err) << c.msg;
        EXPECT_EQ(a.msg, c.msg);
    }
    // Sent without NLM_F_ACK, so the entry's message is the only one expected back. Its sequence
    // number must repeat the 5 of the request.
    EXPECT_GT(nl_send(fd, message(RTM_GETNEIGH, NLM_F_REQUEST, 5, ndm(2, idx) + dst4(10, 20, 0, 1))), 0);
    std::vector<std::string> got = drain(fd);
    ASSERT_EQ(got.size(), 1u);
    m = parse_msg<ndmsg>(got[0]);
    EXPECT_EQ(m.h.nlmsg_type, RTM_NEWNEIGH);
    EXPECT_EQ(m.h.nlmsg_seq, 5u);
    EXPECT_EQ(m.fixed.ndm_state, NUD_PERMANENT);

    // Delete: refusals, then the entry goes with a removal event.
    a = rtnl_request(fd, RTM_DELNEIGH, 0, ndm(2, idx));
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Network address not specified");
    a = rtnl_request(fd, RTM_DELNEIGH, 0, ndm(99, idx) + dst4(10, 20, 0, 1));
    EXPECT_EQ(a.error, -EAFNOSUPPORT);
    a = rtnl_request(fd, RTM_DELNEIGH, 0, ndm(2, idx) + dst4(10, 20, 0, 9));
    EXPECT_EQ(a.error, -ENOENT);
    a = rtnl_request(fd, RTM_DELNEIGH, 0, ndm(2, idx) + dst4(10, 20, 0, 1));
    EXPECT_EQ(a.error, 0) << a.msg;
    ev = drain(listener);
    ASSERT_FALSE(ev.empty());
    // Looks at the last event only, which leaves room for others sent before the removal.
    EXPECT_EQ(header_of(ev.back()).nlmsg_type, RTM_DELNEIGH);
    // A null result also means that there is no reference to release.
    EXPECT_EQ(neigh_lookup(tbl, &k, d.dev), nullptr);
    nl_test::close_now(listener);
}

// Sets up one proxy entry bound to no device and one permanent entry on each of two devices, then
// checks which of them each kind of dump returns.
TEST_F(nl_neigh_env, proxy_entries_and_the_filtered_dump)
{
    edev d("nn1");
    edev e("nn2");
    ASSERT_NE(d.dev, nullptr);
    ASSERT_NE(e.dev, nullptr);
    // Index 0 is accepted here because of NTF_PROXY. The same index without that flag is refused
    // with "Device not specified".
    ack a = rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, ndm(2, 0, 0, NTF_PROXY) + dst4(10, 21, 0, 1));
    EXPECT_EQ(a.error, 0) << a.msg;
    // A get with the proxy flag and index 0 finds the entry of any device.
    EXPECT_GT(nl_send(fd, message(RTM_GETNEIGH, NLM_F_REQUEST, 6, ndm(2, 0, 0, NTF_PROXY) + dst4(10, 21, 0, 1))), 0);
    std::vector<std::string> got = drain(fd);
    ASSERT_EQ(got.size(), 1u);
    auto m = parse_msg<ndmsg>(got[0]);
    EXPECT_EQ(m.fixed.ndm_flags, NTF_PROXY);
    EXPECT_EQ(m.fixed.ndm_ifindex, 0);
    EXPECT_EQ(m.fixed.ndm_type, 1);
    EXPECT_EQ(kinds(m.attrs), (std::vector<u16>{NDA_DST}));

    for (auto *dev : {d.dev, e.dev}) {
        a = rtnl_request(fd, RTM_NEWNEIGH, NLM_F_CREATE,
                         ndm(2, dev->ifindex, NUD_PERMANENT) + dst4(10, 21, 0, u8(dev->ifindex)) + lladdr(mac_a));
        EXPECT_EQ(a.error, 0) << a.msg;
    }
    // Counts by device instead of checking the size of the whole dump, so entries of other devices
    // would not upset the unfiltered case.
    auto count_of = [&](const dump_result &r, int ifindex) {
        int n = 0;
        for (auto &msg : r.msgs)
            if (parse_msg<ndmsg>(msg).fixed.ndm_ifindex == ifindex)
                n++;
        return n;
    };
    // Filter 0: everything, not marked filtered.
    dump_result r = dump(fd, RTM_GETNEIGH, ndm(2, 0) + attr_u32(NDA_IFINDEX, 0));
    EXPECT_EQ(r.end.error, 0);
    EXPECT_EQ(count_of(r, d.dev->ifindex), 1);
    EXPECT_EQ(count_of(r, e.dev->ifindex), 1);
    for (auto &msg : r.msgs)
        EXPECT_FALSE(header_of(msg).nlmsg_flags & NLM_F_DUMP_FILTERED);
    // A nonzero NDA_IFINDEX narrows the dump to that device, and the message is flagged so that
    // the reader knows it is not the full table.
    r = dump(fd, RTM_GETNEIGH, ndm(2, 0) + attr_u32(NDA_IFINDEX, u32(e.dev->ifindex)));
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(count_of(r, e.dev->ifindex), 1);
    EXPECT_TRUE(header_of(r.msgs[0]).nlmsg_flags & NLM_F_DUMP_FILTERED);
    EXPECT_TRUE(header_of(r.msgs[0]).nlmsg_flags & NLM_F_MULTI);
    // The proxy dump lists the proxy entry alone.
    r = dump(fd, RTM_GETNEIGH, ndm(2, 0, 0, NTF_PROXY));
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(parse_msg<ndmsg>(r.msgs[0]).fixed.ndm_flags, NTF_PROXY);
    // Deleted by hand because the entry hangs on no device that could take it along. The second
    // delete gets -ENOENT, which proves that the first one removed it.
    a = rtnl_request(fd, RTM_DELNEIGH, 0, ndm(2, 0, 0, NTF_PROXY) + dst4(10, 21, 0, 1));
    EXPECT_EQ(a.error, 0);
    a = rtnl_request(fd, RTM_DELNEIGH, 0, ndm(2, 0, 0, NTF_PROXY) + dst4(10, 21, 0, 1));
    EXPECT_EQ(a.error, -ENOENT);
    // With strict checking an unknown attribute ends the dump with the error.
    ASSERT_EQ(setopt(fd, NETLINK_GET_STRICT_CHK, 1), 0);
    r = dump(fd, RTM_GETNEIGH, ndm(2, 0) + attr_u32(NDA_PROBES, 1));
    EXPECT_EQ(r.end.error, -EINVAL);
    EXPECT_EQ(r.end.msg, "Unsupported attribute in neighbor dump request");
    // In strict mode the header's own index must stay 0. A device is chosen with the NDA_IFINDEX
    // attribute, as above.
    r = dump(fd, RTM_GETNEIGH, ndm(2, 3));
    EXPECT_EQ(r.end.error, -EINVAL);
    EXPECT_EQ(r.end.msg, "Invalid values in header for neighbor dump request");
}

TEST_F(nl_neigh_env, table_dump_and_set)
{
    edev d("nn3");
    ASSERT_NE(d.dev, nullptr);
    // Gives the device its own parameter set, which is what makes the dump send a message after
    // the table's.
    neigh_parms *p = neigh_parms_alloc(d.dev, tbl);
    ASSERT_NE(p, nullptr);
    ndtmsg t = {};
    dump_result r = dump(fd, RTM_GETNEIGHTBL, bytes(t));
    EXPECT_EQ(r.end.error, 0);
    ASSERT_GE(r.msgs.size(), 2u) << "the table, then the device's set";
    auto m = parse_msg<ndtmsg>(r.msgs[0]);
    EXPECT_EQ(m.h.nlmsg_type, RTM_NEWNEIGHTBL);
    EXPECT_EQ(m.fixed.ndtm_family, 2);
    EXPECT_EQ(kinds(m.attrs), (std::vector<u16>{NDTA_NAME, NDTA_GC_INTERVAL, NDTA_THRESH1, NDTA_THRESH2,
                                                NDTA_THRESH3, NDTA_CONFIG, NDTA_STATS, NDTA_PARMS}));
    // Ten characters and the terminating zero make 11 bytes.
    EXPECT_EQ(find(m.attrs, NDTA_NAME)->payload, std::string("test_cache", 11));
    EXPECT_EQ(find(m.attrs, NDTA_THRESH3)->u32v(), 1024u);
    ndt_config cfg;
    // The size is asserted first because the memcpy below reads sizeof(cfg) bytes from the
    // payload.
    ASSERT_EQ(find(m.attrs, NDTA_CONFIG)->payload.size(), sizeof(cfg));
    std::memcpy(&cfg, find(m.attrs, NDTA_CONFIG)->payload.data(), sizeof(cfg));
    EXPECT_EQ(cfg.ndtc_key_len, 4);
    // The mask is the number of buckets less one: a hash_shift of 3 gives 8 buckets and a mask of
    // 7.
    EXPECT_EQ(cfg.ndtc_hash_mask, (1u << tbl->nht->hash_shift) - 1);
    std::vector<attribute> parms = parse_attrs(find(m.attrs, NDTA_PARMS)->payload);
    EXPECT_EQ(find(parms, NDTPA_IFINDEX), nullptr) << "the defaults carry no index";
    EXPECT_EQ(find(parms, NDTPA_QUEUE_LENBYTES)->u32v(), 180224u);
    // The queue length is kept in bytes and shown in packets of 1962 bytes, rounded down: 180224 /
    // 1962 gives 91.
    EXPECT_EQ(find(parms, NDTPA_QUEUE_LEN)->u32v(), 180224u / 1962);
    bool found_dev = false;
    // Messages after the first carry just the table's name and one parameter set. The device's set
    // is searched for by its index, so its position does not matter.
    for (size_t i = 1; i < r.msgs.size(); i++) {
        auto pm = parse_msg<ndtmsg>(r.msgs[i]);
        EXPECT_EQ(kinds(pm.attrs), (std::vector<u16>{NDTA_NAME, NDTA_PARMS}));
        auto pa = parse_attrs(find(pm.attrs, NDTA_PARMS)->payload);
        if (find(pa, NDTPA_IFINDEX) && find(pa, NDTPA_IFINDEX)->u32v() == u32(d.dev->ifindex))
            found_dev = true;
    }
    EXPECT_TRUE(found_dev);

    // Set: a device's queue length in packets, then the table's thresholds.
    std::string parms_nest = attr(NDTA_PARMS | NLA_F_NESTED, attr_u32(NDTPA_IFINDEX, u32(d.dev->ifindex)) +
                                                                 attr_u32(NDTPA_QUEUE_LEN, 10));
    ndtmsg t2 = {2, 0, 0};
    ack a = rtnl_request(fd, RTM_SETNEIGHTBL, 0, bytes(t2) + attr_str(NDTA_NAME, "test_cache") + parms_nest);
    EXPECT_EQ(a.error, 0) << a.msg;
    // 10 packets of 1962 bytes are stored as 19620. The write also sets this parameter's bit in
    // data_state.
    EXPECT_EQ(p->data[NEIGH_VAR_QUEUE_LEN_BYTES], 19620);
    EXPECT_TRUE(p->data_state & (1ul << NEIGH_VAR_QUEUE_LEN_BYTES));
    // A name that matches no table gives -ENOENT, while leaving the name out altogether gives
    // -EINVAL.
    a = rtnl_request(fd, RTM_SETNEIGHTBL, 0, bytes(t2) + attr_str(NDTA_NAME, "nope_cache"));
    EXPECT_EQ(a.error, -ENOENT);
    a = rtnl_request(fd, RTM_SETNEIGHTBL, 0, bytes(t2));
    EXPECT_EQ(a.error, -EINVAL);
    // The fixture's SetUp resets gc_thresh2 and gc_thresh3 but not this one, so the 77 would leak
    // into later tests. Only EXPECT checks follow before the restore, so a failing one does not
    // skip it.
    int saved = tbl->gc_thresh1;
    a = rtnl_request(fd, RTM_SETNEIGHTBL, 0, bytes(t2) + attr_str(NDTA_NAME, "test_cache") + attr_u32(NDTA_THRESH1, 77));
    EXPECT_EQ(a.error, 0);
    EXPECT_EQ(tbl->gc_thresh1, 77);

    tbl->gc_thresh1 = saved;
    // Released while the device still exists, since d is destroyed only when the test returns.
    neigh_parms_release(tbl, p);
}

// (A fixture without a socket of its own: the process switch of in_net wants none open.)
TEST_F(neigh_env, table_set_of_thresholds_from_another_namespace_is_refused)
{
    int saved = tbl->gc_thresh1;
    net_test::in_net([&](net *n) {
        // 64 bytes of payload are enough for either message, built one after the other in this
        // buffer. With its 16-byte header the first takes 44 bytes (4 + 16 for the name + 8) and
        // the second 48 (4 + 16 + a nest of 12).
        skbuff *skb = nlmsg_new(64, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        nlmsghdr *nlh = nlmsg_put(skb, 0, 1, RTM_SETNEIGHTBL, sizeof(ndtmsg), NLM_F_REQUEST);
        ASSERT_NE(nlh, nullptr);
        ndtmsg t = {2, 0, 0};
        std::memcpy(nlmsg_data(nlh), &t, sizeof(t));
        nla_put_string(skb, NDTA_NAME, "test_cache");
        nla_put_u32(skb, NDTA_THRESH1, 5);
        nlmsg_end(skb, nlh);
        // The handler is called directly, so no socket has stamped the message. Setting the
        // namespace's own routing socket makes the request count as coming from n.
        NETLINK_CB(skb)->sk = n->rtnl;
        netlink_extack ext = {};
        // The name is right and the table exists, yet the answer is the same -ENOENT as for an
        // unknown name.
        EXPECT_EQ(neightbl_set(skb, nlh, &ext), -ENOENT);
        EXPECT_EQ(tbl->gc_thresh1, saved) << "unchanged";
        // The defaults are not the namespace's to change either.
        nlmsg_cancel(skb, nlh);
        nlh = nlmsg_put(skb, 0, 2, RTM_SETNEIGHTBL, sizeof(ndtmsg), NLM_F_REQUEST);
        std::memcpy(nlmsg_data(nlh), &t, sizeof(t));
        nla_put_string(skb, NDTA_NAME, "test_cache");
        // The nest has no NDTPA_IFINDEX and so addresses the default set. The 2 must not arrive:
        // the value stays at the 0 that SetUp copied in.
        nlattr *nest = nla_nest_start(skb, NDTA_PARMS);
        nla_put_u32(skb, NDTPA_APP_PROBES, 2);
        nla_nest_end(skb, nest);
        nlmsg_end(skb, nlh);
        EXPECT_EQ(neightbl_set(skb, nlh, &ext), -ENOENT);
        EXPECT_EQ(tbl->parms.data[NEIGH_VAR_APP_PROBES], 0);
        kfree_skb(skb);
    });
}

// Runs an entry's handler: a write of text (the result) or a read into *out.
int sysctl_io(const ctl_table *e, const char *text, std::string *out = nullptr)
{
    char buf[64] = {};
    size_t len;
    loff_t pos = 0;
    if (text) {
        std::snprintf(buf, sizeof(buf), "%s", text);
        len = std::strlen(buf);
        return e->proc_handler(e, 1, buf, &len, &pos);
    }
    // Keeps the last byte of buf zero. The handler lowers len to the bytes it produced, which is
    // why the result is cut by len.
    len = sizeof(buf) - 1;
    int r = e->proc_handler(e, 0, buf, &len, &pos);
    if (out)
        *out = std::string(buf, len);
    return r;
}

// Works only between neigh_sysctl_register and neigh_sysctl_unregister, since the latter leaves
// sysctl_table null. The cast relies on the header pointer being the first thing sysctl_table
// points to. An unknown name gives nullptr.
const ctl_table *entry_of(neigh_parms *p, const char *name)
{
    // The registered copy of the template, reached through the set's directory.
    auto *hdr = *static_cast<ctl_table_header **>(p->sysctl_table);
    for (int i = 0; i < hdr->table_size; i++)
        if (!std::strcmp(hdr->table[i].procname, name))
            return &hdr->table[i];
    return nullptr;
}

// Two device sets and the defaults are registered together: pd shows conversions, ranges and an
// inherited default, pe a value of its own that a change of the default must leave alone.
TEST_F(nl_neigh_env, parameter_sysctls)
{
    edev d("nn4");
    edev e("nn5");
    ASSERT_NE(d.dev, nullptr);
    ASSERT_NE(e.dev, nullptr);
    neigh_parms *pd = neigh_parms_alloc(d.dev, tbl);
    neigh_parms *pe = neigh_parms_alloc(e.dev, tbl);
    ASSERT_NE(pd, nullptr);
    ASSERT_NE(pe, nullptr);
    ASSERT_EQ(neigh_sysctl_register(d.dev, pd, nullptr), 0);
    ASSERT_EQ(neigh_sysctl_register(e.dev, pe, nullptr), 0);
    ASSERT_EQ(neigh_sysctl_register(nullptr, &tbl->parms, nullptr), 0);
    // The default set has four entries more than a device's. gc_thresh3, a value of the whole
    // table, is read through it further down.
    EXPECT_EQ((*static_cast<ctl_table_header **>(pd->sysctl_table))->table_size, 17);
    EXPECT_EQ((*static_cast<ctl_table_header **>(tbl->parms.sysctl_table))->table_size, 21);

    // The queue length in packets.
    const ctl_table *qlen = entry_of(pd, "unres_qlen");
    ASSERT_NE(qlen, nullptr);
    EXPECT_EQ(sysctl_io(qlen, "10"), 0);
    EXPECT_EQ(pd->data[NEIGH_VAR_QUEUE_LEN_BYTES], 19620);
    std::string text;
    EXPECT_EQ(sysctl_io(qlen, nullptr, &text), 0);
    EXPECT_EQ(text, "10\n");
    EXPECT_EQ(sysctl_io(entry_of(pd, "unres_qlen_bytes"), nullptr, &text), 0);
    EXPECT_EQ(text, "19620\n");
    // Writes out of range are refused and change nothing.
    EXPECT_EQ(sysctl_io(qlen, "1094539"), -EINVAL);
    EXPECT_EQ(pd->data[NEIGH_VAR_QUEUE_LEN_BYTES], 19620);
    EXPECT_EQ(sysctl_io(entry_of(pd, "mcast_solicit"), "-1"), -EINVAL);
    EXPECT_EQ(pd->data[NEIGH_VAR_MCAST_PROBES], 3);
    // Zero is already out of range for this interval, unlike for counts such as app probes, whose
    // default is 0.
    EXPECT_EQ(sysctl_io(entry_of(pd, "interval_probe_time_ms"), "0"), -EINVAL);
    EXPECT_EQ(pd->data[NEIGH_VAR_INTERVAL_PROBE_TIME_MS], 5000);
    // Units: ticks of 1/100 s and seconds.
    EXPECT_EQ(sysctl_io(entry_of(pd, "retrans_time"), "50"), 0);
    EXPECT_EQ(pd->data[NEIGH_VAR_RETRANS_TIME], 500);
    EXPECT_EQ(sysctl_io(entry_of(pd, "retrans_time_ms"), nullptr, &text), 0);
    EXPECT_EQ(text, "500\n");
    EXPECT_EQ(sysctl_io(entry_of(pd, "base_reachable_time"), "20"), 0);
    EXPECT_EQ(pd->data[NEIGH_VAR_BASE_REACHABLE_TIME], 20000);
    // The random time lies between half the base and one and a half times it, so a base of 20000
    // gives 10000 up to but not including 30000.
    EXPECT_GE(pd->reachable_time, 10000);
    EXPECT_LT(pd->reachable_time, 30000) << "re-randomised from the new base";

    // The defaults' delay_first_probe_time reaches the device that never set its own.
    EXPECT_EQ(sysctl_io(entry_of(pe, "delay_first_probe_time"), "9"), 0);
    EXPECT_EQ(pe->data[NEIGH_VAR_DELAY_PROBE_TIME], 9000);
    EXPECT_EQ(sysctl_io(entry_of(&tbl->parms, "delay_first_probe_time"), "7"), 0);
    EXPECT_EQ(tbl->parms.data[NEIGH_VAR_DELAY_PROBE_TIME], 7000);
    EXPECT_EQ(pd->data[NEIGH_VAR_DELAY_PROBE_TIME], 7000);
    EXPECT_EQ(pe->data[NEIGH_VAR_DELAY_PROBE_TIME], 9000) << "set explicitly before";
    EXPECT_EQ(sysctl_io(entry_of(&tbl->parms, "gc_thresh3"), nullptr, &text), 0);
    EXPECT_EQ(text, "1024\n");

    // The entries read and write fields of the parameter sets, so the directories are unregistered
    // before the sets are released.
    neigh_sysctl_unregister(&tbl->parms);
    neigh_sysctl_unregister(pd);
    neigh_sysctl_unregister(pe);
    EXPECT_EQ(pd->sysctl_table, nullptr);
    tbl->parms.data[NEIGH_VAR_DELAY_PROBE_TIME] = 5000;
    // SetUp copies the default values back but leaves data_state as it is, so marks left by the
    // write to the defaults would reach later tests.
    tbl->parms.data_state = 0;
    neigh_parms_release(tbl, pd);
    neigh_parms_release(tbl, pe);
}

// Reads a proc file by its path relative to the proc root, up to 8192 bytes. A failed open comes
// back as text with the error number, so the caller's comparison fails and shows why.
std::string proc_text(const char *name)
{
    // Mounted on the first call and kept for the rest of the run.
    static vfsmount *proc = kern_mount(&proc_fs_type);
    path root = {proc, proc->mnt_root};
    struct file *f = file_open_root(&root, name, O_RDONLY, 0);
    if (IS_ERR(f))
        return "<error " + std::to_string(PTR_ERR(f)) + ">";
    std::string out(8192, '\0');
    loff_t pos = 0;
    vorel::ssize_t n = kernel_read(f, out.data(), out.size(), &pos);
    fput(f);
    // fput can leave the final close to task work, so it is run here to have the file really
    // closed on return.
    task_work_run();
    // A read error or an empty file both give an empty string.
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

TEST_F(neigh_env, proc_net_stat_shows_the_counters)
{
    edev d("nn6");
    ASSERT_NE(d.dev, nullptr);
    u32 k = key_of(10, 22, 0, 1);
    neighbour *n = neigh_create(tbl, &k, d.dev);
    ASSERT_FALSE(IS_ERR_OR_NULL(n));
    std::string text;
    // The path goes through self, which resolves to the task that reads it, so the read is done as
    // process 1.
    cred_test::as_process1([&] { text = proc_text("self/net/stat/test_cache"); });
    const std::string header = "entries  allocs   destroys hash_grows lookups  hits     res_failed rcv_probes_mcast "
                               "rcv_probes_ucast periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n";
    // An assertion, because the substr further down would throw if text were shorter than the
    // header.
    ASSERT_EQ(text.substr(0, header.size()), header) << text;
    char line[256];
    const neigh_statistics *st = tbl->stats;
    // The counters are taken after the file was read, so nothing in between may look up, create or
    // free an entry. Numbers are hexadecimal with at least 8 digits, and the rest of the file must
    // be exactly this one line.
    std::snprintf(line, sizeof(line),
                  "%08x %08lx %08lx %08lx   %08lx %08lx %08lx   %08lx         %08lx         %08lx         %08lx"
                  "       %08lx            %08lx\n",
                  unsigned(atomic_read(&tbl->entries)), st->allocs, st->destroys, st->hash_grows, st->lookups,
                  st->hits, st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs,
                  st->forced_gc_runs, st->unres_discards, st->table_fulls);
    EXPECT_EQ(text.substr(header.size()), line);
    // At least one, because n is still held. The table is shared, so an exact count is not
    // assumed.
    EXPECT_GE(atomic_read(&tbl->entries), 1);
    neigh_release(n);
}

} // namespace
