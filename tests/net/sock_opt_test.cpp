// The level-SOL_SOCKET options through setsockopt and getsockopt on sockets of the tests' own
// families: the doubled buffer sizes and their caps, the time-outs in both layouts with the
// negative-time-out message, linger, the timestamping configuration, the peer's credentials
// and groups, the flag options, the control messages of one send, and the bad values user
// space can hand in.
#include "net/sock_family.h"

#include <tests/shared/printk_capture.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/pid.h>
#include <vorel/pidfs.h>
#include <vorel/sched.h>
#include <vorel/sock_diag.h>

#include <string>
#include <vector>

namespace {

using namespace vorel;
using namespace sock_test;

// Drives the socket-level options from the user's side and checks the outcome twice where it
// matters: through the value read back and through the fields of the sock behind the descriptor.
// Tests open their sockets inside with_families and close them at the end, so settings build up
// within a test and the order of its steps counts. Some state is written straight into the sock,
// such as time-outs or a peer, to test one direction of an option alone. The last test skips
// setsockopt: entry and cmsgs build a control buffer, and cmsg_send passes it to sock_cmsg_send,
// which fills a sockcm_cookie.
struct sock_opt : family_env {};

TEST_F(sock_opt, buffer_sizes_are_doubled_with_minimums_and_capped_at_the_maxima)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        // Doubling comes first and the minimum after it: 1000 becomes 2000, which is below both
        // floors, so the send size reads 4480 and the receive size 2240.
        EXPECT_EQ(setopt(fd, SO_SNDBUF, 1000), 0);
        EXPECT_EQ(getint(fd, SO_SNDBUF), 4480);
        EXPECT_EQ(setopt(fd, SO_RCVBUF, 1000), 0);
        EXPECT_EQ(getint(fd, SO_RCVBUF), 2240);
        // The cap is applied to the request before the doubling, so the largest int ends as 2 x
        // 4194304 and the doubling cannot overflow.
        EXPECT_EQ(setopt(fd, SO_RCVBUF, 0x7FFFFFFF), 0);
        EXPECT_EQ(getint(fd, SO_RCVBUF), 8388608) << "rmem_max 4194304, doubled";
        EXPECT_EQ(setopt(fd, SO_SNDBUF, 100000), 0);
        EXPECT_EQ(getint(fd, SO_SNDBUF), 200000);
        EXPECT_EQ(getint(fd, SO_BUF_LOCK), 3) << "both sizes are now the user's";
        // The forced forms pass the maxima, need the capability and take a negative value as 0.
        EXPECT_EQ(setopt(fd, SO_SNDBUFFORCE, 0x10000000), 0);
        EXPECT_EQ(getint(fd, SO_SNDBUF), 0x20000000);
        // -5 counts as 0, whose double is still 0, and the receive minimum then lifts it to 2240.
        // The forced form skips the maximum but not the minimum.
        EXPECT_EQ(setopt(fd, SO_RCVBUFFORCE, -5), 0);
        EXPECT_EQ(getint(fd, SO_RCVBUF), 2240);
        EXPECT_EQ(getopt<int>(fd, SO_SNDBUFFORCE).ret, -ENOPROTOOPT);
        // Only CAP_NET_ADMIN is taken away, which ties the two refusals to that capability. The
        // credentials must be restored before the test goes on, as they belong to the running task
        // and not to the socket.
        cred_test::commit_changed([](cred *c) { c->cap_effective &= ~(1ull << CAP_NET_ADMIN); });
        EXPECT_EQ(setopt(fd, SO_SNDBUFFORCE, 5000), -EPERM);
        EXPECT_EQ(setopt(fd, SO_RCVBUFFORCE, 5000), -EPERM);
        cred_test::restore_init_creds();
        // The lock value has two bits, one for each buffer, so 3 is the largest that fits and 4 is
        // refused. Setting 1 replaces the earlier 3 instead of adding to it.
        EXPECT_EQ(setopt(fd, SO_BUF_LOCK, 4), -EINVAL);
        EXPECT_EQ(setopt(fd, SO_BUF_LOCK, 1), 0);
        EXPECT_EQ(getint(fd, SO_BUF_LOCK), 1);
        close_now(fd);
    });
}

