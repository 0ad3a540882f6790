// USB sticks as disks on the product image: wiisim's stick (--usb PORT:storage:IMG) with a
// 16 MiB image of random bytes made by the test binds the "usb-storage" driver, which registers
// a SCSI host whose disk sda user/tests/usbdisk.cpp, the first program, reads whole (each MiB's
// FNV-1a hash against python's of the image) and writes at three offsets, the last block among
// them (python then finds exactly those bytes changed); the same on a full-speed stick that the
// OHCI controller takes; the host's /proc/scsi text; a write-protected stick (storage,ro:IMG)
// that is a read-only disk refusing writes; a FAT image of mkfs.fat's; and a stick pulled out
// while the program writes and syncs blocks, whose synced blocks are all in the image, whose
// later calls fail with an I/O error or no device, and which comes back as sda when plugged in
// again.  A UAS stick (--usb PORT:uas:IMG) binds "uas" instead, is read whole by two processes
// at once (the model saw several tags active), written and synced, and pulled out during the
// two reads, which end with errors.  A stick of either kind pulled out while its disk is held
// open, or while a FAT volume on it is mounted with a file open, is removed at once: a keyboard
// plugged into another port afterwards enumerates and types on tty1, a usbfs control request
// on the pulled stick fails with no device, the open file's calls fail, and the stick plugged
// in again is a new disk (sdb).
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;
constexpr unsigned image_bytes = 16 << 20;

