// Journal recovery on the console: an SD card of p1 (4 KiB blocks, metadata_csum, the default
// journal) and p2 (1 KiB blocks, no metadata_csum) whose journals get, before the run, three
// transactions written by debugfs into free blocks chosen from the run's seed: B1 and B2 from
// FILE, a revoke of B2, and B3 from FILE.  e2fsck -fn then skips recovery.
// user/tests/ext4_recover.cpp as /init mounts both read-only, which replays the logs, and prints
// the hashes of B1, B2 and B3 read through the block devices: FILE's blocks for B1 and B3 and the
// old contents for the revoked B2.  After the run e2fsck -fn finds both clean with nothing to
// recover, and debugfs logdump shows an empty log past the replayed transactions.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/ext4_images.h"
#include "tests/system/fnv1a.h"
#include "tests/system/run.h"

using namespace systest;
namespace ei = ext4_images;

namespace {

struct part {
    std::string image;
    unsigned bs;
    uint64_t kib;
    std::vector<uint64_t> blocks;            // B1, B2, B3
    std::vector<std::vector<uint8_t>> want; // their expected contents after the replay
};

} // namespace

TEST(ext4_recover, logs_written_by_debugfs_are_replayed_by_read_only_mounts)
{
    unsigned seed = unsigned(time(nullptr)) ^ unsigned(getpid());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string dir = ei::temp_dir();
    std::vector<part> parts = {{dir + "/p1.img", 4096, 32768, {}, {}}, {dir + "/p2.img", 1024, 16384, {}, {}}};
    ASSERT_NE(ei::make_volume(parts[0].image, 32768, "-t ext4 -b 4096 -O 64bit,metadata_csum"), "");
    ASSERT_NE(ei::make_volume(parts[1].image, 16384, "-t ext4 -b 1024 -O ^metadata_csum"), "");
    for (unsigned i = 0; i < 2; i++) {
        part &p = parts[i];
        // Free blocks of the data area, apart from each other: 5000.. of 8192 and 9000.. of 16384.
        uint64_t base = i == 0 ? 5000 + seed % 1000 : 9000 + seed % 3000;
        p.blocks = {base, base + 7 + seed % 50, base + 100 + seed % 50};
        std::vector<uint8_t> file(2 * p.bs);
        uint32_t x = seed * 2246822519u + i;
        for (uint8_t &b : file) {
            x = x * 1103515245u + 12345;
            b = uint8_t(x >> 16);
        }
        std::string fname = dir + "/FILE" + std::to_string(i);
        ASSERT_TRUE(ei::write_file(fname, 0, file.data(), file.size()));
        std::vector<uint8_t> img = ei::read_file(p.image);
        auto blk = [&](const std::vector<uint8_t> &v, uint64_t nr) {
            return std::vector<uint8_t>(v.begin() + long(nr * p.bs), v.begin() + long((nr + 1) * p.bs));
        };
        p.want = {blk(file, 0), blk(img, p.blocks[1]), blk(file, 0)};
        ASSERT_NE(p.want[1], blk(file, 1));
        std::string b1 = std::to_string(p.blocks[0]), b2 = std::to_string(p.blocks[1]), b3 = std::to_string(p.blocks[2]);
        std::string cmds = "jo\njw -b " + b1 + "," + b2 + " " + fname + "\njw -r " + b2 + "\njw -b " + b3 + " " + fname +
                           "\njc\n";
        std::string cf = dir + "/cmds" + std::to_string(i);
        ASSERT_TRUE(ei::write_file(cf, 0, cmds.data(), cmds.size()));
        ASSERT_EQ(system(("debugfs -w -f " + cf + " " + p.image + " >/dev/null 2>&1").c_str()), 0);
        std::string fsck = ei::command_output("e2fsck -fn " + p.image + " 2>&1");
        EXPECT_NE(fsck.find("skipping journal recovery"), std::string::npos) << fsck;
        std::string dump = ei::command_output("debugfs -R logdump " + p.image);
        EXPECT_NE(dump.find("Found expected sequence 3, type 2 (commit block)"), std::string::npos) << dump;
    }
    std::string disk = dir + "/sd.img";
    std::vector<uint64_t> starts = ei::make_mbr_disk(disk, {parts[0].image, parts[1].image});
    ASSERT_EQ(starts.size(), 2u);
    std::string args;
    for (unsigned i = 0; i < 2; i++) {
        args += " ext4rec" + std::to_string(i + 1) + "=" + std::to_string(parts[i].blocks[0]) + "," +
                std::to_string(parts[i].blocks[1]) + "," + std::to_string(parts[i].blocks[2]);
    }
    result r = boot({"--initrd", std::string(VOREL_WII_BUILD) + "/user/tests/ext4_recover.cpio", "--cmdline",
                     "panic=-1" + args, "--max-instructions", "8000000000", "--sd", disk});
    ASSERT_FALSE(has(r.out, "ext4r: no /dev/mmcblk0p2")) << r.out;
    EXPECT_TRUE(has(r.out, "write access will be enabled during recovery")) << r.out;
    for (unsigned i = 0; i < 2; i++) {
        std::string p = "ext4r: p" + std::to_string(i + 1);
        EXPECT_TRUE(has(r.out, p + " mount 0\r\n")) << r.out;
        for (unsigned k = 0; k < 3; k++) {
            std::string line = p + " block " + std::to_string(parts[i].blocks[k]) + " " + std::to_string(parts[i].bs) +
                               " " + hex8(fnv1a(parts[i].want[k].data(), parts[i].bs)) + "\r\n";
            EXPECT_TRUE(has(r.out, line)) << line << r.out;
        }
        EXPECT_TRUE(has(r.out, p + " umount 0\r\n")) << r.out;
    }
    EXPECT_TRUE(has(r.out, "ext4r: done\r\n")) << r.out;
    for (unsigned i = 0; i < 2; i++) {
        std::string out = dir + "/out" + std::to_string(i + 1) + ".img";
        ASSERT_TRUE(ei::extract_partition(disk, starts[i], parts[i].kib * 1024, out));
        std::string fsck = ei::command_output("e2fsck -fn " + out + " 2>&1");
        EXPECT_TRUE(ei::e2fsck_clean(out)) << fsck;
        EXPECT_EQ(fsck.find("recovery"), std::string::npos) << fsck;
        std::string dump = ei::command_output("debugfs -R logdump " + out);
        unsigned next = 0;
        size_t at = dump.find("Journal starts at block 0, transaction ");
        ASSERT_NE(at, std::string::npos) << dump;
        EXPECT_EQ(sscanf(dump.c_str() + at, "Journal starts at block 0, transaction %u", &next), 1);
        EXPECT_GT(next, 3u) << dump;
        EXPECT_EQ(dump.find("Found expected sequence"), std::string::npos) << dump;
    }
}
