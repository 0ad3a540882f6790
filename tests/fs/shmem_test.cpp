// tmpfs on the booted kernel: mount options with their limits, messages, display and remount
// refusals; statfs and its id; inode space (also used up by attributes); file handles; the data
// path (preallocation, partial writes, hole punching, faults waiting for a punch, fallocate
// failures undone, seals, large files, kernel files); names, links, symlinks, whiteouts,
// attributes; and shared anonymous memory across fork.
#include "dirops_env.h"

#include <hosted/clock.h>
#include <tests/shared/user_memory.h>
#include <tests/shared/user_mm.h>
#include <uapi/vorel/xattr.h>
#include <vorel/clocksource.h>
#include <vorel/libfs_dir.h>
#include <vorel/mman.h>
#include <vorel/mmzone.h>
#include <vorel/mount.h>
#include <vorel/read_write.h>
#include <vorel/seq_file.h>
#include <vorel/shmem_fs.h>
#include <vorel/signal.h>
#include <vorel/stat.h>
#include <vorel/statfs.h>
#include <vorel/xattr.h>

using namespace vorel;
using namespace dirops_test;

namespace {

struct tmpfs : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr loff_t PG = 4096;

// The total RAM the option parser sees, for a block.
struct ram_pages {
    int saved;
    explicit ram_pages(unsigned n) : saved(atomic_read(&_totalram_pages)) { atomic_set(&_totalram_pages, int(n)); }
    ~ram_pages() { atomic_set(&_totalram_pages, saved); }
};

// A mount context of tmpfs with a message log.
fs_context *new_fc()
{
    fs_context *fc = fs_context_for_mount(&shmem_fs_type, 0);
    EXPECT_FALSE(IS_ERR(fc));
    EXPECT_EQ(fscontext_alloc_log(fc), 0);
    return fc;
}

// The newest message of the context's log, or "".
std::string last_message(fs_context *fc)
{
    fs_context_log *log = fc->log.log;
    if (!log || log->head == log->tail)
        return "";
    return log->buffer[(log->head - 1) & 7];
}

tmpfs_options *opts(fs_context *fc) { return static_cast<tmpfs_options *>(fc->fs_private); }

// A legacy option string parsed into a context (the text is copied: parsing writes into it).
int parse_legacy(fs_context *fc, const char *text)
{
    std::string copy(text);
    return parse_monolithic_mount_data(fc, copy.data());
}

// A mounted instance made from a legacy option string.
fs_test::mount_ref mount_with(const char *options)
{
    fs_test::mount_ref m;
    m.fc = new_fc();
    m.err = parse_legacy(m.fc, options);
    if (!m.err)
        m.err = vfs_get_tree(m.fc);
    if (m.err) {
        put_fs_context(m.fc);
        m.fc = nullptr;
        return m;
    }
    m.sb = m.fc->root->d_sb;
    up_write(&m.sb->s_umount);
    return m;
}

// A remount of the instance with the legacy option string: 0 or the error, and the message.
int remount(super_block *sb, const char *options, std::string *message = nullptr)
{
    fs_context *fc = fs_context_for_reconfigure(sb->s_root, 0, 0);
    EXPECT_FALSE(IS_ERR(fc));
    EXPECT_EQ(fscontext_alloc_log(fc), 0);
    int err = parse_legacy(fc, options);
    if (!err) {
        down_write(&sb->s_umount);
        err = reconfigure_super(fc);
        up_write(&sb->s_umount);
    }
    if (message)
        *message = last_message(fc);
    put_fs_context(fc);
    return err;
}

std::string shown_options(super_block *sb)
{
    char buf[256] = {};
    seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    EXPECT_EQ(sb->s_op->show_options(&m, sb->s_root), 0);
    return std::string(buf, m.count);
}

shmem_sb_info *sbi(super_block *sb) { return SHMEM_SB(sb); }

long mknod_(tree &, const char *name) { return sc(sys_mknod, ua(name), S_IFREG | 0644, 0); }

struct file *open_in(tree &t, const char *name, int flags = O_CREAT | O_RDWR, umode_t mode = 0644)
{
    path root = {t.mnt(), t.R};
    return file_open_root(&root, name, flags, mode);
}

void put_file(struct file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

vorel::ssize_t write_at(struct file *f, loff_t pos, const std::string &data)
{
    return kernel_write(f, data.data(), data.size(), &pos);
}

std::string read_at(struct file *f, loff_t pos, size_t n)
{
    std::string out(n, '?');
    vorel::ssize_t r = kernel_read(f, out.data(), n, &pos);
    out.resize(r < 0 ? 0 : size_t(r));
    return out;
}

folio *cached(struct file *f, pgoff_t index)
{
    void *e = filemap_get_entry(f->f_mapping, index);
    if (e)
        folio_put(static_cast<folio *>(e)); // the test only looks at its state
    return static_cast<folio *>(e);
}

long fallocate(struct file *f, int mode, loff_t off, loff_t len) { return f->f_op->fallocate(f, mode, off, len); }

} // namespace

// ---- Options -------------------------------------------------------------------------------

// Each option alone on a machine of 20,000 pages: accepted into the context, or refused with
// -EINVAL and its message.
TEST_F(tmpfs, each_option_is_parsed_or_refused_with_its_message)
{
    fs_test::run([] {
        ram_pages ram(20000);
        struct option_case {
            const char *key, *value;
            const char *message; // null: accepted
            u64 blocks, inodes;
            umode_t mode;
        };
        const char *bad_size = "e Bad value for 'size'\n";
        const option_case cases[] = {
            {"size", "50%", nullptr, 10000, 0, 01777},
            {"size", "200%", nullptr, 40000, 0, 01777},
            {"size", "1k", nullptr, 1, 0, 01777},
            {"size", "4096", nullptr, 1, 0, 01777},
            {"size", "4097", nullptr, 2, 0, 01777},
            {"size", "1m", nullptr, 256, 0, 01777},
            {"size", "0", nullptr, 0, 0, 01777},
            // 2^31 - 1 pages is the largest limit; 2^31 pages, 16 TiB and 2^44 + 4096 bytes are not.
            {"size", "8796093018112", nullptr, 2147483647, 0, 01777},
            {"size", "8796093022208", bad_size, 0, 0, 01777},
            {"size", "16t", bad_size, 0, 0, 01777},
            {"size", "17592186048512", bad_size, 0, 0, 01777},
            {"size", "99999999999999%", bad_size, 0, 0, 01777},
            {"size", "10x", bad_size, 0, 0, 01777},
            {"size", "10%x", bad_size, 0, 0, 01777},
            {"nr_blocks", "2147483647", nullptr, 2147483647, 0, 01777},
            {"nr_blocks", "2147483648", "e Bad value for 'nr_blocks'\n", 0, 0, 01777},
            {"nr_blocks", "10k", nullptr, 10240, 0, 01777},
            {"nr_blocks", "5q", "e Bad value for 'nr_blocks'\n", 0, 0, 01777},
            {"nr_inodes", "4194303", nullptr, 0, 4194303, 01777},
            {"nr_inodes", "4194304", "e Bad value for 'nr_inodes'\n", 0, 0, 01777},
            {"nr_inodes", "1x", "e Bad value for 'nr_inodes'\n", 0, 0, 01777},
            {"mode", "017777", nullptr, 0, 0, 07777},
            {"mode", "700", nullptr, 0, 0, 0700},
            {"huge", "always", "e Unsupported parameter 'huge'\n", 0, 0, 01777},
            {"huge", "within_size", "e Unsupported parameter 'huge'\n", 0, 0, 01777},
            {"huge", "never", nullptr, 0, 0, 01777},
            {"mpol", "bind:0", "e Unsupported parameter 'mpol'\n", 0, 0, 01777},
            {"inode64", nullptr, "e Cannot use inode64 with <64bit inums in kernel\n\n", 0, 0, 01777},
            {"inode32", nullptr, nullptr, 0, 0, 01777},
            {"casefold", nullptr, "e tmpfs: Kernel not built with CONFIG_UNICODE\n\n", 0, 0, 01777},
            {"casefold", "utf8-12.1.0", "e tmpfs: Kernel not built with CONFIG_UNICODE\n\n", 0, 0, 01777},
            {"strict_encoding", nullptr, "e tmpfs: Kernel not built with CONFIG_UNICODE\n\n", 0, 0, 01777},
            {"noswap", nullptr, nullptr, 0, 0, 01777},
        };
        for (const option_case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.key << "=" << (c.value ? c.value : "(flag)"));
            fs_context *fc = new_fc();
            int err = vfs_parse_fs_string(fc, c.key, c.value);
            if (c.message) {
                EXPECT_EQ(err, -EINVAL);
                EXPECT_EQ(last_message(fc), c.message);
            } else {
                EXPECT_EQ(err, 0) << last_message(fc);
                EXPECT_EQ(opts(fc)->blocks, c.blocks);
                EXPECT_EQ(opts(fc)->inodes, c.inodes);
                EXPECT_EQ(opts(fc)->mode, c.mode);
            }
            put_fs_context(fc);
        }
        // Refused by the generic parser: unknown keys, values of the wrong kind, bad ids.
        for (auto [key, value] : {std::pair{"bogus", "1"}, {"huge", "sometimes"}, {"mode", "9"}, {"uid", "x"},
                                  {"gid", "4294967295"}, {"size", nullptr}, {"noswap", "1"}}) {
            fs_context *fc = new_fc();
            EXPECT_EQ(vfs_parse_fs_string(fc, key, value), -EINVAL) << key;
            EXPECT_EQ(opts(fc)->seen, 0u) << key;
            put_fs_context(fc);
        }
        // "noswap" without the privilege.
        {
            mount_test::as_user user(1000, 1000);
            fs_context *fc = new_fc();
            EXPECT_EQ(vfs_parse_fs_string(fc, "noswap", nullptr), -EINVAL);
            EXPECT_EQ(last_message(fc), "e Turning off swap in unprivileged tmpfs mounts unsupported\n");
            EXPECT_FALSE(opts(fc)->no_swap);
            put_fs_context(fc);
        }
    });
}

