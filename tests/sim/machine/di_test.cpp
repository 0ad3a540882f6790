// The disc interface and its drive through the machine's bus, driven as the disc driver drives
// them: its reset, the readiness and media-probe loops through the spin-up, the command table
// against an image file's bytes, the error words it classifies, breaks, DMA, and the cover with
// the eject line and insertions.  Expected figures come from the drive's command table, the
// sense tables (medium not present 02/3A/00, becoming ready 02/04/01, medium may have changed
// 06/28/00, invalid command 05/20/00, address out of range 05/21/00, incompatible medium
// 05/30/00), the timing the README states and the machine table.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sim/machine/machine.h"

using namespace sim;

namespace {

// Registers and bits of the disc interface, and the control block's DI reset line.
enum : uint32_t { SR = 0x00, CVR = 0x04, CMD0 = 0x08, CMD1 = 0x0c, CMD2 = 0x10, MAR = 0x14, LENGTH = 0x18, CR = 0x1c,
                  IMM = 0x20 };
constexpr uint32_t BRKINT = 0x40, BRKINTMASK = 0x20, TCINT = 0x10, TCINTMASK = 0x08, DEINT = 0x04, DEINTMASK = 0x02;
constexpr uint32_t CVR_OPEN = 0x01, CVR_MASK = 0x02, CVR_INT = 0x04;
constexpr uint32_t TSTART = 0x01, DMA = 0x02;
constexpr uint32_t RESETS = 0x94, RESET_DI = 0x400;

// The drive's commands (word 0).
constexpr uint32_t INQUIRY = 0x12000000, READ_ID = 0xa8000040, READ = 0xa8000000, PHYSICAL = 0xad000000,
                   DVD_READ = 0xd0000000, REQUEST_ERROR = 0xe0000000;
// Error words: state << 24 | sense key << 16 | ASC << 8 | ASCQ.
constexpr uint32_t NO_DISC = 0x01023a00, BECOMING_READY = 0x02020401, MEDIUM_CHANGED = 0x00062800,
                   INVALID_COMMAND = 0x00052000, OUT_OF_RANGE = 0x00052100, INCOMPATIBLE = 0x00053000;

constexpr uint32_t buf = 0x00200000; // the bounce buffer, in MEM1
const uint64_t tps = cpu_table.timebase_frequency;
const uint64_t ms = tps / 1000;

// The image's byte at `off` (its first 32 bytes are the disc ID).
uint8_t pattern(uint64_t off) { return uint8_t(off * 7 + (off >> 11) * 13 + (off >> 16)); }

std::string make_image(uint64_t size, const char *what = "img")
{
    char name[64];
    snprintf(name, sizeof name, "/tmp/wiisim-di-%s-XXXXXX", what);
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> b(size);
    for (uint64_t i = 0; i < size; i++)
        b[i] = pattern(i);
    const char id[] = "RVLE01\x01\x00";
    std::copy(id, id + std::min<uint64_t>(8, size), b.begin());
    EXPECT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size()));
    close(fd);
    return name;
}

std::vector<uint8_t> file_bytes(const std::string &path, uint64_t off, size_t len)
{
    std::vector<uint8_t> b(len);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b.data(), len, off_t(off)), ssize_t(len));
    close(fd);
    return b;
}

uint32_t be32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

struct drive {
    static constexpr uint64_t default_size = 2u << 20; // 1024 sectors
    std::string path;
    std::shared_ptr<disc_image> image;
    std::unique_ptr<machine> m;
    uint32_t base = window("di").base;

    explicit drive(bool disc = true, bool dvdr = false, uint64_t size = default_size) : path(make_image(size))
    {
        std::string err;
        image = disc_image::open(path, err);
        EXPECT_TRUE(image) << err;
        machine_config c;
        c.gecko_out = [](uint8_t) {};
        if (disc)
            c.disc = image;
        c.disc_dvdr = dvdr;
        m = std::make_unique<machine>(c);
    }
    ~drive()
    {
        m.reset();
        image.reset();
        unlink(path.c_str());
    }

