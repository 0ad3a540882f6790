// FAT names and directories on volumes made by mkfs.fat and filled by mtools: the listing and
// lookups against what mdir shows, the aliases and slots of new names as mdir and the bytes
// show them, the namespace operations with fsck.fat -n clean afterwards, time stamps, and
// corrupt or hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include <tests/shared/mdir_rows.h>
#include <tests/shared/user_memory.h>
#include <uapi/vorel/dirent.h>
#include <uapi/vorel/msdos_fs.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/namei.h>
#include <vorel/task_work.h>

#include "fat_env.h"

using namespace fat_test;

namespace {

struct fat_names_suite : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr const char *MNT = "/fatmnt";

std::string mtools(const std::string &cmd)
{
    int st;
    std::string out = run_tool("MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 " + cmd, &st);
    EXPECT_EQ(st, 0) << cmd << ": " << out;
    return out;
}

// An image file made by mkfs.fat, filled by the commands (with IMG for its path).
bytes image_with(const std::string &mkfs_args, unsigned kib, const std::vector<std::string> &cmds)
{
    bytes img = mkfs(mkfs_args, kib);
    std::string path = scratch("mt");
    write_file(path, img);
    for (std::string c : cmds) {
        for (size_t at; (at = c.find("IMG")) != std::string::npos;)
            c.replace(at, 3, path);
        mtools(c);
    }
    img = read_file(path);
    std::remove(path.c_str());
    return img;
}

using mdir_row = mdir_rows::row;

std::vector<mdir_row> mdir(const bytes &img, const std::string &dir)
{
    std::string path = scratch("mdir");
    write_file(path, img);
    std::string out = mtools("mdir -a -i " + path + " '::" + dir + "'");
    std::remove(path.c_str());
    return mdir_rows::parse(out);
}

// UTF-8 text of Latin-1 letters as ISO 8859-1 bytes.
std::string to_latin1(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        u8 c = u8(s[i]);
        if ((c & 0xe0) == 0xc0 && i + 1 < s.size()) {
            out += char(((c & 0x1f) << 6) | (u8(s[i + 1]) & 0x3f));
            i++;
        } else {
            out += char(c);
        }
    }
    return out;
}

// Closes the file at once (the last put runs now, not at the task's return).
void close_now(struct file *f)
{
    fput(f);
    task_work_run();
    flush_delayed_fput();
}

struct listed {
    std::string name;
    unsigned type;
    u64 ino;
};

struct lister {
    dir_context ctx;
    std::vector<listed> names;
};

bool list_actor(dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned type)
{
    container_of(ctx, lister, ctx)->names.push_back({std::string(name, size_t(len)), type, ino});
    return true;
}

std::vector<listed> list(const std::string &path)
{
    struct file *f = filp_open(path.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f)) {
        ADD_FAILURE() << path << ": " << PTR_ERR(f);
        return {};
    }
    lister l{{list_actor, 0, 0, 0}, {}};
    for (;;) {
        size_t before = l.names.size();
        if (iterate_dir(f, &l.ctx) < 0 || l.names.size() == before)
            break;
    }
    close_now(f);
    return l.names;
}

int create(const std::string &path)
{
    struct file *f = filp_open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    close_now(f);
    return 0;
}

int rename_flags(const std::string &a, const std::string &b, unsigned flags)
{
    return filename_renameat2(AT_FDCWD, getname_kernel(a.c_str()), AT_FDCWD, getname_kernel(b.c_str()), flags);
}

int stat_of(const std::string &path, stat_attrs *st) { return init_stat(path.c_str(), st, 0); }

// The disk mounted at MNT with the options ("opt1,opt2").
struct mounted {
    fat_disk disk;
    int err;
    mounted(const bytes &img, const std::string &opts) : disk(img)
    {
        int e = init_mkdir(MNT, 0755);
        EXPECT_TRUE(e == 0 || e == -EEXIST) << e;
        // The options are read as a whole page.
        static char page[4096];
        std::memset(page, 0, sizeof(page));
        std::memcpy(page, opts.data(), opts.size());
        err = init_mount("/dev/fatd", MNT, "vfat", 0, opts.empty() ? nullptr : page);
    }
    // Unmounts and returns the image as left.
    bytes done()
    {
        EXPECT_EQ(init_umount(MNT, 0), 0);
        // The last reference of the mount goes at the task's return: now.
        task_work_run();
        flush_delayed_fput();
        rcu_barrier();
        return disk.image();
    }
};

std::string p(const std::string &rel) { return std::string(MNT) + "/" + rel; }

// The byte offset of the short entry with the 11 bytes in the root of a FAT16 image.
long root_entry(const bytes &img, const char *name11)
{
    u32 root = (get16(img, 14) + img[16] * get16(img, 22)) * get16(img, 11);
    unsigned n = get16(img, 17);
    for (unsigned i = 0; i < n; i++)
        if (!std::memcmp(&img[root + i * 32], name11, 11))
            return long(root + i * 32);
    return -1;
}

std::map<std::string, std::string> aliases(const std::vector<mdir_row> &rows)
{
    std::map<std::string, std::string> m;
    for (const mdir_row &r : rows)
        m[r.name] = r.alias;
    return m;
}

} // namespace