// Legacy strings split at commas, except where a digit follows one (a node list stays whole).
TEST_F(tmpfs, legacy_strings_split_at_commas_not_followed_by_a_digit)
{
    fs_test::run([] {
        fs_context *fc = new_fc();
        EXPECT_EQ(parse_legacy(fc, "size=1m,nr_inodes=15,mode=700"), 0);
        EXPECT_EQ(opts(fc)->blocks, 256u);
        EXPECT_EQ(opts(fc)->inodes, 15u);
        EXPECT_EQ(opts(fc)->mode, 0700);
        put_fs_context(fc);

        fc = new_fc();
        EXPECT_EQ(parse_legacy(fc, "size=1m,mpol=bind:0,1"), -EINVAL);
        EXPECT_EQ(opts(fc)->blocks, 256u) << "the size before it was taken";
        EXPECT_EQ(last_message(fc), "e Unsupported parameter 'mpol'\n");
        put_fs_context(fc);

        fc = new_fc();
        EXPECT_EQ(parse_legacy(fc, "nr_inodes=1,5"), -EINVAL) << "\"1,5\" is one value";
        EXPECT_EQ(last_message(fc), "e Bad value for 'nr_inodes'\n");
        put_fs_context(fc);
    });
}

// Defaults (half the RAM in pages, and as many inodes up to 4194303) print nothing; every value
// that differs prints, the size in KiB from a 64-bit product; "noswap" always prints.
TEST_F(tmpfs, the_options_display_shows_what_differs_from_the_defaults)
{
    fs_test::run([] {
        fs_test::mount_ref d = mount_with("");
        ASSERT_EQ(d.err, 0);
        EXPECT_EQ(sbi(d.sb)->block_limit, totalram_pages() / 2);
        EXPECT_EQ(sbi(d.sb)->inode_limit, std::min<unsigned long>(totalram_pages() / 2, 4194303));
        EXPECT_EQ(sbi(d.sb)->inode_space_free, sbi(d.sb)->inode_limit * 1024 - 1024) << "the root's";
        EXPECT_EQ(shown_options(d.sb), "");
        EXPECT_EQ(d.sb->s_magic, 0x01021994u);
        EXPECT_EQ(d.sb->s_flags & (SBF_NOSEC | SBF_POSIXACL | SBF_I_VERSION), SBF_NOSEC | SBF_POSIXACL | SBF_I_VERSION);
        EXPECT_EQ(d.sb->s_root->d_inode->i_mode, S_IFDIR | 01777);
        EXPECT_EQ(d.sb->s_root->d_inode->i_size, 40);
        EXPECT_EQ(d.sb->s_root->d_inode->i_ino, 1u) << "numbers start at 1, 0 is skipped";
        fs_test::unmount(d);

        struct shown_case {
            const char *options, *shown;
        };
        const shown_case cases[] = {
            {"noswap", ",noswap"},
            {"size=1m,nr_inodes=10,mode=700,uid=5,gid=6", ",size=1024k,nr_inodes=10,mode=700,uid=5,gid=6"},
            {"nr_blocks=2147483647", ",size=8589934588k"},
            {"size=0,nr_inodes=0", ",size=0k,nr_inodes=0"},
            {"mode=01777,uid=0", ""},
        };
        for (const shown_case &c : cases) {
            fs_test::mount_ref m = mount_with(c.options);
            ASSERT_EQ(m.err, 0) << c.options;
            EXPECT_EQ(shown_options(m.sb), c.shown) << c.options;
            fs_test::unmount(m);
        }
        fs_test::mount_ref o = mount_with("uid=5,gid=6,mode=0750");
        ASSERT_EQ(o.err, 0);
        inode *root = o.sb->s_root->d_inode;
        EXPECT_EQ(root->i_uid, 5u);
        EXPECT_EQ(root->i_gid, 6u);
        EXPECT_EQ(root->i_mode, S_IFDIR | 0750);
        fs_test::unmount(o);
    });
}

// Each of the four refusals leaves the instance as it was; "noswap" once set stays set.
TEST_F(tmpfs, remount_refusals_change_nothing_and_noswap_stays_set)
{
    dirops_test::run([] {
        fs_test::mount_ref u = mount_with("size=0,nr_inodes=0");
        ASSERT_EQ(u.err, 0);
        std::string msg;
        EXPECT_EQ(remount(u.sb, "size=1m", &msg), -EINVAL);
        EXPECT_EQ(msg, "e Cannot retroactively limit size\n");
        EXPECT_EQ(remount(u.sb, "nr_inodes=5", &msg), -EINVAL);
        EXPECT_EQ(msg, "e Cannot retroactively limit inodes\n");
        EXPECT_EQ(sbi(u.sb)->block_limit, 0u);
        EXPECT_EQ(sbi(u.sb)->inode_limit, 0u);
        fs_test::unmount(u);

        tree t(&shmem_fs_type);
        ASSERT_EQ(remount(t.a.sb, "size=40k,nr_inodes=4"), 0);
        struct file *f = open_in(t, "f");
        ASSERT_FALSE(IS_ERR(f));
        ASSERT_EQ(write_at(f, 0, std::string(3 * PG, 'a')), 3 * PG);
        shmem_sb_info before = *sbi(t.a.sb);
        EXPECT_EQ(before.blocks_used, 3u);
        EXPECT_EQ(before.inode_space_free, 2048u);
        const std::pair<const char *, const char *> refusals[] = {
            {"size=8k", "e Too small a size for current use\n"},
            {"nr_inodes=1", "e Too few inodes for current use\n"},
            {"noswap", "e Cannot disable swap on remount\n"},
        };
        for (auto [options, message] : refusals) {
            EXPECT_EQ(remount(t.a.sb, options, &msg), -EINVAL) << options;
            EXPECT_EQ(msg, message);
            EXPECT_EQ(sbi(t.a.sb)->block_limit, before.block_limit);
            EXPECT_EQ(sbi(t.a.sb)->inode_limit, before.inode_limit);
            EXPECT_EQ(sbi(t.a.sb)->inode_space_free, before.inode_space_free);
            EXPECT_FALSE(sbi(t.a.sb)->no_swap);
        }
        // Within the use: applied, the free inode space following the used part.
        EXPECT_EQ(remount(t.a.sb, "size=12k,nr_inodes=2"), 0);
        EXPECT_EQ(sbi(t.a.sb)->block_limit, 3u);
        EXPECT_EQ(sbi(t.a.sb)->inode_space_free, 0u);
        EXPECT_EQ(remount(t.a.sb, "size=0"), 0);
        EXPECT_EQ(sbi(t.a.sb)->block_limit, 0u) << "unlimited";
        put_file(f);

        fs_test::mount_ref n = mount_with("noswap");
        ASSERT_EQ(n.err, 0);
        EXPECT_EQ(remount(n.sb, "size=2m"), 0);
        EXPECT_TRUE(sbi(n.sb)->no_swap);
        EXPECT_EQ(remount(n.sb, "noswap"), 0);
        EXPECT_TRUE(sbi(n.sb)->no_swap);
        fs_test::unmount(n);
    });
}

// ---- The instance's accounting, statfs and handles --------------------------------------------

