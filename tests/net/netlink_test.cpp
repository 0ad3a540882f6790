// Netlink on the booted kernel, with a kernel protocol of the tests' own (protocol 25) whose
// input runs the receive loop: ports and automatic binding, groups and their option, unicast
// refusals and overruns, broadcast to a group and the kernel at once, acknowledgements
// (capped, echoed, with extended attributes), the dump engine read with small buffers, socket
// diagnostics with its cookie, and random message streams under the sanitizers.
#include "cred/cred_env.h"
#include "net/net_env.h"
#include "net/nl_env.h"
#include "net/sock_env.h"
#include "../../lib/kobject_uevent.h"

#include <tests/shared/printk_capture.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/user_memory.h>
#include <uapi/vorel/netlink.h>
#include <vorel/capability.h>
#include <vorel/fdtable.h>
#include <vorel/filter.h>
#include <vorel/file.h>
#include <vorel/net.h>
#include <vorel/net_namespace.h>
#include <vorel/netlink.h>
#include <vorel/nlattr.h>
#include <vorel/sock.h>
#include <vorel/sock_diag.h>
#include <vorel/task_work.h>
#include <vorel/exit.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace nl_test;

constexpr int TEST_PROTO = 25;
// Types below 16 are netlink's control types, which the receive loop does not hand to
// test_rcv_msg, so the test's own types start at 16. Types 18 to 20, and any other type the switch
// does not name, start a dump.
constexpr u16 MSG_OK = 16, MSG_FAIL = 17, MSG_DUMP = 18, MSG_DUMP_CHANGING = 19, MSG_DUMP_EMPTY = 20;

// What the test protocol saw.
struct proto_state {
    // Counts calls of test_rcv_msg, one per message the loop lets through. A test that expects 0
    // here proves that the loop stopped or skipped the message before the handler.
    int handled = 0;
    std::vector<std::string> kernel_got; // payloads of messages that reached the input
    int entries = 1000;                  // entries the dump walks
    // dump_entries copies this into cb->seq on each pass. It starts at 1 because the consistency
    // check takes a previous sequence of 0 to mean that no pass has been seen yet.
    unsigned generation = 1;
} st;

// Created once by ensure_netlink and shared by all the tests of the program, unlike st, which
// SetUp replaces before each test.
sock *ksk;

using nl_test::nl_socket;
// Overloads the helper of the same name, so a call without arguments opens the test protocol and a
// call with a number opens another one. The qualified call inside is what picks the one-argument
// helper.
int nl_socket() { return nl_test::nl_socket(TEST_PROTO); }

// Called once per answer packet until a pass adds nothing. The position lives in cb->ctx and so
// survives between passes. An entry that does not fit leaves pos unchanged and is written first in
// the next packet, so none is lost or repeated. Once pos reaches st.entries the loop body does not
// run, the fresh packet stays at length 0, and that 0 ends the dump.
int dump_entries(skbuff *skb, netlink_callback *cb)
{
    int &pos = *reinterpret_cast<int *>(cb->ctx);
    cb->seq = st.generation;
    // The increment comes after the copy into cb->seq, so this pass still carries the old number
    // and the next one a new one: pass 1 has sequence 1, pass 2 has sequence 2, and the mismatch
    // sets NLM_F_DUMP_INTR.
    if (cb->nlh->nlmsg_type == MSG_DUMP_CHANGING)
        st.generation++;
    // An error with nothing written ends the dump at once, and the code travels to the reader as
    // the result inside the NLMSG_DONE message.
    if (cb->nlh->nlmsg_type == MSG_DUMP_EMPTY)
        return -EMSGSIZE;
    for (; pos < st.entries; pos++) {
        // Each message is 16 bytes of header and 4 of payload, so a 3840-byte packet holds 192
        // entries and a dump of 1000 takes several passes.
        nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, MSG_DUMP, 4, NLM_F_MULTI);
        if (!nlh)
            return int(skb->len);
        nl_dump_check_consistent(cb, nlh);
        std::memcpy(nlmsg_data(nlh), &pos, 4);
    }
    return int(skb->len);
}

// The return value decides the answer: 0 is acknowledged only if the request carried NLM_F_ACK,
// while an error such as -EINVAL, or -EBUSY from a dump already running, is reported even without
// that flag.
int test_rcv_msg(skbuff *skb, nlmsghdr *nlh, netlink_extack *extack)
{
    st.handled++;
    switch (nlh->nlmsg_type) {
    case MSG_OK:
        return 0;
    case MSG_FAIL: {
        // The first attribute of the request is the bad one.
        nl_set_err_msg_attr(extack, static_cast<const nlattr *>(nlmsg_data(nlh)), "bad attribute");
        return -EINVAL;
    }
    default: {
        netlink_dump_control c = {};
        c.dump = dump_entries;
        return netlink_dump_start(ksk, skb, nlh, &c);
    }
    }
}

