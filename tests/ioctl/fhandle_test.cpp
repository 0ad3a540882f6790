// File handles on tmpfs: name_to_handle_at's sizes and flags, open_by_handle_at's record
// checks, its permission rules for callers without capability 2, stale handles of deleted
// files, and the subtree check of connectable handles; and vm.drop_caches: clean page-cache
// pages and shrinkable objects dropped, the message, the range check and silencing.
#include "ioctl_env.h"

#include <vorel/capability.h>
#include <vorel/drop_caches.h>
#include <vorel/exportfs.h>
#include <vorel/pagemap.h>
#include <vorel/shrinker.h>
#include <vorel/stat.h>

#include "../fs/fs_env.h"
#include "../fs/mount_env.h"

using namespace ioctl_test;
using mount_test::all_caps;
using mount_test::as_user;
using mount_test::cap;

namespace {

struct fhandle_t : testing::Test {};

// A handle record with room for the largest handle (the record's own fields, then the bytes).
struct handle_head {
    u32 handle_bytes;
    s32 handle_type;
};
struct handle_buf {
    handle_head h;
    unsigned char bytes[MAX_HANDLE_SZ];
};
static_assert(sizeof(handle_head) == sizeof(file_handle_record));

handle_buf *user_handle(u32 size, s32 type = 0)
{
    handle_buf b = {};
    b.h.handle_bytes = size;
    b.h.handle_type = type;
    return user_rec(b);
}

const char *uname(const char *s) { return static_cast<const char *>(test_user::place(s, std::strlen(s) + 1)); }

long to_handle(int dfd, const char *name, handle_buf *h, void *mnt_id, unsigned flags)
{
    return sc(sys_name_to_handle_at, unsigned(dfd), ua(uname(name)), ua(h), ua(mnt_id), flags);
}
long by_handle(int mfd, handle_buf *h, unsigned flags) { return sc(sys_open_by_handle_at, unsigned(mfd), ua(h), flags); }

TEST_F(fhandle_t, name_to_handle_at_reports_sizes_and_refuses_bad_flags)
{
    run([](dirops_test::tree &t) {
        int f = open_fd(t, "f");
        int *mnt_id = user_int(-7);
        // Room for nothing: -EOVERFLOW, and the size needed.
        handle_buf *h = user_handle(0);
        EXPECT_EQ(to_handle(AT_FDCWD, "f", h, mnt_id, 0), -EOVERFLOW);
        handle_buf got = read_rec(h);
        u32 needed = got.h.handle_bytes;
        EXPECT_GT(needed, 0u);
        EXPECT_EQ(needed % 4, 0u);
        EXPECT_EQ(read_int(mnt_id), real_mount(t.mnt())->mnt_id) << "the mount id is written even so";
        struct row {
            const char *what;
            u32 size;
            unsigned flags;
            long want;
        } rows[] = {
            {"one word short", needed - 4, 0, -EOVERFLOW},
            {"129 bytes", 129, 0, -EINVAL},
            {"exactly the size needed", needed, 0, 0},
            {"128 bytes", 128, 0, 0},
            {"an unknown flag", 128, 0x4, -EINVAL},
            {"connectable with an identifier", 128, HANDLE_FLAG_CONNECTABLE | HANDLE_FLAG_FID, -EINVAL},
            {"connectable with an empty path", 128, HANDLE_FLAG_CONNECTABLE | AT_EMPTY_PATH_OK, -EINVAL},
            {"connectable without a parent decoder", 128, HANDLE_FLAG_CONNECTABLE, -EOPNOTSUPP},
            {"an identifier only", 128, HANDLE_FLAG_FID, 0},
        };
        for (const row &r : rows) {
            h = user_handle(r.size, -1);
            EXPECT_EQ(to_handle(AT_FDCWD, "f", h, mnt_id, r.flags), r.want) << r.what;
            got = read_rec(h);
            if (r.want == 0 || r.want == -EOVERFLOW)
                EXPECT_EQ(got.h.handle_bytes, needed) << r.what;
            if (r.want == 0)
                EXPECT_EQ(got.h.handle_type, FILEID_INO32_GEN) << r.what;
        }
        // The unique mount id is 64 bits.
        u64 *uid = user_rec(u64(0));
        EXPECT_EQ(to_handle(AT_FDCWD, "f", user_handle(128), uid, HANDLE_FLAG_UNIQUE_MOUNT_ID), 0);
        EXPECT_EQ(read_rec(uid), real_mount(t.mnt())->mnt_id_unique);
        // The descriptor itself, and bad pointers.
        EXPECT_EQ(to_handle(f, "", user_handle(128), mnt_id, AT_EMPTY_PATH_OK), 0);
        EXPECT_EQ(to_handle(AT_FDCWD, "f", static_cast<handle_buf *>(test_user::unmapped()), mnt_id, 0), -EFAULT);
        EXPECT_EQ(to_handle(AT_FDCWD, "f", user_handle(128), test_user::unmapped(), 0), -EFAULT);
        EXPECT_EQ(to_handle(AT_FDCWD, "missing", user_handle(128), mnt_id, 0), -ENOENT);
        close_fd(f);
    });
}

// A handle of name made through the call.
handle_buf handle_of(const char *name)
{
    handle_buf *h = user_handle(MAX_HANDLE_SZ);
    EXPECT_EQ(to_handle(AT_FDCWD, name, h, user_int(0), 0), 0) << name;
    return read_rec(h);
}

TEST_F(fhandle_t, open_by_handle_at_checks_the_record_the_caller_and_the_file)
{
    run([](dirops_test::tree &t) {
        int f = open_fd(t, "f");
        ASSERT_EQ(write_fd(f, "handle"), 6);
        int root = open_fd(t, ".", O_RDONLY | O_DIRECTORY);
        handle_buf good = handle_of("f");
        // The same inode again.
        long fd = by_handle(root, user_rec(good), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(file_of(int(fd))->f_inode, file_of(f)->f_inode);
        EXPECT_EQ(splice_test::read_at(file_of(int(fd)), 0, 6), "handle");
        close_fd(int(fd));
        fd = by_handle(AT_FDCWD, user_rec(good), O_RDWR);
        ASSERT_GE(fd, 0);
        close_fd(int(fd));
        struct row {
            const char *what;
            int mfd;
            u32 size;
            s32 type;
            unsigned flags;
            long want;
        } rows[] = {
            {"size 0", root, 0, good.h.handle_type, O_RDONLY, -EINVAL},
            {"size 129", root, 129, good.h.handle_type, O_RDONLY, -EINVAL},
            {"type with bit 0x40000", root, good.h.handle_bytes, good.h.handle_type | 0x40000, O_RDONLY, -EINVAL},
            {"a negative type", root, good.h.handle_bytes, -1, O_RDONLY, -EINVAL},
            {"a handle too short for the file system", root, 4, good.h.handle_type, O_RDONLY, -ESTALE},
            {"a mount descriptor that is not open", 77, good.h.handle_bytes, good.h.handle_type, O_RDONLY, -EBADF},
            {"another negative descriptor", -5, good.h.handle_bytes, good.h.handle_type, O_RDONLY, -EBADF},
        };
        for (const row &r : rows) {
            handle_buf b = good;
            b.h.handle_bytes = r.size;
            b.h.handle_type = r.type;
            EXPECT_EQ(by_handle(r.mfd, user_rec(b), r.flags), r.want) << r.what;
        }
        EXPECT_EQ(sc(sys_open_by_handle_at, unsigned(root), ua(test_user::unmapped()), O_RDONLY), -EFAULT);
        // Without capability 2: only directories, and never without O_DIRECTORY.
        {
            as_user who(1000, 1000, 0);
            EXPECT_EQ(by_handle(root, user_rec(good), O_RDONLY), -EPERM);
        }
        {
            as_user who(0, 0, all_caps & ~cap(CAP_DAC_READ_SEARCH));
            EXPECT_EQ(by_handle(root, user_rec(good), O_RDONLY), -EPERM);
        }
        // A deleted file: stale.
        inode *gone = file_of(f)->f_inode;
        close_fd(f);
        ihold(gone);
        EXPECT_EQ(sc(sys_unlinkat, unsigned(AT_FDCWD), ua(uname("f")), 0), 0);
        task_work_run();
        flush_delayed_fput();
        EXPECT_EQ(inode_nlink(gone), 0u);
        iput(gone);
        EXPECT_EQ(by_handle(root, user_rec(good), O_RDONLY), -ESTALE);
        close_fd(root);
    });
}

TEST_F(fhandle_t, a_connectable_handle_is_refused_outside_the_anchors_subtree)
{
    run([](dirops_test::tree &t) {
        ASSERT_EQ(sc(sys_mkdirat, unsigned(AT_FDCWD), ua(uname("a")), 0755), 0);
        ASSERT_EQ(sc(sys_mkdirat, unsigned(AT_FDCWD), ua(uname("b")), 0755), 0);
        close_fd(open_fd(t, "a/in"));
        close_fd(open_fd(t, "b/out"));
        int a = open_fd(t, "a", O_RDONLY | O_DIRECTORY);
        handle_buf in = handle_of("a/in"), out = handle_of("b/out");
        // A plain handle opens from any anchor of the mount.
        long fd = by_handle(a, user_rec(out), O_RDONLY);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close_fd(int(fd));
        // Connectable: the decoded file must lie below the anchor.
        in.h.handle_type |= HANDLE_TYPE_CONNECTABLE;
        out.h.handle_type |= HANDLE_TYPE_CONNECTABLE;
        fd = by_handle(a, user_rec(in), O_RDONLY);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close_fd(int(fd));
        EXPECT_EQ(by_handle(a, user_rec(out), O_RDONLY), -ESTALE);
        // The acceptance rule itself: no anchor or no checks accept everything.
        handle_to_path_ctx ctx = {};
        dentry *outd = t.at("b/out");
        EXPECT_EQ(vfs_dentry_acceptable(&ctx, outd), 1);
        ctx.root = {t.mnt(), t.at("a")};
        EXPECT_EQ(vfs_dentry_acceptable(&ctx, outd), 1);
        ctx.flags = HANDLE_CHECK_PERMS;
        EXPECT_EQ(vfs_dentry_acceptable(&ctx, outd), 1);
        ctx.flags |= HANDLE_CHECK_SUBTREE;
        EXPECT_EQ(vfs_dentry_acceptable(&ctx, outd), 0);
        EXPECT_EQ(vfs_dentry_acceptable(&ctx, t.at("a/in")), 1);
        close_fd(a);
    });
}

// ---- vm.drop_caches ---------------------------------------------------------------------------------

struct counting_shrinker {
    static inline int scans = 0;
    static unsigned long count(shrinker *, shrink_control *) { return 100; }
    static unsigned long scan(shrinker *, shrink_control *sc)
    {
        scans++;
        return sc->nr_to_scan;
    }
};

long write_drop_caches(const char *text)
{
    char buf[16];
    size_t len = std::strlen(text);
    std::memcpy(buf, text, len + 1);
    loff_t pos = 0;
    return drop_caches_sysctl_handler(&vm_drop_caches_sysctls[0], 1, buf, &len, &pos);
}

TEST(drop_caches, writes_drop_clean_pages_and_slab_objects_and_print_until_silenced)
{
    fs_test::run([] {
        EXPECT_EQ(vm_drop_caches_sysctls[0].mode, 0200);
        // A file of the testfs instance with two clean cached pages.
        fs_test::mount_ref m = fs_test::mount(&fs_test::testfs_type);
        inode *i = new_inode(m.sb);
        i->i_mode = S_IFREG | 0644;
        i->i_ino = get_next_ino();
        i->i_mapping->aops = &ram_aops;
        for (pgoff_t idx : {0u, 1u}) {
            folio *fo = read_cache_folio(i->i_mapping, idx, nullptr, nullptr);
            ASSERT_FALSE(IS_ERR(fo));
            folio_put(fo);
        }
        EXPECT_EQ(i->i_mapping->nr_cached_pages, 2u);
        shrinker *s = shrinker_alloc(0, "drop-test");
        ASSERT_NE(s, nullptr);
        s->count_objects = counting_shrinker::count;
        s->scan_objects = counting_shrinker::scan;
        shrinker_register(s);

        struct row {
            const char *write;
            long want;
            bool pages_dropped, slab_shrunk, printed;
        } rows[] = {
            {"5", -EINVAL, false, false, false},
            {"0", -EINVAL, false, false, false},
            {"2", 0, false, true, true},
            {"1", 0, true, false, true},
            {"3", 0, true, true, true},
            {"4", 0, false, false, true},
            {"3", 0, true, true, false},
        };
        for (const row &r : rows) {
            // Fill the cache again where it was dropped.
            for (pgoff_t idx : {0u, 1u}) {
                folio *fo = read_cache_folio(i->i_mapping, idx, nullptr, nullptr);
                ASSERT_FALSE(IS_ERR(fo));
                folio_put(fo);
            }
            counting_shrinker::scans = 0;
            test_log::clear();
            EXPECT_EQ(write_drop_caches(r.write), r.want) << r.write;
            EXPECT_EQ(i->i_mapping->nr_cached_pages, r.pages_dropped ? 0u : 2u) << r.write;
            EXPECT_EQ(counting_shrinker::scans > 0, r.slab_shrunk) << r.write;
            char want[64];
            std::snprintf(want, sizeof want, "%s (%d): drop_caches: %s\n", current->comm, task_pid_nr(current), r.write);
            EXPECT_EQ(test_log::text().find(want) != std::string::npos, r.printed) << r.write << test_log::text();
            EXPECT_EQ(test_log::text().find("drop_caches") != std::string::npos, r.printed) << r.write;
        }
        shrinker_free(s);
        iput(i);
        fs_test::unmount(m);
    });
}

} // namespace
