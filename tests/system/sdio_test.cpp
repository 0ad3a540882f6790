// An SDIO card in wiisim's slot (`--sdio`), alone and as a combo card with an SD image
// (`--sdio --sd IMG`): the product image announces the card, its function 1 appears on the
// bus "sdio", and user/tests/sdio_card.cpp, as the first program, prints the function's and
// the card's attributes.  Expected values are the model's (sim/machine/README.md).
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/system/disk_images.h"
#include "tests/system/run.h"

using namespace systest;

namespace {

const std::string wii_build = VOREL_WII_BUILD;

result sdio_boot(std::vector<std::string> extra)
{
    std::vector<std::string> args = {"--initrd", wii_build + "/user/tests/sdio_card.cpio", "--cmdline",
                                     "panic=-1 rdinit=/bin/sdio_card", "--sdio", "--max-instructions", "1500000000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return boot(args);
}

// The function's attributes, then the card's type, OCR (the model's 2.7-3.6 V window as the
// 3.3 V host selects from it) and address.
std::vector<std::string> function_lines(const char *type)
{
    return {"sdio_card: function mmc0:0001:1\r\n",
            "sdio_card: func class: 0x07\r\n",
            "sdio_card: func vendor: 0x5749\r\n",
            "sdio_card: func device: 0x5344\r\n",
            "sdio_card: func revision: 1.0\r\n",
            "sdio_card: func info1: wiisim\r\n",
            "sdio_card: func info2: sdio\r\n",
            "sdio_card: func info3: error -61\r\n",
            "sdio_card: func modalias: sdio:c07v5749d5344\r\n",
            std::string("sdio_card: card type: ") + type + "\r\n",
            "sdio_card: card ocr: 0x00300000\r\n",
            "sdio_card: card rca: 0x0001\r\n",
            "sdio_card: card vendor: 0x5749\r\n",
            "sdio_card: card device: 0x5344\r\n",
            "sdio_card: card info1: wiisim\r\n",
            "sdio_card: card info2: sdio\r\n"};
}

} // namespace

TEST(sdio_boot, an_sdio_card_is_announced_and_its_function_is_on_the_sdio_bus)
{
    result r = sdio_boot({});
    EXPECT_TRUE(lines_in_order(r.out, {"mmc0: SDHCI controller on ", "mmc0: new high speed SDIO card at address 0001\r\n"}))
        << r.out;
    auto lines = function_lines("SDIO");
    lines.push_back("sdio_card: mmcblk0 absent\r\n");
    lines.push_back("Attempted to kill init! exitcode=0x00000000");
    EXPECT_TRUE(lines_in_order(r.out, lines)) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "whilst initialising")) << r.out;
}

TEST(sdio_boot, a_combo_card_is_sdio_and_memory_with_its_disk)
{
    std::string img = temp_path("combo");
    ASSERT_EQ(truncate(img.c_str(), off_t(64ull << 20)), 0);
    result r = sdio_boot({"--sd", img});
    unlink(img.c_str());
    EXPECT_TRUE(has(r.out, "mmc0: new high speed SDHC-combo card at address 0001\r\n")) << r.out;
    auto lines = function_lines("SDcombo");
    lines.push_back("sdio_card: mmcblk0 present\r\n");
    EXPECT_TRUE(lines_in_order(r.out, lines)) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
}