// Runs within the sender's own system call, which is why tests can look at st right after nl_send
// without waiting. The whole packet is recorded before the loop parses it, so control messages
// that reach no handler still show up in kernel_got.
void test_input(skbuff *skb)
{
    st.kernel_got.emplace_back(reinterpret_cast<const char *>(skb->data), skb->len);
    netlink_rcv_skb(skb, test_rcv_msg);
}

void sock_diag_start() { ASSERT_EQ(sock_diag_init(), 0); }

void ensure_netlink()
{
    // The kernel socket and the diagnostics and uevent set-up last for the whole program, so a
    // second run would try to create a protocol that already exists. The flag is set before the
    // work, so a failed set-up is not tried again by the next test.
    static bool done;
    sock_test::ensure_socket_layer();
    if (!done) {
        done = true;
        nl_test::ensure_netlink_family();
        netlink_kernel_cfg cfg = {};
        // Tests rely on exactly 64: group 65 is refused, and the membership list reports 8 bytes.
        cfg.groups = 64;
        cfg.input = test_input;
        cfg.flags = NL_CFG_F_NONROOT_RECV | NL_CFG_F_NONROOT_SEND;
        ksk = netlink_kernel_create(&init_net, TEST_PROTO, &cfg);
        ASSERT_NE(ksk, nullptr);
        net_test::start_up(sock_diag_start);
        ASSERT_EQ(kobject_uevent_init(), 0);
    }
}

struct netlink_env : cred_test::cred_env {
    void SetUp() override
    {
        cred_env::SetUp();
        ensure_netlink();
        // Comes after ensure_netlink and gives each test zero counters, an empty kernel_got and
        // 1000 entries. A test that needs another number of entries sets it in its body.
        st = proto_state{};
    }
};

// ---- Ports, groups, options -------------------------------------------------------------------

TEST_F(netlink_env, an_empty_send_is_refused_and_warned_about_once)
{
    cred_test::as_process1([] {
        int fd = nl_socket();
        test_log::clear();
        EXPECT_EQ(__sys_sendto(fd, test_user::place("x"), 0, 0, nullptr, 0), -ENODATA);
        EXPECT_EQ(__sys_sendto(fd, test_user::place("x"), 0, 0, nullptr, 0), -ENODATA);
        // The warning may have been given by an earlier test of the program: never twice.
        size_t count = 0;
        for (const std::string &l : test_log::lines())
            count += l.find("Zero length message leads to an empty skb") != std::string::npos;
        EXPECT_LE(count, 1u);
        close_now(fd);
    });
}

TEST_F(netlink_env, the_first_socket_takes_the_pid_and_later_ones_walk_down_from_a_random_port)
{
    cred_test::as_process1([] {
        int a = nl_socket(), b = nl_socket(), c = nl_socket();
        // Port 0 asks the kernel to choose. The first socket gets the process id; the next two
        // find it taken and fall back to the search for a free port.
        ASSERT_EQ(nl_bind(a, 0, 0), 0);
        ASSERT_EQ(nl_bind(b, 0, 0), 0);
        ASSERT_EQ(nl_bind(c, 0, 0), 0);
        EXPECT_EQ(nl_port(a), u32(task_tgid_nr(current)));
        // Compared as signed numbers, because the fallback ports are negative as s32 and so cannot
        // collide with a process id. The third socket then gets the next number down.
        EXPECT_LT(s32(nl_port(b)), -4096);
        EXPECT_EQ(s32(nl_port(c)), s32(nl_port(b)) - 1);
        // A bound socket keeps its port; a taken port is refused.
        EXPECT_EQ(nl_bind(a, 12345, 0), -EINVAL);
        int d = nl_socket();
        EXPECT_EQ(nl_bind(d, nl_port(a), 0), -EADDRINUSE);
        for (int fd : {a, b, c, d})
            close_now(fd);
    });
}

TEST_F(netlink_env, the_membership_list_copies_what_fits_and_reports_the_size_needed)
{
    cred_test::as_process1([] {
        int fd = nl_socket();
        // The option takes a group number, not a mask. Group 40 is bit 39 of the list, that is bit
        // 7 of the second word, so the first word read back below must be 0.
        EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, 40), 0);
        EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, 65), -EINVAL);
        EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, 0), -EINVAL);
        // 64 groups need 8 bytes; a 4-byte buffer gets the first word.
        u32 words[2] = {0xAAAAAAAA, 0xAAAAAAAA};
        void *buf = test_user::place(words, sizeof(words));
        int len = 4;
        auto *ulen = static_cast<int *>(test_user::place(&len, sizeof(len)));
        EXPECT_EQ(__sys_getsockopt(fd, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, buf, ulen), 0);
        std::memcpy(words, test_user::read(buf, 8).data(), 8);
        std::memcpy(&len, test_user::read(ulen, 4).data(), 4);
        EXPECT_EQ(words[0], 0u);
        // The second word keeps its fill pattern, which shows that nothing was written past the 4
        // bytes offered, although the reported length is the full 8.
        EXPECT_EQ(words[1], 0xAAAAAAAAu);
        EXPECT_EQ(len, 8);
        // Flags read back as 0 or 1; short values count as 0; unknown options are refused.
        EXPECT_EQ(setopt(fd, NETLINK_CAP_ACK, 7), 0);
        int val = -1;
        // The length has to be set to 4 again, since the call above wrote the needed size of 8
        // into it.
        len = 4;
        void *v = test_user::place(&val, 4);
        ulen = static_cast<int *>(test_user::place(&len, sizeof(len)));
        EXPECT_EQ(__sys_getsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, v, ulen), 0);
        std::memcpy(&val, test_user::read(v, 4).data(), 4);
        EXPECT_EQ(val, 1);
        // The value is 1 but the length passed is only 2, less than an int, so the option is set
        // to 0 and this call clears the flag that was set above.
        EXPECT_EQ(setopt(fd, NETLINK_CAP_ACK, 1, 2), 0);
        EXPECT_EQ(__sys_getsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, v, ulen), 0);
        std::memcpy(&val, test_user::read(v, 4).data(), 4);
        EXPECT_EQ(val, 0);
        for (int opt : {0, 6, 7, 13})
            EXPECT_EQ(setopt(fd, opt, 1), -ENOPROTOOPT) << opt;
        EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, 1) , 0);
        close_now(fd);
    });
}

