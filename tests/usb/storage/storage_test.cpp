// The mass-storage driver's own rules on the booted kernel: the "quirks" parameter's entries
// and the flags they replace, the "delay_use" texts through the parameter's own operations, the
// unusual-device table's order and its matches through the USB core's id matching, the
// command-set translators as the transport sees their commands, the INQUIRY answered from the
// table, and the SCSI glue's queueing and abort rules on a host of the driver's template.
#include <gtest/gtest.h>

#include "drivers/usb/storage/usb.h"
#include "tests/scsi/scsi_env.h"

#include <vorel/moduleparam.h>
#include <vorel/scatterlist.h>
#include <vorel/scsi/scsi_proto.h>
#include <vorel/slab.h>
#include <vorel/string.h>

using namespace vorel;

namespace {

const kernel_param *param(const char *name)
{
    for (const kernel_param *p = __start___param; p < __stop___param; p++)
        if (!vorel::strcmp(p->name, name))
            return p;
    return nullptr;
}

// Sets "usb_storage.quirks" through its parameter operations.
void set_quirks(const char *text)
{
    const kernel_param *p = param("usb_storage.quirks");
    ASSERT_TRUE(p);
    kernel_param_lock(nullptr);
    ASSERT_EQ(p->ops->set(text, p), 0);
    kernel_param_unlock(nullptr);
}

// A device record with the given ids and release, as the USB core fills it.
struct fake_device {
    usb_device udev{};
    usb_host_interface alt{};
    usb_interface intf{};
    fake_device(u16 vid, u16 pid, u16 bcd, u8 cls = 8, u8 sub = 6, u8 proto = 0x50)
    {
        udev.descriptor.idVendor = cpu_to_le16(vid);
        udev.descriptor.idProduct = cpu_to_le16(pid);
        udev.descriptor.bcdDevice = cpu_to_le16(bcd);
        alt.desc.bInterfaceClass = cls;
        alt.desc.bInterfaceSubClass = sub;
        alt.desc.bInterfaceProtocol = proto;
        intf.altsetting = intf.cur_altsetting = &alt;
        intf.num_altsetting = 1;
        intf.dev.parent = &udev.dev;
    }
};

u64 adjusted(const char *quirks_text, u16 vid, u16 pid, u64 flags)
{
    set_quirks(quirks_text);
    fake_device d(vid, pid, 0x100);
    usb_stor_adjust_quirks(&d.udev, &flags);
    set_quirks("");
    return flags;
}

} // namespace

TEST(storage_quirks, entries_replace_the_lettered_flags_of_the_first_matching_device)
{
    struct row {
        const char *text;
        u16 vid, pid;
        u64 before, after;
    } rows[] = {
        // Only the first of two entries for the same ids counts.
        {"0781:5406:u,0781:5406:s", 0x0781, 0x5406, 0, US_FL_IGNORE_UAS},
        // An entry without letters clears every lettered flag but NO_SAME; unlettered flags
        // and the upper word stay.
        {"abcd:1234:", 0xabcd, 0x1234,
         US_FL_SINGLE_LUN | US_FL_IGNORE_RESIDUE | US_FL_NO_SAME | US_FL_FIX_INQUIRY | US_FL_GO_SLOW | (u64(1) << 40),
         US_FL_NO_SAME | US_FL_FIX_INQUIRY | US_FL_GO_SLOW | (u64(1) << 40)},
        // Letters in either case, unknown characters ignored; another device's entry skipped.
        {"1111:2222:s,abcd:1234:RcXw", 0xabcd, 0x1234, US_FL_SINGLE_LUN,
         US_FL_IGNORE_RESIDUE | US_FL_FIX_CAPACITY | US_FL_NO_WP_DETECT},
        // No entry for the device: nothing changes.
        {"1111:2222:s", 0xabcd, 0x1234, US_FL_BAD_SENSE, US_FL_BAD_SENSE},
        // Every letter of the table.
        {"0001:0002:abcdefghijklmnoprstuwy", 1, 2, 0,
         US_FL_SANE_SENSE | US_FL_BAD_SENSE | US_FL_FIX_CAPACITY | US_FL_NO_READ_DISC_INFO |
             US_FL_NO_READ_CAPACITY_16 | US_FL_NO_REPORT_OPCODES | US_FL_MAX_SECTORS_240 |
             US_FL_CAPACITY_HEURISTICS | US_FL_IGNORE_DEVICE | US_FL_NO_REPORT_LUNS | US_FL_NO_SAME |
             US_FL_NOT_LOCKABLE | US_FL_MAX_SECTORS_64 | US_FL_INITIAL_READ10 | US_FL_CAPACITY_OK |
             US_FL_WRITE_CACHE | US_FL_IGNORE_RESIDUE | US_FL_SINGLE_LUN | US_FL_NO_ATA_1X | US_FL_IGNORE_UAS |
             US_FL_NO_WP_DETECT | US_FL_ALWAYS_SYNC},
        // Ids that are a prefix of the text's, or a missing colon, do not match.
        {"abcd1:1234:s,abcd:12345:s,abcd-1234:s", 0xabcd, 0x1234, 0, 0},
    };
    scsi_test::run([&] {
        for (const row &r : rows)
            EXPECT_EQ(adjusted(r.text, r.vid, r.pid, r.before), r.after) << r.text;
    });
}

