// Cache advice, explicit readahead and cachestat on the booted kernel.  The files are regular
// files of a testfs instance whose super block uses a registered backing device with a
// 32-page readahead window (or the no-op device); their reads fill zeroed folios and their
// writepages starts write-back of each dirty folio and leaves it in flight until the test ends
// it.  Calls come in through the descriptors of the test's process, and through the
// architecture's register-pair entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include <asm/ptrace.h>
#include <asm/syscalls.h>
#include <tests/fs/fs_env.h>
#include <tests/fs/mount_env.h>
#include <tests/pagecache/pagecache_env.h>
#include <tests/shared/bdi_env.h>
#include <tests/shared/user_memory.h>
#include <vorel/anon_inodes.h>
#include <vorel/backing-dev.h>
#include <vorel/fadvise.h>
#include <vorel/fdtable.h>
#include <vorel/file.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/shmem_fs.h>
#include <vorel/syscalls.h>
#include <vorel/task_work.h>
#include <vorel/writeback.h>

using namespace vorel;

namespace {

constexpr loff_t PG = 4096;

// The folios writepages started write-back of, still in flight.
std::vector<folio *> in_flight;
int writepages_calls;

int adv_read_folio(struct file *, folio *f)
{
    std::memset(page_address(&f->p), 0, folio_bytes(f));
    folio_end_read(f, true);
    return 0;
}
void adv_readahead(readahead_control *rac)
{
    while (folio *f = readahead_folio(rac)) {
        std::memset(page_address(&f->p), 0, folio_bytes(f));
        folio_end_read(f, true);
    }
}
int adv_writepages(address_space *mapping, writeback_control *wbc)
{
    writepages_calls++;
    folio *f = nullptr;
    int error = 0;
    while ((f = writeback_iter(mapping, wbc, f, &error))) {
        folio_start_writeback(f);
        folio_unlock(f);
        in_flight.push_back(f);
    }
    return error;
}
void end_in_flight()
{
    for (folio *f : in_flight)
        folio_end_writeback(f);
    in_flight.clear();
}
constexpr address_space_ops adv_aops = {.read_folio = adv_read_folio, .writepages = adv_writepages,
                                        .dirty_folio = filemap_dirty_folio, .readahead = adv_readahead};
constexpr file_ops adv_fops = [] {
    file_ops f{};
    f.read_iter = generic_file_read_iter;
    return f;
}();

int install(struct file *f)
{
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    return fd;
}

void settle()
{
    task_work_run();
    flush_delayed_fput();
}

// The test's files: each a new inode of the instance with an open file and its descriptor.
struct adv_env {
    vfsmount *mnt = nullptr;
    backing_dev_info *bdi = nullptr;
    struct opened {
        struct file *f;
        int fd;
        inode *ino;
        address_space *mapping;
    };
    std::vector<opened> files;

