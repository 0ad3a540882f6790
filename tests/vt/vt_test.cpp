// The virtual consoles on the booted hosted kernel (console 0 made at console initialisation on
// the dummy back end): allocation and resizing, the escape-sequence parser as a table of byte
// strings and the cells they leave, malformed input, the character maps, back-end registration
// and binding, and the screen primitives.  A recording back end counts what the consoles draw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/wq_env.h>
#include <vorel/console.h>
#include <vorel/errno.h>
#include <vorel/string.h>
#include <vorel/vt.h>

using namespace vorel;

namespace {

// The recording back end: its size for new consoles, and what it was asked to do.
struct rec_state {
    // Size that rec_init gives a console. Tests change it before an allocation to pick the
    // geometry, and SetUp puts 80x25 back, so a test that leaves odd values here does not affect
    // the next one.
    unsigned cols = 80, rows = 25;
    int putcs = 0, cells_drawn = 0, resizes = 0, inits = 0;
} rec;

// The returned string is the device name in the takeover message, which the registration test
// searches for word by word.
const char *rec_startup() { return "recording device"; }
// With init set, the size is only stored in the record, for the caller to check and use. Otherwise
// the console already has cells of some size, so the change goes through __vc_resize.
void rec_init(vc_data *vc, bool init)
{
    rec.inits++;
    // Marks the device as colour, the word the registration test expects in the takeover message.
    vc->has_color = true;
    if (init) {
        vc->cols = rec.cols;
        vc->rows = rec.rows;
    } else {
        __vc_resize(vc, rec.cols, rec.rows, false);
    }
}
void rec_deinit(vc_data *) {}
void rec_clear(vc_data *, unsigned, unsigned, unsigned) {}
void rec_putcs(vc_data *, const u16 *, unsigned count, unsigned, unsigned)
{
    // One call draws a run of cells, so calls and cells are counted apart.
    rec.putcs++;
    rec.cells_drawn += int(count);
}
void rec_cursor(vc_data *, bool) {}
bool rec_scroll(vc_data *, unsigned, unsigned, con_scroll_dir, unsigned) { return false; }
bool rec_switch(vc_data *) { return false; }
bool rec_blank(vc_data *, int, bool) { return false; }
// Accepts any size and counts the request. The resize test relies on the count to see that an
// unchanged size still reaches the back end.
int rec_resize(vc_data *, unsigned, unsigned, bool)
{
    rec.resizes++;
    return 0;
}

// Being constexpr, this can initialise rec_con at compile time, as constinit demands. The empty
// braces zero the table first, so a hook that is not assigned here stays null.
constexpr console_switch make_rec()
{
    console_switch s{};
    s.con_startup = rec_startup;
    s.con_init = rec_init;
    s.con_deinit = rec_deinit;
    s.con_clear = rec_clear;
    s.con_putcs = rec_putcs;
    s.con_cursor = rec_cursor;
    s.con_scroll = rec_scroll;
    s.con_switch = rec_switch;
    s.con_blank = rec_blank;
    s.con_resize = rec_resize;
    return s;
}
constinit console_switch rec_con = make_rec();
// Copies of the recording back end for the registry tests (the registry tells back ends apart
// by their table).
console_switch rec_copies[MAX_NR_CON_DRIVER + 1];

struct vt : testing::Test {
    // Runs before each test. Resetting rec clears both the counters and the chosen size.
    void SetUp() override
    {
        test_kernel::boot();
        rec = rec_state{};
    }
    // Every console test passes its body through here. A failing ASSERT inside the body returns
    // from that lambda only, not from the test function.
    static void run(std::function<void()> body) { wq_test::run(std::move(body)); }
};

// A fresh console n on back end sw (the default one without), in UTF-8 mode with its shadow.
vc_data *fresh(unsigned n, const console_switch *sw = nullptr)
{
    // Held from the removal of the old console to the shadow check, so nothing else that takes the
    // lock sees the slot half replaced.
    console_lock();
    // Reusing a number destroys the old record: vc_deallocate hands it back and the port reference
    // is dropped here. A pointer from an earlier call with the same n must not be used afterwards.
    if (vc_cons_allocated(n)) {
        vc_data *old = vc_deallocate(n);
        tty_port_put(&old->port);
    }
    // Must come before vc_allocate, which takes the back end for console n from this map.
    switch_map[n] = sw ? sw : default_switch;
    int err = vc_allocate(n);
    vc_data *vc = err ? nullptr : vc_cons[n].d;
    // Creates the code point shadow that cp_at reads. On a failed allocation vc is null, the step
    // is skipped and the caller's ASSERT stops the test.
    if (vc)
        vc_uniscr_check(vc);
    console_unlock();
    EXPECT_EQ(err, 0);
    return vc;
}

// Takes the console lock itself, so tests release it before calling. The length comes from the
// string, so zero bytes in the random input are passed on like any others.
void put(vc_data *vc, const std::string &bytes)
{
    console_lock();
    vc_write_bytes(vc, reinterpret_cast<const u8 *>(bytes.data()), int(bytes.size()));
    console_unlock();
}

// Cells are stored row by row, with the attribute in the high byte and the glyph in the low one:
// 0x0452 is attribute 0x04 and glyph 'R'. Note that the row comes before the column in these
// helpers.
u16 cell(vc_data *vc, unsigned y, unsigned x) { return vc->cells[y * vc->cols + x]; }
u8 attr_at(vc_data *vc, unsigned y, unsigned x) { return u8(cell(vc, y, x) >> 8); }
u8 glyph_at(vc_data *vc, unsigned y, unsigned x) { return u8(cell(vc, y, x)); }
// Returns 0 when there is no shadow, which the code point checks then report as a mismatch.
u32 cp_at(vc_data *vc, unsigned y, unsigned x) { return vc->uni_lines ? vc->uni_lines[y][x] : 0; }

} // namespace

