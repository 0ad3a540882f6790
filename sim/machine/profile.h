// wiisim's --profile: the guest instructions of a run per function of the image, from the
// ELF file's symbol table, sorted with the share of each.
//
// A function is a symbol of type FUNC with its size, or an untyped or unsized symbol in an
// executable section (an assembly label), which reaches to the next symbol of its section.  An
// address belongs to the sized FUNC symbol that holds it, else to the label before it.  Addresses are looked
// up as the image is linked: instructions that ran with translation off (MSR[IR] clear) ran at
// the physical address of the image's bytes, where the loader put them or at 0, where a
// relocated kernel copies itself.  Instructions in user mode are counted apart, as are
// addresses no symbol holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/cpu/cpu.h"

namespace sim {

struct profile_symbol {
    uint32_t addr, end; // [addr, end)
    bool func;          // a sized FUNC (else an assembly label)
    std::string name;   // demangled
};

// The functions of an ELF file's symbol table, by address (none when it has no symbol table
// or a malformed one).
std::vector<profile_symbol> profile_symbols(const std::vector<uint8_t> &elf);

// Where the image's bytes are: linked at `link`, loaded at physical `load_base`, `size` bytes.
struct profile_image {
    std::string path;
    uint32_t link = 0, load_base = 0, size = 0;
};

// Writes the profile of the processor's counts (cpu_config::profile) to f: a header line, then
// one line per function, most instructions first: "instructions share address function".
void write_profile(FILE *f, const cpu &c, const profile_image &image, const std::vector<profile_symbol> &syms);

} // namespace sim