    opened open(loff_t size, int flags = O_RDWR)
    {
        static u64 next_ino = 5000;
        inode *ino = fs_test::cached_inode(mnt->mnt_sb, next_ino++);
        EXPECT_NE(ino, nullptr);
        ino->i_mapping->aops = &adv_aops;
        i_size_write(ino, size);
        struct file *f = alloc_file_pseudo(ino, mnt, "adv", flags, &adv_fops);
        EXPECT_FALSE(IS_ERR(f));
        opened o = {f, install(f), ino, ino->i_mapping};
        files.push_back(o);
        return o;
    }
};

std::vector<pgoff_t> cached_pages(address_space *mapping)
{
    std::vector<pgoff_t> v;
    unsigned long index = 0;
    for (void *e = xa_find(&mapping->page_array, &index, ~0ul, XA_PRESENT); e;
         e = xa_find_after(&mapping->page_array, &index, ~0ul, XA_PRESENT))
        if (!xa_is_value(e))
            v.push_back(pgoff_t(index));
    return v;
}

void fill(address_space *mapping, std::initializer_list<pgoff_t> pages)
{
    for (pgoff_t i : pages) {
        folio *f = pc_test::cache_folio(mapping, i);
        folio_set_uptodate(f);
    }
    lru_add_drain();
}

// Runs body with a testfs instance on a registered device (ra_pages 32), or on the no-op
// device; afterwards everything is written back, emptied and closed.
void with_files(bool real_device, const std::function<void(adv_env &)> &body)
{
    pc_test::boot();
    fs_test::run([&] {
        fs_test::register_testfs();
        bdi_test::online();
        // Start-up steps once per program: the anonymous-inode mount and pipefs.
        static bool started = false;
        if (!started) {
            ASSERT_EQ(anon_inode_init(), 0);
            ASSERT_EQ(init_pipe_fs(), 0);
            started = true;
        }
        adv_env env;
        env.mnt = kern_mount(&fs_test::testfs_type);
        ASSERT_FALSE(IS_ERR(env.mnt));
        backing_dev_info *saved = env.mnt->mnt_sb->s_bdi;
        if (real_device) {
            env.bdi = bdi_alloc(-1);
            ASSERT_NE(env.bdi, nullptr);
            env.bdi->ra_pages = 32;
            ASSERT_EQ(bdi_register(env.bdi, "advtest"), 0);
            env.mnt->mnt_sb->s_bdi = env.bdi;
        }
        writepages_calls = 0;
        body(env);
        end_in_flight();
        for (auto &o : env.files) {
            pgoff_t index = 0;
            folio_batch fb;
            folio_batch_init(&fb);
            while (filemap_get_folios(o.mapping, &index, ~0u, &fb)) {
                for (unsigned i = 0; i < folio_batch_count(&fb); i++)
                    __folio_cancel_dirty(fb.folios[i]);
                folio_batch_release(&fb);
                if (!index)
                    break;
            }
            pc_test::empty_mapping(o.mapping);
            close_fd(unsigned(o.fd));
        }
        settle();
        lru_add_drain();
        env.mnt->mnt_sb->s_bdi = saved;
        kern_unmount(env.mnt);
        if (env.bdi) {
            cancel_delayed_work_sync(&env.bdi->wb.bw_dwork);
            bdi_unregister(env.bdi);
            bdi_put(env.bdi);
        }
    });
}

// A pipe's two descriptors.
std::pair<int, int> make_pipe()
{
    void *u = test_user::place(nullptr, 8);
    pt_regs r{};
    r.gpr[3] = reinterpret_cast<unsigned long>(u);
    EXPECT_EQ(sys_pipe2(&r), 0);
    int fds[2];
    std::memcpy(fds, test_user::read(u, 8).data(), 8);
    return {fds[0], fds[1]};
}

} // namespace

TEST(fadvise, refusals_as_a_table)
{
    with_files(true, [](adv_env &env) {
        auto o = env.open(2 * PG);
        auto [rd, wr] = make_pipe();
        struct row {
            const char *what;
            int fd;
            loff_t off, len;
            int advice;
            int result;
        } rows[] = {
            {"a pipe", rd, 0, 0, POSIX_FADV_NORMAL, -ESPIPE},
            {"a pipe's write end, any advice", wr, 0, 0, 6, -ESPIPE},
            {"advice 6", o.fd, 0, 0, 6, -EINVAL},
            {"negative advice", o.fd, 0, 0, -1, -EINVAL},
            {"negative offset", o.fd, -1, 0, POSIX_FADV_DONTNEED, -EINVAL},
            {"negative length", o.fd, 0, -4096, POSIX_FADV_WILLNEED, -EINVAL},
            {"no descriptor", 900, 0, 0, POSIX_FADV_NORMAL, -EBADF},
        };
        fill(o.mapping, {0, 1});
        fmode_t mode = o.f->f_mode;
        for (auto &r : rows) {
            EXPECT_EQ(ksys_fadvise64_64(r.fd, r.off, r.len, r.advice), r.result) << r.what;
            EXPECT_EQ(o.f->f_mode, mode) << r.what;
            EXPECT_EQ(cached_pages(o.mapping), (std::vector<pgoff_t>{0, 1})) << r.what;
        }
        close_fd(unsigned(rd));
        close_fd(unsigned(wr));
    });
}

