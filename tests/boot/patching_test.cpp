// Branch encoding and feature sections on words in host memory.
#include "boot_support.h"
#include <asm/code_patching.h>
#include <asm/cputable.h>

#include <cstring>
#include <string>

using namespace vorel;

TEST(create_branch, range_alignment_and_flags)
{
    // Only the address of text matters here: each encoded word goes to w, and a is the address
    // displacements are counted from.
    alignas(4) static u32 text[4];
    unsigned long a = reinterpret_cast<unsigned long>(&text[0]);
    u32 w;
    // An I-form branch holds a signed 26-bit byte displacement with the low two bits zero, so
    // 0x1fffffc is the furthest forward reach: 0x48000000 | 0x1fffffc = 0x49fffffc.
    EXPECT_EQ(create_branch(&w, text, a + 0x1fffffc, 0), 0);
    EXPECT_EQ(w, 0x49fffffcu);
    // One word further is out of range; the call returns 1 and leaves 0 in w, not the previous
    // encoding.
    EXPECT_EQ(create_branch(&w, text, a + 0x2000000, 0), 1);
    EXPECT_EQ(w, 0u);
    // The backward limit is one word larger than the forward one: -0x2000000 masked with 0x3fffffc
    // is 0x2000000, and the link flag adds bit 0.
    EXPECT_EQ(create_branch(&w, text, a - 0x2000000, BRANCH_SET_LINK), 0);
    EXPECT_EQ(w, 0x4a000001u);
    EXPECT_EQ(create_branch(&w, text, a + 2, 0), 1); // misaligned
    // With the absolute flag the target itself is encoded, not its distance from text: 0x48000000
    // | 0x100 | 2.
    EXPECT_EQ(create_branch(&w, text, 0x100, BRANCH_ABSOLUTE), 0);
    EXPECT_EQ(w, 0x48000102u);
    // Conditional branches have a signed 16-bit displacement, from -0x8000 to 0x7ffc; the flags
    // argument supplies the condition bits: 0x40000000 | 0x01820000 | 0x7ffc.
    EXPECT_EQ(create_cond_branch(&w, text, a + 0x7ffc, 0x01820000), 0);
    EXPECT_EQ(w, 0x41827ffcu);
    EXPECT_EQ(create_cond_branch(&w, text, a + 0x8000, 0x01820000), 1);
    EXPECT_EQ(create_cond_branch(&w, text, a - 0x8000, 0), 0);
    EXPECT_EQ(w, 0x40008000u);
}

TEST(branch, classification_target_and_translation)
{
    alignas(4) static u32 text[64];
    text[0] = 0x48000010;                 // b +16
    text[1] = 0x4bfffffc;                 // b -4
    text[2] = 0x4082fff8;                 // bne -8
    text[3] = 0x4e800020;                 // blr
    text[4] = 0x48000101;                 // bl +0x100
    EXPECT_TRUE(instr_is_relative_branch(text[0]));
    EXPECT_FALSE(instr_is_relative_branch(0x48000012)); // absolute
    EXPECT_TRUE(instr_is_relative_link_branch(text[4]));
    EXPECT_FALSE(instr_is_relative_link_branch(text[0]));
    EXPECT_TRUE(is_conditional_branch(text[2]));
    EXPECT_TRUE(is_conditional_branch(text[3]));   // bclr
    EXPECT_TRUE(is_conditional_branch(0x4e800420)); // bcctr
    EXPECT_FALSE(is_conditional_branch(text[0]));
    unsigned long a = reinterpret_cast<unsigned long>(text);
    EXPECT_EQ(branch_target(&text[0]), a + 16);
    EXPECT_EQ(branch_target(&text[1]), a);
    EXPECT_EQ(branch_target(&text[2]), a + 8 - 8);
    // blr takes its destination from the link register, so the word holds no target and the result
    // is 0.
    EXPECT_EQ(branch_target(&text[3]), 0u);
    u32 w;
    // Translation keeps the destination, not the displacement: from text[40], at a + 160, reaching
    // a + 16 takes -144, which gives 0x4bffff70.
    EXPECT_EQ(translate_branch(&w, &text[40], &text[0]), 0);
    EXPECT_EQ(w, 0x48000000u | u32((a + 16 - (a + 160)) & 0x3fffffc));
    EXPECT_EQ(translate_branch(&w, &text[40], &text[2]), 0);
    // The mask drops the displacement, leaving the opcode, condition and flag bits that must
    // survive the move.
    EXPECT_EQ(w & 0xffff0003u, 0x40820000u);
    EXPECT_EQ(translate_branch(&w, &text[40], &text[3]), 1);
}

// A little image: a default section and its alternatives, with records built the way the
// assembler macros build them.
struct feature_image {
    u32 text[16];
    u32 alt[8];
    fixup_entry rec[2];
};

// Byte distance from a record to an address. Records hold these offsets relative to themselves, so
// one is valid only at the address it was built for.
static s32 rel(const void *to, const void *from)
{
    return s32(reinterpret_cast<const char *>(to) - reinterpret_cast<const char *>(from));
}

