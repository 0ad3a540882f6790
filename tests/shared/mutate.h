// Deterministic mutation of outside input for the malformed-input tests: a seeded generator
// (std::mt19937, whose sequence the language fixes) picks offsets inside regions the test names
// and applies one of a few edits: a flipped bit, a byte set to 0 or 0xff, a 16- or 32-bit
// little- or big-endian field set to 0, 1, its maximum, a boundary value or its old value
// plus or minus one; and a cut of the input.  Each edit is described in words, so a failing
// case names what it changed.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace mutate {

// A byte range of the input that edits land in.
struct region {
    size_t off, len;
};

struct mutator {
    std::mt19937 rng;
    explicit mutator(uint32_t seed) : rng(seed) {}

    uint32_t below(uint32_t n) { return n ? uint32_t(rng() % n) : 0; }

    // An offset in one of the regions, picked by their lengths.
    size_t offset_in(const std::vector<region> &rs)
    {
        size_t total = 0;
        for (const region &r : rs)
            total += r.len;
        size_t k = size_t(rng()) % (total ? total : 1);
        for (const region &r : rs) {
            if (k < r.len)
                return r.off + k;
            k -= r.len;
        }
        return rs.empty() ? 0 : rs[0].off;
    }

    // One edit of b at an offset in the regions (kept inside b); the words for it.
    std::string edit(std::vector<uint8_t> &b, const std::vector<region> &rs, bool big_endian = false)
    {
        if (b.empty())
            return "empty";
        size_t off = offset_in(rs);
        if (off >= b.size())
            off = b.size() - 1;
        char buf[96];
        switch (below(4)) {
        case 0: {
            unsigned bit = below(8);
            b[off] ^= uint8_t(1u << bit);
            snprintf(buf, sizeof buf, "bit %u of byte %#zx flipped", bit, off);
            return buf;
        }
        case 1: {
            uint8_t v = below(2) ? 0xff : 0;
            b[off] = v;
            snprintf(buf, sizeof buf, "byte %#zx = %#x", off, v);
            return buf;
        }
        default: {
            unsigned width = below(2) ? 4 : 2;
            off &= ~size_t(width - 1);
            if (off + width > b.size())
                off = b.size() >= width ? b.size() - width : 0;
            if (off + width > b.size())
                return "short";
            uint32_t old = 0;
            for (unsigned i = 0; i < width; i++)
                old |= uint32_t(b[off + i]) << (8 * (big_endian ? width - 1 - i : i));
            uint32_t max = width == 4 ? 0xffffffffu : 0xffffu;
            const uint32_t choices[] = {0, 1, max, max >> 1, (max >> 1) + 1, old + 1, old - 1, 2, 3, 0x100, old << 1,
                                        uint32_t(0x10000), uint32_t(0x1000)};
            uint32_t v = choices[below(sizeof choices / sizeof choices[0])] & max;
            for (unsigned i = 0; i < width; i++)
                b[off + i] = uint8_t(v >> (8 * (big_endian ? width - 1 - i : i)));
            snprintf(buf, sizeof buf, "%u-byte field %#zx: %#x -> %#x", width, off, old, v);
            return buf;
        }
        }
    }

    // One to max_edits edits; the words for them.
    std::string edits(std::vector<uint8_t> &b, const std::vector<region> &rs, unsigned max_edits,
                      bool big_endian = false)
    {
        unsigned n = 1 + below(max_edits);
        std::string what;
        for (unsigned i = 0; i < n; i++)
            what += (i ? "; " : "") + edit(b, rs, big_endian);
        return what;
    }

    // The input cut to a length below its size (at least one byte shorter).
    std::string cut(std::vector<uint8_t> &b)
    {
        size_t n = b.size() > 1 ? below(uint32_t(b.size() - 1)) + 1 : 0;
        if (below(2))
            n &= ~size_t(511);
        b.resize(n);
        return "cut to " + std::to_string(n) + " bytes";
    }
};

} // namespace mutate
