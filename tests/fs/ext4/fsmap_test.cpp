// The space map (GETFSMAP) of volumes made by mke2fs on a memory disk: the records tile the
// device and equal what dumpe2fs lists of each group (superblocks, descriptors, reserved
// descriptors, bitmaps, inode tables, free ranges), counting mode, resumption in pieces, and
// the refused requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <vorel/ioctl.h>
#include <uapi/vorel/fsmap.h>

#include <tests/shared/user_memory.h>

#include "ext4_env.h"

using namespace vorel;
using namespace ext4_test;
namespace ei = ext4_images;

namespace {

struct ext4_fsmap : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

constexpr unsigned IOC_GETFSMAP = 0xC0C0583B;
constexpr uint32_t data_dev = (8u << 8) | 16u; // 8:16 new-encoded

using mapping = ei::space_run;

constexpr uint64_t own_free = ei::own_free, own_unknown = ei::own_unknown, own_fs = ei::own_fs;

// A request header with the keys given in bytes.
struct request {
    fsmap_head head = {};
    request(uint32_t count)
    {
        head.fmh_count = count;
        std::memset(&head.fmh_keys[1], 0xFF, sizeof head.fmh_keys[1]);
        std::memset(head.fmh_keys[1].fmr_reserved, 0, sizeof head.fmh_keys[1].fmr_reserved);
    }
};

struct answer {
    long ret = 0;
    fsmap_head head = {};
    std::vector<fsmap_record> recs;
};

answer query(open_inode &o, const request &rq)
{
    answer a;
    size_t bytes = sizeof(fsmap_head) + size_t(rq.head.fmh_count) * sizeof(fsmap_record);
    std::vector<uint8_t> buf(bytes, 0);
    std::memcpy(buf.data(), &rq.head, sizeof rq.head);
    void *up = test_user::place(buf.data(), buf.size());
    a.ret = vfs_ioctl(o.f, IOC_GETFSMAP, reinterpret_cast<unsigned long>(up));
    std::string back = test_user::read(up, bytes);
    std::memcpy(&a.head, back.data(), sizeof a.head);
    for (uint32_t i = 0; i < a.head.fmh_entries && i < rq.head.fmh_count; i++) {
        fsmap_record r;
        std::memcpy(&r, back.data() + sizeof(fsmap_head) + i * sizeof r, sizeof r);
        a.recs.push_back(r);
    }
    return a;
}

std::vector<mapping> in_blocks(const std::vector<fsmap_record> &recs, unsigned block)
{
    std::vector<mapping> v;
    for (const fsmap_record &r : recs)
        v.push_back({r.fmr_physical / block, r.fmr_length / block, r.fmr_owner});
    return v;
}

// 4 KiB blocks in groups of 2048 blocks: six groups, backups in 1, 3 and 5, the journal in
// group 2, and groups 4's and 5's free space next to each other's.
const char *grouped_options = "-t ext4 -b 4096 -g 2048 -O flex_bg,has_journal,^metadata_csum";

TEST_F(ext4_fsmap, records_tile_the_device_and_equal_the_group_listing)
{
    for (const char *opts : {grouped_options, "-t ext4 -b 1024 -O ^flex_bg,^has_journal,uninit_bg,^metadata_csum",
                             "-t ext4 -b 1024 -g 1024 -O meta_bg,^resize_inode,flex_bg,metadata_csum,64bit"}) {
        SCOPED_TRACE(opts);
        std::string path;
        std::vector<uint8_t> img = volume(opts == grouped_options ? 48 * 1024 : 16 * 1024, opts, &path);
        uint64_t blocks = 0;
        std::vector<mapping> want = ei::space_map_model(path, &blocks);
        unsigned block = opts == grouped_options ? 4096 : 1024;
        fs_test::run([&] {
            image_disk disk(img);
            ext4_mount m = mount_volume("ext4", {}, SBF_RDONLY);
            ASSERT_EQ(m.err(), 0) << m.log;
            {
                open_inode o(m, 2);
                ASSERT_EQ(o.err, 0);
                answer a = query(o, request(4096));
                ASSERT_EQ(a.ret, 0);
                EXPECT_EQ(a.head.fmh_oflags, 1u);
                ASSERT_EQ(a.head.fmh_entries, a.recs.size());
                std::vector<mapping> got = in_blocks(a.recs, block);
                EXPECT_EQ(got, want);
                // Tiling: every record follows the previous one, from the first data block to
                // the last block.
                uint64_t next = block == 1024 ? 1 : 0;
                for (const fsmap_record &r : a.recs) {
                    EXPECT_EQ(r.fmr_device, data_dev);
                    EXPECT_EQ(r.fmr_physical, next * block);
                    EXPECT_EQ(r.fmr_offset, 0u);
                    EXPECT_EQ(r.fmr_flags & FMR_OF_SPECIAL_OWNER, uint32_t(FMR_OF_SPECIAL_OWNER));
                    next = (r.fmr_physical + r.fmr_length) / block;
                }
                EXPECT_EQ(next, blocks);
                // Only the last record carries the last flag.
                for (size_t i = 0; i < a.recs.size(); i++)
                    EXPECT_EQ((a.recs[i].fmr_flags & FMR_OF_LAST) != 0, i + 1 == a.recs.size()) << i;
                if (opts == grouped_options) {
                    // Group 3's free tail and group 4, which has no metadata of its own, are one
                    // free record reaching into group 5's first block: its backup superblock.
                    bool across = false;
                    for (const mapping &r : got)
                        across |= r.owner == own_free && r.start < 4 * 2048 && r.start + r.len == 5 * 2048;
                    EXPECT_TRUE(across);
                }
            }
            unmount_volume(m);
        });
    }
}

TEST_F(ext4_fsmap, counting_resuming_in_pieces_and_key_ranges)
{
    std::string path;
    std::vector<uint8_t> img = volume(48 * 1024, grouped_options, &path);
    std::vector<mapping> want = ei::space_map_model(path, nullptr);
    fs_test::run([&] {
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4", {}, SBF_RDONLY);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            open_inode o(m, 2);
            ASSERT_EQ(o.err, 0);
            // Capacity 0 counts every record, the unknown gaps included, and writes none.
            answer c = query(o, request(0));
            ASSERT_EQ(c.ret, 0);
            EXPECT_EQ(c.head.fmh_entries, want.size());
            EXPECT_GT(std::count_if(want.begin(), want.end(), [](const mapping &r) { return r.owner == own_unknown; }), 1);

            // Pieces of 7, each resumed from the last record of the one before: the same records,
            // none twice; only a piece that reaches the end marks its last record.
            std::vector<fsmap_record> all;
            request rq(7);
            for (int round = 0; round < 100; round++) {
                answer a = query(o, rq);
                ASSERT_EQ(a.ret, 0);
                if (a.recs.empty())
                    break;
                all.insert(all.end(), a.recs.begin(), a.recs.end());
                bool last = a.recs.back().fmr_flags & FMR_OF_LAST;
                EXPECT_EQ(last, a.recs.size() < 7 || all.size() == want.size()) << round;
                rq.head.fmh_keys[0] = a.recs.back();
                rq.head.fmh_keys[0].fmr_flags = 0;
                if (last)
                    break;
            }
            EXPECT_EQ(in_blocks(all, 4096), want);

            // A range in the middle: the records that overlap it, starting at the low key.
            const mapping &mid = want[want.size() / 2];
            request r2(64);
            r2.head.fmh_keys[0].fmr_device = data_dev;
            r2.head.fmh_keys[0].fmr_physical = mid.start * 4096;
            r2.head.fmh_keys[1].fmr_device = data_dev;
            r2.head.fmh_keys[1].fmr_physical = (mid.start + mid.len) * 4096 - 1;
            answer a = query(o, r2);
            ASSERT_EQ(a.ret, 0);
            ASSERT_FALSE(a.recs.empty());
            EXPECT_EQ(in_blocks(a.recs, 4096).front(), mid);
        }
        unmount_volume(m);
    });
}

