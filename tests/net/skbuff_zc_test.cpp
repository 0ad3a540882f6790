// Zero-copy completion records on socks of the test family (real user pages, the real slab and
// page allocator, the per-user locked-memory count), transmit timestamps and the error queue,
// and the error queue read back through recvmsg(MSG_ERRQUEUE) on local sockets.
#include "net/net_env.h"
#include "net/sock_family.h"
#include "uaccess/user_space.h"

#include <uapi/vorel/errqueue.h>
#include <uapi/vorel/un.h>
#include <vorel/af_unix.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/net_namespace.h>
#include <vorel/page-flags.h>
#include <vorel/fs.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/sched_signal.h>
#include <vorel/scm.h>
#include <vorel/skbuff_zc.h>
#include <vorel/sock_ts.h>
#include <vorel/splice.h>
#include <vorel/uio.h>

#include <map>

namespace {

using namespace vorel;
using namespace sock_test;

struct zc_family : family_env {};

// A send of n user bytes: a message whose iterator runs over user pages of a real address
// space (page-allocator pages behind the task's page tables), as a writer's would.
struct user_send {
    msghdr msg = {};
    // Maps and fills the range, then points the message iterator at it. The iterator keeps user
    // addresses and not the bytes, so the address space must outlive the send. The check is an
    // EXPECT because an ASSERT returns from its function, which gtest does not allow in a
    // constructor.
    user_send(test_uspace::user_space &us, u32 ua, size_t n, unsigned seed = 1)
    {
        auto b = skb_test::pattern(n, seed);
        us.map_range(ua, u32(n));
        us.fill(ua, b.data(), u32(n));
        EXPECT_EQ(import_ubuf(ITER_SOURCE, test_uspace::user_space::ptr(ua), n, &msg.msg_iter), 0);
    }
};
// Tests add an offset to this base to choose where in a page the data starts, and add multiples of
// 0x10000 to keep several buffers in one address space apart.
constexpr u32 UA = 0x20000000;

// The reference counts of every page a packet's fragments point at.
std::map<page *, int> frag_page_refs(const skbuff *skb)
{
    // Two passes are used because several fragments may lie on one page: the first collects each
    // page once, the second reads its count.
    std::map<page *, int> m;
    for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
        m[skb_frag_page(&skb_shinfo(skb)->frags[i])] = 0;
    for (auto &e : m)
        e.second = page_ref_count(e.first);
    return m;
}
// The number of fragments on each page.
std::map<page *, int> frag_page_uses(const skbuff *skb)
{
    // Together with frag_page_refs this gives the expected count after a free. A page with count 3
    // that carries two fragments must end at 3 - 2 = 1. Both maps have to be taken while the
    // packet still has its fragments.
    std::map<page *, int> m;
    for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
        m[skb_frag_page(&skb_shinfo(skb)->frags[i])]++;
    return m;
}

// The reference points into the packet's own record, so it must not be used once the packet has
// been freed.
const sock_extended_err &ee_of(skbuff *skb) { return SKB_EXT_ERR(skb)->ee; }

// Lists the notifications as pairs of first and last send number, in queue order, and skips
// records of other origins. The queue is a ring closed by its head, so the walk ends on reaching
// the head, and an empty queue ends it at once with the null from skb_peek. No lock is taken, so
// nothing else may change the queue meanwhile.
std::vector<std::pair<u32, u32>> zc_ranges(sock *sk)
{
    std::vector<std::pair<u32, u32>> v;
    for (skbuff *s = skb_peek(&sk->sk_error_queue); s && s != reinterpret_cast<skbuff *>(&sk->sk_error_queue);
         s = s->next)
        if (ee_of(s).ee_origin == SO_EE_ORIGIN_ZEROCOPY)
            v.push_back({ee_of(s).ee_info, ee_of(s).ee_data});
    return v;
}

// Runs body with a test-family sock of the type; the error queue is emptied before it closes.
template <typename F> void with_sock(int type, F body)
{
    // A failed ASSERT inside body returns from body alone, so the purge and the close still run
    // and the socket does not leak into the next test.
    with_families([&] {
        int fd = __sys_socket(OTHER_FAMILY, type, 0);
        ASSERT_GE(fd, 0);
        sock *sk = sock_of(fd);
        body(sk, fd);
        skb_queue_purge(&sk->sk_error_queue);
        close_now(fd);
    });
}

TEST_F(zc_family, two_back_to_back_stream_sends_extend_one_record_and_give_one_notification)
{
    with_sock(SOCK_STREAM, [](sock *sk, int) {
        // sk_zckey is the number the next zero-copy send will get. Notifications report ranges of
        // these numbers, so the tests compare against the value at the start and not against fixed
        // ones.
        u32 n = sk->sk_zckey;
        int omem = atomic_read(&sk->sk_omem_alloc);
        lock_sock(sk);
        skbuff *skb = alloc_skb(0, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        test_uspace::user_space us;
        user_send a(us, UA + 100, 3000, 1), b(us, UA + 0x10000, 2000, 2);
        zc_completion *r = msg_zerocopy_realloc(sk, 3000, nullptr, false);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc) > omem, true) << "the notification is option memory";
        EXPECT_EQ(skb_zerocopy_iter_stream(sk, skb, &a.msg, 3000, r, nullptr), 3000);
        EXPECT_EQ(skb_zcopy(skb), r);
        EXPECT_EQ(skb_shinfo(skb)->zc_flags & 0x0B, 0x0B);
        // The record came with one reference for the sender, and attaching it gave the packet its
        // own. Dropping the sender's reference therefore does not complete the record while the
        // packet holds the pages.
        net_zcopy_put(r);
        // Passing the packet's record asks to extend it. That works here because the new number
        // follows directly on the last one covered, and the record grows to two sends and 3000 +
        // 2000 bytes. On a stream socket the extension takes a reference, which is why r2 needs a
        // put of its own.
        zc_completion *r2 = msg_zerocopy_realloc(sk, 2000, skb_zcopy(skb), false);
        EXPECT_EQ(r2, r);
        EXPECT_EQ(uarg_to_msgzc(r)->count, 2);
        EXPECT_EQ(uarg_to_msgzc(r)->bytes, 5000u);
        EXPECT_EQ(skb_zerocopy_iter_stream(sk, skb, &b.msg, 2000, r2, nullptr), 2000);
        net_zcopy_put(r2);
        release_sock(sk);
        EXPECT_EQ(sk->sk_zckey, n + 2);
        EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue)) << "the packet still holds the pages";
        EXPECT_EQ(skb->len, 5000u);
        auto want = skb_test::pattern(3000, 1);
        auto tail = skb_test::pattern(2000, 2);
        want.insert(want.end(), tail.begin(), tail.end());
        EXPECT_EQ(skb_test::packet_bytes(skb), want);
        // Both maps are taken just before the free. The pages outlive the packet because the user
        // address space still has them mapped, so their counts can be read afterwards.
        auto refs = frag_page_refs(skb);
        auto uses = frag_page_uses(skb);
        kfree_skb(skb);
        for (auto &e : refs)
            EXPECT_EQ(page_ref_count(e.first), e.second - uses[e.first]) << "each page reference dropped once";
        ASSERT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
        skbuff *note = skb_peek(&sk->sk_error_queue);
        EXPECT_EQ(ee_of(note).ee_errno, 0u);
        EXPECT_EQ(ee_of(note).ee_origin, SO_EE_ORIGIN_ZEROCOPY);
        // One notification covers both sends: the first number is in ee_info and the last in
        // ee_data, here n and n + 1.
        EXPECT_EQ(ee_of(note).ee_info, n);
        EXPECT_EQ(ee_of(note).ee_data, n + 1);
        EXPECT_EQ(ee_of(note).ee_code, 0);
        skb_queue_purge(&sk->sk_error_queue);
        // The notification's charge is released when the notification itself is freed, so option
        // memory is back at its starting value after the purge and not before.
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), omem);
    });
}