// FAT dates and times to and from Unix times (UTC volume): the values as the calendar gives
// them, the clamps at 1980 and 2107 and the hundredths of the creation time.
TEST_F(fat_names_suite, time_stamps_convert_by_the_calendar_and_clamp_to_the_fat_range)
{
    run([] {
        fat_disk disk(mkfs("-F 16 -s 1", 8192));
        fat_mount m = mount({{"time_offset", "0"}});
        ASSERT_EQ(m.err, 0) << log();
        fat_sb_info *sbi = m.sbi();
        struct to_unix {
            unsigned time, date, cs;
            s64 sec;
            long nsec;
        } in[] = {
            {0, 0, 0, 315532800, 0},                         // date 0: 1980-01-01
            {0, (120 << 9) | (3 << 5) | 1, 0, 4107542400, 0}, // 2100-03-01, no leap day in 2100
            {0, (116 << 9) | (3 << 5) | 1, 0, 3981398400, 0}, // 2096-03-01
            {(10 << 11), (0 << 9) | (1 << 5) | 1, 150, 315568801, 500000000},
        };
        for (const to_unix &c : in) {
            timespec64 ts;
            fat_time_fat2unix(sbi, &ts, cpu_to_le16(u16(c.time)), cpu_to_le16(u16(c.date)), u8(c.cs));
            EXPECT_EQ(ts.tv_sec, c.sec) << c.date;
            EXPECT_EQ(ts.tv_nsec, c.nsec) << c.date;
        }
        struct to_fat {
            s64 sec;
            long nsec;
            unsigned time, date, cs;
        } out[] = {
            {315532799, 0, 0, 0x0021, 0},                 // 1979-12-31 23:59:59
            {4354819200, 0, 0xbf7d, 0xff9f, 199},         // 2108-01-01
            {1262340001, 500000000, 10 << 11, (30 << 9) | (1 << 5) | 1, 150}, // 2010-01-01 10:00:01.5
        };
        for (const to_fat &c : out) {
            timespec64 ts = {c.sec, c.nsec};
            le16 t, d;
            u8 cs;
            fat_time_unix2fat(sbi, &ts, &t, &d, &cs);
            EXPECT_EQ(le16_to_cpu(t), c.time) << c.sec;
            EXPECT_EQ(le16_to_cpu(d), c.date) << c.sec;
            EXPECT_EQ(cs, c.cs) << c.sec;
        }
        unmount(m);
    });
}

// A volume filled by mtools lists, in every directory, the names, types and sizes mdir shows;
// the UTF-8 option gives UTF-8 names, the default ISO 8859-1 ones; a lookup by the alias or in
// another case finds the same inode.
TEST_F(fat_names_suite, listing_a_volume_filled_by_mtools_matches_mdir)
{
    run([] {
        std::string f1 = scratch("f1"), f2 = scratch("f2");
        write_file(f1, bytes(100, 'x'));
        write_file(f2, bytes(3000, 'y'));
        std::vector<std::string> cmds = {
            "mmd -i IMG ::Docs", "mmd -i IMG '::Docs/Sub Dir'", "mmd -i IMG ::Big",
            "mcopy -i IMG " + f1 + " '::A Long File Name.text'", "mcopy -i IMG " + f2 + " ::MixedCase.Txt",
            "mcopy -i IMG " + f1 + " ::readme.txt", "mcopy -i IMG " + f1 + " '::Docs/Documents café crème.doc'",
            "mcopy -i IMG " + f2 + " '::Docs/Sub Dir/x y z'",
        };
        for (int i = 0; i < 300; i++)
            cmds.push_back("mcopy -i IMG " + f1 + " ::Big/entry_number_" + std::to_string(i));
        for (const char *args : {"-F 16", "-F 32"}) {
            SCOPED_TRACE(args);
            bytes img = image_with(args, 40960, cmds);
            for (const char *opts : {"utf8", ""}) {
                SCOPED_TRACE(opts);
                mounted mnt(img, opts);
                ASSERT_EQ(mnt.err, 0) << log();
                for (const char *dir : {"", "Docs", "Docs/Sub Dir", "Big"}) {
                    SCOPED_TRACE(dir);
                    std::vector<mdir_row> want = mdir(img, std::string("/") + dir);
                    // Stat'ed entries have inodes: a second listing reports their numbers.
                    for (const listed &l : list(p(dir))) {
                        stat_attrs st;
                        if (l.name != "." && l.name != "..")
                            EXPECT_EQ(stat_of(p(std::string(dir) + (*dir ? "/" : "") + l.name), &st), 0) << l.name;
                    }
                    std::vector<listed> got = list(p(dir));
                    std::map<std::string, const mdir_row *> by_name;
                    for (const mdir_row &r : want)
                        by_name[*opts ? r.name : to_latin1(r.name)] = &r;
                    size_t dots = 0;
                    for (const listed &l : got) {
                        if (l.name == "." || l.name == "..") {
                            dots++;
                            EXPECT_EQ(l.type, unsigned(DT_DIR));
                            continue;
                        }
                        auto it = by_name.find(l.name);
                        EXPECT_NE(it, by_name.end()) << "listed but not in mdir: " << l.name;
                        if (it == by_name.end())
                            continue;
                        EXPECT_EQ(l.type, unsigned(it->second->dir ? DT_DIR : DT_REG)) << l.name;
                        stat_attrs st;
                        EXPECT_EQ(stat_of(p(std::string(dir) + (*dir ? "/" : "") + l.name), &st), 0) << l.name;
                        EXPECT_EQ(S_ISDIR(st.mode), it->second->dir) << l.name;
                        if (!it->second->dir)
                            EXPECT_EQ(u64(st.size), it->second->size) << l.name;
                        EXPECT_EQ(st.ino, l.ino) << l.name;
                    }
                    EXPECT_EQ(dots, 2u);
                    size_t want_named = 0;
                    for (const mdir_row &r : want)
                        want_named += r.name != "." && r.name != "..";
                    EXPECT_EQ(got.size() - dots, want_named);
                }
                // The alias, another case and a trailing dot name the same inode.
                stat_attrs a, b, c, d;
                ASSERT_EQ(stat_of(p("A Long File Name.text"), &a), 0);
                ASSERT_EQ(stat_of(p("ALONGF~1.TEX"), &b), 0);
                ASSERT_EQ(stat_of(p("a long file NAME.TEXT"), &c), 0);
                ASSERT_EQ(stat_of(p("a long file name.text."), &d), 0);
                EXPECT_EQ(a.ino, b.ino);
                EXPECT_EQ(a.ino, c.ino);
                EXPECT_EQ(a.ino, d.ino);
                EXPECT_EQ(stat_of(p("no such name"), &a), -ENOENT);
                mnt.done();
            }
        }
        std::remove(f1.c_str());
        std::remove(f2.c_str());
    });
}

