// The card bus: a card the model identified, registered with its announcement and name,
// its "type" attribute and uevent variables, card drivers binding and unbinding, and the
// type texts of every card kind.
#include "tests/mmc/mmc_env.h"

using namespace mmc_test;

namespace {

// Collects the variables that the bus's uevent callback adds, in the order it adds them. The
// return code goes out through ret, so on failure a caller can still see the variables added
// before the one that failed.
std::vector<std::string> uevent_of(mmc_card *card, int *ret = nullptr, int fill = 0)
{
    // Zeroed memory matters here: envp_idx starts at 0, so the loop below reads only entries the
    // callback filled in.
    auto *env = static_cast<uevent_env *>(kzalloc(sizeof(uevent_env), GFP_KERNEL));
    // fill: bytes of the buffer already taken, to see a variable that no longer fits.
    env->buflen = fill;
    // Called directly instead of through a device event, so the list holds only this callback's
    // own variables and tests can compare it whole.
    int r = mmc_bus_type.uevent(&card->dev, env);
    if (ret)
        *ret = r;
    std::vector<std::string> v;
    for (int i = 0; i < env->envp_idx; i++)
        v.push_back(env->envp[i]);
    // The strings were copied into v above, so nothing returned points into env.
    kfree(env);
    return v;
}

struct driver_log {
    // Static because the driver callbacks are plain functions with no context to carry. It
    // outlives a test, so a test clears it before relying on its contents.
    static inline std::vector<std::string> calls;
};

int log_probe(mmc_card *card)
{
    driver_log::calls.push_back(std::string("probe ") + mmc_card_id(card));
    // Zero accepts the card; an error would leave the driver unbound, and no remove call would
    // follow.
    return 0;
}
void log_remove(mmc_card *card) { driver_log::calls.push_back(std::string("remove ") + mmc_card_id(card)); }

} // namespace

TEST(mmc_bus, an_sdhc_card_from_the_model_is_announced_and_registered)
{
    mmc_run([] {
        test_host t;
        EXPECT_EQ(mmc_add_host(t.host), 0);
        // Lets the rescan queued by mmc_add_host finish first, so it cannot interfere with the
        // card identified by hand below.
        flush_delayed_work(&t.host->detect);
        ASSERT_STREQ(mmc_hostname(t.host), "mmc0");
        mmc_card *card = identify_card(t, 0x1234, true);
        // The model's own registers: an SDHC card (CCS set), product name "WIISD".
        EXPECT_TRUE(card->ocr & SD_OCR_CCS);
        EXPECT_STREQ(t.card->kind_name(), "SDHC");
        driver_log::calls.clear();
        mmc_driver drv = {};
        drv.drv.name = "mmc-test-driver";
        drv.probe = log_probe;
        drv.remove = log_remove;
        // Registered before the card is attached, so adding the card is what triggers the probe
        // checked below.
        ASSERT_EQ(mmc_register_driver(&drv), 0);

        test_log::clear();
        attach_card(t, card);
        EXPECT_TRUE(logged("mmc0: new high speed SDHC card at address 1234\n")) << test_log::plain();
        EXPECT_STREQ(mmc_card_id(card), "mmc0:1234");
        EXPECT_TRUE(mmc_card_present(card));
        EXPECT_EQ(card->dev.removable, DEVICE_REMOVABLE);
        EXPECT_TRUE(dcore_test::in_sysfs("bus/mmc/devices/mmc0:1234"));
        EXPECT_EQ(driver_log::calls, (std::vector<std::string>{"probe mmc0:1234"}));

        std::string type;
        // 3 is the length of "SD\n".
        EXPECT_EQ(dcore_test::read_file("devices/mmc-test/mmc_host/mmc0/mmc0:1234/type", &type), 3);
        EXPECT_EQ(type, "SD\n");
        EXPECT_EQ(uevent_of(card), (std::vector<std::string>{"MMC_TYPE=SD", "MMC_NAME=WIISD", "MODALIAS=mmc:block"}));
        int ret = 0;
        // Leaves 20 bytes free. "MMC_TYPE=SD" takes 12 with its terminator, so 8 remain, too few
        // for "MMC_NAME=WIISD", which needs 15.
        uevent_of(card, &ret, UEVENT_BUFFER_SIZE - 20);
        EXPECT_EQ(ret, -ENOMEM) << "a variable that does not fit";

        // Removal: the driver lets go, the card goes from the bus, announced once.
        mmc_remove_host(t.host);
        EXPECT_TRUE(logged("mmc0: card 1234 removed"));
        // Comparing the whole list also rules out a second remove call.
        EXPECT_EQ(driver_log::calls, (std::vector<std::string>{"probe mmc0:1234", "remove mmc0:1234"}));
        EXPECT_FALSE(dcore_test::in_sysfs("bus/mmc/devices/mmc0:1234"));
        // drv lives on this stack frame, so it must be unregistered before the lambda returns.
        // Doing it after the checks shows that the remove call came from the card going away, not
        // from the driver.
        mmc_unregister_driver(&drv);
    });
}