TEST(storage_params, delay_use_takes_seconds_or_milliseconds_and_keeps_its_value_on_errors)
{
    const kernel_param *p = param("usb_storage.delay_use");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->mode, 0644);
    ASSERT_TRUE(param("usb_storage.quirks"));
    EXPECT_EQ(param("usb_storage.quirks")->mode, 0644);
    unsigned saved = delay_use;
    EXPECT_EQ(saved, 1000u);
    struct row {
        const char *text;
        int result;
        unsigned value;
        const char *reads;
    } rows[] = {
        {"2", 0, 2000, "2\n"},
        {"1500ms", 0, 1500, "1500ms\n"},
        {"  3\n", 0, 3000, "3\n"},
        {"250ms\n", 0, 250, "250ms\n"},
        {"0", 0, 0, "0\n"},
        {"", 0, 0, "0\n"},
        {"12345678901234", -EINVAL, 7000, "7\n"}, // 14 digits and 3 zeros: too long
        {"abc", -EINVAL, 7000, "7\n"},
        {"-1", -EINVAL, 7000, "7\n"},
        {"5 s", -EINVAL, 7000, "7\n"},
    };
    for (const row &r : rows) {
        delay_use = 7000;
        EXPECT_EQ(p->ops->set(r.text, p), r.result) << r.text;
        EXPECT_EQ(delay_use, r.value) << r.text;
        char buf[KPARAM_GET_BUF];
        int n = p->ops->get(buf, p);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, size_t(n)), r.reads) << r.text;
    }
    // A number too large for the value fails and keeps it.
    delay_use = 7000;
    EXPECT_LT(p->ops->set("99999999999ms", p), 0);
    EXPECT_EQ(delay_use, 7000u);
    delay_use = saved;
}

TEST(storage_table, rows_match_in_order_with_the_class_rows_last)
{
    ASSERT_EQ(usb_storage_usb_ids_count, 364u);
    struct row {
        u16 vid, pid, bcd;
        u8 sub, proto;
        long index;
        unsigned long flags;
    } rows[] = {
        {0x0421, 0x0019, 0x0600, 6, 0x50, 14, US_FL_MAX_SECTORS_64},
        {0x0421, 0x0019, 0x0592, 6, 0x50, 14, US_FL_MAX_SECTORS_64},
        // Past the row's range: the class row for 8/6/0x50.
        {0x0421, 0x0019, 0x0611, 6, 0x50, 363, 0},
        {0x1234, 0x5678, 0x0100, 6, 0x50, 363, 0},
        {0x1234, 0x5678, 0x0100, 1, 0x01, 346, 0},
        {0x1234, 0x5678, 0x0100, 4, 0x00, 355, 0},
        // The two rows of 054C:0010 by their releases.
        {0x054c, 0x0010, 0x0106, 6, 0x50, 77, 0x281},
        {0x054c, 0x0010, 0x0450, 6, 0x50, 77, 0x281},
        {0x054c, 0x0010, 0x0500, 6, 0x50, 78, US_FL_SINGLE_LUN},
        {0x054c, 0x0010, 0x0610, 6, 0x50, 78, US_FL_SINGLE_LUN},
        {0x054c, 0x0010, 0x0470, 6, 0x50, 363, 0},
        // Not mass storage: no row.
        {0x1234, 0x5678, 0x0100, 6, 0x62, -1, 0},
    };
    for (const row &r : rows) {
        fake_device d(r.vid, r.pid, r.bcd, 8, r.sub, r.proto);
        const usb_device_id *id = usb_match_id(&d.intf, usb_storage_usb_ids);
        long index = id ? id - usb_storage_usb_ids : -1;
        EXPECT_EQ(index, r.index) << std::hex << r.vid << ":" << r.pid << " " << r.bcd;
        if (id)
            EXPECT_EQ(id->driver_info, r.flags);
    }
    // The class rows: the entry's command set and transport are the row's, no names.
    for (size_t i = 346; i < 364; i++) {
        EXPECT_EQ(usb_storage_usb_ids[i].match_flags, USB_DEVICE_ID_MATCH_INT_INFO);
        EXPECT_EQ(us_unusual_dev_list[i].use_protocol, usb_storage_usb_ids[i].bInterfaceSubClass);
        EXPECT_EQ(us_unusual_dev_list[i].use_transport, usb_storage_usb_ids[i].bInterfaceProtocol);
        EXPECT_FALSE(us_unusual_dev_list[i].vendor_name);
        EXPECT_EQ(usb_storage_usb_ids[i].driver_info, 0u);
    }
    EXPECT_STREQ(us_unusual_dev_list[14].product_name, "Nokia 6288");
    EXPECT_EQ(us_unusual_dev_list[106].init_function, option_ms_init);
    EXPECT_EQ(usb_storage_usb_ids[364].match_flags, 0);
}

