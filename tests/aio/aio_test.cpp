// Native asynchronous I/O on the booted kernel: the bodies run as process 1 with a real address
// space of their own (do_mmap, the fault path), its descriptor table, pipes, eventfds and tmpfs
// files.  Contexts, their mapped ring and slot accounting; submission checks and completions;
// fsync and poll requests; cancellation; waiting for events; destruction, process exit, mremap
// of the ring and migration of a ring page.
#include "../epoll/epoll_env.h"

#include <asm/traps.h>
#include <hosted/uaccess.h>
#include <tests/shared/test_kthread.h>
#include <tests/shared/warn_capture.h>
#include <uapi/vorel/aio_abi.h>
#include <vorel/aio.h>
#include <vorel/eventfd.h>
#include <vorel/ioprio.h>
#include <vorel/lru.h>
#include <vorel/migrate.h>
#include <vorel/mm.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/rcutree.h>
#include <vorel/shmem_fs.h>
#include <vorel/uaccess.h>
#include <vorel/workqueue.h>

#include <cstring>
#include <vector>

#include "../../kernel/rcu/rcu.h"

using namespace vorel;
using pipe_test::sc;

namespace {

constexpr unsigned long PS = 4096;
// Nothing is mapped there: the mappings of these tests lie below 0x80000000, top down.
constexpr unsigned long UNMAPPED = 0x30000000;

// The calling task's own address space while the object lives; exit() ends it as process exit
// does (mmput: every context killed and waited for, then the mappings).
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

// User memory: anonymous mappings of the current address space.
unsigned long umap(size_t len, unsigned long prot = PROT_READ | PROT_WRITE)
{
    unsigned long a = vm_mmap(nullptr, 0, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    EXPECT_LT(a, 0xfffff000ul);
    return a;
}
// The host's heap may lie below the kernel window, where an address counts as a user one:
// records go through a copy on the kernel stack.
template <typename T> void uput(unsigned long ua, const T &v)
{
    T copy = v;
    ASSERT_EQ(copy_to_user(reinterpret_cast<void *>(ua), &copy, sizeof copy), 0ul) << std::hex << ua;
}
template <typename T> T uget(unsigned long ua)
{
    T v{};
    EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void *>(ua), sizeof v), 0ul);
    return v;
}

// A bump allocator over one user mapping.
struct arena {
    unsigned long base, next, end;
    explicit arena(size_t len = 64 * PS) : base(umap(len)), next(base), end(base + len) {}
    unsigned long take(size_t len)
    {
        unsigned long a = next;
        next += (len + 63) & ~63ul;
        EXPECT_LE(next, end);
        return a;
    }
};

long io_setup_(unsigned nr, unsigned long ctxp) { return sc(sys_io_setup, nr, ctxp); }
long io_destroy_(unsigned long ctx) { return sc(sys_io_destroy, ctx); }

unsigned long new_ctx(arena &a, unsigned nr = 8)
{
    unsigned long p = a.take(4);
    uput<u32>(p, 0);
    EXPECT_EQ(io_setup_(nr, p), 0);
    return uget<u32>(p);
}

aio_iocb_record rec(unsigned short op, int fd, unsigned long buf = 0, u64 nbytes = 0, s64 offset = 0, u64 data = 0)
{
    aio_iocb_record r;
    std::memset(&r, 0, sizeof r);
    r.opcode = op;
    r.fd = unsigned(fd);
    r.buf = buf;
    r.nbytes = nbytes;
    r.offset = offset;
    r.data = data;
    return r;
}
aio_iocb_record with_resfd(aio_iocb_record r, int efd)
{
    r.flags |= AIO_FLAG_RESFD;
    r.resfd = unsigned(efd);
    return r;
}

// The records placed in user memory and io_submit's result.
struct submitted {
    long ret;
    std::vector<unsigned long> at; // the records' user addresses
};
constexpr long ALL = -0x7fffffffl;
submitted submit(arena &a, unsigned long ctx, const std::vector<aio_iocb_record> &recs, long nr = ALL)
{
    submitted s;
    unsigned long ptrs = a.take(4 * (recs.size() + 1));
    for (size_t i = 0; i < recs.size(); i++) {
        unsigned long r = a.take(sizeof(aio_iocb_record));
        uput(r, recs[i]);
        uput<u32>(ptrs + 4 * i, u32(r));
        s.at.push_back(r);
    }
    s.ret = sc(sys_io_submit, ctx, u32(nr == ALL ? long(recs.size()) : nr), ptrs);
    return s;
}

aio_ring_header header(unsigned long ctx) { return uget<aio_ring_header>(ctx); }

// io_getevents with 32-bit times (timeout_ns < 0: none): the result and the events.
struct got_events {
    long n;
    std::vector<aio_event_record> ev;
};
got_events getevents(arena &a, unsigned long ctx, long min_nr, long nr, s64 timeout_ns = 0)
{
    unsigned long evs = a.take(sizeof(aio_event_record) * size_t(nr > 0 ? nr : 1));
    unsigned long ts = 0;
    if (timeout_ns >= 0) {
        ts = a.take(8);
        uput<s32>(ts, s32(timeout_ns / 1000000000));
        uput<s32>(ts + 4, s32(timeout_ns % 1000000000));
    }
    got_events g;
    g.n = sc(sys_io_getevents_time32, ctx, u32(min_nr), u32(nr), evs, ts);
    for (long i = 0; i < g.n; i++)
        g.ev.push_back(uget<aio_event_record>(evs + sizeof(aio_event_record) * size_t(i)));
    return g;
}

int install(struct file *f)
{
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    return fd;
}
struct file *file_of(int fd) { return pipe_test::file_of_fd(fd); }

// The area at addr (its start at or below addr), or null.
vm_area_struct *area_at(unsigned long addr)
{
    mmap_read_lock(current->mm);
    vm_area_struct *vma = vma_lookup(current->mm, addr);
    mmap_read_unlock(current->mm);
    return vma;
}

// A tmpfs file holding n bytes of a pattern (byte i is 'a' + i % 26).
int tmpfs_file(size_t n = PS)
{
    struct file *f = shmem_file_setup("aio-test", 0, 0);
    EXPECT_FALSE(IS_ERR(f));
    std::string data(n, 0);
    for (size_t i = 0; i < n; i++)
        data[i] = char('a' + i % 26);
    loff_t pos = 0;
    EXPECT_EQ(kernel_write(f, data.data(), n, &pos), vorel::ssize_t(n));
    return install(f);
}

