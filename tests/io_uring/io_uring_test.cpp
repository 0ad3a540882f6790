// io_uring on the booted kernel: the bodies run as process 1 with an address space of their own,
// the real allocator, task work and I/O threads.  The configuration check as a table, setup
// records and wild ring indexes as bad-input tables, mmap of the rings, the mixed-CQE filler,
// the lost-CQE counter reported once, failures in links (skip-success and hard links), lazy
// wake-up of deferred work, worker limits, hashed work in order, and ring teardown with
// requests still in a worker.  Then reads, writes and polls: the poll ownership word and the
// interleavings of wake-ups, removals and re-arms, the release order of tagged fixed-file nodes,
// the coalescing and charging of compound pages, restart codes and malformed requests.
#include "../epoll/epoll_env.h"

#include <asm/alloc_fault.h>
#include <asm/traps.h>
#include <hosted/uaccess.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/user_return.h>
#include <vorel/cpuhotplug.h>
#include <vorel/anon_inodes.h>
#include <vorel/blk-mq.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/exit.h>
#include <vorel/futex.h>
#include <vorel/hrtimer.h>
#include <vorel/io_uring.h>
#include <vorel/io_uring_cmd.h>
#include <vorel/poll.h>
#include <vorel/io_uring_types.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/rcutree.h>
#include <vorel/shmem_fs.h>
#include <vorel/uaccess.h>
#include <vorel/workqueue.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../../io_uring/io_uring.h"
#include "../../io_uring/kbuf.h"
#include "../../io_uring/rw.h"
#include "../../kernel/rcu/rcu.h"

using namespace vorel;
using pipe_test::sc;

namespace {

constexpr unsigned long PS = 4096;
constexpr unsigned long UNMAPPED = 0x30000000;

// The calling task's own address space while the object lives.
struct space {
    mm_struct *mm;
    mm_struct *saved_mm;
    unsigned long saved_pgdir;
    hosted_fault_handler_t saved_handler;
    space() : mm(mm_alloc())
    {
        mm->mmap_base = 0x80000000;
        mm->flags |= MMF_TOPDOWN;
        saved_mm = current->mm;
        saved_pgdir = current->thread.pgdir;
        saved_handler = hosted_page_fault_handler;
        current->mm = mm;
        current->thread.pgdir = reinterpret_cast<unsigned long>(mm->pgd);
        hosted_page_fault_handler = do_page_fault;
    }
    space(const space &) = delete;
    void exit()
    {
        if (!mm)
            return;
        current->mm = saved_mm;
        current->thread.pgdir = saved_pgdir;
        hosted_page_fault_handler = saved_handler;
        mmput(mm);
        mm = nullptr;
    }
    ~space() { exit(); }
};

template <typename T> void uput(unsigned long ua, const T &v)
{
    T copy = v;
    ASSERT_EQ(copy_to_user(reinterpret_cast<void *>(ua), &copy, sizeof copy), 0ul);
}
template <typename T> T uget(unsigned long ua)
{
    T v{};
    EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void *>(ua), sizeof v), 0ul);
    return v;
}

struct arena {
    unsigned long base, next, end;
    explicit arena(size_t len = 16 * PS)
        : base(vm_mmap(nullptr, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0)), next(base),
          end(base + len)
    {
    }
    unsigned long take(size_t len)
    {
        unsigned long a = next;
        next += (len + 63) & ~63ul;
        EXPECT_LE(next, end);
        return a;
    }
};

void rcu_running()
{
    if (!rcu_state.gp_kthread) {
        rcu_spawn_gp_kthread();
        rcu_set_runtime_mode();
    }
}

// Closed rings are freed by the exit work, which asks each task that used a ring to let it go
// through task work: the test task runs its task work until every ring is gone.  It does so as
// io_uring's own waits do, clearing the notification flag the task work raised: the test task
// never returns to user mode, where that flag would be cleared, and a flag left set makes every
// later interruptible sleep of the task return at once.
void settle()
{
    for (int i = 0; i < 1000 && atomic_read(&io_ring_ctx_count); i++) {
        io_run_task_work();
        msleep(5);
    }
    io_run_task_work();
    EXPECT_EQ(atomic_read(&io_ring_ctx_count), 0);
    rcu_barrier();
}

void run_uring(std::function<void(arena &)> body)
{
    epoll_test::run_ep([&] {
        rcu_running();
        static bool inited = false;
        if (!inited) {
            ASSERT_EQ(io_uring_init(), 0);
            // The hosted start-up runs no initcalls: the futex table the futex requests use.
            futex_init();
            inited = true;
        }
        space s;
        arena a;
        body(a);
        epoll_test::close_everything();
        io_uring_task_cancel();
        // Ring mappings hold their files: the address space goes first.
        s.exit();
        files_test::settle_fput();
        settle();
    });
}

long setup(arena &a, unsigned entries, ring_params p, ring_params *out = nullptr)
{
    unsigned long up = a.take(sizeof p);
    uput(up, p);
    long fd = sc(sys_io_uring_setup, entries, up);
    if (out)
        *out = uget<ring_params>(up);
    return fd;
}

ring_params params(u32 flags, u32 cq = 0)
{
    ring_params p;
    std::memset(&p, 0, sizeof p);
    p.flags = flags;
    p.cq_size = cq;
    return p;
}

io_ring_ctx *ctx_of(long fd) { return static_cast<io_ring_ctx *>(pipe_test::file_of_fd(int(fd))->private_data); }

io_uring_sqe *next_sqe(io_ring_ctx *ctx)
{
    io_ring_header *h = ctx->ring_header;
    u32 tail = h->sq_tail;
    u32 idx = tail & h->sq_mask;
    if (ctx->sq_index_array)
        ctx->sq_index_array[idx] = idx;
    auto *sqe = static_cast<io_uring_sqe *>(ctx->sqe_array) + idx;
    std::memset(sqe, 0, sizeof *sqe);
    h->sq_tail = tail + 1;
    return sqe;
}

io_uring_sqe *nop(io_ring_ctx *ctx, u64 data, u8 flags = 0, u32 nop_flags = 0, u32 len = 0)
{
    io_uring_sqe *sqe = next_sqe(ctx);
    sqe->opcode = OP_NOP;
    sqe->user_data = data;
    sqe->flags = flags;
    sqe->rw_flags = nop_flags;
    sqe->len = len;
    return sqe;
}

long enter(long fd, unsigned submit, unsigned min, unsigned flags, unsigned long arg = 0, unsigned long sz = 0)
{
    return sc(sys_io_uring_enter, unsigned(fd), submit, min, flags, arg, sz);
}

// The CQEs from head to tail (16-byte slots; a big one counts as its first slot), consumed.
std::vector<io_uring_cqe> reap(io_ring_ctx *ctx)
{
    std::vector<io_uring_cqe> out;
    io_ring_header *h = ctx->ring_header;
    auto *cqes = reinterpret_cast<io_uring_cqe *>(reinterpret_cast<char *>(h) + 48);
    unsigned stride = (ctx->flags & SETUP_BIG_CQE) ? 2 : 1;
    while (h->cq_head != h->cq_tail) {
        io_uring_cqe c = cqes[(h->cq_head & h->cq_mask) * stride];
        out.push_back(c);
        h->cq_head += (c.flags & CQE_BIG) && (ctx->flags & SETUP_MIXED_CQE) ? 2 : 1;
    }
    return out;
}

struct io_uring_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

} // namespace

// ---- Configuration ----

TEST_F(io_uring_t, prepare_config_flag_combinations_and_sizes)
{
    struct row {
        const char *what;
        u32 entries, flags, cq;
        int result;
        u32 sq_out, cq_out;
    } rows[] = {
        {"plain 3", 3, 0, 0, 0, 4, 8},
        {"a bit at 0x200000", 4, 0x200000, 0, -EINVAL, 0, 0},
        {"rewind without no-index-array", 4, SETUP_SQ_REWIND, 0, -EINVAL, 0, 0},
        {"rewind with a submit thread", 4, SETUP_SQ_REWIND | SETUP_NO_INDEX_ARRAY | SETUP_SUBMIT_THREAD, 0, -EINVAL, 0, 0},
        {"rewind with no-index-array", 4, SETUP_SQ_REWIND | SETUP_NO_INDEX_ARRAY, 0, 0, 4, 8},
        {"registered fd only without user memory", 4, SETUP_REGISTERED_FD_ONLY, 0, -EINVAL, 0, 0},
        {"submit thread with work flag", 4, SETUP_SUBMIT_THREAD | SETUP_WORK_FLAG, 0, -EINVAL, 0, 0},
        {"submit thread with cooperative", 4, SETUP_SUBMIT_THREAD | SETUP_COOPERATIVE, 0, -EINVAL, 0, 0},
        {"submit thread with deferred work", 4, SETUP_SUBMIT_THREAD | SETUP_DEFERRED_WORK | SETUP_ONE_SUBMITTER, 0, -EINVAL, 0, 0},
        {"work flag alone", 4, SETUP_WORK_FLAG, 0, -EINVAL, 0, 0},
        {"work flag with cooperative", 4, SETUP_WORK_FLAG | SETUP_COOPERATIVE, 0, 0, 4, 8},
        {"hybrid poll without polled completions", 4, SETUP_HYBRID_POLL, 0, -EINVAL, 0, 0},
        {"deferred work without one submitter", 4, SETUP_DEFERRED_WORK, 0, -EINVAL, 0, 0},
        {"mixed cqe with big cqe", 4, SETUP_MIXED_CQE | SETUP_BIG_CQE, 0, -EINVAL, 0, 0},
        {"mixed sqe with big sqe", 4, SETUP_MIXED_SQE | SETUP_BIG_SQE, 0, -EINVAL, 0, 0},
        {"no entries", 0, 0, 0, -EINVAL, 0, 0},
        {"32769", 32769, 0, 0, -EINVAL, 0, 0},
        {"32769 clamped", 32769, SETUP_CLAMP, 0, 0, 32768, 65536},
        {"cq size 0", 4, SETUP_CQ_SIZE, 0, -EINVAL, 0, 0},
        {"cq size 2 for 4", 4, SETUP_CQ_SIZE, 2, -EINVAL, 0, 0},
        {"cq size 5 for 4", 4, SETUP_CQ_SIZE, 5, 0, 4, 8},
        {"cq size 65537", 4, SETUP_CQ_SIZE, 65537, -EINVAL, 0, 0},
        {"cq size 65537 clamped", 4, SETUP_CQ_SIZE | SETUP_CLAMP, 65537, 0, 4, 65536},
        {"mixed sqe with 1 entry", 1, SETUP_MIXED_SQE, 0, -EOVERFLOW, 0, 0},
        {"mixed cqe with 1 cq entry", 1, SETUP_MIXED_CQE | SETUP_CQ_SIZE, 1, -EOVERFLOW, 0, 0},
    };
    for (const row &r : rows) {
        io_ctx_config c;
        std::memset(&c, 0, sizeof c);
        c.p.sq_size = r.entries;
        c.p.flags = r.flags;
        c.p.cq_size = r.cq;
        EXPECT_EQ(io_prepare_config(&c), r.result) << r.what;
        if (r.result == 0) {
            EXPECT_EQ(c.p.sq_size, r.sq_out) << r.what;
            EXPECT_EQ(c.p.cq_size, r.cq_out) << r.what;
        }
    }
    // The ring sizes: 48 + 16 per CQE, the index array behind it, doubled CQEs, 128-byte SQEs.
    io_ctx_config c;
    std::memset(&c, 0, sizeof c);
    c.p.sq_size = 4;
    ASSERT_EQ(io_prepare_config(&c), 0);
    EXPECT_EQ(c.ring_size, 48u + 16 * 8 + 4 * 4);
    EXPECT_EQ(c.p.sq_offsets.index_array, 48u + 16 * 8);
    EXPECT_EQ(c.sqe_size, 4u * 64);
    std::memset(&c, 0, sizeof c);
    c.p.sq_size = 4;
    c.p.flags = SETUP_NO_INDEX_ARRAY | SETUP_BIG_CQE | SETUP_BIG_SQE;
    ASSERT_EQ(io_prepare_config(&c), 0);
    EXPECT_EQ(c.ring_size, 2u * (48 + 16 * 8));
    EXPECT_EQ(c.p.sq_offsets.index_array, 0u);
    EXPECT_EQ(c.sqe_size, 4u * 128);
}

TEST_F(io_uring_t, bad_setup_records_get_the_error_and_leave_nothing_charged)
{
    run_uring([](arena &a) {
        long before = atomic_long_read(&current_cred()->user->locked_vm);
        struct row {
            const char *what;
            unsigned entries;
            ring_params p;
            long result;
        } rows[] = {
            {"a reserved word", 4, [] { auto p = params(0); p.reserved[1] = 1; return p; }(), -EINVAL},
            {"bad flags", 4, params(0x400000), -EINVAL},
            {"user memory at an unmapped address",
             4,
             [] {
                 auto p = params(SETUP_USER_MEMORY);
                 p.cq_offsets.user_address = UNMAPPED;
                 p.sq_offsets.user_address = UNMAPPED + PS;
                 return p;
             }(),
             -EFAULT},
            {"user memory without addresses", 4, params(SETUP_USER_MEMORY), -EFAULT},
            {"user memory not page aligned",
             4,
             [] {
                 auto p = params(SETUP_USER_MEMORY);
                 p.cq_offsets.user_address = UNMAPPED + 8;
                 p.sq_offsets.user_address = UNMAPPED + PS;
                 return p;
             }(),
             -EINVAL},
        };
        for (const row &r : rows)
            EXPECT_EQ(setup(a, r.entries, r.p), r.result) << r.what;
        EXPECT_EQ(sc(sys_io_uring_setup, 4, UNMAPPED), -EFAULT);
        EXPECT_EQ(atomic_long_read(&current_cred()->user->locked_vm), before);
    });
}

TEST_F(io_uring_t, setup_fills_the_record_and_the_rings_map_at_their_offsets)
{
    run_uring([](arena &a) {
        ring_params out;
        long fd = setup(a, 3, params(0), &out);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(out.sq_size, 4u);
        EXPECT_EQ(out.cq_size, 8u);
        EXPECT_EQ(out.features, 0x3ffffu);
        EXPECT_EQ(out.sq_offsets.index_array, 176u);
        EXPECT_EQ(out.cq_offsets.cqes, 48u);
        file *f = pipe_test::file_of_fd(int(fd));
        unsigned long ring = vm_mmap(f, 0, PS, PROT_READ | PROT_WRITE, MAP_SHARED, RING_OFF_SQ_RING);
        ASSERT_LT(ring, 0xfffff000ul);
        EXPECT_EQ(uget<u32>(ring + 24), 4u);  // SQ entries
        EXPECT_EQ(uget<u32>(ring + 28), 8u);  // CQ entries
        EXPECT_EQ(uget<u32>(ring + 20), 7u);  // CQ mask
        unsigned long sqes = vm_mmap(f, 0, PS, PROT_READ | PROT_WRITE, MAP_SHARED, RING_OFF_SQES);
        ASSERT_LT(sqes, 0xfffff000ul);
        // A NOP written through the mappings completes into the mapped CQ.
        io_uring_sqe sqe;
        std::memset(&sqe, 0, sizeof sqe);
        sqe.user_data = 0x1234;
        uput(sqes, sqe);
        uput<u32>(ring + 176, 0);
        uput<u32>(ring + 4, 1);
        EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        EXPECT_EQ(uget<u32>(ring + 12), 1u);
        EXPECT_EQ(uget<u64>(ring + 48), 0x1234u);
        EXPECT_EQ(uget<s32>(ring + 56), 0);
        for (unsigned long off : {0x18000000ul, 0x20000000ul, 0x28000000ul})
            EXPECT_EQ(long(vm_mmap(f, 0, PS, PROT_READ, MAP_SHARED, off)), -EINVAL) << std::hex << off;
    });
}

// ---- Submission ----

TEST_F(io_uring_t, wild_indexes_and_tails_are_counted_as_dropped_and_never_read_outside)
{
    run_uring([](arena &a) {
        long fd = setup(a, 4, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        io_ring_header *h = ctx->ring_header;
        struct row {
            const char *what;
            u32 index;
        } rows[] = {{"the SQ size", 4}, {"far out", 0x7fffffff}, {"all ones", 0xffffffffu}};
        u32 dropped = 0;
        for (const row &r : rows) {
            nop(ctx, 1);
            u32 idx = (h->sq_tail - 1) & h->sq_mask;
            ctx->sq_index_array[idx] = r.index;
            // The entry is used up but not counted as submitted.
            EXPECT_EQ(enter(fd, 1, 0, 0), 0) << r.what;
            EXPECT_EQ(h->sq_head, h->sq_tail) << r.what;
            EXPECT_EQ(h->sq_dropped, ++dropped) << r.what;
        }
        // A tail far ahead of the head: at most the SQ size is consumed.
        h->sq_tail = h->sq_head + 1000;
        for (u32 i = 0; i < 4; i++)
            ctx->sq_index_array[i] = i;
        std::memset(ctx->sqe_array, 0, 4 * sizeof(io_uring_sqe));
        EXPECT_EQ(enter(fd, 100, 0, 0), 4);
        // A tail behind the head counts as a full ring too, and nothing hangs.
        h->sq_tail = h->sq_head - 1;
        EXPECT_EQ(enter(fd, 2, 0, 0), 2);
        h->sq_tail = h->sq_head;
        reap(ctx);
        EXPECT_EQ(enter(fd, 8, 0, 0), 0);
    });
}

TEST_F(io_uring_t, failures_in_links_with_skip_success_and_hard_links)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        // A NOP failing at prepare with skip-success still posts its CQE; the one linked after it
        // is cancelled without one.
        nop(ctx, 1, SQE_LINK | SQE_SKIP_SUCCESS, 0x40);
        nop(ctx, 2, SQE_SKIP_SUCCESS);
        EXPECT_EQ(enter(fd, 2, 0, 0), 2);
        task_work_run();
        enter(fd, 0, 0, ENTER_GETEVENTS);
        auto got = reap(ctx);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].user_data, 1u);
        EXPECT_EQ(got[0].res, -EINVAL);

        // A NOP failing when started (an injected negative result): a hard link lets the next run,
        // a soft link cancels it.
        nop(ctx, 3, SQE_HARD_LINK, NOP_INJECT_RESULT, u32(-5));
        nop(ctx, 4);
        nop(ctx, 5, SQE_LINK, NOP_INJECT_RESULT, u32(-5));
        nop(ctx, 6);
        EXPECT_EQ(enter(fd, 4, 4, ENTER_GETEVENTS), 4);
        got = reap(ctx);
        ASSERT_EQ(got.size(), 4u);
        s32 res[7] = {};
        for (auto &c : got)
            res[c.user_data] = c.res;
        EXPECT_EQ(res[3], -5);
        EXPECT_EQ(res[4], 0);
        EXPECT_EQ(res[5], -5);
        EXPECT_EQ(res[6], -ECANCELED);

        // A drain after a skip-success request is refused.
        nop(ctx, 7, SQE_SKIP_SUCCESS);
        nop(ctx, 8, SQE_DRAIN);
        EXPECT_EQ(enter(fd, 2, 1, ENTER_GETEVENTS), 2);
        got = reap(ctx);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].user_data, 8u);
        EXPECT_EQ(got[0].res, -EOPNOTSUPP);
    });
}

