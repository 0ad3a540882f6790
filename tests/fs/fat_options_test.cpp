// FAT mount options and their listing, the character sets a mount loads, the volume-dirty bit
// with remount and unmount, statfs, and the error policy with its rate limit.
#include <gtest/gtest.h>

#include <asm/test_points.h>

#include "fat_env.h"

using namespace fat_test;

namespace {

// Boots the test kernel before each test, then mounts freshly made FAT images from a simulated
// disk and checks the mount result, the log, the superblock and the raw bytes left on disk. An
// image is built once per test or loop round and copied into a new disk for each scenario, so what
// one mount writes can't reach the next. The log, the recorded module requests and the module hook
// are shared by the whole process, so a test clears them before the step it measures. Checks on
// the state after unmount come last, while the disk object is still alive.
struct fat_options_suite : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// Filled by record_request across mounts and shared by the whole process, so it must be cleared
// before each mount whose requests are compared.
std::vector<std::string> module_requests;

// Stands in for the module loader: it notes the name and returns 0 without registering any table.
// A character set that is not built in therefore stays missing after the request, and the mount
// has to fail on its own lookup.
int record_request(const char *name, bool)
{
    module_requests.push_back(name);
    return 0;
}

// The search resumes one character after the start of a match, so overlapping matches count too:
// "aa" occurs twice in "aaa".
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A volume found dirty is left dirty and warns at each read-write mount.
void found_dirty(const bytes &img, size_t state)
{
    // One disk serves both rounds, so the second mount sees exactly what the first unmount left
    // behind. A new disk per round would hide a dirty bit cleared by mistake.
    fat_disk disk(img);
    for (int round = 0; round < 2; round++) {
        // Without this, the warning from round one would satisfy the check in round two.
        test_log::clear();
        fat_mount d = mount();
        ASSERT_EQ(d.err, 0);
        EXPECT_TRUE(logged("FAT-fs (fatd): Volume was not properly unmounted. Some data may be corrupt. "
                           "Please run fsck.\n"))
            << log();
        // The mount remembers the state it found, which is how a later remount or unmount can tell
        // this volume from one that it marked dirty itself.
        EXPECT_EQ(d.sbi()->was_dirty, 1u);
        EXPECT_EQ(remount(d, true), 0);
        // On a volume found clean the same read-only remount brings this byte to 0; here it must
        // stay 1, because the earlier damage has not been repaired.
        EXPECT_EQ(disk.byte_at(state), 1);
        EXPECT_EQ(remount(d, false), 0);
        unmount(d);
        EXPECT_EQ(disk.byte_at(state), 1);
    }
}

} // namespace

