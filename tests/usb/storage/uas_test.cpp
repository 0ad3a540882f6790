// The USB Attached SCSI driver on the booted kernel over the Hollywood EHCI driver and wiisim's
// EHCI controller and UAS stick models (tests/usb/ehci_env.h): the stick binds "uas" on its
// second alternate setting, and SCSI commands sent through the mid layer meet a stick whose
// knobs bend the UAS rules: a sense length that disagrees with the unit, a Response IU in place
// of data, a status for a tag nobody holds, a stick that stops answering, a setting missing a
// pipe, a bridge that must be left to usb-storage; and eight reads answered newest first.
#include "tests/usb/ehci_env.h"

#include "drivers/scsi/sd.h"
#include "drivers/usb/storage/uas.h"
#include "tests/scsi/scsi_env.h"
#include "tests/usb/storage/storage_env.h"

#include <vorel/err.h>
#include <vorel/kthread.h>
#include <vorel/sched.h>
#include <vorel/scsi/scsi_host.h>

using namespace vorel;
using namespace usb_test;
using namespace storage_test;

namespace {

// Each scenario boots a fresh simulated host and stick through with_uas, which applies the stick's
// changes before enumeration, waits for a driver to bind and hands the test body a uas_env. The
// bodies then bend the stick through uas_faults and check what run_cmd returns, what the log says
// and which tags are still held. Parallel traffic comes from start_reads, with tags_in_use telling
// when the commands are in flight and wait_reads joining them. Scenarios share the registered
// drivers, which this flag keeps from being registered twice, and the log, which is cleared at
// each start.
bool drivers_up;

// What a body gets to work with. It is valid only while the body runs, because the machine and the
// stick model die with the enclosing scenario. When another driver took the interface, host,
// devinfo and sdev all stay null, so bodies that need the disk assert sdev first.
struct uas_env {
    ehci_machine &m;
    sim::usb_storage *model;
    usb_interface *intf;
    scsi_host *host;        // null unless "uas" took the interface
    uas_dev_info *devinfo;
    // A counted reference. with_uas drops it after the body, so a body that drops it early must
    // also set this to null.
    scsi_device *sdev;
};

// Runs body with a UAS stick in port 1 that `setup` changed before it enumerated, once the
// interface is bound and (with "uas") LUN 0's disk has been scanned.
void with_uas(std::function<void(sim::usb_storage &)> setup, std::function<void(uas_env &)> body)
{
    run_with_hub([&] {
        scsi_test::online();
        if (!drivers_up) {
            ASSERT_EQ(init_sd(), 0);
            ASSERT_EQ(usb_storage_driver_init(), 0);
            ASSERT_EQ(uas_init(), 0);
            drivers_up = true;
        }
        // Saved because delay_use belongs to the storage driver and outlives this scenario; zero
        // removes the settling delay before a disk is scanned.
        unsigned saved_delay = delay_use;
        delay_use = 0;
        // Bodies search the log for messages, so leftovers from an earlier scenario would satisfy
        // their checks.
        test_log::clear();
        ehci_machine m;
        m.plug_stick(1, sim::usb_speed::high, true);
        auto *model = static_cast<sim::usb_storage *>(m.devs[0].get());
        // Must come before bind(): enumeration reads the descriptors, and a change made later
        // would not affect which driver is chosen.
        setup(*model);
        ASSERT_EQ(m.bind(), 0) << test_log::plain();
        usb_device *stick = m.child(1);
        ASSERT_TRUE(stick) << test_log::plain();
        usb_interface *intf = usb_ifnum_to_if(stick, 0);
        ASSERT_TRUE(intf);
        // Probing may finish after bind() returns, so this polls for up to 3 seconds of sleep.
        // Running out is not fatal here; the bodies check which driver is bound.
        for (int t = 0; t < 3000 && !intf->dev.driver; t += 10)
            msleep(10);
        wait_for_device_probe();
        uas_env env{m, model, intf, nullptr, nullptr, nullptr};
        // The driver data may be read as a scsi_host only when this driver owns the interface,
        // since another driver stores its own type there.
        if (intf->dev.driver == &uas_driver.driver) {
            env.host = static_cast<scsi_host *>(dev_get_drvdata(&intf->dev));
            env.devinfo = static_cast<uas_dev_info *>(shost_priv(env.host));
            // The scan runs on its own, so the lookup is repeated until LUN 0 appears, for at most
            // 5 seconds of sleep. A successful lookup takes the reference that is dropped after
            // the body.
            for (int t = 0; t < 5000 && !(env.sdev = scsi_device_lookup(env.host, 0, 0, 0)); t += 10)
                msleep(10);
            // The disk driver's probe ends before the body's commands start.
            for (int t = 0; env.sdev && t < 5000 && !dev_get_drvdata(&env.sdev->sdev_gendev); t += 10)
                msleep(10);
            wait_for_device_probe();
        }
        body(env);
        // Null when the disk never appeared, when usb-storage has the stick, or when the body
        // already gave the reference back.
        if (env.sdev)
            scsi_device_put(env.sdev);
        delay_use = saved_delay;
    });
}

// READ(10) and WRITE(10) lay out block and count alike, so only the opcode byte has to change.
std::vector<u8> write10(u32 block, u16 count = 1)
{
    std::vector<u8> c = read10(block, count);
    c[0] = WRITE_10;
    return c;
}

// Shared by the starter and one reader thread. The outcome may be read only after done has been
// signalled, and the starter's side deletes the object.
struct queued_read {
    scsi_device *sdev;
    u32 block;
    outcome o;
    completion done;
};

// Runs one blocking read of 512 bytes, so parallel commands need one thread each.
int queued_read_thread(void *arg)
{
    auto *p = static_cast<queued_read *>(arg);
    p->o = run_cmd(p->sdev, read10(p->block), 512);
    // Has to be the last use of p: the waiter may delete it as soon as this signal arrives.
    complete(&p->done);
    return 0;
}

// Starts one reader thread per block; wait_reads waits for them all.
std::vector<queued_read *> start_reads(scsi_device *sdev, const std::vector<u32> &blocks)
{
    std::vector<queued_read *> reads;
    for (u32 b : blocks) {
        // Heap memory, because the thread uses it after this function has returned. The caller
        // must delete every entry once wait_reads is done.
        auto *p = new queued_read{sdev, b, {}, {}};
        init_completion(&p->done);
        task_struct *t = kthread_create(queued_read_thread, p, "uas-reader");
        EXPECT_FALSE(IS_ERR(t));
        // kthread_create leaves the thread sleeping; it issues its read only from here on.
        wake_up_process(t);
        reads.push_back(p);
    }
    return reads;
}
// Waits without a time limit, so a command that never completes hangs the test here. The entries
// are not freed, which lets callers check the outcomes first.
void wait_reads(std::vector<queued_read *> &reads)
{
    for (queued_read *p : reads)
        wait_for_completion(&p->done);
}

// Counts the occupied slots of the driver's tag table. The lock makes the count one consistent
// snapshot, but it can be stale on return, so callers poll it while commands are still starting.
unsigned tags_in_use(uas_dev_info *d)
{
    unsigned n = 0;
    unsigned long flags;
    spin_lock_irqsave(&d->lock, flags);
    for (scsi_cmnd *c : d->cmnd)
        n += c != nullptr;
    spin_unlock_irqrestore(&d->lock, flags);
    return n;
}

} // namespace