// Totals and free counts follow the limits and the use; unlimited fields stay 0; the id folds
// the UUID's little-endian words.
TEST_F(tmpfs, statfs_reports_limits_use_and_the_id_of_the_uuid)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        ASSERT_EQ(remount(t.a.sb, "size=40k,nr_inodes=5"), 0);
        struct file *f = open_in(t, "f");
        ASSERT_FALSE(IS_ERR(f));
        ASSERT_EQ(write_at(f, 0, std::string(2 * PG + 1, 'a')), 2 * PG + 1);
        kstatfs st = {};
        ASSERT_EQ(t.a.sb->s_op->statfs(t.R, &st), 0);
        EXPECT_EQ(st.f_type, 0x01021994u);
        EXPECT_EQ(st.f_bsize, 4096);
        EXPECT_EQ(st.f_namelen, 255u);
        EXPECT_EQ(st.f_blocks, 10u);
        EXPECT_EQ(st.f_bfree, 7u);
        EXPECT_EQ(st.f_bavail, 7u);
        EXPECT_EQ(st.f_files, 5u);
        EXPECT_EQ(st.f_ffree, 3u) << "the root and f";
        const u8 *id = t.a.sb->s_uuid;
        auto word = [&](int i) { return u32(id[4 * i]) | u32(id[4 * i + 1]) << 8 | u32(id[4 * i + 2]) << 16 | u32(id[4 * i + 3]) << 24; };
        EXPECT_EQ(st.f_fsid.val[0], word(0) ^ word(2));
        EXPECT_EQ(st.f_fsid.val[1], word(1) ^ word(3));
        EXPECT_EQ(t.a.sb->s_uuid_len, 16);
        EXPECT_EQ(f->f_inode->i_blocks, 24u) << "three pages in 512-byte units";
        put_file(f);

        kstatfs k = {};
        ASSERT_FALSE(IS_ERR(shm_mnt));
        ASSERT_EQ(shm_mnt->mnt_sb->s_op->statfs(shm_mnt->mnt_root, &k), 0);
        EXPECT_EQ(k.f_blocks, 0u);
        EXPECT_EQ(k.f_files, 0u);
        EXPECT_TRUE(shm_mnt->mnt_sb->s_flags & SBF_NOUSER);
    });
}

// With nr_inodes=2 the root and one file fit and another create finds no space; an extended
// attribute may use that space up as well; the counts come back exactly.
TEST_F(tmpfs, inode_space_holds_the_root_and_one_file_and_attributes_use_it)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        ASSERT_EQ(remount(t.a.sb, "nr_inodes=2"), 0);
        shmem_sb_info *s = sbi(t.a.sb);
        ASSERT_EQ(mknod_(t, "a"), 0);
        EXPECT_EQ(s->inode_space_free, 0u);
        EXPECT_EQ(sc(sys_mknod, ua("b"), S_IFREG | 0644, 0), -ENOSPC);
        EXPECT_EQ(sc(sys_mkdir, ua("d"), 0755), -ENOSPC);
        EXPECT_EQ(t.at("b"), nullptr);

        ASSERT_EQ(remount(t.a.sb, "nr_inodes=3"), 0);
        EXPECT_EQ(s->inode_space_free, 1024u);
        std::string value(600, 'v');
        dentry *a = t.at("a");
        size_t space = simple_xattr_space("user.big", value.size());
        ASSERT_GT(space, 600u);
        ASSERT_LT(space, 1024u);
        ASSERT_EQ(vfs_setxattr(&nop_mnt_idmap, a, "user.big", value.data(), value.size(), 0), 0);
        EXPECT_EQ(s->inode_space_free, 1024u - space);
        EXPECT_EQ(sc(sys_mknod, ua("b"), S_IFREG | 0644, 0), -ENOSPC) << "the attribute took the space";
        std::string too_big(1000, 'w');
        EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, a, "user.more", too_big.data(), too_big.size(), 0), -ENOSPC);
        EXPECT_EQ(s->inode_space_free, 1024u - space) << "a refused attribute takes nothing";
        ASSERT_EQ(vfs_removexattr(&nop_mnt_idmap, a, "user.big"), 0);
        EXPECT_EQ(s->inode_space_free, 1024u);
        EXPECT_EQ(sc(sys_mknod, ua("b"), S_IFREG | 0644, 0), 0);
        EXPECT_EQ(s->inode_space_free, 0u);
        // Removing both gives their space back, and an attribute's with its inode.
        ASSERT_EQ(vfs_setxattr(&nop_mnt_idmap, t.at("b"), "user.x", "1", 1, 0), -ENOSPC);
        EXPECT_EQ(sc(sys_unlink, ua("b")), 0);
        ASSERT_EQ(vfs_setxattr(&nop_mnt_idmap, a, "user.x", "1", 1, 0), 0);
        EXPECT_EQ(sc(sys_unlink, ua("a")), 0);
        EXPECT_EQ(s->inode_space_free, 2048u);
    });
}

// Room for two words gives 255 and asks for three; a handle finds its inode again; a handle of
// another generation, or of an inode gone, finds nothing.
TEST_F(tmpfs, file_handles_find_their_inode_and_stale_ones_find_nothing)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        ASSERT_EQ(mknod_(t, "f"), 0);
        inode *ino = t.ino("f");
        const export_ops *ops = t.a.sb->s_export_op;
        ASSERT_NE(ops, nullptr);
        u32 fh[4] = {};
        int len = 2;
        EXPECT_EQ(ops->encode_fh(ino, fh, &len, nullptr), 255);
        EXPECT_EQ(len, 3);
        len = 4;
        EXPECT_EQ(ops->encode_fh(ino, fh, &len, nullptr), 1);
        EXPECT_EQ(len, 3);
        EXPECT_EQ(fh[0], ino->i_generation);
        EXPECT_EQ(fh[1], u32(ino->i_ino));
        EXPECT_EQ(fh[2], 0u);
        dentry *d = ops->fh_to_dentry(t.a.sb, reinterpret_cast<fid *>(fh), 3, 1);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->d_inode, ino);
        dput(d);
        EXPECT_EQ(ops->fh_to_dentry(t.a.sb, reinterpret_cast<fid *>(fh), 2, 1), nullptr) << "too short";
        u32 other[3] = {fh[0] ^ 1, fh[1], fh[2]};
        EXPECT_EQ(ops->fh_to_dentry(t.a.sb, reinterpret_cast<fid *>(other), 3, 1), nullptr);
        EXPECT_EQ(ops->get_parent(t.at("f")), ERR_PTR<dentry>(-ESTALE));
        EXPECT_EQ(sc(sys_unlink, ua("f")), 0);
        drain();
        EXPECT_EQ(ops->fh_to_dentry(t.a.sb, reinterpret_cast<fid *>(fh), 3, 1), nullptr);
    });
}

// ---- The data path ------------------------------------------------------------------------------

// Preallocated pages read as zeros and stay not up to date (SEEK_DATA skips them); a partial
// write into one leaves the rest zero; keep-size keeps the size, without it the size grows.
TEST_F(tmpfs, preallocated_pages_are_holes_until_written)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        struct file *f = open_in(t, "f");
        ASSERT_FALSE(IS_ERR(f));
        ASSERT_EQ(fallocate(f, 0, 0, 3 * PG), 0);
        EXPECT_EQ(i_size_read(f->f_inode), 3 * PG);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 3u);
        EXPECT_EQ(f->f_inode->i_blocks, 24u);
        EXPECT_EQ(read_at(f, 0, 3 * PG), std::string(3 * PG, '\0'));
        for (pgoff_t i = 0; i < 3; i++) {
            ASSERT_NE(cached(f, i), nullptr);
            EXPECT_FALSE(folio_test_uptodate(cached(f, i))) << i;
        }
        EXPECT_EQ(vfs_llseek(f, 0, SEEK_DATA), -ENXIO);
        EXPECT_EQ(vfs_llseek(f, 0, SEEK_HOLE), 0);
        EXPECT_EQ(vfs_llseek(f, -1, SEEK_DATA), -ENXIO);

        ASSERT_EQ(write_at(f, PG + 100, "hello"), 5);
        EXPECT_TRUE(folio_test_uptodate(cached(f, 1)));
        std::string page1 = read_at(f, PG, PG);
        EXPECT_EQ(page1, std::string(100, '\0') + "hello" + std::string(PG - 105, '\0'));
        EXPECT_EQ(vfs_llseek(f, 0, SEEK_DATA), PG);
        EXPECT_EQ(vfs_llseek(f, PG, SEEK_HOLE), 2 * PG);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 3u) << "the write used the preallocated page";

        ASSERT_EQ(fallocate(f, FALLOC_FL_KEEP_SIZE, 3 * PG, 2 * PG), 0);
        EXPECT_EQ(i_size_read(f->f_inode), 3 * PG);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 5u);
        ASSERT_EQ(fallocate(f, 0, 5 * PG, 100), 0);
        EXPECT_EQ(i_size_read(f->f_inode), 5 * PG + 100);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 6u);
        EXPECT_EQ(sbi(t.a.sb)->blocks_used, 6u);
        // Bad modes and ranges.
        EXPECT_EQ(fallocate(f, 0x8, 0, PG), -EOPNOTSUPP);
        EXPECT_EQ(fallocate(f, 0, -1, PG), -EINVAL);
        EXPECT_EQ(fallocate(f, 0, 0, 0), -EINVAL);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 6u);
        put_file(f);
        EXPECT_EQ(sc(sys_unlink, ua("f")), 0);
        drain();
        EXPECT_EQ(sbi(t.a.sb)->blocks_used, 0u) << "eviction uncharges every page";
    });
}

