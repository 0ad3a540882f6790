// wiisim's boot loader: loads a 32-bit big-endian PowerPC ELF image into RAM, builds the
// console's flattened device tree from the machine table, places the tree, the initrd and
// the command line, and gives the processor state at entry.
//
// Placement: the image goes to physical 0, or with `relocate` to that address (the kernel's
// entry copies itself down to 0, so both the source and the destination are kept free).  The
// initrd goes to the first free page of MEM2 (outside the reserved regions), else of MEM1.  The tree
// goes to MEM1, page-aligned, above the image's end at both places and below 256 MiB.
//
// Entry: real mode (MSR = ME), or with `mmu_on_entry` translation on through identity BATs
// (MEM1 and MEM2 read-write, the register blocks cache-inhibited and guarded); pc = the ELF
// entry at its load address, r3 = the tree's address, r4 = 0, r5 = `r5` (0 unless a test of
// the kernel's failure path asks otherwise).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

struct elf_segment {
    uint32_t vaddr, offset, filesz, memsz;
};

struct elf_image {
    uint32_t entry = 0;
    uint32_t low = 0, high = 0; // lowest and highest virtual address loaded (high exclusive)
    std::vector<elf_segment> segments;
};

// Checks the ELF header and program headers; returns an error message, empty on success.
std::string parse_elf(std::span<const uint8_t> file, elf_image &img);

enum class tree_corruption { none, bad_header, no_cpu_node, no_memory_node };

struct boot_options {
    std::string cmdline;
    bool has_initrd = false;
    std::vector<uint8_t> initrd;
    bool relocate = false;
    uint32_t relocate_to = 0;
    bool mmu_on_entry = false;
    uint32_t r5 = 0;
    tree_corruption corrupt = tree_corruption::none;
    // --sysrq-reset-seq: the node "/chosen/vorel,sysrq-reset-seq" ("keyset", and "timeout-ms"
    // when given), only when asked for.
    bool sysrq_reset_seq = false;
    std::vector<uint32_t> sysrq_reset_keys;
    bool sysrq_reset_has_timeout = false;
    uint32_t sysrq_reset_timeout_ms = 0;
    // "/chosen" "rng-seed": bytes for the kernel's random-number generator (empty: none).
    // wiisim's command line gives each run fresh bytes from the host unless --rng-seed says.
    std::vector<uint8_t> rng_seed;
};

// Where things went and how the processor starts.
struct boot_info {
    uint32_t load_base = 0, image_size = 0; // image_size: page-aligned span
    uint32_t entry = 0;
    uint32_t tree = 0, tree_size = 0;
    uint32_t initrd_start = 0, initrd_end = 0;
    uint32_t msr = 0;
    uint32_t r3 = 0, r4 = 0, r5 = 0;
    uint32_t ibat[4][2] = {}, dbat[4][2] = {};
};

// The flattened tree for the given initrd range (0, 0: none), with MINI's "infohdr" (the
// machine's mini_firmware::infohdr_address()); returns an error message, empty on success.
std::string build_device_tree(const boot_options &opt, uint32_t initrd_start, uint32_t initrd_end,
                              uint32_t mini_infohdr, std::vector<uint8_t> &blob);

// Loads the image and everything it needs into the machine's RAM.
std::string boot_load(machine &m, std::span<const uint8_t> elf_file, const boot_options &opt, boot_info &info);

// The MSR value at entry.
constexpr uint32_t ENTRY_MSR_ME = 0x1000, ENTRY_MSR_IR = 0x20, ENTRY_MSR_DR = 0x10;
constexpr uint32_t page_size = 4096;

} // namespace sim
