// io_uring on sockets of the booted kernel: zero-copy sends on a family that takes the sender's
// pages (the send's CQE, then the notification's, with the usage report; the pages pinned and
// the locked-memory charge held until the notification), hostile message headers, and network
// busy polling of a ring: dynamic tracking learnt from a poll armed on a socket that received
// through a test device's NAPI context, expiring after its time, and the busy loop of a
// completion wait ending on a signal, on enough CQEs, on its time and on the wait's deadline, on
// the virtual clock (each poll of the device lets 50 us pass).  Receives on local sockets: the
// socket a request uses stays with it while it waits, after its descriptor is closed, and a
// descriptor closed in the same submission as a receive that completed on it.
#include "net/unix_env.h"
#include "net/sock_family.h"
#include "net/netdev_env.h"
#include "uaccess/user_space.h"

#include <asm/ptrace.h>
#include <vorel/anon_inodes.h>
#include <vorel/bottom_half.h>
#include <vorel/busy_poll.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/delay.h>
#include <vorel/io_uring.h>
#include <vorel/jiffies.h>
#include <vorel/page-flags.h>
#include <vorel/rcutree.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/skbuff.h>
#include <vorel/timekeeping.h>
#include <uapi/vorel/poll.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../io_uring/io_uring.h"
#include "../../kernel/rcu/rcu.h"