namespace {

// A command with a data buffer of len bytes (kernel memory, as a request's pages are) and its
// sense buffer.
struct test_cmd {
    scsi_cmnd cmd{};
    u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
    u8 *data;
    scatterlist sg{};
    test_cmd(std::initializer_list<u8> cdb, unsigned len) : data(static_cast<u8 *>(kzalloc(len ? len : 1, GFP_KERNEL)))
    {
        std::copy(cdb.begin(), cdb.end(), cmd.cmnd);
        cmd.cmd_len = u16(cdb.size());
        cmd.sense_buffer = sense;
        if (len) {
            sg_init_one(&sg, data, len);
            cmd.sdb.table.sgl = &sg;
            cmd.sdb.table.nents = 1;
            cmd.sdb.length = len;
            cmd.sc_data_direction = DIR_FROM_DEVICE;
        } else {
            cmd.sc_data_direction = DIR_NONE;
        }
    }
    ~test_cmd() { kfree(data); }
};

// The commands the transport slot received, as it saw them.
std::vector<std::vector<u8>> seen;
int recording_transport(scsi_cmnd *srb, us_device *)
{
    seen.emplace_back(srb->cmnd, srb->cmnd + srb->cmd_len);
    return USB_STOR_TRANSPORT_GOOD;
}

} // namespace

TEST(storage_protocol, translators_pad_and_fix_commands_before_the_transport)
{
    auto *us = new us_device();
    us->transport = recording_transport;
    us->protocol = USB_PR_BULK;
    struct row {
        proto_cmnd handler;
        std::vector<u8> cdb;
        std::vector<u8> sent;
    } rows[] = {
        // 8070i: a six-byte CDB goes out as twelve with six trailing zeros.
        {usb_stor_pad12_command, {TEST_UNIT_READY, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0}},
        {usb_stor_pad12_command, {READ_10, 0, 0, 0, 0, 9, 0, 0, 1, 0}, {READ_10, 0, 0, 0, 0, 9, 0, 0, 1, 0, 0, 0}},
        // UFI: INQUIRY asks for 36 bytes, MODE SENSE(10) for 8, REQUEST SENSE for 18.
        {usb_stor_ufi_command, {INQUIRY, 0, 0, 0, 96, 0}, {INQUIRY, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0}},
        {usb_stor_ufi_command, {MODE_SENSE_10, 0, 0x3f, 0, 0, 0, 0, 0x01, 0x00, 0},
         {MODE_SENSE_10, 0, 0x3f, 0, 0, 0, 0, 0, 8, 0, 0, 0}},
        {usb_stor_ufi_command, {REQUEST_SENSE, 0, 0, 0, 96, 0}, {REQUEST_SENSE, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0}},
        // Transparent SCSI: as given.
        {usb_stor_transparent_scsi_command, {INQUIRY, 0, 0, 0, 96, 0}, {INQUIRY, 0, 0, 0, 96, 0}},
    };
    for (const row &r : rows) {
        test_cmd c({}, 0);
        std::copy(r.cdb.begin(), r.cdb.end(), c.cmd.cmnd);
        c.cmd.cmd_len = u16(r.cdb.size());
        seen.clear();
        r.handler(&c.cmd, us);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], r.sent);
        EXPECT_EQ(c.cmd.result, SAM_STAT_GOOD);
    }
    delete us;
}