TEST(fadvise, every_advice_on_the_no_op_device_succeeds_without_effect)
{
    with_files(false, [](adv_env &env) {
        auto o = env.open(4 * PG);
        fill(o.mapping, {0, 1});
        unsigned ra_pages = o.f->f_ra.ra_pages;
        fmode_t mode = o.f->f_mode;
        for (int advice = 0; advice <= 5; advice++) {
            EXPECT_EQ(ksys_fadvise64_64(o.fd, 0, 0, advice), 0) << advice;
            EXPECT_EQ(o.f->f_mode, mode) << advice;
            EXPECT_EQ(o.f->f_ra.ra_pages, ra_pages) << advice;
            EXPECT_EQ(cached_pages(o.mapping), (std::vector<pgoff_t>{0, 1})) << advice << ": nothing read or dropped";
        }
        EXPECT_EQ(ksys_fadvise64_64(o.fd, 0, 0, 6), -EINVAL);
    });
}

// Only whole pages go: the end byte must end a page or be the file's last byte.
TEST(fadvise, dontneed_drops_the_whole_pages_of_its_range)
{
    struct row {
        const char *what;
        loff_t size, off, len;
        std::vector<pgoff_t> left;
    } rows[] = {
        {"[0, 4095] ends page 0", 2 * PG, 0, 4096, {1}},
        {"[0, 4094] ends no page", 2 * PG, 0, 4095, {0, 1}},
        {"[1, 8191]: page 0 is partial", 2 * PG, 1, 8191, {0}},
        {"length 0 from 0: every page", 2 * PG, 0, 0, {}},
        {"length 0 from 4096", 2 * PG, 4096, 0, {0}},
        {"length 0 from 1: the pages after the partial first", 3 * PG, 1, 0, {0}},
        {"[4096, 7999] ends the file of 8000 bytes", 8000, 4096, 3904, {0}},
        {"[4096, 7998] short of the file's end", 8000, 4096, 3903, {0, 1}},
        {"[0, 0]: nothing", 2 * PG, 0, 1, {0, 1}},
    };
    for (auto &r : rows) {
        with_files(true, [&](adv_env &env) {
            auto o = env.open(r.size);
            fill(o.mapping, {0, 1});
            if (r.size > 2 * PG)
                fill(o.mapping, {2});
            EXPECT_EQ(ksys_fadvise64_64(o.fd, r.off, r.len, POSIX_FADV_DONTNEED), 0) << r.what;
            EXPECT_EQ(cached_pages(o.mapping), r.left) << r.what;
        });
    }
}