namespace {

using namespace vorel;
using namespace net_test;
using namespace sock_test;

constexpr u8 OP_POLL_ADD_ = 6, OP_SENDMSG_ = 9, OP_RECVMSG_ = 10, OP_SEND_ZC_ = 47;

// Ring teardown waits for grace periods (the ring's reference count, freed entries): the
// grace-period thread runs, started from the first test body that needs it.
void rcu_running()
{
    // The thread pointer is the test for a first call, so each helper that builds a ring may call
    // this without starting a second grace-period thread or setting the runtime mode again.
    if (!rcu_state.gp_kthread) {
        rcu_spawn_gp_kthread();
        rcu_set_runtime_mode();
    }
}

// Makes ring creation possible, once. req_cachep being set marks initialisation as done, so each
// fixture calls this from SetUp. A failing ASSERT leaves only this function; the failure is
// recorded, but SetUp itself goes on.
void rings_ready()
{
    if (!req_cachep) {
        ASSERT_EQ(anon_inode_init(), 0);
        ASSERT_EQ(io_uring_init(), 0);
    }
}

// Calls the system call's entry directly, with a register frame built by hand: arguments start at
// gpr[3], and the ring is asked for 8 entries. uparams has to be a user address, so callers first
// place the parameters in user memory.
long ring_setup(void *uparams)
{
    pt_regs regs{};
    regs.gpr[3] = 8;
    regs.gpr[4] = reinterpret_cast<unsigned long>(uparams);
    return sys_io_uring_setup(&regs);
}

// Returns the number of entries taken from the queue, or a negative error. A request that fails
// later still counts as submitted; its error shows up in its CQE. Registers not set here stay zero
// from the initialiser.
long ring_enter(long fd, unsigned submit, unsigned min, unsigned flags)
{
    pt_regs regs{};
    regs.gpr[3] = unsigned(fd);
    regs.gpr[4] = submit;
    regs.gpr[5] = min;
    regs.gpr[6] = flags;
    return sys_io_uring_enter(&regs);
}

long ring_register(long fd, unsigned op, void *arg, unsigned nr)
{
    pt_regs regs{};
    regs.gpr[3] = unsigned(fd);
    regs.gpr[4] = op;
    regs.gpr[5] = reinterpret_cast<unsigned long>(arg);
    regs.gpr[6] = nr;
    return sys_io_uring_register(&regs);
}

// Gives the ring behind an open ring descriptor. The file reference is dropped before returning,
// so the pointer is good only while the descriptor stays open; nothing may use it after
// close_ring.
io_ring_ctx *ctx_of(long fd)
{
    struct file *f = fget(unsigned(fd));
    auto *ctx = static_cast<io_ring_ctx *>(f->private_data);
    fput(f);
    return ctx;
}

// Queues one entry and returns it for the caller to complete. The tail moves before the caller has
// set addr, len or flags, which works because the entry is taken up only by the ring_enter that
// follows.
io_uring_sqe *next_sqe(io_ring_ctx *ctx, u8 op, int fd, u64 data)
{
    io_ring_header *h = ctx->ring_header;
    u32 tail = h->sq_tail;
    // The tail runs freely and only the slot index is masked: with a mask of 7, tail 9 lands in
    // slot 1.
    u32 idx = tail & h->sq_mask;
    // A ring may have no index array. Where there is one, slot idx is pointed at entry idx, so
    // both kinds of ring take the same entry.
    if (ctx->sq_index_array)
        ctx->sq_index_array[idx] = idx;
    auto *sqe = static_cast<io_uring_sqe *>(ctx->sqe_array) + idx;
    // Slots are used again once the queue wraps, so fields left by an earlier request have to go;
    // callers set only the fields they need.
    std::memset(sqe, 0, sizeof *sqe);
    sqe->opcode = op;
    sqe->fd = fd;
    sqe->user_data = data;
    h->sq_tail = tail + 1;
    return sqe;
}

// The CQEs posted so far (task work run first), consumed.
std::vector<io_uring_cqe> reap(io_ring_ctx *ctx)
{
    // Completions may still be waiting as task work; without this run the loop below could miss
    // CQEs that are already due.
    io_run_task_work();
    std::vector<io_uring_cqe> out;
    io_ring_header *h = ctx->ring_header;
    // The CQE array lies in the same memory as the ring header, starting 48 bytes in, so its
    // address is computed from the header's.
    auto *cqes = reinterpret_cast<io_uring_cqe *>(reinterpret_cast<char *>(h) + 48);
    // Head and tail are free-running counters, so they are compared for inequality and stay
    // correct when they wrap. Moving the head hands the slot back, and a second reap returns only
    // what was posted since.
    while (h->cq_head != h->cq_tail) {
        out.push_back(cqes[h->cq_head & h->cq_mask]);
        h->cq_head++;
    }
    return out;
}

// The ring's file let go and its teardown run.
void close_ring(long fd)
{
    close_now(fd);
    // Teardown finishes in other contexts, so this waits for the ring count to reach zero, for at
    // most 100 rounds of 5 ms. Each round runs this task's own work, which the teardown may need.
    for (int i = 0; i < 100 && atomic_read(&io_ring_ctx_count); i++) {
        io_run_task_work();
        msleep(5);
    }
    // Work queued during the last sleep would otherwise stay pending for the next test.
    io_run_task_work();
}

// ---- Zero-copy sends ----

struct uring_zc : family_env {
    void SetUp() override
    {
        family_env::SetUp();
        rings_ready();
    }
};

constexpr u32 UA = 0x20000000;
// Each area has 0x1000 bytes to itself, and together they fill the 0x4000 bytes that the helpers
// map from UA.
constexpr u32 UA_PARAMS = UA, UA_DATA = UA + 0x1000, UA_BUF = UA + 0x2000, UA_MSG = UA + 0x3000;
const char PAYLOAD[] = "zero-copy payload";
// The terminating null is not sent: the array has 18 bytes, the payload 17.
constexpr u32 PAYLOAD_LEN = sizeof PAYLOAD - 1;

// Runs body with a ring and a socket of the zero-copy family in an address space of user
// pages at UA (parameters, data, a receive buffer, a message header).
template <typename F> void with_zc_socket(F body)
{
    cred_test::as_process1([&] {
        rcu_running();
        ASSERT_EQ(sock_register(&zc_family), 0);
        {
            // The inner scope ends the user address space after the socket and the ring are closed
            // and before the family is unregistered.
            test_uspace::user_space us;
            us.map_range(UA, 0x4000);
            ring_params p = {};
            us.fill(UA_PARAMS, &p, sizeof p);
            us.fill(UA_DATA, PAYLOAD, PAYLOAD_LEN);
            // Without the locking capability the ring charges what its sends pin.
            cred_test::commit_changed([](cred *n) { n->cap_effective &= ~(kernel_cap_t(1) << CAP_IPC_LOCK); });
            // The ring is created after the capability has been dropped, so it is set up under the
            // credentials that make it charge locked memory.
            long rfd = ring_setup(test_uspace::user_space::ptr(UA_PARAMS));
            ASSERT_GE(rfd, 0);
            int fd = __sys_socket(ZC_FAMILY, SOCK_DGRAM, 0);
            ASSERT_GE(fd, 0);
            body(us, ctx_of(rfd), rfd, fd);
            close_now(fd);
            close_ring(rfd);
        }
        // Registration is asserted to succeed at the top, so a test that calls this helper once
        // for each of its rows needs the family gone again here.
        sock_unregister(ZC_FAMILY);
    });
}

// Reads user memory back through the kernel's own copy, which returns the number of bytes it could
// not copy; 0 means all n arrived. It must run while the address space that maps ua is in use,
// that is, inside a body.
std::string user_bytes(u32 ua, size_t n)
{
    std::string s(n, '\0');
    EXPECT_EQ(copy_from_user(s.data(), test_uspace::user_space::ptr(ua), n), 0ul);
    return s;
}

TEST_F(uring_zc, a_send_posts_its_result_then_the_notification_with_the_usage_report)
{
    struct row {
        const char *what;
        bool copies;
        bool report;
        u64 notif_data;
        s32 notif_res;
    } rows[] = {
        {"sent from the pages, no report", false, false, 0, 0},
        {"sent from the pages, reported", false, true, 0, 0},
        {"copied, reported", true, true, 0x99, s32(0x80000000u)},
        {"copied, no report", true, false, 0, 0},
    };
    // Each row gets a new ring and socket, so neither CQEs nor queued packets carry over from the
    // row before.
    for (const row &r : rows) {
        zc_family_copies = r.copies;
        with_zc_socket([&](test_uspace::user_space &, io_ring_ctx *ctx, long rfd, int fd) {
            // The baseline is taken after the ring exists, so the comparisons below see only what
            // the send itself pins and not the ring's own memory.
            long locked = atomic_long_read(&current_cred()->user->locked_vm);
            io_uring_sqe *sqe = next_sqe(ctx, OP_SEND_ZC_, fd, 0x77);
            sqe->addr = UA_DATA;
            sqe->len = PAYLOAD_LEN;
            sqe->ioprio = r.report ? 0x8 : 0;
            // A nonzero addr3 becomes the notification's user_data; with zero the notification
            // carries the send's own, 0x77.
            sqe->addr3 = r.notif_data;
            ASSERT_EQ(ring_enter(rfd, 1, 0, 0), 1);
            std::vector<io_uring_cqe> first = reap(ctx);
            ASSERT_GE(first.size(), 1u) << r.what;
            EXPECT_EQ(first[0].user_data, 0x77u) << r.what;
            EXPECT_EQ(first[0].res, s32(PAYLOAD_LEN)) << r.what;
            // CQE_MORE announces that another CQE, the notification, follows for this request.
            EXPECT_EQ(first[0].flags, CQE_MORE) << r.what;
            // Pages still in a packet keep the notification back; copied ones let it go at once.
            EXPECT_EQ(first.size(), r.copies ? 2u : 1u) << r.what;
            if (!r.copies)
                EXPECT_GT(atomic_long_read(&current_cred()->user->locked_vm), locked) << r.what;
            // Receiving consumes the packet, and with it goes the last user of the sender's pages.
            // That releases the notification, so the receive has to come before the second reap.
            EXPECT_EQ(__sys_recvfrom(fd, test_uspace::user_space::ptr(UA_BUF), 64, 0, nullptr, nullptr),
                      int(PAYLOAD_LEN));
            EXPECT_EQ(user_bytes(UA_BUF, PAYLOAD_LEN), std::string(PAYLOAD)) << r.what;
            std::vector<io_uring_cqe> later = reap(ctx);
            // A copied send had its notification in the first batch. Moving it into later lets the
            // same checks serve both cases.
            if (r.copies)
                later.insert(later.begin(), first[1]);
            ASSERT_EQ(later.size(), 1u) << r.what;
            EXPECT_EQ(later[0].user_data, r.notif_data ? r.notif_data : 0x77u) << r.what;
            // The top bit of res, 0x80000000, says the data was copied. It is set only when a
            // report was asked for: the last row copies too and still expects 0.
            EXPECT_EQ(later[0].res, r.notif_res) << r.what;
            EXPECT_EQ(later[0].flags, CQE_NOTIF) << r.what;
            EXPECT_EQ(atomic_long_read(&current_cred()->user->locked_vm), locked) << r.what << ": charge returned";
        });
    }
    // The switch is global to the family, so it goes back for the tests that follow. A failed
    // ASSERT in the lambda leaves only the lambda, so this line is still reached.
    zc_family_copies = false;
}

TEST_F(uring_zc, the_pages_of_a_send_stay_pinned_after_their_unmapping_until_the_notification)
{
    with_zc_socket([](test_uspace::user_space &us, io_ring_ctx *ctx, long rfd, int fd) {
        // Its own page, which the program then unmaps: the mapping's reference goes.
        constexpr u32 UA_OWN = UA + 0x10000;
        // This address lies outside the area the helper mapped. The returned kernel address is
        // used both to write the payload and to find the page whose count is watched.
        u8 *kaddr = us.map(UA_OWN);
        std::memcpy(kaddr, PAYLOAD, PAYLOAD_LEN);
        page *pg = virt_to_page(kaddr);
        // Without this reference the page could be freed when the notification drops the pin, and
        // the last count would be read from a freed page.
        get_page(pg); // the test's own reference, to look at the count
        // The count here includes the mapping's reference and the test's. With just those two,
        // mapped is 2, and the checks below see 3 after the send, 2 after the unmapping and 1
        // after the notification.
        int mapped = page_ref_count(pg);
        io_uring_sqe *sqe = next_sqe(ctx, OP_SEND_ZC_, fd, 5);
        sqe->addr = UA_OWN;
        sqe->len = PAYLOAD_LEN;
        ASSERT_EQ(ring_enter(rfd, 1, 0, 0), 1);
        ASSERT_EQ(reap(ctx).size(), 1u);
        EXPECT_EQ(page_ref_count(pg), mapped + 1) << "the packet's fragment pins the page";
        *us.pte(UA_OWN) = 0;
        put_page(pg); // the mapping's reference
        EXPECT_EQ(page_ref_count(pg), mapped) << "the pin and the test's reference are left";
        EXPECT_TRUE(reap(ctx).empty()) << "no notification while the packet holds the page";
        EXPECT_EQ(__sys_recvfrom(fd, test_uspace::user_space::ptr(UA_BUF), 64, 0, nullptr, nullptr),
                  int(PAYLOAD_LEN));
        EXPECT_EQ(user_bytes(UA_BUF, PAYLOAD_LEN), std::string(PAYLOAD)) << "the bytes came from the pinned page";
        std::vector<io_uring_cqe> n = reap(ctx);
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].flags, CQE_NOTIF);
        EXPECT_EQ(page_ref_count(pg), mapped - 1) << "the pin went with the notification";
        put_page(pg);
    });
}

