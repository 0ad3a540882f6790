// The framebuffer console on the booted hosted kernel with a test framebuffer in ordinary memory
// (640 x 448 at 16 bits, the generic drawing routines): the boot options; the take-over at the
// first registration and the console's size; scrolling drawn from the cells against a model of
// the glyphs; colours while blanked and the clear of a driver that cannot blank; fonts (the
// 512-glyph layout, refused sizes with the old font kept); mode changes refused for a font;
// unregistration and a new registration; the drawing operations (rows cut at xres, glyphs past
// the count, underline rows, 9-pixel packing, the soft and the driver's cursor).
#include "tests/base/driver_core_env.h"
#include "tests/shared/printk_capture.h"
#include "tests/shared/user_memory.h"

#include "drivers/video/fbdev/core/fbcon.h"

#include <vorel/console.h>
#include <vorel/errno.h>
#include <vorel/fb.h>
#include <vorel/font.h>
#include <vorel/slab.h>
#include <vorel/vt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace vorel;
using namespace dcore_test;

namespace {

bool logged(const std::string &s) { return test_log::plain().find(s) != std::string::npos; }

constexpr u32 XRES = 640, YRES = 448;

struct test_driver {
    int set_par = 0;
    int blank_result = 0;
    int cursor_calls = 0;
    int cursor_enable = -1;
    bool has_cursor = false;
} td;

u32 palette[16];
int td_check(fb_var_screeninfo *var, fb_info *) { return 0; }
int td_set_par(fb_info *) { return td.set_par++, 0; }
int td_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned, fb_info *info)
{
    if (regno >= 16)
        return 1;
    palette[regno] = (red & 0xf800) | ((green >> 5) & 0x7e0) | (blue >> 11);
    return 0;
}
int td_blank(int, fb_info *) { return td.blank_result; }
int td_cursor(fb_info *, fb_cursor *c)
{
    td.cursor_calls++;
    td.cursor_enable = c->enable;
    return 0;
}

constexpr fb_ops td_ops = {
    .fb_check_var = td_check,
    .fb_set_par = td_set_par,
    .fb_setcolreg = td_setcolreg,
    .fb_blank = td_blank,
    .fb_fillrect = cfb_fillrect,
    .fb_copyarea = cfb_copyarea,
    .fb_imageblit = cfb_imageblit,
};
constexpr fb_ops td_ops_cursor = {
    .fb_check_var = td_check,
    .fb_set_par = td_set_par,
    .fb_setcolreg = td_setcolreg,
    .fb_blank = td_blank,
    .fb_fillrect = cfb_fillrect,
    .fb_copyarea = cfb_copyarea,
    .fb_imageblit = cfb_imageblit,
    .fb_cursor = td_cursor,
};

std::vector<u32> memory(XRES *YRES / 2 + 1);

fb_info *new_fb(const fb_ops *ops = &td_ops)
{
    fb_info *info = framebuffer_alloc(0, nullptr);
    info->fbops = ops;
    info->var.xres = info->var.xres_virtual = XRES;
    info->var.yres = info->var.yres_virtual = YRES;
    info->var.bits_per_pixel = 16;
    info->var.red = {11, 5, 0};
    info->var.green = {5, 6, 0};
    info->var.blue = {0, 5, 0};
    info->fix.visual = FB_VISUAL_TRUECOLOR;
    info->fix.line_length = XRES * 2;
    info->fix.smem_len = XRES * YRES * 2;
    info->screen_base = reinterpret_cast<u8 *>(memory.data());
    info->pseudo_palette = palette;
    std::strcpy(info->fix.id, "testfb");
    fb_alloc_cmap(&info->cmap, 16, 0);
    return info;
}

void free_fb(fb_info *info)
{
    fb_dealloc_cmap(&info->cmap);
    refcount_set(&info->count, 0);
    framebuffer_release(info);
}

u32 pixel(u32 x, u32 y)
{
    u32 w = memory[(y * XRES + x) / 2];
    return x & 1 ? w & 0xffff : w >> 16;
}