// Each option list: the mount's result and, when it mounts, the listing after "rw".
TEST_F(fat_options_suite, options_set_the_record_and_the_listing_shows_them_in_order)
{
    run([] {
        const bytes img = mkfs("-F 16 -s 2", 16384);
        // The part of the listing shared by cases that keep the default character sets and short
        // name mode. Cases that change the short name mode spell the whole text out instead.
        const std::string tail = ",codepage=437,iocharset=iso8859-1,shortname=mixed";
        struct option_case {
            // Applied in the order given, so a later option overrides an earlier one: umask=022
            // sets both masks, then fmask=0133 replaces the file mask alone, giving
            // fmask=0133,dmask=0022. A null value means a bare flag such as "quiet".
            std::vector<option> opts;
            int err;
            // Compared exactly, so it fixes the order as well as the values. allow_utime appears
            // only when it is not zero: dmask 020 leaves 022 & ~020 = 002, which is listed, while
            // dmask 022 leaves 0 and nothing is shown. It stays empty for failing cases, where it
            // is not read.
            std::string shown;
        } cases[] = {
            {{{"umask", "022"}, {"fmask", "0133"}}, 0, ",fmask=0133,dmask=0022" + tail + ",errors=remount-ro"},
            {{{"umask", "077"}}, 0, ",fmask=0077,dmask=0077" + tail + ",errors=remount-ro"},
            {{{"umask", "022"}, {"uid", "1000"}, {"gid", "100"}}, 0,
             ",uid=1000,gid=100,fmask=0022,dmask=0022" + tail + ",errors=remount-ro"},
            {{{"umask", "022"}, {"allow_utime", "0777"}}, 0,
             ",fmask=0022,dmask=0022,allow_utime=0022" + tail + ",errors=remount-ro"},
            // An unset allow_utime becomes what dmask leaves of 022.
            {{{"umask", "020"}}, 0, ",fmask=0020,dmask=0020,allow_utime=0002" + tail + ",errors=remount-ro"},
            {{{"umask", "022"}, {"time_offset", "0"}}, 0, ",fmask=0022,dmask=0022" + tail + ",tz=UTC,errors=remount-ro"},
            {{{"umask", "022"}, {"tz", "UTC"}}, 0, ",fmask=0022,dmask=0022" + tail + ",tz=UTC,errors=remount-ro"},
            {{{"umask", "022"}, {"time_offset", "-60"}}, 0,
             ",fmask=0022,dmask=0022" + tail + ",time_offset=-60,errors=remount-ro"},
            {{{"umask", "022"}, {"time_offset", "1440"}}, 0,
             ",fmask=0022,dmask=0022" + tail + ",time_offset=1440,errors=remount-ro"},
            {{{"time_offset", "-1441"}}, -EINVAL, ""},
            {{{"time_offset", "1441"}}, -EINVAL, ""},
            {{{"tz", "CET"}}, -EINVAL, ""},
            {{{"umask", "022"}, {"nocase", nullptr}}, 0,
             ",fmask=0022,dmask=0022,codepage=437,iocharset=iso8859-1,shortname=win95,errors=remount-ro"},
            {{{"umask", "022"}, {"shortname", "lower"}}, 0,
             ",fmask=0022,dmask=0022,codepage=437,iocharset=iso8859-1,shortname=lower,errors=remount-ro"},
            {{{"umask", "022"}, {"shortname", "winnt"}}, 0,
             ",fmask=0022,dmask=0022,codepage=437,iocharset=iso8859-1,shortname=winnt,errors=remount-ro"},
            {{{"shortname", "dos"}}, -EINVAL, ""},
            {{{"umask", "022"}, {"check", "s"}, {"usefree", nullptr}, {"quiet", nullptr}, {"showexec", nullptr},
              {"sys_immutable", nullptr}, {"utf8", nullptr}, {"nonumtail", nullptr}, {"rodir", nullptr},
              {"flush", nullptr}, {"errors", "continue"}, {"nfs", nullptr}, {"dos1xfloppy", nullptr}},
             0,
             ",fmask=0022,dmask=0022" + tail +
                 ",check=s,usefree,quiet,showexec,sys_immutable,utf8,nonumtail,rodir,flush,errors=continue,"
                 "nfs=stale_rw,dos1xfloppy"},
            {{{"umask", "022"}, {"check", "relaxed"}, {"errors", "panic"}, {"nfs", "nostale_ro"}}, 0,
             ",fmask=0022,dmask=0022" + tail + ",check=r,errors=panic,nfs=nostale_ro"},
            // uni_xlate wins over utf8; utf8=0 and nonumtail=0 undo.
            {{{"umask", "022"}, {"utf8", nullptr}, {"uni_xlate", nullptr}}, 0,
             ",fmask=0022,dmask=0022" + tail + ",uni_xlate,errors=remount-ro"},
            {{{"umask", "022"}, {"utf8", "yes"}, {"utf8", "0"}, {"nonumtail", "1"}, {"nonumtail", "no"}}, 0,
             ",fmask=0022,dmask=0022" + tail + ",errors=remount-ro"},
            {{{"utf8", "maybe"}}, -EINVAL, ""},
            {{{"errors", "ignore"}}, -EINVAL, ""},
            {{{"check", "x"}}, -EINVAL, ""},
            {{{"umask", "8"}}, -EINVAL, ""},
            {{{"uid", "x"}}, -EINVAL, ""},
            {{{"codepage", "cp437"}}, -EINVAL, ""},
            {{{"bogus", nullptr}}, -EINVAL, ""},
            {{{"bogus", "1"}}, -EINVAL, ""},
            {{{"usefree", "1"}}, -EINVAL, ""},
            {{{"conv", "maybe"}}, -EINVAL, ""},
            {{{"umask", "022"}, {"discard", nullptr}}, 0, ",fmask=0022,dmask=0022" + tail + ",errors=remount-ro,discard"},
            {{{"umask", "022"}, {"conv", "binary"}, {"posix", nullptr}, {"fat", "12"}, {"cvf_format", "x"}}, 0,
             ",fmask=0022,dmask=0022" + tail + ",errors=remount-ro"},
        };
        for (const option_case &c : cases) {
            std::string trace;
            // The value is added only when present, since building a std::string from a null
            // pointer is undefined.
            for (const option &o : c.opts)
                trace += std::string(o.first) + (o.second ? std::string("=") + o.second : "") + " ";
            SCOPED_TRACE(trace);
            fat_disk disk(img);
            test_log::clear();
            fat_mount m = mount(c.opts);
            EXPECT_EQ(m.err, c.err) << log();
            // A rejected option list leaves no mounted volume, so there is nothing to list or
            // unmount.
            if (m.err)
                continue;
            EXPECT_EQ(shown_options(m.sb), c.shown);
            // Holds for each accepted list, including those with shortname=, nocase or posix: none
            // of them turns long names off.
            EXPECT_TRUE(m.sbi()->options.vfat_names);
            unmount(m);
        }
    });
}