TEST_F(uring_zc, a_send_from_a_registered_buffer_fills_the_packet_with_its_pages)
{
    with_zc_socket([](test_uspace::user_space &us, io_ring_ctx *ctx, long rfd, int fd) {
        // Registration pins the pages of an area.
        us.area(UA, UA + 0x4000, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
        // One vector covering the whole data page becomes slot 0. The vector itself is also read
        // from user memory, hence the copy in UA_MSG.
        iovec v = {test_uspace::user_space::ptr(UA_DATA), 4096};
        us.fill(UA_MSG, &v, sizeof v);
        ASSERT_EQ(ring_register(rfd, REGISTER_BUFFERS, test_uspace::user_space::ptr(UA_MSG), 1), 0);
        io_uring_sqe *sqe = next_sqe(ctx, OP_SEND_ZC_, fd, 0x42);
        sqe->addr = UA_DATA;
        sqe->len = PAYLOAD_LEN;
        sqe->ioprio = 0x4 | 0x8; // registered buffer, usage report
        sqe->buf_index = 0;
        ASSERT_EQ(ring_enter(rfd, 1, 0, 0), 1);
        std::vector<io_uring_cqe> c = reap(ctx);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].res, s32(PAYLOAD_LEN));
        EXPECT_EQ(c[0].flags, CQE_MORE);
        // The slot cannot go while the packet holds its pages: the notification keeps the node.
        sqe = next_sqe(ctx, OP_SEND_ZC_, fd, 0x43);
        // The registered buffer has 4096 bytes and this range ends at 4000 + 200 = 4200, 104 bytes
        // past it. The memory behind it is mapped, so the refusal comes from the buffer's bounds
        // and not from a page fault.
        sqe->addr = UA_DATA + 4000;
        sqe->len = 200;
        sqe->ioprio = 0x4;
        ASSERT_EQ(ring_enter(rfd, 1, 0, 0), 1);
        c = reap(ctx);
        // The refused send has no packet to wait for, so its notification may already be in this
        // batch. The count is left open here, and the early one is added to the later batch below.
        ASSERT_GE(c.size(), 1u);
        EXPECT_EQ(c[0].res, -EFAULT) << "past the end of the registered buffer";
        EXPECT_EQ(__sys_recvfrom(fd, test_uspace::user_space::ptr(UA_BUF), 64, 0, nullptr, nullptr),
                  int(PAYLOAD_LEN));
        EXPECT_EQ(user_bytes(UA_BUF, PAYLOAD_LEN), std::string(PAYLOAD));
        std::vector<io_uring_cqe> n = reap(ctx);
        if (c.size() == 2)
            n.insert(n.begin(), c[1]);
        ASSERT_EQ(n.size(), 2u) << "both notifications";
        for (const io_uring_cqe &e : n)
            EXPECT_EQ(e.flags, CQE_NOTIF);
        // The two notifications may come in either order, so the one for the first send is picked
        // by its user_data. It expects 0 because the usage report was asked for and nothing was
        // copied.
        EXPECT_EQ(n[n[0].user_data == 0x42 ? 0 : 1].res, 0) << "sent from the pages";
    });
}

