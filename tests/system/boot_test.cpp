// Boots the kernel's early start-up (the console test image, which halts where the product
// goes on to process 1) in wiisim and checks what the console prints,
// the register dump at the halt and the failure paths.  Every expected figure is derived from
// wiisim's machine table: the memory size and hash table, the BATs that map the banks, the
// segment registers and SDR1.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sim/machine/machine_table.h"
#include "tests/system/memory_map.h"
#include "tests/system/run.h"
#include "tests/system/symbols.h"

using namespace sim;
using namespace systest;

namespace {

// The console test image runs the product's start-up and, with no routine named, halts at its
// end in the boot task: the state these tests read.  (The product goes on to process 1.)
result boot_to_halt(std::vector<std::string> args) { return run_image(VOREL_TEST_ELF, std::move(args)); }

// Address and size of a symbol of the image (binutils nm as the reader of the symbol table).
std::pair<uint32_t, uint32_t> symbol(const std::string &name)
{
    std::string cmd = std::string("nm -S -C ") + VOREL_TEST_ELF;
    FILE *p = popen(cmd.c_str(), "r");
    char line[512];
    std::pair<uint32_t, uint32_t> found = {0, 0};
    while (p && fgets(line, sizeof line, p)) {
        std::string l(line);
        if (l.size() > 1 && l.back() == '\n')
            l.pop_back();
        unsigned long addr = 0, size = 0;
        char type;
        int used = 0;
        if (sscanf(l.c_str(), "%lx %lx %c %n", &addr, &size, &type, &used) >= 3 && l.substr(used) == name)
            found = {uint32_t(addr), uint32_t(size)};
        else if (sscanf(l.c_str(), "%lx %c %n", &addr, &type, &used) >= 2 && l.substr(used) == name)
            found = {uint32_t(addr), 0};
    }
    if (p)
        pclose(p);
    return found;
}

// The figures the boot computes, from the machine table.
struct expected {
    uint64_t total_memory;
    uint32_t hash_groups, hash_size, sdr1;
    std::vector<std::pair<uint32_t, uint32_t>> dbats; // upper, lower, in BAT order (BAT 1 excluded)
};

uint32_t block_size(uint32_t base, uint32_t top)
{
    uint64_t align = base ? (base & -base) : 0x80000000ull, fit = 1;
    while (fit * 2 <= uint64_t(top - base))
        fit *= 2;
    return uint32_t(std::min<uint64_t>(std::min(align, fit), 256 * MiB));
}

expected compute_expected()
{
    expected e{};
    const mem_bank &first = mem_banks[0], &last = mem_banks[std::size(mem_banks) - 1];
    e.total_memory = uint64_t(last.base) + last.size - first.base;
    uint64_t groups = e.total_memory < 32 * MiB ? 1024 : e.total_memory / 32768;
    e.hash_groups = 1024;
    while (e.hash_groups < groups)
        e.hash_groups *= 2;
    e.hash_size = e.hash_groups * 64;
    // Boot allocations come from the top of the first bank (under 256 MiB), aligned to size,
    // clear of the reserved regions.
    uint32_t at = uint32_t(top_down_place(e.hash_size, e.hash_size, 256 * MiB));
    e.sdr1 = at | ((e.hash_groups - 1) >> 10);
    // The linear map covers the banks except their no-map regions; blocks go to the free BATs
    // in order (the seven beside the USB Gecko's), and what they do not cover is page-mapped.
    constexpr size_t free_bat_count = 7;
    for (const span &r : mapped_ram()) {
        uint32_t base = uint32_t(r.start), top = uint32_t(r.end);
        while (base < top && e.dbats.size() < free_bat_count) {
            uint32_t size = block_size(base, top);
            if (size < 128 * 1024)
                break;
            uint32_t virt = 0xc0000000u + base - first.base;
            e.dbats.push_back({virt | (((size >> 17) - 1) << 2) | 2, base | 2});
            base += size;
        }
    }
    return e;
}

std::string mib(uint64_t v) { return std::to_string(v >> 20); }

void expect_translation(const result &r, const expected &e)
{
    auto d = [&](const std::string &n, size_t i) { return r.dump.at(n).at(i); };
    EXPECT_EQ(d("sdr1", 0), e.sdr1);
    // DBAT1 keeps the Hollywood window of the USB Gecko; the banks take the others in order.
    EXPECT_EQ(d("dbat1", 0), 0xfffe0002u);
    EXPECT_EQ(d("dbat1", 1), 0x0d00002au);
    std::vector<int> free_bats = {0, 2, 3, 4, 5, 6, 7};
    ASSERT_LE(e.dbats.size(), free_bats.size());
    for (size_t i = 0; i < free_bats.size(); i++) {
        std::string n = "dbat" + std::to_string(free_bats[i]);
        uint32_t up = i < e.dbats.size() ? e.dbats[i].first : 0, lo = i < e.dbats.size() ? e.dbats[i].second : 0;
        EXPECT_EQ(d(n, 0), up) << n;
        EXPECT_EQ(d(n, 1), lo) << n;
    }
    // IBAT0: the kernel text at 0xc0000000, supervisor only, read-only; no other IBAT.
    EXPECT_EQ(d("ibat0", 0) & 0xfffe0003u, 0xc0000002u);
    EXPECT_EQ(d("ibat0", 1), 0x00000001u);
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(d("ibat" + std::to_string(i), 0), 0u);
    for (int s = 0; s < 16; s++)
        EXPECT_EQ(d("sr" + std::to_string(s), 0), uint32_t(s * 0x111) | (s >= 11 ? 0x20000000u : 0)) << "sr" << s;
}

} // namespace

