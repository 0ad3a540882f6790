// Classic filters attached to socks through the options: the programs the attach refuses, the
// option-memory charge (the old filter kept when the new one does not fit), the lock, reading the
// program back, and the verdicts of attached programs on received packets (drop, trim to the
// larger of the result and the cap, division by a zero X, loads past the packet, the
// emergency-reserve rule).
#include "net/sock_family.h"

#include <vorel/filter.h>

#include <vector>

namespace {

using namespace vorel;
using namespace sock_test;

// Each test opens a datagram socket of the AF_UNIX test family, attaches classic programs through
// setsockopt and checks the error code, the option-memory charge, the bytes read back or the
// verdict. Verdicts come from calling sk_filter_trim_cap directly on packets built here, so
// nothing is sent. Programs go through user memory, as a real caller's would. The sock pointer is
// borrowed from the descriptor, so it is used only before close_now.
struct sock_filter_opts : family_env {};

using prog = std::vector<classic_insn>;
// The arguments are not in field order: k comes second because the jump offsets are zero in most
// programs, while the record stores them before k.
classic_insn I(u16 code, u32 k = 0, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }

// The descriptor of a program placed in user memory (len may differ from its size).
classic_program user_prog(const prog &p, int len = -1)
{
    // An empty vector still gets a valid user address, so a refusal cannot come from a bad
    // pointer. A negative len means the real size; 0 or more overrides the count alone, leaving
    // the array as it is.
    void *u = p.empty() ? test_user::place(nullptr, 8) : test_user::place(p.data(), p.size() * sizeof(classic_insn));
    return {u16(len < 0 ? int(p.size()) : len), static_cast<classic_insn *>(u)};
}

// The whole descriptor is placed in user memory whatever len is; len changes only the option
// length the call is told, which is how the 7-byte case is made.
int attach(int fd, const classic_program &fp, int len = 8) { return setopt(fd, SO_ATTACH_FILTER, fp, len); }

skbuff *packet(unsigned int len)
{
    // Byte i holds i modulo 256, so the result of a load follows from its offset: the word at 0x30
    // reads 0x30313233. The caller frees the packet.
    skbuff *skb = alloc_skb(len, GFP_KERNEL);
    u8 *p = skb_put(skb, len);
    for (unsigned int i = 0; i < len; i++)
        p[i] = u8(i);
    return skb;
}

TEST_F(sock_filter_opts, attaching_refuses_programs_the_checker_or_the_descriptor_rules_out)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        prog ret = {I(0x06, 0xffff)};
        // One instruction over the limit; the table's 4096-instruction program, otherwise the
        // same, is accepted.
        prog big(4097, I(0x06, 1));
        // Jump offsets count from the next instruction: in the two-instruction jump cases, offset
        // 1 at index 0 lands on 0 + 1 + 1 = 2, just past the end. In the one-path case an unequal
        // compare skips the store, so word 1 may be read unwritten; in its accepted twin an equal
        // compare skips only the first of two stores, so each path writes the word.
        struct acase {
            const char *what;
            classic_program fp;
            int len;
            int ret;
        } cases[] = {
            {"no instructions", user_prog(ret, 0), 8, -EINVAL},
            {"4097 instructions", user_prog(big), 8, -EINVAL},
            {"a NULL array", {1, nullptr}, 8, -EINVAL},
            {"no return at the end", user_prog({I(0x00, 1)}), 8, -EINVAL},
            {"a jump past the end", user_prog({I(0x05, 1), I(0x06, 0)}), 8, -EINVAL},
            {"a conditional jump past the end", user_prog({I(0x15, 0, 0, 1), I(0x06, 0)}), 8, -EINVAL},
            {"division by a constant 0", user_prog({I(0x34, 0), I(0x16)}), 8, -EINVAL},
            {"a shift by 32", user_prog({I(0x64, 32), I(0x16)}), 8, -EINVAL},
            {"scratch word 16", user_prog({I(0x02, 16), I(0x16)}), 8, -EINVAL},
            {"a scratch word read before any store", user_prog({I(0x60, 3), I(0x16)}), 8, -EINVAL},
            {"a store on one path only", user_prog({I(0x15, 0, 0, 1), I(0x02, 1), I(0x60, 1), I(0x16)}), 8, -EINVAL},
            {"an ancillary offset between loads", user_prog({I(0x20, u32(-4096 + 2)), I(0x16)}), 8, -EINVAL},
            {"an unknown code", user_prog({I(0xc6), I(0x16)}), 8, -EINVAL},
            {"a descriptor of 7 bytes", user_prog(ret), 7, -EINVAL},
            {"instructions in unmapped memory", {1, static_cast<classic_insn *>(test_user::unmapped())}, 8, -EFAULT},
            {"the longest program", user_prog(prog(4096, I(0x06, 1))), 8, 0},
            {"stores on both paths", user_prog({I(0x15, 0, 1, 0), I(0x02, 1), I(0x02, 1), I(0x60, 1), I(0x16)}), 8, 0},
        };
        // The cases share one socket. The accepted programs stand last, so each refusal is met
        // with no filter attached yet.
        for (const acase &c : cases)
            EXPECT_EQ(attach(fd, c.fp, c.len), c.ret) << c.what;
        // Here the descriptor itself cannot be read, unlike the table's case where only the
        // instruction array is unmapped.
        EXPECT_EQ(__sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, test_user::unmapped(), 8), -EFAULT);
        close_now(fd);
    });
}