// The obsolete options: the parser's warning, the file system's note, no effect.
TEST_F(fat_options_suite, obsolete_options_are_noted_and_ignored)
{
    run([] {
        fat_disk disk(mkfs("-F 12", 1440));
        test_log::clear();
        // An obsolete option still has its value checked: "b" is accepted here, while conv=maybe
        // in the option table above fails with -EINVAL.
        fat_mount m = mount({{"conv", "b"}, {"blocksize", "512"}});
        ASSERT_EQ(m.err, 0) << log();
        EXPECT_TRUE(logged("FAT-fs: \"conv\" option is obsolete, not supported now\n")) << log();
        EXPECT_TRUE(logged("FAT-fs: \"blocksize\" option is obsolete, not supported now\n")) << log();
        EXPECT_TRUE(logged("Deprecated parameter 'conv'")) << log();
        unmount(m);
    });
}

// The code page and the I/O character set: the built-in ones load without a module request;
// others ask for "nls_<name>" and fail the mount.
TEST_F(fat_options_suite, character_sets_are_loaded_at_mount)
{
    run([] {
        const bytes img = mkfs("-F 16 -s 2", 16384);
        module_requests.clear();
        // A process-wide hook, set back to null once the failing mounts are done.
        hosted_request_module = record_request;
        {
            fat_disk disk(img);
            fat_mount m = mount();
            ASSERT_EQ(m.err, 0) << log();
            EXPECT_STREQ(m.sbi()->codepage_table->charset, "cp437");
            EXPECT_STREQ(m.sbi()->io_charset_table->charset, "iso8859-1");
            // Both default tables were found without asking the loader, so the requests recorded
            // below come from the named character set alone.
            EXPECT_TRUE(module_requests.empty());
            unmount(m);
        }
        struct charset_case {
            std::vector<option> opts;
            // The complete list in order; one extra or repeated request fails the comparison.
            std::vector<std::string> requests;
            std::vector<std::string> messages;
        } cases[] = {
            {{{"codepage", "850"}}, {"nls_cp850"}, {"FAT-fs (fatd): codepage cp850 not found\n"}},
            {{{"iocharset", "utf8"}},
             {"nls_utf8"},
             {"FAT-fs (fatd): utf8 is not a recommended IO charset for FAT filesystems, filesystem will be case "
              "sensitive!\n",
              "FAT-fs (fatd): IO charset utf8 not found\n"}},
            {{{"iocharset", "koi8-r"}}, {"nls_koi8-r"}, {"FAT-fs (fatd): IO charset koi8-r not found\n"}},
        };
        for (const charset_case &c : cases) {
            // The last message is the one that names the missing table; for utf8 a warning about
            // the choice comes before it.
            SCOPED_TRACE(c.messages.back());
            fat_disk disk(img);
            module_requests.clear();
            test_log::clear();
            EXPECT_EQ(mount_error(c.opts), -EINVAL);
            EXPECT_EQ(module_requests, c.requests);
            for (const std::string &msg : c.messages)
                EXPECT_TRUE(logged(msg)) << log();
            // The tables are loaded before the volume is marked dirty, so a mount that fails here
            // leaves the image identical byte for byte.
            EXPECT_EQ(disk.image(), img) << "nothing written";
        }
        hosted_request_module = nullptr;
        // iocharset=iso8859-1 given by name is the same table.
        fat_disk disk(img);
        // The option is given twice and the last one wins. It also shows that cp437, the default
        // code page, can serve as the I/O character set.
        fat_mount m = mount({{"iocharset", "iso8859-1"}, {"iocharset", "cp437"}});
        ASSERT_EQ(m.err, 0) << log();
        EXPECT_STREQ(m.sbi()->io_charset_table->charset, "cp437");
        unmount(m);
    });
}