TEST(kernel_boot, sizes_memory_maps_it_and_halts)
{
    expected e = compute_expected();
    result r = boot_to_halt({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "wiisim: halted")) << r.err;
    std::string total = "Total memory = " + mib(e.total_memory) + "MB; using " + std::to_string(e.hash_size >> 10) +
                        "kB for hash table\r\n";
    EXPECT_TRUE(has(r.out, total)) << r.out;
    EXPECT_TRUE(has(r.out, "Vorel version ")) << r.out;
    EXPECT_TRUE(has(r.out, "System Halted, OK to turn off power\r\n")) << r.out;
    // For the console's table: 320 MiB, a 1 MiB table, SDR1 mask 0xf.
    if (mem_banks[1].base + mem_banks[1].size == 0x14000000u) {
        EXPECT_TRUE(has(r.out, "Total memory = 320MB; using 1024kB for hash table")) << r.out;
        EXPECT_EQ(e.sdr1 & 0xffff, 0xfu);
    }
    // The kernel log carries the boot: the udbg boot console registers first (its own
    // announcement is replayed to it), and every line has the log's "[seconds.micros] " prefix.
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l.back() == '\r')
            lines.push_back(l.substr(0, l.size() - 1));
    const std::regex stamp(R"(^\[ *[0-9]+\.[0-9]{6}\] (.*)$)");
    std::vector<std::string> text;
    for (auto &l : lines) {
        // The USB Gecko back-end announces itself through udbg itself when the machine finds
        // the adapter again in the device tree: those lines are not the log's.
        if (l == "ug_udbg_init: early -> final" || l == "usbgecko_udbg: ready")
            continue;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, stamp)) << "not in the log's format: " << l;
        text.push_back(m.size() > 1 ? m[1].str() : l);
    }
    ASSERT_GE(text.size(), 3u) << r.out;
    EXPECT_EQ(text[0], "printk: legacy bootconsole [udbg0] enabled") << r.out;
    EXPECT_EQ(std::count(text.begin(), text.end(), total.substr(0, total.size() - 2)), 1) << r.out;
    EXPECT_EQ(text.back(), "System Halted, OK to turn off power") << r.out;
    expect_translation(r, e);
    // Translation on, interrupts off, the initial task in r2 and its record in SPRG3.
    EXPECT_EQ(r.dump.at("msr").at(0), 0x1032u);
    EXPECT_EQ(r.dump.at("sprg").at(3), r.dump.at("r2").at(0) - 0xc0000000u + 40);
    // The Broadway set-up: paired singles on, HID4 rewritten, L2 enabled.
    EXPECT_EQ(r.dump.at("hid2").at(0), 0x20000000u);
    EXPECT_EQ(r.dump.at("hid4").at(0), (0xb3b80000u & ~0x79880000u) | 0x26300000u);
    EXPECT_EQ(r.dump.at("l2cr").at(0) & 0x80200001u, 0x80000000u);
    EXPECT_EQ(r.dump.at("hid0").at(0) & 0xc000u, 0xc000u);
}

// The console text without the log's time stamps, which follow the instruction count.
static std::string without_stamps(const std::string &out)
{
    static const std::regex stamp(R"((^|\n)\[ *[0-9]+\.[0-9]{6}\] )");
    return std::regex_replace(out, stamp, "$1");
}

