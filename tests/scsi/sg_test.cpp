// The SCSI generic driver on the tests' adapter and the logical-unit model, through the real
// file operations of a node made for (21, index): attaching and the /proc/scsi/sg files, the
// old and the version-3 request formats by write and read, SG_IO with the model's sense,
// malformed requests (nothing sent, every slot free again), open rules, interrupted SG_IO and
// orphans, the buffers' element sizes, the reserve buffer's mapping, the ioctls, and files that
// outlive their requests or their device.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asm/alloc_fault.h>
#include <tests/shared/printk_capture.h>
#include <uapi/vorel/sg.h>
#include <vorel/blkioctl.h>
#include <vorel/file.h>
#include <vorel/init_syscalls.h>
#include <vorel/mm.h>
#include <vorel/poll.h>
#include <vorel/scsi/scsi_ioctl.h>
#include <vorel/signal.h>
#include <vorel/stat.h>
#include <vorel/task_work.h>
#include <vorel/workqueue.h>

#include "../base/fs_context_env.h"
#include "drivers/scsi/sg.h"
#include "scsi_env.h"
#include "scsi_user_env.h"

using namespace vorel;
using scsi_test::test_host;
using scsi_test::user_mem;

namespace {

// Sizes the tests count with: HDR is 36 bytes, so the old-format row of 41 bytes below is a header
// and 5 command bytes. An old-format command starts right after HDR, and a version-3 request is
// written and read back as one block of V3 bytes.
constexpr unsigned HDR = sizeof(sg_header);
constexpr unsigned V3 = sizeof(sg_io_hdr);

// Runs a test body with the driver registered. A failed ASSERT inside the body returns from the
// body's own lambda, so exit_sg() still runs after it. Each body creates its sg_env inside itself,
// so the unit and its host are gone before the driver is unregistered.
void with_sg(std::function<void()> body)
{
    dcore_test::give_fs_contexts();
    scsi_test::run([&] {
        ASSERT_EQ(init_sg(), 0);
        body();
        exit_sg();
    });
}

// Lets completions, deferred releases and the driver's work items finish.
void settle()
{
    // The order follows the way a close travels: fput() may defer the release to task work or to
    // the delayed list, the release and the completions may then leave block-layer work, and the
    // driver's last cleanup is a work item on system_wq. Flushing the queue first would miss items
    // queued by the earlier steps.
    task_work_run();
    flush_delayed_fput();
    // The qualification matters, because a bare settle() here would call this function itself.
    block_test::settle();
    flush_workqueue(system_wq);
}

// One unit (LUN 0 of a host over an image), its generic device and a node for it at /sg.
struct sg_env {
    test_host *th = nullptr;
    scsi_device *sdev = nullptr;
    Sg_device *sdp = nullptr;
    user_mem um;
    explicit sg_env(uint64_t blocks = 256)
    {
        th = scsi_test::make_host(blocks);
        // Both settings are made before add_lun0(), so they are in place when the unit is scanned.
        // model_answer() sets the same removable knob, because INQUIRY answers are compared byte
        // by byte.
        th->lun->knob().removable = false;
        th->shost->max_cmd_len = 16;
        sdev = scsi_test::add_lun0(th);
        EXPECT_NE(sdev, nullptr);
        // The driver keeps its device as driver data of the unit's sdev_dev, which is how the
        // tests reach the index for the node and, later, open_cnt. Null here means that attaching
        // failed, and then no node is made.
        sdp = static_cast<Sg_device *>(dev_get_drvdata(&sdev->sdev_dev));
        EXPECT_NE(sdp, nullptr);
        if (sdp)
            EXPECT_EQ(init_mknod("/sg", S_IFCHR | 0600, new_encode_dev(MKDEV(21, sdp->index))), 0);
    }
    ~sg_env()
    {
        // Releases still pending are finished first, while the unit exists. Then the node goes, so
        // that a later sg_env can make /sg again, then the reference to the unit held since the
        // constructor, and the host last.
        settle();
        init_unlink("/sg");
        if (sdev)
            scsi_device_put(sdev);
        scsi_test::remove_host(th);
        settle();
    }
    struct file *open(int flags)
    {
        // A refused open comes back as an error pointer and not as null, so callers test it with
        // IS_ERR().
        struct file *f = filp_open("/sg", flags, 0);
        return f;
    }
    static void close(struct file *f)
    {
        // fput() alone may leave the release for later. Settling here means that when close()
        // returns the driver's release has run, which the open rules and the open_cnt check rely
        // on.
        fput(f);
        settle();
    }
    long write(struct file *f, const std::vector<uint8_t> &bytes, void **where = nullptr)
    {
        // The vector goes out as one single write, because the driver judges a request by its byte
        // count as well as by its contents. The position is a throwaway that starts at 0 each
        // time.
        void *u = um.place(bytes.data(), bytes.size());
        if (where)
            *where = u;
        loff_t pos = 0;
        return long(vfs_write(f, static_cast<const char *>(u), bytes.size(), &pos));
    }
    long read(struct file *f, void *ubuf, size_t n)
    {
        loff_t pos = 0;
        return long(vfs_read(f, static_cast<char *>(ubuf), n, &pos));
    }
    static long ioctl(struct file *f, unsigned cmd, void *arg)
    {
        // Calls the driver's own handler directly, so the raw return value is seen: a negative
        // errno, 0, or for SG_GET_TIMEOUT the value itself.
        return f->f_op->ioctl(f, cmd, reinterpret_cast<unsigned long>(arg));
    }
    long ioctl_int(struct file *f, unsigned cmd, int value, int *out = nullptr)
    {
        // One int of user memory serves as both input and output, so the same helper does for the
        // setting and the getting ioctls. The memory is read back only when the caller passes out.
        void *u = um.place(&value, sizeof value);
        long r = ioctl(f, cmd, u);
        if (out)
            std::memcpy(out, um.read(u, 4).data(), 4);
        return r;
    }
    int get_int(struct file *f, unsigned cmd)
    {
        int v = -12345;
        EXPECT_EQ(ioctl_int(f, cmd, 0, &v), 0) << std::hex << cmd;
        return v;
    }
    // The slots in use (SG_GET_REQUEST_TABLE's states).
    int slots_in_use(struct file *f)
    {
        void *u = um.place(nullptr, 16 * sizeof(sg_req_info));
        EXPECT_EQ(ioctl(f, SG_GET_REQUEST_TABLE, u), 0);
        std::string t = um.read(u, 16 * sizeof(sg_req_info));
        // The first byte of an entry is its state: 0 for a free slot, 1 for a running request, 2
        // for a finished one not yet read. Anything but 0 counts, so a held command and an unread
        // result both show up here.
        int n = 0;
        for (int i = 0; i < 16; i++)
            n += t[size_t(i) * sizeof(sg_req_info)] != 0;
        return n;
    }
    // A version-3 header in user memory with its command and data buffer.
    sg_io_hdr v3(const std::vector<uint8_t> &cdb, int dir, unsigned len, void **data, void **sense = nullptr)
    {
        // Starting from zeros leaves flags, iovec_count, pack_id and usr_ptr at 0, and without a
        // sense argument sbp stays null with mx_sb_len 0. Tests change just the fields they are
        // about.
        sg_io_hdr h = {};
        h.interface_id = 'S';
        h.dxfer_direction = dir;
        h.cmd_len = u8(cdb.size());
        h.cmdp = static_cast<u8 *>(um.place(cdb.data(), cdb.size()));
        h.dxfer_len = len;
        *data = len ? um.place(nullptr, len) : nullptr;
        h.dxferp = *data;
        if (sense) {
            *sense = um.place(nullptr, 96);
            h.sbp = *sense;
            h.mx_sb_len = 96;
        }
        // In milliseconds. The debug file shows the same number as the first part of t_o/elap.
        h.timeout = 5000;
        return h;
    }
    sg_io_hdr hdr_at(void *u)
    {
        // SG_IO writes its results over the header it was given, so the address passed to the
        // ioctl is the one to look at afterwards. The caller's local header keeps the request
        // values and can be placed again.
        sg_io_hdr h;
        std::memcpy(&h, um.read(u, sizeof h).data(), sizeof h);
        return h;
    }
};

std::vector<uint8_t> bytes_of(const void *p, size_t n)
{
    auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

std::vector<uint8_t> to_vec(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> read10(u32 lba, u16 blocks)
{
    // Block address and count are big-endian. For read10(5, 16) byte 5 is 5 and byte 8 is 16,
    // which asks for 16 * 512 = 8192 bytes.
    return {READ_10, 0, u8(lba >> 24), u8(lba >> 16), u8(lba >> 8), u8(lba), 0, u8(blocks >> 8), u8(blocks), 0};
}

// What a separate model of the unit answers to a command that reads data.
std::vector<uint8_t> model_answer(test_host *th, const std::vector<uint8_t> &cdb, unsigned want)
{
    // A second model over the same image runs the command directly, without the driver or the
    // adapter, so neither the recorded cdbs nor the sense of the unit under test change.
    sim::scsi_lun ref(th->image);
    ref.knob().removable = false;
    ref.execute(cdb.data(), unsigned(cdb.size()));
    unsigned n = ref.length() < want ? ref.length() : want;
    // The answer is padded with zeros to the wanted length. An INQUIRY for 96 bytes yields 36 from
    // the unit, so comparing with this vector also demands 60 zero bytes from the driver after
    // them.
    std::vector<uint8_t> out(want, 0);
    ref.fill_in(out.data(), 0, n);
    return out;
}

// An old-format request: the header, the command and the data to send.
std::vector<uint8_t> old_request(int reply_len, int pack_id, const std::vector<uint8_t> &cdb,
                                 const std::vector<uint8_t> &data = {})
{
    sg_header h = {};
    // reply_len counts the header too, so a request that wants 96 bytes back passes HDR + 96 =
    // 132. A request with reply_len equal to HDR wants no data back.
    h.reply_len = reply_len;
    h.pack_id = pack_id;
    std::vector<uint8_t> r = bytes_of(&h, HDR);
    // Nothing in the header says where the command ends and the data begins. The driver takes the
    // length from the opcode, 6 bytes for INQUIRY and 10 for WRITE(10), unless SG_NEXT_CMD_LEN has
    // set another one.
    r.insert(r.end(), cdb.begin(), cdb.end());
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

} // namespace

// The inner block is there for the destructor of sg_env: it removes the unit while the driver is
// still registered, so the last checks see a driver with no devices.
TEST(sg_attach, devices_are_named_listed_and_dropped_with_their_unit)
{
    with_sg([] {
        // Dropping earlier messages makes sure the attach line found below comes from this unit.
        test_log::clear();
        {
            sg_env e;
            ASSERT_NE(e.sdp, nullptr);
            EXPECT_NE(test_log::plain().find("Attached scsi generic sg" + std::to_string(e.sdp->index) + " type 0"),
                      std::string::npos)
                << test_log::plain();
            std::string name = "sg" + std::to_string(e.sdp->index);
            EXPECT_EQ(block_test::sysfs_read("/class/scsi_generic/" + name + "/dev"),
                      "21:" + std::to_string(e.sdp->index) + "\n");
            // The columns are those of device_hdr. The opens column reads 1 although no file is
            // open yet, so it is no count of opens; the debug file's open_cnt is.
            std::string h = std::to_string(e.th->shost->host_no);
            EXPECT_EQ(scsi_test::proc_read("scsi/sg/devices"),
                      h + "\t0\t0\t0\t0\t1\t" + std::to_string(e.sdev->queue_depth) + "\t0\t1\n");
            // Vendor, product and revision keep the fixed widths of the INQUIRY data, 8, 16 and 4
            // characters, padding included.
            EXPECT_EQ(scsi_test::proc_read("scsi/sg/device_strs"), "wiisim  \tUSB disk        \t1.00\n");
            EXPECT_EQ(scsi_test::proc_read("scsi/sg/device_hdr"),
                      "host\tchan\tid\tlun\ttype\topens\tqdepth\tbusy\tonline\n");
            // 30536 is 3.5.36 written as 3 * 10000 + 5 * 100 + 36, and SG_GET_VERSION_NUM gives
            // the same number.
            EXPECT_EQ(scsi_test::proc_read("scsi/sg/version"), "30536\t3.5.36 [20140603]\n");
            EXPECT_EQ(scsi_test::proc_read("scsi/sg/allow_dio"), "0\n");
            EXPECT_EQ(scsi_test::proc_read("scsi/sg/def_reserved_size"), "32768\n");
            struct file *f = e.open(O_RDWR);
            ASSERT_FALSE(IS_ERR(f));
            // With one file open the device and its file are listed. The 32768-byte reserve is a
            // single element (sgat=1) because the preferred element size is also 32768.
            // max_active_device is one above the highest index, hence index + 1.
            EXPECT_EQ(scsi_test::proc_read("scsi/sg/debug"),
                      "max_active_device=" + std::to_string(e.sdp->index + 1) +
                          "  def_reserved_size=32768\n >>> device=" + name + " " + h +
                          ":0:0:0   em=0 sg_tablesize=128 excl=0 open_cnt=1\n"
                          "   FD(1): timeout=60000ms bufflen=32768 (res)sgat=1 low_dma=0\n"
                          "   cmd_q=0 f_packid=0 k_orphan=0 closed=0\n     No requests active\n");
            e.close(f);
        }
        // The unit is gone: its index is free again and the files list nothing.
        EXPECT_EQ(scsi_test::proc_read("scsi/sg/devices"), "");
        // The destructor has unlinked /sg, so a second node is made for index 0. With no device at
        // that index the open gives -ENXIO, unlike the -ENODEV for a device that is detaching but
        // still held by an open file.
        EXPECT_EQ(init_mknod("/sg-gone", S_IFCHR | 0600, new_encode_dev(MKDEV(21, 0))), 0);
        struct file *f = filp_open("/sg-gone", O_RDWR, 0);
        EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, -ENXIO);
        init_unlink("/sg-gone");
    });
}

TEST(sg_io, old_format_inquiry_and_version3_read_by_write_and_read)
{
    with_sg([] {
        sg_env e;
        struct file *f = e.open(O_RDWR);
        ASSERT_FALSE(IS_ERR(f));

        // Old format: INQUIRY for 96 bytes with no data sent; the read gives the header and the
        // model's answer.
        std::vector<uint8_t> inq = {INQUIRY, 0, 0, 0, 96, 0};
        // The write accepts header and command together, 36 + 6 = 42 bytes. As nothing follows the
        // six command bytes and reply_len exceeds the header, the transfer is from the device.
        ASSERT_EQ(e.write(f, old_request(int(HDR) + 96, 7, inq)), long(HDR + 6));
        EXPECT_EQ(e.th->cdbs.back(), inq);
        void *ub = e.um.place(nullptr, HDR + 96);
        ASSERT_EQ(e.read(f, ub, HDR + 96), long(HDR + 96));
        std::string got = e.um.read(ub, HDR + 96);
        sg_header back;
        std::memcpy(&back, got.data(), HDR);
        EXPECT_EQ(back.pack_len, int(HDR + 96));
        EXPECT_EQ(back.reply_len, int(HDR + 96));
        EXPECT_EQ(back.pack_id, 7);
        EXPECT_EQ(back.result, 0);
        EXPECT_EQ(back.target_status, 0u);
        EXPECT_EQ(back.host_status, 0u);
        EXPECT_EQ(back.driver_status, 0u);
        EXPECT_EQ(to_vec(got.substr(HDR)), model_answer(e.th, inq, 96));
        // Bytes 8 to 15 of INQUIRY data are the vendor name. This fixed text guards against driver
        // and model agreeing on an empty answer.
        EXPECT_EQ(got.substr(HDR + 8, 8), "wiisim  ");

        // Version 3 by write and read: READ(10) of 16 blocks from block 5.
        void *data, *sense;
        sg_io_hdr h = e.v3(read10(5, 16), SG_DXFER_FROM_DEV, 16 * 512, &data, &sense);
        h.pack_id = 42;
        // A cookie for the caller: this address is not mapped by the test and is expected back
        // unchanged with the result.
        h.usr_ptr = reinterpret_cast<void *>(0x1234);
        void *uh;
        ASSERT_EQ(e.write(f, bytes_of(&h, V3), &uh), long(V3));
        // No SG_SET_COMMAND_Q was issued on this file, so the 1 can come only from the version-3
        // write.
        EXPECT_EQ(e.get_int(f, SG_GET_COMMAND_Q), 1) << "the version-3 interface turns queuing on";
        EXPECT_EQ(e.get_int(f, SG_GET_NUM_WAITING), 1);
        EXPECT_EQ(e.get_int(f, SG_GET_PACK_ID), 42);
        // Readable because a result waits, and writable as well because queuing is on and slots
        // are left. With queuing off the waiting result would take POLLOUT away.
        EXPECT_EQ(f->f_op->poll(f, nullptr) & (POLLIN | POLLRDNORM | POLLOUT), POLLIN | POLLRDNORM | POLLOUT);
        void *rb = e.um.place(nullptr, V3);
        // Only the header goes into the read buffer. The 8192 data bytes go to the address in
        // dxferp, which is why they are looked up at data below.
        ASSERT_EQ(e.read(f, rb, V3), long(V3));
        sg_io_hdr r = e.hdr_at(rb);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.masked_status, 0);
        EXPECT_EQ(r.host_status, 0);
        EXPECT_EQ(r.driver_status, 0);
        EXPECT_EQ(r.resid, 0);
        EXPECT_EQ(r.sb_len_wr, 0);
        EXPECT_EQ(r.info, 0u);
        EXPECT_EQ(r.pack_id, 42);
        EXPECT_EQ(r.usr_ptr, reinterpret_cast<void *>(0x1234));
        EXPECT_EQ(to_vec(e.um.read(data, 16 * 512)), e.th->image->bytes(5 * 512, 16 * 512));
        EXPECT_EQ(e.get_int(f, SG_GET_NUM_WAITING), 0);
        // -1 stands for no finished request waiting, since 0 is a valid pack id.
        EXPECT_EQ(e.get_int(f, SG_GET_PACK_ID), -1);

        // A short unit answer leaves a residual.
        sg_io_hdr s = e.v3({INQUIRY, 0, 0, 0, 200, 0}, SG_DXFER_FROM_DEV, 200, &data);
        void *us = e.um.place(&s, V3);
        ASSERT_EQ(e.ioctl(f, SG_IO, us), 0);
        // The unit has 36 bytes to give for the 200 asked, so 164 are reported as not transferred.
        // SG_IO itself still succeeds.
        EXPECT_EQ(e.hdr_at(us).resid, 200 - 36);

        // Old format sending data: WRITE(10) of one block from the bytes after the command.
        std::vector<uint8_t> blk(512);
        // Steps of 3 modulo 256 pass through all byte values once in 256 bytes, so data shifted by
        // a few bytes, for example by a wrong command length, would not compare equal.
        for (size_t i = 0; i < blk.size(); i++)
            blk[i] = uint8_t(i * 3 + 1);
        std::vector<uint8_t> wr = {WRITE_10, 0, 0, 0, 0, 9, 0, 0, 1, 0};
        // The 512 bytes after the 10-byte command make this a transfer to the device, and the
        // result of the write call counts them all: 36 + 10 + 512 = 558. Block 9 then starts at
        // byte 4608 of the image.
        ASSERT_EQ(e.write(f, old_request(int(HDR), 0, wr, blk)), long(HDR + 10 + 512));
        void *ob = e.um.place(nullptr, HDR);
        ASSERT_EQ(e.read(f, ob, HDR), long(HDR));
        std::memcpy(&back, e.um.read(ob, HDR).data(), HDR);
        EXPECT_EQ(back.result, 0);
        EXPECT_EQ(e.th->image->bytes(9 * 512, 512), blk);
        e.close(f);
    });
}

TEST(sg_io, failures_carry_the_model_sense_and_the_host_status)
{
    with_sg([] {
        sg_env e;
        struct file *f = e.open(O_RDWR);
        ASSERT_FALSE(IS_ERR(f));

        // A command the unit does not know: CHECK CONDITION with ILLEGAL REQUEST 20/00.
        void *data, *sense;
        sg_io_hdr h = e.v3({0x01, 0, 0, 0, 0, 0}, SG_DXFER_NONE, 0, &data, &sense);
        void *uh = e.um.place(&h, V3);
        // SG_IO returns 0 even though the command failed. The ioctl reports whether the request
        // was carried out, and the header says how it ended.
        ASSERT_EQ(e.ioctl(f, SG_IO, uh), 0);
        sg_io_hdr r = e.hdr_at(uh);
        EXPECT_EQ(r.status, SAM_STAT_CHECK_CONDITION);
        // The masked status is the status byte shifted right by one, so CHECK CONDITION, 0x02,
        // becomes 1. The driver status 0x08 says that sense data is present.
        EXPECT_EQ(r.masked_status, 1);
        EXPECT_EQ(r.host_status, 0);
        EXPECT_EQ(r.driver_status, 0x08);
        EXPECT_EQ(r.info, SG_INFO_CHECK);
        std::vector<uint8_t> want = e.th->lun->sense();
        ASSERT_GE(want.size(), 18u);
        // Byte 7 of fixed-format sense is the number of bytes that follow the first 8. With 10
        // there, 18 bytes are copied, although the buffer has room for 96.
        EXPECT_EQ(r.sb_len_wr, 8 + want[7]);
        EXPECT_EQ(to_vec(e.um.read(sense, r.sb_len_wr)), std::vector<uint8_t>(want.begin(), want.begin() + r.sb_len_wr));
        // The low four bits of byte 2 are the sense key and byte 12 is the additional sense code.
        // The casts keep char from being sign-extended before the comparison.
        EXPECT_EQ(uint8_t(e.um.read(sense, 13)[2]) & 0xf, 0x05);
        EXPECT_EQ(uint8_t(e.um.read(sense, 13)[12]), 0x20);

        // A smaller sense buffer gets what fits.
        h.mx_sb_len = 8;
        // The local header still holds the request, as results went to the user copy, so it is
        // placed anew with just the sense size changed.
        uh = e.um.place(&h, V3);
        ASSERT_EQ(e.ioctl(f, SG_IO, uh), 0);
        EXPECT_EQ(e.hdr_at(uh).sb_len_wr, 8);

        // Host failures: the host byte, info 0x1, and the old format's result by host status.
        struct row {
            int result;
            u16 host;
            int old_result;
        } rows[] = {{DID_NO_CONNECT << 16, DID_NO_CONNECT, EBUSY},
                    {DID_BAD_TARGET << 16, DID_BAD_TARGET, EIO},
                    {DID_ERROR << 16, DID_ERROR, 0}};
        for (const row &w : rows) {
            // The hook gives INQUIRY the row's result and returns -1 for other commands. It refers
            // to the loop's row, so it is replaced on each pass and cleared after the loop, before
            // the rows go away.
            e.th->answer = [&](const std::vector<uint8_t> &cdb) { return cdb[0] == INQUIRY ? w.result : -1; };
            sg_io_hdr x = e.v3({INQUIRY, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, 36, &data);
            void *ux = e.um.place(&x, V3);
            ASSERT_EQ(e.ioctl(f, SG_IO, ux), 0);
            sg_io_hdr y = e.hdr_at(ux);
            EXPECT_EQ(y.host_status, w.host) << w.host;
            EXPECT_EQ(y.info, SG_INFO_CHECK) << w.host;
            // The same failure through the old format, whose result field is a positive errno.
            // DID_ERROR gives 0 there, so a caller has to look at host_status to notice it.
            ASSERT_EQ(e.write(f, old_request(int(HDR) + 36, 0, {INQUIRY, 0, 0, 0, 36, 0})), long(HDR + 6));
            void *ob = e.um.place(nullptr, HDR + 36);
            ASSERT_EQ(e.read(f, ob, HDR + 36), long(HDR + 36));
            sg_header back;
            std::memcpy(&back, e.um.read(ob, HDR).data(), HDR);
            EXPECT_EQ(back.host_status, w.host);
            EXPECT_EQ(back.result, w.old_result) << w.host;
            // A buffer too small for the header: the result decides.
            ASSERT_EQ(e.write(f, old_request(int(HDR) + 36, 0, {INQUIRY, 0, 0, 0, 36, 0})), long(HDR + 6));
            // Ten bytes cannot hold the header, so the read's own return value has to tell the
            // outcome: -EIO for any nonzero result, even where the header would have said EBUSY,
            // and 0 otherwise. The slot is released as well, as the count after the loop shows.
            EXPECT_EQ(e.read(f, ob, 10), w.old_result ? -EIO : 0);
        }
        e.th->answer = nullptr;
        EXPECT_EQ(e.slots_in_use(f), 0);
        e.close(f);
    });
}

TEST(sg_requests, malformed_writes_and_reads_are_refused_with_nothing_sent)
{
    with_sg([] {
        sg_env e;
        struct file *f = e.open(O_RDWR);
        ASSERT_FALSE(IS_ERR(f));
        std::vector<uint8_t> inq = {INQUIRY, 0, 0, 0, 36, 0};
        void *data;
        // Starts from a request that would succeed and changes one thing, so that a row is refused
        // for the reason it names.
        auto v3_with = [&](std::function<void(sg_io_hdr &)> change) {
            sg_io_hdr h = e.v3(inq, SG_DXFER_FROM_DEV, 36, &data);
            change(h);
            return bytes_of(&h, V3);
        };
        // Exactly one header, with -1 in bytes 4 to 7, where reply_len lies.
        std::vector<uint8_t> neg(HDR, 0);
        int m1 = -1;
        std::memcpy(&neg[4], &m1, 4);
        // Two sizes need arithmetic. 256 MiB is refused outright with -EINVAL. 64 MiB passes that
        // check but would need 2048 elements of 32768 bytes, and the table has 128 (sg_tablesize
        // in the debug file), which hold 4 MiB, hence -ENOMEM.
        struct row {
            const char *what;
            std::vector<uint8_t> bytes;
            long result;
        } rows[] = {
            {"35 bytes", std::vector<uint8_t>(35, 0), -EIO},
            {"41 bytes with a reply length", old_request(int(HDR) + 36, 0, {INQUIRY, 0, 0, 0, 36}), -EIO},
            {"36 bytes with reply length -1", neg, -EINVAL},
            {"interface 'Q'", v3_with([](sg_io_hdr &h) { h.interface_id = 'Q'; }), -ENOSYS},
            {"command length 5", v3_with([](sg_io_hdr &h) { h.cmd_len = 5; }), -EMSGSIZE},
            {"command length 253", v3_with([](sg_io_hdr &h) { h.cmd_len = 253; }), -EMSGSIZE},
            {"no command", v3_with([](sg_io_hdr &h) { h.cmdp = nullptr; }), -EMSGSIZE},
            {"command longer than 32", v3_with([](sg_io_hdr &h) { h.cmd_len = 40; }), -EINVAL},
            {"command unmapped", v3_with([](sg_io_hdr &h) { h.cmdp = static_cast<u8 *>(user_mem::unmapped()); }),
             -EFAULT},
            {"256 MiB of data", v3_with([](sg_io_hdr &h) { h.dxfer_len = 0x10000000; }), -EINVAL},
            {"more data than the table holds", v3_with([](sg_io_hdr &h) { h.dxfer_len = 64u << 20; }), -ENOMEM},
            {"data to the device unmapped",
             v3_with([](sg_io_hdr &h) {
                 // Data for the device has to be fetched before the command is sent, so a bad
                 // address is found at submission. For a read the address is first used at
                 // copy-back, which is tested separately further down.
                 h.dxfer_direction = SG_DXFER_TO_DEV;
                 h.dxferp = user_mem::unmapped();
             }),
             -EFAULT},
            {"an I/O vector unmapped",
             v3_with([](sg_io_hdr &h) {
                 // The direction is still from the device, but the vector itself must be read at
                 // submission to learn where the data goes, so this faults before anything is
                 // sent.
                 h.iovec_count = 2;
                 h.dxferp = user_mem::unmapped();
             }),
             -EFAULT},
            {"memory-mapped above the reserve", v3_with([](sg_io_hdr &h) {
                 // Twice the default reserve of 32768 bytes. An ordinary request of this size
                 // builds its own buffer, but a memory-mapped one has to fit the reserve.
                 h.flags = SG_FLAG_MMAP_IO;
                 h.dxfer_len = 65536;
             }),
             -ENOMEM},
            {"memory-mapped and direct", v3_with([](sg_io_hdr &h) { h.flags = SG_FLAG_MMAP_IO | SG_FLAG_DIRECT_IO; }),
             -EINVAL},
        };
        for (const row &r : rows) {
            // Remembering the count shows that the adapter received nothing for this row, whatever
            // earlier rows did.
            size_t mark = e.th->cdbs.size();
            EXPECT_EQ(e.write(f, r.bytes), r.result) << r.what;
            EXPECT_EQ(e.th->cdbs.size(), mark) << r.what;
            EXPECT_EQ(e.slots_in_use(f), 0) << r.what;
        }
        // The same headers through SG_IO, and a header that is not there.
        for (const row &r : rows) {
            // SG_IO reads a whole sg_io_hdr whatever the size of the row, so the short rows have
            // no counterpart here.
            if (r.bytes.size() < V3)
                continue;
            EXPECT_EQ(e.ioctl(f, SG_IO, e.um.place(r.bytes.data(), r.bytes.size())), r.result) << r.what;
            EXPECT_EQ(e.slots_in_use(f), 0) << r.what;
        }
        EXPECT_EQ(e.ioctl(f, SG_IO, user_mem::unmapped()), -EFAULT);
        loff_t pos = 0;
        EXPECT_EQ(vfs_write(f, static_cast<const char *>(user_mem::unmapped()), V3, &pos), -EFAULT);
        EXPECT_EQ(e.slots_in_use(f), 0);

        // A read into memory that is not there: the command ran, the copy-back faults, and the
        // slot is free.
        sg_io_hdr h = e.v3(inq, SG_DXFER_FROM_DEV, 36, &data);
        h.dxferp = user_mem::unmapped();
        void *uh = e.um.place(&h, V3);
        EXPECT_EQ(e.ioctl(f, SG_IO, uh), -EFAULT);
        h = e.v3(inq, SG_DXFER_FROM_DEV, 36, &data);
        h.sbp = user_mem::unmapped();
        h.mx_sb_len = 32;
        // Opcode 0x01 ends in CHECK CONDITION, which gives the driver sense to copy to the bad
        // address. A successful INQUIRY would have no sense to deliver and the address would go
        // unnoticed.
        h.cmdp = static_cast<u8 *>(e.um.place(std::vector<uint8_t>{0x01, 0, 0, 0, 0, 0}.data(), 6));
        EXPECT_EQ(e.ioctl(f, SG_IO, e.um.place(&h, V3)), -EFAULT) << "the sense copy faults";
        EXPECT_EQ(e.slots_in_use(f), 0);

        // Reads: none waiting on a non-blocking file; a version-3 result into a short buffer.
        struct file *nb = e.open(O_RDWR | O_NONBLOCK);
        ASSERT_FALSE(IS_ERR(nb));
        void *rb = e.um.place(nullptr, V3);
        EXPECT_EQ(e.read(nb, rb, V3), -EAGAIN);
        h = e.v3(inq, SG_DXFER_FROM_DEV, 36, &data);
        ASSERT_EQ(e.write(nb, bytes_of(&h, V3)), long(V3));
        // 40 bytes are too few for a version-3 header. The result is used up all the same: the
        // slot is free afterwards and the read cannot be repeated.
        EXPECT_EQ(e.read(nb, rb, 40), -EINVAL);
        EXPECT_EQ(e.slots_in_use(nb), 0);
        e.close(nb);

        // With queuing off a second old-format write before the first is read: -EDOM.
        ASSERT_EQ(e.ioctl_int(f, SG_SET_COMMAND_Q, 0), 0);
        ASSERT_EQ(e.write(f, old_request(int(HDR) + 36, 1, inq)), long(HDR + 6));
        EXPECT_EQ(e.write(f, old_request(int(HDR) + 36, 2, inq)), -EDOM);
        EXPECT_EQ(f->f_op->poll(f, nullptr) & POLLOUT, 0u) << "not writable while a slot is used";
        void *ob = e.um.place(nullptr, HDR + 36);
        // Reading frees the one slot in use, so the loop below can fill all 16.
        EXPECT_EQ(e.read(f, ob, HDR + 36), long(HDR + 36));
        // With queuing on: 16 slots, then -EDOM.
        ASSERT_EQ(e.ioctl_int(f, SG_SET_COMMAND_Q, 1), 0);
        // The pack ids 0 to 15 tell the sixteen requests apart. The next write finds no slot, and
        // nothing has been read in between.
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(e.write(f, old_request(int(HDR) + 36, i, inq)), long(HDR + 6)) << i;
        EXPECT_EQ(e.write(f, old_request(int(HDR) + 36, 16, inq)), -EDOM);
        EXPECT_EQ(e.get_int(f, SG_GET_NUM_WAITING), 16);
        // Pack ids picked by the reader once forced.
        ASSERT_EQ(e.ioctl_int(f, SG_SET_FORCE_PACK_ID, 1), 0);
        // With the pack id forced, the read takes its wish from the header already in the user
        // buffer, so the buffer goes in filled and comes back overwritten. It is widened to HDR +
        // 36 because the answer lands in the same memory. Result 9 is returned although 0 to 8 are
        // older.
        sg_header want = {};
        want.reply_len = int(HDR) + 36;
        want.pack_id = 9;
        std::vector<uint8_t> wb = bytes_of(&want, HDR);
        wb.resize(HDR + 36);
        ob = e.um.place(wb.data(), wb.size());
        ASSERT_EQ(e.read(f, ob, HDR + 36), long(HDR + 36));
        sg_header back;
        std::memcpy(&back, e.um.read(ob, HDR).data(), HDR);
        EXPECT_EQ(back.pack_id, 9);
        EXPECT_EQ(e.slots_in_use(f), 15);
        e.close(f); // closes with 15 results unread
    });
}

TEST(sg_open, exclusive_and_read_only_rules)
{
    with_sg([] {
        sg_env e;
        // Turns an open's outcome into a number: the negative errno, or 0 for a usable file, which
        // the caller then has to close.
        auto err = [](struct file *f) { return IS_ERR(f) ? int(PTR_ERR(f)) : 0; };
        // Exclusive use requires write access. This is refused before any other file is open, so
        // it is not a matter of who came first.
        EXPECT_EQ(err(e.open(O_RDONLY | O_EXCL)), -EPERM);
        struct file *a = e.open(O_RDWR);
        ASSERT_EQ(err(a), 0);
        // Both orders are tried, exclusive after shared and shared after exclusive. O_NONBLOCK
        // turns what would be a wait into -EBUSY.
        EXPECT_EQ(err(e.open(O_RDWR | O_EXCL | O_NONBLOCK)), -EBUSY);
        e.close(a);
        struct file *x = e.open(O_RDWR | O_EXCL | O_NONBLOCK);
        ASSERT_EQ(err(x), 0);
        EXPECT_EQ(err(e.open(O_RDWR | O_NONBLOCK)), -EBUSY);
        // A blocking open waits for the exclusive one and is interrupted by a signal.
        set_tsk_thread_flag(current, tif_sigpending);
        // The signal is already pending, so the wait ends at once and the test does not hang in
        // its single task. The flag is cleared right after, or later waits would be interrupted
        // too.
        EXPECT_EQ(err(e.open(O_RDWR)), -ERESTARTSYS);
        clear_tsk_thread_flag(current, tif_sigpending);
        e.close(x);

        // A read-only open: SG_IO of a command that changes the medium needs CAP_SYS_RAWIO;
        // INQUIRY does not; other ioctls are refused.
        struct file *ro = e.open(O_RDONLY);
        ASSERT_EQ(err(ro), 0);
        void *data;
        std::vector<uint8_t> wr = {WRITE_10, 0, 0, 0, 0, 1, 0, 0, 1, 0};
        // The file was opened with privileges, so the refusal comes from checking the command at
        // the ioctl and not from the open. The unchanged cdb count shows that the WRITE(10) never
        // reached the unit.
        scsi_test::without_privileges([&] {
            sg_io_hdr h = e.v3(wr, SG_DXFER_TO_DEV, 512, &data);
            size_t mark = e.th->cdbs.size();
            EXPECT_EQ(e.ioctl(ro, SG_IO, e.um.place(&h, V3)), -EPERM);
            EXPECT_EQ(e.th->cdbs.size(), mark);
            h = e.v3({INQUIRY, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, 36, &data);
            EXPECT_EQ(e.ioctl(ro, SG_IO, e.um.place(&h, V3)), 0);
            EXPECT_EQ(e.ioctl(ro, 0x5401, nullptr), -EPERM);
        });
        EXPECT_EQ(e.slots_in_use(ro), 0);
        e.close(ro);
        // Unknown ioctls on a read-write open get the SCSI ioctl handler's answer.
        struct file *rw = e.open(O_RDWR);
        ASSERT_EQ(err(rw), 0);
        EXPECT_EQ(e.ioctl(rw, 0x5401, nullptr), -EINVAL);
        EXPECT_EQ(e.ioctl(rw, BLKTRACESTART, nullptr), -ENOTTY);
        e.close(rw);
        struct file *wo = e.open(O_WRONLY);
        ASSERT_EQ(err(wo), 0);
        EXPECT_EQ(e.ioctl(wo, 0x5401, nullptr), -EPERM) << "only a read-write open reaches the handler";
        e.close(wo);
    });
}

TEST(sg_io, an_interrupted_sg_io_leaves_an_orphan_kept_only_on_request)
{
    with_sg([] {
        sg_env e;
        // A new file on each pass, so that its slots start empty. It is non-blocking because the
        // pass without keep ends with a read that finds nothing and would otherwise sleep.
        for (int keep : {0, 1}) {
            struct file *f = e.open(O_RDWR | O_NONBLOCK);
            ASSERT_FALSE(IS_ERR(f));
            ASSERT_EQ(e.ioctl_int(f, SG_SET_KEEP_ORPHAN, keep), 0);
            EXPECT_EQ(e.get_int(f, SG_GET_KEEP_ORPHAN), keep);
            // In this mode the adapter collects commands in held instead of completing them, so
            // SG_IO has to wait and the pending signal can interrupt it.
            e.th->mode = scsi_test::completion::hold;
            void *data;
            sg_io_hdr h = e.v3(read10(3, 2), SG_DXFER_FROM_DEV, 1024, &data);
            h.pack_id = 77;
            set_tsk_thread_flag(current, tif_sigpending);
            EXPECT_EQ(e.ioctl(f, SG_IO, e.um.place(&h, V3)), -ERESTARTSYS);
            clear_tsk_thread_flag(current, tif_sigpending);
            // Lets the block layer pass the command on before held is examined. The request is
            // already under way, so its slot stays in use although the ioctl has returned.
            block_test::settle();
            ASSERT_EQ(e.th->held.size(), 1u);
            EXPECT_EQ(e.slots_in_use(f), 1);
            // The mode goes back first, so that later commands complete on their own. The command
            // is taken out of held before it is completed, so no finished command stays listed.
            e.th->mode = scsi_test::completion::done;
            scsi_cmnd *cmd = e.th->held[0];
            e.th->held.clear();
            scsi_done(cmd);
            settle();
            void *rb = e.um.place(nullptr, V3);
            if (keep) {
                // A kept orphan becomes an ordinary waiting result: the read brings its header and
                // copies the data to the address given in the interrupted SG_IO. Without the flag
                // the completion drops it and its slot.
                EXPECT_EQ(e.get_int(f, SG_GET_NUM_WAITING), 1);
                ASSERT_EQ(e.read(f, rb, V3), long(V3));
                EXPECT_EQ(e.hdr_at(rb).pack_id, 77);
                EXPECT_EQ(to_vec(e.um.read(data, 1024)), e.th->image->bytes(3 * 512, 1024));
            } else {
                EXPECT_EQ(e.read(f, rb, V3), -EAGAIN);
            }
            EXPECT_EQ(e.slots_in_use(f), 0);
            e.close(f);
        }
    });
}

TEST(sg_buffers, request_buffers_take_the_element_size_and_fall_back_to_smaller_blocks)
{
    with_sg([] {
        sg_env e(512);
        // The element counts expected below are worked out from this size.
        ASSERT_EQ(sg_scatter_elem_sz, 32768);
        struct file *f = e.open(O_RDWR);
        ASSERT_FALSE(IS_ERR(f));
        // The reserve is busy with a held request so that the next ones build their own.
        std::string name = "sg" + std::to_string(e.sdp->index);
        // The value 0 puts no limit on block sizes. With 2 the largest block is 4 pages, 16384
        // bytes. The second request's 100352 bytes take 4 elements of 32768 in the first pass and
        // 7 of 16384 in the second.
        for (unsigned max_order : {0u, 2u}) {
            e.th->mode = scsi_test::completion::hold;
            void *data;
            // This small request takes the reserve, which the debug file marks with rb>>, and
            // keeps it until its result is read.
            sg_io_hdr r = e.v3(read10(0, 8), SG_DXFER_FROM_DEV, 4096, &data);
            r.pack_id = 1;
            ASSERT_EQ(e.write(f, bytes_of(&r, V3)), long(V3));
            hosted_alloc_faults.pages_max_order = max_order;
            // The length is not a multiple of 512. The buffer is rounded up to 196 sectors, 100352
            // bytes, which is the blen in the debug file, while the caller asked for and receives
            // 100000.
            sg_io_hdr h = e.v3(read10(0, 196), SG_DXFER_FROM_DEV, 100000, &data);
            h.pack_id = 2;
            long w = e.write(f, bytes_of(&h, V3));
            // The limit is lifted before the write is checked, so a failing ASSERT cannot leave it
            // in force for whatever runs next.
            hosted_alloc_faults.pages_max_order = 0;
            ASSERT_EQ(w, long(V3));
            block_test::settle();
            std::string dbg = scsi_test::proc_read("scsi/sg/debug");
            EXPECT_NE(dbg.find("     rb>> act: id=1 blen=4096 t_o/elap=5000/"), std::string::npos) << dbg;
            std::string own = max_order ? "sgat=7 op=0x28" : "sgat=4 op=0x28";
            // The element count is searched from the second request's entry onwards, so that the
            // first request's own sgat cannot match.
            size_t at = dbg.find("     act: id=2 blen=100352 t_o/elap=5000/");
            EXPECT_NE(at, std::string::npos) << dbg;
            EXPECT_NE(dbg.find(own, at), std::string::npos) << dbg;
            e.th->mode = scsi_test::completion::done;
            for (scsi_cmnd *c : e.th->held)
                scsi_done(c);
            e.th->held.clear();
            settle();
            void *rb = e.um.place(nullptr, V3);
            // Two results are waiting, so two reads are needed. data points to the second
            // request's buffer by now, and its bytes are in place once both have been read.
            ASSERT_EQ(e.read(f, rb, V3), long(V3));
            ASSERT_EQ(e.read(f, rb, V3), long(V3)) << max_order;
            EXPECT_EQ(to_vec(e.um.read(data, 100000)), e.th->image->bytes(0, 100000));
            // Falling back to smaller blocks concerns one request and leaves the preferred size as
            // it was.
            EXPECT_EQ(sg_scatter_elem_sz, 32768);
        }
        // A preferred size below a page is raised to a page when next used.
        sg_scatter_elem_sz = 1000;
        void *data;
        // 80 blocks are 40960 bytes, more than the 32768 of the reserve, so the request must build
        // its own buffer. That is the moment the size is looked at and raised.
        sg_io_hdr h = e.v3(read10(0, 80), SG_DXFER_FROM_DEV, 40960, &data);
        void *uh = e.um.place(&h, V3);
        ASSERT_EQ(e.ioctl(f, SG_IO, uh), 0);
        EXPECT_EQ(sg_scatter_elem_sz, 4096);
        EXPECT_EQ(to_vec(e.um.read(data, 40960)), e.th->image->bytes(0, 40960));
        // A global of the driver, so it is put back for the tests that follow.
        sg_scatter_elem_sz = 32768;
        e.close(f);
    });
}

TEST(sg_buffers, the_reserve_buffer_mapped_and_resized)
{
    with_sg([] {
        sg_env e;
        struct file *f = e.open(O_RDWR);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(e.get_int(f, SG_GET_RESERVED_SIZE), 32768);
        constexpr unsigned long at = 0x50000000;
        // A mapping must fit the reserve and start at its beginning: 40960 bytes exceed 32768, and
        // the next call's offset of 4096 is refused even for a single page.
        EXPECT_EQ(long(vm_mmap(f, at, 40960, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0)), -ENOMEM);
        EXPECT_EQ(long(vm_mmap(f, at, 4096, PROT_READ, MAP_SHARED | MAP_FIXED, 4096)), -EINVAL);
        ASSERT_EQ(vm_mmap(f, at, 32768, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0), at);
        // Asking for the present size changes nothing and so succeeds under a mapping, while a
        // real change is refused with -EBUSY. A negative size gives -EINVAL even now, so it is
        // checked before the mapping is.
        EXPECT_EQ(e.ioctl_int(f, SG_SET_RESERVED_SIZE, 32768), 0) << "the same size";
        EXPECT_EQ(e.ioctl_int(f, SG_SET_RESERVED_SIZE, 65536), -EBUSY);
        EXPECT_EQ(e.ioctl_int(f, SG_SET_RESERVED_SIZE, -1), -EINVAL);

        // Memory-mapped I/O: the data lands in the reserve, read through the mapping.
        void *data;
        sg_io_hdr h = e.v3(read10(10, 16), SG_DXFER_FROM_DEV, 8192, &data);
        h.flags = SG_FLAG_MMAP_IO;
        // No address is needed, as the data stays in the reserve and no copy to the caller takes
        // place.
        h.dxferp = nullptr;
        void *uh = e.um.place(&h, V3);
        ASSERT_EQ(e.ioctl(f, SG_IO, uh), 0);
        EXPECT_EQ(e.hdr_at(uh).status, 0);
        mm_struct *mm = current->mm;
        // The area found by vma_lookup() may be used only while the lock is held, so it covers the
        // lookup, the flags and the faults.
        mmap_read_lock(mm);
        vm_area_struct *vma = vma_lookup(mm, at);
        ASSERT_NE(vma, nullptr);
        EXPECT_EQ(vma->flags & (VM_IO | VM_DONTEXPAND | VM_DONTDUMP), VM_IO | VM_DONTEXPAND | VM_DONTDUMP);
        // Faults in the two pages that the 8192 bytes cover, so that they are present when the
        // mapping is read below.
        for (unsigned long a = at; a < at + 8192; a += PAGE_SIZE)
            EXPECT_EQ(handle_mm_fault(vma, a, FAULT_REQ_USER, nullptr) & (VM_FAULT_BUS_ERROR | VM_FAULT_OOM), 0u);
        mmap_read_unlock(mm);
        EXPECT_EQ(to_vec(e.um.read(reinterpret_cast<void *>(at), 8192)), e.th->image->bytes(10 * 512, 8192));
        // Another memory-mapped request while the reserve is lent: -EBUSY.
        e.th->mode = scsi_test::completion::hold;
        // The held command borrows the reserve, and the loan lasts until its result is read, not
        // just until it completes. An ordinary request would build its own buffer meanwhile, but a
        // memory-mapped one cannot.
        ASSERT_EQ(e.write(f, bytes_of(&h, V3)), long(V3));
        block_test::settle();
        EXPECT_EQ(e.ioctl(f, SG_IO, uh), -EBUSY);
        EXPECT_EQ(e.ioctl_int(f, SG_SET_RESERVED_SIZE, 16384), -EBUSY);
        e.th->mode = scsi_test::completion::done;
        for (scsi_cmnd *c : e.th->held)
            scsi_done(c);
        e.th->held.clear();
        settle();
        void *rb = e.um.place(nullptr, V3);
        ASSERT_EQ(e.read(f, rb, V3), long(V3));
        EXPECT_EQ(vm_munmap(at, 32768), 0);

        // A mapping of 16 KiB: a fault at 32 KiB (the reserve's end) is a bus error, one inside
        // the reserve is served.
        ASSERT_EQ(vm_mmap(f, at, 16384, PROT_READ, MAP_SHARED | MAP_FIXED, 0), at);
        mmap_read_lock(mm);
        vma = vma_lookup(mm, at);
        ASSERT_NE(vma, nullptr);
        // The handler is called directly because page 8 lies outside this 4-page mapping, and an
        // ordinary fault could not ask for it. The reserve has pages 0 to 7, so 8 is the first one
        // past its end, and page 3 is the last one mapped.
        vm_fault vmf = {};
        vmf.vma = vma;
        vmf.pgoff = 32768 / PAGE_SIZE;
        EXPECT_EQ(vma->ops->fault(&vmf), VM_FAULT_BUS_ERROR);
        vmf.pgoff = 3;
        EXPECT_EQ(vma->ops->fault(&vmf), 0u);
        ASSERT_NE(vmf.page, nullptr);
        // The handler returns the page with a reference taken for the caller, who has to drop it.
        put_page(vmf.page);
        mmap_read_unlock(mm);
        EXPECT_EQ(vm_munmap(at, 16384), 0);
        e.close(f);

        // Unmapped files resize: to the queue's limit at most.
        f = e.open(O_RDWR);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(e.ioctl_int(f, SG_SET_RESERVED_SIZE, 65536), 0);
        EXPECT_EQ(e.get_int(f, SG_GET_RESERVED_SIZE), 65536);
        int limit = e.get_int(f, BLKSECTGET);
        // max_sectors counts 512-byte sectors, so the shift by 9 gives bytes. The cap keeps the
        // answer a positive int: 0x3fffff << 9 is 0x7ffffe00, and one sector more would be
        // 0x80000000.
        EXPECT_EQ(unsigned(limit), std::min(e.sdev->request_queue->limits.max_sectors, 0x3fffffu) << 9);
        e.close(f);
    });
}

TEST(sg_ioctls, the_table_of_numbers)
{
    with_sg([] {
        sg_env e;
        struct file *f = e.open(O_RDWR);
        ASSERT_FALSE(IS_ERR(f));
        // This ioctl returns the timeout as its result, not through memory. The unit is 10 ms:
        // 6000 is the 60000ms of the debug file, and 250 appears there as 2500ms.
        EXPECT_EQ(e.ioctl(f, SG_GET_TIMEOUT, nullptr), 6000);
        EXPECT_EQ(e.ioctl_int(f, SG_SET_TIMEOUT, 250), 0);
        EXPECT_EQ(e.ioctl(f, SG_GET_TIMEOUT, nullptr), 250);
        EXPECT_NE(scsi_test::proc_read("scsi/sg/debug").find("timeout=2500ms"), std::string::npos);
        EXPECT_EQ(e.ioctl_int(f, SG_SET_TIMEOUT, -1), -EIO);
        EXPECT_EQ(e.ioctl_int(f, SG_SET_TIMEOUT, 0x7fffffff), 0);
        // The largest int is accepted but cut to 2147483647 / 10, the most 10 ms units whose
        // milliseconds still fit an int.
        EXPECT_EQ(e.ioctl(f, SG_GET_TIMEOUT, nullptr), 214748364);
        EXPECT_EQ(e.ioctl(f, SG_SET_TIMEOUT, user_mem::unmapped()), -EFAULT);

        EXPECT_EQ(e.get_int(f, SG_GET_VERSION_NUM), 30536);
        EXPECT_EQ(e.get_int(f, SG_EMULATED_HOST), 0);
        EXPECT_EQ(e.get_int(f, SG_GET_SG_TABLESIZE), int(e.sdev->request_queue->limits.max_segments));
        EXPECT_EQ(e.get_int(f, SG_GET_LOW_DMA), 0);
        EXPECT_EQ(e.ioctl_int(f, SG_SET_FORCE_LOW_DMA, 1), 0);
        EXPECT_EQ(e.get_int(f, SG_GET_ACCESS_COUNT), 1);
        EXPECT_EQ(e.ioctl_int(f, SG_NEXT_CMD_LEN, 253), -ENOMEM);
        EXPECT_EQ(e.ioctl_int(f, SG_SET_DEBUG, 1), 0);
        EXPECT_EQ(e.ioctl(f, SG_GET_VERSION_NUM, user_mem::unmapped()), -EFAULT);

        void *u = e.um.place(nullptr, sizeof(sg_scsi_id));
        ASSERT_EQ(e.ioctl(f, SG_GET_SCSI_ID, u), 0);
        sg_scsi_id id;
        std::memcpy(&id, e.um.read(u, sizeof id).data(), sizeof id);
        EXPECT_EQ(unsigned(id.host_no), e.th->shost->host_no);
        EXPECT_EQ(id.channel, 0);
        EXPECT_EQ(id.scsi_id, 0);
        EXPECT_EQ(id.lun, 0);
        EXPECT_EQ(id.scsi_type, 0);
        EXPECT_EQ(id.h_cmd_per_lun, 8);
        EXPECT_EQ(id.d_queue_depth, short(e.sdev->queue_depth));
        EXPECT_EQ(id.unused[0] | id.unused[1], 0);

        // The next command length: an old-format write takes 12 command bytes for a 6-byte
        // opcode once, then the opcode's own length again.
        ASSERT_EQ(e.ioctl_int(f, SG_NEXT_CMD_LEN, 12), 0);
        // Without the preset length the opcode would give a 6-byte command, and the six zero bytes
        // after it would be taken for data to send. The setting is used up by one write, so the
        // next INQUIRY goes out with 6 bytes.
        std::vector<uint8_t> inq12 = {INQUIRY, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(e.write(f, old_request(int(HDR) + 36, 0, inq12)), long(HDR + 12));
        EXPECT_EQ(e.th->cdbs.back().size(), 12u);
        void *ob = e.um.place(nullptr, HDR + 36);
        ASSERT_EQ(e.read(f, ob, HDR + 36), long(HDR + 36));
        ASSERT_EQ(e.write(f, old_request(int(HDR) + 36, 0, {INQUIRY, 0, 0, 0, 36, 0})), long(HDR + 6));
        EXPECT_EQ(e.th->cdbs.back().size(), 6u);
        ASSERT_EQ(e.read(f, ob, HDR + 36), long(HDR + 36));

        // The request table: a running request, then a completed unread one.
        e.th->mode = scsi_test::completion::hold;
        void *data;
        sg_io_hdr h = e.v3(read10(0, 1), SG_DXFER_FROM_DEV, 512, &data);
        h.pack_id = 5;
        h.usr_ptr = reinterpret_cast<void *>(0xabc);
        // The results before this have been read, so the table is empty and the request gets entry
        // 0.
        ASSERT_EQ(e.write(f, bytes_of(&h, V3)), long(V3));
        block_test::settle();
        void *ut = e.um.place(nullptr, 16 * sizeof(sg_req_info));
        ASSERT_EQ(e.ioctl(f, SG_GET_REQUEST_TABLE, ut), 0);
        sg_req_info ri[16];
        std::memcpy(ri, e.um.read(ut, sizeof ri).data(), sizeof ri);
        EXPECT_EQ(ri[0].req_state, 1);
        EXPECT_EQ(ri[0].pack_id, 5);
        EXPECT_EQ(ri[0].usr_ptr, reinterpret_cast<void *>(0xabc));
        EXPECT_EQ(ri[1].req_state, 0);
        e.th->mode = scsi_test::completion::done;
        for (scsi_cmnd *c : e.th->held)
            scsi_done(c);
        e.th->held.clear();
        settle();
        ASSERT_EQ(e.ioctl(f, SG_GET_REQUEST_TABLE, ut), 0);
        std::memcpy(ri, e.um.read(ut, sizeof ri).data(), sizeof ri);
        EXPECT_EQ(ri[0].req_state, 2);
        EXPECT_EQ(ri[0].problem, 0);
        // The bad address fails only the copy of the table. The finished request is untouched and
        // is read next.
        EXPECT_EQ(e.ioctl(f, SG_GET_REQUEST_TABLE, user_mem::unmapped()), -EFAULT);
        void *rb = e.um.place(nullptr, V3);
        ASSERT_EQ(e.read(f, rb, V3), long(V3));

        // Handed to the SCSI ioctl path.
        void *idlun = e.um.place(nullptr, 8);
        EXPECT_EQ(e.ioctl(f, SCSI_IOCTL_GET_IDLUN, idlun), 0);
        void *bus = e.um.place(nullptr, 4);
        EXPECT_EQ(e.ioctl(f, SCSI_IOCTL_GET_BUS_NUMBER, bus), 0);
        int b;
        std::memcpy(&b, e.um.read(bus, 4).data(), 4);
        EXPECT_EQ(unsigned(b), e.th->shost->host_no);
        e.close(f);
    });
}

TEST(sg_proc, parameters_written_by_the_administrator_only)
{
    with_sg([] {
        sg_env e;
        EXPECT_EQ(scsi_test::proc_write("scsi/sg/def_reserved_size", "2000000"), -ERANGE);
        // A successful write returns the number of characters taken, 7 here. The 0x prefix is
        // understood, so the value is 65536.
        EXPECT_EQ(scsi_test::proc_write("scsi/sg/def_reserved_size", "0x10000"), 7);
        EXPECT_EQ(sg_def_reserved_size, 65536);
        struct file *f = e.open(O_RDWR);
        ASSERT_FALSE(IS_ERR(f));
        EXPECT_EQ(e.get_int(f, SG_GET_RESERVED_SIZE), 65536) << "the next open's reserve";
        e.close(f);
        // Both parameters are globals of the driver, so the defaults are restored before the test
        // ends.
        EXPECT_EQ(scsi_test::proc_write("scsi/sg/def_reserved_size", "32768"), 5);
        EXPECT_EQ(scsi_test::proc_write("scsi/sg/allow_dio", "7"), 1);
        // Any nonzero number is stored as 1, so 7 does not read back as 7.
        EXPECT_EQ(scsi_test::proc_read("scsi/sg/allow_dio"), "1\n");
        EXPECT_EQ(scsi_test::proc_write("scsi/sg/allow_dio", "x"), -EINVAL);
        scsi_test::without_privileges([] {
            EXPECT_EQ(scsi_test::proc_write("scsi/sg/allow_dio", "0"), -EACCES);
            EXPECT_EQ(scsi_test::proc_write("scsi/sg/def_reserved_size", "4096"), -EACCES);
        });
        EXPECT_EQ(scsi_test::proc_write("scsi/sg/allow_dio", "0"), 1);
        // Still 32768, so the refused write of 4096 left no trace.
        EXPECT_EQ(scsi_test::proc_read("scsi/sg/def_reserved_size"), "32768\n");
    });
}

TEST(sg_release, files_outlive_their_requests_and_their_device)
{
    with_sg([] {
        // Closed with a request running: the completion finishes it and frees the file.
        {
            // This environment lives in its own block because the one after it uses the same /sg
            // node, which the destructor unlinks.
            sg_env e;
            struct file *f = e.open(O_RDWR);
            ASSERT_FALSE(IS_ERR(f));
            e.th->mode = scsi_test::completion::hold;
            void *data;
            // A length of 65536 exceeds the reserve, so the request carries a buffer of its own,
            // and the blen looked for below belongs to it.
            sg_io_hdr h = e.v3(read10(0, 64), SG_DXFER_FROM_DEV, 65536, &data);
            ASSERT_EQ(e.write(f, bytes_of(&h, V3)), long(V3));
            block_test::settle();
            ASSERT_EQ(e.th->held.size(), 1u);
            e.close(f);
            // The open is no longer counted, yet the debug file still lists the request: the
            // file's state has to last until the adapter has finished with the command.
            EXPECT_EQ(e.sdp->open_cnt, 0);
            EXPECT_NE(scsi_test::proc_read("scsi/sg/debug").find("act: id=0 blen=65536"), std::string::npos);
            e.th->mode = scsi_test::completion::done;
            scsi_done(e.th->held[0]);
            e.th->held.clear();
            // The completion leaves the final freeing to a work item, so the listing is checked
            // only after settling.
            settle();
            EXPECT_EQ(scsi_test::proc_read("scsi/sg/debug").find(">>> device"), std::string::npos);
        }
        // The unit removed under an open file with an unread result: the result can still be
        // read, new commands fail, a blocking read ends, poll says hang-up.
        sg_env e;
        struct file *f = e.open(O_RDWR);
        ASSERT_FALSE(IS_ERR(f));
        void *data;
        sg_io_hdr h = e.v3(read10(1, 1), SG_DXFER_FROM_DEV, 512, &data);
        ASSERT_EQ(e.write(f, bytes_of(&h, V3)), long(V3));
        // Removing the unit detaches it from the driver, but the open file keeps the driver's
        // device alive, and the environment's own reference keeps e.sdev valid until its
        // destructor.
        scsi_remove_device(e.sdev);
        settle();
        EXPECT_EQ(f->f_op->poll(f, nullptr) & POLLHUP, unsigned(POLLHUP));
        EXPECT_EQ(e.write(f, bytes_of(&h, V3)), -ENODEV);
        EXPECT_EQ(e.ioctl(f, SG_IO, e.um.place(&h, V3)), -ENODEV);
        EXPECT_EQ(e.ioctl(f, SG_GET_SCSI_ID, e.um.place(nullptr, 32)), -ENODEV);
        EXPECT_EQ(e.get_int(f, SG_GET_RESERVED_SIZE), 32768) << "the queue's limits stay readable";
        EXPECT_EQ(e.ioctl_int(f, SG_SET_RESERVED_SIZE, 16384), -EBUSY) << "lent to the unread result";
        void *rb = e.um.place(nullptr, V3);
        // Reading needs no device: the data is already in the reserve and is copied out from
        // there. It also ends the loan, so the resize refused just above now succeeds.
        ASSERT_EQ(e.read(f, rb, V3), long(V3));
        EXPECT_EQ(to_vec(e.um.read(data, 512)), e.th->image->bytes(512, 512));
        EXPECT_EQ(e.ioctl_int(f, SG_SET_RESERVED_SIZE, 16384), 0);
        EXPECT_EQ(e.get_int(f, SG_GET_RESERVED_SIZE), 16384);
        // The file is a blocking one with nothing left to read. It would sleep here if the
        // detached device did not end the wait with -ENODEV.
        EXPECT_EQ(e.read(f, rb, V3), -ENODEV);
        // The index is still taken while the file is open, so the device keeps its row, with -1 in
        // each column in place of details of a unit that has left.
        EXPECT_EQ(scsi_test::proc_read("scsi/sg/devices"), "-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\t-1\n");
        struct file *g = e.open(O_RDWR);
        EXPECT_EQ(IS_ERR(g) ? PTR_ERR(g) : 0, -ENODEV) << "the node's inode still leads to the detaching device";
        e.close(f);
        EXPECT_EQ(scsi_test::proc_read("scsi/sg/devices"), "") << "the last close freed the device";
    });
}