TEST_F(ext4_fsmap, refused_requests)
{
    std::vector<uint8_t> img = volume(16 * 1024, grouped_options);
    fs_test::run([&] {
        image_disk disk(img);
        ext4_mount m = mount_volume("ext4", {}, SBF_RDONLY);
        ASSERT_EQ(m.err(), 0) << m.log;
        {
            open_inode o(m, 2);
            ASSERT_EQ(o.err, 0);
            struct bad_case {
                const char *what;
                void (*edit)(fsmap_head &);
            };
            const bad_case cases[] = {
                {"input flags", [](fsmap_head &h) { h.fmh_iflags = 1; }},
                {"header reserved", [](fsmap_head &h) { h.fmh_reserved[5] = 1; }},
                {"low key reserved", [](fsmap_head &h) { h.fmh_keys[0].fmr_reserved[0] = 1; }},
                {"high key reserved", [](fsmap_head &h) { h.fmh_keys[1].fmr_reserved[2] = 1; }},
                {"low key offset", [](fsmap_head &h) { h.fmh_keys[0].fmr_offset = 4096; }},
                {"high key offset", [](fsmap_head &h) { h.fmh_keys[1].fmr_offset = 4096; }},
                {"low after high",
                 [](fsmap_head &h) {
                     h.fmh_keys[0].fmr_device = data_dev;
                     h.fmh_keys[0].fmr_physical = 8192;
                     h.fmh_keys[1].fmr_device = data_dev;
                     h.fmh_keys[1].fmr_physical = 4096;
                 }},
                {"equal starts, high owner 0",
                 [](fsmap_head &h) {
                     h.fmh_keys[0].fmr_device = data_dev;
                     h.fmh_keys[0].fmr_physical = 4096;
                     h.fmh_keys[1].fmr_device = data_dev;
                     h.fmh_keys[1].fmr_physical = 4096;
                     h.fmh_keys[1].fmr_owner = 0;
                 }},
                {"low device above high",
                 [](fsmap_head &h) {
                     h.fmh_keys[0].fmr_device = data_dev;
                     h.fmh_keys[1].fmr_device = 1;
                 }},
                // No external journal: any other device number is not one of this volume's.
                {"journal device without an external journal", [](fsmap_head &h) { h.fmh_keys[0].fmr_device = (8u << 8) | 32u; }},
            };
            for (const bad_case &c : cases) {
                request rq(4);
                c.edit(rq.head);
                answer a = query(o, rq);
                EXPECT_EQ(a.ret, -EINVAL) << c.what;
            }
            // Equal starts with a non-zero high owner are a valid (one-block) range.
            request ok(4);
            ok.head.fmh_keys[0].fmr_device = data_dev;
            ok.head.fmh_keys[1].fmr_device = data_dev;
            ok.head.fmh_keys[1].fmr_physical = 0;
            ok.head.fmh_keys[1].fmr_owner = 1;
            ok.head.fmh_keys[1].fmr_length = 0;
            answer a = query(o, ok);
            EXPECT_EQ(a.ret, 0);
            ASSERT_EQ(a.recs.size(), 1u);
            EXPECT_EQ(a.recs[0].fmr_owner, own_fs);
            // Bad pointers: the header, and a record array that is not mapped.
            EXPECT_EQ(vfs_ioctl(o.f, IOC_GETFSMAP, reinterpret_cast<unsigned long>(test_user::unmapped())), -EFAULT);
            request rq(4);
            void *hdr = test_user::place(&rq.head, sizeof rq.head, true);
            EXPECT_EQ(vfs_ioctl(o.f, IOC_GETFSMAP, reinterpret_cast<unsigned long>(hdr)), -EFAULT);
        }
        unmount_volume(m);
    });
}

} // namespace