// A record covering count sends, completed at once.
void complete_sends(sock *sk, int count, bool success = true)
{
    // The first call makes the record with one reference, and each extension adds a send and, on a
    // stream socket, a reference. A record of count sends therefore needs count completions, and
    // the last one queues the notification. On a datagram socket extensions take no reference, so
    // this helper suits stream sockets.
    lock_sock(sk);
    zc_completion *r = msg_zerocopy_realloc(sk, 10, nullptr, false);
    ASSERT_NE(r, nullptr);
    for (int i = 1; i < count; i++)
        ASSERT_EQ(msg_zerocopy_realloc(sk, 10, r, false), r);
    release_sock(sk);
    for (int i = 0; i < count; i++)
        r->ops->complete(nullptr, r, success);
}

TEST_F(zc_family, contiguous_completions_merge_and_a_gap_starts_a_new_notification)
{
    with_sock(SOCK_STREAM, [](sock *sk, int) {
        u32 n = sk->sk_zckey;
        complete_sends(sk, 3); // n .. n+2
        complete_sends(sk, 2); // n+3 .. n+4
        using R = std::vector<std::pair<u32, u32>>;
        // The second record starts at n + 3, right after the n + 2 that ends the queued
        // notification, so that one is widened and no new one is added. The extra parentheses keep
        // the commas of the braced list from splitting the macro arguments.
        EXPECT_EQ(zc_ranges(sk), (R{{n, n + 4}}));
        lock_sock(sk);
        zc_completion *held = msg_zerocopy_realloc(sk, 10, nullptr, false); // n+5, still in flight
        release_sock(sk);
        complete_sends(sk, 1); // n+6
        // n + 5 is still in flight, so n + 6 does not follow on n + 4 and gets an entry of its
        // own.
        EXPECT_EQ(zc_ranges(sk), (R{{n, n + 4}, {n + 6, n + 6}}));
        net_zcopy_put(held);
        // A finished range is compared with the last notification alone. n + 5 would fit after n +
        // 4, but the tail is now n + 6, so it becomes a third entry. The queue is therefore in
        // order of completion, and a reader cannot expect rising numbers.
        EXPECT_EQ(zc_ranges(sk), (R{{n, n + 4}, {n + 6, n + 6}, {n + 5, n + 5}}));
    });
}

