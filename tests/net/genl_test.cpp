// Generic netlink on the booted kernel with families of the tests' own: registration (names,
// the fixed ids, group blocks and their growth), the dispatcher's header, flag, policy and
// rights checks, group subscription rights, the controller's lookups, announcements and
// policy dumps, and per-socket private data.
#include "net/sock_family.h"
#include "net/genl_env.h"
#include "net/net_env.h"

#include <tests/shared/warn_capture.h>

#include <random>

#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/nsproxy.h>
#include <vorel/user_namespace.h>

namespace {

using namespace vorel;
using namespace genl_test;

// The handlers and family hooks are plain function pointers with no room for state of their own,
// so they count their calls in this one global. The fixture replaces it before each case.
struct seen {
    int doit = 0, dumps = 0, privs_made = 0, privs_gone = 0;
    std::vector<int> binds;
} st;

// Succeeds whatever it is sent; the counter tells whether the dispatcher let a request through to
// the handler.
int test_doit(skbuff *, genl_request *) { return ++st.doit, 0; }
// Sends three empty family messages. The progress is kept in cb->ctx, which survives between calls
// of one dump, so a dump split over several buffers resumes where it stopped. A call that finds
// sent at 3 adds nothing, returns the length of an empty buffer, 0, and so ends the dump.
int test_dumpit(skbuff *skb, netlink_callback *cb)
{
    int &sent = *reinterpret_cast<int *>(cb->ctx);
    st.dumps++;
    for (; sent < 3; sent++) {
        void *h = genlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq,
                              genl_info_dump(cb)->family, NLM_F_MULTI, 1);
        // The buffer is full. sent has not been advanced for this message, so the next call tries
        // it again.
        if (!h)
            return int(skb->len);
        genlmsg_end(skb, h);
    }
    return int(skb->len);
}

// The index is the attribute type, so the highest type here is 2, the number handed to
// NLA_POLICY_NESTED below.
constexpr nla_policy inner_policy[] = {NLA_POLICY(NLA_UNSPEC), NLA_POLICY(NLA_U8), NLA_POLICY(NLA_FLAG)};
// Entry 0 and 5 are of kind 0 (not described); 3 and 4 share the nested policy.
constexpr nla_policy test_policy[] = {
    NLA_POLICY(NLA_UNSPEC),          NLA_POLICY(NLA_U32),
    NLA_POLICY(NLA_NUL_STRING, 7),   NLA_POLICY_NESTED(inner_policy, 2),
    NLA_POLICY_NESTED(inner_policy, 2), NLA_POLICY(NLA_UNSPEC)};

// Command 1 has both a do and a dump handler and is the one entry with a policy. Commands 2 and 3
// differ in the right they demand. Command 6 lies above resv_start_op (5), so it gets the strict
// header checks that 1, 2 and 3 are spared.
constexpr genl_ops test_ops[] = {
    {test_doit, nullptr, test_dumpit, nullptr, test_policy, 5, 1, 0, 0, 0},
    {test_doit, nullptr, nullptr, nullptr, nullptr, 0, 2, 0, GENL_ADMIN_PERM, 0},
    {test_doit, nullptr, nullptr, nullptr, nullptr, 0, 3, 0, GENL_UNS_ADMIN_PERM, 0},
    {test_doit, nullptr, nullptr, nullptr, nullptr, 0, 6, 0, 0, 0},
};

// The position in this array is the group's number inside the family: "plain" is mcgrp_offset + 0
// and "sysadm" is mcgrp_offset + 1.
constexpr genl_multicast_group test_groups[] = {{"plain", 0}, {"sysadm", GENL_MCAST_CAP_SYS_ADMIN}};

// The least a family needs here: one do command, number 1, without a policy or required rights.
constexpr genl_small_ops one_small_op[] = {{test_doit, nullptr, 1, 0, 0, 0}};

// Records the group number inside the family, not the protocol-wide one, so the expected values
// are 0 and 1 wherever the block was placed.
int test_bind(int group) { return st.binds.push_back(group), 0; }

// Starts from an all-zero family, so whatever a case leaves unset means absent. The caller must
// add its commands before registering; the id and the group offset are filled in by the
// registration.
genl_family make_family(const char *name)
{
    genl_family f = {};
    std::strcpy(f.name, name);
    f.version = 3;
    // Lets sockets outside the initial network namespace reach the family; the rights case depends
    // on it.
    f.netnsok = true;
    // Commands numbered 5 and up are checked strictly: no reserved flags, a zero reserved field
    // and no attributes without a policy.
    f.resv_start_op = 5;
    return f;
}