TEST_F(uring_zc, hostile_message_headers_are_refused_without_a_copy_outside_them)
{
    with_zc_socket([](test_uspace::user_space &us, io_ring_ctx *ctx, long rfd, int fd) {
        struct row {
            const char *what;
            u8 op;
            int namelen;
            u32 iovlen;
            u32 ctl_len;
            u64 hdr;
            s32 res;
        } rows[] = {
            {"a negative name length", OP_SENDMSG_, -1, 0, 0, UA_MSG, -EINVAL},
            {"1025 vectors", OP_SENDMSG_, 0, 1025, 0, UA_MSG, -EMSGSIZE},
            {"a header at an unmapped address", OP_SENDMSG_, 0, 0, 0, 0x30000000, -EFAULT},
            {"a receive header with a negative name length", OP_RECVMSG_, -5, 0, 0, UA_MSG, -EINVAL},
            {"a receive header at an unmapped address", OP_RECVMSG_, 0, 0, 0, 0x30000000, -EFAULT},
            {"vectors at an unmapped address", OP_RECVMSG_, 0, 2, 0, UA_MSG, -EFAULT},
        };
        for (const row &r : rows) {
            user_msghdr m = {};
            // The name pointer is a mapped address, so a refusal of the negative length cannot
            // come from the pointer.
            m.msg_name = test_uspace::user_space::ptr(UA_BUF);
            m.msg_namelen = r.namelen;
            m.msg_iovlen = r.iovlen;
            // The vector pointer is unmapped in every row. The rows expecting -EINVAL or -EMSGSIZE
            // thereby show that lengths and counts are checked before any vector is read; 1025 is
            // one more than the limit of 1024.
            m.msg_iov = reinterpret_cast<void *>(uintptr_t(0x30000000));
            m.msg_controllen = r.ctl_len;
            us.fill(UA_MSG, &m, sizeof m);
            io_uring_sqe *sqe = next_sqe(ctx, r.op, fd, 1);
            sqe->addr = r.hdr;
            // The submission itself succeeds even for a refused header; the error is reported in
            // the CQE.
            ASSERT_EQ(ring_enter(rfd, 1, 0, 0), 1);
            std::vector<io_uring_cqe> c = reap(ctx);
            ASSERT_EQ(c.size(), 1u) << r.what;
            EXPECT_EQ(c[0].res, r.res) << r.what;
        }
        // A multishot receive whose name and control areas cannot fit any buffer limit.
        user_msghdr m = {};
        // As a signed int this is still positive, so the check for negative lengths lets it
        // through. Adding only 16 bytes more gives 0x80000000, which no longer fits, and the
        // overflow has to be caught.
        m.msg_namelen = 0x7ffffff0;
        us.fill(UA_MSG, &m, sizeof m);
        io_uring_sqe *sqe = next_sqe(ctx, OP_RECVMSG_, fd, 2);
        sqe->addr = UA_MSG;
        // The value 0x2 asks for a multishot receive, which takes its buffers from a provided
        // group, hence the select flag on the next line.
        sqe->ioprio = 0x2;
        sqe->flags = SQE_BUFFER_SELECT;
        ASSERT_EQ(ring_enter(rfd, 1, 0, 0), 1);
        std::vector<io_uring_cqe> c = reap(ctx);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].res, -EOVERFLOW);
    });
}