// New names get the aliases and slots the rules give, as mdir reads them back: one slot for
// readme.txt, none for README2.TXT, A_B~1.C, BASHRC~1, ~1..~9 then a hex tail, 255 units kept
// and 256 refused, bad characters refused; fsck.fat finds the volume clean.
TEST_F(fat_names_suite, new_names_get_the_aliases_mdir_reads_back)
{
    run([] {
        for (const char *args : {"-F 16", "-F 32"}) {
            SCOPED_TRACE(args);
            mounted mnt(mkfs(args, 40960), "utf8");
            ASSERT_EQ(mnt.err, 0) << log();
            std::string n255(251, 'n'), n256(252, 'n');
            n255 += ".txt";
            n256 += ".txt";
            struct name_case {
                std::string name;
                int err;
            } cases[] = {
                {"readme.txt", 0}, {"README2.TXT", 0}, {"a+b.c", 0}, {".bashrc", 0}, {n255, 0},
                {n256, -ENAMETOOLONG}, {"x?", -EINVAL}, {"y ", -EINVAL}, {"ctl\x01", -EINVAL}, {"a:b", -EINVAL},
                {"q*", -EINVAL}, {"...", -ENOENT}, {"bad\xff utf-8", -EINVAL},
            };
            for (const name_case &c : cases)
                EXPECT_EQ(create(p(c.name)), c.err) << c.name;
            for (int i = 1; i <= 10; i++)
                EXPECT_EQ(create(p("longfilename" + std::to_string(i) + ".txt")), 0) << i;
            EXPECT_EQ(create(p("README.TXT")), -EEXIST) << "the same name in another case";
            bytes img = mnt.done();
            fsck_report r = fsck(img);
            EXPECT_TRUE(r.clean) << r.text;

            std::vector<mdir_row> rows = mdir(img, "/");
            std::map<std::string, std::string> a = aliases(rows);
            EXPECT_EQ(a["readme.txt"], "README  TXT");
            EXPECT_EQ(a["README2.TXT"], "README2 TXT");
            // '+' is replaced by '_', so the alias is lossy and takes a numeric tail (as
            // mtools gives it too).
            EXPECT_EQ(a["a+b.c"], "A_B~1   C  ");
            EXPECT_EQ(a[".bashrc"], "BASHRC~1   ");
            EXPECT_EQ(a[n255].substr(0, 8), "NNNNNN~1");
            for (int i = 1; i <= 9; i++)
                EXPECT_EQ(a["longfilename" + std::to_string(i) + ".txt"], "LONGFI~" + std::to_string(i) + "TXT");
            std::string tenth = a["longfilename10.txt"];
            EXPECT_TRUE(std::regex_match(tenth, std::regex("LO[0-9A-F]{4}~[1-8]TXT"))) << tenth;
            EXPECT_EQ(rows.size(), 15u);
            if (std::string(args) == "-F 16") {
                // readme.txt: its slot precedes the alias; README2.TXT has none.
                long at = root_entry(img, "README  TXT");
                ASSERT_GT(at, 32);
                EXPECT_EQ(img[size_t(at) - 32 + 11], 0x0f);
                EXPECT_EQ(img[size_t(at) - 32], 0x41);
                EXPECT_EQ(img[size_t(at) - 32 + 13], fat_checksum(&img[size_t(at)]));
                long at2 = root_entry(img, "README2 TXT");
                ASSERT_GT(at2, 0);
                EXPECT_NE(img[size_t(at2) - 32 + 11], 0x0f);
            }
        }
    });
}