TEST(uas, the_edge_cases_of_the_uas_rules)
{
    // One scenario: before runs on the stick ahead of enumeration, check runs once a driver is
    // bound.
    struct row {
        const char *name;
        std::function<void(sim::usb_storage &)> before; // before enumeration
        std::function<void(uas_env &)> check;
    } rows[] = {
        {"a high-speed device gets 32 tags and no streams, its data only after Read/Write Ready",
         [](sim::usb_storage &) {},
         [](uas_env &e) {
             ASSERT_TRUE(e.sdev) << test_log::plain();
             EXPECT_EQ(e.intf->cur_altsetting->desc.bAlternateSetting, 1);
             EXPECT_EQ(e.devinfo->qdepth, 32);
             EXPECT_EQ(e.devinfo->use_streams, 0u);
             // Two fewer than the 32 tags: the mid layer is never offered the whole table. The
             // disk's own queue depth below has the same limit.
             EXPECT_EQ(e.host->can_queue, 30);
             EXPECT_EQ(e.sdev->queue_depth, 30);
             // Two 512-byte blocks. The model fills each block with its number, so byte 0 is 5 and
             // byte 1023, the last of the second block, is 6.
             outcome o = run_cmd(e.sdev, read10(5, 2), 1024);
             EXPECT_EQ(o.result, 0);
             EXPECT_EQ(o.data[0], 5);
             EXPECT_EQ(o.data[1023], 6);
             EXPECT_EQ(o.resid, 0);
             o = run_cmd(e.sdev, write10(9), 512, false);
             EXPECT_EQ(o.result, 0);
             o = run_cmd(e.sdev, read10(9), 512);
             EXPECT_EQ(o.data, std::vector<u8>(512, 0xee)) << "what the write sent";
             EXPECT_EQ(e.model->early_data_polls, 0u) << "a data pipe was polled before its Ready unit";
         }},
        {"a Sense IU claiming 96 bytes in a 40-byte transfer gives 24 bytes and the info line",
         [](sim::usb_storage &) {},
         [](uas_env &e) {
             ASSERT_TRUE(e.sdev);
             // sense_length is what the unit claims and sense_bytes what it carries. With 16
             // header bytes and 24 of sense the transfer is 40 bytes long, and the driver must use
             // the smaller count, 24, not 96.
             e.model->uas_faults.sense_length = 96;
             e.model->uas_faults.sense_bytes = 24;
             outcome o = run_cmd(e.sdev, read10(64), 512); // past the end of 64 blocks
             // Cleared before the checks so that later commands on this stick get normal sense
             // data.
             e.model->uas_faults = {};
             EXPECT_EQ(status_byte(o.result), SAM_STAT_CHECK_CONDITION) << std::hex << o.result;
             // The sense key and the additional codes lie within the first 14 bytes of sense data,
             // so they survive the cut to 24.
             EXPECT_TRUE(key_asc(o, ILLEGAL_REQUEST, 0x21, 0));
             EXPECT_TRUE(has(test_log::plain(), "uas_sense: urb length 24 disagrees with IU sense data length 96, "
                                                "using 24 bytes of sense data"))
                 << test_log::plain();
         }},
        {"a Response IU with code 0x09 completes with DID_BAD_TARGET and cancels the data URB",
         [](sim::usb_storage &) {},
         [](uas_env &e) {
             ASSERT_TRUE(e.sdev);
             e.model->uas_faults.response_after_ready = 0x09;
             outcome o = run_cmd(e.sdev, read10(3), 512);
             EXPECT_EQ(host_byte(o.result), DID_BAD_TARGET) << std::hex << o.result;
             // An empty anchor shows that the data URB was taken back when the response arrived
             // and is not still waiting on the pipe.
             EXPECT_TRUE(usb_anchor_empty(&e.devinfo->data_urbs));
             EXPECT_EQ(tags_in_use(e.devinfo), 0u);
             // The body never clears the fault, so this read also relies on the model applying it
             // to one command only. It shows that tag and pipes are usable again.
             o = run_cmd(e.sdev, read10(3), 512);
             EXPECT_EQ(o.result, 0);
             EXPECT_EQ(o.data[0], 3);
         }},
        {"a status for tag 300 is logged and dropped; the starved command is aborted and the host reset",
         [](sim::usb_storage &) {},
         [](uas_env &e) {
             ASSERT_TRUE(e.sdev);
             // Enumeration may already have reset the port, so the later check compares with this
             // count and not with zero.
             unsigned resets = e.model->port_resets;
             e.model->uas_faults.stray_tag = 300;
             // The result is left unchecked, since the command that loses its status need not be
             // this one. The log and the reset count carry the proof.
             outcome o = run_cmd(e.sdev, read10(4), 512);
             // The starved command may be one of the disk driver's own: its time-out may be longer.
             for (int t = 0; t < 90000 && !has(test_log::plain(), "uas_eh_host_reset_handler success"); t += 100)
                 msleep(100);
             std::string log = test_log::plain();
             EXPECT_TRUE(has(log, "stat urb: no pending cmd for uas-tag 300")) << log;
             EXPECT_TRUE(has(log, "uas_eh_abort_handler 0 uas-tag ")) << log;
             EXPECT_TRUE(has(log, "uas_eh_host_reset_handler success")) << log;
             EXPECT_GT(e.model->port_resets, resets);
             // A reset normally leaves a Unit Attention that fails the next command. Up to three
             // TEST UNIT READY commands absorb it, stopping at the first that succeeds.
             for (int i = 0; i < 3 && run_cmd(e.sdev, tur, 0).result; i++)
                 ;
             o = run_cmd(e.sdev, read10(4), 512);
             EXPECT_EQ(o.result, 0);
             EXPECT_EQ(o.data[0], 4);
         }},
        {"a unit of an unknown id for a pending tag is dropped as bogus; the command recovers by a reset",
         [](sim::usb_storage &) {},
         [](uas_env &e) {
             ASSERT_TRUE(e.sdev);
             // Tag 1 belongs to a waiting command, unlike tag 300 in the row above, so here it is
             // the unit's id that makes the driver drop it.
             e.model->uas_faults.stray_id = 0x02;
             e.model->uas_faults.stray_tag = 1;
             run_cmd(e.sdev, read10(8), 512);
             for (int t = 0; t < 90000 && !has(test_log::plain(), "uas_eh_host_reset_handler success"); t += 100)
                 msleep(100);
             std::string log = test_log::plain();
             EXPECT_TRUE(has(log, "bogus IU 2 uas-tag 1")) << log;
             EXPECT_TRUE(has(log, "uas_eh_host_reset_handler success")) << log;
             for (int i = 0; i < 3 && run_cmd(e.sdev, tur, 0).result; i++)
                 ;
             outcome o = run_cmd(e.sdev, read10(8), 512);
             EXPECT_EQ(o.result, 0);
             EXPECT_EQ(o.data[0], 8);
         }},
        {"a Sense IU filling the status buffer and claiming more gives the 96 bytes it holds",
         [](sim::usb_storage &) {},
         [](uas_env &e) {
             ASSERT_TRUE(e.sdev);
             // Here the unit carries all 96 bytes and claims 200, so the length received is again
             // the limit: the smaller of 96 and 200 is 96.
             e.model->uas_faults.sense_length = 200;
             e.model->uas_faults.sense_bytes = 96;
             outcome o = run_cmd(e.sdev, read10(64), 512);
             e.model->uas_faults = {};
             EXPECT_EQ(status_byte(o.result), SAM_STAT_CHECK_CONDITION) << std::hex << o.result;
             EXPECT_TRUE(key_asc(o, ILLEGAL_REQUEST, 0x21, 0));
             EXPECT_TRUE(has(test_log::plain(), "uas_sense: urb length 96 disagrees with IU sense data length 200, "
                                                "using 96 bytes of sense data"))
                 << test_log::plain();
         }},
        {"with all tags busy the next command is refused with device busy, not failed",
         [](sim::usb_storage &) {},
         [](uas_env &e) {
             ASSERT_TRUE(e.sdev);
             // Every tag held (as by commands in flight); a command that the SCSI core queues.
             scsi_cmnd *holders[256];
             unsigned long flags;
             spin_lock_irqsave(&e.devinfo->lock, flags);
             for (int i = 0; i < e.devinfo->qdepth; i++) {
                 holders[i] = e.devinfo->cmnd[i];
                 e.devinfo->cmnd[i] = reinterpret_cast<scsi_cmnd *>(uintptr_t(0x1000 + i));
             }
             spin_unlock_irqrestore(&e.devinfo->lock, flags);
             // The driver keeps its per-command data directly behind the scsi_cmnd, so both sizes
             // are needed. Zeroed memory also gives the result check below its starting value of
             // 0.
             auto *cmd = static_cast<scsi_cmnd *>(kzalloc(sizeof(scsi_cmnd) + sizeof(uas_cmd_info), GFP_KERNEL));
             cmd->device = e.sdev;
             cmd->cmd_len = 6;
             cmd->sc_data_direction = DIR_NONE;
             // Called directly because the mid layer would hide a busy answer by queueing the
             // command again.
             EXPECT_EQ(e.host->hostt->queuecommand(e.host, cmd), SCSI_MLQUEUE_DEVICE_BUSY);
             EXPECT_EQ(cmd->result, 0) << "not completed";
             // The real entries return before the closing TEST UNIT READY, which needs a free tag.
             spin_lock_irqsave(&e.devinfo->lock, flags);
             for (int i = 0; i < e.devinfo->qdepth; i++)
                 e.devinfo->cmnd[i] = holders[i];
             spin_unlock_irqrestore(&e.devinfo->lock, flags);
             kfree(cmd);
             EXPECT_EQ(run_cmd(e.sdev, tur, 0).result, 0);
         }},
        {"an ASMedia 174C:55AA bus-powered bridge at high speed is left to usb-storage",
         [](sim::usb_storage &s) { s.set_identity(0x174c, 0x55aa, 50); },
         [](uas_env &e) {
             EXPECT_EQ(e.intf->dev.driver, &usb_storage_driver.driver) << test_log::plain();
             EXPECT_EQ(e.intf->cur_altsetting->desc.bAlternateSetting, 0);
             EXPECT_TRUE(has(test_log::plain(), "UAS is ignored for this device, using usb-storage instead"))
                 << test_log::plain();
         }},
    };
    // Each row builds its own machine and stick, so no fault or reset count carries over. The
    // trace names the failing row.
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        with_uas(r.before, r.check);
    }
}

