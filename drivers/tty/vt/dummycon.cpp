// The dummy console: a back end that accepts every console operation and shows nothing, used
// until a real back end takes the consoles over.  Its screen is 80 columns by 25 rows.
#include <vorel/vt.h>

namespace vorel {

constexpr unsigned DUMMY_COLUMNS = 80, DUMMY_ROWS = 25;

static const char *dummycon_startup() { return "dummy device"; }

static void dummycon_init(vc_data *vc, bool init)
{
    vc->has_color = true;
    if (init) {
        vc->cols = DUMMY_COLUMNS;
        vc->rows = DUMMY_ROWS;
    } else {
        __vc_resize(vc, DUMMY_COLUMNS, DUMMY_ROWS, false);
    }
}

static void dummycon_deinit(vc_data *) {}
static void dummycon_clear(vc_data *, unsigned, unsigned, unsigned) {}
static void dummycon_putc(vc_data *, u16, unsigned, unsigned) {}
static void dummycon_putcs(vc_data *, const u16 *, unsigned, unsigned, unsigned) {}
static void dummycon_cursor(vc_data *, bool) {}
static bool dummycon_scroll(vc_data *, unsigned, unsigned, con_scroll_dir, unsigned) { return false; }
static bool dummycon_switch(vc_data *) { return false; }
static bool dummycon_blank(vc_data *, int, bool) { return false; }

constinit const console_switch dummy_con = {
    .owner = nullptr,
    .con_startup = dummycon_startup,
    .con_init = dummycon_init,
    .con_deinit = dummycon_deinit,
    .con_clear = dummycon_clear,
    .con_putc = dummycon_putc,
    .con_putcs = dummycon_putcs,
    .con_cursor = dummycon_cursor,
    .con_scroll = dummycon_scroll,
    .con_switch = dummycon_switch,
    .con_blank = dummycon_blank,
};

} // namespace vorel