namespace {

// Two 128-byte entries of a fuzzed submission, as a big-endian program wrote them: a cancel
// request with fixed file, drain, hard link and async, an ioprio and a personality it cannot
// have; an unknown opcode 142 with fixed file, link, hard link and async.
constexpr const char runaway_entries[] =
    "0e1b113900000014ddb66bbb9bdfe9c80000000010048d2c00000000000095591600003947fbaa0048000d7fa4005ed8c9c54cc43d"
    "9d00000030005b00f5c8002400a7e50000000900abe816bc00ca010000000010049c560000011683d5f800fc0000fd00000ce300b73d"
    "9d855064a02400d0c15500009d8fe365342a000000"
    "8e1d00130000000b002f5cfa0da023d9000000006d5cad4c0000000448003baad8ace86580c652bcb0d50000f7276e00cc005a5554e4"
    "cd819602bbf400000d0025d1f6000000000c000a995c8d00f2b300000000100451f40000001000129e4b9bb8708e0049000c00d5ea98"
    "ef0637e700ec008964d200c37c4300005cfa316f";

u64 be_at(const u8 *p, unsigned n)
{
    u64 v = 0;
    for (unsigned i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

// Entry i of a ring of 128-byte entries, filled from 128 big-endian bytes: the fields in this
// machine's order, the operation area after byte 64 as it stands.
void put_big_sqe(io_ring_ctx *ctx, unsigned i, const u8 *b)
{
    auto *sqe = reinterpret_cast<io_uring_sqe *>(static_cast<char *>(ctx->sqe_array) + size_t(i) * 128);
    sqe->opcode = b[0];
    sqe->flags = b[1];
    sqe->ioprio = u16(be_at(b + 2, 2));
    sqe->fd = s32(be_at(b + 4, 4));
    sqe->off = be_at(b + 8, 8);
    sqe->addr = be_at(b + 16, 8);
    sqe->len = u32(be_at(b + 24, 4));
    sqe->rw_flags = u32(be_at(b + 28, 4));
    sqe->user_data = be_at(b + 32, 8);
    sqe->buf_index = u16(be_at(b + 40, 2));
    sqe->personality = u16(be_at(b + 42, 2));
    sqe->file_index = u32(be_at(b + 44, 4));
    sqe->addr3 = be_at(b + 48, 8);
    sqe->pad = be_at(b + 56, 8);
    std::memcpy(reinterpret_cast<u8 *>(sqe) + 64, b + 64, 64);
}

} // namespace

// The fuzzed submission: the chain of entries 0-2 (2 a plain NOP) is drained and hard-linked,
// its head fails at preparation and its second member has an unknown opcode; entry 3 is a NOP
// after it.  The enter returns, and each entry completes once: both failures with -EINVAL, the
// NOP in the chain cancelled, the last NOP after the drain with 0.  Nothing overflows.
TEST_F(io_uring_t, a_fuzzed_drained_hard_linked_chain_completes_each_entry_once)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(SETUP_BIG_SQE));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        std::vector<u8> bytes(256);
        for (unsigned i = 0; i < 256; i++)
            bytes[i] = u8(std::stoi(std::string(runaway_entries + 2 * i, 2), nullptr, 16));
        put_big_sqe(ctx, 0, bytes.data());
        put_big_sqe(ctx, 1, bytes.data() + 128);
        for (unsigned i = 2; i < 4; i++)
            std::memset(static_cast<char *>(ctx->sqe_array) + i * 128, 0, 128);
        for (unsigned i = 0; i < 4; i++)
            ctx->sq_index_array[i] = i;
        ctx->ring_header->sq_tail = 4;
        EXPECT_EQ(enter(fd, 4, 0, ENTER_GETEVENTS), 4);
        EXPECT_EQ(enter(fd, 0, 4, ENTER_GETEVENTS), 0);
        auto got = reap(ctx);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].user_data, 0x1600003947fbaa00ull);
        EXPECT_EQ(got[0].res, -EINVAL);
        EXPECT_EQ(got[1].user_data, 0xd8ace86580c652bcull);
        EXPECT_EQ(got[1].res, -EINVAL);
        EXPECT_EQ(got[2].user_data, 0u);
        EXPECT_EQ(got[2].res, -ECANCELED);
        EXPECT_EQ(got[3].user_data, 0u);
        EXPECT_EQ(got[3].res, 0);
        EXPECT_EQ(ctx->ring_header->cq_overflow, 0u);
        EXPECT_TRUE(list_empty(&ctx->overflow_list));
    });
}

// Chains with drains, links and hard links whose members fail at preparation (an ioprio a NOP
// cannot have), with an unknown opcode or when they run (an injected result), each submitted in
// one or more rounds before anything is reaped, into a CQ of 8 entries: completions beyond the
// CQ wait in the overflow list and come out when the CQ is read.  Every entry completes once,
// with the result its rules give.
TEST_F(io_uring_t, chains_with_failing_members_into_full_rings_as_a_table)
{
    enum kind { OK, RUN_FAIL, PREP_FAIL, UNKNOWN };
    struct member {
        u8 flags;
        kind what;
        s32 res;
    };
    struct row {
        const char *what;
        std::vector<member> chain;
        unsigned rounds;
    };
    const row rows[] = {
        {"soft link, a member fails when run",
         {{SQE_LINK, OK, 0}, {SQE_LINK, RUN_FAIL, -5}, {0, OK, -ECANCELED}}, 1},
        {"hard link, a member fails when run",
         {{SQE_HARD_LINK, RUN_FAIL, -5}, {SQE_HARD_LINK, OK, 0}, {0, OK, 0}}, 1},
        {"hard link, the head fails at preparation",
         {{SQE_HARD_LINK, PREP_FAIL, -EINVAL}, {SQE_HARD_LINK, OK, -ECANCELED}, {0, OK, -ECANCELED}}, 1},
        {"soft link, the middle has an unknown opcode",
         {{SQE_LINK, OK, -ECANCELED}, {SQE_LINK, UNKNOWN, -EINVAL}, {0, OK, -ECANCELED}}, 1},
        {"drained hard link, head and second fail at submission, then a NOP",
         {{SQE_DRAIN | SQE_HARD_LINK | SQE_ASYNC, PREP_FAIL, -EINVAL},
          {SQE_LINK | SQE_HARD_LINK | SQE_ASYNC, UNKNOWN, -EINVAL},
          {0, OK, -ECANCELED},
          {0, OK, 0}},
         1},
        {"a drain behind a failing soft link",
         {{SQE_LINK, RUN_FAIL, -5}, {0, OK, -ECANCELED}, {SQE_DRAIN, OK, 0}}, 1},
        {"the drained chain three times: 12 completions for 8 slots",
         {{SQE_DRAIN | SQE_HARD_LINK | SQE_ASYNC, PREP_FAIL, -EINVAL},
          {SQE_LINK | SQE_HARD_LINK | SQE_ASYNC, UNKNOWN, -EINVAL},
          {0, OK, -ECANCELED},
          {0, OK, 0}},
         3},
        {"hard links failing when run, three rounds into 8 slots",
         {{SQE_HARD_LINK, RUN_FAIL, -5}, {SQE_HARD_LINK | SQE_ASYNC, RUN_FAIL, -5}, {0, OK, 0}}, 3},
        {"soft links failing at preparation, four rounds into 8 slots",
         {{SQE_LINK, OK, -ECANCELED}, {SQE_LINK, PREP_FAIL, -EINVAL}, {0, OK, -ECANCELED}}, 4},
    };
    for (const row &r : rows)
        run_uring([&](arena &a) {
            long fd = setup(a, 8, params(SETUP_CQ_SIZE, 8));
            ASSERT_GE(fd, 0) << r.what;
            io_ring_ctx *ctx = ctx_of(fd);
            std::map<u64, s32> want;
            for (unsigned round = 0; round < r.rounds; round++) {
                for (unsigned i = 0; i < r.chain.size(); i++) {
                    const member &m = r.chain[i];
                    u64 data = 100 * (round + 1) + i;
                    io_uring_sqe *sqe = nop(ctx, data, m.flags);
                    if (m.what == RUN_FAIL) {
                        sqe->rw_flags = NOP_INJECT_RESULT;
                        sqe->len = u32(-5);
                    } else if (m.what == PREP_FAIL) {
                        sqe->ioprio = 1;
                    } else if (m.what == UNKNOWN) {
                        sqe->opcode = 142;
                    }
                    want[data] = m.res;
                }
                EXPECT_EQ(enter(fd, unsigned(r.chain.size()), 0, 0), long(r.chain.size())) << r.what;
            }
            std::map<u64, s32> got;
            size_t seen = 0;
            for (int tries = 0; tries < 50 && seen < want.size(); tries++) {
                EXPECT_EQ(enter(fd, 0, 1, ENTER_GETEVENTS), 0) << r.what;
                for (const io_uring_cqe &c : reap(ctx)) {
                    EXPECT_EQ(got.count(c.user_data), 0u) << r.what << ": " << c.user_data << " twice";
                    got[c.user_data] = c.res;
                    seen++;
                }
            }
            EXPECT_EQ(got, want) << r.what;
            EXPECT_EQ(seen, want.size()) << r.what;
            EXPECT_EQ(ctx->ring_header->cq_overflow, 0u) << r.what;
            EXPECT_TRUE(list_empty(&ctx->overflow_list)) << r.what;
            EXPECT_FALSE(ctx->ring_header->sq_flags & SQ_CQ_OVERFLOW) << r.what;
        });
}

// A full CQ whose overflow entries cannot be allocated: each completion beyond the CQ is lost
// and counted, the next wait reports -EBADR once, and the ring goes on.
TEST_F(io_uring_t, completions_beyond_a_full_cq_without_memory_are_counted_as_lost)
{
    run_uring([](arena &a) {
        long fd = setup(a, 4, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        for (u64 d = 1; d <= 8; d += 4) {
            for (u64 k = 0; k < 4; k++)
                nop(ctx, d + k);
            EXPECT_EQ(enter(fd, 4, 0, 0), 4);
        }
        // The CQ (8 entries) is full; a linked chain of three then finds no overflow memory.
        nop(ctx, 9, SQE_LINK);
        nop(ctx, 10, SQE_HARD_LINK, NOP_INJECT_RESULT, u32(-5));
        nop(ctx, 11);
        hosted_alloc_faults.fail_kmalloc = true;
        long sub = enter(fd, 3, 0, 0);
        for (int i = 0; i < 20; i++)
            io_run_task_work();
        hosted_alloc_faults.fail_kmalloc = false;
        EXPECT_EQ(sub, 3);
        EXPECT_EQ(ctx->ring_header->cq_overflow, 3u);
        EXPECT_TRUE(list_empty(&ctx->overflow_list));
        auto first = reap(ctx);
        ASSERT_EQ(first.size(), 8u);
        for (u64 d = 1; d <= 8; d++)
            EXPECT_EQ(first[d - 1].user_data, d);
        // A wait on the empty CQ reports the loss once; the next one is an ordinary wait.
        EXPECT_EQ(enter(fd, 0, 1, ENTER_GETEVENTS), -EBADR);
        nop(ctx, 12);
        EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        auto got = reap(ctx);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].user_data, 12u);
    });
}

TEST_F(io_uring_t, submit_all_goes_on_after_a_bad_entry_and_drain_waits_for_earlier_requests)
{
    run_uring([](arena &a) {
        long plain = setup(a, 4, params(0));
        long all = setup(a, 4, params(SETUP_SUBMIT_ALL));
        ASSERT_GE(plain, 0);
        ASSERT_GE(all, 0);
        for (long fd : {plain, all}) {
            io_ring_ctx *ctx = ctx_of(fd);
            nop(ctx, 1);
            nop(ctx, 2)->opcode = 65;
            nop(ctx, 3);
            long want = fd == plain ? 2 : 3;
            EXPECT_EQ(enter(fd, 3, unsigned(want), ENTER_GETEVENTS), want);
            EXPECT_EQ(reap(ctx).size(), size_t(want));
        }
        // A drained NOP behind async ones completes after them.
        long d = setup(a, 4, params(0));
        ASSERT_GE(d, 0);
        io_ring_ctx *ctx = ctx_of(d);
        nop(ctx, 10, SQE_ASYNC);
        nop(ctx, 11, SQE_ASYNC);
        nop(ctx, 12, SQE_DRAIN);
        EXPECT_EQ(enter(d, 3, 3, ENTER_GETEVENTS), 3);
        auto got = reap(ctx);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[2].user_data, 12u);
    });
}

// ---- Completions ----

TEST_F(io_uring_t, a_big_cqe_at_the_last_slot_of_a_mixed_cq_leaves_a_filler)
{
    run_uring([](arena &a) {
        long fd = setup(a, 2, params(SETUP_MIXED_CQE));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        ASSERT_EQ(ctx->cq_entries, 4u);
        for (u64 d = 1; d <= 3; d++) {
            nop(ctx, d);
            EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        }
        EXPECT_EQ(reap(ctx).size(), 3u);
        io_uring_sqe *sqe = nop(ctx, 9, 0, NOP_CQE32);
        sqe->off = 0x1111;
        sqe->addr = 0x2222;
        EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        io_ring_header *h = ctx->ring_header;
        auto *cqes = reinterpret_cast<io_uring_cqe32 *>(reinterpret_cast<char *>(h) + 48);
        auto *slot = reinterpret_cast<io_uring_cqe *>(cqes);
        EXPECT_EQ(h->cq_tail, 6u);
        EXPECT_EQ(slot[3].flags, CQE_SKIP);
        EXPECT_EQ(slot[3].user_data, 0u);
        EXPECT_EQ(slot[0].user_data, 9u);
        EXPECT_EQ(slot[0].flags, CQE_BIG);
        EXPECT_EQ(cqes[0].extra1, 0x1111u);
        EXPECT_EQ(cqes[0].extra2, 0x2222u);
        // A 32-byte CQE on a ring of 16-byte ones is refused at prepare.
        long small = setup(a, 2, params(0));
        nop(ctx_of(small), 5, 0, NOP_CQE32);
        EXPECT_EQ(enter(small, 1, 1, ENTER_GETEVENTS), 1);
        auto got = reap(ctx_of(small));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].res, -EINVAL);
    });
}

TEST_F(io_uring_t, a_lost_cqe_is_counted_and_reported_once)
{
    run_uring([](arena &a) {
        long fd = setup(a, 2, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        // An overflow entry that could not be allocated.
        mutex_lock(&ctx->ring_lock);
        EXPECT_FALSE(io_cqring_add_overflow(ctx, nullptr));
        mutex_unlock(&ctx->ring_lock);
        EXPECT_EQ(ctx->ring_header->cq_overflow, 1u);
        EXPECT_EQ(enter(fd, 0, 1, ENTER_GETEVENTS), -EBADR);
        // The next wait is an ordinary one: it times out.
        unsigned long ts = a.take(16);
        uput<ring_timespec>(ts, {0, 1000000});
        unsigned long arg = a.take(sizeof(wait_arg));
        wait_arg w = {0, 0, 0, ts};
        uput(arg, w);
        EXPECT_EQ(enter(fd, 0, 1, ENTER_GETEVENTS | ENTER_EXT_ARG, arg, sizeof w), -ETIME);
        EXPECT_EQ(enter(fd, 0, 1, ENTER_GETEVENTS | ENTER_EXT_ARG, arg, 16), -EINVAL);
        EXPECT_EQ(enter(fd, 0, 1, ENTER_GETEVENTS | ENTER_EXT_ARG, UNMAPPED, sizeof w), -EFAULT);
        EXPECT_EQ(enter(fd, 0, 0, 0x100), -EINVAL);
        EXPECT_EQ(ctx->ring_header->cq_overflow, 1u);
    });
}

TEST_F(io_uring_t, a_full_cq_overflows_in_order)
{
    run_uring([](arena &a) {
        long fd = setup(a, 2, params(0));
        io_ring_ctx *ctx = ctx_of(fd);
        for (u64 d = 1; d <= 6; d += 2) {
            nop(ctx, d);
            nop(ctx, d + 1);
            EXPECT_EQ(enter(fd, 2, 0, 0), 2);
        }
        EXPECT_TRUE(ctx->ring_header->sq_flags & SQ_CQ_OVERFLOW);
        EXPECT_EQ(reap(ctx).size(), 4u);
        EXPECT_EQ(enter(fd, 0, 2, ENTER_GETEVENTS), 0);
        auto got = reap(ctx);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].user_data, 5u);
        EXPECT_EQ(got[1].user_data, 6u);
        EXPECT_FALSE(ctx->ring_header->sq_flags & SQ_CQ_OVERFLOW);
    });
}

// ---- Task work ----

TEST_F(io_uring_t, deferred_work_wakes_the_waiter_only_at_the_wanted_count)
{
    run_uring([](arena &a) {
        long fd = setup(a, 4, params(SETUP_DEFERRED_WORK | SETUP_ONE_SUBMITTER));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        // A stand-in submitter asleep, waiting for two more CQEs.
        task_struct *sleeper = test_kthread(
            [](void *) -> int {
                set_current_state(TASK_INTERRUPTIBLE);
                schedule();
                do_exit(0);
            },
            nullptr, true, "sleeper");
        msleep(1);
        task_struct *saved = ctx->submitter;
        ctx->submitter = sleeper;
        ctx->wait_target = 2;
        io_request reqs[3];
        std::memset(reqs, 0, sizeof reqs);
        for (io_request &r : reqs)
            r.ctx = ctx;
        io_req_local_work_add(&reqs[0], TW_LAZY_WAKE);
        EXPECT_NE(READ_ONCE(sleeper->state), TASK_RUNNING);
        io_req_local_work_add(&reqs[1], TW_LAZY_WAKE);
        EXPECT_EQ(reqs[1].work_ahead, 2u);
        msleep(1);
        // Woken: it ran to its end.
        EXPECT_NE(READ_ONCE(sleeper->exit_state), 0);
        // A non-lazy addition forces the count.
        io_req_local_work_add(&reqs[2], 0);
        EXPECT_EQ(reqs[2].work_ahead, 0x7fffffffu);
        llist_del_all(&ctx->deferred_work);
        ctx->wait_target = 0xffffffffu;
        ctx->submitter = saved;
        put_task_struct(sleeper);
    });
}