// Whether the cell (col, row) shows cell value c of an 8x16 console exactly.
bool cell_shows(u32 col, u32 row, u16 c)
{
    const u8 *g = font_vga_8x16.data + (c & 0xff) * 16;
    u32 fg = palette[(c >> 8) & 15], bg = palette[(c >> 12) & 15];
    for (u32 y = 0; y < 16; y++)
        for (u32 x = 0; x < 8; x++)
            if (pixel(col * 8 + x, row * 16 + y) != ((g[y] & (0x80 >> x)) ? fg : bg))
                return false;
    return true;
}

vc_data *console0() { return vc_cons[0].d; }

void write_text(vc_data *vc, const char *s) { vc_write_bytes(vc, reinterpret_cast<const u8 *>(s), int(std::strlen(s))); }

// Runs body with a registered test framebuffer that took the consoles over.
void with_console(std::function<void(fb_info *, vc_data *)> body, const fb_ops *ops = &td_ops)
{
    run([&] {
        if (!fb_class)
            ASSERT_EQ(fbmem_init(), 0);
        ASSERT_TRUE(console0()) << "console 1 exists at boot";
        td = {};
        fb_info *info = new_fb(ops);
        ASSERT_EQ(register_framebuffer(info), 0);
        body(info, console0());
        unregister_framebuffer(info);
        free_fb(info);
    });
}

} // namespace

TEST(fbcon, boot_options)
{
    char opt1[] = "map:01,bogus,vc:3-2,font:VGA8x16,margin:0x10,rotate:7,scrollback:64";
    fb_console_setup(opt1);
    for (unsigned i = 0; i < MAX_CONSOLES; i++)
        EXPECT_EQ(con2fb_map_boot[i], s8(i % 2)) << i;
    EXPECT_EQ(first_fb_vc, 2);
    EXPECT_EQ(last_fb_vc, 62) << "a last console below the first becomes 62";
    EXPECT_FALSE(fbcon_is_default);
    EXPECT_STREQ(fontname, "VGA8x16");
    EXPECT_EQ(margin_color, 0x10u);
    EXPECT_EQ(initial_rotation, 0) << "values above 3 become 0";
    char opt2[] = "vc:70-80,map:a";
    fb_console_setup(opt2);
    EXPECT_EQ(first_fb_vc, 0) << "a first console past 63 becomes 0";
    EXPECT_EQ(last_fb_vc, 62);
    EXPECT_EQ(con2fb_map_boot[0], s8(('a' - '0') % 32)) << "non-digits give their remainder";
    char opt3[] = "vc:5-9,map:";
    fb_console_setup(opt3);
    EXPECT_EQ(first_fb_vc, 4);
    EXPECT_EQ(last_fb_vc, 8);
    EXPECT_EQ(con2fb_map_boot[0], s8(('a' - '0') % 32)) << "an empty map changes nothing";
    char longname[] = "font:ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ";
    fb_console_setup(longname);
    EXPECT_EQ(std::strlen(fontname), 39u);
    EXPECT_EQ(fb_console_setup(nullptr), 1);
}

