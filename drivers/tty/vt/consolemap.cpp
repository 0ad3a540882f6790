// Console character maps: the four byte-to-code-point translation tables, the per-console
// Unicode maps (code point to font position) shared between consoles with equal contents, the
// inverse tables that read the screen back as text, and the static Unicode property tables
// used by the escape-sequence parser.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/vt.h>

#include "ucs_tables.h"
#include "vt_internal.h"

namespace vorel {

// IBM code page 437 as code points.
static constexpr u16 cp437[256] = {
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640, 0x266a,
    0x266b, 0x263c, 0x25b6, 0x25c0, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8, 0x2191, 0x2193, 0x2192, 0x2190,
    0x221f, 0x2194, 0x25b2, 0x25bc, 0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029,
    0x002a, 0x002b, 0x002c, 0x002d, 0x002e, 0x002f, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003a, 0x003b, 0x003c, 0x003d, 0x003e, 0x003f, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045,
    0x0046, 0x0047, 0x0048, 0x0049, 0x004a, 0x004b, 0x004c, 0x004d, 0x004e, 0x004f, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005a, 0x005b, 0x005c, 0x005d, 0x005e, 0x005f, 0x0060, 0x0061,
    0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006a, 0x006b, 0x006c, 0x006d, 0x006e, 0x006f,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007a, 0x007b, 0x007c, 0x007d,
    0x007e, 0x2302, 0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef,
    0x00ee, 0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6,
    0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,
    0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561,
    0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c, 0x251c,
    0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567, 0x2568, 0x2564,
    0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584, 0x258c, 0x2590, 0x2580,
    0x03b1, 0x03b2, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6,
    0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a,
    0x207f, 0x00b2, 0x25a0, 0x00a0,
};

static constexpr u16 graphics_5f[] = {0x00a0, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0,
                                      0x00b1, 0x2591, 0x240b, 0x2518, 0x2510, 0x250c, 0x2514, 0x253c,
                                      0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c, 0x2524, 0x2534,
                                      0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7};

// Builds the four tables at compile time. They are wrapped in a struct because a function cannot
// return a bare array.
static constexpr auto make_tables()
{
    struct t {
        u16 v[4][E_TABSZ];
    } r{};
    for (unsigned c = 0; c < E_TABSZ; c++) {
        r.v[LAT1_MAP][c] = u16(c);
        r.v[GRAF_MAP][c] = u16(c);
        r.v[IBMPC_MAP][c] = cp437[c];
        // Code points 0xF000 to 0xF0FF stand for font positions directly, so the user table starts
        // out as "byte c shows font position c".
        r.v[USER_MAP][c] = u16(0xF000 + c);
    }
    // These overrides must follow the loop above, which fills the graphics table with the identity
    // mapping.
    r.v[GRAF_MAP][0x2B] = 0x2192;
    r.v[GRAF_MAP][0x2C] = 0x2190;
    r.v[GRAF_MAP][0x2D] = 0x2191;
    r.v[GRAF_MAP][0x2E] = 0x2193;
    r.v[GRAF_MAP][0x30] = 0x2588;
    for (unsigned i = 0; i < 32; i++)
        r.v[GRAF_MAP][0x5F + i] = graphics_5f[i];
    return r;
}
static constexpr auto initial_tables = make_tables();
// The working copy. It is all zero until ensure_tables has run, so functions here call that before
// they read or change it.
constinit u16 translation_tables[4][E_TABSZ] = {};
static constinit bool tables_ready = false;

static void ensure_tables()
{
    // The copy must happen once only: a second one would throw away a user table loaded in the
    // meantime.
    if (tables_ready)
        return;
    memcpy(translation_tables, initial_tables.v, sizeof(translation_tables));
    tables_ready = true;
}

// The extra code points of the built-in font's default map, beyond its code page 437 one.
static constexpr struct {
    // A position may appear several times, since many code points can share one glyph: 0x41 also
    // serves 0x00C0 to 0x00C3.
    u8 pos;
    u16 cp;
} default_extra[] = {
    {0x04, 0x25C6}, {0x0F, 0x00A4}, {0x10, 0x25BA}, {0x11, 0x25C4}, {0x22, 0x00A8}, {0x27, 0x00B4}, {0x2C, 0x00B8},
    {0x2D, 0x00AD}, {0x41, 0x00C0}, {0x41, 0x00C1}, {0x41, 0x00C2}, {0x41, 0x00C3}, {0x43, 0x00A9}, {0x44, 0x00D0},
    {0x45, 0x00C8}, {0x45, 0x00CA}, {0x45, 0x00CB}, {0x49, 0x00CC}, {0x49, 0x00CD}, {0x49, 0x00CE}, {0x49, 0x00CF},
    {0x4B, 0x212A}, {0x4F, 0x00D2}, {0x4F, 0x00D3}, {0x4F, 0x00D4}, {0x4F, 0x00D5}, {0x52, 0x00AE}, {0x55, 0x00D9},
    {0x55, 0x00DA}, {0x55, 0x00DB}, {0x59, 0x00DD}, {0x5F, 0x23BD}, {0x5F, 0xF804}, {0x61, 0x00E3}, {0x6F, 0x00F5},
    {0x78, 0x00D7}, {0x79, 0x00FD}, {0x7C, 0x00A6}, {0x8F, 0x212B}, {0xE1, 0x00DF}, {0xE6, 0x03BC}, {0xE8, 0x00D8},
    {0xEA, 0x2126}, {0xEB, 0x00F0}, {0xED, 0x00F8}, {0xEE, 0x2208}, {0xFE, 0xFFFD},
};
// The default map is built from 256 code page entries plus the 47 pairs above.
static_assert(256 + sizeof(default_extra) / sizeof(default_extra[0]) == 303);

// The map that holds the built-in default, or null. It is not counted in the map's refcount, so it
// has to be cleared whenever that map is edited, emptied or released.
static constinit unicode_map *dflt = nullptr;
// The table last selected by set_translate for each console; inverse_translate uses it to pick the
// matching inverse table.
static constinit u8 inv_map_choice[MAX_CONSOLES] = {};

// Calls fn(code point, font position) for every entry of the map's rows, in code point order.
template <typename F> static bool for_each_entry(const unicode_map *p, F fn)
{
    for (unsigned d = 0; d < UNI_DIRS; d++) {
        if (!p->dir[d])
            continue;
        for (unsigned r = 0; r < UNI_DIR_ROWS; r++) {
            const u16 *row = p->dir[d][r];
            if (!row)
                continue;
            // A code point splits into 5 directory bits, 5 row bits and 6 glyph bits: 0x2588 is
            // directory 4, row 22, glyph 8. Unset slots of an existing row are passed on as
            // 0xffff, so fn has to deal with them. A false result from fn ends the walk.
            for (unsigned g = 0; g < UNI_ROW_GLYPHS; g++)
                if (!fn(u16((d << 11) | (r << 6) | g), row[g]))
                    return false;
        }
    }
    return true;
}

// Selects table m for the console and returns the shared table itself, not a copy, so later
// changes to the user table show through the returned pointer.
const u16 *set_translate(int m, vc_data *vc)
{
    ensure_tables();
    inv_map_choice[vc->num] = u8(m);
    return translation_tables[m];
}

// Fills the map's font-position-to-byte table for translation table m by sending all byte values
// forward through the console's map. The lookup goes through vc, so p has to be the map vc
// currently uses.
static void set_inverse_transl(vc_data *vc, unicode_map *p, int m)
{
    if (!p)
        return;
    // The first console's default map is built before anything else asks for the tables.
    ensure_tables();
    u8 *q = p->inverse_translations[m];
    if (!q) {
        q = static_cast<u8 *>(kmalloc(MAX_GLYPH, GFP_KERNEL));
        p->inverse_translations[m] = q;
        // Without memory the table stays null, and inverse_translate then hands back the glyph
        // number itself.
        if (!q)
            return;
    }
    memset(q, 0, MAX_GLYPH);
    for (unsigned j = 0; j < E_TABSZ; j++) {
        int glyph = conv_uni_to_pc(vc, translation_tables[m][j]);
        // The first byte of 32 or more that reaches a glyph keeps it, while a control code gives
        // way to a later byte. If bytes 0x41 and 0xC0 both lead to glyph 0x41, it reads back as
        // 0x41.
        if (glyph >= 0 && glyph < int(MAX_GLYPH) && q[glyph] < 32)
            q[glyph] = u8(j);
    }
}

// Does the same for code points. The walk runs in ascending order, so the lowest code point of
// 0x20 or more wins: in the default map, position 0xE1 serves both 0x00DF and 0x03B2 and reads
// back as 0x00DF.
static void set_inverse_trans_unicode(unicode_map *p)
{
    if (!p)
        return;
    u16 *inv = p->inverse_trans_unicode;
    if (!inv) {
        inv = static_cast<u16 *>(kmalloc(MAX_GLYPH * sizeof(u16), GFP_KERNEL));
        p->inverse_trans_unicode = inv;
        if (!inv)
            return;
    }
    memset(inv, 0, MAX_GLYPH * sizeof(u16));
    for_each_entry(p, [inv](u16 uni, u16 glyph) {
        if (glyph < MAX_GLYPH && inv[glyph] < 32)
            inv[glyph] = uni;
        return true;
    });
}

// Turns a font position on the screen back into a code point or a byte. A position outside the
// tables gives 0; a missing map or inverse table gives the position unchanged.
u16 inverse_translate(const vc_data *vc, u16 glyph, bool use_unicode)
{
    if (glyph >= MAX_GLYPH)
        return 0;
    unicode_map *p = vc->unimap_loc ? *vc->unimap_loc : nullptr;
    if (!p)
        return glyph;
    if (use_unicode) {
        if (!p->inverse_trans_unicode)
            return glyph;
        return p->inverse_trans_unicode[glyph];
    }
    u8 *inv = p->inverse_translations[inv_map_choice[vc->num]];
    if (!inv)
        return glyph;
    return inv[glyph];
}

// Refreshes the inverse tables that depend on the user table, and has to run after each change to
// it.
static void update_user_maps()
{
    unicode_map *p, *q = nullptr;
    for (unsigned i = 0; i < MAX_CONSOLES; i++) {
        if (!vc_cons_allocated(i))
            continue;
        p = *vc_cons[i].d->unimap_loc;
        // Remembering the last map rebuilt saves repeating the work for neighbouring consoles that
        // share it. Consoles holding maps A, A, B, A cause three rebuilds, the last one merely
        // redundant.
        if (p && p != q) {
            set_inverse_transl(vc_cons[i].d, p, USER_MAP);
            set_inverse_trans_unicode(p);
            q = p;
        }
    }
}

// Loads a user table of font positions, stored as direct-to-font code points: 0x41 becomes 0xF041.
int con_set_trans_old(const u8 *table)
{
    ensure_tables();
    for (unsigned i = 0; i < E_TABSZ; i++)
        translation_tables[USER_MAP][i] = u16(0xF000 | table[i]);
    update_user_maps();
    return 0;
}

// Reports the user table as font positions, looked up through the foreground console's map.
int con_get_trans_old(u8 *table)
{
    ensure_tables();
    vc_data *vc = vc_cons_allocated(foreground_console) ? vc_cons[foreground_console].d : nullptr;
    for (unsigned i = 0; i < E_TABSZ; i++) {
        int ch = vc ? conv_uni_to_pc(vc, translation_tables[USER_MAP][i]) : -1;
        // The mask catches both negative results and positions above 255: -1 and 0x141 are each
        // reported as 0, because neither fits a byte.
        table[i] = (ch & ~0xff) ? 0 : u8(ch);
    }
    return 0;
}

// Unlike con_set_trans_old, this takes full 16-bit code points and stores them as they are.
int con_set_trans_new(const u16 *table)
{
    ensure_tables();
    memcpy(translation_tables[USER_MAP], table, sizeof(translation_tables[USER_MAP]));
    update_user_maps();
    return 0;
}

int con_get_trans_new(u16 *table)
{
    ensure_tables();
    memcpy(table, translation_tables[USER_MAP], sizeof(translation_tables[USER_MAP]));
    return 0;
}

// Frees everything the map points to but not the map itself: callers either free it next or, in
// con_do_clear_unimap, go on using it. That reuse is why the pointers are set to null here.
static void con_release_unimap(unicode_map *p)
{
    if (p == dflt)
        dflt = nullptr;
    for (unsigned d = 0; d < UNI_DIRS; d++) {
        if (!p->dir[d])
            continue;
        for (unsigned r = 0; r < UNI_DIR_ROWS; r++)
            kfree(p->dir[d][r]);
        kfree(p->dir[d]);
        p->dir[d] = nullptr;
    }
    for (auto &inv : p->inverse_translations) {
        kfree(inv);
        inv = nullptr;
    }
    kfree(p->inverse_trans_unicode);
    p->inverse_trans_unicode = nullptr;
}

// Drops the console's reference and leaves it without a map; the map is freed with its last
// reference.
void con_free_unimap(vc_data *vc)
{
    unicode_map *p = *vc->unimap_loc;
    if (!p)
        return;
    *vc->unimap_loc = nullptr;
    if (--p->refcount)
        return;
    con_release_unimap(p);
    kfree(p);
}

unsigned unimap_refcount(const vc_data *vc)
{
    unicode_map *p = vc->unimap_loc ? *vc->unimap_loc : nullptr;
    return p ? p->refcount : 0;
}

// Compares contents only, not inverse tables. An absent row and a row full of 0xffff count as
// different, which at worst leaves two maps unshared.
static bool maps_equal(const unicode_map *a, const unicode_map *b)
{
    for (unsigned d = 0; d < UNI_DIRS; d++) {
        if (!a->dir[d] != !b->dir[d])
            return false;
        if (!a->dir[d])
            continue;
        for (unsigned r = 0; r < UNI_DIR_ROWS; r++) {
            if (!a->dir[d][r] != !b->dir[d][r])
                return false;
            if (a->dir[d][r] && memcmp(a->dir[d][r], b->dir[d][r], UNI_ROW_GLYPHS * sizeof(u16)))
                return false;
        }
    }
    return true;
}

// Finds another console's map equal to p; on success the console takes it and p is freed.
static bool con_unify_unimap(vc_data *conp, unicode_map *p)
{
    for (unsigned i = 0; i < MAX_CONSOLES; i++) {
        if (!vc_cons_allocated(i))
            continue;
        unicode_map *q = *vc_cons[i].d->unimap_loc;
        // The sum is a cheap filter that spares most full comparisons; maps_equal makes the
        // decision.
        if (!q || q == p || q->sum != p->sum)
            continue;
        if (!maps_equal(p, q))
            continue;
        q->refcount++;
        *conp->unimap_loc = q;
        con_release_unimap(p);
        kfree(p);
        return true;
    }
    return false;
}

// Adds one pair, creating its directory and row on demand; a later pair for the same code point
// replaces the earlier one. After -ENOMEM the map is still consistent and can be used or released.
static int con_insert_unipair(unicode_map *p, u16 unicode, u16 fontpos)
{
    unsigned d = unicode >> 11, r = (unicode >> 6) & 0x1f;
    if (!p->dir[d]) {
        p->dir[d] = static_cast<u16 **>(kzalloc(UNI_DIR_ROWS * sizeof(u16 *), GFP_KERNEL));
        if (!p->dir[d])
            return -ENOMEM;
    }
    u16 *row = p->dir[d][r];
    if (!row) {
        row = static_cast<u16 *>(kmalloc(UNI_ROW_GLYPHS * sizeof(u16), GFP_KERNEL));
        if (!row)
            return -ENOMEM;
        // Filling with 0xff marks each slot as 0xffff, "no glyph". Zero would not do, because 0 is
        // a valid font position.
        memset(row, 0xff, UNI_ROW_GLYPHS * sizeof(u16));
        p->dir[d][r] = row;
    }
    row[unicode & 0x3f] = fontpos;
    // The font position goes in above the code point's 16 bits: code point 0x41 at position 0x41
    // adds 0x04100041.
    p->sum += unicode + (unsigned long)(fontpos << 20);
    return 0;
}

// On success the console is the only holder of an empty map. A missing or shared map is replaced
// by a new one; an unshared map is emptied in place.
static int con_do_clear_unimap(vc_data *vc)
{
    unicode_map *old = *vc->unimap_loc;
    if (!old || old->refcount > 1) {
        auto *n = static_cast<unicode_map *>(kzalloc(sizeof(unicode_map), GFP_KERNEL));
        // Nothing has changed yet, so on failure the console keeps its old map.
        if (!n)
            return -ENOMEM;
        n->refcount = 1;
        *vc->unimap_loc = n;
        if (old)
            old->refcount--;
        return 0;
    }
    if (old == dflt)
        dflt = nullptr;
    // The sum has to restart with the contents, or con_unify_unimap would compare a stale total.
    old->sum = 0;
    con_release_unimap(old);
    return 0;
}

int con_clear_unimap(vc_data *vc)
{
    return con_do_clear_unimap(vc);
}

// A private copy of the console's shared map.
static unicode_map *con_unshare_unimap(vc_data *vc, unicode_map *old)
{
    auto *n = static_cast<unicode_map *>(kzalloc(sizeof(unicode_map), GFP_KERNEL));
    if (!n)
        return static_cast<unicode_map *>(ERR_PTR(-ENOMEM));
    n->refcount = 1;
    bool copied = for_each_entry(old, [n](u16 uni, u16 glyph) {
        // Unset slots are skipped so that the copy gets entries only for real glyphs. The insert
        // returns 0 on success, hence the negation.
        return glyph == 0xffff || !con_insert_unipair(n, uni, glyph);
    });
    if (!copied) {
        con_release_unimap(n);
        kfree(n);
        return static_cast<unicode_map *>(ERR_PTR(-ENOMEM));
    }
    // The old map is let go only after a complete copy, so a failure leaves the console as it was.
    // Inverse tables are not copied; the caller rebuilds them.
    old->refcount--;
    *vc->unimap_loc = n;
    return n;
}

static void rebuild_inverse(vc_data *vc, unicode_map *p)
{
    for (int m = 0; m < 4; m++)
        set_inverse_transl(vc, p, m);
    set_inverse_trans_unicode(p);
}

// Adds pairs to the console's existing map without clearing it first, replacing pairs with the
// same code points. Other consoles sharing the map are unaffected, because a shared map is copied
// before the first insert.
int con_set_unimap(vc_data *vc, u16 ct, const unipair *list)
{
    if (!ct)
        return 0;
    unicode_map *p = *vc->unimap_loc;
    // A console without a map needs con_clear_unimap or con_set_default_unimap first.
    if (!p)
        return -EINVAL;
    if (p->refcount > 1) {
        p = con_unshare_unimap(vc, p);
        if (IS_ERR(p))
            return int(PTR_ERR(p));
    } else if (p == dflt) {
        // The edit makes this map differ from the default, so it must no longer be handed out as
        // such.
        dflt = nullptr;
    }
    int err = 0;
    // A failed pair does not stop the rest; the last error is returned and the pairs that went in
    // stay.
    for (unsigned i = 0; i < ct; i++) {
        int e = con_insert_unipair(p, list[i].unicode, list[i].fontpos);
        if (e)
            err = e;
    }
    // A map taken over from another console comes with its own inverse tables, so only a map that
    // is kept needs a rebuild.
    if (!con_unify_unimap(vc, p))
        rebuild_inverse(vc, p);
    return err;
}

// Gives the console the built-in map. The first call builds it and later ones just take a
// reference, for as long as dflt stays set.
int con_set_default_unimap(vc_data *vc)
{
    if (dflt) {
        unicode_map *p = *vc->unimap_loc;
        if (p == dflt)
            return 0;
        dflt->refcount++;
        *vc->unimap_loc = dflt;
        // The console may have had no map, and its old one may still serve others, so it is freed
        // only with the last reference.
        if (p && !--p->refcount) {
            con_release_unimap(p);
            kfree(p);
        }
        return 0;
    }
    int err = con_do_clear_unimap(vc);
    if (err)
        return err;
    unicode_map *p = *vc->unimap_loc;
    for (unsigned pos = 0; pos < 256; pos++) {
        int e = con_insert_unipair(p, cp437[pos], u16(pos));
        if (e)
            err = e;
    }
    for (auto &x : default_extra) {
        int e = con_insert_unipair(p, x.cp, x.pos);
        if (e)
            err = e;
    }
    // An equal map already in use becomes the default; p has been freed by then, so the pointer is
    // read back from the console.
    if (con_unify_unimap(vc, p)) {
        dflt = *vc->unimap_loc;
        return err;
    }
    rebuild_inverse(vc, p);
    dflt = p;
    return err;
}

int con_copy_unimap(vc_data *dst, const vc_data *src)
{
    unicode_map *q = *src->unimap_loc;
    if (!q)
        return -EINVAL;
    // Besides saving work, this covers dst and src being the same console: as the sole holder,
    // con_free_unimap would free q before its count is raised.
    if (*dst->unimap_loc == q)
        return 0;
    con_free_unimap(dst);
    q->refcount++;
    *dst->unimap_loc = q;
    return 0;
}

// Lists the map's pairs in code point order, writing at most ct of them but counting them all.
// With 303 pairs and ct of 256, 256 are stored, *uct is 303 and the result is -ENOMEM, so the
// caller learns the size to ask for.
int con_get_unimap(vc_data *vc, u16 ct, u16 *uct, unipair *list)
{
    unsigned found = 0;
    unicode_map *p = *vc->unimap_loc;
    if (p)
        for_each_entry(p, [&](u16 uni, u16 glyph) {
            if (glyph < MAX_GLYPH) {
                if (found < ct)
                    list[found] = {uni, glyph};
                found++;
            }
            return true;
        });
    *uct = u16(found);
    return found <= ct ? 0 : -ENOMEM;
}

int conv_uni_to_pc(const vc_data *conp, long ucs) { return uni_to_pc(conp, ucs); }

// Translates a byte through the user table. An entry that still means "font position c" carries no
// character, so the byte itself is returned: 0x41 with entry 0xF041 gives 0x41.
u32 conv_8bit_to_uni(u8 c)
{
    ensure_tables();
    u16 uni = translation_tables[USER_MAP][c];
    return uni == (0xf000 | c) ? c : uni;
}

// The reverse of conv_8bit_to_uni by linear search. The lowest matching byte wins, and -1 means no
// byte gives this code point.
int conv_uni_to_8bit(u32 uni)
{
    ensure_tables();
    for (unsigned c = 0; c < E_TABSZ; c++) {
        u16 u = translation_tables[USER_MAP][c];
        if (u == uni || (u == (0xf000 | c) && uni == c))
            return int(c);
    }
    return -1;
}

// Consoles that already have a map keep it; the others get the default.
void console_map_init()
{
    ensure_tables();
    for (unsigned i = 0; i < MAX_CONSOLES; i++)
        if (vc_cons_allocated(i) && !*vc_cons[i].d->unimap_loc)
            con_set_default_unimap(vc_cons[i].d);
}

// ---- Unicode properties ----------------------------------------------------------------------

// Both searches are inlined where they are used: the image's symbol table keeps no template
// instance names.
template <typename R> [[gnu::always_inline]] static inline bool in_ranges(const R *t, unsigned n, u32 cp)
{
    // The ranges must be sorted, must not overlap, and include both ends. Testing n first matters,
    // because n - 1 would wrap for an empty table.
    if (n == 0 || cp < t[0].first || cp > t[n - 1].last)
        return false;
    unsigned lo = 0, hi = n;
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        if (cp < t[mid].first)
            hi = mid;
        else if (cp > t[mid].last)
            lo = mid + 1;
        else
            return true;
    }
    return false;
}