// A stick image of random bytes and a copy of what it held, both removed with the fixture.
struct stick_image {
    std::string path = temp_path("usbstick"), orig = path + ".orig";
    explicit stick_image(unsigned seed)
    {
        std::mt19937 rng(seed);
        std::vector<char> data(image_bytes);
        for (auto &c : data)
            c = char(rng());
        std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        std::ofstream(orig, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    }
    ~stick_image()
    {
        unlink(path.c_str());
        unlink(orig.c_str());
    }
};

// The pattern usbdisk writes (byte i of pattern seed), as python code.
const char *py_pattern = "def pat(seed, n): return bytes(((seed*37 + i*7 + (i>>9)) & 0xff) for i in range(n))\n";

// Each MiB's FNV-1a hash of the file, as usbdisk prints them.
std::string python_sums(const std::string &img)
{
    std::string py = "import sys\n"
                     "d = open(sys.argv[1], 'rb').read()\n"
                     "for m in range(len(d) >> 20):\n"
                     "    h = 2166136261\n"
                     "    for b in d[m << 20:(m + 1) << 20]: h = ((h ^ b) * 16777619) & 0xffffffff\n"
                     "    print('usbdisk: mib %d %08x' % (m, h))\n";
    std::string script = temp_path("sums.py");
    std::ofstream(script) << py;
    std::string out = shell_output("python3 " + script + " " + img);
    unlink(script.c_str());
    return out;
}

// Whether the image equals the original with the writes (offset, length, seed) laid over it,
// checked by python; "same" or what differs.
std::string python_compare(const stick_image &img, const std::vector<std::array<unsigned, 3>> &writes)
{
    std::ostringstream py;
    py << "import sys\n" << py_pattern
       << "a = bytearray(open(sys.argv[1], 'rb').read())\nb = open(sys.argv[2], 'rb').read()\n";
    for (auto &w : writes)
        py << "a[" << w[0] << ":" << w[0] + w[1] << "] = pat(" << w[2] << ", " << w[1] << ")\n";
    py << "if a == b: print('same')\n"
          "else:\n"
          "    i = next(i for i in range(len(a)) if a[i] != b[i])\n"
          "    print('differs at %d' % i)\n";
    std::string script = temp_path("cmp.py");
    std::ofstream(script) << py.str();
    std::string out = shell_output("python3 " + script + " " + img.orig + " " + img.path);
    unlink(script.c_str());
    return out.substr(0, out.find('\n'));
}

result boot_usbdisk(const std::vector<std::string> &usb, std::vector<std::string> extra, const std::string &steps,
                    const char *budget = "12000000000")
{
    std::vector<std::string> a;
    for (const std::string &u : usb) {
        a.push_back("--usb");
        a.push_back(u);
    }
    std::vector<std::string> rest = {"--usb-strict", "--initrd", wii_build + "/user/tests/usbdisk.cpio",
                                     "--max-instructions", budget, "--cmdline",
                                     "panic=-1 rdinit=/bin/usbdisk -- " + steps};
    a.insert(a.end(), rest.begin(), rest.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return boot(a);
}

void expect_clean(const result &r)
{
    EXPECT_FALSE(has(r.err, "--usb-strict")) << r.err;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
}

// The three writes of 64 KiB: at 1 MiB, inside the image unaligned to the block size's pages,
// and the last 64 KiB (the last block among them).
const std::vector<std::array<unsigned, 3>> three_writes = {
    {1 << 20, 65536, 1}, {5000192, 65536, 2}, {image_bytes - 65536, 65536, 3}};

std::string write_steps()
{
    std::string s;
    for (auto &w : three_writes)
        s += " write:sda:" + std::to_string(w[0]) + ":" + std::to_string(w[1]) + ":" + std::to_string(w[2]);
    return s;
}

void check_disk_run(const result &r, const stick_image &img, const std::string &port_name, const std::string &serial)
{
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_FALSE(has(r.out, "scsi host0: uas")) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"usbcore: registered new interface driver usb-storage\r\n",
                                       "usb-storage " + port_name + ":1.0: USB Mass Storage device detected\r\n",
                                       "scsi host0: usb-storage " + port_name + ":1.0\r\n",
                                       "scsi 0:0:0:0: Direct-Access     wiisim   USB disk         1.00 PQ: 0 ANSI: 4\r\n",
                                       "sd 0:0:0:0: [sda] 32768 512-byte logical blocks: (16.8 MB/16.0 MiB)\r\n",
                                       "sd 0:0:0:0: [sda] Attached SCSI removable disk\r\n", "usbdisk: sda present\r\n",
                                       "usbdisk: /proc/scsi/usb-storage/0:    Host scsi0: usb-storage\r\n",
                                       "usbdisk: /proc/scsi/usb-storage/0:        Vendor: wiisim\r\n",
                                       "usbdisk: /proc/scsi/usb-storage/0:       Product: USB disk\r\n",
                                       "usbdisk: /proc/scsi/usb-storage/0: Serial Number: " + serial + "\r\n",
                                       "usbdisk: /proc/scsi/usb-storage/0:      Protocol: Transparent SCSI\r\n",
                                       "usbdisk: /proc/scsi/usb-storage/0:     Transport: Bulk\r\n",
                                       "usbdisk: /proc/scsi/usb-storage/0:        Quirks:\r\n"}))
        << r.out;
    // Every MiB read back as python reads it from the image.
    std::string sums = python_sums(img.orig);
    std::istringstream lines(sums);
    std::vector<std::string> want;
    for (std::string l; std::getline(lines, l);)
        want.push_back(l + "\r\n");
    ASSERT_EQ(want.size(), 16u) << sums;
    want.push_back("usbdisk: read sda 16777216 bytes, last 0\r\n");
    for (auto &w : three_writes)
        want.push_back("usbdisk: write sda " + std::to_string(w[0]) + " " + std::to_string(w[1]) + ": " +
                       std::to_string(w[1]) + " fsync 0\r\n");
    want.push_back( " passed, 0 failed\r\n");
    EXPECT_TRUE(lines_in_order(r.out, want)) << r.out;
    EXPECT_EQ(python_compare(img, three_writes), "same");
    expect_clean(r);
}

} // namespace

TEST(usb_storage, a_stick_on_the_ehci_port_is_sda_read_whole_and_written)
{
    stick_image img(1);
    result r = boot_usbdisk({"1:storage:" + img.path}, {},
                            "wait:sda:5000 cat:/proc/scsi/usb-storage/0 sums:sda" + write_steps());
    check_disk_run(r, img, "1-1", "574949530001");
}

TEST(usb_storage, a_full_speed_stick_on_the_ohci_controller_is_sda_read_whole_and_written)
{
    stick_image img(2);
    result r = boot_usbdisk({"4:storage@full:" + img.path}, {},
                            "wait:sda:5000 cat:/proc/scsi/usb-storage/0 sums:sda" + write_steps(), "30000000000");
    EXPECT_TRUE(has(r.out, "usb 2-4: new full-speed USB device number 2 using ohci-hlwd")) << r.out;
    check_disk_run(r, img, "2-4", "574949530004");
}