TEST(fbcon, takeover_scrolling_and_colours)
{
    with_console([](fb_info *info, vc_data *vc) {
        console_lock();
        EXPECT_TRUE(con_is_bound(&fb_con));
        EXPECT_EQ(vc->sw, &fb_con);
        for (unsigned i = 0; i < MAX_CONSOLES; i++)
            EXPECT_EQ(con2fb_map[i], s8(info->node)) << i;
        EXPECT_EQ(vc->cols, 80u);
        EXPECT_EQ(vc->rows, 28u);
        EXPECT_EQ(vc->font.height, 16u) << "640 x 448 gets VGA8x16";
        EXPECT_EQ(vc->complement_mask, 0x7700);
        EXPECT_EQ(td.set_par, 1) << "the console sets the mode once";
        EXPECT_TRUE(logged("Console: switching to colour frame buffer device 80x28"));
        // 40 lines scroll the screen: rows are redrawn from the cells, the bottom row blank.
        write_text(vc, "\033[2J\033[H");
        char line[32];
        for (int i = 1; i <= 40; i++) {
            std::snprintf(line, sizeof line, "\033[3%dmline %d\r\n", i % 8, i);
            write_text(vc, line);
        }
        bool all = true;
        for (u32 r = 0; r < vc->rows; r++)
            for (u32 c = 0; c < vc->cols; c++) {
                if (r == vc->state.y && c == vc->state.x)
                    continue; // the cursor cell
                if (!cell_shows(c, r, vc->origin[r * vc->cols + c]) && all) {
                    all = false;
                    ADD_FAILURE() << "cell " << c << "," << r;
                }
            }
        EXPECT_TRUE(all);
        EXPECT_EQ(vc->origin[26 * vc->cols] & 0xff, 'l');
        for (u32 c = 0; c < vc->cols; c++)
            EXPECT_EQ(vc->origin[27 * vc->cols + c], vc->blank_cell);
        EXPECT_EQ(pixel(0, 27 * 16 + 2), palette[0]) << "the bottom row in the background colour";
        // Scrolling by more rows than the console has is limited to its rows.
        EXPECT_TRUE(fb_con.con_scroll(vc, 0, vc->rows, SCROLL_UP, 1000));
        for (u32 i = 0; i < vc->rows * vc->cols; i++)
            ASSERT_EQ(vc->origin[i], vc->blank_cell) << i;

        // While blanked every colour is the blank cell's: text is drawn invisible.  A driver
        // that cannot blank gets the screen cleared instead.
        write_text(vc, "\033[HXYZ");
        td.blank_result = -EINVAL;
        EXPECT_FALSE(fb_con.con_blank(vc, 1, false));
        bool clear = true;
        for (u32 y = 0; y < YRES; y++)
            for (u32 x = 0; x < XRES; x++)
                clear = clear && pixel(x, y) == palette[(vc->blank_cell >> 12) & 15];
        EXPECT_TRUE(clear);
        fb_con.con_putcs(vc, vc->origin, 3, 0, 0);
        EXPECT_EQ(pixel(3, 8), palette[0]) << "blanked text is invisible";
        td.blank_result = 0;
        EXPECT_FALSE(fb_con.con_blank(vc, 0, false));
        EXPECT_TRUE(cell_shows(0, 0, vc->origin[0])) << "unblanking redraws";

        // Mode changes narrower than the font are refused; consoles in graphics mode are ignored.
        fb_var_screeninfo var = info->var;
        var.xres = 7;
        EXPECT_EQ(fbcon_modechange_possible(info, &var), -EINVAL);
        var.xres = 8;
        var.yres = 15;
        EXPECT_EQ(fbcon_modechange_possible(info, &var), -EINVAL);
        var.yres = 16;
        EXPECT_EQ(fbcon_modechange_possible(info, &var), 0);
        vc->mode = GRAPHICS_MODE;
        var.xres = 7;
        EXPECT_EQ(fbcon_modechange_possible(info, &var), 0);
        vc->mode = TEXT_MODE;
        // The requirement of the foreground console: its glyph size and count.
        fb_blit_caps caps{};
        fbcon_get_requirement(info, &caps);
        EXPECT_EQ(caps.x, 1ull << 7);
        EXPECT_EQ(caps.y[0], 1ull << 15);
        EXPECT_EQ(caps.len, 256u);
        console_unlock();
    });
}