TEST_F(netlink_env, joining_groups_needs_the_protocol_flag_or_network_administration)
{
    cred_test::as_process1([] {
        // The rights are dropped before the sockets are opened, so each result below comes from
        // the flags of the protocol alone.
        cred_test::commit_changed([](cred *c) { c->cap_effective = 0; });
        // Protocol 2 lets anyone send but only administrators receive.
        int fd = nl_socket(NETLINK_USERSOCK);
        EXPECT_EQ(nl_bind(fd, 0, 1), -EPERM);
        EXPECT_EQ(setopt(fd, NETLINK_ADD_MEMBERSHIP, 1), -EPERM);
        EXPECT_EQ(setopt(fd, NETLINK_LISTEN_ALL_NSID, 1), -EPERM);
        close_now(fd);
        // The diagnostics protocol lets anyone receive but not send to a port.
        fd = nl_socket(NETLINK_SOCK_DIAG);
        EXPECT_EQ(nl_bind(fd, 0, 1), 0);
        EXPECT_EQ(nl_send(fd, "abcd", 77), -EPERM);
        close_now(fd);
    });
}

TEST_F(netlink_env, unicast_refuses_a_missing_port_and_a_peer_connected_elsewhere)
{
    cred_test::as_process1([] {
        int a = nl_socket(), b = nl_socket();
        ASSERT_EQ(nl_bind(a, 0, 0), 0);
        ASSERT_EQ(nl_bind(b, 0, 0), 0);
        EXPECT_EQ(nl_send(a, "hi", 0x7777), -ECONNREFUSED);
        EXPECT_EQ(nl_send(a, "hi", nl_port(b)), 2);
        EXPECT_EQ(nl_recv(b), "hi");
        // b talks only to a third port now.
        sockaddr_nl third = {AF_NETLINK, 0, 0x7777, 0};
        // Connecting fixes the one port b accepts messages from. The sender's port is not 0x7777,
        // so the same send that delivered 2 bytes before is now refused.
        EXPECT_EQ(__sys_connect(b, test_user::place(&third, sizeof(third)), sizeof(third)), 0);
        EXPECT_EQ(nl_send(a, "hi", nl_port(b)), -ECONNREFUSED);
        close_now(a);
        close_now(b);
    });
}

TEST_F(netlink_env, a_send_to_group_3_and_port_0_reaches_the_subscribers_and_the_kernel)
{
    cred_test::as_process1([] {
        int listener = nl_socket(), other = nl_socket(), sender = nl_socket();
        ASSERT_EQ(nl_bind(listener, 0, 1u << 2), 0);
        ASSERT_EQ(nl_bind(other, 0, 1u << 1), 0);
        // Type 5 is a control type and the message also lacks NLM_F_REQUEST, so the loop passes
        // over it. It still reaches test_input, because port 0 in the address means the kernel.
        std::string m = message(5, 0, 1, "data");
        // Addresses carry groups as a mask, where group n is bit n - 1, so 1u << 2 is group 3.
        // netlink_has_listeners below takes the plain number 3.
        EXPECT_EQ(nl_send(sender, m, 0, 1u << 2), int(m.size()));
        EXPECT_EQ(nl_recv(listener), m);
        int err = 0;
        EXPECT_EQ(nl_recv(other, 8192, &err), "");
        EXPECT_EQ(err, -EAGAIN);
        ASSERT_EQ(st.kernel_got.size(), 1u);
        EXPECT_EQ(st.kernel_got[0], m);
        EXPECT_EQ(st.handled, 0) << "a control type reaches no handler";
        EXPECT_TRUE(netlink_has_listeners(ksk, 3));
        EXPECT_FALSE(netlink_has_listeners(ksk, 4));
        for (int fd : {listener, other, sender})
            close_now(fd);
        // Closing the last subscriber must also clear the group from the listeners of the
        // protocol, or kernel senders would go on building messages for nobody.
        EXPECT_FALSE(netlink_has_listeners(ksk, 3));
    });
}