TEST_F(zc_family, copied_data_gives_code_1_and_the_pages_become_the_kernels)
{
    with_sock(SOCK_STREAM, [](sock *sk, int) {
        lock_sock(sk);
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        test_uspace::user_space us;
        // Starting 7 bytes into a page makes the 10000 bytes end at offset 10007, so they touch
        // three pages, with the first and the last only partly used.
        user_send a(us, UA + 7, 10000, 3);
        zc_completion *r = msg_zerocopy_realloc(sk, 10000, nullptr, false);
        ASSERT_EQ(skb_zerocopy_iter_stream(sk, skb, &a.msg, 10000, r, nullptr), 10000);
        net_zcopy_put(r);
        release_sock(sk);
        auto refs = frag_page_refs(skb);
        auto uses = frag_page_uses(skb);
        // A clone shares the record (the socket form is not orphaned) ...
        skbuff *c = skb_clone(skb, GFP_KERNEL);
        ASSERT_NE(c, nullptr);
        // The clone shares the head and with it the record, so freeing the clone must not complete
        // anything: the queue has to be empty until the pages are let go.
        EXPECT_EQ(skb_zcopy(c), r);
        kfree_skb(c);
        EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
        // ... while copying the user pages completes it as copied.
        EXPECT_EQ(skb_copy_ubufs(skb, GFP_KERNEL), 0);
        EXPECT_EQ(skb_zcopy(skb), nullptr);
        EXPECT_EQ(skb_test::packet_bytes(skb), skb_test::pattern(10000, 3));
        // The counts are checked before the packet is freed, because the copy itself must already
        // have released the user's pages. The packet now carries the kernel's own pages with the
        // same bytes.
        for (auto &e : refs)
            EXPECT_EQ(page_ref_count(e.first), e.second - uses[e.first]);
        ASSERT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
        EXPECT_EQ(ee_of(skb_peek(&sk->sk_error_queue)).ee_code, SO_EE_CODE_ZEROCOPY_COPIED);
        kfree_skb(skb);
        EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 1u) << "the record completed once";
    });
}

TEST_F(zc_family, expanding_a_clone_and_copying_the_head_keep_one_completion_for_the_last_holder)
{
    with_sock(SOCK_STREAM, [](sock *sk, int) {
        test_uspace::user_space us;
        user_send a(us, UA, 6000, 8);
        lock_sock(sk);
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        zc_completion *r = msg_zerocopy_realloc(sk, 6000, nullptr, false);
        ASSERT_EQ(skb_zerocopy_iter_stream(sk, skb, &a.msg, 6000, r, nullptr), 6000);
        net_zcopy_put(r);
        release_sock(sk);
        auto refs = frag_page_refs(skb);
        auto uses = frag_page_uses(skb);
        skbuff *c = skb_clone(skb, GFP_KERNEL);
        // Since c shares the head, skb moves to a new one, and both heads then refer to the user
        // pages and to the record. The partial copy p below adds a third holder.
        ASSERT_EQ(pskb_expand_head(skb, 32, 0, GFP_KERNEL), 0);
        skbuff *p = pskb_copy(c, GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(skb_zcopy(p), r);
        kfree_skb(c);
        kfree_skb(skb);
        // Two of the three holders are gone. A notification at this point would tell the sender
        // that its buffer may be reused while p still reads from it.
        EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue)) << "the copy still holds the pages";
        EXPECT_EQ(skb_test::packet_bytes(p), skb_test::pattern(6000, 8));
        // Pulling every byte into the head lets the pages go, as copied.
        ASSERT_NE(__pskb_pull_tail(p, int(p->data_len)), nullptr);
        ASSERT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
        EXPECT_EQ(ee_of(skb_peek(&sk->sk_error_queue)).ee_code, SO_EE_CODE_ZEROCOPY_COPIED);
        kfree_skb(p);
        EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
        // The counts were noted when one head used the pages. The later holders added references
        // and dropped them again, so each page ends with exactly the original uses removed.
        for (auto &e : refs)
            EXPECT_EQ(page_ref_count(e.first), e.second - uses[e.first]);
    });
}

TEST_F(zc_family, a_600_kib_datagram_extension_is_refused_and_a_stream_starts_a_new_record)
{
    with_sock(SOCK_DGRAM, [](sock *sk, int) {
        lock_sock(sk);
        zc_completion *r = msg_zerocopy_realloc(sk, 1000, nullptr, false);
        ASSERT_NE(r, nullptr);
        // The extension would bring the record to 1000 + 614400 = 615400 bytes, more than one
        // record may cover. A datagram cannot be split over two records, so the call fails and
        // leaves the old record as it was.
        EXPECT_EQ(msg_zerocopy_realloc(sk, 600 * 1024, r, false), nullptr);
        EXPECT_EQ(uarg_to_msgzc(r)->count, 1);
        // A datagram extension takes no reference of its own.
        EXPECT_EQ(msg_zerocopy_realloc(sk, 1000, r, false), r);
        EXPECT_EQ(refcount_read(&r->refcnt), 1u);
        release_sock(sk);
        // The record covers two sends but has a single reference, so this one put completes both
        // and queues one range.
        net_zcopy_put(r);
        EXPECT_EQ(zc_ranges(sk).size(), 1u);
    });
    with_sock(SOCK_STREAM, [](sock *sk, int) {
        lock_sock(sk);
        zc_completion *r = msg_zerocopy_realloc(sk, 1000, nullptr, false);
        // A stream may continue under a new record, so the same request succeeds here with a
        // different pointer. The caller then owns references to both records.
        zc_completion *r2 = msg_zerocopy_realloc(sk, 600 * 1024, r, false);
        ASSERT_NE(r2, nullptr);
        EXPECT_NE(r2, r);
        release_sock(sk);
        net_zcopy_put(r);
        net_zcopy_put(r2);
        // r is completed first and r2 holds the number right after it, so the second completion
        // widens the first notification.
        EXPECT_EQ(zc_ranges(sk).size(), 1u) << "the two records' ranges meet";
    });
}

