// /proc/scsi/scsi and /proc/scsi/device_info through a mounted proc file system: model units
// listed in the fixed format, one LUN added and removed by request, malformed requests refused
// with nothing added or removed, rows of the device-information list taking effect at the next
// scan, and writes by a user without privileges.
#include <string>

#include <gtest/gtest.h>

#include <tests/shared/printk_capture.h>
#include <tests/shared/sysfs_vfs.h>
#include <tests/uaccess/user_space.h>
#include <vorel/file.h>
#include <vorel/mount.h>
#include <vorel/proc_fs.h>
#include <vorel/seq_file.h>

#include "../../fs/proc/internal.h"
#include "scsi_env.h"
#include "scsi_user_env.h"

using namespace vorel;
using scsi_test::test_host;
using scsi_test::proc_open;
using scsi_test::proc_read;
using scsi_test::proc_write;

namespace {

// The lines /proc/scsi/scsi shows for a unit of the model (vendor "wiisim", product "USB disk",
// revision "1.00", direct access, version 4: SCSI level 5, shown as 04).
std::string model_unit(unsigned host, unsigned id, unsigned lun)
{
    auto two = [](unsigned v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
    return "Host: scsi" + std::to_string(host) + " Channel: 00 Id: " + two(id) + " Lun: " + two(lun) + "\n" +
           "  Vendor: wiisim   Model: USB disk         Rev: 1.00\n" +
           "  Type:   Direct-Access                    ANSI  SCSI revision: 04\n";
}

size_t devices(scsi_host *shost)
{
    size_t n = 0;
    scsi_device *sdev;
    shost_for_each_device(sdev, shost)
        n++;
    return n;
}

// The text padded with spaces to a whole page.
std::string whole_page(std::string text)
{
    text.resize(4096, ' ');
    return text;
}

} // namespace

TEST(scsi_proc, lists_adds_and_removes_units)
{
    scsi_test::run([] {
        test_host *th = scsi_test::two_target_host();
        unsigned h = th->shost->host_no;
        std::string hs = std::to_string(h);
        EXPECT_EQ(proc_read("scsi/scsi"), "Attached devices:\n");
        std::string add0 = "scsi add-single-device " + hs + " 0 0 0";
        EXPECT_EQ(proc_write("scsi/scsi", add0), long(add0.size()));
        EXPECT_EQ(proc_write("scsi/scsi", "scsi add-single-device " + hs + " 0 1 0\n"), long(add0.size() + 1));
        const std::string both = "Attached devices:\n" + model_unit(h, 0, 0) + model_unit(h, 1, 0);
        EXPECT_EQ(proc_read("scsi/scsi"), both);

        // Refusals: nothing is added or removed.
        std::string far_host = std::to_string(4294967296ull + h); // cut to 32 bits it would be this host
        struct row {
            std::string text;
            long result;
        } rows[] = {
            {"scsi frobnicate " + hs + " 0 0 0", -EINVAL},
            {"SCSI add-single-device " + hs + " 0 0 1", -EINVAL},
            {"scsi add-single-device", -ENXIO},                 // no numbers: host 0, which is not this one
            {"scsi add-single-device 4000 0 0 1", -ENXIO},      // no such host
            {"scsi add-single-device 4000", -ENXIO},            // numbers missing
            {"scsi add-single-device " + hs + " 1 0 0", -EINVAL}, // no channel 1
            {"scsi add-single-device " + hs + " 0 2 0", -EINVAL}, // no id 2
            {"scsi add-single-device " + hs + " 0 0 2", -EINVAL}, // no LUN 2
            {"scsi add-single-device " + far_host + " 0 0 1", -ENXIO},
            {"scsi remove-single-device " + far_host + " 0 0 0", -ENXIO},
            {"scsi remove-single-device " + hs + " 0 0 1", -ENXIO}, // no such device
            {"scsi remove-single-device 4000 0 0 0", -ENXIO},
            {std::string(4097, ' '), -EINVAL},                     // more than a page
            {whole_page("scsi remove-single-device " + hs + " 0 0 0"), -EINVAL}, // a page not ending in zero
        };
        for (const row &r : rows) {
            if (r.text == "scsi add-single-device" && h == 0)
                continue; // host 0 is this one: the request is a good one
            SCOPED_TRACE(r.text.substr(0, 60));
            EXPECT_EQ(proc_write("scsi/scsi", r.text), r.result);
            EXPECT_EQ(devices(th->shost), 2u);
        }
        EXPECT_EQ(proc_read("scsi/scsi"), both);
        // A user without privileges cannot write the file at all.
        scsi_test::without_privileges(
            [&] { EXPECT_EQ(proc_write("scsi/scsi", "scsi remove-single-device " + hs + " 0 1 0"), -EACCES); });
        EXPECT_EQ(devices(th->shost), 2u);

        std::string rm1 = "scsi remove-single-device " + hs + " 0 1 0";
        EXPECT_EQ(proc_write("scsi/scsi", rm1), long(rm1.size()));
        EXPECT_EQ(proc_read("scsi/scsi"), "Attached devices:\n" + model_unit(h, 0, 0));
        EXPECT_EQ(proc_write("scsi/scsi", rm1), -ENXIO) << "already gone";
        EXPECT_EQ(scsi_device_lookup(th->shost, 0, 1, 0), nullptr);
        scsi_test::remove_host(th);
        EXPECT_EQ(proc_read("scsi/scsi"), "Attached devices:\n");
    });
}

TEST(scsi_proc, device_info_rows)
{
    scsi_test::run([] {
        // A row takes effect ahead of the built-in table: the unit named Foo/Bar gets NOTQ.
        EXPECT_EQ(proc_write("scsi/device_info", "Foo:Bar:0x20"), 12);
        std::string list = proc_read("scsi/device_info");
        EXPECT_EQ(list.rfind("'Foo     ' 'Bar             ' 0x20\n", 0), 0u) << list.substr(0, 200);
        EXPECT_NE(list.find("'Generic' 'USB SD Reader' 0x402\n"), std::string::npos);
        EXPECT_NE(list.find("'MEDIAVIS' 'RENO CD-ROMX2A' 0x1\n"), std::string::npos);
        test_host *th = scsi_test::make_host(64, false);
        th->lun->knob().vendor = "Foo";
        th->lun->knob().product = "Bar";
        ASSERT_EQ(scsi_add_host(th->shost, nullptr), 0);
        scsi_scan_host(th->shost);
        std::string dir = "/bus/scsi/devices/" + std::to_string(th->shost->host_no) + ":0:0:0/";
        struct file *f = sysfs_open((dir + "blacklist").c_str(), O_RDONLY);
        ASSERT_FALSE(IS_ERR(f));
        char buf[64];
        long n = sysfs_read(f, buf, sizeof buf);
        sysfs_close(f);
        EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "NOTQ\n");
        scsi_test::remove_host(th);

        // Several rows at once, quoted: each goes to the front, so the last is listed first.
        EXPECT_EQ(proc_write("scsi/device_info", "\"Quo1:Ted1:0x1,Quo2:Ted2:2\""), 27);
        list = proc_read("scsi/device_info");
        EXPECT_EQ(list.rfind("'Quo2    ' 'Ted2            ' 0x2\n'Quo1    ' 'Ted1            ' 0x1\n", 0), 0u)
            << list.substr(0, 200);

        // Rows that do not parse add nothing and fail the write.
        struct row {
            std::string text;
            long result;
            const char *message;
        } rows[] = {
            {"Foo:Bar", -EINVAL, "scsi_dev_info_list_add_str: bad dev info string 'Foo' 'Bar' ''"},
            {"Lone", -EINVAL, "bad dev info string 'Lone' '' ''"},
            {"Baz:Qux:0x4000", -EINVAL, "scsi_devinfo (Baz:Qux): unsupported flags 0x4000"},
            {"Baz:Qux:zz", -EINVAL, nullptr},
            {"Baz:Qux:0x1" + std::string(4097, ' '), -EINVAL, nullptr}, // more than a page
            {whole_page("Baz:Qux:0x1"), -EINVAL, nullptr}, // a page not ending in zero
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.text.substr(0, 40));
            test_log::clear();
            EXPECT_EQ(proc_write("scsi/device_info", r.text), r.result);
            if (r.message)
                EXPECT_NE(test_log::plain().find(r.message), std::string::npos) << test_log::plain();
            EXPECT_EQ(proc_read("scsi/device_info"), list);
        }
        scsi_test::without_privileges(
            [] { EXPECT_EQ(proc_write("scsi/device_info", "Baz:Qux:0x1"), -EACCES); });
        EXPECT_EQ(proc_read("scsi/device_info"), list);
    });
}