// Kernel unicasts to a socket that is never read.
int flood(int fd, int *drops)
{
    u32 port = nl_port(fd);
    int refused = 0;
    // Stops at the fourth refusal, with 1000 sends as the upper bound, so a receive buffer that
    // never fills makes the caller's check fail instead of looping for ever.
    for (int i = 0; i < 1000 && refused < 4; i++) {
        skbuff *skb = nlmsg_new(1000, GFP_KERNEL);
        nlmsg_put(skb, 0, 0, MSG_OK, 1000, 0);
        // The last argument asks not to wait. A blocking send would sleep here, since nobody reads
        // the socket. netlink_unicast takes over the packet whether or not it is delivered, so
        // nothing is freed here.
        if (netlink_unicast(ksk, skb, port, 1) == -EAGAIN)
            refused++;
    }
    // The drop counter has no system call in these helpers, so it is read from the sock itself,
    // and the file reference keeps that sock alive meanwhile.
    file *f = fget(unsigned(fd));
    *drops = atomic_read(&sock_from_file(f)->sk->sk_drops);
    fput(f);
    return refused;
}

TEST_F(netlink_env, a_reader_that_never_reads_overruns_and_only_the_flag_spares_it_the_error)
{
    cred_test::as_process1([] {
        int plain = nl_socket(), quiet = nl_socket();
        ASSERT_EQ(nl_bind(plain, 0, 0), 0);
        ASSERT_EQ(nl_bind(quiet, 0, 0), 0);
        EXPECT_EQ(setopt(quiet, NETLINK_NO_ENOBUFS, 1), 0);
        int drops = 0;
        EXPECT_GT(flood(plain, &drops), 0);
        EXPECT_GT(drops, 0);
        int err = 0;
        // The pending error comes before the queued data, so this read fails although packets are
        // waiting.
        nl_recv(plain, 8192, &err);
        EXPECT_EQ(err, -ENOBUFS) << "the overrun is reported once";
        EXPECT_GT(flood(quiet, &drops), 0);
        EXPECT_GT(drops, 0);
        // With NETLINK_NO_ENOBUFS the drops are still counted, but no error is left on the socket,
        // and the first read returns a queued packet.
        std::string got = nl_recv(quiet, 8192, &err);
        EXPECT_EQ(err, 0);
        EXPECT_FALSE(got.empty());
        // A user sender is not the one who overruns a reader: it just gets -EAGAIN.
        int sender = nl_socket();
        int sent = 0, again = 0;
        for (int i = 0; i < 1000 && again < 4; i++) {
            // MSG_DONTWAIT is essential: without it a send to a full reader sleeps until there is
            // room, and this same thread is the only one that could read.
            int r = nl_send(sender, std::string(1000, 'x'), nl_port(quiet), 0, MSG_DONTWAIT);
            sent += r > 0;
            again += r == -EAGAIN;
        }
        EXPECT_GT(again, 0);
        for (int fd : {plain, quiet, sender})
            close_now(fd);
    });
}

// ---- Acknowledgements ---------------------------------------------------------------------------