// ---- Receives on local sockets ----

constexpr u8 OP_CLOSE_ = 19, OP_RECV_ = 27;
constexpr u8 SQE_IO_LINK_ = 0x4;

struct uring_unix : unix_test::unix_family {
    void SetUp() override
    {
        unix_family::SetUp();
        rings_ready();
    }
};

// Runs body with a ring and a connected local stream pair, as process 1.
template <typename F> void with_unix_pair(F body)
{
    cred_test::as_process1([&] {
        rcu_running();
        ring_params p = {};
        long rfd = ring_setup(test_user::place(&p, sizeof p));
        ASSERT_GE(rfd, 0);
        auto [a, b] = unix_test::pair(SOCK_STREAM);
        ASSERT_GE(a, 0);
        // The body takes over a and has to see that it is closed, itself or through a request;
        // only b is closed here.
        body(ctx_of(rfd), rfd, a, b);
        close_now(b);
        close_ring(rfd);
        unix_test::settle();
    });
}

// Returns the entry so that a caller can still add flags before submitting.
io_uring_sqe *recv_sqe(io_ring_ctx *ctx, int fd, void *ubuf, u32 len, u64 data)
{
    io_uring_sqe *sqe = next_sqe(ctx, OP_RECV_, fd, data);
    sqe->addr = reinterpret_cast<unsigned long>(ubuf);
    sqe->len = len;
    return sqe;
}

TEST_F(uring_unix, a_waiting_receive_keeps_its_socket_after_the_descriptor_is_closed)
{
    with_unix_pair([](io_ring_ctx *ctx, long rfd, int a, int b) {
        void *ubuf = test_user::place(nullptr, 64);
        recv_sqe(ctx, a, ubuf, 64, 0x51);
        ASSERT_EQ(ring_enter(rfd, 1, 0, 0), 1);
        EXPECT_TRUE(reap(ctx).empty()) << "nothing to receive yet: the request waits";
        close_now(a);
        // Any release caused by the close gets its chance to run before the peer sends. Had the
        // socket gone with its descriptor, the send would fail with -EPIPE, as it does in the next
        // test.
        unix_test::settle();
        EXPECT_EQ(unix_test::send(b, "late bytes"), 10) << "the peer is still connected";
        std::vector<io_uring_cqe> c = reap(ctx);
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].user_data, 0x51u);
        EXPECT_EQ(c[0].res, 10);
        EXPECT_EQ(test_user::read(ubuf, 10), "late bytes");
    });
}

TEST_F(uring_unix, a_receive_and_the_close_of_its_descriptor_in_one_submission)
{
    struct row {
        const char *what;
        u8 recv_flags;
    } rows[] = {
        {"the receive completes first", 0},
        {"the close is linked after the receive", SQE_IO_LINK_},
    };
    for (const row &r : rows) {
        with_unix_pair([&](io_ring_ctx *ctx, long rfd, int a, int b) {
            // The data is there before the submission, so the receive can complete at once instead
            // of waiting with the socket held.
            EXPECT_EQ(unix_test::send(b, "in one go"), 9);
            void *ubuf = test_user::place(nullptr, 64);
            // The link flag on the receive makes the close start only after it. Without the flag
            // the two entries are merely submitted in this order.
            recv_sqe(ctx, a, ubuf, 64, 0x61)->flags = r.recv_flags;
            next_sqe(ctx, OP_CLOSE_, a, 0x62);
            ASSERT_EQ(ring_enter(rfd, 2, 0, 0), 2) << r.what;
            std::vector<io_uring_cqe> c = reap(ctx);
            unix_test::settle();
            // The close may complete in the first batch or only after the settling, so both
            // batches are joined before the count and the order are checked.
            std::vector<io_uring_cqe> more = reap(ctx);
            c.insert(c.end(), more.begin(), more.end());
            ASSERT_EQ(c.size(), 2u) << r.what;
            EXPECT_EQ(c[0].user_data, 0x61u) << r.what;
            EXPECT_EQ(c[0].res, 9) << r.what;
            EXPECT_EQ(c[1].user_data, 0x62u) << r.what;
            EXPECT_EQ(c[1].res, 0) << r.what;
            EXPECT_EQ(test_user::read(ubuf, 9), "in one go") << r.what;
            EXPECT_EQ(unix_test::recv(a, 4).first, -EBADF) << r.what << ": the descriptor is gone";
            // A completed receive that still held a reference would keep the socket alive, and
            // this send would return 1.
            EXPECT_EQ(unix_test::send(b, "x"), -EPIPE) << r.what << ": and with it the socket";
        });
    }
}

TEST_F(uring_unix, a_receive_into_a_buffer_it_may_not_write_completes_with_efault)
{
    // The first buffer starts 16 bytes below the user limit and is 64 long, so it ends 48 bytes
    // above it and fails the range check up front. The second is within range and fails only when
    // bytes are copied, so the test makes no claim about what is left in the socket.
    struct row {
        const char *what;
        void *ubuf;
        bool data_kept; // refused before the socket is read
    } rows[] = {
        {"a buffer reaching past the user limit", reinterpret_cast<void *>(user_addr_limit - 16), true},
        {"an unmapped buffer", test_user::unmapped(), false},
    };
    for (const row &r : rows) {
        with_unix_pair([&](io_ring_ctx *ctx, long rfd, int a, int b) {
            EXPECT_EQ(unix_test::send(b, "kept"), 4);
            recv_sqe(ctx, a, r.ubuf, 64, 0x71);
            ASSERT_EQ(ring_enter(rfd, 1, 0, 0), 1) << r.what;
            std::vector<io_uring_cqe> c = reap(ctx);
            ASSERT_EQ(c.size(), 1u) << r.what;
            EXPECT_EQ(c[0].res, -EFAULT) << r.what;
            if (r.data_kept)
                EXPECT_EQ(unix_test::recv(a, 64).second, "kept") << r.what << ": nothing was taken from the socket";
            close_now(a);
        });
    }
}

