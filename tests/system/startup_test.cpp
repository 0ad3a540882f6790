// The start-up of the kernel image as wiisim runs it: the set-up lines in their order with the
// figures of the machine table and of the image's own sections, the log buffer's resize, bad
// command lines that never stop the boot, and the console test image's memory routine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

#include "sim/machine/machine_table.h"
#include "tests/system/run.h"

using namespace sim;
using namespace systest;

namespace {

std::string hex(uint64_t v, int width)
{
    char b[32];
    snprintf(b, sizeof b, "0x%0*llx", width, (unsigned long long)v);
    return b;
}

// The image's sections, read from its ELF section headers (32-bit big-endian).
struct section {
    std::string name;
    uint32_t addr, size;
};

std::vector<section> elf_sections(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto be16 = [&](size_t o) { return uint32_t(d.at(o) << 8 | d.at(o + 1)); };
    auto be32 = [&](size_t o) { return uint32_t(d.at(o)) << 24 | uint32_t(d.at(o + 1)) << 16 | uint32_t(d.at(o + 2)) << 8 | d.at(o + 3); };
    uint32_t shoff = be32(0x20), shentsize = be16(0x2e), shnum = be16(0x30), shstrndx = be16(0x32);
    uint32_t strtab = be32(shoff + shstrndx * shentsize + 0x10);
    std::vector<section> out;
    for (uint32_t i = 0; i < shnum; i++) {
        size_t h = shoff + i * shentsize;
        const char *name = reinterpret_cast<const char *>(&d.at(strtab + be32(h)));
        out.push_back({name, be32(h + 0x0c), be32(h + 0x14)});
    }
    return out;
}

// The memory report's sizes of the image, in KiB: from the first to the last section of each
// group; the boot-only area is page aligned at both ends.
struct image_sizes {
    uint32_t text, rwdata, rodata, init, bss;
};

image_sizes image_sizes_of(const std::string &path)
{
    std::vector<section> secs = elf_sections(path);
    auto span = [&](std::initializer_list<const char *> names, uint32_t align_end) {
        uint32_t lo = ~0u, hi = 0;
        for (const char *n : names)
            for (auto &s : secs)
                if (s.name == n && s.size) {
                    lo = std::min(lo, s.addr);
                    hi = std::max(hi, s.addr + s.size);
                }
        if (hi && align_end)
            hi = (hi + align_end - 1) & ~(align_end - 1);
        return hi ? (hi - lo) >> 10 : 0u;
    };
    return {span({".head.text", ".text"}, 0), span({".data"}, 0), span({".rodata", "__ex_table", "__bug_table"}, 0),
            span({".init.text", ".init.data", ".init.bss"}, 4096), span({".bss"}, 0)};
}

// Where each of the lines first appears, in order; -1 for a missing one.
std::vector<long> positions(const std::string &out, const std::vector<std::string> &lines)
{
    std::vector<long> at;
    for (auto &l : lines) {
        size_t p = out.find(l);
        at.push_back(p == std::string::npos ? -1 : long(p));
    }
    return at;
}

} // namespace