// A punch over part of a page zeroes that part and frees nothing; whole pages go.
TEST_F(tmpfs, a_punch_zeroes_partial_pages_and_frees_whole_ones)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        struct file *f = open_in(t, "f");
        ASSERT_FALSE(IS_ERR(f));
        ASSERT_EQ(write_at(f, 0, std::string(4 * PG, 'x')), 4 * PG);
        const int punch = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
        ASSERT_EQ(fallocate(f, punch, 100, 200), 0);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 4u);
        EXPECT_EQ(read_at(f, 0, 400), std::string(100, 'x') + std::string(200, '\0') + std::string(100, 'x'));
        ASSERT_EQ(fallocate(f, punch, PG - 10, 2 * PG + 20), 0);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 2u) << "pages 1 and 2 went";
        EXPECT_EQ(cached(f, 1), nullptr);
        EXPECT_EQ(cached(f, 2), nullptr);
        EXPECT_EQ(f->f_inode->i_blocks, 16u);
        EXPECT_EQ(sbi(t.a.sb)->blocks_used, 2u);
        EXPECT_EQ(read_at(f, PG - 20, 20), std::string(10, 'x') + std::string(10, '\0'));
        EXPECT_EQ(read_at(f, 3 * PG, 20), std::string(10, '\0') + std::string(10, 'x'));
        EXPECT_EQ(i_size_read(f->f_inode), 4 * PG);
        SHMEM_I(f->f_inode)->seals |= F_SEAL_WRITE;
        EXPECT_EQ(fallocate(f, punch, 0, PG), -EPERM);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 2u);
        put_file(f);
    });
}

// A fault in a range being punched (a second task) waits until the punch ends and maps
// nothing; one outside the range proceeds.
TEST_F(tmpfs, a_fault_in_a_range_being_punched_waits_and_maps_nothing)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        struct file *f = open_in(t, "f");
        ASSERT_FALSE(IS_ERR(f));
        ASSERT_EQ(write_at(f, 0, std::string(6 * PG, 'x')), 6 * PG);
        // A page the punch must wait for keeps it inside its range.
        folio *held = filemap_lock_folio(f->f_mapping, 2);
        ASSERT_FALSE(IS_ERR(held));
        vm_area_struct vma = {};
        vma.file = f;
        vm_fault in = {}, out = {};
        in.vma = out.vma = &vma;
        in.pgoff = 1;
        out.pgoff = 5;
        vm_fault_t in_ret = 0, out_ret = 0;
        fs_test::workers w;
        auto &puncher = w.spawn(), &faulter = w.spawn(), &other = w.spawn();
        fs_test::workers::start(puncher, [&] { puncher.ret = int(fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4 * PG)); });
        fs_test::settle();
        ASSERT_TRUE(puncher.busy) << "the punch waits for page 2";
        ASSERT_NE(f->f_inode->i_private, nullptr);
        fs_test::workers::start(faulter, [&] { in_ret = shmem_fault(&in); });
        fs_test::settle();
        EXPECT_TRUE(faulter.busy) << "the fault in the hole waits";
        fs_test::workers::start(other, [&] { out_ret = shmem_fault(&out); });
        fs_test::settle();
        EXPECT_FALSE(other.busy) << "a fault beyond the hole does not wait";
        EXPECT_EQ(out_ret, VM_FAULT_PAGE_LOCKED);
        ASSERT_NE(out.page, nullptr);
        folio_unlock(page_folio(out.page));
        folio_put(page_folio(out.page));

        folio_unlock(held);
        folio_put(held);
        fs_test::settle();
        EXPECT_FALSE(puncher.busy);
        EXPECT_EQ(puncher.ret, 0);
        EXPECT_FALSE(faulter.busy) << "woken by the punch's end";
        EXPECT_EQ(in_ret, VM_FAULT_NO_PAGE);
        EXPECT_EQ(in.page, nullptr);
        EXPECT_EQ(cached(f, 1), nullptr) << "the fault made no page in the hole";
        EXPECT_EQ(f->f_inode->i_private, nullptr);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 2u);
        put_file(f);
    });
}

// A fatal signal stops a fallocate with -EINTR and the pages it added go again; so do those of
// a fallocate that runs out of blocks; a range longer than the limit fails before it starts.
TEST_F(tmpfs, failed_fallocates_remove_the_pages_they_added)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        ASSERT_EQ(remount(t.a.sb, "size=40k"), 0);
        struct file *f = open_in(t, "f");
        ASSERT_FALSE(IS_ERR(f));
        // Page 5 holds data; the fallocate waits for its lock while it is held.
        ASSERT_EQ(write_at(f, 5 * PG, "data"), 4);
        folio *held = filemap_lock_folio(f->f_mapping, 5);
        ASSERT_FALSE(IS_ERR(held));
        fs_test::workers w;
        auto &a = w.spawn();
        fs_test::workers::start(a, [&] { a.ret = int(fallocate(f, 0, 0, 8 * PG)); });
        fs_test::settle();
        ASSERT_TRUE(a.busy);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 6u) << "pages 0-4 added, page 5 waited for";
        sigaddset(&a.task->pending.signal, SIGKILL);
        set_tsk_thread_flag(a.task, tif_sigpending);
        folio_unlock(held);
        folio_put(held);
        fs_test::settle();
        ASSERT_FALSE(a.busy);
        EXPECT_EQ(a.ret, -EINTR);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 1u) << "only the written page stays";
        EXPECT_NE(cached(f, 5), nullptr);
        EXPECT_EQ(i_size_read(f->f_inode), 5 * PG + 4);
        EXPECT_EQ(sbi(t.a.sb)->blocks_used, 1u);
        EXPECT_EQ(read_at(f, 5 * PG, 4), "data");

        // Out of blocks half way: 9 more pages than the 10 allowed cannot all come.
        struct file *g = open_in(t, "g");
        ASSERT_FALSE(IS_ERR(g));
        EXPECT_EQ(fallocate(g, 0, 0, 11 * PG), -ENOSPC) << "longer than the limit";
        EXPECT_EQ(g->f_mapping->nr_cached_pages, 0u);
        EXPECT_EQ(fallocate(g, 0, 0, 10 * PG), -ENOSPC);
        EXPECT_EQ(g->f_mapping->nr_cached_pages, 0u);
        EXPECT_EQ(i_size_read(g->f_inode), 0);
        EXPECT_EQ(sbi(t.a.sb)->blocks_used, 1u);
        EXPECT_EQ(g->f_inode->i_blocks, 0u);
        EXPECT_EQ(fallocate(g, 0, 0, 9 * PG), 0);
        EXPECT_EQ(sbi(t.a.sb)->blocks_used, 10u);
        EXPECT_EQ(write_at(f, 0, "x"), -ENOSPC) << "the instance is full";
        put_file(g);
        put_file(f);
    });
}