// shortname=winnt keeps lower-case names without slots (case flags 0x18), mixed case gets a
// slot; a long name of 13
// units fills one slot without terminator, one of 14 two slots with a terminator and 11 fill
// units.
TEST_F(fat_names_suite, winnt_case_flags_and_slot_layouts)
{
    run([] {
        mounted mnt(mkfs("-F 16 -s 1", 8192), "shortname=winnt");
        ASSERT_EQ(mnt.err, 0) << log();
        for (const char *n : {"readme.txt", "ReadMe2.txt", "abcdefghijklm", "abcdefghijklmn"})
            EXPECT_EQ(create(p(n)), 0) << n;
        std::vector<listed> l = list(MNT);
        std::set<std::string> names;
        for (const listed &e : l)
            names.insert(e.name);
        EXPECT_EQ(names, (std::set<std::string>{".", "..", "readme.txt", "ReadMe2.txt", "abcdefghijklm", "abcdefghijklmn"}));
        bytes img = mnt.done();
        EXPECT_TRUE(fsck(img).clean);

        long at = root_entry(img, "README  TXT");
        ASSERT_GT(at, 0);
        EXPECT_EQ(img[size_t(at) + 12], 0x18);
        EXPECT_NE(img[size_t(at) - 32 + 11], 0x0f) << "no slot for readme.txt";
        long mixed = root_entry(img, "README2 TXT");
        ASSERT_GT(mixed, 0);
        EXPECT_EQ(img[size_t(mixed) - 32 + 11], 0x0f);

        long thirteen = root_entry(img, "ABCDEF~1   ");
        ASSERT_GT(thirteen, 32);
        const u8 *s = &img[size_t(thirteen) - 32];
        EXPECT_EQ(s[0], 0x41);
        EXPECT_EQ(s[30], 'm') << "the 13th unit fills the slot";
        EXPECT_EQ(s[31], 0);
        long fourteen = root_entry(img, "ABCDEF~2   ");
        ASSERT_GT(fourteen, 64);
        const u8 *last = &img[size_t(fourteen) - 64], *first = &img[size_t(fourteen) - 32];
        EXPECT_EQ(last[0], 0x42);
        EXPECT_EQ(first[0], 0x01);
        EXPECT_EQ(last[1], 'n');
        EXPECT_EQ(last[3], 0) << "the terminator";
        EXPECT_EQ(last[4], 0);
        for (int off : {5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
            EXPECT_EQ(last[off], 0xff) << off;
            EXPECT_EQ(last[off + 1], 0xff) << off;
        }
    });
}

// mkdir, a rename across directories (its ".." then names the new parent), an exchange of a
// file and a directory in different parents, rmdir of a non-empty directory, unlink: link
// counts follow, mdir shows the result and fsck.fat finds it clean.
TEST_F(fat_names_suite, namespace_operations_keep_links_and_the_volume_consistent)
{
    run([] {
        for (const char *args : {"-F 16", "-F 32"}) {
            SCOPED_TRACE(args);
            // The first disk goes before the image is mounted again on a new one.
            auto held = std::make_unique<mounted>(mkfs(args, 40960), "");
            mounted &mnt = *held;
            ASSERT_EQ(mnt.err, 0) << log();
            stat_attrs st;
            ASSERT_EQ(init_mkdir(p("one").c_str(), 0755), 0);
            ASSERT_EQ(init_mkdir(p("two").c_str(), 0755), 0);
            ASSERT_EQ(init_mkdir(p("one/moved").c_str(), 0755), 0);
            ASSERT_EQ(create(p("one/moved/inside")), 0);
            ASSERT_EQ(create(p("two/file")), 0);
            ASSERT_EQ(init_mkdir(p("two/dir").c_str(), 0755), 0);
            ASSERT_EQ(stat_of(p("one"), &st), 0);
            EXPECT_EQ(st.nlink, 3u);

            EXPECT_EQ(init_rmdir(p("one/moved").c_str()), -ENOTEMPTY);
            EXPECT_EQ(rename_flags(p("two/dir"), p("one/moved"), 0), -ENOTEMPTY);
            EXPECT_EQ(rename_flags(p("one"), p("one/moved/x"), 0), -EINVAL);
            int e = init_mkdir("/fat_other_volume", 0755);
            ASSERT_TRUE(e == 0 || e == -EEXIST) << e;
            EXPECT_EQ(rename_flags(p("one"), "/fat_other_volume", RNF_EXCHANGE), -EXDEV);

            ASSERT_EQ(rename_flags(p("one/moved"), p("two/Moved Here"), 0), 0);
            ASSERT_EQ(stat_of(p("one"), &st), 0);
            EXPECT_EQ(st.nlink, 2u);
            ASSERT_EQ(stat_of(p("two"), &st), 0);
            EXPECT_EQ(st.nlink, 4u);
            ASSERT_EQ(stat_of(p("two/Moved Here/inside"), &st), 0);

            // two/file <-> one/... : put a directory in one first.
            ASSERT_EQ(init_mkdir(p("one/swap").c_str(), 0755), 0);
            ASSERT_EQ(rename_flags(p("two/file"), p("one/swap"), RNF_EXCHANGE), 0);
            ASSERT_EQ(stat_of(p("one/swap"), &st), 0);
            EXPECT_TRUE(S_ISREG(st.mode));
            ASSERT_EQ(stat_of(p("two/file"), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.mode));
            ASSERT_EQ(stat_of(p("one"), &st), 0);
            EXPECT_EQ(st.nlink, 2u);
            ASSERT_EQ(stat_of(p("two"), &st), 0);
            EXPECT_EQ(st.nlink, 5u);

            ASSERT_EQ(init_unlink(p("one/swap").c_str()), 0);
            EXPECT_EQ(stat_of(p("one/swap"), &st), -ENOENT);
            ASSERT_EQ(create(p("one/swap")), 0) << "the negative dentry gave way";
            ASSERT_EQ(init_rmdir(p("two/dir").c_str()), 0);
            ASSERT_EQ(stat_of(p("two"), &st), 0);
            EXPECT_EQ(st.nlink, 4u);

            bytes img = mnt.done();
            held.reset();
            fsck_report r = fsck(img);
            EXPECT_TRUE(r.clean) << r.text;
            std::set<std::string> two;
            for (const mdir_row &row : mdir(img, "/two"))
                two.insert(row.name);
            EXPECT_EQ(two, (std::set<std::string>{".", "..", "Moved Here", "file"}));
            std::set<std::string> one;
            for (const mdir_row &row : mdir(img, "/one"))
                one.insert(row.name);
            EXPECT_EQ(one, (std::set<std::string>{".", "..", "swap"}));

            // The moved directory's ".." holds the first cluster of "two", as read back.
            mounted again(img, "");
            ASSERT_EQ(again.err, 0);
            path moved, two_path;
            ASSERT_EQ(kern_path(p("two/Moved Here").c_str(), 0, &moved), 0);
            ASSERT_EQ(kern_path(p("two").c_str(), 0, &two_path), 0);
            buffer_head *bh = nullptr;
            vorel::msdos_dir_entry *de = nullptr;
            ASSERT_EQ(fat_get_dotdot_entry(d_inode(moved.dentry), &bh, &de), 0);
            EXPECT_EQ(int(fat_get_start(FAT_SB(moved.dentry->d_sb), de)), FAT_I(d_inode(two_path.dentry))->i_start);
            EXPECT_NE(FAT_I(d_inode(two_path.dentry))->i_start, 0);
            brelse(bh);
            path_put(&moved);
            path_put(&two_path);
            again.done();
        }
    });
}

// The FAT16 root holds its fixed entries and no more; a name of 21 slots plus its short entry
// on 512-byte clusters takes two new clusters; a FAT32 root grows.
TEST_F(fat_names_suite, adding_entries_fills_the_fixed_root_and_grows_directories)
{
    run([] {
        {
            mounted mnt(mkfs("-F 16 -s 1 -r 32", 8192), "");
            ASSERT_EQ(mnt.err, 0) << log();
            int made = 0, err = 0;
            for (int i = 0; i < 40 && !err; i++) {
                err = create(p("F" + std::to_string(i)));
                made += !err;
            }
            EXPECT_EQ(err, -ENOSPC);
            EXPECT_EQ(made, 32);
            bytes img = mnt.done();
            EXPECT_TRUE(fsck(img).clean);
        }
        {
            mounted mnt(mkfs("-F 32 -s 1", 40960), "");
            ASSERT_EQ(mnt.err, 0) << log();
            ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
            std::string longest(255, 'L');
            stat_attrs before, after;
            // "." and ".." and 14 short names fill the 512-byte cluster; the 21 records of the
            // longest name need two more clusters.
            for (int i = 0; i < 14; i++)
                ASSERT_EQ(create(p("d/A" + std::to_string(i))), 0) << i;
            ASSERT_EQ(stat_of(p("d"), &before), 0);
            EXPECT_EQ(before.size, 512);
            ASSERT_EQ(create(p("d/" + longest)), 0);
            ASSERT_EQ(stat_of(p("d"), &after), 0);
            EXPECT_EQ(after.size, before.size + 1024);
            for (int i = 0; i < 30; i++)
                ASSERT_EQ(create(p("root entry with a long name " + std::to_string(i))), 0) << i;
            ASSERT_EQ(stat_of(MNT, &after), 0);
            EXPECT_GT(after.size, 512);
            bytes img = mnt.done();
            fsck_report r = fsck(img);
            EXPECT_TRUE(r.clean) << r.text;
            std::vector<mdir_row> rows = mdir(img, "/d");
            ASSERT_EQ(rows.size(), 17u);
            EXPECT_EQ(rows[16].name, longest);
        }
    });
}

// An image made by mtools, copied files included, with the commands run in order.
bytes filled(const std::string &mkfs_args, unsigned kib, const std::vector<std::string> &dirs,
             const std::vector<std::string> &files)
{
    std::string f = scratch("f");
    write_file(f, bytes(10, 'z'));
    std::vector<std::string> cmds;
    for (const std::string &d : dirs)
        cmds.push_back("mmd -i IMG '::" + d + "'");
    for (const std::string &name : files)
        cmds.push_back("mcopy -i IMG " + f + " '::" + name + "'");
    bytes img = image_with(mkfs_args, kib, cmds);
    std::remove(f.c_str());
    return img;
}

// The FAT16 image's first FAT and where cluster 2 starts (both as byte offsets).
size_t fat16_fat(const bytes &img) { return size_t(get16(img, 14)) * get16(img, 11); }

// Corrupt entries in a FAT16 root: slots with a wrong checksum or ordinal are ignored and the
// short name listed; slots whose short entry is gone list nothing; a directory whose first
// cluster is 0 or past the last cluster is listed but fails with -EIO and the error message.
TEST_F(fat_names_suite, corrupt_slots_and_entries)
{
    run([] {
        const bytes clean = filled("-F 16 -s 1", 8192, {"Long Directory"},
                                   {"some long file", "other long file", "third long name"});
        struct corrupt_case {
            const char *what;
            const char *entry; // the short entry changed (or whose slot is)
            int offset;        // from the entry: -32 + n is its last slot's byte n
            unsigned value;
            bool word;
            std::set<std::string> listed, absent;
            const char *stat_name; // stat'ed: -EIO with the message, or 0
            const char *message;
        } cases[] = {
            {"slot checksum", "SOMELO~1   ", -32 + 13, 0, false, {"SOMELO~1", "other long file"}, {"some long file"}, nullptr, nullptr},
            {"slot ordinal", "SOMELO~1   ", -32, 0x03, false, {"SOMELO~1", "third long name"}, {"some long file"}, nullptr, nullptr},
            {"orphaned slots", "OTHERL~1   ", 0, 0xe5, false, {"some long file", "third long name"}, {"other long file", "OTHERL~1"}, nullptr, nullptr},
            {"directory at cluster 0", "LONGDI~1   ", 26, 0, true, {"Long Directory", "some long file"}, {}, "Long Directory",
             "corrupted directory (invalid i_start)"},
            {"directory past the last cluster", "LONGDI~1   ", 26, 0xfff0, true, {"Long Directory"}, {}, "Long Directory",
             "invalid start cluster"},
        };
        for (const corrupt_case &c : cases) {
            SCOPED_TRACE(c.what);
            bytes img = clean;
            long at = root_entry(img, c.entry);
            ASSERT_GT(at, 32);
            size_t off = size_t(at + c.offset);
            if (c.word)
                put16(img, off, c.value);
            else if (std::string(c.what) == "slot checksum")
                img[off] ^= 0x55;
            else
                img[off] = u8(c.value);
            mounted mnt(img, "");
            ASSERT_EQ(mnt.err, 0) << log();
            std::set<std::string> names;
            for (const listed &l : list(MNT))
                names.insert(l.name);
            for (const std::string &n : c.listed)
                EXPECT_TRUE(names.count(n)) << "not listed: " << n;
            for (const std::string &n : c.absent)
                EXPECT_FALSE(names.count(n)) << "listed: " << n;
            if (c.stat_name) {
                test_log::clear();
                test_log::expect_report(c.message);
                stat_attrs st;
                EXPECT_EQ(stat_of(p(c.stat_name), &st), -EIO);
                EXPECT_TRUE(logged(c.message)) << log();
            }
            mnt.done();
        }
    });
}

// A directory whose cluster chain loops, or ends at a free cluster, is not followed for
// ever: the lookup stops with the chain's message and -EIO, the rest of the volume works.
TEST_F(fat_names_suite, broken_directory_chains_stop_with_eio)
{
    run([] {
        std::vector<std::string> files;
        for (int i = 0; i < 20; i++) {
            files.push_back("Looping/N" + std::to_string(i));
            files.push_back("Cut Short/N" + std::to_string(i));
        }
        const bytes clean = filled("-F 16 -s 1", 8192, {"Looping", "Cut Short"}, files);
        struct chain_case {
            const char *dir, *entry, *message;
            bool loop; // else the first cluster's entry is made free
        } cases[] = {
            {"Looping", "LOOPING    ", "detected the cluster chain loop", true},
            {"Cut Short", "CUTSHO~1   ", "invalid cluster chain", false},
        };
        for (const chain_case &c : cases) {
            SCOPED_TRACE(c.dir);
            bytes img = clean;
            long at = root_entry(img, c.entry);
            ASSERT_GT(at, 0);
            unsigned first = get16(img, size_t(at) + 26);
            size_t fat = fat16_fat(img);
            unsigned second = get16(img, fat + 2 * first);
            ASSERT_GE(second, 2u) << "20 entries take two 512-byte clusters";
            ASSERT_LT(second, 0xfff0u);
            for (unsigned copy = 0; copy < img[16]; copy++) {
                size_t base = fat + copy * size_t(get16(img, 22)) * get16(img, 11);
                if (c.loop)
                    put16(img, base + 2 * second, first);
                else
                    put16(img, base + 2 * first, 0);
            }
            mounted mnt(img, "");
            ASSERT_EQ(mnt.err, 0) << log();
            test_log::clear();
            test_log::expect_report(c.message);
            stat_attrs st;
            EXPECT_EQ(stat_of(p(c.dir), &st), -EIO);
            EXPECT_TRUE(logged(c.message)) << log();
            mnt.done();
        }
    });
}

// Growing a directory on a nearly full volume: a name that needs two new clusters when one
// is free fails with -ENOSPC and leaves nothing behind (the cluster it took is free again,
// fsck.fat finds no stray records); a short name then takes that cluster.
TEST_F(fat_names_suite, a_full_volume_refuses_to_grow_a_directory_and_gives_clusters_back)
{
    run([] {
        bytes img;
        {
            mounted mnt(mkfs("-F 16 -s 1", 8192), "");
            ASSERT_EQ(mnt.err, 0) << log();
            ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
            // "." and ".." and 14 names fill the directory's one cluster.
            for (int i = 0; i < 14; i++)
                ASSERT_EQ(create(p("d/A" + std::to_string(i))), 0) << i;
            img = mnt.done();
        }
        fsck_report before = fsck(img);
        ASSERT_TRUE(before.clean) << before.text;
        ASSERT_GT(before.total, before.used + 1);
        // A file takes all free clusters but one.
        std::string f = scratch("fill"), path = scratch("img");
        write_file(f, bytes(size_t(before.total - before.used - 1) * 512, 'f'));
        write_file(path, img);
        mtools("mcopy -i " + path + " " + f + " ::fill");
        img = read_file(path);
        std::remove(path.c_str());
        std::remove(f.c_str());
        fsck_report full = fsck(img);
        ASSERT_EQ(full.used + 1, full.total) << full.text;

        std::unique_ptr<mounted> mnt = std::make_unique<mounted>(img, "");
        ASSERT_EQ(mnt->err, 0) << log();
        EXPECT_EQ(create(p("d/" + std::string(255, 'L'))), -ENOSPC);
        img = mnt->done();
        mnt.reset();
        fsck_report after = fsck(img);
        EXPECT_TRUE(after.clean) << after.text;
        EXPECT_EQ(after.used, full.used) << "the cluster taken is given back";
        EXPECT_EQ(mdir(img, "/d").size(), 16u) << "no partial entry";

        mnt = std::make_unique<mounted>(img, "");
        ASSERT_EQ(mnt->err, 0) << log();
        EXPECT_EQ(create(p("d/X")), 0);
        img = mnt->done();
        mnt.reset();
        after = fsck(img);
        EXPECT_TRUE(after.clean) << after.text;
        EXPECT_EQ(after.used, after.total);
        EXPECT_EQ(mdir(img, "/d").size(), 17u);
    });
}

// The both-names listing ioctl: an entry with a long name fills both records, one without
// fills the first and leaves the second's length 0; the end gives 0.
TEST_F(fat_names_suite, the_both_names_ioctl_gives_short_and_long_names)
{
    run([] {
        mounted mnt(mkfs("-F 16 -s 1", 8192), "");
        ASSERT_EQ(mnt.err, 0) << log();
        ASSERT_EQ(create(p("A Long One.txt")), 0);
        ASSERT_EQ(create(p("SHORT.TXT")), 0);
        struct file *f = filp_open(MNT, O_RDONLY | O_DIRECTORY, 0);
        ASSERT_FALSE(IS_ERR(f));
        void *ua = test_user::place(nullptr, sizeof(__fat_dirent) * 2);
        std::vector<std::pair<std::string, std::string>> got;
        // Positions 0 and 1 are the made-up "." and "..".
        for (int i = 0; i < 6; i++) {
            long r = f->f_op->ioctl(f, VFAT_IOCTL_READDIR_BOTH, reinterpret_cast<unsigned long>(ua));
            if (r == 0)
                break;
            ASSERT_EQ(r, 1);
            std::string raw = test_user::read(ua, sizeof(__fat_dirent) * 2);
            __fat_dirent d[2];
            std::memcpy(d, raw.data(), sizeof(d));
            got.push_back({std::string(d[0].d_name, d[0].d_reclen), std::string(d[1].d_name, d[1].d_reclen)});
        }
        close_now(f);
        EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                           {".", ""}, {"..", ""}, {"ALONGO~1.TXT", "A Long One.txt"}, {"SHORT.TXT", ""}}));
        mnt.done();
    });
}