struct pipe_fds {
    int r, w;
};
pipe_fds new_pipe(arena &a)
{
    unsigned long p = a.take(8);
    EXPECT_EQ(sc(sys_pipe2, p, 0), 0);
    return {int(uget<s32>(p)), int(uget<s32>(p + 4))};
}
void pipe_put(int wfd, const char *s = "x")
{
    loff_t pos = 0;
    EXPECT_EQ(kernel_write(file_of(wfd), s, std::strlen(s), &pos), vorel::ssize_t(std::strlen(s)));
}

int new_eventfd() { return int(sc(sys_eventfd2, 0, 0)); }
u64 eventfd_count(int fd) { return static_cast<eventfd_ctx *>(file_of(fd)->private_data)->count; }

// A driver's file whose operations record what they see: read_iter and write_iter return ret
// (-EIOCBQUEUED keeps the control block for a later completion) and may register a cancel
// operation; fsync records its caller.
struct drv_state {
    long ret = 0;
    kiocb *queued = nullptr;
    int reads = 0, writes = 0, fsyncs = 0, datasync = -1;
    u32 fsuid = 0;
    bool in_kthread = false;
    kiocb_cancel_fn cancel = nullptr;
    int cancels = 0;
};
drv_state drv;
vorel::ssize_t drv_rw(kiocb *k)
{
    if (drv.cancel)
        kiocb_set_cancel_fn(k, drv.cancel);
    if (drv.ret == -EIOCBQUEUED)
        drv.queued = k;
    return drv.ret;
}
vorel::ssize_t drv_read_iter(kiocb *k, iov_iter *)
{
    drv.reads++;
    return drv_rw(k);
}
vorel::ssize_t drv_write_iter(kiocb *k, iov_iter *)
{
    drv.writes++;
    return drv_rw(k);
}
int drv_fsync(struct file *, loff_t, loff_t, int datasync)
{
    drv.fsyncs++;
    drv.datasync = datasync;
    drv.fsuid = u32(current_fsuid());
    drv.in_kthread = current->flags & PF_KTHREAD;
    return 0;
}
int drv_cancel(kiocb *)
{
    drv.cancels++;
    return 0;
}
file_ops make_drv_fops()
{
    file_ops f = {};
    f.read_iter = drv_read_iter;
    f.write_iter = drv_write_iter;
    f.fsync = drv_fsync;
    return f;
}
const file_ops drv_fops = make_drv_fops();
int drv_file()
{
    drv = {};
    struct file *f = anon_inode_getfile("[aio-drv]", &drv_fops, nullptr, O_RDWR);
    EXPECT_FALSE(IS_ERR(f));
    return install(f);
}

// The free slots of a context: the shared pool and the processor's cache.
unsigned free_slots(kioctx *ctx) { return unsigned(atomic_read(&ctx->reqs_available)) + *ctx->cpu_reqs_available; }

kioctx *ctx_of(unsigned long h)
{
    kioctx *c = lookup_ioctx(h);
    if (c)
        percpu_ref_put(&c->users);
    return c;
}

void settle() { flush_workqueue(system_wq); }

// Contexts and their requests are counted by per-CPU references, whose kill waits for a grace
// period: the grace-period thread runs, as after the core initcalls.
void rcu_running()
{
    if (!rcu_state.gp_kthread) {
        rcu_spawn_gp_kthread();
        rcu_set_runtime_mode();
    }
}

// Runs body as process 1 with the asynchronous-I/O start-up done and an address space.
void run_aio(std::function<void(arena &)> body)
{
    epoll_test::run_ep([&] {
        rcu_running();
        ASSERT_EQ(aio_setup(), 0);
        space s;
        arena a;
        body(a);
        s.exit();
        settle();
        rcu_barrier();
        settle();
    });
}

struct aio_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

} // namespace

// io_setup(1): one page with nr 127; slots move from the pool in batches of (127 - 1) / 4 = 31
// only while a whole batch remains, so 124 requests (four batches) are in flight before the
// 125th is refused, with 2 slots left in the pool.
TEST_F(aio_t, setup_maps_a_one_page_ring_and_allows_four_batches_of_requests)
{
    run_aio([](arena &a) {
        unsigned long nr0 = aio_nr;
        unsigned long h = new_ctx(a, 1);
        aio_ring_header r = header(h);
        EXPECT_EQ(r.id, 0u);
        EXPECT_EQ(r.nr, 127u);
        EXPECT_EQ(r.head, 0u);
        EXPECT_EQ(r.tail, 0u);
        EXPECT_EQ(r.magic, 0xa10a10a1u);
        EXPECT_EQ(r.compat_features, 1u);
        EXPECT_EQ(r.incompat_features, 0u);
        EXPECT_EQ(r.header_length, 32u);
        EXPECT_EQ(aio_nr, nr0 + 1);
        vm_area_struct *vma = area_at(h);
        ASSERT_NE(vma, nullptr);
        EXPECT_EQ(vma->start, h);
        EXPECT_EQ(vma->end - vma->start, PS);
        EXPECT_TRUE(vma->flags & VM_DONTCOPY);
        EXPECT_TRUE(vma->flags & VM_DONTEXPAND);
        EXPECT_TRUE(vma->flags & VM_SHARED);
        kioctx *ctx = ctx_of(h);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->req_batch, 31u);

        // Polls of an empty pipe stay in flight.
        pipe_fds p = new_pipe(a);
        std::vector<aio_iocb_record> polls(125, rec(AIO_OP_POLL, p.r, POLLIN));
        EXPECT_EQ(submit(a, h, polls).ret, 124);
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_POLL, p.r, POLLIN)}).ret, -EAGAIN);
        EXPECT_EQ(free_slots(ctx), 2u);
        // Destruction cancels them and waits for their events.
        EXPECT_EQ(io_destroy_(h), 0);
        EXPECT_EQ(aio_nr, nr0);
        EXPECT_EQ(io_destroy_(h), -EINVAL);
    });
}