TEST(scsi_proc, logging_level_sysctl)
{
    scsi_test::run([] {
        const std::string level = "sys/dev/scsi/logging_level";
        auto read = [&] { return proc_read(level); };
        auto write = [&](const std::string &text) { return proc_write(level, text); };
        EXPECT_EQ(read(), "0\n");
        EXPECT_EQ(write("448\n"), 4);
        EXPECT_EQ(read(), "448\n");
        EXPECT_EQ(write("abc"), -EINVAL);
        EXPECT_EQ(read(), "448\n");
        scsi_test::without_privileges([&] { EXPECT_EQ(write("1"), -EACCES); });
        EXPECT_EQ(write("0"), 1);
        EXPECT_EQ(read(), "0\n");
    });
}

namespace {
std::string info_written;
int show_info(seq_file *m, scsi_host *shost)
{
    seq_printf(m, "host %u of the test adapter\n", shost->host_no);
    return 0;
}
int write_info(scsi_host *, char *buf, int len)
{
    info_written.assign(buf, size_t(len));
    return info_written == "fail" ? -EIO : len;
}
} // namespace

// A host driver with an information operation gets /proc/scsi/<proc name>/<host number> for
// each of its hosts; the directory goes with the last of them.
TEST(scsi_proc, per_driver_directories)
{
    scsi_test::run([] {
        // Two drivers: one whose information can be written, one whose cannot.
        test_host *a = scsi_test::make_host(64, false, 64, [](scsi_host_template &t) {
            t.proc_name = "scsi_info_rw";
            t.show_info = show_info;
            t.write_info = write_info;
        });
        test_host *b = scsi_test::make_host(64, false, 64, [](scsi_host_template &t) {
            t.proc_name = "scsi_info_ro";
            t.show_info = show_info;
        });
        ASSERT_EQ(scsi_add_host(a->shost, nullptr), 0);
        ASSERT_EQ(scsi_add_host(b->shost, nullptr), 0);
        std::string fa = "scsi/scsi_info_rw/" + std::to_string(a->shost->host_no);
        std::string fb = "scsi/scsi_info_ro/" + std::to_string(b->shost->host_no);
        EXPECT_EQ(proc_read(fa), "host " + std::to_string(a->shost->host_no) + " of the test adapter\n");
        EXPECT_EQ(proc_read(fb), "host " + std::to_string(b->shost->host_no) + " of the test adapter\n");
        struct row {
            std::string file, text;
            long result;
        } rows[] = {
            {fa, "reset 1", 7},
            {fa, "fail", -EIO},                          // the operation's error
            {fa, std::string(3072, 'x'), 3072},          // the largest text
            {fa, std::string(3073, 'x'), -EOVERFLOW},    // one byte more
            {fb, "reset 1", -EINVAL},                    // no write operation
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.file + " " + r.text.substr(0, 10));
            info_written.clear();
            EXPECT_EQ(proc_write(r.file, r.text), r.result);
            EXPECT_EQ(info_written, r.result > 0 || r.result == -EIO ? r.text : "");
        }
        // Mode 0644: a user without privileges cannot write.
        scsi_test::without_privileges([&] { EXPECT_EQ(proc_write(fa, "reset 1"), -EACCES); });
        scsi_test::remove_host(a);
        EXPECT_EQ(proc_read(fa), "<error -2>");
        EXPECT_EQ(proc_read("scsi/scsi_info_rw"), "<error -2>") << "the directory went with its last host";
        EXPECT_EQ(proc_read(fb).rfind("host ", 0), 0u) << "the other driver's stays";
        scsi_test::remove_host(b);
        EXPECT_EQ(proc_read("scsi/scsi_info_ro"), "<error -2>");
        // A driver without the operation has no directory.
        test_host *c = scsi_test::make_host();
        EXPECT_EQ(proc_read("scsi/scsi_test"), "<error -2>");
        scsi_test::remove_host(c);
    });
}