namespace {

std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    for (const listed &l : list(dir))
        names.insert(l.name);
    return names;
}

} // namespace

// How short entries list: a free entry (first byte 0) in the middle does not end the walk;
// FOO with a blank extension lists without a dot, and as foo with shortname=winnt and case
// flag 0x08; a first byte 0x05 stands for 0xE5 (code page 437: U+03C3); with uni_xlate an
// unmappable U+4E2D lists as ":4e2d"; a seek of the root to position 2 skips "." and "..".
TEST_F(fat_names_suite, short_entries_list_by_their_flags_and_escapes)
{
    run([] {
        const bytes clean = filled("-F 16 -s 1", 8192, {}, {"A1", "B1", "C1", "FOO", "XFILE", "\xe4\xb8\xad.txt"});
        bytes img = clean;
        long b1 = root_entry(img, "B1         "), foo = root_entry(img, "FOO        "),
             x = root_entry(img, "XFILE      ");
        ASSERT_GT(b1, 0);
        ASSERT_GT(foo, 0);
        ASSERT_GT(x, 0);
        img[size_t(b1)] = 0x00;
        img[size_t(x)] = 0x05;
        {
            mounted mnt(img, "utf8");
            ASSERT_EQ(mnt.err, 0) << log();
            std::set<std::string> names = names_in(MNT);
            EXPECT_TRUE(names.count("A1") && names.count("C1") && names.count("FOO")) << "the walk goes on after 0x00";
            EXPECT_FALSE(names.count("B1"));
            EXPECT_TRUE(names.count("\xcf\x83" "FILE")) << "0x05 lists as code page 437's 0xE5";
            EXPECT_TRUE(names.count("\xe4\xb8\xad.txt"));
            stat_attrs st;
            EXPECT_EQ(stat_of(p("C1"), &st), 0);
            // The root from position 2: the first real entry comes first.
            struct file *f = filp_open(MNT, O_RDONLY | O_DIRECTORY, 0);
            ASSERT_FALSE(IS_ERR(f));
            EXPECT_EQ(vfs_llseek(f, 2, SEEK_SET), 2);
            lister l{{list_actor, 0, 0, 0}, {}};
            EXPECT_EQ(iterate_dir(f, &l.ctx), 0);
            ASSERT_FALSE(l.names.empty());
            EXPECT_EQ(l.names[0].name, "A1");
            close_now(f);
            mnt.done();
        }
        {
            mounted mnt(clean, "uni_xlate");
            ASSERT_EQ(mnt.err, 0) << log();
            EXPECT_TRUE(names_in(MNT).count(":4e2d.txt"));
            mnt.done();
        }
        img = clean;
        img[size_t(foo) + 12] = 0x08;
        {
            mounted mnt(img, "shortname=winnt");
            ASSERT_EQ(mnt.err, 0) << log();
            std::set<std::string> names = names_in(MNT);
            EXPECT_TRUE(names.count("foo"));
            EXPECT_FALSE(names.count("FOO"));
            mnt.done();
        }
    });
}

