// The built-in console fonts, the choice of a font for a screen, and reference-counted font
// data shared by the consoles.  The glyph tables are generated at build time (scripts/gen-fonts).
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/font.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vt.h>

namespace vorel {

constinit const font_desc font_vga_8x8 = {
    .idx = VGA8x8_IDX,
    .name = "VGA8x8",
    .width = 8,
    .height = 8,
    .charcount = 256,
    .data = font_vga_8x8_data.glyphs,
    .pref = 0,
};

constinit const font_desc font_vga_8x16 = {
    .idx = VGA8x16_IDX,
    .name = "VGA8x16",
    .width = 8,
    .height = 16,
    .charcount = 256,
    .data = font_vga_8x16_data.glyphs,
    .pref = 0,
};

namespace {

// The order settles ties in get_default_font, where the earlier font wins.
constinit const font_desc *const fonts[] = {&font_vga_8x8, &font_vga_8x16};

// Indexes of the 32-bit words directly before the glyphs. A zero in FD_REFS marks data that is not
// counted, which get and put leave alone.
enum font_header_word { FD_CSUM = 0, FD_COUNT = 1, FD_SIZE = 2, FD_REFS = 3 };

// A font_data_t points at the glyphs, so the header starts four words, or 16 bytes, before it.
u32 *header_of(font_data_t fd) { return reinterpret_cast<u32 *>(const_cast<u8 *>(fd)) - 4; }

} // namespace

const font_desc *find_font(const char *name)
{
    if (!name)
        return nullptr;
    for (const font_desc *f : fonts)
        if (!strcmp(f->name, name))
            return f;
    return nullptr;
}

// Scores each font and returns the highest. On a 1024x768 screen with no size limits, the 8x8 font
// gets 1000 for being allowed, while the 8x16 font gets 2000 because its height suits the screen
// too.
const font_desc *get_default_font(int xres, int yres, const u64 *font_w, const u64 *font_h)
{
    const font_desc *best = nullptr;
    int best_score = -10000;
    for (const font_desc *f : fonts) {
        int c = f->pref;
        // Small fonts for short screens, tall fonts for tall screens.
        if ((yres < 400) == (f->height <= 8))
            c += 1000;
        // A penalty that grows with the number of character cells.
        unsigned res = (unsigned(xres) / f->width) * (unsigned(yres) / f->height);
        // The penalty starts at -1 for 21000 cells. A 3840x2160 screen has 129600 cells of 8x8,
        // giving 20 - 129 = -109.
        if (res > 20999)
            c += 20 - int(res / 1000);
        // Bit n - 1 stands for size n, so height 16 is bit 15 of the first font_h word. A null
        // mask allows every size.
        bool w_ok = !font_w || (*font_w >> (f->width - 1)) & 1;
        bool h_ok = !font_h || (font_h[(f->height - 1) / 64] >> ((f->height - 1) % 64)) & 1;
        if (w_ok && h_ok)
            c += 1000;
        if (c > best_score) {
            best_score = c;
            best = f;
        }
    }
    return best;
}

// The count is a plain increment, so callers must serialise get and put on the same data.
void font_data_get(font_data_t fd)
{
    u32 *h = header_of(fd);
    if (h[FD_REFS])
        h[FD_REFS]++;
}

// Returns true just when the last reference went and the memory was freed; fd must not be used
// after that.
bool font_data_put(font_data_t fd)
{
    u32 *h = header_of(fd);
    if (!h[FD_REFS])
        return false;
    if (--h[FD_REFS])
        return false;
    kfree(h);
    return true;
}

u32 font_data_size(font_data_t fd) { return font_data_header(fd, FD_SIZE); }
u32 font_data_checksum(font_data_t fd) { return font_data_header(fd, FD_CSUM); }

// Counted and uncounted data compare as different even when the glyphs match.
bool font_data_is_equal(font_data_t a, font_data_t b)
{
    bool a_static = !font_data_header(a, FD_REFS), b_static = !font_data_header(b, FD_REFS);
    if (a_static != b_static)
        return false;
    if (font_data_size(a) != font_data_size(b))
        return false;
    // A checksum of 0 means none was computed, so it proves no difference and the glyphs decide.
    u32 ca = font_data_checksum(a), cb = font_data_checksum(b);
    if (ca && cb && ca != cb)
        return false;
    return !memcmp(a, b, font_data_size(a));
}

// Copies the glyphs into a new counted block without the padding rows between them. The caller
// owns the one reference; failures come back as error pointers, not null.
font_data_t font_data_import(const console_font *font, unsigned vpitch, u32 (*checksum)(u32, const u8 *, size_t))
{
    u64 pitch = (u64(font->width) + 7) / 8;
    u64 g = u64(font->height) * pitch;
    // Bounding g first keeps the product with charcount within 64 bits.
    if (g > 0x7fffffff)
        return static_cast<font_data_t>(ERR_PTR(-EINVAL));
    u64 total = g * font->charcount;
    if (total > 0x7fffffff || total + FONT_DATA_HEADER > 0x7fffffff)
        return static_cast<font_data_t>(ERR_PTR(-EINVAL));
    // vpitch is the number of rows from one source glyph to the next. Fewer than height would make
    // glyphs overlap, which cannot matter with a single glyph.
    if (vpitch < font->height && font->charcount > 1)
        return static_cast<font_data_t>(ERR_PTR(-EINVAL));
    auto *h = static_cast<u32 *>(kmalloc(size_t(FONT_DATA_HEADER + total), GFP_USER));
    if (!h)
        return static_cast<font_data_t>(ERR_PTR(-ENOMEM));
    memset(h, 0, FONT_DATA_HEADER);
    u8 *glyphs = reinterpret_cast<u8 *>(h + 4);
    for (u32 i = 0; i < font->charcount; i++)
        memcpy(glyphs + i * g, font->data + u64(i) * vpitch * pitch, size_t(g));
    h[FD_CSUM] = checksum ? checksum(0, glyphs, size_t(total)) : 0;
    h[FD_SIZE] = u32(total);
    h[FD_REFS] = 1;
    return glyphs;
}

// Reverses the packing of font_data_import: an 8x16 glyph with vpitch 32 is written as 16 bytes of
// rows and 16 zero bytes. The buffer must hold charcount * vpitch * pitch bytes.
int font_data_export(font_data_t fd, console_font *font, unsigned vpitch)
{
    if (!font->width || !font->height || !font->charcount || !font->data)
        return 0;
    u32 pitch = (font->width + 7) / 8;
    u64 g = u64(font->height) * pitch;
    // The caller may ask for fewer glyph bytes than are stored, but not more.
    if (u64(font->charcount) * g > font_data_size(fd) || vpitch < font->height)
        return -EINVAL;
    u8 *dst = font->data;
    const u8 *src = fd;
    for (u32 i = 0; i < font->charcount; i++) {
        memcpy(dst, src, size_t(g));
        memset(dst + g, 0, size_t(u64(vpitch) * pitch - g));
        dst += vpitch * pitch;
        src += g;
    }
    return 0;
}

} // namespace vorel