// ---- Workers ----

TEST_F(io_uring_t, async_nops_run_in_a_worker_bounded_by_the_sq_size)
{
    run_uring([](arena &a) {
        long fd = setup(a, 2, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        io_wq *wq = current->io_uring->tctx_workers;
        ASSERT_NE(wq, nullptr);
        EXPECT_EQ(io_wq_max_of(wq, 0), 2u);
        for (u64 d = 1; d <= 2; d++)
            nop(ctx, d, SQE_ASYNC);
        EXPECT_EQ(enter(fd, 2, 2, ENTER_GETEVENTS), 2);
        auto got = reap(ctx);
        EXPECT_EQ(got.size(), 2u);
        EXPECT_GE(io_wq_nr_workers(wq, 0), 1u);
        EXPECT_LE(io_wq_nr_workers(wq, 0), 2u);
        // Hashed items of one bucket run as one run, in order.
        std::vector<io_request *> reqs;
        mutex_lock(&ctx->ring_lock);
        for (u64 d = 10; d < 18; d++) {
            if (!ctx->submit_batch.free_list)
                ASSERT_TRUE(__io_alloc_req_refill(ctx));
            io_request *req = ctx->submit_batch.free_list;
            ctx->submit_batch.free_list = req->comp_next;
            std::memset(req, 0, sizeof *req);
            req->ctx = ctx;
            req->tctx = current->io_uring;
            req->opcode = OP_NOP;
            req->cqe.user_data = d;
            if (--req->tctx->cached_refs < 0)
                io_task_refs_refill(req->tctx);
            reqs.push_back(req);
        }
        mutex_unlock(&ctx->ring_lock);
        for (io_request *req : reqs) {
            io_wq_hash_work(&req->work, 7);
            io_wq_enqueue(wq, &req->work);
        }
        EXPECT_EQ(enter(fd, 0, 4, ENTER_GETEVENTS), 0);
        std::vector<unsigned long long> order;
        for (int i = 0; i < 20 && order.size() < 8; i++) {
            for (auto &c : reap(ctx))
                order.push_back(c.user_data);
            if (order.size() < 8)
                enter(fd, 0, 1, ENTER_GETEVENTS);
        }
        ASSERT_EQ(order.size(), 8u);
        for (size_t i = 0; i < order.size(); i++)
            EXPECT_EQ(order[i], 10 + i);
    });
}

TEST_F(io_uring_t, an_idle_pool_keeps_its_last_worker_past_5_s_and_tears_down)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_wq *wq = current->io_uring->tctx_workers;
        ASSERT_NE(wq, nullptr);
        io_ring_ctx *ctx = ctx_of(fd);
        nop(ctx, 1, SQE_ASYNC);
        EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        EXPECT_EQ(reap(ctx).size(), 1u);
        EXPECT_EQ(io_wq_nr_workers(wq, 0), 1u);
        // Past the idle time the pool's last worker stays (only a pool with more leaves), the
        // pool still runs work, and the teardown after the wait ends.
        for (int i = 0; i < 55; i++) {
            io_run_task_work();
            msleep(100);
        }
        EXPECT_EQ(io_wq_nr_workers(wq, 0), 1u);
        nop(ctx, 2, SQE_ASYNC);
        EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        auto got = reap(ctx);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].user_data, 2u);
    });
}

TEST_F(io_uring_t, a_pool_follows_its_cpu_through_the_hotplug_state)
{
    run_uring([](arena &a) {
        long fd = setup(a, 4, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        nop(ctx, 1, SQE_ASYNC);
        EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        EXPECT_EQ(reap(ctx).size(), 1u);
        io_wq *wq = current->io_uring->tctx_workers;
        ASSERT_NE(wq, nullptr);
        ASSERT_EQ(io_wq_nr_workers(wq, 0), 1u);
        int state = io_wq_cpuhp_state();
        ASSERT_GE(state, int(CPUHP_AP_ONLINE_DYN));
        cpumask mask;
        io_wq_cpu_mask_of(wq, &mask);
        EXPECT_TRUE(cpumask_test_cpu(0, &mask));
        // Leaving the state runs its offline callback for CPU 0: the mask loses it; joining
        // again with the online callback gives it back.
        ASSERT_EQ(__cpuhp_state_remove_instance(state, io_wq_cpuhp_node(wq), true), 0);
        io_wq_cpu_mask_of(wq, &mask);
        EXPECT_FALSE(cpumask_test_cpu(0, &mask));
        ASSERT_EQ(__cpuhp_state_add_instance(state, io_wq_cpuhp_node(wq), true), 0);
        io_wq_cpu_mask_of(wq, &mask);
        EXPECT_TRUE(cpumask_test_cpu(0, &mask));
        nop(ctx, 2, SQE_ASYNC);
        EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        auto got = reap(ctx);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].user_data, 2u);
    });
}

TEST_F(io_uring_t, a_pool_for_64_entries_is_bounded_at_4)
{
    run_uring([](arena &a) {
        long fd = setup(a, 64, params(0));
        ASSERT_GE(fd, 0);
        io_wq *wq = current->io_uring->tctx_workers;
        ASSERT_NE(wq, nullptr);
        EXPECT_EQ(io_wq_max_of(wq, 0), 4u);
        int counts[2] = {0, 0};
        EXPECT_EQ(io_wq_max_workers(wq, counts), 0);
        EXPECT_EQ(counts[0], 4);
        io_ring_ctx *ctx = ctx_of(fd);
        nop(ctx, 1, SQE_ASYNC);
        EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        EXPECT_EQ(io_wq_nr_workers(wq, 0), 1u);
    });
}

// ---- Teardown ----

TEST_F(io_uring_t, a_ring_closed_with_requests_in_flight_is_freed_once)
{
    run_uring([](arena &a) {
        for (int round = 0; round < 3; round++) {
            long fd = setup(a, 8, params(0));
            ASSERT_GE(fd, 0);
            io_ring_ctx *ctx = ctx_of(fd);
            for (u64 d = 1; d <= 8; d++)
                nop(ctx, d, d % 2 ? SQE_ASYNC : SQE_LINK);
            EXPECT_EQ(enter(fd, 8, 0, 0), 8);
            epoll_test::close_fd_(fd);
        }
        io_uring_task_cancel();
        settle();
    });
}

TEST_F(io_uring_t, rings_in_user_memory_stay_pinned_when_unmapped_and_refuse_mmap)
{
    run_uring([](arena &a) {
        unsigned long ringmem = vm_mmap(nullptr, 0, 2 * PS, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
        ASSERT_LT(ringmem, 0xfffff000ul);
        auto p = params(SETUP_USER_MEMORY | SETUP_REGISTERED_FD_ONLY);
        p.cq_offsets.user_address = ringmem;
        p.sq_offsets.user_address = ringmem + PS;
        long idx = setup(a, 4, p);
        ASSERT_GE(idx, 0);
        ASSERT_LT(idx, 16);
        io_task_ctx *tctx = current->io_uring;
        auto *ctx = static_cast<io_ring_ctx *>(tctx->ring_files[idx]->private_data);
        // The program's mapping goes; the pinned pages stay the ring's.
        EXPECT_EQ(vm_munmap(ringmem, 2 * PS), 0);
        nop(ctx, 42);
        EXPECT_EQ(enter(idx, 1, 1, ENTER_GETEVENTS | ENTER_REGISTERED_RING), 1);
        auto got = reap(ctx);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].user_data, 42u);
        // A registered index out of range or empty.
        EXPECT_EQ(enter(16, 0, 0, ENTER_REGISTERED_RING), -EINVAL);
        EXPECT_EQ(enter(idx == 15 ? 14 : 15, 0, 0, ENTER_REGISTERED_RING), -EBADF);
        // A ring in user memory has nothing to map.
        EXPECT_EQ(long(vm_mmap(tctx->ring_files[idx], 0, PS, PROT_READ, MAP_SHARED, RING_OFF_SQ_RING)), -EINVAL);
        // A descriptor that is not a ring.
        long efd = epoll_test::efd(0);
        EXPECT_EQ(enter(efd, 0, 0, 0), -EOPNOTSUPP);
        EXPECT_EQ(enter(999, 0, 0, 0), -EBADF);
    });
}

// ---- Registration ----

namespace {

long reg(long fd, unsigned op, unsigned long arg, unsigned nr)
{
    return sc(sys_io_uring_register, unsigned(fd), op, arg, nr);
}

} // namespace

TEST_F(io_uring_t, register_refuses_hostile_arguments_and_changes_nothing)
{
    run_uring([](arena &a) {
        long fd = setup(a, 4, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        long efd = epoll_test::efd(0);
        unsigned long zero = a.take(1024); // zeroed user memory
        unsigned long odd = zero + 1;
        unsigned long bad_efd = a.take(4);
        uput<s32>(bad_efd, 999);
        const unsigned long U = UNMAPPED, K = 0xc0001000ul;
        struct row {
            long fd;
            unsigned op;
            unsigned long arg;
            unsigned nr;
            long want;
        };
        const long R = fd, T = -1;
        const row rows[] = {
            {R, 38, 0, 0, -EINVAL},
            {R, 0x7fffffff, 0, 0, -EINVAL},
            {R, 36, 0, 0, -EOPNOTSUPP},
            {R, REGISTER_BUFFERS, 0, 1, -EINVAL},
            {R, REGISTER_BUFFERS, U, 1, -EFAULT},
            {R, REGISTER_BUFFERS, zero, 16385, -EINVAL},
            {R, REGISTER_FILES, U, 1, -EFAULT},
            {R, REGISTER_FILES_UPDATE, zero, 1, -ENXIO},
            {R, REGISTER_FILES2, zero, 16, -EINVAL},  // a record of 16 bytes
            {R, REGISTER_FILES2, zero, 32, -EINVAL},  // no slots
            {R, REGISTER_BUFFERS_UPDATE, zero, 32, -EINVAL},
            {R, REGISTER_CLONE_BUFFERS, U, 1, -EFAULT},
            {R, REGISTER_CLONE_BUFFERS, zero, 1, -ENXIO}, // from descriptor 0, this ring: no buffers
            {R, UNREGISTER_BUFFERS, zero, 0, -EINVAL},
            {R, UNREGISTER_FILES, 0, 1, -EINVAL},
            {R, REGISTER_EVENTFD, zero, 0, -EINVAL},
            {R, REGISTER_EVENTFD, U, 1, -EFAULT},
            {R, REGISTER_EVENTFD, K, 1, -EFAULT},
            {R, REGISTER_EVENTFD, bad_efd, 1, -EBADF},
            {R, UNREGISTER_EVENTFD, 0, 0, -ENXIO},
            {R, REGISTER_PROBE, 0, 1, -EINVAL},
            {R, REGISTER_PROBE, zero, 257, -EINVAL},
            {R, REGISTER_PROBE, U, 10, -EFAULT},
            {R, REGISTER_PROBE, K, 10, -EFAULT},
            {R, REGISTER_PERSONALITY, zero, 0, -EINVAL},
            {R, REGISTER_PERSONALITY, 0, 1, -EINVAL},
            {R, UNREGISTER_PERSONALITY, 0, 0, -EINVAL},
            {R, UNREGISTER_PERSONALITY, 0, 65536, -EINVAL},
            {R, UNREGISTER_PERSONALITY, zero, 1, -EINVAL},
            {R, REGISTER_RESTRICTIONS, U, 1, -EBADFD},
            {R, REGISTER_ENABLE_RINGS, 0, 0, -EBADFD},
            {R, REGISTER_ENABLE_RINGS, zero, 0, -EINVAL},
            {R, REGISTER_IOWQ_AFF, 0, 4, -EINVAL},
            {R, REGISTER_IOWQ_AFF, zero, 0, -EINVAL},
            {R, REGISTER_IOWQ_AFF, U, 4, -EFAULT},
            {R, REGISTER_IOWQ_AFF, odd, 4, -EINVAL}, // an empty mask, read at an odd address
            {R, UNREGISTER_IOWQ_AFF, zero, 0, -EINVAL},
            {R, REGISTER_IOWQ_MAX_WORKERS, zero, 1, -EINVAL},
            {R, REGISTER_IOWQ_MAX_WORKERS, U, 2, -EFAULT},
            {R, REGISTER_RING_FDS, U, 1, -EFAULT},
            {R, REGISTER_RING_FDS, zero, 0, -EINVAL},
            {R, REGISTER_RING_FDS, zero, 17, -EINVAL},
            {R, UNREGISTER_RING_FDS, U, 1, -EFAULT},
            {R, UNREGISTER_RING_FDS, zero, 17, -EINVAL},
            {R, REGISTER_PBUF_RING, zero, 1, -EINVAL}, // no entries
            {R, REGISTER_PBUF_RING, U, 1, -EFAULT},
            {R, REGISTER_PBUF_RING, K, 1, -EFAULT},
            {R, UNREGISTER_PBUF_RING, zero, 1, -ENOENT},
            {R, UNREGISTER_PBUF_RING, U, 1, -EFAULT},
            {R, REGISTER_PBUF_STATUS, zero, 1, -ENOENT},
            {R, REGISTER_PBUF_STATUS, U, 1, -EFAULT},
            {R, REGISTER_PBUF_RING, zero, 2, -EINVAL},
            {R, REGISTER_SYNC_CANCEL, 0, 1, -EINVAL},
            {R, REGISTER_FILE_ALLOC_RANGE, zero, 1, -EINVAL},
            {R, UNREGISTER_NAPI, zero, 0, -EINVAL},
            {R, REGISTER_CLOCK, 0, 0, -EINVAL},
            {R, REGISTER_CLOCK, zero, 1, -EINVAL},
            {R, REGISTER_CLOCK, U, 0, -EFAULT},
            {R, REGISTER_CLOCK, zero, 0, -EINVAL}, // clock id 0
            {R, REGISTER_SEND_MSG_RING, zero, 1, -EINVAL},
            {R, REGISTER_ZCRX_IFQ, zero, 1, -EOPNOTSUPP},
            {R, REGISTER_RESIZE_RINGS, zero, 1, -EINVAL}, // not a deferred-work ring
            {R, REGISTER_MEM_REGION, U, 1, -EFAULT},
            {R, REGISTER_MEM_REGION, zero, 0, -EINVAL},
            {R, REGISTER_QUERY, 0, 1, -EINVAL},
            {R, REGISTER_QUERY, U, 0, -EFAULT},
            {R, REGISTER_BPF_FILTER, zero, 1, -EINVAL},
            {R, REGISTER_BPF_FILTER, U, 1, -EFAULT},
            {R, REGISTER_BPF_FILTER, zero, 2, -EINVAL},
            {T, REGISTER_PERSONALITY, 0, 0, -EINVAL},
            {T, REGISTER_PROBE, zero, 1, -EINVAL},
            {T, REGISTER_QUERY, 0, 0, 0},
            {T, REGISTER_QUERY, zero, 1, -EINVAL},
            {T, REGISTER_SEND_MSG_RING, zero, 1, -EINVAL},
            {T, REGISTER_SEND_MSG_RING, U, 1, -EFAULT},
            {T, REGISTER_BPF_FILTER, zero, 0, -EINVAL},
            {T, REGISTER_RESTRICTIONS, U, 1, -EFAULT},
            {T, REGISTER_RESTRICTIONS, zero, 2, -EINVAL},
            {T, REGISTER_PROBE | REGISTER_USE_REGISTERED_RING, zero, 1, -EINVAL},
            {999, REGISTER_PROBE, zero, 1, -EBADF},
            {efd, REGISTER_PROBE, zero, 1, -EOPNOTSUPP},
            {16, REGISTER_PROBE | REGISTER_USE_REGISTERED_RING, zero, 1, -EINVAL},
            {3, REGISTER_PROBE | REGISTER_USE_REGISTERED_RING, zero, 1, -EBADF},
        };
        u32 flags = ctx->flags, state = ctx->state;
        for (const row &r : rows)
            EXPECT_EQ(reg(r.fd, r.op, r.arg, r.nr), r.want)
                << "fd " << r.fd << " op " << r.op << " arg 0x" << std::hex << r.arg << std::dec << " nr " << r.nr;
        EXPECT_EQ(ctx->flags, flags);
        EXPECT_EQ(ctx->state, state);
        EXPECT_EQ(ctx->ev_fd, nullptr);
        EXPECT_EQ(ctx->clockid, CLOCK_MONOTONIC);
        EXPECT_EQ(ctx->param_mem.ptr, nullptr);
        EXPECT_EQ(current->io_uring_restrict, nullptr);
        unsigned long idx = 0;
        EXPECT_EQ(xa_find(&ctx->personality_table, &idx, 0xffff, XA_PRESENT), nullptr);
        for (file *f : current->io_uring->ring_files)
            EXPECT_EQ(f, nullptr);
        // Still a working ring.
        nop(ctx, 1);
        EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        EXPECT_EQ(reap(ctx).size(), 1u);
    });
}

TEST_F(io_uring_t, restrictions_parse_whole_or_not_at_all_and_are_enforced_once_enabled)
{
    run_uring([](arena &a) {
        long fd = setup(a, 4, params(SETUP_START_DISABLED));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        auto put = [&](std::vector<ring_restriction> v) {
            unsigned long ua = a.take(v.size() * sizeof(ring_restriction) + 16);
            for (size_t i = 0; i < v.size(); i++)
                uput(ua + i * sizeof(ring_restriction), v[i]);
            return ua;
        };
        auto res = [](u16 type, u8 value) {
            ring_restriction r;
            std::memset(&r, 0, sizeof r);
            r.type = type;
            r.value = value;
            return r;
        };
        struct row {
            const char *what;
            std::vector<ring_restriction> v;
            unsigned nr;
        };
        const row bad[] = {
            {"type 4", {res(RESTRICTION_SQE_OP, 0), res(4, 0)}, 2},
            {"registration opcode 38", {res(RESTRICTION_REGISTER_OP, 38)}, 1},
            {"SQE opcode 65", {res(RESTRICTION_SQE_OP, 65)}, 1},
            {"108 entries", {res(RESTRICTION_SQE_OP, 0)}, 108},
        };
        for (const row &r : bad) {
            EXPECT_EQ(reg(fd, REGISTER_RESTRICTIONS, put(r.v), r.nr), -EINVAL) << r.what;
            // Nothing half-applied: the record is clear and registration still possible.
            EXPECT_FALSE(ctx->restrictions.sqe_registered) << r.what;
            EXPECT_FALSE(ctx->restrictions.register_registered) << r.what;
            EXPECT_FALSE(ctx->state & (RING_SQE_RESTRICTED | RING_REGISTER_RESTRICTED)) << r.what;
        }
        EXPECT_EQ(reg(fd, REGISTER_RESTRICTIONS, UNMAPPED, 1), -EFAULT);
        EXPECT_EQ(reg(fd, REGISTER_RESTRICTIONS, 0, 1), -EINVAL);
        // NOP with SQE_ASYNC required and SKIP_SUCCESS allowed; registration: enable and probe.
        unsigned long ok = put({res(RESTRICTION_SQE_OP, OP_NOP), res(RESTRICTION_SQE_FLAGS_REQUIRED, SQE_ASYNC),
                                res(RESTRICTION_SQE_FLAGS_ALLOWED, SQE_SKIP_SUCCESS),
                                res(RESTRICTION_REGISTER_OP, REGISTER_ENABLE_RINGS),
                                res(RESTRICTION_REGISTER_OP, REGISTER_PROBE)});
        EXPECT_EQ(reg(fd, REGISTER_RESTRICTIONS, ok, 5), 0);
        EXPECT_EQ(reg(fd, REGISTER_RESTRICTIONS, ok, 5), -EBUSY);
        // Registration restrictions apply only once the ring is enabled.
        EXPECT_EQ(reg(fd, REGISTER_PERSONALITY, 0, 0), 1);
        EXPECT_EQ(enter(fd, 0, 0, 0), -EBADFD);
        EXPECT_EQ(reg(fd, REGISTER_ENABLE_RINGS, 0, 0), 0);
        EXPECT_EQ(reg(fd, REGISTER_PERSONALITY, 0, 0), -EACCES);
        EXPECT_EQ(reg(fd, REGISTER_ENABLE_RINGS, 0, 0), -EBADFD);
        unsigned long probe = a.take(16 + 8);
        EXPECT_EQ(reg(fd, REGISTER_PROBE, probe, 1), 0);
        auto one = [&](u8 opcode, u8 flags) {
            io_uring_sqe *sqe = nop(ctx, 1, flags);
            sqe->opcode = opcode;
            enter(fd, 1, 1, ENTER_GETEVENTS);
            auto got = reap(ctx);
            return got.size() == 1 ? got[0].res : -1000;
        };
        EXPECT_EQ(one(OP_NOP, SQE_ASYNC), 0);
        EXPECT_EQ(one(OP_NOP, 0), -EACCES);                           // the required flag missing
        EXPECT_EQ(one(OP_NOP, SQE_ASYNC | SQE_LINK), -EACCES);        // a flag outside allowed | required
        EXPECT_EQ(one(OP_NOP, SQE_ASYNC | SQE_HARD_LINK), -EACCES);
        EXPECT_EQ(one(22, SQE_ASYNC), -EACCES);                       // an opcode not allowed (READ)
        nop(ctx, 3, SQE_ASYNC | SQE_SKIP_SUCCESS);                    // the allowed extra flag
        EXPECT_EQ(enter(fd, 1, 0, 0), 1);
        EXPECT_EQ(reap(ctx).size(), 0u);
        // A count of 0 refuses everything.
        long fd2 = setup(a, 4, params(SETUP_START_DISABLED));
        EXPECT_EQ(reg(fd2, REGISTER_RESTRICTIONS, ok, 0), 0);
        EXPECT_EQ(reg(fd2, REGISTER_ENABLE_RINGS, 0, 0), 0);
        EXPECT_EQ(reg(fd2, REGISTER_PROBE, probe, 1), -EACCES);
        io_ring_ctx *c2 = ctx_of(fd2);
        nop(c2, 9);
        EXPECT_EQ(enter(fd2, 1, 1, ENTER_GETEVENTS), 1);
        auto r2 = reap(c2);
        ASSERT_EQ(r2.size(), 1u);
        EXPECT_EQ(r2[0].res, -EACCES);
    });
}

TEST_F(io_uring_t, personalities_run_with_their_credentials_and_ids_are_handed_out_cyclically)
{
    run_uring([](arena &a) {
        long fd = setup(a, 4, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        const cred *mine = current_cred();
        long base = atomic_long_read(&mine->usage);
        for (long id = 1; id <= 3; id++)
            EXPECT_EQ(reg(fd, REGISTER_PERSONALITY, 0, 0), id);
        EXPECT_EQ(xa_load(&ctx->personality_table, 1), mine);
        EXPECT_EQ(atomic_long_read(&mine->usage), base + 3);
        io_uring_sqe *sqe = nop(ctx, 7);
        sqe->personality = 1;
        sqe = nop(ctx, 8);
        sqe->personality = 3;
        EXPECT_EQ(enter(fd, 2, 2, ENTER_GETEVENTS), 2);
        for (auto &c : reap(ctx))
            EXPECT_EQ(c.res, 0) << c.user_data;
        EXPECT_EQ(reg(fd, UNREGISTER_PERSONALITY, 0, 2), 0);
        EXPECT_EQ(reg(fd, UNREGISTER_PERSONALITY, 0, 2), -EINVAL);
        EXPECT_EQ(reg(fd, UNREGISTER_PERSONALITY, 0, 0), -EINVAL);
        sqe = nop(ctx, 9);
        sqe->personality = 2;
        EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        auto got = reap(ctx);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].res, -EINVAL);
        // Cyclic: the next id follows the last one handed out.
        EXPECT_EQ(reg(fd, REGISTER_PERSONALITY, 0, 0), 4);
        EXPECT_EQ(atomic_long_read(&mine->usage), base + 3);
    });
}

