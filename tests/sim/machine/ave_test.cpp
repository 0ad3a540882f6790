// The audio/video encoder on the I2C bus of two GPIO lines, driven by a bit-banging master on
// the GPIO block's registers through the machine's bus, with the software master's line
// primitives and timing (a half period of 5 us, open drain emulated by the direction register:
// 1 releases the line, 0 drives it low).  The encoder's set-up sequence arrives as the trace's
// lines in order, register 0x01 reads the strap, another address is not acknowledged, and the
// two fault knobs do what the driver's failure paths need.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

using namespace sim;

namespace {

using G = hollywood_gpio;

struct bus_board {
    char *log_buf = nullptr;
    size_t log_len = 0;
    FILE *log = open_memstream(&log_buf, &log_len);
    machine m;

    static machine_config config(video_interface::tv_standard tv, av_encoder::fault f, FILE *log)
    {
        machine_config c;
        c.gecko_out = [](uint8_t) {};
        c.tv = tv;
        c.ave_fault = f;
        c.trace_ave = true;
        c.log = log;
        return c;
    }
    explicit bus_board(video_interface::tv_standard tv = video_interface::tv_standard::ntsc,
                       av_encoder::fault f = av_encoder::fault::none)
        : m(config(tv, f, log))
    {
    }
    ~bus_board()
    {
        fclose(log);
        free(log_buf);
    }
    std::string trace()
    {
        fflush(log);
        return std::string(log_buf, log_len);
    }
};

// The software I2C master over the GPIO registers: the lines' primitives, byte output with
// acknowledge, byte input, addressing with 3 retries, and transfers of messages.
class i2c_master {
public:
    struct message {
        uint8_t addr;
        bool read;
        std::vector<uint8_t> data; // written bytes, or the bytes read (its size: how many)
    };
    unsigned addresses_sent = 0;

    explicit i2c_master(machine &m) : m_(m)
    {
        // The GPIO driver's probe: this processor owns every line; both lines released.
        wr(G::reg_owner, 0xffffffff);
        wr(G::reg_out, rd(G::reg_out) & ~(sda_ | scl_));
        wr(G::reg_dir, rd(G::reg_dir) & ~(sda_ | scl_));
    }

    bool sda() { return rd(G::reg_in) & sda_; }
    bool scl() { return rd(G::reg_in) & scl_; }

    // The number of messages done, or a negative error.
    int transfer(std::vector<message> &msgs)
    {
        start();
        int ret = int(msgs.size());
        for (size_t i = 0; i < msgs.size() && ret >= 0; i++) {
            message &msg = msgs[i];
            if (i)
                repeated_start();
            if (address(uint8_t(msg.addr << 1 | (msg.read ? 1 : 0))) != 1) {
                ret = -ENXIO;
                break;
            }
            if (msg.read) {
                for (size_t k = 0; k < msg.data.size(); k++) {
                    msg.data[k] = in_byte();
                    acknowledge(k + 1 < msg.data.size());
                }
            } else {
                for (uint8_t b : msg.data)
                    if (out_byte(b) != 1) {
                        ret = -EIO;
                        break;
                    }
            }
        }
        stop();
        return ret;
    }
    int write(uint8_t addr, std::vector<uint8_t> bytes)
    {
        std::vector<message> msgs = {{addr, false, std::move(bytes)}};
        return transfer(msgs);
    }
    // The encoder driver's register read: the register, a repeated start, `n` bytes.
    int read(uint8_t addr, uint8_t reg, std::vector<uint8_t> &out, size_t n = 1)
    {
        std::vector<message> msgs = {{addr, false, {reg}}, {addr, true, std::vector<uint8_t>(n)}};
        int r = transfer(msgs);
        out = msgs[1].data;
        return r;
    }

private:
    static constexpr uint32_t sda_ = 1u << ave_sda_line, scl_ = 1u << ave_scl_line;
    static constexpr unsigned d = 5; // half period, microseconds

    uint32_t rd(uint32_t off)
    {
        uint32_t v = 0;
        EXPECT_TRUE(m_.mmio_read(window("gpio").base + off, 4, v));
        return v;
    }
    void wr(uint32_t off, uint32_t v) { EXPECT_TRUE(m_.mmio_write(window("gpio").base + off, 4, v)); }
    void wait_us(unsigned us) { m_.clock().advance(uint64_t(us) * cpu_table.timebase_frequency / 1000000); }
    // Open drain: 1 releases the line (input), 0 drives it low (output 0).
    void set_line(uint32_t bit, bool level) { wr(G::reg_dir, level ? rd(G::reg_dir) & ~bit : rd(G::reg_dir) | bit); }
    void set_sda(bool level) { set_line(sda_, level); }
    void set_scl(bool level) { set_line(scl_, level); }