// Every cell on the screen shows its value after scrolls in both directions of rows whose
// colours change within the row and whose cells often equal the ones they replace (a small
// alphabet), so that redraws split rows at attribute changes and at skipped cells in every
// position: runs of 1 to 80 cells, at odd and even columns, ending anywhere in a row.
TEST(fbcon, redraws_after_scrolling_show_every_cell)
{
    with_console([](fb_info *, vc_data *vc) {
        console_lock();
        write_text(vc, "\033[2J\033[H");
        u32 seed = 0x1234567;
        auto next = [&seed](u32 n) {
            seed = seed * 1664525u + 1013904223u;
            return (seed >> 8) % n;
        };
        auto check = [vc](int step) {
            for (u32 r = 0; r < vc->rows; r++)
                for (u32 c = 0; c < vc->cols; c++) {
                    if (r == vc->state.y && c == vc->state.x)
                        continue; // the cursor cell
                    if (!cell_shows(c, r, vc->origin[r * vc->cols + c])) {
                        ADD_FAILURE() << "step " << step << ": cell " << c << "," << r;
                        return;
                    }
                }
        };
        std::string text;
        for (int step = 0; step < 240; step++) {
            text.clear();
            switch (next(10)) {
            case 0: // scroll down: a reverse index at the top row
                text = "\033[H\033M";
                break;
            case 1: // scroll up inside a region of rows, then the whole screen again
            {
                std::string b = std::to_string(10 + next(15));
                text = "\033[" + std::to_string(2 + next(5)) + ";" + b + "r\033[" + b + ";1H\n\n\033[r";
                break;
            }
            default: {
                // A row of segments in random colours, then a new line at the bottom row.
                text = "\033[28;1H";
                u32 len = next(81);
                for (u32 c = 0; c < len;) {
                    text += "\033[3" + std::to_string(next(8)) + ";4" + std::to_string(next(3)) + "m";
                    for (u32 n = 1 + next(12); n && c < len; n--, c++)
                        text += " ab"[next(3)];
                }
                text += "\033[0m\r\n";
            }
            }
            write_text(vc, text.c_str());
            if (step % 20 == 19)
                check(step);
        }
        console_unlock();
    });
}

TEST(fbcon, fonts_through_the_console)
{
    with_console([](fb_info *info, vc_data *vc) {
        console_lock();
        write_text(vc, "\033[H\033[31mA");
        u16 before = vc->origin[0];
        // A 512-glyph font doubles complement_mask and moves every attribute up one bit.
        std::vector<u8> glyphs(512 * 32, 0);
        for (unsigned g = 0; g < 512; g++)
            std::memcpy(&glyphs[g * 32], font_vga_8x16.data + (g % 256) * 16, 16);
        console_font f{8, 16, 512, glyphs.data()};
        ASSERT_EQ(fb_con.con_font_set(vc, &f, 32, 0), 0);
        EXPECT_EQ(vc->glyph9_mask, 0x100);
        EXPECT_EQ(vc->complement_mask, 0xee00);
        EXPECT_EQ(vc->origin[0], u16(((before & 0xff00) << 1) | (before & 0xff)));
        // Back to 256 glyphs: the layout is restored.
        f.charcount = 256;
        ASSERT_EQ(fb_con.con_font_set(vc, &f, 32, 0), 0);
        EXPECT_EQ(vc->glyph9_mask, 0);
        EXPECT_EQ(vc->complement_mask, 0x7700);
        EXPECT_EQ(vc->origin[0], before);
        // Refused fonts keep the old one.
        font_data_t old = fb_display[0].fontdata;
        std::vector<u8> wide(256 * 32 * 2, 0);
        struct bad_font {
            u32 w, h, count;
        } bad[] = {{0, 16, 256}, {8, 0, 256}, {65, 16, 256}, {8, 129, 256}, {8, 16, 300}, {8, 16, 1024},
                   {641, 16, 256}, {8, 449, 256}};
        for (const bad_font &b : bad) {
            console_font bf{b.w, b.h, b.count, wide.data()};
            EXPECT_EQ(fb_con.con_font_set(vc, &bf, 32, 0), -EINVAL) << b.w << "x" << b.h << " " << b.count;
            EXPECT_EQ(fb_display[0].fontdata, old);
        }
        // Width 9 needs bit 8 of blit_x.
        info->pixmap.blit_x = ~(1ull << 8);
        console_font nine{9, 16, 256, wide.data()};
        EXPECT_EQ(fb_con.con_font_set(vc, &nine, 32, 0), -EINVAL);
        info->pixmap.blit_x = ~0ull;
        EXPECT_EQ(vc->font.width, 8u);
        // By name: an unknown name is refused; VGA8x8 makes 56 rows.
        console_font out{};
        EXPECT_EQ(fb_con.con_font_default(vc, &out, "nosuch"), -ENOENT);
        EXPECT_EQ(fb_con.con_font_default(vc, &out, "VGA8x8"), 0);
        EXPECT_EQ(out.height, 8u);
        EXPECT_EQ(vc->rows, 56u);
        EXPECT_EQ(fb_con.con_font_default(vc, &out, "VGA8x16"), 0);
        EXPECT_EQ(vc->rows, 28u);
        // The font read back.
        std::vector<u8> back(256 * 32, 0xaa);
        console_font got{0, 0, 0, back.data()};
        EXPECT_EQ(fb_con.con_font_get(vc, &got, 32), 0);
        EXPECT_EQ(got.width, 8u);
        EXPECT_EQ(got.charcount, 256u);
        EXPECT_EQ(0, std::memcmp(&back[0x41 * 32], font_vga_8x16.data + 0x41 * 16, 16));
        EXPECT_EQ(fb_con.con_font_get(vc, &got, 8), -ENOSPC);
        console_unlock();
    });
}