TEST_F(sock_opt, time_outs_convert_both_layouts_and_refuse_bad_microseconds)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        sock *sk = sock_of(fd);
        // One call per row: old picks the 8-byte record of two s32 or the 16-byte one of two s64,
        // and len is the length claimed for it, which may be too short on purpose. timeo is
        // compared only when ret is 0.
        struct tcase {
            const char *what;
            s64 sec, usec;
            bool old;
            int len;
            int ret;
            long timeo; // when accepted
        } cases[] = {
            {"a microsecond count of a whole second", 0, 1000000, true, 8, -EDOM, 0},
            {"negative microseconds", 0, -1, false, 16, -EDOM, 0},
            {"zero means for ever", 0, 0, true, 8, 0, MAX_SCHEDULE_TIMEOUT_SOCK},
            {"1.0005 s rounds up", 1, 500, true, 8, 0, 1001},
            {"new layout", 3, 250000, false, 16, 0, 3250},
            {"2147482 s is for ever", 2147482, 0, false, 16, 0, MAX_SCHEDULE_TIMEOUT_SOCK},
            {"2147481 s is not", 2147481, 0, false, 16, 0, 2147481000},
            {"old layout too short", 1, 0, true, 7, -EINVAL, 0},
            {"new layout too short", 1, 0, false, 8, -EINVAL, 0},
        };
        for (const tcase &c : cases) {
            // 77 is a marker that no row produces, so finding it after a refusal proves that the
            // old time-out was left alone.
            sk->sk_rcvtimeo = 77;
            int r;
            if (c.old) {
                sock_timeval_old tv = {s32(c.sec), s32(c.usec)};
                r = setopt(fd, SO_RCVTIMEO_OLD, tv, c.len);
            } else {
                __kernel_sock_timeval tv = {c.sec, c.usec};
                r = setopt(fd, SO_RCVTIMEO_NEW, tv, c.len);
            }
            EXPECT_EQ(r, c.ret) << c.what;
            EXPECT_EQ(sk->sk_rcvtimeo, c.ret ? 77 : c.timeo) << c.what;
        }
        // Read back: 3250 jiffies are 3 s 250000 us in either layout; for ever reads as zeros.
        sk->sk_sndtimeo = 3250;
        auto o = getopt<sock_timeval_old>(fd, SO_SNDTIMEO_OLD);
        EXPECT_EQ(o.ret, 0);
        EXPECT_EQ(o.len, 8);
        EXPECT_EQ(o.v.tv_sec, 3);
        EXPECT_EQ(o.v.tv_usec, 250000);
        auto n = getopt<__kernel_sock_timeval>(fd, SO_SNDTIMEO_NEW);
        EXPECT_EQ(n.len, 16);
        EXPECT_EQ(n.v.tv_sec, 3);
        EXPECT_EQ(n.v.tv_usec, 250000);
        // Reading zeros mirrors the way in, where a zero time means for ever, so a value read here
        // can be set again without changing its meaning.
        sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;
        n = getopt<__kernel_sock_timeval>(fd, SO_SNDTIMEO_NEW);
        EXPECT_EQ(n.v.tv_sec, 0);
        EXPECT_EQ(n.v.tv_usec, 0);

        // A negative time is non-blocking, not an error; the message appears at most ten times.
        test_log::clear();
        // Fourteen rounds exceed the limit of ten messages. The time-out is put back to 5 each
        // round, so the 0 shows that the call still takes effect once the message is held back.
        for (int i = 0; i < 14; i++) {
            sock_timeval_old tv = {-1, 0};
            sk->sk_rcvtimeo = 5;
            EXPECT_EQ(setopt(fd, SO_RCVTIMEO_OLD, tv), 0);
            EXPECT_EQ(sk->sk_rcvtimeo, 0);
        }
        std::string log = test_log::text();
        size_t lines = 0;
        // Stepping one character past each match is what ends the loop; searching again from the
        // same position would find the same message for ever.
        for (size_t at = 0; (at = log.find("tries to set negative timeout", at)) != std::string::npos; at++)
            lines++;
        EXPECT_GE(lines, 1u) << log;
        EXPECT_LE(lines, 10u) << log;
        std::string want = std::string("sock: sock_set_timeout: `") + current->comm + "' (pid 1) tries to set negative timeout";
        EXPECT_NE(log.find(want), std::string::npos) << log;
        close_now(fd);
    });
}

