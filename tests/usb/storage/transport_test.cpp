// The mass-storage driver on the booted kernel over the Hollywood EHCI driver and wiisim's EHCI
// controller and stick models (tests/usb/ehci_env.h): the stick binds "usb-storage", its host
// is scanned and its disk attached by the SCSI disk driver, and SCSI commands sent through the
// mid layer meet a stick that breaks the Bulk-Only rules in the ways its fault knobs choose:
// bogus residues, a status wrapper in place of data, a stray zero-length packet, odd and
// changing signatures, too much data, wrong tags, stalls, a sense request it cannot answer,
// a failing last block and odd Get Max LUN answers.  Resets are counted by the model.
#include "tests/usb/ehci_env.h"

#include "drivers/scsi/sd.h"
#include "drivers/usb/storage/usb.h"
#include "tests/scsi/scsi_env.h"
#include "tests/usb/storage/storage_env.h"

#include <vorel/err.h>
#include <vorel/kthread.h>
#include <vorel/sched.h>
#include <vorel/scsi/scsi_proto.h>
#include <vorel/slab.h>
#include <vorel/string.h>

using namespace vorel;
using namespace usb_test;
using namespace storage_test;

namespace {

// Set only after both driver initialisations succeed, so they run once for the whole process
// however many tests call with_storage.
bool storage_up;


// What a test body works with. The pointers are borrowed from with_storage and hold only while the
// body runs.
struct stick_env {
    ehci_machine &m;
    sim::usb_storage *model;
    us_device *us;
    scsi_host *host;
    scsi_device *sdev;
    unsigned port0, class0; // the model's reset counts when the body began
    // Counts from the snapshot taken after the scan, so resets made during enumeration do not
    // show: a model count of 1 at the start and 2 now gives 1.
    unsigned port_resets() const { return model->port_resets - port0; }
    unsigned class_resets() const { return model->class_resets - class0; }
};

// The driver's record of the stick in port 1 once its scan has ended, or null.
us_device *scanned_stick(ehci_machine &m)
{
    // A missing child or a stick without interface 0 yields null here, before any waiting.
    usb_device *stick = m.child(1);
    usb_interface *intf = stick ? usb_ifnum_to_if(stick, 0) : nullptr;
    if (!intf)
        return nullptr;
    us_device *us = nullptr;
    // Probing may still be under way, so the driver data is polled every 10 ms for up to 3 s. The
    // assignment sits in the condition: the loop ends as soon as a record appears, and us stays
    // null if none does.
    for (int t = 0; t < 3000 && !(us = static_cast<us_device *>(dev_get_drvdata(&intf->dev))); t += 10)
        msleep(10);
    // The record exists before its LUNs have been scanned, so a second poll gives the scan up to 5
    // s to clear its pending bit. A null us skips the loop.
    for (int t = 0; us && t < 5000 && test_bit(US_FLIDX_SCAN_PENDING, &us->dynamic_flags); t += 10)
        msleep(10);
    // The end of the scan does not mean the disk driver has finished with the device, so
    // outstanding probes are waited for as well.
    wait_for_device_probe();
    return us;
}

// Runs body with a stick in port 1 whose faults `setup` chose before it enumerated, once the
// driver has scanned it (sdev is LUN 0's device, or null when the scan found none).
void with_storage(std::function<void(sim::usb_storage &)> setup, std::function<void(stick_env &)> body)
{
    // An ASSERT inside a lambda returns from that lambda only. One that fails in the body
    // therefore still comes back here, and the device reference and delay_use are put right
    // afterwards.
    run_with_hub([&] {
        scsi_test::online();
        if (!storage_up) {
            ASSERT_EQ(init_sd(), 0);
            ASSERT_EQ(usb_storage_driver_init(), 0);
            storage_up = true;
        }
        unsigned saved_delay = delay_use;
        // Removes the wait before the scan, which is one second by default, so that each stick is
        // ready quickly.
        delay_use = 0;
        // The log is cleared at the start and not at the end, so callers can still search this
        // run's messages after with_storage has returned.
        test_log::clear();
        ehci_machine m;
        m.plug_stick(1);
        // The stick just plugged in is the first entry of devs. The machine keeps ownership and
        // the model is only borrowed.
        auto *model = static_cast<sim::usb_storage *>(m.devs[0].get());
        // Has to come before bind: faults that concern the scan's own commands, such as the
        // INQUIRY or Get Max LUN, would otherwise be set too late.
        setup(*model);
        ASSERT_EQ(m.bind(), 0) << test_log::plain();
        us_device *us = scanned_stick(m);
        ASSERT_TRUE(us) << test_log::plain();
        scsi_host *host = us_to_host(us);
        // The lookup takes a reference, which keeps sdev valid even if the body unplugs the stick.
        // It is dropped below, after the body.
        scsi_device *sdev = scsi_device_lookup(host, 0, 0, 0);
        stick_env env{m, model, us, host, sdev, model->port_resets, model->class_resets};
        body(env);
        if (sdev)
            scsi_device_put(sdev);
        delay_use = saved_delay;
    });
}


// Clears what a reset left for the next commands (a unit attention), then checks that a
// plain read works again.
void expect_recovered(stick_env &e)
{
    // Stops at the first TEST UNIT READY that succeeds, or after three. Its outcome is not
    // checked, because the read that follows decides whether the stick has recovered.
    for (int i = 0; i < 3 && run_cmd(e.sdev, tur, 0).result; i++)
        ;
    outcome o = run_cmd(e.sdev, read10(7), 512);
    EXPECT_EQ(o.result, 0);
    // Each block of the default stick is expected to hold its own number, so 7 in the first and
    // last byte shows that the whole of block 7 arrived, and not some other block.
    EXPECT_EQ(o.data[0], 7);
    EXPECT_EQ(o.data[511], 7);
}


} // namespace