// Returns a new, unregistered copy each time, so two calls give two families with the same name.
// The counts must follow the arrays: maxattr 5 is the last index of the six-entry test_policy, and
// n_ops and n_mcgrps are the array lengths.
genl_family test_family()
{
    genl_family f = make_family("gtest");
    f.maxattr = 5;
    f.ops = test_ops;
    f.n_ops = 4;
    f.mcgrps = test_groups;
    f.n_mcgrps = 2;
    f.bind = test_bind;
    f.sock_priv_size = 16;
    // Lambdas without captures convert to the plain function pointers these fields hold; with a
    // capture they would not compile.
    f.sock_priv_init = [](void *) { st.privs_made++; };
    f.sock_priv_destroy = [](void *) { st.privs_gone++; };
    return f;
}

struct genl_fixture : genl_env {
    void SetUp() override
    {
        genl_env::SetUp();
        st = seen{};
    }
};

// A socket that asks for extended, capped acknowledgements.
int ack_socket()
{
    int fd = genl_socket();
    EXPECT_EQ(setopt(fd, NETLINK_EXT_ACK, 1), 0);
    // With capped answers the error message does not repeat the request's payload, so its
    // attributes start at a fixed place: 16 bytes of header, 4 of error number and 16 of the
    // request's header make 36, the offset ack_of reads from.
    EXPECT_EQ(setopt(fd, NETLINK_CAP_ACK, 1), 0);
    return fd;
}

// The order matters: each registration takes group numbers that the next one has to work around.
// The families are locals, so every one that was registered is unregistered before the lambda
// returns.
TEST_F(genl_fixture, names_are_unique_fixed_names_get_their_ids_and_groups_take_free_blocks)
{
    cred_test::as_process1([] {
        genl_family a = test_family(), again = test_family();
        ASSERT_EQ(genl_register_family(&a), 0);
        EXPECT_GE(a.id, GENL_START_ALLOC);
        EXPECT_EQ(genl_register_family(&again), -EEXIST);
        // A block of two ids below the fixed 16-18.
        EXPECT_GE(a.mcgrp_offset, 2u);
        // A block of n groups at offset o covers o to o + n - 1, so the highest offset accepted
        // here is 14, with groups 14 and 15.
        EXPECT_LE(a.mcgrp_offset + 2, 16u);

        static constexpr genl_multicast_group quota_group[] = {{"events", 0}};
        // This name has a family id and a group number reserved for it, so neither is picked from
        // the free ones.
        genl_family dq = make_family("VFS_DQUOT");
        dq.mcgrps = quota_group;
        dq.n_mcgrps = 1;
        dq.small_ops = one_small_op;
        dq.n_small_ops = 1;
        ASSERT_EQ(genl_register_family(&dq), 0);
        EXPECT_EQ(dq.id, GENL_ID_VFS_DQUOT);
        EXPECT_EQ(dq.mcgrp_offset, 17u);

        // Forty groups fit nowhere below 19: the bitmap grows and they start at 19.
        static genl_multicast_group many[40];
        for (int i = 0; i < 40; i++)
            snprintf(many[i].name, sizeof(many[i].name), "g%d", i);
        genl_family big = make_family("gbig");
        big.small_ops = dq.small_ops;
        big.n_small_ops = 1;
        big.mcgrps = many;
        big.n_mcgrps = 40;
        ASSERT_EQ(genl_register_family(&big), 0);
        EXPECT_EQ(big.mcgrp_offset, 19u);
        // The protocol's group count grew with it: a socket joins the last group.
        int fd = genl_socket();
        // The block covers 19 + 40 - 1 = 58 as its last group. Had the protocol's group count
        // stayed behind, joining it would fail.
        EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, 58), 0);
        close_now(fd);

        // A group name of 16 characters, no terminator, is refused.
        static genl_multicast_group unterminated[1];
        std::memset(unterminated[0].name, 'x', sizeof(unterminated[0].name));
        genl_family bad = make_family("gbad");
        bad.small_ops = dq.small_ops;
        bad.n_small_ops = 1;
        bad.mcgrps = unterminated;
        bad.n_mcgrps = 1;
        {
            // The capture surrounds just the refused call, so a warning from any other
            // registration is not hidden by it.
            warn_capture w;
            EXPECT_EQ(genl_register_family(&bad), -EINVAL);
        }
        EXPECT_EQ(genl_unregister_family(&big), 0);
        EXPECT_EQ(genl_unregister_family(&dq), 0);
        EXPECT_EQ(genl_unregister_family(&a), 0);
        // The family is already gone, so a repeated unregistration reports that and changes
        // nothing.
        EXPECT_EQ(genl_unregister_family(&a), -ENOENT);
    });
}