TEST_F(sock_opt, linger_needs_the_whole_record_and_caps_long_times)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_STREAM, 0);
        sock *sk = sock_of(fd);
        // An int covers only half of the 8-byte record. The call must fail before anything is
        // stored, which the flag check below confirms.
        EXPECT_EQ(setopt(fd, SO_LINGER, 1, 4), -EINVAL);
        EXPECT_FALSE(sock_flag(sk, SOCK_LINGER));
        struct linger l = {1, 5};
        EXPECT_EQ(setopt(fd, SO_LINGER, l), 0);
        EXPECT_EQ(sk->sk_lingertime, 5000);
        auto g = getopt<struct linger>(fd, SO_LINGER);
        EXPECT_EQ(g.len, 8);
        EXPECT_EQ(g.v.l_onoff, 1);
        EXPECT_EQ(g.v.l_linger, 5);
        // A linger time of -1 is not an error: it is stored as the longest time-out. An ordinary
        // value is turned from seconds into jiffies, so 5 became 5000 above.
        l = {1, -1};
        EXPECT_EQ(setopt(fd, SO_LINGER, l), 0);
        EXPECT_EQ(sk->sk_lingertime, MAX_SCHEDULE_TIMEOUT_SOCK);
        // With l_onoff at 0 the flag goes off whatever the time says, so the 9 is no reason to
        // keep lingering.
        l = {0, 9};
        EXPECT_EQ(setopt(fd, SO_LINGER, l), 0);
        EXPECT_FALSE(sock_flag(sk, SOCK_LINGER));
        EXPECT_EQ(getopt<struct linger>(fd, SO_LINGER).v.l_onoff, 0);
        close_now(fd);
    });
}