    uint32_t rd(uint32_t off)
    {
        uint32_t v = 0;
        EXPECT_TRUE(m->mmio_read(base + off, 4, v));
        return v;
    }
    void wr(uint32_t off, uint32_t v) { EXPECT_TRUE(m->mmio_write(base + off, 4, v)); }
    void control(uint32_t v) { EXPECT_TRUE(m->mmio_write(window("control").base + RESETS, 4, v)); }
    uint64_t now() const { return m->clock().now(); }
    void advance(uint64_t ticks) { m->clock().advance(ticks); }

    // Polls CR every 0.1 ms until TSTART clears (at most `limit` ticks); whether it did.
    bool wait_idle(uint64_t limit = 5000 * ms)
    {
        uint64_t until = now() + limit;
        while (rd(CR) & TSTART) {
            if (now() >= until)
                return false;
            advance(ms / 10);
        }
        return true;
    }

    // Starts a command: the words, MAR and LENGTH, CR = 3 (with a length) or 1.
    void start(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t len, uint32_t pa = buf)
    {
        wr(CMD0, w0);
        wr(CMD1, w1);
        wr(CMD2, w2);
        wr(MAR, len ? pa : 0);
        wr(LENGTH, len);
        wr(CR, len ? TSTART | DMA : TSTART);
    }
    // One command as the driver issues it: idle, stale events acknowledged, started; then
    // waits and acknowledges.  Returns SR's interrupt bits.
    uint32_t command(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t len, uint32_t pa = buf)
    {
        EXPECT_TRUE(wait_idle());
        uint32_t sr = rd(SR);
        wr(SR, (sr & (BRKINTMASK | TCINTMASK | DEINTMASK)) | BRKINT | TCINT | DEINT);
        start(w0, w1, w2, len, pa);
        EXPECT_TRUE(wait_idle()) << std::hex << w0;
        uint32_t first = rd(SR), second = rd(SR);
        wr(SR, (first & (BRKINT | TCINT | DEINT)) | (second & (BRKINTMASK | TCINTMASK | DEINTMASK)));
        return first & (BRKINT | TCINT | DEINT);
    }
    // The request-error command's word (after IMMBUF is cleared).
    uint32_t request_error()
    {
        wr(IMM, 0);
        EXPECT_EQ(command(REQUEST_ERROR, 0, 0, 0), TCINT);
        return rd(IMM);
    }
    std::vector<uint8_t> mem(uint32_t pa, size_t len)
    {
        std::vector<uint8_t> b(len);
        EXPECT_TRUE(m->copy_out(pa, b.data(), len));
        return b;
    }
    // The driver's reset: the line low for 1 ms, then SR written with TCINTMASK until it reads
    // back (1 ms apart, at most 1 s); the polls it took, or -1.
    int reset()
    {
        uint32_t r = 0;
        EXPECT_TRUE(m->mmio_read(window("control").base + RESETS, 4, r));
        control(r & ~RESET_DI);
        advance(ms);
        control(r | RESET_DI);
        for (int polls = 0; polls < 1000; polls++) {
            uint32_t sr = rd(SR);
            if (sr & TCINTMASK) {
                wr(SR, sr & ~0x7eu);
                wr(CVR, rd(CVR) & ~(CVR_MASK | CVR_INT));
                wr(SR, BRKINT | TCINT | DEINT);
                wr(CVR, CVR_INT);
                return polls;
            }
            wr(SR, (sr & (BRKINTMASK | DEINTMASK | 0x01)) | TCINTMASK);
            advance(ms);
        }
        return -1;
    }
    // Past the spin-up, with the change after it reported: the drive reads.
    void ready()
    {
        advance(400 * ms);
        command(READ_ID, 0, 32, 32);
        request_error();
    }
};

} // namespace