TEST_F(aio_t, setup_refusals_and_the_growing_context_table)
{
    run_aio([](arena &a) {
        unsigned long nr0 = aio_nr;
        unsigned long p = a.take(4);
        struct row {
            const char *what;
            u32 initial;
            unsigned nr;
            long result;
        } rows[] = {
            {"a handle already set", 5, 8, -EINVAL},
            {"no events", 0, 0, -EINVAL},
            {"above fs.aio-max-nr", 0, unsigned(aio_max_nr + 1), -EAGAIN},
            {"above the largest ring", 0, 0x800001, -EINVAL},
        };
        for (auto &r : rows) {
            uput<u32>(p, r.initial);
            EXPECT_EQ(io_setup_(r.nr, p), r.result) << r.what;
            EXPECT_EQ(uget<u32>(p), r.initial) << r.what;
            EXPECT_EQ(aio_nr, nr0) << r.what;
        }
        EXPECT_EQ(io_setup_(8, UNMAPPED), -EFAULT);

        // A handle that reads as 0 but cannot be written: the new context is destroyed.
        unsigned long ro = umap(PS, PROT_READ);
        int areas = current->mm->map_count;
        EXPECT_EQ(io_setup_(8, ro), -EFAULT);
        EXPECT_EQ(aio_nr, nr0);
        EXPECT_EQ(current->mm->map_count, areas) << "the ring was unmapped";
        kioctx_table *t = current->mm->ioctx_table;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->nr, 4u);
        for (unsigned i = 0; i < t->nr; i++)
            EXPECT_EQ(t->table[i], nullptr) << i;

        // Four contexts fill the first table; the fifth grows it to 16.
        unsigned long h[5];
        for (int i = 0; i < 4; i++)
            h[i] = new_ctx(a);
        EXPECT_EQ(current->mm->ioctx_table->nr, 4u);
        h[4] = new_ctx(a);
        EXPECT_EQ(current->mm->ioctx_table->nr, 16u);
        for (unsigned i = 0; i < 5; i++) {
            EXPECT_EQ(header(h[i]).id, i);
            EXPECT_EQ(current->mm->ioctx_table->table[i], ctx_of(h[i]));
        }
        EXPECT_EQ(aio_nr, nr0 + 5 * 8);
        EXPECT_EQ(io_destroy_(h[2]), 0);
        // The freed slot is the next one used.
        EXPECT_EQ(header(new_ctx(a)).id, 2u);
        // A ring of more than 8 pages has an array of its own: (2000 + 2) x 32 + 32 bytes take
        // 16 pages.
        unsigned long big = new_ctx(a, 1000);
        EXPECT_EQ(header(big).nr, (16 * PS - 32) / 32);
        kioctx *bc = ctx_of(big);
        EXPECT_EQ(bc->nr_pages, 16u);
        EXPECT_NE(bc->ring_folios, bc->internal_folios);
        EXPECT_EQ(bc->max_reqs, 1000u);
    });
}

TEST_F(aio_t, submission_checks_as_a_table)
{
    run_aio([](arena &a) {
        unsigned long h = new_ctx(a, 8);
        kioctx *ctx = ctx_of(h);
        int fd = tmpfs_file();
        int efd = new_eventfd();
        pipe_fds p = new_pipe(a);
        unsigned long buf = a.take(PS);
        aio_iocb_record good = rec(AIO_OP_PREAD, fd, buf, 16);

        EXPECT_EQ(submit(a, h, {}, 0).ret, 0);
        EXPECT_EQ(submit(a, h, {good}, -1).ret, -EINVAL) << "a negative count";
        EXPECT_EQ(sc(sys_io_submit, h + 4, 1, 0), -EINVAL) << "no context at that handle";

        struct row {
            const char *what;
            aio_iocb_record r;
            long result;
        };
        auto with = [&](auto change) {
            aio_iocb_record r = good;
            change(r);
            return r;
        };
        std::vector<row> rows = {
            {"reserved set", with([](auto &r) { r.reserved = 1; }), -EINVAL},
            {"high word of buf", with([](auto &r) { r.buf |= 1ull << 32; }), -EINVAL},
            {"high word of nbytes", with([](auto &r) { r.nbytes |= 1ull << 32; }), -EINVAL},
            {"negative nbytes", with([](auto &r) { r.nbytes = 0x80000000u; }), -EINVAL},
            {"opcode 4", with([](auto &r) { r.opcode = 4; }), -EINVAL},
            {"opcode 6", with([](auto &r) { r.opcode = 6; }), -EINVAL},
            {"opcode 9", with([](auto &r) { r.opcode = 9; }), -EINVAL},
            {"opcode 0xffff", with([](auto &r) { r.opcode = 0xffff; }), -EINVAL},
            {"no such descriptor", with([](auto &r) { r.fd = 999; }), -EBADF},
            {"a read of a write-only file", rec(AIO_OP_PREAD, p.w, buf, 16), -EBADF},
            {"a write of a read-only file", rec(AIO_OP_PWRITE, p.r, buf, 16), -EBADF},
            {"resfd not an eventfd", with_resfd(good, fd), -EINVAL},
            {"resfd not open", with_resfd(good, 998), -EBADF},
            {"unknown per-call flag", with([](auto &r) { r.rw_flags = 0x80000000u; }), -EOPNOTSUPP},
            {"priority class 4", with([](auto &r) {
                 r.flags = AIO_FLAG_IOPRIO;
                 r.reqprio = s16(4 << 13);
             }),
             -EINVAL},
            {"class 0 with a level", with([](auto &r) {
                 r.flags = AIO_FLAG_IOPRIO;
                 r.reqprio = 3;
             }),
             -EINVAL},
        };
        for (auto &r : rows) {
            unsigned before = free_slots(ctx);
            unsigned tail = header(h).tail;
            EXPECT_EQ(submit(a, h, {r.r}).ret, r.result) << r.what;
            EXPECT_EQ(free_slots(ctx), before) << r.what << ": the slot came back";
            EXPECT_EQ(header(h).tail, tail) << r.what << ": no event";
        }
        files_test::settle_fput();

        // A batch of three whose third is bad: two submitted and completed.
        aio_iocb_record bad = good;
        bad.reserved = 7;
        aio_iocb_record r1 = good, r2 = good;
        r1.data = 0x11;
        r2.data = 0x22;
        r2.offset = 26;
        r1.key = 99;
        submitted s = submit(a, h, {r1, r2, bad});
        EXPECT_EQ(s.ret, 2);
        EXPECT_EQ(uget<aio_iocb_record>(s.at[0]).key, 0u) << "the key is set to 0";
        EXPECT_EQ(header(h).tail, 2u) << "completed during submission";
        got_events g = getevents(a, h, 0, 8);
        ASSERT_EQ(g.n, 2);
        EXPECT_EQ(g.ev[0].data, 0x11u);
        EXPECT_EQ(g.ev[0].obj, s.at[0]);
        EXPECT_EQ(g.ev[0].res, 16);
        EXPECT_EQ(g.ev[0].res2, 0);
        EXPECT_EQ(g.ev[1].data, 0x22u);
        EXPECT_EQ(g.ev[1].obj, s.at[1]);
        EXPECT_EQ(uget<char>(buf), 'a');

        // Each completion counts one on the eventfd.
        s = submit(a, h, {with_resfd(good, efd), with_resfd(good, efd), good});
        EXPECT_EQ(s.ret, 3);
        EXPECT_EQ(eventfd_count(efd), 2u);
        EXPECT_EQ(getevents(a, h, 3, 3).n, 3);

        // A positioned read and a vectored write.
        unsigned long iov = a.take(16);
        uput<u32>(iov, u32(buf));
        uput<u32>(iov + 4, 3);
        uput<u32>(iov + 8, u32(buf + 100));
        uput<u32>(iov + 12, 2);
        uput<char>(buf, 'X');
        uput<char>(buf + 1, 'Y');
        uput<char>(buf + 2, 'Z');
        uput<char>(buf + 100, '!');
        uput<char>(buf + 101, '?');
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_PWRITEV, fd, iov, 2, 1000)}).ret, 1);
        g = getevents(a, h, 1, 1);
        ASSERT_EQ(g.n, 1);
        EXPECT_EQ(g.ev[0].res, 5);
        char back[5] = {};
        loff_t pos = 1000;
        EXPECT_EQ(kernel_read(file_of(fd), back, 5, &pos), 5);
        EXPECT_EQ(std::string(back, 5), "XYZ!?");
    });
}