TEST(storage_transport, a_stick_binds_is_scanned_and_its_disk_attached)
{
    with_storage([](sim::usb_storage &) {}, [](stick_env &e) {
        ASSERT_TRUE(e.sdev) << test_log::plain();
        EXPECT_TRUE(has(test_log::plain(), "USB Mass Storage device detected")) << test_log::plain();
        EXPECT_STREQ(e.us->transport_name, "Bulk");
        EXPECT_STREQ(e.us->protocol_name, "Transparent SCSI");
        EXPECT_EQ(e.us->max_lun, 0);
        EXPECT_EQ(e.sdev->request_queue->limits.max_hw_sectors, 240u);
        // The rule for failures of the last block starts switched on. A later row shows a
        // successful read of that block turning it off.
        EXPECT_EQ(e.us->use_last_sector_hacks, 1);
        outcome o = run_cmd(e.sdev, read10(5, 2), 1024);
        EXPECT_EQ(o.result, 0);
        // Two blocks from block 5: byte 0 belongs to block 5 and byte 1023 is the last one of
        // block 6, so both blocks came in order.
        EXPECT_EQ(o.data[0], 5);
        EXPECT_EQ(o.data[1023], 6);
        EXPECT_EQ(o.resid, 0);
        EXPECT_EQ(e.class_resets(), 0u);
    });
}

