// Routing netlink on the booted kernel, through protocol-0 user sockets: the dispatcher's
// answers to unknown types and empty requests, the handler lookup with its family fallback and
// dumps by flag, the lock a handler runs under, the capability rules, refused bulk deletion, the
// family walk of the family-0 dump with its resumption, the split end-of-dump marker, the
// registration warning for bulk deletion on a non-delete type, and the peer-id requests' errors.
#include "cred/cred_env.h"
#include "net/net_env.h"
#include "net/nl_env.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <uapi/vorel/rtnetlink.h>
#include <vorel/export.h>
#include <vorel/net_namespace.h>
#include <vorel/nlattr.h>
#include <vorel/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace nl_test;
using namespace cred_test;

// What the test handlers saw: one entry per call ("<name> locked" or "<name> unlocked").
std::vector<std::string> calls;

std::string lock_state() { return rtnl_is_locked() ? " locked" : " unlocked"; }

int doit_a(skbuff *, nlmsghdr *, netlink_extack *)
{
    calls.push_back("doit" + lock_state());
    return 0;
}

// A dump that writes one message of its own type carrying its name.
int put_one(skbuff *skb, netlink_callback *cb, const char *name)
{
    nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, cb->nlh->nlmsg_type, 4,
                              NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    std::memcpy(nlmsg_data(nlh), name, 4);
    return 0;
}

template <const char *NAME> int dump_named(skbuff *skb, netlink_callback *cb)
{
    calls.push_back(std::string(NAME) + lock_state());
    int &done = *reinterpret_cast<int *>(cb->ctx);
    if (done)
        return 0;
    done = 1;
    int err = put_one(skb, cb, NAME);
    return err ? err : int(skb->len);
}

constexpr char F0[] = "fam0", F2[] = "fam2", F5[] = "fam5", F10[] = "fm10", F17[] = "fm17";

// One message, then the end.
int dump_once(skbuff *skb, netlink_callback *cb)
{
    calls.push_back("once");
    int &done = *reinterpret_cast<int *>(cb->ctx);
    if (done)
        return 0;
    done = 1;
    put_one(skb, cb, "once");
    return 0;
}

struct rtnl_env : net_test::netns_env {
    void SetUp() override
    {
        netns_env::SetUp();
        ensure_netlink_family();
        calls.clear();
    }
};

// The family byte (padded) and attributes of a routing request.
std::string payload(u8 family, const std::string &attrs = "")
{
    std::string p(4, '\0');
    p[0] = char(family);
    return p + attrs;
}

std::string attr_s32(u16 type, s32 v)
{
    nlattr a = {8, type};
    std::string s(reinterpret_cast<const char *>(&a), sizeof(a));
    s.append(reinterpret_cast<const char *>(&v), 4);
    return s;
}

int route_socket()
{
    int fd = nl_socket(NETLINK_ROUTE);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(nl_bind(fd, 0, 0), 0);
    EXPECT_EQ(setopt(fd, NETLINK_EXT_ACK, 1), 0);
    return fd;
}

ack request(int fd, u16 type, u16 flags, const std::string &body, u32 seq = 1)
{
    EXPECT_GT(nl_send(fd, message(type, NLM_F_REQUEST | NLM_F_ACK | flags, seq, body)), 0);
    return ack_of(nl_recv(fd));
}

// The messages of a whole dump: "<name>" per data message, "done" for the end, "error N".
std::vector<std::string> dump_names(int fd, u16 type, u8 family, u16 flags = NLM_F_DUMP, int *datagrams = nullptr)
{
    EXPECT_GT(nl_send(fd, message(type, NLM_F_REQUEST | flags, 7, payload(family))), 0);
    std::vector<std::string> out;
    for (int round = 0; round < 20; round++) {
        std::string d = nl_recv(fd);
        if (d.empty())
            break;
        if (datagrams)
            ++*datagrams;
        for (size_t at = 0; at + sizeof(nlmsghdr) <= d.size();) {
            nlmsghdr h = header_of(d, at);
            if (h.nlmsg_type == NLMSG_DONE) {
                out.push_back("done");
                return out;
            }
            if (h.nlmsg_type == NLMSG_ERROR) {
                out.push_back("error " + std::to_string(error_of(d.substr(at))));
                return out;
            }
            out.push_back(d.substr(at + sizeof(nlmsghdr), 4));
            at += NLMSG_ALIGN(h.nlmsg_len);
        }
    }
    return out;
}