TEST(fbcon, unregistering_moves_the_consoles_to_the_dummy_and_registering_takes_them_again)
{
    run([] {
        if (!fb_class)
            ASSERT_EQ(fbmem_init(), 0);
        td = {};
        fb_info *info = new_fb();
        ASSERT_EQ(register_framebuffer(info), 0);
        vc_data *vc = console0();
        ASSERT_EQ(vc->sw, &fb_con);
        // A second framebuffer named in no boot entry maps nothing.
        fb_info *second = new_fb();
        ASSERT_EQ(register_framebuffer(second), 0);
        for (unsigned i = 0; i < MAX_CONSOLES; i++)
            EXPECT_EQ(con2fb_map[i], s8(info->node)) << i;
        unregister_framebuffer(second);
        free_fb(second);
        unregister_framebuffer(info);
        console_lock();
        EXPECT_FALSE(con_is_bound(&fb_con));
        EXPECT_EQ(vc->sw, &dummy_con);
        for (unsigned i = 0; i < MAX_CONSOLES; i++)
            EXPECT_EQ(con2fb_map[i], -1) << i;
        EXPECT_EQ(info->fbcon_par, nullptr);
        write_text(vc, "no drawing into a freed framebuffer\r\n");
        console_unlock();
        free_fb(info);
        // A new registration takes the consoles over again.
        fb_info *again = new_fb();
        ASSERT_EQ(register_framebuffer(again), 0);
        EXPECT_EQ(vc->sw, &fb_con);
        EXPECT_EQ(con2fb_map[0], s8(again->node));
        unregister_framebuffer(again);
        free_fb(again);
    });
}