TEST_F(zc_family, an_aborted_send_gives_back_its_number_and_a_record_of_none_is_not_reported)
{
    with_sock(SOCK_STREAM, [](sock *sk, int) {
        u32 n = sk->sk_zckey;
        lock_sock(sk);
        zc_completion *r = msg_zerocopy_realloc(sk, 100, nullptr, false);
        release_sock(sk);
        // The abort takes the send back out of the record and lowers sk_zckey again, so the next
        // send reuses number n and user space sees no gap. The record then covers no sends, and
        // its release queues nothing.
        msg_zerocopy_put_abort(r, true);
        EXPECT_EQ(sk->sk_zckey, n);
        EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
    });
}

TEST_F(zc_family, pages_that_fault_or_pass_the_locked_memory_limit_leave_nothing_pinned)
{
    with_sock(SOCK_STREAM, [](sock *sk, int) {
        // A fault: the packet is trimmed back and the iterator rewound.
        lock_sock(sk);
        skbuff *skb = alloc_skb(0, GFP_KERNEL);
        test_uspace::user_space us;
        user_send a(us, UA, 4096, 4);
        // A second message over an unmapped address causes the fault, while the good buffer in a
        // is kept for the next step.
        msghdr m = {};
        ASSERT_EQ(import_ubuf(ITER_SOURCE, test_user::unmapped(), 4096, &m.msg_iter), 0);
        zc_completion *r = msg_zerocopy_realloc(sk, 4096, nullptr, false);
        EXPECT_EQ(skb_zerocopy_iter_stream(sk, skb, &m, 4096, r, nullptr), -EFAULT);
        EXPECT_EQ(skb->len, 0u);
        EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
        // The iterator has to stand at its start again, with all 4096 bytes left, so that the
        // caller can retry or fall back to copying. The record is not attached either and can be
        // used again, as the next send does.
        EXPECT_EQ(iov_iter_count(&m.msg_iter), 4096u);
        EXPECT_EQ(skb_zcopy(skb), nullptr);
        // A packet tied to another record refuses this one.
        EXPECT_EQ(skb_zerocopy_iter_stream(sk, skb, &a.msg, 4096, r, nullptr), 4096);
        zc_completion *other = msg_zerocopy_realloc(sk, 10, nullptr, false);
        ASSERT_NE(other, r);
        // The iterator of a is already used up by the send above. Getting -EEXIST all the same
        // shows that the record is checked before any data is looked at.
        EXPECT_EQ(skb_zerocopy_iter_stream(sk, skb, &a.msg, 1, other, nullptr), -EEXIST);
        // The newer record is aborted first, so the numbers are handed back in reverse order. The
        // packet still holds r after its abort, but r now covers no sends, so freeing the packet
        // queues no notification.
        msg_zerocopy_put_abort(other, true);
        msg_zerocopy_put_abort(r, true);
        release_sock(sk);
        kfree_skb(skb);
        EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
    });
    // The locked-memory limit: a user without the lock capability is charged, in pages.
    with_sock(SOCK_STREAM, [](sock *sk, int) {
        cred_test::commit_changed([](cred *c) { c->cap_effective &= ~(u64(1) << CAP_IPC_LOCK); });
        rlimit saved = current->signal->rlim[RLIMIT_MEMLOCK];
        // The limit is 16 pages. The checks below use up 4, then 3 more, and show that each
        // request going past 16 is refused and leaves the count unchanged.
        current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 16 * 4096;
        uid_cache *user = current_cred()->user;
        long before = atomic_long_read(&user->locked_vm);
        pinned_page_charge ch = {};
        EXPECT_EQ(mm_account_pinned_pages(&ch, 8192), 0);
        EXPECT_EQ(atomic_long_read(&user->locked_vm), before + 4) << "2 pages + 2 for the ends";
        // 64 KiB is 16 pages plus 2 for the ends, so 18 pages, which is over the limit even
        // without the 4 already charged.
        EXPECT_EQ(mm_account_pinned_pages(&ch, 64 * 1024), -ENOBUFS);
        EXPECT_EQ(atomic_long_read(&user->locked_vm), before + 4);
        lock_sock(sk);
        EXPECT_EQ(msg_zerocopy_realloc(sk, 64 * 1024, nullptr, false), nullptr);
        zc_completion *r = msg_zerocopy_realloc(sk, 4096, nullptr, false);
        ASSERT_NE(r, nullptr);
        // One page plus 2 for the ends adds 3 to the 4 held by ch.
        EXPECT_EQ(atomic_long_read(&user->locked_vm), before + 7);
        // 40000 bytes need at least 9 + 2 = 11 more pages, and with the 7 already charged that
        // makes 18. The refused extension leaves r valid with its own charge, which the put below
        // returns.
        EXPECT_EQ(msg_zerocopy_realloc(sk, 40000, r, false), nullptr) << "the extension is charged too";
        release_sock(sk);
        net_zcopy_put(r);
        EXPECT_EQ(atomic_long_read(&user->locked_vm), before + 4);
        mm_unaccount_pinned_pages(&ch);
        EXPECT_EQ(atomic_long_read(&user->locked_vm), before);
        // The limit and the credentials belong to the current task, which goes on to run the tests
        // that follow, so both are put back.
        current->signal->rlim[RLIMIT_MEMLOCK] = saved;
        cred_test::restore_init_creds();
    });
}

