// Dispositions by host byte, status and sense (SPC's sense keys), unit attentions sent as device
// events, the time-out path into the recovery thread for hosts without reset handlers, and the
// device-information lookup.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tests/shared/irq_source.h>
#include <tests/shared/printk_capture.h>
#include <vorel/device.h>
#include <vorel/jiffies.h>
#include <vorel/string.h>

#include "drivers/scsi/scsi_devinfo.h"
#include "scsi_env.h"

using namespace vorel;
using scsi_test::test_host;

namespace {
// Negative, so it cannot be mistaken for a response code. A row with it leaves the sense buffer
// all zero.
constexpr int NONE = -1;
// The command that the interrupt handler below completes. It has namespace scope because that
// handler is a lambda without captures.
scsi_cmnd *irq_cmd;
}

// Each row is judged by scsi_decide_disposition() alone: the command is filled in by hand and
// never sent to the device. That makes it possible to try results that a device on the test
// adapter need not be able to produce.
TEST(scsi_disposition, by_host_byte_status_and_sense)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host();
        scsi_device *sdev = scsi_test::add_lun0(th);
        ASSERT_NE(sdev, nullptr);
        // One finished command and what must be decided about it. SUCCESS means only that the
        // command goes up to its issuer, with whatever error result holds, so "no connect" is
        // SUCCESS too. FAILED hands it to recovery, and NEEDS_RETRY and ADD_TO_MLQUEUE issue it
        // again.
        struct row {
            const char *what;
            u8 opcode;
            // Host byte in bits 16 to 23 and SAM status in the low byte. "Host error with a
            // reservation conflict" sets both, and there the status decides: SUCCESS instead of
            // the NEEDS_RETRY of a plain DID_ERROR.
            int result;
            int response, key, asc, ascq; // NONE: no sense
            // Copied to the device before the decision. Sense 0x04/0x02 appears twice in the table
            // to show its effect: FAILED with it set, so that recovery can start the unit, and
            // SUCCESS with it clear.
            bool allow_restart;
            int disposition;
            // The byte that the decision itself adds to cmd->result to keep the precise cause.
            // Zero means that it must add nothing.
            u8 ml_status;
            // Text that must be found in the log; nullptr demands an empty log, not merely the
            // lack of a certain message.
            const char *message;
        } rows[] = {
            {"good", READ_10, 0, NONE, 0, 0, 0, false, SUCCESS, 0, nullptr},
            {"no connect", READ_10, DID_NO_CONNECT << 16, NONE, 0, 0, 0, false, SUCCESS, 0, nullptr},
            {"time-out of a read", READ_10, DID_TIME_OUT << 16, NONE, 0, 0, 0, false, FAILED, 0, nullptr},
            {"time-out of a scan's INQUIRY", INQUIRY, DID_TIME_OUT << 16, NONE, 0, 0, 0, false, SUCCESS, 0, nullptr},
            {"immediate retry", READ_10, DID_IMM_RETRY << 16, NONE, 0, 0, 0, false, NEEDS_RETRY, 0, nullptr},
            {"requeue", READ_10, DID_REQUEUE << 16, NONE, 0, 0, 0, false, ADD_TO_MLQUEUE, 0, nullptr},
            {"bad interrupt", READ_10, DID_BAD_INTR << 16, NONE, 0, 0, 0, false, FAILED, 0, nullptr},
            {"busy", READ_10, SAM_STAT_BUSY, NONE, 0, 0, 0, false, ADD_TO_MLQUEUE, 0, nullptr},
            {"check condition without sense", READ_10, SAM_STAT_CHECK_CONDITION, NONE, 0, 0, 0, false, FAILED, 0, nullptr},
            {"unrecovered read error", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, MEDIUM_ERROR, 0x11, 0, false, SUCCESS,
             SCSIML_STAT_MED_ERROR, nullptr},
            {"other medium error", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, MEDIUM_ERROR, 0x31, 0, false, NEEDS_RETRY, 0,
             nullptr},
            {"capacity changed", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, UNIT_ATTENTION, 0x2a, 0x09, false, SUCCESS, 0,
             "Capacity data has changed"},
            {"blank check", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, BLANK_CHECK, 0, 0, false, SUCCESS,
             SCSIML_STAT_TGT_FAILURE, nullptr},
            {"becoming ready", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, NOT_READY, 0x04, 0x01, false, NEEDS_RETRY, 0,
             nullptr},
            {"stopped, restart allowed", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, NOT_READY, 0x04, 0x02, true, FAILED, 0,
             nullptr},
            {"stopped", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, NOT_READY, 0x04, 0x02, false, SUCCESS, 0, nullptr},
            {"no medium", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, NOT_READY, 0x3a, 0, false, SUCCESS, 0, nullptr},
            {"deferred", READ_10, SAM_STAT_CHECK_CONDITION, 0x71, MEDIUM_ERROR, 0x11, 0, false, NEEDS_RETRY, 0, nullptr},
            {"invalid opcode", READ_10, SAM_STAT_CHECK_CONDITION, 0x72, ILLEGAL_REQUEST, 0x20, 0, false, SUCCESS,
             SCSIML_STAT_TGT_FAILURE, nullptr},
            {"thin provisioning hard limit", WRITE_10, SAM_STAT_CHECK_CONDITION, 0x70, DATA_PROTECT, 0x27, 0x07, false,
             SUCCESS, SCSIML_STAT_NOSPC, nullptr},
            {"aborted command", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, ABORTED_COMMAND, 0x47, 0, false, NEEDS_RETRY, 0,
             nullptr},
            {"recovered error", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, RECOVERED_ERROR, 0x17, 0, false, SUCCESS, 0,
             nullptr},
            {"reservation conflict", READ_10, SAM_STAT_RESERVATION_CONFLICT, NONE, 0, 0, 0, false, SUCCESS,
             SCSIML_STAT_RESV_CONFLICT, "reservation conflict\n"},
            {"task set full", READ_10, SAM_STAT_TASK_SET_FULL, NONE, 0, 0, 0, false, ADD_TO_MLQUEUE, 0, nullptr},
            // More host bytes.
            {"passthrough", READ_10, DID_PASSTHROUGH << 16, NONE, 0, 0, 0, false, SUCCESS, 0, nullptr},
            {"reset", READ_10, DID_RESET << 16, NONE, 0, 0, 0, false, SUCCESS, 0, nullptr},
            {"bad target", READ_10, DID_BAD_TARGET << 16, NONE, 0, 0, 0, false, SUCCESS, 0, nullptr},
            {"transport fail-fast", READ_10, DID_TRANSPORT_FAILFAST << 16, NONE, 0, 0, 0, false, SUCCESS, 0, nullptr},
            {"soft error", READ_10, DID_SOFT_ERROR << 16, NONE, 0, 0, 0, false, NEEDS_RETRY, 0, nullptr},
            {"bus busy", READ_10, DID_BUS_BUSY << 16, NONE, 0, 0, 0, false, NEEDS_RETRY, 0, nullptr},
            {"parity", READ_10, DID_PARITY << 16, NONE, 0, 0, 0, false, NEEDS_RETRY, 0, nullptr},
            {"transport disrupted", READ_10, DID_TRANSPORT_DISRUPTED << 16, NONE, 0, 0, 0, false, NEEDS_RETRY, 0,
             nullptr},
            {"host error", READ_10, DID_ERROR << 16, NONE, 0, 0, 0, false, NEEDS_RETRY, 0, nullptr},
            {"host error with a reservation conflict", READ_10, DID_ERROR << 16 | SAM_STAT_RESERVATION_CONFLICT, NONE, 0,
             0, 0, false, SUCCESS, SCSIML_STAT_RESV_CONFLICT, "reservation conflict\n"},
            {"host byte 0x11", READ_10, 0x11 << 16, NONE, 0, 0, 0, false, FAILED, 0, nullptr},
            // More statuses.
            {"condition met", READ_10, SAM_STAT_CONDITION_MET, NONE, 0, 0, 0, false, SUCCESS, 0, nullptr},
            {"command terminated", READ_10, SAM_STAT_COMMAND_TERMINATED, NONE, 0, 0, 0, false, SUCCESS, 0, nullptr},
            {"intermediate", READ_10, SAM_STAT_INTERMEDIATE, NONE, 0, 0, 0, false, SUCCESS, 0, nullptr},
            {"ACA active", READ_10, SAM_STAT_ACA_ACTIVE, NONE, 0, 0, 0, false, SUCCESS, 0, nullptr},
            {"task aborted", READ_10, SAM_STAT_TASK_ABORTED, NONE, 0, 0, 0, false, NEEDS_RETRY, 0, nullptr},
            {"status 0x06", READ_10, 0x06, NONE, 0, 0, 0, false, FAILED, 0, nullptr},
            // More sense keys and codes.
            {"hardware error", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, HARDWARE_ERROR, 0x44, 0, false, SUCCESS,
             SCSIML_STAT_TGT_FAILURE, nullptr},
            {"vendor specific", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, VENDOR_SPECIFIC, 0x80, 0, false, SUCCESS, 0,
             nullptr},
            {"copy aborted", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, COPY_ABORTED, 0x1d, 0, false, SUCCESS,
             SCSIML_STAT_TGT_FAILURE, nullptr},
            {"volume overflow", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, VOLUME_OVERFLOW, 0, 0, false, SUCCESS,
             SCSIML_STAT_TGT_FAILURE, nullptr},
            {"miscompare", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, MISCOMPARE, 0x1d, 0, false, SUCCESS,
             SCSIML_STAT_TGT_FAILURE, nullptr},
            {"completed, duration limit", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, COMPLETED, 0x55, 0x0a, false, SUCCESS,
             SCSIML_STAT_DL_TIMEOUT, nullptr},
            {"aborted, time-out during processing", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, ABORTED_COMMAND, 0x2e, 0x02,
             false, SUCCESS, SCSIML_STAT_DL_TIMEOUT, nullptr},
            {"aborted, protection", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, ABORTED_COMMAND, 0x10, 0x01, false, SUCCESS,
             0, nullptr},
            {"aborted, nexus loss", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, ABORTED_COMMAND, 0x44, 0, false, NEEDS_RETRY,
             0, nullptr},
            {"medium error 0x14", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, MEDIUM_ERROR, 0x14, 1, false, SUCCESS,
             SCSIML_STAT_MED_ERROR, nullptr},
            {"invalid field", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, ILLEGAL_REQUEST, 0x24, 0, false, SUCCESS,
             SCSIML_STAT_TGT_FAILURE, nullptr},
            {"other illegal request", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, ILLEGAL_REQUEST, 0x1a, 0, false, SUCCESS,
             0, nullptr},
            {"write protected", WRITE_10, SAM_STAT_CHECK_CONDITION, 0x70, DATA_PROTECT, 0x27, 0, false, SUCCESS,
             SCSIML_STAT_TGT_FAILURE, nullptr},
            {"asymmetric access transition", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, NOT_READY, 0x04, 0x0a, false,
             NEEDS_RETRY, 0, nullptr},
            {"deferred descriptor sense", READ_10, SAM_STAT_CHECK_CONDITION, 0x73, ABORTED_COMMAND, 0x10, 0, false,
             NEEDS_RETRY, 0, nullptr},
            {"TEST UNIT READY wants the raw sense", TEST_UNIT_READY, SAM_STAT_CHECK_CONDITION, 0x70, NOT_READY, 0x04,
             0x01, false, SUCCESS, 0, nullptr},
            // Unit attentions: each reported, then passed up.
            {"inquiry data changed", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, UNIT_ATTENTION, 0x3f, 0x03, false, SUCCESS,
             0, "Inquiry data has changed"},
            {"operating parameters changed", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, UNIT_ATTENTION, 0x3f, 0x01, false,
             SUCCESS, 0, "Operating parameters on this target have changed."},
            {"soft threshold", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, UNIT_ATTENTION, 0x38, 0x07, false, SUCCESS, 0,
             "thin provisioning soft threshold"},
            {"power-on", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, UNIT_ATTENTION, 0x29, 0x00, false, SUCCESS, 0,
             "Power-on or device reset occurred\n"},
            {"mode parameters changed", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, UNIT_ATTENTION, 0x2a, 0x01, false,
             SUCCESS, 0, "Mode parameters changed"},
            {"access state changed", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, UNIT_ATTENTION, 0x2a, 0x06, false, SUCCESS,
             0, "Asymmetric access state changed"},
            {"other parameters changed", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, UNIT_ATTENTION, 0x2a, 0x05, false,
             SUCCESS, 0, "Parameters changed"},
            // The LUN list changed: the target now expects it, and the unit attention is retried.
            {"LUN assignments changed", READ_10, SAM_STAT_CHECK_CONDITION, 0x70, UNIT_ATTENTION, 0x3f, 0x0e, false,
             NEEDS_RETRY, 0, "LUN assignments on this target have changed."},
        };
        // Block I/O commands (a pass-through command's CHECK CONDITION is never retried).
        auto block_cmd = [&] {
            request *rq = scsi_alloc_request(sdev->request_queue, REQ_OP_READ, 0);
            EXPECT_FALSE(IS_ERR(rq));
            scsi_cmnd *c = blk_mq_rq_to_scsi_cmd(rq);
            // The command does not go through dispatch, so the helper sets the device that the
            // decision and its messages refer to.
            c->device = sdev;
            return c;
        };
        for (const row &r : rows) {
            scsi_cmnd *cmd = block_cmd();
            cmd->cmnd[0] = r.opcode;
            cmd->result = r.result;
            // Five retries with none used keep the retry limit out of the table: a NEEDS_RETRY row
            // would otherwise turn into SUCCESS. The limit has its own check after the loop.
            cmd->allowed = 5;
            cmd->retries = 0;
            std::memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
            // The first argument picks the format: 0x70 and 0x71 build fixed sense, 0x72 and 0x73
            // build descriptor sense.
            if (r.response != NONE)
                scsi_build_sense_buffer(r.response >= 0x72, cmd->sense_buffer, u8(r.key), u8(r.asc), u8(r.ascq));
            // The builder writes the code for current errors, 0x70 or 0x72. Deferred sense has the
            // same layout and differs in byte 0 alone, so the code is patched in afterwards.
            if (r.response == 0x71 || r.response == 0x73)
                cmd->sense_buffer[0] = u8(r.response);
            sdev->allow_restart = r.allow_restart;
            // Cleared for each row, or a message from an earlier one could satisfy this row's
            // search or spoil its check for silence.
            test_log::clear();
            EXPECT_EQ(scsi_decide_disposition(cmd), r.disposition) << r.what;
            // Read after the decision, because that call is what stores the byte in cmd->result.
            EXPECT_EQ(scsi_ml_byte(cmd->result), r.ml_status) << r.what;
            if (r.message)
                EXPECT_NE(test_log::plain().find(r.message), std::string::npos) << r.what << test_log::plain();
            else // deciding is silent: a NOT READY of removable media, for one, logs nothing
                EXPECT_EQ(test_log::plain(), "") << r.what;
            // Nothing was started, so the request is freed directly and not completed. Each row
            // gets a fresh one.
            blk_mq_free_request(scsi_cmd_to_rq(cmd));
        }
        // The same CHECK CONDITION on a pass-through command goes up at once.
        scsi_cmnd *pt = scsi_get_internal_cmd(sdev, DIR_FROM_DEVICE, 0);
        pt->cmnd[0] = READ_10;
        pt->result = SAM_STAT_CHECK_CONDITION;
        pt->allowed = 5;
        scsi_build_sense_buffer(0, pt->sense_buffer, NOT_READY, 0x04, 0x01);
        // The "becoming ready" row has the same opcode, status and sense on a block request and
        // expects NEEDS_RETRY; here the issuer gets the sense to judge for itself.
        EXPECT_EQ(scsi_decide_disposition(pt), SUCCESS);
        scsi_put_internal_cmd(pt);
        sdev->allow_restart = 0;
        // Retries run out: the error goes up.
        scsi_cmnd *cmd = block_cmd();
        cmd->cmnd[0] = READ_10;
        cmd->result = DID_SOFT_ERROR << 16;
        // The decision counts the retry itself, as the test changes nothing between the two calls.
        // With one retry allowed, the first call uses it and answers NEEDS_RETRY; the second finds
        // none left and answers SUCCESS, so the host error reaches the issuer.
        cmd->allowed = 1;
        cmd->retries = 0;
        EXPECT_EQ(scsi_decide_disposition(cmd), NEEDS_RETRY);
        EXPECT_EQ(scsi_decide_disposition(cmd), SUCCESS);
        blk_mq_free_request(scsi_cmd_to_rq(cmd));
        block_test::settle(); // the capacity event's work
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

