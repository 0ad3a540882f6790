// USB devices from user space on the product image: wiisim's USB disk in port 1 (a
// high-speed stick the EHCI controller takes) and its keyboard in port 2 (a full-speed device
// the OHCI controller takes), with user/tests/lsusb.cpp as the first program.  It lists the
// /dev/bus/usb nodes, reads each device's descriptors from its node and its strings with
// control transfers, which match the sysfs files and the /proc/bus/usb/devices lines; runs a
// bulk-only INQUIRY on the disk synchronously and again with asynchronous requests, and reads
// blocks through requests whose buffers lie in a mapping of the disk's node; reaps the
// keyboard's interrupt request carrying the boot report of a scripted key; and waits in a
// reap on the disk until the disk is pulled out, which ends the wait with -ENODEV.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;

// 1 MiB; byte i of block n is 3n + 1 + i (mod 256): no partition table, and a block read at
// the wrong place or offset shows.
struct stick_image {
    std::string path = temp_path("usbfs-stick");
    stick_image()
    {
        std::string img(1 << 20, '\0');
        for (size_t i = 0; i < img.size(); i++)
            img[i] = char((i >> 9) * 3 + 1 + (i & 511));
        std::ofstream(path, std::ios::binary) << img;
    }
    ~stick_image() { unlink(path.c_str()); }
};

} // namespace

TEST(usbfs_system, devices_are_listed_and_driven_through_their_device_files)
{
    stick_image img;
    result r = boot({"--usb", "1:storage:" + img.path, "--usb", "2:keyboard", "--usb-strict", "--initrd",
                     wii_build + "/user/tests/lsusb.cpio", "--cmdline", "panic=-1 rdinit=/bin/lsusb", "--events",
                     temp_text("3000ms key 2 4 down\n4000ms usb-detach 1\n"), "--max-instructions",
                     "12000000000"});
    EXPECT_TRUE(lines_in_order(
        r.out,
        {"lsusb: node /dev/bus/usb/001/001\r\n", "lsusb: node /dev/bus/usb/001/002\r\n",
         "lsusb: node /dev/bus/usb/002/001\r\n", "lsusb: node /dev/bus/usb/002/002\r\n",
         "lsusb: devices: P:  Vendor=5749 ProdID=0001 Rev= 1.00\r\n",
         "lsusb: devices: S:  Manufacturer=wiisim\r\n", "lsusb: devices: S:  Product=USB disk\r\n",
         "lsusb: devices: P:  Vendor=5749 ProdID=0002 Rev= 1.00\r\n",
         "lsusb: Bus 001 Device 002: ID 5749:0001 wiisim USB disk\r\n",
         "lsusb: Bus 001 Device 002: serial 574949530001\r\n",
         "lsusb: Bus 001 Device 002: ep_81 Bulk in every 0ms\r\n",
         "lsusb: Bus 002 Device 002: ID 5749:0002 wiisim USB keyboard\r\n",
         // The low-speed keyboard's interrupt endpoint: bInterval 10 is 10 frames of 1 ms.
         "lsusb: Bus 002 Device 002: ep_81 Interrupt in every 10ms\r\n",
         "lsusb: disk: claim interface 0: 0\r\n",
         "lsusb: inquiry bulk: vendor \"wiisim  \" product \"USB disk        \"\r\n",
         "lsusb: inquiry bulk: status USBS tag 5157534c status 0\r\n",
         "lsusb: inquiry async: vendor \"wiisim  \" product \"USB disk        \"\r\n",
         "lsusb: inquiry async: status USBS tag 5157534d status 0\r\n",
         "lsusb: disk: capabilities ff, mapped buffers yes\r\n",
         "lsusb: mapped read(10): 4096 bytes, equal to the image\r\n",
         "lsusb: mapped read(10): status USBS tag 5157534e status 0\r\n",
         "lsusb: mapped, unmapped in flight: all status 0, lengths 31 512 13\r\n",
         "lsusb: keyboard: claim interface 0: 0\r\n", "lsusb: keyboard: waiting for a key\r\n",
         "lsusb: keyboard: status 0 length 8\r\n", "lsusb: keyboard report 00 00 04 00 00 00 00 00\r\n",
         "lsusb: disk: waiting in REAPURB\r\n", "usb 1-1: USB disconnect, device number 2\r\n",
         "lsusb: reap after detach -19\r\n", "lsusb: node /dev/bus/usb/001/001\r\n",
         "lsusb: node /dev/bus/usb/002/002\r\n", "lsusb: done\r\n", "lsusb: ", " passed, 0 failed\r\n"}))
        << r.out;
    EXPECT_FALSE(has(r.err, "--usb-strict")) << r.err;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Oops")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
}
