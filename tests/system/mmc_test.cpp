// The MMC core on the console: the product image registers the card bus "mmc" and the host
// class "mmc_host" at start-up, and user/tests/mmc_sysfs.cpp, as the first program, mounts
// sysfs and lists both directories.  With an SD card in wiisim's slot (`--sd` of a 64 MiB
// image), user/tests/sd_card.cpp reads the card's attributes in each transfer mode of the
// controller, write-protected, through a removal and an insertion, and without a card.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/system/disk_images.h"
#include "tests/system/run.h"

// When the events of the removal run happen (virtual time): after the first program has read
// the card, and while it still waits.
#define SD_REMOVE_AT "500ms"
#define SD_INSERT_AT "800ms"

using namespace systest;

namespace {
const std::string wii_build = VOREL_WII_BUILD;
}

TEST(mmc_boot, the_card_bus_and_host_class_exist_at_boot)
{
    result r = boot({"--initrd", wii_build + "/user/tests/mmc_sysfs.cpio", "--cmdline",
                     "panic=-1 rdinit=/bin/mmc_sysfs"});
    EXPECT_TRUE(lines_in_order(r.out, {"Run /bin/mmc_sysfs as init process",
                                       "mmc_sysfs: /sys/bus/mmc has 5 entries\r\n",
                                       "mmc_sysfs: /sys/bus/mmc/devices\r\n",
                                       "mmc_sysfs: /sys/bus/mmc/drivers\r\n",
                                       "mmc_sysfs: /sys/bus/mmc/drivers_autoprobe\r\n",
                                       "mmc_sysfs: /sys/bus/mmc/drivers_probe\r\n",
                                       "mmc_sysfs: /sys/bus/mmc/uevent\r\n",
                                       // The SD slot's controller.
                                       "mmc_sysfs: /sys/class/mmc_host has 1 entries\r\n",
                                       "mmc_sysfs: /sys/class/mmc_host/mmc0\r\n",
                                       "mmc_sysfs: ", " passed, 0 failed\r\n",
                                       "Attempted to kill init! exitcode=0x00000000"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}

namespace {

// The model's registers (sim/machine/README.md) as the driver reads them: the CID and CSD
// without their CRC byte, which the controller does not pass on.
const std::string model_cid = "7457535749495344105eed0001018600";
const std::string model_csd = "400e003253590000007f7f800a400000";
const std::string model_csd_wp = "400e003253590000007f7f800a401000";
const std::string model_scr = "0205800200000000";

result sd_boot(const std::string &image, std::vector<std::string> extra, const char *program = "sd_card")
{
    std::vector<std::string> args = {"--initrd", wii_build + "/user/tests/sd_card.cpio", "--cmdline",
                                     std::string("panic=-1 rdinit=/bin/") + program, "--sd", image,
                                     "--max-instructions", "1500000000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return boot(args);
}

void expect_the_model_card(const result &r, const char *mode, const std::string &csd)
{
    // The rescan runs beside the boot and the first program: the card comes up before the
    // program finds it, during the boot or while the program waits.
    EXPECT_TRUE(lines_in_order(r.out, {"mmc0: SDHCI controller on ", "mmc0: new high speed SDHC card at address 0001\r\n",
                                       "sd_card: card mmc0:0001\r\n"}))
        << r.out;
    EXPECT_TRUE(lines_in_order(r.out, {"mmc0: SDHCI controller on ", std::string("] using ") + mode,
                                       "Run /bin/sd_card as init process",
                                       "sd_card: host mmc0\r\n",
                                       "sd_card: card mmc0:0001\r\n",
                                       "sd_card: type: SD\r\n",
                                       "sd_card: name: WIISD\r\n",
                                       "sd_card: manfid: 0x000074\r\n",
                                       "sd_card: oemid: 0x5753\r\n",
                                       "sd_card: serial: 0x5eed0001\r\n",
                                       "sd_card: date: 06/2024\r\n",
                                       "sd_card: rca: 0x0001\r\n",
                                       "sd_card: cid: " + model_cid + "\r\n",
                                       "sd_card: csd: " + csd + "\r\n",
                                       "sd_card: scr: " + model_scr + "\r\n",
                                       "sd_card: fwrev: 0x0\r\n",
                                       "sd_card: hwrev: 0x1\r\n",
                                       "sd_card: ocr: 0x00",
                                       "sd_card: dsr: 0x404\r\n",
                                       "sd_card: erase_size: 512\r\n",
                                       // The allocation unit of the SD Status: 4 MiB.
                                       "sd_card: preferred_erase_size: 4194304\r\n",
                                       "sd_card: ssr: ",
                                       "sd_card: vendor absent\r\n",
                                       "sd_card: the card stays\r\n",
                                       "Attempted to kill init! exitcode=0x00000000"}))
        << mode << "\n" << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "Unexpected interrupt")) << r.out;
    EXPECT_FALSE(has(r.out, " error ")) << r.out;
}

} // namespace

TEST(sd_card, the_card_s_attributes_in_sdma_mode)
{
    std::string img = fat_image("WIISD");
    expect_the_model_card(sd_boot(img, {}), "DMA\r\n", model_csd);
    unlink(img.c_str());
}

TEST(sd_card, the_card_s_attributes_in_pio_mode)
{
    std::string img = fat_image("WIISD");
    expect_the_model_card(sd_boot(img, {"--sd-caps", "0x012030b0"}), "PIO\r\n", model_csd);
    unlink(img.c_str());
}

TEST(sd_card, the_card_s_attributes_in_adma2_mode)
{
    std::string img = fat_image("WIISD");
    expect_the_model_card(sd_boot(img, {"--sd-caps", "0x016830b0"}), "ADMA\r\n", model_csd);
    unlink(img.c_str());
}

TEST(sd_card, a_write_protected_card_shows_its_temporary_write_protection)
{
    std::string img = fat_image("WIISD");
    expect_the_model_card(sd_boot(img, {"--sd-write-protect"}), "DMA\r\n", model_csd_wp);
    unlink(img.c_str());
}

TEST(sd_card, removal_and_insertion_are_logged_and_a_new_card_comes_up)
{
    std::string img = fat_image("WIISD");
    std::string ev = temp_path("events");
    FILE *f = fopen(ev.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(SD_REMOVE_AT " sd-remove\n" SD_INSERT_AT " sd-insert\n", f);
    fclose(f);
    result r = sd_boot(img, {"--events", ev}, "sd_card_events");
    EXPECT_TRUE(lines_in_order(r.out, {"mmc0: new high speed SDHC card at address 0001\r\n",
                                       "sd_card: card mmc0:0001\r\n",
                                       "sd_card: name: WIISD\r\n",
                                       "mmc0: card 0001 removed\r\n",
                                       "sd_card: card gone\r\n",
                                       "mmc0: new high speed SDHC card at address 0001\r\n",
                                       "sd_card: card back\r\n",
                                       "sd_card: name: WIISD\r\n",
                                       "sd_card: serial: 0x5eed0001\r\n",
                                       "Attempted to kill init! exitcode=0x00000000"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    unlink(img.c_str());
    unlink(ev.c_str());
}

TEST(sd_card, without_a_card_the_host_is_there_alone)
{
    result r = boot({"--initrd", wii_build + "/user/tests/sd_card.cpio", "--cmdline", "panic=-1 rdinit=/bin/sd_card",
                     "--max-instructions", "1500000000"});
    EXPECT_TRUE(lines_in_order(r.out, {"mmc0: SDHCI controller on ", "] using DMA\r\n",
                                       "sd_card: host mmc0\r\n", "sd_card: no card\r\n",
                                       "Attempted to kill init! exitcode=0x00000000"}))
        << r.out;
    EXPECT_FALSE(has(r.out, "new high speed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
