// The FNV-1a hash that console programs print for the blocks and files they read, and its
// eight-digit hexadecimal form as they print it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace systest {

inline unsigned fnv1a(const unsigned char *p, size_t n)
{
    unsigned h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

inline std::string hex8(unsigned v)
{
    char b[16];
    snprintf(b, sizeof b, "%08x", v);
    return b;
}

} // namespace systest