TEST(fbcon, drawing_operations_and_cursors)
{
    with_console(
        [](fb_info *info, vc_data *vc) {
            console_lock();
            fbcon_par *par = fbcon_info_par(info);
            write_text(vc, "\033[2J\033[H");
            std::fill(memory.begin(), memory.end(), 0);
            // A row that would end beyond xres is cut at the last whole glyph; one that starts
            // beyond xres draws nothing.
            u16 cells[5] = {0x0741, 0x0742, 0x0743, 0x0744, 0x0745};
            par->bitops->putcs(vc, info, cells, 5, 0, 78, 7, 0);
            EXPECT_NE(pixel(78 * 8 + 0, 8), 0u) << "'A' drawn";
            EXPECT_NE(pixel(79 * 8 + 1, 8), 0u) << "'B' drawn";
            EXPECT_EQ(memory[XRES / 2], 0u) << "nothing wrapped into the next line";
            par->bitops->putcs(vc, info, cells, 1, 1, 80, 7, 0);
            for (u32 y = 16; y < 32; y++)
                EXPECT_EQ(pixel(0, y), 0u);
            // A glyph number past the font's count is drawn as glyph 0 (blank).
            vc->glyph9_mask = 0x100;
            u16 past = 0x0141;
            par->bitops->putcs(vc, info, &past, 1, 2, 0, 7, 1);
            bool blank = true;
            for (u32 y = 32; y < 48; y++)
                for (u32 x = 0; x < 8; x++)
                    blank = blank && pixel(x, y) == palette[1];
            EXPECT_TRUE(blank);
            vc->glyph9_mask = 0;

            // Underline rows: the last two of an 8x16 glyph, the last one of an 8x8 glyph.
            u8 dst[16], src[16] = {};
            fbcon_update_attr(dst, src, FBCON_ATTRIBUTE_UNDERLINE, vc);
            for (int i = 0; i < 16; i++)
                EXPECT_EQ(dst[i], i >= 14 ? 0xff : 0) << i;
            vc->font.height = 8;
            fbcon_update_attr(dst, src, FBCON_ATTRIBUTE_UNDERLINE | FBCON_ATTRIBUTE_REVERSE, vc);
            for (int i = 0; i < 8; i++)
                EXPECT_EQ(dst[i], i == 7 ? 0x00 : 0xff) << i;
            u8 bold_src[1] = {0x90};
            vc->font.height = 1;
            fbcon_update_attr(dst, bold_src, FBCON_ATTRIBUTE_BOLD, vc);
            EXPECT_EQ(dst[0], 0xd8);
            vc->font.height = 16;

            // The soft cursor is an XOR image: the underline cursor inverts the cell's last two
            // rows, and drawing it twice restores the cell.
            write_text(vc, "\033[HA\033[H");
            std::vector<u32> plain = memory;
            par->bitops->cursor(vc, info, true, 7, 0);
            int changed_rows = 0;
            for (u32 y = 0; y < 16; y++)
                for (u32 x = 0; x < 8; x++)
                    if (pixel(x, y) != (plain[(y * XRES + x) / 2] >> ((x & 1) ? 0 : 16) & 0xffff)) {
                        EXPECT_GE(y, 14u);
                        changed_rows |= 1 << y;
                    }
            EXPECT_EQ(changed_rows, (1 << 14) | (1 << 15));
            par->bitops->cursor(vc, info, false, 7, 0);
            EXPECT_EQ(memory, plain);
            console_unlock();
        });
    // A driver with its own cursor gets it; CURSOR_SOFT sends enable 0.
    with_console(
        [](fb_info *info, vc_data *vc) {
            console_lock();
            fbcon_par *par = fbcon_info_par(info);
            par->bitops->cursor(vc, info, true, 7, 0);
            EXPECT_GT(td.cursor_calls, 0);
            EXPECT_EQ(td.cursor_enable, 1);
            vc->cursor_type |= CURSOR_SOFT;
            par->bitops->cursor(vc, info, true, 7, 0);
            EXPECT_EQ(td.cursor_enable, 0);
            vc->cursor_type &= ~CURSOR_SOFT;
            console_unlock();
        },
        &td_ops_cursor);
}