TEST(storage_transport, the_bulk_only_edge_cases_as_the_transport_rules_say)
{
    // Faults that the scan must meet are set in `before` and stay on. Faults meant for one command
    // are switched on and off around it in `check`, so that the scan and the recovery read run
    // without them.
    struct row {
        const char *name;
        std::function<void(sim::usb_storage &)> before; // before enumeration
        std::function<void(stick_env &)> check;
    } rows[] = {
        {"an INQUIRY answered with residue 36 marks the residues bogus",
         [](sim::usb_storage &s) { s.faults.inquiry_full_residue = true; },
         [](stick_env &e) {
             ASSERT_TRUE(e.sdev);
             // The scan's own INQUIRY has already met the fault, so the flag is expected before
             // this test sends a command. With it set, the residue of 36 is no longer reported and
             // resid is 0.
             EXPECT_TRUE(e.us->fixed_flags & US_FL_IGNORE_RESIDUE);
             outcome o = run_cmd(e.sdev, inquiry36, 36);
             EXPECT_EQ(o.result, 0);
             EXPECT_EQ(o.resid, 0);
             EXPECT_EQ(std::string(reinterpret_cast<char *>(o.data.data() + 8), 8), "wiisim  ");
         }},
        {"a status wrapper in place of READ data completes the command from it",
         [](sim::usb_storage &) {},
         [](stick_env &e) {
             e.model->faults.csw_for_read = true;
             outcome o = run_cmd(e.sdev, read10(5), 512);
             e.model->faults.csw_for_read = false;
             EXPECT_EQ(o.result, 0);
             // No data came at all, so the whole request of 512 bytes is left over.
             EXPECT_EQ(o.resid, 512);
             // The status wrapper is 13 bytes long and landed in the data buffer. run_cmd filled
             // that buffer with 0xee, so zeros here mean that the wrapper was wiped and not handed
             // on as data.
             EXPECT_EQ(std::vector<u8>(o.data.begin(), o.data.begin() + 13), std::vector<u8>(13, 0));
             EXPECT_EQ(e.class_resets() + e.port_resets(), 0u);
             expect_recovered(e);
         }},
        {"a zero-length packet before the status wrapper is absorbed",
         [](sim::usb_storage &) {},
         [](stick_env &e) {
             e.model->faults.zlp_before_csw = true;
             outcome o = run_cmd(e.sdev, read10(9), 512);
             e.model->faults.zlp_before_csw = false;
             EXPECT_EQ(o.result, 0);
             EXPECT_EQ(o.data[0], 9);
             EXPECT_EQ(e.port_resets(), 0u);
         }},
        {"a constant odd signature is accepted",
         [](sim::usb_storage &s) { s.faults.csw_signature = 0x55534253; },
         [](stick_env &e) {
             ASSERT_TRUE(e.sdev);
             // The odd value was there from the first status wrapper, so the driver took it as
             // this stick's signature and compares later wrappers with it.
             EXPECT_EQ(le32_to_cpu(e.us->csw_signature), 0x55534253u);
             outcome o = run_cmd(e.sdev, read10(3), 512);
             EXPECT_EQ(o.result, 0);
             EXPECT_EQ(o.data[0], 3);
             EXPECT_EQ(e.port_resets(), 0u);
             EXPECT_EQ(e.class_resets(), 0u);
         }},
        {"a signature that changes is a transport error and a reset",
         [](sim::usb_storage &) {},
         [](stick_env &e) {
             // Here the scan has already recorded the usual signature, so the same value that the
             // row above accepts is now a mismatch.
             e.model->faults.csw_signature = 0x55534253;
             outcome o = run_cmd(e.sdev, read10(3), 512);
             e.model->faults.csw_signature = 0x53425355;
             EXPECT_EQ(host_byte(o.result), DID_ERROR) << std::hex << o.result;
             // Only a lower bound is checked, since recovery may reset the port more than once.
             EXPECT_GE(e.port_resets(), 1u);
             EXPECT_EQ(e.class_resets(), 0u); // the port reset worked
             expect_recovered(e);
         }},
        {"too much data gives ILLEGAL REQUEST, invalid field, without a reset",
         [](sim::usb_storage &) {},
         [](stick_env &e) {
             e.model->faults.oversend = true;
             outcome o = run_cmd(e.sdev, inquiry36, 36);
             e.model->faults.oversend = false;
             EXPECT_EQ(status_byte(o.result), SAM_STAT_CHECK_CONDITION) << std::hex << o.result;
             EXPECT_TRUE(key_asc(o, ILLEGAL_REQUEST, 0x24, 0));
             EXPECT_EQ(e.port_resets(), 0u);
             EXPECT_EQ(e.class_resets(), 0u);
             expect_recovered(e);
         }},
        {"a stick that fails the large sense request is asked again for 18 bytes",
         [](sim::usb_storage &s) { s.faults.big_sense_fails = true; },
         [](stick_env &e) {
             // Forces the large sense request to be tried first. After the failure the two flags
             // must have changed places, so that later commands ask for the short form straight
             // away.
             e.us->fixed_flags |= US_FL_SANE_SENSE;
             e.us->fixed_flags &= ~US_FL_BAD_SENSE;
             outcome o = run_cmd(e.sdev, read10(1000), 512); // past the end of 64 blocks
             EXPECT_EQ(status_byte(o.result), SAM_STAT_CHECK_CONDITION) << std::hex << o.result;
             // The sense data still reaches the caller, so the second request was made within the
             // same command.
             EXPECT_TRUE(key_asc(o, ILLEGAL_REQUEST, 0x21, 0));
             EXPECT_TRUE(e.us->fixed_flags & US_FL_BAD_SENSE);
             EXPECT_FALSE(e.us->fixed_flags & US_FL_SANE_SENSE);
             expect_recovered(e);
         }},
        {"a read past the end fails alone",
         [](sim::usb_storage &) {},
         [](stick_env &e) {
             // The stick has blocks 0 to 63, so 64 is the first one past the end.
             outcome o = run_cmd(e.sdev, read10(64), 512);
             EXPECT_EQ(status_byte(o.result), SAM_STAT_CHECK_CONDITION);
             EXPECT_TRUE(key_asc(o, ILLEGAL_REQUEST, 0x21, 0));
             EXPECT_EQ(e.port_resets(), 0u);
             expect_recovered(e);
         }},
        {"a wrong status tag is a transport error and a reset",
         [](sim::usb_storage &) {},
         [](stick_env &e) {
             e.model->faults.wrong_tag = true;
             outcome o = run_cmd(e.sdev, read10(2), 512);
             e.model->faults.wrong_tag = false;
             EXPECT_EQ(host_byte(o.result), DID_ERROR) << std::hex << o.result;
             EXPECT_GE(e.port_resets(), 1u);
             EXPECT_EQ(e.class_resets(), 0u); // the port reset worked
             expect_recovered(e);
         }},
        {"stalled data and status pipes end in a reset, not a hang",
         [](sim::usb_storage &) {},
         [](stick_env &e) {
             e.model->faults.stall_data_and_csw = true;
             outcome o = run_cmd(e.sdev, read10(2), 512);
             e.model->faults.stall_data_and_csw = false;
             EXPECT_EQ(host_byte(o.result), DID_ERROR) << std::hex << o.result;
             EXPECT_GE(e.port_resets(), 1u);
             expect_recovered(e);
         }},
        {"three failures of the last block give record not found, one success ends the rule",
         [](sim::usb_storage &) {},
         [](stick_env &e) {
             // Block 63 is the last one. run_cmd asks for no retries, so each call counts as one
             // failure.
             e.model->faults.bad_block = 63;
             outcome a = run_cmd(e.sdev, read10(63), 512);
             outcome b = run_cmd(e.sdev, tur, 0); // does not reset the count
             outcome c = run_cmd(e.sdev, read10(63), 512);
             // Failures a and c are the first and second, as the TEST UNIT READY between them does
             // not count. This third one has its code changed from 0x11 to 0x14.
             outcome d = run_cmd(e.sdev, read10(63), 512);
             EXPECT_TRUE(key_asc(a, MEDIUM_ERROR, 0x11, 0));
             EXPECT_EQ(b.result, 0);
             EXPECT_TRUE(key_asc(c, MEDIUM_ERROR, 0x11, 0));
             EXPECT_TRUE(key_asc(d, MEDIUM_ERROR, 0x14, 0));
             // Another command resets the count.
             run_cmd(e.sdev, read10(62), 512);
             // Would be the fourth failure in a row, but the read of block 62 restarted the count,
             // so it is a first failure again and keeps 0x11.
             EXPECT_TRUE(key_asc(run_cmd(e.sdev, read10(63), 512), MEDIUM_ERROR, 0x11, 0));
             // A block number that no command reaches, which turns the fault off.
             e.model->faults.bad_block = ~uint64_t(0);
             outcome ok = run_cmd(e.sdev, read10(63), 512);
             EXPECT_EQ(ok.result, 0);
             EXPECT_EQ(e.us->use_last_sector_hacks, 0);
             e.model->faults.bad_block = 63;
             // With the rule switched off, the third failure keeps 0x11 too, where it gave 0x14
             // before.
             for (int i = 0; i < 3; i++)
                 EXPECT_TRUE(key_asc(run_cmd(e.sdev, read10(63), 512), MEDIUM_ERROR, 0x11, 0));
             e.model->faults.bad_block = ~uint64_t(0);
         }},
        {"Get Max LUN answering 16 leaves one LUN",
         [](sim::usb_storage &s) { s.faults.max_lun = 16; },
         [](stick_env &e) {
             ASSERT_TRUE(e.sdev);
             EXPECT_EQ(e.us->max_lun, 0);
             EXPECT_TRUE(has(test_log::plain(), "Max LUN 16 is not valid, using 0 instead")) << test_log::plain();
             // An answer reduced to 0 does not narrow the host's limit to one LUN; it stays at 8.
             EXPECT_EQ(e.host->max_lun, 8u);
         }},
        {"Get Max LUN answering 9 scans LUNs 0-9",
         [](sim::usb_storage &s) { s.faults.max_lun = 9; },
         [](stick_env &e) {
             ASSERT_TRUE(e.sdev);
             EXPECT_EQ(e.us->max_lun, 9);
             // The driver's max_lun is the highest LUN number while the host's is a count, so 9
             // becomes 10.
             EXPECT_EQ(e.host->max_lun, 10u);
             EXPECT_TRUE(e.sdev->sdev_bflags & (1ull << 1)); // scan every LUN
         }},
    };
    // Each row gets its own machine and stick, so flags, counters and signatures changed by one
    // row do not reach the next.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        with_storage(r.before, [&](stick_env &e) {
            ASSERT_TRUE(e.sdev) << test_log::plain();
            r.check(e);
        });
        EXPECT_FALSE(has(test_log::plain(), "WARNING")) << test_log::plain();
    }
}