// Builds a card by hand for each row instead of identifying one, then adds it, compares the log,
// the "type" attribute and the uevent variables, and removes it before the next row.
TEST(mmc_bus, type_texts_uevents_and_announcements_of_each_card_kind)
{
    mmc_run([] {
        test_host t;
        EXPECT_EQ(mmc_add_host(t.host), 0);
        flush_delayed_work(&t.host->detect);
        const char *host = mmc_hostname(t.host);
        static const char *info[] = {"Vendor", "Radio"};
        struct {
            u32 type, state;
            u8 timing, bus_speed;
            // Text after the host name prefix. The address in it follows from the row's position,
            // see rca below.
            const char *announced;
            // Null means that reading the attribute must fail with -EFAULT.
            const char *type_attr;
            // An empty list means the variables are not checked for this row, not that none are
            // expected.
            std::vector<std::string> uevent;
        } cases[] = {
            {MMC_TYPE_SDIO, 0, MMC_TIMING_LEGACY, 0, "new SDIO card at address 0001", "SDIO\n",
             {"MMC_TYPE=SDIO", "SDIO_ID=02D0:A9A6", "SDIO_REVISION=3.1", "SDIO_INFO1=Vendor", "SDIO_INFO2=Radio"}},
            {MMC_TYPE_SD_COMBO, MMC_STATE_BLOCKADDR, MMC_TIMING_SD_HS, 0, "new high speed SDHC-combo card at address 0002",
             "SDcombo\n",
             {"MMC_TYPE=SDcombo", "SDIO_ID=02D0:A9A6", "SDIO_REVISION=3.1", "SDIO_INFO1=Vendor", "SDIO_INFO2=Radio",
              "MMC_NAME=COMBO", "MODALIAS=mmc:block"}},
            {MMC_TYPE_SD_COMBO, 0, MMC_TIMING_LEGACY, 0, "new SD-combo card at address 0003", "SDcombo\n", {}},
            {MMC_TYPE_SD, 0, MMC_TIMING_UHS_SDR104, 3, "new UHS-I speed SDR104 SD card at address 0004", "SD\n", {}},
            {MMC_TYPE_SD, MMC_STATE_BLOCKADDR | MMC_CARD_SDXC, MMC_TIMING_UHS_DDR50, 7,
             "new UHS-I speed SDXC card at address 0005", "SD\n", {}},
            {MMC_TYPE_SD, MMC_STATE_BLOCKADDR | MMC_CARD_SDUC, MMC_TIMING_UHS2_SPEED_A, 0,
             "new UHS-II speed SDUC card at address 0006", "SD\n", {}},
            {MMC_TYPE_MMC, MMC_STATE_BLOCKADDR, MMC_TIMING_MMC_DDR52, 0, "new high speed DDR MMC card at address 0007",
             "MMC\n", {"MMC_TYPE=MMC", "MMC_NAME=COMBO", "MODALIAS=mmc:block"}},
            {MMC_TYPE_MMC, MMC_STATE_BLOCKADDR, MMC_TIMING_MMC_HS200, 0, "new HS200 MMC card at address 0008", "MMC\n", {}},
            {MMC_TYPE_MMC, MMC_STATE_BLOCKADDR, MMC_TIMING_MMC_HS400, 0, "new HS400 MMC card at address 0009", "MMC\n", {}},
            {7, 0, MMC_TIMING_LEGACY, 0, "new ? card at address 000a", nullptr, {"MMC_NAME=COMBO", "MODALIAS=mmc:block"}},
        };
        // Counts up by one per row and is printed as four hex digits, so the tenth row reads 000a.
        // Inserting a row shifts the addresses expected in the rows after it.
        unsigned rca = 1;
        for (auto &c : cases) {
            mmc_card *card = mmc_alloc_card(t.host, nullptr);
            ASSERT_FALSE(IS_ERR(card));
            card->type = c.type;
            card->state = c.state;
            card->rca = rca++;
            // Picks the UHS-I mode name: 3 gives "SDR104", while 7 in the DDR50 row has no name
            // and the text goes straight on to "SDXC".
            card->sd_bus_speed = c.bus_speed;
            // Appears in upper-case hex, vendor first: SDIO_ID=02D0:A9A6.
            card->cis.vendor = 0x02d0;
            card->cis.device = 0xa9a6;
            card->major_rev = 3;
            card->minor_rev = 1;
            card->num_info = 2;
            card->info = static_cast<const char **>(kcalloc(2, sizeof(char *), GFP_KERNEL));
            for (int i = 0; i < 2; i++)
                card->info[i] = kstrdup(info[i], GFP_KERNEL);
            // Set for every row, yet the plain SDIO row expects no MMC_NAME, so it is the card
            // type that decides whether the name is reported.
            std::strcpy(card->cid.prod_name, "COMBO");
            // The speed wording depends on the host's current timing, so this has to be set before
            // mmc_add_card prints the announcement.
            t.host->ios.timing = c.timing;
            test_log::clear();
            ASSERT_EQ(mmc_add_card(card), 0);
            EXPECT_TRUE(logged(std::string(host) + ": " + c.announced + "\n")) << c.announced << test_log::plain();
            std::string id = mmc_card_id(card), type;
            vorel::ssize_t n = dcore_test::read_file(std::string("devices/mmc-test/mmc_host/") + host + "/" + id + "/type", &type);
            if (c.type_attr)
                EXPECT_EQ(type, c.type_attr) << id;
            else
                EXPECT_EQ(n, -EFAULT) << id;
            if (!c.uevent.empty())
                EXPECT_EQ(uevent_of(card), c.uevent) << id;
            mmc_remove_card(card);
        }
        t.host->ios.timing = 0;
        mmc_remove_host(t.host);
    });
}

