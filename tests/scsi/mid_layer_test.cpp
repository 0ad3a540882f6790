// Hosts, devices, the request path and completion, with the test adapter and the logical-unit
// model: the expected data and sense come from the model (sim/hw/scsi_lun.h), the edge cases
// from the mid layer's rules.
#include <gtest/gtest.h>

#include <tests/shared/irq_source.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/warn_capture.h>
#include <vorel/blk-map.h>
#include <vorel/jiffies.h>
#include <vorel/sched.h>
#include <vorel/string.h>

#include "scsi_env.h"

using namespace vorel;
using scsi_test::test_host;

namespace {

// Counts overlapping matches, because each search resumes one character after the last hit: "aa"
// is found twice in "aaa". Callers pass a whole log line or a distinctive part of one, so a count
// of 1 means the message was printed once.
size_t count(const std::string &t, const std::string &what)
{
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1))
        n++;
    return n;
}

// READ(10) or WRITE(10) of `blocks` from `lba` through the device's queue.
int rw10(scsi_device *sdev, bool write, u32 lba, u16 blocks, void *buf, scsi_sense_hdr *sshdr = nullptr)
{
    // The block address and the length are big-endian in the CDB: address in bytes 2 to 5, block
    // count in bytes 7 and 8. With lba 10 and 4 blocks, byte 5 is 10 and byte 8 is 4.
    u8 cdb[10] = {u8(write ? WRITE_10 : READ_10), 0, u8(lba >> 24), u8(lba >> 16), u8(lba >> 8), u8(lba),
                  0, u8(blocks >> 8), u8(blocks), 0};
    scsi_exec_args args = {};
    args.sshdr = sshdr;
    // The result is 0 on success, a negative errno if the call itself was refused, or else the
    // packed SCSI result that status_byte() and host_byte() take apart. The buffer must hold
    // blocks * 512 bytes.
    return scsi_execute_cmd(sdev, cdb, write ? REQ_OP_DRV_OUT : REQ_OP_DRV_IN, buf, blocks * 512u, 30 * HZ, 0, &args);
}

// A passthrough request run to its end: its block status.
blk_status_t rw10_status(scsi_device *sdev, u32 lba, u16 blocks, void *buf, int *result = nullptr)
{
    // Builds the request by hand instead of using scsi_execute_cmd, since that returns the SCSI
    // result and these tests also need the block status the result was translated into.
    request *rq = scsi_alloc_request(sdev->request_queue, REQ_OP_DRV_IN, 0);
    EXPECT_FALSE(IS_ERR(rq));
    EXPECT_EQ(blk_rq_map_kern(rq, buf, blocks * 512u, GFP_KERNEL), 0);
    scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(rq);
    u8 cdb[10] = {READ_10, 0, u8(lba >> 24), u8(lba >> 16), u8(lba >> 8), u8(lba), 0, u8(blocks >> 8), u8(blocks), 0};
    std::memcpy(cmd->cmnd, cdb, 10);
    cmd->cmd_len = 10;
    rq->timeout = 30 * HZ;
    blk_status_t st = blk_execute_rq(rq, false);
    // The command lives in the request's own memory, so its result has to be copied out before the
    // request is freed below.
    if (result)
        *result = cmd->result;
    blk_mq_free_request(rq);
    return st;
}

} // namespace

