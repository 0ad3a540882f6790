// The user-mode harness (`wiisim --user`): a hand-made ELF that writes and exits, signals
// for faults, and clear refusals of malformed files.
#include <cstdio>
#include <string>
#include <vector>

#include "cpu_test.h"

using namespace cputest;

namespace {

void be32(std::vector<uint8_t> &f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        f[at + i] = uint8_t(v >> (24 - 8 * i));
}
void be16(std::vector<uint8_t> &f, size_t at, uint16_t v)
{
    f[at] = uint8_t(v >> 8);
    f[at + 1] = uint8_t(v);
}

// An executable with one segment at 0x10000000 holding `code` then the bytes "hi\n".
std::vector<uint8_t> make_elf(const std::vector<uint32_t> &code)
{
    std::vector<uint8_t> f(0x100 + 4 * code.size() + 3);
    const char ident[] = "\x7f" "ELF\x01\x02\x01";
    std::copy(ident, ident + 7, f.begin());
    be16(f, 16, 2);   // executable
    be16(f, 18, 20);  // PowerPC
    be32(f, 20, 1);
    be32(f, 24, 0x10000100); // entry
    be32(f, 28, 52);  // phoff
    be16(f, 40, 52);
    be16(f, 42, 32);
    be16(f, 44, 1);
    be32(f, 52, 1);   // PT_LOAD
    be32(f, 56, 0);
    be32(f, 60, 0x10000000);
    be32(f, 68, uint32_t(f.size()));
    be32(f, 72, uint32_t(f.size()));
    for (size_t i = 0; i < code.size(); i++)
        be32(f, 0x100 + 4 * i, code[i]);
    f[f.size() - 3] = 'h';
    f[f.size() - 2] = 'i';
    f[f.size() - 1] = '\n';
    return f;
}

// Runs `wiisim --user OPTIONS... PROGRAM` (the program left out when `program` is false).
int run_user(const std::vector<uint8_t> &image, std::string &out, std::string &err,
             std::vector<std::string> options = {}, bool program = true)
{
    char path[] = "/tmp/wiisim-user-XXXXXX";
    int fd = mkstemp(path);
    FILE *fp = fdopen(fd, "wb");
    fwrite(image.data(), 1, image.size(), fp);
    fclose(fp);
    std::vector<std::string> args = {"wiisim", "--user"};
    args.insert(args.end(), options.begin(), options.end());
    if (program)
        args.push_back(path);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = sim::user_main(int(args.size()), argv.data());
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    remove(path);
    return rc;
}

} // namespace

TEST(user_mode, serves_write_and_exit)
{
    uint32_t text = 0x10000100 + 4 * 9;
    std::vector<uint32_t> code = {li(0, 4), li(3, 1), lis(4, text >> 16), ori(4, 4, text & 0xffff),
                                  li(5, 3), SC, li(0, 1), li(3, 7), SC};
    std::string out, err;
    EXPECT_EQ(run_user(make_elf(code), out, err), 7);
    EXPECT_EQ(out, "hi\n");
    EXPECT_EQ(err, "");
}

TEST(user_mode, faults_end_as_signals_with_a_message)
{
    struct fault_case {
        uint32_t insn;
        std::vector<std::string> options;
        int status;
        const char *text;
    };
    const fault_case cases[] = {
        {0x10011015, {"--hid2", "0"}, 128 + 4, "illegal instruction"}, // paired single, HID2 = 0
        {mfmsr(3), {}, 128 + 4, "privileged instruction"},
        {twi(31, 0, 0), {}, 128 + 5, "trap"},
        {lwz(3, 0, 0x100), {}, 128 + 11, "bus error"}, // nothing mapped at 0x100
    };
    for (const auto &c : cases) {
        std::string out, err;
        EXPECT_EQ(run_user(make_elf({c.insn}), out, err, c.options), c.status) << c.text;
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
}

// A jump into a page that is not memory faults on the fetch, once: the program ends with the
// bus error's signal (the run loop once fetched again and again from the handled fault).
TEST(user_mode, a_jump_into_no_memory_ends_as_one_bus_error)
{
    std::string out, err;
    EXPECT_EQ(run_user(make_elf({lis(3, 0x6000), mtspr(9, 3), 0x4e800420 /* bctr */}), out, err), 128 + 11);
    size_t first = err.find("bus error (no memory) (vector 0x200) at pc 0x60000000");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("bus error", first + 1), std::string::npos) << err;
}

// --stats: the instructions executed (li, li, sc) and the host's time and speed.
TEST(user_mode, stats_give_the_instruction_count_and_the_speed)
{
    std::string out, err;
    EXPECT_EQ(run_user(make_elf({li(0, 1), li(3, 7), SC}), out, err, {"--stats"}), 7);
    EXPECT_EQ(err.find("wiisim: stats: 3 instructions in "), 0u) << err;
    EXPECT_NE(err.find(" million instructions/s), start-up "), std::string::npos) << err;
    EXPECT_EQ(run_user(make_elf({li(0, 1), li(3, 7), SC}), out, err), 7);
    EXPECT_EQ(err, "");
}