TEST_F(aio_t, handler_results_restart_codes_arrive_as_eintr)
{
    run_aio([](arena &a) {
        unsigned long h = new_ctx(a, 8);
        int fd = drv_file();
        unsigned long buf = a.take(64);
        struct row {
            long handler, event;
        } rows[] = {{-512, -4}, {-513, -4}, {-514, -4}, {-516, -4}, {-5, -5}, {-515, -515}, {7, 7}};
        for (auto &r : rows) {
            drv.ret = r.handler;
            ASSERT_EQ(submit(a, h, {rec(AIO_OP_PREAD, fd, buf, 8)}).ret, 1);
            got_events g = getevents(a, h, 1, 1);
            ASSERT_EQ(g.n, 1) << r.handler;
            EXPECT_EQ(g.ev[0].res, r.event) << r.handler;
        }
        EXPECT_EQ(drv.reads, 7);
        // A write with the priority asked for, and a queued read completed later.
        drv.ret = 8;
        aio_iocb_record w = rec(AIO_OP_PWRITE, fd, buf, 8);
        w.flags = AIO_FLAG_IOPRIO;
        w.reqprio = s16(2 << 13 | 5);
        EXPECT_EQ(submit(a, h, {w}).ret, 1);
        EXPECT_EQ(getevents(a, h, 1, 1).ev.at(0).res, 8);
        drv.ret = -EIOCBQUEUED;
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_PREAD, fd, buf, 8, 0, 0x99)}).ret, 1);
        EXPECT_EQ(header(h).tail, header(h).head) << "nothing yet";
        ASSERT_NE(drv.queued, nullptr);
        EXPECT_TRUE(drv.queued->ki_flags & IOCB_AIO_RW);
        drv.queued->ki_complete(drv.queued, -0x7ffffffel);
        got_events g = getevents(a, h, 1, 1);
        ASSERT_EQ(g.n, 1);
        EXPECT_EQ(g.ev[0].data, 0x99u);
        EXPECT_EQ(g.ev[0].res, -0x7ffffffe) << "sign-extended";
    });
}

TEST_F(aio_t, fsync_requests_run_on_a_worker_with_the_submitters_credentials)
{
    run_aio([](arena &a) {
        unsigned long h = new_ctx(a, 8);
        int fd = drv_file();
        pipe_fds p = new_pipe(a);
        struct row {
            const char *what;
            aio_iocb_record r;
        } bad[] = {
            {"nbytes", rec(AIO_OP_FSYNC, fd, 0, 1)},
            {"buf", rec(AIO_OP_FDSYNC, fd, 8)},
            {"offset", rec(AIO_OP_FSYNC, fd, 0, 0, 4)},
            {"no fsync slot", rec(AIO_OP_FSYNC, p.r)},
        };
        for (auto &r : bad)
            EXPECT_EQ(submit(a, h, {r.r}).ret, -EINVAL) << r.what;
        aio_iocb_record flags = rec(AIO_OP_FSYNC, fd);
        flags.rw_flags = 2;
        EXPECT_EQ(submit(a, h, {flags}).ret, -EINVAL) << "rw_flags";
        EXPECT_EQ(drv.fsyncs, 0);

        cred *c = prepare_creds();
        c->fsuid = 4321;
        const cred *old = override_creds(c);
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_FDSYNC, fd, 0, 0, 0, 5)}).ret, 1);
        revert_creds(old);
        got_events g = getevents(a, h, 1, 1, -1);
        ASSERT_EQ(g.n, 1);
        EXPECT_EQ(g.ev[0].data, 5u);
        EXPECT_EQ(g.ev[0].res, 0);
        EXPECT_EQ(drv.fsyncs, 1);
        EXPECT_EQ(drv.datasync, 1);
        EXPECT_EQ(drv.fsuid, 4321u) << "the submitter's credentials";
        EXPECT_TRUE(drv.in_kthread);
        EXPECT_NE(u32(current_fsuid()), 4321u);
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_FSYNC, fd, 0, 0, 0, 6)}).ret, 1);
        g = getevents(a, h, 1, 1, -1);
        ASSERT_EQ(g.n, 1);
        EXPECT_EQ(drv.datasync, 0);
        EXPECT_NE(drv.fsuid, 4321u);
        put_cred(c);
    });
}

