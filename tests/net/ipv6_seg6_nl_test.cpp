// The generic netlink families of segment routing and IOAM driven from a user socket: "SEG6"
// refuses keyed-hash commands with -ENOTSUPP and sets and reads the tunnel source; "IOAM6"
// adds and deletes namespaces and schemas with the attribute checks, and attaches schemas to
// namespaces one to one.
#include "net/genl_env.h"
#include "net/ipv6_env.h"

#include <vorel/errno.h>
#include <vorel/ipv6_exthdrs.h>

#include <cstring>

namespace {

using namespace vorel;
using namespace genl_test;

// Both tests look their family up by name, so ensure_genl() runs in SetUp, after the base fixture
// and before any test body.
struct seg6_nl_env : ipv6_test::ipv6_env {
    void SetUp() override
    {
        ipv6_env::SetUp();
        ensure_genl();
    }
};

// The caller owns the descriptor and closes it with close_now(). A failed option is recorded as a
// test failure, but the socket is still returned.
int ack_socket()
{
    int fd = genl_socket();
    EXPECT_EQ(setopt(fd, NETLINK_EXT_ACK, 1), 0);
    // NETLINK_CAP_ACK keeps the kernel from echoing the request's payload in the acknowledgement.
    EXPECT_EQ(setopt(fd, NETLINK_CAP_ACK, 1), 0);
    return fd;
}

// The error of a request's acknowledgement (0 for success, 1 when none came).
int result_of(int fd, const genl_test::request &r)
{
    // Success also arrives as NLMSG_ERROR, with error 0, so the first such message decides. The
    // fallback 1 cannot be mistaken for a result, because errors are negative.
    std::string d = ask(fd, r);
    for (const std::string &m : messages(d))
        if (header(m).nlmsg_type == NLMSG_ERROR)
            return ack_of(m).error;
    return 1;
}

TEST_F(seg6_nl_env, seg6_refuses_hmac_and_keeps_the_tunnel_source)
{
    cred_test::as_process1([] {
        int fd = ack_socket();
        // Family ids are handed out at registration, so they must be resolved by name at run time.
        u16 id = family_id(fd, "SEG6");
        ASSERT_NE(id, 0);
        EXPECT_EQ(result_of(fd, genl_test::request(id, NLM_F_REQUEST | NLM_F_ACK, 1)), -ENOTSUPP) << "set HMAC";
        EXPECT_EQ(result_of(fd, genl_test::request(id, NLM_F_REQUEST | NLM_F_ACK, 3)), -EINVAL) << "no address";
        in6_addr a = ipv6_test::a6("2001:db8:53::6");
        EXPECT_EQ(result_of(fd, genl_test::request(id, NLM_F_REQUEST | NLM_F_ACK, 3).put(1, a.s6_addr, 16)), 0);
        // No NLM_F_ACK here: the answer is parsed for attributes, not for an error code.
        std::string reply = ask(fd, genl_test::request(id, NLM_F_REQUEST, 4));
        auto at = genl_attrs(reply);
        ASSERT_EQ(at.count(1), 1u) << "get tunnel source answers with the address";
        EXPECT_EQ(std::memcmp(at.find(1)->second.data(), a.s6_addr, 16), 0);
        // The netlink reply and the value the stack itself uses are checked separately; the latter
        // is read inside an RCU section.
        rcu_read_lock();
        EXPECT_TRUE(ipv6_addr_equal(seg6_tunsrc(&init_net), &a));
        rcu_read_unlock();
        close_now(fd);
    });
}

TEST_F(seg6_nl_env, ioam6_namespaces_and_schemas_with_their_checks)
{
    cred_test::as_process1([] {
        int fd = ack_socket();
        u16 id = family_id(fd, "IOAM6");
        ASSERT_NE(id, 0);
        // Commands used here: 1 adds and 2 deletes a namespace, 4 adds and 5 deletes a schema, 7
        // attaches. Attribute 1 is the namespace id, 2 its data, 4 the schema id, 5 the schema
        // bytes.
        auto rq = [&](u8 cmd) { return genl_test::request(id, NLM_F_REQUEST | NLM_F_ACK, cmd); };
        u16 ns1 = 1, ns2 = 2, ns9 = 9;
        u32 data = 0xabcdef01, sc7 = 7, sc8 = 8;
        EXPECT_EQ(result_of(fd, rq(1)), -EINVAL) << "add namespace without an id";
        EXPECT_EQ(result_of(fd, rq(1).put(1, &ns1, 2).u32_attr(2, data)), 0);
        EXPECT_EQ(result_of(fd, rq(1).put(1, &ns1, 2)), -EEXIST) << "namespace 1 twice";
        EXPECT_EQ(result_of(fd, rq(1).put(1, &ns2, 2)), 0);
        EXPECT_EQ(result_of(fd, rq(2).put(1, &ns9, 2)), -ENOENT) << "delete an unknown namespace";
        EXPECT_EQ(result_of(fd, rq(4).u32_attr(4, sc7)), -EINVAL) << "a schema without data";
        EXPECT_EQ(result_of(fd, rq(4).u32_attr(4, sc7).put(5, "abc", 3)), 0);
        EXPECT_EQ(result_of(fd, rq(4).u32_attr(4, sc7).put(5, "abc", 3)), -EEXIST);
        // The three refusals come before the valid attach, so schema 7 is still free when that one
        // runs.
        EXPECT_EQ(result_of(fd, rq(7).put(1, &ns1, 2)), -EINVAL) << "neither a schema nor none";
        EXPECT_EQ(result_of(fd, rq(7).put(1, &ns1, 2).u32_attr(4, sc8)), -ENOENT) << "an unknown schema";
        EXPECT_EQ(result_of(fd, rq(7).put(1, &ns9, 2).u32_attr(4, sc7)), -ENOENT) << "an unknown namespace";
        EXPECT_EQ(result_of(fd, rq(7).put(1, &ns1, 2).u32_attr(4, sc7)), 0);

        rcu_read_lock();
        ioam6_ns *n1 = ioam6_namespace(&init_net, 1), *n2 = ioam6_namespace(&init_net, 2);
        ASSERT_NE(n1, nullptr);
        ASSERT_NE(n2, nullptr);
        EXPECT_EQ(n1->data, data);
        EXPECT_EQ(n2->data, 0xffffffffu) << "not set";
        ioam6_schema *sc = n1->schema;
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->len, 4) << "3 bytes raised to a multiple of 4";
        // The top byte counts the data in 4-byte units and the low 24 bits hold the schema id: 4 /
        // 4 = 1 and id 7 give 0x01000007.
        EXPECT_EQ(be32_to_cpu(be32{sc->hdr}), (1u << 24) | 7u);
        // n1, n2 and sc are used past this point, so the order of the deletions below matters:
        // each object is last read through its pointer before the request that deletes it.
        rcu_read_unlock();

        // Schema 7 moves to namespace 2: namespace 1 loses it.
        EXPECT_EQ(result_of(fd, rq(7).put(1, &ns2, 2).u32_attr(4, sc7)), 0);
        EXPECT_EQ(n1->schema, nullptr);
        EXPECT_EQ(n2->schema, sc);
        EXPECT_EQ(sc->ns, n2);
        // Deleting namespace 2 leaves the schema without a namespace.
        EXPECT_EQ(result_of(fd, rq(2).put(1, &ns2, 2)), 0);
        EXPECT_EQ(sc->ns, nullptr);
        EXPECT_EQ(ioam6_namespace(&init_net, 2), nullptr);
        EXPECT_EQ(result_of(fd, rq(5).u32_attr(4, sc7)), 0);
        EXPECT_EQ(result_of(fd, rq(5).u32_attr(4, sc7)), -ENOENT);
        // Namespace 2 and schema 7 are already gone; this removes the last object the test added
        // to init_net.
        EXPECT_EQ(result_of(fd, rq(2).put(1, &ns1, 2)), 0);
        close_now(fd);
    });
}

} // namespace