// The answer to one request of the test family.
struct outcome {
    int error;        // of the acknowledgement; 1 when the answer was not one
    int messages;     // family messages before it
    std::string text; // the extended acknowledgement's message
};

// Sends one request and reads until an acknowledgement or the end of a dump turns up, counting the
// family's messages on the way. A request that succeeds without asking for an acknowledgement
// would leave error at 1, so the successful do requests set NLM_F_ACK.
outcome run(int fd, const request &r)
{
    EXPECT_EQ(send_to_kernel(fd, r.bytes()), int(r.bytes().size()));
    outcome o = {1, 0, ""};
    // A dump may be spread over several datagrams, so one read is not enough; the limit keeps an
    // endless answer from hanging the case.
    for (int reads = 0; reads < 8; reads++) {
        int err;
        std::string d = recv_one(fd, &err);
        if (d.empty())
            break;
        for (auto &m : messages(d)) {
            u16 type = header(m).nlmsg_type;
            if (type == NLMSG_ERROR || type == NLMSG_DONE) {
                ack a = ack_of(m);
                // ack_of decodes just NLMSG_ERROR and returns its default of 1 for anything else.
                // The end of a dump carries its result at the same offset, 16, so it is copied
                // from there.
                if (type == NLMSG_DONE)
                    std::memcpy(&a.error, m.data() + 16, 4);
                o.error = a.error;
                if (a.tlvs.count(NLMSGERR_ATTR_MSG))
                    o.text = a.tlvs.find(NLMSGERR_ATTR_MSG)->second.c_str();
                return o;
            }
            o.messages++;
        }
    }
    return o;
}

// Each row gives a request and what must come of it: the error, the number of family messages
// before it, the calls of the do handler and the message text. A null text is not compared.
TEST_F(genl_fixture, the_dispatcher_checks_header_flags_and_attributes_before_a_handler_runs)
{
    cred_test::as_process1([] {
        genl_family f = test_family();
        ASSERT_EQ(genl_register_family(&f), 0);
        u16 id = u16(f.id);
        int fd = ack_socket();
        // Two bytes, sent where the policy of attribute 1 asks for a 32-bit value.
        u16 u32_as_u16 = 7;
        struct row {
            const char *what;
            request r;
            int error, messages, doit;
            const char *text;
        } rows[] = {
            {"do with an ack", request(id, NLM_F_REQUEST | NLM_F_ACK, 1), 0, 0, 1, ""},
            {"0x100 and 0x200 make a dump", request(id, NLM_F_REQUEST | NLM_F_DUMP, 1), 0, 3, 0, ""},
            {"0x100 alone is a do request", request(id, NLM_F_REQUEST | NLM_F_ROOT | NLM_F_ACK, 1), 0, 0, 1, ""},
            {"0x100 alone on a strict command", request(id, NLM_F_REQUEST | NLM_F_ROOT, 6), -EINVAL, 0, 0,
             "ambiguous or reserved bits set in nlmsg_flags"},
            {"0x200 alone on a strict command", request(id, NLM_F_REQUEST | NLM_F_MATCH, 6), -EINVAL, 0, 0,
             "ambiguous or reserved bits set in nlmsg_flags"},
            {"0x1, 0x4 and 0x8 on a strict command", request(id, NLM_F_REQUEST | NLM_F_ACK | NLM_F_ECHO, 6), 0, 0,
             1, ""},
            {"reserved field on a strict command", request(id, NLM_F_REQUEST, 6, 1), -EINVAL, 0, 0,
             "genlmsghdr.reserved field is not 0"},
            {"reserved field below the strict commands", request(id, NLM_F_REQUEST | NLM_F_ACK, 1, 1), 0, 0, 1, ""},
            {"an attribute for a command without policy", request(id, NLM_F_REQUEST, 6).u32_attr(1, 5), -EINVAL,
             0, 0, nullptr},
            {"a 2-byte value for a 32-bit attribute", request(id, NLM_F_REQUEST, 1).put(1, &u32_as_u16, 2),
             -ERANGE, 0, 0, nullptr},
            {"a string past its length", request(id, NLM_F_REQUEST, 1).str(2, "too long!"), -ERANGE, 0, 0, nullptr},
            {"unknown command", request(id, NLM_F_REQUEST, 99), -EOPNOTSUPP, 0, 0, ""},
            {"unknown family", request(1000, NLM_F_REQUEST, 1), -ENOENT, 0, 0, ""},
        };
        for (auto &row : rows) {
            // Cleared for each row, so the count below belongs to this request alone and a refused
            // one must leave it at 0.
            st.doit = 0;
            outcome o = run(fd, row.r);
            // In this table -ERANGE means that any error will do; all other rows must match their
            // number exactly.
            if (row.error == -ERANGE)
                EXPECT_LT(o.error, 0) << row.what;
            else
                EXPECT_EQ(o.error, row.error) << row.what;
            EXPECT_EQ(o.messages, row.messages) << row.what;
            EXPECT_EQ(st.doit, row.doit) << row.what;
            if (row.text)
                EXPECT_EQ(o.text, row.text) << row.what;
        }
        // Shorter than the generic header plus the family's (none): -EINVAL.
        request shortr(id, NLM_F_REQUEST, 1);
        // 18 bytes hold the 16-byte netlink header and half of the 4-byte generic one. The length
        // field is rewritten to 18 as well, so the message is consistent for the netlink layer and
        // it is the generic layer that finds it too short.
        std::string b = shortr.bytes().substr(0, 18);
        u32 len = 18;
        std::memcpy(&b[0], &len, 4);
        EXPECT_EQ(send_to_kernel(fd, b), 18);
        EXPECT_EQ(ack_of(recv_one(fd)).error, -EINVAL);
        close_now(fd);
        EXPECT_EQ(genl_unregister_family(&f), 0);
    });
}