TEST_F(io_uring_t, personalities_fill_the_id_space_then_fail_with_earlier_ones_still_usable)
{
    run_uring([](arena &a) {
        long fd = setup(a, 4, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        const cred *mine = current_cred();
        long base = atomic_long_read(&mine->usage);
        // Ids run from 1 to 0xffff; every one is handed out once, in order.
        for (long id = 1; id <= 0xffff; id++) {
            long got = reg(fd, REGISTER_PERSONALITY, 0, 0);
            if (got != id) {
                ADD_FAILURE() << "registration " << id << " gave " << got;
                break;
            }
        }
        EXPECT_EQ(atomic_long_read(&mine->usage), base + 0xffff);
        EXPECT_EQ(reg(fd, REGISTER_PERSONALITY, 0, 0), -EBUSY);
        EXPECT_EQ(atomic_long_read(&mine->usage), base + 0xffff);
        io_uring_sqe *sqe = nop(ctx, 1);
        sqe->personality = 1;
        sqe = nop(ctx, 2);
        sqe->personality = 0xffff;
        EXPECT_EQ(enter(fd, 2, 2, ENTER_GETEVENTS), 2);
        for (auto &c : reap(ctx))
            EXPECT_EQ(c.res, 0) << c.user_data;
        // A freed id in the middle is found again once the range above it is full.
        EXPECT_EQ(reg(fd, UNREGISTER_PERSONALITY, 0, 300), 0);
        EXPECT_EQ(reg(fd, REGISTER_PERSONALITY, 0, 0), 300);
        EXPECT_EQ(reg(fd, REGISTER_PERSONALITY, 0, 0), -EBUSY);
    });
}

TEST_F(io_uring_t, resize_keeps_unread_cqes_in_order_across_a_wrap_and_in_flight_work)
{
    run_uring([](arena &a) {
        long fd = setup(a, 4, params(SETUP_DEFERRED_WORK | SETUP_ONE_SUBMITTER));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        ASSERT_EQ(ctx->cq_entries, 8u);
        // Move the heads to 6, then leave four CQEs at slots 6, 7, 0, 1.
        for (int i = 0; i < 6; i++)
            nop(ctx, 1);
        EXPECT_EQ(enter(fd, 4, 4, ENTER_GETEVENTS), 4);
        EXPECT_EQ(enter(fd, 2, 2, ENTER_GETEVENTS), 2);
        EXPECT_EQ(reap(ctx).size(), 6u);
        for (u64 d = 10; d < 14; d++)
            nop(ctx, d);
        EXPECT_EQ(enter(fd, 4, 4, ENTER_GETEVENTS), 4);
        // Too small for what is unread: refused, nothing moved.
        unsigned long up = a.take(sizeof(ring_params));
        auto p = params(SETUP_CQ_SIZE, 2);
        p.sq_size = 1;
        uput(up, p);
        io_ring_header *old = ctx->ring_header;
        EXPECT_EQ(reg(fd, REGISTER_RESIZE_RINGS, up, 1), -EOVERFLOW);
        EXPECT_EQ(ctx->ring_header, old);
        p = params(SETUP_CQ_SIZE | 0x40, 16);
        p.sq_size = 8;
        uput(up, p);
        EXPECT_EQ(reg(fd, REGISTER_RESIZE_RINGS, up, 1), -EINVAL); // a flag other than CQ_SIZE and CLAMP
        // An async NOP is in a worker while the rings change.
        nop(ctx, 20, SQE_ASYNC);
        EXPECT_EQ(enter(fd, 1, 0, 0), 1);
        p = params(SETUP_CQ_SIZE, 16);
        p.sq_size = 8;
        uput(up, p);
        EXPECT_EQ(reg(fd, REGISTER_RESIZE_RINGS, up, 1), 0);
        auto out = uget<ring_params>(up);
        EXPECT_EQ(out.sq_size, 8u);
        EXPECT_EQ(out.cq_size, 16u);
        EXPECT_NE(ctx->ring_header, old);
        EXPECT_EQ(ctx->ring_header->cq_mask, 15u);
        EXPECT_EQ(ctx->ring_header->sq_entries, 8u);
        EXPECT_EQ(ctx->ring_header->cq_head, 6u);
        EXPECT_EQ(enter(fd, 0, 5, ENTER_GETEVENTS), 0);
        auto got = reap(ctx);
        ASSERT_EQ(got.size(), 5u);
        for (u64 i = 0; i < 4; i++)
            EXPECT_EQ(got[i].user_data, 10 + i);
        EXPECT_EQ(got[4].user_data, 20u);
        // The new ring takes a full batch.
        for (u64 d = 30; d < 38; d++)
            nop(ctx, d);
        EXPECT_EQ(enter(fd, 8, 8, ENTER_GETEVENTS), 8);
        EXPECT_EQ(reap(ctx).size(), 8u);
    });
}

// ---- Reads, writes, polls, fixed files and registered buffers ----

namespace {

struct io_uring_rw_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

struct two_fds {
    long r, w;
};

two_fds make_pipe(arena &a)
{
    unsigned long u = a.take(8);
    EXPECT_EQ(sc(sys_pipe2, u, 0), 0);
    return {long(uget<s32>(u)), long(uget<s32>(u + 4))};
}

long kwrite(long fd, const char *text)
{
    return kernel_write(pipe_test::file_of_fd(int(fd)), text, std::strlen(text), nullptr);
}

io_uring_sqe *rw(io_ring_ctx *ctx, u8 op, long fd, unsigned long addr, u32 len, u64 off, u64 data)
{
    io_uring_sqe *sqe = next_sqe(ctx);
    sqe->opcode = op;
    sqe->fd = s32(fd);
    sqe->addr = addr;
    sqe->len = len;
    sqe->off = off;
    sqe->user_data = data;
    return sqe;
}

// Submits what is queued under the ring lock, as enter does, without running task work.
void submit_locked(io_ring_ctx *ctx, unsigned n)
{
    mutex_lock(&ctx->ring_lock);
    EXPECT_EQ(io_submit_sqes(ctx, n), int(n));
    mutex_unlock(&ctx->ring_lock);
}

u32 swapped(u32 ev) { return (ev << 16) | (ev >> 16); }

// A file whose reads and writes give a fixed result (a restart code, say).
long forced_result;
vorel::ssize_t forced_read_iter(kiocb *, iov_iter *) { return forced_result; }
file_ops forced_fops;

// A file of the test's own operations, reading through fn, installed as a descriptor; with
// nowait it accepts non-blocking attempts.
long install_read_file(const char *name, vorel::ssize_t (*fn)(kiocb *, iov_iter *), bool nowait)
{
    forced_fops.read_iter = fn;
    file *f = anon_inode_getfile(name, &forced_fops, nullptr, O_RDWR);
    EXPECT_FALSE(IS_ERR(f));
    if (IS_ERR(f))
        return -1;
    if (nowait)
        f->f_mode |= FMODE_NOWAIT;
    return epoll_test::install(f);
}

// Whether each read found a block plug installed on the submitting task.
std::vector<bool> plugged_reads;
vorel::ssize_t plug_seen_read_iter(kiocb *, iov_iter *to)
{
    plugged_reads.push_back(current->plug != nullptr);
    return long(iov_iter_count(to));
}

} // namespace

TEST_F(io_uring_rw_t, poll_ownership_word_steps_as_a_table)
{
    // The word: bit 31 cancel, bit 30 retry, bits 0-29 the count; from 128 on a waker only
    // flags a retry and owns the request when the count is 0.
    struct row {
        const char *what;
        u32 before;
        bool cancel; // the step is a cancellation mark instead of a wake-up
        bool owns;
        u32 after;
    } rows[] = {
        {"first wake-up owns", 0, false, true, 1},
        {"a wake-up while owned counts", 1, false, false, 2},
        {"127 held: counted", 127, false, false, 128},
        {"128 held: a retry is flagged", 128, false, false, 0x40000080},
        {"cancelled, nobody owning: owned with a retry", 0x80000000, false, true, 0xc0000001},
        {"cancelled and owned: a retry is flagged", 0x80000001, false, false, 0xc0000001},
        {"a retry flagged, nobody owning", 0x40000000, false, true, 0x40000001},
        {"cancellation keeps the count", 5, true, false, 0x80000005},
    };
    for (const row &r : rows) {
        io_request req;
        std::memset(&req, 0, sizeof req);
        atomic_set(&req.poll_refs, int(r.before));
        if (r.cancel)
            io_poll_mark_cancelled(&req);
        else
            EXPECT_EQ(io_poll_get_ownership(&req), r.owns) << r.what;
        EXPECT_EQ(u32(atomic_read(&req.poll_refs)), r.after) << r.what;
    }
}

TEST_F(io_uring_rw_t, poll_wake_cancel_and_rearm_interleavings_as_a_table)
{
    // Steps: 'w' a write to the pipe (a wake-up that queues task work), 'c' a POLL_REMOVE of the
    // poll, 'u' a POLL_REMOVE updating its events to EPOLLIN, 't' running task work.  The poll is
    // POLL_ADD 100 on the pipe's read end, with the events and flags of the row.
    struct cqe_want {
        u64 data;
        s32 res;
        u32 flags;
    };
    struct row {
        const char *what;
        u32 events, flags;
        const char *steps;
        std::vector<cqe_want> want;
    } rows[] = {
        {"a wake-up completes a one-shot poll", 0x1, 0, "wt", {{100, 0x1, 0}}},
        {"removal while the wake-up is pending: -EALREADY, the poll completes",
         0x1, 0, "wct", {{101, -EALREADY, 0}, {100, 0x1, 0}}},
        {"removal before the wake-up: the poll ends -ECANCELED", 0x1, 0, "ctwt", {{101, 0, 0}, {100, -ECANCELED, 0}}},
        {"an update re-arms with the new events", 0x2, 1, "utwt", {{101, 0, 0}, {100, 0x1, CQE_MORE}}},
        {"an update while the wake-up is pending: -EALREADY", 0x1, 1, "wut", {{101, -EALREADY, 0}, {100, 0x1, CQE_MORE}}},
    };
    for (const row &r : rows) {
        run_uring([&](arena &a) {
            long fd = setup(a, 8, params(0));
            ASSERT_GE(fd, 0);
            io_ring_ctx *ctx = ctx_of(fd);
            two_fds p = make_pipe(a);
            io_uring_sqe *sqe = next_sqe(ctx);
            sqe->opcode = OP_POLL_ADD;
            sqe->fd = s32(p.r);
            sqe->len = r.flags;
            sqe->rw_flags = swapped(r.events);
            sqe->user_data = 100;
            ASSERT_EQ(enter(fd, 1, 0, 0), 1);
            std::vector<io_uring_cqe> got;
            for (const char *s = r.steps; *s; s++) {
                switch (*s) {
                case 'w':
                    EXPECT_EQ(kwrite(p.w, "x"), 1);
                    break;
                case 'c':
                case 'u':
                    sqe = next_sqe(ctx);
                    sqe->opcode = OP_POLL_REMOVE;
                    sqe->addr = 100;
                    sqe->user_data = 101;
                    if (*s == 'u') {
                        sqe->len = 0x2;
                        sqe->rw_flags = swapped(0x1);
                    }
                    submit_locked(ctx, 1);
                    break;
                case 't':
                    io_run_task_work();
                    break;
                }
                for (const io_uring_cqe &c : reap(ctx))
                    got.push_back(c);
            }
            ASSERT_EQ(got.size(), r.want.size()) << r.what;
            for (size_t i = 0; i < got.size(); i++) {
                EXPECT_EQ(got[i].user_data, r.want[i].data) << r.what << " #" << i;
                EXPECT_EQ(got[i].res, r.want[i].res) << r.what << " #" << i;
                EXPECT_EQ(got[i].flags & CQE_MORE, r.want[i].flags) << r.what << " #" << i;
            }
        });
    }
}

TEST_F(io_uring_rw_t, nodes_are_released_last_slot_first_and_a_slot_in_use_after_its_request)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        two_fds p = make_pipe(a);
        long other = epoll_test::efd(0);
        // Slots {eventfd, pipe, eventfd} with tags {1, 2, 3}.
        unsigned long fds = a.take(12), tags = a.take(24);
        uput<s32>(fds, s32(other));
        uput<s32>(fds + 4, s32(p.r));
        uput<s32>(fds + 8, s32(other));
        uput<u64>(tags, 1);
        uput<u64>(tags + 8, 2);
        uput<u64>(tags + 16, 3);
        unsigned long rec = a.take(32);
        struct {
            u32 nr, flags;
            u64 resv, data, tags;
        } rr = {3, 0, 0, fds, tags};
        uput(rec, rr);
        ASSERT_EQ(sc(sys_io_uring_register, unsigned(fd), REGISTER_FILES2, rec, 32), 0);
        // A read through slot 1 waits on the empty pipe, holding its node.
        unsigned long buf = a.take(16);
        rw(ctx, OP_READ, 1, buf, 16, 0, 50)->flags = SQE_FIXED_FILE;
        ASSERT_EQ(enter(fd, 1, 0, 0), 1);
        ASSERT_EQ(sc(sys_io_uring_register, unsigned(fd), UNREGISTER_FILES, 0, 0), 0);
        std::vector<u64> order;
        for (const io_uring_cqe &c : reap(ctx))
            order.push_back(c.user_data);
        EXPECT_EQ(kwrite(p.w, "abc"), 3);
        io_run_task_work();
        for (const io_uring_cqe &c : reap(ctx)) {
            order.push_back(c.user_data);
            if (c.user_data == 50)
                EXPECT_EQ(c.res, 3);
        }
        EXPECT_EQ(order, (std::vector<u64>{3, 1, 50, 2}));
    });
}