// The stick's SCSI device also gets its generic device: sg0, listed in /proc/scsi/sg with its
// address (host 0, channel 0, id 0, LUN 0, type 0: a disk) and the model's INQUIRY strings.
TEST(usb_storage, the_stick_has_a_generic_scsi_device)
{
    stick_image img(5);
    result r = boot_usbdisk({"1:storage:" + img.path}, {},
                            "wait:sda:5000 wait:sg0:2000 cat:/proc/scsi/sg/devices cat:/proc/scsi/sg/device_strs");
    EXPECT_TRUE(has(r.out, "sd 0:0:0:0: Attached scsi generic sg0 type 0")) << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"usbdisk: sg0 present\r\n", "usbdisk: /proc/scsi/sg/devices: 0\t0\t0\t0\t0\t",
                                       "usbdisk: /proc/scsi/sg/device_strs: wiisim  \tUSB disk        \t1.00\r\n"}))
        << r.out;
    expect_clean(r);
}

TEST(usb_storage, a_write_protected_stick_is_a_read_only_disk_whose_writes_are_refused)
{
    stick_image img(4);
    std::string first;
    {
        std::ifstream in(img.orig, std::ios::binary);
        char b[4];
        in.read(b, 4);
        char hex[9];
        snprintf(hex, sizeof hex, "%02x%02x%02x%02x", unsigned(uint8_t(b[0])), unsigned(uint8_t(b[1])), unsigned(uint8_t(b[2])),
                 unsigned(uint8_t(b[3])));
        first = hex;
    }
    result r = boot_usbdisk({"1:storage,ro:" + img.path}, {},
                            "wait:sda:5000 cat:/sys/block/sda/ro write:sda:0:4096:5 write:sda:16711680:65536:6 "
                            "read:sda:0:4");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, "wiisim: USB port 1: storage " + img.path +
                               ": 32768 blocks of 512 bytes, write-protected, high speed"))
        << r.err;
    EXPECT_TRUE(lines_in_order(r.out, {"sd 0:0:0:0: [sda] Write Protect is on\r\n",
                                       "sd 0:0:0:0: [sda] Attached SCSI removable disk\r\n", "usbdisk: sda present\r\n",
                                       "usbdisk: /sys/block/sda/ro: 1\r\n",
                                       // Opening the read-only disk for writing is refused with
                                       // -EROFS (the step prints the open's error for both calls).
                                       "usbdisk: write sda 0 4096: -30 fsync -30\r\n",
                                       "usbdisk: write sda 16711680 65536: -30 fsync -30\r\n",
                                       "usbdisk: read sda 0: 4 " + first + "\r\n", " passed, 0 failed\r\n"}))
        << r.out;
    EXPECT_EQ(python_compare(img, {}), "same");
    expect_clean(r);
}

TEST(usb_storage, a_fat_image_reads_its_boot_sector_signature)
{
    std::string img = temp_path("usbfat");
    ASSERT_EQ(truncate(img.c_str(), image_bytes), 0);
    ASSERT_EQ(system(("mkfs.fat -n USBSTICK " + img + " >/dev/null 2>&1").c_str()), 0);
    result r = boot_usbdisk({"1:storage:" + img}, {}, "wait:sda:5000 read:sda:510:2 read:sda:43:8");
    unlink(img.c_str());
    EXPECT_TRUE(lines_in_order(r.out, {"usbdisk: sda present\r\n", "usbdisk: read sda 510: 2 55aa\r\n",
                                       // The volume label "USBSTICK" of the boot sector.
                                       "usbdisk: read sda 43: 8 555342535449434b\r\n"}))
        << r.out;
    expect_clean(r);
}

