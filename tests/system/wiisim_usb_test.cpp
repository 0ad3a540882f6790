// wiisim with USB devices: the bare-metal program enumerates the disk on EHCI port 1 (an image
// made by mkfs.fat), reads and writes its blocks, hands the low-speed keyboard on port 2 to the
// OHCI controller, reads the reports an events file scripts and sees the keyboard's removal as
// a connect change; fsck.fat checks the image after the run.  The kernel image boots with
// devices attached to the same end and log as without (only the times of its lines move: the
// EHCI driver takes the connect changes' interrupts), and bad devices and events are refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "sim/machine/machine_table.h"
#include "tests/system/disk_images.h"

using namespace systest;

namespace {

// Keys while the program reads the keyboard's reports, then the keyboard comes out.
const char *const script = "# a, then shift, then a released\n"
                           "150ms key 2 0x04 down\n"
                           "160ms key 2 0xe1 down\n"
                           "170ms key 2 4 up\n"
                           "250ms usb-detach 2\n";

// The disk must be on port 1 and the keyboard on port 2, because the script's key and usb-detach
// lines name port 2. The instruction limit bounds a run that would not halt by itself.
result usb_program(const std::string &image, const std::string &events)
{
    return run_image(BAREMETAL_ELF, {"--cmdline", "usb", "--usb", "1:storage:" + image, "--usb", "2:keyboard",
                                     "--events", events, "--max-instructions", "600000000"});
}

} // namespace

TEST(wiisim_usb, a_bare_metal_program_uses_the_disk_and_the_keyboard_through_both_controllers)
{
    std::string img = fat_image("WIIUSB"), ev = temp_text(script);
    // Taken before the run, so the checksum the program prints for block 0 is compared with what
    // the image held before the program wrote to it.
    std::vector<uint8_t> block0 = file_bytes(img, 0, 512);
    result r = usb_program(img, ev);
    EXPECT_EQ(r.status, 0) << r.err;
    // 64 MiB: 131072 blocks, the last 0x1ffff.
    const uint32_t last = 64 * 2048 - 1;
    // The keyboard reports follow the script. Byte 0 holds the modifier bits and the keys start at
    // byte 2: 0x04 down gives 00 00 04, then 0xe1 (left shift) sets bit 0x02 in byte 0 and gives
    // 02 00 04. Releasing key 4 leaves 02 00 00, since the script never releases shift before the
    // keyboard comes out.
    EXPECT_TRUE(lines_in_order(r.out, {
                                          "baremetal: usb: port 1 after reset 0x00000005\r\n", // connected, enabled
                                          "baremetal: usb: device descriptor bytes 0x00000012\r\n",
                                          "baremetal: usb: configuration bytes 0x00000020\r\n",
                                          "baremetal: usb: interface class 0x00080650\r\n",
                                          "baremetal: usb: bulk packet size 0x00000200\r\n",
                                          "baremetal: usb: max LUN 0x00000000\r\n",
                                          "baremetal: usb: INQUIRY status 0x00000000\r\n",
                                          "baremetal: usb: INQUIRY type and removable 0x00000080\r\n",
                                          "baremetal: usb: last block " + hex8(last) + "\r\n",
                                          "baremetal: usb: block size 0x00000200\r\n",
                                          "baremetal: usb: block 0 signature 0x000055aa\r\n",
                                          "baremetal: usb: block 0 checksum " + hex8(block_checksum(block0)) + "\r\n",
                                          "baremetal: usb: WRITE status 0x00000000\r\n",
                                          "baremetal: usb: the last block reads back as written\r\n",
                                          "baremetal: usb: port 2 line status 0x00000001\r\n", // K: low speed
                                          "baremetal: usb: companion port 2 0x00010301\r\n",
                                          "baremetal: usb: companion port 2 after reset 0x00000303\r\n",
                                          "baremetal: usb: keyboard device descriptor bytes 0x00000012\r\n",
                                          "baremetal: usb: report descriptor bytes 0x0000003f\r\n",
                                          "baremetal: usb: keyboard report 00 00 00 00 00 00 00 00\r\n",
                                          "baremetal: usb: keyboard report 00 00 04 00 00 00 00 00\r\n",
                                          "baremetal: usb: keyboard report 02 00 04 00 00 00 00 00\r\n",
                                          "baremetal: usb: keyboard report 02 00 00 00 00 00 00 00\r\n",
                                          // the removal: a connect change, the port back to EHCI
                                          "baremetal: usb: companion port 2 after the removal 0x00010100\r\n",
                                          "baremetal: usb: EHCI port 2 after the removal 0x00000000\r\n",
                                          "baremetal: usb: Hollywood line of the companion 0x00000001\r\n",
                                          "baremetal: usb: done\r\n",
                                          "baremetal: halting\r\n",
                                      }));
    EXPECT_TRUE(has(r.err, "wiisim: USB port 1: storage " + img + ": 131072 blocks of 512 bytes, high speed\n")) << r.err;
    EXPECT_TRUE(has(r.err, "wiisim: USB port 2: keyboard, low speed\n")) << r.err;
    // The program's own read-back only shows that the simulated disk agrees with itself; this
    // check goes to the image file on the host after the run has ended.
    expect_written_block(img, last, "written over USB by the bare-metal program ", block0);
    unlink(img.c_str());
    unlink(ev.c_str());
}

