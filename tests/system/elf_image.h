// An image file of the console build read straight from its ELF headers (32-bit big-endian):
// its sections and the section whose file bytes hold a virtual address.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace systest {

struct elf_section {
    std::string name;
    uint32_t type, flags, addr, offset, size;
};

struct elf_image {
    static constexpr uint32_t SHT_NOBITS = 8, SHF_WRITE = 1, SHF_ALLOC = 2;
    std::vector<uint8_t> bytes;
    std::vector<elf_section> sections;

    uint32_t be16(size_t o) const { return uint32_t(bytes.at(o)) << 8 | bytes.at(o + 1); }
    uint32_t be32(size_t o) const { return be16(o) << 16 | be16(o + 2); }

    // The allocated section whose file bytes hold [addr, addr + len) (null if none).
    const elf_section *section_of(uint32_t addr, uint32_t len = 1) const
    {
        for (auto &s : sections)
            if ((s.flags & SHF_ALLOC) && s.type != SHT_NOBITS && addr >= s.addr && len <= s.size &&
                addr - s.addr <= s.size - len)
                return &s;
        return nullptr;
    }
};

inline elf_image read_elf_image(const std::string &path)
{
    elf_image e;
    std::ifstream f(path, std::ios::binary);
    e.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (e.bytes.size() < 0x34 || e.bytes[4] != 1 || e.bytes[5] != 2)
        return e; // not a 32-bit big-endian ELF file: no sections
    uint32_t shoff = e.be32(0x20), shentsize = e.be16(0x2e), shnum = e.be16(0x30), shstrndx = e.be16(0x32);
    uint32_t strtab = e.be32(shoff + shstrndx * shentsize + 0x10);
    for (uint32_t i = 0; i < shnum; i++) {
        size_t h = shoff + size_t(i) * shentsize;
        const char *name = reinterpret_cast<const char *>(&e.bytes.at(strtab + e.be32(h)));
        e.sections.push_back(
            {name, e.be32(h + 4), e.be32(h + 8), e.be32(h + 0x0c), e.be32(h + 0x10), e.be32(h + 0x14)});
    }
    return e;
}

} // namespace systest