// The refusal must tell the sender which attribute was wrong and what was expected. No
// acknowledgement is requested, since an error is answered in any case.
TEST_F(genl_fixture, a_bad_attribute_is_named_with_its_offset_and_policy_entry)
{
    cred_test::as_process1([] {
        genl_family f = test_family();
        ASSERT_EQ(genl_register_family(&f), 0);
        int fd = ack_socket();
        u16 narrow = 7;
        ack a = ack_of(ask(fd, request(u16(f.id), NLM_F_REQUEST, 1).put(1, &narrow, 2)));
        EXPECT_EQ(a.error, -EINVAL);
        // Asserted before the find below, which would otherwise return end() and be dereferenced.
        ASSERT_EQ(a.tlvs.count(NLMSGERR_ATTR_OFFS), 1u);
        // The offset counts from the start of the request: 16 bytes of netlink header and 4 of
        // generic header put the first attribute at 20.
        EXPECT_EQ(as_u32(a.tlvs.find(NLMSGERR_ATTR_OFFS)->second), 20u);
        ASSERT_EQ(a.tlvs.count(NLMSGERR_ATTR_POLICY), 1u);
        attrs pol = parse(a.tlvs.find(NLMSGERR_ATTR_POLICY)->second);
        EXPECT_EQ(as_u32(pol.find(NL_POLICY_TYPE_ATTR_TYPE)->second), u32(NL_ATTR_TYPE_U32));
        // The policy entry sets no range of its own, yet the description still carries an upper
        // limit for the 32-bit type.
        EXPECT_EQ(pol.count(NL_POLICY_TYPE_ATTR_MAX_VALUE_U), 1u);
        close_now(fd);
        EXPECT_EQ(genl_unregister_family(&f), 0);
    });
}