// Entries over block and cluster ends: a name whose slots start in the previous block loses
// them in both blocks when removed; three records where two free entries end a 2 KiB-cluster
// directory use those two and one new cluster, whose other bytes are zero.
TEST_F(fat_names_suite, entries_across_block_and_cluster_ends)
{
    run([] {
        // The FAT16 root: 14 short names, then a name of three slots at entries 14..17.
        {
            const std::string spread = "a long name spread over blocks"; // 30 units: 3 slots
            bytes img;
            {
                mounted mnt(mkfs("-F 16 -s 1", 8192), "");
                ASSERT_EQ(mnt.err, 0) << log();
                for (int i = 0; i < 14; i++)
                    EXPECT_EQ(create(p("S" + std::to_string(i))), 0) << i;
                EXPECT_EQ(create(p(spread)), 0);
                img = mnt.done();
            }
            long at = root_entry(img, "ALONGN~1   ");
            long s13 = root_entry(img, "S13        ");
            ASSERT_GT(s13, 0);
            ASSERT_EQ(at, s13 + 4 * 32) << "entries 14..16 are the slots";
            ASSERT_EQ((at - 32 * 3) / 512 + 1, at / 512) << "the slots start in the block before";
            {
                mounted mnt(img, "");
                ASSERT_EQ(mnt.err, 0) << log();
                EXPECT_EQ(init_unlink(p(spread).c_str()), 0);
                img = mnt.done();
            }
            for (int k = 1; k <= 4; k++)
                EXPECT_EQ(img[size_t(s13 + 32 * k)], 0xe5) << k;
            EXPECT_TRUE(fsck(img).clean);
        }
        // A directory on 2 KiB clusters: ".", ".." and 60 names leave two free entries.
        {
            mounted mnt(mkfs("-F 16 -s 4", 16384), "");
            ASSERT_EQ(mnt.err, 0) << log();
            ASSERT_EQ(init_mkdir(p("d").c_str(), 0755), 0);
            for (int i = 0; i < 60; i++)
                ASSERT_EQ(create(p("d/N" + std::to_string(i))), 0) << i;
            ASSERT_EQ(create(p("d/two slots of name")), 0); // 19 units: 2 slots and the entry
            stat_attrs st;
            ASSERT_EQ(stat_of(p("d"), &st), 0);
            EXPECT_EQ(st.size, 4096);
            bytes img = mnt.done();
            fsck_report r = fsck(img);
            EXPECT_TRUE(r.clean) << r.text;
            long d = root_entry(img, "D          ");
            ASSERT_GT(d, 0);
            unsigned first = get16(img, size_t(d) + 26);
            unsigned second = get16(img, fat16_fat(img) + 2 * first);
            size_t data = fat16_fat(img) + size_t(img[16]) * get16(img, 22) * 512 + size_t(get16(img, 17)) * 32;
            size_t c2 = data + size_t(second - 2) * 2048, c1 = data + size_t(first - 2) * 2048;
            EXPECT_EQ(img[c1 + 62 * 32 + 11], 0x0f) << "the slots end the first cluster";
            EXPECT_EQ(img[c1 + 63 * 32 + 11], 0x0f);
            EXPECT_EQ(std::memcmp(&img[c2], "TWOSLO~1   ", 11), 0) << "the entry opens the new one";
            EXPECT_TRUE(std::all_of(&img[c2 + 32], &img[c2 + 2048], [](u8 b) { return b == 0; }));
            std::vector<mdir_row> rows = mdir(img, "/d");
            ASSERT_EQ(rows.size(), 63u);
            EXPECT_EQ(rows.back().name, "two slots of name");
        }
    });
}