TEST(fadvise, dontneed_starts_write_back_of_dirty_pages_and_a_later_call_drops_them)
{
    with_files(true, [](adv_env &env) {
        auto o = env.open(3 * PG);
        fill(o.mapping, {0, 1, 2});
        folio *dirty = static_cast<folio *>(xa_load(&o.mapping->page_array, 1));
        ASSERT_TRUE(folio_mark_dirty(dirty));
        EXPECT_EQ(ksys_fadvise64_64(o.fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        EXPECT_EQ(cached_pages(o.mapping), (std::vector<pgoff_t>{1})) << "the dirty page stays";
        EXPECT_EQ(writepages_calls, 1);
        ASSERT_EQ(in_flight.size(), 1u);
        EXPECT_EQ(in_flight[0], dirty);
        EXPECT_TRUE(folio_test_writeback(dirty)) << "its write-back started, not waited for";
        EXPECT_FALSE(folio_test_dirty(dirty));
        // Still under write-back: a second call cannot drop it either.
        EXPECT_EQ(ksys_fadvise64_64(o.fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        EXPECT_EQ(cached_pages(o.mapping), (std::vector<pgoff_t>{1}));
        end_in_flight();
        EXPECT_EQ(ksys_fadvise64_64(o.fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        EXPECT_TRUE(cached_pages(o.mapping).empty()) << "written back: dropped";
    });
}

// SEQUENTIAL doubles this file's window, not the device's nor another file's; NORMAL restores
// the device's; the mode bits of RANDOM and NOREUSE, and which advice clears them.
TEST(fadvise, window_and_mode_bits_per_advice)
{
    with_files(true, [](adv_env &env) {
        auto a = env.open(4 * PG), b = env.open(4 * PG);
        ASSERT_EQ(a.f->f_ra.ra_pages, 32u);
        struct row {
            int advice;
            unsigned ra_pages;
            bool random, noreuse;
        } rows[] = {
            {POSIX_FADV_SEQUENTIAL, 64, false, false},
            {POSIX_FADV_RANDOM, 64, true, false},
            {POSIX_FADV_NOREUSE, 64, true, true},
            {POSIX_FADV_SEQUENTIAL, 64, false, true},
            {POSIX_FADV_RANDOM, 64, true, true},
            {POSIX_FADV_NORMAL, 32, false, false},
            {POSIX_FADV_NOREUSE, 32, false, true},
            {POSIX_FADV_WILLNEED, 32, false, true},
            {POSIX_FADV_DONTNEED, 32, false, true},
            {POSIX_FADV_NORMAL, 32, false, false},
        };
        for (auto &r : rows) {
            EXPECT_EQ(ksys_fadvise64_64(a.fd, 0, 0, r.advice), 0) << r.advice;
            EXPECT_EQ(a.f->f_ra.ra_pages, r.ra_pages) << r.advice;
            EXPECT_EQ(bool(a.f->f_mode & FMODE_RANDOM), r.random) << r.advice;
            EXPECT_EQ(bool(a.f->f_mode & FMODE_NOREUSE), r.noreuse) << r.advice;
            EXPECT_TRUE(a.f->f_mode & FMODE_READ);
            EXPECT_EQ(b.f->f_ra.ra_pages, 32u) << "the other file keeps its window";
            EXPECT_FALSE(b.f->f_mode & (FMODE_RANDOM | FMODE_NOREUSE));
            EXPECT_EQ(env.bdi->ra_pages, 32u);
        }
    });
}

TEST(fadvise, willneed_reads_its_range_ahead)
{
    struct row {
        loff_t off, len;
        std::vector<pgoff_t> read;
    } rows[] = {
        {2 * PG, 3 * PG, {2, 3, 4}},
        {2 * PG + 100, 1, {2}},
        {PG - 1, 2, {0, 1}},
        {14 * PG, 0, {14, 15}}, // to the end of the file
    };
    for (auto &r : rows) {
        with_files(true, [&](adv_env &env) {
            auto o = env.open(16 * PG);
            EXPECT_EQ(ksys_fadvise64_64(o.fd, r.off, r.len, POSIX_FADV_WILLNEED), 0);
            EXPECT_EQ(cached_pages(o.mapping), r.read) << r.off << "+" << r.len;
        });
    }
}

// Byte offsets of 2^44 and beyond name page indexes past the largest: they must not wrap onto
// the start of the file.
TEST(fadvise, ranges_past_the_largest_page_index_do_not_wrap_onto_the_start)
{
    with_files(true, [](adv_env &env) {
        auto o = env.open(4 * PG);
        fill(o.mapping, {0, 1, 2});
        const loff_t T44 = loff_t(1) << 44;
        // Starting at 2^44 (index 2^32): acts on nothing.
        EXPECT_EQ(ksys_fadvise64_64(o.fd, T44, 2 * PG, POSIX_FADV_DONTNEED), 0);
        EXPECT_EQ(ksys_fadvise64_64(o.fd, T44 + PG, 0, POSIX_FADV_DONTNEED), 0);
        EXPECT_EQ(cached_pages(o.mapping), (std::vector<pgoff_t>{0, 1, 2}));
        // Running past the largest index from page 1: drops from 1 on, page 0 stays.
        EXPECT_EQ(ksys_fadvise64_64(o.fd, PG, T44 + PG, POSIX_FADV_DONTNEED), 0);
        EXPECT_EQ(cached_pages(o.mapping), (std::vector<pgoff_t>{0}));
        // Reading ahead there reads nothing.
        pc_test::empty_mapping(o.mapping);
        EXPECT_EQ(ksys_fadvise64_64(o.fd, T44, 2 * PG, POSIX_FADV_WILLNEED), 0);
        EXPECT_TRUE(cached_pages(o.mapping).empty());

        // cachestat: a range at 2^44 counts nothing; one running past the largest index counts
        // up to the last.
        fill(o.mapping, {0, 1, 2});
        void *u = test_user::place(nullptr, 64);
        auto *urange = static_cast<cachestat_range *>(u);
        auto *ucs = reinterpret_cast<cachestat *>(static_cast<char *>(u) + 16);
        struct row {
            u64 off, len, nr_cache;
        } rows[] = {
            {u64(T44), 3 * PG, 0},
            {u64(T44), 0, 0},
            {PG, u64(T44), 2},
            {0, ~0ull, 3},
            {~0ull - 10, 5, 0},
        };
        for (auto &r : rows) {
            cachestat_range range = {r.off, r.len};
            test_user::write(urange, &range, sizeof(range));
            ASSERT_EQ(sys_cachestat(unsigned(o.fd), urange, ucs, 0), 0) << r.off;
            cachestat cs;
            std::memcpy(&cs, test_user::read(ucs, sizeof(cs)).data(), sizeof(cs));
            EXPECT_EQ(cs.nr_cache, r.nr_cache) << r.off << "+" << r.len;
        }
    });
}

TEST(readahead_call, descriptors_it_refuses_and_a_read_ahead)
{
    with_files(true, [](adv_env &env) {
        auto o = env.open(8 * PG);
        auto w = env.open(8 * PG, O_WRONLY);
        struct file *anon = anon_inode_getfile("[advtest]", &adv_fops, nullptr, O_RDWR);
        ASSERT_FALSE(IS_ERR(anon));
        int anon_fd = install(anon);
        // The root directory of the kernel's tmpfs instance.
        path root = {shm_mnt, shm_mnt->mnt_root};
        path_get(&root);
        struct file *dir = dentry_open(&root, O_RDONLY | O_DIRECTORY, current_cred());
        path_put(&root);
        ASSERT_FALSE(IS_ERR(dir)) << PTR_ERR(dir);
        int dir_fd = install(dir);
        struct row {
            const char *what;
            int fd;
            long result;
        } rows[] = {
            {"a directory", dir_fd, -EINVAL},
            {"an anonymous inode", anon_fd, -EINVAL},
            {"write-only", w.fd, -EBADF},
            {"no descriptor", 901, -EBADF},
        };
        for (auto &r : rows)
            EXPECT_EQ(ksys_readahead(r.fd, 0, 4096), r.result) << r.what;
        EXPECT_TRUE(cached_pages(w.mapping).empty());
        EXPECT_EQ(ksys_readahead(o.fd, 2 * PG, 2 * PG), 0);
        EXPECT_EQ(cached_pages(o.mapping), (std::vector<pgoff_t>{2, 3}));
        close_fd(unsigned(anon_fd));
        close_fd(unsigned(dir_fd));
    });
}

// The architecture's entries: the 64-bit offset comes from r5:r6, high word first; the length
// of fadvise64 is a zero-extended 32-bit value; fadvise64_64's advice is in r4.
TEST(readahead_call, register_pairs_of_the_entries_reach_the_services)
{
    with_files(true, [](adv_env &env) {
        auto o = env.open(8 * PG);
        pt_regs r{};
        r.gpr[3] = unsigned(o.fd);
        r.gpr[4] = 0xdeadbeef;
        r.gpr[5] = 0;
        r.gpr[6] = 3 * PG;
        r.gpr[7] = PG;
        EXPECT_EQ(sys_ppc_readahead(&r), 0);
        EXPECT_EQ(cached_pages(o.mapping), (std::vector<pgoff_t>{3}));
        // The words swapped: an offset of 3 * 2^44 bytes, past everything.
        r.gpr[5] = 3 * PG;
        r.gpr[6] = 0;
        EXPECT_EQ(sys_ppc_readahead(&r), 0);
        EXPECT_EQ(cached_pages(o.mapping), (std::vector<pgoff_t>{3}));

        fill(o.mapping, {0, 1, 2, 4, 5});
        // fadvise64_64: r4 advice, r5:r6 offset, r7:r8 length.
        pt_regs a{};
        a.gpr[3] = unsigned(o.fd);
        a.gpr[4] = POSIX_FADV_DONTNEED;
        a.gpr[5] = 0;
        a.gpr[6] = PG;
        a.gpr[7] = 0;
        a.gpr[8] = 2 * PG;
        EXPECT_EQ(sys_ppc_fadvise64_64(&a), 0);
        EXPECT_EQ(cached_pages(o.mapping), (std::vector<pgoff_t>{0, 3, 4, 5}));
        a.gpr[5] = 0x80000000; // a negative offset
        EXPECT_EQ(sys_ppc_fadvise64_64(&a), -EINVAL);
        // fadvise64: r5:r6 offset, r7 a 32-bit length (0xfffff000 is not negative), r8 advice.
        pt_regs b{};
        b.gpr[3] = unsigned(o.fd);
        b.gpr[5] = 0;
        b.gpr[6] = 4 * PG;
        b.gpr[7] = 0xfffff000;
        b.gpr[8] = POSIX_FADV_DONTNEED;
        EXPECT_EQ(sys_ppc32_fadvise64(&b), 0);
        EXPECT_EQ(cached_pages(o.mapping), (std::vector<pgoff_t>{0, 3}));
        b.gpr[8] = 6;
        EXPECT_EQ(sys_ppc32_fadvise64(&b), -EINVAL);
    });
}

TEST(cachestat, refusals_as_a_table)
{
    with_files(true, [](adv_env &env) {
        auto o = env.open(4 * PG);
        void *u = test_user::place(nullptr, 64);
        auto *urange = static_cast<cachestat_range *>(u);
        auto *ucs = reinterpret_cast<cachestat *>(static_cast<char *>(u) + 16);
        cachestat_range range = {0, 0};
        test_user::write(urange, &range, sizeof(range));
        auto *bad = static_cast<cachestat *>(test_user::unmapped());
        struct row {
            const char *what;
            int fd;
            const cachestat_range *range;
            cachestat *result;
            unsigned flags;
            long ret;
        } rows[] = {
            {"flags 1", o.fd, urange, ucs, 1, -EINVAL},
            {"flags 0x80000000", o.fd, urange, ucs, 0x80000000, -EINVAL},
            {"unreadable range", o.fd, reinterpret_cast<const cachestat_range *>(bad), ucs, 0, -EFAULT},
            {"unwritable result", o.fd, urange, bad, 0, -EFAULT},
            {"no descriptor", 902, urange, ucs, 0, -EBADF},
        };
        for (auto &r : rows)
            EXPECT_EQ(sys_cachestat(unsigned(r.fd), r.range, r.result, r.flags), r.ret) << r.what;
    });
}

// Read-only opens are allowed to the owner, to a user who may write the file, and to the
// override capability; anyone else gets -EPERM.  An open for writing is always allowed.
TEST(cachestat, permission_of_read_only_opens)
{
    with_files(true, [](adv_env &env) {
        void *u = test_user::place(nullptr, 64);
        auto *urange = static_cast<cachestat_range *>(u);
        auto *ucs = reinterpret_cast<cachestat *>(static_cast<char *>(u) + 16);
        cachestat_range range = {0, 0};
        test_user::write(urange, &range, sizeof(range));
        auto ro = env.open(PG, O_RDONLY);
        auto rw = env.open(PG, O_RDWR);
        struct row {
            const char *what;
            umode_t mode;
            u32 owner;
            u32 caller;
            kernel_cap_t caps;
            bool writable_open;
            long ret;
        } rows[] = {
            {"neither owner nor writer", 0644, 0, 1000, 0, false, -EPERM},
            {"the owner", 0444, 1000, 1000, 0, false, 0},
            {"a user who may write", 0666, 0, 1000, 0, false, 0},
            {"the override capability", 0444, 0, 1000, mount_test::cap(CAP_FOWNER), false, 0},
            {"opened for writing", 0444, 0, 1000, 0, true, 0},
        };
        for (auto &r : rows) {
            auto &o = r.writable_open ? rw : ro;
            o.ino->i_mode = S_IFREG | r.mode;
            o.ino->i_uid = kuid_t(r.owner);
            mount_test::as_user as(kuid_t(r.caller), kgid_t(r.caller), r.caps);
            EXPECT_EQ(sys_cachestat(unsigned(o.fd), urange, ucs, 0), r.ret) << r.what;
        }
    });
}

// Cached, dirty and writeback pages by their marks; evicted pages by their value entries, the
// recent ones by their distance; length 0 covers the whole file; the record in the process's
// byte order at the offsets of the interface.
TEST(cachestat, counts_by_marks_and_value_entries)
{
    with_files(true, [](adv_env &env) {
        auto o = env.open(32 * PG);
        fill(o.mapping, {0, 1, 2, 3, 4, 5, 20});
        address_space *m = o.mapping;
        ASSERT_TRUE(folio_mark_dirty(static_cast<folio *>(xa_load(&m->page_array, 1))));
        ASSERT_TRUE(folio_mark_dirty(static_cast<folio *>(xa_load(&m->page_array, 2))));
        // Writeback starts for pages 1 and 2; page 2 is dirtied again.
        ASSERT_EQ(filemap_flush_range(m, PG, 3 * PG - 1), 0);
        ASSERT_EQ(in_flight.size(), 2u);
        ASSERT_TRUE(folio_mark_dirty(static_cast<folio *>(xa_load(&m->page_array, 2))));
        // Pages 10 and 11 evicted just now (recent); 12 evicted long ago.
        atomic_t &age = node_lruvec(NODE_DATA(0))->nonresident_age;
        auto shadow_of = [&](unsigned long at) {
            folio *f = pc_test::alloc_folio();
            atomic_set(&age, int(at));
            __folio_set_locked(f);
            set_page_count(&f->p, 0);
            void *s = workingset_eviction(f, nullptr);
            set_page_count(&f->p, 1);
            __folio_clear_locked(f);
            folio_put(f);
            return s;
        };
        void *old_shadow = shadow_of(1000);
        atomic_set(&age, 1000 + (1 << 20));
        pc_test::store_value(m, 12, 0, old_shadow);
        unsigned long now = static_cast<unsigned long>(atomic_read(&age));
        pc_test::store_value(m, 10, 0, shadow_of(now));
        pc_test::store_value(m, 11, 0, shadow_of(now));
        // No time since: their refault distance is 0.  The old one's is 2^20 pages, more than
        // all the memory there is.
        atomic_set(&age, int(now));

        void *u = test_user::place(nullptr, 64);
        auto *urange = static_cast<cachestat_range *>(u);
        auto *ucs = reinterpret_cast<cachestat *>(static_cast<char *>(u) + 16);
        struct row {
            const char *what;
            u64 off, len;
            u64 cache, dirty, writeback, evicted, recent;
        } rows[] = {
            {"length 0: the whole file", 0, 0, 7, 1, 2, 3, 2},
            {"pages 1-2", PG, 2 * PG, 2, 1, 2, 0, 0},
            {"a byte of page 2 to a byte of page 3", 2 * PG + 5, PG, 2, 1, 1, 0, 0},
            {"pages 10-12", 10 * PG, 3 * PG, 0, 0, 0, 3, 2},
            {"page 12 alone", 12 * PG, 1, 0, 0, 0, 1, 0},
            {"from page 6 to the end", 6 * PG, 0, 1, 0, 0, 3, 2},
            {"an empty stretch", 13 * PG, 6 * PG, 0, 0, 0, 0, 0},
        };
        for (auto &r : rows) {
            cachestat_range range = {r.off, r.len};
            test_user::write(urange, &range, sizeof(range));
            ASSERT_EQ(sys_cachestat(unsigned(o.fd), urange, ucs, 0), 0) << r.what;
            std::string raw = test_user::read(ucs, 40);
            u64 got[5];
            std::memcpy(got, raw.data(), 40);
            EXPECT_EQ(got[0], r.cache) << r.what;
            EXPECT_EQ(got[1], r.dirty) << r.what;
            EXPECT_EQ(got[2], r.writeback) << r.what;
            EXPECT_EQ(got[3], r.evicted) << r.what;
            EXPECT_EQ(got[4], r.recent) << r.what;
        }
        // Through the table's entry (r3 fd, r4 range, r5 result, r6 flags).
        cachestat_range all = {0, 0};
        test_user::write(urange, &all, sizeof(all));
        pt_regs regs{};
        regs.gpr[3] = unsigned(o.fd);
        regs.gpr[4] = reinterpret_cast<unsigned long>(urange);
        regs.gpr[5] = reinterpret_cast<unsigned long>(ucs);
        EXPECT_EQ(syscall_table_entry(451)(&regs), 0);
        regs.gpr[6] = 1;
        EXPECT_EQ(syscall_table_entry(451)(&regs), -EINVAL);
        end_in_flight();
    });
}

// Each page wrapper given a tail page acts on the folio that holds it.
TEST(page_wrappers, a_tail_page_acts_on_its_folio)
{
    with_files(true, [](adv_env &env) {
        auto o = env.open(16 * PG);
        address_space *m = o.mapping;
        folio *f = pc_test::alloc_folio(2);
        ASSERT_NE(f, nullptr);
        page *tail = folio_page(f, 3);
        ASSERT_EQ(page_folio(tail), f);
        // Into the cache at 4-7 through the tail page, locked.
        __folio_set_locked(f);
        ASSERT_EQ(add_to_page_cache_lru(tail, m, 4, GFP_KERNEL), 0);
        EXPECT_EQ(xa_load(&m->page_array, 6), f);
        unlock_page(tail);
        EXPECT_FALSE(folio_test_locked(f));
        folio_set_uptodate(f);
        mark_page_accessed(tail);
        EXPECT_TRUE(folio_test_referenced(f));
        EXPECT_TRUE(set_page_dirty(tail));
        EXPECT_TRUE(folio_test_dirty(f));
        EXPECT_FALSE(set_page_dirty_lock(tail)) << "already dirty";
        folio_lock(f);
        EXPECT_TRUE(clear_page_dirty_for_io(tail));
        EXPECT_FALSE(folio_test_dirty(f));
        writeback_control wbc = {};
        EXPECT_TRUE(redirty_page_for_writepage(&wbc, tail));
        EXPECT_TRUE(folio_test_dirty(f));
        EXPECT_TRUE(clear_page_dirty_for_io(tail));
        set_page_writeback(tail);
        EXPECT_TRUE(folio_test_writeback(f));
        EXPECT_TRUE(xa_get_mark(&m->page_array, 4, PAGECACHE_TAG_WRITEBACK));
        EXPECT_FALSE(xa_get_mark(&m->page_array, 4, PAGECACHE_TAG_TOWRITE));
        unlock_page(tail);
        end_page_writeback(tail);
        EXPECT_FALSE(folio_test_writeback(f));
        wait_on_page_writeback(tail);
        // The look-up gives the page of the index asked for.
        page *p = pagecache_get_page(m, 6, 0, 0);
        EXPECT_EQ(p, folio_page(f, 2));
        folio_put(f);
        EXPECT_EQ(pagecache_get_page(m, 9, 0, 0), nullptr) << "nothing there";
        folio_put(f);
    });
}
