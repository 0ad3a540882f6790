// Scanning a host: the scan parameter, INQUIRY lengths and qualifiers, REPORT LUNS (with a
// list longer than the first buffer or claiming more than it holds), the sequential scan and
// its limits, target order and the adapter's own id, asynchronous scans and rescans.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <tests/shared/printk_capture.h>
#include <vorel/moduleparam.h>
#include <vorel/string.h>

#include "drivers/scsi/scsi_devinfo.h"
#include "scsi_env.h"

using namespace vorel;
using scsi_test::test_host;

namespace {

// Sets a built-in parameter as the command line or /sys/module would.
void set_param(const char *name, const char *val)
{
    // The walk covers the built-in parameter table between its two section bounds and compares
    // full names, so the module prefix must be part of the name, as in "scsi_mod.scan".
    for (const kernel_param *kp = __start___param; kp < __stop___param; ++kp)
        if (std::string(kp->name) == name) {
            // The value goes through the parameter's own set operation, so text it cannot parse
            // shows up here. An ASSERT leaves this helper alone, not the calling test, which would
            // go on with the old value.
            ASSERT_EQ(kp->ops->set(val, kp), 0);
            return;
        }
    // Reached when no name matched, since a match returns above; a misspelt name therefore fails
    // the test instead of leaving the mode unchanged.
    FAIL() << name;
}

// Restores "scsi_mod.scan" when a test ends.
struct scan_mode {
    explicit scan_mode(const char *m) { set_param("scsi_mod.scan", m); }
    // Writes "sync" whatever the mode was before, so an inner scope nested in another would not
    // bring back the outer one's mode.
    ~scan_mode() { set_param("scsi_mod.scan", "sync"); }
};

using scsi_test::addr;
using scsi_test::devices;

// A host with no units yet, ids below max_id and LUNs below max_lun.
test_host *scan_host(unsigned max_id = 1, u64 max_lun = 8)
{
    test_host *th = scsi_test::make_host(64, false);
    // Both limits are exclusive: with the defaults, id 0 and LUNs 0 to 7 can be scanned. They are
    // set before scsi_add_host, so the host is never registered with other limits.
    th->shost->max_id = max_id;
    th->shost->max_lun = max_lun;
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. A failure is recorded
    // and the host is still returned.
    EXPECT_EQ(scsi_add_host(th->shost, nullptr), 0);
    return th;
}

// The allocation lengths of the commands with this operation code, in order (for INQUIRY:
// the standard data of LUN 0 of target 0).
std::vector<unsigned> lengths(test_host *th, u8 opcode)
{
    std::vector<unsigned> v;
    for (size_t i = 0; i < th->cdbs.size(); i++) {
        // cdbs and addrs run in parallel: entry i of one is the command, entry i of the other the
        // address it went to.
        auto &c = th->cdbs[i];
        // Bit 0 of byte 1 asks for a vital product data page. Those requests have lengths of their
        // own and would mix with the standard ones being checked.
        if (c[0] == INQUIRY && ((c[1] & 1) || th->addrs[i] != addr{0, 0, 0}))
            continue;
        // INQUIRY keeps the low byte of its length in byte 4, enough for values up to 255. REPORT
        // LUNS has four bytes, high byte first: 4808 is 0, 0, 0x12, 0xc8, that is 18 * 256 + 200.
        if (c[0] == opcode)
            v.push_back(opcode == INQUIRY ? c[4] : unsigned(c[6]) << 24 | c[7] << 16 | c[8] << 8 | c[9]);
    }
    return v;
}

} // namespace

