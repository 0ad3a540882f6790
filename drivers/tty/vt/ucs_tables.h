// The console's Unicode property tables, generated at build time by scripts/gen-ucs-tables from
// the Unicode character data; consolemap.cpp searches them.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct ucs_range16 {
    u16 first, last;
};
struct ucs_range32 {
    u32 first, last;
};
struct ucs_recomposition {
    u16 base, mark, recomposed;
};
// A page of the fallback table: the code points whose high byte is page, entries [first,
// first + count) of ucs_fallback_entries sorted by low byte.
struct ucs_fallback_page {
    u8 page, count;
    u16 first;
};
// {low byte, fallback}; a fallback of 0 starts a range that runs to the next entry's low byte
// and takes that entry's fallback.
struct ucs_fallback_entry {
    u8 low, fallback;
};

extern const ucs_range16 ucs_zero_width_bmp[];
extern const unsigned ucs_zero_width_bmp_count;
extern const ucs_range32 ucs_zero_width_above[];
extern const unsigned ucs_zero_width_above_count;
extern const ucs_range16 ucs_double_width_bmp[];
extern const unsigned ucs_double_width_bmp_count;
extern const ucs_range32 ucs_double_width_above[];
extern const unsigned ucs_double_width_above_count;
extern const ucs_recomposition ucs_recompose_table[];
extern const unsigned ucs_recompose_count;
extern const ucs_fallback_page ucs_fallback_pages[];
extern const unsigned ucs_fallback_page_count;
extern const ucs_fallback_entry ucs_fallback_entries[];
extern const unsigned ucs_fallback_entry_count;

} // namespace vorel