TEST(uas, eight_reads_queued_at_once_complete_with_their_data_answered_newest_first)
{
    with_uas([](sim::usb_storage &s) { s.set_order(sim::usb_storage::uas_order::reverse); },
             [](uas_env &e) {
                 ASSERT_TRUE(e.sdev) << test_log::plain();
                 // All are below the 64-block capacity and fit in one byte, so the first and last
                 // data bytes identify the block. A reply matched to the wrong tag would show up
                 // as another block's number.
                 std::vector<u32> blocks = {3, 7, 11, 15, 19, 23, 27, 31};
                 // The stick holds its answers until all eight are queued on it.
                 e.model->uas_faults.hold = true;
                 unsigned before = e.model->max_active_tags();
                 std::vector<queued_read *> reads = start_reads(e.sdev, blocks);
                 for (int t = 0; t < 3000 && tags_in_use(e.devinfo) < 8; t += 5)
                     msleep(5);
                 EXPECT_EQ(tags_in_use(e.devinfo), 8u);
                 // A held tag only shows that the driver accepted the command. The pause lets the
                 // command units reach the stick, so that it has all eight to answer in reverse.
                 msleep(20);
                 e.model->uas_faults.hold = false;
                 wait_reads(reads);
                 for (queued_read *p : reads) {
                     EXPECT_EQ(p->o.result, 0) << p->block;
                     EXPECT_EQ(p->o.data[0], p->block);
                     EXPECT_EQ(p->o.data[511], p->block);
                     delete p;
                 }
                 // The stick's own peak count, which proves that the commands overlapped on the
                 // device and not merely in the driver's table.
                 EXPECT_GE(e.model->max_active_tags(), 8u);
                 EXPECT_GE(e.model->max_active_tags(), before);
             });
}

