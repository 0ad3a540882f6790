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
#include "tests/system/disk_images.h"

using namespace systest;

namespace {

result sd_program(const std::string &image, const std::string &events)
{
    return run_image(BAREMETAL_ELF, {"--cmdline", "sd", "--sd", image, "--events", events});
}

} // namespace

TEST(wiisim_sd, a_bare_metal_program_reads_writes_and_sees_the_removal)
{
    std::string img = fat_image("WIISD"), ev = temp_text("# the card comes out once the program is done\n20ms sd-remove\n");
    std::vector<uint8_t> block0 = file_bytes(img, 0, 512);
    uint32_t sum = block_checksum(block0);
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
    expect_written_block(img, last, "written by the bare-metal program ", block0);
    unlink(img.c_str());
    unlink(ev.c_str());
}

TEST(wiisim_sd, two_runs_are_identical_to_the_instruction)
{
    std::string ev = temp_text("20ms sd-remove\n25ms sd-insert\n");
    expect_identical_runs_on_copies("WIISD", [&](const std::string &image) { return sd_program(image, ev); });
    unlink(ev.c_str());
}

TEST(wiisim_sd, the_kernel_boots_with_a_card_to_the_same_end_as_without)
{
    std::string img = fat_image("WIISD");
    std::vector<std::string> args = {"--cmdline", "panic=-1", "--max-instructions", "1500000000"};
    result without = boot(args);
    args.insert(args.end(), {"--sd", img});
    result with = boot(args);
    EXPECT_EQ(with.status, without.status) << with.err;
    // The same end (the counts differ: bringing the card up takes instructions).
    auto reason = [](const std::string &line) { return line.substr(0, line.find(" after ")); };
    EXPECT_NE(end_line(with.err), "");
    EXPECT_EQ(reason(end_line(with.err)), reason(end_line(without.err)));
    // The card in the slot is announced; without one the host stays alone.
    EXPECT_TRUE(has(with.out, "mmc0: new high speed SDHC card at address 0001")) << with.out;
    EXPECT_FALSE(has(without.out, "new high speed")) << without.out;
    unlink(img.c_str());
}

TEST(wiisim_sd, bad_cards_and_events_give_a_message_and_the_error_status)
{
    std::string empty = temp_path("empty"), odd = temp_path("odd"), held = fat_image("WIISD");
    ASSERT_EQ(truncate(odd.c_str(), (1 << 20) + 512), 0);
    std::string bad_events = temp_text("1ms sd-remove\n2ms sd-eject\n"), events = temp_text("1ms sd-insert\n");
    int lock = open(held.c_str(), O_RDONLY);
    ASSERT_EQ(flock(lock, LOCK_EX), 0); // another run holds it
    struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--sd", "/nonexistent/sd.img"}, "wiisim: --sd: /nonexistent/sd.img: No such file or directory"},
        {{"--sd", held}, "wiisim: --sd: " + held + ": in use by another run (locked)"},
        {{"--sd", empty}, "wiisim: --sd: " + empty + ": empty"},
        {{"--sd", odd}, "is not a multiple of 512 KiB from 1 MiB to 2 TiB"},
        {{"--sd-caps", "ample"}, "wiisim: option --sd-caps: not a 32-bit value: \"ample\""},
        {{"--sd", held, "--events", bad_events}, "wiisim: " + bad_events + ":2: unknown event \"sd-eject\""},
        {{"--events", events}, "wiisim: " + events + ":1: sd-insert needs --sd (no card image)"},
    };
    for (auto &c : cases)
        expect_refused(c.args, c.says);
    close(lock);
    for (auto &f : {empty, odd, held, bad_events, events})
        unlink(f.c_str());
}