TEST(usb_storage, a_stick_pulled_out_during_synced_writes_keeps_every_synced_block_and_comes_back)
{
    stick_image img(3);
    std::string ev = temp_path("events");
    {
        FILE *f = fopen(ev.c_str(), "w");
        ASSERT_TRUE(f);
        fprintf(f, "2200ms usb-detach 1\n3500ms usb-attach 1 storage:%s\n", img.path.c_str());
        fclose(f);
    }
    result r = boot_usbdisk({"1:storage:" + img.path}, {"--events", ev},
                            "wait:sda:5000 writeloop:sda:4096 wait:sda:5000 read:sda:0:4");
    unlink(ev.c_str());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(lines_in_order(r.out, {"usbdisk: sda present\r\n", "usb 1-1: USB disconnect, device number 2\r\n",
                                       "usbdisk: writeloop synced ",
                                       "usb 1-1: new high-speed USB device number 3 using ehci-hlwd\r\n",
                                       "sd 0:0:0:0: [sda] Attached SCSI removable disk\r\n", "usbdisk: sda present\r\n",
                                       // The first block as the writes left it: pattern 1.
                                       "usbdisk: read sda 0: 4 25", " passed, 0 failed\r\n"}))
        << r.out;
    // The calls after the detach failed with an error, not a hang.
    size_t at = r.out.find("usbdisk: writeloop synced ");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    unsigned synced = 0, failed = 0;
    long w = 0, f = 0;
    ASSERT_EQ(sscanf(line.c_str(), "usbdisk: writeloop synced %u blocks, %u failed, the first with write %ld fsync %ld",
                     &synced, &failed, &w, &f),
              4)
        << line;
    EXPECT_GT(synced, 10u) << line;
    EXPECT_LT(synced, 4096u) << "the detach came after the last write";
    EXPECT_EQ(failed, 4u) << line;
    // Each failed round: a write the page cache took whose fsync failed, or a write refused; the
    // errors are the device's I/O error or its absence (never a full device).
    for (unsigned k = 0; k < failed; k++) {
        std::string tag = "usbdisk: writeloop failure " + std::to_string(k) + ": ";
        size_t fa = r.out.find(tag);
        ASSERT_NE(fa, std::string::npos) << r.out;
        long fw = 0, ff = 0;
        ASSERT_EQ(sscanf(r.out.c_str() + fa + tag.size(), "write %ld fsync %ld", &fw, &ff), 2) << r.out.substr(fa, 80);
        bool gone = fw == -5 || fw == -19;
        EXPECT_TRUE(gone ? ff == fw : fw == 4096 && (ff == -5 || ff == -19)) << r.out.substr(fa, 80);
        if (k == 0) {
            EXPECT_EQ(fw, w);
            EXPECT_EQ(ff, f);
        }
    }
    // The image: every synced block holds its pattern; each sector of a block whose write or
    // fsync failed holds what it held or the new pattern; nothing else changed.
    std::ostringstream py;
    py << "import sys\n" << py_pattern
       << "a = open(sys.argv[1], 'rb').read()\nb = open(sys.argv[2], 'rb').read()\nwant = bytearray(a)\n"
       << "for k in range(" << synced << "): want[k*4096:(k+1)*4096] = pat(k + 1, 4096)\n"
       << "for k in range(" << synced << ", " << synced + failed << "):\n"
       << "    new = pat(k + 1, 4096)\n"
       << "    for s in range(8):\n"
       << "        o = k * 4096 + s * 512\n"
       << "        if b[o:o+512] == new[s*512:s*512+512]: want[o:o+512] = new[s*512:s*512+512]\n"
       << "print('same' if want == b else 'differs at %d' % next(i for i in range(len(b)) if want[i] != b[i]))\n";
    std::string script = temp_path("unplug.py");
    std::ofstream(script) << py.str();
    std::string cmp = shell_output("python3 " + script + " " + img.orig + " " + img.path);
    unlink(script.c_str());
    EXPECT_EQ(cmp, "same\n") << line;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}

// ---- USB Attached SCSI ----

namespace {

// The most tags the UAS disk of port 1 held at once, as wiisim says at the end; 0 when unsaid.
unsigned uas_tags(const result &r)
{
    size_t at = r.err.find("wiisim: USB port 1: uas: at most ");
    unsigned n = 0;
    if (at != std::string::npos)
        sscanf(r.err.c_str() + at, "wiisim: USB port 1: uas: at most %u tags", &n);
    return n;
}

} // namespace