TEST(scsi_hosts, registration_refusals_and_the_deadline)
{
    scsi_test::run([] {
        test_log::clear();
        test_host *th = scsi_test::make_host(64, false, 0);
        EXPECT_EQ(scsi_add_host(th->shost, nullptr), -EINVAL);
        EXPECT_NE(test_log::plain().find("can_queue = 0 no longer supported\n"), std::string::npos);
        // Saved before the put, which may free the host along with its number.
        unsigned no = th->shost->host_no;
        scsi_host_put(th->shost);
        delete th;
        // The number of a host that was never added is free again.
        th = scsi_test::make_host(64, false);
        EXPECT_EQ(th->shost->host_no, no);
        EXPECT_EQ(th->shost->eh_deadline, -1) << "the parameter is -1 by default";
        scsi_host_put(th->shost);
        delete th;

        // A deadline too large for 32 bits: warned and clamped (with a host-reset handler).
        int saved = scsi_eh_deadline_param;
        // The parameter is in seconds and the host field in jiffies. 3000000 s does not fit a
        // signed 32-bit jiffies count, so the field becomes 0x7fffffff; the 2147483 in the message
        // is that maximum divided by 1000 ticks per second.
        scsi_eh_deadline_param = 3000000;
        scsi_host_template sht = {};
        sht.name = "deadline";
        sht.queuecommand = scsi_test::test_queuecommand;
        sht.can_queue = 1;
        sht.eh_host_reset_handler = [](scsi_cmnd *) { return SUCCESS; };
        test_log::clear();
        scsi_host *shost = scsi_host_alloc(&sht, 0);
        ASSERT_NE(shost, nullptr);
        EXPECT_EQ(shost->eh_deadline, 0x7fffffff);
        EXPECT_NE(test_log::plain().find("eh_deadline 3000000 too large, setting to 2147483\n"), std::string::npos);
        scsi_host_put(shost);
        // Without the handler there is no deadline.
        sht.eh_host_reset_handler = nullptr;
        shost = scsi_host_alloc(&sht, 0);
        EXPECT_EQ(shost->eh_deadline, -1);
        scsi_host_put(shost);
        scsi_eh_deadline_param = 30;
        sht.eh_host_reset_handler = [](scsi_cmnd *) { return SUCCESS; };
        shost = scsi_host_alloc(&sht, 0);
        // A value in range is only converted from seconds to jiffies, with no clamping.
        EXPECT_EQ(shost->eh_deadline, int(30 * HZ));
        scsi_host_put(shost);
        // The parameter is global, so it is put back for the hosts that later tests allocate.
        scsi_eh_deadline_param = saved;
    });
}

TEST(scsi_hosts, lookup_states_and_double_removal)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host();
        EXPECT_EQ(th->shost->shost_state, SHOST_RUNNING);
        EXPECT_EQ(th->shost->cmd_per_lun, 8);
        // A successful lookup returns the host with a reference taken, which the put below gives
        // back. A leaked one would keep the host from being freed.
        scsi_host *found = scsi_host_lookup(th->shost->host_no);
        EXPECT_EQ(found, th->shost);
        if (found)
            scsi_host_put(found);
        EXPECT_EQ(scsi_host_lookup(th->shost->host_no + 100), nullptr);

        // The transition table.
        struct row {
            scsi_host_state from, to;
            int ret;
        } rows[] = {
            {SHOST_RUNNING, SHOST_CREATED, -EINVAL},       {SHOST_RUNNING, SHOST_RECOVERY, 0},
            {SHOST_RECOVERY, SHOST_RUNNING, 0},            {SHOST_RUNNING, SHOST_DEL, -EINVAL},
            {SHOST_RUNNING, SHOST_RUNNING, 0},             {SHOST_RECOVERY, SHOST_CANCEL_RECOVERY, 0},
            {SHOST_CANCEL_RECOVERY, SHOST_DEL_RECOVERY, 0}, {SHOST_DEL_RECOVERY, SHOST_RECOVERY, -EINVAL},
            {SHOST_CANCEL, SHOST_DEL, 0},                  {SHOST_CANCEL_RECOVERY, SHOST_CANCEL, 0},
        };
        for (const row &r : rows) {
            // The starting state is written directly, past the transition check, so each row
            // stands alone and does not depend on where the previous one ended.
            th->shost->shost_state = r.from;
            EXPECT_EQ(scsi_host_set_state(th->shost, r.to), r.ret) << int(r.from) << "->" << int(r.to);
        }
        // The last row is an accepted change and leaves the host in SHOST_CANCEL. Removal has to
        // start from a running host to be the ordinary case.
        th->shost->shost_state = SHOST_RUNNING;
        scsi_remove_host(th->shost);
        EXPECT_EQ(th->shost->shost_state, SHOST_DEL);
        // The test still holds its own reference, so the host's memory remains valid for this
        // second removal and for the checks after it, until the put.
        scsi_remove_host(th->shost); // nothing left to do
        EXPECT_EQ(th->shost->shost_state, SHOST_DEL);
        EXPECT_EQ(scsi_host_get(th->shost), nullptr) << "a deleted host cannot be got";
        scsi_host_put(th->shost);
        delete th;
    });
}