TEST_F(sock_opt, the_timestamping_configuration_reads_back_only_through_the_option_that_set_it)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        sock *sk = sock_of(fd);
        int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
        EXPECT_EQ(setopt(fd, SO_TIMESTAMPING_OLD, flags), 0);
        EXPECT_TRUE(sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE));
        EXPECT_TRUE(sock_flag(sk, SOCK_TIMESTAMPING_ANY));
        // The length is still the full 8 bytes and the call succeeds; a reader using the other
        // option sees zero flags, not an error.
        auto nw = getopt<so_timestamping>(fd, SO_TIMESTAMPING_NEW);
        EXPECT_EQ(nw.ret, 0);
        EXPECT_EQ(nw.len, 8);
        EXPECT_EQ(nw.v.flags, 0) << "set through the old option";
        EXPECT_EQ(getopt<so_timestamping>(fd, SO_TIMESTAMPING_OLD).v.flags, flags);
        // A new configuration replaces the old one as a whole. RX_SOFTWARE is missing from this
        // value, so its sock flag must be cleared again.
        so_timestamping full = {SOF_TIMESTAMPING_TX_SOFTWARE, 0};
        EXPECT_EQ(setopt(fd, SO_TIMESTAMPING_NEW, full), 0);
        EXPECT_EQ(getopt<so_timestamping>(fd, SO_TIMESTAMPING_NEW).v.flags, SOF_TIMESTAMPING_TX_SOFTWARE);
        EXPECT_FALSE(sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE));
        // Clearing the log first makes sure that the message looked for below comes from these
        // refused calls.
        test_log::clear();
        for (int bad : {0x80000, SOF_TIMESTAMPING_OPT_ID_TCP, SOF_TIMESTAMPING_OPT_STATS})
            EXPECT_EQ(setopt(fd, SO_TIMESTAMPING_OLD, bad), -EINVAL) << bad;
        // This socket is bound to no device, so there is no clock to bind to: the answer is
        // -EOPNOTSUPP with a message, unlike the -EINVAL for the flags above.
        EXPECT_EQ(setopt(fd, SO_TIMESTAMPING_OLD, SOF_TIMESTAMPING_BIND_PHC), -EOPNOTSUPP);
        EXPECT_NE(test_log::text().find("sock: sock_timestamping_bind_phc: sock not bind to device"), std::string::npos);
        EXPECT_EQ(sk->sk_tsflags, u32(SOF_TIMESTAMPING_TX_SOFTWARE)) << "refusals change nothing";
        // Receive stamps: the nanosecond and new-layout forms.
        EXPECT_EQ(setopt(fd, SO_TIMESTAMPNS_NEW, 1), 0);
        EXPECT_EQ(getint(fd, SO_TIMESTAMPNS_NEW), 1);
        EXPECT_EQ(getint(fd, SO_TIMESTAMPNS_OLD), 0);
        EXPECT_EQ(getint(fd, SO_TIMESTAMP_NEW), 1);
        EXPECT_EQ(setopt(fd, SO_TIMESTAMP_OLD, 1), 0);
        EXPECT_EQ(getint(fd, SO_TIMESTAMP_OLD), 1);
        EXPECT_EQ(getint(fd, SO_TIMESTAMPNS_NEW), 0);
        close_now(fd);
    });
}

TEST_F(sock_opt, peer_credentials_and_groups_as_the_reader_sees_them)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_STREAM, 0);
        sock *sk = sock_of(fd);
        // Without a peer SO_PEERCRED still succeeds, with pid 0 and both ids at -1, whereas the
        // groups and the pidfd have no such filler and answer -ENODATA.
        auto none = getopt<ucred>(fd, SO_PEERCRED);
        EXPECT_EQ(none.ret, 0);
        EXPECT_EQ(none.len, 12);
        EXPECT_EQ(none.v.pid, 0u);
        EXPECT_EQ(none.v.uid, u32(-1));
        EXPECT_EQ(none.v.gid, u32(-1));
        EXPECT_EQ(getopt<int>(fd, SO_PEERGROUPS).ret, -ENODATA);
        EXPECT_EQ(getopt<int>(fd, SO_PEERPIDFD).ret, -ENODATA);

        // No connection is made: the peer is planted in the sock. Only the effective ids are
        // changed, so 1000 and 100 read back show that those are the ones reported.
        cred *c = prepare_creds();
        c->euid = kuid_t(1000);
        c->egid = kgid_t(100);
        group_info *gi = groups_alloc(3);
        gi->gid[0] = kgid_t(5);
        gi->gid[1] = kgid_t(6);
        gi->gid[2] = kgid_t(7);
        set_groups(c, gi);
        // This drops the test's own reference to the groups, as set_groups took one for the
        // credentials. The references to the credentials and the pid go to the sock, and the test
        // does not put them itself.
        put_group_info(gi);
        sk->sk_peer_cred = c;
        sk->sk_peer_pid = get_task_pid(current, PIDKIND_TGID);

        auto cr = getopt<ucred>(fd, SO_PEERCRED);
        EXPECT_EQ(cr.v.pid, 1u);
        EXPECT_EQ(cr.v.uid, 1000u);
        EXPECT_EQ(cr.v.gid, 100u);
        // Three groups of 4 bytes need 12. A buffer of 4 gets no partial list, but the length is
        // written even on failure, so a caller can retry with the right size.
        auto small = getopt<u32>(fd, SO_PEERGROUPS, 4);
        EXPECT_EQ(small.ret, -ERANGE);
        EXPECT_EQ(small.len, 12) << "the length needed";
        struct three {
            u32 g[3];
        };
        auto all = getopt<three>(fd, SO_PEERGROUPS);
        EXPECT_EQ(all.ret, 0);
        EXPECT_EQ(all.len, 12);
        EXPECT_EQ(all.v.g[0], 5u);
        EXPECT_EQ(all.v.g[2], 7u);
        // A pidfd for the peer: installed only once its number was copied out.
        auto pfd = getopt<int>(fd, SO_PEERPIDFD, 8);
        EXPECT_EQ(pfd.ret, 0);
        EXPECT_EQ(pfd.len, 4);
        // fget takes a reference of its own, so both steps are needed afterwards: fput for that
        // reference and close_now for the descriptor that the option installed.
        struct file *pf = fget(unsigned(pfd.v));
        ASSERT_NE(pf, nullptr);
        EXPECT_EQ(pidfd_pid(pf), sk->sk_peer_pid);
        fput(pf);
        close_now(pfd.v);
        // The length is readable and only the value's address is bad, so the failure comes from
        // copying the descriptor number out.
        void *ul = uput(int(4));
        EXPECT_EQ(__sys_getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, test_user::unmapped(), static_cast<int *>(ul)),
                  -EFAULT);
        close_now(fd);
    });
}