TEST(di, reset_holds_the_registers_cleared_and_takes_tcintmask_only_once_released)
{
    drive d;
    d.ready();
    // A command running when the line goes low is dropped.
    d.wr(MAR, buf);
    d.wr(LENGTH, 0x8000);
    d.wr(CMD0, DVD_READ);
    d.wr(CMD2, 16);
    d.wr(SR, TCINTMASK | DEINTMASK);
    d.wr(CVR, CVR_MASK);
    d.wr(CR, TSTART | DMA);
    d.advance(ms / 2);
    d.control(hollywood_control::resets_at_power_on & ~RESET_DI);
    for (uint32_t r : {SR, CVR, CMD0, CMD1, CMD2, MAR, LENGTH, CR, IMM})
        EXPECT_EQ(d.rd(r) & ~CVR_OPEN, 0u) << "register " << r << " cleared";
    d.wr(SR, TCINTMASK);
    d.wr(CMD0, INQUIRY);
    d.wr(CR, TSTART);
    EXPECT_EQ(d.rd(SR), 0u) << "SR takes nothing while held";
    EXPECT_EQ(d.rd(CR), 0u) << "nor does CR: no command starts";
    d.advance(20 * ms);
    EXPECT_EQ(d.rd(SR), 0u) << "the dropped command never completes";
    EXPECT_EQ(d.mem(buf, 4), std::vector<uint8_t>(4, 0));
    // Released: the driver's loop sees its mask at the first read back.
    d.control(hollywood_control::resets_at_power_on);
    EXPECT_EQ(d.reset(), 1) << "one write of TCINTMASK, then it reads back";
    EXPECT_EQ(d.rd(SR), 0u) << "left with everything masked";
    EXPECT_EQ(d.rd(CVR) & ~CVR_OPEN, 0u);
    EXPECT_FALSE(d.m->di().irq.level());
}

TEST(di, the_readiness_and_probe_loops_run_through_the_spin_up)
{
    drive d;
    d.advance(500 * ms); // long past the power-on spin-up
    ASSERT_GE(d.reset(), 0);
    // Readiness: the request error completes at once (the spin-up is its condition).
    EXPECT_EQ(d.request_error(), BECOMING_READY);
    // The probe: read the disc ID, then the error word, 250 ms apart until it reads.
    struct attempt {
        uint32_t sr, word;
    };
    std::vector<attempt> seen;
    uint64_t start = d.now();
    for (int i = 0; i < 8; i++) {
        uint32_t sr = d.command(READ_ID, 0, 32, 32);
        uint32_t word = d.request_error();
        seen.push_back({sr, word});
        if (sr == TCINT)
            break;
        d.advance(250 * ms);
    }
    // 300 ms of spin-up from the release: failures at 0 and 250 ms, the change at 500 ms,
    // then the ID.
    std::vector<attempt> want = {{DEINT, BECOMING_READY}, {DEINT, BECOMING_READY}, {DEINT, MEDIUM_CHANGED}, {TCINT, 0}};
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(seen[i].sr, want[i].sr) << i;
        EXPECT_EQ(seen[i].word, want[i].word) << i;
    }
    EXPECT_LT(d.now() - start, 1500 * ms) << "within the probe's 1.5 s";
    EXPECT_EQ(d.mem(buf, 32), file_bytes(d.path, 0, 32));
}