// Commands 2 and 3 and the two groups are tried by the same task under changing credentials:
// initial ones, those of a child user namespace's administrator, and none at all.
TEST_F(genl_fixture, rights_flags_need_network_administration_where_they_say)
{
    cred_test::as_process1([] {
        genl_family f = test_family();
        ASSERT_EQ(genl_register_family(&f), 0);
        u16 id = u16(f.id);
        int fd = ack_socket();
        EXPECT_EQ(run(fd, request(id, NLM_F_REQUEST | NLM_F_ACK, 2)).error, 0);
        EXPECT_EQ(run(fd, request(id, NLM_F_REQUEST | NLM_F_ACK, 3)).error, 0);
        close_now(fd);

        // An administrator of a child user namespace, in a network namespace it owns: 0x10
        // holds there, 0x1 (the initial namespace's right) does not.
        user_namespace *child = cred_test::make_userns(&init_user_ns, kuid_t(0), {0, 0, 4294967295u});
        // Opened before the credentials and the network namespace change, so this socket stays in
        // the initial network namespace and can be used from the child's side further down.
        int outer = ack_socket();
        // The credentials own a reference on their user namespace: the old one is dropped and a
        // new one taken on child. The test's own reference on child is separate and is put at the
        // end.
        cred_test::commit_changed([&](cred *c) {
            put_user_ns(c->user_ns);
            c->user_ns = get_user_ns(child);
        });
        {
            net_test::saved_netns_proxy keep;
            // The unshare has to come after the change of credentials, because the new network
            // namespace is owned by the caller's user namespace at that moment. With the order
            // reversed, child would own nothing and command 3 would be refused.
            ASSERT_EQ(ksys_unshare(CLONE_NEW_NET_NS), 0);
            EXPECT_EQ(current->nsproxy->net_ns->owner_user_ns, child);
            int inner = ack_socket();
            EXPECT_EQ(run(inner, request(id, NLM_F_REQUEST | NLM_F_ACK, 3)).error, 0);
            EXPECT_EQ(run(inner, request(id, NLM_F_REQUEST | NLM_F_ACK, 2)).error, -EPERM);
            // Closed inside the block, while the task is still in the namespace the socket belongs
            // to.
            close_now(inner);
            // In the initial namespace the same caller holds neither.
            EXPECT_EQ(run(outer, request(id, NLM_F_REQUEST | NLM_F_ACK, 3)).error, -EPERM);
            EXPECT_EQ(run(outer, request(id, NLM_F_REQUEST | NLM_F_ACK, 2)).error, -EPERM);
        }
        cred_test::restore_init_creds();
        close_now(outer);
        // Without any capability both are refused.
        cred_test::commit_changed([](cred *c) { c->cap_effective = 0; });
        // A new socket, opened by the caller that has lost its capabilities, so neither its opener
        // nor its sender has the right.
        fd = ack_socket();
        EXPECT_EQ(run(fd, request(id, NLM_F_REQUEST | NLM_F_ACK, 2)).error, -EPERM);
        EXPECT_EQ(run(fd, request(id, NLM_F_REQUEST | NLM_F_ACK, 3)).error, -EPERM);
        // Groups: the plain one is open to all, the 0x2 one needs system administration.
        EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, int(f.mcgrp_offset)), 0);
        EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, int(f.mcgrp_offset + 1)), -EPERM);
        cred_test::restore_init_creds();
        // The same socket can join once the credentials are back, so the earlier refusal left
        // nothing behind on it.
        EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, int(f.mcgrp_offset + 1)), 0);
        // Two entries for three attempts: the refused join never reached the family's bind hook.
        EXPECT_EQ(st.binds, (std::vector<int>{0, 1}));
        close_now(fd);
        EXPECT_EQ(genl_unregister_family(&f), 0);
        // The unshared network namespace names child as its owner, so namespaces are settled
        // before the test gives up its reference on child.
        net_test::settle_netns();
        put_user_ns(child);
    });
}

// The controller's messages on its "notify" group (16), in order: command and family name.
std::vector<std::string> announcements(int fd)
{
    std::vector<std::string> out;
    // Reads do not block, so the first empty one means that the queue is drained. Each call
    // therefore returns what was announced since the previous call.
    for (;;) {
        std::string d = recv_one(fd);
        if (d.empty())
            return out;
        for (auto &m : messages(d)) {
            auto a = genl_attrs(m);
            std::string name = a.count(CTRL_ATTR_FAMILY_NAME) ? a.find(CTRL_ATTR_FAMILY_NAME)->second.c_str() : "";
            std::string line = std::to_string(genl_cmd(m)) + " " + name;
            // Commands from CTRL_CMD_NEWMCAST_GRP on announce a single group, and its name is
            // added to the line. Messages about the family itself get no group name.
            if (genl_cmd(m) >= CTRL_CMD_NEWMCAST_GRP && a.count(CTRL_ATTR_MCAST_GROUPS)) {
                // Two levels have to be opened: the attribute holds a list of groups, and its
                // first entry holds that group's attributes.
                attrs g = parse(parse(a.find(CTRL_ATTR_MCAST_GROUPS)->second).begin()->second);
                line += " " + std::string(g.find(CTRL_ATTR_MCAST_GRP_NAME)->second.c_str());
            }
            out.push_back(line);
        }
    }
}

