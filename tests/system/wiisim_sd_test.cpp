// wiisim with an SD card: the bare-metal program initialises the card of an image made by
// mkfs.fat, reads its block 0 by PIO and by SDMA, writes the card's last block and waits for
// the removal an events file makes; fsck.fat checks the image after the run.  The kernel image
// boots with a card to the same end as without, and bad cards and events are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "sim/machine/machine_table.h"
#include "tests/system/files.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

// A 64 MiB image with a FAT16 file system of mkfs.fat's.
std::string fat_image()
{
    std::string p = temp_path("img");
    EXPECT_EQ(truncate(p.c_str(), 64 << 20), 0);
    std::string cmd = "mkfs.fat -F 16 -n WIISD " + p + " >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return p;
}

result sd_program(const std::string &image, const std::string &events)
{
    return run_image(BAREMETAL_ELF, {"--cmdline", "sd", "--sd", image, "--events", events});
}

} // namespace

TEST(wiisim_sd, a_bare_metal_program_reads_writes_and_sees_the_removal)
{
    std::string img = fat_image(), ev = temp_text("# the card comes out once the program is done\n20ms sd-remove\n");
    std::vector<uint8_t> block0 = file_bytes(img, 0, 512);
    uint32_t sum = 0;
    for (uint8_t b : block0)
        sum = sum * 31 + b;
    result r = sd_program(img, ev);
    EXPECT_EQ(r.status, 0) << r.err;
    // 64 MiB: C_SIZE 127, 131072 blocks; the last is 0x1ffff.
    const uint32_t last = 64 * 2048 - 1;
    EXPECT_TRUE(lines_in_order(r.out, {
                                          "baremetal: sd: CMD8 0x000001aa\r\n",
                                          "baremetal: sd: OCR 0xc0ff8000\r\n",
                                          "baremetal: sd: C_SIZE 0x0000007f\r\n",
                                          "baremetal: sd: PIO block 0 signature 0x000055aa\r\n",
                                          "baremetal: sd: PIO block 0 checksum " + hex8(sum) + "\r\n",
                                          "baremetal: sd: SDMA block 0 matches PIO\r\n",
                                          "baremetal: sd: wrote block " + hex8(last) + "\r\n",
                                          "baremetal: sd: status after the write 0x00000900\r\n",
                                          "baremetal: sd: card done\r\n",
                                          "baremetal: sd: removal interrupt status 0x00000080\r\n",
                                          "baremetal: sd: present state then ",
                                          "baremetal: halting\r\n",
                                      }));
    size_t at = r.out.find("present state then 0x");
    ASSERT_NE(at, std::string::npos);
    uint32_t present = uint32_t(strtoul(r.out.c_str() + at + 19, nullptr, 16));
    EXPECT_EQ(present & 0x10000, 0u) << "no card inserted";
    EXPECT_TRUE(has(r.err, "wiisim: SD card " + img + ": 64 MiB, SDHC\n")) << r.err;
    // The written block is in the file, and the file system is still clean.
    std::string want;
    const std::string text = "written by the bare-metal program ";
    while (want.size() < 512)
        want += text;
    std::vector<uint8_t> got = file_bytes(img, uint64_t(last) * 512, 512);
    EXPECT_EQ(std::string(got.begin(), got.end()), want.substr(0, 512));
    EXPECT_EQ(file_bytes(img, 0, 512), block0);
    std::string fsck = "fsck.fat -n " + img + " >/dev/null 2>&1";
    EXPECT_EQ(system(fsck.c_str()), 0) << fsck;
    unlink(img.c_str());
    unlink(ev.c_str());
}

TEST(wiisim_sd, two_runs_are_identical_to_the_instruction)
{
    std::string a = fat_image(), b = temp_path("img"), ev = temp_text("20ms sd-remove\n25ms sd-insert\n");
    std::string cp = "cp " + a + " " + b;
    ASSERT_EQ(system(cp.c_str()), 0);
    result x = sd_program(a, ev), y = sd_program(b, ev);
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.out, y.out);
    EXPECT_NE(end_line(x.err), "");
    EXPECT_EQ(end_line(x.err), end_line(y.err));
    EXPECT_EQ(file_bytes(a, 0, 64 << 10), file_bytes(b, 0, 64 << 10));
    for (auto &f : {a, b, ev})
        unlink(f.c_str());
}

TEST(wiisim_sd, the_kernel_boots_with_a_card_to_the_same_end_as_without)
{
    std::string img = fat_image();
    expect_the_same_boot_with({"--sd", img});
    unlink(img.c_str());
}

TEST(wiisim_sd, bad_cards_and_events_give_a_message_and_the_error_status)
{
    std::string empty = temp_path("empty"), odd = temp_path("odd"), held = fat_image();
    ASSERT_EQ(truncate(odd.c_str(), (1 << 20) + 512), 0);
    std::string bad_events = temp_text("1ms sd-remove\n2ms sd-eject\n"), events = temp_text("1ms sd-insert\n");
    int lock = open(held.c_str(), O_RDONLY);
    ASSERT_EQ(flock(lock, LOCK_EX), 0); // another run holds it
    expect_refused(BAREMETAL_ELF, {
        {{"--sd", "/nonexistent/sd.img"}, "wiisim: --sd: /nonexistent/sd.img: No such file or directory"},
        {{"--sd", held}, "wiisim: --sd: " + held + ": in use by another run (locked)"},
        {{"--sd", empty}, "wiisim: --sd: " + empty + ": empty"},
        {{"--sd", odd}, "is not a multiple of 512 KiB from 1 MiB to 2 TiB"},
        {{"--sd-caps", "ample"}, "wiisim: option --sd-caps: not a 32-bit value: \"ample\""},
        {{"--sd", held, "--events", bad_events}, "wiisim: " + bad_events + ":2: unknown event \"sd-eject\""},
        {{"--events", events}, "wiisim: " + events + ":1: sd-insert needs --sd (no card image)"},
    });
    close(lock);
    for (auto &f : {empty, odd, held, bad_events, events})
        unlink(f.c_str());
}