TEST(di, the_command_table_against_the_image)
{
    drive d;
    d.ready();
    const uint64_t size = drive::default_size, sectors = size / 2048;
    struct {
        const char *name;
        uint32_t w0, w1, w2, len;
        std::function<std::vector<uint8_t>()> want; // the bytes at buf
    } cases[] = {
        {"inquiry", INQUIRY, 0, 32, 32, [] {
             std::vector<uint8_t> b(32, 0);
             b[4] = 0x20, b[5] = 0x08, b[6] = 0x07, b[7] = 0x14;
             return b;
         }},
        {"disc ID", READ_ID, 0, 32, 32, [&] { return file_bytes(d.path, 0, 32); }},
        {"read at 0", READ, 0, 2048, 2048, [&] { return file_bytes(d.path, 0, 2048); }},
        {"read at 32 KiB", READ, 32768 / 4, 32768, 32768, [&] { return file_bytes(d.path, 32768, 32768); }},
        {"read of the last sector", READ, uint32_t((size - 2048) / 4), 2048, 2048,
         [&] { return file_bytes(d.path, size - 2048, 2048); }},
        {"read at a word offset", READ, 0x1234, 64, 64, [&] { return file_bytes(d.path, 0x1234 * 4, 64); }},
        {"DVD read of 16 sectors", DVD_READ, 5, 16, 32768, [&] { return file_bytes(d.path, 5 * 2048, 32768); }},
        {"DVD read of the last sector", DVD_READ, uint32_t(sectors - 1), 1, 2048,
         [&] { return file_bytes(d.path, size - 2048, 2048); }},
        {"physical format", PHYSICAL, 0, 0, 2048, [&] {
             std::vector<uint8_t> b(2048, 0);
             uint32_t first = 0x30000, last = uint32_t(first + sectors - 1);
             for (int i = 0; i < 4; i++) {
                 b[4 + i] = uint8_t(first >> (24 - 8 * i));
                 b[8 + i] = uint8_t(last >> (24 - 8 * i));
             }
             return b;
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> junk(c.len, 0xee);
        ASSERT_TRUE(d.m->copy_in(buf, junk.data(), junk.size()));
        EXPECT_EQ(d.command(c.w0, c.w1, c.w2, c.len), TCINT);
        EXPECT_EQ(d.rd(LENGTH), 0u);
        std::vector<uint8_t> want = c.want();
        EXPECT_EQ(d.mem(buf, want.size()), want);
        EXPECT_EQ(d.request_error(), 0u);
    }
    // The driver's size from the physical format: (last + 1 - first) sectors.
    d.command(PHYSICAL, 0, 0, 2048);
    std::vector<uint8_t> pf = d.mem(buf, 12);
    EXPECT_EQ(uint64_t(be32(pf, 8) + 1 - be32(pf, 4)) * 2048, size);
    // The date the driver names: 0x20080714.
    d.command(INQUIRY, 0, 32, 32);
    EXPECT_EQ(be32(d.mem(buf, 8), 4), 0x20080714u);
}

TEST(di, error_words_the_driver_classifies)
{
    // The drive before the command: no disc, spinning up, just spun up (the change not yet
    // reported), or ready.
    enum state { empty, spinning, spun_up, ready };
    struct {
        const char *name;
        state st;
        bool dvdr;
        uint32_t w0, w1, w2, len;
        uint32_t sr, word;
    } cases[] = {
        {"no disc: disc ID", empty, false, READ_ID, 0, 32, 32, DEINT, NO_DISC},
        {"no disc: physical format", empty, false, PHYSICAL, 0, 0, 2048, DEINT, NO_DISC},
        {"no disc: DVD read", empty, false, DVD_READ, 0, 1, 2048, DEINT, NO_DISC},
        {"no disc: inquiry still answers", empty, false, INQUIRY, 0, 32, 32, TCINT, NO_DISC},
        {"no disc: unknown command", empty, false, 0x55000000, 0, 0, 0, DEINT, NO_DISC},
        {"spinning up", spinning, false, READ_ID, 0, 32, 32, DEINT, BECOMING_READY},
        {"first after the spin-up", spun_up, false, PHYSICAL, 0, 0, 2048, DEINT, MEDIUM_CHANGED},
        {"inquiry does not take the change", spun_up, false, INQUIRY, 0, 32, 32, TCINT, 0},
        {"DVD-R: disc ID", ready, true, READ_ID, 0, 32, 32, DEINT, INCOMPATIBLE},
        {"DVD-R: standard read", ready, true, READ, 0, 2048, 2048, DEINT, INCOMPATIBLE},
        {"DVD-R: DVD read", ready, true, DVD_READ, 16, 1, 2048, TCINT, 0},
        {"DVD-R: physical format", ready, true, PHYSICAL, 0, 0, 2048, TCINT, 0},
        {"read past the end", ready, false, READ, (drive::default_size - 2048) / 4, 4096, 4096, DEINT, OUT_OF_RANGE},
        {"read from the end", ready, false, READ, drive::default_size / 4, 32, 32, DEINT, OUT_OF_RANGE},
        {"DVD read past the end", ready, false, DVD_READ, drive::default_size / 2048 - 1, 2, 4096, DEINT,
         OUT_OF_RANGE},
        {"DVD read far past the end", ready, false, DVD_READ, 0xffffffff, 1, 2048, DEINT, OUT_OF_RANGE},
        {"unknown command", ready, false, 0xab000000, 0, 0, 0, DEINT, INVALID_COMMAND},
        {"unknown form of 0xA8", ready, false, 0xa8000001, 0, 32, 32, DEINT, INVALID_COMMAND},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        drive d(c.st != empty, c.dvdr);
        if (c.st == spun_up || c.st == ready)
            d.advance(400 * ms);
        if (c.st == ready) {
            EXPECT_EQ(d.command(DVD_READ, 0, 1, 2048), DEINT);
            EXPECT_EQ(d.request_error(), MEDIUM_CHANGED);
        }
        EXPECT_EQ(d.command(c.w0, c.w1, c.w2, c.len), c.sr);
        if (c.sr == DEINT)
            EXPECT_EQ(d.rd(LENGTH), c.len) << "nothing moved";
        EXPECT_EQ(d.request_error(), c.word);
        // A failure is reported once, a condition for as long as it lasts.
        EXPECT_EQ(d.request_error(), c.st == empty ? NO_DISC : c.st == spinning ? BECOMING_READY : 0u);
    }
}

TEST(di, length_counts_down_as_the_data_moves_at_3_mb_per_second)
{
    drive d;
    d.ready();
    d.wr(SR, BRKINT | TCINT | DEINT);
    uint64_t t0 = d.now();
    d.start(DVD_READ, 100, 16, 32768);
    // 1 ms for the command, then 3,000,000 bytes a second, in whole sectors.
    std::vector<uint32_t> seen;
    for (uint64_t at = t0 + ms / 2; d.rd(CR) & TSTART; at += ms) {
        d.advance(at - d.now());
        uint64_t since = d.now() - t0;
        uint64_t bytes = since < ms ? 0 : (since - ms) * 3000000 / tps;
        uint32_t want = uint32_t(32768 - std::min<uint64_t>(32768, bytes / 2048 * 2048));
        uint32_t len = d.rd(LENGTH);
        if (d.rd(CR) & TSTART) {
            EXPECT_EQ(len, want) << since;
            seen.push_back(len);
        }
        ASSERT_LT(since, 20 * ms);
    }
    EXPECT_EQ(d.rd(LENGTH), 0u);
    EXPECT_EQ(d.rd(SR) & (TCINT | DEINT), TCINT);
    EXPECT_EQ(d.mem(buf, 32768), file_bytes(d.path, 100 * 2048, 32768));
    // 1 ms + 32768 / 3,000,000 s = 11.9 ms: twelve samples, all of them falling.
    EXPECT_EQ(seen.size(), 12u);
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_LE(seen[i], seen[i - 1]);
    EXPECT_EQ(seen.front(), 32768u);
    EXPECT_LT(seen.back(), 4096u);
}

TEST(di, a_break_ends_the_command_where_it_is)
{
    drive d;
    d.ready();
    std::vector<uint8_t> junk(32768, 0xee);
    ASSERT_TRUE(d.m->copy_in(buf, junk.data(), junk.size()));
    d.wr(SR, BRKINTMASK | TCINTMASK | DEINTMASK);
    d.start(DVD_READ, 0, 16, 32768);
    d.advance(5 * ms); // 4 ms of data: 12000 bytes, five sectors
    d.wr(SR, d.rd(SR) | 0x01);
    EXPECT_EQ(d.rd(CR) & TSTART, 0u) << "the command ends at the break";
    EXPECT_EQ(d.rd(SR), uint32_t(BRKINT | BRKINTMASK | TCINTMASK | DEINTMASK));
    EXPECT_TRUE(d.m->di().irq.level());
    uint32_t left = d.rd(LENGTH);
    EXPECT_EQ(left, 32768u - 5 * 2048);
    d.advance(20 * ms);
    EXPECT_EQ(d.rd(SR) & (TCINT | DEINT), 0u) << "nothing more comes";
    EXPECT_EQ(d.rd(LENGTH), left);
    EXPECT_EQ(d.mem(buf, 5 * 2048), file_bytes(d.path, 0, 5 * 2048));
    EXPECT_EQ(d.mem(buf + 5 * 2048, 2048), std::vector<uint8_t>(2048, 0xee));
    d.wr(SR, BRKINT);
    EXPECT_FALSE(d.m->di().irq.level());
    // The drive reads again; a break with no command does nothing.
    EXPECT_EQ(d.command(READ_ID, 0, 32, 32), TCINT);
    d.wr(SR, 0x01);
    EXPECT_EQ(d.rd(SR) & BRKINT, 0u);
}

TEST(di, the_interrupt_line_is_an_unmasked_sr_or_cvr_interrupt_on_its_flipper_line)
{
    drive d;
    d.ready();
    const uint32_t line = 1u << window("di").irq;
    ASSERT_EQ(window("di").irq_parent, IRQ_FLIPPER);
    EXPECT_EQ(d.command(INQUIRY, 0, 32, 32), TCINT);
    EXPECT_FALSE(d.m->di().irq.level()) << "masked";
    struct {
        uint32_t sr_mask, cvr_mask;
        uint32_t w0;
        bool line;
    } cases[] = {
        {TCINTMASK, 0, INQUIRY, true}, {DEINTMASK, 0, INQUIRY, false}, {DEINTMASK, 0, 0x77000000, true},
        {TCINTMASK, 0, 0x77000000, false}, {0, CVR_MASK, INQUIRY, false},
    };
    for (auto &c : cases) {
        d.wr(SR, c.sr_mask);
        d.wr(CVR, c.cvr_mask);
        d.start(c.w0, 0, 32, 32);
        EXPECT_TRUE(d.wait_idle());
        EXPECT_EQ(d.m->di().irq.level(), c.line) << std::hex << c.sr_mask << " " << c.w0;
        EXPECT_EQ(bool(d.m->flipper().cause() & line), c.line);
        d.wr(SR, c.sr_mask | BRKINT | TCINT | DEINT);
        EXPECT_FALSE(d.m->di().irq.level()) << "write 1 to clear";
        d.m->flipper().write(flipper_pic::reg_cause, 4, line);
    }
    // The cover's interrupt, masked and then not.
    d.wr(SR, 0);
    d.wr(CVR, 0);
    d.m->di().eject();
    EXPECT_EQ(d.rd(CVR), CVR_OPEN | CVR_INT);
    EXPECT_FALSE(d.m->di().irq.level());
    d.wr(CVR, CVR_MASK);
    EXPECT_TRUE(d.m->di().irq.level());
    d.wr(CVR, CVR_MASK | CVR_INT);
    EXPECT_FALSE(d.m->di().irq.level());
    EXPECT_EQ(d.rd(CVR), CVR_OPEN | CVR_MASK);
}

TEST(di, the_eject_line_takes_the_disc_out_and_an_insertion_puts_it_back)
{
    drive d;
    d.ready();
    EXPECT_EQ(d.rd(CVR), 0u) << "a disc is in";
    // The driver's eject line: an output of this processor's bank, low, then a 100 ms pulse.
    const uint32_t g = window("gpio").base, eject = 1u << di_eject_gpio;
    auto gpio = [&](uint32_t off, uint32_t v) { EXPECT_TRUE(d.m->mmio_write(g + off, 4, v)); };
    gpio(hollywood_gpio::reg_owner, 0xffffffff);
    gpio(hollywood_gpio::reg_out, 0);
    gpio(hollywood_gpio::reg_dir, eject);
    EXPECT_EQ(d.rd(CVR), 0u) << "a falling line does nothing";
    gpio(hollywood_gpio::reg_out, eject);
    EXPECT_EQ(d.rd(CVR), CVR_OPEN | CVR_INT) << "the rising line ejects";
    d.advance(100 * ms);
    gpio(hollywood_gpio::reg_out, 0);
    EXPECT_EQ(d.command(READ_ID, 0, 32, 32), DEINT);
    EXPECT_EQ(d.request_error(), NO_DISC);
    d.wr(CVR, CVR_INT);
    EXPECT_EQ(d.rd(CVR), CVR_OPEN);
    // Another pulse with the drive empty: nothing.
    gpio(hollywood_gpio::reg_out, eject);
    gpio(hollywood_gpio::reg_out, 0);
    EXPECT_EQ(d.rd(CVR), CVR_OPEN);

    // The last disc goes in again: closed, the change latched, and it spins up.
    EXPECT_TRUE(d.m->di().insert(nullptr));
    EXPECT_FALSE(d.m->di().insert(nullptr)) << "one disc at a time";
    EXPECT_EQ(d.rd(CVR), uint32_t(CVR_INT));
    EXPECT_EQ(d.request_error(), BECOMING_READY);
    d.advance(300 * ms);
    EXPECT_EQ(d.command(READ_ID, 0, 32, 32), DEINT);
    EXPECT_EQ(d.request_error(), MEDIUM_CHANGED);
    EXPECT_EQ(d.command(READ_ID, 0, 32, 32), TCINT);
    EXPECT_EQ(d.mem(buf, 32), file_bytes(d.path, 0, 32));

    // A line the chip lets go rises to its pull-up; so does one pulled low from outside and
    // let go.
    gpio(hollywood_gpio::reg_dir, 0);
    EXPECT_FALSE(d.m->di().disc_in());
    EXPECT_TRUE(d.m->di().insert(nullptr));
    d.m->gpio().set_input(di_eject_gpio, false);
    EXPECT_TRUE(d.m->di().disc_in());
    d.m->gpio().set_input(di_eject_gpio, true);
    EXPECT_FALSE(d.m->di().disc_in());
}

TEST(di, an_eject_ends_a_running_read_with_a_device_error)
{
    drive d;
    d.ready();
    d.start(DVD_READ, 0, 16, 32768);
    d.advance(3 * ms);
    EXPECT_TRUE(d.m->di().eject());
    EXPECT_EQ(d.rd(CR) & TSTART, 0u);
    EXPECT_EQ(d.rd(SR) & (TCINT | DEINT), DEINT);
    EXPECT_NE(d.rd(LENGTH), 0u);
    EXPECT_EQ(d.request_error(), NO_DISC);
}

TEST(di, dma_outside_ram_is_a_device_error_that_writes_nothing)
{
    drive d;
    d.ready();
    const mem_bank &m1 = mem_banks[MEM1];
    const uint32_t mem1_end = m1.base + m1.size;
    std::vector<uint8_t> junk(4096, 0xee);
    ASSERT_TRUE(d.m->copy_in(mem1_end - 4096, junk.data(), junk.size()));
    struct {
        const char *name;
        uint32_t pa, len;
    } cases[] = {
        {"past MEM1", mem1_end, 2048},
        {"across the end of MEM1", mem1_end - 1024, 2048},
        {"the register blocks", reg_blocks[1].base, 32},
        {"across the end of MEM2", mem_banks[MEM2].base + mem_banks[MEM2].size - 1024, 2048},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d.command(DVD_READ, 0, 1, c.len, c.pa), DEINT);
        EXPECT_EQ(d.rd(LENGTH), c.len) << "nothing moved";
        EXPECT_EQ(d.mem(mem1_end - 4096, 4096), junk) << "nothing written";
        EXPECT_EQ(d.request_error(), 0u) << "the drive itself did not fail";
        EXPECT_EQ(d.command(INQUIRY, 0, 32, 32), TCINT) << "and still answers";
    }
}

TEST(di, misprogramming_gets_the_interfaces_answers)
{
    drive d;
    d.ready();
    // MAR and LENGTH drop their low 5 bits.
    d.wr(MAR, buf + 0x1f);
    d.wr(LENGTH, 0x81f);
    EXPECT_EQ(d.rd(MAR), buf);
    EXPECT_EQ(d.rd(LENGTH), 0x800u);
    // A LENGTH shorter than the reply stops there; a longer one keeps what was not sent.
    std::vector<uint8_t> junk(4096, 0xee);
    ASSERT_TRUE(d.m->copy_in(buf, junk.data(), junk.size()));
    EXPECT_EQ(d.command(DVD_READ, 0, 1, 1024), TCINT);
    EXPECT_EQ(d.mem(buf + 1024, 1024), std::vector<uint8_t>(1024, 0xee));
    EXPECT_EQ(d.mem(buf, 1024), file_bytes(d.path, 0, 1024));
    EXPECT_EQ(d.command(INQUIRY, 0, 32, 64), TCINT);
    EXPECT_EQ(d.rd(LENGTH), 32u) << "the driver's DMA residue";
    // A reply that ends inside a 32-byte unit: the unit is completed with zeros.
    ASSERT_TRUE(d.m->copy_in(buf, junk.data(), junk.size()));
    EXPECT_EQ(d.command(READ, 0, 40, 64), TCINT);
    std::vector<uint8_t> want = file_bytes(d.path, 0, 40);
    want.resize(64, 0);
    EXPECT_EQ(d.mem(buf, 64), want);
    EXPECT_EQ(d.mem(buf + 64, 4), std::vector<uint8_t>(4, 0xee));
    // Without the DMA bit, a data command's first word is in IMMBUF.
    EXPECT_EQ(d.command(INQUIRY, 0, 32, 0), TCINT);
    EXPECT_EQ(d.rd(IMM), 0u);
    EXPECT_EQ(d.command(READ, 4 / 4, 32, 0), TCINT);
    EXPECT_EQ(d.rd(IMM), be32(file_bytes(d.path, 4, 4), 0));

    // While a command runs: another start, new words and lengths are left as they were.
    d.start(DVD_READ, 0, 1, 2048);
    d.wr(CMD0, INQUIRY);
    d.wr(LENGTH, 32);
    d.wr(MAR, buf + 4096);
    d.wr(CR, TSTART);
    EXPECT_EQ(d.rd(CMD0), DVD_READ);
    EXPECT_EQ(d.rd(CR), TSTART | DMA);
    EXPECT_TRUE(d.wait_idle());
    EXPECT_EQ(d.rd(SR) & (TCINT | DEINT), TCINT);
    EXPECT_EQ(d.mem(buf, 2048), file_bytes(d.path, 0, 2048));
    // Byte and half-word accesses, and offsets past IMMBUF, are open bus.
    uint32_t v = 0;
    EXPECT_TRUE(d.m->mmio_read(d.base + SR, 1, v));
    EXPECT_EQ(v, 0xffu);
    EXPECT_TRUE(d.m->mmio_write(d.base + SR, 2, 0xffff));
    EXPECT_EQ(d.rd(0x24), 0xffffffffu);
    d.wr(0x3c, 0);
    EXPECT_EQ(d.rd(SR) & TCINTMASK, 0u);
}

TEST(di, a_console_restart_clears_the_interface_and_spins_the_disc_up_again)
{
    drive d;
    d.ready();
    d.wr(SR, TCINTMASK);
    d.wr(CMD0, INQUIRY);
    // The eject line held low by the chip: the reset lets it go up, which is no eject.
    const uint32_t g = window("gpio").base;
    EXPECT_TRUE(d.m->mmio_write(g + hollywood_gpio::reg_owner, 4, 0xffffffff));
    EXPECT_TRUE(d.m->mmio_write(g + hollywood_gpio::reg_dir, 4, 1u << di_eject_gpio));
    EXPECT_TRUE(d.m->mmio_write(window("control").base + RESETS, 4, 0)); // system reset
    EXPECT_TRUE(d.m->gpio().levels() & 1u << di_eject_gpio);
    EXPECT_EQ(d.m->end_requested(), end_status::restarted);
    EXPECT_EQ(d.rd(SR), 0u);
    EXPECT_EQ(d.rd(CMD0), 0u);
    EXPECT_TRUE(d.m->di().disc_in()) << "the disc stays, the GPIO block's reset does not eject it";
    EXPECT_EQ(d.request_error(), BECOMING_READY);
}

TEST(di, disc_images_are_checked_when_opened)
{
    std::string good = make_image(4096, "good"), odd = make_image(4096 + 512, "odd"), empty = make_image(0, "empty");
    std::string big = make_image(0, "big");
    ASSERT_EQ(truncate(big.c_str(), off_t(disc_image::max_size + 2048)), 0);
    std::string biggest = make_image(0, "biggest");
    ASSERT_EQ(truncate(biggest.c_str(), off_t(disc_image::max_size)), 0);
    std::string held = make_image(2048, "held");
    int lock = open(held.c_str(), O_RDWR);
    ASSERT_EQ(flock(lock, LOCK_EX), 0); // written by another run
    struct {
        std::string path;
        std::string says; // empty: opens
    } cases[] = {
        {good, ""},
        {biggest, ""},
        {"/nonexistent/disc.iso", "/nonexistent/disc.iso: No such file or directory"},
        {empty, empty + ": empty"},
        {odd, odd + ": size 4608 is not a multiple of 2048 bytes up to 8511160320"},
        {big, "is not a multiple of 2048 bytes up to 8511160320"},
        {"/tmp", "/tmp: not a regular file"},
        {held, held + ": in use by another run (locked)"},
    };
    for (auto &c : cases) {
        std::string err;
        auto img = disc_image::open(c.path, err);
        EXPECT_EQ(bool(img), c.says.empty()) << c.path << ": " << err;
        if (!c.says.empty())
            EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    // Two runs may read one disc.
    std::string err;
    auto a = disc_image::open(good, err), b = disc_image::open(good, err);
    EXPECT_TRUE(a && b) << err;
    close(lock);
    for (auto &f : {good, odd, empty, big, biggest, held})
        unlink(f.c_str());
}