    void sda_lo()
    {
        set_sda(false);
        wait_us((d + 1) / 2);
    }
    void sda_hi()
    {
        set_sda(true);
        wait_us((d + 1) / 2);
    }
    void scl_lo()
    {
        set_scl(false);
        wait_us(d / 2);
    }
    void scl_hi()
    {
        set_scl(true);
        EXPECT_TRUE(scl()) << "the encoder never stretches the clock";
        wait_us(d);
    }
    void start()
    {
        set_sda(false);
        wait_us(d);
        scl_lo();
    }
    void repeated_start()
    {
        sda_hi();
        scl_hi();
        set_sda(false);
        wait_us(d);
        scl_lo();
    }
    void stop()
    {
        sda_lo();
        scl_hi();
        set_sda(true);
        wait_us(d);
    }
    int out_byte(uint8_t b)
    {
        for (int i = 7; i >= 0; i--) {
            set_sda((b >> i) & 1);
            wait_us((d + 1) / 2);
            scl_hi();
            scl_lo();
        }
        sda_hi();
        scl_hi();
        bool ack = !sda();
        scl_lo();
        return ack ? 1 : 0;
    }
    uint8_t in_byte()
    {
        uint8_t v = 0;
        sda_hi();
        for (int i = 0; i < 8; i++) {
            scl_hi();
            v = uint8_t(v << 1 | (sda() ? 1 : 0));
            set_scl(false);
            wait_us(i == 7 ? d / 2 : d);
        }
        return v;
    }
    void acknowledge(bool ack)
    {
        if (ack)
            set_sda(false);
        wait_us((d + 1) / 2);
        scl_hi();
        scl_lo();
    }
    int address(uint8_t byte)
    {
        int r = 0;
        for (int tries = 0; tries <= 3; tries++) {
            if (tries) {
                stop();
                wait_us(d);
                start();
            }
            addresses_sent++;
            if ((r = out_byte(byte)) == 1)
                break;
        }
        return r;
    }

    machine &m_;
};

// The encoder driver's set-up for "PAL 480i 60Hz" with the cable bit set: 19 writes.
const std::vector<std::vector<uint8_t>> setup_writes = {
    {0x6a, 0x01},
    {0x65, 0x01},
    {0x01, 0x22},
    {0x00, 0x00},
    {0x71, 0x8e, 0x8e},
    {0x02, 0x07},
    {0x05, 0x00, 0x00},
    {0x08, 0x00, 0x00},
    {0x7a, 0x00, 0x00, 0x00, 0x00},
    {0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x0a, 0x00},
    {0x03, 0x01},
    {0x10, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x20, 0x40, 0x60, 0x80,
     0xa0, 0xeb, 0x10, 0x00, 0x20, 0x00, 0x40, 0x00, 0x60, 0x00, 0x80, 0x00, 0xa0, 0x00, 0xeb, 0x00},
    {0x04, 0x01},
    {0x7a, 0x00, 0x00, 0x00, 0x00},
    {0x08, 0x00, 0x00},
    {0x03, 0x01},
    {0x62, 0x00},
    {0x6e, 0x01},
};

} // namespace

TEST(ave, the_setup_sequence_arrives_as_nineteen_trace_lines_in_order)
{
    ASSERT_EQ(setup_writes.size(), 19u);
    ASSERT_EQ(setup_writes[9].size(), 27u) << "register and 26 bytes";
    ASSERT_EQ(setup_writes[12].size(), 34u) << "register and the 33-byte table";
    bus_board b;
    i2c_master bus(b.m);
    for (auto &w : setup_writes)
        EXPECT_EQ(bus.write(uint8_t(ave_i2c_address), w), 1);
    std::string want;
    for (auto &w : setup_writes) {
        char t[8];
        snprintf(t, sizeof t, "%02x:", w[0]);
        want += std::string("wiisim: ave: ") + t;
        for (size_t i = 1; i < w.size(); i++) {
            snprintf(t, sizeof t, " %02x", w[i]);
            want += t;
        }
        want += "\n";
    }
    EXPECT_EQ(b.trace(), want);
    // Each register holds what was written; the table auto-incremented from 0x10.
    for (size_t i = 1; i < setup_writes[12].size(); i++)
        EXPECT_EQ(b.m.ave().written(uint8_t(0x10 + i - 1)), setup_writes[12][i]) << i;
    EXPECT_EQ(b.m.ave().written(0x6e), 0x01u);
    EXPECT_EQ(b.m.ave().written(0x7d), 0x00u);
}