namespace {

// The LUN and operation code of each command that reached the transport.
std::vector<std::pair<u64, u8>> transported;
int counting_transport(scsi_cmnd *srb, us_device *us)
{
    // Noted before the real transport runs, so a command that fails there is still listed.
    transported.emplace_back(srb->device->lun, srb->cmnd[0]);
    return usb_stor_Bulk_transport(srb, us);
}

} // namespace

TEST(storage_transport, the_control_thread_and_the_glue_answer_some_commands_themselves)
{
    with_storage([](sim::usb_storage &) {}, [](stick_env &e) {
        ASSERT_TRUE(e.sdev);
        // What reaches the transport, through the real one.
        e.us->transport = counting_transport;
        transported.clear();
        // FIX_INQUIRY: the answer comes from the table (the class row has no names) and the
        // device's release; the device sees nothing.
        e.us->fixed_flags |= US_FL_FIX_INQUIRY;
        outcome o = run_cmd(e.sdev, inquiry36, 36);
        e.us->fixed_flags &= ~US_FL_FIX_INQUIRY;
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(std::vector<u8>(o.data.begin(), o.data.begin() + 8),
                  (std::vector<u8>{0x00, 0x80, 0x02, 0x02, 0x1f, 0, 0, 0}));
        // The blanks are 8 for the vendor and 16 for the product, followed by the four digits of
        // the release.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(o.data.data() + 8), 28), std::string(24, ' ') + "0100");
        // NO_ATA_1X: ATA pass-through is refused at queueing.
        e.us->fixed_flags |= US_FL_NO_ATA_1X;
        std::vector<u8> ata16(16, 0);
        ata16[0] = ATA_16;
        o = run_cmd(e.sdev, ata16, 0);
        e.us->fixed_flags &= ~US_FL_NO_ATA_1X;
        EXPECT_EQ(status_byte(o.result), SAM_STAT_CHECK_CONDITION);
        EXPECT_TRUE(key_asc(o, ILLEGAL_REQUEST, 0x24, 0));
        // A LUN beyond max_lun: bad target, the device untouched.
        EXPECT_EQ(scsi_add_device(e.host, 0, 0, 2), -ENODEV);
        // An ordinary command that must get through. Without it an empty list would satisfy the
        // loop below even if the recording transport were never called.
        EXPECT_EQ(run_cmd(e.sdev, tur, 0).result, 0);
        // Put back before the list is examined, so that later commands are not added to it.
        e.us->transport = usb_stor_Bulk_transport;
        bool tur_seen = false;
        for (auto &c : transported) {
            EXPECT_EQ(c.first, 0u) << "a command for LUN " << c.first << " reached the device";
            // Covers both the INQUIRY answered from the table and any that the attempt to add LUN
            // 2 might have sent.
            EXPECT_NE(c.second, INQUIRY);
            EXPECT_NE(c.second, ATA_16);
            tur_seen |= c.second == TEST_UNIT_READY;
        }
        EXPECT_TRUE(tur_seen);
    });
}