TEST(scsi_devices, states_references_iteration_and_depth)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host(64, true, 64);
        scsi_device *sdev = scsi_test::add_lun0(th);
        ASSERT_NE(sdev, nullptr);
        EXPECT_EQ(sdev->sdev_state, SDEV_RUNNING);
        EXPECT_STREQ(dev_name(&sdev->sdev_gendev), (std::to_string(th->shost->host_no) + ":0:0:0").c_str());
        EXPECT_EQ(std::memcmp(sdev->vendor, "wiisim  ", 8), 0) << "the model's INQUIRY";
        EXPECT_EQ(sdev->scsi_level, 5) << "version 4 (SPC-2) is level 5";
        EXPECT_TRUE(sdev->removable);

        // The return value is the depth now in force: 10000 is cut to 64, the queue size given to
        // make_host, while 8 fits and is taken as it is.
        EXPECT_EQ(scsi_change_queue_depth(sdev, 10000), 64);
        EXPECT_EQ(scsi_change_queue_depth(sdev, 8), 8);

        // Iteration skips devices that cannot be got.
        struct row {
            scsi_device_state state;
            bool got;
        } rows[] = {{SDEV_RUNNING, true}, {SDEV_OFFLINE, true}, {SDEV_BLOCK, true}, {SDEV_CANCEL, false},
                    {SDEV_DEL, false}};
        for (const row &r : rows) {
            // Set directly so that states such as SDEV_DEL can be entered and left again without
            // the transition table refusing.
            sdev->sdev_state = r.state;
            EXPECT_EQ(scsi_device_get(sdev) == 0, r.got) << int(r.state);
            // Only a successful get took a reference, so only then is there one to put.
            if (r.got)
                scsi_device_put(sdev);
            scsi_device *it, *seen = nullptr;
            // The iterator holds a reference on the current device and drops it when it moves on.
            // The loop runs to its end, so none is left over; seen is only compared with null and
            // never dereferenced.
            shost_for_each_device(it, th->shost) seen = it;
            EXPECT_EQ(seen != nullptr, r.got) << int(r.state);
        }
        // The table ends in SDEV_DEL, in which the lookup below could not get the device.
        sdev->sdev_state = SDEV_RUNNING;
        EXPECT_EQ(scsi_device_lookup(th->shost, 0, 0, 0), sdev);
        scsi_device_put(sdev);
        EXPECT_EQ(scsi_device_lookup(th->shost, 0, 0, 1), nullptr);

        // Unblocking a running device is refused; blocking and unblocking work.
        EXPECT_EQ(scsi_internal_device_unblock_nowait(sdev, SDEV_RUNNING), -EINVAL);
        EXPECT_EQ(scsi_internal_device_unblock_nowait(sdev, SDEV_OFFLINE), -EINVAL);
        EXPECT_EQ(scsi_internal_device_block_nowait(sdev), 0);
        EXPECT_EQ(sdev->sdev_state, SDEV_BLOCK);
        EXPECT_EQ(scsi_internal_device_unblock_nowait(sdev, SDEV_RUNNING), 0);
        EXPECT_EQ(sdev->sdev_state, SDEV_RUNNING);

        // The device state table, a few rows.
        struct trow {
            scsi_device_state from, to;
            int ret;
        } trows[] = {{SDEV_RUNNING, SDEV_CREATED, -EINVAL}, {SDEV_OFFLINE, SDEV_RUNNING, 0},
                     {SDEV_CANCEL, SDEV_RUNNING, -EINVAL},  {SDEV_QUIESCE, SDEV_BLOCK, 0},
                     {SDEV_CREATED, SDEV_CREATED_BLOCK, 0}, {SDEV_CREATED_BLOCK, SDEV_QUIESCE, -EINVAL}};
        for (const trow &r : trows) {
            sdev->sdev_state = r.from;
            EXPECT_EQ(scsi_device_set_state(sdev, r.to), r.ret) << int(r.from) << "->" << int(r.to);
        }
        // The last row is refused and leaves SDEV_CREATED_BLOCK behind; teardown should meet a
        // running device.
        sdev->sdev_state = SDEV_RUNNING;
        // Gives back the reference that came with add_lun0 before the host and its devices are
        // taken down.
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_devices, queue_full_changes_the_depth_at_the_eleventh_report)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host();
        scsi_device *sdev = scsi_test::add_lun0(th);
        ASSERT_NE(sdev, nullptr);
        // Twenty reports arrive here, but only the first in each window is counted, so the count
        // ends at ten and the depth stays at 8.
        for (int i = 0; i < 10; i++) {
            // Sleeping 16 jiffies moves the clock into the next window; without it the reports
            // would fall together and be counted as one.
            schedule_timeout_uninterruptible(16);
            EXPECT_EQ(scsi_track_queue_full(sdev, 4), 0) << i;
            // A second report in the same window counts nothing.
            EXPECT_EQ(scsi_track_queue_full(sdev, 4), 0) << i;
        }
        EXPECT_EQ(sdev->queue_depth, 8);
        schedule_timeout_uninterruptible(16);
        // The eleventh counted report is the first to exceed the threshold of ten, and the return
        // value changes from 0 to the new depth.
        EXPECT_EQ(scsi_track_queue_full(sdev, 4), 4);
        EXPECT_EQ(sdev->queue_depth, 4);
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_devices, vpd_pages_and_identifiers)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host();
        scsi_device *sdev = scsi_test::add_lun0(th);
        ASSERT_NE(sdev, nullptr);
        // The pages are put into the model after the device was added, so scsi_attach_vpd below
        // has to read them before the identifier and serial helpers can use them.
        auto &vpd = th->lun->knob().vpd_pages;
        // Page 0 lists 36 pages (40 bytes): longer than the 36 bytes read for the size.
        std::vector<u8> pg0 = {0, 0x00, 0, 36};
        // The list begins with the real pages 00, 80 and 83 and is filled up with 0xc3 to 0xe3. It
        // stays in ascending order and leaves out 0xb0, which a later check needs to be unlisted.
        for (int i = 0; i < 36; i++)
            pg0.push_back(i < 3 ? u8(i == 0 ? 0x00 : i == 1 ? 0x80 : 0x83) : u8(0xc0 + i));
        vpd[0x00] = pg0;
        // The serial is padded with one space in front and two behind, 8 bytes in all. The helper
        // must strip them to give the 5 characters of "SN012".
        vpd[0x80] = {0, 0x80, 0, 8, ' ', 'S', 'N', '0', '1', '2', ' ', ' '};
        // An NAA 6 designator (16 bytes) and an EUI-64 of 8 bytes.
        std::vector<u8> pg83 = {0, 0x83, 0, 0};
        std::vector<u8> naa = {0x01, 0x03, 0, 16, 0x60, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                               0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
        std::vector<u8> eui = {0x01, 0x02, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
        // The EUI-64 goes first, so the NAA designator can only be chosen for its rank and not for
        // its place in the page.
        pg83.insert(pg83.end(), eui.begin(), eui.end());
        pg83.insert(pg83.end(), naa.begin(), naa.end());
        // The page length leaves out the 4-byte header: 4 + 12 + 20 = 36 bytes in all, so 32 is
        // stored.
        pg83[3] = u8(pg83.size() - 4);
        vpd[0x83] = pg83;

        warn_capture w;
        u8 buf[64];
        EXPECT_EQ(scsi_get_vpd_page(sdev, 0x80, buf, sizeof buf), 0);
        EXPECT_EQ(buf[1], 0x80);
        EXPECT_EQ(count(test_log::plain(), "scsi_get_vpd_size: long VPD page 0 length: 40 bytes"), 1u);
        EXPECT_EQ(scsi_get_vpd_page(sdev, 0x80, buf, sizeof buf), 0);
        EXPECT_EQ(count(test_log::plain(), "long VPD page 0 length"), 1u) << "warned once";
        EXPECT_EQ(scsi_get_vpd_page(sdev, 0xb0, buf, sizeof buf), -EINVAL) << "not listed";

        scsi_attach_vpd(sdev);
        char id[64];
        // The length is that of the string without its terminator: "naa." is 4 characters and 16
        // bytes in hex are 32, together 36.
        EXPECT_EQ(scsi_vpd_lun_id(sdev, id, sizeof id), 36);
        EXPECT_STREQ(id, "naa.600102030405060708090a0b0c0d0e0f");
        // A buffer too small for the whole identifier gives an error and not a shortened name,
        // which could match another unit's.
        EXPECT_EQ(scsi_vpd_lun_id(sdev, id, 20), -EINVAL);
        char sn[16];
        EXPECT_EQ(scsi_vpd_lun_serial(sdev, sn, sizeof sn), 5);
        EXPECT_STREQ(sn, "SN012");
        // Five bytes would hold the characters but not the terminating zero.
        EXPECT_EQ(scsi_vpd_lun_serial(sdev, sn, 5), -EINVAL);
        // Page 83 carries no target port group designator, so there is no group to report.
        EXPECT_EQ(scsi_vpd_tpg_id(sdev, nullptr), -EAGAIN);
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_request_path, read_write_and_medium_error_through_the_model)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host(64);
        scsi_device *sdev = scsi_test::add_lun0(th);
        ASSERT_NE(sdev, nullptr);
        scsi_test::kbuf buf(8 * 512);
        EXPECT_EQ(rw10(sdev, false, 3, 8, buf.data()), 0);
        EXPECT_EQ(buf.vec(), th->image->bytes(3 * 512, 8 * 512));

        scsi_test::kbuf out(4 * 512);
        for (size_t i = 0; i < out.size(); i++)
            out[i] = u8(i * 13 + 1);
        EXPECT_EQ(rw10(sdev, true, 10, 4, out.data()), 0);
        EXPECT_EQ(th->image->bytes(10 * 512, 4 * 512), out.vec());

        // An unreadable block: CHECK CONDITION with the model's sense, and the block status of
        // a medium error.
        th->lun->knob().bad_block = 20;
        scsi_sense_hdr sshdr;
        // Blocks 18 to 21 are read, so the bad block 20 lies inside the range and is not its first
        // block.
        int r = rw10(sdev, false, 18, 4, buf.data(), &sshdr);
        EXPECT_EQ(status_byte(r), SAM_STAT_CHECK_CONDITION);
        EXPECT_EQ(sshdr.sense_key, MEDIUM_ERROR);
        EXPECT_EQ(sshdr.asc, 0x11);
        int result = 0;
        // The same read again through the other helper: the first run shows the status byte and
        // the sense, this one the block status and the mid layer's own byte in the result.
        EXPECT_EQ(rw10_status(sdev, 18, 4, buf.data(), &result), BLK_STS_MEDIUM);
        EXPECT_EQ(scsi_ml_byte(result), SCSIML_STAT_MED_ERROR);
        // No 32-bit block address reaches this value, so it turns the bad block off.
        th->lun->knob().bad_block = UINT64_MAX;
        // A range past the end: ILLEGAL REQUEST 21/00, the target's failure.
        EXPECT_EQ(rw10_status(sdev, 62, 4, buf.data()), BLK_STS_TARGET);
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

namespace {
// The interrupt handler below is a lambda without captures, so it has to reach the command through
// a variable at file scope.
scsi_cmnd *irq_cmd;
}

TEST(scsi_completion, once_from_an_interrupt_or_from_the_caller)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host(64);
        scsi_device *sdev = scsi_test::add_lun0(th);
        ASSERT_NE(sdev, nullptr);
        scsi_test::kbuf buf(8 * 512);

        // Completed twice by the driver, inline and direct: the request ends once.
        for (scsi_test::completion mode : {scsi_test::completion::done, scsi_test::completion::direct}) {
            th->mode = mode;
            th->complete_twice = true;
            // Read anew for each mode, because the counter keeps growing over the life of the
            // device.
            int before = atomic_read(&sdev->iodone_cnt);
            EXPECT_EQ(rw10(sdev, false, 0, 8, buf.data()), 0);
            EXPECT_EQ(buf.vec(), th->image->bytes(0, 8 * 512));
            EXPECT_EQ(atomic_read(&sdev->iodone_cnt), before + 1);
        }
        th->complete_twice = false;

        // Held by the driver and completed from the interrupt handler, then again.
        th->mode = scsi_test::completion::hold;
        request *rq = scsi_alloc_request(sdev->request_queue, REQ_OP_DRV_IN, 0);
        ASSERT_FALSE(IS_ERR(rq));
        ASSERT_EQ(blk_rq_map_kern(rq, buf.data(), 8 * 512, GFP_KERNEL), 0);
        scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(rq);
        const u8 cdb[10] = {READ_10, 0, 0, 0, 0, 5, 0, 0, 8, 0};
        std::memcpy(cmd->cmnd, cdb, 10);
        cmd->cmd_len = 10;
        rq->timeout = 30 * HZ;
        // The record is on the stack and the request points to it, so the request has to end
        // before this scope does.
        struct done_rec {
            int calls = 0;
            blk_status_t st = 0xff;
        } rec;
        rq->end_io_data = &rec;
        rq->end_io = [](request *r, blk_status_t st, io_comp_batch *) {
            auto *d = static_cast<done_rec *>(r->end_io_data);
            d->calls++;
            d->st = st;
            // Leaves the request with the test, which frees it at the end. It must stay allocated
            // because scsi_done is called on its command once more after completion.
            return RQ_END_IO_NONE;
        };
        blk_execute_rq_nowait(rq, false);
        // Lets the dispatch reach the driver, so that the command is in the held list before it is
        // taken from there.
        block_test::settle();
        ASSERT_EQ(th->held.size(), 1u);
        // Must be set before the interrupt is raised, since the handler completes whatever this
        // points to.
        irq_cmd = th->held[0];
        th->held.clear();
        test_irq::set_external([](pt_regs *) {
            EXPECT_TRUE(in_hardirq());
            // The line is lowered first; left high, it would ask for the interrupt again once the
            // handler returned.
            hosted_set_external_level(false);
            scsi_done(irq_cmd);
            scsi_done(irq_cmd);
        });
        // Raising the line only makes the interrupt pending; the next call is the point where it
        // is taken, and settle then lets the deferred part of the completion run.
        hosted_set_external_level(true);
        hosted_irq_point();
        block_test::settle();
        test_irq::set_external(nullptr);
        EXPECT_EQ(rec.calls, 1);
        EXPECT_EQ(rec.st, BLK_STS_OK);
        EXPECT_EQ(buf.vec(), th->image->bytes(5 * 512, 8 * 512));
        scsi_done(irq_cmd); // after the end: still ignored
        EXPECT_EQ(rec.calls, 1);
        blk_mq_free_request(rq);
        // Back to completing at once, or a command sent during teardown would be held with nobody
        // to finish it.
        th->mode = scsi_test::completion::done;
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_request_path, admission_refusals_and_dead_devices)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host(64);
        scsi_device *sdev = scsi_test::add_lun0(th);
        ASSERT_NE(sdev, nullptr);
        scsi_test::kbuf buf(512);

        // A CDB longer than the host takes never reaches it.
        th->shost->max_cmd_len = 10;
        unsigned calls = th->queuecommand_calls;
        // READ CAPACITY(16): 16 bytes of CDB against the limit of 10 just set. Bytes 10 to 13 are
        // the allocation length, here 32.
        const u8 rc16[16] = {SERVICE_ACTION_IN_16, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
        int r = scsi_execute_cmd(sdev, rc16, REQ_OP_DRV_IN, buf.data(), 32, 30 * HZ, 0, nullptr);
        EXPECT_EQ(host_byte(r), DID_ABORT);
        EXPECT_EQ(th->queuecommand_calls, calls);
        th->shost->max_cmd_len = 16;

        // An unknown refusal blocks the host like host busy; the command is retried.
        th->refusals = {0x1234};
        EXPECT_EQ(rw10(sdev, false, 0, 1, buf.data()), 0);
        // One call that was refused and one that was accepted. The count still starts from before
        // the oversized CDB, which added nothing.
        EXPECT_EQ(th->queuecommand_calls, calls + 2);
        EXPECT_EQ(buf.vec(), th->image->bytes(0, 512));

        // Target busy with a target queue limit: blocked for max_target_blocked admissions.
        scsi_target *starget = scsi_target_of(sdev);
        // The target's busy and blocked counts are checked below, so it needs a limit of its own;
        // it is set back to 0 afterwards.
        starget->can_queue = 4;
        th->refusals = {SCSI_MLQUEUE_TARGET_BUSY};
        calls = th->queuecommand_calls;
        EXPECT_EQ(rw10(sdev, false, 1, 1, buf.data()), 0);
        EXPECT_EQ(th->queuecommand_calls, calls + 2);
        EXPECT_EQ(atomic_read(&starget->target_blocked), 0) << "counted down to 0 and cleared";
        // The refused attempt must give its slot back too. A slot kept here would count against
        // the limit of 4 for good.
        EXPECT_EQ(atomic_read(&starget->target_busy), 0);
        starget->can_queue = 0;

        // Offline: said once until the state changes; deleted: said every time.
        test_log::clear();
        sdev->sdev_state = SDEV_OFFLINE;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(rw10_status(sdev, 0, 1, buf.data()), BLK_STS_IOERR);
        EXPECT_EQ(count(test_log::plain(), "rejecting I/O to offline device\n"), 1u);
        // Going through scsi_device_set_state, unlike the direct writes, makes the message due
        // again, so the next rejected request brings the count to 2.
        scsi_device_set_state(sdev, SDEV_RUNNING);
        scsi_device_set_state(sdev, SDEV_OFFLINE);
        EXPECT_EQ(rw10_status(sdev, 0, 1, buf.data()), BLK_STS_IOERR);
        EXPECT_EQ(count(test_log::plain(), "rejecting I/O to offline device\n"), 2u);
        scsi_device_set_state(sdev, SDEV_RUNNING);
        sdev->sdev_state = SDEV_DEL;
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(rw10_status(sdev, 0, 1, buf.data()), BLK_STS_IOERR);
        EXPECT_EQ(count(test_log::plain(), "rejecting I/O to dead device\n"), 2u);
        sdev->sdev_state = SDEV_RUNNING;
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_request_path, removal_fails_queued_requests)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host(64);
        scsi_device *sdev = scsi_test::add_lun0(th);
        ASSERT_NE(sdev, nullptr);
        // Requests wait behind a blocked device; then the device goes away.
        ASSERT_EQ(scsi_internal_device_block_nowait(sdev), 0);
        scsi_test::kbuf buf(4 * 512);
        struct rec {
            int calls = 0;
            blk_status_t st = 0xff;
        } recs[4];
        request *rqs[4];
        // Each request reads a different block into its own 512-byte part of the buffer and has
        // its own record, so a lost or doubled completion can be traced to one index.
        for (int i = 0; i < 4; i++) {
            rqs[i] = scsi_alloc_request(sdev->request_queue, REQ_OP_DRV_IN, 0);
            ASSERT_FALSE(IS_ERR(rqs[i]));
            ASSERT_EQ(blk_rq_map_kern(rqs[i], buf.data() + i * 512, 512, GFP_KERNEL), 0);
            scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(rqs[i]);
            const u8 cdb[10] = {READ_10, 0, 0, 0, 0, u8(i), 0, 0, 1, 0};
            std::memcpy(cmd->cmnd, cdb, 10);
            cmd->cmd_len = 10;
            rqs[i]->end_io_data = &recs[i];
            rqs[i]->end_io = [](request *r, blk_status_t st, io_comp_batch *) {
                auto *d = static_cast<rec *>(r->end_io_data);
                d->calls++;
                d->st = st;
                // Hands the request back to be freed once the callback returns, so the test
                // neither frees these requests nor touches them after they end.
                return RQ_END_IO_FREE;
            };
            blk_execute_rq_nowait(rqs[i], false);
        }
        // Lets any dispatch attempts run their course against the blocked device before the
        // driver's call count is sampled.
        block_test::settle();
        unsigned calls = th->queuecommand_calls;
        // Drops only the reference from add_lun0. The device is still attached to its host until
        // the removal on the next line, and sdev is not used after that.
        scsi_device_put(sdev);
        scsi_remove_device(sdev);
        block_test::settle();
        for (int i = 0; i < 4; i++) {
            // Exactly one call each: 0 would mean a request left hanging and 2 one ended twice.
            EXPECT_EQ(recs[i].calls, 1) << i;
            EXPECT_EQ(recs[i].st, BLK_STS_IOERR) << i;
        }
        EXPECT_EQ(th->queuecommand_calls, calls) << "nothing reached the host";
        scsi_test::remove_host(th);
    });
}