TEST_F(netlink_env, acknowledgements_are_capped_echoed_or_extended_as_the_requester_asked)
{
    cred_test::as_process1([] {
        int fd = nl_socket();
        // A control type with the ack flag: error 0, no handler, capped.
        EXPECT_GT(nl_send(fd, message(NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, 1)), 0);
        std::string a = nl_recv(fd);
        // A capped acknowledgement is a 16-byte header, the 4-byte error and the 16-byte header of
        // the request: 36 bytes, whatever payload the request had.
        ASSERT_EQ(a.size(), 36u);
        EXPECT_EQ(header_of(a).nlmsg_type, NLMSG_ERROR);
        EXPECT_EQ(header_of(a).nlmsg_flags, NLM_F_CAPPED);
        EXPECT_EQ(error_of(a), 0);
        EXPECT_EQ(st.handled, 0);
        // A good request with the ack flag: capped, 20 bytes of payload.
        EXPECT_GT(nl_send(fd, message(MSG_OK, NLM_F_REQUEST | NLM_F_ACK, 2, "12345678")), 0);
        a = nl_recv(fd);
        EXPECT_EQ(a.size(), 36u);
        EXPECT_EQ(header_of(a).nlmsg_seq, 2u);
        // No ack flag, no error: nothing.
        EXPECT_GT(nl_send(fd, message(MSG_OK, NLM_F_REQUEST, 3)), 0);
        int err = 0;
        EXPECT_EQ(nl_recv(fd, 8192, &err), "");
        // A failure echoes the whole request unless option 10 is set.
        nlattr attr = {8, 1};
        std::string payload(reinterpret_cast<const char *>(&attr), 4);
        payload += "abcd";
        std::string req = message(MSG_FAIL, NLM_F_REQUEST, 4, payload);
        EXPECT_GT(nl_send(fd, req), 0);
        a = nl_recv(fd);
        ASSERT_EQ(a.size(), 16u + 4u + req.size());
        EXPECT_EQ(error_of(a), -EINVAL);
        EXPECT_EQ(a.substr(20), req);
        EXPECT_EQ(header_of(a).nlmsg_flags, 0);
        EXPECT_EQ(setopt(fd, NETLINK_CAP_ACK, 1), 0);
        EXPECT_GT(nl_send(fd, req), 0);
        a = nl_recv(fd);
        EXPECT_EQ(a.size(), 36u);
        EXPECT_EQ(header_of(a).nlmsg_flags, NLM_F_CAPPED);
        // Option 11: the message and the bad attribute's offset from the request's header.
        EXPECT_EQ(setopt(fd, NETLINK_EXT_ACK, 1), 0);
        EXPECT_GT(nl_send(fd, req), 0);
        a = nl_recv(fd);
        // The capping option is still on from the step above, so both flags are expected and the
        // attributes start at byte 36, right after the echoed header.
        EXPECT_EQ(header_of(a).nlmsg_flags, NLM_F_CAPPED | NLM_F_ACK_TLVS);
        std::string msg_attr = a.substr(36);
        // The text is 13 characters and a NUL, so its attribute is 4 + 14 = 18 bytes long, padded
        // to 20. The offset attribute adds 4 + 4, which makes 28.
        ASSERT_GE(msg_attr.size(), 4u + 16u + 8u);
        nlattr first;
        std::memcpy(&first, msg_attr.data(), 4);
        EXPECT_EQ(first.attr_type, NLMSGERR_ATTR_MSG);
        EXPECT_EQ(std::string(msg_attr.data() + 4), "bad attribute");
        size_t at = NLMSG_ALIGN(first.attr_len);
        nlattr second;
        std::memcpy(&second, msg_attr.data() + at, 4);
        EXPECT_EQ(second.attr_type, NLMSGERR_ATTR_OFFS);
        u32 off;
        std::memcpy(&off, msg_attr.data() + at + 4, 4);
        // The bad attribute directly follows the request's 16-byte header, and the offset is
        // counted from the start of that header.
        EXPECT_EQ(off, 16u);
        close_now(fd);
    });
}

TEST_F(netlink_env, the_loop_stops_at_a_length_below_the_header_or_past_the_packet)
{
    cred_test::as_process1([] {
        int fd = nl_socket();
        // The first three lengths are below the 16-byte header, and 64 is more than the 16 bytes
        // actually sent. The loop must give up without an acknowledgement even though one was
        // requested.
        for (u32 len : {0u, 8u, 15u, 64u}) {
            std::string m = message(MSG_OK, NLM_F_REQUEST | NLM_F_ACK, 1);
            // The length is the first field of the header, so overwriting 4 bytes spoils only that
            // and leaves the type and flags valid.
            std::memcpy(&m[0], &len, 4);
            EXPECT_GT(nl_send(fd, m), 0);
            int err = 0;
            EXPECT_EQ(nl_recv(fd, 8192, &err), "") << len;
        }
        EXPECT_EQ(st.handled, 0);
        close_now(fd);
    });
}

// ---- Dumps --------------------------------------------------------------------------------------

TEST_F(netlink_env, a_dump_of_1000_entries_read_in_1_KiB_buffers_gives_each_once_in_order)
{
    cred_test::as_process1([] {
        int fd = nl_socket();
        EXPECT_GT(nl_send(fd, message(MSG_DUMP, NLM_F_REQUEST | NLM_F_DUMP, 9)), 0);
        std::vector<int> seen;
        bool done = false;
        for (int reads = 0; reads < 5000 && !done; reads++) {
            int err = 0;
            std::string p = nl_recv_kib(fd, &err);
            // Reading is what drives the remaining passes, so until the end message is seen each
            // read must find a packet. An -EAGAIN here would mean that the dump had stalled.
            ASSERT_EQ(err, 0) << reads;
            for (size_t at = 0; at + 16 <= p.size();) {
                nlmsghdr h = header_of(p, at);
                // Also protects the test itself: a length of 0 would leave the offset where it is
                // and the inner loop would never end.
                ASSERT_GE(h.nlmsg_len, 16u);
                if (h.nlmsg_type == NLMSG_DONE) {
                    int result;
                    std::memcpy(&result, p.data() + at + 16, 4);
                    EXPECT_EQ(result, 0);
                    EXPECT_EQ(h.nlmsg_flags & NLM_F_DUMP_INTR, 0);
                    done = true;
                } else {
                    int v;
                    std::memcpy(&v, p.data() + at + 16, 4);
                    seen.push_back(v);
                }
                at += NLMSG_ALIGN(h.nlmsg_len);
            }
        }
        EXPECT_TRUE(done);
        ASSERT_EQ(seen.size(), 1000u);
        for (int i = 0; i < 1000; i++)
            ASSERT_EQ(seen[size_t(i)], i);
        close_now(fd);
    });
}