TEST_F(aio_t, poll_requests_complete_at_once_when_armed_and_when_the_queue_goes)
{
    run_aio([](arena &a) {
        unsigned long h = new_ctx(a, 8);
        int fd = tmpfs_file();
        pipe_fds p = new_pipe(a);

        // No poll slot: the default mask.
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_POLL, fd, POLLIN)}).ret, 1);
        got_events g = getevents(a, h, 1, 1);
        ASSERT_EQ(g.n, 1);
        EXPECT_EQ(g.ev[0].res, 0x1);
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_POLL, fd, POLLPRI)}).ret, -EINVAL);
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_POLL, p.r, 0x10000)}).ret, -EINVAL);
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_POLL, p.r, POLLIN, 1)}).ret, -EINVAL) << "nbytes";
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_POLL, p.r, POLLIN, 0, 1)}).ret, -EINVAL) << "offset";

        // Armed on the empty pipe; the write completes it with the wake-up's mask.
        kioctx *ctx = ctx_of(h);
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_POLL, p.r, POLLIN, 0, 0, 0x51)}).ret, 1);
        EXPECT_EQ(header(h).tail, header(h).head) << "armed, no event";
        EXPECT_FALSE(list_empty(&ctx->active_reqs));
        pipe_put(p.w);
        g = getevents(a, h, 1, 1);
        ASSERT_EQ(g.n, 1);
        EXPECT_EQ(g.ev[0].data, 0x51u);
        EXPECT_EQ(g.ev[0].res, POLLIN | POLLRDNORM);
        EXPECT_TRUE(list_empty(&ctx->active_reqs));
        // Data there already: complete during submission with the poll's own mask.
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_POLL, p.r, POLLIN)}).ret, 1);
        EXPECT_EQ(getevents(a, h, 1, 1).ev.at(0).res, POLLIN);
        char c;
        loff_t pos = 0;
        EXPECT_EQ(kernel_read(file_of(p.r), &c, 1, &pos), 1);

        // A wake-up without a mask runs the work; the re-poll finds nothing and re-arms.
        pipe_info *pipe = static_cast<pipe_info *>(file_of(p.r)->private_data);
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_POLL, p.r, POLLIN, 0, 0, 0x52)}).ret, 1);
        __wake_up(&pipe->rd_wait, TASK_NORMAL, 0, nullptr);
        settle();
        EXPECT_EQ(header(h).tail, header(h).head) << "still armed";
        EXPECT_FALSE(list_empty(&ctx->active_reqs));
        pipe_put(p.w);
        g = getevents(a, h, 1, 1);
        ASSERT_EQ(g.n, 1);
        EXPECT_EQ(g.ev[0].data, 0x52u);
        EXPECT_EQ(kernel_read(file_of(p.r), &c, 1, &pos), 1);

        // The queue about to be freed: every entry leaves it, and the request completes with
        // the hang-up of the key.
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_POLL, p.r, POLLIN, 0, 0, 0x53)}).ret, 1);
        {
            warn_capture w;
            __wake_up_pollfree(&pipe->rd_wait);
            EXPECT_EQ(warn_capture::traps, 0) << "nothing left on the queue";
        }
        g = getevents(a, h, 1, 1, -1);
        ASSERT_EQ(g.n, 1);
        EXPECT_EQ(g.ev[0].data, 0x53u);
        EXPECT_EQ(g.ev[0].res, POLLHUP);
        // A key that says only "freed" (no event the request asked for) still unhooks it: left
        // on the queue, the entry would outlive the queue's memory.
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_POLL, p.r, POLLIN, 0, 0, 0x54)}).ret, 1);
        EXPECT_TRUE(waitqueue_active(&pipe->rd_wait));
        __wake_up(&pipe->rd_wait, TASK_NORMAL, 0, poll_to_key(POLL_KEY_FREE));
        EXPECT_FALSE(waitqueue_active(&pipe->rd_wait));
        g = getevents(a, h, 1, 1, -1);
        ASSERT_EQ(g.n, 1);
        EXPECT_EQ(g.ev[0].data, 0x54u);
        EXPECT_EQ(g.ev[0].res, 0);
    });
}

TEST_F(aio_t, cancellation_of_polls_and_of_requests_that_cannot_be_cancelled)
{
    run_aio([](arena &a) {
        unsigned long h = new_ctx(a, 8);
        pipe_fds p = new_pipe(a);
        int fd = tmpfs_file();
        unsigned long res = a.take(32);
        submitted s = submit(a, h, {rec(AIO_OP_POLL, p.r, POLLIN, 0, 0, 0x61)});
        ASSERT_EQ(s.ret, 1);
        EXPECT_EQ(sc(sys_io_cancel, h, s.at[0], res), -EINPROGRESS);
        got_events g = getevents(a, h, 1, 1, -1);
        ASSERT_EQ(g.n, 1);
        EXPECT_EQ(g.ev[0].data, 0x61u);
        EXPECT_EQ(g.ev[0].res, 0);
        EXPECT_EQ(sc(sys_io_cancel, h, s.at[0], res), -EINVAL) << "a second cancel";

        submitted rd = submit(a, h, {rec(AIO_OP_PREAD, fd, a.take(16), 16)});
        ASSERT_EQ(rd.ret, 1);
        EXPECT_EQ(sc(sys_io_cancel, h, rd.at[0], res), -EINVAL) << "a plain file read";
        getevents(a, h, 1, 1);

        s = submit(a, h, {rec(AIO_OP_POLL, p.r, POLLIN)});
        aio_iocb_record named = uget<aio_iocb_record>(s.at[0]);
        named.key = 1;
        uput(s.at[0], named);
        EXPECT_EQ(sc(sys_io_cancel, h, s.at[0], res), -EINVAL) << "a non-zero key";
        EXPECT_EQ(sc(sys_io_cancel, h, UNMAPPED, res), -EFAULT);
        named.key = 0;
        uput(s.at[0], named);
        EXPECT_EQ(sc(sys_io_cancel, h + 4, s.at[0], res), -EINVAL) << "no context";
        EXPECT_EQ(sc(sys_io_cancel, h, s.at[0], res), -EINPROGRESS);
        EXPECT_EQ(getevents(a, h, 1, 1, -1).n, 1);

        // A driver's cancel operation is called, and the read still completes through it.
        int dfd = drv_file();
        drv.ret = -EIOCBQUEUED;
        drv.cancel = drv_cancel;
        rd = submit(a, h, {rec(AIO_OP_PREAD, dfd, a.take(8), 8)});
        ASSERT_EQ(rd.ret, 1);
        EXPECT_EQ(sc(sys_io_cancel, h, rd.at[0], res), -EINPROGRESS);
        EXPECT_EQ(drv.cancels, 1);
        drv.queued->ki_complete(drv.queued, -ECANCELED);
        g = getevents(a, h, 1, 1);
        ASSERT_EQ(g.n, 1);
        EXPECT_EQ(g.ev[0].res, -ECANCELED);
    });
}