TEST_F(zc_family, every_failed_allocation_of_a_zero_copy_send_leaves_the_page_counts_as_they_were)
{
    with_sock(SOCK_STREAM, [](sock *sk, int) {
        test_uspace::user_space us;
        // Each round moves the failure one allocation further along the send, so that each step's
        // error path gets its turn.
        for (int fail = 1; fail < 8; fail++) {
            // The buffer is set up before the faults are armed, so they strike the send and not
            // the test's own mapping. The rounds use ranges 0x10000 apart, and 5 + 9000 bytes fit
            // well inside one.
            user_send a(us, UA + u32(fail) * 0x10000 + 5, 9000, 5);
            lock_sock(sk);
            hosted_alloc_faults.fail_slab_after = fail;
            hosted_alloc_faults.fail_kmalloc_after = fail;
            skbuff *skb = alloc_skb(0, GFP_KERNEL);
            zc_completion *r = skb ? msg_zerocopy_realloc(sk, 9000, nullptr, false) : nullptr;
            std::map<page *, int> refs, uses;
            if (r) {
                int got = skb_zerocopy_iter_stream(sk, skb, &a.msg, 9000, r, nullptr);
                // Either the whole send is taken or it fails with -EFAULT. A failed allocation may
                // not shorten it silently.
                EXPECT_TRUE(got == 9000 || got == -EFAULT) << got;
                refs = frag_page_refs(skb);
                uses = frag_page_uses(skb);
                net_zcopy_put(r);
            }
            // The faults are switched off before the cleanup, so that the release, the frees and
            // the next round's setup run normally.
            hosted_alloc_faults = {};
            release_sock(sk);
            if (skb)
                kfree_skb(skb);
            // If no record could be made, the maps are empty and this loop checks nothing. In that
            // round the test shows that the failure itself is handled.
            for (auto &e : refs)
                EXPECT_EQ(page_ref_count(e.first), e.second - uses[e.first]) << "failing allocation " << fail;
            skb_queue_purge(&sk->sk_error_queue);
        }
    });
}

TEST_F(zc_family, the_purge_keeps_notifications_and_icmp_errors_steer_the_pending_error)
{
    with_sock(SOCK_STREAM, [](sock *sk, int) {
        // Builds an error record and queues it. After a success the queue owns the packet, so
        // callers of this helper do not free it.
        auto queue = [&](u8 origin, u32 err) {
            skbuff *s = alloc_skb(0, GFP_KERNEL);
            ::memset(SKB_EXT_ERR(s), 0, sizeof(sock_exterr_skb));
            SKB_EXT_ERR(s)->ee.ee_origin = origin;
            SKB_EXT_ERR(s)->ee.ee_errno = err;
            EXPECT_EQ(sock_queue_err_skb(sk, s), 0);
            EXPECT_TRUE(skb_is_err_queue(s));
            return s;
        };
        int rmem = atomic_read(&sk->sk_rmem_alloc);
        queue(SO_EE_ORIGIN_ICMP, 111);
        complete_sends(sk, 1);
        queue(SO_EE_ORIGIN_TIMESTAMPING, ENOMSG);
        EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 3u);
        skb_errqueue_purge(&sk->sk_error_queue);
        // The ICMP error stood at the front. With two records left and the zero-copy one now
        // first, it is the ICMP error that was dropped. The other two answer something the
        // application asked for and must survive.
        ASSERT_EQ(skb_queue_len(&sk->sk_error_queue), 2u);
        EXPECT_EQ(ee_of(skb_peek(&sk->sk_error_queue)).ee_origin, SO_EE_ORIGIN_ZEROCOPY);
        skb_queue_purge(&sk->sk_error_queue);
        // Queued records are charged to the receive buffer, so the charge has to be gone once
        // every record has been freed by either purge.
        EXPECT_EQ(atomic_read(&sk->sk_rmem_alloc), rmem);

        // Two ICMP errors: taking the first leaves the second's as the pending error, taking
        // the second (nothing of the kind behind it) clears it.
        queue(SO_EE_ORIGIN_ICMP, 111);
        queue(SO_EE_ORIGIN_ICMP6, 113);
        kfree_skb(sock_dequeue_err_skb(sk));
        EXPECT_EQ(sk->sk_err, 113);
        kfree_skb(sock_dequeue_err_skb(sk));
        EXPECT_EQ(sk->sk_err, 0);
        EXPECT_EQ(sock_dequeue_err_skb(sk), nullptr);
        // A full receive buffer refuses the record.
        sk->sk_rcvbuf = 1;
        skbuff *s = alloc_skb(0, GFP_KERNEL);
        // A refused packet stays with the caller, which is why the next line frees it.
        EXPECT_EQ(sock_queue_err_skb(sk, s), -ENOMEM);
        kfree_skb(s);
    });
}