TEST_F(io_uring_rw_t, coalescing_and_charging_of_compound_pages)
{
    run_uring([](arena &a) {
        long fd = setup(a, 4, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        // Two folios of 4 pages and one of 8, and single pages.
        page *f4a = alloc_pages(GFP_KERNEL | __GFP_COMP, 2), *f4b = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
        page *f8 = alloc_pages(GFP_KERNEL | __GFP_COMP, 3);
        page *s1 = alloc_pages(GFP_KERNEL, 0), *s2 = alloc_pages(GFP_KERNEL, 0);
        ASSERT_TRUE(f4a && f4b && f8 && s1 && s2);
        struct row {
            const char *what;
            std::vector<page *> pages;
            bool coalesces;
            unsigned shift;
            unsigned long first_idx;
            int folios;
        } rows[] = {
            {"two whole folios of 4 pages", {f4a, f4a + 1, f4a + 2, f4a + 3, f4b, f4b + 1, f4b + 2, f4b + 3}, true, 14, 0, 2},
            {"the first folio entered at its third page", {f4a + 2, f4a + 3, f4b, f4b + 1}, true, 14, 2, 2},
            {"the last folio ends early", {f4a, f4a + 1, f4a + 2, f4a + 3, f4b}, true, 14, 0, 2},
            {"a folio left before its end", {f4a, f4a + 1, f4b, f4b + 1}, false, 0, 0, 0},
            {"folios of two sizes", {f4a, f4a + 1, f4a + 2, f4a + 3, f8, f8 + 1}, false, 0, 0, 0},
            {"single pages", {s1, s2}, false, 0, 0, 0},
            {"a later folio entered inside", {f4a, f4a + 1, f4a + 2, f4a + 3, f4b + 1}, false, 0, 0, 0},
        };
        for (row &r : rows) {
            unsigned shift = 0;
            unsigned long idx = 0;
            int nr = 0;
            bool got = io_check_coalesce_buffer(r.pages.data(), int(r.pages.size()), &shift, &idx, &nr);
            EXPECT_EQ(got, r.coalesces) << r.what;
            if (got && r.coalesces) {
                EXPECT_EQ(shift, r.shift) << r.what;
                EXPECT_EQ(idx, r.first_idx) << r.what;
                EXPECT_EQ(nr, r.folios) << r.what;
            }
        }
        // The charge: a compound page counts whole and once, also across the ring's buffers.
        // Charged as a ring of a task without the memory-locking capability.
        if (!ctx->charge_user)
            ctx->charge_user = get_uid(current_cred()->user);
        uid_cache *user = ctx->charge_user;
        long before = atomic_long_read(&user->locked_vm);
        auto *imu = static_cast<io_reg_buf *>(kzalloc(sizeof(io_reg_buf) + 8 * sizeof(io_reg_buf_vec), GFP_KERNEL));
        page *first[] = {f8, f8 + 1, s1};
        page *last = nullptr;
        ASSERT_EQ(io_buffer_account_pin(ctx, first, 3, imu, &last), 0);
        EXPECT_EQ(imu->acct_pages, 9ul);
        EXPECT_EQ(atomic_long_read(&user->locked_vm), before + 9);
        // Registered as the ring's only buffer, a second buffer over the same folio is not charged for it.
        io_rsrc_node *node = io_rsrc_node_alloc(ctx, IORING_RSRC_BUFFER);
        imu->nr_bvecs = 1;
        imu->bvec[0] = {f8, u32(8 * PS), 0};
        node->buf = imu;
        ASSERT_EQ(io_rsrc_data_alloc(&ctx->buf_table, 1), 0);
        ctx->buf_table.nodes[0] = node;
        auto *imu2 = static_cast<io_reg_buf *>(kzalloc(sizeof(io_reg_buf) + 8 * sizeof(io_reg_buf_vec), GFP_KERNEL));
        page *second[] = {f8 + 4, f8 + 5, s2};
        last = nullptr;
        ASSERT_EQ(io_buffer_account_pin(ctx, second, 3, imu2, &last), 0);
        EXPECT_EQ(imu2->acct_pages, 1ul);
        EXPECT_EQ(atomic_long_read(&user->locked_vm), before + 10);
        atomic_long_add(-10, &user->locked_vm);
        if (ctx->charge_mm)
            atomic64_sub(10, &ctx->charge_mm->pinned_vm);
        ctx->buf_table.nodes[0] = nullptr;
        kvfree(ctx->buf_table.nodes);
        ctx->buf_table.nodes = nullptr;
        ctx->buf_table.nr = 0;
        node->buf = nullptr;
        io_free_rsrc_node(ctx, node);
        kfree(imu);
        kfree(imu2);
        __free_pages(f4a, 2);
        __free_pages(f4b, 2);
        __free_pages(f8, 3);
        __free_pages(s1, 0);
        __free_pages(s2, 0);
    });
}

TEST_F(io_uring_rw_t, a_restart_error_from_the_file_completes_with_eintr)
{
    run_uring([](arena &a) {
        long fd = setup(a, 4, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        long ffd = install_read_file("[forced]", forced_read_iter, true);
        ASSERT_GE(ffd, 0);
        unsigned long buf = a.take(16);
        for (long code : {-512l, -513l, -514l, -516l, -5l}) {
            forced_result = code;
            rw(ctx, OP_READ, ffd, buf, 16, 0, 60);
            ASSERT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
            auto got = reap(ctx);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].res, code == -5 ? -EIO : -EINTR) << code;
        }
    });
}

TEST_F(io_uring_rw_t, batches_of_more_than_two_plugging_requests_run_under_one_block_plug)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        long ffd = install_read_file("[plugged]", plug_seen_read_iter, true);
        ASSERT_GE(ffd, 0);
        unsigned long buf = a.take(16);
        struct row {
            unsigned nops, reads;
            bool plugged;
        } rows[] = {
            {0, 2, false}, // a batch of two does not plug
            {0, 3, true},  // three reads: plugged from the first
            {2, 1, true},  // the batch counts every entry, the plug starts at the read
        };
        for (const row &r : rows) {
            plugged_reads.clear();
            for (unsigned i = 0; i < r.nops; i++)
                nop(ctx, 100 + i);
            for (unsigned i = 0; i < r.reads; i++)
                rw(ctx, OP_READ, ffd, buf, 16, 0, 200 + i);
            unsigned n = r.nops + r.reads;
            ASSERT_EQ(enter(fd, n, n, ENTER_GETEVENTS), long(n));
            for (auto &c : reap(ctx))
                EXPECT_GE(c.res, 0) << c.user_data;
            ASSERT_EQ(plugged_reads.size(), r.reads);
            for (bool p : plugged_reads)
                EXPECT_EQ(p, r.plugged) << r.nops << "+" << r.reads;
            // The plug is gone once the submission returns.
            EXPECT_EQ(current->plug, nullptr);
        }
    });
}

// Reads that take 50 ms in the worker, so that a second one needs a second worker.
vorel::ssize_t slow_read_iter(kiocb *, iov_iter *to)
{
    msleep(50);
    return long(iov_iter_count(to));
}

TEST_F(io_uring_rw_t, of_two_idle_workers_one_leaves_after_5_s_and_the_last_stays)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        long ffd = install_read_file("[slow]", slow_read_iter, false);
        ASSERT_GE(ffd, 0);
        unsigned long buf = a.take(32);
        rw(ctx, OP_READ, ffd, buf, 16, 0, 1)->flags = SQE_ASYNC;
        rw(ctx, OP_READ, ffd, buf + 16, 16, 0, 2)->flags = SQE_ASYNC;
        ASSERT_EQ(enter(fd, 2, 2, ENTER_GETEVENTS), 2);
        EXPECT_EQ(reap(ctx).size(), 2u);
        io_wq *wq = current->io_uring->tctx_workers;
        ASSERT_NE(wq, nullptr);
        // Reads of a file that is neither regular nor a block device are unbounded work.
        EXPECT_EQ(io_wq_nr_workers(wq, 1), 2u);
        for (int i = 0; i < 30; i++) {
            io_run_task_work();
            msleep(100);
        }
        EXPECT_EQ(io_wq_nr_workers(wq, 1), 2u) << "idle for 3 s";
        for (int i = 0; i < 30; i++) {
            io_run_task_work();
            msleep(100);
        }
        EXPECT_EQ(io_wq_nr_workers(wq, 1), 1u) << "idle for 6 s";
        for (int i = 0; i < 60; i++) {
            io_run_task_work();
            msleep(100);
        }
        EXPECT_EQ(io_wq_nr_workers(wq, 1), 1u) << "the last one stays";
    });
}

TEST_F(io_uring_rw_t, malformed_requests_as_a_table)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        file *shm = shmem_file_setup("rw", 0, 0);
        ASSERT_FALSE(IS_ERR(shm));
        long reg = epoll_test::install(shm);
        unsigned long buf = a.take(2 * PS);
        uput<u64>(buf, 0x1122334455667788ull);
        ASSERT_EQ(kernel_write(shm, "0123456789", 10, nullptr), 10);
        two_fds p = make_pipe(a);
        // One registered buffer of 2 pages and a fixed-file table of 2 with slot 1 empty.
        unsigned long iov = a.take(8);
        uput<u32>(iov, u32(buf));
        uput<u32>(iov + 4, u32(2 * PS));
        ASSERT_EQ(sc(sys_io_uring_register, unsigned(fd), REGISTER_BUFFERS, iov, 1), 0);
        unsigned long fds = a.take(8);
        uput<s32>(fds, s32(reg));
        uput<s32>(fds + 4, -1);
        ASSERT_EQ(sc(sys_io_uring_register, unsigned(fd), REGISTER_FILES, fds, 2), 0);
        unsigned long many = a.take(1025 * 8);
        for (unsigned i = 0; i < 1025; i++) {
            uput<u32>(many + 8 * i, u32(buf));
            uput<u32>(many + 8 * i + 4, 1);
        }
        unsigned long kvec = a.take(8);
        uput<u32>(kvec, 0xc0001000u);
        uput<u32>(kvec + 4, 16);
        struct row {
            const char *what;
            u8 op, sqe_flags;
            long fd;
            unsigned long addr;
            u32 len;
            u64 off;
            u32 rw_flags;
            u16 buf_index;
            s32 want;
        } rows[] = {
            {"offset -2 on a seekable file", OP_READ, 0, reg, buf, 16, u64(-2), 0, 0, -EINVAL},
            {"offset 2^63", OP_READ, 0, reg, buf, 16, 1ull << 63, 0, 0, -EINVAL},
            {"1025 vectors", OP_READV, 0, reg, many, 1025, 0, 0, 0, -EINVAL},
            {"a vector in kernel memory", OP_READV, 0, reg, kvec, 1, 0, 0, 0, -EFAULT},
            {"a buffer in kernel memory", OP_READ, 0, reg, 0xc0001000ul, 16, 0, 0, 0, -EFAULT},
            {"length 2^32 - 1 from the buffer's end", OP_READ, 0, reg, 0xfffff000ul, 0xffffffffu, 0, 0, 0, -EFAULT},
            {"fixed slot beyond the table", OP_READ, SQE_FIXED_FILE, 7, buf, 16, 0, 0, 0, -EBADF},
            {"empty fixed slot", OP_READ, SQE_FIXED_FILE, 1, buf, 16, 0, 0, 0, -EBADF},
            {"negative fixed slot", OP_READ, SQE_FIXED_FILE, -1, buf, 16, 0, 0, 0, -EBADF},
            {"read_fixed past the buffer's end", OP_READ_FIXED, 0, reg, buf + PS, u32(2 * PS), 0, 0, 0, -EFAULT},
            {"read_fixed before the buffer", OP_READ_FIXED, 0, reg, buf - 16, 16, 0, 0, 0, -EFAULT},
            {"read_fixed with a wrapping length", OP_READ_FIXED, 0, reg, buf, 0xffffffffu, 0, 0, 0, -EFAULT},
            {"read_fixed of slot 5", OP_READ_FIXED, 0, reg, buf, 16, 0, 0, 5, -EFAULT},
            {"an unknown per-I/O flag", OP_READ, 0, reg, buf, 16, 0, 0x200, 0, -EOPNOTSUPP},
            {"append with no-append", OP_WRITE, 0, reg, buf, 16, 0, 0x30, 0, -EINVAL},
            {"high priority on a plain ring", OP_READ, 0, reg, buf, 16, 0, 0x1, 0, -EINVAL},
            {"a write to the pipe's read end", OP_WRITE, 0, p.r, buf, 16, 0, 0, 0, -EBADF},
            {"files_update of 0 slots", OP_FILES_UPDATE, 0, 0, fds, 0, 0, 0, 0, -EINVAL},
            {"poll_add with an address", OP_POLL_ADD, 0, p.r, buf, 0, 0, 0, 0, -EINVAL},
            {"poll_remove with flags 0x8", OP_POLL_REMOVE, 0, 0, 1, 8, 0, 0, 0, -EINVAL},
            {"poll_remove of 0x1 alone", OP_POLL_REMOVE, 0, 0, 1, 1, 0, 0, 0, -EINVAL},
            {"read_multishot without buffer selection", OP_READ_MULTISHOT, 0, p.r, 0, 0, 0, 0, 0, -EINVAL},
            {"read_multishot with an address", OP_READ_MULTISHOT, SQE_BUFFER_SELECT, p.r, buf, 0, 0, 0, 3, -EINVAL},
            {"read_multishot with a length", OP_READ_MULTISHOT, SQE_BUFFER_SELECT, p.r, 0, 16, 0, 0, 3, -EINVAL},
            {"read_multishot of a regular file", OP_READ_MULTISHOT, SQE_BUFFER_SELECT, reg, 0, 0, 0, 0, 3, -EBADFD},
            {"read_multishot of a group with no buffers", OP_READ_MULTISHOT, SQE_BUFFER_SELECT, p.r, 0, 0, 0, 0, 3, -ENOBUFS},
        };
        for (const row &r : rows) {
            io_uring_sqe *sqe = rw(ctx, r.op, r.fd, r.addr, r.len, r.off, 77);
            sqe->flags = r.sqe_flags;
            sqe->rw_flags = r.rw_flags;
            sqe->buf_index = r.buf_index;
            ASSERT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1) << r.what;
            auto got = reap(ctx);
            ASSERT_EQ(got.size(), 1u) << r.what;
            EXPECT_EQ(got[0].res, r.want) << r.what;
        }
        // Nothing was written outside the buffer, and the file is as it was.
        EXPECT_EQ(uget<u64>(buf), 0x1122334455667788ull);
        EXPECT_EQ(i_size_read(shm->f_inode), 10);
    });
}

// Once a worker shares the descriptor table, enter takes references on the ring's and the
// requests' descriptors instead of borrowing them: the same answers as an unshared table, and
// every reference given back when the requests are freed.
TEST_F(io_uring_rw_t, descriptors_of_a_table_shared_with_the_workers_as_a_table)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        file *ring = pipe_test::file_of_fd(int(fd));
        file *shm = shmem_file_setup("rw", 0, 0);
        ASSERT_FALSE(IS_ERR(shm));
        long reg = epoll_test::install(shm);
        ASSERT_EQ(kernel_write(shm, "0123456789", 10, nullptr), 10);
        file *gone = shmem_file_setup("gone", 0, 0);
        ASSERT_FALSE(IS_ERR(gone));
        long closed = epoll_test::install(gone);
        ASSERT_EQ(epoll_test::close_fd_(closed), 0);
        unsigned long ring_refs = file_ref_count(&ring->f_ref), shm_refs = file_ref_count(&shm->f_ref);
        unsigned long buf = a.take(16);
        // A read forced to a worker starts the pool, whose threads share the table.
        rw(ctx, OP_READ, reg, buf, 10, 0, 1)->flags = SQE_ASYNC;
        ASSERT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        ASSERT_EQ(reap(ctx).size(), 1u);
        ASSERT_GT(atomic_read(&current->files->count), 1);
        struct row {
            const char *what;
            long rfd;
            s32 want;
        } rows[] = {
            {"an open regular file", reg, 10},
            {"a closed descriptor", closed, -EBADF},
            {"a descriptor beyond the table", 100000, -EBADF},
        };
        for (const row &r : rows) {
            rw(ctx, OP_READ, r.rfd, buf, 10, 0, 2);
            ASSERT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1) << r.what;
            auto got = reap(ctx);
            ASSERT_EQ(got.size(), 1u) << r.what;
            EXPECT_EQ(got[0].res, r.want) << r.what;
        }
        EXPECT_EQ(enter(closed, 0, 0, 0), -EBADF);
        EXPECT_EQ(enter(100000, 0, 0, 0), -EBADF);
        EXPECT_EQ(enter(reg, 0, 0, 0), -EOPNOTSUPP);
        // The last request is freed through task work once its worker lets it go.
        for (int i = 0; i < 100 && file_ref_count(&shm->f_ref) != shm_refs; i++) {
            io_run_task_work();
            msleep(1);
        }
        files_test::settle_fput();
        EXPECT_EQ(file_ref_count(&ring->f_ref), ring_refs);
        EXPECT_EQ(file_ref_count(&shm->f_ref), shm_refs);
    });
}

namespace {
int lent_released;
void lent_release(void *) { lent_released++; }
} // namespace

