// The remote serial protocol's packet layer: checksums and framing as the protocol defines them
// (the modulo-256 sum of the payload, two lower-case hex digits), the byte stream cut into
// packets, acknowledgements and interrupts however it arrives, bad and over-long packets, the
// escapes of binary data and the hex fields packets carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/debug/rsp.h"

using namespace sim::rsp;
using kind = reader::kind;

namespace {

std::vector<reader::event> feed_all(reader &r, const std::string &bytes)
{
    std::vector<reader::event> out;
    r.feed(bytes.data(), bytes.size(), out);
    return out;
}

} // namespace

TEST(rsp, checksums_and_frames)
{
    // Sums worked out by hand: 'g' is 0x67; "?" is 0x3f; "OK" is 0x4f + 0x4b = 0x9a.
    EXPECT_EQ(checksum(""), 0);
    EXPECT_EQ(frame("g"), "$g#67");
    EXPECT_EQ(frame("?"), "$?#3f");
    EXPECT_EQ(frame("OK"), "$OK#9a");
    EXPECT_EQ(frame(""), "$#00");
    // The sum wraps modulo 256: 0xff + 0x02 = 0x01.
    EXPECT_EQ(checksum(std::string("\xff\x02", 2)), 0x01);
}

TEST(rsp, the_stream_is_cut_into_packets_acks_and_interrupts)
{
    reader r;
    auto ev = feed_all(r, "+$g#67-\x03junk$m0,4#fd+");
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[0].k, kind::ack);
    EXPECT_EQ(ev[1].k, kind::packet);
    EXPECT_EQ(ev[1].payload, "g");
    EXPECT_EQ(ev[2].k, kind::nack);
    EXPECT_EQ(ev[3].k, kind::interrupt);
    EXPECT_EQ(ev[4].k, kind::packet);
    EXPECT_EQ(ev[4].payload, "m0,4");
    EXPECT_EQ(ev[5].k, kind::ack);
    EXPECT_FALSE(r.in_packet());

    // A packet split at every byte, with an interrupt byte inside its payload taken as data.
    std::string p = frame("qRcmd,\x03");
    std::vector<reader::event> got;
    for (size_t i = 0; i < p.size(); i++) {
        r.feed(&p[i], 1, got);
        EXPECT_EQ(r.in_packet(), i + 1 < p.size()) << i;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].k, kind::packet);
    EXPECT_EQ(got[0].payload, "qRcmd,\x03");
}

TEST(rsp, bad_packets_are_reported_and_the_stream_recovers)
{
    struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"wrong checksum", "$g#68"},
        {"checksum not hex", "$g#6z"},
        {"a new start inside a packet", "$m0,4$"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        reader r;
        auto ev = feed_all(r, c.bytes);
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev[0].k, kind::bad_packet);
        EXPECT_TRUE(ev[0].payload.empty());
        // The next packet is read as usual (after a cut-off one, its '$' started it already).
        ev = feed_all(r, r.in_packet() ? "g#67" : "$g#67");
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].k, kind::packet);
        EXPECT_EQ(ev[0].payload, "g");
    }
    // Upper-case checksum digits match as well.
    reader r;
    auto ev = feed_all(r, frame("qC").substr(0, 4) + "B4");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].k, kind::packet);
}

TEST(rsp, an_over_long_packet_is_bad_and_bounded)
{
    reader r;
    std::string big(MAX_PACKET + 100, 'a');
    auto ev = feed_all(r, frame(big));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].k, kind::bad_packet);
    std::string fits(MAX_PACKET, 'a');
    ev = feed_all(r, frame(fits));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].k, kind::packet);
    EXPECT_EQ(ev[0].payload.size(), MAX_PACKET);
}

TEST(rsp, binary_escapes)
{
    std::string all;
    for (int i = 0; i < 256; i++)
        all += char(i);
    std::string e = escape(all);
    // Only '#', '$', '}' and '*' are escaped, each as '}' and the byte XOR 0x20.
    EXPECT_EQ(e.size(), all.size() + 4);
    EXPECT_NE(e.find("}\x03"), std::string::npos); // '#'
    EXPECT_NE(e.find("}\x04"), std::string::npos); // '$'
    EXPECT_NE(e.find("}\x0a"), std::string::npos); // '*'
    EXPECT_NE(e.find("}]"), std::string::npos);    // '}'
    for (char c : std::string("#$*"))
        EXPECT_EQ(e.find(c), std::string::npos) << c;
    std::string back;
    ASSERT_TRUE(unescape(e, back));
    EXPECT_EQ(back, all);
    // A packet's data may escape any byte; an escape cut off at the end is an error.
    ASSERT_TRUE(unescape("a}Cb", back));
    EXPECT_EQ(back, "acb");
    EXPECT_FALSE(unescape("ab}", back));
}

TEST(rsp, hex_fields)
{
    EXPECT_EQ(hex("\x00\x7f\xff\x10", 4), "007fff10");
    EXPECT_EQ(hex(std::string_view("OK")), "4f4b");
    EXPECT_EQ(hex32(0xc0025274), "c0025274");
    EXPECT_EQ(hex32(0), "00000000");
    EXPECT_EQ(hex64(0x3ff0000000000000ull), "3ff0000000000000");
    std::string out;
    ASSERT_TRUE(unhex("007FfF10", out));
    EXPECT_EQ(out, std::string("\x00\x7f\xff\x10", 4));
    EXPECT_FALSE(unhex("abc", out)) << "odd length";
    EXPECT_FALSE(unhex("zz", out));

    struct {
        const char *text;
        bool ok;
        uint64_t v;
    } nums[] = {{"0", true, 0},          {"c0025274", true, 0xc0025274}, {"FFFFFFFFFFFFFFFF", true, ~0ull},
                {"", false, 0},          {"10000000000000000", false, 0}, {"12g", false, 0},
                {"-1", false, 0},        {" 1", false, 0}};
    for (auto &n : nums) {
        uint64_t v = 12345;
        EXPECT_EQ(parse_hex(n.text, v), n.ok) << n.text;
        if (n.ok)
            EXPECT_EQ(v, n.v) << n.text;
    }

    uint64_t a, l;
    std::string_view data;
    EXPECT_TRUE(parse_addr_len("c0000000,10", a, l));
    EXPECT_EQ(a, 0xc0000000u);
    EXPECT_EQ(l, 0x10u);
    EXPECT_TRUE(parse_addr_len("100,2:abcd", a, l, &data));
    EXPECT_EQ(data, "abcd");
    EXPECT_TRUE(parse_addr_len("100,0:", a, l, &data));
    EXPECT_EQ(data, "");
    EXPECT_FALSE(parse_addr_len("100", a, l));
    EXPECT_FALSE(parse_addr_len(",4", a, l));
    EXPECT_FALSE(parse_addr_len("100,", a, l));
    EXPECT_FALSE(parse_addr_len("100,4:00", a, l)) << "m takes no data";
    EXPECT_FALSE(parse_addr_len("100,4", a, l, &data)) << "M and X need it";
    EXPECT_FALSE(parse_addr_len("100,x:00", a, l, &data));
}
