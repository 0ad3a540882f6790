// Console fonts: the built-in fonts "VGA8x8" and "VGA8x16" (code page 437), the choice of a
// font for a screen size, and font data shared by consoles (lib/fonts/).
//
// Font data is the glyph bytes preceded by a header of four 32-bit words: checksum, glyph
// count (0), size of the glyph bytes, reference count (0 marks static data that is never
// counted or freed).  A handle is the address of the first glyph byte.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct console_font;

struct font_desc {
    s32 idx;
    const char *name;
    u32 width, height;
    u32 charcount;
    const u8 *data;
    s32 pref;
};

constexpr s32 VGA8x8_IDX = 0;
constexpr s32 VGA8x16_IDX = 1;

constexpr unsigned FONT_DATA_HEADER = 16;

// Static font data with its header, as the generated tables lay it out.
template <unsigned N>
struct alignas(4) font_data_block {
    u32 header[4];
    u8 glyphs[N];
};
extern const font_data_block<2048> font_vga_8x8_data;
extern const font_data_block<4096> font_vga_8x16_data;
extern const font_desc font_vga_8x8, font_vga_8x16;

const font_desc *find_font(const char *name);
// font_w and font_h (may be null): drawable widths (bit w-1 of 64) and heights (bit h-1 of 128).
const font_desc *get_default_font(int xres, int yres, const u64 *font_w, const u64 *font_h);

// Font data handles.
using font_data_t = const u8 *;
inline u32 font_data_header(font_data_t fd, int word) { return reinterpret_cast<const u32 *>(fd)[word - 4]; }
void font_data_get(font_data_t fd);
bool font_data_put(font_data_t fd);
u32 font_data_size(font_data_t fd);
u32 font_data_checksum(font_data_t fd);
bool font_data_is_equal(font_data_t a, font_data_t b);
// A new font data from font's glyphs, vpitch rows apart; checksum (may be null) seeds 0.
font_data_t font_data_import(const console_font *font, unsigned vpitch, u32 (*checksum)(u32, const u8 *, size_t));
int font_data_export(font_data_t fd, console_font *font, unsigned vpitch);

} // namespace vorel