TEST(fbcon, nine_pixel_glyphs_pack_at_9_bit_offsets)
{
    with_console([](fb_info *info, vc_data *vc) {
        console_lock();
        // A 9-wide font whose glyph 1 is a single left column and glyph 2 a single right column.
        std::vector<u8> glyphs(256 * 32 * 2, 0);
        for (unsigned r = 0; r < 16; r++) {
            glyphs[(1 * 32 + r) * 2] = 0x80;
            glyphs[(2 * 32 + r) * 2 + 1] = 0x80;
        }
        console_font f{9, 16, 256, glyphs.data()};
        ASSERT_EQ(fb_con.con_font_set(vc, &f, 32, 0), 0);
        EXPECT_EQ(vc->cols, 71u);
        std::fill(memory.begin(), memory.end(), 0);
        u16 cells[3] = {0x0701, 0x0702, 0x0701};
        fbcon_info_par(info)->bitops->putcs(vc, info, cells, 3, 0, 0, 7, 0);
        // Lit columns: 0 (glyph 1 at 0), 9 + 8 = 17 (glyph 2's last column), 18 (glyph 1 at 18).
        for (u32 x = 0; x < 27; x++)
            EXPECT_EQ(pixel(x, 5) != 0, x == 0 || x == 17 || x == 18) << x;
        console_font def{};
        EXPECT_EQ(fb_con.con_font_default(vc, &def, "VGA8x16"), 0);
        console_unlock();
    });
}

// The console-map requests of the device file: reading a console's framebuffer, moving a console
// to another registered framebuffer and back, and the refusals (consoles outside 1..63, a
// framebuffer number past 31 or not registered, records at unmapped addresses), each leaving
// the map as it was.
TEST(fbcon, console_map_requests_and_their_refusals)
{
    run([] {
        if (!fb_class)
            ASSERT_EQ(fbmem_init(), 0);
        td = {};
        fb_info *info = new_fb();
        ASSERT_EQ(register_framebuffer(info), 0);
        fb_info *second = new_fb();
        ASSERT_EQ(register_framebuffer(second), 0);
        auto put = [](u32 console, u32 fb) {
            fb_con2fbmap m = {console, fb};
            return fbcon_set_con2fb_map_ioctl(test_user::place(&m, sizeof m));
        };
        auto get = [](u32 console, long *ret) {
            fb_con2fbmap m = {console, 0x5a5a5a5a};
            void *u = test_user::place(&m, sizeof m);
            *ret = fbcon_get_con2fb_map_ioctl(u);
            std::memcpy(&m, test_user::read(u, sizeof m).data(), sizeof m);
            return m.framebuffer;
        };
        long ret;
        EXPECT_EQ(get(1, &ret), u32(info->node));
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(put(2, u32(second->node)), 0);
        EXPECT_EQ(con2fb_map[1], s8(second->node));
        EXPECT_EQ(get(2, &ret), u32(second->node));
        EXPECT_EQ(con2fb_map[0], s8(info->node));

        struct bad_put {
            u32 console, fb;
            long want;
        } puts[] = {{0, u32(info->node), -EINVAL}, {64, u32(info->node), -EINVAL}, {1, 32, -EINVAL}, {1, 7, -EINVAL}};
        for (const bad_put &b : puts) {
            SCOPED_TRACE(std::to_string(b.console) + " " + std::to_string(b.fb));
            EXPECT_EQ(put(b.console, b.fb), b.want);
            EXPECT_EQ(con2fb_map[0], s8(info->node));
            EXPECT_EQ(con2fb_map[1], s8(second->node));
        }
        for (u32 console : {0u, 64u}) {
            get(console, &ret);
            EXPECT_EQ(ret, -EINVAL) << console;
        }
        EXPECT_EQ(fbcon_set_con2fb_map_ioctl(test_user::unmapped()), -EFAULT);
        EXPECT_EQ(fbcon_get_con2fb_map_ioctl(test_user::unmapped()), -EFAULT);
        // A record whose second word lies past the end of the mapping.
        fb_con2fbmap half = {1, 0};
        EXPECT_EQ(fbcon_get_con2fb_map_ioctl(test_user::place(&half, 4, true)), -EFAULT);
        EXPECT_EQ(con2fb_map[0], s8(info->node));

        EXPECT_EQ(put(2, u32(info->node)), 0);
        unregister_framebuffer(second);
        free_fb(second);
        unregister_framebuffer(info);
        free_fb(info);
        // With no framebuffer the console is unmapped: -1 as 0xffffffff.
        EXPECT_EQ(get(1, &ret), 0xffffffffu);
        EXPECT_EQ(ret, 0);
    });
}