TEST_F(rtnl_env, unknown_types_empty_requests_and_missing_handlers)
{
    as_process1([] {
        int fd = route_socket();
        EXPECT_EQ(request(fd, 124, 0, payload(0)).error, -EOPNOTSUPP);
        // Only the header: nothing to act on, acknowledged with 0.
        EXPECT_EQ(request(fd, RTM_NEWLINK, 0, "").error, 0);
        // The address-label types have no handler in any family.
        EXPECT_EQ(request(fd, RTM_GETADDRLABEL, 0, payload(0)).error, -EOPNOTSUPP);
        EXPECT_EQ(request(fd, RTM_GETADDRLABEL, NLM_F_DUMP, payload(200)).error, -EOPNOTSUPP);
        EXPECT_EQ(request(fd, RTM_NEWADDRLABEL, 0, payload(2)).error, -EOPNOTSUPP);
        close_now(fd);
    });
}

const rtnl_msg_handler dispatch_rows[] = {
    {nullptr, 0, RTM_GETADDRLABEL, doit_a, dump_named<F0>, 0},
    {nullptr, 10, RTM_GETADDRLABEL, nullptr, dump_named<F10>, RTNL_FLAG_DUMP_UNLOCKED},
    {nullptr, 0, RTM_DELNEXTHOP, doit_a, nullptr, RTNL_FLAG_DOIT_UNLOCKED},
    {nullptr, 0, RTM_NEWADDRLABEL, doit_a, nullptr, 0},
};

TEST_F(rtnl_env, handlers_are_found_by_family_with_the_fallback_and_run_under_their_lock)
{
    as_process1([] {
        ASSERT_EQ(rtnl_register_many(dispatch_rows), 0);
        int fd = route_socket();
        struct {
            u16 type, flags;
            u8 family;
            std::vector<std::string> want_calls;
            std::vector<std::string> want_dump; // empty: a single request acknowledged with 0
        } cases[] = {
            {RTM_GETADDRLABEL, 0, 0, {"doit locked"}, {}},
            // A family without a table of its own uses family 0's; above 129 counts as 0.
            {RTM_GETADDRLABEL, 0, 3, {"doit locked"}, {}},
            {RTM_GETADDRLABEL, 0, 10, {"doit locked"}, {}},
            {RTM_GETADDRLABEL, NLM_F_DUMP, 10, {"fm10 unlocked", "fm10 unlocked"}, {"fm10", "done"}},
            {RTM_GETADDRLABEL, NLM_F_DUMP, 3, {"fam0 locked", "fam0 locked"}, {"fam0", "done"}},
            {RTM_GETADDRLABEL, NLM_F_DUMP, 200, {"fam0 locked", "fam0 locked"}, {"fam0", "done"}},
            // Either dump flag alone makes a get a dump.
            {RTM_GETADDRLABEL, NLM_F_MATCH, 0, {"fam0 locked", "fam0 locked"}, {"fam0", "done"}},
            {RTM_GETADDRLABEL, NLM_F_ROOT, 0, {"fam0 locked", "fam0 locked"}, {"fam0", "done"}},
            {RTM_DELNEXTHOP, 0, 2, {"doit unlocked"}, {}},
            {RTM_NEWADDRLABEL, 0, 7, {"doit locked"}, {}},
        };
        for (auto &c : cases) {
            calls.clear();
            std::string what = std::to_string(c.type) + " flags " + std::to_string(c.flags) + " family " +
                               std::to_string(c.family);
            if (c.want_dump.empty())
                EXPECT_EQ(request(fd, c.type, c.flags, payload(c.family)).error, 0) << what;
            else
                EXPECT_EQ(dump_names(fd, c.type, c.family, c.flags), c.want_dump) << what;
            EXPECT_EQ(calls, c.want_calls) << what;
        }
        // Bulk deletion to a handler without the flag is refused before it runs.
        calls.clear();
        ack a = request(fd, RTM_DELNEXTHOP, NLM_F_BULK, payload(0));
        EXPECT_EQ(a.error, -EOPNOTSUPP);
        EXPECT_EQ(a.msg, "Bulk delete is not supported");
        EXPECT_TRUE(calls.empty());
        rtnl_unregister_many(dispatch_rows);
        EXPECT_EQ(request(fd, RTM_GETADDRLABEL, 0, payload(0)).error, -EOPNOTSUPP);
        EXPECT_EQ(request(fd, RTM_GETADDRLABEL, NLM_F_DUMP, payload(10)).error, -EOPNOTSUPP);
        close_now(fd);
    });
}