TEST_F(sock_opt, flag_options_read_back_and_family_limited_ones_refuse_other_families)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        int other = __sys_socket(OTHER_FAMILY, SOCK_DGRAM, 0);
        // Setting 7 and reading 1 shows that these options keep a truth value, not the number
        // given.
        for (int opt : {SO_DEBUG, SO_REUSEADDR, SO_DONTROUTE, SO_BROADCAST, SO_KEEPALIVE, SO_OOBINLINE, SO_NO_CHECK,
                        SO_RXQ_OVFL, SO_WIFI_STATUS, SO_NOFCS, SO_SELECT_ERR_QUEUE, SO_RCVMARK, SO_RCVPRIORITY,
                        SO_PASSCRED, SO_PASSPIDFD, SO_PASSRIGHTS}) {
            EXPECT_EQ(setopt(fd, opt, 7), 0) << opt;
            EXPECT_EQ(getint(fd, opt), 1) << opt;
            EXPECT_EQ(setopt(fd, opt, 0), 0) << opt;
            EXPECT_EQ(getint(fd, opt), 0) << opt;
        }
        for (int opt : {SO_PASSCRED, SO_PASSPIDFD, SO_PASSRIGHTS}) {
            EXPECT_EQ(setopt(other, opt, 1), -EOPNOTSUPP) << opt;
            EXPECT_EQ(getopt<int>(other, opt).ret, -EOPNOTSUPP) << opt;
        }
        // Despite the array's name one row succeeds: SO_PRIORITY 7 is allowed while the task still
        // has its capabilities, and is tried again below without them. A reservation of -1 gets
        // -EINVAL although this socket supports none at all, so the value is judged before the
        // support.
        struct ocase {
            int opt, val, ret;
        } refusals[] = {
            {SO_REUSEPORT, 1, -EOPNOTSUPP}, {SO_ZEROCOPY, 1, -EOPNOTSUPP}, {SO_TXREHASH, 1, -EOPNOTSUPP},
            {SO_SNDLOWAT, 1, -ENOPROTOOPT}, {SO_TYPE, 1, -ENOPROTOOPT},    {SO_PEERCRED, 1, -ENOPROTOOPT},
            {SO_PASSSEC, 1, -EOPNOTSUPP},   {SO_BUSY_POLL, -1, -EINVAL},   {SO_BUSY_POLL_BUDGET, 65536, -EINVAL},
            {54, 1, -ENOPROTOOPT},          {SO_RESERVE_MEM, -1, -EINVAL}, {SO_RESERVE_MEM, 4096, -EOPNOTSUPP},
            {SO_PRIORITY, 7, 0},            {SO_ATTACH_BPF, 3, -EOPNOTSUPP},
        };
        for (const ocase &c : refusals)
            EXPECT_EQ(setopt(fd, c.opt, c.val), c.ret) << c.opt << " = " << c.val;
        // With no capabilities left 6 is the highest priority allowed. Note that SO_DEBUG is
        // refused with -EACCES, not with -EPERM like the others.
        cred_test::commit_changed([](cred *c) { c->cap_effective = 0; });
        EXPECT_EQ(setopt(fd, SO_PRIORITY, 7), -EPERM);
        EXPECT_EQ(setopt(fd, SO_PRIORITY, 6), 0);
        EXPECT_EQ(setopt(fd, SO_DEBUG, 1), -EACCES);
        EXPECT_EQ(setopt(fd, SO_MARK, 1), -EPERM);
        cred_test::restore_init_creds();
        // These reads must stay between the steps around them: the priority of 6 was set just
        // above, and SO_RCVLOWAT and SO_PEEK_OFF are still at their defaults, which the next lines
        // change.
        struct gcase {
            int opt, want;
        } reads[] = {{SO_TYPE, SOCK_DGRAM}, {SO_DOMAIN, AF_UNIX}, {SO_SNDLOWAT, 1}, {SO_BPF_EXTENSIONS, 64},
                     {SO_ACCEPTCONN, 0},    {SO_PRIORITY, 6},    {SO_RCVLOWAT, 1},  {SO_PEEK_OFF, -1}};
        for (const gcase &c : reads)
            EXPECT_EQ(getint(fd, c.opt), c.want) << c.opt;
        EXPECT_EQ(getopt<int>(other, SO_TXREHASH).ret, -EOPNOTSUPP);
        // A negative low-water mark becomes the largest int, and 0 becomes 1, so the stored mark
        // is at least 1.
        EXPECT_EQ(setopt(fd, SO_RCVLOWAT, -3), 0);
        EXPECT_EQ(getint(fd, SO_RCVLOWAT), 0x7fffffff);
        EXPECT_EQ(setopt(fd, SO_RCVLOWAT, 0), 0);
        EXPECT_EQ(getint(fd, SO_RCVLOWAT), 1);
        EXPECT_EQ(setopt(fd, SO_PEEK_OFF, 100), 0);
        EXPECT_EQ(getint(fd, SO_PEEK_OFF), 100);
        // Pacing: a limited rate marks pacing as needed and lowers the current rate.
        sock *sk = sock_of(fd);
        EXPECT_EQ(setopt(fd, SO_MAX_PACING_RATE, 1000), 0);
        EXPECT_EQ(sk->sk_pacing_status, SK_PACING_NEEDED);
        EXPECT_EQ(sk->sk_pacing_rate, 1000ul);
        EXPECT_EQ(getint(fd, SO_MAX_PACING_RATE), 1000);
        // The cookie is drawn once and never 0; the namespace's needs exactly 8 bytes.
        auto ck = getopt<u64>(fd, SO_COOKIE);
        EXPECT_EQ(ck.ret, 0);
        EXPECT_NE(ck.v, 0u);
        EXPECT_EQ(getopt<u64>(fd, SO_COOKIE).v, ck.v);
        EXPECT_NE(getopt<u64>(other, SO_COOKIE).v, ck.v);
        EXPECT_EQ(getopt<u32>(fd, SO_COOKIE).ret, -EINVAL);
        EXPECT_EQ(getopt<u64>(fd, SO_NETNS_COOKIE).v, init_net.cookie);
        EXPECT_EQ(getopt<u32>(fd, SO_NETNS_COOKIE).ret, -EINVAL);
        // Unlike the cookies, this option accepts a buffer shorter than its data and fills the 4
        // bytes it was given.
        auto mi = getopt<u32>(fd, SO_MEMINFO);
        EXPECT_EQ(mi.ret, 0);
        EXPECT_EQ(mi.len, 4);
        struct txt {
            u32 clockid, flags;
        };
        EXPECT_EQ(setopt(fd, SO_TXTIME, txt{CLOCK_MONOTONIC, 3}), 0);
        EXPECT_EQ(getopt<txt>(fd, SO_TXTIME).v.flags, 3u);
        // Three separate refusals: a flag outside the two bits of 3, a clock that is not accepted,
        // and an int that is shorter than the 8-byte record.
        EXPECT_EQ(setopt(fd, SO_TXTIME, txt{CLOCK_MONOTONIC, 4}), -EINVAL);
        EXPECT_EQ(setopt(fd, SO_TXTIME, txt{5, 0}), -EINVAL);
        EXPECT_EQ(setopt(fd, SO_TXTIME, 1), -EINVAL);
        close_now(other);
        close_now(fd);
    });
}