TEST(feature_fixups, keep_replace_and_branch_retargeting)
{
    static feature_image im;
    for (u32 i = 0; i < 16; i++)
        im.text[i] = 0x38600000 | i; // li r3,i
    // Section 0: text[2..5), alternative alt[0..2) = {li r3,0x55; b text[10]}.
    im.alt[0] = 0x38600055;
    // This branch leaves the alternative, so its displacement is right only at alt[1] and must be
    // recomputed when the word is copied into text.
    im.alt[1] = 0x48000000 | u32(rel(&im.text[10], &im.alt[1]) & 0x3fffffc);
    // Mask and value come first, then the section's start and end, then the alternative's; ends
    // are exclusive.
    im.rec[0] = {0x10, 0x10, rel(&im.text[2], &im.rec[0]), rel(&im.text[5], &im.rec[0]), rel(&im.alt[0], &im.rec[0]),
                 rel(&im.alt[2], &im.rec[0])};
    // Section 1: text[7..9) replaced by no-ops when bit 0x1 is set.
    im.rec[1] = {0x1, 0, rel(&im.text[7], &im.rec[1]), rel(&im.text[9], &im.rec[1]), 0, 0};
    do_feature_fixups(0x10, &im.rec[0], &im.rec[2]); // both sections match their values: kept
    EXPECT_EQ(im.text[2], 0x38600002u);
    // 0x1 & 0x10 is 0, not 0x10, and 0x1 & 0x1 is 1, not 0, so both sections are now patched.
    do_feature_fixups(0x1, &im.rec[0], &im.rec[2]);
    EXPECT_EQ(im.text[2], 0x38600055u);
    // The copy sits at text[3], so its displacement has to become 28 bytes to still reach
    // text[10].
    EXPECT_EQ(branch_target(&im.text[3]), reinterpret_cast<unsigned long>(&im.text[10]));
    // The alternative has two words for a three-word section; the remainder is filled with a
    // no-op.
    EXPECT_EQ(im.text[4], PPC_INST_NOP);
    EXPECT_EQ(im.text[7], PPC_INST_NOP);
    EXPECT_EQ(im.text[8], PPC_INST_NOP);
    EXPECT_EQ(im.text[9], 0x38600009u);
}

TEST(feature_fixups, alternative_longer_than_default_is_refused_with_a_message)
{
    static feature_image im;
    for (u32 i = 0; i < 16; i++)
        im.text[i] = 0x38600000 | i;
    // The section has room for one word, but its alternative has two.
    im.rec[0] = {0x1, 0x1, rel(&im.text[2], &im.rec[0]), rel(&im.text[3], &im.rec[0]), rel(&im.alt[0], &im.rec[0]),
                 rel(&im.alt[2], &im.rec[0])};
    boot_log::clear();
    // 0 & 0x1 differs from the value 0x1, so the alternative is wanted and the length check is
    // reached.
    do_feature_fixups(0, &im.rec[0], &im.rec[1]);
    EXPECT_EQ(im.text[2], 0x38600002u);
    EXPECT_NE(strstr(boot_log::text(), "Unable to patch feature section at "), nullptr) << boot_log::text();
}

// Key i follows bit i of the feature word; a re-run after the MMU word changes follows it both
// ways.
TEST(feature_keys, follow_the_feature_words_and_their_updates)
{
    identify_cpu(0, 0x00087102);
    jump_label_init();
    cpu_feature_keys_init();
    mmu_feature_keys_init();
    auto follows = [](static_key_true *keys, u32 word) {
        for (unsigned i = 0; i < NUM_FEATURE_KEYS; i++)
            if (static_key_enabled(&keys[i]) != bool(word & (1u << i)))
                return testing::AssertionFailure() << "key " << i << " of word " << std::hex << word;
        return testing::AssertionSuccess();
    };
    u32 cpu = cur_cpu_spec->cpu_features, mmu = cur_cpu_spec->mmu_features;
    ASSERT_NE(cpu, 0u);
    EXPECT_TRUE(follows(cpu_feature_keys, cpu));
    EXPECT_TRUE(follows(mmu_feature_keys, mmu));
    // Bit 31 on and the lowest set bit off, through the MMU update path.
    u32 low = mmu & -mmu;
    cur_cpu_spec->mmu_features = (mmu | 0x80000000u) & ~low;
    // The argument names the bits that changed; the new word is already in place.
    update_mmu_feature_fixups(0x80000000u | low);
    EXPECT_TRUE(follows(mmu_feature_keys, cur_cpu_spec->mmu_features));
    cur_cpu_spec->mmu_features = mmu;
    update_mmu_feature_fixups(0x80000000u | low);
    EXPECT_TRUE(follows(mmu_feature_keys, mmu));
}

// The late check: a feature word that changed after the sections were patched is reported.
TEST(check_features, reports_feature_words_changed_after_patching)
{
    identify_cpu(0, 0x00087102);
    struct {
        u32 cpu_delta, mmu_delta;
        bool cpu_line, mmu_line;
    } cases[] = {{0, 0, false, false}, {0x1, 0, true, false}, {0, 0x10000, false, true}, {0x8, 0x1, true, true}};
    for (auto &c : cases) {
        // XOR makes the saved word differ from the current one in exactly the delta's bits; a
        // delta of 0 leaves them equal.
        saved_cpu_features = cur_cpu_spec->cpu_features ^ c.cpu_delta;
        saved_mmu_features = cur_cpu_spec->mmu_features ^ c.mmu_delta;
        boot_log::clear();
        // The result is 0 even on a mismatch, so the log is the only sign of it.
        EXPECT_EQ(check_features(), 0);
        std::string log = boot_log::text();
        EXPECT_EQ(log.find("CPU features changed after feature patching!\n") != std::string::npos, c.cpu_line) << log;
        EXPECT_EQ(log.find("MMU features changed after feature patching!\n") != std::string::npos, c.mmu_line) << log;
    }
}