TEST_F(rtnl_env, change_requests_need_the_administrator_capability_and_gets_do_not)
{
    as_process1([] {
        ASSERT_EQ(rtnl_register_many(dispatch_rows), 0);
        commit_changed(make_unprivileged);
        int fd = route_socket();
        EXPECT_EQ(request(fd, RTM_NEWADDRLABEL, 0, payload(0)).error, -EPERM);
        EXPECT_EQ(request(fd, RTM_DELNEXTHOP, 0, payload(0)).error, -EPERM);
        EXPECT_EQ(request(fd, RTM_NEWNSID, 0, payload(0)).error, -EPERM);
        EXPECT_EQ(request(fd, RTM_GETADDRLABEL, 0, payload(0)).error, 0);
        EXPECT_EQ(calls, std::vector<std::string>{"doit locked"});
        // Groups 30 and 31 are for administrators; the others are open.
        EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, 30), -EPERM);
        EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, 31), -EPERM);
        EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, RTNLGRP_NSID), 0);
        close_now(fd);
        restore_init_creds();
        rtnl_unregister_many(dispatch_rows);
    });
}

const rtnl_msg_handler walk_rows[] = {
    {nullptr, 10, RTM_GETADDR, nullptr, dump_named<F10>, 0},
    {nullptr, 2, RTM_GETADDR, nullptr, dump_named<F2>, 0},
    {nullptr, 17, RTM_GETADDR, nullptr, dump_named<F17>, 0},
    {nullptr, 5, RTM_GETADDR, nullptr, dump_named<F5>, 0},
};

TEST_F(rtnl_env, the_family_zero_dump_walks_the_families_in_order_without_17_and_resumes)
{
    as_process1([] {
        ASSERT_EQ(rtnl_register_many(walk_rows), 0);
        int fd = route_socket();
        // Each family's dump stops the walk once it wrote; the next pass resumes at that family
        // with its position kept, and a family past it starts from a cleared position.
        EXPECT_EQ(dump_names(fd, RTM_GETADDR, 0), (std::vector<std::string>{"fam2", "fam5", "fm10", "done"}));
        EXPECT_EQ(calls, (std::vector<std::string>{"fam2 locked", "fam2 locked", "fam5 locked", "fam5 locked",
                                                   "fm10 locked", "fm10 locked"}));
        // A family with a dump of its own is served by it.
        calls.clear();
        EXPECT_EQ(dump_names(fd, RTM_GETADDR, 17), (std::vector<std::string>{"fm17", "done"}));
        rtnl_unregister_many(walk_rows);
        close_now(fd);
    });
}

const rtnl_msg_handler split_rows[] = {
    {nullptr, 0, RTM_GETNEXTHOPBUCKET, nullptr, dump_once, RTNL_FLAG_DUMP_SPLIT_NLM_DONE},
    {nullptr, 0, RTM_GETNEXTHOP, nullptr, dump_once, 0},
};

TEST_F(rtnl_env, a_split_dump_sends_its_end_marker_in_a_message_of_its_own)
{
    as_process1([] {
        ASSERT_EQ(rtnl_register_many(split_rows), 0);
        int fd = route_socket();
        int datagrams = 0;
        EXPECT_EQ(dump_names(fd, RTM_GETNEXTHOPBUCKET, 0, NLM_F_DUMP, &datagrams),
                  (std::vector<std::string>{"once", "done"}));
        EXPECT_EQ(datagrams, 2);
        datagrams = 0;
        EXPECT_EQ(dump_names(fd, RTM_GETNEXTHOP, 0, NLM_F_DUMP, &datagrams), (std::vector<std::string>{"once", "done"}));
        EXPECT_EQ(datagrams, 1);
        rtnl_unregister_many(split_rows);
        close_now(fd);
    });
}

TEST_F(rtnl_env, bulk_deletion_on_a_type_that_is_no_deletion_warns_but_is_set)
{
    as_process1([] {
        // Family 10's neighbour slot is free (family 7's is the forwarding database's).
        const rtnl_msg_handler rows[] = {{nullptr, 10, RTM_NEWNEIGH, doit_a, nullptr, RTNL_FLAG_BULK_DEL_SUPPORTED}};
        {
            warn_capture w;
            ASSERT_EQ(rtnl_register_many(rows), 0);
            EXPECT_EQ(warn_capture::traps, 1);
        }
        rcu_read_lock();
        rtnl_handler_entry *e = rtnl_get_link(10, RTM_NEWNEIGH - RTM_BASE);
        EXPECT_TRUE(e && (e->flags & RTNL_FLAG_BULK_DEL_SUPPORTED));
        rcu_read_unlock();
        rtnl_unregister_many(rows);
        rcu_read_lock();
        EXPECT_EQ(rtnl_get_link(10, RTM_NEWNEIGH - RTM_BASE), nullptr);
        rcu_read_unlock();
    });
}

