// The serial interface and its controllers and keyboard through the machine's bus, driven as
// the SI driver drives them: its reset and port scan, polling into the input buffers and the
// driver's reading of them, the keyboard's key bytes, rumble through the output buffers' copy,
// transfers with bad lengths and on empty ports.  Expected figures come from the driver's
// register and reply layouts (buttons, sticks and triggers by bit), the pads' packed modes, the
// timing the README states and the machine table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

using namespace sim;

namespace {

constexpr uint32_t POLL = 0x30, CONTROL = 0x34, STATUS = 0x38, WORD = 0x3c, BUFFER = 0x80;
uint32_t OUT(unsigned n) { return 12 * n; }
uint32_t IN_H(unsigned n) { return 12 * n + 4; }
uint32_t IN_L(unsigned n) { return 12 * n + 8; }
constexpr uint32_t TCINT = 1u << 31, TCINTMASK = 1u << 30, COMERR = 1u << 29, RDSTINT = 1u << 28,
                   RDSTINTMASK = 1u << 27, START = 1;
constexpr uint32_t COPY = 1u << 31;
// A port's status bits, at (3 - n) x 8.
constexpr uint32_t UNDERRUN = 0x1, OVERRUN = 0x2, COLLISION = 0x4, NO_RESPONSE = 0x8, RDST = 0x20;
uint32_t port_bits(unsigned n, uint32_t bits) { return bits << (3 - n) * 8; }
uint32_t poll_enable(unsigned n) { return 0x80u >> n; }

const uint64_t tps = cpu_table.timebase_frequency;
uint64_t us(uint64_t n) { return n * tps / 1000000; }

struct ports {
    char *trace_text = nullptr;
    size_t trace_size = 0;
    FILE *trace;
    std::unique_ptr<machine> m;
    uint32_t base = window("si").base;

    explicit ports(std::initializer_list<si_kind> kinds)
    {
        trace = open_memstream(&trace_text, &trace_size);
        machine_config c;
        c.gecko_out = [](uint8_t) {};
        unsigned n = 0;
        for (si_kind k : kinds)
            c.si_ports[n++] = k;
        c.si_trace = trace;
        m = std::make_unique<machine>(c);
    }
    ~ports()
    {
        m.reset();
        fclose(trace);
        free(trace_text);
    }
    std::string traced()
    {
        fflush(trace);
        return std::string(trace_text, trace_size);
    }
    uint32_t rd(uint32_t off)
    {
        uint32_t v = 0;
        EXPECT_TRUE(m->mmio_read(base + off, 4, v));
        return v;
    }
    void wr(uint32_t off, uint32_t v) { EXPECT_TRUE(m->mmio_write(base + off, 4, v)); }
    void advance(uint64_t ticks) { m->clock().advance(ticks); }

    // Waits (10 us a poll, at most 100 ms) until the control register shows transfer complete.
    bool wait_complete()
    {
        for (int i = 0; i < 10000; i++) {
            if (rd(CONTROL) & TCINT)
                return true;
            advance(us(10));
        }
        return false;
    }
    // Writes status bit 31 and waits until it clears (100 ms at most).
    bool flush()
    {
        wr(STATUS, COPY);
        for (int i = 0; i < 10000; i++) {
            if (!(rd(STATUS) & COPY))
                return true;
            advance(us(10));
        }
        return false;
    }
    void drain()
    {
        for (unsigned n = 0; n < 4; n++)
            rd(IN_H(n)), rd(IN_L(n));
    }
    void zero_buffer()
    {
        for (uint32_t i = 0; i < 128; i += 4)
            wr(BUFFER + i, 0);
    }
    // The driver's reset.
    void reset_all()
    {
        for (unsigned n = 0; n < 4; n++)
            wr(OUT(n), 0);
        wr(POLL, 0);
        wr(CONTROL, 0x90000000);
        wr(STATUS, 0x0f0f0f0f);
        zero_buffer();
        drain();
        wr(WORD, 0);
    }
    // The driver's identify of port n: the id (word 0's upper half), or -1 on a communication
    // error (with the port's status bits in *status).
    int identify(unsigned n, uint32_t *status = nullptr)
    {
        wr(CONTROL, 0x90000000);
        drain();
        zero_buffer();
        wr(CONTROL, n << 1 | 0x10301);
        EXPECT_TRUE(wait_complete());
        uint32_t c = rd(CONTROL);
        wr(CONTROL, 0x80000000);
        if (c & COMERR) {
            uint32_t s = rd(STATUS);
            if (status)
                *status = s >> (3 - n) * 8 & 0xf;
            wr(STATUS, port_bits(n, 0xf));
            return -1;
        }
        return int(rd(BUFFER) >> 16);
    }
    // The driver's polling of the given ports (controllers 0x00400300, keyboards 0x00540000).
    void start_polling(std::initializer_list<std::pair<unsigned, uint32_t>> commands)
    {
        uint32_t enables = 0;
        for (auto &[n, cmd] : commands) {
            wr(OUT(n), cmd);
            enables |= poll_enable(n);
        }
        wr(POLL, enables | 0x00070100);
        EXPECT_TRUE(flush());
        wr(CONTROL, 0x90000000);
    }
    // One transfer of the given output bytes with the given lengths' fields; the control
    // register once complete.
    uint32_t transfer(unsigned n, std::vector<uint8_t> out, uint32_t out_field, uint32_t in_field)
    {
        zero_buffer();
        for (size_t i = 0; i < out.size(); i += 4) {
            uint32_t w = 0;
            for (size_t k = 0; k < 4; k++)
                w |= uint32_t(i + k < out.size() ? out[i + k] : 0) << (24 - 8 * k);
            wr(BUFFER + uint32_t(i), w);
        }
        wr(CONTROL, TCINT | out_field << 16 | in_field << 8 | n << 1 | START);
        EXPECT_TRUE(wait_complete());
        return rd(CONTROL);
    }
};

} // namespace

