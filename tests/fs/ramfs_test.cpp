// ramfs on the booted kernel: its one option and the options it ignores, the mount table's
// text, link counts of directories, link targets read back, device nodes, unnamed temporary
// files linked in later, and file data through the page cache.
#include "dirops_env.h"

#include <vorel/blkdev.h>
#include <vorel/cdev.h>
#include <vorel/libfs_dir.h>
#include <vorel/lru.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/ramfs.h>
#include <vorel/seq_file.h>
#include <vorel/stat.h>
#include <vorel/statfs.h>
#include <vorel/vmstat.h>

#include "../../mm/internal.h"

using namespace vorel;
using namespace dirops_test;

namespace {

struct ramfs : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

long mknod_(const std::string &n, unsigned mode, unsigned dev = 0) { return sc(sys_mknod, ua(n), mode, dev); }
long open_(const std::string &n, int flags, umode_t mode = 0644) { return ksys_open(u(n), flags, mode); }

// What show_options writes for the super block.
std::string shown_options(super_block *sb)
{
    char buf[128] = {};
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    EXPECT_EQ(sb->s_op->show_options(&m, sb->s_root), 0);
    return std::string(buf, m.count);
}

} // namespace

// Each option text: accepted or refused, the root's mode and the mount table's text.
TEST_F(ramfs, the_mode_option_and_ignored_options)
{
    fs_test::run([] {
        struct option_case {
            const char *key, *value;
            int err;
            umode_t root_mode;
            const char *shown;
        };
        const option_case cases[] = {
            {"size", "1M", 0, 0755, ""},
            {"nr_inodes", "10", 0, 0755, ""},
            {"mode", "1777", 0, 01777, ",mode=1777"},
            {"mode", "755", 0, 0755, ""},
            {"mode", "0700", 0, 0700, ",mode=700"},
            {"mode", "177777", 0, 07777, ",mode=7777"},
            {"mode", "abc", -EINVAL, 0, nullptr},
            {"mode", "9", -EINVAL, 0, nullptr},
            {"source", "none", 0, 0755, ""},
        };
        for (const option_case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.key << "=" << c.value);
            fs_context *fc = fs_context_for_mount(&ramfs_fs_type, 0);
            ASSERT_FALSE(IS_ERR(fc));
            EXPECT_EQ(vfs_parse_fs_string(fc, c.key, c.value), c.err);
            if (!c.err) {
                ASSERT_EQ(vfs_get_tree(fc), 0);
                super_block *sb = fc->root->d_sb;
                up_write(&sb->s_umount);
                EXPECT_EQ(fc->root->d_inode->i_mode, S_IFDIR | c.root_mode);
                EXPECT_EQ(shown_options(sb), c.shown);
                EXPECT_EQ(sb->s_magic, RAMFS_MAGIC);
                EXPECT_EQ(sb->s_maxbytes, (s64(1) << 44) - 4096);
                EXPECT_TRUE(sb->s_d_flags & DF_NO_CACHE);
                EXPECT_EQ(inode_nlink(fc->root->d_inode), 2u);
            }
            put_fs_context(fc);
        }
        // Every mount is a new instance.
        fs_test::mount_ref a = fs_test::mount(&ramfs_fs_type), b = fs_test::mount(&ramfs_fs_type);
        ASSERT_EQ(a.err, 0);
        ASSERT_EQ(b.err, 0);
        EXPECT_NE(a.sb, b.sb);
        kstatfs st = {};
        EXPECT_EQ(a.sb->s_op->statfs(a.sb->s_root, &st), 0);
        EXPECT_EQ(st.f_type, u32(RAMFS_MAGIC));
        fs_test::unmount(b);
        fs_test::unmount(a);
    });
}