// The write seal refuses every write; the grow seal only writes and sizes past the end; the
// shrink seal shrinking; the exec seal changes of an execute bit.
TEST_F(tmpfs, seals_refuse_writes_growth_shrinking_and_exec_changes)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        struct file *f = open_in(t, "f");
        ASSERT_FALSE(IS_ERR(f));
        ASSERT_EQ(write_at(f, 0, std::string(100, 'a')), 100);
        shmem_inode_info *info = SHMEM_I(f->f_inode);
        EXPECT_EQ(info->seals, F_SEAL_SEAL) << "new files start with sealing disallowed";
        dentry *d = f->f_path.dentry;
        info->seals = F_SEAL_WRITE;
        EXPECT_EQ(write_at(f, 0, "b"), -EPERM);
        info->seals = F_SEAL_FUTURE_WRITE;
        EXPECT_EQ(write_at(f, 10, "b"), -EPERM);
        info->seals = F_SEAL_GROW;
        EXPECT_EQ(write_at(f, 99, "b"), 1);
        EXPECT_EQ(write_at(f, 99, "bc"), -EPERM);
        EXPECT_EQ(do_truncate(&nop_mnt_idmap, d, 200, 0, nullptr), -EPERM);
        EXPECT_EQ(fallocate(f, 0, 0, 200), -EPERM);
        EXPECT_EQ(do_truncate(&nop_mnt_idmap, d, 50, 0, nullptr), 0);
        info->seals = F_SEAL_SHRINK;
        EXPECT_EQ(do_truncate(&nop_mnt_idmap, d, 10, 0, nullptr), -EPERM);
        EXPECT_EQ(i_size_read(f->f_inode), 50);
        EXPECT_EQ(do_truncate(&nop_mnt_idmap, d, 60, 0, nullptr), 0);
        info->seals = F_SEAL_EXEC;
        EXPECT_EQ(set_mode(d, 0755), -EPERM);
        EXPECT_EQ(set_mode(d, 0600), 0) << "no execute bit changes";
        EXPECT_EQ(f->f_inode->i_mode, S_IFREG | 0600);
        info->seals = 0;
        EXPECT_EQ(set_mode(d, 0755), 0);
        put_file(f);
    });
}

// A file beyond 2 GiB opens only with the large-file flag; kernel files above the largest size
// are refused before anything is charged.
TEST_F(tmpfs, large_files_and_the_size_limit_of_kernel_files)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        struct file *f = open_in(t, "big");
        ASSERT_FALSE(IS_ERR(f));
        ASSERT_EQ(do_truncate(&nop_mnt_idmap, f->f_path.dentry, 3ll << 30, 0, nullptr), 0);
        put_file(f);
        EXPECT_EQ(PTR_ERR(open_in(t, "big", O_RDONLY)), -EOVERFLOW);
        struct file *g = open_in(t, "big", O_RDONLY | O_LARGE_FILE);
        ASSERT_FALSE(IS_ERR(g));
        EXPECT_TRUE(g->f_mode & FMODE_CAN_ODIRECT);
        EXPECT_EQ(read_at(g, (3ll << 30) - 5, 10), std::string(5, '\0'));
        put_file(g);

        s64 committed = vm_memory_committed();
        EXPECT_EQ(PTR_ERR(shmem_file_setup("x", (s64(1) << 44) - 4095, 0)), -EINVAL);
        EXPECT_EQ(vm_memory_committed(), committed) << "nothing charged";
        struct file *k = shmem_file_setup("x", 3 * PG + 1, 0);
        ASSERT_FALSE(IS_ERR(k));
        EXPECT_EQ(vm_memory_committed(), committed + 4);
        EXPECT_EQ(inode_nlink(k->f_inode), 0u);
        EXPECT_EQ(i_size_read(k->f_inode), 3 * PG + 1);
        EXPECT_EQ(k->f_inode->i_sb, shm_mnt->mnt_sb);
        ASSERT_EQ(write_at(k, 3 * PG, "z"), 1);
        EXPECT_EQ(read_at(k, 3 * PG, 5), "z");
        folio *fo = shmem_read_folio_gfp(k->f_mapping, 0, GFP_KERNEL);
        ASSERT_FALSE(IS_ERR(fo));
        EXPECT_TRUE(folio_test_uptodate(fo));
        folio_put(fo);
        EXPECT_TRUE(IS_ERR(shmem_read_folio_gfp(k->f_mapping, 4, GFP_KERNEL))) << "beyond the end";
        put_file(k);
        EXPECT_EQ(vm_memory_committed(), committed);
        struct file *nr = shmem_kernel_file_setup("y", PG, VM_NORESERVE);
        ASSERT_FALSE(IS_ERR(nr));
        EXPECT_EQ(vm_memory_committed(), committed) << "a no-reserve file commits page by page";
        EXPECT_TRUE(nr->f_inode->i_flags & INF_PRIVATE);
        put_file(nr);
    });
}

// ---- Names and attributes ------------------------------------------------------------------------

// Directory sizes count 20 per entry from 40; symlink targets of up to 127 characters are kept
// in the inode, longer ones up to 4095 in a page, longer still are refused; a non-empty
// directory stays.
TEST_F(tmpfs, directory_sizes_symlink_storage_and_removal)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        ASSERT_EQ(sc(sys_mkdir, ua("d"), 0755), 0);
        EXPECT_EQ(t.ino("d")->i_size, 40);
        ASSERT_EQ(sc(sys_mknod, ua("d/a"), S_IFREG | 0644, 0), 0);
        ASSERT_EQ(sc(sys_mknod, ua("d/b"), S_IFREG | 0644, 0), 0);
        EXPECT_EQ(t.ino("d")->i_size, 80);
        EXPECT_EQ(sc(sys_rmdir, ua("d")), -ENOTEMPTY);
        EXPECT_EQ(sc(sys_unlink, ua("d/a")), 0);
        EXPECT_EQ(t.ino("d")->i_size, 60);
        EXPECT_EQ(inode_nlink(t.ino("d")), 2u);

        struct link_case {
            size_t length;
            long err;
            bool short_link;
        };
        for (const link_case c : {link_case{127, 0, true}, {128, 0, false}, {4095, 0, false}, {4096, -ENAMETOOLONG, false}}) {
            std::string target(c.length, 't');
            target[0] = '/';
            EXPECT_EQ(sc(sys_symlink, ua(target), ua("l")), c.err) << c.length;
            if (c.err) {
                EXPECT_EQ(t.at("l"), nullptr);
                continue;
            }
            inode *l = t.ino("l");
            EXPECT_EQ(l->i_size, loff_t(c.length));
            EXPECT_EQ(l->i_op, c.short_link ? &shmem_short_symlink_operations : &shmem_symlink_inode_operations);
            EXPECT_EQ(l->i_mapping->nr_cached_pages, c.short_link ? 0u : 1u);
            void *buf = test_user::place(std::string(4096, char(0)));
            long n = sc(sys_readlink, ua("l"), reinterpret_cast<unsigned long>(buf), 4096);
            ASSERT_EQ(n, long(c.length));
            EXPECT_EQ(test_user::read(buf, size_t(n)), target);
            EXPECT_EQ(sc(sys_unlink, ua("l")), 0);
        }
        EXPECT_EQ(sc(sys_unlink, ua("d/b")), 0);
        EXPECT_EQ(sc(sys_rmdir, ua("d")), 0);
        EXPECT_EQ(t.R->d_inode->i_size, 40);
    });
}

// Linking an unnamed temporary file costs no inode space, a second link does and its removal
// gives it back; a rename with whiteout leaves a character device 0:0 in the old place.
TEST_F(tmpfs, links_of_unnamed_files_and_whiteout_renames)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        shmem_sb_info *s = sbi(t.a.sb);
        u32 free0 = s->inode_space_free;
        long fd = ksys_open(u("."), O_TEMP_FILE | O_DIRECTORY | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(s->inode_space_free, free0 - 1024);
        EXPECT_EQ(sc(sys_linkat, fdarg(int(fd)), ua(""), fdarg(AT_FDCWD), ua("named"), AT_EMPTY_PATH_OK), 0);
        EXPECT_EQ(s->inode_space_free, free0 - 1024) << "the first link is free";
        EXPECT_EQ(t.R->d_inode->i_size, 60);
        EXPECT_EQ(sc(sys_link, ua("named"), ua("second")), 0);
        EXPECT_EQ(s->inode_space_free, free0 - 2048);
        EXPECT_EQ(inode_nlink(t.ino("named")), 2u);
        EXPECT_EQ(sc(sys_unlink, ua("second")), 0);
        EXPECT_EQ(s->inode_space_free, free0 - 1024);
        ksys_close(unsigned(fd));

        inode *moved = t.ino("named");
        ASSERT_EQ(sc(sys_renameat2, fdarg(AT_FDCWD), ua("named"), fdarg(AT_FDCWD), ua("w2"), RNF_WHITEOUT), 0);
        EXPECT_EQ(t.ino("w2"), moved);
        inode *w = t.ino("named");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->i_mode, S_IFCHR);
        EXPECT_EQ(w->i_rdev, 0u);
        EXPECT_EQ(t.R->d_inode->i_size, 80);
        EXPECT_EQ(s->inode_space_free, free0 - 2048) << "the whiteout is an inode";
        EXPECT_EQ(sc(sys_renameat2, fdarg(AT_FDCWD), ua("w2"), fdarg(AT_FDCWD), ua("x"), 0x8), -EINVAL);

        // Directories moved between directories carry their links.
        ASSERT_EQ(sc(sys_mkdir, ua("p"), 0755), 0);
        ASSERT_EQ(sc(sys_mkdir, ua("q"), 0755), 0);
        ASSERT_EQ(sc(sys_mkdir, ua("p/c"), 0755), 0);
        EXPECT_EQ(inode_nlink(t.ino("p")), 3u);
        ASSERT_EQ(sc(sys_renameat2, fdarg(AT_FDCWD), ua("p/c"), fdarg(AT_FDCWD), ua("q/c"), 0), 0);
        EXPECT_EQ(inode_nlink(t.ino("p")), 2u);
        EXPECT_EQ(inode_nlink(t.ino("q")), 3u);
        EXPECT_EQ(t.ino("p")->i_size, 40);
        EXPECT_EQ(t.ino("q")->i_size, 60);
        ASSERT_EQ(sc(sys_mknod, ua("q/c/f"), S_IFREG | 0644, 0), 0);
        EXPECT_EQ(sc(sys_renameat2, fdarg(AT_FDCWD), ua("p"), fdarg(AT_FDCWD), ua("q/c"), 0), -ENOTEMPTY);
    });
}