TEST(mmc_bus, spi_hosts_announce_without_an_address)
{
    mmc_run([] {
        test_host t;
        // Set before the host is added. The SPI capability changes both the announcement and the
        // removal text, and the non-removable one leads to DEVICE_FIXED below.
        t.host->caps |= MMC_CAP_SPI | MMC_CAP_NONREMOVABLE;
        // Excludes all three card types, so the first rescan does not try to bring up a card of
        // its own.
        t.host->caps2 |= MMC_CAP2_NO_SDIO | MMC_CAP2_NO_SD | MMC_CAP2_NO_MMC;
        EXPECT_EQ(mmc_add_host(t.host), 0);
        flush_delayed_work(&t.host->detect);
        mmc_card *card = mmc_alloc_card(t.host, nullptr);
        card->type = MMC_TYPE_SD;
        test_log::clear();
        ASSERT_EQ(mmc_add_card(card), 0);
        EXPECT_TRUE(logged(std::string(mmc_hostname(t.host)) + ": new SD card on SPI\n"));
        EXPECT_EQ(card->dev.removable, DEVICE_FIXED);
        mmc_remove_card(card);
        EXPECT_TRUE(logged(std::string(mmc_hostname(t.host)) + ": SPI card removed\n"));
        mmc_remove_host(t.host);
    });
}

TEST(mmc_bus, shutdown_reaches_the_driver_stops_detection_and_reports_the_card_type)
{
    mmc_run([] {
        test_host t;
        EXPECT_EQ(mmc_add_host(t.host), 0);
        flush_delayed_work(&t.host->detect);
        mmc_card *card = identify_card(t, 2, false);
        static int shutdowns;
        // The counter is static and keeps its value if the test is run again in the same process.
        shutdowns = 0;
        mmc_driver drv = {};
        drv.drv.name = "mmc-shutdown-driver";
        drv.shutdown = [](mmc_card *) { shutdowns++; };
        ASSERT_EQ(mmc_register_driver(&drv), 0);
        // A copy, so overriding two callbacks leaves the shared test_card_ops unchanged for other
        // tests.
        static mmc_bus_ops ops = test_card_ops;
        ops.shutdown = [](mmc_host *) { return -EIO; };
        ops.hw_reset = [](mmc_host *) { return -ETIMEDOUT; };
        // The bus operations and the card pointer are set while the host is claimed, which keeps
        // other users of the host out during the change.
        mmc_claim_host(t.host);
        mmc_attach_bus(t.host, &ops);
        t.host->card = card;
        mmc_release_host(t.host);
        // Binds the card to the driver registered above; the bus can pass a shutdown on only to a
        // bound driver.
        ASSERT_EQ(mmc_add_card(card), 0);
        test_log::clear();
        // The driver is told and detection is stopped even though the bus operation fails with
        // -EIO, which shows up only as the logged error -5.
        mmc_bus_type.shutdown(&card->dev);
        EXPECT_EQ(shutdowns, 1);
        EXPECT_EQ(t.host->rescan_disable, 1);
        EXPECT_TRUE(logged("mmc0: error -5 during shutdown"));
        // The error from hw_reset comes back unchanged and is logged as well: -ETIMEDOUT is -110.
        EXPECT_EQ(mmc_hw_reset(card), -ETIMEDOUT);
        EXPECT_TRUE(logged("mmc0: tried to HW reset card, got error -110"));
        // This card is attached to the host through its bus operations and card pointer, so
        // removing the host takes it along and no separate mmc_remove_card is needed.
        mmc_remove_host(t.host);
        mmc_unregister_driver(&drv);
    });
}