// The dirty bit: set while mounted read-write, cleared by a read-only remount at once and set
// again by a read-write one; a volume found dirty stays dirty and warns at each mount.
TEST_F(fat_options_suite, the_dirty_bit_follows_mounts_and_remounts)
{
    run([] {
        for (const char *args : {"-F 16 -s 2", "-F 32 -s 1"}) {
            SCOPED_TRACE(args);
            const bytes img = mkfs(args, 16384);
            // Offset of the state byte in the boot sector: 65 in the FAT32 layout, 37 in the FAT12
            // and FAT16 one. Of the two argument strings only the first option of the second
            // contains "32".
            const size_t state = std::string(args).find("32") != std::string::npos ? 65 : 37;
            // Declared outside the block so that the image outlives the first disk; found_dirty
            // then attaches a disk of its own.
            bytes dirty;
            {
                fat_disk disk(img);
                fat_mount m = mount();
                ASSERT_EQ(m.err, 0) << log();
                EXPECT_EQ(disk.byte_at(state), 1);
                const std::string shown = shown_options(m.sb);
                // Even an unknown option is accepted here, though "bogus" fails a first mount with
                // -EINVAL: a remount acts on the read-only flag and leaves the stored options as
                // they were.
                EXPECT_EQ(remount(m, true, {{"uid", "5"}, {"errors", "panic"}, {"bogus", nullptr}}), 0);
                EXPECT_TRUE(m.sb->s_flags & SBF_RDONLY);
                EXPECT_EQ(disk.byte_at(state), 0) << "clean at once";
                EXPECT_EQ(shown_options(m.sb), shown) << "options at remount change nothing";
                // The volume is still mounted at this point, so the read-only remount alone must
                // leave a consistent image.
                EXPECT_TRUE(fsck(disk.image()).clean);
                EXPECT_EQ(remount(m, false), 0);
                EXPECT_FALSE(m.sb->s_flags & SBF_RDONLY);
                EXPECT_EQ(disk.byte_at(state), 1);
                unmount(m);
                EXPECT_EQ(disk.byte_at(state), 0);
                EXPECT_TRUE(fsck(disk.image()).clean);

                // A read-only mount writes nothing.
                fat_mount ro = mount({}, SBF_RDONLY);
                ASSERT_EQ(ro.err, 0);
                EXPECT_EQ(disk.byte_at(state), 0);
                unmount(ro);
                // Compared with the original image, not with a copy taken before this mount, so it
                // also proves that the read-write cycle above restored each byte it had changed.
                EXPECT_EQ(disk.image(), img);
                dirty = disk.image();
            }

            // Found dirty: left dirty, with the warning at each read-write mount.
            dirty[state] |= 1;
            found_dirty(dirty, state);
        }
    });
}