TEST_F(io_uring_rw_t, a_lent_kernel_buffer_takes_its_direction_from_the_request)
{
    run_uring([](arena &a) {
        long fd = setup(a, 4, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        // A sparse table of two slots.
        unsigned long rec = a.take(32);
        struct {
            u32 nr, flags;
            u64 resv, data, tags;
        } rr = {2, 1, 0, 0, 0};
        uput(rec, rr);
        ASSERT_EQ(sc(sys_io_uring_register, unsigned(fd), REGISTER_BUFFERS2, rec, 32), 0);
        // A read request of one page, lent to slot 0.
        page *pg = alloc_pages(GFP_KERNEL, 0);
        ASSERT_NE(pg, nullptr);
        biovec vec = {pg, u32(PS), 0};
        bio b;
        std::memset(&b, 0, sizeof b);
        b.io_vec = &vec;
        b.vcnt = 1;
        b.iter.size = u32(PS);
        request rq;
        std::memset(&rq, 0, sizeof rq);
        rq.bio = &b;
        rq.data_len = u32(PS);
        rq.cmd_flags = REQ_OP_READ;
        io_request cmd;
        std::memset(&cmd, 0, sizeof cmd);
        cmd.ctx = ctx;
        lent_released = 0;
        mutex_lock(&ctx->ring_lock);
        EXPECT_EQ(io_buffer_register_bvec(&cmd, &rq, lent_release, 2, 0), -EINVAL);
        EXPECT_EQ(io_buffer_register_bvec(&cmd, &rq, lent_release, 0, 0), 0);
        EXPECT_EQ(io_buffer_register_bvec(&cmd, &rq, lent_release, 0, 0), -EBUSY);
        mutex_unlock(&ctx->ring_lock);
        // Imports: for writing refused, for reading an iterator over the page from the offset.
        io_request req;
        std::memset(&req, 0, sizeof req);
        req.ctx = ctx;
        iov_iter it;
        EXPECT_EQ(io_import_reg_buf(&req, &it, 0, 16, WRITE, ISSUE_UNLOCKED), -EFAULT);
        EXPECT_EQ(io_import_reg_buf(&req, &it, 100, PS, READ, ISSUE_UNLOCKED), -EFAULT);
        ASSERT_EQ(io_import_reg_buf(&req, &it, 100, 8, READ, ISSUE_UNLOCKED), 0);
        EXPECT_EQ(iov_iter_count(&it), 8u);
        EXPECT_EQ(copy_to_iter("lentdata", 8, &it), 8u);
        EXPECT_EQ(std::memcmp(static_cast<char *>(page_address(pg)) + 100, "lentdata", 8), 0);
        // The request's node reference, then the slot's: the release runs once, at the last.
        mutex_lock(&ctx->ring_lock);
        EXPECT_EQ(io_buffer_unregister_bvec(&cmd, 1, 0), -EINVAL);
        EXPECT_EQ(io_buffer_unregister_bvec(&cmd, 0, 0), 0);
        EXPECT_EQ(lent_released, 0);
        io_put_rsrc_node(ctx, static_cast<io_rsrc_node *>(req.buf_node));
        EXPECT_EQ(lent_released, 1);
        EXPECT_EQ(io_buffer_unregister_bvec(&cmd, 0, 0), -EINVAL);
        mutex_unlock(&ctx->ring_lock);
        __free_pages(pg, 0);
    });
}

// A completion signalled from inside another eventfd signal is deferred past a grace period:
// once however many flushes ask meanwhile; outside, completions signal at once.
TEST_F(io_uring_t, an_eventfd_signal_inside_a_signal_is_deferred_once)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        long efd = epoll_test::efd(0);
        unsigned long ua = a.take(4);
        uput<s32>(ua, s32(efd));
        ASSERT_EQ(reg(fd, 4, ua, 1), 0);
        eventfd_ctx *ev = eventfd_ctx_fdget(int(efd));
        ASSERT_FALSE(IS_ERR(ev));
        current->in_eventfd = 1;
        for (u64 data : {1, 2}) {
            nop(ctx, data);
            EXPECT_EQ(enter(fd, 1, 0, 0), 1);
        }
        current->in_eventfd = 0;
        EXPECT_EQ(ev->count, 0u) << "nothing signalled from inside a signal";
        synchronize_rcu();
        rcu_barrier();
        EXPECT_EQ(ev->count, 1u) << "one deferred signal for both";
        nop(ctx, 3);
        EXPECT_EQ(enter(fd, 1, 0, 0), 1);
        EXPECT_EQ(ev->count, 2u);
        EXPECT_EQ(reap(ctx).size(), 3u);
        eventfd_ctx_put(ev);
    });
}

// ---- Timeouts, cancellation and the submission thread ----

namespace {

// A read that blocks its worker (without noticing signals) until the gate opens.
completion read_gate;
vorel::ssize_t gated_read_iter(kiocb *, iov_iter *)
{
    wait_for_completion(&read_gate);
    return 7;
}

io_uring_sqe *timeout_sqe(io_ring_ctx *ctx, u8 op, u64 ns, u32 count, u32 flags, u64 data)
{
    io_uring_sqe *sqe = next_sqe(ctx);
    sqe->opcode = op;
    sqe->addr = ns;
    sqe->len = 1;
    sqe->off = count;
    sqe->rw_flags = flags | TIMEOUT_IMMEDIATE;
    sqe->user_data = data;
    return sqe;
}

io_uring_sqe *cancel_sqe(io_ring_ctx *ctx, u64 target, u32 flags, u64 data)
{
    io_uring_sqe *sqe = next_sqe(ctx);
    sqe->opcode = OP_ASYNC_CANCEL;
    sqe->addr = target;
    sqe->rw_flags = flags;
    sqe->user_data = data;
    return sqe;
}

// Waits (running task work) until n CQEs have come, collecting them.
std::vector<io_uring_cqe> collect(long fd, io_ring_ctx *ctx, size_t n)
{
    std::vector<io_uring_cqe> got;
    for (int i = 0; i < 400 && got.size() < n; i++) {
        for (auto &c : reap(ctx))
            got.push_back(c);
        if (got.size() < n)
            enter(fd, 0, 1, ENTER_GETEVENTS);
    }
    return got;
}

const io_uring_cqe *find_cqe(const std::vector<io_uring_cqe> &v, u64 data)
{
    for (auto &c : v)
        if (c.user_data == data)
            return &c;
    return nullptr;
}

} // namespace

// A request sits in one place at a time; ASYNC_CANCEL looks in the worker pool, the poll hash
// and the timeout list in that order.  Each row puts its target in one place and cancels it
// by user_data: the cancel's result and the target's.
TEST_F(io_uring_rw_t, the_cancel_looks_in_each_place_in_order_as_a_table)
{
    run_uring([](arena &a) {
        struct row {
            const char *place;
            int cancel_res;
            int target_res;
        };
        // Values: the worker pool's "running" is -EALREADY (-114); cancelled requests end with
        // -ECANCELED (-125); nothing found is -ENOENT (-2).
        const row rows[] = {
            {"queued in the worker pool", 0, -ECANCELED},
            {"running in a worker", -EALREADY, 7},
            {"armed poll", 0, -ECANCELED},
            {"timeout list", 0, -ECANCELED},
            {"nowhere", -ENOENT, 0},
        };
        long fd = setup(a, 1, params(SETUP_CQ_SIZE, 16));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        // Reads of a non-regular file run as unbound work: one such worker, so a second waits.
        unsigned long counts = a.take(8);
        uput(counts, u32(0));
        uput(counts + 4, u32(1));
        ASSERT_EQ(reg(fd, REGISTER_IOWQ_MAX_WORKERS, counts, 2), 0);
        two_fds p = make_pipe(a);
        long gated = install_read_file("gated", gated_read_iter, false);
        unsigned long buf = a.take(64);
        for (const row &r : rows) {
            SCOPED_TRACE(r.place);
            init_completion(&read_gate);
            std::string place = r.place;
            bool blocker = place == "queued in the worker pool";
            if (blocker) {
                // The one worker is held by a gated read; the target waits behind it.
                rw(ctx, OP_READ, gated, buf, 8, 0, 90)->flags = SQE_ASYNC;
                ASSERT_EQ(enter(fd, 1, 0, 0), 1);
                msleep(20);
                rw(ctx, OP_READ, gated, buf, 8, 0, 1)->flags = SQE_ASYNC;
            } else if (place == "running in a worker") {
                rw(ctx, OP_READ, gated, buf, 8, 0, 1)->flags = SQE_ASYNC;
            } else if (place == "armed poll") {
                rw(ctx, OP_READ, p.r, buf, 8, u64(-1), 1);
            } else if (place == "timeout list") {
                timeout_sqe(ctx, OP_TIMEOUT, 10000000000ull, 0, 0, 1);
            } else {
                nop(ctx, 1);
            }
            ASSERT_EQ(enter(fd, 1, 0, 0), 1);
            msleep(20);
            cancel_sqe(ctx, 1, 0, 2);
            ASSERT_EQ(enter(fd, 1, 0, 0), 1);
            complete_all(&read_gate);
            auto got = collect(fd, ctx, blocker ? 3 : 2);
            const io_uring_cqe *c = find_cqe(got, 2), *t = find_cqe(got, 1);
            ASSERT_NE(c, nullptr);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(c->res, r.cancel_res);
            EXPECT_EQ(t->res, r.target_res);
            EXPECT_EQ(got.size(), blocker ? 3u : 2u) << "each request completes once";
        }
        epoll_test::close_fd_(gated);
    });
}

// A count-satisfied TIMEOUT and its timer race, and so do a linked timeout and the request it
// guards: in every round each request completes exactly once, with one of the outcomes the
// race allows.
TEST_F(io_uring_rw_t, a_timeout_firing_while_its_request_completes_has_one_winner)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        int by_count = 0, by_timer = 0, guarded_cancelled = 0, guarded_done = 0;
        for (int round = 0; round < 60; round++) {
            SCOPED_TRACE(round);
            // The TIMEOUT wants one completion or 1..3 ms; the NOP comes from a worker meanwhile.
            timeout_sqe(ctx, OP_TIMEOUT, 1000000ull * (1 + round % 3), 1, 0, 1);
            ASSERT_EQ(enter(fd, 1, 0, 0), 1);
            udelay(unsigned(300 * (round % 11)));
            nop(ctx, 2, SQE_ASYNC);
            ASSERT_EQ(enter(fd, 1, 0, 0), 1);
            auto got = collect(fd, ctx, 2);
            ASSERT_EQ(got.size(), 2u);
            const io_uring_cqe *t = find_cqe(got, 1);
            ASSERT_NE(t, nullptr);
            ASSERT_NE(find_cqe(got, 2), nullptr);
            if (t->res == 0)
                by_count++;
            else if (t->res == -ETIME)
                by_timer++;
            else
                ADD_FAILURE() << "timeout res " << t->res;

            // A NOP run in a worker guarded by a 0..2 ms linked timeout.
            nop(ctx, 3, SQE_ASYNC | SQE_LINK);
            timeout_sqe(ctx, OP_LINK_TIMEOUT, 1000000ull * (round % 3), 0, 0, 4);
            ASSERT_EQ(enter(fd, 2, 0, 0), 2);
            got = collect(fd, ctx, 2);
            ASSERT_EQ(got.size(), 2u);
            const io_uring_cqe *g = find_cqe(got, 3), *lt = find_cqe(got, 4);
            ASSERT_NE(g, nullptr);
            ASSERT_NE(lt, nullptr);
            if (g->res == -ECANCELED) {
                guarded_cancelled++;
                EXPECT_EQ(lt->res, -ETIME);
            } else {
                guarded_done++;
                EXPECT_EQ(g->res, 0);
                EXPECT_TRUE(lt->res == -ECANCELED || lt->res == -ETIME || lt->res == -EALREADY || lt->res == -ENOENT)
                    << lt->res;
            }
            msleep(1);
            EXPECT_TRUE(reap(ctx).empty()) << "nothing completes twice";
        }
        EXPECT_EQ(by_count + by_timer, 60);
        EXPECT_EQ(guarded_cancelled + guarded_done, 60);
        EXPECT_TRUE(list_empty(&ctx->timeout_list));
        EXPECT_TRUE(list_empty(&ctx->ltimeout_list));
    });
}

// Cancel storms against polls being completed at the same moment: every poll completes once.
TEST_F(io_uring_rw_t, cancel_storms_against_completing_polls_complete_each_request_once)
{
    run_uring([](arena &a) {
        long fd = setup(a, 64, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        for (int round = 0; round < 20; round++) {
            two_fds p = make_pipe(a);
            for (u64 d = 1; d <= 8; d++) {
                io_uring_sqe *sqe = rw(ctx, OP_POLL_ADD, p.r, 0, 0, 0, d);
                sqe->rw_flags = swapped(0x1);
            }
            ASSERT_EQ(enter(fd, 8, 0, 0), 8);
            // The pipe turns readable while cancels by user_data and of everything are queued.
            for (u64 d = 1; d <= 4; d++)
                cancel_sqe(ctx, d, 0, 100 + d);
            if (round % 2)
                kwrite(p.w, "x");
            cancel_sqe(ctx, 0, CANCEL_ANY | CANCEL_ALL, 200);
            ASSERT_EQ(enter(fd, 5, 0, 0), 5);
            kwrite(p.w, "y");
            auto got = collect(fd, ctx, 13);
            ASSERT_EQ(got.size(), 13u);
            for (u64 d = 1; d <= 8; d++) {
                int seen = 0;
                for (auto &c : got)
                    seen += c.user_data == d;
                EXPECT_EQ(seen, 1) << "poll " << d;
            }
            msleep(1);
            EXPECT_TRUE(reap(ctx).empty());
            epoll_test::close_fd_(p.r);
            epoll_test::close_fd_(p.w);
        }
    });
}

// Times of TIMEOUT and of the synchronous cancel: negative fields and nanoseconds of 1e9 or
// more are refused; large second counts saturate.
TEST_F(io_uring_rw_t, malformed_times_as_a_table)
{
    run_uring([](arena &a) {
        struct row {
            s64 sec, nsec;
            u32 flags;
            int ret;
            ktime_t ns;
        };
        const row rows[] = {
            {0, 0, 0, 0, 0},
            {1, 5, 0, 0, 1000000005},
            {-1, 0, 0, -EINVAL, 0},
            {0, -1, 0, -EINVAL, 0},
            {0, 1000000000, 0, -EINVAL, 0},
            {0, 0x7fffffffffffffffll, 0, -EINVAL, 0},
            {9223372036ll, 0, 0, 0, KTIME_MAX},
            {0x7fffffffffffffffll, 999999999, 0, 0, KTIME_MAX},
        };
        unsigned long ua = a.take(16);
        for (const row &r : rows) {
            SCOPED_TRACE(r.sec);
            uput(ua, ring_timespec{r.sec, r.nsec});
            ktime_t t = -1;
            EXPECT_EQ(io_parse_user_time(&t, ua, r.flags), r.ret);
            if (!r.ret)
                EXPECT_EQ(t, r.ns);
        }
        ktime_t t;
        EXPECT_EQ(io_parse_user_time(&t, u64(-5), TIMEOUT_IMMEDIATE), -EINVAL);
        EXPECT_EQ(io_parse_user_time(&t, UNMAPPED, 0), -EFAULT);
        EXPECT_EQ(io_parse_user_time(&t, 42, TIMEOUT_IMMEDIATE), 0);
        EXPECT_EQ(t, 42);
        // The synchronous cancel reads the same kind of time.
        long fd = setup(a, 4, params(0));
        ASSERT_GE(fd, 0);
        unsigned long rec = a.take(sizeof(sync_cancel_record));
        sync_cancel_record sc{};
        sc.addr = 1;
        sc.reserved[2] = 1;
        uput(rec, sc);
        EXPECT_EQ(reg(fd, REGISTER_SYNC_CANCEL, rec, 1), -EINVAL);
        sc.reserved[2] = 0;
        sc.flags = 64;
        uput(rec, sc);
        EXPECT_EQ(reg(fd, REGISTER_SYNC_CANCEL, rec, 1), -EINVAL);
        EXPECT_EQ(reg(fd, REGISTER_SYNC_CANCEL, UNMAPPED, 1), -EFAULT);
    });
}

// Two rings sharing one submission thread each get at most 8 entries per round; a ring alone
// gets all it has.  Worker limits registered on such a ring apply to the thread's pool.  Then
// rings closed while their thread sleeps take the thread with them.
TEST_F(io_uring_t, the_submission_thread_budget_across_two_shared_rings)
{
    run_uring([](arena &a) {
        ring_params p = params(SETUP_SUBMIT_THREAD);
        p.thread_idle_ms = 10;
        long fa = setup(a, 32, p);
        ASSERT_GE(fa, 0);
        p.flags |= SETUP_SHARE_WORKERS;
        p.share_fd = u32(fa);
        long fb = setup(a, 32, p);
        ASSERT_GE(fb, 0);
        io_ring_ctx *ca = ctx_of(fa), *cb = ctx_of(fb);
        io_sq_data *sqd = ca->sq_data;
        ASSERT_NE(sqd, nullptr);
        EXPECT_EQ(cb->sq_data, sqd) << "one thread for both";
        ASSERT_NE(sqd->thread, nullptr);

        io_sq_thread_park(sqd);
        for (u64 d = 0; d < 20; d++) {
            nop(ca, d);
            nop(cb, 100 + d);
        }
        EXPECT_EQ(io_sqring_entries_capped(ca, sqd), 8u);
        EXPECT_EQ(io_sqring_entries_capped(cb, sqd), 8u);
        // One round as the thread makes it, while the thread itself is parked.
        llist_node *retry = nullptr;
        EXPECT_TRUE(io_sq_thread_round(sqd, &retry));
        EXPECT_EQ(ca->sq_head_cache, 8u);
        EXPECT_EQ(cb->sq_head_cache, 8u);
        // Ring b leaves the thread: ring a alone has no budget.
        list_del_init(&cb->sqd_list);
        EXPECT_EQ(io_sqring_entries_capped(ca, sqd), 12u);
        list_add_tail(&cb->sqd_list, &sqd->ctx_list);
        io_sq_thread_unpark(sqd);
        auto got_a = collect(fa, ca, 20);
        auto got_b = collect(fb, cb, 20);
        EXPECT_EQ(got_a.size(), 20u);
        EXPECT_EQ(got_b.size(), 20u);

        // Worker limits of such a ring are the thread's pool's, not the caller's.
        unsigned long counts = a.take(8);
        uput(counts, u32(3));
        uput(counts + 4, u32(0));
        ASSERT_EQ(reg(fa, REGISTER_IOWQ_MAX_WORKERS, counts, 2), 0);
        EXPECT_EQ(uget<u32>(counts), 4u) << "min(32 entries, 4) before";
        uput(counts, u32(0));
        ASSERT_EQ(reg(fa, REGISTER_IOWQ_MAX_WORKERS, counts, 2), 0);
        EXPECT_EQ(uget<u32>(counts), 3u);
        EXPECT_EQ(io_wq_max_of(current->io_uring->tctx_workers, 0), 4u) << "the caller's pool is untouched";

        // Asleep after its 10 ms idle: the flag shows it; closing both rings ends the thread.
        for (int i = 0; i < 200 && !(READ_ONCE(ca->ring_header->sq_flags) & SQ_NEED_WAKEUP); i++)
            msleep(5);
        EXPECT_TRUE(READ_ONCE(ca->ring_header->sq_flags) & SQ_NEED_WAKEUP);
        task_struct *thread = sqd->thread;
        get_task_struct(thread);
        epoll_test::close_fd_(fb);
        epoll_test::close_fd_(fa);
        files_test::settle_fput();
        settle();
        EXPECT_TRUE(thread->flags & PF_EXITING) << "the thread ended with its last ring";
        put_task_struct(thread);
    });
}

// ---- Passthrough commands and buffer rings ----

namespace {

// A character device serving passthrough commands: 1 completes from a timer, 2 through a
// task-work callback, 3 waits until cancelled, 4 is multishot (32-byte CQEs per event),
// 5 answers at once with the first word of the SQE's argument bytes.
struct cmd_device {
    int cancels;
    int events;
    int posted;
    hrtimer timer;
    uring_cmd_record *timed;
    uring_cmd_record *polled;
    int polls;
    wait_queue_head wq;
} dev;

hrtimer_restart cmd_timer_fn(hrtimer *)
{
    io_uring_cmd_done(dev.timed, 42, 0);
    return HRTIMER_NORESTART;
}

void cmd_tw_cb(uring_cmd_record *cmd, unsigned issue_flags) { io_uring_cmd_done(cmd, 7, issue_flags); }

int test_uring_cmd(uring_cmd_record *cmd, unsigned issue_flags)
{
    if (issue_flags & ISSUE_CANCEL) {
        dev.cancels++;
        io_uring_cmd_done(cmd, -ECANCELED, issue_flags);
        return 0;
    }
    switch (cmd->cmd_op) {
    case 1:
        dev.timed = cmd;
        hrtimer_start(&dev.timer, ktime_t(5 * 1000 * 1000), HRTIMER_MODE_REL);
        return IOU_ISSUE_SKIP_COMPLETE;
    case 2:
        __io_uring_cmd_do_in_task(cmd, cmd_tw_cb, 0);
        return IOU_ISSUE_SKIP_COMPLETE;
    case 3:
        io_uring_cmd_mark_cancelable(cmd, issue_flags);
        return IOU_ISSUE_SKIP_COMPLETE;
    case 4:
        if (!(issue_flags & ISSUE_MULTISHOT))
            return io_cmd_poll_multishot(cmd, issue_flags, 0x1);
        while (dev.events) {
            dev.events--;
            io_uring_cqe halves[2] = {{0, 100 + dev.posted, 0}, {u64(0x1000 + dev.posted), 0, 0}};
            if (io_uring_cmd_post_mshot_cqe32(cmd, issue_flags, halves))
                dev.posted++;
        }
        return -EAGAIN;
    case 6:
        dev.polled = cmd;
        return IOU_ISSUE_SKIP_COMPLETE;
    case 5: {
        s32 word;
        std::memcpy(&word, io_uring_sqe_cmd(cmd->sqe), sizeof word);
        return word;
    }
    default:
        return -EINVAL;
    }
}

unsigned int test_cmd_poll(file *f, poll_table *pt)
{
    poll_wait(f, &dev.wq, pt);
    return dev.events ? 0x1 : 0;
}

// The device's polled completion: the second pass finds the command done.
int test_cmd_iopoll(uring_cmd_record *, io_comp_batch *, unsigned)
{
    if (++dev.polls == 2 && dev.polled) {
        io_uring_cmd_done(dev.polled, 99, 0);
        dev.polled = nullptr;
        return 1;
    }
    return 0;
}

file_ops cmd_fops;

long install_cmd_device()
{
    dev = {};
    init_waitqueue_head(&dev.wq);
    hrtimer_setup(&dev.timer, cmd_timer_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    cmd_fops.uring_cmd = test_uring_cmd;
    cmd_fops.poll = test_cmd_poll;
    cmd_fops.uring_cmd_iopoll = test_cmd_iopoll;
    file *f = anon_inode_getfile("[uring-cmd-test]", &cmd_fops, nullptr, O_RDWR);
    EXPECT_FALSE(IS_ERR(f));
    return IS_ERR(f) ? -1 : epoll_test::install(f);
}

io_uring_sqe *cmd_sqe(io_ring_ctx *ctx, long fd, u32 op, u64 data)
{
    io_uring_sqe *sqe = next_sqe(ctx);
    sqe->opcode = 46;
    sqe->fd = s32(fd);
    std::memcpy(reinterpret_cast<u8 *>(sqe) + 8, &op, sizeof op);
    sqe->user_data = data;
    return sqe;
}

struct io_uring_cmd_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

} // namespace

TEST_F(io_uring_cmd_t, a_device_completes_commands_from_a_timer_from_task_work_and_inline)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        long dfd = install_cmd_device();
        cmd_sqe(ctx, dfd, 1, 11);
        EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        auto got = reap(ctx);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].user_data, 11u);
        EXPECT_EQ(got[0].res, 42);
        cmd_sqe(ctx, dfd, 2, 12);
        io_uring_sqe *sqe = cmd_sqe(ctx, dfd, 5, 13);
        s32 word = 0x55;
        std::memcpy(reinterpret_cast<u8 *>(sqe) + 48, &word, sizeof word);
        EXPECT_EQ(enter(fd, 2, 2, ENTER_GETEVENTS), 2);
        got = reap(ctx);
        ASSERT_EQ(got.size(), 2u);
        for (const io_uring_cqe &c : got)
            EXPECT_EQ(c.res, c.user_data == 12 ? 7 : 0x55) << c.user_data;
        // Prepare refusals (each ends its submission): the word at 12, both flags, multishot
        // without buffer selection; then an unknown command of the device.
        for (u64 d = 14; d <= 17; d++) {
            sqe = cmd_sqe(ctx, dfd, d == 17 ? 9 : 1, d);
            if (d == 14)
                std::memset(reinterpret_cast<u8 *>(sqe) + 12, 1, 1);
            sqe->rw_flags = d == 15 ? 0x3 : d == 16 ? 0x2 : 0;
            EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1) << d;
            got = reap(ctx);
            ASSERT_EQ(got.size(), 1u) << d;
            EXPECT_EQ(got[0].res, -EINVAL) << d;
        }
    });
}

