// The product image carries the socket-buffer segmentation services and the multiqueue root:
// the segmenter the GSO entry's protocol callbacks call (in the export table, for the
// callbacks of loadable protocols), the driver segmentation helpers, the "mq" kind that the
// default qdisc attachment picks for multiqueue devices, and the rate and statistics services.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/system/symbols.h"

using namespace systest;

namespace {

bool has_prefix(const std::map<std::string, uint32_t> &syms, const std::string &prefix)
{
    auto it = syms.lower_bound(prefix);
    return it != syms.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

TEST(net_segmentation, the_image_defines_skb_segment_and_the_mq_kind)
{
    std::map<std::string, uint32_t> syms = all_symbols(VOREL_ELF);
    for (const char *name : {"vorel::skb_segment(", "vorel::skb_segment_list(", "vorel::skb_try_coalesce(",
                             "vorel::tso_build_hdr(", "vorel::psched_ratecfg_precompute(",
                             "vorel::gen_new_estimator(", "vorel::gnet_stats_copy_basic("})
        EXPECT_TRUE(has_prefix(syms, name)) << name;
    // Modules find the segmenter by name in the export table.
    EXPECT_TRUE(syms.count("vorel::__ksymtab_skb_segment"));
    EXPECT_TRUE(syms.count("vorel::__kstrtab_skb_segment"));
    // "mq" and its class operations, reached from the default attachment.
    EXPECT_TRUE(syms.count("vorel::mq_qdisc_ops"));
    EXPECT_TRUE(syms.count("vorel::mq_class_ops"));
    EXPECT_TRUE(has_prefix(syms, "vorel::(anonymous namespace)::mq_init("));
}

} // namespace
