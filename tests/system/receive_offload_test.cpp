// Receive offload and PTP classification in the product image: the start-up builds the PTP
// classifier with the socket layer (its initcall returns 0, no warning, no panic) and registers
// encapsulated Ethernet's offload callbacks; the image exports the receive-offload entries
// drivers call (user/tests/backlog_napi.cpp as /init only ends the run).
#include <gtest/gtest.h>

#include <string>

#include "tests/system/run.h"
#include "tests/system/symbols.h"

using namespace systest;

TEST(receive_offload, the_start_up_builds_the_ptp_classifier_and_registers_the_ethernet_callbacks)
{
    result r = boot({"--initrd", std::string(VOREL_WII_USER_DIR) + "/backlog_napi.cpio", "--cmdline",
                     "panic=-1 initcall_debug loglevel=8"});
    EXPECT_TRUE(lines_in_order(r.out, {"initcall sock_init+", "initcall eth_offload_init+", "Run /init as init process",
                                       "reboot: Power down\r\n"}))
        << r.out;
    for (const char *name : {"sock_init+", "eth_offload_init+"}) {
        size_t at = r.out.find(std::string("initcall ") + name);
        ASSERT_NE(at, std::string::npos) << name;
        std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_TRUE(has(line, " returned 0 after ")) << line;
    }
    EXPECT_FALSE(has(r.out, "ptp_classifier_init")) << r.out;
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
    EXPECT_FALSE(has(r.out, "BUG")) << r.out;
    EXPECT_EQ(r.status, 3) << r.err;
}

TEST(receive_offload, the_image_defines_the_receive_offload_entries)
{
    std::map<std::string, uint32_t> syms = all_symbols(VOREL_ELF);
    for (const char *name :
         {"vorel::napi_gro_receive(vorel::napi_struct*, vorel::skbuff*)", "vorel::napi_gro_frags(vorel::napi_struct*)",
          "vorel::dev_gro_receive(vorel::gro_hold_table*, vorel::skbuff*)",
          "vorel::__gro_flush(vorel::gro_hold_table*, bool)", "vorel::ptp_classifier_init()",
          "vorel::ptp_classify_raw(vorel::skbuff const*)", "vorel::gro_cells_receive(vorel::gro_cells*, vorel::skbuff*)",
          "vorel::dst_cache_get(vorel::dst_cache*)"})
        EXPECT_TRUE(syms.count(name)) << name;
}