TEST(scsi_execute, retries_fallbacks_and_residuals)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host(64);
        scsi_device *sdev = scsi_test::add_lun0(th);
        ASSERT_NE(sdev, nullptr);

        // A unit attention that persists: three retries by the table, then the result.
        auto &k = th->lun->knob();
        // Far more failures than the command can use up, so it is the retry limit that ends the
        // attempts and not a success.
        k.fail_count = 100;
        k.fail_opcode = TEST_UNIT_READY;
        k.fail_key = UNIT_ATTENTION;
        k.fail_asc = 0x28;
        // The table ends with an empty entry. Any ASC and ASCQ match under UNIT ATTENTION, and the
        // 3 is the number of retries allowed.
        scsi_failure defs[] = {
            {SAM_STAT_CHECK_CONDITION, UNIT_ATTENTION, SCMD_FAILURE_ASC_ANY, SCMD_FAILURE_ASCQ_ANY, 3, 0}, {}};
        scsi_failures failures = {0, 0, defs};
        scsi_exec_args args = {};
        args.failures = &failures;
        unsigned calls = th->queuecommand_calls;
        const u8 tur[6] = {};
        int r = scsi_execute_cmd(sdev, tur, REQ_OP_DRV_IN, nullptr, 0, 30 * HZ, 0, &args);
        EXPECT_EQ(status_byte(r), SAM_STAT_CHECK_CONDITION);
        // The first attempt and three retries make four calls.
        EXPECT_EQ(th->queuecommand_calls, calls + 4);
        k.fail_count = 0;

        // MODE SENSE(10) unknown to the device: once, then MODE SENSE(6) for good.
        k.mode_sense_10 = false;
        sdev->use_10_for_ms = 1;
        scsi_test::kbuf msb(64);
        u8 *ms = msb.data();
        scsi_mode_data data;
        th->cdbs.clear();
        EXPECT_EQ(scsi_mode_sense(sdev, 0, 0x08, 0, ms, 64, 30 * HZ, 1, &data, nullptr), 0);
        ASSERT_EQ(th->cdbs.size(), 2u);
        EXPECT_EQ(th->cdbs[0][0], MODE_SENSE_10);
        EXPECT_EQ(th->cdbs[1][0], MODE_SENSE);
        EXPECT_FALSE(sdev->use_10_for_ms);
        // The 6-byte command has a 4-byte header and the caching page takes 20 bytes, 24 in all.
        // With no block descriptors between them, the page starts at ms[4].
        EXPECT_EQ(data.length, 24u);
        EXPECT_EQ(data.header_length, 4);
        EXPECT_EQ(ms[4], 0x08) << "the caching page after the header";
        // Cleared so that the next count covers the second call alone; a single command there
        // shows that the fallback is remembered in the device.
        th->cdbs.clear();
        EXPECT_EQ(scsi_mode_sense(sdev, 0, 0x08, 0, ms, 64, 30 * HZ, 1, &data, nullptr), 0);
        EXPECT_EQ(th->cdbs.size(), 1u);
        EXPECT_EQ(th->cdbs[0][0], MODE_SENSE);
        k.mode_sense_10 = true;

        // A residual of 12 on a 36-byte read: the tail is zero.
        th->extra_resid = 12;
        scsi_test::kbuf inqb(36);
        u8 *inq = inqb.data();
        // Filled with a pattern first, so that zeros in the tail must have been written by the
        // call. With 12 of 36 bytes missing, the tail is bytes 24 to 35.
        std::memset(inq, 0xee, 36);
        int resid = -1;
        scsi_exec_args ra = {};
        ra.resid = &resid;
        const u8 inquiry[6] = {INQUIRY, 0, 0, 0, 36, 0};
        EXPECT_EQ(scsi_execute_cmd(sdev, inquiry, REQ_OP_DRV_IN, inq, 36, 30 * HZ, 0, &ra), 0);
        EXPECT_EQ(resid, 12);
        for (int i = 24; i < 36; i++)
            EXPECT_EQ(inq[i], 0) << i;
        EXPECT_EQ(std::memcmp(inq + 8, "wiisim  ", 8), 0);
        // A residual larger than the transfer: no byte counts below zero.
        th->extra_resid = 4096;
        scsi_test::kbuf buf(512);
        // Taking 4096 from 512 would wrap in unsigned arithmetic; the request must still end
        // normally.
        EXPECT_EQ(rw10_status(sdev, 0, 1, buf.data()), BLK_STS_OK);
        th->extra_resid = 0;

        // Sense buffers of the wrong size are refused.
        u8 small[18];
        scsi_exec_args bad = {};
        bad.sense = small;
        bad.sense_len = sizeof small;
        EXPECT_EQ(scsi_execute_cmd(sdev, tur, REQ_OP_DRV_IN, nullptr, 0, 30 * HZ, 0, &bad), -EINVAL);
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_kmap, an_offset_past_the_list_maps_nothing)
{
    scsi_test::run([] {
        scsi_test::kbuf kdata(1024);
        u8 *data = kdata.data();
        scatterlist sg[2];
        sg_init_table(sg, 2);
        sg_set_buf(&sg[0], data, 512);
        sg_set_buf(&sg[1], data + 512, 512);
        unsigned long flags;
        // The mapping is an atomic one, so it is used with interrupts off. They come back on
        // before the second half of the test, whose requests sleep.
        local_irq_save(flags);
        // Both values are changed by the call. Offset 700 is byte 188 of the second entry; it
        // comes back as an offset within the mapped page, and the length is cut to what that page
        // holds.
        size_t off = 700, len = 1000;
        void *v = scsi_kmap_atomic_sg(sg, 2, &off, &len);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(static_cast<u8 *>(v) + off, data + 700);
        EXPECT_LE(off + len, size_t(PAGE_SIZE));
        warn_capture w;
        off = 1024, len = 1;
        EXPECT_EQ(scsi_kmap_atomic_sg(sg, 2, &off, &len), nullptr);
        // Offset 1024 is the first byte past the two 512-byte entries. It is set again because the
        // previous call may have changed it.
        off = 1024;
        EXPECT_EQ(scsi_kmap_atomic_sg(sg, 2, &off, &len), nullptr);
        local_irq_restore(flags);
        EXPECT_EQ(count(test_log::plain(), "scsi_kmap_atomic_sg: Bytes in sg: 1024, requested offset 1024, elements 2\n"), 1u);
        // Two failed calls but one trap and one log line: the warning is given once.
        EXPECT_EQ(warn_capture::traps, 1);

        // A host driver that asks past its list fails the command with DID_ERROR.
        test_host *th = scsi_test::make_host(64);
        scsi_device *sdev = scsi_test::add_lun0(th);
        ASSERT_NE(sdev, nullptr);
        th->map_past_end = true;
        scsi_test::kbuf buf(512);
        int result = 0;
        // The test driver's failed mapping shows up at both levels, as DID_ERROR in the host byte
        // and as an I/O error in the block status.
        EXPECT_EQ(rw10_status(sdev, 0, 1, buf.data(), &result), BLK_STS_IOERR);
        EXPECT_EQ(host_byte(result), DID_ERROR);
        th->map_past_end = false;
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}