TEST(usb_uas, a_uas_stick_binds_uas_and_is_read_by_two_processes_at_once_and_written)
{
    stick_image img(11);
    result r = boot_usbdisk({"1:uas:" + img.path}, {},
                            "wait:sda:5000 exists:/sys/bus/usb/drivers/uas/1-1:1.0 "
                            "exists:/sys/bus/usb/drivers/usb-storage/1-1:1.0 twosums:sda" +
                                write_steps());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, "wiisim: USB port 1: uas " + img.path + ": 32768 blocks of 512 bytes, high speed")) << r.err;
    EXPECT_TRUE(lines_in_order(r.out, {"usbcore: registered new interface driver usb-storage\r\n",
                                       "usbcore: registered new interface driver uas\r\n", "scsi host0: uas\r\n",
                                       "scsi 0:0:0:0: Direct-Access     wiisim   USB disk         1.00 PQ: 0 ANSI: 4\r\n",
                                       "sd 0:0:0:0: [sda] 32768 512-byte logical blocks: (16.8 MB/16.0 MiB)\r\n",
                                       "sd 0:0:0:0: [sda] Attached SCSI removable disk\r\n", "usbdisk: sda present\r\n",
                                       "usbdisk: /sys/bus/usb/drivers/uas/1-1:1.0 exists\r\n",
                                       "usbdisk: /sys/bus/usb/drivers/usb-storage/1-1:1.0 is absent\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "USB Mass Storage device detected")) << r.out;
    // Both readers saw every MiB as python reads it from the image.
    std::istringstream lines(python_sums(img.orig));
    unsigned mibs = 0;
    for (std::string l; std::getline(lines, l); mibs++) {
        std::string tail = l.substr(std::string("usbdisk: ").size()); // "mib M HASH"
        for (const char *who : {"usbdisk: reader 1 ", "usbdisk: reader 2 "})
            EXPECT_TRUE(has(r.out, who + tail + "\r\n")) << who << tail << "\n" << r.out;
    }
    EXPECT_EQ(mibs, 16u);
    std::vector<std::string> want = {"usbdisk: two readers done: 0 status 0\r\n"};
    for (auto &w : three_writes)
        want.push_back("usbdisk: write sda " + std::to_string(w[0]) + " " + std::to_string(w[1]) + ": " +
                       std::to_string(w[1]) + " fsync 0\r\n");
    want.push_back(" passed, 0 failed\r\n");
    EXPECT_TRUE(lines_in_order(r.out, want)) << r.out;
    EXPECT_EQ(python_compare(img, three_writes), "same");
    // The commands of the two readers overlapped on the disk.
    EXPECT_GT(uas_tags(r), 1u) << r.err;
    expect_clean(r);
}

TEST(usb_uas, a_uas_stick_pulled_out_during_two_reads_ends_them_with_errors)
{
    stick_image img(12);
    std::string ev = temp_path("events");
    {
        FILE *f = fopen(ev.c_str(), "w");
        ASSERT_TRUE(f);
        fprintf(f, "700ms usb-detach 1\n");
        fclose(f);
    }
    result r = boot_usbdisk({"1:uas:" + img.path}, {"--events", ev}, "wait:sda:5000 twosums:sda exists:/dev/sda");
    unlink(ev.c_str());
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(lines_in_order(r.out, {"usbdisk: sda present\r\n", "usb 1-1: USB disconnect, device number 2\r\n",
                                       "usbdisk: two readers done: 0 status 0\r\n", "usbdisk: /dev/sda is absent\r\n",
                                       " passed, 0 failed\r\n"}))
        << r.out;
    // Each reader stopped at a MiB it could not read whole: an I/O error, no device, or a short read.
    // The I/O errors' kernel lines can land inside a reader's line on the shared console: they are
    // taken out first.
    std::string user = std::regex_replace(r.out, std::regex("\\[ *[0-9]+\\.[0-9]+\\] [^\r\n]*\r?\n"), "");
    for (const char *who : {"usbdisk: reader 1 mib ", "usbdisk: reader 2 mib "}) {
        size_t at = user.find(who);
        bool stopped = false;
        while (at != std::string::npos) {
            unsigned m = 0;
            char rest[32] = {};
            if (sscanf(user.c_str() + at + strlen(who), "%u%31[^\r]", &m, rest) == 2 && rest[0] == ':')
                stopped = true;
            at = user.find(who, at + 1);
        }
        EXPECT_TRUE(stopped) << who << "\n" << r.out;
    }
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
}


// ---- A stick pulled out while its disk is in use ----

namespace {

// The events of a pull: the stick of port 1 out at 4 s, a keyboard into port 2 at 6 s that types
// "hi" and Enter from 8 s, and the same stick (SPEC, as --usb's) back into port 1 at 9 s.
std::string pull_events(const std::string &dev_spec)
{
    return temp_text("4s usb-detach 1\n6s usb-attach 2 keyboard\n"
                     "8000ms key 2 0x0b down\n8050ms key 2 0x0b up\n8100ms key 2 0x0c down\n8150ms key 2 0x0c up\n"
                     "8200ms key 2 0x28 down\n8250ms key 2 0x28 up\n"
                     "9s usb-attach 1 " +
                     dev_spec + "\n");
}

// What every pull shows, in order: the stick's node answers a control request before the
// pull, the disconnect ends while the disk is in use, the keyboard enumerates on the other
// controller and types on tty1, and the pulled stick's control request fails with no device.
std::vector<std::string> pull_lines()
{
    return {"usbdisk: node /dev/bus/usb/001/002: open\r\n", "usbdisk: control: 18 id 5749:0001\r\n",
            "usbdisk: typing on tty1\r\n", "usb 1-1: USB disconnect, device number 2\r\n",
            "usb 2-2: new low-speed USB device number 2 using ohci-hlwd\r\n",
            "hid-generic 0003:5749:0002.0001: input,hidraw0: USB HID v1.11 Keyboard [wiisim USB keyboard] on ",
            "usbdisk: typed 68 69 0a\r\n", "usbdisk: control: -19\r\n"};
}

// The replugged stick: host 1 (host 0 is still held by the open disk or the mounted volume), a
// disk named sdb.
std::vector<std::string> replug_lines(const char *kind)
{
    return {"usb 1-1: new high-speed USB device number 4 using ehci-hlwd\r\n",
            std::string("scsi host1: ") + (std::string(kind) == "uas" ? "uas\r\n" : "usb-storage 1-1:1.0\r\n"),
            "sd 1:0:0:0: [sdb] Attached SCSI removable disk\r\n", "usbdisk: sdb present\r\n"};
}

void append(std::vector<std::string> &to, const std::vector<std::string> &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// /dev/sda held open across the pull: after the keyboard typed, the stick is back as sdb
// (whose first bytes are the image's) while the old descriptor's read and write fail with no
// device; its close succeeds, sda is gone, and the image is unchanged.
void pull_with_the_disk_open(const char *kind)
{
    stick_image img(21);
    std::string dev_spec = std::string(kind) + ":" + img.path;
    std::string ev = pull_events(dev_spec);
    result r = boot_usbdisk({"1:" + dev_spec}, {"--events", ev},
                            "wait:sda:5000 hold:sda node:/dev/bus/usb/001/002 control typed:tty1 control "
                            "wait:sdb:6000 read:sdb:0:8 held exists:/dev/sda",
                            "3000000000");
    unlink(ev.c_str());
    EXPECT_EQ(r.status, 3) << r.err;
    std::vector<uint8_t> head = file_bytes(img.orig, 0, 8);
    std::string hex;
    for (uint8_t b : head) {
        char h[4];
        snprintf(h, sizeof h, "%02x", b);
        hex += h;
    }
    std::vector<std::string> want = {"usbdisk: sda present\r\n", "usbdisk: hold sda: read 4096\r\n"};
    append(want, pull_lines());
    append(want, replug_lines(kind));
    // A removed disk answers its reads and writes with -ENODEV; nothing was left to sync.
    append(want, {"usbdisk: read sdb 0: 8 " + hex + "\r\n", "usbdisk: held: read -19 write -19 fsync 0 close 0\r\n",
                  "usbdisk: /dev/sda is absent\r\n", " passed, 0 failed\r\n"});
    EXPECT_TRUE(lines_in_order(r.out, want)) << r.out;
    EXPECT_EQ(python_compare(img, {}), "same");
    expect_clean(r);
}

// A FAT volume of mkfs.fat's mounted from sda with a file written, synced and kept open across
// the pull: the file's later write and fsync fail with an I/O error, the stick comes back as
// sdb, whose volume mounts and holds the file as written; the dead volume still unmounts.  On
// the host, fsck.fat finds the image clean but for the dirty bit of the volume pulled out while
// mounted, and mtools reads the file back.
void pull_with_a_mounted_fat_volume(const char *kind)
{
    std::string img = temp_path("usbfat");
    ASSERT_EQ(truncate(img.c_str(), image_bytes), 0);
    ASSERT_EQ(system(("mkfs.fat -n USBSTICK " + img + " >/dev/null 2>&1").c_str()), 0);
    std::string dev_spec = std::string(kind) + ":" + img;
    std::string ev = pull_events(dev_spec);
    result r = boot_usbdisk({"1:" + dev_spec}, {"--events", ev},
                            "wait:sda:5000 mount:sda:/mnt fwrite:/mnt/keep.bin:8192:7 node:/dev/bus/usb/001/002 "
                            "control typed:tty1 control fheld wait:sdb:6000 mount:sdb:/mnt2 fsum:/mnt2/keep.bin "
                            "umount:/mnt2 umount:/mnt",
                            "3000000000");
    unlink(ev.c_str());
    EXPECT_EQ(r.status, 3) << r.err;
    // The FNV-1a hash of the 8 KiB of pattern 7, computed by python.
    std::string script = temp_path("fnv.py");
    std::ofstream(script) << py_pattern
                          << "h = 2166136261\nfor b in pat(7, 8192): h = ((h ^ b) * 16777619) & 0xffffffff\n"
                             "print('%08x' % h)\n";
    std::string fnv = shell_output("python3 " + script);
    unlink(script.c_str());
    fnv = fnv.substr(0, fnv.find('\n'));
    std::vector<std::string> want = {"usbdisk: sda present\r\n", "usbdisk: mount sda on /mnt: 0\r\n",
                                     "usbdisk: fwrite /mnt/keep.bin 8192: 8192 fsync 0\r\n"};
    append(want, pull_lines());
    // The write at the end needs a cluster the dead volume cannot read its table for; what was
    // written before stays readable from the page cache.
    append(want, {"usbdisk: fheld: end 8192 write -5 fsync -5 read 4096 close 0\r\n"});
    append(want, replug_lines(kind));
    append(want, {"usbdisk: mount sdb on /mnt2: 0\r\n", "usbdisk: fsum /mnt2/keep.bin: 8192 bytes " + fnv + ", last 0\r\n",
                  "usbdisk: umount /mnt2: 0\r\n", "usbdisk: umount /mnt: 0\r\n", " passed, 0 failed\r\n"});
    EXPECT_TRUE(lines_in_order(r.out, want)) << r.out;
    expect_clean(r);
    // fsck.fat -n on a copy whose dirty bit (bit 0 of boot-sector byte 37 on FAT16) is cleared.
    std::string copy = img + ".clean";
    shell_output("cp " + img + " " + copy);
    {
        std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(37);
        char b = 0;
        f.read(&b, 1);
        EXPECT_EQ(b & 1, 1) << "the volume pulled out while mounted is marked dirty";
        b = char(b & ~1);
        f.seekp(37);
        f.write(&b, 1);
    }
    EXPECT_TRUE(fat_clean(copy)) << shell_output("fsck.fat -n " + copy + " 2>&1");
    // The file as mtools reads it: the 8 KiB of pattern 7.
    std::string got = shell_output("mtype -i " + copy + " ::keep.bin | python3 -c \"import sys\n" + py_pattern +
                                   "d = sys.stdin.buffer.read()\nprint('same' if d == pat(7, 8192) else "
                                   "'differs, %d bytes' % len(d))\"");
    EXPECT_EQ(got, "same\n");
    unlink(copy.c_str());
    unlink(img.c_str());
}

} // namespace

TEST(usb_pull, a_stick_pulled_with_its_disk_open_lets_another_port_enumerate_and_comes_back_as_a_new_disk)
{
    pull_with_the_disk_open("storage");
}

TEST(usb_pull, a_uas_stick_pulled_with_its_disk_open_lets_another_port_enumerate_and_comes_back_as_a_new_disk)
{
    pull_with_the_disk_open("uas");
}

TEST(usb_pull, a_stick_pulled_with_a_mounted_fat_volume_lets_another_port_enumerate_and_comes_back)
{
    pull_with_a_mounted_fat_volume("storage");
}

TEST(usb_pull, a_uas_stick_pulled_with_a_mounted_fat_volume_lets_another_port_enumerate_and_comes_back)
{
    pull_with_a_mounted_fat_volume("uas");
}