TEST(kernel_startup, prints_the_set_up_lines_in_order_with_the_machines_figures)
{
    result r = boot({});
    ASSERT_EQ(r.status, 0) << r.err;
    const mem_bank &first = mem_banks[0], &last = mem_banks[std::size(mem_banks) - 1];
    uint64_t top = uint64_t(last.base) + last.size, total = 0;
    for (auto &b : mem_banks)
        total += b.size;

    std::vector<std::string> lines = {
        "Vorel version ",
        "Top of RAM: " + hex(top, 0) + ", Total RAM: " + hex(total, 0) + "\r\n",
        "Memory hole size: " + std::to_string((top - total) >> 20) + "MB\r\n",
        "Zone ranges:\r\n",
        "  Normal   [mem " + hex(first.base, 16) + "-" + hex(top - 1, 16) + "]\r\n",
        "Early memory node ranges\r\n",
    };
    for (auto &b : mem_banks)
        lines.push_back("  node   0: [mem " + hex(b.base, 16) + "-" + hex(uint64_t(b.base) + b.size - 1, 16) + "]\r\n");
    for (const char *l : {"Initmem setup node 0 [mem ", "pcpu-alloc: s0 r0 d32768 u32768 alloc=1*32768\r\n",
                          "Kernel command line: ", "Built 1 zonelists, mobility grouping on.  Total pages: ",
                          "mem auto-init: stack:off, heap alloc:off, heap free:off\r\n",
                          "SLUB: HWalign=32, Order=0-3, MinObjects=0, CPUs=1, Nodes=1\r\n", "Memory: ",
                          "System Halted, OK to turn off power\r\n"})
        lines.push_back(l);
    std::vector<long> at = positions(r.out, lines);
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_GE(at[i], 0) << "missing: " << lines[i] << "\n" << r.out;
        if (i)
            EXPECT_GT(at[i], at[i - 1]) << "out of order: " << lines[i];
    }
    EXPECT_TRUE(has(r.out, "Total pages: " + std::to_string(total >> 12) + "\r\n")) << r.out;

    // The memory report: present memory from the banks, the image's sizes from its sections.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("Memory: (\\d+)K/(\\d+)K available \\((\\d+)K kernel code, (\\d+)K rwdata, "
                                             "(\\d+)K rodata, (\\d+)K init, (\\d+)K bss, (\\d+)K reserved, 0K "
                                             "cma-reserved\\)\r\n")))
        << r.out;
    auto k = [&](int i) { return std::stoul(m[i].str()); };
    image_sizes img = image_sizes_of(VOREL_ELF);
    EXPECT_EQ(k(2), total >> 10);
    EXPECT_EQ(k(3), img.text);
    EXPECT_EQ(k(4), img.rwdata);
    EXPECT_EQ(k(5), img.rodata);
    EXPECT_EQ(k(6), img.init);
    EXPECT_EQ(k(7), img.bss);
    // Reserved: at least the image and the hash table; what the allocators hold after the
    // hand-over is the little that is neither free nor reserved.
    uint32_t image_k = img.text + img.rodata + img.init + img.rwdata + img.bss;
    EXPECT_GE(k(8), image_k + 1024);
    EXPECT_LE(k(1) + k(8), total >> 10);
    EXPECT_GT(k(1) + k(8), (total >> 10) - 1024);
}

TEST(kernel_startup, a_larger_log_buffer_takes_over)
{
    result r = boot({"--cmdline", "log_buf_len=256K"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 262144 bytes of text and one 12-byte descriptor and 88-byte record per 32 bytes.
    EXPECT_TRUE(has(r.out, "printk: log buffer data + meta data: 262144 + 819200 = 1081344 bytes\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "printk: early log buf free: ")) << r.out;
    EXPECT_TRUE(has(r.out, "System Halted, OK to turn off power\r\n")) << r.out;
    // The static buffer's own size is not larger: no resize.
    result same = boot({"--cmdline", "log_buf_len=64K"});
    EXPECT_TRUE(has(same.out, "printk: log buffer data + meta data: 65536 + 204800 = 270336 bytes\r\n")) << same.out;
    EXPECT_FALSE(has(same.out, "early log buf free")) << same.out;
}

TEST(kernel_startup, long_and_malformed_command_lines_never_stop_the_boot)
{
    std::string longest(2047, 'x');
    for (size_t i = 100; i < longest.size(); i += 101)
        longest[i] = ' ';
    // The longest line the loader passes: 2047 characters and its terminator.
    result l = boot({"--cmdline", longest});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_TRUE(has(l.out, "Kernel command line: " + longest.substr(0, 40))) << l.out.substr(0, 2000);
    EXPECT_TRUE(has(l.out, "System Halted, OK to turn off power\r\n"));
    result r = boot({"--cmdline", "kernelcore=zz movablecore=150% init_on_free=maybe"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Malformed early option 'kernelcore'\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Malformed early option 'init_on_free'\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Percentage value out of range (0-100): 150\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "heap free:off")) << r.out;
    EXPECT_TRUE(has(r.out, "SLUB: HWalign=32")) << r.out;
    EXPECT_TRUE(has(r.out, "System Halted, OK to turn off power\r\n"));
}

TEST(test_image, the_memory_routine_allocates_and_frees_pages_and_objects)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=alloc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: alloc: start\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: alloc: ok\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
    EXPECT_FALSE(has(r.out, "check failed")) << r.out;
    result none = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=nosuch"});
    EXPECT_TRUE(has(none.out, "image-test: nosuch: no such routine\r\n")) << none.out;
    EXPECT_TRUE(has(none.out, "image-test: 0 passed, 1 failed\r\n")) << none.out;
}

// Queued interrupt work leaves the decrementer alone: with interrupts enabled the image goes on.
TEST(test_image, queued_interrupt_work_leaves_no_decrementer_pending)
{
    result r = run_image(VOREL_TEST_ELF, {"--cmdline", "image_test=irq_work"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "image-test: irq_work: ok\r\n")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "image-test: 1 passed, 0 failed\r\n")) << r.out;
}
