// An independent model of what the console's raw user copy and clear return after a store
// fault, shared by the PowerPC program under qemu-ppc and the host tests (freestanding: no
// host headers).  Both routines walk the destination in units, and a store fault returns what
// was left from the start of the faulting unit:
//   copy:  for n from 64 to 511, the destination in segments ending at its 4 KiB page
//          boundaries (or the end), each 64-byte units and then what is left of it; otherwise,
//          when the destination is not line aligned and n reaches the next 32-byte boundary,
//          bytes up to a word boundary and words up to the line; whole lines (the line's dcbz
//          is its first store); words; bytes.
//   clear: bytes for n < 4 (a fault returns what is left from the faulting byte); else the
//          first word at any alignment (a fault there returns n), then from the next aligned
//          word: when the rest covers a whole line, words to the line boundary and lines;
//          words; bytes.
// A load fault is exact in both builds: the copy returns n - f for a first unreadable byte at
// offset f, after copying every byte before it.
#pragma once

#include <vorel/types.h>

namespace uaccess_model {

using vorel::u32;

// Calls f(offset, size) for each destination unit of the console's copy of n bytes to dst.
template <typename F> void copy_units(u32 dst, u32 n, F f)
{
    u32 off = 0;
    if (n >= 64 && n < 512) {
        while (off < n) {
            u32 seg = 4096 - ((dst + off) & 4095);
            if (seg > n - off)
                seg = n - off;
            for (; seg >= 64; seg -= 64, off += 64)
                f(off, 64u);
            if (seg) {
                f(off, seg);
                off += seg;
            }
        }
        return;
    }
    u32 dist = (0u - dst) & 31;
    if (dist && n >= dist) {
        for (u32 i = 0; i < (dist & 3); i++, off++)
            f(off, 1u);
        for (u32 i = 0; i < (dist >> 2); i++, off += 4)
            f(off, 4u);
    }
    for (u32 i = (n - off) >> 5; i; i--, off += 32)
        f(off, 32u);
    for (u32 i = (n - off) >> 2; i; i--, off += 4)
        f(off, 4u);
    for (; off < n; off++)
        f(off, 1u);
}

// The same for the console's clear of n bytes at addr.
template <typename F> void clear_units(u32 addr, u32 n, F f)
{
    if (n < 4) {
        for (u32 off = 0; off < n; off++)
            f(off, 1u);
        return;
    }
    f(0u, 4u);
    u32 off = ((addr + 4) & ~3u) - addr;
    u32 dist = (0u - (addr + off)) & 31;
    if (n - off >= dist + 32) {
        for (u32 i = 0; i < (dist >> 2); i++, off += 4)
            f(off, 4u);
        for (u32 i = (n - off) >> 5; i; i--, off += 32)
            f(off, 32u);
    }
    for (u32 i = (n - off) >> 2; i; i--, off += 4)
        f(off, 4u);
    for (; off < n; off++)
        f(off, 1u);
}

// What a routine walking these units returns when the byte at offset fault (below n) cannot
// be stored: n less the start of the first unit that holds it; n when the first unit is the
// clear's unaligned first word.
template <typename Walk> u32 store_fault_left(Walk walk, u32 start, u32 n, u32 fault)
{
    u32 left = 0;
    bool found = false;
    walk(start, n, [&](u32 off, u32 size) {
        if (!found && fault >= off && fault < off + size) {
            found = true;
            left = n - off;
        }
    });
    return left;
}
inline u32 copy_store_fault_left(u32 dst, u32 n, u32 fault)
{
    return store_fault_left([](u32 s, u32 k, auto f) { copy_units(s, k, f); }, dst, n, fault);
}
inline u32 clear_store_fault_left(u32 addr, u32 n, u32 fault)
{
    return store_fault_left([](u32 s, u32 k, auto f) { clear_units(s, k, f); }, addr, n, fault);
}

// A small deterministic generator for the tables of cases.
struct lcg {
    u32 state;
    u32 next()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    u32 below(u32 n) { return n ? next() % n : 0; }
};

// The fault positions tried for a length: none (n), the first byte, the last, a few inside.
template <typename F> void fault_positions(u32 n, lcg &rng, F f)
{
    f(n);
    if (!n)
        return;
    f(0u);
    f(n - 1);
    for (int i = 0; i < 3; i++)
        f(rng.below(n));
}

} // namespace uaccess_model