// Trusted attributes are not listed for an ordinary user; getattr reports the attribute mask
// 0x70 and the birth time; truncating a pageless file to its size changes no time stamp, while
// a file with pages gets new ones from the truncation of its tail.
TEST_F(tmpfs, attributes_listing_getattr_and_truncation_times)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        struct file *f = open_in(t, "f", O_CREAT | O_RDWR, 0666);
        ASSERT_FALSE(IS_ERR(f));
        dentry *d = f->f_path.dentry;
        ASSERT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "trusted.t", "1", 1, 0), 0);
        ASSERT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.u", "22", 2, 0), 0);
        ASSERT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "security.s", "3", 1, 0), 0);
        char v[8] = {};
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "user.u", v, sizeof(v)), 2);
        EXPECT_EQ(std::string(v, 2), "22");
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "user.u", v, 1), -ERANGE);
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "user.none", v, sizeof(v)), -ENODATA);
        auto names = [&] {
            char buf[128] = {};
            vorel::ssize_t n = vfs_listxattr(d, buf, sizeof(buf));
            EXPECT_GT(n, 0);
            std::vector<std::string> out;
            for (vorel::ssize_t i = 0; i < n; i += vorel::ssize_t(std::strlen(buf + i)) + 1)
                out.emplace_back(buf + i);
            std::sort(out.begin(), out.end());
            return out;
        };
        EXPECT_EQ(names(), (std::vector<std::string>{"security.s", "trusted.t", "user.u"}));
        {
            mount_test::as_user user(1000, 1000);
            EXPECT_EQ(names(), (std::vector<std::string>{"security.s", "user.u"}));
        }
        char small[4];
        EXPECT_EQ(vfs_listxattr(d, small, sizeof(small)), -ERANGE);

        stat_attrs st = {};
        ASSERT_EQ(vfs_getattr(&f->f_path, &st, 0x7ff | SX_BTIME, 0), 0);
        EXPECT_EQ(st.attributes_mask & 0x70, 0x70u);
        EXPECT_EQ(st.attributes & 0x70, 0u);
        EXPECT_TRUE(st.result_mask & SX_BTIME);
        EXPECT_EQ(st.btime.tv_sec, SHMEM_I(f->f_inode)->creation_time.tv_sec);
        EXPECT_EQ(st.btime.tv_nsec, SHMEM_I(f->f_inode)->creation_time.tv_nsec);
        SHMEM_I(f->f_inode)->attr_flags = FS_APPEND_FL | FS_NODUMP_FL;
        ASSERT_EQ(vfs_getattr(&f->f_path, &st, 0x7ff, 0), 0);
        EXPECT_EQ(st.attributes & 0x70, 0x60u);
        SHMEM_I(f->f_inode)->attr_flags = 0;

        inode *ino = f->f_inode;
        auto old_times = [&] {
            inode_set_mtime_to_ts(ino, {1000, 0});
            inode_set_ctime_to_ts(ino, {1000, 0});
        };
        old_times();
        ASSERT_EQ(do_truncate(&nop_mnt_idmap, d, 0, 0, nullptr), 0);
        EXPECT_EQ(inode_get_mtime(ino).tv_sec, 1000) << "a pageless file truncated to its size";
        EXPECT_EQ(inode_get_ctime(ino).tv_sec, 1000);
        ASSERT_EQ(write_at(f, 0, std::string(PG + 10, 'p')), PG + 10);
        old_times();
        ASSERT_EQ(do_truncate(&nop_mnt_idmap, d, PG + 10, 0, nullptr), 0);
        EXPECT_NE(inode_get_mtime(ino).tv_sec, 1000) << "the tail's truncation";
        EXPECT_NE(inode_get_ctime(ino).tv_sec, 1000);
        ASSERT_EQ(do_truncate(&nop_mnt_idmap, d, 10, 0, nullptr), 0);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 1u);
        EXPECT_EQ(read_at(f, 0, 20), std::string(10, 'p'));
        ASSERT_EQ(do_truncate(&nop_mnt_idmap, d, PG, 0, nullptr), 0);
        EXPECT_EQ(read_at(f, 0, 20), std::string(10, 'p') + std::string(10, '\0')) << "the cut tail reads as zeros";
        put_file(f);
    });
}

// Bad names, attribute requests and seeks get their errors and leave the instance's page and
// inode counts exactly as they were.
TEST_F(tmpfs, bad_names_attributes_and_seeks_change_no_count)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        struct file *f = open_in(t, "f");
        ASSERT_FALSE(IS_ERR(f));
        ASSERT_EQ(write_at(f, 0, std::string(PG + 1, 'd')), PG + 1);
        dentry *d = f->f_path.dentry;
        ASSERT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.a", "1", 1, 0), 0);
        shmem_sb_info *s = sbi(t.a.sb);
        const u32 ispace = s->inode_space_free;
        const u64 blocks = s->blocks_used;
        const loff_t root_size = t.R->d_inode->i_size;

        for (size_t len : {256, 300}) {
            std::string name(len, 'n');
            EXPECT_EQ(sc(sys_mknod, ua(name), S_IFREG | 0644, 0), -ENAMETOOLONG) << len;
            EXPECT_EQ(sc(sys_mkdir, ua(name), 0755), -ENAMETOOLONG) << len;
            EXPECT_EQ(sc(sys_symlink, ua("x"), ua(name)), -ENAMETOOLONG) << len;
        }
        EXPECT_EQ(sc(sys_mknod, ua(std::string(255, 'n')), S_IFREG | 0644, 0), 0) << "255 bytes fit";
        EXPECT_EQ(sc(sys_unlink, ua(std::string(255, 'n'))), 0);

        EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.a", "2", 1, XATTR_CREATE_ONLY), -EEXIST);
        EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.b", "2", 1, XATTR_REPLACE_ONLY), -ENODATA);
        EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "other.b", "2", 1, 0), -EOPNOTSUPP);
        EXPECT_EQ(vfs_removexattr(&nop_mnt_idmap, d, "user.none"), -ENODATA);
        char v[4];
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "user.a", nullptr, 0), 1) << "no buffer asks for the length";
        EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "user.a", v, 0), -ERANGE);

        EXPECT_EQ(vfs_llseek(f, 2 * PG, SEEK_DATA), -ENXIO) << "beyond the end";
        EXPECT_EQ(vfs_llseek(f, -5, SEEK_HOLE), -ENXIO);
        EXPECT_EQ(vfs_llseek(f, -5, SEEK_SET), -EINVAL);
        EXPECT_EQ(vfs_llseek(f, (s64(1) << 44), SEEK_SET), -EINVAL) << "beyond the largest size";
        EXPECT_EQ(vfs_llseek(f, 10, SEEK_HOLE), PG + 1) << "the end is a hole";
        EXPECT_EQ(fallocate(f, 0, (s64(1) << 44) - 4096, PG), -EFBIG);
        EXPECT_EQ(fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE | 0x10, 0, PG), -EOPNOTSUPP);
        EXPECT_EQ(do_truncate(&nop_mnt_idmap, d, -1, 0, nullptr), -EINVAL);
        EXPECT_EQ(do_truncate(&nop_mnt_idmap, d, s64(1) << 44, 0, nullptr), -EFBIG);

        EXPECT_EQ(s->inode_space_free, ispace);
        EXPECT_EQ(s->blocks_used, blocks);
        EXPECT_EQ(t.R->d_inode->i_size, root_size);
        EXPECT_EQ(i_size_read(f->f_inode), PG + 1);
        EXPECT_EQ(f->f_mapping->nr_cached_pages, 2u);
        put_file(f);
    });
}