TEST(kernel_boot, relocated_image_copies_itself_to_zero_with_the_same_result)
{
    result a = boot_to_halt({});
    uint32_t at = 0x00c00000; // page-aligned, above the image, below the hash table's place, inside MEM1
    ASSERT_LT(at, mem_banks[MEM1].size);
    result b = boot_to_halt({"--relocate", std::to_string(at)});
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(without_stamps(a.out), without_stamps(b.out)) << "the copy runs more instructions: only the stamps may differ";
    for (const char *n : {"sdr1", "ibat0", "dbat0", "dbat1", "dbat2", "dbat3", "sr0", "sr15", "msr", "hid2", "l2cr"})
        EXPECT_EQ(a.dump.at(n), b.dump.at(n)) << n;
    expect_translation(b, compute_expected());
}

TEST(kernel_boot, bad_tree_header_panics)
{
    result r = boot_to_halt({"--corrupt-tree", "header"});
    EXPECT_TRUE(has(r.out, "Kernel panic - not syncing: BUG: Failed verifying flat device tree, bad version?"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Total memory"));
    // The panic's stack dump walks the boot task's back chain: every frame lies in the initial
    // stack and every saved return address in the kernel text, the first marked unreliable.
    auto stack = symbol("init_thread_union");
    auto stext = symbol("_stext"), etext = symbol("_etext");
    ASSERT_NE(stack.first, 0u);
    size_t at = r.out.find("Call Trace:\r\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::istringstream in(r.out.substr(at));
    std::string line;
    std::getline(in, line);
    // Each return address is named by the symbol table: the function llvm-nm-14 finds there,
    // the offset into it and its size.
    text_symbols syms = read_text_symbols(VOREL_TEST_ELF);
    const std::regex frame(
        R"(^\[ *[0-9]+\.[0-9]{6}\] \[([0-9a-f]{8})\] \[([0-9a-f]{8})\] (\S+)\+0x([0-9a-f]+)/0x([0-9a-f]+)( \(unreliable\))?\r$)");
    int frames = 0;
    for (std::smatch m; std::getline(in, line) && std::regex_match(line, m, frame); frames++) {
        uint32_t sp = uint32_t(std::stoul(m[1], nullptr, 16)), lr = uint32_t(std::stoul(m[2], nullptr, 16));
        EXPECT_TRUE(sp >= stack.first && sp < stack.first + 8192) << line;
        EXPECT_TRUE(lr >= stext.first && lr < etext.first) << line;
        EXPECT_EQ(m[6].matched, frames == 0) << line;
        uint32_t start = syms.start_of(lr);
        ASSERT_NE(start, 0u) << line;
        EXPECT_TRUE(names_any(m[3], syms.at[start])) << line << " vs " << syms.at[start][0];
        EXPECT_EQ(std::stoul(m[4], nullptr, 16), lr - start) << line;
        EXPECT_EQ(std::stoul(m[5], nullptr, 16), syms.end_of(start) - start) << line;
    }
    EXPECT_GE(frames, 2) << r.out;
    EXPECT_TRUE(has(r.out, "Rebooting in 10 seconds..")) << r.out;
}

// A bug once the boot task exists goes through the program check into the oops: the report
// names the site, the oops its signal and the processor, with the register block of the trap.
void expect_bug_oops(const result &r, const std::string &site)
{
    EXPECT_TRUE(has(r.out, "kernel BUG at " + site)) << r.out;
    EXPECT_TRUE(has(r.out, "Oops: Exception in kernel mode, sig: 5 [#1]\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "BE PAGE_SIZE=4K MMU=Hash  \r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "TRAP: 0700")) << r.out;
    // The code line marks the trap word (twi 31,0,0) at nip.
    EXPECT_TRUE(has(r.out, "<0fe00000>")) << r.out;
}

TEST(kernel_boot, missing_cpu_node_reports_and_oopses)
{
    result r = boot_to_halt({"--corrupt-tree", "no-cpu"});
    EXPECT_TRUE(has(r.out, "Failed to identify boot CPU !\r\n")) << r.out;
    expect_bug_oops(r, "arch/powerpc/kernel/prom.cpp:");
}

TEST(kernel_boot, r5_not_zero_traps_at_once)
{
    result r = boot_to_halt({"--r5", "1"});
    EXPECT_EQ(r.out, "");
    auto [addr, size] = symbol("__start_bad_r5");
    ASSERT_NE(addr, 0u);
    EXPECT_EQ(r.dump.at("srr0").at(0), addr - 0xc0000000u); // still in real mode at physical 0
    EXPECT_EQ(r.dump.at("r30").at(0), 0x700u);
    EXPECT_EQ(r.dump.at("srr1").at(0) & 0x00020000u, 0x00020000u);
}

// Without memory banks, memory_start stays unset and the first-bank limit refuses it.
TEST(kernel_boot, missing_memory_node_stops_at_the_first_bank_check)
{
    result r = boot_to_halt({"--corrupt-tree", "no-memory"});
    EXPECT_FALSE(has(r.out, "Total memory")) << r.out;
    expect_bug_oops(r, "arch/powerpc/mm/book3s32_mmu.cpp:");
}

TEST(kernel_boot, udbg_immortal_keeps_the_early_console)
{
    result r = boot_to_halt({"--cmdline", "udbg-immortal"});
    EXPECT_TRUE(has(r.out, "early console immortal !\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Kernel command line: udbg-immortal\r\n")) << r.out;
    EXPECT_FALSE(has(boot_to_halt({}).out, "immortal"));
}

// "mem=" keeps that much memory, bank by bank in address order; total_memory still spans the
// gap between the first bank and the end of the last one kept.
TEST(kernel_boot, mem_option_limits_memory)
{
    const uint64_t limit = 64ull * MiB;
    uint64_t left = limit, end = 0;
    for (auto &b : mem_banks) {
        uint64_t take = std::min<uint64_t>(left, b.size);
        if (take)
            end = b.base + take;
        left -= take;
    }
    uint64_t total = end - mem_banks[0].base;
    uint64_t groups = total < 32 * MiB ? 1024 : total / 32768, g = 1024;
    while (g < groups)
        g *= 2;
    result r = boot_to_halt({"--cmdline", "mem=" + std::to_string(limit >> 20) + "M"});
    EXPECT_TRUE(has(r.out, "Total memory = " + mib(total) + "MB; using " + std::to_string(g * 64 / 1024) +
                               "kB for hash table\r\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "System Halted, OK to turn off power")) << r.out;
}

// Entered with the loader's translation on, or with decoded code kept until icbi only (every
// patch must flush), the boot ends the same (the time stamps may differ: the entry runs a
// different number of instructions).
TEST(kernel_boot, translation_on_at_entry_and_strict_icache_give_the_same_result)
{
    result a = boot_to_halt({});
    for (std::vector<std::string> args : {std::vector<std::string>{"--mmu-on-entry"},
                                          {"--mmu-on-entry", "--relocate", "12582912"},
                                          {"--strict-icache"}}) {
        result b = boot_to_halt(args);
        EXPECT_EQ(b.status, 0) << args[0] << "\n" << b.err;
        EXPECT_EQ(without_stamps(a.out), without_stamps(b.out)) << args[0];
        for (const char *n : {"sdr1", "ibat0", "dbat0", "dbat1", "dbat2", "dbat3", "sr0", "sr15", "msr"})
            EXPECT_EQ(a.dump.at(n), b.dump.at(n)) << args[0] << " " << n;
    }
}

// Under the MMU stress modes (TLBs emptied after every instruction, every third page-table
// search missing) the boot reaches the same end.
TEST(kernel_boot, mmu_stress_modes_reach_the_same_end)
{
    result a = boot_to_halt({});
    // The stress modes search the page table on every translated access, and the RAM below the
    // framebuffer at the top of MEM1 that the block translations leave over is mapped by pages:
    // the start-up needs more instructions than the default limit.
    result b = boot_to_halt({"--stress-tlb", "--stress-htab-miss", "3", "--max-instructions", "200000000"});
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(has(b.err, "stress modes --stress-tlb --stress-htab-miss 3")) << b.err;
    EXPECT_TRUE(has(b.out, "System Halted, OK to turn off power\r\n")) << b.out;
    for (const char *n : {"sdr1", "ibat0", "dbat0", "dbat1", "sr0", "sr15", "msr", "hid2"})
        EXPECT_EQ(a.dump.at(n), b.dump.at(n)) << n;
}

// Early options of the start-up code, handled by the pass the device-tree scan runs.
TEST(kernel_boot, early_log_level_options)
{
    result q = boot_to_halt({"--cmdline", "quiet"});
    EXPECT_FALSE(has(q.out, "Total memory")) << q.out;
    EXPECT_FALSE(has(q.out, "Vorel version")) << q.out;
    EXPECT_TRUE(has(q.out, "System Halted, OK to turn off power\r\n")) << q.out;
    result l = boot_to_halt({"--cmdline", "quiet loglevel=7"});
    EXPECT_TRUE(has(l.out, "Total memory")) << l.out;
    result b = boot_to_halt({"--cmdline", "bootconfig"});
    EXPECT_TRUE(has(b.out, "WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\r\n"))
        << b.out;
}