// Reads until the end-of-dump message; its flags and result.
std::pair<u16, int> read_to_done(int fd)
{
    // A read error gives flags 0 with that error, and running out of reads gives result 1, which
    // no dump returns because results are 0 or negative. Both miss the NLM_F_MULTI the callers
    // expect.
    for (int reads = 0; reads < 1000; reads++) {
        int err = 0;
        std::string p = nl_recv(fd, 65536, &err);
        if (err)
            return {0, err};
        if (p.empty())
            continue;
        for (size_t at = 0; at + 16 <= p.size();) {
            nlmsghdr h = header_of(p, at);
            if (h.nlmsg_type == NLMSG_DONE) {
                int result;
                std::memcpy(&result, p.data() + at + 16, 4);
                return {h.nlmsg_flags, result};
            }
            at += NLMSG_ALIGN(h.nlmsg_len);
        }
    }
    return {0, 1};
}

TEST_F(netlink_env, dumps_mark_changed_data_report_an_empty_pass_and_refuse_a_second_dump)
{
    cred_test::as_process1([] {
        int fd = nl_socket();
        // 2000 entries make 40000 bytes of messages, far more than the first packet holds, so the
        // data is certain to change between passes.
        st.entries = 2000;
        // No NLM_F_DUMP flag is needed: test_rcv_msg decides by the type alone.
        EXPECT_GT(nl_send(fd, message(MSG_DUMP_CHANGING, NLM_F_REQUEST, 1)), 0);
        auto r = read_to_done(fd);
        EXPECT_EQ(r.first, NLM_F_MULTI | NLM_F_DUMP_INTR);
        EXPECT_EQ(r.second, 0);

        EXPECT_GT(nl_send(fd, message(MSG_DUMP_EMPTY, NLM_F_REQUEST, 2)), 0);
        r = read_to_done(fd);
        EXPECT_EQ(r.first, NLM_F_MULTI);
        EXPECT_EQ(r.second, -EMSGSIZE);

        // The first pass leaves the dump running; a second request is refused.
        EXPECT_GT(nl_send(fd, message(MSG_DUMP, NLM_F_REQUEST, 3)), 0);
        EXPECT_GT(nl_send(fd, message(MSG_DUMP, NLM_F_REQUEST, 4)), 0);
        bool busy = false;
        // The refusal is queued among the packets of the running dump, so all of them are searched
        // for an error with sequence 4. Reading on until the queue is empty also finishes dump 3,
        // which leaves the socket free for request 5.
        for (int reads = 0; reads < 1000; reads++) {
            int err = 0;
            std::string p = nl_recv(fd, 65536, &err);
            if (err)
                break;
            for (size_t at = 0; at + 16 <= p.size(); at += NLMSG_ALIGN(header_of(p, at).nlmsg_len)) {
                nlmsghdr h = header_of(p, at);
                if (h.nlmsg_type == NLMSG_ERROR && h.nlmsg_seq == 4 && error_of(p.substr(at)) == -EBUSY)
                    busy = true;
            }
        }
        EXPECT_TRUE(busy);
        // Closing mid-dump ends it.
        EXPECT_GT(nl_send(fd, message(MSG_DUMP, NLM_F_REQUEST, 5)), 0);
        close_now(fd);
    });
}

// ---- Bad input ---------------------------------------------------------------------------------

TEST_F(netlink_env, random_message_streams_never_read_past_the_packet)
{
    cred_test::as_process1([] {
        int fd = nl_socket();
        // The fixed seed gives the same streams on every run, so a failure can be repeated.
        std::mt19937 rng(258);
        for (int round = 0; round < 300; round++) {
            std::string p;
            size_t len = rng() % 200 + 1;
            while (p.size() < len) {
                // Mostly plausible headers with random lengths, types and flags.
                nlmsghdr h = {u32(rng() % 64), u16(rng() % 24), u16(rng() & 0x1F), u32(round), 0};
                p.append(reinterpret_cast<const char *>(&h), sizeof(h));
                for (size_t i = rng() % 12; i; i--)
                    p.push_back(char(rng()));
            }
            // Cuts the stream to the drawn length, usually in the middle of a header or payload,
            // which gives the truncated last messages this test is after.
            p.resize(len);
            // Each stream goes in a packet of its own size, so that ASan sees any read past it.
            nl_send(fd, p);
            // Types 18 and above start dumps and some flags ask for acknowledgements. Emptying the
            // queue finishes them; otherwise later dump requests would mostly be refused as busy.
            // An error other than -EAGAIN does not stop the reading.
            for (int reads = 0; reads < 64; reads++) {
                int err = 0;
                nl_recv(fd, 65536, &err);
                if (err == -EAGAIN)
                    break;
            }
        }
        close_now(fd);
    });
}

