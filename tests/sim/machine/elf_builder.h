// Builds small 32-bit big-endian PowerPC ELF executables in memory for loader tests.
#pragma once

#include <cstdint>
#include <vector>

namespace simtest {

struct segment {
    uint32_t vaddr;
    std::vector<uint8_t> bytes;
    uint32_t memsz; // 0: the size of bytes
};

// Writes over bytes that already exist and never grows the vector, so make_elf sizes the header
// area first. The most significant byte goes first: 0x00000034 is stored as 00 00 00 34.
inline void put32(std::vector<uint8_t> &f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        f[at + i] = uint8_t(v >> (24 - 8 * i));
}
inline void put16(std::vector<uint8_t> &f, size_t at, uint16_t v)
{
    f[at] = uint8_t(v >> 8);
    f[at + 1] = uint8_t(v);
}

inline std::vector<uint8_t> make_elf(uint32_t entry, const std::vector<segment> &segs)
{
    const size_t eh = 52, ph = 32;
    size_t data = eh + ph * segs.size();
    std::vector<uint8_t> f(data, 0);
    f[0] = 0x7f, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = 2, f[6] = 1;
    put16(f, 16, 2);  // ET_EXEC
    put16(f, 18, 20); // EM_PPC
    put32(f, 20, 1);
    put32(f, 24, entry);
    put32(f, 28, eh);
    put16(f, 40, eh);
    put16(f, 42, ph);
    put16(f, 44, uint16_t(segs.size()));
    for (size_t i = 0; i < segs.size(); i++) {
        size_t p = eh + ph * i;
        put32(f, p, 1); // PT_LOAD
        // The file offset is the current end of the file, which is right only because this
        // segment's bytes are appended at the bottom of the same pass. With a single segment it is
        // 52 + 32 = 84.
        put32(f, p + 4, uint32_t(f.size()));
        put32(f, p + 8, segs[i].vaddr);
        put32(f, p + 12, segs[i].vaddr);
        put32(f, p + 16, uint32_t(segs[i].bytes.size()));
        // A nonzero memsz goes in unchecked; what it has above the byte count is memory without
        // file contents, such as a bss.
        put32(f, p + 20, segs[i].memsz ? segs[i].memsz : uint32_t(segs[i].bytes.size()));
        put32(f, p + 24, 7);
        f.insert(f.end(), segs[i].bytes.begin(), segs[i].bytes.end());
    }
    return f;
}

} // namespace simtest
