// Directory reading through getdents64, getdents and old_readdir on a fixture directory whose
// iterate slot emits a table of entries: record lengths and layouts, short buffers, the
// next-position fields, inode numbers past 32 bits, bad names, a removed directory, a pending
// signal and an oversized count.
#include "files_env.h"

#include <uapi/vorel/dirent.h>
#include <vorel/read_write.h>
#include <vorel/slab.h>
#include <vorel/thread_info.h>

#include <cstring>
#include <string>
#include <vector>

using namespace files_test;

namespace {

struct readdir_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

struct entry {
    std::string name;
    u64 ino;
    unsigned type;
};
std::vector<entry> entries;
// Entry k sits at position pos_of(k): positions are cookies, not indexes.
loff_t pos_of(size_t k) { return loff_t(100 * k); }
int iterate_calls;

int fixture_iterate(struct file *, dir_context *ctx)
{
    iterate_calls++;
    for (size_t k = 0; k < entries.size(); k++) {
        if (pos_of(k) < ctx->pos)
            continue;
        ctx->pos = pos_of(k);
        // The name in kernel memory, as a file system holds it.
        size_t len = entries[k].name.size();
        char *name = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
        std::memcpy(name, entries[k].name.data(), len);
        bool more = dir_emit(ctx, name, int(len), entries[k].ino, entries[k].type);
        kfree(name);
        if (!more)
            return 0;
        ctx->pos = pos_of(k + 1);
    }
    return 0;
}
int exclusive_iterate(struct file *file, dir_context *ctx)
{
    return wrap_directory_iterator(file, ctx, fixture_iterate);
}
constexpr file_ops fixture_dir_fops = {.llseek = default_llseek, .read = nullptr, .write = nullptr,
                                       .read_iter = nullptr, .write_iter = nullptr, .iopoll = nullptr,
                                       .iterate = fixture_iterate};
constexpr file_ops exclusive_dir_fops = {.llseek = default_llseek, .read = nullptr, .write = nullptr,
                                         .read_iter = nullptr, .write_iter = nullptr, .iopoll = nullptr,
                                         .iterate = exclusive_iterate};

template <typename T> T field(const std::string &s, size_t off)
{
    T v;
    std::memcpy(&v, s.data() + off, sizeof v);
    return v;
}

// A directory "d" with the fixture's iterate slot, open for reading.
long open_dir(tree &s, const file_ops *fops = &fixture_dir_fops)
{
    s.add(s.R, "d", S_IFDIR | 0755, fops);
    ksys_close_range(0, ~0U, 0);
    return ksys_open(upath("d"), O_RDONLY, 0);
}

constexpr unsigned char CANARY = 0xa5;
char *canary_buffer(size_t n) { return static_cast<char *>(test_user::place(std::string(n, char(CANARY)))); }

} // namespace

// getdents64: records of 24, 32 and 40 bytes for names of 1, 5 and 13 bytes, each next-position
// field the following entry's position and the last the file's new one; bytes past each name's
// NUL stay as they were.
TEST_F(readdir_t, getdents64_records)
{
    files_test::run([] {
        tree s;
        entries = {{"a", 11, DT_REG}, {"bbbbb", 12, DT_DIR}, {"ccccccccccccc", 0x123456789ull, DT_LNK}};
        long fd = open_dir(s);
        ASSERT_GE(fd, 0);
        char *ub = canary_buffer(128);
        EXPECT_EQ(ksys_getdents64(unsigned(fd), ub, 128), 96);
        std::string got = test_user::read(ub, 128);
        const size_t lens[] = {24, 32, 40};
        size_t off = 0;
        for (size_t k = 0; k < 3; k++) {
            SCOPED_TRACE(entries[k].name);
            EXPECT_EQ(field<u64>(got, off + 0), entries[k].ino);
            EXPECT_EQ(field<s64>(got, off + 8), pos_of(k + 1));
            EXPECT_EQ(field<u16>(got, off + 16), lens[k]);
            EXPECT_EQ(u8(got[off + 18]), entries[k].type);
            EXPECT_EQ(got.substr(off + 19, entries[k].name.size() + 1), entries[k].name + '\0');
            for (size_t b = off + 19 + entries[k].name.size() + 1; b < off + lens[k]; b++)
                EXPECT_EQ(u8(got[b]), CANARY) << b;
            off += lens[k];
        }
        EXPECT_EQ(u8(got[96]), CANARY);
        struct file *f = fget(unsigned(fd));
        EXPECT_EQ(f->f_pos, pos_of(3));
        fput(f);
        EXPECT_EQ(ksys_getdents64(unsigned(fd), ub, 128), 0) << "at the end";
        ksys_close(unsigned(fd));
    });
}

