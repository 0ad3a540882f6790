// The serial core's services for UART drivers: the speed chosen from a line's settings within
// a driver's limits (the 38400 aliases, hang-up, falling back to the old settings or to the
// nearest limit), the divisor (with the custom one), the character time, a speed of 0 that no
// longer divides anything, port matching by I/O kind and the type name.
#include <gtest/gtest.h>

#include <vorel/serial_core.h>

using namespace vorel;

namespace {

constexpr u32 B0 = 0, B9600 = 0xd, B38400 = 0xf, B230400 = 0x12;

ktermios with_speed(u32 cbaud, u32 speed)
{
    ktermios t = tty_std_termios;
    t.c_cflag = (t.c_cflag & ~CBAUD) | cbaud;
    t.c_ispeed = t.c_ospeed = speed;
    return t;
}

TEST(serial_core, the_speed_a_line_asks_for)
{
    struct row {
        const char *what;
        upf_t flags;
        u32 cbaud, speed;
        bool old9600;
        unsigned min, max;
        unsigned want;
        u32 want_cbaud; // what stays encoded
        u32 want_ospeed;
    } rows[] = {
        {"38400 plain", 0, B38400, 38400, false, 50, 460800, 38400, B38400, 38400},
        {"38400 as 57600", UPF_SPD_HI, B38400, 38400, false, 50, 460800, 57600, B38400, 38400},
        {"38400 as 115200", UPF_SPD_VHI, B38400, 38400, false, 50, 460800, 115200, B38400, 38400},
        {"38400 as 230400", UPF_SPD_SHI, B38400, 38400, false, 50, 460800, 230400, B38400, 38400},
        {"38400 as 460800", UPF_SPD_WARP, B38400, 38400, false, 50, 460800, 460800, B38400, 38400},
        {"B0 is 9600, not encoded", 0, B0, 0, false, 50, 460800, 9600, B0, 0},
        {"too fast: the old speed", 0, B230400, 230400, true, 1200, 115200, 9600, B9600, 9600},
        // max - 1 and min + 1 are encoded; the encoding takes a table speed that close.
        {"too fast, no old: max - 1", 0, B230400, 230400, false, 1200, 115200, 115200, 0x11, 115199},
        {"too slow, no old: min + 1", 0, B9600, 9600, false, 19200, 115200, 19200, 0xe, 19201},
        // Hanging up never rewrites the settings; 9600 outside the limits twice gives 0.
        {"B0 outside the limits", 0, B0, 0, false, 19200, 115200, 0, B0, 0},
    };
    for (const row &r : rows) {
        uart_port port{};
        port.flags = r.flags;
        ktermios t = with_speed(r.cbaud, r.speed);
        ktermios old = with_speed(B9600, 9600);
        EXPECT_EQ(uart_get_baud_rate(&port, &t, r.old9600 ? &old : nullptr, r.min, r.max), r.want) << r.what;
        EXPECT_EQ(t.c_cflag & CBAUD, r.want_cbaud) << r.what;
        EXPECT_EQ(t.c_ospeed, r.want_ospeed) << r.what;
    }
}

TEST(serial_core, divisor_and_character_time)
{
    uart_port port{};
    port.uartclk = 1843200;
    EXPECT_EQ(uart_get_divisor(&port, 115200), 1u);
    EXPECT_EQ(uart_get_divisor(&port, 9600), 12u);
    EXPECT_EQ(uart_get_divisor(&port, 38400), 3u);
    port.flags = UPF_SPD_CUST;
    port.custom_divisor = 7;
    EXPECT_EQ(uart_get_divisor(&port, 38400), 7u);
    EXPECT_EQ(uart_get_divisor(&port, 9600), 12u);
    // A speed of 0 (nothing fitted the limits) is not divided by.
    EXPECT_EQ(uart_get_divisor(&port, 0), 0u);

    // 8N1 is 10 bits: 86805.55... ns at 115200, rounded up; 7E2 is 11 bits.
    uart_update_timeout(&port, CS8 | CREAD, 115200);
    EXPECT_EQ(port.frame_time, 86806u);
    uart_update_timeout(&port, CS7 | PARENB | CSTOPB, 9600);
    EXPECT_EQ(port.frame_time, 1145834u);
    // Speed 0 leaves the time as it was.
    uart_update_timeout(&port, CS8, 0);
    EXPECT_EQ(port.frame_time, 1145834u);
}

const char *named(uart_port *) { return "TESTUART"; }
const char *nameless(uart_port *) { return nullptr; }

TEST(serial_core, port_identity_and_type_name)
{
    struct row {
        unsigned char io1, io2;
        unsigned long iobase2;
        unsigned char hub2;
        u32 mapbase2;
        bool want;
    } rows[] = {
        {UPIO_PORT, UPIO_PORT, 0x3f8, 0, 0, true},     {UPIO_PORT, UPIO_PORT, 0x2f8, 0, 0, false},
        {UPIO_HUB6, UPIO_HUB6, 0x3f8, 0, 0, true},     {UPIO_HUB6, UPIO_HUB6, 0x3f8, 1, 0, false},
        {UPIO_MEM, UPIO_MEM, 0, 0, 0xd000000, true},   {UPIO_MEM32BE, UPIO_MEM32BE, 0, 0, 0xd000100, false},
        {UPIO_MEM16, UPIO_MEM16, 0, 0, 0xd000000, true}, {UPIO_MEM, UPIO_MEM32, 0, 0, 0xd000000, false},
        {UPIO_UNKNOWN, UPIO_UNKNOWN, 0x3f8, 0, 0xd000000, false},
    };
    for (const row &r : rows) {
        uart_port a{}, b{};
        a.iotype = r.io1;
        a.iobase = 0x3f8;
        a.mapbase = 0xd000000;
        b.iotype = r.io2;
        b.iobase = r.iobase2;
        b.hub6 = r.hub2;
        b.mapbase = r.mapbase2;
        EXPECT_EQ(uart_match_port(&a, &b), r.want) << int(r.io1) << " " << int(r.io2);
    }

    uart_ops with_type{}, with_null{}, without{};
    with_type.type = named;
    with_null.type = nameless;
    uart_port p{};
    p.ops = &with_type;
    EXPECT_STREQ(uart_type(&p), "TESTUART");
    p.ops = &with_null;
    EXPECT_STREQ(uart_type(&p), "unknown");
    p.ops = &without;
    EXPECT_STREQ(uart_type(&p), "unknown");
}

} // namespace