// ---- Busy polling ----

sock *target;

// Packet handler of the busy-poll tests: stamps target with the NAPI id the packet came through,
// then queues the packet there. target must be set before the first frame is delivered.
int rcv_to_sock(skbuff *skb, net_device *, packet_type *, net_device *)
{
    sk_mark_napi_id(target, skb);
    // A nonzero result means the packet was not queued and still belongs to this handler, which
    // frees it; on success the socket's queue owns it.
    if (__sock_queue_rcv_skb(target, skb)) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    return NET_RX_SUCCESS;
}

// Each poll of the device lets 50 us of virtual time pass.
void poll_takes_time(net_device *) { udelay(50); }

struct uring_napi : family_env {
    void SetUp() override
    {
        family_env::SetUp();
        ASSERT_EQ(net_dev_init(), 0);
        rings_ready();
    }
};

// The 16-byte registration record.
struct napi_reg {
    // In microseconds; the registration test sees 50000 come back as 10000, the cap of 10 ms.
    u32 busy_poll_to;
    // The opcode selects the operation: 0 sets the tracking mode, 1 adds a NAPI id, 2 removes one.
    // The pad bytes must be zero or the record is refused.
    u8 prefer_busy_poll, opcode, pad[2];
    // Its meaning depends on the opcode: a tracking mode for 0, a NAPI id for 1 and 2.
    u32 op_param;
    u32 resv;
};
static_assert(sizeof(napi_reg) == 16);

// A record at UA_MSG of the address space the busy-poll tests run in.
void *urec(const napi_reg &r)
{
    EXPECT_EQ(copy_to_user(test_uspace::user_space::ptr(UA_MSG), &r, sizeof r), 0ul);
    return test_uspace::user_space::ptr(UA_MSG);
}
// The kernel writes the settings it replaced over the same user record, so this has to be read
// before the next urec overwrites it.
napi_reg urec_back()
{
    napi_reg r;
    EXPECT_EQ(copy_from_user(&r, test_uspace::user_space::ptr(UA_MSG), sizeof r), 0ul);
    return r;
}

// Leaving out busy_poll_to registers a busy-poll time of 0, which matters only for opcode 0.
long napi_op(long rfd, u8 opcode, u32 param, u32 busy_poll_to = 0)
{
    napi_reg r = {busy_poll_to, 0, opcode, {0, 0}, param, 0};
    return ring_register(rfd, REGISTER_NAPI, urec(r), 1);
}