TEST_F(sock_filter_opts, a_filter_whose_record_reaches_optmem_max_is_refused_and_the_old_one_runs_on)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        sock *sk = sock_of(fd);
        // The limit belongs to the whole namespace, not to this socket, so it has to be put back
        // for later tests.
        int saved = init_net.optmem_max;
        ASSERT_EQ(attach(fd, user_prog({I(0x06, 10)})), 0);
        int charged = atomic_read(&sk->sk_omem_alloc);
        // "return 20": the prologue and two instructions, as the first one.
        EXPECT_EQ(charged, int(bpf_prog_size(5)));
        // The replacement is charged before the old one is given back: the sum must stay below.
        WRITE_ONCE(init_net.optmem_max, charged + charged);
        // With a charge of c, old and new together need 2c, and a sum equal to the limit is
        // already refused. At 2c + 1 the same program fits.
        EXPECT_EQ(attach(fd, user_prog({I(0x06, 20)})), -ENOMEM);
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), charged);
        skbuff *skb = packet(100);
        // The result 10 beats the cap of 1, so 10 of the 100 bytes stay. A result of 20 would show
        // the refused program running.
        EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), 0u);
        EXPECT_EQ(skb->len, 10u) << "the old filter still runs";
        kfree_skb(skb);
        WRITE_ONCE(init_net.optmem_max, charged + charged + 1);
        EXPECT_EQ(attach(fd, user_prog({I(0x06, 20)})), 0);
        // Back to a single charge: the old filter's share was returned once the new one was in
        // place.
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), charged);
        // A new packet is needed because the first was cut to 10 bytes and could not show a result
        // of 20.
        skb = packet(100);
        EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), 0u);
        EXPECT_EQ(skb->len, 20u);
        kfree_skb(skb);
        WRITE_ONCE(init_net.optmem_max, saved);
        EXPECT_EQ(setopt(fd, SO_DETACH_FILTER, 0), 0);
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
        EXPECT_EQ(setopt(fd, SO_DETACH_FILTER, 0), -ENOENT);
        EXPECT_EQ(getopt<int>(fd, SO_DETACH_FILTER).ret, -ENOPROTOOPT);
        close_now(fd);
    });
}

TEST_F(sock_filter_opts, a_locked_filter_cannot_be_detached_replaced_or_unlocked_and_keeps_running)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        sock *sk = sock_of(fd);
        // The locked program drops everything and the attempted replacement would keep everything,
        // so the verdict below tells which one is attached.
        ASSERT_EQ(attach(fd, user_prog({I(0x06, 0)})), 0);
        EXPECT_EQ(setopt(fd, SO_LOCK_FILTER, 1), 0);
        EXPECT_EQ(getint(fd, SO_LOCK_FILTER), 1);
        EXPECT_EQ(attach(fd, user_prog({I(0x06, 0xffff)})), -EPERM);
        EXPECT_EQ(setopt(fd, SO_DETACH_FILTER, 0), -EPERM);
        EXPECT_EQ(setopt(fd, SO_LOCK_FILTER, 0), -EPERM);
        EXPECT_EQ(setopt(fd, SO_ATTACH_BPF, 3), -EPERM);
        EXPECT_EQ(setopt(fd, SO_ATTACH_REUSEPORT_EBPF, 3), -EPERM);
        EXPECT_EQ(setopt(fd, SO_LOCK_FILTER, 1), 0) << "setting it again is allowed";
        skbuff *skb = packet(40);
        EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), SKB_DROP_REASON_SOCKET_FILTER);
        kfree_skb(skb);
        // Reading it back is not affected by the lock.
        EXPECT_EQ(getopt<int>(fd, SO_GET_FILTER, 0).len, 1);
        close_now(fd);
    });
}