// statfs of 1000 clusters of 4096 bytes.
TEST_F(fat_options_suite, statfs_reports_clusters_and_their_size)
{
    run([] {
        bytes img = mkfs("-F 12 -s 8", 8192);
        // Boot sector fields: reserved sectors, number of FATs, root directory entries and sectors
        // per FAT.
        unsigned reserved = get16(img, 14), fats = img[16], root = get16(img, 17), fatlen = get16(img, 22);
        // First data sector, which is also the count of sectors that hold no clusters. A root
        // entry takes 32 bytes, so 512 entries would fill 32 sectors of 512 bytes.
        u32 ds = reserved + fats * fatlen + root * 32 / 512;
        // Rewrites the 16-bit total sector count so that exactly 1000 clusters of 8 sectors follow
        // the metadata. It must happen before the disk takes the image, as the mount derives its
        // cluster count from this field.
        put16(img, 19, ds + 1000 * 8);
        fat_disk disk(img);
        fat_mount m = mount();
        ASSERT_EQ(m.err, 0) << log();
        kstatfs st = statfs(m);
        // 8 sectors of 512 bytes.
        EXPECT_EQ(st.f_bsize, 4096);
        EXPECT_EQ(st.f_blocks, 1000u);
        EXPECT_EQ(st.f_bfree, 1000u);
        // FAT has no fixed inode table, so there is no file count to report.
        EXPECT_EQ(st.f_files, 0u);
        // FAT12 has no FSINFO sector to supply a free count, so it has to come from the FAT
        // itself; afterwards it is marked valid.
        EXPECT_EQ(m.sbi()->free_clusters_valid, 1u);
        unmount(m);
    });
}

// The errors= policy after each report: remount-ro turns the volume read-only once (the dirty
// bit stays), continue does nothing; rate-limited reports print ten of eleven but apply the
// policy to all.
TEST_F(fat_options_suite, the_error_policy_and_its_rate_limit)
{
    run([] {
        const bytes img = mkfs("-F 16 -s 2", 16384);
        {
            fat_disk disk(img);
            fat_mount m = mount();
            ASSERT_EQ(m.err, 0);
            test_log::clear();
            fat_fs_error(m.sb, "first %d", 1);
            fat_fs_error(m.sb, "second %d", 2);
            EXPECT_TRUE(m.sb->s_flags & SBF_RDONLY);
            // Both errors are printed, but the second finds the volume already read-only and so
            // adds no second notice.
            EXPECT_EQ(count_of(log(), "FAT-fs (fatd): Filesystem has been set read-only\n"), 1u) << log();
            EXPECT_TRUE(logged("FAT-fs (fatd): error, first 1\n")) << log();
            EXPECT_TRUE(logged("FAT-fs (fatd): error, second 2\n")) << log();
            unmount(m);
            // Unlike a requested read-only remount, the switch after an error must not mark the
            // volume clean, so the next mount will warn about it.
            EXPECT_EQ(disk.byte_at(37), 1) << "the dirty bit is left alone";
        }
        {
            fat_disk disk(img);
            fat_mount m = mount({{"errors", "continue"}});
            ASSERT_EQ(m.err, 0);
            test_log::clear();
            fat_fs_error(m.sb, "ignored");
            EXPECT_FALSE(m.sb->s_flags & SBF_RDONLY);
            EXPECT_FALSE(logged("read-only")) << log();
            unmount(m);
            // The volume stayed read-write, so unmount cleared the dirty bit as usual and the
            // checker finds nothing.
            EXPECT_TRUE(fsck(disk.image()).clean);
        }
        {
            fat_disk disk(img);
            fat_mount m = mount();
            ASSERT_EQ(m.err, 0);
            test_log::clear();
            int applied = 0;
            for (int i = 0; i < 11; i++) {
                fat_fs_error_ratelimit(m.sb, "report %d", i);
                // Tested after each call, so a report whose text was suppressed must still have
                // switched the volume to read-only.
                if (m.sb->s_flags & SBF_RDONLY)
                    applied++;
                // Makes the volume writable again by hand, so that the next report has something
                // to switch. Without it the notice would appear once, not eleven times.
                m.sb->s_flags &= ~SBF_RDONLY;
            }
            EXPECT_EQ(applied, 11);
            // The search text stops before the number, so it matches whichever reports got
            // through: ten of the eleven.
            EXPECT_EQ(count_of(log(), "FAT-fs (fatd): error, report"), 10u) << log();
            // The notice is not rate-limited along with the report, so even the suppressed report
            // leaves one.
            EXPECT_EQ(count_of(log(), "Filesystem has been set read-only"), 11u) << log();
            unmount(m);
        }
    });
}