// Attributes: with showexec FOO.TXT is 0666 and FOO.EXE 0777 (fmask 0); a read-only file on a
// volume with fmask 0222 keeps its read-only attribute when its entry is written again.
TEST_F(fat_names_suite, showexec_modes_and_the_kept_read_only_attribute)
{
    run([] {
        {
            mounted mnt(mkfs("-F 16 -s 1", 8192), "showexec,fmask=0");
            ASSERT_EQ(mnt.err, 0) << log();
            ASSERT_EQ(create(p("FOO.TXT")), 0);
            ASSERT_EQ(create(p("FOO.EXE")), 0);
            stat_attrs st;
            ASSERT_EQ(stat_of(p("FOO.TXT"), &st), 0);
            EXPECT_EQ(st.mode & 07777, 0666u);
            ASSERT_EQ(stat_of(p("FOO.EXE"), &st), 0);
            EXPECT_EQ(st.mode & 07777, 0777u);
            mnt.done();
        }
        bytes img = filled("-F 16 -s 1", 8192, {}, {"RO.TXT"});
        long at = root_entry(img, "RO      TXT");
        ASSERT_GT(at, 0);
        img[size_t(at) + 11] |= 0x01;
        mounted mnt(img, "fmask=0222");
        ASSERT_EQ(mnt.err, 0) << log();
        stat_attrs st;
        ASSERT_EQ(stat_of(p("RO.TXT"), &st), 0);
        EXPECT_EQ(st.mode & 0222, 0u);
        ASSERT_EQ(rename_flags(p("RO.TXT"), p("MOVED.TXT"), 0), 0);
        img = mnt.done();
        long moved = root_entry(img, "MOVED   TXT");
        ASSERT_GT(moved, 0);
        EXPECT_EQ(img[size_t(moved) + 11] & 0x01, 0x01);
    });
}

