// The superblock-editing commands of mounted ext4 volumes made by mke2fs on a memory disk: the
// label and the UUID set and read back, written to the primary superblock and every backup
// (read by dumpe2fs), a backup with a bad checksum left alone, the refused requests, and the
// overhead stored by a read-write mount; e2fsck -fn checks the volumes afterwards.
#include <gtest/gtest.h>

#include <cstring>

#include <vorel/ioctl.h>

#include <tests/shared/user_memory.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
using fs_test::has;
namespace ei = ext4_images;

namespace {

// Runs superblock ioctls against mounted images and judges the result from outside the mount. Each
// test gets image bytes and a path from volume(), hands the bytes to with_volume(), and passes a
// callback that issues commands on the open root directory. with_volume() unmounts, saves the disk
// as after.img beside the source image and returns that path. The checks then read the saved file
// through sb_field() and e2fsck, so they see what was written to disk and not what the mounted
// volume remembers.
struct ext4_sbcmd : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// The command numbers are spelled out, so a changed definition in a kernel header cannot silently
// change what these tests send.
constexpr unsigned IOC_GETFSLABEL = 0x41009431;
constexpr unsigned IOC_SETFSLABEL = 0x81009432;
constexpr unsigned IOC_GETFSUUID = 0x4008662C;
constexpr unsigned IOC_SETFSUUID = 0x8008662C;

// 4 KiB blocks in groups of 2048: backups in groups 1, 3 and 5 (blocks 2048, 6144, 10240).
const char *seeded_options = "-t ext4 -b 4096 -g 2048 -O metadata_csum,metadata_csum_seed,has_journal";
// Without a stored seed the metadata checksums depend on the UUID, which the refusal at the end of
// the UUID test needs.
const char *plain_csum_options = "-t ext4 -b 4096 -g 2048 -O metadata_csum,^metadata_csum_seed,has_journal";
// Must agree with the -g option and the image size: 48 MiB is 12288 blocks, or six groups (0-5),
// so group 5 at 5 * 2048 = 10240 holds the last copy. A volume reaching group 7 would need another
// entry.
const unsigned backups[] = {2048, 6144, 10240};

// Takes a user pointer that is already placed, so a test can read the reply from the same buffer
// afterwards or pass a pointer that must fault.
long ioc(open_inode &o, unsigned cmd, void *arg) { return vfs_ioctl(o.f, cmd, reinterpret_cast<unsigned long>(arg)); }

// A field of dumpe2fs -h for the primary superblock (block 0) or a backup.
std::string sb_field(const std::string &image, unsigned block, const std::string &name)
{
    // A backup needs both -o options, for example "-o superblock=2048 -o blocksize=4096"; block 0
    // leaves them out. The sed expression strips only up to the first colon and the padding after
    // it, so a value containing colons survives.
    std::string cmd = "dumpe2fs -h " + (block ? "-o superblock=" + std::to_string(block) + " -o blocksize=4096 " : "") +
                      image + " 2>/dev/null | grep '^" + name + ":' | sed 's/^[^:]*: *//'";
    std::string out = ei::command_output(cmd);
    // Without the newline and trailing blanks the value compares equal to a plain string. A field
    // that dumpe2fs does not print comes back empty.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// An ASSERT that fails inside fn leaves only fn, so the unmount and the save still happen. If the
// mount itself fails, fn never runs and the returned path is empty.
template <typename F> std::string with_volume(const std::vector<uint8_t> &img, const std::string &dir, F fn)
{
    std::string out;
    fs_test::run([&] {
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4", {}, 0);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            // Inode 2 is the ext4 root directory. The inner block ends the life of o before the
            // volume is unmounted.
            open_inode o(m, 2);
            ASSERT_EQ(o.err, 0);
            fn(m, o);
        }
        unmount_volume(m);
        // Saved only after the unmount, so the offline tools read a volume that is no longer in
        // use.
        out = dir + "/after.img";
        EXPECT_TRUE(disk.save(out));
    });
    return out;
}

TEST_F(ext4_sbcmd, label_set_read_back_and_written_to_every_backup)
{
    std::string path;
    std::vector<uint8_t> img = volume(48 * 1024, seeded_options, &path);
    std::string dir = path.substr(0, path.rfind('/'));
    std::string after = with_volume(img, dir, [&](ext4_mount &, open_inode &o) {
        // Sixteen bytes then a NUL: the whole 16-byte field.
        char label[256] = "sixteen-bytes-ok";
        ASSERT_EQ(std::strlen(label), 16u);
        EXPECT_EQ(ioc(o, IOC_SETFSLABEL, test_user::place(label, 17)), 0);
        void *got = test_user::place(nullptr, 17);
        EXPECT_EQ(ioc(o, IOC_GETFSLABEL, got), 0);
        // The terminator is compared too: 16 label bytes and one NUL make the 17 bytes read.
        EXPECT_EQ(test_user::read(got, 17), std::string("sixteen-bytes-ok") + '\0');
        // Seventeen bytes without a NUL: refused, the label stays.
        char longer[18] = "seventeen-bytes-x";
        // The array has room for a NUL as its 18th byte, but only the first 17 are placed, so the
        // command sees no terminator.
        EXPECT_EQ(ioc(o, IOC_SETFSLABEL, test_user::place(longer, 17)), -EINVAL);
        // A shorter label clears the rest of the field.
        char shorter[17] = "vorel";
        EXPECT_EQ(ioc(o, IOC_SETFSLABEL, test_user::place(shorter, 17)), 0);
        EXPECT_EQ(ioc(o, IOC_GETFSLABEL, got), 0);
        // Five letters and twelve zeros fill the 17 bytes; leftovers of the sixteen-byte label
        // would show up here.
        EXPECT_EQ(test_user::read(got, 17), std::string("vorel") + std::string(12, '\0'));
        // Bad pointers.
        EXPECT_EQ(ioc(o, IOC_SETFSLABEL, test_user::unmapped()), -EFAULT);
        EXPECT_EQ(ioc(o, IOC_GETFSLABEL, test_user::unmapped()), -EFAULT);
        // These eight bytes include all of "vorel" and its NUL, yet a fault is expected: finding
        // the terminator early does not make a short buffer acceptable.
        EXPECT_EQ(ioc(o, IOC_SETFSLABEL, test_user::place(shorter, 8, true)), -EFAULT);
    });
    EXPECT_TRUE(ei::e2fsck_clean(after)) << e2fsck_output(after);
    // The faulting calls came after the last accepted label, so this also shows that they left the
    // name alone.
    EXPECT_EQ(sb_field(after, 0, "Filesystem volume name"), "vorel");
    for (unsigned b : backups)
        EXPECT_EQ(sb_field(after, b, "Filesystem volume name"), "vorel") << b;
}

TEST_F(ext4_sbcmd, uuid_get_set_and_refusals)
{
    std::string path;
    std::vector<uint8_t> img = volume(48 * 1024, seeded_options, &path);
    std::string dir = path.substr(0, path.rfind('/'));
    std::string old_uuid = sb_field(path, 0, "Filesystem UUID");
    const uint8_t new_uuid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef,
                                  0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    std::string after = with_volume(img, dir, [&](ext4_mount &, open_inode &o) {
        // Length 0 asks for the size: 16 comes back, no UUID bytes.
        uint8_t req[24] = {};
        // The 24 bytes are a 32-bit length, 32-bit flags and the 16 UUID bytes from offset 8. The
        // reply comes back in the same buffer.
        void *u = test_user::place(req, sizeof req);
        EXPECT_EQ(ioc(o, IOC_GETFSUUID, u), 0);
        std::string back = test_user::read(u, 24);
        uint32_t len;
        std::memcpy(&len, back.data(), 4);
        EXPECT_EQ(len, 16u);
        EXPECT_EQ(back.substr(8), std::string(16, '\0'));
        // Too short, or flags set: refused.
        uint32_t hdr[6] = {8, 0};
        EXPECT_EQ(ioc(o, IOC_GETFSUUID, test_user::place(hdr, 24)), -EINVAL);
        uint32_t flagged[6] = {16, 1};
        EXPECT_EQ(ioc(o, IOC_GETFSUUID, test_user::place(flagged, 24)), -EINVAL);
        // The length is a valid 16 here, which leaves the flags as the only reason to refuse.
        EXPECT_EQ(ioc(o, IOC_SETFSUUID, test_user::place(flagged, 24)), -EINVAL);
        EXPECT_EQ(ioc(o, IOC_GETFSUUID, test_user::unmapped()), -EFAULT);
        // Set, then read back.
        uint8_t set[24] = {};
        uint32_t sixteen = 16;
        std::memcpy(set, &sixteen, 4);
        std::memcpy(set + 8, new_uuid, 16);
        EXPECT_EQ(ioc(o, IOC_SETFSUUID, test_user::place(set, sizeof set)), 0);
        uint32_t ask[6] = {16, 0};
        void *g = test_user::place(ask, 24);
        EXPECT_EQ(ioc(o, IOC_GETFSUUID, g), 0);
        EXPECT_EQ(test_user::read(g, 24).substr(8), std::string(reinterpret_cast<const char *>(new_uuid), 16));
    });
    EXPECT_TRUE(ei::e2fsck_clean(after)) << e2fsck_output(after);
    // The bytes of new_uuid in array order, with hyphens after bytes 4, 6, 8 and 10.
    const char *want = "12345678-9abc-4def-8011-223344556677";
    // If the image already had this UUID, the checks below would pass without anything being
    // written.
    EXPECT_NE(old_uuid, want);
    EXPECT_EQ(sb_field(after, 0, "Filesystem UUID"), want);
    for (unsigned b : backups)
        EXPECT_EQ(sb_field(after, b, "Filesystem UUID"), want) << b;

    // Checksums seeded from the UUID itself: the UUID cannot change.
    std::string path2;
    std::vector<uint8_t> img2 = volume(16 * 1024, plain_csum_options, &path2);
    with_volume(img2, path2.substr(0, path2.rfind('/')), [&](ext4_mount &, open_inode &o) {
        uint8_t set[24] = {};
        uint32_t sixteen = 16;
        std::memcpy(set, &sixteen, 4);
        std::memcpy(set + 8, new_uuid, 16);
        // The request is the same as the one accepted above; the volume's checksum options make
        // the difference.
        EXPECT_EQ(ioc(o, IOC_SETFSUUID, test_user::place(set, sizeof set)), -EOPNOTSUPP);
    });
}

TEST_F(ext4_sbcmd, a_backup_with_a_bad_checksum_is_left_and_reported)
{
    std::string path;
    std::vector<uint8_t> img = volume(48 * 1024, seeded_options, &path);
    std::string dir = path.substr(0, path.rfind('/'));
    // Group 3's copy gets a changed byte in its unused tail: its checksum no longer matches.
    size_t at = size_t(6144) * 4096 + 0x300;
    // A backup superblock starts at the beginning of its block, so the byte lies 768 bytes into
    // the 1024-byte copy. XOR with a non-zero value changes it whatever it held.
    img[at] ^= 0x5A;
    std::string log;
    std::string after = with_volume(img, dir, [&](ext4_mount &, open_inode &o) {
        // Drops the mount's own messages, so the warning looked for below must come from the label
        // command.
        test_log::clear();
        char label[17] = "checked";
        // A skipped backup does not fail the command, and the copy after it, at block 10240, is
        // still updated.
        EXPECT_EQ(ioc(o, IOC_SETFSLABEL, test_user::place(label, 17)), 0);
        log = test_log::plain();
    });
    EXPECT_TRUE(has(log, "Invalid checksum for backup superblock 6144")) << log;
    EXPECT_EQ(sb_field(after, 0, "Filesystem volume name"), "checked");
    EXPECT_EQ(sb_field(after, 2048, "Filesystem volume name"), "checked");
    EXPECT_EQ(sb_field(after, 10240, "Filesystem volume name"), "checked");
    std::vector<uint8_t> b = ei::read_file(after, 6144ull * 4096, 1024);
    // Guards the memcmp below, which would run past the end of a short read.
    ASSERT_EQ(b.size(), 1024u);
    // img already contains the flipped byte, so equality means the damaged copy was neither
    // relabelled nor given a new checksum.
    EXPECT_TRUE(std::memcmp(b.data(), img.data() + 6144ull * 4096, 1024) == 0);
}

TEST_F(ext4_sbcmd, a_read_write_mount_stores_the_overhead)
{
    std::string path;
    std::vector<uint8_t> img = volume(48 * 1024, seeded_options, &path);
    std::string dir = path.substr(0, path.rfind('/'));
    unsigned long overhead = 0;
    // The callback issues no command: mounting alone has to store the value. It is taken while
    // mounted, since m does not outlive with_volume().
    std::string after = with_volume(img, dir, [&](ext4_mount &m, open_inode &) { overhead = EXT4_SB(m.sb())->s_overhead; });
    ASSERT_GT(overhead, 0u);
    EXPECT_TRUE(ei::e2fsck_clean(after)) << e2fsck_output(after);
    EXPECT_EQ(sb_field(after, 0, "Overhead clusters"), std::to_string(overhead));
    EXPECT_EQ(sb_field(after, 2048, "Overhead clusters"), std::to_string(overhead));
}

constexpr unsigned IOC_GET_TUNE = 0x40E8662D;
constexpr unsigned IOC_SET_TUNE = 0x80E8662E;

// The 232-byte tuning record as user programs lay it out.
struct tune_record {
    // In a set request, set_flags selects which of the other fields are applied; fields not
    // selected are ignored, as the "ignored" string below shows.
    uint32_t set_flags, checkinterval;
    uint16_t errors_behavior, mnt_count, max_mnt_count, raid_stride;
    uint64_t last_check_time, reserved_blocks, blocks_count;
    uint32_t default_mnt_opts, reserved_uid, reserved_gid, raid_stripe_width;
    uint16_t encoding, encoding_flags;
    uint8_t def_hash_alg, pad_1[3];
    uint32_t feature[3], set_mask[3], clear_mask[3];
    char mount_opts[64];
    uint8_t pad[68];
};
// The layout has no hidden padding: 64 bytes up to pad_1, 36 of feature words, 64 of options and
// 68 of pad make 232, and the 64-bit fields start at offset 16.
static_assert(sizeof(tune_record) == 232);

TEST_F(ext4_sbcmd, tuning_parameters_read_set_and_refused)
{
    std::string path;
    // Hashed directories start switched off, so that the test can turn them on through the
    // command.
    std::vector<uint8_t> img = volume(48 * 1024, std::string(seeded_options) + ",^dir_index", &path);
    // An all-zero directory hash seed, as an old volume may have.
    ei::command_output("debugfs -w -R 'ssv hash_seed null' " + path + " 2>&1");
    // debugfs changed the file after volume() had returned its bytes, so they must be read again.
    img = ei::read_file(path);
    std::string dir = path.substr(0, path.rfind('/'));
    std::string blocks = sb_field(path, 0, "Block count");
    std::string after = with_volume(img, dir, [&](ext4_mount &, open_inode &o) {
        void *u = test_user::place(nullptr, sizeof(tune_record));
        ASSERT_EQ(ioc(o, IOC_GET_TUNE, u), 0);
        tune_record got;
        std::memcpy(&got, test_user::read(u, sizeof got).data(), sizeof got);
        // Eighteen flag bits are known; the "unknown flag" case below uses the next one, 0x40000.
        EXPECT_EQ(got.set_flags, 0x3FFFFu);
        EXPECT_EQ(std::to_string(got.blocks_count), blocks);
        // The first word allows 0x20, which is turned on below, but not 0x4, which a refused case
        // tries.
        EXPECT_EQ(got.set_mask[0], 0x0820u);
        EXPECT_EQ(got.set_mask[1], 0x36440u);
        EXPECT_EQ(got.set_mask[2], 0xA062u);
        // No feature may be cleared, which matches the "clearing a feature" refusal.
        EXPECT_EQ(got.clear_mask[0] | got.clear_mask[1] | got.clear_mask[2], 0u);
        EXPECT_EQ(got.feature[0] & 0x20u, 0u);

        // The option string, then the errors behaviour alone: the string stays.
        tune_record r = {};
        r.set_flags = 0x1000;
        std::strcpy(r.mount_opts, "nodelalloc");
        EXPECT_EQ(ioc(o, IOC_SET_TUNE, test_user::place(&r, sizeof r)), 0);
        r = {};
        r.set_flags = 0x1;
        r.errors_behavior = 2;
        // Flag 0x1000 is not set this time, so this text must not replace "nodelalloc".
        std::strcpy(r.mount_opts, "ignored");
        EXPECT_EQ(ioc(o, IOC_SET_TUNE, test_user::place(&r, sizeof r)), 0);
        // Hashed directories turned on over a zero seed get a seed.
        r = {};
        r.set_flags = 0x4000;
        r.set_mask[0] = 0x20;
        EXPECT_EQ(ioc(o, IOC_SET_TUNE, test_user::place(&r, sizeof r)), 0);

        struct bad_case {
            const char *what;
            void (*edit)(tune_record &);
            long err;
        };
        // Each edit starts from a zeroed record. The reserved count of 2^40 is far above half of
        // the 12288 blocks. The last case does not select the option string, yet its missing NUL
        // is still refused.
        const bad_case cases[] = {
            {"unknown flag", [](tune_record &t) { t.set_flags = 0x40000; }, -EOPNOTSUPP},
            {"errors behaviour 4", [](tune_record &t) { t.set_flags = 0x1, t.errors_behavior = 4; }, -EINVAL},
            {"hash 6", [](tune_record &t) { t.set_flags = 0x200, t.def_hash_alg = 6; }, -EINVAL},
            {"reserved over half", [](tune_record &t) { t.set_flags = 0x20, t.reserved_blocks = 1ull << 40; }, -EINVAL},
            {"both feature forms", [](tune_record &t) { t.set_flags = 0x6000; }, -EINVAL},
            {"clearing a feature", [](tune_record &t) { t.set_flags = 0x4000, t.clear_mask[0] = 0x20; }, -EOPNOTSUPP},
            {"a feature not allowed", [](tune_record &t) { t.set_flags = 0x4000, t.set_mask[0] = 0x4; }, -EOPNOTSUPP},
            {"encoding without casefold", [](tune_record &t) { t.set_flags = 0x10000, t.encoding = 1; }, -EINVAL},
            {"option string without NUL", [](tune_record &t) { t.set_flags = 0x1, std::memset(t.mount_opts, 'x', 64); }, -E2BIG},
        };
        for (const bad_case &c : cases) {
            tune_record t = {};
            c.edit(t);
            EXPECT_EQ(ioc(o, IOC_SET_TUNE, test_user::place(&t, sizeof t)), c.err) << c.what;
        }
        EXPECT_EQ(ioc(o, IOC_SET_TUNE, test_user::unmapped()), -EFAULT);
        EXPECT_EQ(ioc(o, IOC_GET_TUNE, test_user::unmapped()), -EFAULT);
    });
    EXPECT_TRUE(ei::e2fsck_clean(after)) << e2fsck_output(after);
    // The refused requests ran after the accepted ones, so these values also show that none of
    // them overwrote the settings, in the primary or in the first and last backups.
    for (unsigned b : {0u, 2048u, 10240u}) {
        EXPECT_EQ(sb_field(after, b, "Mount options"), "nodelalloc") << b;
        EXPECT_EQ(sb_field(after, b, "Errors behavior"), "Remount read-only") << b;
        EXPECT_TRUE(has(sb_field(after, b, "Filesystem features"), "dir_index")) << b;
        std::string seed = sb_field(after, b, "Directory Hash Seed");
        EXPECT_NE(seed, "");
        EXPECT_NE(seed, "00000000-0000-0000-0000-000000000000") << b;
    }
}

} // namespace