TEST_F(netlink_env, uevents_from_user_space_need_the_right_and_room_for_their_number)
{
    cred_test::as_process1([] {
        int listener = nl_socket(NETLINK_KOBJECT_UEVENT), sender = nl_socket(NETLINK_KOBJECT_UEVENT);
        ASSERT_EQ(nl_bind(listener, 0, 1), 0);
        EXPECT_EQ(setopt(sender, NETLINK_EXT_ACK, 1), 0);
        // The explicit length keeps the NUL bytes: 9 characters and a NUL, then 3 and a NUL, make
        // 14.
        std::string event("change@/x\0A=1\0", 14);
        std::string m = message(NLMSG_MIN_TYPE, NLM_F_REQUEST, 1, event);
        u64 before = u64(atomic64_read(&uevent_sequence));
        EXPECT_EQ(nl_send(sender, m), int(m.size()));
        std::string got = nl_recv(listener);
        std::string seqnum = "SEQNUM=" + std::to_string(before + 1);
        // Listeners get the event without its netlink header. The 30-byte message was padded to
        // 32, so the two padding zeros are part of what is broadcast, and the number follows them.
        EXPECT_EQ(got, m.substr(16) + seqnum + std::string(1, '\0'));
        // Too big once its number is added: refused, the number consumed all the same.
        std::string big = message(NLMSG_MIN_TYPE, NLM_F_REQUEST, 2, std::string(2040 - 16, 'a'));
        // The send itself succeeds with the full size, since the packet was delivered to the
        // kernel. The refusal arrives as a separate error message, whose text is present because
        // of the NETLINK_EXT_ACK option set above.
        EXPECT_EQ(nl_send(sender, big), int(big.size()));
        std::string a = nl_recv(sender);
        EXPECT_EQ(error_of(a), -EINVAL);
        EXPECT_NE(a.find("uevent message too big"), std::string::npos);
        EXPECT_EQ(u64(atomic64_read(&uevent_sequence)), before + 2);
        // Without the right: refused and not broadcast.
        cred_test::commit_changed([](cred *c) { c->cap_effective = 0; });
        EXPECT_EQ(nl_send(sender, m), int(m.size()));
        a = nl_recv(sender);
        EXPECT_EQ(error_of(a), -EPERM);
        EXPECT_NE(a.find("missing CAP_SYS_ADMIN capability"), std::string::npos);
        int err = 0;
        // Covers both refusals at once: neither the oversized event nor the one without the right
        // left anything for the listener.
        EXPECT_EQ(nl_recv(listener, 8192, &err), "");
        EXPECT_EQ(err, -EAGAIN);
        close_now(listener);
        close_now(sender);
    });
}

// ---- Socket diagnostics ------------------------------------------------------------------------

int diag_request(int fd, u16 type, u8 family)
{
    // The body is the family and a protocol of 0. Only failures are answered, as no
    // acknowledgement is requested, so a request that succeeds quietly returns 1, which cannot be
    // mistaken for an error code.
    std::string body(2, '\0');
    body[0] = char(family);
    nl_send(fd, message(type, NLM_F_REQUEST, 1, body));
    std::string a = nl_recv(fd);
    return a.size() >= 20 ? error_of(a) : 1;
}

int destroy_calls;
// Returns a code that no other request in the test expects, so seeing -EPROTO proves that the
// request reached this handler.
int test_dump(skbuff *, nlmsghdr *) { return -EPROTO; }
constexpr int DIAG_FAMILY = 38;
// Static because registration keeps the pointer until sock_diag_unregister. It offers a dump but
// no destroy operation, which is why SOCK_DESTROY gets -EOPNOTSUPP for the same family.
sock_diag_handler test_handler = {nullptr, DIAG_FAMILY, test_dump, nullptr, nullptr};

TEST_F(netlink_env, diagnostics_requests_go_to_the_family_handler_or_are_refused)
{
    cred_test::as_process1([] {
        int fd = nl_socket(NETLINK_SOCK_DIAG);
        EXPECT_EQ(diag_request(fd, SOCK_DIAG_BY_FAMILY, 46), -EINVAL);
        EXPECT_EQ(diag_request(fd, SOCK_DIAG_BY_FAMILY, DIAG_FAMILY), -ENOENT);
        EXPECT_EQ(diag_request(fd, 30, 1), -EINVAL);
        EXPECT_EQ(diag_request(fd, TCPDIAG_GETSOCK, 2), -EOPNOTSUPP);
        ASSERT_EQ(sock_diag_register(&test_handler), 0);
        EXPECT_EQ(sock_diag_register(&test_handler), -EBUSY);
        sock_diag_handler far = {nullptr, 46, test_dump, nullptr, nullptr};
        EXPECT_EQ(sock_diag_register(&far), -EINVAL);
        EXPECT_EQ(diag_request(fd, SOCK_DIAG_BY_FAMILY, DIAG_FAMILY), -EPROTO);
        EXPECT_EQ(diag_request(fd, SOCK_DESTROY, DIAG_FAMILY), -EOPNOTSUPP);
        // A body shorter than family and protocol.
        nl_send(fd, message(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, 1, ""));
        EXPECT_EQ(error_of(nl_recv(fd)), -EINVAL);
        // The handler table outlives the test, so a handler left behind would break the -ENOENT
        // expected before registration if the test ran again.
        sock_diag_unregister(&test_handler);
        EXPECT_EQ(diag_request(fd, SOCK_DIAG_BY_FAMILY, DIAG_FAMILY), -ENOENT);

        // Destroying a sock needs network administration, then the protocol's operation.
        file *f = fget(unsigned(fd));
        sock *sk = sock_from_file(f)->sk;
        EXPECT_EQ(sock_diag_destroy(sk, ECONNABORTED), -EOPNOTSUPP);
        cred_test::commit_changed([](cred *c) { c->cap_effective = 0; });
        // The same sock gave -EOPNOTSUPP a moment ago, so -EPERM now shows that the right is
        // checked before the missing operation.
        EXPECT_EQ(sock_diag_destroy(sk, ECONNABORTED), -EPERM);
        fput(f);
        close_now(fd);
    });
}

