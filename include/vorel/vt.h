// Virtual consoles: the console record, the back-end operations table, the table of consoles
// with allocation, resizing and redrawing, the escape-sequence parser, the console tty "tty" and
// the kernel console "tty" (drivers/tty/vt/vt.cpp), the back-end registry and binding
// (drivers/tty/vt/vt_backends.cpp), the character maps and Unicode tables
// (drivers/tty/vt/consolemap.cpp), the dummy back end (drivers/tty/vt/dummycon.cpp) and the
// screen devices vcs, vcsu, vcsa (drivers/tty/vt/vc_screen.cpp).
//
// Every call here expects the console lock held unless its comment says otherwise.
#pragma once

#include <uapi/vorel/kd.h>
#include <vorel/notifier.h>
#include <vorel/tty.h>
#include <vorel/tty_port.h>
#include <vorel/types.h>
#include <vorel/wait.h>
#include <vorel/workqueue.h>

namespace vorel {

struct module;
struct tty_struct;

constexpr unsigned MAX_CONSOLES = 63;
constexpr unsigned MAX_NR_CON_DRIVER = 16;
constexpr unsigned NPAR = 16;
constexpr unsigned VC_MAXCOL = 0x7FFF;
constexpr unsigned VC_MAXROW = 0x7FFF;
constexpr unsigned VC_MAX_SCREEN_BYTES = 0x400000;
constexpr unsigned TTY_MAJOR = 4;
constexpr unsigned VCS_MAJOR = 7;

// Console modes.
constexpr u8 TEXT_MODE = 0;
constexpr u8 GRAPHICS_MODE = 1;

// cursor_type bits.
constexpr u32 CURSOR_DEFAULT = 0;
constexpr u32 CURSOR_HIDDEN = 1;
constexpr u32 CURSOR_UNDERLINE = 2;
constexpr u32 CURSOR_SIZE_MASK = 0x0f;
constexpr u32 CURSOR_SOFT = 0x10;
constexpr u32 CURSOR_FORCE_BG = 0x20;
constexpr u32 CURSOR_SPLIT_FG_BG = 0x40;

// Scroll directions of con_scroll and the back end's scroll.
enum con_scroll_dir { SCROLL_UP = 1, SCROLL_DOWN = 2 };

// Console events of vt_notifier_chain.
constexpr unsigned long VTN_ALLOCATE = 1;
constexpr unsigned long VTN_DEALLOCATE = 2;
constexpr unsigned long VTN_WRITE = 3;
constexpr unsigned long VTN_UPDATE = 4;
constexpr unsigned long VTN_PREWRITE = 5;

// Character-set selections (g_sets) and the translation tables.
enum translation_map { LAT1_MAP = 0, GRAF_MAP = 1, IBMPC_MAP = 2, USER_MAP = 3 };
constexpr unsigned E_TABSZ = 256;
constexpr u16 DIRECT_FONT_BASE = 0xF000;

struct vc_data;
struct unicode_map;

// Font of a console (and the record exchanged with the font operations).
struct console_font {
    u32 width, height, charcount;
    u8 *data;
};

// Operations table of a console back end.  Absent slots are empty.
struct console_switch {
    module *owner;
    const char *(*con_startup)();
    void (*con_init)(vc_data *vc, bool init);
    void (*con_deinit)(vc_data *vc);
    void (*con_clear)(vc_data *vc, unsigned y, unsigned x, unsigned count);
    void (*con_putc)(vc_data *vc, u16 ca, unsigned y, unsigned x);
    void (*con_putcs)(vc_data *vc, const u16 *s, unsigned count, unsigned ypos, unsigned xpos);
    void (*con_cursor)(vc_data *vc, bool enable);
    bool (*con_scroll)(vc_data *vc, unsigned top, unsigned bottom, con_scroll_dir dir, unsigned lines);
    bool (*con_switch)(vc_data *vc);
    bool (*con_blank)(vc_data *vc, int blank, bool mode_switch);
    int (*con_font_set)(vc_data *vc, const console_font *font, unsigned vpitch, unsigned flags);
    int (*con_font_get)(vc_data *vc, console_font *font, unsigned vpitch);
    int (*con_font_default)(vc_data *vc, console_font *font, const char *name);
    int (*con_resize)(vc_data *vc, unsigned width, unsigned height, bool from_user);
    void (*con_set_palette)(vc_data *vc, const u8 *table);
    void (*con_scrolldelta)(vc_data *vc, int lines);
    bool (*con_set_origin)(vc_data *vc);
    void (*con_save_screen)(vc_data *vc);
    u8 (*con_build_attr)(vc_data *vc, u8 color, int intensity, bool blink, bool underline, bool reverse, bool italic);
    void (*con_invert_region)(vc_data *vc, u16 *p, int count);
};

enum vc_intensity { VCI_HALF_BRIGHT = 0, VCI_NORMAL = 1, VCI_BOLD = 2 };

struct cursor_state {
    u32 x, y;
    u8 color;
    u8 g_sets[2];
    u8 active_set;
    u8 intensity;
    u8 italic, underline, blink, reverse;
};

struct vc_data {
    tty_port port;
    cursor_state state, saved_state;
    u16 num;
    u32 cols, rows;
    u32 row_bytes;
    u32 scan_lines;
    u32 cell_height;
    u16 *origin, *screen_end, *visible_origin;
    u32 top, bottom;
    const console_switch *sw;
    u16 *cells;
    u32 screen_bytes;
    u8 mode;
    u8 attr;
    u8 default_color, underline_color, italic_color, half_bright_color;
    u32 cursor_type;
    u16 complement_mask, saved_complement_mask;
    u16 *pos;
    u16 glyph9_mask;
    console_font font;
    u16 blank_cell;
    u32 parser_state;
    u32 param_index;
    u32 params[NPAR];
    // Switching: automatic or process-controlled, with the controlling process's signals.
    int switch_mode;
    u8 switch_waitv;
    s16 switch_relsig, switch_acqsig;
    pid *switch_pid;
    s32 new_vt;
    wait_queue_head paste_wait;
    bool display_ctrl, toggle_meta, screen_reverse, origin_mode, autowrap, cursor_visible, insert_mode;
    u8 private_prefix;
    bool wrap_pending, has_color;
    u8 mouse_report_mode;
    bool bracketed_paste, utf8;
    u8 utf_left;
    s32 utf_acc;
    unsigned long tab_stops[256 / (8 * sizeof(unsigned long))];
    u8 palette[16 * 3];
    const u16 *translate;
    u32 bell_pitch, bell_duration;
    u16 cursor_blink_ms;
    unsigned *display_owner_ref;
    unicode_map *unimap;
    unicode_map **unimap_loc;
    u32 **uni_lines;
    u16 *alt_screen;
    u32 **alt_uni_lines;
    u32 alt_cols, alt_rows;
    // Cells of the pending draw run (glyph output), kept with the record.
    u16 *draw_from, *draw_to;
    int draw_x;
    // Whether the record is allocated with kmalloc (console 0 at boot is static).
    bool allocated;
};

struct vc {
    vc_data *d;
    work_item sak_work;
};
extern vc vc_cons[MAX_CONSOLES];

struct vt_notifier_param {
    vc_data *vc;
    unsigned c;
};

// Console table and state.
extern unsigned foreground_console, previous_console;
extern unsigned display_fg_console;
extern const console_switch *default_switch;
extern const console_switch *switch_map[MAX_CONSOLES];
extern tty_driver *vt_tty_driver;
extern const u8 color_table[16];
extern u8 default_red[16], default_grn[16], default_blu[16];
extern int vt_default_utf8, vt_global_cursor_default, vt_cur_default;
extern atomic_notifier_head vt_notifier_chain;

int vc_allocate(unsigned n);
vc_data *vc_deallocate(unsigned n);
bool vc_cons_allocated(unsigned n);
int __vc_resize(vc_data *vc, unsigned cols, unsigned rows, bool from_user);
int vc_do_resize(tty_struct *tty, vc_data *vc, unsigned cols, unsigned rows, bool from_user);
void redraw_screen(vc_data *vc, bool is_switch);
void update_screen(vc_data *vc);
void reset_palette(vc_data *vc);
void set_palette(vc_data *vc);
void visual_init(vc_data *vc, unsigned num, bool init);
void vc_init(vc_data *vc, bool do_clear);
void reset_terminal(vc_data *vc, bool do_clear);
// The console is the one its display shows.
inline bool con_is_visible(const vc_data *vc) { return *vc->display_owner_ref == vc->num; }
bool con_should_update(const vc_data *vc);
u16 screen_glyph(const vc_data *vc, unsigned offset);
u32 screen_glyph_unicode(const vc_data *vc, unsigned n);
u16 *screen_pos(const vc_data *vc, unsigned w_offset, bool viewed);
void getconsxy(const vc_data *vc, u8 xy[2]);
void putconsxy(vc_data *vc, const u8 xy[2]);
u16 vcs_scr_readw(const vc_data *vc, const u16 *org);
void vcs_scr_writew(vc_data *vc, u16 val, u16 *org);
void vcs_scr_updated(vc_data *vc);
int vc_uniscr_check(vc_data *vc);
void vc_uniscr_copy_line(const vc_data *vc, void *dest, bool viewed, unsigned row, unsigned col, unsigned nr);
u32 vc_uniscr_getc(vc_data *vc, int relative_pos);
void con_debug_enter(vc_data *vc);
void con_debug_leave();
inline unsigned vc_font_pitch(const console_font *font) { return (font->width + 7) / 8; }
inline unsigned vc_font_size(const console_font *font) { return font->charcount * font->height * vc_font_pitch(font); }
int register_vt_notifier(notifier_block *nb);
int unregister_vt_notifier(notifier_block *nb);

// Screen primitives.
void update_region(vc_data *vc, u16 *start, unsigned count);
void do_update_region(vc_data *vc, u16 *start, unsigned count);
void invert_screen(vc_data *vc, int offset, int count, bool viewed);
void complement_pos(vc_data *vc, int offset);
void clear_buffer_attributes(vc_data *vc);
void gotoxy(vc_data *vc, int new_x, int new_y);
void con_scroll(vc_data *vc, unsigned top, unsigned bottom, con_scroll_dir dir, unsigned nr);
void insert_char(vc_data *vc, unsigned nr);
void update_attr(vc_data *vc);
void hide_cursor(vc_data *vc);
void set_cursor(vc_data *vc);
void set_origin(vc_data *vc);

// The selection (selection.cpp).
bool inword(u32 c);
int sel_loadlut(const void *lut);
bool vc_is_sel(const vc_data *vc);
void clear_selection();
int set_selection_user(const tiocvorel_selection *sel, tty_struct *tty);
int set_selection_kernel(const tiocvorel_selection *v, tty_struct *tty);
int paste_selection(tty_struct *tty);

// The parser.
int do_con_write(tty_struct *tty, const u8 *buf, int count);
// Writes bytes to a console as its tty would, without a tty (replies are dropped).
int vc_write_bytes(vc_data *vc, const u8 *buf, int count);
void mouse_report(tty_struct *tty, int butt, int mrx, int mry);
int mouse_reporting();

// Boot.
void con_init();
// Arms the blanking timer when "consoleblank" asks for it (from con_init).
void vt_blank_boot();
int vty_init(const file_ops *console_fops);

// Back ends (vt_backends.cpp).
constexpr u32 BACKEND_MODULE = 1;
constexpr u32 BACKEND_STARTED = 2;
constexpr u32 BACKEND_ATTR = 4;
constexpr u32 BACKEND_ZOMBIE = 8;
struct con_backend {
    const console_switch *con;
    const char *desc;
    device *dev;
    u32 node;
    s32 first, last;
    u32 flags;
};
extern con_backend backend_table[MAX_NR_CON_DRIVER];
int do_take_over_console(const console_switch *sw, int first, int last, bool make_default);
int do_bind_con_driver(const console_switch *sw, int first, int last, bool make_default);
int do_unbind_con_driver(const console_switch *sw, int first, int last, bool make_default);
int do_unregister_con_driver(const console_switch *sw);
void give_up_console(const console_switch *sw);
bool con_is_bound(const console_switch *sw);
int vtconsole_class_init();
// Enters the boot back end in the registry (con_init).
void vt_backends_boot(const console_switch *sw, const char *desc);

// Character maps (consolemap.cpp).
extern u16 translation_tables[4][E_TABSZ];
const u16 *set_translate(int m, vc_data *vc);
int conv_uni_to_pc(const vc_data *vc, long ucs);
u16 inverse_translate(const vc_data *vc, u16 glyph, bool use_unicode);
u32 conv_8bit_to_uni(u8 c);
int conv_uni_to_8bit(u32 uni);
struct unipair {
    u16 unicode;
    u16 fontpos;
};
int con_set_unimap(vc_data *vc, u16 ct, const unipair *list);
int con_get_unimap(vc_data *vc, u16 ct, u16 *uct, unipair *list);
int con_clear_unimap(vc_data *vc);
int con_set_default_unimap(vc_data *vc);
int con_copy_unimap(vc_data *dst, const vc_data *src);
void con_free_unimap(vc_data *vc);
int con_set_trans_old(const u8 *table);
int con_get_trans_old(u8 *table);
int con_set_trans_new(const u16 *table);
int con_get_trans_new(u16 *table);
void console_map_init();
unsigned unimap_refcount(const vc_data *vc);
bool ucs_is_zero_width(u32 cp);
bool ucs_is_double_width(u32 cp);
u32 ucs_recompose(u32 base, u32 mark);
u32 ucs_get_fallback(u32 cp);

// The dummy back end.
extern const console_switch dummy_con;

// Screen devices (vc_screen.cpp).
int vcs_init();
void vcs_make_sysfs(int index);
void vcs_remove_sysfs(int index);

} // namespace vorel