namespace {

struct waiter_args {
    unsigned long ctx, evs;
    long min_nr, nr;
    long result = 0;
    bool done = false;
    unsigned long pgdir;
    int finished = 0;
    task_struct *main;
};

int waiter_fn(void *p)
{
    auto *w = static_cast<waiter_args *>(p);
    current->thread.pgdir = w->pgdir;
    w->result = sc(sys_io_getevents_time32, w->ctx, u32(w->min_nr), u32(w->nr), w->evs, 0);
    WRITE_ONCE(w->done, true);
    kthread_finish(&w->finished, nullptr, w->main);
}

void wait_finished(waiter_args &w, task_struct *t)
{
    while (!READ_ONCE(w.finished))
        schedule_timeout_uninterruptible(1);
    put_task_struct(t);
}

} // namespace

TEST_F(aio_t, getevents_waits_for_min_nr_and_checks_its_arguments)
{
    run_aio([](arena &a) {
        unsigned long h = new_ctx(a, 8);
        // Nothing there and a zero timeout: no sleep.
        unsigned long t0 = jiffies;
        EXPECT_EQ(getevents(a, h, 1, 4, 0).n, 0);
        EXPECT_EQ(jiffies, t0);
        // A timeout that passes returns what was there: nothing.
        EXPECT_EQ(getevents(a, h, 1, 4, 20 * 1000000).n, 0);
        EXPECT_GE(jiffies, t0 + 2);
        EXPECT_EQ(getevents(a, h, 5, 4).n, -EINVAL) << "min_nr above nr";
        EXPECT_EQ(getevents(a, h, -1, 4).n, -EINVAL) << "negative min_nr";
        EXPECT_EQ(getevents(a, h + 8, 0, 4).n, -EINVAL) << "no context";
        EXPECT_EQ(sc(sys_io_getevents_time32, h, 0, 1, a.take(32), UNMAPPED),
                  -EFAULT)
            << "a bad timeout record";

        // Three polls complete one at a time; the waiter for three wakes only at the third.
        pipe_fds p[3] = {new_pipe(a), new_pipe(a), new_pipe(a)};
        for (auto &q : p)
            ASSERT_EQ(submit(a, h, {rec(AIO_OP_POLL, q.r, POLLIN)}).ret, 1);
        waiter_args w;
        w.ctx = h;
        w.evs = a.take(3 * 32);
        w.min_nr = 3;
        w.nr = 3;
        w.pgdir = current->thread.pgdir;
        w.main = current;
        task_struct *t = test_user_task(waiter_fn, &w, "aio-waiter", true);
        ASSERT_NE(t, nullptr);
        schedule_timeout_uninterruptible(2);
        for (int i = 0; i < 3; i++) {
            EXPECT_FALSE(READ_ONCE(w.done)) << i << " events";
            if (i < 2) {
                pipe_put(p[i].w);
                schedule_timeout_uninterruptible(2);
                // A woken waiter would have read the events it found: the head shows it slept.
                EXPECT_EQ(header(h).tail, unsigned(i + 1));
                EXPECT_EQ(header(h).head, 0u) << "the waiter was woken by event " << i + 1;
                EXPECT_EQ(READ_ONCE(t->state), TASK_INTERRUPTIBLE);
            }
        }
        pipe_put(p[2].w);
        wait_finished(w, t);
        EXPECT_EQ(w.result, 3);

        // A fault writing the events: -EFAULT, and the events stay for the next reader.
        ASSERT_EQ(submit(a, h, {rec(AIO_OP_POLL, p[0].r, POLLIN, 0, 0, 0x71)}).ret, 1);
        unsigned head = header(h).head;
        EXPECT_EQ(sc(sys_io_getevents_time32, h, 1, 1, UNMAPPED, 0),
                  -EFAULT);
        EXPECT_EQ(header(h).head, head);
        got_events g = getevents(a, h, 1, 1);
        ASSERT_EQ(g.n, 1);
        EXPECT_EQ(g.ev[0].data, 0x71u);
    });
}

// io_pgetevents: the temporary mask is in place while it waits (a pending signal it unblocks
// ends the wait) and the caller's comes back; the 64-bit time record, a negative time that
// has passed already, and the signal record's faults.
TEST_F(aio_t, pgetevents_installs_and_restores_its_signal_mask)
{
    run_aio([](arena &a) {
        unsigned long h = new_ctx(a, 8);
        pipe_test::caught c(SIGUSR1);
        vorel::sigset usr1 = vorel::sigset(1) << (SIGUSR1 - 1);
        ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr1, nullptr), 0);
        vorel::sigset before = current->blocked;
        send_sig(SIGUSR1, current, 0);
        unsigned long evs = a.take(64);
        unsigned long none = a.take(8); // an empty set: unblocks SIGUSR1 during the wait
        uput<u64>(none, 0);
        unsigned long sig = a.take(8);
        uput<u32>(sig, u32(none));
        uput<u32>(sig + 4, 8);
        unsigned long ts = a.take(16);
        uput<s64>(ts, 5);
        uput<s64>(ts + 8, 0);
        EXPECT_EQ(sc(sys_io_pgetevents, h, 1, 1, evs, ts, sig), -ERESTARTNOHAND);
        // The delivery of the signal restores the mask the call saved.
        EXPECT_TRUE(test_restore_sigmask());
        EXPECT_EQ(current->saved_sigmask, before);
        EXPECT_EQ(current->blocked, 0u) << "the temporary mask is still in place";
        clear_restore_sigmask();
        ASSERT_EQ(sigprocmask(SIG_SETMASK, &before, nullptr), 0);

        // The signal stays blocked by the temporary mask: the wait times out, mask back.
        unsigned long block = a.take(8);
        uput<u64>(block, usr1);
        uput<u32>(sig, u32(block));
        uput<s64>(ts, 0);
        uput<s64>(ts + 8, 2 * 1000000);
        EXPECT_EQ(sc(sys_io_pgetevents, h, 1, 1, evs, ts, sig), 0);
        EXPECT_EQ(current->blocked, before);
        EXPECT_FALSE(test_restore_sigmask());
        uput<s64>(ts, -1);
        EXPECT_EQ(sc(sys_io_pgetevents, h, 1, 1, evs, ts, sig), 0) << "a time already past";
        EXPECT_EQ(sc(sys_io_pgetevents, h, 1, 1, evs, ts, UNMAPPED), -EFAULT);
        EXPECT_EQ(sc(sys_io_pgetevents, h, 1, 1, evs, UNMAPPED, sig), -EFAULT);
        uput<u32>(sig + 4, 4);
        EXPECT_EQ(sc(sys_io_pgetevents, h, 1, 1, evs, ts, sig), -EINVAL) << "a set of 4 bytes";
        // io_getevents: a pending, unblocked signal turns an empty result into -EINTR.
        ASSERT_EQ(sigprocmask(SIG_UNBLOCK, &usr1, nullptr), 0);
        EXPECT_EQ(getevents(a, h, 1, 1, 1000000).n, -EINTR);
        flush_signals(current);
    });
}