TEST_F(rtnl_env, rtnl_is_held_between_lock_and_unlock_is_exported_and_its_assertion_warns_once)
{
    as_process1([] {
        rtnl_lock();
        EXPECT_TRUE(rtnl_is_locked());
        EXPECT_FALSE(rtnl_trylock());
        rtnl_unlock();
        EXPECT_FALSE(rtnl_is_locked());
        {
            warn_capture w;
            for (int i = 0; i < 2; i++) {
                int idx;
                EXPECT_EQ(rtnl_af_lookup(200, &idx), nullptr);
            }
            EXPECT_EQ(warn_capture::traps, 1);
            EXPECT_NE(w.take().find("RTNL: assertion failed at net/core/rtnetlink.cpp ("), std::string::npos);
        }
        EXPECT_TRUE(rtnl_trylock());
        rtnl_unlock();
    });
    // Modules may take and release the lock.
    for (const char *name : {"rtnl_lock", "rtnl_unlock", "rtnl_trylock", "rtnl_is_locked"}) {
        bool found = false;
        for (const kernel_symbol_entry *e = __start___ksymtab; e < __stop___ksymtab; e++)
            found |= std::strcmp(e->name, name) == 0;
        EXPECT_TRUE(found) << name;
    }
}

TEST_F(rtnl_env, peer_id_requests_answer_their_errors_with_the_reasons)
{
    as_process1([] {
        int fd = route_socket();
        net *p = net_test::new_net(), *q = net_test::new_net();
        ASSERT_FALSE(IS_ERR(p));
        ASSERT_FALSE(IS_ERR(q));
        int pfd = int(net_test::ns_fd(&p->ns)), qfd = int(net_test::ns_fd(&q->ns));
        struct {
            u16 type;
            std::string attrs;
            int error;
            const char *msg;
        } cases[] = {
            {RTM_NEWNSID, attr_s32(NETNSA_FD, pfd), -EINVAL, "nsid is missing"},
            {RTM_NEWNSID, attr_s32(NETNSA_NSID, 5), -EINVAL, "Peer netns reference is missing"},
            {RTM_NEWNSID, attr_s32(NETNSA_NSID, 5) + attr_s32(NETNSA_FD, 999), -EBADF,
             "Peer netns reference is invalid"},
            {RTM_NEWNSID, attr_s32(NETNSA_NSID, 5) + attr_s32(NETNSA_PID, 99999), -ESRCH,
             "Peer netns reference is invalid"},
            {RTM_NEWNSID, attr_s32(NETNSA_NSID, 5) + attr_s32(NETNSA_FD, pfd), 0, ""},
            {RTM_NEWNSID, attr_s32(NETNSA_NSID, 5) + attr_s32(NETNSA_FD, qfd), -EEXIST,
             "The specified nsid is already used"},
            {RTM_NEWNSID, attr_s32(NETNSA_NSID, -1) + attr_s32(NETNSA_FD, pfd), -EEXIST,
             "Peer netns already has a nsid assigned"},
            {RTM_GETNSID, "", -EINVAL, "Peer netns reference is missing"},
            {RTM_GETNSID, attr_s32(NETNSA_NSID, 6), -ENOENT, "Peer netns reference is invalid"},
            {RTM_GETNSID, attr_s32(NETNSA_NSID, 5) + attr_s32(NETNSA_TARGET_NSID, 40), -EINVAL,
             "Target netns reference is invalid"},
        };
        for (auto &c : cases) {
            ack a = request(fd, c.type, 0, payload(0, c.attrs));
            EXPECT_EQ(a.error, c.error) << c.msg;
            EXPECT_EQ(a.msg, c.msg);
        }
        EXPECT_EQ(peernet2id(&init_net, p), 5);
        EXPECT_EQ(peernet2id(&init_net, q), -1);
        // The id by id: a new-id message with id 5.
        EXPECT_GT(nl_send(fd, message(RTM_GETNSID, NLM_F_REQUEST, 3, payload(0, attr_s32(NETNSA_NSID, 5)))), 0);
        std::string m = nl_recv(fd);
        ASSERT_GE(m.size(), 28u);
        EXPECT_EQ(header_of(m).nlmsg_type, RTM_NEWNSID);
        s32 id;
        std::memcpy(&id, m.data() + 24, 4);
        EXPECT_EQ(id, 5);
        for (int x : {pfd, qfd})
            close_now(x);
        put_net(p);
        put_net(q);
        net_test::settle_netns();
        EXPECT_EQ(peernet2id(&init_net, p), -1);
        close_now(fd);
    });
}

} // namespace