TEST_F(sock_opt, values_of_the_wrong_length_or_unmapped_are_refused)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        EXPECT_EQ(setopt(fd, SO_SNDBUF, 1000, 3), -EINVAL);
        EXPECT_EQ(__sys_setsockopt(fd, SOL_SOCKET, SO_SNDBUF, test_user::unmapped(), 4), -EFAULT);
        // Still the default, so neither the short value nor the unmapped one reached the buffer
        // size.
        EXPECT_EQ(getint(fd, SO_SNDBUF), READ_ONCE(sysctl_wmem_default));
        // First the value's address is bad, then the address of its length; either one alone must
        // give -EFAULT.
        EXPECT_EQ(__sys_getsockopt(fd, SOL_SOCKET, SO_SNDBUF, test_user::unmapped(), static_cast<int *>(uput(4))),
                  -EFAULT);
        EXPECT_EQ(__sys_getsockopt(fd, SOL_SOCKET, SO_SNDBUF, uput(0), static_cast<int *>(test_user::unmapped())),
                  -EFAULT);
        EXPECT_EQ(getopt<int>(fd, SO_SNDBUF, -1).ret, -EINVAL);
        // A short buffer takes what fits and learns that length.
        auto two = getopt<u16>(fd, SO_SNDBUF, 2);
        EXPECT_EQ(two.ret, 0);
        EXPECT_EQ(two.len, 2);
        EXPECT_EQ(getopt<int>(fd, 54).ret, -ENOPROTOOPT);
        EXPECT_EQ(getopt<int>(fd, SO_PEERSEC).ret, -ENOPROTOOPT);
        EXPECT_EQ(getopt<int>(fd, SO_PEERNAME, 16).ret, -ENOTCONN);
        close_now(fd);
    });
}