TEST(si, the_drivers_reset_and_scan_find_each_ports_device)
{
    ports p({si_kind::controller, si_kind::keyboard, si_kind::none, si_kind::controller});
    p.reset_all();
    EXPECT_EQ(p.rd(STATUS), 0u);
    EXPECT_EQ(p.rd(CONTROL), 0u);
    // The scan: polling off, the buffers flushed, then an identify per port.
    p.wr(POLL, 0);
    ASSERT_TRUE(p.flush());
    p.drain();
    struct {
        int id;
        uint32_t status;
    } want[] = {{0x0900, 0}, {0x0820, 0}, {-1, NO_RESPONSE}, {0x0900, 0}};
    for (unsigned n = 0; n < 4; n++) {
        uint32_t status = 0;
        EXPECT_EQ(p.identify(n, &status), want[n].id) << "port " << n + 1;
        EXPECT_EQ(status, want[n].status) << "port " << n + 1;
    }
    EXPECT_EQ(p.rd(STATUS), 0u) << "the driver cleared the error bits";
    // The reply's bytes: 0x09 0x00 and 0x08 0x20, the third byte 0, the fourth untouched.
    p.identify(1);
    EXPECT_EQ(p.rd(BUFFER), 0x08200000u);

    // The identify takes (1 + 3) bytes at 4 us a bit: 128 us.
    p.zero_buffer();
    p.wr(CONTROL, 0x10301);
    p.advance(us(127));
    EXPECT_EQ(p.rd(CONTROL) & (TCINT | START), START) << "running";
    p.advance(us(2));
    EXPECT_EQ(p.rd(CONTROL) & (TCINT | START), TCINT) << "complete";
}