namespace {
// The uevents of one kobject, seen through the device kset's own operations.
const kobject *watched;
// The operations in place before the test. recording_uevent() forwards to them, and they are put
// back at the end, so this must be set before the recording table is installed.
const kset_uevent_ops *device_ops;
// One entry per event, each a list of "NAME=value" strings. They are copies, so they can be
// examined after the environment they came from is gone.
std::vector<std::vector<std::string>> watched_events;
// Stands in for the kset's uevent operation. It calls the real one first, so that the variables
// added there are in the environment when it is copied, and returns that result so that the
// outcome of the event does not change.
int recording_uevent(const kobject *kobj, uevent_env *env)
{
    int ret = device_ops->uevent ? device_ops->uevent(kobj, env) : 0;
    // The kset serves other devices as well; their events pass through unrecorded.
    if (kobj == watched)
        watched_events.emplace_back(env->envp, env->envp + env->envp_idx);
    return ret;
}
} // namespace

// Unit attentions reported as device events: the event variable of each, sent from the
// device's event work once the disposition is decided.
TEST(scsi_disposition, unit_attentions_send_their_events)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host();
        scsi_device *sdev = scsi_test::add_lun0(th);
        ASSERT_NE(sdev, nullptr);
        device_ops = devices_kset->uevent_ops;
        // Static because the kset keeps a pointer to it. Filter and name are taken over unchanged,
        // so the same events are sent under the same subsystem name and only the last step is
        // wrapped.
        static const kset_uevent_ops recording = {device_ops->filter, device_ops->name, recording_uevent};
        devices_kset->uevent_ops = &recording;
        watched = &sdev->sdev_gendev.kobj;
        // The last two rows are changes that are logged, as the table of the previous test shows,
        // but have no event of their own.
        struct row {
            u8 asc, ascq;
            const char *event; // nullptr: none
        } rows[] = {
            {0x2a, 0x09, "SDEV_UA=CAPACITY_DATA_HAS_CHANGED"},
            {0x3f, 0x03, "SDEV_UA=INQUIRY_DATA_HAS_CHANGED"},
            {0x38, 0x07, "SDEV_UA=THIN_PROVISIONING_SOFT_THRESHOLD_REACHED"},
            {0x2a, 0x01, "SDEV_UA=MODE_PARAMETERS_CHANGED"},
            {0x2a, 0x06, "SDEV_UA=ASYMMETRIC_ACCESS_STATE_CHANGED"},
            {0x29, 0x00, "SDEV_UA=POWER_ON_RESET_OCCURRED"},
            {0x2a, 0x05, nullptr},
            {0x3f, 0x01, nullptr},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.event ? r.event : "none");
            request *rq = scsi_alloc_request(sdev->request_queue, REQ_OP_READ, 0);
            ASSERT_FALSE(IS_ERR(rq));
            scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(rq);
            cmd->device = sdev;
            cmd->cmnd[0] = READ_10;
            cmd->result = SAM_STAT_CHECK_CONDITION;
            cmd->allowed = 5;
            std::memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
            scsi_build_sense_buffer(false, cmd->sense_buffer, UNIT_ATTENTION, r.asc, r.ascq);
            // Must come before the decision, which is what queues the event; clearing later could
            // lose it.
            watched_events.clear();
            EXPECT_EQ(scsi_decide_disposition(cmd), SUCCESS);
            blk_mq_free_request(rq);
            // The event is sent from work and not from the deciding call, so both the check for
            // one event and the check for none mean something only after this wait.
            block_test::settle();
            if (!r.event) {
                EXPECT_TRUE(watched_events.empty());
                continue;
            }
            // Exactly one: a unit attention must not be reported twice. ASSERT is needed because
            // the next line indexes the list.
            ASSERT_EQ(watched_events.size(), 1u);
            const auto &vars = watched_events[0];
            // ACTION comes first in the environment. The other variables are searched for by
            // value, so their order does not matter.
            EXPECT_EQ(vars[0], "ACTION=change");
            EXPECT_NE(std::find(vars.begin(), vars.end(), r.event), vars.end());
            EXPECT_NE(std::find(vars.begin(), vars.end(), "MODALIAS=scsi:t-0x00"), vars.end());
        }
        // Later tests share this kset, so the real operations go back before the device and host
        // are released.
        devices_kset->uevent_ops = device_ops;
        watched = nullptr;
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_recovery, a_silent_device_without_reset_handlers_goes_offline)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host();
        scsi_device *sdev = scsi_test::add_lun0(th);
        ASSERT_NE(sdev, nullptr);
        th->lun->knob().no_answer = true;
        test_log::clear();
        const u8 tur[6] = {};
        // One second to answer and no retries, so a single time-out sends the command to recovery.
        // The call returns when recovery has given the command up.
        int r = scsi_execute_cmd(sdev, tur, REQ_OP_DRV_IN, nullptr, 0, HZ, 0, nullptr);
        EXPECT_EQ(host_byte(r), DID_TIME_OUT);
        EXPECT_EQ(sdev->sdev_state, SDEV_OFFLINE);
        EXPECT_NE(test_log::plain().find("Device offlined - not ready after error recovery\n"), std::string::npos)
            << test_log::plain();
        EXPECT_EQ(th->shost->shost_state, SHOST_RUNNING) << "recovery ended";
        // The one unanswered command counts as one time-out.
        EXPECT_EQ(atomic_read(&sdev->iotmo_cnt), 1);
        // A late answer from the driver is ignored: the time-out owns the command.
        th->lun->knob().no_answer = false;
        // The adapter still holds the command it never answered, and completing it now plays the
        // late answer.
        ASSERT_EQ(th->held.size(), 1u);
        scsi_done(th->held[0]);
        th->held.clear();
        // An offline device refuses ordinary commands, so it is set running by hand. The
        // successful command after it shows that neither recovery nor the late answer left the
        // queue stuck.
        scsi_device_set_state(sdev, SDEV_RUNNING);
        EXPECT_EQ(scsi_execute_cmd(sdev, tur, REQ_OP_DRV_IN, nullptr, 0, HZ, 0, nullptr), 0);

        // CHECK CONDITION without sense, completed from the interrupt handler, goes to the
        // recovery thread from there.
        th->mode = scsi_test::completion::hold;
        // Issued without waiting: scsi_execute_cmd() would block here, since the adapter holds the
        // command until the interrupt handler below completes it.
        request *rq = scsi_alloc_request(sdev->request_queue, REQ_OP_DRV_IN, 0);
        ASSERT_FALSE(IS_ERR(rq));
        scsi_cmnd *cmd = blk_mq_rq_to_scsi_cmd(rq);
        cmd->cmd_len = 6;
        // Far longer than the five seconds the loop below waits at most, so the command reaches
        // recovery through its CHECK CONDITION and not through its own time-out.
        rq->timeout = 30 * HZ;
        // The request is freed when it ends.
        static bool rq_ended;
        // A static keeps its value when the test is repeated in one process, so it is reset here
        // and not by an initialiser.
        rq_ended = false;
        rq->end_io = [](request *, blk_status_t, io_comp_batch *) {
            rq_ended = true;
            return RQ_END_IO_FREE;
        };
        blk_execute_rq_nowait(rq, false);
        // Lets the queue hand the command to the adapter; only then is it in th->held.
        block_test::settle();
        ASSERT_EQ(th->held.size(), 1u);
        irq_cmd = th->held[0];
        // Taken off the list because the interrupt handler now completes it. Commands that
        // recovery sends later are held there in its place.
        th->held.clear();
        // The recovery commands (REQUEST SENSE, TEST UNIT READY) go unanswered too, each for
        // a short recovery time-out.
        th->lun->knob().no_answer = true;
        // Recovery sends several commands and waits this long for each. A tenth of a second keeps
        // the sum well inside the polling limit.
        sdev->eh_timeout = HZ / 10;
        test_log::clear();
        // Lowers the line before completing the command, because a level that stays high would
        // call for the interrupt again. The status is set before scsi_done_direct(), which acts on
        // it at once.
        test_irq::set_external([](pt_regs *) {
            hosted_set_external_level(false);
            irq_cmd->result = SAM_STAT_CHECK_CONDITION;
            // With no valid response code in the buffer the decision is FAILED, as in the row
            // "check condition without sense", and that is what starts recovery.
            std::memset(irq_cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
            scsi_done_direct(irq_cmd);
        });
        hosted_set_external_level(true);
        hosted_irq_point();
        test_irq::set_external(nullptr);
        // Recovery runs in its own thread, so the state is polled: at most 50 waits of a tenth of
        // a second, five seconds in all.
        for (int i = 0; i < 50 && sdev->sdev_state != SDEV_OFFLINE; i++)
            schedule_timeout_uninterruptible(HZ / 10);
        EXPECT_EQ(sdev->sdev_state, SDEV_OFFLINE);
        EXPECT_NE(test_log::plain().find("Device offlined - not ready after error recovery\n"), std::string::npos);
        // The device goes offline before its commands are finished, so the end of the request is
        // checked only after this wait.
        block_test::settle();
        EXPECT_TRUE(rq_ended);
        th->mode = scsi_test::completion::done;
        th->lun->knob().no_answer = false;
        // Recovery's unanswered commands are still listed here. They are dropped without being
        // completed, since nothing waits for them any more.
        th->held.clear();
        scsi_device_set_state(sdev, SDEV_RUNNING);
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

// Two units time out together on a host without reset handlers: recovery starts once both
// have failed and takes each offline.
TEST(scsi_recovery, every_failed_unit_goes_offline_without_reset_handlers)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host(64, false);
        // make_host() is told not to add the host, so the limit can be set first. LUNs are scanned
        // below max_lun, so 2 admits LUNs 0 and 1.
        th->shost->max_lun = 2;
        ASSERT_EQ(scsi_add_host(th->shost, nullptr), 0);
        scsi_test::add_unit(th, 0, 0, 0);
        scsi_test::add_unit(th, 0, 0, 1);
        scsi_scan_host(th->shost);
        // Each lookup takes a reference on the device, which is dropped at the end of the test.
        scsi_device *sdevs[2] = {scsi_device_lookup(th->shost, 0, 0, 0), scsi_device_lookup(th->shost, 0, 0, 1)};
        ASSERT_NE(sdevs[0], nullptr);
        ASSERT_NE(sdevs[1], nullptr);
        // The completion lambda has no captures: it finds its result slot through end_io_data and
        // reaches the counter because that is static.
        static int results[2];
        static int ended;
        ended = 0;
        test_log::clear();
        for (int i = 0; i < 2; i++) {
            th->units.at({0, 0, u64(i)})->knob().no_answer = true;
            sdevs[i]->eh_timeout = HZ / 10;
            request *rq = scsi_alloc_request(sdevs[i]->request_queue, REQ_OP_DRV_IN, 0);
            ASSERT_FALSE(IS_ERR(rq));
            blk_mq_rq_to_scsi_cmd(rq)->cmd_len = 6; // TEST UNIT READY
            // Both commands get the same short limit and are started one right after the other, so
            // both are outstanding when the first expires. Recovery waits until no command on the
            // host is still running normally.
            rq->timeout = HZ / 5;
            rq->end_io_data = &results[i];
            // The result is copied here because RQ_END_IO_FREE lets the request, and the command
            // inside it, go as soon as this returns.
            rq->end_io = [](request *r, blk_status_t, io_comp_batch *) {
                *static_cast<int *>(r->end_io_data) = blk_mq_rq_to_scsi_cmd(r)->result;
                ended++;
                return RQ_END_IO_FREE;
            };
            blk_execute_rq_nowait(rq, false);
        }
        // At most 100 waits of a tenth of a second, ten seconds in all; the loop ends early when
        // both commands have ended.
        for (int i = 0; i < 100 && ended < 2; i++)
            schedule_timeout_uninterruptible(HZ / 10);
        ASSERT_EQ(ended, 2);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(sdevs[i]->sdev_state, SDEV_OFFLINE) << i;
            EXPECT_EQ(host_byte(results[i]), DID_TIME_OUT) << i;
        }
        std::string log = test_log::plain();
        size_t offlined = 0;
        // Each search starts one character past the last hit, so the same line is not counted
        // twice. Two hits mean one message per unit, and the two address checks below show that
        // they are not both for the same one.
        for (size_t at = log.find("Device offlined - not ready after error recovery\n"); at != std::string::npos;
             at = log.find("Device offlined", at + 1))
            offlined++;
        EXPECT_EQ(offlined, 2u) << log;
        // The address is host:channel:target:lun. Searching from the channel on leaves out the
        // host number, which depends on the hosts made before.
        EXPECT_NE(log.find("0:0:0: Device offlined"), std::string::npos) << log;
        EXPECT_NE(log.find("0:0:1: Device offlined"), std::string::npos) << log;
        EXPECT_EQ(th->shost->shost_state, SHOST_RUNNING);
        // The adapter still lists commands that recovery has already ended, so these pointers are
        // dropped before the host goes.
        th->held.clear();
        for (scsi_device *sdev : sdevs)
            scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_devinfo, built_in_rows_and_added_rows)
{
    scsi_test::run([] {
        test_host *th = scsi_test::make_host();
        scsi_device *sdev = scsi_test::add_lun0(th);
        ASSERT_NE(sdev, nullptr);
        // Flags already set on the device are cleared, so that names without a matching row can
        // give 0.
        sdev->sdev_bflags = 0;
        // Names have the INQUIRY widths, 8 and 16 characters padded with spaces, plus a
        // terminator. The rows show that leading spaces are skipped ("  NEC   "), that case counts
        // ("nec     " finds nothing), that a model of its own goes before the vendor's general row
        // (VTrak E610f against Anything), and that an all-blank vendor can still match.
        struct row {
            const char vendor[9], model[17];
            u64 flags;
        } rows[] = {
            {"Generic ", "USB SD Reader   ", BLIST_FORCELUN | BLIST_INQUIRY_36},
            {"MEDIAVIS", "RENO CD-ROMX2A  ", BLIST_NOLUN},
            {"NEC     ", "CD-ROM DRIVE:841", BLIST_NOLUN},
            {"  NEC   ", "CD-ROM DRIVE:841", BLIST_NOLUN},
            {"nec     ", "CD-ROM DRIVE:841", 0},
            {"Promise ", "VTrak E610f     ", BLIST_SPARSELUN | BLIST_NO_RSOC},
            {"Promise ", "Anything        ", BLIST_SPARSELUN},
            {"        ", "Scanner         ", BLIST_NOLUN},
            {"wiisim  ", "USB disk        ", 0},
        };
        for (const row &r : rows)
            EXPECT_EQ(scsi_get_device_flags(sdev, reinterpret_cast<const u8 *>(r.vendor),
                                            reinterpret_cast<const u8 *>(r.model)),
                      r.flags)
                << r.vendor << "/" << r.model;
        // An added row matches the padded names exactly, ahead of the table.
        EXPECT_EQ(scsi_dev_info_list_add_keyed(0, "Foo", "Bar", "0x20", 0, SCSI_DEVINFO_GLOBAL), 0);
        // The flags came as the string "0x20" with the number argument 0, so the string was parsed
        // and its value used.
        EXPECT_EQ(scsi_get_device_flags(sdev, reinterpret_cast<const u8 *>("Foo     "),
                                        reinterpret_cast<const u8 *>("Bar             ")),
                  BLIST_NOTQ);
        // This name is already in the built-in table with BLIST_NOLUN. A null string makes the
        // number argument count. The lookup then gives BLIST_NOTQ alone: the added row replaces
        // the built-in flags and is not merged with them.
        EXPECT_EQ(scsi_dev_info_list_add_keyed(0, "NEC", "CD-ROM DRIVE:841", nullptr, BLIST_NOTQ, SCSI_DEVINFO_GLOBAL), 0);
        EXPECT_EQ(scsi_get_device_flags(sdev, reinterpret_cast<const u8 *>("NEC     "),
                                        reinterpret_cast<const u8 *>("CD-ROM DRIVE:841")),
                  BLIST_NOTQ);
        test_log::clear();
        // An unsupported bit refuses the whole row, and the message gives the names and the
        // offending flags.
        EXPECT_EQ(scsi_dev_info_list_add_keyed(0, "Baz", "Qux", nullptr, 0x4000, SCSI_DEVINFO_GLOBAL), -EINVAL);
        EXPECT_NE(test_log::plain().find("scsi_devinfo (Baz:Qux): unsupported flags 0x4000"), std::string::npos);
        // A prefix without digits is not a number, so the string is refused and not read as 0.
        EXPECT_EQ(scsi_dev_info_list_add_keyed(0, "Baz", "Qux", "0x", 0, SCSI_DEVINFO_GLOBAL), -EINVAL);
        EXPECT_EQ(scsi_dev_info_list_add_keyed(0, "Baz", "Qux", nullptr, 0, 7), -EINVAL) << "no such list";
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}