TEST(ave, register_0x01_reads_the_strap_and_the_written_top_bits)
{
    const struct {
        video_interface::tv_standard tv;
        uint8_t fresh, after_0x3f;
    } cases[] = {
        {video_interface::tv_standard::ntsc, 0x00, 0x20},
        {video_interface::tv_standard::pal, 0x02, 0x22},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(int(c.tv));
        bus_board b(c.tv);
        i2c_master bus(b.m);
        std::vector<uint8_t> got;
        EXPECT_EQ(bus.read(uint8_t(ave_i2c_address), 0x01, got), 2);
        EXPECT_EQ(got, std::vector<uint8_t>{c.fresh});
        EXPECT_EQ(bus.write(uint8_t(ave_i2c_address), {0x01, 0x3f}), 1); // the strap bits stay
        EXPECT_EQ(bus.read(uint8_t(ave_i2c_address), 0x01, got), 2);
        EXPECT_EQ(got, std::vector<uint8_t>{c.after_0x3f});
        // Reads run on from the pointer; other registers read what was written.
        EXPECT_EQ(bus.write(uint8_t(ave_i2c_address), {0x40, 0xa5, 0x5a, 0xff}), 1);
        EXPECT_EQ(bus.read(uint8_t(ave_i2c_address), 0x40, got, 3), 2);
        EXPECT_EQ(got, (std::vector<uint8_t>{0xa5, 0x5a, 0xff}));
        // The register write before the repeated start is a message of its own in the trace.
        EXPECT_NE(b.trace().find("wiisim: ave: 40:\n"), std::string::npos) << b.trace();
        EXPECT_TRUE(bus.sda() && bus.scl()) << "the bus is free after each transfer";
    }
}

TEST(ave, another_address_is_not_acknowledged)
{
    bus_board b;
    i2c_master bus(b.m);
    for (uint8_t addr : {uint8_t(0x71), uint8_t(0x38), uint8_t(0x00), uint8_t(ave_i2c_address ^ 0x40)}) {
        SCOPED_TRACE(int(addr));
        bus.addresses_sent = 0;
        EXPECT_EQ(bus.write(addr, {0x6a, 0x01}), -ENXIO);
        EXPECT_EQ(bus.addresses_sent, 4u) << "tried once and retried 3 times";
    }
    EXPECT_EQ(b.trace(), "");
    EXPECT_EQ(b.m.ave().written(0x6a), 0u);
    // A message to the encoder right after still gets through.
    EXPECT_EQ(bus.write(uint8_t(ave_i2c_address), {0x6a, 0x01}), 1);
    EXPECT_EQ(b.trace(), "wiisim: ave: 6a: 01\n");
}

TEST(ave, the_fault_knobs_take_the_encoder_off_the_bus_or_hold_its_data_line)
{
    {
        SCOPED_TRACE("nak");
        bus_board b(video_interface::tv_standard::pal, av_encoder::fault::nak);
        i2c_master bus(b.m);
        EXPECT_TRUE(bus.sda() && bus.scl());
        std::vector<uint8_t> got;
        EXPECT_EQ(bus.read(uint8_t(ave_i2c_address), 0x01, got), -ENXIO);
        EXPECT_EQ(bus.addresses_sent, 4u);
        EXPECT_EQ(bus.write(uint8_t(ave_i2c_address), {0x6a, 0x01}), -ENXIO);
        EXPECT_EQ(b.trace(), "");
    }
    {
        SCOPED_TRACE("sda-low");
        bus_board b(video_interface::tv_standard::ntsc, av_encoder::fault::sda_low);
        i2c_master bus(b.m);
        // The bus test's view: SDA reads low with nothing of this bank driving it, SCL is free.
        EXPECT_FALSE(bus.sda());
        EXPECT_TRUE(bus.scl());
        // Every address byte looks acknowledged and every byte read is 0.
        std::vector<uint8_t> got;
        EXPECT_EQ(bus.read(0x33, 0x01, got), 2);
        EXPECT_EQ(got, std::vector<uint8_t>{0x00});
        EXPECT_EQ(b.trace(), "");
        EXPECT_FALSE(bus.sda());
    }
}
