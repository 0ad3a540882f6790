// What the console files share among themselves: the parser states and the primitives of
// vt.cpp that the escape-sequence parser calls.
#pragma once

#include <vorel/compiler.h>
#include <vorel/keyboard.h>
#include <vorel/vt.h>

namespace vorel {

enum vc_parser_state : u32 {
    PS_NORMAL = 0,
    PS_ESC,
    PS_CSI_START,
    PS_CSI_PARAMS,
    PS_CSI_SUBPARAMS,
    PS_FUNCKEY,
    PS_HASH,
    PS_SET_G0,
    PS_SET_G1,
    PS_PERCENT,
    PS_CSI_IGNORE,
    PS_OSC_START,
    PS_PALETTE,
    PS_OSC,
    PS_APC,
    PS_PM,
    PS_DCS,
};

// The chain's calls for one character: the console calls them for every character it is given,
// so an empty chain (the usual case) costs one load and no call.
int vt_notifier_call(unsigned long event, vc_data *vc, unsigned unicode);
[[gnu::always_inline]] inline bool vt_notifier_chain_idle() { return READ_ONCE(vt_notifier_chain.head) == nullptr; }
[[gnu::always_inline]] inline void notify_write(vc_data *vc, unsigned unicode)
{
    if (!vt_notifier_chain_idle())
        vt_notifier_call(VTN_WRITE, vc, unicode);
}
void notify_update(vc_data *vc);
void respond_string(const char *p, size_t len, tty_port *port);
void csi_J(vc_data *vc, unsigned vpar);
void csi_K(vc_data *vc, unsigned vpar);
void csi_X(vc_data *vc, unsigned vpar);
void lf(vc_data *vc);
void ri(vc_data *vc);
void cr(vc_data *vc);
void bs(vc_data *vc);
void gotoxay(vc_data *vc, int new_x, int new_y);
void delete_char(vc_data *vc, unsigned nr);
[[gnu::always_inline]] inline void vc_uniscr_putc(vc_data *vc, u32 uc)
{
    if (vc->uni_lines)
        vc->uni_lines[vc->state.y][vc->state.x] = uc;
}
// con_should_update in line: the console is shown and the screen is not blanked.
[[gnu::always_inline]] inline bool vc_is_drawn(const vc_data *vc)
{
    return con_is_visible(vc) && !blanked_console;
}
void vc_uniscr_set(vc_data *vc, u32 **n);
u32 **vc_uniscr_alloc(unsigned cols, unsigned rows);
void vc_putc(vc_data *vc, u16 cell, unsigned y, unsigned x);
void scr_memsetw(u16 *p, u16 v, unsigned bytes);
void save_screen(vc_data *vc);
extern int softcursor_original;

// The map from code points to font positions: directories of rows of entries (a missing
// directory or row, or an entry of MAX_GLYPH or more, maps nothing).
constexpr unsigned UNI_DIRS = 32, UNI_DIR_ROWS = 32, UNI_ROW_GLYPHS = 64;
constexpr unsigned MAX_GLYPH = 512;
struct unicode_map {
    u16 **dir[UNI_DIRS];
    unsigned refcount;
    unsigned long sum;
    u8 *inverse_translations[4];
    u16 *inverse_trans_unicode;
};
// conv_uni_to_pc's look-up, in line on the parser's per-character path.
[[gnu::always_inline]] inline int uni_to_pc(const vc_data *vc, long ucs)
{
    if (ucs > 0xffff)
        return -4;
    if (ucs < 0x20)
        return -1;
    if ((ucs & ~0x1ff) == DIRECT_FONT_BASE)
        return int(ucs & 0x1ff);
    unicode_map *p = vc->unimap_loc ? *vc->unimap_loc : nullptr;
    if (!p)
        return -3;
    u16 **dir = p->dir[ucs >> 11];
    if (!dir)
        return -4;
    u16 *row = dir[(ucs >> 6) & 0x1f];
    if (!row)
        return -4;
    u16 g = row[ucs & 0x3f];
    if (g >= MAX_GLYPH)
        return -4;
    return g;
}
extern bool printable;

// The parser's entry on a console record (tty may be null: replies are then dropped).
int vc_do_con_write(vc_data *vc, tty_struct *tty, const u8 *buf, int count);

} // namespace vorel