TEST_F(netlink_env, a_cookie_is_drawn_once_even_when_two_threads_race_for_it)
{
    cred_test::as_process1([] {
        int fd = nl_socket(), other = nl_socket();
        file *f = fget(unsigned(fd)), *g = fget(unsigned(other));
        sock *sk = sock_from_file(f)->sk, *sk2 = sock_from_file(g)->sk;
        u32 all_ones[2] = {0xFFFFFFFF, 0xFFFFFFFF};
        // All ones is the wildcard: it matches any sock, even one such as this whose cookie has
        // not been drawn yet.
        EXPECT_EQ(sock_diag_check_cookie(sk, all_ones), 0);
        // A draw interrupting another on the same processor comes from the downward sequence;
        // both racers store only into a cookie that is still 0.
        struct racer {
            sock *sk;
            u64 got;
        } r1 = {sk, 0}, r2 = {sk, 0};
        auto draw = [](void *arg) -> int {
            auto *r = static_cast<racer *>(arg);
            r->got = sock_gen_cookie(r->sk);
            do_exit(0);
        };
        task_struct *t1 = test_kthread(draw, &r1, true), *t2 = test_kthread(draw, &r2, true);
        ASSERT_TRUE(t1 && t2);
        // Waits at most 1000 ticks. The racers live on this stack, so their results are read only
        // after both threads have ended, and the task references are dropped only after the last
        // test_kthread_ended call.
        for (int i = 0; i < 1000 && !(test_kthread_ended(t1) && test_kthread_ended(t2)); i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_TRUE(test_kthread_ended(t1) && test_kthread_ended(t2));
        put_task_struct(t1);
        put_task_struct(t2);
        u64 first = r1.got, second = r2.got;
        EXPECT_NE(first, 0u);
        EXPECT_EQ(first, second);
        EXPECT_NE(sock_gen_cookie(sk2), first);
        u32 saved[2];
        sock_diag_save_cookie(sk, saved);
        // The 64-bit cookie is stored as two words, low half first. Changing the low word by one
        // below is enough to make the cookie stale.
        EXPECT_EQ(saved[0], u32(first));
        EXPECT_EQ(saved[1], u32(first >> 32));
        EXPECT_EQ(sock_diag_check_cookie(sk, saved), 0);
        saved[0]++;
        EXPECT_EQ(sock_diag_check_cookie(sk, saved), -ESTALE);
        fput(f);
        fput(g);
        close_now(fd);
        close_now(other);
    });
}

TEST_F(netlink_env, the_filter_attribute_copies_the_attached_program_or_stays_empty)
{
    cred_test::as_process1([] {
        int fd = nl_socket();
        // Accept everything: "ret #0xffff" after a load, two instructions.
        classic_insn insns[2] = {{0x20, 0, 0, 0}, {0x06, 0, 0, 0xFFFF}};
        classic_program fp = {2, static_cast<classic_insn *>(test_user::place(insns, sizeof(insns)))};
        ASSERT_EQ(__sys_setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, test_user::place(&fp, sizeof(fp)), sizeof(fp)), 0);
        file *f = fget(unsigned(fd));
        sock *sk = sock_from_file(f)->sk;
        skbuff *skb = alloc_skb(256, GFP_KERNEL);
        // With false the program is withheld, but the attribute is still written, as a bare 4-byte
        // header.
        EXPECT_EQ(sock_diag_put_filterinfo(false, sk, skb, 7), 0);
        EXPECT_EQ(skb->len, 4u);
        EXPECT_EQ(sock_diag_put_filterinfo(true, sk, skb, 7), 0);
        ASSERT_EQ(skb->len, 4u + 4u + sizeof(insns));
        // Skips the empty attribute and the header of the second one, 4 bytes each, to reach the
        // copied instructions.
        EXPECT_EQ(std::memcmp(skb->data + 8, insns, sizeof(insns)), 0);
        EXPECT_EQ(sock_diag_put_meminfo(sk, skb, 8), 0);
        EXPECT_EQ(skb->len, 4u + 4u + sizeof(insns) + 4u + 36u);
        kfree_skb(skb);
        skb = alloc_skb(16, GFP_KERNEL);
        // The allocation may be larger than asked, so the surplus is reserved to leave exactly 16
        // bytes. The attribute needs 4 + 16 = 20 and must be refused.
        skb_reserve(skb, skb_tailroom(skb) - 16);
        EXPECT_EQ(sock_diag_put_filterinfo(true, sk, skb, 7), -EMSGSIZE);
        kfree_skb(skb);
        fput(f);
        close_now(fd);
    });
}

} // namespace
