// The SCSI core on the product image: with initcall_debug the boot shows the core's start-up
// returning 0 at the subsystem level, and user/tests/scsicore.cpp as /init finds the bus
// "scsi", the classes "scsi_host" and "scsi_device" and the sense cache, the disk driver "sd"
// (its start-up returning 0 at the device level, the class "scsi_disk" and the sixteen block
// majors in /proc/devices), reads an empty
// /proc/scsi/scsi, gets -ENXIO for removing a device of a host that does not exist (no host
// exists until a host driver adds one), adds a device-information row and reads the
// logging-level sysctl.  The generic driver starts at the device level too: its class
// "scsi_generic", character major 21 "sg" and /proc/scsi/sg files are there, refusing a
// reserved size above 1 MiB, and (21, 0) names no device yet.
#include <gtest/gtest.h>

#include "tests/system/run.h"

using namespace systest;

namespace {
const std::string wii_build = VOREL_WII_BUILD;
} // namespace

TEST(scsi_image, the_core_starts_and_its_files_answer_before_any_host)
{
    result r = boot({"--max-instructions", "1500000000", "--initrd", wii_build + "/user/tests/scsicore.cpio",
                     "--cmdline", "initcall_debug panic=-1"});
    EXPECT_EQ(traced(r.out, "init_scsi"), "subsys 0") << r.out;
    EXPECT_EQ(traced(r.out, "init_sd"), "device 0") << r.out;
    EXPECT_EQ(traced(r.out, "init_sg"), "device 0") << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {
        "scsicore: /sys/bus/scsi exists\r\n",
        "scsicore: /sys/bus/scsi/devices exists\r\n",
        "scsicore: /sys/class/scsi_host exists\r\n",
        "scsicore: /sys/class/scsi_device exists\r\n",
        "scsicore: /sys/kernel/slab/scsi_sense_cache exists\r\n",
        "scsicore: /sys/bus/scsi/drivers/sd exists\r\n",
        "scsicore: /sys/class/scsi_disk exists\r\n",
        "scsicore: /proc/devices has 16 block majors named sd\r\n",
        "scsicore: /proc/devices lists [  8 sd, 65 sd]\r\n",
        "scsicore: /proc/devices lists [ 71 sd, 128 sd]\r\n",
        "scsicore: /proc/devices lists [135 sd]\r\n",
        "scsicore: /proc/scsi/scsi reads [Attached devices:\r\n]\r\n",
        "scsicore: remove-single-device 0 0 0 0: -6\r\n",
        "scsicore: an unknown verb: -22\r\n",
        "scsicore: row Foo:Bar:0x20: 12\r\n",
        "scsicore: row Foo:Bar: -22\r\n",
        "scsicore: device_info lists the row first\r\n",
        "scsicore: device_info lists Generic USB SD Reader: yes\r\n",
        "scsicore: logging_level reads [0\r\n]\r\n",
        "scsicore: /sys/class/scsi_generic exists\r\n",
        "scsicore: /proc/devices lists [ 21 sg] as a character major\r\n",
        "scsicore: sg/version reads [30536\t3.5.36 [20140603]\r\n]\r\n",
        "scsicore: sg/def_reserved_size reads [32768\r\n]\r\n",
        "scsicore: sg/allow_dio reads [0\r\n]\r\n",
        "scsicore: sg/device_hdr reads [host\tchan\tid\tlun\ttype\topens\tqdepth\tbusy\tonline\r\n]\r\n",
        "scsicore: sg/devices reads []\r\n",
        "scsicore: sg/def_reserved_size 2000000: -34\r\n",
        "scsicore: open /dev/sg0: -6\r\n",
    })) << r.out;
    EXPECT_TRUE(has(r.out, "scsi_dev_info_list_add_str: bad dev info string 'Foo' 'Bar' ''")) << r.out;
    EXPECT_FALSE(has(r.out, "scsi host")) << "no host without a host driver\n" << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
