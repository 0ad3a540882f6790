// A structure whose layout depends on the 64-bit alignment and the signedness of char; both
// builds (the console and the hosted i386 build) must agree on it.  Included by a host test and
// by a target program.
#pragma once

#include <vorel/types.h>

namespace layout_probe {

struct probe {
    char c;
    vorel::u64 wide;
    char tail[3];
    vorel::s64 swide;
    vorel::u32 word;
    char last;
};

static_assert(sizeof(probe) == 40);
static_assert(alignof(probe) == 8);
static_assert(__builtin_offsetof(probe, wide) == 8);
static_assert(__builtin_offsetof(probe, tail) == 16);
static_assert(__builtin_offsetof(probe, swide) == 24);
static_assert(__builtin_offsetof(probe, word) == 32);
static_assert(__builtin_offsetof(probe, last) == 36);
static_assert(static_cast<char>(0xff) == 255, "char is unsigned");

} // namespace layout_probe