TEST_F(zc_family, transmit_stamps_follow_tstamp_allow_data_and_the_raw_capability)
{
    with_families([] {
        // A socket opened without the raw-network capability.
        cred_test::commit_changed([](cred *c) { c->cap_effective &= ~(u64(1) << CAP_NET_RAW); });
        // The capability is missing only while the socket is created. It is restored before any
        // stamp is taken, so the refusals below show that the opener's credentials count and not
        // those of the running task.
        int fd = __sys_socket(OTHER_FAMILY, SOCK_DGRAM, 0);
        cred_test::restore_init_creds();
        ASSERT_GE(fd, 0);
        sock *sk = sock_of(fd);
        skbuff *orig = alloc_skb(200, GFP_KERNEL);
        skb_put_data(orig, skb_test::pattern(100, 6).data(), 100);
        skb_shinfo(orig)->txflags = SKBTX_SW_TSTAMP;
        skb_shinfo(orig)->tskey = 77;
        // The setting belongs to init_net and is shared with other tests, so it is saved here and
        // written back at the end.
        u8 saved = init_net.tstamp_allow_data;
        init_net.tstamp_allow_data = 0;
        WRITE_ONCE(sk->sk_tsflags, u32(SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE));
        __skb_tstamp_tx(orig, nullptr, nullptr, sk, SCM_TSTAMP_SND);
        EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue)) << "no data for an unprivileged opener";
        // A stamp of a type nobody asked for is not queued.
        __skb_tstamp_tx(orig, nullptr, nullptr, sk, SCM_TSTAMP_SCHED);
        EXPECT_TRUE(skb_queue_empty(&sk->sk_error_queue));
        WRITE_ONCE(sk->sk_tsflags, u32(SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                                       SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID));
        // With OPT_TSONLY the note carries no packet bytes, so there is nothing to withhold and
        // the same opener now gets its stamp.
        __skb_tstamp_tx(orig, nullptr, nullptr, sk, SCM_TSTAMP_SND);
        ASSERT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
        skbuff *note = skb_peek(&sk->sk_error_queue);
        EXPECT_EQ(note->len, 0u);
        EXPECT_EQ(ee_of(note).ee_errno, u32(ENOMSG));
        EXPECT_EQ(ee_of(note).ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
        EXPECT_EQ(ee_of(note).ee_info, u32(SCM_TSTAMP_SND));
        // ee_data carries the key 77 set on the original packet, so a sender can match the stamp
        // to its send.
        EXPECT_EQ(ee_of(note).ee_data, 77u) << "the key with OPT_ID";
        EXPECT_EQ(skb_shinfo(note)->txflags, SKBTX_SW_TSTAMP);
        skb_queue_purge(&sk->sk_error_queue);
        // Allowed: a copy of the packet with its data; a hardware stamp is stored as such.
        init_net.tstamp_allow_data = 1;
        WRITE_ONCE(sk->sk_tsflags, u32(SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE));
        skb_shinfo(orig)->txflags = SKBTX_HW_TSTAMP;
        s64 hw = 123456789;
        __skb_tstamp_tx(orig, nullptr, &hw, sk, SCM_TSTAMP_SND);
        ASSERT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
        note = skb_peek(&sk->sk_error_queue);
        // This note is a copy with the 100 bytes of the original. orig itself stays with the test,
        // which frees it at the end.
        EXPECT_EQ(note->len, 100u);
        EXPECT_EQ(skb_shinfo(note)->hwtstamp, hw);
        EXPECT_EQ(ee_of(note).ee_data, 0u) << "no key without OPT_ID";
        skb_queue_purge(&sk->sk_error_queue);
        // A Wi-Fi status on a packet the sock owns.
        skbuff *w = alloc_skb(0, GFP_KERNEL);
        // The packet needs its own reference to the sock, and sock_efree as its destructor gives
        // that back. Without the hold, the destructor would drop a reference the packet never had.
        sock_hold(sk);
        w->sk = sk;
        w->destructor = sock_efree;
        // The packet itself is queued as the report, so it belongs to the error queue from here on
        // and is freed by the purge.
        skb_complete_wifi_ack(w, true);
        ASSERT_EQ(skb_queue_len(&sk->sk_error_queue), 1u);
        EXPECT_TRUE(skb_peek(&sk->sk_error_queue)->wifi_acked);
        EXPECT_EQ(ee_of(skb_peek(&sk->sk_error_queue)).ee_origin, SO_EE_ORIGIN_TXSTATUS);
        skb_queue_purge(&sk->sk_error_queue);
        init_net.tstamp_allow_data = saved;
        kfree_skb(orig);
        close_now(fd);
    });
}

// ---- the error queue through recvmsg on local sockets ----------------------------------------