// ---- Console records ---------------------------------------------------------------------------

TEST_F(vt, allocation_limits_and_a_back_end_without_columns)
{
    run([] {
        console_lock();
        // MAX_CONSOLES is one past the last valid index. Both the allocation and the query have to
        // reject it without touching the table.
        EXPECT_EQ(vc_allocate(MAX_CONSOLES), -ENXIO);
        EXPECT_FALSE(vc_cons_allocated(MAX_CONSOLES));
        console_unlock();
        vc_data *vc = fresh(5);
        ASSERT_NE(vc, nullptr);
        EXPECT_EQ(vc->cols, 80u);
        EXPECT_EQ(vc->rows, 25u);
        console_lock();
        // Allocating a console that exists succeeds and keeps the same record, so pointers already
        // handed out stay valid.
        EXPECT_EQ(vc_allocate(5), 0);
        EXPECT_EQ(vc_cons[5].d, vc);
        console_unlock();

        // The recording back end now reports no columns. The allocation must fail and leave
        // nothing in the slot, and likewise for the 0x8000 rows tried next.
        rec.cols = 0;
        console_lock();
        switch_map[7] = &rec_con;
        EXPECT_EQ(vc_allocate(7), -EINVAL);
        EXPECT_FALSE(vc_cons_allocated(7));
        rec.cols = 80;
        rec.rows = 0x8000;
        EXPECT_EQ(vc_allocate(7), -EINVAL);
        EXPECT_FALSE(vc_cons_allocated(7));
        // Puts the default back so that a later direct allocation of console 7 does not pick up
        // the recording back end.
        switch_map[7] = default_switch;
        console_unlock();
    });
}

TEST_F(vt, resize_keeps_the_rows_around_the_cursor)
{
    run([] {
        // Set before fresh, so the console starts with the 50 rows of the first case.
        rec.rows = 50;
        vc_data *vc = fresh(3, &rec_con);
        ASSERT_NE(vc, nullptr);
        // When shrinking, the kept rows are centred on the cursor unless the bottom is too near.
        // In 100 to 25 rows with the cursor on 30, the first kept row is 30 - 25/2 = 18. In 50 to
        // 25 with the cursor on 40, centring would run past row 49, so the last 25 rows are kept,
        // from row 25. Growing keeps everything from row 0.
        struct resize_case {
            unsigned old_rows, cursor_row, new_rows, first_kept;
        } cases[] = {{50, 40, 25, 25}, {100, 30, 25, 18}, {25, 10, 40, 0}};
        for (auto &c : cases) {
            console_lock();
            ASSERT_EQ(vc_do_resize(nullptr, vc, 80, c.old_rows, false), 0);
            // Writes each row's own number into its first cell, so after the resize the glyph at
            // the top left names the row that was kept first. The cases stay below 256 rows, so
            // the number fits the glyph byte.
            for (unsigned r = 0; r < vc->rows; r++)
                vc->cells[r * vc->cols] = u16(0x0700 | (r & 0xff));
            gotoxy(vc, 0, int(c.cursor_row));
            ASSERT_EQ(vc_do_resize(nullptr, vc, 80, c.new_rows, false), 0);
            EXPECT_EQ(vc->rows, c.new_rows);
            EXPECT_EQ(glyph_at(vc, 0, 0), c.first_kept) << c.old_rows << " " << c.cursor_row;
            // The cursor stays on its line of text: row 40 becomes 15, row 30 becomes 12, and row
            // 10 stays 10.
            EXPECT_EQ(vc->state.y, c.cursor_row - c.first_kept);
            console_unlock();
        }
        // The same size only asks the back end.
        console_lock();
        // The loop above has already raised the counter, so only the difference is compared. The
        // cell pointer is saved to show that the buffer is not reallocated.
        int before = rec.resizes;
        u16 *cells = vc->cells;
        EXPECT_EQ(vc_do_resize(nullptr, vc, 80, vc->rows, false), 0);
        EXPECT_EQ(rec.resizes, before + 1);
        EXPECT_EQ(vc->cells, cells);
        // Refused sizes leave the console as it was.
        unsigned rows = vc->rows;
        EXPECT_EQ(vc_do_resize(nullptr, vc, 0x8000, 25, false), -EINVAL);
        // Neither side reaches 0x8000 here, but the product is 1,073,676,289 cells of two bytes
        // each, so the total size has to be refused as well.
        EXPECT_EQ(vc_do_resize(nullptr, vc, 0x7fff, 0x7fff, false), -EINVAL);
        EXPECT_EQ(vc->cols, 80u);
        EXPECT_EQ(vc->rows, rows);
        EXPECT_EQ(vc->cells, cells);
        console_unlock();
    });
}