TEST(storage_inquiry, the_answer_from_the_table_pads_the_names_and_spells_the_release)
{
    scsi_test::run([] {
        static const us_unusual_entry entry = {"Kyocera", "Finecam S3x", USB_SC_8070, USB_PR_CB, nullptr};
        fake_device d(0x0482, 0x0100, 0x0112);
        auto *us = new us_device();
        us->unusual = &entry;
        us->usb_dev = &d.udev;
        test_cmd c({INQUIRY, 0, 0, 0, 36, 0}, 36);
        us->current_cmd = &c.cmd;
        u8 data[36] = {0x00, 0x80, 0x02, 0x02, 0x1f};
        fill_inquiry_response(us, data, 36);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(c.data + 8), 28), "Kyocera Finecam S3x     0112");
        EXPECT_EQ(c.data[0], 0x00);
        EXPECT_EQ(c.data[4], 0x1f);
        EXPECT_EQ(c.cmd.resid_len, 0u);
        // A peripheral that is not connected gets blanks only; a short buffer nothing at all.
        test_cmd c2({INQUIRY, 0, 0, 0, 36, 0}, 36);
        us->current_cmd = &c2.cmd;
        u8 data2[36] = {0x20};
        fill_inquiry_response(us, data2, 36);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(c2.data + 8), 28), std::string(28, ' '));
        test_cmd c3({INQUIRY, 0, 0, 0, 36, 0}, 36);
        us->current_cmd = &c3.cmd;
        u8 data3[36] = {};
        fill_inquiry_response(us, data3, 35);
        EXPECT_EQ(c3.data[8], 0);
        // A buffer longer than the answer keeps the difference as residue.
        test_cmd c4({INQUIRY, 0, 0, 0, 96, 0}, 96);
        us->current_cmd = &c4.cmd;
        u8 data4[36] = {};
        fill_inquiry_response(us, data4, 36);
        EXPECT_EQ(c4.cmd.resid_len, 60u);
        delete us;
    });
}

TEST(storage_glue, a_second_command_is_refused_and_aborts_name_the_pending_command)
{
    scsi_test::run([] {
        if (!usb_stor_host_template.name)
            usb_stor_host_template_init(&usb_stor_host_template, "usb-storage", nullptr);
        EXPECT_EQ(usb_stor_host_template.can_queue, 1);
        EXPECT_EQ(usb_stor_host_template.max_sectors, 240u);
        EXPECT_EQ(usb_stor_host_template.this_id, -1);
        EXPECT_STREQ(usb_stor_host_template.proc_name, "usb-storage");
        scsi_host *host = scsi_host_alloc(&usb_stor_host_template, sizeof(us_device));
        ASSERT_TRUE(host);
        us_device *us = host_to_us(host);
        fake_device d(0x5749, 1, 0x100);
        us->usb_intf = &d.intf;
        init_completion(&us->cmnd_ready);
        init_completion(&us->notify);
        test_cmd pending({READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512), other({TEST_UNIT_READY, 0, 0, 0, 0, 0}, 0);

        // Nothing pending: an abort has nothing to do.
        EXPECT_EQ(usb_stor_abort(us, &other.cmd), SUCCESS);
        EXPECT_EQ(usb_stor_host_template.queuecommand(host, &pending.cmd), 0);
        EXPECT_EQ(us->current_cmd, &pending.cmd);
        EXPECT_TRUE(completion_done(&us->cmnd_ready));
        // A second command while one is pending: host busy.
        EXPECT_EQ(usb_stor_host_template.queuecommand(host, &other.cmd), SCSI_MLQUEUE_HOST_BUSY);
        EXPECT_EQ(us->current_cmd, &pending.cmd);
        // Aborting another command than the pending one fails and leaves it alone.
        EXPECT_EQ(usb_stor_abort(us, &other.cmd), FAILED);
        EXPECT_FALSE(test_bit(US_FLIDX_TIMED_OUT, &us->dynamic_flags));
        us->current_cmd = nullptr;
        scsi_host_put(host);
    });
}