// Runs body with a started test device polled through a NAPI context, a socket of the test
// family that has received through it, and a ring.
template <typename F> void with_napi_socket(F body)
{
    // The socket has to receive one frame before any test runs, because that is how it learns its
    // NAPI id. The steps therefore go from packet handler to device to socket to a first delivery,
    // and only then to the ring.
    with_families([&] {
        rcu_running();
        packet_type pt = {};
        pt.type = cpu_to_be16(0x0801);
        pt.rcv = rcv_to_sock;
        dev_add_pack(&pt);
        testdev::config cfg;
        cfg.napi_weight = 64;
        net_device *dev = add_dev(&init_net, cfg, "ubp%d");
        ASSERT_NE(dev, nullptr);
        testdev::start(dev);
        napi_struct *napi = testdev::napi_of(dev);
        napi_enable(napi);
        int fd = __sys_socket(OTHER_FAMILY, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        target = sock_of(fd);
        cfg.rx_ring.push_back(testdev::frame(nullptr, 0x0801));
        // Scheduling with bottom halves off and then enabling them runs the poll right here, so
        // the frame has been delivered by the time the NAPI id is checked.
        local_bh_disable();
        napi_schedule(napi);
        local_bh_enable();
        ASSERT_EQ(READ_ONCE(target->sk_napi_id), napi->napi_id);
        // The first packet has served its purpose. Left in the queue, it would make a poll armed
        // on this socket complete at once.
        kfree_skb(skb_dequeue(&target->sk_receive_queue));
        {
            test_uspace::user_space us;
            us.map_range(UA, 0x4000);
            ring_params p = {};
            us.fill(UA_PARAMS, &p, sizeof p);
            long rfd = ring_setup(test_uspace::user_space::ptr(UA_PARAMS));
            ASSERT_GE(rfd, 0);
            // Set only after the first delivery and cleared before teardown, so that the added
            // time applies to the polls the body causes.
            cfg.poll_hook = poll_takes_time;
            body(cfg, napi, ctx_of(rfd), rfd, fd);
            cfg.poll_hook = nullptr;
            close_ring(rfd);
        }
        close_now(fd);
        napi_disable(napi);
        remove_dev(dev);
        // pt lives on this stack frame, so it must be off the handler list before the function
        // returns; the device that could deliver to it is already gone.
        dev_remove_pack(&pt);
    });
}

// Counts the log entries from index from onward that begin with the poll prefix. Callers pass the
// log size taken before the step they measure.
size_t polls_in(const testdev::config &cfg, size_t from)
{
    size_t n = 0;
    for (size_t i = from; i < cfg.log.size(); i++)
        n += cfg.log[i].rfind("poll ", 0) == 0;
    return n;
}

TEST_F(uring_napi, a_poll_armed_on_a_socket_tracks_its_context_until_the_entry_expires)
{
    with_napi_socket([](testdev::config &cfg, napi_struct *napi, io_ring_ctx *ctx, long rfd, int fd) {
        EXPECT_EQ(napi_op(rfd, 0, IO_NAPI_TRACKING_DYNAMIC, 100), 0);
        // Switching the mode on adds no entry by itself; tracking starts when a request is armed
        // on a socket.
        EXPECT_FALSE(io_napi(ctx));
        io_uring_sqe *sqe = next_sqe(ctx, OP_POLL_ADD_, fd, 3);
        // The 32-bit event mask goes in with its 16-bit halves swapped, as big-endian machines
        // pass it: POLLIN, 1, becomes 0x10000.
        sqe->rw_flags = (POLLIN << 16) | (POLLIN >> 16);
        ASSERT_EQ(ring_enter(rfd, 1, 0, 0), 1);
        EXPECT_TRUE(io_napi(ctx)) << "arming learnt the socket's context";
        EXPECT_EQ(__io_napi_add_id(ctx, napi->napi_id, IO_NAPI_TRACKING_DYNAMIC), -EEXIST) << "tracked once";
        // Within its time a pass polls the context and keeps the entry.
        size_t before = cfg.log.size();
        EXPECT_EQ(io_napi_sqpoll_busy_poll(ctx), 1);
        EXPECT_EQ(polls_in(cfg, before), 2u) << "the pass, and the last poll as the context is given back";
        EXPECT_TRUE(io_napi(ctx));
        // A minute later with no poll arming refreshing it, the next pass drops it.
        unsigned long until = jiffies + 61 * HZ;
        // The wait goes one second past the minute, so the entry is certainly older than its
        // lifetime. time_before keeps the comparison right if jiffies wraps.
        while (time_before(jiffies, until))
            msleep(1000);
        // The pass that finds the entry expired still returns 1; the removal shows in the io_napi
        // check and in the 0 of the pass after it.
        EXPECT_EQ(io_napi_sqpoll_busy_poll(ctx), 1);
        EXPECT_FALSE(io_napi(ctx)) << "the expired entry was removed";
        EXPECT_EQ(io_napi_sqpoll_busy_poll(ctx), 0) << "nothing left to poll";
        // The armed poll still completes when data comes.
        cfg.rx_ring.push_back(testdev::frame(nullptr, 0x0801));
        local_bh_disable();
        napi_schedule(napi);
        local_bh_enable();
        std::vector<io_uring_cqe> c = reap(ctx);
        // Exactly one CQE also shows that the busy-poll passes above did not complete the armed
        // poll without data.
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].res, s32(POLLIN));
        // A socket that never received names no context: arming adds nothing.
        int other = __sys_socket(OTHER_FAMILY, SOCK_DGRAM, 0);
        sqe = next_sqe(ctx, OP_POLL_ADD_, other, 4);
        sqe->rw_flags = (POLLIN << 16) | (POLLIN >> 16);
        ASSERT_EQ(ring_enter(rfd, 1, 0, 0), 1);
        EXPECT_FALSE(io_napi(ctx));
        close_now(other);
        reap(ctx);
    });
}

TEST_F(uring_napi, the_busy_loop_of_a_wait_ends_on_a_signal_enough_cqes_its_time_or_the_deadline)
{
    with_napi_socket([](testdev::config &cfg, napi_struct *napi, io_ring_ctx *ctx, long rfd, int) {
        ASSERT_EQ(napi_op(rfd, 0, IO_NAPI_TRACKING_STATIC, 1000), 0);
        ASSERT_EQ(napi_op(rfd, 1, napi->napi_id), 0);
        ASSERT_EQ(napi_op(rfd, 1, napi->napi_id), -EEXIST);
        // An id that cannot name a context gives -EINVAL, unlike a valid one already in the list,
        // which gives -EEXIST.
        ASSERT_EQ(napi_op(rfd, 1, 1), -EINVAL);
        u32 tail = READ_ONCE(ctx->ring_header->cq_tail);
        struct row {
            const char *what;
            bool cqes_there;
            bool signal;
            s64 deadline_us; // 0: none
            // Bounds on the time the loop may take. At 50 us a poll, the busy-poll time of 1000 us
            // is about 20 polls and the deadline of 300 us is 6; the upper bounds leave two or
            // three polls for overshoot.
            s64 min_us, max_us;
        } rows[] = {
            {"the busy-poll time", false, false, 0, 1000, 1150},
            // One pass: a poll and the last poll as the context is given back.
            {"enough CQEs", true, false, 0, 0, 100},
            {"a pending signal", false, true, 0, 0, 100},
            {"the wait's deadline", false, false, 300, 300, 450},
        };
        for (const row &r : rows) {
            io_napi_wait w = {};
            // A wait is satisfied when the CQ tail reaches this value. The current tail is
            // satisfied already, while one more asks for a CQE that never comes, so another
            // condition has to end the loop.
            w.cq_tail = r.cqes_there ? tail : tail + 1;
            // The count is taken fresh, so a difference in timeouts cannot be what ends the loop.
            w.nr_timeouts = READ_ONCE(ctx->cq_timeouts);
            ktime_t start = ktime_get();
            unsigned long t0 = busy_loop_current_time();
            // Row times are in microseconds and ktime in nanoseconds, so 300 becomes 300000.
            // KTIME_MAX stands for no deadline.
            w.timeout = r.deadline_us ? start + r.deadline_us * 1000 : KTIME_MAX;
            if (r.signal)
                set_tsk_thread_flag(current, tif_sigpending);
            size_t before = cfg.log.size();
            __io_napi_busy_loop(ctx, &w);
            // Microseconds on the busy-poll clock (nanoseconds in units of 1024).
            s64 took = s64(u64(busy_loop_current_time() - t0) * 1024 / 1000);
            // Left set, the flag would end the loops of the following rows early.
            if (r.signal)
                clear_tsk_thread_flag(current, tif_sigpending);
            EXPECT_GE(took, r.min_us) << r.what << ", polls " << polls_in(cfg, before);
            EXPECT_LE(took, r.max_us) << r.what;
            EXPECT_GE(polls_in(cfg, before), 1u) << r.what << ": the context was polled";
        }
        // No entry left, no loop: the wait goes to sleep at once.
        ASSERT_EQ(napi_op(rfd, 2, napi->napi_id), 0);
        ASSERT_EQ(napi_op(rfd, 2, napi->napi_id), -ENOENT);
        // Neither CQEs, a signal nor a deadline would end this wait, so a poll count of 0 can only
        // come from the empty list.
        io_napi_wait w = {tail + 1, READ_ONCE(ctx->cq_timeouts), KTIME_MAX, 0, false};
        size_t before = cfg.log.size();
        __io_napi_busy_loop(ctx, &w);
        EXPECT_EQ(polls_in(cfg, before), 0u);
    });
}