// getdents: 16-byte records for names of 1 to 4 bytes with the type in byte 15, 20 bytes for 5;
// the next position is the low 32 bits.
TEST_F(readdir_t, getdents_records)
{
    files_test::run([] {
        tree s;
        entries = {{"a", 1, DT_REG}, {"bb", 2, DT_DIR}, {"ccc", 3, DT_CHR}, {"dddd", 4, DT_FIFO}, {"eeeee", 5, DT_LNK}};
        long fd = open_dir(s);
        ASSERT_GE(fd, 0);
        char *ub = canary_buffer(128);
        EXPECT_EQ(ksys_getdents(unsigned(fd), ub, 128), 4 * 16 + 20);
        std::string got = test_user::read(ub, 128);
        size_t off = 0;
        for (size_t k = 0; k < 5; k++) {
            SCOPED_TRACE(entries[k].name);
            size_t len = k < 4 ? 16 : 20;
            EXPECT_EQ(field<u32>(got, off + 0), entries[k].ino);
            EXPECT_EQ(field<u32>(got, off + 4), u32(pos_of(k + 1)));
            EXPECT_EQ(field<u16>(got, off + 8), len);
            EXPECT_EQ(got.substr(off + 10, entries[k].name.size() + 1), entries[k].name + '\0');
            EXPECT_EQ(u8(got[off + len - 1]), entries[k].type);
            off += len;
        }
        ksys_close(unsigned(fd));
    });
}

// A buffer one byte short of the first record: -EINVAL, the position unchanged; exactly its
// size: that record alone, and the next call goes on from the second entry.  A count of 2^31:
// no room at all.
TEST_F(readdir_t, buffer_sizes)
{
    files_test::run([] {
        tree s;
        entries = {{"abcde", 9, DT_REG}, {"f", 10, DT_REG}};
        long fd = open_dir(s);
        ASSERT_GE(fd, 0);
        struct file *f = fget(unsigned(fd));
        char *ub = canary_buffer(64);
        EXPECT_EQ(ksys_getdents64(unsigned(fd), ub, 31), -EINVAL);
        EXPECT_EQ(f->f_pos, 0);
        EXPECT_EQ(test_user::read(ub, 64), std::string(64, char(CANARY)));
        EXPECT_EQ(ksys_getdents(unsigned(fd), ub, 19), -EINVAL);
        EXPECT_EQ(ksys_getdents64(unsigned(fd), ub, 0x80000000u), -EINVAL);
        EXPECT_EQ(f->f_pos, 0);
        EXPECT_EQ(ksys_getdents64(unsigned(fd), ub, 32), 32);
        EXPECT_EQ(f->f_pos, pos_of(1));
        EXPECT_EQ(field<s64>(test_user::read(ub, 32), 8), pos_of(1));
        EXPECT_EQ(ksys_getdents64(unsigned(fd), ub, 64), 24);
        EXPECT_EQ(test_user::read(ub, 20).substr(19, 1), "f");
        // A buffer that faults.
        f->f_pos = 0;
        EXPECT_EQ(ksys_getdents64(unsigned(fd), test_user::unmapped(), 64), -EFAULT);
        EXPECT_EQ(ksys_getdents64(99, ub, 64), -EBADF);
        fput(f);
        ksys_close(unsigned(fd));
    });
}

