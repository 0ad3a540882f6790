// The attributes of SCSI devices and hosts, read and written through sysfs paths: device
// state, the host's scan request, the information flags, queue depth, the recovery deadline,
// and refusals of malformed text that leave everything as it was.
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <tests/shared/printk_capture.h>
#include <tests/shared/sysfs_vfs.h>
#include <vorel/string.h>

#include "drivers/scsi/scsi_devinfo.h"
#include "scsi_env.h"

using namespace vorel;
using scsi_test::test_host;

namespace {

std::string read_attr(const std::string &p)
{
    struct file *f = sysfs_open(p.c_str(), O_RDONLY);
    if (IS_ERR(f))
        return "error " + std::to_string(PTR_ERR(f));
    char buf[4096];
    long n = sysfs_read(f, buf, sizeof buf);
    sysfs_close(f);
    if (n < 0)
        return "error " + std::to_string(n);
    return std::string(buf, size_t(n));
}

// The write's result: the count or an error.
long write_attr(const std::string &p, const std::string &text)
{
    struct file *f = sysfs_open(p.c_str(), O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    long n = sysfs_write(f, text.data(), text.size());
    sysfs_close(f);
    return n;
}

int change_depth(scsi_device *sdev, int depth) { return scsi_change_queue_depth(sdev, depth); }

// A host with LUN 0 scanned; the device's sysfs directory in *dir.
test_host *host_with_lun(std::string *dir, std::string *hostdir)
{
    test_host *th = scsi_test::make_host(64, false);
    th->sht.change_queue_depth = change_depth;
    th->sht.eh_host_reset_handler = [](scsi_cmnd *) { return int(SUCCESS); };
    EXPECT_EQ(scsi_add_host(th->shost, nullptr), 0);
    scsi_scan_host(th->shost);
    *dir = "/bus/scsi/devices/" + std::to_string(th->shost->host_no) + ":0:0:0/";
    *hostdir = "/class/scsi_host/host" + std::to_string(th->shost->host_no) + "/";
    return th;
}

} // namespace

TEST(scsi_sysfs, device_names_and_read_only_attributes)
{
    scsi_test::run([] {
        std::string dir, hostdir;
        test_host *th = host_with_lun(&dir, &hostdir);
        EXPECT_EQ(read_attr(dir + "vendor"), "wiisim  \n");
        EXPECT_EQ(read_attr(dir + "model"), "USB disk        \n");
        EXPECT_EQ(read_attr(dir + "type"), "0\n");
        EXPECT_EQ(read_attr(dir + "scsi_level"), "5\n");
        EXPECT_EQ(read_attr(dir + "modalias"), "scsi:t-0x00\n");
        EXPECT_EQ(read_attr(dir + "iocounterbits"), "32\n");
        EXPECT_EQ(read_attr(dir + "blacklist"), "");
        EXPECT_EQ(read_attr("/class/scsi_device/" + std::to_string(th->shost->host_no) + ":0:0:0/device/vendor"),
                  "wiisim  \n");
        EXPECT_EQ(read_attr(hostdir + "proc_name"), "scsi_test\n");
        EXPECT_EQ(read_attr(hostdir + "state"), "running\n");
        EXPECT_EQ(read_attr(hostdir + "use_blk_mq"), "1\n");
        EXPECT_EQ(read_attr(hostdir + "supported_mode"), "Initiator\n");
        EXPECT_EQ(read_attr(hostdir + "active_mode"), "Initiator\n");
        scsi_test::remove_host(th);
    });
}

TEST(scsi_sysfs, device_state)
{
    scsi_test::run([] {
        std::string dir, hostdir;
        test_host *th = host_with_lun(&dir, &hostdir);
        EXPECT_EQ(read_attr(dir + "state"), "running\n");
        struct row {
            const char *text;
            long result;
            const char *after;
        } rows[] = {
            {"offline\n", 8, "offline\n"},
            {"running\n", 8, "running\n"},
            {"running\n", 8, "running\n"}, // running to running changes nothing
            {"offline", -EINVAL, "running\n"},  // no line end
            {"blocked\n", -EINVAL, "running\n"},
            {"offline\n\n", -EINVAL, "running\n"},
            {"offlinex\n", -EINVAL, "running\n"},
        };
        for (auto &r : rows) {
            SCOPED_TRACE(r.text);
            EXPECT_EQ(write_attr(dir + "state", r.text), r.result);
            EXPECT_EQ(read_attr(dir + "state"), r.after);
        }
        scsi_test::remove_host(th);
    });
}

TEST(scsi_sysfs, host_scan_requests)
{
    scsi_test::run([] {
        test_host *th = scsi_test::two_target_host();
        std::string scan = "/class/scsi_host/host" + std::to_string(th->shost->host_no) + "/scan";
        struct row {
            const char *text;
            long result;
            size_t devices;
        } rows[] = {
            {"0 0 0 0", -EINVAL, 0},   // a fourth word
            {"0 0", -EINVAL, 0},       // two words
            {"0 x 0", -EINVAL, 0},     // not a number
            {"0 1z 0", -EINVAL, 0},    // not consumed whole
            {"1 0 0", -EINVAL, 0},     // no channel 1
            {"0 2 0", -EINVAL, 0},     // no id 2
            {"0 0 5", -EINVAL, 0},     // no LUN 5
            {"0 0 0", 5, 1},
            {"- - -\n", 6, 2}, // target 0 scanned again
        };
        test_log::clear();
        for (auto &r : rows) {
            SCOPED_TRACE(r.text);
            EXPECT_EQ(write_attr(scan, r.text), r.result);
            size_t n = 0;
            scsi_device *sdev;
            shost_for_each_device(sdev, th->shost)
                n++;
            EXPECT_EQ(n, r.devices);
        }
        scsi_test::remove_host(th);
        // Every reference of a target scanned twice is given back once.
        EXPECT_TRUE(test_log::warnings().empty()) << test_log::plain();
    });
}

TEST(scsi_sysfs, blacklist_names_the_flags)
{
    scsi_test::run([] {
        ASSERT_EQ(scsi_dev_info_list_add_keyed(0, "flagged", "unit", nullptr, BLIST_NOLUN | BLIST_NOTQ,
                                               SCSI_DEVINFO_GLOBAL),
                  0);
        test_host *th = scsi_test::make_host(64, false);
        th->lun->knob().vendor = "flagged";
        th->lun->knob().product = "unit";
        ASSERT_EQ(scsi_add_host(th->shost, nullptr), 0);
        scsi_scan_host(th->shost);
        std::string dir = "/bus/scsi/devices/" + std::to_string(th->shost->host_no) + ":0:0:0/";
        EXPECT_EQ(read_attr(dir + "blacklist"), "NOLUN NOTQ\n");
        scsi_device *sdev = scsi_device_lookup(th->shost, 0, 0, 0);
        ASSERT_NE(sdev, nullptr);
        sdev->sdev_bflags |= 1ull << 34 | 1ull << 40;
        EXPECT_EQ(read_attr(dir + "blacklist"),
                  std::string("NOLUN NOTQ ") + scsi_devinfo_flag_name(34) + " INVALID_BIT(40)\n");
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_sysfs, queue_depth_timeouts_and_deadline)
{
    scsi_test::run([] {
        std::string dir, hostdir;
        test_host *th = host_with_lun(&dir, &hostdir);
        EXPECT_EQ(read_attr(dir + "queue_depth"), "8\n");
        struct row {
            std::string file, text;
            long result;
            const char *after;
        } rows[] = {
            {"queue_depth", "0", -EINVAL, "8\n"},
            {"queue_depth", "65", -EINVAL, "8\n"}, // above can_queue
            {"queue_depth", "4x", -EINVAL, "8\n"},
            {"queue_depth", "-1", -EINVAL, "8\n"},
            {"queue_depth", "0x10\n", 5, "16\n"},
            {"timeout", "0", -EINVAL, "30\n"},
            {"timeout", "abc", -EINVAL, "30\n"},
            {"timeout", "45\n", 3, "45\n"},
            {"eh_timeout", "12x", -EINVAL, "10\n"},
            {"eh_timeout", "12\n", 3, "12\n"},
        };
        for (auto &r : rows) {
            SCOPED_TRACE(r.file + " " + r.text);
            EXPECT_EQ(write_attr(dir + r.file, r.text), r.result);
            EXPECT_EQ(read_attr(dir + r.file), r.after);
        }
        EXPECT_EQ(read_attr(hostdir + "eh_deadline"), "off\n");
        struct hrow {
            std::string text;
            long result;
            const char *after;
        } hrows[] = {
            {"30", 2, "30\n"},
            {"30x", -EINVAL, "30\n"},
            {"-5", -EINVAL, "30\n"},
            {"99999999999", -EINVAL, "30\n"},
            {std::string(23, '0') + "1", -EINVAL, "30\n"}, // longer than any deadline: not cut to 0
            {std::string(22, '0') + "1", 23, "1\n"},
            {"30", 2, "30\n"},
            {"off\n", 4, "off\n"},
            {"7\n", 2, "7\n"},
        };
        for (auto &r : hrows) {
            SCOPED_TRACE(r.text);
            EXPECT_EQ(write_attr(hostdir + "eh_deadline", r.text), r.result);
            EXPECT_EQ(read_attr(hostdir + "eh_deadline"), r.after);
        }
        // Host states by name with their line end only.
        EXPECT_EQ(write_attr(hostdir + "state", "running"), -EINVAL);
        EXPECT_EQ(write_attr(hostdir + "state", "sleeping\n"), -EINVAL);
        EXPECT_EQ(read_attr(hostdir + "state"), "running\n");
        EXPECT_EQ(write_attr(hostdir + "host_reset", "adapter\n"), -EOPNOTSUPP);
        EXPECT_EQ(write_attr(hostdir + "host_reset", "warm"), -EINVAL);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_sysfs, rescan_and_delete)
{
    scsi_test::run([] {
        std::string dir, hostdir;
        test_host *th = host_with_lun(&dir, &hostdir);
        size_t before = th->cdbs.size();
        EXPECT_EQ(write_attr(dir + "rescan", "1"), 1);
        EXPECT_GT(th->cdbs.size(), before); // the VPD pages were read again
        EXPECT_EQ(write_attr(dir + "delete", "1"), 1);
        EXPECT_EQ(scsi_device_lookup(th->shost, 0, 0, 0), nullptr);
        EXPECT_EQ(read_attr(dir + "state").rfind("error", 0), 0u);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_sysfs, blocked_state_and_host_states)
{
    scsi_test::run([] {
        std::string dir, hostdir;
        test_host *th = host_with_lun(&dir, &hostdir);
        scsi_device *sdev = scsi_device_lookup(th->shost, 0, 0, 0);
        ASSERT_NE(sdev, nullptr);
        // A blocked device shows its state, and a user cannot move it out of it.
        ASSERT_EQ(scsi_internal_device_block_nowait(sdev), 0);
        EXPECT_EQ(read_attr(dir + "state"), "blocked\n");
        EXPECT_EQ(write_attr(dir + "state", "running\n"), -EINVAL);
        EXPECT_EQ(write_attr(dir + "state", "offline\n"), -EINVAL);
        EXPECT_EQ(read_attr(dir + "state"), "blocked\n");
        ASSERT_EQ(scsi_internal_device_unblock_nowait(sdev, SDEV_RUNNING), 0);
        EXPECT_EQ(read_attr(dir + "state"), "running\n");
        // Host states by name: into recovery and back; the deadline cannot change meanwhile.
        struct row {
            const char *file, *text;
            long result;
            const char *state;
        } rows[] = {
            {"state", "running\n", 8, "running\n"},
            {"state", "recovery\n", 9, "recovery\n"},
            {"eh_deadline", "5", -EBUSY, "recovery\n"},
            {"state", "created\n", -EINVAL, "recovery\n"}, // no way back to created
            {"state", "running\n", 8, "running\n"},
            {"eh_deadline", "5", 1, "running\n"},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.file) + " " + r.text);
            EXPECT_EQ(write_attr(hostdir + r.file, r.text), r.result);
            EXPECT_EQ(read_attr(hostdir + "state"), r.state);
        }
        EXPECT_EQ(read_attr(hostdir + "eh_deadline"), "5\n");
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_sysfs, writes_need_privileges)
{
    scsi_test::run([] {
        std::string dir, hostdir;
        test_host *th = host_with_lun(&dir, &hostdir);
        // As user 1000 without capabilities: the files' modes refuse every write, and each
        // value reads as before.
        struct row {
            std::string path, text;
        } rows[] = {
            {dir + "state", "offline\n"},       {dir + "queue_depth", "4"},  {dir + "timeout", "5"},
            {dir + "eh_timeout", "5"},          {dir + "delete", "1"},       {dir + "rescan", "1"},
            {hostdir + "state", "recovery\n"}, {hostdir + "eh_deadline", "5"}, {hostdir + "scan", "- - -"},
            {hostdir + "host_reset", "adapter"},
        };
        std::vector<std::string> before;
        for (const row &r : rows)
            before.push_back(read_attr(r.path));
        size_t cdbs = th->cdbs.size();
        scsi_test::without_privileges([&] {
            for (const row &r : rows)
                EXPECT_EQ(write_attr(r.path, r.text), -EACCES) << r.path;
        });
        for (size_t i = 0; i < std::size(rows); i++)
            EXPECT_EQ(read_attr(rows[i].path), before[i]) << rows[i].path;
        EXPECT_EQ(th->cdbs.size(), cdbs) << "no rescan ran";
        // The owner without the administrator capability passes the mode check but not the
        // error-handling time-out's own.
        scsi_test::without_privileges(
            [&] {
                EXPECT_EQ(write_attr(dir + "eh_timeout", "5"), -EACCES);
                EXPECT_EQ(write_attr(dir + "timeout", "40"), 2);
            },
            true);
        EXPECT_EQ(read_attr(dir + "eh_timeout"), "10\n");
        EXPECT_EQ(read_attr(dir + "timeout"), "40\n");
        scsi_test::remove_host(th);
    });
}

TEST(scsi_sysfs, raw_inquiry_and_vpd_pages)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host(64, false);
        // Page 0 lists pages 0x00, 0x80 and 0xb0; the unit has no 0xb0 (its read fails).
        auto &vpd = th->lun->knob().vpd_pages;
        vpd[0x00] = {0, 0x00, 0, 3, 0x00, 0x80, 0xb0};
        vpd[0x80] = {0, 0x80, 0, 6, 'S', 'N', '-', '4', '2', ' '};
        ASSERT_EQ(scsi_add_host(th->shost, nullptr), 0);
        scsi_scan_host(th->shost);
        std::string dir = "/bus/scsi/devices/" + std::to_string(th->shost->host_no) + ":0:0:0/";
        std::string inq = read_attr(dir + "inquiry");
        ASSERT_EQ(inq.size(), 36u);
        EXPECT_EQ(inq.substr(8, 24), "wiisim  USB disk        ");
        EXPECT_EQ(read_attr(dir + "vpd_pg0"), std::string("\0\0\0\3\0\x80\xb0", 7));
        EXPECT_EQ(read_attr(dir + "vpd_pg80"), std::string("\0\x80\0\6SN-42 ", 10));
        EXPECT_EQ(read_attr(dir + "serial"), "SN-42\n");
        // Pages the device does not have make no file.
        for (const char *absent : {"vpd_pg83", "vpd_pg89", "vpd_pgb0", "vpd_pgb1", "vpd_pgb2", "vpd_pgb7"})
            EXPECT_EQ(read_attr(dir + absent), "error " + std::to_string(-ENOENT)) << absent;
        // A read at an offset returns the rest of the page.
        struct file *f = sysfs_open((dir + "vpd_pg80").c_str(), O_RDONLY);
        ASSERT_FALSE(IS_ERR(f));
        char buf[16];
        EXPECT_EQ(sysfs_pread(f, buf, sizeof buf, 4), 6);
        EXPECT_EQ(std::string(buf, 6), "SN-42 ");
        EXPECT_EQ(sysfs_pread(f, buf, sizeof buf, 10), 0);
        sysfs_close(f);
        scsi_test::remove_host(th);
    });
}

namespace {

using scsi_test::addr;
using scsi_test::devices;

// The ids of the host's targets, in list order.
std::vector<unsigned> targets(scsi_host *shost)
{
    std::vector<unsigned> v;
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    for (auto *starget : list_entries(&shost->__targets, &scsi_target::siblings))
        v.push_back(starget->id);
    spin_unlock_irqrestore(shost->host_lock, flags);
    return v;
}

// What a class interface saw: "+NAME" for each device added, "-NAME" for each removed, with the
// class the device belongs to.
std::vector<std::string> seen;
int seen_add(device *dev)
{
    seen.push_back(std::string("+") + dev_name(dev) + " " + dev->class_->name);
    return 0;
}
void seen_remove(device *dev) { seen.push_back(std::string("-") + dev_name(dev) + " " + dev->class_->name); }

} // namespace

// An interface attached with scsi_register_interface is called for the class device of every
// SCSI device: those present when it registers, those scanned later, and each removal.
TEST(scsi_sysfs, a_registered_interface_sees_every_device_of_the_class)
{
    scsi_test::run([] {
        test_host *th = scsi_test::two_target_host();
        std::string h = std::to_string(th->shost->host_no);
        ASSERT_EQ(scsi_add_device(th->shost, 0, 0, 0), 0);
        seen.clear();
        class_interface intf = {{}, nullptr, seen_add, seen_remove};
        ASSERT_EQ(scsi_register_interface(&intf), 0);
        EXPECT_EQ(seen, std::vector<std::string>{"+" + h + ":0:0:0 scsi_device"});
        ASSERT_EQ(scsi_add_device(th->shost, 0, 1, 0), 0);
        scsi_device *sdev = scsi_device_lookup(th->shost, 0, 0, 0);
        ASSERT_NE(sdev, nullptr);
        scsi_remove_device(sdev);
        scsi_device_put(sdev);
        EXPECT_EQ(seen, (std::vector<std::string>{"+" + h + ":0:0:0 scsi_device", "+" + h + ":0:1:0 scsi_device",
                                                  "-" + h + ":0:0:0 scsi_device"}));
        class_interface_unregister(&intf);
        EXPECT_EQ(seen.back(), "-" + h + ":0:1:0 scsi_device");
        EXPECT_EQ(seen.size(), 4u);
        scsi_test::remove_host(th);
    });
}

// scsi_remove_target on a target removes its devices and then the target, and on the host's
// device every target below it; devices held by a reference are removed too (their records
// stay until the reference goes), and a second call finds nothing left.
TEST(scsi_sysfs, remove_target_removes_the_devices_and_then_the_targets)
{
    scsi_test::run([] {
        struct row {
            const char *what;
            bool whole_host, hold;
            std::vector<addr> left;
            std::vector<unsigned> targets_left;
        } rows[] = {
            {"target 0", false, false, {{0, 1, 0}}, {1}},
            {"target 0, a LUN held", false, true, {{0, 1, 0}}, {1}},
            {"the host's device", true, false, {}, {}},
            {"the host's device, a LUN held", true, true, {}, {}},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            test_host *th = scsi_test::two_target_host();
            scsi_test::add_unit(th, 0, 0, 1);
            scsi_scan_host(th->shost);
            ASSERT_EQ(devices(th->shost), (std::vector<addr>{{0, 0, 0}, {0, 0, 1}, {0, 1, 0}}));
            ASSERT_EQ(targets(th->shost), (std::vector<unsigned>{0, 1}));
            scsi_device *held = scsi_device_lookup(th->shost, 0, 0, 1);
            ASSERT_NE(held, nullptr);
            if (!r.hold) {
                scsi_device_put(held);
                held = nullptr;
            }
            scsi_device *lun0 = scsi_device_lookup(th->shost, 0, 0, 0);
            ASSERT_NE(lun0, nullptr);
            device *dev = r.whole_host ? &th->shost->shost_gendev : &lun0->sdev_target->dev;
            std::string tdir = "/bus/scsi/devices/target" + std::to_string(th->shost->host_no) + ":0:0/";
            EXPECT_EQ(read_attr(tdir + "uevent").rfind("error", 0), std::string::npos);
            scsi_device_put(lun0);
            scsi_remove_target(dev);
            EXPECT_EQ(devices(th->shost), r.left);
            EXPECT_EQ(targets(th->shost), r.targets_left);
            EXPECT_EQ(read_attr(tdir + "uevent"), "error " + std::to_string(-ENOENT));
            if (held) {
                EXPECT_EQ(held->sdev_state, SDEV_DEL);
                scsi_device_put(held);
            }
            if (!r.whole_host) {
                // Nothing of target 0 is left to remove.
                scsi_remove_target(&th->shost->shost_gendev);
                EXPECT_EQ(devices(th->shost), std::vector<addr>{});
                EXPECT_EQ(targets(th->shost), std::vector<unsigned>{});
            }
            scsi_remove_target(&th->shost->shost_gendev);
            scsi_test::remove_host(th);
        }
    });
}