TEST_F(uring_napi, registration_checks_its_record_and_reports_the_settings_it_replaces)
{
    with_napi_socket([](testdev::config &, napi_struct *, io_ring_ctx *, long rfd, int) {
        napi_reg r = {50000, 1, 0, {0, 0}, IO_NAPI_TRACKING_STATIC, 0};
        ASSERT_EQ(ring_register(rfd, REGISTER_NAPI, urec(r), 1), 0);
        napi_reg back = urec_back();
        EXPECT_EQ(back.op_param, u32(IO_NAPI_TRACKING_INACTIVE)) << "the settings before";
        // A new ring starts with the system-wide busy-poll time.
        EXPECT_EQ(back.busy_poll_to, sysctl_net_busy_poll);
        // The second registration is made to read back what the first one stored, since the
        // settings come out only when they are replaced.
        r = {0, 0, 0, {0, 0}, IO_NAPI_TRACKING_STATIC, 0};
        ASSERT_EQ(ring_register(rfd, REGISTER_NAPI, urec(r), 1), 0);
        back = urec_back();
        EXPECT_EQ(back.busy_poll_to, 10000u) << "capped at 10 ms";
        EXPECT_EQ(back.prefer_busy_poll, 1u);
        EXPECT_EQ(back.op_param, u32(IO_NAPI_TRACKING_STATIC));
        // Each record is wrong in a single place, so its error can be put down to that field.
        struct bad {
            const char *what;
            napi_reg rec;
            long res;
        } bads[] = {
            {"a pad byte", {0, 0, 0, {1, 0}, 1, 0}, -EINVAL},
            {"the reserved word", {0, 0, 0, {0, 0}, 1, 7}, -EINVAL},
            {"mode 2", {0, 0, 0, {0, 0}, 2, 0}, -EINVAL},
            {"operation 3", {0, 0, 3, {0, 0}, 0, 0}, -EINVAL},
        };
        for (const bad &b : bads)
            EXPECT_EQ(ring_register(rfd, REGISTER_NAPI, urec(b.rec), 1), b.res) << b.what;
        EXPECT_EQ(ring_register(rfd, REGISTER_NAPI, reinterpret_cast<void *>(uintptr_t(0x30000000)), 1), -EFAULT);
        // In dynamic mode ids cannot be added by hand.
        EXPECT_EQ(napi_op(rfd, 0, IO_NAPI_TRACKING_DYNAMIC), 0);
        EXPECT_EQ(napi_op(rfd, 1, 9), -EINVAL);
        // Unregistering ignores the old contents of r as far as this test goes; what counts is
        // that the mode in force, dynamic, is written back over them.
        EXPECT_EQ(ring_register(rfd, UNREGISTER_NAPI, urec(r), 1), 0);
        EXPECT_EQ(urec_back().op_param, u32(IO_NAPI_TRACKING_DYNAMIC));
        EXPECT_EQ(napi_op(rfd, 1, 9), -EINVAL) << "inactive";
        // A ring of polled completions does no busy polling.
        ring_params p = {};
        p.flags = SETUP_POLLED_COMPLETIONS;
        // The first ring's parameters were dealt with when it was set up, so their area can be
        // used again for this one.
        EXPECT_EQ(copy_to_user(test_uspace::user_space::ptr(UA_PARAMS), &p, sizeof p), 0ul);
        long iopoll = ring_setup(test_uspace::user_space::ptr(UA_PARAMS));
        ASSERT_GE(iopoll, 0);
        EXPECT_EQ(napi_op(iopoll, 0, IO_NAPI_TRACKING_STATIC), -EINVAL);
        // with_napi_socket closes only the ring it made, so this one is closed here, while the
        // address space and the device still exist.
        close_ring(iopoll);
    });
}

} // namespace