TEST_F(sock_filter_opts, the_program_reads_back_in_instructions)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        auto none = getopt<classic_insn>(fd, SO_GET_FILTER, 5);
        EXPECT_EQ(none.ret, 0);
        EXPECT_EQ(none.len, 0) << "no filter";
        // If the halfword at offset 12 is 0x800, the next instruction returns 0xffff; otherwise
        // one instruction is skipped and 0 is returned.
        prog p = {I(0x28, 12), I(0x15, 0x800, 0, 1), I(0x06, 0xffff), I(0x06, 0)};
        ASSERT_EQ(attach(fd, user_prog(p)), 0);
        // Lengths for this option count instructions, not bytes. Zero asks for the count, and 3 is
        // refused rather than given a partial copy.
        EXPECT_EQ(getopt<int>(fd, SO_GET_FILTER, 0).len, 4) << "a size query";
        EXPECT_EQ(getopt<int>(fd, SO_GET_FILTER, 3).ret, -EINVAL);
        // getopt would reserve room for one value only, while four instructions of 8 bytes fill 32
        // bytes, so the call is made by hand.
        void *uv = test_user::place(nullptr, 64);
        void *ul = uput(int(4));
        EXPECT_EQ(__sys_getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, uv, static_cast<int *>(ul)), 0);
        EXPECT_EQ(uget<int>(ul), 4);
        std::string back = test_user::read(uv, 32);
        EXPECT_EQ(memcmp(back.data(), p.data(), 32), 0);
        ul = uput(int(4));
        EXPECT_EQ(__sys_getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, test_user::unmapped(), static_cast<int *>(ul)), -EFAULT);
        close_now(fd);
    });
}

TEST_F(sock_filter_opts, attached_programs_drop_keep_or_trim_received_packets)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        sock *sk = sock_of(fd);
        // The length kept is the larger of result and cap, but no more than the packet's 100
        // bytes. Worked results: 50 % 7 = 1; 100 - 4 = 96; 0x30313233 & 0xff = 0x33; 4 * (5 & 0xf)
        // = 20. Offset 100 is one past the last byte, so that load ends the program with a drop
        // before its return 50.
        struct vcase {
            const char *what;
            prog p;
            unsigned int cap;
            drop_reason reason;
            unsigned int len; // kept
        } cases[] = {
            {"return 0 drops", {I(0x06, 0)}, 1, SKB_DROP_REASON_SOCKET_FILTER, 0},
            {"return 10 with cap 20 keeps 20", {I(0x06, 10)}, 20, 0, 20},
            {"return 30 with cap 20 keeps 30", {I(0x06, 30)}, 20, 0, 30},
            {"a result above the length keeps all", {I(0x06, 1000)}, 1, 0, 100},
            {"A / X with X = 0", {I(0x01, 0), I(0x00, 50), I(0x3c), I(0x16)}, 1, SKB_DROP_REASON_SOCKET_FILTER, 0},
            {"A % X with X = 0", {I(0x01, 0), I(0x00, 50), I(0x9c), I(0x16)}, 1, SKB_DROP_REASON_SOCKET_FILTER, 0},
            {"A % X with X = 7", {I(0x01, 7), I(0x00, 50), I(0x9c), I(0x16)}, 1, 0, 1},
            {"the packet length", {I(0x80), I(0x14, 4), I(0x16)}, 1, 0, 96},
            {"a byte past the packet", {I(0x30, 100), I(0x06, 50)}, 1, SKB_DROP_REASON_SOCKET_FILTER, 0},
            {"a big-endian word", {I(0x20, 0x30), I(0x54, 0xff), I(0x16)}, 1, 0, 0x33},
            {"the device index without a device returns A", {I(0x00, 44), I(0x20, u32(-4096 + 8)), I(0x06, 1)}, 1, 0, 44},
            {"X = 4 * (byte 5 & 0xf)", {I(0xb1, 5), I(0x87), I(0x16)}, 1, 0, 20},
        };
        for (const vcase &c : cases) {
            // Each program replaces the one before without a detach, and the last one stays
            // attached for the reserve check after the loop.
            ASSERT_EQ(attach(fd, user_prog(c.p)), 0) << c.what;
            skbuff *skb = packet(100);
            drop_reason r = sk_filter_trim_cap(sk, skb, c.cap);
            EXPECT_EQ(r, c.reason) << c.what;
            if (!r)
                EXPECT_EQ(skb->len, c.len) << c.what;
            // The packet is freed here for either verdict, since a drop leaves it with the caller.
            kfree_skb(skb);
        }
        // A reserve packet on a sock that may not use the reserves: dropped before any filter.
        unsigned long before = init_net.pfmemalloc_drops;
        skbuff *skb = packet(10);
        skb->pfmemalloc = 1;
        EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), SKB_DROP_REASON_PFMEMALLOC);
        EXPECT_EQ(init_net.pfmemalloc_drops, before + 1);
        sock_set_flag(sk, SOCK_MEMALLOC);
        // The same packet now passes to the filter left by the loop, which returns 20; that
        // exceeds its 10 bytes, so it is kept.
        EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), 0u);
        sock_reset_flag(sk, SOCK_MEMALLOC);
        kfree_skb(skb);
        close_now(fd);
    });
}

} // namespace