TEST(storage_transport, max_sectors_reads_and_takes_a_sector_count)
{
    with_storage([](sim::usb_storage &) {}, [](stick_env &e) {
        ASSERT_TRUE(e.sdev);
        const attribute_group *g = usb_stor_host_template.sdev_groups[0];
        // The group holds pointers to the embedded attribute, so container_of finds the
        // device_attribute around it, whose show and store are then called directly, without a
        // sysfs file.
        auto *attr = container_of(g->attrs[0], device_attribute, attr);
        EXPECT_STREQ(attr->attr.name, "max_sectors");
        EXPECT_EQ(attr->attr.mode, 0644);
        char buf[4096];
        ASSERT_GT(attr->show(&e.sdev->sdev_gendev, attr, buf), 0);
        EXPECT_STREQ(buf, "240\n");
        // A successful store returns the number of bytes it took, here both characters of "64".
        EXPECT_EQ(attr->store(&e.sdev->sdev_gendev, attr, "64", 2), 2);
        ASSERT_GT(attr->show(&e.sdev->sdev_gendev, attr, buf), 0);
        EXPECT_STREQ(buf, "64\n");
        EXPECT_EQ(attr->store(&e.sdev->sdev_gendev, attr, "abc", 3), -EINVAL);
        ASSERT_GT(attr->show(&e.sdev->sdev_gendev, attr, buf), 0);
        EXPECT_STREQ(buf, "64\n");
        // Reads still work with the smaller transfers.
        outcome o = run_cmd(e.sdev, read10(0, 64), 64 * 512);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.data[63 * 512], 63);
    });
}