TEST_F(genl_fixture, the_controller_finds_families_by_id_or_name_and_announces_them_in_order)
{
    cred_test::as_process1([] {
        int fd = ack_socket();
        // Joined before the registration, as a multicast message is not kept for sockets that
        // subscribe later.
        EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, GENL_ID_CTRL), 0);
        genl_family f = test_family();
        ASSERT_EQ(genl_register_family(&f), 0);
        EXPECT_EQ(announcements(fd), (std::vector<std::string>{"1 gtest", "7 gtest plain", "7 gtest sysadm"}));

        // The questions go over a second socket, so that their answers do not mix with the
        // announcements queued on fd.
        int q = ack_socket();
        // By id; by name; the name decides over the id; an unknown name; neither.
        u16 id = u16(f.id), ctrl = GENL_ID_CTRL;
        std::string m = ask(q, request(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY).put(CTRL_ATTR_FAMILY_ID, &id, 2));
        // The payload includes the terminator, hence a six-byte string for a five-letter name.
        EXPECT_EQ(genl_attrs(m).find(CTRL_ATTR_FAMILY_NAME)->second, std::string("gtest", 6));
        m = ask(q, request(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY)
                       .put(CTRL_ATTR_FAMILY_ID, &ctrl, 2)
                       .str(CTRL_ATTR_FAMILY_NAME, "gtest"));
        auto a = genl_attrs(m);
        EXPECT_EQ(as_u16(a.find(CTRL_ATTR_FAMILY_ID)->second), id);
        EXPECT_EQ(as_u32(a.find(CTRL_ATTR_VERSION)->second), 3u);
        EXPECT_EQ(as_u32(a.find(CTRL_ATTR_MAXATTR)->second), 5u);
        // The commands in walk order with their flags (0x8: a policy).
        std::vector<std::pair<u32, u32>> cmds;
        for (auto &c : parse(a.find(CTRL_ATTR_OPS)->second)) {
            attrs op = parse(c.second);
            cmds.emplace_back(as_u32(op.find(CTRL_ATTR_OP_ID)->second), as_u32(op.find(CTRL_ATTR_OP_FLAGS)->second));
        }
        // 0x2 stands for a do handler and 0x4 for a dump, so command 1 has 0x2 + 0x4 + 0x8 = 0xe.
        // Command 2 adds 0x1 and command 3 adds 0x10 for their rights. Command 6 shows 0x8 without
        // a policy of its own, because a strict command gets the one that rejects every attribute.
        EXPECT_EQ(cmds, (std::vector<std::pair<u32, u32>>{{1, 0xe}, {2, 0x3}, {3, 0x12}, {6, 0xa}}));
        EXPECT_EQ(ack_of(ask(q, request(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY)
                                    .put(CTRL_ATTR_FAMILY_ID, &id, 2)
                                    .str(CTRL_ATTR_FAMILY_NAME, "nosuch")))
                      .error,
                  -ENOENT);
        // Without an id or a name there is nothing to look for, which is an invalid request and
        // not a failed search.
        EXPECT_EQ(ack_of(ask(q, request(GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY))).error, -EINVAL);
        close_now(q);

        EXPECT_EQ(genl_unregister_family(&f), 0);
        // The removal runs in the opposite direction: the groups are announced as gone first, then
        // the family that owned them.
        EXPECT_EQ(announcements(fd), (std::vector<std::string>{"8 gtest plain", "8 gtest sysadm", "2 gtest"}));
        close_now(fd);
    });
}

// The policy dump of a family: per-command messages (command, do index, dump index) and the
// described entries (policy index, attribute, description type).
struct policy_dump {
    // Stays 1 when no end of the dump or error was seen; the kernel's own results here are 0 or
    // negative.
    int error = 1;
    std::vector<std::vector<u32>> commands;
    std::vector<std::vector<u32>> entries;
};