struct zc_unix : family_env {
    void SetUp() override
    {
        family_env::SetUp();
        net_test::ensure_net_sysctls();
        static bool started;
        // af_unix_init runs once per process, while TearDown unregisters the family after each
        // test. Later tests therefore just register it again, and skip that if it is already
        // there.
        if (!started) {
            started = true;
            ASSERT_EQ(af_unix_init(), 0);
        } else if (!sock_is_registered(AF_UNIX)) {
            ASSERT_EQ(sock_register(&unix_family_ops), 0);
        }
    }
    void TearDown() override
    {
        sock_unregister(AF_UNIX);
        family_env::TearDown();
    }
};

// The result of one read: the return value, the flags the kernel wrote back, the payload, and the
// control bytes up to the length it reported.
struct errq_read {
    int ret;
    unsigned flags;
    std::string data;
    std::string ctl;
};
errq_read recv_errqueue(int fd, size_t n, size_t ctl_len)
{
    // Zero lengths still get one byte of user memory, so that the pointers are valid. A zero
    // ctl_len passes a null control pointer instead.
    void *ud = test_user::place(nullptr, n ? n : 1);
    void *uc = test_user::place(nullptr, ctl_len ? ctl_len : 1);
    iovec iov = {ud, n};
    user_msghdr m = {nullptr, 0, test_user::place(&iov, sizeof iov), 1, ctl_len ? uc : nullptr, u32(ctl_len), 0};
    void *um = uput(m);
    int r = int(__sys_recvmsg(fd, static_cast<user_msghdr *>(um), MSG_ERRQUEUE | MSG_DONTWAIT));
    // The kernel reports msg_flags and the used control length by writing to the caller's header,
    // so the header is read back from user memory. The data is read for a positive r alone,
    // because a negative error cast to size_t would become a huge length.
    user_msghdr back = uget<user_msghdr>(um);
    return {r, back.msg_flags, r > 0 ? test_user::read(ud, size_t(r)) : std::string(),
            test_user::read(uc, back.msg_controllen)};
}

void queue_record(sock *sk, const std::string &data, u32 info)
{
    skbuff *s = alloc_skb(64, GFP_KERNEL);
    skb_put_data(s, data.data(), unsigned(data.size()));
    ::memset(SKB_EXT_ERR(s), 0, sizeof(sock_exterr_skb));
    SKB_EXT_ERR(s)->ee.ee_errno = ENOMSG;
    SKB_EXT_ERR(s)->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
    SKB_EXT_ERR(s)->ee.ee_info = info;
    ASSERT_EQ(sock_queue_err_skb(sk, s), 0);
}

TEST_F(zc_unix, msg_errqueue_reads_a_queued_record_with_its_extended_error_once)
{
    cred_test::as_process1([] {
        for (int type : {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET}) {
            int sv[2];
            // The system call writes the descriptors through a user pointer, so the array lives in
            // the test's user memory and is copied out afterwards.
            void *u = test_user::place(nullptr, sizeof sv);
            ASSERT_EQ(__sys_socketpair(AF_UNIX, type, 0, static_cast<int *>(u)), 0);
            ::memcpy(sv, test_user::read(u, sizeof sv).data(), sizeof sv);
            sock *sk = sock_of(sv[0]);
            EXPECT_EQ(recv_errqueue(sv[0], 16, 64).ret, -EAGAIN) << type;

            queue_record(sk, "hello", 3);
            errq_read r = recv_errqueue(sv[0], 16, 64);
            ASSERT_EQ(r.ret, 5) << type;
            EXPECT_EQ(r.data, "hello");
            EXPECT_TRUE(r.flags & MSG_ERRQUEUE);
            EXPECT_FALSE(r.flags & (MSG_CTRUNC | MSG_TRUNC));
            // CMSG_SPACE includes the padding after the record, while cmsg_len, checked below,
            // does not.
            ASSERT_EQ(r.ctl.size(), CMSG_SPACE(sizeof(sock_extended_err)));
            // The header and the record are copied out with memcpy because bytes in a string have
            // no alignment promised for these types. CMSG_LEN(0) is the offset of the payload
            // behind the header.
            cmsghdr h;
            ::memcpy(&h, r.ctl.data(), sizeof h);
            EXPECT_EQ(h.cmsg_len, CMSG_LEN(sizeof(sock_extended_err)));
            EXPECT_EQ(h.cmsg_level, SOL_SOCKET);
            EXPECT_EQ(h.cmsg_type, SO_ERROR);
            sock_extended_err ee;
            ::memcpy(&ee, r.ctl.data() + CMSG_LEN(0), sizeof ee);
            EXPECT_EQ(ee.ee_errno, u32(ENOMSG));
            EXPECT_EQ(ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
            EXPECT_EQ(ee.ee_info, 3u);
            EXPECT_EQ(recv_errqueue(sv[0], 16, 64).ret, -EAGAIN) << "consumed";

            // A short data buffer truncates; a control buffer too small for the record
            // truncates it; either way the record is gone.
            queue_record(sk, "hello", 4);
            // Two bytes are too few for the five of the payload, and CMSG_LEN(4) has room for the
            // control header and 4 bytes, less than a whole sock_extended_err. Both truncation
            // flags must therefore be set by one read.
            r = recv_errqueue(sv[0], 2, CMSG_LEN(4));
            EXPECT_EQ(r.ret, 2);
            EXPECT_EQ(r.data, "he");
            EXPECT_TRUE(r.flags & MSG_TRUNC);
            EXPECT_TRUE(r.flags & MSG_CTRUNC);
            EXPECT_EQ(recv_errqueue(sv[0], 16, 64).ret, -EAGAIN) << "consumed once";
            // A record left unread goes with the socket.
            queue_record(sk, "bye", 5);
            // The record queued just before is still unread, so this close has to free it together
            // with the socket.
            close_now(sv[0]);
            close_now(sv[1]);
        }
    });
}

} // namespace