TEST_F(vt, tab_stops_after_reset_and_the_cursor_report_clamp)
{
    run([] {
        vc_data *vc = fresh(4);
        ASSERT_NE(vc, nullptr);
        for (unsigned col = 0; col < 256; col++) {
            // One bit per column, packed into unsigned longs. With 64-bit longs, column 72 is bit
            // 8 of word 1. A reset leaves a stop at every eighth column, column 0 included.
            bool set = vc->tab_stops[col / (8 * sizeof(unsigned long))] & (1ul << (col % (8 * sizeof(unsigned long))));
            EXPECT_EQ(set, col % 8 == 0) << col;
        }
        console_lock();
        ASSERT_EQ(vc_do_resize(nullptr, vc, 300, 25, false), 0);
        // The stops cover 256 columns and the last is at 248. A tab from column 250 finds none
        // ahead and goes to the last column, 299, where the T lands.
        gotoxy(vc, 250, 0);
        console_unlock();
        put(vc, "\tT");
        EXPECT_EQ(glyph_at(vc, 0, 299), 'T');
        console_lock();
        gotoxy(vc, 299, 0);
        // The report has one byte per coordinate. Column 299 must be clamped to 255; plain
        // truncation would give 43.
        u8 xy[2];
        getconsxy(vc, xy);
        EXPECT_EQ(xy[0], 255);
        EXPECT_EQ(xy[1], 0);
        console_unlock();
    });
}

// ---- The parser ----------------------------------------------------------------------------------

struct cell_want {
    // Zero-based and row first, while the cursor sequences count from 1: "3;5H" puts its X at y 2,
    // x 4.
    unsigned y, x;
    // Background in the high four bits, foreground in the low four, with blue as bit 0 and red as
    // bit 2. So code 31 gives 0x04, bold green gives 0x02 + 8 = 0x0a, and grey on blue gives 0x17.
    // After a reset the attribute is 0x07, and reverse turns it into 0x70.
    int attr;  // -1: not checked
    // A font position, not a code point: U+00E9 is drawn as 0x82, and a character with neither
    // glyph nor fallback as 0xfe.
    int glyph; // -1: not checked
    // The shadow keeps what was written even when the glyph is a fallback, as with U+0141 shown as
    // 'L'. A double-width character has its code point in the first cell and 0x200b in the second.
    u32 cp;    // 0: not checked
};
struct parse_case {
    const char *name;
    // A hex escape in a literal takes every hex digit that follows, which is why the nukta case
    // ends its literal before the letter b.
    std::string bytes;
    std::vector<cell_want> cells;
};