// Collects a whole dump over as many datagrams as it takes. A negative op leaves the command out
// of the request and asks for all of them. Rows are appended as messages arrive, so comparing them
// also checks the order of the dump.
policy_dump dump_policies(int fd, u16 id, int op = -1)
{
    request r(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, CTRL_CMD_GETPOLICY);
    r.put(CTRL_ATTR_FAMILY_ID, &id, 2);
    if (op >= 0)
        r.u32_attr(CTRL_ATTR_OP, u32(op));
    EXPECT_EQ(send_to_kernel(fd, r.bytes()), int(r.bytes().size()));
    policy_dump out;
    for (int reads = 0; reads < 32; reads++) {
        std::string d = recv_one(fd);
        if (d.empty())
            return out;
        for (auto &m : messages(d)) {
            u16 type = header(m).nlmsg_type;
            // Both kinds of message carry their number right after the 16-byte header, so a
            // refused dump and a finished one are read alike.
            if (type == NLMSG_ERROR || type == NLMSG_DONE) {
                std::memcpy(&out.error, m.data() + 16, 4);
                return out;
            }
            auto a = genl_attrs(m);
            if (a.count(CTRL_ATTR_OP_POLICY)) {
                for (auto &c : parse(a.find(CTRL_ATTR_OP_POLICY)->second)) {
                    u16 cmd = c.first;
                    attrs p = parse(c.second);
                    // Attribute 1 is the policy index of the do form and 2 that of the dump form.
                    // 99 marks a form the command does not have, a number well above the indexes
                    // used here.
                    out.commands.push_back({u32(cmd & NLA_TYPE_MASK),
                                            p.count(1) ? as_u32(p.find(1)->second) : 99,
                                            p.count(2) ? as_u32(p.find(2)->second) : 99});
                }
            }
            if (a.count(CTRL_ATTR_POLICY)) {
                // Two nested levels give the numbers of a row: the outer type is the policy's
                // index, the inner one the attribute's number inside that policy.
                for (auto &pol : parse(a.find(CTRL_ATTR_POLICY)->second)) {
                    u16 pidx = pol.first;
                    for (auto &e : parse(pol.second)) {
                        u16 aidx = e.first;
                        attrs desc = parse(e.second);
                        out.entries.push_back({u32(pidx & NLA_TYPE_MASK), u32(aidx & NLA_TYPE_MASK),
                                               as_u32(desc.find(NL_POLICY_TYPE_ATTR_TYPE)->second)});
                    }
                }
            }
        }
    }
    return out;
}

TEST_F(genl_fixture, the_policy_dump_lists_each_policy_once_and_skips_entries_it_cannot_describe)
{
    cred_test::as_process1([] {
        genl_family f = test_family();
        ASSERT_EQ(genl_register_family(&f), 0);
        int fd = ack_socket();
        // Commands 2 and 3 have no policy and are not strict, so the lists below must not mention
        // them.
        policy_dump p = dump_policies(fd, u16(f.id));
        EXPECT_EQ(p.error, 0);
        // Command 1: the family policy for both forms (0); 6: the reject-all policy (2) for do.
        EXPECT_EQ(p.commands, (std::vector<std::vector<u32>>{{1, 0, 0}, {6, 2, 99}}));
        // Policy 0's entries 1-4 (0 and 5 are of kind 0); the shared nested policy (1) once.
        EXPECT_EQ(p.entries, (std::vector<std::vector<u32>>{{0, 1, NL_ATTR_TYPE_U32},
                                                             {0, 2, NL_ATTR_TYPE_NUL_STRING},
                                                             {0, 3, NL_ATTR_TYPE_NESTED},
                                                             {0, 4, NL_ATTR_TYPE_NESTED},
                                                             {1, 1, NL_ATTR_TYPE_U8},
                                                             {1, 2, NL_ATTR_TYPE_FLAG}}));
        // One command: only its policies; an unknown command: -ENOENT.
        p = dump_policies(fd, u16(f.id), 1);
        EXPECT_EQ(p.commands, (std::vector<std::vector<u32>>{{1, 0, 0}}));
        // Restricting the dump to command 1 loses no entries: its policy 0 has four described ones
        // and the nested policy 1 has two.
        EXPECT_EQ(p.entries.size(), 6u);
        EXPECT_EQ(dump_policies(fd, u16(f.id), 42).error, -ENOENT);

        // A family whose commands have no policy at all: -ENODATA.
        genl_family bare = make_family("gbare");
        // The single command has number 1, below resv_start_op, so it does not get the reject-all
        // policy either and nothing is left to dump.
        bare.small_ops = one_small_op;
        bare.n_small_ops = 1;
        ASSERT_EQ(genl_register_family(&bare), 0);
        EXPECT_EQ(dump_policies(fd, u16(bare.id)).error, -ENODATA);
        // No family was registered under this id, so the search for the family fails before
        // policies matter.
        EXPECT_EQ(dump_policies(fd, 999).error, -ENOENT);
        close_now(fd);
        EXPECT_EQ(genl_unregister_family(&bare), 0);
        EXPECT_EQ(genl_unregister_family(&f), 0);
    });
}