namespace {

// A local stream pair: the sender's sock and the two descriptors.
std::pair<int, int> stream_pair()
{
    int sv[2] = {-1, -1};
    void *u = test_user::place(nullptr, sizeof sv);
    EXPECT_EQ(__sys_socketpair(AF_UNIX, SOCK_STREAM, 0, static_cast<int *>(u)), 0);
    ::memcpy(sv, test_user::read(u, sizeof sv).data(), sizeof sv);
    return {sv[0], sv[1]};
}

std::string recv_all(int fd, size_t n)
{
    // MSG_DONTWAIT ends the read when the queue runs dry, so n may be larger than what was sent.
    // An error and an end of stream both give an empty string.
    void *u = test_user::place(nullptr, n);
    int r = __sys_recvfrom(fd, u, n, MSG_DONTWAIT | MSG_WAITALL, nullptr, nullptr);
    return r > 0 ? test_user::read(u, size_t(r)) : std::string();
}

TEST_F(zc_unix, splicing_pages_into_a_stream_socket_sends_them_by_reference)
{
    cred_test::as_process1([] {
        auto [a, b] = stream_pair();
        sock *sk = sock_of(a);
        // A packet with linear bytes and two page fragments pushed into the socket: the
        // fragments go as pages, the linear part as a copy.
        skb_test::bytes data = skb_test::pattern(2100, 9);
        // The packet has 100 linear bytes and two fragments of 1000 bytes, which start at offsets
        // 0 and 200 of their pages: 2100 bytes in all.
        skbuff *skb = skb_test::build_packet({0, 100, {{0, 1000}, {200, 1000}}, {}}, data);
        page *p0 = skb_frag_page(&skb_shinfo(skb)->frags[0]), *p1 = skb_frag_page(&skb_shinfo(skb)->frags[1]);
        int r0 = page_ref_count(p0), r1 = page_ref_count(p1);
        int wmem = sk_wmem_alloc_get(sk);
        EXPECT_EQ(skb_send_sock(sk, skb, 0, 2100), 2100);
        EXPECT_EQ(page_ref_count(p0), r0 + 1) << "referenced, not copied";
        EXPECT_EQ(page_ref_count(p1), r1 + 1);
        EXPECT_GT(sk_wmem_alloc_get(sk), wmem + 2000) << "the pages count as the sender's";
        // Writing over the page now shows in what the reader gets: nothing was copied.
        static_cast<u8 *>(page_address(p0))[0] ^= 0xff;
        // Byte 100 of the packet is the first byte of the first fragment, since the linear part
        // holds bytes 0 to 99. The same flip is made in the expected data, so a socket that had
        // copied the page would deliver the old byte and fail the comparison.
        data[100] ^= 0xff;
        std::string got = recv_all(b, 4096);
        EXPECT_EQ(got, std::string(data.begin(), data.end()));
        // Reading the data frees the queued packets, and with them the page references and the
        // sender's charge.
        EXPECT_EQ(page_ref_count(p0), r0);
        EXPECT_EQ(page_ref_count(p1), r1);
        EXPECT_EQ(sk_wmem_alloc_get(sk), wmem);
        // A range from inside a fragment, and the locked form, which the family lacks.
        EXPECT_EQ(skb_send_sock(sk, skb, 600, 1000), 1000);
        EXPECT_EQ(recv_all(b, 4096), std::string(data.begin() + 600, data.begin() + 1600));
        EXPECT_EQ(skb_send_sock_locked(sk, skb, 0, 10), -EOPNOTSUPP);
        kfree_skb(skb);
        close_now(a);
        close_now(b);
    });
}

} // namespace

namespace {

TEST_F(zc_unix, a_pipe_spliced_into_a_stream_socket_arrives_whole)
{
    cred_test::as_process1([] {
        auto [a, b] = stream_pair();
        // do_splice works on files and not on descriptors. fget takes a reference of its own, so
        // the fput at the end is needed in addition to closing the descriptor.
        struct file *sockf = fget(unsigned(a));
        struct file *pipes[2];
        ASSERT_EQ(create_pipe_files(pipes, 0), 0);
        auto data = skb_test::pattern(10000, 12);
        loff_t pos = 0;
        // The whole 10000 bytes are written before anything reads, so they have to fit in the pipe
        // at once. More data than a pipe can hold would block here.
        ASSERT_EQ(kernel_write(pipes[1], data.data(), data.size(), &pos), 10000);
        // Neither a pipe nor a socket has a file position, so both offset pointers are null.
        EXPECT_EQ(do_splice(pipes[0], nullptr, sockf, nullptr, 10000, 0), 10000);
        EXPECT_EQ(recv_all(b, 16384), std::string(data.begin(), data.end()));
        fput(pipes[0]);
        fput(pipes[1]);
        fput(sockf);
        close_now(a);
        close_now(b);
    });
}

} // namespace