// The same unit is scanned under two modes. "none" turns away even manual requests, while "manual"
// lets through those marked SCSI_SCAN_MANUAL and ignores the ordinary host scan and the rescan.
TEST(scsi_scan, scan_parameter_none_and_manual)
{
    scsi_test::run([] {
        test_host *th = scan_host();
        scsi_test::add_unit(th, 0, 0, 0);
        {
            scan_mode m("none");
            scsi_scan_host(th->shost);
            scsi_scan_target(&th->shost->shost_gendev, 0, 0, SCAN_WILD_CARD, SCSI_SCAN_MANUAL);
            EXPECT_EQ(PTR_ERR(__scsi_add_device(th->shost, 0, 0, 0, nullptr)), -ENODEV);
            EXPECT_TRUE(devices(th->shost).empty());
            // The refusal comes before any command is sent, so an empty device list here does not
            // mean that the unit failed to answer.
            EXPECT_EQ(th->queuecommand_calls, 0u);
            // The "scan" attribute's entry does not look at the parameter.
            EXPECT_EQ(scsi_scan_host_selected(th->shost, 0, 0, SCAN_WILD_CARD, SCSI_SCAN_MANUAL), 0);
            EXPECT_EQ(devices(th->shost), (std::vector<addr>{{0, 0, 0}}));
        }
        scsi_device *sdev = scsi_device_lookup(th->shost, 0, 0, 0);
        ASSERT_NE(sdev, nullptr);
        // The device found above has to go, or the next block's check for an empty list would
        // fail. The lookup took a reference, which the put gives back after the removal.
        scsi_remove_device(sdev);
        scsi_device_put(sdev);
        {
            scan_mode m("manual");
            scsi_scan_host(th->shost);
            scsi_scan_target(&th->shost->shost_gendev, 0, 0, SCAN_WILD_CARD, SCSI_SCAN_RESCAN);
            EXPECT_TRUE(devices(th->shost).empty());
            scsi_scan_target(&th->shost->shost_gendev, 0, 0, SCAN_WILD_CARD, SCSI_SCAN_MANUAL);
            EXPECT_EQ(devices(th->shost), (std::vector<addr>{{0, 0, 0}}));
        }
        // Values out of the host's range.
        EXPECT_EQ(scsi_scan_host_selected(th->shost, 1, 0, 0, SCSI_SCAN_MANUAL), -EINVAL);
        // Id 1 equals max_id and LUN 8 below equals max_lun: the first values past the range, both
        // refused.
        EXPECT_EQ(scsi_scan_host_selected(th->shost, 0, 1, 0, SCSI_SCAN_MANUAL), -EINVAL);
        EXPECT_EQ(scsi_scan_host_selected(th->shost, 0, 0, 8, SCSI_SCAN_MANUAL), -EINVAL);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_scan, inquiry_lengths)
{
    scsi_test::run([] {
        struct row {
            const char *what;
            unsigned inquiry_length;
            bool fail_second;
            // The lengths expected on the wire, in order. The first INQUIRY asks for 36 bytes; the
            // unit's answer decides whether a longer one follows.
            std::vector<unsigned> sent;
            unsigned kept;
        } rows[] = {
            {"standard 36 bytes", 36, false, {36}, 36},
            {"96 bytes: asked again for all", 96, false, {36, 96}, 96},
            {"additional length 251: response too long, first length kept", 256, false, {36}, 36},
            {"20 bytes stored as 36", 20, false, {36}, 36},
            // The larger second INQUIRY fails (each try): a third with the first length.
            {"second fails, third accepted", 96, true, {36, 96, 96, 96, 96, 36}, 36},
        };
        for (auto &r : rows) {
            SCOPED_TRACE(r.what);
            test_host *th = scan_host();
            scsi_test::add_unit(th, 0, 0, 0).knob().inquiry_length = r.inquiry_length;
            if (r.fail_second)
                th->answer = [](const std::vector<uint8_t> &c) {
                    // Requests above 36 bytes fail and -1 leaves the rest to the model. The
                    // 96-byte request is thus sent four times, the first try and three retries,
                    // before the fallback to 36 gets its answer.
                    return c[0] == INQUIRY && c[4] > 36 ? DID_ERROR << 16 : -1;
                };
            test_log::clear();
            scsi_scan_host(th->shost);
            EXPECT_EQ(lengths(th, INQUIRY), r.sent);
            scsi_device *sdev = scsi_device_lookup(th->shost, 0, 0, 0);
            ASSERT_NE(sdev, nullptr);
            EXPECT_EQ(sdev->inquiry_len, r.kept);
            std::string log = test_log::plain();
            // Comparing two truth values checks both ways: the message must appear in the 20-byte
            // row and must be missing from the others.
            EXPECT_EQ(log.find("INQUIRY result too short (20), using 36") != std::string::npos, r.inquiry_length == 20);
            EXPECT_EQ(log.find("96 byte inquiry failed.  Consider BLIST_INQUIRY_36 for this device") != std::string::npos,
                      r.fail_second);
            scsi_device_put(sdev);
            scsi_test::remove_host(th);
        }
    });
}

TEST(scsi_scan, short_inquiry_message_once_per_host)
{
    scsi_test::run([] {
        // Ids 0 and 1 are in range, so two units on one host give the short answer and the second
        // must stay quiet.
        test_host *th = scan_host(2);
        scsi_test::add_unit(th, 0, 0, 0).knob().inquiry_length = 20;
        scsi_test::add_unit(th, 0, 1, 0).knob().inquiry_length = 20;
        test_log::clear();
        scsi_scan_host(th->shost);
        EXPECT_EQ(devices(th->shost).size(), 2u);
        std::string log = test_log::plain();
        size_t at = log.find("INQUIRY result too short");
        ASSERT_NE(at, std::string::npos);
        // Searching from one past the first hit finds a second copy if there is one.
        EXPECT_EQ(log.find("INQUIRY result too short", at + 1), std::string::npos);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_scan, garbage_inquiry_strings_are_blanked)
{
    scsi_test::run([] {
        test_host *th = scan_host();
        auto &u = scsi_test::add_unit(th, 0, 0, 0);
        // The length of 6 is given because the text holds a zero byte, which would otherwise end
        // it. The literal is split after \x01 since C is a hex digit and would be read as part of
        // the escape.
        u.knob().vendor = std::string("AB\x01" "C\0XY", 6);
        u.knob().product = "caf\xe9\x7f" "disk";
        scsi_scan_host(th->shost);
        scsi_device *sdev = scsi_device_lookup(th->shost, 0, 0, 0);
        ASSERT_NE(sdev, nullptr);
        // The byte 0x01 becomes a space, and from the zero byte on everything is blanked, so X and
        // Y are lost too. The field is 8 bytes without a terminator, hence the explicit length.
        EXPECT_EQ(std::string(sdev->vendor, 8), "AB C    ");
        // Bytes 0xe9 and 0x7f lie outside printable ASCII and turn into one space each; the rest
        // pads the field to 16.
        EXPECT_EQ(std::string(sdev->model, 16), "caf  disk       ");
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}

TEST(scsi_scan, report_luns)
{
    scsi_test::run([] {
        struct row {
            const char *what;
            uint8_t lun0_qualifier;
            int listed;             // LUNs REPORT LUNS lists (0 .. listed-1)
            int64_t claimed;        // list length the header claims (-1: the true one)
            u64 max_lun;
            std::vector<u64> units; // LUNs that exist
            // A list takes 8 bytes of header and 8 per LUN, so the first 4096 bytes hold 511 LUNs.
            // 600 LUNs need 600 * 8 + 8 = 4808, and a claimed length of 8000 leads to a request
            // for 8008.
            std::vector<unsigned> sent;
            std::vector<u64> found;
            const char *message;
        } rows[] = {
            {"three LUNs listed", 0, 3, -1, 8, {0, 1, 2}, {4096}, {0, 1, 2}, nullptr},
            {"qualifier 3 at LUN 0 still lists the others", 3, 3, -1, 8, {0, 1, 2}, {4096}, {1, 2}, nullptr},
            {"600 LUNs re-read in 4808 bytes", 0, 600, -1, 3, {0, 1, 2}, {4096, 4808}, {0, 1, 2},
             "lun4 has a LUN larger than allowed by the host adapter"},
            {"a length past what came: cut to it", 0, 3, 8000, 8, {0, 1, 2}, {4096, 8008}, {0, 1, 2}, nullptr},
            {"a listed LUN that is missing", 0, 4, -1, 8, {0, 1, 3}, {4096}, {0, 1, 3}, nullptr},
        };
        for (auto &r : rows) {
            SCOPED_TRACE(r.what);
            test_host *th = scan_host(1, r.max_lun);
            for (u64 l : r.units) {
                auto &u = scsi_test::add_unit(th, 0, 0, l);
                u.knob().report_luns = r.listed;
                u.knob().report_luns_length = r.claimed;
                if (l == 0)
                    u.knob().peripheral_qualifier = r.lun0_qualifier;
            }
            test_log::clear();
            scsi_scan_host(th->shost);
            EXPECT_EQ(lengths(th, REPORT_LUNS), r.sent);
            std::vector<addr> want;
            for (u64 l : r.found)
                want.emplace_back(0, 0, l);
            // The order counts as well: the devices must appear in the order in which their LUNs
            // were listed.
            EXPECT_EQ(devices(th->shost), want);
            if (r.message)
                EXPECT_NE(test_log::plain().find(r.message), std::string::npos);
            scsi_test::remove_host(th);
        }
    });
}

TEST(scsi_scan, sequential_scan_of_a_scsi2_device)
{
    scsi_test::run([] {
        // The row matches the vendor and model given to the units below, so the two cases differ
        // in nothing but the model name.
        ASSERT_EQ(scsi_dev_info_list_add_keyed(0, "scsi2", "sparse", nullptr, BLIST_SPARSELUN, SCSI_DEVINFO_GLOBAL), 0);
        struct row {
            const char *what;
            const char *model;
            std::vector<u64> found;
            size_t inquiries;
        } rows[] = {
            // LUNs 1 and 2, then the missing 3 ends it.
            {"stops at the first missing LUN", "plain", {0, 1, 2}, 4},
            // Every LUN below 8 (SCSI-2 without LARGELUN).
            {"sparse: every LUN below 8", "sparse", {0, 1, 2, 5, 7}, 8},
        };
        for (auto &r : rows) {
            SCOPED_TRACE(r.what);
            // The host would allow LUNs up to 15, so it is not the host's limit that keeps the
            // existing LUN 9 from being found.
            test_host *th = scan_host(1, 16);
            for (u64 l : {0, 1, 2, 5, 7, 9}) {
                auto &u = scsi_test::add_unit(th, 0, 0, l);
                u.knob().version = 0x02; // SCSI-2
                // The unit could answer REPORT LUNS with ten entries; the check below that none
                // was sent shows that the SCSI-2 version alone leads to the sequential scan.
                u.knob().report_luns = 10;
                u.knob().vendor = "scsi2";
                u.knob().product = r.model;
            }
            scsi_scan_host(th->shost);
            EXPECT_TRUE(lengths(th, REPORT_LUNS).empty());
            size_t inquiries = 0;
            for (auto &c : th->cdbs)
                inquiries += c[0] == INQUIRY && !(c[1] & 1);
            EXPECT_EQ(inquiries, r.inquiries);
            std::vector<addr> want;
            for (u64 l : r.found)
                want.emplace_back(0, 0, l);
            EXPECT_EQ(devices(th->shost), want);
            scsi_test::remove_host(th);
        }
    });
}

TEST(scsi_scan, target_order_and_own_id)
{
    scsi_test::run([] {
        for (bool reverse : {false, true}) {
            SCOPED_TRACE(reverse);
            test_host *th = scsi_test::make_host(64, false);
            th->shost->max_id = 4;
            // The adapter's own id is skipped although a unit is placed there; id 2 has no unit
            // but is still asked.
            th->shost->this_id = 1;
            th->shost->reverse_ordering = reverse;
            ASSERT_EQ(scsi_add_host(th->shost, nullptr), 0);
            scsi_test::add_unit(th, 0, 0, 0);
            scsi_test::add_unit(th, 0, 1, 0);
            scsi_test::add_unit(th, 0, 3, 0);
            scsi_scan_host(th->shost);
            std::vector<unsigned> ids;
            // Successive INQUIRYs to the same id count once, which leaves the order in which the
            // targets were visited.
            for (size_t i = 0; i < th->cdbs.size(); i++)
                if (th->cdbs[i][0] == INQUIRY && (ids.empty() || ids.back() != std::get<1>(th->addrs[i])))
                    ids.push_back(std::get<1>(th->addrs[i]));
            EXPECT_EQ(ids, reverse ? (std::vector<unsigned>{3, 2, 0}) : (std::vector<unsigned>{0, 2, 3}));
            std::vector<addr> found = devices(th->shost);
            // The devices are found in scan order, which the reverse round turns around; sorting
            // lets one expected list serve both.
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, (std::vector<addr>{{0, 0, 0}, {0, 3, 0}}));
            scsi_test::remove_host(th);
        }
    });
}

TEST(scsi_scan, asynchronous_scans_finish_in_order)
{
    scsi_test::run([] {
        scan_mode m("async");
        test_host *a = scan_host(), *b = scan_host();
        scsi_test::add_unit(a, 0, 0, 0);
        scsi_test::add_unit(b, 0, 0, 0);
        scsi_scan_host(a->shost);
        scsi_scan_host(b->shost);
        // Waits for both scans; the checks below on visibility and on the cleared async_scan flag
        // depend on it.
        EXPECT_EQ(scsi_complete_async_scans(), 0);
        for (test_host *th : {a, b}) {
            scsi_device *sdev = scsi_device_lookup(th->shost, 0, 0, 0);
            ASSERT_NE(sdev, nullptr);
            EXPECT_TRUE(sdev->is_visible);
            EXPECT_FALSE(th->shost->async_scan);
            scsi_device_put(sdev);
        }
        // Nothing under way: returns at once.
        EXPECT_EQ(scsi_complete_async_scans(), 0);
        scsi_test::remove_host(b);
        scsi_test::remove_host(a);
    });
}

TEST(scsi_scan, silent_device_ends_the_scan)
{
    scsi_test::run([] {
        test_host *th = scan_host();
        scsi_test::add_unit(th, 0, 0, 0).knob().no_answer = true;
        // Cuts the wait for a unit that will not answer. The parameter is global, so it is put
        // back right after the scan, before any check.
        set_param("scsi_mod.inq_timeout", "0");
        scsi_scan_host(th->shost);
        set_param("scsi_mod.inq_timeout", "20");
        EXPECT_TRUE(devices(th->shost).empty());
        scsi_test::remove_host(th);
    });
}

TEST(scsi_scan, rescan_of_an_offline_device)
{
    scsi_test::run([] {
        test_host *th = scan_host();
        scsi_test::add_unit(th, 0, 0, 0);
        scsi_scan_host(th->shost);
        scsi_device *sdev = scsi_device_lookup(th->shost, 0, 0, 0);
        ASSERT_NE(sdev, nullptr);
        // The running device is rescanned first, so the refusal further down can be put down to
        // the offline state.
        EXPECT_EQ(scsi_rescan_device(sdev), 0);
        ASSERT_EQ(scsi_device_set_state(sdev, SDEV_OFFLINE), 0);
        EXPECT_EQ(scsi_rescan_device(sdev), -EWOULDBLOCK);
        scsi_device_put(sdev);
        scsi_test::remove_host(th);
    });
}
