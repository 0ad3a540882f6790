// The recovery escalation on the logical-unit model: the resets in order, the deadline that
// skips to the host reset, the unit started and tested after it with the UNIT ATTENTION the
// reset left retried, a locked door locked again after the reset, and a timed-out pass-through
// command completed with DID_TIME_OUT.
#include <vector>

#include <gtest/gtest.h>

#include <tests/shared/printk_capture.h>
#include <vorel/jiffies.h>

#include "scsi_env.h"

using namespace vorel;
using scsi_test::test_host;

namespace {

std::vector<int> resets; // 'd' device, 't' target, 'b' bus, 'h' host, in call order
test_host *reset_host;

int device_reset(scsi_cmnd *) { resets.push_back('d'); return FAILED; }
int target_reset(scsi_cmnd *) { resets.push_back('t'); return FAILED; }
int bus_reset(scsi_cmnd *) { resets.push_back('b'); return FAILED; }
// The host reset brings the unit back; it then reports the reset once.
int host_reset(scsi_cmnd *)
{
    resets.push_back('h');
    auto &k = reset_host->lun->knob();
    k.no_answer = false;
    reset_host->lun->reset();
    k.fail_count = 1;
    k.fail_opcode = 0xff;
    k.fail_key = UNIT_ATTENTION;
    k.fail_asc = 0x29;
    k.fail_ascq = 0;
    return SUCCESS;
}

// Command names in the order the unit saw them, from the first with `from`.
std::vector<u8> opcodes(test_host *th, size_t from)
{
    std::vector<u8> v;
    for (size_t i = from; i < th->cdbs.size(); i++)
        v.push_back(th->cdbs[i][0]);
    return v;
}

} // namespace

TEST(scsi_recovery, resets_in_order_and_the_deadline)
{
    scsi_test::run([] {
        for (bool deadline : {false, true}) {
            SCOPED_TRACE(deadline);
            test_host *th = scsi_test::make_host(64, false);
            th->sht.eh_device_reset_handler = device_reset;
            th->sht.eh_target_reset_handler = target_reset;
            th->sht.eh_bus_reset_handler = bus_reset;
            th->sht.eh_host_reset_handler = host_reset;
            th->sht.skip_settle_delay = 1;
            ASSERT_EQ(scsi_add_host(th->shost, nullptr), 0);
            reset_host = th;
            resets.clear();
            scsi_device *sdev = scsi_test::add_lun0(th);
            ASSERT_NE(sdev, nullptr);
            sdev->eh_timeout = HZ / 10;
            sdev->allow_restart = 1;
            // A locked door (the first round only) is locked again once the reset is over.
            sdev->locked = !deadline;
            // A deadline of a second, counted from a recovery begun ten seconds ago.
            if (deadline) {
                th->shost->eh_deadline = HZ;
                th->shost->last_reset = jiffies - 10 * HZ;
            }
            th->lun->knob().no_answer = true;
            test_log::clear();
            const u8 tur[6] = {};
            size_t from = th->cdbs.size();
            // Pass-through commands are not retried after recovery: the time-out is the answer.
            EXPECT_EQ(scsi_execute_cmd(sdev, tur, REQ_OP_DRV_IN, nullptr, 0, HZ, 1, nullptr), DID_TIME_OUT << 16);
            EXPECT_EQ(resets, deadline ? (std::vector<int>{'h'}) : (std::vector<int>{'d', 't', 'b', 'h'}));
            // After the host reset: START STOP UNIT (refused once by the reset's UNIT ATTENTION
            // and sent again), then TEST UNIT READY.
            block_test::settle(); // the restart's door lock is not waited for
            std::vector<u8> seen = opcodes(th, from);
            if (!deadline) {
                ASSERT_FALSE(seen.empty());
                EXPECT_EQ(th->cdbs.back(), (std::vector<u8>{ALLOW_MEDIUM_REMOVAL, 0, 0, 0, 1, 0}));
                seen.pop_back();
            }
            ASSERT_GE(seen.size(), 3u);
            EXPECT_EQ(std::vector<u8>(seen.end() - 3, seen.end()),
                      (std::vector<u8>{START_STOP, START_STOP, TEST_UNIT_READY}));
            EXPECT_EQ(sdev->was_reset, 0u);
            EXPECT_EQ(sdev->sdev_state, SDEV_RUNNING);
            // The reset's UNIT ATTENTION was retried, not reported as a failure.
            EXPECT_EQ(test_log::plain().find("Device offlined"), std::string::npos);
            EXPECT_EQ(th->shost->shost_state, SHOST_RUNNING);
            th->held.clear();
            scsi_device_put(sdev);
            scsi_test::remove_host(th);
        }
    });
}