// Events are copied in runs that end at a ring page.  A fault in a later run keeps the runs
// already copied consumed and returns their count (an -EFAULT would lose them); the rest stay.
TEST_F(aio_t, a_fault_after_a_first_run_returns_the_events_copied)
{
    run_aio([](arena &a) {
        unsigned long h = new_ctx(a, 200); // 511 slots, 127 in the first page after the header
        int fd = tmpfs_file();
        unsigned long buf = a.take(8);
        std::vector<aio_iocb_record> reads;
        for (unsigned i = 0; i < 130; i++)
            reads.push_back(rec(AIO_OP_PREAD, fd, buf, 8, 0, i));
        ASSERT_EQ(submit(a, h, reads).ret, 130);
        ASSERT_EQ(getevents(a, h, 126, 126).n, 126);
        // Room for exactly one event before an unmapped page.
        unsigned long two = umap(2 * PS);
        ASSERT_EQ(vm_munmap(two + PS, PS), 0);
        unsigned long evs = two + PS - sizeof(aio_event_record);
        EXPECT_EQ(sc(sys_io_getevents_time32, h, 1, 4, evs, 0), 1);
        EXPECT_EQ(uget<aio_event_record>(evs).data, 126u);
        EXPECT_EQ(header(h).head, 127u);
        // The faulting run itself is not consumed.
        EXPECT_EQ(sc(sys_io_getevents_time32, h, 1, 4, two + PS, 0), -EFAULT);
        EXPECT_EQ(header(h).head, 127u);
        got_events g = getevents(a, h, 3, 4);
        ASSERT_EQ(g.n, 3);
        EXPECT_EQ(g.ev[0].data, 127u);
        EXPECT_EQ(g.ev[2].data, 129u);
    });
}

TEST_F(aio_t, a_ring_head_written_by_the_process_gives_slots_back_whatever_its_value)
{
    run_aio([](arena &a) {
        int fd = tmpfs_file();
        unsigned long buf = a.take(64);
        struct row {
            const char *what;
            bool consume; // set head = tail; otherwise write the value
            u32 value;
        } rows[] = {{"head at tail", true, 0}, {"head far out of range", false, 0xfffffff0u},
                    {"head behind", false, 1}};
        for (auto &r : rows) {
            unsigned long h = new_ctx(a, 1);
            kioctx *ctx = ctx_of(h);
            // Fill the ring's slots with completed reads.
            std::vector<aio_iocb_record> reads(130, rec(AIO_OP_PREAD, fd, buf, 8));
            EXPECT_EQ(submit(a, h, reads).ret, 124) << r.what;
            EXPECT_EQ(submit(a, h, {reads[0]}).ret, -EAGAIN) << r.what;
            unsigned tail = header(h).tail;
            EXPECT_EQ(tail, 124u);
            aio_ring_header hd = header(h);
            hd.head = r.consume ? tail : r.value;
            uput(h, hd);
            long n = submit(a, h, {reads[0]}).ret;
            if (r.consume) {
                EXPECT_EQ(n, 1) << r.what << ": the consumed slots came back";
            } else {
                // Never more than the completed events come back, and nothing breaks.
                EXPECT_TRUE(n == 1 || n == -EAGAIN) << r.what << " " << n;
            }
            EXPECT_LE(free_slots(ctx), 126u) << r.what;
            // Whatever was written, reading works from head modulo nr and the context ends.
            got_events g = getevents(a, h, 0, 127);
            EXPECT_GE(g.n, 0) << r.what;
            EXPECT_EQ(io_destroy_(h), 0) << r.what;
        }
    });
}

namespace {

struct destroy_args {
    unsigned long ctx, pgdir;
    long result = 1;
    bool done = false;
    int finished = 0;
    task_struct *main;
};

int destroyer_fn(void *p)
{
    auto *d = static_cast<destroy_args *>(p);
    current->thread.pgdir = d->pgdir;
    d->result = io_destroy_(d->ctx);
    WRITE_ONCE(d->done, true);
    kthread_finish(&d->finished, nullptr, d->main);
}

} // namespace

TEST_F(aio_t, destroy_waits_for_a_read_in_flight_and_then_every_call_refuses_the_handle)
{
    run_aio([](arena &a) {
        unsigned long h = new_ctx(a, 8);
        int fd = drv_file();
        drv.ret = -EIOCBQUEUED;
        ASSERT_EQ(submit(a, h, {rec(AIO_OP_PREAD, fd, a.take(8), 8)}).ret, 1);
        destroy_args d;
        d.ctx = h;
        d.pgdir = current->thread.pgdir;
        d.main = current;
        unsigned long nr0 = aio_nr;
        task_struct *t = test_user_task(destroyer_fn, &d, "aio-destroy", true);
        ASSERT_NE(t, nullptr);
        schedule_timeout_uninterruptible(3);
        EXPECT_FALSE(READ_ONCE(d.done)) << "waiting for the read";
        EXPECT_EQ(aio_nr, nr0 - 8) << "aio-nr given back at once";
        drv.queued->ki_complete(drv.queued, 8);
        while (!READ_ONCE(d.finished))
            schedule_timeout_uninterruptible(1);
        put_task_struct(t);
        EXPECT_EQ(d.result, 0);
        // The ring is unmapped; every call with the handle fails.
        EXPECT_EQ(area_at(h), nullptr);
        EXPECT_EQ(submit(a, h, {rec(AIO_OP_PREAD, fd, a.take(8), 8)}).ret, -EINVAL);
        EXPECT_EQ(getevents(a, h, 0, 1).n, -EINVAL);
        EXPECT_EQ(sc(sys_io_cancel, h, a.take(64), 0), -EINVAL);
        EXPECT_EQ(io_destroy_(h), -EINVAL);
    });
}

