// The vDSO's getrandom for test programs: its entry found in the image's dynamic symbols, and
// the per-thread state it works on (its layout as the vDSO defines it).
#pragma once

#include <rt/stdlib.h>
#include <rt/string.h>
#include <uapi/vorel/auxvec.h>

namespace {

inline unsigned be32(const unsigned char *p) { return unsigned(p[0]) << 24 | unsigned(p[1]) << 16 | unsigned(p[2]) << 8 | p[3]; }
inline unsigned be16(const unsigned char *p) { return unsigned(p[0]) << 8 | p[1]; }

// A dynamic symbol of the vDSO image.
inline unsigned long vdso_sym(const char *name)
{
    const auto *image = reinterpret_cast<const unsigned char *>(getauxval(AT_SYSINFO_EHDR));
    unsigned shoff = be32(image + 32), shnum = be16(image + 48);
    const unsigned char *dynsym = nullptr, *dynstr = nullptr;
    unsigned symsize = 0;
    for (unsigned i = 0; i < shnum; i++) {
        const unsigned char *sh = image + shoff + 40 * i;
        if (be32(sh + 4) == 11) {
            dynsym = image + be32(sh + 16);
            symsize = be32(sh + 20);
            dynstr = image + be32(image + shoff + 40 * be32(sh + 24) + 16);
        }
    }
    for (unsigned off = 0; dynsym && off + 16 <= symsize; off += 16)
        if (!strcmp(reinterpret_cast<const char *>(dynstr + be32(dynsym + off)), name))
            return reinterpret_cast<unsigned long>(image) + be32(dynsym + off + 4);
    return 0;
}

struct vgetrandom_state {
    unsigned char batch[96];
    unsigned key[8];
    unsigned long long generation;
    unsigned char pos, in_use, pad[6];
};
using vgetrandom_fn = long (*)(void *, unsigned long, unsigned, void *, unsigned long);


} // namespace
