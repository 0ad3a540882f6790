// What the console files share among themselves: the parser states and the primitives of
// vt.cpp that the escape-sequence parser calls.
#pragma once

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

void notify_write(vc_data *vc, unsigned unicode);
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
void vc_uniscr_putc(vc_data *vc, u32 uc);
void vc_uniscr_set(vc_data *vc, u32 **n);
u32 **vc_uniscr_alloc(unsigned cols, unsigned rows);
void vc_putc(vc_data *vc, u16 cell, unsigned y, unsigned x);
void scr_memsetw(u16 *p, u16 v, unsigned bytes);
void save_screen(vc_data *vc);
extern int softcursor_original;
extern bool printable;

// The parser's entry on a console record (tty may be null: replies are then dropped).
int vc_do_con_write(vc_data *vc, tty_struct *tty, const u8 *buf, int count);

} // namespace vorel