TEST_F(io_uring_cmd_t, closing_the_ring_calls_the_device_with_the_cancel_flag)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        long dfd = install_cmd_device();
        cmd_sqe(ctx, dfd, 3, 21);
        cmd_sqe(ctx, dfd, 3, 22);
        EXPECT_EQ(enter(fd, 2, 0, 0), 2);
        EXPECT_TRUE(reap(ctx).empty());
        EXPECT_EQ(dev.cancels, 0);
        EXPECT_EQ(sc(sys_close, fd), 0);
        settle();
        EXPECT_EQ(dev.cancels, 2);
    });
}

TEST_F(io_uring_cmd_t, a_multishot_command_posts_32_byte_completions_per_event)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(SETUP_BIG_CQE));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        long dfd = install_cmd_device();
        io_uring_sqe *sqe = cmd_sqe(ctx, dfd, 4, 31);
        sqe->flags = SQE_BUFFER_SELECT;
        sqe->rw_flags = 0x2;
        EXPECT_EQ(enter(fd, 1, 0, 0), 1);
        EXPECT_TRUE(reap(ctx).empty());
        dev.events = 2;
        wake_up(&dev.wq);
        EXPECT_EQ(enter(fd, 0, 2, ENTER_GETEVENTS), 0);
        io_ring_header *h = ctx->ring_header;
        auto *cqes = reinterpret_cast<io_uring_cqe32 *>(reinterpret_cast<char *>(h) + 48);
        ASSERT_EQ(h->cq_tail - h->cq_head, 2u);
        for (u32 i = 0; i < 2; i++) {
            io_uring_cqe32 c = cqes[(h->cq_head + i) & h->cq_mask];
            EXPECT_EQ(c.user_data, 31u);
            EXPECT_EQ(c.res, s32(100 + i));
            EXPECT_EQ(c.flags, CQE_MORE);
            EXPECT_EQ(c.extra1, 0x1000u + i);
        }
        h->cq_head += 2;
        EXPECT_EQ(sc(sys_close, fd), 0);
        settle();
    });
}

TEST_F(io_uring_cmd_t, a_buffer_ring_of_32768_entries_wraps_its_head_and_tail)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        constexpr unsigned N = 32768;
        unsigned long ring = vm_mmap(nullptr, 0, N * 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
        unsigned long bufs = a.take(16);
        unsigned long reg = a.take(40);
        io_uring_buf_reg r = {};
        r.ring_addr = ring;
        r.ring_entries = N;
        r.bgid = 9;
        uput(reg, r);
        EXPECT_EQ(sc(sys_io_uring_register, fd, REGISTER_PBUF_RING, reg, 1), 0);
        // Start just before the 16-bit wrap: the next entries are 32767 and 0.
        mutex_lock(&ctx->ring_lock);
        io_buffer_get_list(ctx, 9)->head = 0xffff;
        mutex_unlock(&ctx->ring_lock);
        uput(ring + 32767 * 16, io_buf_ring_entry{bufs, 8, 7, 0});
        uput(ring, io_buf_ring_entry{bufs + 8, 8, 9, 1}); // entry 0 also carries the tail: 0xffff + 2
        two_fds p = make_pipe(a);
        EXPECT_EQ(kwrite(p.w, "abcdefghijklmnopq"), 17);
        for (u64 d = 1; d <= 3; d++) {
            io_uring_sqe *sqe = rw(ctx, OP_READ, p.r, 0, 8, ~0ull, d);
            sqe->flags = SQE_BUFFER_SELECT;
            sqe->buf_index = 9;
            EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        }
        auto got = reap(ctx);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].res, 8);
        EXPECT_EQ(got[0].flags, CQE_BUFFER | (7u << 16));
        EXPECT_EQ(got[1].res, 8);
        EXPECT_EQ(got[1].flags, CQE_BUFFER | (9u << 16));
        EXPECT_EQ(got[2].res, -ENOBUFS);
        char text[17] = {};
        ASSERT_EQ(copy_from_user(text, reinterpret_cast<const void *>(bufs), 16), 0ul);
        EXPECT_STREQ(text, "abcdefghijklmnop");
        unsigned long st = a.take(40);
        io_uring_buf_status s = {};
        s.buf_group = 9;
        uput(st, s);
        EXPECT_EQ(sc(sys_io_uring_register, fd, REGISTER_PBUF_STATUS, st, 1), 0);
        EXPECT_EQ(uget<io_uring_buf_status>(st).head, 1u);
    });
}

namespace {

// A buffer ring of 4 entries in group 3 registered on the ring; entry i is bid i at bufs + 64 * i
// with the given lengths, the tail at 4.
unsigned long mshot_buf_ring(long fd, arena &a, unsigned long bufs, const u32 (&lens)[4])
{
    unsigned long ring = vm_mmap(nullptr, 0, PS, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    unsigned long reg = a.take(40);
    io_uring_buf_reg r = {};
    r.ring_addr = ring;
    r.ring_entries = 4;
    r.bgid = 3;
    uput(reg, r);
    EXPECT_EQ(sc(sys_io_uring_register, fd, REGISTER_PBUF_RING, reg, 1), 0);
    for (u16 i = 0; i < 4; i++)
        uput(ring + 16 * i, io_buf_ring_entry{bufs + 64 * i, lens[i], i, u16(i == 0 ? 4 : 0)});
    return ring;
}

void queue_read_mshot(io_ring_ctx *ctx, long rfd, u64 data)
{
    io_uring_sqe *sqe = rw(ctx, OP_READ_MULTISHOT, rfd, 0, 0, ~0ull, data);
    sqe->flags = SQE_BUFFER_SELECT;
    sqe->buf_index = 3;
}

std::string ustr(unsigned long ua, size_t n)
{
    std::string s(n, '\0');
    EXPECT_EQ(copy_from_user(s.data(), reinterpret_cast<const void *>(ua), n), 0ul);
    return s;
}

} // namespace

TEST_F(io_uring_rw_t, a_multishot_read_posts_one_completion_per_write_until_the_ring_is_empty)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        unsigned long bufs = a.take(4 * 64);
        for (unsigned i = 0; i < 4 * 64; i += 4)
            uput<u32>(bufs + i, 0x5a5a5a5a);
        // Buffer 0 holds 4 bytes, the others 16: a read after the short one must take the next
        // buffer's own length, not the 4 the first one limited it to.
        unsigned long ring = mshot_buf_ring(fd, a, bufs, {4, 16, 16, 16});
        two_fds p = make_pipe(a);
        queue_read_mshot(ctx, p.r, 77);
        EXPECT_EQ(enter(fd, 1, 0, 0), 1);
        EXPECT_TRUE(reap(ctx).empty()); // the pipe is empty: the read waits armed
        struct shot {
            const char *text;
            s32 res;
            u32 flags;
        } shots[] = {
            {"abcd", 4, CQE_BUFFER | CQE_MORE},
            {"0123456789", 10, CQE_BUFFER | CQE_MORE | (1u << 16)},
            {"klmnop", 6, CQE_BUFFER | CQE_MORE | (2u << 16)},
            {"qrstuvwxyz", 10, CQE_BUFFER | CQE_MORE | (3u << 16)},
            {"WXYZ", 4, CQE_BUFFER | CQE_MORE}, // buffer 0 again, given back after the first
            {"last", -ENOBUFS, 0},              // the ring is empty: the request ends
        };
        unsigned n = 0;
        for (const shot &sh : shots) {
            ASSERT_EQ(kwrite(p.w, sh.text), long(std::strlen(sh.text)));
            EXPECT_EQ(enter(fd, 0, 1, ENTER_GETEVENTS), 0) << sh.text;
            auto got = reap(ctx);
            ASSERT_EQ(got.size(), 1u) << sh.text;
            EXPECT_EQ(got[0].user_data, 77u) << sh.text;
            EXPECT_EQ(got[0].res, sh.res) << sh.text;
            EXPECT_EQ(got[0].flags, sh.flags) << sh.text;
            if (sh.res > 0)
                EXPECT_EQ(ustr(bufs + 64 * (sh.flags >> 16), size_t(sh.res)), sh.text);
            if (n++ == 0)
                uput(ring, io_buf_ring_entry{bufs, 4, 0, 5}); // slot 4 & 3 = 0, tail 5
        }
        // The 4-byte buffer was never written past its end.
        EXPECT_EQ(uget<u32>(bufs + 4), 0x5a5a5a5au);
        // Ended: a later write gives nothing, and the unread bytes stay in the pipe.
        ASSERT_EQ(kwrite(p.w, "more"), 4);
        EXPECT_EQ(enter(fd, 0, 0, ENTER_GETEVENTS), 0);
        EXPECT_TRUE(reap(ctx).empty());
        char rest[9] = {};
        EXPECT_EQ(kernel_read(pipe_test::file_of_fd(int(p.r)), rest, 8, nullptr), 8);
        EXPECT_STREQ(rest, "lastmore");
    });
}

TEST_F(io_uring_rw_t, a_multishot_read_that_finds_the_cq_full_ends_with_the_reads_result)
{
    run_uring([](arena &a) {
        long fd = setup(a, 1, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        ASSERT_EQ(ctx->cq_entries, 2u);
        unsigned long bufs = a.take(4 * 64);
        mshot_buf_ring(fd, a, bufs, {16, 16, 16, 16});
        two_fds p = make_pipe(a);
        queue_read_mshot(ctx, p.r, 5);
        EXPECT_EQ(enter(fd, 1, 0, 0), 1);
        // Two reads fill the CQ of 2; the third cannot post its extra entry.
        for (const char *t : {"a", "bb", "ccc"}) {
            ASSERT_EQ(kwrite(p.w, t), long(std::strlen(t)));
            EXPECT_EQ(enter(fd, 0, 1, ENTER_GETEVENTS), 0) << t;
        }
        auto got = reap(ctx);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].res, 1);
        EXPECT_EQ(got[0].flags, CQE_BUFFER | CQE_MORE);
        EXPECT_EQ(got[1].res, 2);
        EXPECT_EQ(got[1].flags, CQE_BUFFER | CQE_MORE | (1u << 16));
        // The third read's result is the request's own completion, kept in the overflow list.
        EXPECT_EQ(enter(fd, 0, 1, ENTER_GETEVENTS), 0);
        got = reap(ctx);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].user_data, 5u);
        EXPECT_EQ(got[0].res, 3);
        EXPECT_EQ(got[0].flags, CQE_BUFFER | (2u << 16));
        EXPECT_EQ(ustr(bufs + 128, 3), "ccc");
        // Multishot ended: the next write stays in the pipe.
        ASSERT_EQ(kwrite(p.w, "d"), 1);
        EXPECT_EQ(enter(fd, 0, 0, ENTER_GETEVENTS), 0);
        EXPECT_TRUE(reap(ctx).empty());
        char rest[2] = {};
        EXPECT_EQ(kernel_read(pipe_test::file_of_fd(int(p.r)), rest, 1, nullptr), 1);
        EXPECT_STREQ(rest, "d");
    });
}

TEST_F(io_uring_cmd_t, provide_and_remove_buffers_limits_as_a_table)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        unsigned long mem = vm_mmap(nullptr, 0, 65536, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
        // A ring group for the REMOVE row.
        unsigned long reg = a.take(40);
        unsigned long ring = vm_mmap(nullptr, 0, PS, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
        io_uring_buf_reg r = {};
        r.ring_addr = ring;
        r.ring_entries = 1;
        r.bgid = 3;
        uput(reg, r);
        EXPECT_EQ(sc(sys_io_uring_register, fd, REGISTER_PBUF_RING, reg, 1), 0);
        struct row {
            const char *what;
            u8 op;
            s32 count;
            u64 addr;
            u32 len;
            u64 first;
            u16 group;
            u32 rw_flags, file_index;
            s32 result;
        } rows[] = {
            {"count 0", 31, 0, mem, 1, 0, 1, 0, 0, -E2BIG},
            {"count 65537", 31, 65537, mem, 1, 0, 1, 0, 0, -E2BIG},
            {"count 65536 from id 1", 31, 65536, mem, 1, 1, 1, 0, 0, -EINVAL},
            {"first id 65536", 31, 1, mem, 1, 65536, 1, 0, 0, -E2BIG},
            {"length 0", 31, 1, mem, 0, 0, 1, 0, 0, -EINVAL},
            {"op flags", 31, 1, mem, 1, 0, 1, 1, 0, -EINVAL},
            {"file index", 31, 1, mem, 1, 0, 1, 0, 1, -EINVAL},
            {"address wrapping", 31, 2, ~0ull - 0xff, 0x100, 0, 1, 0, 0, -EOVERFLOW},
            {"kernel address", 31, 1, 0xc0001000ull, 64, 0, 1, 0, 0, -EFAULT},
            {"unmapped but user", 31, 1, UNMAPPED, 64, 0, 1, 0, 0, 0},
            {"into a ring group", 31, 1, mem, 64, 0, 3, 0, 0, -EINVAL},
            {"group 65535, 65536 buffers: 65535 added", 31, 65536, mem, 1, 0, 65535, 0, 0, 0},
            {"one more into the full group", 31, 1, mem, 1, 0, 65535, 0, 0, -EOVERFLOW},
            {"remove count 0", 32, 0, 0, 0, 0, 65535, 0, 0, -EINVAL},
            {"remove with an address", 32, 1, mem, 0, 0, 65535, 0, 0, -EINVAL},
            {"remove 65536 from group 65535", 32, 65536, 0, 0, 0, 65535, 0, 0, 65535},
            {"remove from the emptied group", 32, 1, 0, 0, 0, 65535, 0, 0, 0},
            {"remove from a missing group", 32, 1, 0, 0, 0, 9, 0, 0, -ENOENT},
            {"remove from a ring group", 32, 1, 0, 0, 0, 3, 0, 0, -EINVAL},
        };
        for (const row &w : rows) {
            io_uring_sqe *sqe = next_sqe(ctx);
            sqe->opcode = w.op;
            sqe->fd = w.count;
            sqe->addr = w.addr;
            sqe->len = w.len;
            sqe->off = w.first;
            sqe->buf_index = w.group;
            sqe->rw_flags = w.rw_flags;
            sqe->file_index = w.file_index;
            EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1) << w.what;
            auto got = reap(ctx);
            ASSERT_EQ(got.size(), 1u) << w.what;
            EXPECT_EQ(got[0].res, w.result) << w.what;
            EXPECT_EQ(got[0].flags, 0u) << w.what;
        }
    });
}