TEST(storage_transport, a_write_protected_stick_is_a_read_only_disk)
{
    // An empty run, made only so that the SCSI and storage drivers are initialised. The rest of
    // the test plugs in its own stick without with_storage, and may be the first test to run.
    with_storage([](sim::usb_storage &) {}, [](stick_env &) {});
    char path[] = "/tmp/usbstor-ro-XXXXXX";
    int fd = mkstemp(path);
    std::vector<u8> img(64 * 512, 0x5a);
    ASSERT_EQ(write(fd, img.data(), img.size()), ::ssize_t(img.size()));
    close(fd);
    std::string err;
    // The image is shared between this test and the stick model, and is opened here with its
    // read-only argument set.
    std::shared_ptr<sim::usb_image> image(sim::usb_image::open(path, err, true));
    ASSERT_TRUE(image) << err;
    run_with_hub([&] {
        ehci_machine m;
        m.plug(1, std::make_unique<sim::usb_storage>(image, sim::usb_speed::high, "574949530001"));
        unsigned saved = delay_use;
        delay_use = 0;
        ASSERT_EQ(m.bind(), 0);
        us_device *us = scanned_stick(m);
        ASSERT_TRUE(us);
        scsi_device *sdev = scsi_device_lookup(us_to_host(us), 0, 0, 0);
        ASSERT_TRUE(sdev);
        auto *sdkp = static_cast<scsi_disk *>(dev_get_drvdata(&sdev->sdev_gendev));
        ASSERT_TRUE(sdkp);
        EXPECT_TRUE(sdkp->write_prot);
        EXPECT_TRUE(get_disk_ro(sdkp->disk));
        std::vector<u8> write10 = {WRITE_10, 0, 0, 0, 0, 1, 0, 0, 1, 0};
        // Sent through the mid layer and not through the disk, so the disk's read-only state does
        // not stop it and the refusal comes from the stick. The buffer holds 0xee: had the write
        // got through, bytes 512 to 1023 of the image would no longer be 0x5a.
        outcome o = run_cmd(sdev, write10, 512, false);
        EXPECT_EQ(status_byte(o.result), SAM_STAT_CHECK_CONDITION);
        EXPECT_EQ(o.sshdr.sense_key, DATA_PROTECT);
        scsi_device_put(sdev);
        delay_use = saved;
    });
    // Read back from the file itself once the machine is gone, so the comparison does not depend
    // on what the model reports.
    std::vector<u8> after(img.size());
    fd = open(path, O_RDONLY);
    ASSERT_EQ(read(fd, after.data(), after.size()), ::ssize_t(after.size()));
    close(fd);
    unlink(path);
    EXPECT_EQ(after, img);
}