// Errors by entry: a 64-bit inode number first is -EOVERFLOW for getdents, later it ends the
// call after the records before it and the next call starts at it; a bad name is -EIO.
TEST_F(readdir_t, errors_by_entry)
{
    files_test::run([] {
        tree s;
        entries = {{"a", 0x100000000ull, DT_REG}};
        long fd = open_dir(s);
        ASSERT_GE(fd, 0);
        struct file *f = fget(unsigned(fd));
        char *ub = canary_buffer(128);
        EXPECT_EQ(ksys_getdents(unsigned(fd), ub, 128), -EOVERFLOW);
        EXPECT_EQ(ksys_old_readdir(unsigned(fd), ub, 0), -EOVERFLOW);
        EXPECT_EQ(ksys_getdents64(unsigned(fd), ub, 128), 24) << "getdents64 takes it";
        entries = {{"a", 1, DT_REG}, {"b", 0x100000000ull, DT_REG}};
        f->f_pos = 0;
        EXPECT_EQ(ksys_getdents(unsigned(fd), ub, 128), 16);
        EXPECT_EQ(f->f_pos, pos_of(1));
        EXPECT_EQ(ksys_getdents(unsigned(fd), ub, 128), -EOVERFLOW);
        struct row {
            const char *what;
            std::string name;
        } rows[] = {{"a name with '/'", "a/b"}, {"an empty name", ""}, {"a name of 4096 bytes", std::string(4096, 'n')}};
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            entries = {{r.name, 1, DT_REG}};
            f->f_pos = 0;
            EXPECT_EQ(ksys_getdents64(unsigned(fd), ub, 128), -EIO);
            EXPECT_EQ(ksys_getdents(unsigned(fd), ub, 128), -EIO);
            EXPECT_EQ(ksys_old_readdir(unsigned(fd), ub, 0), -EIO);
        }
        // After a good record, a bad name ends the call with the good one.
        entries = {{"ok", 1, DT_REG}, {"x/y", 2, DT_REG}};
        f->f_pos = 0;
        EXPECT_EQ(ksys_getdents64(unsigned(fd), ub, 128), 24);
        fput(f);
        ksys_close(unsigned(fd));
    });
}

// old_readdir: 1 per entry with the entry's own position, 0 at the end, whatever the count.
TEST_F(readdir_t, old_readdir_one_entry_per_call)
{
    files_test::run([] {
        tree s;
        entries = {{"one", 21, DT_REG}, {"second", 22, DT_DIR}};
        long fd = open_dir(s);
        ASSERT_GE(fd, 0);
        char *ub = canary_buffer(64);
        for (size_t k = 0; k < 2; k++) {
            SCOPED_TRACE(entries[k].name);
            EXPECT_EQ(ksys_old_readdir(unsigned(fd), ub, 1000), 1);
            std::string got = test_user::read(ub, 64);
            EXPECT_EQ(field<u32>(got, 0), entries[k].ino);
            EXPECT_EQ(field<u32>(got, 4), u32(pos_of(k)));
            EXPECT_EQ(field<u16>(got, 8), entries[k].name.size());
            EXPECT_EQ(got.substr(10, entries[k].name.size() + 1), entries[k].name + '\0');
        }
        EXPECT_EQ(ksys_old_readdir(unsigned(fd), ub, 0), 0);
        ksys_close(unsigned(fd));
    });
}

// A removed directory: -ENOENT, the slot not called; no iterate slot: -ENOTDIR; a pending
// signal stops after the first record; the exclusive-lock wrapper gives the same records.
TEST_F(readdir_t, directory_states_and_signals)
{
    files_test::run([] {
        tree s;
        entries = {{"a", 1, DT_REG}, {"b", 2, DT_REG}, {"c", 3, DT_REG}};
        long fd = open_dir(s);
        ASSERT_GE(fd, 0);
        struct file *f = fget(unsigned(fd));
        char *ub = canary_buffer(128);
        f->f_inode->i_flags |= INF_DEAD;
        iterate_calls = 0;
        EXPECT_EQ(ksys_getdents64(unsigned(fd), ub, 128), -ENOENT);
        EXPECT_EQ(iterate_calls, 0);
        f->f_inode->i_flags &= ~INF_DEAD;

        // A pending signal: one record, then the walk stops; the next call goes on.
        set_thread_flag(tif_sigpending);
        EXPECT_EQ(ksys_getdents64(unsigned(fd), ub, 128), 24);
        EXPECT_EQ(f->f_pos, pos_of(1));
        clear_thread_flag(tif_sigpending);
        EXPECT_EQ(ksys_getdents64(unsigned(fd), ub, 128), 48);
        fput(f);
        ksys_close(unsigned(fd));

        dentry *plain = s.add(s.R, "plain");
        (void)plain;
        long pfd = ksys_open(upath("plain"), O_RDONLY, 0);
        ASSERT_GE(pfd, 0);
        EXPECT_EQ(ksys_getdents64(unsigned(pfd), ub, 128), -ENOTDIR);
        ksys_close(unsigned(pfd));
    });
    files_test::run([] {
        tree s;
        entries = {{"x", 1, DT_REG}, {"yy", 2, DT_REG}};
        long fd = open_dir(s, &exclusive_dir_fops);
        ASSERT_GE(fd, 0);
        char *ub = canary_buffer(128);
        EXPECT_EQ(ksys_getdents64(unsigned(fd), ub, 128), 48);
        ksys_close(unsigned(fd));
    });
}