TEST_F(vt, escape_sequences_leave_these_cells)
{
    const std::string E = "\033[";
    // Several cases sit on an edge. Eighty characters fill row 0 without moving to row 1; only the
    // next one wraps. With wrapping off, later characters overwrite column 79. A wide character at
    // column 79 leaves its second cell at the start of row 1. Inserting five blanks at index 78
    // has room for two, and row 1 must stay blank. Each malformed UTF-8 case leaves a single
    // replacement, and the byte after it is still decoded.
    const std::vector<parse_case> cases = {
        {"colours", E + "31mR" + E + "1;32mG" + E + "0;44mB", {{0, 0, 0x04, 'R', 0}, {0, 1, 0x0a, 'G', 0}, {0, 2, 0x17, 'B', 0}}},
        {"C3 28", "\xc3\x28", {{0, 0, -1, 0xfe, 0xfffd}, {0, 1, -1, '(', '('}}},
        {"overlong E0 80 80", "\xe0\x80\x80z", {{0, 0, -1, 0xfe, 0xfffd}, {0, 1, -1, 'z', 'z'}}},
        {"surrogate ED A0 80", "\xed\xa0\x80z", {{0, 0, -1, 0xfe, 0xfffd}, {0, 1, -1, 'z', 'z'}}},
        {"F8", "\xf8z", {{0, 0, -1, 0xfe, 0xfffd}, {0, 1, -1, 'z', 'z'}}},
        {"lone continuation", "\x80z", {{0, 0, -1, 0xfe, 0xfffd}, {0, 1, -1, 'z', 'z'}}},
        {"e acute in code page 437", "\xc3\xa9", {{0, 0, -1, 0x82, 0xe9}}},
        {"seventeen parameters are skipped", E + "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17ma", {{0, 0, 0x07, 'a', 0}}},
        {"38:2 direct colour", E + "38:2:255:0:0ma", {{0, 0, 0x0c, 'a', 0}}},
        {"38;2 direct colour", E + "38;2;255;0;0ma", {{0, 0, 0x0c, 'a', 0}}},
        {"38;5 without an index", E + "38;5ma", {{0, 0, 0x07, 'a', 0}}},
        {"38;7;1 only bold", E + "38;7;1ma", {{0, 0, 0x0f, 'a', 0}}},
        {"38;5;244 grey", E + "38;5;244ma", {{0, 0, 0x07, 'a', 0}}},
        {"48;5;196 red background", E + "48;5;196ma", {{0, 0, 0x47, 'a', 0}}},
        {"bright foreground 91", E + "91ma", {{0, 0, 0x0c, 'a', 0}}},
        {"reverse", E + "7ma", {{0, 0, 0x70, 'a', 0}}},
        {"ESC # 8 in the background", E + "44m\033#8", {{0, 0, 0x17, 'E', 0}, {24, 79, 0x17, 'E', 0}}},
        {"autowrap off", E + "?7l" + std::string(84, 'a') + "Z", {{0, 78, -1, 'a', 0}, {0, 79, -1, 'Z', 0}, {1, 0, -1, ' ', 0}}},
        {"autowrap on", std::string(80, 'a') + "Z", {{0, 79, -1, 'a', 0}, {1, 0, -1, 'Z', 0}}},
        {"double width in the last column", E + "1;80H\xe4\xb8\x80", {{0, 79, -1, -1, 0x4e00}, {1, 0, -1, ' ', 0x200b}}},
        {"recomposition", "e\xcc\x81", {{0, 0, -1, 0x82, 0xe9}, {0, 1, -1, ' ', ' '}}},
        {"a Devanagari nukta takes no cell", "a\xe0\xa4\xbc" "b", {{0, 0, -1, 'a', 'a'}, {0, 1, -1, 'b', 'b'}}},
        {"recomposed Greek alpha with tonos shown as its fallback", "\xce\x91\xcc\x81", {{0, 0, -1, 'A', 0x386}, {0, 1, -1, ' ', ' '}}},
        {"L with stroke shown as its fallback", "\xc5\x81", {{0, 0, -1, 'L', 0x141}}},
        {"a wide character without a glyph", "\xf0\x9a\xbf\xb0x", {{0, 0, -1, 0xfe, 0x1aff0}, {0, 1, -1, ' ', 0x200b}, {0, 2, -1, 'x', 'x'}}},
        {"cursor position", E + "3;5HX", {{2, 4, -1, 'X', 0}}},
        {"erase in line", "abcdef" + E + "1;3H" + E + "K", {{0, 1, -1, 'b', 0}, {0, 2, -1, ' ', 0}, {0, 5, -1, ' ', 0}}},
        {"delete characters", "abcdef" + E + "1;2H" + E + "2P", {{0, 1, -1, 'd', 0}, {0, 3, -1, 'f', 0}, {0, 4, -1, ' ', 0}}},
        {"insert characters", "abc" + E + "1;1H" + E + "2@", {{0, 0, -1, ' ', 0}, {0, 2, -1, 'a', 0}}},
        {"insertion at column 78", std::string(80, 'q') + E + "1;79H" + E + "5@", {{0, 77, -1, 'q', 0}, {0, 78, -1, ' ', 0}, {0, 79, -1, ' ', 0}, {1, 0, -1, ' ', 0}}},
        {"erase characters", "abcdef" + E + "1;2H" + E + "3X", {{0, 0, -1, 'a', 0}, {0, 3, -1, ' ', 0}, {0, 4, -1, 'e', 0}}},
        {"graphics set in legacy mode", "\033%@\033(0q\033(Bq", {{0, 0, -1, 0xc4, 0}, {0, 1, -1, 'q', 0}}},
        {"save and restore", "ab\0337cd\0338X", {{0, 2, -1, 'X', 0}}},
        {"OSC string skipped", "\033]0;title\007a", {{0, 0, -1, 'a', 0}}},
        {"sequence split across writes is the same", E + "3" + "1mR", {{0, 0, 0x04, 'R', 0}}},
        {"huge parameters", E + "99999999999999999999;4294967295mR" + E + "99999999999;99999999999HZ", {{24, 79, -1, 'Z', 0}}},
        {"unterminated CSI then text", E + "12;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;mR", {{0, 0, 0x07, 'R', 0}}},
        {"region scroll", E + "2;3r" + E + "2;1Hb\n" + "c\n" + "d", {{0, 0, -1, ' ', 0}, {1, 0, -1, ' ', 0}, {1, 1, -1, 'c', 0}, {2, 2, -1, 'd', 0}}},
        {"fullwidth A falls back", "\xef\xbc\xa1", {{0, 0, -1, 'A', 0xff21}}},
    };
    // The body refers to the table by reference, so run has to finish it before this function
    // returns.
    run([&] {
        vc_data *vc = fresh(9);
        ASSERT_NE(vc, nullptr);
        for (auto &c : cases) {
            // All cases share console 9. The full reset clears the cells and undoes what the last
            // case left behind, such as colours, the wrap mode, the scroll region or the legacy
            // character mode.
            put(vc, "\033c");
            console_lock();
            // Makes sure the shadow exists again after the reset, since cp_at yields 0 without
            // one.
            vc_uniscr_check(vc);
            console_unlock();
            // Selected by its name, which must match the table entry exactly; otherwise the bytes
            // go out in one write and the split is not tested. The parser has to keep its state
            // and the digit 3 between the two writes to reach parameter 31.
            if (std::string(c.name) == "sequence split across writes is the same") {
                put(vc, "\033[3");
                put(vc, "1mR");
            } else {
                put(vc, c.bytes);
            }
            for (auto &w : c.cells) {
                if (w.attr >= 0)
                    EXPECT_EQ(attr_at(vc, w.y, w.x), w.attr) << c.name << " at " << w.y << "," << w.x;
                if (w.glyph >= 0)
                    EXPECT_EQ(glyph_at(vc, w.y, w.x), w.glyph) << c.name << " at " << w.y << "," << w.x;
                if (w.cp)
                    EXPECT_EQ(cp_at(vc, w.y, w.x), w.cp) << c.name << " at " << w.y << "," << w.x;
            }
            // State 0 is the idle parser, so each case must end with its last sequence complete.
            // The cursor must be on a real cell too, even after a character in the last column.
            EXPECT_EQ(vc->parser_state, 0u) << c.name;
            EXPECT_LT(vc->state.x, vc->cols) << c.name;
            EXPECT_LT(vc->state.y, vc->rows) << c.name;
            EXPECT_LT(vc->param_index, NPAR) << c.name;
        }
    });
}