// ---- Shared anonymous memory ---------------------------------------------------------------------

namespace {

vm_fault_t fault_in(mm_struct *mm, unsigned long addr, unsigned flags)
{
    mmap_read_lock(mm);
    vm_area_struct *vma = vma_lookup(mm, addr);
    EXPECT_NE(vma, nullptr);
    vm_fault_t r = vma ? handle_mm_fault(vma, addr, flags, nullptr) : 0;
    if (!(r & (VM_FAULT_RETRY_LATER | VM_FAULT_FINISHED)))
        mmap_read_unlock(mm);
    return r;
}

u32 *word_at(mm_struct *mm, unsigned long addr)
{
    u32 pmd = mm->pgd[addr >> PGDIR_SHIFT];
    u32 e = pmd ? *pte_offset_kernel(&pmd, addr) : 0;
    return pte_present(e) ? static_cast<u32 *>(__va(e & PTE_RPN_MASK)) + (addr & (PAGE_SIZE - 1)) / 4 : nullptr;
}

} // namespace

// After fork, parent and child see each other's stores in a shared anonymous map, whose file is
// an unlinked file of the internal instance named "dev/zero".
TEST_F(tmpfs, shared_anonymous_memory_is_shared_across_fork)
{
    dirops_test::run([] {
        user_mm u;
        u.use();
        unsigned long addr = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, 0);
        ASSERT_FALSE(IS_ERR_VALUE(addr)) << long(addr);
        mmap_read_lock(&u.mm);
        vm_area_struct *vma = vma_lookup(&u.mm, addr);
        ASSERT_NE(vma, nullptr);
        ASSERT_NE(vma->file, nullptr);
        EXPECT_TRUE(vma_is_anon_shmem(vma));
        EXPECT_TRUE(vma_is_shmem(vma));
        EXPECT_EQ(dcache_test::name_of(vma->file->f_path.dentry), "dev/zero");
        EXPECT_EQ(vma->file->f_inode->i_sb, shm_mnt->mnt_sb);
        EXPECT_EQ(i_size_read(vma->file->f_inode), loff_t(2 * PAGE_SIZE));
        EXPECT_TRUE(shmem_mapping(vma->file->f_mapping));
        mmap_read_unlock(&u.mm);

        ASSERT_EQ(fault_in(&u.mm, addr, FAULT_REQ_WRITE) & VM_FAULT_ERROR_MASK, 0u);
        *word_at(&u.mm, addr) = 0x11223344;
        mm_struct *child = mm_alloc();
        ASSERT_NE(child, nullptr);
        ASSERT_EQ(dup_mmap(child, &u.mm), 0);
        ASSERT_EQ(fault_in(child, addr, 0) & VM_FAULT_ERROR_MASK, 0u);
        ASSERT_NE(word_at(child, addr), nullptr);
        EXPECT_EQ(*word_at(child, addr), 0x11223344u) << "the child sees the parent's store";
        ASSERT_EQ(fault_in(child, addr + PAGE_SIZE, FAULT_REQ_WRITE) & VM_FAULT_ERROR_MASK, 0u);
        *word_at(child, addr + PAGE_SIZE + 8) = 0x55667788;
        *word_at(child, addr) = 0x99aabbcc;
        EXPECT_EQ(*word_at(&u.mm, addr), 0x99aabbccu) << "the parent sees the child's store";
        ASSERT_EQ(fault_in(&u.mm, addr + PAGE_SIZE, 0) & VM_FAULT_ERROR_MASK, 0u);
        EXPECT_EQ(*word_at(&u.mm, addr + PAGE_SIZE + 8), 0x55667788u);
        mmput(child);
        EXPECT_EQ(*word_at(&u.mm, addr), 0x99aabbccu) << "the child's exit leaves the pages";
    });
}

// ---- read(2) and write(2) of cached files ----------------------------------------------------

namespace {

long install_file(struct file *f)
{
    EXPECT_FALSE(IS_ERR(f));
    int fd = get_unused_fd_flags(0);
    EXPECT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    return fd;
}

long write_fd(long fd, const void *ubuf, size_t n)
{
    return sc(sys_write, fdarg(int(fd)), reinterpret_cast<unsigned long>(ubuf), n);
}

long read_fd(long fd, void *ubuf, size_t n)
{
    return sc(sys_read, fdarg(int(fd)), reinterpret_cast<unsigned long>(ubuf), n);
}

bool same_time(timespec64 a, timespec64 b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

} // namespace

// Writes through write(2): the modification and change times move from old values, a change
// time a reader saw is never given again, a file opened without time updates keeps its times,
// a folio is dirtied again after it was cleaned and a dirty folio marked for reclaim loses the
// mark, the second access activates the folio, and a source that faults part way writes what
// was copied.
TEST_F(tmpfs, writes_keep_the_time_dirty_access_and_short_copy_rules)
{
    // The timekeeper on "timebase": the fine clock follows the virtual time between ticks.
    init_jiffies_clocksource();
    clocksource_done_booting();
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        struct file *f = open_in(t, "w", O_CREAT | O_RDWR, 0644);
        ASSERT_FALSE(IS_ERR(f));
        inode *ino = f->f_inode;
        get_file(f);
        long fd = install_file(f);
        void *src = test_user::place(std::string(64, 'a'));

        inode_set_mtime_to_ts(ino, {1000, 0});
        inode_set_ctime_to_ts(ino, {1000, 0});
        ASSERT_EQ(write_fd(fd, src, 8), 8);
        EXPECT_NE(inode_get_mtime(ino).tv_sec, 1000) << "old times are replaced";
        EXPECT_NE(inode_get_ctime(ino).tv_sec, 1000);
        EXPECT_TRUE(same_time(inode_get_mtime(ino), inode_get_ctime(ino)));
        // One of the two times older than the other by a second or a nanosecond: the write
        // replaces both with the current time.
        const struct {
            bool mtime; // which time is set back
            long sec, nsec;
        } older[] = {{true, -1, 0}, {false, -1, 0}, {true, 0, -1}, {false, 0, -1}};
        for (const auto &o : older) {
            timespec64 cur = inode_get_mtime(ino);
            timespec64 back = {cur.tv_sec + o.sec, cur.tv_nsec + o.nsec};
            if (back.tv_nsec < 0)
                back = {back.tv_sec - 1, back.tv_nsec + 1000000000L};
            if (o.mtime)
                inode_set_mtime_to_ts(ino, back);
            else
                inode_set_ctime_to_ts(ino, back);
            ASSERT_EQ(write_fd(fd, src, 1), 1);
            EXPECT_TRUE(same_time(inode_get_mtime(ino), inode_get_ctime(ino))) << o.mtime << o.sec << o.nsec;
            EXPECT_FALSE(same_time(inode_get_mtime(ino), back)) << o.mtime << o.sec << o.nsec;
        }

        // A stat that asks for the change time marks it seen: the next write's differs, even
        // when only the fine clock has moved since.
        for (int round = 0; round < 3; round++) {
            stat_attrs st = {};
            ASSERT_EQ(vfs_getattr(&f->f_path, &st, SX_CTIME, 0), 0);
            timespec64 seen = inode_get_ctime(ino);
            hosted_clock_advance(100);
            ASSERT_EQ(write_fd(fd, src, 1), 1);
            EXPECT_FALSE(same_time(inode_get_ctime(ino), seen)) << "round " << round;
            EXPECT_TRUE(same_time(inode_get_mtime(ino), inode_get_ctime(ino))) << "round " << round;
        }

        f->f_mode |= FMODE_NOCMTIME;
        inode_set_mtime_to_ts(ino, {1000, 0});
        inode_set_ctime_to_ts(ino, {1000, 0});
        ASSERT_EQ(write_fd(fd, src, 4), 4);
        EXPECT_TRUE(same_time(inode_get_mtime(ino), {1000, 0})) << "no time updates for this open file";
        EXPECT_TRUE(same_time(inode_get_ctime(ino), {1000, 0}));
        f->f_mode &= ~FMODE_NOCMTIME;

        folio *fo = cached(f, 0);
        ASSERT_NE(fo, nullptr);
        EXPECT_TRUE(folio_test_dirty(fo));
        folio_clear_dirty(fo);
        ASSERT_EQ(write_fd(fd, src, 1), 1);
        EXPECT_TRUE(folio_test_dirty(fo)) << "a cleaned folio is dirtied again";
        folio_set_reclaim(fo);
        ASSERT_EQ(write_fd(fd, src, 1), 1);
        EXPECT_TRUE(folio_test_dirty(fo));
        EXPECT_FALSE(folio_test_reclaim(fo)) << "dirtying clears the reclaim mark";

        // Accesses: the first marks the folio referenced, the second activates it (clearing the
        // mark) unless it is active already; an active referenced folio stays as it is.
        folio_clear_referenced(fo);
        bool was_active = folio_test_active(fo);
        ASSERT_EQ(write_fd(fd, src, 1), 1);
        EXPECT_TRUE(folio_test_referenced(fo));
        ASSERT_EQ(write_fd(fd, src, 1), 1);
        EXPECT_TRUE(folio_test_active(fo));
        EXPECT_EQ(folio_test_referenced(fo), was_active);
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(write_fd(fd, src, 1), 1);
            EXPECT_TRUE(folio_test_referenced(fo));
            EXPECT_TRUE(folio_test_active(fo));
        }