TEST(si, a_polled_controller_fills_h_and_l_as_the_driver_reads_them)
{
    ports p({si_kind::controller});
    p.reset_all();
    p.start_polling({{0, 0x00400300}});
    // The driver's reading of H: the button bits and the stick bytes.
    struct {
        const char *button;
        unsigned bit;
    } buttons[] = {{"a", 24}, {"b", 25}, {"x", 26}, {"y", 27}, {"z", 20}, {"l", 22}, {"r", 21},
                   {"start", 28}, {"up", 19}, {"down", 18}, {"right", 17}, {"left", 16}};
    for (auto &b : buttons) {
        pad_state s;
        ASSERT_TRUE(parse_pad_buttons(b.button, s.buttons));
        s.x = 0x12, s.y = 0xe0;
        ASSERT_TRUE(p.m->si().set_pad(0, s));
        EXPECT_EQ(p.rd(IN_H(0)), 1u << b.bit | 1u << 23 | 0x12e0) << b.button;
    }
    pad_state s;
    ASSERT_TRUE(parse_pad_buttons("a+start+up+l", s.buttons));
    s.x = 0x20, s.y = 0xd0, s.cx = 0x11, s.cy = 0x22, s.l = 0x33, s.r = 0x44;
    ASSERT_TRUE(p.m->si().set_pad(0, s));
    EXPECT_TRUE(p.rd(STATUS) & port_bits(0, RDST)) << "new data";
    EXPECT_TRUE(p.rd(CONTROL) & RDSTINT);
    EXPECT_EQ(p.rd(IN_H(0)), 1u << 24 | 1u << 28 | 1u << 19 | 1u << 22 | 1u << 23 | 0x20d0);
    EXPECT_EQ(p.rd(IN_L(0)), 0x11223344u) << "C-stick X, C-stick Y, L, R";
    EXPECT_FALSE(p.rd(STATUS) & port_bits(0, RDST)) << "read";
    // Without the poll enable the buffers keep the last poll's values.
    p.wr(POLL, 0x00070100);
    s.buttons = 0, s.x = 0x80;
    ASSERT_TRUE(p.m->si().set_pad(0, s));
    EXPECT_EQ(p.rd(IN_H(0)), 1u << 24 | 1u << 28 | 1u << 19 | 1u << 22 | 1u << 23 | 0x20d0);
    EXPECT_FALSE(p.rd(STATUS) & port_bits(0, RDST));
    p.wr(POLL, 0x00070100 | poll_enable(0));
    EXPECT_EQ(p.rd(IN_H(0)), 1u << 23 | 0x80d0);
    // "-" holds nothing; an unknown button is refused.
    EXPECT_TRUE(parse_pad_buttons("-", s.buttons));
    EXPECT_EQ(s.buttons, 0);
    EXPECT_FALSE(parse_pad_buttons("a+turbo", s.buttons));
    EXPECT_FALSE(parse_pad_buttons("a+", s.buttons));
}

TEST(si, the_analog_modes_pack_the_pads_bytes)
{
    ports p({si_kind::controller});
    pad_state s;
    s.x = 0x10, s.y = 0x20, s.cx = 0xab, s.cy = 0xcd, s.l = 0x9e, s.r = 0x5f;
    ASSERT_TRUE(p.m->si().set_pad(0, s));
    struct {
        unsigned mode;
        uint32_t low; // reply bytes 4-7 (A and B have no travel: 0)
    } modes[] = {
        {0, 0xabcd9500}, {1, 0xac9e5f00}, {2, 0xac950000}, {3, 0xabcd9e5f}, {4, 0xabcd0000}, {5, 0xabcd9500},
        {7, 0xabcd9500},
    };
    for (auto &c : modes) {
        uint32_t ctl = p.transfer(0, {0x40, uint8_t(c.mode), 0x00}, 3, 8);
        EXPECT_EQ(ctl & COMERR, 0u) << c.mode;
        EXPECT_EQ(p.rd(BUFFER), 0x00801020u) << c.mode;
        EXPECT_EQ(p.rd(BUFFER + 4), c.low) << "mode " << c.mode;
    }
}

TEST(si, the_keyboards_key_bytes_reach_l_with_their_xor)
{
    ports p({si_kind::none, si_kind::keyboard});
    p.reset_all();
    EXPECT_EQ(p.identify(1), 0x0820);
    p.start_polling({{1, 0x00540000}});
    struct {
        uint8_t keys[3];
        uint32_t low;
    } polls[] = {
        {{0x10, 0x11, 0x00}, 0x10110001}, // the driver presses 30 and 48
        {{0x11, 0x00, 0x00}, 0x11000011}, // and releases 30
        {{0x00, 0x00, 0x00}, 0x00000000},
        {{0x54, 0x4c, 0x61}, 0x544c6179},
    };
    for (auto &c : polls) {
        ASSERT_TRUE(p.m->si().set_keys(1, c.keys));
        EXPECT_EQ(p.rd(IN_L(1)), c.low);
        EXPECT_EQ(p.rd(IN_H(1)), 0u);
    }
    EXPECT_FALSE(p.m->si().set_pad(1, pad_state{})) << "no controller on that port";
    EXPECT_FALSE(p.m->si().set_keys(0, polls[0].keys)) << "nothing on port 1";
}