// ---- Control messages of one send ---------------------------------------------------------------

std::vector<u8> cmsgs(std::initializer_list<std::vector<u8>> entries)
{
    std::vector<u8> out;
    for (auto &e : entries) {
        out.insert(out.end(), e.begin(), e.end());
        // Padding after each entry puts the next header on the boundary where the walk over the
        // messages looks for it.
        out.resize(CMSG_ALIGN(out.size()));
    }
    return out;
}

template <typename T> std::vector<u8> entry(int level, int type, const T &v, u32 len = u32(CMSG_LEN(sizeof(T))))
{
    // The vector is sized by the payload while the header carries len, so a caller can make the
    // header claim 11 or 17 without changing the bytes that are really there.
    std::vector<u8> e(CMSG_LEN(sizeof(T)));
    cmsghdr h = {len, level, type};
    memcpy(e.data(), &h, sizeof(h));
    memcpy(e.data() + sizeof(h), &v, sizeof(T));
    return e;
}

int cmsg_send(sock *sk, std::vector<u8> buf, sockcm_cookie *c)
{
    // buf was taken by value, so the control pointer stays valid for the whole call and the
    // caller's table is not touched.
    msghdr m = {};
    m.msg_control = buf.data();
    m.msg_controllen = buf.size();
    return sock_cmsg_send(sk, &m, c);
}

