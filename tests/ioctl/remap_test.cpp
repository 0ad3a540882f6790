// Clone and dedupe: the clone ioctls' file checks, the preparation's rules (a length 0 to the
// source's end, block alignment, overlap within a file, the unaligned end accepted only at the
// source's end), the dedupe request's header and per-destination results, its 1 GiB cap and
// its limit of 127 destinations, and the byte comparison.
#include "ioctl_env.h"

#include <vorel/shmem_fs.h>
#include <vorel/slab.h>

using namespace ioctl_test;

namespace {

struct remap_t : testing::Test {};

clone_range_args crange(int src, u64 off, u64 len, u64 dest)
{
    clone_range_args a = {};
    a.src_fd = src;
    a.src_offset = off;
    a.src_length = len;
    a.dest_offset = dest;
    return a;
}

TEST_F(remap_t, clones_as_a_table)
{
    run([](dirops_test::tree &t) {
        int src = open_fd(t, "src"), dst = open_fd(t, "dst"), ro = open_fd(t, "src", O_RDONLY);
        ASSERT_EQ(write_fd(src, pattern(10000)), 10000);
        ASSERT_EQ(write_fd(dst, pattern(5000)), 5000);
        for (int fd : {src, dst, ro})
            fixturize(file_of(fd));
        struct file *other = shmem_file_setup("other", 0, 0);
        ASSERT_FALSE(IS_ERR(other));
        int oth = splice_test::install(other);
        struct row {
            const char *what;
            int into;
            clone_range_args args;
            long want;
            loff_t prepared; // the length the preparation left (-1: the slot not reached)
        } rows[] = {
            {"from 4096 with length 0 into a shorter file", dst, crange(src, 4096, 0, 0), 0, 5904},
            {"a whole block", dst, crange(src, 0, 4096, 4096), 0, 4096},
            {"an unaligned source position", dst, crange(src, 100, 4096, 0), -EINVAL, -1},
            {"an unaligned destination position", dst, crange(src, 0, 4096, 100), -EINVAL, -1},
            {"an unaligned length before the destination's end", dst, crange(src, 0, 1000, 0), -EINVAL, -1},
            {"a source position past the end", dst, crange(src, 12288, 0, 0), -EINVAL, -1},
            {"from exactly the end: nothing", dst, crange(src, 10000, 0, 0), 0, 0},
            {"overlapping within one file", src, crange(src, 0, 8192, 4096), -EINVAL, -1},
            {"disjoint within one file", src, crange(src, 0, 4096, 4096), 0, 4096},
            {"across file systems", oth, crange(src, 0, 4096, 0), -EXDEV, -1},
            {"into a file opened for reading", ro, crange(src, 0, 4096, 0), -EBADF, -1},
            {"a negative position", dst, crange(src, u64(-4096), 4096, 0), -EINVAL, -1},
            {"a source that is not open", dst, crange(999, 0, 4096, 0), -EBADF, -1},
            {"a source descriptor with high bits", dst, crange(int(src), 0, 4096, 8192), 0, 4096},
        };
        rows[13].args.src_fd |= s64(1) << 40;
        for (const row &r : rows) {
            fix.remap_prepared = -1;
            fix.prep_result = 0;
            EXPECT_EQ(ioctl_ptr(r.into, IOC_CLONE_RANGE, user_rec(r.args)), r.want) << r.what;
            EXPECT_EQ(fix.remap_prepared, r.prepared) << r.what;
        }
        // IOC_CLONE: the whole source, from 0 to 0.
        fix.remap_prepared = -1;
        EXPECT_EQ(ioctl_call(dst, IOC_CLONE, unsigned(src)), 0);
        EXPECT_EQ(fix.remap_prepared, 10000);
        EXPECT_EQ(fix.remap_flags, 0u);
        // A length the file system cut: the ioctl gives -EINVAL.
        fix.prep = false;
        EXPECT_EQ(vfs_clone_file_range(file_of(src), 0, file_of(dst), 0, 4096, 0), 4096);
        fix.prep = true;
        EXPECT_EQ(ioctl_ptr(dst, IOC_CLONE_RANGE, user_rec(crange(src, 0, 20000, 0))), -EINVAL)
            << "cut to the source's end";
        // tmpfs itself has no remap slot.
        for (int fd : {src, dst, ro})
            unfixturize(file_of(fd));
        EXPECT_EQ(ioctl_ptr(dst, IOC_CLONE_RANGE, user_rec(crange(src, 0, 4096, 0))), -EOPNOTSUPP);
        EXPECT_EQ(ioctl_ptr(dst, IOC_CLONE_RANGE, test_user::unmapped()), -EFAULT);
        for (int fd : {src, dst, ro, oth})
            close_fd(fd);
    });
}

// A dedupe request of n destinations in user memory.
struct dedupe_head {
    u64 src_offset, src_length;
    u16 dest_count, reserved1;
    u32 reserved2;
};
static_assert(sizeof(dedupe_head) == sizeof(dedupe_range_args));
struct dedupe_buf {
    dedupe_head hdr;
    dedupe_range_dest info[128];
};
dedupe_buf *user_dedupe(u64 off, u64 len, const std::vector<dedupe_range_dest> &dests, u16 count = 0xffff)
{
    auto *b = new dedupe_buf();
    b->hdr.src_offset = off;
    b->hdr.src_length = len;
    b->hdr.dest_count = count == 0xffff ? u16(dests.size()) : count;
    for (size_t k = 0; k < dests.size(); k++)
        b->info[k] = dests[k];
    auto *u = static_cast<dedupe_buf *>(test_user::place(b, sizeof *b));
    delete b;
    return u;
}
dedupe_range_dest ddest(int fd, u64 off)
{
    dedupe_range_dest d = {};
    d.dest_fd = fd;
    d.dest_offset = off;
    d.status = 77;
    d.bytes_deduped = 77;
    return d;
}

TEST_F(remap_t, dedupe_reports_each_destination)
{
    run([](dirops_test::tree &t) {
        int src = open_fd(t, "src"), same = open_fd(t, "same"), diff = open_fd(t, "diff");
        ASSERT_EQ(write_fd(src, pattern(8192)), 8192);
        ASSERT_EQ(write_fd(same, pattern(8192)), 8192);
        std::string d = pattern(8192);
        d[5000] ^= 1;
        ASSERT_EQ(write_fd(diff, d), 8192);
        for (int fd : {src, same, diff})
            fixturize(file_of(fd));
        dedupe_range_dest bad_reserved = ddest(same, 0);
        bad_reserved.reserved = 1;
        auto *u = user_dedupe(0, 8192,
                              {ddest(same, 0), ddest(diff, 0), ddest(999, 0), bad_reserved, ddest(-1, 0),
                               ddest(same, 4096)});
        EXPECT_EQ(ioctl_ptr(src, IOC_DEDUPE_RANGE, u), 0);
        dedupe_buf got = read_rec(u);
        struct want_row {
            s32 status;
            u64 bytes;
        } want[] = {{0, 8192}, {DEDUPE_RANGE_DIFFERS, 0}, {-EBADF, 0}, {-EINVAL, 0}, {-EBADF, 0}, {-EINVAL, 0}};
        for (int k = 0; k < 6; k++) {
            EXPECT_EQ(got.info[k].status, want[k].status) << k;
            EXPECT_EQ(got.info[k].bytes_deduped, want[k].bytes) << k;
        }
        EXPECT_EQ(fix.remap_flags, unsigned(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN));
        // The same bytes up to the differing one: a range that stops before it is the same.
        u = user_dedupe(4096, 512, {ddest(diff, 4096)});
        EXPECT_EQ(ioctl_ptr(src, IOC_DEDUPE_RANGE, u), 0);
        EXPECT_EQ(read_rec(u).info[0].status, 0);

        // The request's own errors.
        struct row {
            const char *what;
            int fd;
            u64 off, len;
            bool reserved;
            long want;
        } rows[] = {
            {"a reserved header field", src, 0, 4096, true, -EINVAL},
            {"past the source's end", src, 4096, 8192, false, -EINVAL},
            {"a negative length", src, 0, u64(-1), false, -EINVAL},
            {"a directory", open_fd(t, ".", O_RDONLY | O_DIRECTORY), 0, 1, false, -EISDIR},
            {"a source not open for reading", open_fd(t, "same", O_WRONLY), 0, 1, false, -EINVAL},
        };
        for (const row &r : rows) {
            auto *req = user_dedupe(r.off, r.len, {ddest(same, 0)});
            if (r.reserved) {
                u16 one = 1;
                test_user::write(reinterpret_cast<char *>(req) + 18, &one, 2);
            }
            EXPECT_EQ(ioctl_ptr(r.fd, IOC_DEDUPE_RANGE, req), r.want) << r.what;
            EXPECT_EQ(read_rec(req).info[0].status, 77) << r.what << ": nothing copied back";
        }
        for (int k = 3; k < 5; k++)
            close_fd(rows[k].fd);
        for (int fd : {src, same, diff})
            unfixturize(file_of(fd));
        // tmpfs: no remap slot.
        EXPECT_EQ(ioctl_ptr(src, IOC_DEDUPE_RANGE, user_dedupe(0, 4096, {ddest(same, 0)})), -EOPNOTSUPP);
        for (int fd : {src, same, diff})
            close_fd(fd);
    });
}

TEST_F(remap_t, dedupe_caps_the_length_and_the_destination_count)
{
    run([](dirops_test::tree &t) {
        int src = open_fd(t, "src"), dst = open_fd(t, "dst");
        fixturize(file_of(src));
        fixturize(file_of(dst));
        // Sparse files of 3 GiB; the slot records without comparing.
        i_size_write(file_of(src)->f_inode, 3ll << 30);
        i_size_write(file_of(dst)->f_inode, 3ll << 30);
        fix.prep = false;
        auto *u = user_dedupe(0, 2ull << 30, {ddest(dst, 0)});
        EXPECT_EQ(ioctl_ptr(src, IOC_DEDUPE_RANGE, u), 0);
        EXPECT_EQ(fix.remap_len, 1ll << 30);
        EXPECT_EQ(read_rec(u).info[0].bytes_deduped, 1ull << 30);
        // 127 destinations fit in 4096 bytes, 128 do not; no slot call for those.
        std::vector<dedupe_range_dest> many(128, ddest(dst, 0));
        fix.remap_calls = 0;
        EXPECT_EQ(ioctl_ptr(src, IOC_DEDUPE_RANGE, user_dedupe(0, 4096, many, 127)), 0);
        EXPECT_EQ(fix.remap_calls, 127);
        fix.remap_calls = 0;
        EXPECT_EQ(ioctl_ptr(src, IOC_DEDUPE_RANGE, user_dedupe(0, 4096, many, 128)), -ENOMEM);
        EXPECT_EQ(fix.remap_calls, 0);
        // A count whose record reaches unmapped memory.
        auto *edge = static_cast<dedupe_range_args *>(test_user::place(nullptr, 24, true));
        u16 two = 2;
        test_user::write(reinterpret_cast<char *>(edge) + 16, &two, 2);
        EXPECT_EQ(ioctl_ptr(src, IOC_DEDUPE_RANGE, edge), -EFAULT);
        EXPECT_EQ(ioctl_ptr(src, IOC_DEDUPE_RANGE, test_user::unmapped()), -EFAULT);
        i_size_write(file_of(src)->f_inode, 0);
        i_size_write(file_of(dst)->f_inode, 0);
        unfixturize(file_of(src));
        unfixturize(file_of(dst));
        close_fd(src);
        close_fd(dst);
    });
}

TEST_F(remap_t, the_preparation_for_dedupe_keeps_to_both_files)
{
    run([](dirops_test::tree &t) {
        int a = open_fd(t, "a"), b = open_fd(t, "b");
        ASSERT_EQ(write_fd(a, pattern(10000)), 10000);
        ASSERT_EQ(write_fd(b, pattern(10000)), 10000);
        struct file *fa = file_of(a), *fb = file_of(b);
        struct row {
            const char *what;
            loff_t pos_in, pos_out, len;
            unsigned flags;
            int want;
            loff_t len_after;
        } rows[] = {
            {"dedupe of length 0", 0, 0, 0, REMAP_FILE_DEDUP, 0, 0},
            {"both to the end, unaligned", 4096, 4096, 5904, REMAP_FILE_DEDUP, 0, 5904},
            {"past the destination's end", 8192, 4096, 4096, REMAP_FILE_DEDUP, -EINVAL, 4096},
            {"unaligned, not at the end, may shorten", 0, 0, 5000, REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN, 0,
             4096},
            {"unaligned, not at the end", 0, 0, 5000, REMAP_FILE_DEDUP, -EINVAL, 5000},
            {"clone past the source's end, may shorten", 0, 0, 20000, REMAP_FILE_CAN_SHORTEN, 0, 10000},
        };
        for (const row &r : rows) {
            loff_t len = r.len;
            EXPECT_EQ(generic_remap_file_range_prep(fa, r.pos_in, fb, r.pos_out, &len, r.flags), r.want) << r.what;
            EXPECT_EQ(len, r.len_after) << r.what;
        }
        // An immutable destination, and a directory.
        fb->f_inode->i_flags |= INF_IMMUTABLE;
        loff_t len = 4096;
        EXPECT_EQ(generic_remap_file_range_prep(fa, 0, fb, 0, &len, 0), -EPERM);
        fb->f_inode->i_flags &= ~INF_IMMUTABLE;
        int dir = open_fd(t, ".", O_RDONLY | O_DIRECTORY);
        EXPECT_EQ(generic_remap_file_range_prep(fa, 0, file_of(dir), 0, &len, 0), -EISDIR);
        close_fd(dir);
        close_fd(a);
        close_fd(b);
    });
}

} // namespace