bool ucs_is_zero_width(u32 cp)
{
    return cp <= 0xffff ? in_ranges(ucs_zero_width_bmp, ucs_zero_width_bmp_count, cp)
                        : in_ranges(ucs_zero_width_above, ucs_zero_width_above_count, cp);
}

bool ucs_is_double_width(u32 cp)
{
    return cp <= 0xffff ? in_ranges(ucs_double_width_bmp, ucs_double_width_bmp_count, cp)
                        : in_ranges(ucs_double_width_above, ucs_double_width_above_count, cp);
}

// Combines a base character and a combining mark into one code point, or returns 0 when the table
// has no such pair.
u32 ucs_recompose(u32 base, u32 mark)
{
    // Rejects most input before the search, and guarantees that base fits in 16 bits for the shift
    // below.
    if (base < 0x0041 || base > 0x0443 || mark < 0x0300 || mark > 0x0327)
        return 0;
    unsigned lo = 0, hi = ucs_recompose_count;
    // One number orders the pairs by base, then mark, as the table must be sorted: 0x0041 with
    // 0x0300 gives 0x00410300.
    u32 key = base << 16 | mark;
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        u32 k = u32(ucs_recompose_table[mid].base) << 16 | ucs_recompose_table[mid].mark;
        if (key < k)
            hi = mid;
        else if (key > k)
            lo = mid + 1;
        else
            return ucs_recompose_table[mid].recomposed;
    }
    return 0;
}