TEST(si, rumble_reaches_the_pad_when_the_output_buffers_are_copied)
{
    ports p({si_kind::controller, si_kind::none, si_kind::controller});
    p.reset_all();
    p.start_polling({{0, 0x00400300}, {2, 0x00400300}});
    EXPECT_FALSE(p.m->si().device(0)->rumble());
    // The rumble bit in the output buffer does nothing until the copy has gone out.
    p.wr(OUT(0), 0x00400301);
    p.advance(us(1000));
    EXPECT_FALSE(p.m->si().device(0)->rumble());
    p.wr(STATUS, COPY);
    EXPECT_TRUE(p.rd(STATUS) & COPY);
    p.advance(us(95));
    EXPECT_FALSE(p.m->si().device(0)->rumble()) << "3 bytes at 4 us a bit: 96 us";
    p.advance(us(2));
    EXPECT_FALSE(p.rd(STATUS) & COPY);
    EXPECT_TRUE(p.m->si().device(0)->rumble());
    EXPECT_FALSE(p.m->si().device(2)->rumble());
    p.rd(IN_H(0));
    p.wr(OUT(0), 0x00400300);
    EXPECT_TRUE(p.flush());
    EXPECT_FALSE(p.m->si().device(0)->rumble());
    p.wr(OUT(2), 0x00400301);
    EXPECT_TRUE(p.flush());
    EXPECT_TRUE(p.flush()) << "no change, no line";
    EXPECT_EQ(p.traced(), "wiisim: si: port 1 rumble on\n"
                          "wiisim: si: port 1 rumble off\n"
                          "wiisim: si: port 3 rumble on\n");

    // The driver's own rumble write, 0x00400000 | 1, asks for mode 0: bytes 4-7 are then
    // C-stick X, C-stick Y, L and R packed, A and B packed, not the mode-3 bytes its reading
    // expects (the driver's polls use 0x00400300 and keep mode 3).
    pad_state s;
    s.cx = 0x11, s.cy = 0x22, s.l = 0x33, s.r = 0x44;
    ASSERT_TRUE(p.m->si().set_pad(0, s));
    p.wr(OUT(0), 0x00400001);
    EXPECT_TRUE(p.flush());
    EXPECT_TRUE(p.m->si().device(0)->rumble());
    EXPECT_EQ(p.rd(IN_L(0)), 0x11223400u);
    p.wr(OUT(0), 0x00400301);
    EXPECT_TRUE(p.flush());
    EXPECT_EQ(p.rd(IN_L(0)), 0x11223344u);
}