namespace {

// Shared by the test and its reader thread. The thread alone writes the outcome until it signals
// done; only then may the test read or free the record.
struct pending_read {
    scsi_device *sdev;
    outcome o;
    completion done;
};

int read_thread(void *arg)
{
    auto *p = static_cast<pending_read *>(arg);
    // The outcome starts with result 0, so the first read is always made. The loop ends at the
    // first failure, or after 200 reads of 32 KiB if none fails, so the thread cannot run for
    // ever.
    for (int i = 0; i < 200 && p->o.result == 0; i++)
        p->o = run_cmd(p->sdev, read10(0, 64), 64 * 512);
    // The thread must not touch p after this, as the waiting test may delete it.
    complete(&p->done);
    return 0;
}

} // namespace

TEST(storage_transport, a_stick_pulled_out_during_commands_ends_them_with_errors)
{
    with_storage([](sim::usb_storage &) {}, [](stick_env &e) {
        ASSERT_TRUE(e.sdev);
        auto *p = new pending_read{e.sdev, {}, {}};
        init_completion(&p->done);
        // The new thread does not run until it is woken, and failure is reported as an error
        // pointer, not as null.
        task_struct *t = kthread_create(read_thread, p, "usbstor-reader");
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        // Gives the reader time to get going, so that the stick disappears while it is sending
        // commands.
        msleep(5);
        e.m.unplug(1);
        // Has no time limit: a command that never ended would keep the test waiting here.
        wait_for_completion(&p->done);
        // The last command failed (no connection, an error, or the device gone), nothing hung.
        EXPECT_NE(p->o.result, 0);
        EXPECT_TRUE(e.m.child(1, false) == nullptr);
        delete p;
    });
    EXPECT_TRUE(has(test_log::plain(), "USB disconnect")) << test_log::plain();
}