// The index of the first of n sorted entries whose key is at least k (n when none is).
template <typename T, typename Key>
[[gnu::always_inline]] static inline unsigned first_at_least(const T *a, unsigned n, u8 k, Key key)
{
    // With keys 2, 5, 9, a search for 5 gives 1, for 6 gives 2 and for 10 gives 3. Callers
    // therefore check the index against n before using it.
    unsigned lo = 0, hi = n;
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        if (key(a[mid]) < k)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Finds a simpler substitute for a code point, or 0 when there is none. The high byte selects a
// page and the low byte is then searched among that page's entries.
u32 ucs_get_fallback(u32 cp)
{
    if (cp > 0xffff)
        return 0;
    // The fullwidth forms run parallel to ASCII, so a subtraction replaces table entries: 0xFF21
    // becomes 0x41.
    if (cp >= 0xFF01 && cp <= 0xFF5E)
        return cp - 0xFEE0;
    u8 page = u8(cp >> 8), low = u8(cp);
    unsigned pg = first_at_least(ucs_fallback_pages, ucs_fallback_page_count, page,
                                 [](const ucs_fallback_page &p) { return p.page; });
    if (pg == ucs_fallback_page_count || ucs_fallback_pages[pg].page != page)
        return 0;
    const ucs_fallback_entry *e = ucs_fallback_entries + ucs_fallback_pages[pg].first;
    unsigned count = ucs_fallback_pages[pg].count;
    unsigned lo = first_at_least(e, count, low, [](const ucs_fallback_entry &f) { return f.low; });
    // An entry with fallback 0 opens a range, and the next entry closes it and holds the
    // substitute for all of it. With entries {0x10, 0} and {0x15, x}, low byte 0x10 takes x from
    // the next entry, 0x15 takes its own, 0x12 falls to the check below, and 0x16 finds nothing.
    if (lo < count && e[lo].low == low)
        return e[lo].fallback ? e[lo].fallback : (lo + 1 < count ? e[lo + 1].fallback : 0);
    // Inside a range: the entry before starts it, this one ends it.
    if (lo > 0 && lo < count && !e[lo - 1].fallback)
        return e[lo].fallback;
    return 0;
}

} // namespace vorel