TEST_F(io_uring_cmd_t, two_rings_messaging_each_other_while_both_close_lose_no_ring)
{
    run_uring([](arena &a) {
        long fa = setup(a, 32, params(0));
        long fb = setup(a, 32, params(0));
        ASSERT_GE(fa, 0);
        ASSERT_GE(fb, 0);
        two_fds p = make_pipe(a);
        unsigned long fds = a.take(8);
        uput(fds, s32(p.r));
        uput(fds + 4, s32(-1));
        EXPECT_EQ(sc(sys_io_uring_register, fa, REGISTER_FILES, fds, 2), 0);
        EXPECT_EQ(sc(sys_io_uring_register, fb, REGISTER_FILES, fds, 2), 0);
        // Descriptor messages (each takes the other ring's lock) and data messages, half of them
        // from workers (unlocked senders), in both directions.
        for (long from : {fa, fb}) {
            io_ring_ctx *ctx = ctx_of(from);
            long to = from == fa ? fb : fa;
            for (u64 i = 0; i < 8; i++) {
                io_uring_sqe *sqe = next_sqe(ctx);
                sqe->opcode = 40;
                sqe->fd = s32(to);
                sqe->user_data = i;
                sqe->flags = (i & 1) ? SQE_ASYNC : 0;
                sqe->addr = (i & 2) ? 1 : 0;
                sqe->file_index = (i & 2) ? 2 : 0;
            }
        }
        EXPECT_EQ(enter(fa, 8, 0, 0), 8);
        EXPECT_EQ(enter(fb, 8, 0, 0), 8);
        EXPECT_EQ(sc(sys_close, fa), 0);
        EXPECT_EQ(sc(sys_close, fb), 0);
        // settle() (at the end of the body) waits until both rings are freed.
    });
}

TEST_F(io_uring_cmd_t, a_polled_ring_reaps_a_command_through_the_device_poll_method)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(SETUP_POLLED_COMPLETIONS));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        long dfd = install_cmd_device();
        cmd_sqe(ctx, dfd, 6, 41);
        EXPECT_EQ(enter(fd, 1, 0, 0), 1);
        EXPECT_TRUE(reap(ctx).empty());
        EXPECT_EQ(enter(fd, 0, 1, ENTER_GETEVENTS), 0);
        auto got = reap(ctx);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].user_data, 41u);
        EXPECT_EQ(got[0].res, 99);
        EXPECT_GE(dev.polls, 2);
    });
}

TEST_F(io_uring_cmd_t, bundle_selection_maps_ring_entries_within_the_maximum)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        unsigned long ring = vm_mmap(nullptr, 0, PS, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
        unsigned long reg = a.take(40);
        io_uring_buf_reg r = {};
        r.ring_addr = ring;
        r.ring_entries = 8;
        r.bgid = 5;
        uput(reg, r);
        ASSERT_EQ(sc(sys_io_uring_register, fd, REGISTER_PBUF_RING, reg, 1), 0);
        for (u16 i = 0; i < 8; i++)
            uput(ring + i * 16, io_buf_ring_entry{0x10000000ull + i * 0x1000, 100, u16(20 + i), u16(i == 0 ? 8 : 0)});
        io_request req;
        std::memset(&req, 0, sizeof req);
        req.ctx = ctx;
        // 250 bytes over 100-byte entries: two whole entries; the third would be cut, which a
        // non-incremental group does not do past the first entry.
        iovec iov[4];
        buf_sel_arg arg = {iov, 0, 250, 4, 0, 5, 0};
        io_buffer_group *bl = nullptr;
        EXPECT_EQ(io_buffers_select(&req, &arg, &bl, ISSUE_UNLOCKED), 2);
        EXPECT_EQ(arg.out_len, 200u);
        EXPECT_EQ(arg.partial_map, 1);
        EXPECT_EQ(uintptr_t(iov[1].iov_base), 0x10001000u);
        EXPECT_EQ(req.buf_index, 20u);
        EXPECT_EQ(bl->head, 2u); // committed at once
        mutex_lock(&ctx->ring_lock);
        EXPECT_EQ(__io_put_kbufs(&req, bl, 200, 2), CQE_BUFFER | (20u << 16));
        mutex_unlock(&ctx->ring_lock);
        // With room to grow, 1000 bytes take the six entries left in a new array.
        iovec one[1];
        buf_sel_arg big = {one, 0, 1000, 1, KBUF_MODE_EXPAND, 5, 0};
        std::memset(&req, 0, sizeof req);
        req.ctx = ctx;
        EXPECT_EQ(io_buffers_select(&req, &big, &bl, ISSUE_UNLOCKED), 6);
        EXPECT_NE(big.iovs, one);
        EXPECT_EQ(big.out_len, 600u);
        EXPECT_TRUE(req.flags & REQ_GROUP_EMPTY);
        kfree(big.iovs);
        // Nothing left: -ENOBUFS; a group that does not exist: -ENOENT.
        buf_sel_arg none = {iov, 0, 100, 4, 0, 5, 0};
        EXPECT_EQ(io_buffers_select(&req, &none, &bl, ISSUE_UNLOCKED), -ENOBUFS);
        none.buf_group = 6;
        EXPECT_EQ(io_buffers_select(&req, &none, &bl, ISSUE_UNLOCKED), -ENOENT);
    });
}

TEST_F(io_uring_cmd_t, messages_to_a_ring_completing_in_its_task_go_through_task_work)
{
    run_uring([](arena &a) {
        long fa = setup(a, 8, params(0));
        long fb = setup(a, 8, params(SETUP_DEFERRED_WORK | SETUP_ONE_SUBMITTER));
        ASSERT_GE(fa, 0);
        ASSERT_GE(fb, 0);
        io_ring_ctx *ca = ctx_of(fa), *cb = ctx_of(fb);
        // A's slot 0 holds a pipe end, b has two empty slots; b's submitter is this task.
        two_fds p = make_pipe(a);
        unsigned long fds = a.take(8);
        uput(fds, s32(p.r));
        uput(fds + 4, s32(-1));
        EXPECT_EQ(sc(sys_io_uring_register, fa, REGISTER_FILES, fds, 1), 0);
        EXPECT_EQ(sc(sys_io_uring_register, fb, REGISTER_FILES, fds + 4, 1), 0);
        EXPECT_EQ(enter(fb, 0, 0, 0), 0);
        io_uring_sqe *sqe = next_sqe(ca);
        sqe->opcode = 40;
        sqe->fd = s32(fb);
        sqe->off = 0x77;
        sqe->len = 3;
        sqe->rw_flags = 0x2;
        sqe->file_index = 0x10;
        sqe->user_data = 1;
        sqe = next_sqe(ca);
        sqe->opcode = 40;
        sqe->fd = s32(fb);
        sqe->addr = 1;
        sqe->file_index = 1;
        sqe->off = 0x88;
        sqe->user_data = 2;
        EXPECT_EQ(enter(fa, 2, 2, ENTER_GETEVENTS), 2);
        auto sent = reap(ca);
        ASSERT_EQ(sent.size(), 2u);
        for (const io_uring_cqe &c : sent)
            EXPECT_EQ(c.res, 0) << c.user_data;
        // The target's CQEs appear when its task runs its work.
        EXPECT_EQ(enter(fb, 0, 2, ENTER_GETEVENTS), 0);
        auto in = reap(cb);
        ASSERT_EQ(in.size(), 2u);
        // The install runs as the task's own task work, the data message as the ring's: either
        // may come first.
        if (in[0].user_data != 0x77)
            std::swap(in[0], in[1]);
        EXPECT_EQ(in[0].user_data, 0x77u);
        EXPECT_EQ(in[0].res, 3);
        EXPECT_EQ(in[0].flags, 0x10u);
        EXPECT_EQ(in[1].user_data, 0x88u);
        EXPECT_EQ(in[1].res, 0);
        EXPECT_NE(cb->file_table.data.nodes[0], nullptr);
    });
}

// ---- Futex and waitid requests, the fdinfo text ----

namespace {

// The completions of one user_data.
std::vector<io_uring_cqe> cqes_of(const std::vector<io_uring_cqe> &got, u64 data)
{
    std::vector<io_uring_cqe> out;
    for (const io_uring_cqe &c : got)
        if (c.user_data == data)
            out.push_back(c);
    return out;
}

void async_cancel(long fd, io_ring_ctx *ctx, u64 target, u64 data)
{
    io_uring_sqe *c = next_sqe(ctx);
    c->opcode = OP_ASYNC_CANCEL;
    c->addr = target;
    c->user_data = data;
    ASSERT_EQ(enter(fd, 1, 0, 0), 1);
}

// A child program that sleeps until a signal ends it.
int sleeping_child(void *)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!signal_pending(current))
            schedule();
        __set_current_state(TASK_RUNNING);
        test_user::user_return();
    }
}

} // namespace

TEST_F(io_uring_t, futex_vector_is_claimed_once_whichever_of_wake_and_cancel_comes_first)
{
    run_uring([](arena &a) {
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        unsigned long words = a.take(8);
        uput<u64>(words, 0);
        unsigned long vec = a.take(2 * sizeof(futex_waitv));
        uput(vec, futex_waitv{0, words, FUTEX2_SIZE_U32 | FUTEX2_PRIVATE, 0});
        uput(vec + sizeof(futex_waitv), futex_waitv{0, words + 4, FUTEX2_SIZE_U32 | FUTEX2_PRIVATE, 0});
        auto *second = reinterpret_cast<u32 *>(words + 4);
        struct row {
            const char *what;
            bool wake, cancel, wake_first;
            int woke, cancel_res, wait_res;
        } rows[] = {
            // The first of them takes the request; the completion comes once.
            {"wake, then cancel", true, true, true, 1, -ENOENT, 1},
            // The cancel owns it, but the later wake found its waiter queued: that wake is not
            // lost, the completion names the word it woke.
            {"cancel, then wake", true, true, false, 1, 1, 1},
            {"cancel alone", false, true, false, 0, 1, -ECANCELED},
            {"wake alone", true, false, true, 1, 0, 1},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            io_uring_sqe *s = next_sqe(ctx);
            s->opcode = OP_FUTEX_WAITV;
            s->addr = vec;
            s->len = 2;
            s->user_data = 1;
            ASSERT_EQ(enter(fd, 1, 0, 0), 1);
            ASSERT_TRUE(reap(ctx).empty());
            // Both come before the completion's task work runs.
            int woke = 0;
            if (r.wake && r.wake_first)
                woke = futex_wake(second, FLAGS_SIZE_32, 1, FUTEX_BITSET_MATCH_ANY);
            if (r.cancel)
                async_cancel(fd, ctx, 1, 2);
            if (r.wake && !r.wake_first)
                woke = futex_wake(second, FLAGS_SIZE_32, 1, FUTEX_BITSET_MATCH_ANY);
            EXPECT_EQ(woke, r.woke);
            io_run_task_work();
            std::vector<io_uring_cqe> got = reap(ctx);
            std::vector<io_uring_cqe> wait = cqes_of(got, 1), cancel = cqes_of(got, 2);
            ASSERT_EQ(wait.size(), 1u);
            EXPECT_EQ(wait[0].res, r.wait_res);
            if (r.cancel) {
                ASSERT_EQ(cancel.size(), 1u);
                EXPECT_EQ(cancel[0].res, r.cancel_res);
            }
            EXPECT_TRUE(hlist_empty(&ctx->futex_list));
            // Nothing is left queued on the words.
            EXPECT_EQ(futex_wake(second, FLAGS_SIZE_32, 1, FUTEX_BITSET_MATCH_ANY), 0);
        }
    });
}

TEST_F(io_uring_t, waitid_cancel_and_the_childs_exit_complete_the_request_once)
{
    run_uring([](arena &a) {
        kernel_sigaction(SIGCHLD, SIG_DFL);
        long fd = setup(a, 8, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        unsigned long info = a.take(128);
        for (bool exit_first : {false, true}) {
            SCOPED_TRACE(exit_first ? "the exit, then the cancel" : "the cancel, then the exit");
            task_struct *child = test_user_task(sleeping_child, nullptr, "child");
            ASSERT_NE(child, nullptr);
            int pid = child->pid;
            io_uring_sqe *s = next_sqe(ctx);
            s->opcode = OP_WAITID;
            s->len = WAITID_PID;
            s->fd = pid;
            s->file_index = WEXITED;
            s->off = info;
            s->user_data = 1;
            ASSERT_EQ(enter(fd, 1, 0, 0), 1);
            ASSERT_TRUE(reap(ctx).empty());
            if (exit_first) {
                // The exit's wake-up owns the request: the cancel finds it taken.
                do_send_sig_info(SIGKILL, SEND_SIG_PRIV, child, PIDKIND_TGID);
                for (int i = 0; i < 200 && !test_kthread_ended(child); i++)
                    schedule_timeout_uninterruptible(1);
                async_cancel(fd, ctx, 1, 2);
            } else {
                async_cancel(fd, ctx, 1, 2);
                do_send_sig_info(SIGKILL, SEND_SIG_PRIV, child, PIDKIND_TGID);
                for (int i = 0; i < 200 && !test_kthread_ended(child); i++)
                    schedule_timeout_uninterruptible(1);
            }
            io_run_task_work();
            std::vector<io_uring_cqe> got = reap(ctx);
            std::vector<io_uring_cqe> wait = cqes_of(got, 1), cancel = cqes_of(got, 2);
            ASSERT_EQ(wait.size(), 1u);
            ASSERT_EQ(cancel.size(), 1u);
            if (exit_first) {
                EXPECT_EQ(wait[0].res, 0);
                EXPECT_EQ(cancel[0].res, -ENOENT);
                EXPECT_EQ(uget<u32>(info), u32(SIGCHLD));
                EXPECT_EQ(uget<u32>(info + 12), u32(pid));
            } else {
                EXPECT_EQ(wait[0].res, -ECANCELED);
                EXPECT_EQ(cancel[0].res, 1);
                // The child is still there to be waited for.
                EXPECT_EQ(kernel_waitid(WAITID_PID, pid, nullptr, WEXITED, nullptr), pid);
            }
            EXPECT_TRUE(hlist_empty(&ctx->waitid_list));
            put_task_struct(child);
        }
        kernel_sigaction(SIGCHLD, SIG_IGN);
    });
}

TEST_F(io_uring_t, fdinfo_text_is_empty_while_the_ring_lock_is_held)
{
    run_uring([](arena &a) {
        long fd = setup(a, 4, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        nop(ctx, 1);
        nop(ctx, 2);
        static char buf[4096];
        auto dump = [&] {
            seq_file m{};
            m.buf = buf;
            m.size = sizeof buf;
            io_uring_show_fdinfo(&m, pipe_test::file_of_fd(int(fd)));
            return std::string(buf, m.count);
        };
        std::string text = dump();
        EXPECT_NE(text.find("SQEs:\t2\n"), std::string::npos) << text;
        EXPECT_NE(text.find("    1: opcode:NOP"), std::string::npos) << text;
        EXPECT_NE(text.find("NAPI:\tdisabled\n"), std::string::npos) << text;
        // Another task holds the lock (a long registration, say): nothing is printed.
        static io_ring_ctx *held;
        static completion locked, release;
        held = ctx;
        init_completion(&locked);
        init_completion(&release);
        task_struct *t = test_kthread(
            [](void *) -> int {
                mutex_lock(&held->ring_lock);
                complete(&locked);
                wait_for_completion(&release);
                mutex_unlock(&held->ring_lock);
                do_exit(0);
            },
            nullptr, true, "holder");
        ASSERT_NE(t, nullptr);
        wait_for_completion(&locked);
        EXPECT_EQ(dump(), "");
        complete(&release);
        for (int i = 0; i < 200 && !test_kthread_ended(t); i++)
            schedule_timeout_uninterruptible(1);
        put_task_struct(t);
    });
}

TEST_F(io_uring_t, loop_step_runs_until_it_stops_and_waits_for_the_completions_it_asks_for)
{
    run_uring([](arena &a) {
        long fd = setup(a, 4, params(0));
        ASSERT_GE(fd, 0);
        io_ring_ctx *ctx = ctx_of(fd);
        static int calls;
        static u32 tail_seen;
        // Without a step the ring submits and waits (and the task joins the ring).
        nop(ctx, 6);
        EXPECT_EQ(enter(fd, 1, 1, ENTER_GETEVENTS), 1);
        EXPECT_EQ(reap(ctx).size(), 1u);
        // Stops at its third call.
        calls = 0;
        ctx->loop_step = [](io_ring_ctx *, io_loop_state *) { return ++calls == 3 ? IO_LOOP_STOP : 0; };
        EXPECT_EQ(enter(fd, 0, 0, 0), 0);
        EXPECT_EQ(calls, 3);
        // Any other non-zero answer is an error.
        ctx->loop_step = [](io_ring_ctx *, io_loop_state *) { return 7; };
        EXPECT_EQ(enter(fd, 0, 0, 0), -EINVAL);
        // The first call submits a NOP completed through task work and asks for its CQE; the
        // loop runs the task work before the next call, which sees it and stops.
        calls = 0;
        nop(ctx, 5, 0, NOP_TW);
        ctx->loop_step = [](io_ring_ctx *c, io_loop_state *ls) {
            if (++calls == 1) {
                EXPECT_EQ(io_submit_sqes(c, 1), 1);
                ls->cq_wait_idx = READ_ONCE(c->ring_header->cq_tail) + 1;
                return 0;
            }
            tail_seen = READ_ONCE(c->ring_header->cq_tail);
            return IO_LOOP_STOP;
        };
        EXPECT_EQ(enter(fd, 0, 0, 0), 0);
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(tail_seen, 2u);
        std::vector<io_uring_cqe> got = reap(ctx);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].user_data, 5u);
        ctx->loop_step = nullptr;
    });
}