// Private data can end in two ways: a's goes when its socket is closed, b's when the family is
// unregistered under an open socket.
TEST_F(genl_fixture, private_data_is_made_once_per_socket_and_goes_with_the_socket_or_the_family)
{
    cred_test::as_process1([] {
        genl_family f = test_family();
        ASSERT_EQ(genl_register_family(&f), 0);
        int a = genl_socket(), b = genl_socket();
        sock *sa = sock_test::sock_of(a), *sb = sock_test::sock_of(b);
        // The first request for a socket creates its data and runs the init hook; the next one for
        // the same socket must return the same pointer.
        void *pa = genl_sk_priv_get(&f, sa);
        ASSERT_FALSE(IS_ERR(pa));
        EXPECT_EQ(genl_sk_priv_get(&f, sa), pa);
        EXPECT_NE(genl_sk_priv_get(&f, sb), pa);
        // Three calls succeeded for two sockets, so the repeated one did not initialise anything.
        EXPECT_EQ(st.privs_made, 2);
        // close_now also runs the deferred part of the close, so the socket is really gone by the
        // time the counter is read.
        close_now(a);
        EXPECT_EQ(st.privs_gone, 1);
        EXPECT_EQ(genl_unregister_family(&f), 0);
        // b is still open, so the family has to destroy that data itself; closing b afterwards
        // finds none left.
        EXPECT_EQ(st.privs_gone, 2);
        close_now(b);
        // A family without private data.
        genl_family bare = make_family("gbare");
        bare.small_ops = one_small_op;
        bare.n_small_ops = 1;
        ASSERT_EQ(genl_register_family(&bare), 0);
        int c = genl_socket();
        {
            // make_family leaves sock_priv_size at 0. Asking for private data is then a caller's
            // mistake, answered with an error pointer and not with null.
            warn_capture w;
            EXPECT_EQ(genl_sk_priv_get(&bare, sock_test::sock_of(c)), ERR_PTR(-EINVAL));
        }
        close_now(c);
        EXPECT_EQ(genl_unregister_family(&bare), 0);
    });
}

// The answers cannot be predicted, so little is checked about them: the kernel has to get through
// every request, and whatever it sends must consist of well-formed messages.
TEST_F(genl_fixture, random_requests_to_every_family_get_answers_and_never_read_past_the_packet)
{
    cred_test::as_process1([] {
        genl_family f = test_family();
        ASSERT_EQ(genl_register_family(&f), 0);
        // Two built-in families, the test's own and an id that no family has, so the
        // unknown-family path is exercised as well.
        u16 ids[] = {GENL_ID_CTRL, u16(f.id), u16(handshake_nl_family.id), 999};
        int fd = ack_socket();
        // A fixed seed makes every run send the same requests, so a failure can be repeated.
        std::mt19937 rng(259);
        for (int round = 0; round < 400; round++) {
            // A request of a known family with a random command, flags, reserved field and a
            // stream of random attributes, some of them nested and some cut short.
            u16 flags = u16(NLM_F_REQUEST | ((rng() & 1) ? NLM_F_ACK : 0) | ((rng() % 3) ? 0 : NLM_F_DUMP));
            u16 id = ids[rng() % 4];
            request r(id, flags, u8(rng() % 12), u16((rng() % 8) ? 0 : 1), u32(round));
            // Up to five attributes of 0 to 11 bytes. Types run from 0 to 11 and so go past the
            // test family's maxattr of 5.
            for (unsigned n = rng() % 6; n; n--) {
                std::string v(rng() % 12, '\0');
                for (char &c : v)
                    c = char(rng());
                u16 type = u16(rng() % 12);
                // A family name the controller does not know goes to the module loader.
                if (id == GENL_ID_CTRL && type == CTRL_ATTR_FAMILY_NAME)
                    type = CTRL_ATTR_FAMILY_ID;
                // One attribute in four claims to be nested while its payload is random, so the
                // nested parser meets lengths that make no sense.
                type |= (rng() & 3) ? 0 : NLA_F_NESTED;
                r.put(type, v.data(), v.size());
            }
            std::string b = r.bytes();
            if (rng() % 4 == 0)
                b.resize(rng() % b.size() + 1); // the header says more than there is
            // The result is ignored, because a request that has been cut short may be refused at
            // this point.
            send_to_kernel(fd, b);
            // The queue is emptied after every request, so a dump is carried on to its end and
            // does not get in the way of the next round. Just -EAGAIN ends the reading early;
            // other errors are passed over.
            for (int reads = 0; reads < 64; reads++) {
                int err = 0;
                std::string d = recv_one(fd, &err);
                if (err == -EAGAIN)
                    break;
                for (auto &m : messages(d))
                    EXPECT_GE(header(m).nlmsg_len, 16u);
            }
        }
        close_now(fd);
        EXPECT_EQ(genl_unregister_family(&f), 0);
    });
}

} // namespace
