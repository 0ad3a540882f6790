// The SD card as a disk on the test host: the erase geometry, busy time-outs and erase ranges;
// the "mmcblk" driver bound to wiisim's card model through the real block layer (bios on the
// disk's block device), with the commands the host saw; and the retry and recovery rules with
// scripted faults: CRC errors of the command and of the data, a partial write the card counts
// with ACMD22, erases that keep failing, requests while recovery is pending, and a card that
// goes away with requests queued.
#include "tests/mmc/mmc_env.h"

#include "drivers/mmc/core/queue.h"
#include "tests/block/block_env.h"

#include <vorel/bio.h>
#include <vorel/blkdev.h>
#include <vorel/err.h>
#include <vorel/gfp.h>
#include <vorel/delay.h>
#include <vorel/file.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/task_work.h>

#include <algorithm>

using namespace mmc_test;

namespace {

// ---- erase geometry and ranges ---------------------------------------------------------------

// A card record on the test host with the erase fields given.
struct erase_card {
    test_host t;
    mmc_card card = {};
    std::vector<std::pair<u32, u32>> erases; // (opcode, argument) of each erase command
    explicit erase_card(u32 type, unsigned erase_size)
    {
        card.host = t.host;
        card.type = type;
        card.erase_size = erase_size;
        card.csd.cmdclass = 0x535; // the model's classes, erase among them
        card.csd.read_blkbits = 9;
        card.state = MMC_STATE_BLOCKADDR;
        t.script = [this](mmc_command *cmd, scripted &s) {
            if (cmd->opcode == 32 || cmd->opcode == 33 || cmd->opcode == 35 || cmd->opcode == 36 || cmd->opcode == 38) {
                erases.push_back({cmd->opcode, cmd->arg});
                s.resp0 = 0x900;
                return true;
            }
            return false;
        };
    }
};

TEST(mmc_erase, a_plain_erase_is_shrunk_to_whole_groups_and_a_discard_is_not)
{
    mmc_run([] {
        struct {
            unsigned arg;
            u32 from, to; // what CMD32 and CMD33 carry
        } cases[] = {
            {SD_ERASE_ARG, 8192, 16383},
            {SD_DISCARD_ARG, 100, 20099},
        };
        for (auto &c : cases) {
            erase_card e(MMC_TYPE_SD, 8192);
            mmc_init_erase(&e.card);
            mmc_claim_host(e.t.host);
            EXPECT_EQ(mmc_erase(&e.card, 100, 20000, c.arg), 0);
            mmc_release_host(e.t.host);
            ASSERT_EQ(e.erases.size(), 3u) << c.arg;
            EXPECT_EQ(e.erases[0], std::make_pair(32u, c.from));
            EXPECT_EQ(e.erases[1], std::make_pair(33u, c.to));
            EXPECT_EQ(e.erases[2], std::make_pair(38u, u32(c.arg)));
        }
        // Nothing whole inside the range: nothing is sent.
        erase_card e(MMC_TYPE_SD, 8192);
        mmc_init_erase(&e.card);
        mmc_claim_host(e.t.host);
        EXPECT_EQ(mmc_erase(&e.card, 100, 8000, SD_ERASE_ARG), 0);
        // Unsupported arguments and empty or wrapping ranges.
        EXPECT_EQ(mmc_erase(&e.card, 0, 8192, MMC_SECURE_ERASE_ARG), -EOPNOTSUPP);
        EXPECT_EQ(mmc_erase(&e.card, 0, 0, SD_DISCARD_ARG), 0);
        EXPECT_EQ(mmc_erase(&e.card, ~0ull - 10, 100, SD_DISCARD_ARG), -EINVAL);
        mmc_release_host(e.t.host);
        EXPECT_TRUE(e.erases.empty());
        // A card without the erase class cannot erase.
        e.card.csd.cmdclass = 0x515;
        EXPECT_EQ(mmc_erase(&e.card, 0, 8192, SD_ERASE_ARG), -EOPNOTSUPP);
    });
}

TEST(mmc_erase, preferred_erase_sizes_and_shifts)
{
    mmc_run([] {
        struct {
            u32 type;
            unsigned erase_size, au;
            u64 capacity_sectors;
            unsigned pref_erase, erase_shift;
        } cases[] = {
            // An SD allocation unit of 4 MiB.
            {MMC_TYPE_SD, 1, 8192, 131072, 8192, 13},
            // MMC cards by capacity: 3800 MiB gets 4 MiB, rounded up to whole erase groups.
            {MMC_TYPE_MMC, 1024, 0, 3800ull * 2048, 8192, 10},
            {MMC_TYPE_MMC, 3000, 0, 3800ull * 2048, 9000, 0},
            {MMC_TYPE_MMC, 16384, 0, 3800ull * 2048, 16384, 14},
            {MMC_TYPE_MMC, 512, 0, 100ull * 2048, 1024, 9},
            {MMC_TYPE_MMC, 512, 0, 300ull * 2048, 2048, 9},
            {MMC_TYPE_MMC, 512, 0, 800ull * 2048, 4096, 9},
            {MMC_TYPE_MMC, 0, 0, 800ull * 2048, 0, 0},
        };
        for (auto &c : cases) {
            mmc_card card = {};
            card.type = c.type;
            card.erase_size = c.erase_size;
            card.ssr.au = c.au;
            card.csd.capacity = c.capacity_sectors;
            card.csd.read_blkbits = 9;
            mmc_init_erase(&card);
            EXPECT_EQ(card.pref_erase, c.pref_erase) << c.erase_size << " " << c.capacity_sectors;
            EXPECT_EQ(card.erase_shift, c.erase_shift) << c.erase_size << " " << c.capacity_sectors;
        }
    });
}

TEST(mmc_erase, busy_time_outs_and_the_largest_discard)
{
    mmc_run([] {
        test_host t;
        mmc_card card = {};
        card.host = t.host;
        card.type = MMC_TYPE_SD;
        card.erase_size = 1;
        card.csd.cmdclass = 0x535;
        card.csd.read_blkbits = 9;
        // An SD discard always has 250 ms; erases take the SD Status's time-out per unit plus its
        // offset, at least 1 s, or 250 ms per unit without one.
        card.ssr = {8192, 1000, 1000};
        EXPECT_EQ(mmc_erase_timeout(&card, SD_DISCARD_ARG, 1), 250u);
        EXPECT_EQ(mmc_erase_timeout(&card, SD_DISCARD_ARG, 5000), 250u);
        EXPECT_EQ(mmc_erase_timeout(&card, SD_ERASE_ARG, 3), 4000u);
        card.ssr.erase_timeout = 0;
        card.ssr.erase_offset = 0;
        EXPECT_EQ(mmc_erase_timeout(&card, SD_ERASE_ARG, 2), 1000u);
        EXPECT_EQ(mmc_erase_timeout(&card, SD_ERASE_ARG, 8), 2000u);
        // MMC trims with EXT_CSD revision 6 use the trim time-out; secure erases multiply.
        card.type = MMC_TYPE_MMC;
        card.ext_csd.rev = 6;
        card.ext_csd.trim_timeout = 300;
        card.ext_csd.hc_erase_timeout = 900;
        card.ext_csd.erase_group_def = 1;
        card.ext_csd.sec_erase_mult = 4;
        card.ext_csd.sec_trim_mult = 2;
        EXPECT_EQ(mmc_erase_timeout(&card, MMC_TRIM_ARG, 3), 900u);
        EXPECT_EQ(mmc_erase_timeout(&card, MMC_ERASE_ARG, 2), 1800u);
        EXPECT_EQ(mmc_erase_timeout(&card, MMC_SECURE_ERASE_ARG, 1), 3600u);
        EXPECT_EQ(mmc_erase_timeout(&card, MMC_SECURE_TRIM1_ARG, 1), 600u);

        // The largest discard of the model's SD card: its erase time-out per unit (1 s) within
        // the default 60 s budget, the allocation unit always allowed.
        card.type = MMC_TYPE_SD;
        card.ssr = {8192, 1000, 1000};
        card.erase_size = 1;
        mmc_init_erase(&card);
        t.host->max_busy_timeout = 0;
        unsigned max = mmc_calc_max_discard(&card);
        EXPECT_GT(max, 0u);
        EXPECT_GE(max, card.pref_erase);
        EXPECT_EQ(max % card.pref_erase, 0u);
        // The time-out of one unit more than the answer exceeds the budget.
        EXPECT_GT(mmc_erase_timeout(&card, SD_ERASE_ARG, (max >> card.erase_shift) + 2), 60000u);
        // An MMC card without high-capacity erase groups: the preferred erase size.
        card.type = MMC_TYPE_MMC;
        card.ext_csd.erase_group_def = 0;
        EXPECT_EQ(mmc_calc_max_discard(&card), card.pref_erase);
    });
}

TEST(mmc_erase, alignment_block_addressing_and_the_alternative_table)
{
    mmc_run([] {
        test_host t;
        mmc_card card = {};
        card.host = t.host;
        card.type = MMC_TYPE_MMC;
        card.erase_size = 1024;
        EXPECT_TRUE(mmc_erase_group_aligned(&card, 2048, 4096));
        EXPECT_FALSE(mmc_erase_group_aligned(&card, 2048, 100));
        EXPECT_FALSE(mmc_erase_group_aligned(&card, 100, 1024));
        card.erase_size = 0;
        EXPECT_FALSE(mmc_erase_group_aligned(&card, 0, 0));
        EXPECT_EQ(mmc_sector_mod(0x100000003ull, 5), unsigned(0x100000003ull % 5));
        EXPECT_FALSE(mmc_card_is_blockaddr(&card));
        card.state = MMC_STATE_BLOCKADDR;
        EXPECT_TRUE(mmc_card_is_blockaddr(&card));
        u64 sector = 0;
        // Only hosts that ask for it have an alternative table sector.
        EXPECT_EQ(mmc_card_alternative_gpt_sector(&card, &sector), -EOPNOTSUPP);
        t.host->caps2 |= MMC_CAP2_ALT_GPT_TEGRA;
        t.host->caps |= MMC_CAP_NONREMOVABLE;
        card.ext_csd.rev = 2;
        EXPECT_EQ(mmc_card_alternative_gpt_sector(&card, &sector), -ENOENT);
        card.ext_csd.rev = 5;
        card.ext_csd.sectors = 7634944;
        card.ext_csd.raw_boot_mult = 32;
        EXPECT_EQ(mmc_card_alternative_gpt_sector(&card, &sector), 0);
        EXPECT_EQ(sector, 7634944u - 32u * 512u - 1u);
        t.host->caps &= ~MMC_CAP_NONREMOVABLE;
        EXPECT_EQ(mmc_card_alternative_gpt_sector(&card, &sector), -ENOENT);
    });
}

// ---- the driver on the card model ------------------------------------------------------------

bool blk_up;

// The model's card attached on a test host with the block driver registered: its disk.
struct blk_card {
    test_host t;
    mmc_blk_data *md = nullptr;
    // prepare, when given, sets the host up (a script) before the card is attached.
    explicit blk_card(const char *parent = "mmc-test", unsigned max_blk_count = 65535, u32 caps = MMC_CAP_CMD23,
                      const std::function<void(test_host &)> &prepare = nullptr)
        : t(parent)
    {
        if (prepare)
            prepare(t);
        block_test::online();
        if (!blk_up)
            EXPECT_EQ(mmc_blk_init(), 0);
        blk_up = true;
        t.sd_protocol = true;
        t.host->caps |= caps;
        t.host->max_blk_count = max_blk_count;
        t.host->max_req_size = 1024 * 512;
        t.host->max_segs = 256;
        t.host->max_seg_size = 65536;
        EXPECT_EQ(mmc_add_host(t.host), 0);
        flush_delayed_work(&t.host->detect);
        if (t.host->card)
            md = static_cast<mmc_blk_data *>(dev_get_drvdata(&t.host->card->dev));
    }
    bool removed = false;
    ~blk_card()
    {
        if (!removed)
            mmc_remove_host(t.host);
    }
    block_device *bdev() { return md->disk->part0; }
};

// A bio of `sectors` sectors at `sector` over fresh pages; the result of waiting for it, and
// the data in `buf`.
int rw(block_device *bdev, blk_opf_t op, u64 sector, unsigned sectors, std::vector<u8> &buf)
{
    unsigned bytes = sectors * 512;
    unsigned npages = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
    bio *b = bio_alloc(bdev, u16(npages), op, GFP_KERNEL);
    std::vector<page *> pages;
    buf.resize(bytes);
    for (unsigned i = 0; i < npages; i++) {
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        unsigned len = std::min<unsigned>(PAGE_SIZE, bytes - i * PAGE_SIZE);
        if (op == REQ_OP_WRITE)
            std::memcpy(page_address(pg), buf.data() + i * PAGE_SIZE, len);
        __bio_add_page(b, pg, len, 0);
        pages.push_back(pg);
    }
    b->iter.sector = sector;
    int err = submit_bio_wait(b);
    bio_put(b);
    for (unsigned i = 0; i < npages; i++) {
        unsigned len = std::min<unsigned>(PAGE_SIZE, bytes - i * PAGE_SIZE);
        if (op == REQ_OP_READ)
            std::memcpy(buf.data() + i * PAGE_SIZE, page_address(pages[i]), len);
        __free_pages(pages[i], 0);
    }
    return err;
}

std::vector<u8> image_bytes(test_host &t, u64 off, size_t len)
{
    std::vector<u8> b(len);
    FILE *f = fopen(t.img.path.c_str(), "rb");
    fseek(f, long(off), SEEK_SET);
    EXPECT_EQ(fread(b.data(), 1, len, f), len);
    fclose(f);
    return b;
}

void fill_image(test_host &t)
{
    FILE *f = fopen(t.img.path.c_str(), "r+b");
    for (unsigned i = 0; i < (1u << 20); i++)
        fputc(int((i * 7 + (i >> 9)) & 0xff), f);
    fclose(f);
}

size_t count(const std::vector<std::string> &v, const std::string &what) { return size_t(std::count(v.begin(), v.end(), what)); }

TEST(mmc_blk, the_card_s_disk_is_named_from_the_host_and_sized_from_the_card)
{
    mmc_run([] {
        test_log::clear();
        blk_card c;
        ASSERT_TRUE(c.md) << test_log::plain();
        char name[32];
        std::snprintf(name, sizeof name, "mmcblk%d", c.t.host->index);
        EXPECT_STREQ(c.md->disk->disk_name, name);
        EXPECT_EQ(c.md->disk->major, 179);
        EXPECT_EQ(c.md->disk->minors, 8);
        EXPECT_EQ(c.md->disk->first_minor, int(c.md->name_idx * 8));
        EXPECT_EQ(get_capacity(c.md->disk), 2048u); // the 1 MiB image
        EXPECT_TRUE(c.md->flags & MMC_BLK_CMD23);
        EXPECT_TRUE(logged(std::string(name) + ": " + mmc_card_id(c.t.host->card) + " WIISD 1.00 MiB"))
            << test_log::plain();
        // The queue's limits from the host and the card: the discard granularity is the
        // allocation unit unless that is above the largest discard.
        const queue_limits &l = c.md->queue.queue->limits;
        EXPECT_EQ(l.max_hw_sectors, 1024u);
        EXPECT_EQ(l.max_segments, 256u);
        EXPECT_EQ(l.logical_block_size, 512u);
        EXPECT_GT(l.max_hw_discard_sectors, 0u);
        unsigned pref = c.t.host->card->pref_erase;
        EXPECT_EQ(l.discard_granularity, pref > l.max_hw_discard_sectors ? 512u : pref * 512u);

        // A second card on another host: the next disk index and minors 8-15, named from its host.
        blk_card c2("mmc-test2");
        ASSERT_TRUE(c2.md);
        std::snprintf(name, sizeof name, "mmcblk%d", c2.t.host->index);
        EXPECT_STREQ(c2.md->disk->disk_name, name);
        EXPECT_EQ(c2.md->name_idx, c.md->name_idx + 1);
        EXPECT_EQ(c2.md->disk->first_minor, int(c2.md->name_idx * 8));
    });
}

// A version-1 CSD (standard capacity) with each value of its read-block-length field: below
// 512 bytes the card is refused, above it the disk holds the blocks of that length counted in
// 512-byte sectors.  C_SIZE 0 and C_SIZE_MULT 0 make 4 blocks; erase by single blocks.
TEST(mmc_blk, a_version_1_csd_is_refused_below_512_byte_blocks_and_sized_by_its_block_length)
{
    for (unsigned bl = 0; bl < 16; bl++)
        mmc_run([&] {
            test_log::clear();
            blk_card c("mmc-test", 65535, MMC_CAP_CMD23, [&](test_host &t) {
                t.script = [&, bl](mmc_command *cmd, scripted &s) {
                    if (cmd->opcode != MMC_SEND_CSD)
                        return false;
                    cmd->resp[0] = 0x000e0032;             // structure 0, TAAC 0x0e, TRAN 0x32
                    cmd->resp[1] = 0x53500000 | bl << 16; // CCC 0x535, READ_BL_LEN, C_SIZE 11:2 = 0
                    cmd->resp[2] = 0x003c4000;             // C_SIZE 1:0 = 0, C_SIZE_MULT 0, ERASE_BLK_EN
                    cmd->resp[3] = 0x0a400000;             // R2W_FACTOR 2, WRITE_BL_LEN 9
                    s.resp0 = cmd->resp[0];
                    return true;
                };
            });
            if (bl < 9) {
                EXPECT_EQ(c.t.host->card, nullptr) << bl;
                EXPECT_EQ(c.md, nullptr) << bl;
                EXPECT_TRUE(logged("unsupported read block length " + std::to_string(1u << bl) + " in CSD"))
                    << bl << test_log::plain();
                EXPECT_TRUE(logged("error -22 whilst initialising SD card")) << bl << test_log::plain();
                return;
            }
            ASSERT_TRUE(c.md) << bl << test_log::plain();
            EXPECT_EQ(c.t.host->card->csd.read_blkbits, bl);
            EXPECT_EQ(get_capacity(c.md->disk), u64(4) << (bl - 9)) << bl;
        });
}

TEST(mmc_blk, reads_and_writes_reach_the_card_as_block_commands)
{
    mmc_run([] {
        blk_card c;
        ASSERT_TRUE(c.md);
        fill_image(c.t);
        // 1024 sectors are one CMD18 with CMD23.
        c.t.sent.clear();
        std::vector<u8> buf;
        ASSERT_EQ(rw(c.bdev(), REQ_OP_READ, 0, 1024, buf), 0);
        EXPECT_EQ(buf, image_bytes(c.t, 0, 1024 * 512));
        EXPECT_EQ(c.t.take_sent(), "CMD23,CMD18");
        // One sector: CMD17.
        ASSERT_EQ(rw(c.bdev(), REQ_OP_READ, 77, 1, buf), 0);
        EXPECT_EQ(buf, image_bytes(c.t, 77 * 512, 512));
        EXPECT_EQ(c.t.take_sent(), "CMD17");
        // Writes: CMD24 for one sector, CMD23 and CMD25 for more, each followed by the card's
        // status until it is ready again.
        std::vector<u8> w(8 * 512);
        for (size_t i = 0; i < w.size(); i++)
            w[i] = u8(i * 13 + 1);
        std::vector<u8> w1(w.begin(), w.begin() + 512);
        ASSERT_EQ(rw(c.bdev(), REQ_OP_WRITE, 300, 1, w1), 0);
        std::string sent = c.t.take_sent();
        EXPECT_EQ(sent.rfind("CMD24,CMD13", 0), 0u) << sent;
        ASSERT_EQ(rw(c.bdev(), REQ_OP_WRITE, 400, 8, w), 0);
        sent = c.t.take_sent();
        EXPECT_EQ(sent.rfind("CMD23,CMD25,CMD13", 0), 0u) << sent;
        EXPECT_EQ(image_bytes(c.t, 300 * 512, 512), w1);
        EXPECT_EQ(image_bytes(c.t, 400 * 512, 8 * 512), w);
        // Past the disk's end: the block layer refuses, the card sees nothing.
        EXPECT_NE(rw(c.bdev(), REQ_OP_READ, 2047, 2, buf), 0);
        EXPECT_EQ(c.t.take_sent(), "");
    });
}

TEST(mmc_blk, a_host_that_moves_fewer_blocks_gets_the_rest_requeued)
{
    mmc_run([] {
        blk_card c;
        ASSERT_TRUE(c.md);
        fill_image(c.t);
        // The host's count lowered after the queue was set up: each command moves 8 blocks.
        c.t.host->max_blk_count = 8;
        std::vector<u32> args;
        c.t.script = [&args](mmc_command *cmd, scripted &) {
            if (cmd->opcode == MMC_READ_MULTIPLE_BLOCK)
                args.push_back(cmd->arg);
            return false;
        };
        std::vector<u8> buf;
        ASSERT_EQ(rw(c.bdev(), REQ_OP_READ, 16, 64, buf), 0);
        EXPECT_EQ(buf, image_bytes(c.t, 16 * 512, 64 * 512));
        ASSERT_EQ(args.size(), 8u);
        for (unsigned i = 0; i < 8; i++)
            EXPECT_EQ(args[i], 16 + 8 * i);
    });
}

// Reads of the request's blocks sent to the card (multi-block at first, one block at a time
// once an attempt failed).
size_t reads(const std::vector<std::string> &sent) { return count(sent, "CMD17") + count(sent, "CMD18"); }
bool is_read(u32 opcode) { return opcode == MMC_READ_SINGLE_BLOCK || opcode == MMC_READ_MULTIPLE_BLOCK; }

TEST(mmc_blk, command_errors_are_retried_six_times_with_a_reset_before_the_last)
{
    mmc_run([] {
        // A CRC error and then success: the data arrives, retried a block at a time.
        {
            blk_card c;
            ASSERT_TRUE(c.md);
            fill_image(c.t);
            int left = 1;
            c.t.script = [&left](mmc_command *cmd, scripted &s) {
                if (!is_read(cmd->opcode) || left == 0)
                    return false;
                left--;
                s.error = -EILSEQ;
                return true;
            };
            c.t.sent.clear();
            std::vector<u8> buf;
            EXPECT_EQ(rw(c.bdev(), REQ_OP_READ, 8, 16, buf), 0);
            EXPECT_EQ(buf, image_bytes(c.t, 8 * 512, 16 * 512));
            EXPECT_EQ(count(c.t.sent, "CMD18"), 1u);
            EXPECT_EQ(count(c.t.sent, "CMD17"), 16u) << "the retry moves one block per command";
            EXPECT_EQ(count(c.t.sent, "CMD0"), 0u);
        }
        // A command that keeps failing while the card answers in the transfer state: six
        // attempts, a reset (a new identification from CMD0) between the fifth and the sixth.
        blk_card c;
        ASSERT_TRUE(c.md);
        fill_image(c.t);
        c.t.script = [](mmc_command *cmd, scripted &s) {
            if (!is_read(cmd->opcode))
                return false;
            s.error = -EILSEQ;
            return true;
        };
        c.t.sent.clear();
        std::vector<u8> buf;
        EXPECT_EQ(rw(c.bdev(), REQ_OP_READ, 8, 16, buf), -EIO);
        std::vector<std::string> sent = c.t.sent;
        EXPECT_EQ(reads(sent), 6u) << c.t.take_sent();
        EXPECT_EQ(count(sent, "CMD0"), 1u);
        std::vector<size_t> at;
        size_t reset = 0;
        for (size_t i = 0; i < sent.size(); i++) {
            if (sent[i] == "CMD17" || sent[i] == "CMD18")
                at.push_back(i);
            if (sent[i] == "CMD0")
                reset = i;
        }
        ASSERT_EQ(at.size(), 6u);
        EXPECT_GT(reset, at[4]);
        EXPECT_LT(reset, at[5]);
        // The queue stays usable.
        c.t.script = nullptr;
        EXPECT_EQ(rw(c.bdev(), REQ_OP_READ, 8, 16, buf), 0);
        EXPECT_EQ(buf, image_bytes(c.t, 8 * 512, 16 * 512));
    });
}

TEST(mmc_blk, data_crc_errors_end_the_request_after_three_attempts)
{
    mmc_run([] {
        blk_card c;
        ASSERT_TRUE(c.md);
        c.t.script = [](mmc_command *cmd, scripted &s) {
            if (!is_read(cmd->opcode))
                return false;
            s.resp0 = 0x900;
            s.bytes = 0;
            s.data_error = -EILSEQ;
            return true;
        };
        c.t.sent.clear();
        std::vector<u8> buf;
        EXPECT_EQ(rw(c.bdev(), REQ_OP_READ, 8, 16, buf), -EIO);
        EXPECT_EQ(reads(c.t.sent), 3u) << c.t.take_sent();
    });
}

TEST(mmc_blk, a_partial_sd_write_counts_what_the_card_took_and_retries_the_rest)
{
    mmc_run([] {
        blk_card c;
        ASSERT_TRUE(c.md);
        std::vector<u32> args;
        bool failed = false, stopped = false, app = false;
        c.t.script = [&](mmc_command *cmd, scripted &s) {
            // The failing attempt's CMD23 and stop stay away from the model with its CMD25.
            if ((cmd->opcode == MMC_SET_BLOCK_COUNT && !failed) || (cmd->opcode == MMC_STOP_TRANSMISSION && !stopped)) {
                stopped = cmd->opcode == MMC_STOP_TRANSMISSION;
                s.resp0 = 0x900;
                return true;
            }
            if (cmd->opcode == 25) {
                args.push_back(cmd->arg);
                if (failed)
                    return false;
                failed = true;
                s.resp0 = 0x900;
                s.bytes = 3 * 512;
                s.data_error = -EILSEQ;
                return true;
            }
            // CMD55 and ACMD22 answered here too, so the model sees no application command.
            if (cmd->opcode == MMC_APP_CMD && failed && !app) {
                app = true;
                s.resp0 = 0x920;
                return true;
            }
            if (cmd->opcode == 22 && app) {
                // ACMD22: three blocks written, big-endian.
                s.resp0 = 0x920;
                s.data = {0, 0, 0, 3};
                return true;
            }
            return false;
        };
        std::vector<u8> w(16 * 512);
        for (size_t i = 0; i < w.size(); i++)
            w[i] = u8(i * 5 + 3);
        c.t.sent.clear();
        EXPECT_EQ(rw(c.bdev(), REQ_OP_WRITE, 64, 16, w), 0);
        std::string all;
        for (auto &x : c.t.sent)
            all += x + ",";
        EXPECT_EQ(count(c.t.sent, "CMD22"), 1u) << all;
        ASSERT_EQ(args.size(), 2u);
        EXPECT_EQ(args[0], 64u);
        EXPECT_EQ(args[1], 67u) << "the rest after the three counted blocks";
        std::vector<u8> rest(w.begin() + 3 * 512, w.end());
        EXPECT_EQ(image_bytes(c.t, 67 * 512, 13 * 512), rest);
    });
}

TEST(mmc_blk, a_discard_that_keeps_failing_is_tried_again_after_one_reset)
{
    mmc_run([] {
        blk_card c;
        ASSERT_TRUE(c.md);
        // A working discard first: the erased range reads back as zeros.
        fill_image(c.t);
        EXPECT_EQ(blkdev_issue_discard(c.bdev(), 0, 1024, GFP_KERNEL), 0);
        EXPECT_EQ(image_bytes(c.t, 0, 1024 * 512), std::vector<u8>(1024 * 512, 0));
        c.t.sent.clear();
        c.t.script = [](mmc_command *cmd, scripted &s) {
            if (cmd->opcode != 38)
                return false;
            s.error = -ETIMEDOUT;
            return true;
        };
        test_log::clear();
        EXPECT_EQ(blkdev_issue_discard(c.bdev(), 1024, 512, GFP_KERNEL), -EIO);
        EXPECT_EQ(count(c.t.sent, "CMD38"), 2u) << c.t.take_sent();
        EXPECT_EQ(count(c.t.sent, "CMD0"), 1u) << "one reset; the second is refused";
        EXPECT_TRUE(logged("mmc_erase: erase error -110")) << test_log::plain();
        // The mark of the first reset is still there: another reset of that type is refused.
        EXPECT_EQ(mmc_blk_reset(c.md, c.t.host, MMC_BLK_DISCARD), -EEXIST);
    });
}

TEST(mmc_blk, requests_while_recovery_is_pending_are_refused_as_busy)
{
    mmc_run([] {
        blk_card c;
        ASSERT_TRUE(c.md);
        c.md->queue.recovery_needed = true;
        // The block layer retries a busy queue: the read waits until recovery is over.
        static int result;
        static bool finished;
        finished = false;
        bio *b = bio_alloc(c.bdev(), 1, REQ_OP_READ, GFP_KERNEL);
        page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 0);
        __bio_add_page(b, pg, 512, 0);
        b->iter.sector = 5;
        b->end_io = [](bio *bb) {
            result = blk_status_to_errno(bb->status);
            finished = true;
        };
        submit_bio(b);
        msleep(50);
        EXPECT_FALSE(finished) << "nothing dispatched while recovery is pending";
        c.md->queue.recovery_needed = false;
        blk_mq_run_hw_queues(c.md->queue.queue, false);
        for (int i = 0; i < 100 && !finished; i++)
            msleep(10);
        EXPECT_TRUE(finished);
        EXPECT_EQ(result, 0);
        bio_put(b);
        __free_pages(pg, 0);
    });
}

TEST(mmc_blk, a_card_removed_with_the_disk_open_fails_its_requests_and_the_disk_goes_at_the_last_close)
{
    mmc_run([] {
        blk_card c;
        ASSERT_TRUE(c.md);
        gendisk *disk = c.md->disk;
        u32 devt = disk_devt(disk);
        struct file *f = bdev_file_open_by_dev(devt, BLK_OPEN_READ, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR(f));
        block_device *bdev = file_bdev(f);
        c.t.host->card->state |= MMC_CARD_REMOVED;
        std::vector<u8> buf;
        c.t.sent.clear();
        EXPECT_EQ(rw(bdev, REQ_OP_READ, 0, 8, buf), -EIO);
        EXPECT_EQ(count(c.t.sent, "CMD18"), 0u) << "nothing reaches a removed card";
        // The card goes: the disk is deleted while open, its record stays until the close.
        c.t.inserted = false;
        mmc_remove_host(c.t.host);
        c.removed = true;
        EXPECT_NE(rw(bdev, REQ_OP_READ, 0, 8, buf), 0);
        // The last close frees the record (a kernel thread's last close is deferred).
        bdev_fput(f);
        task_work_run();
        flush_delayed_fput();
    });
}

} // namespace
