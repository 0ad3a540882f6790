// The timestamping record of received packets on a real sock: the software and hardware
// entries as the sock's timestamping flags select them, the hardware stamp used as stored,
// and a sock bound to a hardware clock that no longer exists reading no hardware stamp.
#include "net/unix_env.h"

#include <uapi/vorel/socket.h>
#include <vorel/sock_ts.h>

#include <cstring>
#include <string>

namespace {

using namespace vorel;
using namespace sock_test;
using namespace unix_test;
using unix_test::sock; // the helper, not the record (which is named struct sock here)

struct ts_pair {
    s32 sec, nsec;
};

// The control messages __sock_recv_timestamp writes for skb: the SO_TIMESTAMPING_OLD record's
// three entries, or none (found false).
struct record {
    bool found = false;
    ts_pair t[3] = {};
};
record recv_record(struct sock *sk, skbuff *skb)
{
    alignas(8) char ctl[128] = {};
    msghdr msg = {};
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    __sock_recv_timestamp(&msg, sk, skb);
    record r;
    size_t used = sizeof ctl - msg.msg_controllen;
    for (size_t off = 0; off + sizeof(cmsghdr) <= used;) {
        cmsghdr h;
        memcpy(&h, ctl + off, sizeof h);
        if (h.cmsg_level == SOL_SOCKET && h.cmsg_type == SO_TIMESTAMPING_OLD && h.cmsg_len == CMSG_LEN(24)) {
            r.found = true;
            memcpy(r.t, ctl + off + CMSG_LEN(0), 24);
        }
        off += CMSG_SPACE(h.cmsg_len - CMSG_LEN(0));
    }
    return r;
}

TEST_F(unix_family, the_timestamping_record_carries_the_stored_hardware_stamp_as_the_flags_ask)
{
    cred_test::as_process1([] {
        auto [a, b] = pair(SOCK_DGRAM);
        struct sock *sk = sock_of(b);
        skbuff *skb = alloc_skb(0, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_shinfo(skb)->hwtstamp = 5 * 1000000000ll + 7;
        skb->timestamp = 9 * 1000000000ll + 11;

        struct row {
            const char *what;
            u32 flags;
            bool found;
            ts_pair sw, hw;
        } rows[] = {
            {"raw hardware only", SOF_TIMESTAMPING_RAW_HARDWARE, true, {0, 0}, {5, 7}},
            {"software and raw hardware", SOF_TIMESTAMPING_RAW_HARDWARE | SOF_TIMESTAMPING_SOFTWARE, true, {9, 11},
             {5, 7}},
            {"the receive filter without RX_HARDWARE", SOF_TIMESTAMPING_RAW_HARDWARE | SOF_TIMESTAMPING_OPT_RX_FILTER,
             false, {0, 0}, {0, 0}},
            {"the receive filter with RX_HARDWARE",
             SOF_TIMESTAMPING_RAW_HARDWARE | SOF_TIMESTAMPING_OPT_RX_FILTER | SOF_TIMESTAMPING_RX_HARDWARE, true,
             {0, 0}, {5, 7}},
            {"bound to a clock that does not exist", SOF_TIMESTAMPING_RAW_HARDWARE | SOF_TIMESTAMPING_BIND_PHC, false,
             {0, 0}, {0, 0}},
        };
        for (const row &r : rows) {
            sk->sk_tsflags = r.flags;
            sk->sk_bind_phc = 3;
            record got = recv_record(sk, skb);
            EXPECT_EQ(got.found, r.found) << r.what;
            if (!got.found || !r.found)
                continue;
            EXPECT_EQ(got.t[0].sec, r.sw.sec) << r.what;
            EXPECT_EQ(got.t[0].nsec, r.sw.nsec) << r.what;
            EXPECT_EQ(got.t[1].sec, 0) << r.what;
            EXPECT_EQ(got.t[1].nsec, 0) << r.what;
            EXPECT_EQ(got.t[2].sec, r.hw.sec) << r.what;
            EXPECT_EQ(got.t[2].nsec, r.hw.nsec) << r.what;
        }
        sk->sk_tsflags = 0;
        kfree_skb(skb);
        close_now(a);
        close_now(b);
    });
}

} // namespace