TEST_F(sock_opt, the_socket_level_messages_of_a_send_set_its_cookie_and_refuse_bad_entries)
{
    with_families([] {
        int fd = __sys_socket(AF_UNIX, SOCK_DGRAM, 0);
        sock *sk = sock_of(fd);
        sockcm_cookie c = {};
        // The entry of level 0 and the SCM_RIGHTS entry are passed over without an error, and the
        // timestamping entry after them is still applied, so skipping does not end the walk.
        EXPECT_EQ(cmsg_send(sk,
                            cmsgs({entry(SOL_SOCKET, SO_MARK, u32(9)), entry(SOL_SOCKET, SO_PRIORITY, u32(3)),
                                   entry(0, 99, u32(1)), entry(SOL_SOCKET, SCM_RIGHTS, u32(0)),
                                   entry(SOL_SOCKET, SO_TIMESTAMPING_OLD, u32(SOF_TIMESTAMPING_TX_SCHED))}),
                            &c),
                  0);
        EXPECT_EQ(c.mark, 9u);
        EXPECT_EQ(c.priority, 3u);
        EXPECT_EQ(c.tsflags, u32(SOF_TIMESTAMPING_TX_SCHED));
        // Each buffer holds a single entry, which leaves one possible cause for its -EINVAL. The
        // last rows but one depend on the sock: neither SO_TXTIME nor OPT_ID has been set on it
        // yet.
        struct bad {
            const char *what;
            std::vector<u8> buf;
            int ret;
        } cases[] = {
            {"a length below the header", cmsgs({entry(SOL_SOCKET, SO_MARK, u32(1), 11)}), -EINVAL},
            {"a length past the buffer", cmsgs({entry(SOL_SOCKET, SO_MARK, u32(1), 17)}), -EINVAL},
            {"a priority of 8 bytes", cmsgs({entry(SOL_SOCKET, SO_PRIORITY, u64(1))}), -EINVAL},
            {"receive timestamping flags", cmsgs({entry(SOL_SOCKET, SO_TIMESTAMPING_NEW, u32(SOF_TIMESTAMPING_RX_SOFTWARE))}),
             -EINVAL},
            {"a transmit time without SO_TXTIME", cmsgs({entry(SOL_SOCKET, SCM_TXTIME, u64(5))}), -EINVAL},
            {"a stamp id without OPT_ID", cmsgs({entry(SOL_SOCKET, SCM_TS_OPT_ID, u32(5))}), -EINVAL},
            {"an unknown type", cmsgs({entry(SOL_SOCKET, 200, u32(5))}), -EINVAL},
        };
        for (auto &b : cases) {
            sockcm_cookie z = {};
            EXPECT_EQ(cmsg_send(sk, b.buf, &z), b.ret) << b.what;
        }
        // The same stamp id that was refused in the table now passes, since the sock has OPT_ID. A
        // fresh cookie shows that the message sets the id and its marker flag and no other
        // timestamping flag.
        sk->sk_tsflags = SOF_TIMESTAMPING_OPT_ID;
        sockcm_cookie z = {};
        EXPECT_EQ(cmsg_send(sk, cmsgs({entry(SOL_SOCKET, SCM_TS_OPT_ID, u32(5))}), &z), 0);
        EXPECT_EQ(z.ts_opt_id, 5u);
        EXPECT_EQ(z.tsflags, SOCKCM_FLAG_TS_OPT_ID);
        close_now(fd);
    });
}

} // namespace