// Random bytes never take the cursor, the parameters or the parser state out of range.
TEST_F(vt, random_bytes_keep_the_console_in_range)
{
    run([] {
        vc_data *vc = fresh(10);
        ASSERT_NE(vc, nullptr);
        // A fixed seed gives the same bytes on each run, so a failure can be repeated. The u32
        // arithmetic wraps, which is well defined for unsigned types.
        u32 seed = 12345;
        std::string bytes;
        for (int i = 0; i < 200000; i++) {
            seed = seed * 1103515245 + 12345;
            // Taken from the middle bits, because the low bits of this kind of generator repeat
            // after a short period.
            u8 b = u8(seed >> 16);
            // Favour the bytes that start and shape sequences.
            static const u8 interesting[] = {0x1b, '[', ';', ':', '?', '9', '0', 'm', 'H', 'J', 'r', 0x9b, 0xc3, 0xe0,
                                             0x80, '#', '8', ']', 'P', 0x07, '\n', '\t', 'L', 'M', '@', 'P', 'h', 'l'};
            // One bit of the seed decides, so about half of the bytes come from the list. Purely
            // random bytes would seldom form a sequence that gets past its first characters.
            if ((seed >> 28) & 1)
                b = interesting[(seed >> 8) % sizeof(interesting)];
            bytes.push_back(char(b));
            // An odd chunk length lets writes end in the middle of sequences and characters, so
            // state carried from one write to the next is exercised too.
            if (bytes.size() == 997) {
                put(vc, bytes);
                bytes.clear();
                ASSERT_LT(vc->state.x, vc->cols);
                ASSERT_LT(vc->state.y, vc->rows);
                ASSERT_LE(vc->top, vc->bottom);
                // The bottom bound is one past the last row of the region, so it may equal the row
                // count.
                ASSERT_LE(vc->bottom, vc->rows);
                ASSERT_LT(vc->param_index, NPAR);
            }
        }
        // The cursor address matches the position.
        EXPECT_EQ(vc->pos, vc->origin + vc->state.y * vc->cols + vc->state.x);
    });
}

// Queries answer through the console's port.
TEST_F(vt, replies_are_dropped_without_a_tty)
{
    run([] {
        vc_data *vc = fresh(11);
        ASSERT_NE(vc, nullptr);
        // Asks for the cursor position, the status and the identity twice over. With no tty to
        // receive the answers, none may show up on the screen: the x has to land in the first
        // cell.
        put(vc, "\033[6n\033[5n\033[c\033Zx");
        EXPECT_EQ(glyph_at(vc, 0, 0), 'x');
    });
}

// ---- Character maps ---------------------------------------------------------------------------

// Printable ASCII through maps that lack some of it: a code point below 0x80 with no font
// position is drawn as its own glyph, a mapped one as its position, runs of both alike.
TEST_F(vt, printable_ascii_through_partial_maps)
{
    run([] {
        vc_data *vc = fresh(15), *bare = fresh(16);
        ASSERT_TRUE(vc && bare);
        console_lock();
        // Needed before loading the pairs, because con_set_unimap adds to the map in place.
        // Without it the default pairs would remain and no letter would be missing.
        ASSERT_EQ(con_clear_unimap(vc), 0);
        // A maps to its own position, C and a to different ones, and B, b and ~ are left out. The
        // text "ABCab~" therefore switches between mapped and unmapped characters within one
        // write.
        unipair p[] = {{'A', 0x41}, {'C', 0x10}, {'a', 0x05}};
        ASSERT_EQ(con_set_unimap(vc, 3, p), 0);
        ASSERT_EQ(con_clear_unimap(bare), 0);
        console_unlock();
        put(vc, "ABCab~");
        const u8 want[] = {0x41, 'B', 0x10, 0x05, 'b', '~'};
        for (unsigned x = 0; x < sizeof(want); x++) {
            EXPECT_EQ(glyph_at(vc, 0, x), want[x]) << x;
            // The shadow holds the characters as typed, whatever glyph was drawn for them.
            EXPECT_EQ(cp_at(vc, 0, x), u32("ABCab~"[x])) << x;
        }
        EXPECT_EQ(vc->state.x, 6u);
        // This console's map has no pairs at all, so both letters take the direct path.
        put(bare, "xy");
        EXPECT_EQ(glyph_at(bare, 0, 0), 'x');
        EXPECT_EQ(glyph_at(bare, 0, 1), 'y');
        EXPECT_EQ(bare->state.x, 2u);
    });
}

