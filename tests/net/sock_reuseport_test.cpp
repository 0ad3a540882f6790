// Port reuse groups of test socks on the real slab and RCU: growth, the size limit, selection by
// hash (established members skipped, the spread over flow hashes) and by a classic filter
// attached with SO_ATTACH_REUSEPORT_CBPF, and detaching programs.
#include "net/sock_family.h"

#include <vorel/filter.h>
#include <vorel/rcupdate.h>
#include <vorel/sock_reuseport.h>

#include <random>
#include <vector>

namespace {

using namespace vorel;
using namespace sock_test;

struct reuseport : family_env {};

std::vector<sock *> make_socks(size_t n)
{
    std::vector<sock *> v;
    for (size_t i = 0; i < n; i++) {
        sock *sk = sk_alloc(&init_net, OTHER_FAMILY, GFP_KERNEL, &family_proto(), 0);
        EXPECT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        v.push_back(sk);
    }
    return v;
}

void free_socks(const std::vector<sock *> &v)
{
    // The first slot's member is found at once: emptying a large group stays linear.
    for (sock *sk : v)
        if (reuseport_group *g = sk_reuseport_group(sk))
            for (u16 n = g->listener_count; n; n--)
                reuseport_detach_sock(g->socks[0]);
    for (sock *sk : v) {
        reuseport_detach_sock(sk);
        sock_set_flag(sk, SOCK_DEAD);
        sock_put(sk);
    }
    rcu_barrier();
}

TEST_F(reuseport, the_129th_member_grows_the_group_and_every_member_follows)
{
    cred_test::as_process1([] {
        auto s = make_socks(129);
        ASSERT_EQ(reuseport_alloc(s[0], false), 0);
        for (size_t i = 1; i < 128; i++)
            ASSERT_EQ(reuseport_add_sock(s[i], s[0], false), 0);
        reuseport_group *g = sk_reuseport_group(s[0]);
        EXPECT_EQ(g->capacity, 128);
        EXPECT_EQ(g->listener_count, 128);
        u32 id = g->group_id;
        ASSERT_EQ(reuseport_add_sock(s[128], s[5], true), 0);
        g = sk_reuseport_group(s[0]);
        EXPECT_EQ(g->capacity, 256);
        EXPECT_EQ(g->listener_count, 129);
        EXPECT_EQ(g->group_id, id);
        for (sock *sk : s)
            EXPECT_EQ(sk_reuseport_group(sk), g);
        // A sock in a group of its own with others may not move.
        auto t = make_socks(2);
        ASSERT_EQ(reuseport_add_sock(t[1], t[0], false), 0);
        EXPECT_EQ(reuseport_add_sock(t[0], s[0], false), -EBUSY);
        // Detaching moves the last listener into the freed slot.
        reuseport_detach_sock(s[0]);
        EXPECT_EQ(sk_reuseport_group(s[0]), nullptr);
        EXPECT_EQ(g->listener_count, 128);
        EXPECT_EQ(g->socks[0], s[128]);
        free_socks(t);
        free_socks(s);
    });
}

TEST_F(reuseport, a_full_group_of_32768_without_closed_members_refuses_another)
{
    cred_test::as_process1([] {
        auto s = make_socks(32769);
        ASSERT_EQ(reuseport_alloc(s[0], false), 0);
        for (size_t i = 1; i < 32768; i++)
            ASSERT_EQ(reuseport_add_sock(s[i], s[0], false), 0) << i;
        EXPECT_EQ(sk_reuseport_group(s[0])->capacity, 32768);
        EXPECT_EQ(reuseport_add_sock(s[32768], s[0], false), -ENOMEM);
        EXPECT_EQ(sk_reuseport_group(s[32768]), nullptr);
        free_socks(s);
    });
}

TEST_F(reuseport, hash_selection_skips_established_members_and_spreads_evenly)
{
    cred_test::as_process1([] {
        auto s = make_socks(4);
        ASSERT_EQ(reuseport_alloc(s[0], false), 0);
        for (size_t i = 1; i < 4; i++)
            ASSERT_EQ(reuseport_add_sock(s[i], s[0], false), 0);
        int counts[4] = {};
        std::mt19937 rng(11);
        for (int i = 0; i < 4096; i++) {
            sock *got = reuseport_select_sock(s[0], u32(rng()), nullptr, 0);
            for (int j = 0; j < 4; j++)
                counts[j] += got == s[j];
        }
        for (int j = 0; j < 4; j++) {
            EXPECT_GE(counts[j], 1024 * 8 / 10) << j;
            EXPECT_LE(counts[j], 1024 * 12 / 10) << j;
        }
        // Connected members are passed over.
        reuseport_has_conns_set(s[1]);
        EXPECT_TRUE(sk_reuseport_group(s[0])->has_connected);
        for (int j : {0, 1, 3})
            s[j]->sk_state = TCP_ESTABLISHED;
        for (u32 h : {0u, 0x40000000u, 0x80000000u, 0xffffffffu})
            EXPECT_EQ(reuseport_select_sock(s[0], h, nullptr, 0), s[2]);
        s[2]->sk_state = TCP_ESTABLISHED;
        EXPECT_EQ(reuseport_select_sock(s[0], 7, nullptr, 0), nullptr);
        // A member with an incoming processor is preferred over one without.
        for (sock *sk : s)
            sk->sk_state = TCP_CLOSE;
        reuseport_update_incoming_cpu(s[3], 0);
        EXPECT_EQ(sk_reuseport_group(s[0])->cpu_bound_count, 1);
        EXPECT_EQ(reuseport_select_sock(s[0], 0, nullptr, 0), s[3]);
        reuseport_update_incoming_cpu(s[3], -1);
        EXPECT_EQ(sk_reuseport_group(s[0])->cpu_bound_count, 0);
        EXPECT_EQ(reuseport_select_sock(s[0], 0, nullptr, 0), s[0]);
        free_socks(s);
    });
}

// A classic program returning k.
int attach_ret(int fd, u32 k, u16 code = 0x06)
{
    classic_insn insn = {code, 0, 0, k};
    classic_program p = {1, static_cast<classic_insn *>(test_user::place(&insn, sizeof insn))};
    return __sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, uput(p), int(sizeof p));
}