// Lookups: FILE. finds file; with check=s, File finds neither file nor its alias FILE; a
// failed lookup's negative dentry gives way to a create of the name; a lookup by the alias
// after one by the long name moves the existing dentry to the alias.
TEST_F(fat_names_suite, trailing_dots_strict_check_and_negative_dentries)
{
    run([] {
        for (const char *opts : {"", "check=s"}) {
            SCOPED_TRACE(opts);
            mounted mnt(mkfs("-F 16 -s 1", 8192), opts);
            ASSERT_EQ(mnt.err, 0) << log();
            ASSERT_EQ(create(p("file")), 0);
            stat_attrs a, b;
            ASSERT_EQ(stat_of(p("file"), &a), 0);
            ASSERT_EQ(stat_of(p("FILE."), &b), 0);
            EXPECT_EQ(a.ino, b.ino);
            if (*opts)
                EXPECT_EQ(stat_of(p("File"), &b), -ENOENT);
            else
                EXPECT_EQ(stat_of(p("File"), &b), 0);
            EXPECT_EQ(stat_of(p("later"), &b), -ENOENT);
            ASSERT_EQ(create(p("later")), 0);
            EXPECT_EQ(stat_of(p("later"), &b), 0);
            // The alias after the long name: the same dentry, moved to the alias.
            ASSERT_EQ(create(p("A Long Name")), 0);
            path by_long, by_alias;
            ASSERT_EQ(kern_path(p("A Long Name").c_str(), 0, &by_long), 0);
            ASSERT_EQ(kern_path(p("ALONGN~1").c_str(), 0, &by_alias), 0);
            EXPECT_EQ(by_long.dentry, by_alias.dentry);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(by_alias.dentry->d_name.name), by_alias.dentry->d_name.len),
                      "ALONGN~1");
            path_put(&by_long);
            path_put(&by_alias);
            mnt.done();
        }
    });
}

// A directory of exactly 65536 entries (4096 clusters of 512 bytes, filled in the image) cannot
// grow: a new name fails with -ENOSPC; its last entry is still found.
TEST_F(fat_names_suite, a_directory_of_65536_entries_cannot_grow)
{
    run([] {
        bytes img = image_with("-F 32 -s 1", 40960, {"mmd -i IMG ::d"});
        const size_t csize = 512, per = csize / 32;
        ASSERT_EQ(img[13], 1);
        size_t fat = size_t(get16(img, 14)) * 512, fat_bytes = size_t(get32(img, 36)) * 512;
        size_t data = fat + img[16] * fat_bytes;
        auto cluster_at = [&](u32 c) { return data + (c - 2) * csize; };
        // d's entry in the root's first cluster.
        size_t root = cluster_at(get32(img, 44)), d = 0;
        for (size_t off = root; off < root + csize; off += 32)
            if (!std::memcmp(&img[off], "D          ", 11))
                d = off;
        ASSERT_NE(d, 0u);
        u32 first = u32(get16(img, d + 26)) | u32(get16(img, d + 20)) << 16;
        std::vector<u32> chain = {first};
        for (u32 c = 3; chain.size() < 4096 && (c + 1) * 4 <= fat_bytes; c++)
            if (c != first && (get32(img, fat + 4 * c) & 0x0fffffff) == 0)
                chain.push_back(c);
        ASSERT_EQ(chain.size(), 4096u);
        for (size_t k = 0; k < chain.size(); k++)
            for (unsigned copy = 0; copy < img[16]; copy++)
                put32(img, fat + copy * fat_bytes + 4 * chain[k], k + 1 < chain.size() ? chain[k + 1] : 0x0fffffff);
        // Entries 2..65535 ("." and ".." come first): E0000002 .. E000FFFF, plain files.
        for (size_t i = 2; i < 65536; i++) {
            size_t off = cluster_at(chain[i / per]) + (i % per) * 32;
            char name[12];
            std::snprintf(name, sizeof(name), "E%07zX   ", i);
            std::memset(&img[off], 0, 32);
            std::memcpy(&img[off], name, 11);
            img[off + 11] = 0x20;
        }
        mounted mnt(img, "");
        ASSERT_EQ(mnt.err, 0) << log();
        stat_attrs st;
        ASSERT_EQ(stat_of(p("d"), &st), 0);
        EXPECT_EQ(st.size, 65536 * 32);
        EXPECT_EQ(stat_of(p("d/E000FFFF"), &st), 0);
        EXPECT_EQ(create(p("d/new")), -ENOSPC);
        EXPECT_EQ(stat_of(p("d/new"), &st), -ENOENT);
        mnt.done();
    });
}