        // A source whose mapping ends after 5 bytes: the 5 are written, the call returns 5.
        char *edge = static_cast<char *>(test_user::place("EDGE!", 5, true));
        ASSERT_EQ(sc(sys_lseek, fdarg(int(fd)), 100, SEEK_SET), 100);
        ASSERT_EQ(write_fd(fd, edge, 12), 5);
        EXPECT_EQ(f->f_pos, 105);
        EXPECT_EQ(read_at(f, 100, 8), "EDGE!");
        EXPECT_EQ(write_fd(fd, test_user::unmapped(), 4), -EFAULT);
        EXPECT_EQ(f->f_pos, 105);
        // Single bytes: the mapping's last byte is written, an unmapped one faults.
        ASSERT_EQ(write_fd(fd, edge + 4, 1), 1);
        EXPECT_EQ(write_fd(fd, test_user::unmapped(), 1), -EFAULT);
        EXPECT_EQ(write_fd(fd, edge + 5, 1), -EFAULT);
        EXPECT_EQ(f->f_pos, 106);
        EXPECT_EQ(read_at(f, 100, 8), "EDGE!!");

        ASSERT_EQ(ksys_close(unsigned(fd)), 0);
        put_file(f);
    });
}

// Writes through write(2) at the end of the data, inside a page, up to its end and across it:
// each leaves the size at the larger of the old one and its own end, the position after it,
// and its bytes where it wrote them.
TEST_F(tmpfs, writes_grow_the_size_to_their_end_inside_and_across_pages)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        struct file *f = open_in(t, "g", O_CREAT | O_RDWR, 0644);
        ASSERT_FALSE(IS_ERR(f));
        inode *ino = f->f_inode;
        ASSERT_EQ(write_at(f, 0, std::string(PG - 3, 'x')), PG - 3);
        get_file(f);
        long fd = install_file(f);
        void *src = test_user::place("abcdef");
        const struct {
            loff_t pos;
            size_t n;
            loff_t size;
        } rows[] = {
            {PG - 4, 1, PG - 3}, // the last byte: no growth
            {PG - 3, 1, PG - 2}, // one past the end
            {PG - 1, 1, PG},     // a gap before it, up to the page's end
            {PG - 1, 3, PG + 2}, // across the page's end
            {PG + 2, 1, PG + 3}, // the next page's second byte onwards
            {10, 2, PG + 3},     // inside: no growth
        };
        for (const auto &r : rows) {
            ASSERT_EQ(sc(sys_lseek, fdarg(int(fd)), unsigned(r.pos), SEEK_SET), long(r.pos));
            ASSERT_EQ(write_fd(fd, src, r.n), long(r.n)) << r.pos;
            EXPECT_EQ(i_size_read(ino), r.size) << r.pos;
            EXPECT_EQ(f->f_pos, r.pos + loff_t(r.n)) << r.pos;
            EXPECT_EQ(read_at(f, r.pos, r.n), std::string("abcdef", r.n)) << r.pos;
        }
        EXPECT_EQ(read_at(f, PG - 3, 2), std::string("a\0", 2)) << "the gap reads as zeros";
        EXPECT_EQ(read_at(f, 9, 4), "xabx");
        ASSERT_EQ(ksys_close(unsigned(fd)), 0);
        put_file(f);
    });
}

// Reads through read(2): without relative access times every read at a new time updates the
// access time; with them a read updates it once after each modification (or after a day), a
// file opened without access-time updates never does, holes read as zeros, and a destination
// that faults part way gets what was copied.
TEST_F(tmpfs, reads_keep_the_access_time_and_short_copy_rules)
{
    dirops_test::run([] {
        tree t(&shmem_fs_type);
        struct file *f = open_in(t, "r", O_CREAT | O_RDWR, 0644);
        ASSERT_FALSE(IS_ERR(f));
        inode *ino = f->f_inode;
        ASSERT_EQ(write_at(f, 0, "0123456789"), 10);
        ASSERT_EQ(write_at(f, 2 * PG, "z"), 1);
        get_file(f);
        long fd = install_file(f);
        void *dst = test_user::place(std::string(64, '#'));
        auto read1 = [&](loff_t pos) {
            EXPECT_EQ(sc(sys_lseek, fdarg(int(fd)), unsigned(pos), SEEK_SET), long(pos));
            return read_fd(fd, dst, 1);
        };

        t.mnt()->mnt_flags &= ~MNT_RELATIME;
        inode_set_atime_to_ts(ino, {1000, 0});
        ASSERT_EQ(read1(3), 1);
        EXPECT_EQ(test_user::read(dst, 1), "3");
        EXPECT_NE(inode_get_atime(ino).tv_sec, 1000) << "strict access times";

        t.mnt()->mnt_flags |= MNT_RELATIME;
        timespec64 now = inode_get_atime(ino);
        inode_set_mtime_to_ts(ino, {now.tv_sec - 10, 0});
        inode_set_ctime_to_ts(ino, {now.tv_sec - 10, 0});
        inode_set_atime_to_ts(ino, {now.tv_sec - 5, 0});
        ASSERT_EQ(read1(4), 1);
        EXPECT_EQ(inode_get_atime(ino).tv_sec, now.tv_sec - 5) << "newer than the changes and not a day old";
        inode_set_atime_to_ts(ino, {now.tv_sec - 86400, 0});
        ASSERT_EQ(read1(5), 1);
        EXPECT_GE(inode_get_atime(ino).tv_sec, now.tv_sec) << "a day old";
        inode_set_atime_to_ts(ino, {now.tv_sec - 5, 0});
        inode_set_mtime_to_ts(ino, {now.tv_sec - 5, 0});
        ASSERT_EQ(read1(6), 1);
        EXPECT_GE(inode_get_atime(ino).tv_sec, now.tv_sec) << "modified since the last access";
        EXPECT_EQ(test_user::read(dst, 1), "6");

        f->f_flags |= O_NO_ATIME;
        inode_set_atime_to_ts(ino, {1000, 0});
        t.mnt()->mnt_flags &= ~MNT_RELATIME;
        ASSERT_EQ(read1(7), 1);
        EXPECT_EQ(inode_get_atime(ino).tv_sec, 1000) << "opened without access-time updates";
        f->f_flags &= ~O_NO_ATIME;

        ASSERT_EQ(read1(PG + 5), 1);
        EXPECT_EQ(test_user::read(dst, 1), std::string(1, '\0')) << "a hole";
        ASSERT_EQ(read1(2 * PG), 1);
        EXPECT_EQ(test_user::read(dst, 1), "z");
        EXPECT_EQ(read1(2 * PG + 1), 0) << "at the end";

        // A destination whose mapping ends after 4 bytes gets 4.
        char *edge = static_cast<char *>(test_user::place("....", 4, true));
        ASSERT_EQ(sc(sys_lseek, fdarg(int(fd)), 2, SEEK_SET), 2);
        EXPECT_EQ(read_fd(fd, edge, 8), 4);
        EXPECT_EQ(test_user::read(edge, 4), "2345");
        EXPECT_EQ(f->f_pos, 6);
        EXPECT_EQ(read_fd(fd, test_user::unmapped(), 4), -EFAULT);
        EXPECT_EQ(f->f_pos, 6);
        // Single bytes: into the mapping's last byte, then past it and unmapped (faults).
        ASSERT_EQ(read_fd(fd, edge + 3, 1), 1);
        EXPECT_EQ(test_user::read(edge, 4), "2346");
        EXPECT_EQ(read_fd(fd, edge + 4, 1), -EFAULT);
        EXPECT_EQ(read_fd(fd, test_user::unmapped(), 1), -EFAULT);
        EXPECT_EQ(f->f_pos, 7);

        ASSERT_EQ(ksys_close(unsigned(fd)), 0);
        put_file(f);
    });
}