// Tasks run with HID2 = 0x20000000 (paired singles on, the quantized D-form loads and stores
// off), as the kernel sets it; --hid2 runs the program with another value.
TEST(user_mode, paired_singles_follow_hid2)
{
    const uint32_t ps_add = 0x1022182a, psq_l = 0xe0230000; // ps_add f1,f2,f3; psq_l f1,0(r3),0,0
    std::vector<uint32_t> exit7 = {li(0, 1), li(3, 7), SC};
    auto prog = [&](uint32_t insn) {
        std::vector<uint32_t> code = {lis(3, 0x1000), insn};
        code.insert(code.end(), exit7.begin(), exit7.end());
        return make_elf(code);
    };
    struct {
        uint32_t insn;
        std::vector<std::string> options;
        int status;
    } cases[] = {
        {ps_add, {}, 7},
        {ps_add, {"--hid2", "0"}, 128 + 4},
        {ps_add, {"--hid2", "0x80000000"}, 128 + 4},
        {psq_l, {}, 128 + 4},
        {psq_l, {"--hid2", "0xa0000000"}, 7},
        {psq_l, {"--max-instructions", "100", "--hid2", "0x80000000"}, 7},
    };
    for (const auto &c : cases) {
        std::string out, err;
        EXPECT_EQ(run_user(prog(c.insn), out, err, c.options), c.status) << err;
        if (c.status != 7)
            EXPECT_NE(err.find("illegal instruction"), std::string::npos) << err;
    }
}

TEST(user_mode, bad_options_are_refused_with_status_1)
{
    struct {
        std::vector<std::string> options;
        bool program;
        const char *message;
    } cases[] = {
        {{"--hid2"}, false, "option --hid2 needs a value"},
        {{"--hid2", "lots"}, true, "option --hid2: not a 32-bit value: \"lots\""},
        {{"--hid2", "0x100000000"}, true, "not a 32-bit value"},
        {{"--max-instructions", "-1"}, true, "not a number"},
        {{"--frob"}, true, "unknown option \"--frob\""},
        {{"--hid2", "0"}, false, "usage:"},
    };
    for (const auto &c : cases) {
        std::string out, err;
        EXPECT_EQ(run_user(make_elf({b(0)}), out, err, c.options, c.program), 1) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST(user_mode, malformed_files_are_refused)
{
    struct bad_case {
        const char *what;
        void (*spoil)(std::vector<uint8_t> &);
        const char *message;
    };
    const bad_case cases[] = {
        {"not ELF", [](std::vector<uint8_t> &f) { f[1] = 'X'; }, "not an ELF file"},
        {"little-endian", [](std::vector<uint8_t> &f) { f[5] = 1; }, "big-endian"},
        {"other machine", [](std::vector<uint8_t> &f) { be16(f, 18, 3); }, "not a PowerPC"},
        {"headers past the end", [](std::vector<uint8_t> &f) { be32(f, 28, 0xfffff000); }, "program headers"},
        {"segment past the end", [](std::vector<uint8_t> &f) { be32(f, 68, 0x100000); be32(f, 72, 0x100000); }, "segment outside the file"},
        {"huge segment", [](std::vector<uint8_t> &f) { be32(f, 72, 0x60000000); }, "256 MiB"},
        {"truncated", [](std::vector<uint8_t> &f) { f.resize(20); }, "not an ELF file"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> f = make_elf({b(0)});
        c.spoil(f);
        std::string out, err;
        EXPECT_EQ(run_user(f, out, err), 2) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
}

// Memory the program has not written reads as zero wherever it is mapped: the zero-filled end
// of a segment (over file bytes past its file size, and in pages after the file's), and the
// stack's megabyte below 0x7ff00000; outside them a load is a bus error.
TEST(user_mode, unwritten_memory_reads_as_zero_and_unmapped_memory_faults)
{
    const uint32_t filesz = 0x100 + 4 * 6, memsz = 0x3000;
    struct {
        uint32_t addr;
        int status; // 32: the word read as zero (cntlzw); 139: bus error
    } cases[] = {
        {0x10000000 + filesz, 32},          // the file holds "hi\n" here, past the file size
        {0x10000000 + 0x1000, 32},          // the next page of the segment
        {0x10000000 + memsz - 4, 32},       // its last word
        {0x10000000 + memsz, 128 + 11},     // the page after the segment
        {0x7ff00000 - 4, 32},               // the top of the stack
        {0x7fe00000, 32},                   // its bottom
        {0x7fe00000 - 4, 128 + 11},         // below the stack
        {0x7ff00000, 128 + 11},             // above it
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> f = make_elf({lis(4, c.addr >> 16), ori(4, 4, c.addr & 0xffff), lwz(3, 4, 0),
                                           0x7c630034 /* cntlzw 3,3 */, li(0, 1), SC});
        be32(f, 68, filesz);
        be32(f, 72, memsz);
        std::string out, err;
        EXPECT_EQ(run_user(f, out, err), c.status) << std::hex << c.addr << ": " << err;
    }
}