TEST(uas, bad_devices_and_an_unplug_end_in_errors_not_hangs)
{
    // A UAS setting missing one of its four pipe ids is not UAS: usb-storage takes setting 0.
    with_uas([](sim::usb_storage &s) { s.drop_pipe_usage(3); },
             [](uas_env &e) {
                 EXPECT_EQ(e.intf->dev.driver, &usb_storage_driver.driver) << test_log::plain();
                 EXPECT_EQ(e.intf->cur_altsetting->desc.bAlternateSetting, 0);
                 // Guards the direct use of altsetting[1] below.
                 ASSERT_EQ(e.intf->num_altsetting, 2u);
                 usb_host_endpoint *eps[4];
                 // Asks the driver's own helpers, so the failed endpoint search is shown to be the
                 // reason and not just the final binding.
                 EXPECT_EQ(uas_find_endpoints(&e.intf->altsetting[1], eps), -ENODEV);
                 EXPECT_FALSE(uas_use_uas_driver(e.intf, &uas_usb_ids[25], nullptr));
             });
    // A stick that stops answering: the error handler aborts the command and resets the host.
    with_uas([](sim::usb_storage &) {},
             [](uas_env &e) {
                 ASSERT_TRUE(e.sdev);
                 e.model->uas_faults.hold = true; // until the reset
                 // Blocks through the time-out and the error handling. Its result is not checked;
                 // the log and the second read show the recovery.
                 outcome o = run_cmd(e.sdev, read10(6), 512);
                 std::string log = test_log::plain();
                 EXPECT_TRUE(has(log, "uas_eh_abort_handler")) << log;
                 EXPECT_TRUE(has(log, "uas_eh_host_reset_handler success")) << log;
                     for (int i = 0; i < 3 && run_cmd(e.sdev, tur, 0).result; i++)
                     ;
                 o = run_cmd(e.sdev, read10(6), 512);
                 EXPECT_EQ(o.result, 0);
                 EXPECT_EQ(o.data[0], 6);
             });
    // Unplugged with commands in flight: each completes with DID_NO_CONNECT, the host goes.
    with_uas([](sim::usb_storage &) {},
             [](uas_env &e) {
                 ASSERT_TRUE(e.sdev);
                 e.model->uas_faults.hold = true;
                 std::vector<queued_read *> reads = start_reads(e.sdev, {1, 2, 3, 4});
                 // Unplugging before all four commands hold a tag would test commands that never
                 // started, so this waits for them first.
                 for (int t = 0; t < 3000 && tags_in_use(e.devinfo) < 4; t += 5)
                     msleep(5);
                 EXPECT_EQ(tags_in_use(e.devinfo), 4u);
                 e.m.unplug(1);
                 wait_reads(reads);
                 for (queued_read *p : reads) {
                     EXPECT_EQ(host_byte(p->o.result), DID_NO_CONNECT) << std::hex << p->o.result;
                     delete p;
                 }
                 EXPECT_TRUE(e.m.child(1, false) == nullptr);
                 // The disk's reference is given back here, and the null keeps with_uas from
                 // dropping it a second time.
                 scsi_device_put(e.sdev);
                 e.sdev = nullptr;
             });
    // Still readable after the scenario, because the log is cleared at the start of a run and not
    // at its end.
    EXPECT_TRUE(has(test_log::plain(), "USB disconnect")) << test_log::plain();
}