// Directories count their links; link targets come back exactly; device nodes get their
// number and operations; an unnamed temporary file is linked in later.
TEST_F(ramfs, names_links_devices_and_temporary_files)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        unsigned root_links = inode_nlink(t.R->d_inode);
        ASSERT_EQ(sc(sys_mkdir, ua("d"), 0755), 0);
        inode *d = t.ino("d");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(inode_nlink(d), 2u);
        EXPECT_EQ(inode_nlink(t.R->d_inode), root_links + 1);
        EXPECT_EQ(d->i_fop, &simple_dir_operations);
        ASSERT_EQ(sc(sys_mkdir, ua("d/e"), 0700), 0);
        EXPECT_EQ(inode_nlink(d), 3u);
        ihold(d);
        EXPECT_EQ(sc(sys_rmdir, ua("d")), -ENOTEMPTY);
        EXPECT_EQ(sc(sys_rmdir, ua("d/e")), 0);
        EXPECT_EQ(inode_nlink(d), 2u);
        EXPECT_EQ(sc(sys_rmdir, ua("d")), 0);
        EXPECT_EQ(inode_nlink(d), 0u);
        EXPECT_EQ(inode_nlink(t.R->d_inode), root_links);
        iput(d);

        for (const char *target : {"x", "/a/b/c", "a target of exactly forty characters....."}) {
            ASSERT_EQ(sc(sys_symlink, ua(target), ua("l")), 0);
            void *buf = test_user::place(std::string(256, char(0)));
            long n = sc(sys_readlink, ua("l"), reinterpret_cast<unsigned long>(buf), 256);
            ASSERT_EQ(n, long(std::strlen(target)));
            EXPECT_EQ(test_user::read(buf, size_t(n)), target);
            EXPECT_EQ(t.ino("l")->i_mode, S_IFLNK | 0777);
            EXPECT_EQ(sc(sys_unlink, ua("l")), 0);
        }

        ASSERT_EQ(mknod_("c", S_IFCHR | 0600, 0x0103), 0);
        inode *c = t.ino("c");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->i_mode, S_IFCHR | 0600);
        EXPECT_EQ(c->i_rdev, MKDEV(1, 3));
        EXPECT_EQ(c->i_fop, &def_chr_fops);
        ASSERT_EQ(mknod_("p", S_IFIFO | 0600), 0);
        EXPECT_EQ(t.ino("p")->i_mode, S_IFIFO | 0600);

        long fd = open_(".", O_TEMP_FILE | O_DIRECTORY | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        stat_attrs st = {};
        ASSERT_EQ(vfs_fstat(int(fd), &st), 0);
        EXPECT_EQ(st.nlink, 0u);
        EXPECT_EQ(st.mode, S_IFREG | 0600);
        EXPECT_EQ(sc(sys_linkat, fdarg(int(fd)), ua(""), fdarg(AT_FDCWD), ua("named"), AT_EMPTY_PATH_OK), 0);
        inode *named = t.ino("named");
        ASSERT_NE(named, nullptr);
        EXPECT_EQ(named->i_ino, st.ino);
        EXPECT_EQ(inode_nlink(named), 1u);
        ksys_close(unsigned(fd));
    });
}

// File data lives in unevictable page-cache folios: written and read back, kept on the
// unevictable list where neither a cache drop nor reclaim takes them, and freed only when the file is deleted and
// closed.
TEST_F(ramfs, file_data_stays_in_unevictable_folios_until_deleted_and_closed)
{
    dirops_test::run([] {
        tree t(&ramfs_fs_type);
        pglist_data *node = NODE_DATA(0);
        lru_add_drain();
        long unevictable_before = long(node_page_state(node, NR_UNEVICTABLE));
        long file_before = long(node_page_state(node, NR_FILE_PAGES));
        path root = {t.mnt(), t.R};
        struct file *f = file_open_root(&root, "data", O_CREAT | O_RDWR, 0644);
        ASSERT_FALSE(IS_ERR(f));
        std::string data(3 * 4096 + 100, 'x');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = char('a' + i % 26);
        loff_t pos = 0;
        ASSERT_EQ(kernel_write(f, data.data(), data.size(), &pos), vorel::ssize_t(data.size()));
        EXPECT_EQ(i_size_read(f->f_inode), loff_t(data.size()));
        EXPECT_TRUE(mapping_unevictable(f->f_mapping));
        EXPECT_EQ(mapping_gfp_mask(f->f_mapping), GFP_HIGHUSER);
        lru_add_drain();
        for (pgoff_t i = 0; i < 4; i++) {
            folio *fo = filemap_get_folio(f->f_mapping, i);
            ASSERT_FALSE(IS_ERR(fo)) << i;
            EXPECT_FALSE(folio_evictable(fo)) << i;
            EXPECT_TRUE(folio_test_unevictable(fo)) << i;
            folio_put(fo);
        }
        EXPECT_EQ(long(node_page_state(node, NR_UNEVICTABLE)) - unevictable_before, 4);
        // A cache drop keeps them: they are dirty and only ever in memory.
        invalidate_mapping_pages(f->f_mapping, 0, ~pgoff_t(0));
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 4u);
        // So does a direct-reclaim pass, which scans the evictable lists only.
        try_to_free_pages(&node->node_zonelists[0], 0, GFP_KERNEL, nullptr);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 4u);
        EXPECT_EQ(long(node_page_state(node, NR_UNEVICTABLE)) - unevictable_before, 4);
        std::string back(data.size(), 0);
        pos = 0;
        ASSERT_EQ(kernel_read(f, back.data(), back.size(), &pos), vorel::ssize_t(back.size()));
        EXPECT_EQ(back, data);

        // Deleted but open: the data is still there; closed: the folios go.
        EXPECT_EQ(sc(sys_unlink, ua("data")), 0);
        pos = 0;
        ASSERT_EQ(kernel_read(f, back.data(), 4096, &pos), 4096);
        EXPECT_EQ(back.substr(0, 4096), data.substr(0, 4096));
        fput(f);
        task_work_run();
        flush_delayed_fput();
        lru_add_drain();
        EXPECT_EQ(long(node_page_state(node, NR_UNEVICTABLE)), unevictable_before);
        EXPECT_EQ(long(node_page_state(node, NR_FILE_PAGES)), file_before);
    });
}