TEST_F(vt, unicode_maps_conversions_and_sharing)
{
    run([] {
        vc_data *a = fresh(12), *b = fresh(13), *c = fresh(14);
        ASSERT_TRUE(a && b && c);
        console_lock();
        // U+F000 and up address the font directly, so U+F041 is position 0x41 without a map
        // lookup. The negative results differ: -1 for a control character, -4 for a character that
        // has no glyph.
        EXPECT_EQ(conv_uni_to_pc(a, 0xF041), 0x41);
        EXPECT_EQ(conv_uni_to_pc(a, 0x0019), -1);
        EXPECT_EQ(conv_uni_to_pc(a, 0x1F600), -4);
        EXPECT_EQ(conv_uni_to_pc(a, 0x00C0), 0x41);
        EXPECT_EQ(inverse_translate(a, 0x41, true), 0x41);
        EXPECT_EQ(inverse_translate(a, 0x82, true), 0xe9);
        EXPECT_EQ(*a->unimap_loc, *b->unimap_loc);
        // Other consoles may hold the default map as well, so the count is only bounded from below
        // and later checks compare against this value.
        unsigned shared = unimap_refcount(a);
        EXPECT_GE(shared, 3u);

        // Setting pairs on a console that shares the default map gives it a private copy.
        unipair p[] = {{0x263A, 0x01}, {0x2600, 0x0f}};
        // The two pairs are added to a copy of the default map: U+00E9 still converts to 0x82 on
        // this console, while c does not gain U+2600.
        EXPECT_EQ(con_set_unimap(a, 2, p), 0);
        EXPECT_NE(*a->unimap_loc, *c->unimap_loc);
        EXPECT_EQ(unimap_refcount(a), 1u);
        EXPECT_EQ(unimap_refcount(c), shared - 1);
        EXPECT_EQ(conv_uni_to_pc(a, 0x2600), 0x0f);
        EXPECT_EQ(conv_uni_to_pc(c, 0x2600), -4);
        EXPECT_EQ(conv_uni_to_pc(a, 0x00E9), 0x82);
        // Another console that loads the same pairs shares the first one's map.
        EXPECT_EQ(con_set_unimap(b, 2, p), 0);
        // Equal contents end up as one map with two references, although b was loaded on its own.
        EXPECT_EQ(*a->unimap_loc, *b->unimap_loc);
        EXPECT_EQ(unimap_refcount(a), 2u);

        // Reading the map back, and a buffer too small for it.
        std::vector<unipair> out(400);
        u16 found = 0;
        EXPECT_EQ(con_get_unimap(a, 400, &found, out.data()), 0);
        EXPECT_EQ(found, 304u);
        // The count is filled in even when the buffer is too small, so a caller can learn the size
        // it needs from the failed call.
        EXPECT_EQ(con_get_unimap(a, 10, &found, out.data()), -ENOMEM);
        EXPECT_EQ(found, 304u);

        // Console a returns to the default map and gives up its reference to the private one,
        // which leaves b as its only user.
        EXPECT_EQ(con_set_default_unimap(a), 0);
        EXPECT_EQ(*a->unimap_loc, *c->unimap_loc);
        EXPECT_EQ(unimap_refcount(b), 1u);
        console_unlock();

        // These are plain table lookups that use no console, so they run after the lock is
        // released.
        EXPECT_EQ(ucs_get_fallback(0xFF21), u32('A'));
        EXPECT_EQ(ucs_get_fallback(0x00C3), u32('A'));
        EXPECT_EQ(ucs_get_fallback(0x2019), u32('\''));
        EXPECT_EQ(ucs_get_fallback(0x2573), u32('X'));
        EXPECT_EQ(ucs_get_fallback(0x10000), 0u);
        EXPECT_EQ(ucs_recompose('e', 0x0301), 0x00E9u);
        EXPECT_EQ(ucs_recompose('e', 0x0340), 0u);
        EXPECT_EQ(ucs_recompose(0x0443, 0x0306), 0x045Eu);
        EXPECT_TRUE(ucs_is_double_width(0x1F600));
        EXPECT_FALSE(ucs_is_double_width('A'));
        EXPECT_TRUE(ucs_is_zero_width(0x0301));
        EXPECT_EQ(conv_8bit_to_uni('A'), u32('A'));
        EXPECT_EQ(conv_uni_to_8bit('A'), 'A');
    });
}

// ---- Back ends ------------------------------------------------------------------------------

// The Unicode property tables against values of the Unicode 15 character data (general
// categories, East Asian widths, canonical decompositions and character names).
TEST_F(vt, unicode_property_tables_follow_the_character_data)
{
    struct width_case {
        u32 cp;
        bool zero, wide;
    };
    // Many values are neighbours or opposites. U+E0100 takes no cell while U+E01F0, just past the
    // variation selectors, does. U+1100 is wide, but the vowel U+1160 that joins it takes none.
    // U+FF01 is fullwidth and U+FF61 halfwidth.
    const width_case widths[] = {
        {'A', false, false},     {0x00AD, true, false},   {0x0301, true, false},   {0x093C, true, false},
        {0x0915, false, false},  {0x0600, false, false},  {0x1160, true, false},   {0x200B, true, false},
        {0x200D, true, false},   {0xFE0F, true, false},   {0xFEFF, true, false},   {0x1D167, true, false},
        {0xE0001, true, false},  {0xE0100, true, false},  {0xE01F0, false, false}, {0x1100, false, true},
        {0x3000, false, true},   {0x4E00, false, true},   {0xAC00, false, true},   {0xFF01, false, true},
        {0xFF61, false, false},  {0x1AFF0, false, true},  {0x1F600, false, true},  {0x1F1E6, false, false},
        {0x20000, false, true},  {0x3134A, false, true},  {0x2FFFE, false, false}, {0x231A, false, true},
        {0x2318, false, false},
    };
    for (const auto &w : widths) {
        EXPECT_EQ(ucs_is_zero_width(w.cp), w.zero) << std::hex << w.cp;
        EXPECT_EQ(ucs_is_double_width(w.cp), w.wide) << std::hex << w.cp;
    }
    struct compose_case {
        u32 base, mark, result;
    };
    // A result of 0 means the pair stays two characters. That includes pairs for which Unicode has
    // a composed form, such as A with U+0304, so the table covers a chosen subset.
    const compose_case compose[] = {
        {'A', 0x0300, 0x00C0}, {'A', 0x030A, 0x00C5}, {'C', 0x0327, 0x00C7}, {'y', 0x0308, 0x00FF},
        {'n', 0x0303, 0x00F1}, {0x0391, 0x0301, 0x0386}, {0x03C9, 0x0301, 0x03CE}, {0x0418, 0x0306, 0x0419},
        {0x0443, 0x0306, 0x045E}, {'e', 0x0340, 0}, {'A', 0x0304, 0}, {'x', 0x0301, 0}, {0x0444, 0x0306, 0},
        {'e', 0x0328, 0},
    };
    for (const auto &c : compose)
        EXPECT_EQ(ucs_recompose(c.base, c.mark), c.result) << std::hex << c.base << "+" << c.mark;
    struct fallback_case {
        u32 cp, fallback;
    };
    // A fallback fills one cell, so an ellipsis becomes a single dot. Zero means there is none, as
    // for U+4E00 and for the values tested above U+FFFF.
    const fallback_case fallbacks[] = {
        {0x00C0, 'A'}, {0x00C5, 'A'}, {0x00E9, 'e'}, {0x00FF, 'y'}, {0x00D7, 'x'}, {0x0141, 'L'},
        {0x0111, 'd'}, {0x0131, 'i'}, {0x1E0C, 'D'}, {0x1EF9, 'y'}, {0x0410, 'A'}, {0x0445, 'x'},
        {0x0391, 'A'}, {0x0386, 'A'}, {0x03CE, 'w'}, {0x2018, '\''}, {0x201C, '"'}, {0x2013, '-'}, {0x2026, '.'}, {0x2002, ' '},
        {0x2460, '1'}, {0x24B6, 'A'}, {0x2500, '-'}, {0x2502, '|'}, {0x250C, '+'}, {0x2550, '='},
        {0x2551, '|'}, {0x2554, '+'}, {0x2571, '/'}, {0x2572, '\\'}, {0x2573, 'X'}, {0x2192, '>'},
        {0xFF21, 'A'}, {0xFF5E, '~'}, {0xFFFD, '?'}, {0x4E00, 0}, {0x0416, 0}, {0x0007, 0},
        {0x10000, 0}, {0x1D400, 0},
    };
    for (const auto &f : fallbacks)
        EXPECT_EQ(ucs_get_fallback(f.cp), f.fallback) << std::hex << f.cp;
    // Every fallback of the Basic Multilingual Plane is one printable ASCII character.
    unsigned with_fallback = 0;
    for (u32 cp = 0; cp < 0x10000; cp++)
        if (u32 f = ucs_get_fallback(cp)) {
            with_fallback++;
            EXPECT_TRUE(f >= 0x20 && f < 0x7f) << std::hex << cp << " " << f;
        }
    // Guards the loop above, which would pass without checking anything if the lookup returned 0
    // throughout.
    EXPECT_GT(with_fallback, 1500u);
}