TEST(si, bad_lengths_and_empty_ports_are_communication_errors)
{
    ports p({si_kind::controller, si_kind::keyboard});
    p.reset_all();
    struct {
        const char *name;
        unsigned port;
        std::vector<uint8_t> out;
        uint32_t out_field, in_field;
        uint32_t status;   // the port's bits
        uint32_t word0;    // the buffer's first word after the transfer (the reply over the output)
    } cases[] = {
        {"identify", 0, {0x00}, 1, 3, 0, 0x09000000},
        {"identify, 2 bytes in", 0, {0x00}, 1, 2, OVERRUN, 0x09000000},
        {"identify, 8 bytes in", 0, {0x00}, 1, 8, UNDERRUN, 0x09000000},
        {"identify, 128 bytes in (0)", 0, {0x00}, 1, 0, UNDERRUN, 0x09000000},
        {"poll, 3 bytes in", 0, {0x40, 0x03, 0x00}, 3, 3, OVERRUN, 0x00808000},
        {"poll, 8 bytes in", 0, {0x40, 0x03, 0x00}, 3, 8, 0, 0x00808080},
        {"poll cut to 1 byte out", 0, {0x40, 0x03, 0x00}, 1, 8, NO_RESPONSE, 0x40030000},
        {"poll with 128 bytes out (0)", 0, {0x40, 0x03, 0x00}, 0, 8, 0, 0x00808080},
        {"an unknown command", 0, {0x77}, 1, 3, NO_RESPONSE, 0x77000000},
        {"a controller poll to a keyboard", 1, {0x40, 0x03, 0x00}, 3, 8, NO_RESPONSE, 0x40030000},
        {"keyboard poll", 1, {0x54, 0x00, 0x00}, 3, 8, 0, 0},
        {"an empty port", 2, {0x00}, 1, 3, NO_RESPONSE, 0},
        {"an empty port's poll", 3, {0x40, 0x03, 0x00}, 3, 8, NO_RESPONSE, 0x40030000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t ctl = p.transfer(c.port, c.out, c.out_field, c.in_field);
        EXPECT_EQ(bool(ctl & COMERR), c.status != 0);
        EXPECT_EQ(p.rd(STATUS), port_bits(c.port, c.status));
        EXPECT_EQ(p.rd(BUFFER), c.word0);
        p.wr(STATUS, 0x0f0f0f0f);
        EXPECT_EQ(p.rd(STATUS), 0u) << "write 1 to clear";
    }
    // The collision bit exists (a port has one device, so none happens).
    EXPECT_EQ(COLLISION, 0x4u);
}

TEST(si, unplugging_and_plugging_a_port)
{
    ports p({si_kind::controller});
    p.reset_all();
    EXPECT_EQ(p.identify(0), 0x0900);
    p.start_polling({{0, 0x00400300}});
    pad_state s;
    s.x = 0x42;
    p.m->si().set_pad(0, s);
    uint32_t h = p.rd(IN_H(0));
    EXPECT_EQ(h, 1u << 23 | 0x4280);
    p.m->si().attach(0, si_kind::none);
    uint32_t status = 0;
    EXPECT_EQ(p.identify(0, &status), -1);
    EXPECT_EQ(status, NO_RESPONSE);
    EXPECT_EQ(p.rd(IN_H(0)), h) << "a polled port with nothing on it keeps its buffers";
    EXPECT_FALSE(p.m->si().set_pad(0, s));
    p.m->si().attach(0, si_kind::keyboard);
    EXPECT_EQ(p.identify(0), 0x0820);
    p.m->si().attach(0, si_kind::controller);
    EXPECT_EQ(p.identify(0), 0x0900);
    p.start_polling({{0, 0x00400300}});
    EXPECT_EQ(p.rd(IN_H(0)), 1u << 23 | 0x8080) << "a fresh pad: sticks centred";
}

TEST(si, the_interrupt_line_and_misprogramming)
{
    ports p({si_kind::controller});
    const uint32_t line = 1u << window("si").irq;
    ASSERT_EQ(window("si").irq_parent, IRQ_FLIPPER);
    p.reset_all();
    // Transfer complete with its mask.
    p.wr(CONTROL, TCINTMASK);
    p.wr(CONTROL, TCINTMASK | 1 << 16 | 3 << 8 | START);
    EXPECT_TRUE(p.wait_complete());
    EXPECT_TRUE(p.m->si().irq.level());
    EXPECT_TRUE(p.m->flipper().cause() & line);
    p.wr(CONTROL, TCINT | TCINTMASK);
    EXPECT_FALSE(p.m->si().irq.level());
    // Read status with its mask: new poll data raises it, write 1 clears it.
    p.wr(CONTROL, RDSTINTMASK);
    p.start_polling({{0, 0x00400300}});
    p.wr(CONTROL, RDSTINTMASK);
    EXPECT_FALSE(p.m->si().irq.level());
    p.m->si().set_pad(0, pad_state{});
    EXPECT_TRUE(p.m->si().irq.level());
    p.wr(CONTROL, RDSTINT | RDSTINTMASK);
    EXPECT_FALSE(p.m->si().irq.level());

    // A start while a transfer runs is ignored; its lengths and port stay the running ones'.
    p.zero_buffer();
    p.wr(CONTROL, 1 << 16 | 3 << 8 | START);
    p.wr(CONTROL, 1 << 16 | 8 << 8 | 1 << 1 | START);
    EXPECT_TRUE(p.wait_complete());
    EXPECT_EQ(p.rd(CONTROL) & COMERR, 0u);
    EXPECT_EQ(p.rd(BUFFER), 0x09000000u);
    // Input buffers take no writes; byte accesses and undecoded offsets are open bus.
    p.wr(IN_H(0), 0x12345678);
    EXPECT_NE(p.rd(IN_H(0)), 0x12345678u);
    uint32_t v = 0;
    EXPECT_TRUE(p.m->mmio_read(p.base + BUFFER, 1, v));
    EXPECT_EQ(v, 0xffu);
    EXPECT_EQ(p.rd(0x40), 0xffffffffu);
    // The word at 0x3c keeps what is written; a console restart clears every register.
    p.wr(WORD, 0x5a5a);
    EXPECT_EQ(p.rd(WORD), 0x5a5au);
    p.m->restart();
    for (uint32_t r : {OUT(0), POLL, CONTROL, STATUS, WORD, BUFFER})
        EXPECT_EQ(p.rd(r), 0u) << r;
    EXPECT_EQ(p.identify(0), 0x0900) << "the controller is still plugged in";
}