TEST_F(aio_t, process_exit_kills_every_context_and_waits_for_their_requests)
{
    epoll_test::run_ep([] {
        rcu_running();
        ASSERT_EQ(aio_setup(), 0);
        unsigned long nr0 = aio_nr;
        int fd;
        {
            space s;
            arena a;
            fd = drv_file();
            unsigned long h1 = new_ctx(a, 8);
            unsigned long h2 = new_ctx(a, 16);
            pipe_fds p = new_pipe(a);
            drv.ret = -EIOCBQUEUED;
            ASSERT_EQ(submit(a, h1, {rec(AIO_OP_PREAD, fd, a.take(8), 8)}).ret, 1);
            ASSERT_EQ(submit(a, h2, {rec(AIO_OP_POLL, p.r, POLLIN)}).ret, 1);
            EXPECT_EQ(aio_nr, nr0 + 24);
            // The completion comes from a worker a few ticks after the exit began.
            static delayed_work later;
            INIT_DELAYED_WORK(&later, [](work_item *) { drv.queued->ki_complete(drv.queued, 8); });
            schedule_delayed_work(&later, 3);
            unsigned long t0 = jiffies;
            s.exit();
            EXPECT_GE(jiffies, t0 + 3) << "the exit waited for the read";
            EXPECT_EQ(aio_nr, nr0);
        }
        settle();
        rcu_barrier();
        settle();
    });
}

TEST_F(aio_t, mremap_of_the_ring_moves_the_handle_only_whole)
{
    run_aio([](arena &a) {
        unsigned long h = new_ctx(a, 200); // (400 + 2) x 32 + 32 bytes: 4 pages
        ASSERT_EQ(header(h).nr, (4 * PS - 32) / 32);
        kioctx *ctx = ctx_of(h);
        unsigned long len = 4 * PS;
        unsigned long dest = umap(8 * PS);
        ASSERT_EQ(vm_munmap(dest, 8 * PS), 0);
        EXPECT_EQ(sys_mremap(h, len, len, MREMAP_MAY_MOVE | MREMAP_TO_FIXED, dest), long(dest));
        EXPECT_EQ(ctx->user_id, dest);
        EXPECT_EQ(ctx->mmap_base, dest);
        EXPECT_EQ(getevents(a, h, 0, 1).n, -EINVAL) << "the old handle";
        int fd = tmpfs_file();
        EXPECT_EQ(submit(a, dest, {rec(AIO_OP_PREAD, fd, a.take(8), 8)}).ret, 1);
        EXPECT_EQ(getevents(a, dest, 1, 1).n, 1);
        // Part of the ring moved elsewhere is another size: refused, the handle stays.
        EXPECT_EQ(sys_mremap(dest, 2 * PS, 2 * PS, MREMAP_MAY_MOVE | MREMAP_TO_FIXED, h), -EINVAL);
        EXPECT_EQ(ctx->user_id, dest);
        EXPECT_EQ(header(dest).magic, 0xa10a10a1u);
        EXPECT_LT(sys_mremap(dest, len, 8 * PS, MREMAP_MAY_MOVE, 0), 0) << "never grows";
        EXPECT_EQ(ctx->user_id, dest);
        EXPECT_EQ(io_destroy_(dest), 0);
    });
}

TEST_F(aio_t, a_migrated_ring_page_keeps_its_events_and_takes_new_ones)
{
    run_aio([](arena &a) {
        unsigned long h = new_ctx(a, 8);
        kioctx *ctx = ctx_of(h);
        int fd = tmpfs_file();
        unsigned long buf = a.take(8);
        ASSERT_EQ(submit(a, h, {rec(AIO_OP_PREAD, fd, buf, 8, 0, 0x81)}).ret, 1);
        folio *old = ctx->ring_folios[0];
        unsigned long old_pfn = page_to_pfn(&old->p);
        lru_add_drain();
        LIST_HEAD(from);
        ASSERT_TRUE(isolate_folio_to_list(old, &from));
        migration_target mtc = {};
        mtc.nid = -1;
        mtc.gfp = GFP_HIGHUSER_MOVABLE;
        unsigned moved = 0;
        EXPECT_EQ(migrate_pages(&from, alloc_migration_target, nullptr, reinterpret_cast<unsigned long>(&mtc), MIG_SYNC,
                                MR_COMPACTION, &moved),
                  0);
        EXPECT_EQ(moved, 1u);
        EXPECT_NE(page_to_pfn(&ctx->ring_folios[0]->p), old_pfn);
        EXPECT_EQ(filemap_get_entry(ctx->aio_ring_file->f_mapping, 0), ctx->ring_folios[0]);
        folio_put(ctx->ring_folios[0]); // the lookup's reference
        // The header and the event came along; a new completion lands in the new page.
        EXPECT_EQ(header(h).magic, 0xa10a10a1u);
        EXPECT_EQ(header(h).tail, 1u);
        ASSERT_EQ(submit(a, h, {rec(AIO_OP_PREAD, fd, buf, 8, 0, 0x82)}).ret, 1);
        got_events g = getevents(a, h, 2, 2);
        ASSERT_EQ(g.n, 2);
        EXPECT_EQ(g.ev[0].data, 0x81u);
        EXPECT_EQ(g.ev[1].data, 0x82u);
        auto *hdr = static_cast<aio_ring_header *>(page_address(&ctx->ring_folios[0]->p));
        EXPECT_EQ(hdr->tail, 2u);

    });
}

TEST_F(aio_t, the_sysctls_and_the_ioprio_check)
{
    run_aio([](arena &) {
        EXPECT_EQ(aio_max_nr, 65536ul);
        struct row {
            int prio;
            int result;
        } rows[] = {{0, 0}, {1, -EINVAL}, {1 << 13 | 3, 0}, {2 << 13 | 7, 0}, {3 << 13, 0}, {4 << 13, -EINVAL},
                    {7 << 13, -EINVAL}};
        for (auto &r : rows)
            EXPECT_EQ(ioprio_check_cap(r.prio), r.result) << std::hex << r.prio;
        files_test::unprivileged u;
        EXPECT_EQ(ioprio_check_cap(1 << 13), -EPERM);
        EXPECT_EQ(ioprio_check_cap(2 << 13), 0);
    });
}