TEST_F(vt, back_end_registration_binding_and_unregistration)
{
    run([] {
        vc_data *vc = fresh(20);
        ASSERT_NE(vc, nullptr);
        // Same hooks at different addresses, which is enough for the registry to treat each copy
        // as a back end of its own.
        for (auto &copy : rec_copies)
            copy = rec_con;
        const console_switch *sw = &rec_copies[0];
        console_lock();
        // Empties the log so that the search below can only match the message of this takeover.
        // The message counts consoles from 1, so 20 to 22 appear as 21-23.
        test_log::clear();
        EXPECT_EQ(do_take_over_console(sw, 20, 22, false), 0);
        EXPECT_EQ(vc->sw, sw);
        EXPECT_TRUE(con_is_bound(sw));
        EXPECT_NE(test_log::plain().find("Console: switching consoles 21-23 to colour recording device 80x25"),
                  std::string::npos)
            << test_log::plain();
        // A bound back end and the default one are both refused as busy, while a table that was
        // never registered is reported as unknown.
        EXPECT_EQ(do_unregister_con_driver(sw), -EBUSY);
        EXPECT_EQ(do_unregister_con_driver(default_switch), -EBUSY);
        EXPECT_EQ(do_unregister_con_driver(&rec_copies[MAX_NR_CON_DRIVER]), -ENODEV);

        // Unbound, then taken over again: registered already, so only bound.
        EXPECT_EQ(do_unbind_con_driver(sw, 20, 22, false), 0);
        EXPECT_FALSE(con_is_bound(sw));
        EXPECT_EQ(vc->sw, default_switch);
        EXPECT_EQ(do_take_over_console(sw, 20, 22, false), 0);
        EXPECT_TRUE(con_is_bound(sw));

        // All consoles, as the default: the line has no range.
        test_log::clear();
        EXPECT_EQ(do_bind_con_driver(sw, 0, MAX_CONSOLES - 1, true), 0);
        EXPECT_NE(test_log::plain().find("Console: switching to colour recording device 80x25"), std::string::npos)
            << test_log::plain();
        // Unbound but still the default: not unregistered.
        EXPECT_EQ(do_bind_con_driver(&dummy_con, 0, MAX_CONSOLES - 1, false), 0);
        EXPECT_FALSE(con_is_bound(sw));
        EXPECT_EQ(default_switch, sw);
        EXPECT_EQ(do_unregister_con_driver(sw), -EINVAL);
        // Makes the dummy the default again. This has to come before the unregistration, and later
        // tests depend on it because fresh uses default_switch.
        EXPECT_EQ(do_bind_con_driver(&dummy_con, 0, MAX_CONSOLES - 1, true), 0);
        EXPECT_EQ(default_switch, &dummy_con);
        EXPECT_FALSE(con_is_bound(sw));
        EXPECT_EQ(do_unregister_con_driver(sw), 0);

        // The registry holds 16 back ends.
        int free_slots = 0;
        // A slot counts as free only with no table and no zombie mark; an entry that is still
        // marked is not counted as available.
        for (auto &b : backend_table)
            free_slots += !b.con && !(b.flags & BACKEND_ZOMBIE);
        int registered = 0;
        // Starts at 1 because copy 0 was used above. Copies are registered until the table is
        // full, and the first refusal must be -EINVAL.
        for (unsigned i = 1; i <= MAX_NR_CON_DRIVER; i++) {
            int err = do_take_over_console(&rec_copies[i], 62, 62, false);
            if (err) {
                EXPECT_EQ(err, -EINVAL);
                break;
            }
            registered++;
        }
        EXPECT_EQ(registered, free_slots);
        // Empties the registry again for the tests that follow. All copies were given the same
        // console, so each is asked whether it is still bound; a bound one would be refused as
        // busy.
        for (unsigned i = 1; i <= unsigned(registered); i++) {
            if (con_is_bound(&rec_copies[i]))
                EXPECT_EQ(do_unbind_con_driver(&rec_copies[i], 62, 62, false), 0);
            EXPECT_EQ(do_unregister_con_driver(&rec_copies[i]), 0);
        }
        console_unlock();
    });
}