TEST_F(reuseport, a_classic_filter_picks_by_index_and_an_index_past_the_listeners_falls_back_to_the_hash)
{
    with_families([] {
        int fd = __sys_socket(OTHER_FAMILY, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sock *sk = sock_of(fd);
        EXPECT_EQ(__sys_setsockopt(fd, SOL_SOCKET, SO_DETACH_REUSEPORT_BPF, uput(0), 4), -EINVAL)
            << "no group, no reuse flag";
        EXPECT_EQ(attach_ret(fd, 2), -EINVAL) << "not in a group without the reuse flag";
        EXPECT_EQ(setopt(fd, SO_REUSEPORT, 1), -EOPNOTSUPP) << "only the Internet families reuse ports";
        sk->sk_reuseport = 1; // as an Internet family's sock would have it
        EXPECT_EQ(__sys_setsockopt(fd, SOL_SOCKET, SO_DETACH_REUSEPORT_BPF, uput(0), 4), -ENOENT);
        ASSERT_EQ(attach_ret(fd, 2), 0);
        ASSERT_NE(sk_reuseport_group(sk), nullptr) << "the unhashed sock got a group";
        auto s = make_socks(3);
        for (sock *o : s)
            ASSERT_EQ(reuseport_add_sock(o, sk, false), 0);
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        skb_put_zero(skb, 32);
        EXPECT_EQ(reuseport_select_sock(sk, 0, skb, 8), s[1]) << "index 2";
        EXPECT_EQ(skb->len, 32u) << "the header pull is undone";
        // An unconvertible program is refused and the old one stays.
        EXPECT_EQ(attach_ret(fd, 0, 0xffff), -EINVAL);
        EXPECT_EQ(reuseport_select_sock(sk, 0, skb, 8), s[1]);
        // Index 4 = the listener count: the hash decides, as without a program.
        ASSERT_EQ(attach_ret(fd, 4), 0);
        for (u32 h : {0u, 0x50000000u, 0xa0000000u, 0xf0000000u}) {
            sock *by_hash = reuseport_select_sock(sk, h, nullptr, 0);
            EXPECT_EQ(reuseport_select_sock(sk, h, skb, 8), by_hash);
        }
        EXPECT_EQ(__sys_setsockopt(fd, SOL_SOCKET, SO_DETACH_REUSEPORT_BPF, uput(0), 4), 0);
        EXPECT_EQ(__sys_setsockopt(fd, SOL_SOCKET, SO_DETACH_REUSEPORT_BPF, uput(0), 4), -ENOENT);
        kfree_skb(skb);
        reuseport_detach_sock(sk);
        free_socks(s);
        close_now(fd);
        rcu_barrier();
    });
}

TEST_F(reuseport, closed_members_keep_the_program_and_come_back_as_listeners)
{
    cred_test::as_process1([] {
        auto s = make_socks(3);
        // TCP listeners: only they are kept as closed members.
        for (sock *sk : s) {
            sk->sk_family = AF_INET;
            sk->sk_type = SOCK_STREAM;
            sk->sk_protocol = IPPROTO_TCP;
            sk->sk_reuseport = 1;
        }
        ASSERT_EQ(reuseport_alloc(s[0], false), 0);
        ASSERT_EQ(reuseport_add_sock(s[1], s[0], false), 0);
        ASSERT_EQ(reuseport_add_sock(s[2], s[0], false), 0);
        // Without a select-or-migrate program a stopped listener leaves the group.
        reuseport_stop_listen_sock(s[2]);
        EXPECT_EQ(sk_reuseport_group(s[2]), nullptr);
        EXPECT_EQ(reuseport_migrate_sock(s[0], s[0], nullptr), nullptr);
        ASSERT_EQ(reuseport_add_sock(s[2], s[0], false), 0);
        classic_insn insn = {0x06, 0, 0, 0};
        classic_program fp = {1, &insn};
        bpf_prog *prog = nullptr;
        ASSERT_EQ(bpf_prog_create(&prog, &fp), 0);
        prog->expected_attach_type = BPF_SK_REUSEPORT_SELECT_OR_MIGRATE;
        ASSERT_EQ(reuseport_attach_prog(s[0], prog), 0);
        reuseport_group *g = sk_reuseport_group(s[0]);
        reuseport_stop_listen_sock(s[1]);
        EXPECT_EQ(sk_reuseport_group(s[1]), g);
        EXPECT_EQ(g->listener_count, 2);
        EXPECT_EQ(g->closed_count, 1);
        EXPECT_EQ(g->socks[g->capacity - 1], s[1]);
        // Its requests move to a live member, which is held.
        sock *m = reuseport_migrate_sock(s[1], s[1], nullptr);
        ASSERT_TRUE(m == s[0] || m == s[2]);
        sock_put(m);
        // The stopped sock cannot take the program from the others.
        EXPECT_EQ(reuseport_detach_prog(s[1]), -ENOENT);
        EXPECT_EQ(g->program, prog);
        // Listening again in the group, then a bind of its own: a fresh group, no program.
        ASSERT_EQ(reuseport_add_sock(s[1], s[0], false), 0);
        EXPECT_EQ(g->closed_count, 0);
        EXPECT_EQ(g->listener_count, 3);
        reuseport_stop_listen_sock(s[1]);
        ASSERT_EQ(reuseport_alloc(s[1], true), 0);
        reuseport_group *g2 = sk_reuseport_group(s[1]);
        EXPECT_NE(g2, g);
        EXPECT_EQ(g2->program, nullptr);
        EXPECT_TRUE(g2->any_address);
        EXPECT_NE(g2->group_id, g->group_id);
        EXPECT_EQ(g->closed_count, 0);
        for (sock *sk : s)
            sk->sk_family = OTHER_FAMILY;
        free_socks(s);
    });
}

} // namespace