TEST(wiisim_usb, two_runs_are_identical_to_the_instruction)
{
    std::string ev = temp_text(script);
    // The program writes to the last block, so a second run on the same image would start from
    // other contents; each run therefore gets its own copy. The events file is only input and is
    // shared.
    expect_identical_runs_on_copies("WIIUSB", [&](const std::string &image) { return usb_program(image, ev); });
    unlink(ev.c_str());
}

TEST(wiisim_usb, the_kernel_boots_with_devices_attached_to_the_same_end_as_without)
{
    std::string img = fat_image("WIIUSB");
    std::vector<std::string> args = {"--cmdline", "panic=-1", "--max-instructions", "1500000000"};
    // This boot has to come before the devices are added to args: both runs then share the command
    // line and the instruction limit and differ in the --usb options alone.
    result without = boot(args);
    args.insert(args.end(), {"--usb", "1:storage:" + img, "--usb", "2:keyboard", "--usb", "3:mouse@full"});
    result with = boot(args);
    // The two statuses are compared with each other, not with 0: attaching devices must not change
    // how the boot ends, whatever that end is.
    EXPECT_EQ(with.status, without.status) << with.err;
    const std::regex stamp("\\[ *[0-9]+\\.[0-9]+\\] ");
    // The devices' own lines (their enumeration, the ports handed over) are all that differs.
    const std::regex device_line("^(usb [0-9]+-[1-9]| usb[0-9]+-port[0-9])");
    // The time stamps go first, because device_line is anchored to the start of a line. "[
    // 1.234567] usb 1-1: new" becomes "usb 1-1: new" and is dropped, while a "usb usb1:" line has
    // no digit after "usb " and stays in the comparison.
    std::string stamped = std::regex_replace(with.out, stamp, ""), kept;
    for (size_t at = 0; at < stamped.size();) {
        size_t nl = stamped.find('\n', at);
        // The newline stays with its line, and a last line without one runs to the end of the
        // text, so kept is byte for byte the output less the dropped lines. For "ab\ncd" the
        // pieces are 0 to 3 and 3 to 5, and then the loop ends.
        size_t end = nl == std::string::npos ? stamped.size() : nl + 1;
        std::string line = stamped.substr(at, end - at);
        if (!std::regex_search(line, device_line))
            kept += line;
        at = end;
    }
    // The run without devices has only its stamps removed, so a device line appearing there fails
    // the comparison too.
    EXPECT_EQ(kept, std::regex_replace(without.out, stamp, ""));
    // Only the kind of end is checked, not what follows "after ", as the devices may change how
    // long the run takes.
    EXPECT_TRUE(has(end_line(with.err), "wiisim: power-off after ")) << with.err;
    EXPECT_TRUE(has(end_line(without.err), "wiisim: power-off after ")) << without.err;
    EXPECT_TRUE(fat_clean(img));
    unlink(img.c_str());
}

TEST(wiisim_usb, bad_devices_and_events_give_a_message_and_the_error_status)
{
    std::string odd = temp_path("odd"), held = fat_image("WIIUSB");
    // 1000 is 512 + 488, so the file ends inside its second block. truncate does not create files,
    // so temp_path must have left one there.
    ASSERT_EQ(truncate(odd.c_str(), 1000), 0);
    std::string bad_key = temp_text("1ms key 2 0x04 sideways\n"), bad_port = temp_text("1ms usb-detach 7\n");
    // An flock belongs to the open file description, so it conflicts with any separate open of the
    // same image. A read-only descriptor is enough for an exclusive lock, and if open fails, flock
    // fails on -1 and the assertion stops the test.
    int lock = open(held.c_str(), O_RDONLY);
    ASSERT_EQ(flock(lock, LOCK_EX), 0); // another run holds it
    // Built after the files above, since the arguments and messages contain their paths. Port 5 is
    // the first past the upper limit. The locked image is tried both writable and with ro, as an
    // exclusive lock must keep out readers as well. The events cases attach no device, so the
    // refusal has to come from the text of the line.
    struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--usb", "5:keyboard"}, "wiisim: option --usb: not PORT:KIND[@SPEED][,ro][:FILE] with a port from 1 to 4: \"5:keyboard\""},
        {{"--usb", "1:tablet"}, "wiisim: option --usb: not storage, uas, keyboard or mouse: \"tablet\": \"1:tablet\""},
        {{"--usb", "1:mouse@warp"}, "not a speed (high, full or low): \"warp\""},
        {{"--usb", "1:storage"}, "storage needs :FILE"},
        {{"--usb", "1:storage:/nonexistent/d.img"}, "wiisim: --usb: /nonexistent/d.img: No such file or directory"},
        {{"--usb", "1:storage:" + odd}, "wiisim: --usb: " + odd + ": size 1000 is not a multiple of 512 bytes"},
        {{"--usb", "1:storage:" + held}, "wiisim: --usb: " + held + ": in use by another run (locked)"},
        {{"--usb", "1:storage,ro:" + held}, "wiisim: --usb: " + held + ": in use by another run (locked)"},
        {{"--usb", "1:storage,wp:" + held}, "wiisim: option --usb: not a flag (ro): \"wp\""},
        {{"--events", bad_key}, "wiisim: " + bad_key + ":1: key needs down or up, not \"sideways\""},
        {{"--events", bad_port}, "wiisim: " + bad_port + ":1: usb-detach needs a USB port from 1 to 4, not \"7\""},
    };
    for (auto &c : cases)
        expect_refused(c.args, c.says);
    // Closing the descriptor drops the lock, so it has to stay open until the loop has run the
    // cases that expect "in use by another run".
    close(lock);
    for (auto &f : {odd, held, bad_key, bad_port})
        unlink(f.c_str());
}