// ---- Screen output ------------------------------------------------------------------------

TEST_F(vt, line_feeds_scroll_only_the_region)
{
    run([] {
        vc_data *vc = fresh(21);
        ASSERT_NE(vc, nullptr);
        // Labels the rows A to Y in column 0, so the letter found later tells which row a line
        // came from.
        for (unsigned r = 0; r < 25; r++)
            put(vc, "\033[" + std::to_string(r + 1) + ";1H" + char('A' + r));
        // Region rows 5..10 (1-based); a line feed on its last row scrolls rows 4..9 only.
        put(vc, "\033[5;10r\033[10;1H\n");
        // Row 4 loses its E and receives F from row 5, J moves up to row 8, and row 9 is cleared.
        // D above and K below the region stay where they were.
        EXPECT_EQ(glyph_at(vc, 3, 0), 'D');
        EXPECT_EQ(glyph_at(vc, 4, 0), 'F');
        EXPECT_EQ(glyph_at(vc, 8, 0), 'J');
        EXPECT_EQ(glyph_at(vc, 9, 0), ' ');
        EXPECT_EQ(glyph_at(vc, 10, 0), 'K');
        // Below the region on the last screen row: no move, no scroll.
        put(vc, "\033[r");
        put(vc, "\033[5;10r");
        console_lock();
        gotoxy(vc, 0, 24);
        console_unlock();
        put(vc, "\n");
        EXPECT_EQ(vc->state.y, 24u);
        EXPECT_EQ(glyph_at(vc, 24, 0), 'Y');
        EXPECT_EQ(glyph_at(vc, 0, 0), 'A');
        // A scroll of the whole region height or more leaves one row of text.
        console_lock();
        // The bounds are rows 0 to 4, with 5 exclusive. Nine lines exceed the height of five, so
        // the scroll is cut to four: the F of row 4 ends up in row 0 and the rest is blank. G in
        // row 5 lies outside.
        con_scroll(vc, 0, 5, SCROLL_UP, 9);
        console_unlock();
        EXPECT_EQ(glyph_at(vc, 0, 0), 'F');
        for (unsigned r = 1; r < 5; r++)
            EXPECT_EQ(glyph_at(vc, r, 0), ' ') << r;
        EXPECT_EQ(glyph_at(vc, 5, 0), 'G');
    });
}

TEST_F(vt, the_soft_cursor_changes_its_cell_once_and_kernel_text_skips_graphics_mode)
{
    run([] {
        console_lock();
        vc_data *vc = vc_cons[foreground_console].d;
        ASSERT_NE(vc, nullptr);
        // Hidden first, so that the value saved next is the cell's own content and not a cursor
        // already drawn on it.
        hide_cursor(vc);
        u16 before = *vc->pos;
        u32 old_type = vc->cursor_type;
        // The second byte is a mask that is XORed into the attribute: a cell of 0x0720 turns into
        // 0x7020 and its glyph does not change.
        vc->cursor_type = CURSOR_SOFT | (0x77 << 8);
        vc->cursor_visible = true;
        set_cursor(vc);
        u16 drawn = *vc->pos;
        EXPECT_EQ(drawn, u16(before ^ 0x7700));
        // A second XOR would restore the cell and make the cursor vanish, so drawing an already
        // drawn cursor must do nothing.
        set_cursor(vc);
        EXPECT_EQ(*vc->pos, drawn);
        // The read has to return the text under the cursor, not the cell as altered for display.
        EXPECT_EQ(vcs_scr_readw(vc, vc->pos), before);
        hide_cursor(vc);
        EXPECT_EQ(*vc->pos, before);
        // The foreground console outlives this test, so its cursor type is put back.
        vc->cursor_type = old_type;

        console *tty_con = nullptr;
        // The console may not be registered, in which case the graphics mode part is skipped.
        for (console *c = console_list; c; c = c->next)
            if (std::string(c->name) == "tty")
                tty_con = c;
        if (tty_con) {
            u16 *pos = vc->pos;
            u16 old = *pos;
            // In graphics mode a write must leave both the cursor address and the cell alone. The
            // same write in text mode then puts its first z at the saved address, which shows that
            // the mode alone made the difference.
            vc->mode = GRAPHICS_MODE;
            tty_con->write(tty_con, "zz", 2);
            EXPECT_EQ(vc->pos, pos);
            EXPECT_EQ(*pos, old);
            vc->mode = TEXT_MODE;
            tty_con->write(tty_con, "zz", 2);
            EXPECT_EQ(u8(*pos), 'z');
        }
        console_unlock();
    });
}
