// wiisim with a disc and serial-port devices: the bare-metal program resets the disc
// interface, reads the drive's date, the disc ID, bytes, sectors and the physical format of an
// image against its bytes, gets the error words of a read past the end and of an unknown
// command, ejects through the eject line and sees an events file's insertion; it identifies
// and polls the controllers and keyboard of --si while an events file moves them, and rumble
// shows in --trace-si.  The kernel image boots with a disc and pads to the same end as without,
// its SI driver naming the pads where it found every port empty before, and bad discs, ports
// and events are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/system/disk_images.h"

using namespace systest;

namespace {

// A disc image of `sectors` sectors: the ID, then a pattern.
std::string disc_image(const char *id, uint32_t sectors)
{
    std::string p = temp_path("img");
    std::vector<uint8_t> b(size_t(sectors) * 2048);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = uint8_t(i * 11 + (i >> 11) * 3 + (i >> 13));
    for (size_t i = 0; id[i]; i++)
        b[i] = uint8_t(id[i]);
    FILE *f = fopen(p.c_str(), "wb");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    return p;
}

uint32_t be32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

} // namespace

TEST(wiisim_di, a_bare_metal_program_reads_the_disc_ejects_it_and_sees_an_insertion)
{
    const uint32_t sectors = 2048; // 4 MiB
    std::string first = disc_image("RVLE01", sectors), second = disc_image("RSPE01", 1024);
    std::string ev = temp_text("# the second disc goes in once the first is out\n1500ms disc-insert " + second + "\n");
    std::vector<std::string> args = {"--cmdline", "di", "--disc", first, "--events", ev};
    result r = run_image(BAREMETAL_ELF, args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> id1 = file_bytes(first, 0, 8), id2 = file_bytes(second, 0, 8);
    const std::string d = "baremetal: di: ";
    EXPECT_TRUE(lines_in_order(r.out, {
        d + "reset, TCINTMASK read back after writes: 0x00000001\r\n",
        // The reset spins the disc up for 300 ms: the probe's reads, 250 ms apart, fail while
        // it lasts, then once with the change.
        d + "ready, error word 0x02020401\r\n",
        d + "drive date 0x20080714\r\n",
        d + "cover 0x00000000\r\n",
        d + "disc ID error word 0x02020401\r\n",
        d + "disc ID error word 0x02020401\r\n",
        d + "disc ID error word 0x00062800\r\n",
        d + "disc ID " + hex8(be32(id1, 0)) + "\r\n",
        d + "disc ID, bytes 4-7 " + hex8(be32(id1, 4)) + "\r\n",
        d + "bytes 0-32767 checksum " + hex8(block_checksum(file_bytes(first, 0, 32768))) + "\r\n",
        d + "sectors 100-115 checksum " + hex8(block_checksum(file_bytes(first, 100 * 2048, 32768))) + "\r\n",
        d + "first PSN 0x00030000\r\n",
        d + "last PSN " + hex8(0x30000 + sectors - 1) + "\r\n",
        d + "read past the end, SR 0x00000004\r\n",
        d + "its error word 0x00052100\r\n",
        d + "unknown command, SR 0x00000004\r\n",
        d + "its error word 0x00052000\r\n",
        d + "then 0x00000000\r\n",
        d + "after the eject, cover 0x00000005\r\n",
        d + "error word 0x01023a00\r\n",
        d + "a disc went in, cover 0x00000004\r\n",
        d + "disc ID error word 0x00062800\r\n",
        d + "disc ID " + hex8(be32(id2, 0)) + "\r\n",
        d + "disc ID, bytes 4-7 " + hex8(be32(id2, 4)) + "\r\n",
        d + "disc done\r\n",
        "baremetal: halting\r\n",
    }));
    EXPECT_FALSE(has(r.out, "residue")) << r.out;
    EXPECT_TRUE(has(r.err, "wiisim: disc " + first + ": 2048 sectors of 2048 bytes\n")) << r.err;
    expect_identical_runs(r, run_image(BAREMETAL_ELF, args));
    for (auto &f : {first, second, ev})
        unlink(f.c_str());
}

TEST(wiisim_si, a_bare_metal_program_scans_and_polls_scripted_pads_and_a_keyboard)
{
    std::string ev = temp_text("20ms pad 1 a+start+up 0x10 0xe0 0x30 0x40 0x50 0x60\n"
                               "30ms si-keys 2 10 11 00\n"
                               "40ms si-keys 2 11 00 00\n"
                               "45ms pad 1 - 128 128 128 128 0 0\n"
                               "55ms si-attach 3 controller\n");
    std::vector<std::string> args = {"--cmdline", "si", "--si", "1:controller", "--si", "2:keyboard",
                                     "--si", "4:controller", "--trace-si", "--events", ev};
    result r = run_image(BAREMETAL_ELF, args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The driver's reading of H: start 28, A 24, bit 23 always, up 19; the sticks below.
    const uint32_t bit23 = 1u << 23, pressed = 1u << 28 | 1u << 24 | bit23 | 1u << 19;
    const std::string s = "baremetal: si: ";
    EXPECT_TRUE(lines_in_order(r.out, {
        s + "port 1 id 0x00000900\r\n",
        s + "port 2 id 0x00000820\r\n",
        s + "port 3 transfer error, status 0x00000008\r\n", // no response
        s + "port 4 id 0x00000900\r\n",
        s + "port 1 H " + hex8(bit23 | 0x8080) + "\r\n",    // centred, nothing held
        s + "port 1 L 0x80800000\r\n",
        s + "port 2 L 0x00000000\r\n",
        s + "port 4 H " + hex8(bit23 | 0x8080) + "\r\n",
        s + "port 1 H " + hex8(pressed | 0x10e0) + "\r\n",
        s + "port 1 L 0x30405060\r\n",                     // C-stick X, Y, L, R
        s + "port 2 L 0x10110001\r\n",                     // the keys and their XOR
        s + "port 2 L 0x11000011\r\n",
        s + "port 1 H " + hex8(bit23 | 0x8080) + "\r\n",
        s + "port 1 L 0x80800000\r\n",
        s + "port 1 id 0x00000900\r\n",
        s + "port 3 id 0x00000900\r\n",                    // plugged in meanwhile
        s + "ports done\r\n",
        "baremetal: halting\r\n",
    }));
    EXPECT_TRUE(lines_in_order(r.err, {"wiisim: SI port 1: controller\n", "wiisim: SI port 2: keyboard\n",
                                       "wiisim: SI port 4: controller\n", "wiisim: si: port 1 rumble on\n",
                                       "wiisim: si: port 1 rumble off\n", "wiisim: halted after"}))
        << r.err;
    expect_identical_runs(r, run_image(BAREMETAL_ELF, args));
    unlink(ev.c_str());
}

TEST(wiisim_di_si, the_kernel_boots_with_a_disc_and_pads_to_the_same_end_as_without)
{
    std::string img = disc_image("RVLE01", 4096);
    std::string ev = temp_text("5ms pad 1 a 1 2 3 4 5 6\n10ms disc-eject\n20ms disc-insert\n30ms si-keys 2 10 11 00\n");
    std::vector<std::string> args = {"--cmdline", "panic=-1", "--max-instructions", "1500000000"};
    result without = boot(args);
    args.insert(args.end(), {"--disc", img, "--si", "1:controller", "--si", "2:keyboard", "--events", ev});
    result with = boot(args);
    EXPECT_EQ(with.status, without.status) << with.err;
    EXPECT_TRUE(has(end_line(with.err), "wiisim: power-off after ")) << with.err;
    EXPECT_TRUE(has(end_line(without.err), "wiisim: power-off after ")) << without.err;
    EXPECT_TRUE(lines_in_order(without.out, {"port 1: disconnected\r\n", "port 2: disconnected\r\n", "init: powering off"}))
        << without.out;
    EXPECT_TRUE(lines_in_order(with.out, {"port 1: GameCube controller (0x0900)\r\n",
                                          "port 2: GameCube ASCII keyboard (0x0820)\r\n", "init: powering off"}))
        << with.out;
    unlink(img.c_str());
    unlink(ev.c_str());
}

TEST(wiisim_di_si, bad_discs_ports_and_events_give_a_message_and_the_error_status)
{
    std::string empty = temp_path("empty"), odd = temp_path("odd"), good = disc_image("RVLE01", 16);
    ASSERT_EQ(truncate(odd.c_str(), 2048 * 3 + 1), 0);
    std::string bad_pad = temp_text("1ms pad 5 a 0 0 0 0 0 0\n"), no_disc = temp_text("1ms disc-insert\n"),
                bad_keys = temp_text("# keys\n\n1ms si-keys 1 10 11\n");
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--disc", "/nonexistent/disc.iso"}, "wiisim: --disc: /nonexistent/disc.iso: No such file or directory"},
        {{"--disc", empty}, "wiisim: --disc: " + empty + ": empty"},
        {{"--disc", odd}, "wiisim: --disc: " + odd + ": size 6145 is not a multiple of 2048 bytes up to 8511160320"},
        {{"--disc-dvdr"}, "wiisim: --disc-dvdr needs --disc FILE"},
        {{"--si", "5:controller"}, "wiisim: option --si: not PORT:KIND with a port 1-4: \"5:controller\""},
        {{"--si", "2:wheel"}, "wiisim: option --si: not a controller or keyboard: \"2:wheel\""},
        {{"--events", bad_pad}, "wiisim: " + bad_pad + ":1: pad \"5\" is not a port 1-4"},
        {{"--events", no_disc}, "wiisim: " + no_disc + ":1: disc-insert needs a FILE"},
        {{"--disc", good, "--events", bad_keys}, "wiisim: " + bad_keys + ":3: si-keys takes arguments PORT K1 K2 K3"},
    };
    for (auto &c : cases)
        expect_refused(c.args, c.says);
    for (auto &f : {empty, odd, good, bad_pad, no_disc, bad_keys})
        unlink(f.c_str());
}
