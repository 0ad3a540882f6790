// Sequence files: the read engine over a provider of numbered records on a real open file
// (restart at a byte position, buffer doubling, skipped records, a next that does not
// advance), seek, the opening calls, the output operations at the exact room limits, path
// escaping and the list iterators.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tests/shared/kernel_boot.h>
#include <tests/shared/libfs_fs.h>
#include <tests/shared/printk_capture.h>
#include <tests/shared/seq_read.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/hexdump.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <uapi/vorel/fcntl.h>
#include <vorel/list.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/string_helpers.h>
#include <vorel/uio.h>

using namespace vorel;

namespace {

// A provider of records given as text; a record "SKIP" prints and asks to be discarded.
struct provider {
    // The walk hands out pointers to these strings as its iterator values, so the vector must not
    // be resized between a start and its stop. A test may change a record's text between reads.
    std::vector<std::string> records;
    // Every start the engine makes, including a restart after buffer growth, must be matched by a
    // stop; comparing the two totals shows whether one was lost.
    int starts = 0, stops = 0;
    bool buggy_next = false;
};

provider *prov(seq_file *m) { return static_cast<provider *>(m->private_); }

// The position is a plain index into the records. An index at or past the end gives null, which
// ends the walk without an error.
void *rec_start(seq_file *m, loff_t *pos)
{
    prov(m)->starts++;
    return size_t(*pos) < prov(m)->records.size() ? &prov(m)->records[size_t(*pos)] : nullptr;
}

// The previous record is ignored: the position is stepped first and the record looked up from it.
// The step happens even when null is returned, so the position then stands one past the last
// record.
void *rec_next(seq_file *m, void *, loff_t *pos)
{
    provider *p = prov(m);
    if (p->buggy_next) {
        // Never advances: the engine repairs the position itself.
        size_t at = size_t(m->index);
        // The following record is found from m->index while *pos stays as it was, so the returned
        // record and the position disagree until the engine steps it.
        return at + 1 < p->records.size() ? &p->records[at + 1] : nullptr;
    }
    ++*pos;
    return size_t(*pos) < p->records.size() ? &p->records[size_t(*pos)] : nullptr;
}

void rec_stop(seq_file *m, void *) { prov(m)->stops++; }

// The text is written by length before the return value is chosen, so a "SKIP" record really
// leaves bytes in the buffer for the engine to discard. Lack of room is not reported here:
// seq_write puts the seq_file into its overflow state and the result is still 0.
int rec_show(seq_file *m, void *v)
{
    auto *s = static_cast<std::string *>(v);
    seq_write(m, s->data(), s->size());
    return *s == "SKIP" ? SEQ_SKIP : 0;
}

const seq_operations rec_ops = {rec_start, rec_stop, rec_next, rec_show};

// The records are read from a real open file of a "libfs_test" instance (a file system filled
// by simple_fill_super) whose reads and seeks are the engine's; each test opens the engine on it.
constexpr file_ops seq_engine_fops = {.llseek = seq_lseek, .read = seq_read, .read_iter = seq_read_iter};
// The two entries without a name fill slots 0 and 1, which puts "records" at index 2.
const simple_file_entry seq_files[] = {{nullptr}, {nullptr}, {"records", &seq_engine_fops, 0444}, {""}};

struct seq_fixture : testing::Test {
    vfsmount *mnt = nullptr;
    int pins = 0;
    file *fp = nullptr;
    provider p;

    void SetUp() override
    {
        test_kernel::boot();
        libfs_fs::register_type();
        // The table must be in place before simple_pin_fs, because mounting fills the file system
        // from it. The pointer is cleared again once the mount exists.
        libfs_fs::files = seq_files;
        ASSERT_EQ(simple_pin_fs(&libfs_fs::type, &mnt, &pins), 0);
        libfs_fs::files = nullptr;
        path root = {mnt, mnt->mnt_root};
        fp = file_open_root(&root, "records", O_RDONLY, 0);
        ASSERT_FALSE(IS_ERR(fp));
        // The file is opened read-only, so this bit is set by hand to give seq_open something to
        // clear.
        fp->f_mode |= FMODE_PWRITE;
    }
    void TearDown() override
    {
        // SetUp may have stopped at a failed assertion before a file was opened; fp is then null
        // or an error pointer and must not be dereferenced.
        if (IS_ERR_OR_NULL(fp))
            return;
        // seq_engine_fops names no release handler, so the final fput would not free the seq_file;
        // it is released here. A test that releases it itself must null private_data, or it would
        // be released twice.
        if (fp->private_data)
            seq_release(nullptr, fp);
        fp->private_data = nullptr;
        fput(fp);
        // fput may defer the last put. Running the deferred work now lets the file drop its hold
        // on the mount before the pin is released.
        flush_delayed_fput();
        simple_release_fs(&mnt, &pins);
    }
    // Valid only after one of the opening calls has stored a seq_file in private_data.
    seq_file *m() { return static_cast<seq_file *>(fp->private_data); }
    // private_ can be set only after seq_open, which creates the seq_file. A failed ASSERT here
    // leaves just this function, not the test that called it.
    void open(std::vector<std::string> recs)
    {
        p.records = std::move(recs);
        ASSERT_EQ(seq_open(fp, &rec_ops), 0);
        m()->private_ = &p;
    }
    // One read of up to len bytes at pos; the text read, or the error in err.
    std::string pread(size_t len, loff_t *pos, vorel::ssize_t *err = nullptr)
    {
        return test_seq::pread(fp, len, pos, err);
    }
    // Reads on from where the last read ended until one returns nothing. An error also gives an
    // empty string and ends the loop, so it shows up as missing text. The guard bounds a walk that
    // never ends; the longest text here, 17101 bytes read one at a time, stays well below it.
    std::string read_all(size_t chunk)
    {
        std::string all;
        loff_t pos = 0;
        for (int guard = 0; guard < 100000; guard++) {
            std::string s = pread(chunk, &pos);
            if (s.empty())
                break;
            all += s;
        }
        return all;
    }
};

// The expected output: the records in order, leaving out those that rec_show asks to skip.
std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (auto &r : v)
        if (r != "SKIP")
            s += r;
    return s;
}

// Gives each record exactly width bytes, the last a newline, so record i starts at byte i * width.
// With width 10, "record 10 " becomes "record 10\n". Width must be at least 1, as back() needs a
// character to replace.
std::vector<std::string> numbered(int n, size_t width)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) {
        std::string r = "record " + std::to_string(i) + " ";
        r.resize(width, char('a' + i % 26));
        r.back() = '\n';
        v.push_back(r);
    }
    return v;
}

} // namespace

TEST_F(seq_fixture, a_record_larger_than_the_buffer_doubles_it_and_the_walk_restarts)
{
    // Each long record outgrows the buffer in use when it is reached, while the short ones around
    // them show that a restart neither loses nor repeats text.
    std::vector<std::string> recs = {"first\n", std::string(5000, 'x') + "\n", std::string(9000, 'y') + "\n", "last\n"};
    open(recs);
    EXPECT_EQ(read_all(1 << 16), joined(recs));
    // 4096 -> 8192 for the 5001-byte record, -> 16384 for the 9001-byte one.
    EXPECT_EQ(m()->size, 16384u);
    EXPECT_EQ(p.starts, p.stops) << "every start has its stop";
}

TEST_F(seq_fixture, a_show_returning_the_skip_value_discards_what_it_printed)
{
    std::vector<std::string> recs = {"a\n", "SKIP", "b\n", "SKIP", "SKIP", "c\n"};
    open(recs);
    EXPECT_EQ(read_all(4096), "a\nb\nc\n");
    // Also through the traversal of a read that starts inside the text.
    loff_t pos = 3;
    // The text without skipped records is "a\nb\nc\n", so byte 3 is the newline after b. If
    // discarded bytes counted towards the position, the read would begin somewhere else.
    EXPECT_EQ(pread(100, &pos), "\nc\n");
}

TEST_F(seq_fixture, reads_in_pieces_at_any_position_give_the_same_bytes_as_one_read)
{
    std::vector<std::string> recs = numbered(300, 37);
    // The long record begins at byte 100 * 37 = 3700 and is bigger than the first 4096-byte
    // buffer, so growth is also met in the middle of the text.
    recs.insert(recs.begin() + 100, std::string(6000, 'L') + "\n");
    open(recs);
    const std::string want = joined(recs);
    // The sizes cover single bytes, one byte less than a record, both sides of 4096, and more than
    // the whole 17101 bytes.
    for (size_t chunk : {size_t(1), size_t(7), size_t(36), size_t(4095), size_t(4097), size_t(20000)}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(read_all(chunk), want);
    }
    // Positional reads anywhere (each not where the last one ended) regenerate the text.
    for (loff_t at : {loff_t(0), loff_t(1), loff_t(36), loff_t(37), loff_t(3700), loff_t(3701), loff_t(5000),
                      loff_t(want.size() - 1), loff_t(want.size()), loff_t(want.size() + 10)}) {
        SCOPED_TRACE(at);
        loff_t pos = at;
        std::string got = pread(50, &pos);
        // The bound check also keeps substr from throwing when the position lies beyond the end.
        // At the last byte the expected text is one byte long.
        EXPECT_EQ(got, size_t(at) < want.size() ? want.substr(size_t(at), 50) : "");
        EXPECT_EQ(pos, at + loff_t(got.size()));
    }
}

TEST_F(seq_fixture, a_read_at_position_zero_walks_again_from_the_first_record)
{
    std::vector<std::string> recs = {"one\n", "two\n"};
    open(recs);
    loff_t pos = 0;
    EXPECT_EQ(pread(4, &pos), "one\n");
    p.records[0] = "ONE\n"; // the text is generated at each walk
    pos = 0;
    // Seeing "ONE" proves that the walk began again at index 0 and that nothing kept from the
    // first read was reused.
    EXPECT_EQ(pread(100, &pos), "ONE\ntwo\n");
}

TEST_F(seq_fixture, a_next_that_does_not_advance_is_repaired_and_logged_within_the_rate_limit)
{
    // The 300 bytes fit in one buffer, so a single read takes 29 steps from record to record,
    // enough to exceed the limit of 10 messages if nothing held them back.
    std::vector<std::string> recs = numbered(30, 10);
    open(recs);
    p.buggy_next = true;
    test_log::clear();
    EXPECT_EQ(read_all(4096), joined(recs));
    std::string log = test_log::plain();
    size_t n = 0;
    // Stepping one character past each match keeps find from returning the same message again.
    for (size_t at = 0; (at = log.find("seq_file: buggy .next function ", at)) != std::string::npos; at++)
        n++;
    EXPECT_GE(n, 1u) << log;
    EXPECT_LE(n, 10u) << "at most 10 messages in one rate window";
    EXPECT_NE(log.find("did not update position index"), std::string::npos) << log;
}

TEST_F(seq_fixture, seek_sets_the_position_and_regenerates_the_text_there)
{
    std::vector<std::string> recs = numbered(10, 20);
    open(recs);
    const std::string want = joined(recs);
    fp->f_pos = 0;
    EXPECT_EQ(seq_lseek(fp, 45, SEEK_SET), 45);
    EXPECT_EQ(fp->f_pos, 45);
    EXPECT_EQ(seq_lseek(fp, 5, SEEK_CUR), 50);
    loff_t pos = 50;
    // Records are 20 bytes long, so byte 50 lies in the middle of record 2, and the ten bytes read
    // end with its newline.
    EXPECT_EQ(pread(10, &pos), want.substr(50, 10));
    struct {
        loff_t off;
        int whence;
        loff_t want;
    } cases[] = {
        {0, SEEK_END, -EINVAL}, {-1, SEEK_SET, -EINVAL}, {-100, SEEK_CUR, -EINVAL}, {1000, SEEK_SET, 1000}, {3, 7, -EINVAL},
    };
    for (auto &c : cases) {
        // A successful seek moves f_pos, so it is reset for each case. Relative to 50, an offset
        // of -100 would give -50, which is refused.
        fp->f_pos = 50;
        EXPECT_EQ(seq_lseek(fp, c.off, c.whence), c.want) << c.off << " " << c.whence;
    }
    // Past the end: allowed, and a read there finds nothing.
    pos = 1000;
    // Starts at a value the read should not leave behind, so the 0 below must have been stored by
    // it.
    vorel::ssize_t err = 1;
    EXPECT_EQ(pread(10, &pos, &err), "");
    EXPECT_EQ(err, 0);
}

TEST_F(seq_fixture, errors_of_the_walk_are_the_result_of_a_read_that_copied_nothing)
{
    // The table is static because the open file is given its address and is released in TearDown,
    // after the test body has returned.
    static const seq_operations failing = {
        [](seq_file *, loff_t *) -> void * { return ERR_PTR(-EIO); },
        [](seq_file *, void *) {},
        [](seq_file *, void *, loff_t *) -> void * { return nullptr; },
        [](seq_file *, void *) { return 0; },
    };
    ASSERT_EQ(seq_open(fp, &failing), 0);
    loff_t pos = 0;
    vorel::ssize_t err = 0;
    EXPECT_EQ(pread(10, &pos, &err), "");
    EXPECT_EQ(err, -EIO);
    // A nonzero position makes the engine first walk up to byte 5, so this error comes from that
    // traversal and not from filling the buffer at the start.
    pos = 5;
    EXPECT_EQ(pread(10, &pos, &err), "");
    EXPECT_EQ(err, -EIO);
    EXPECT_EQ(m()->read_pos, 0) << "a failed traversal leaves the file at the start";
}

namespace {
int single_show(seq_file *m, void *v)
{
    // A single-show file has no records of its own; the iterator value is just the start token,
    // and the data arrives through private_.
    EXPECT_EQ(v, SEQ_START_TOKEN);
    seq_printf(m, "single %s\n", static_cast<const char *>(m->private_));
    return 0;
}
} // namespace

TEST_F(seq_fixture, single_open_shows_once_and_the_sized_form_needs_no_regrowth)
{
    static char data[] = "data";
    ASSERT_EQ(single_open(fp, single_show, data), 0);
    EXPECT_EQ(read_all(3), "single data\n");
    EXPECT_EQ(single_release(nullptr, fp), 0);
    // Cleared after each release so that the next opening call starts without a seq_file and
    // TearDown does not release this one again.
    fp->private_data = nullptr;

    ASSERT_EQ(single_open_size(fp, single_show, data, 100000), 0);
    EXPECT_EQ(m()->size, 100000u);
    EXPECT_EQ(read_all(4096), "single data\n");
    EXPECT_EQ(m()->size, 100000u);
    EXPECT_EQ(single_release(nullptr, fp), 0);
    fp->private_data = nullptr;

    // The private area is zeroed and freed with the record.
    void *priv = __seq_open_private(fp, &rec_ops, 64);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(m()->private_, priv);
    // Both strings are built with an explicit length, since a zero byte would otherwise end them
    // at once.
    EXPECT_EQ(std::string(static_cast<char *>(priv), 64), std::string(64, '\0'));
    EXPECT_FALSE(fp->f_mode & FMODE_PWRITE) << "seq_open clears the positional-write bit";
    EXPECT_EQ(seq_release_private(nullptr, fp), 0);
    fp->private_data = nullptr;
    EXPECT_EQ(seq_buf_alloc(0x7ffff001), nullptr);
}

// Each output operation at the room limit: with room r (size - count) it either writes all
// of its text or sets the overflow state and nothing more.
TEST(seq_output, every_operation_obeys_the_overflow_rule_at_the_exact_room_limits)
{
    // In each row least_room is the text length plus one: "hello" takes 5 bytes and needs room 6,
    // because a count equal to size already means overflow.
    struct out_case {
        const char *what;
        void (*op)(seq_file *);
        const char *text; // what it writes when it fits
        u32 least_room;   // the smallest room that keeps count below size after it
    } cases[] = {
        {"printf", [](seq_file *m) { seq_printf(m, "%d-%s", 42, "ab"); }, "42-ab", 6},
        {"puts", [](seq_file *m) { seq_puts(m, "hello"); }, "hello", 6},
        {"write", [](seq_file *m) { seq_write(m, "abc", 3); }, "abc", 4},
        {"putc", [](seq_file *m) { seq_putc(m, 'z'); }, "z", 2},
        {"decimal ull", [](seq_file *m) { seq_put_decimal_ull(m, " ", 12345); }, " 12345", 7},
        {"decimal ull width", [](seq_file *m) { seq_put_decimal_ull_width(m, "", 7, 4); }, "   7", 5},
        {"decimal ll negative", [](seq_file *m) { seq_put_decimal_ll(m, ":", -5); }, ":-5", 4},
        {"decimal ll large", [](seq_file *m) { seq_put_decimal_ll(m, "", -1234); }, "-1234", 6},
        {"hex", [](seq_file *m) { seq_put_hex_ll(m, nullptr, 0xbeef, 6); }, "00beef", 7},
        {"hex zero", [](seq_file *m) { seq_put_hex_ll(m, nullptr, 0, 0); }, "0", 2},
        {"escape", [](seq_file *m) { seq_escape_mem(m, "a\tb", 3, ESCAPE_SPACE, nullptr); }, "a\\tb", 5},
    };
    for (auto &c : cases) {
        // One byte short, exact, and one to spare. For putc the short case is size 11 with count
        // 10: the character itself would fit, but count would reach size, so it is an overflow.
        for (u32 room : {c.least_room - 1, c.least_room, c.least_room + 1}) {
            SCOPED_TRACE(std::string(c.what) + " room " + std::to_string(room));
            char buf[64];
            memset(buf, '#', sizeof(buf));
            seq_file m{};
            m.buf = buf;
            m.size = 10 + room;
            // Starting at 10 shows that an operation appends at count and does not write from the
            // start of the buffer.
            m.count = 10;
            c.op(&m);
            if (room >= c.least_room) {
                EXPECT_EQ(std::string(buf + 10, m.count - 10), c.text);
                EXPECT_FALSE(seq_has_overflowed(&m));
            } else {
                EXPECT_TRUE(seq_has_overflowed(&m));
                // A later operation writes nothing.
                u32 before = m.count;
                seq_putc(&m, 'q');
                seq_printf(&m, "q");
                EXPECT_EQ(m.count, before);
            }
        }
    }
}

TEST(seq_output, pad_fills_to_the_column_and_refuses_a_column_past_the_buffer)
{
    char buf[32];
    seq_file m{};
    m.buf = buf;
    // Smaller than the array, so column 21 below is past the seq_file's limit yet still inside
    // real memory.
    m.size = 20;
    seq_puts(&m, "ab");
    // "ab" ends at column 2, so four spaces are added before the closing character.
    m.pad_until = 6;
    seq_pad(&m, '|');
    EXPECT_EQ(std::string(buf, m.count), "ab    |");
    m.pad_until = 21;
    seq_pad(&m, 'x');
    EXPECT_TRUE(seq_has_overflowed(&m));

    // Raw access.
    seq_file r{};
    r.buf = buf;
    r.size = 8;
    char *p;
    EXPECT_EQ(seq_get_buf(&r, &p), 8u);
    EXPECT_EQ(p, buf);
    seq_commit(&r, 3);
    EXPECT_EQ(r.count, 3u);
    // A negative commit puts the seq_file into its overflow state, after which seq_get_buf offers
    // no room and a null pointer.
    seq_commit(&r, -1);
    EXPECT_EQ(seq_get_buf(&r, &p), 0u);
    EXPECT_EQ(p, nullptr);
}

TEST(seq_output, hex_dump_rows_with_prefixes)
{
    char buf[256];
    seq_file m{};
    m.buf = buf;
    m.size = sizeof(buf);
    // Twenty bytes make one full row of 16 and a short row of 4, whose hex part is padded so that
    // the text columns line up. The first sixteen values are unprintable and appear as dots.
    const u8 data[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x41, 0x42, 0x43, 0x44};
    seq_hex_dump(&m, "p ", DUMP_PREFIX_OFFSET, 7 /* becomes 16 */, 1, data, sizeof(data), true);
    EXPECT_EQ(std::string(buf, m.count),
              "p 00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................\n"
              "p 00000010: 41 42 43 44                                      ABCD\n");
}

TEST(seq_output, mangle_path_escapes_into_octal_and_fails_when_it_would_overtake_the_source)
{
    char buf[32] = {};
    // The source written at the end of the buffer, moved to the front.
    strcpy(buf + 16, "a b\\c");
    // Each escaped character grows from one byte to four: space is octal 040 and backslash 134.
    // The result takes 11 bytes, so it never reaches the source at offset 16. The returned pointer
    // is one past the last byte written.
    char *end = mangle_path(buf, buf + 16, " \\");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string(buf, size_t(end - buf)), "a\\040b\\134c");
    // No room to grow: source right after the destination.
    char tight[16] = {};
    strcpy(tight + 1, "  ");
    // The first space needs four bytes, but only the one-byte gap and the space's own byte are
    // free, so writing it would overwrite source not yet read.
    EXPECT_EQ(mangle_path(tight, tight + 1, " "), nullptr);
}

TEST(seq_iterators, list_and_hash_list_positions)
{
    struct item {
        list_head l;
        hlist_node h;
    } items[3];
    LIST_HEAD(head);
    HLIST_HEAD(hhead);
    // Adding at the tail keeps array order. The hash list can only be pushed at its head, so it is
    // filled from the last item down to end up in the same order.
    for (auto &it : items)
        list_add_tail(&it.l, &head);
    for (int i = 2; i >= 0; i--)
        hlist_add_head(&items[i].h, &hhead);

    EXPECT_EQ(seq_list_start(&head, 0), &items[0].l);
    EXPECT_EQ(seq_list_start(&head, 2), &items[2].l);
    EXPECT_EQ(seq_list_start(&head, 3), nullptr);
    // In the head forms position 0 stands for the head, as a header line would need, so item i is
    // found at position i + 1.
    EXPECT_EQ(seq_list_start_head(&head, 0), &head);
    EXPECT_EQ(seq_list_start_head(&head, 1), &items[0].l);
    loff_t pos = 1;
    EXPECT_EQ(seq_list_next(&items[1].l, &head, &pos), &items[2].l);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(seq_list_next(&items[2].l, &head, &pos), nullptr);
    EXPECT_EQ(seq_list_start_rcu(&head, 1), &items[1].l);

    EXPECT_EQ(seq_hlist_start(&hhead, 1), &items[1].h);
    EXPECT_EQ(seq_hlist_start_head(&hhead, 0), SEQ_START_TOKEN);
    EXPECT_EQ(seq_hlist_start_head(&hhead, 3), &items[2].h);
    pos = 0;
    EXPECT_EQ(seq_hlist_next(SEQ_START_TOKEN, &hhead, &pos), &items[0].h);
    EXPECT_EQ(seq_hlist_next(&items[2].h, &hhead, &pos), nullptr);
    // The position went from 0 to 1 on the step from the start token and to 2 on the step that
    // found no further item: it advances even at the end.
    EXPECT_EQ(pos, 2);
    // An impossible CPU number, so the 0 below must have been stored by the start call.
    int cpu = -1;
    EXPECT_EQ(seq_hlist_start_percpu(&hhead, &cpu, 2), &items[2].h);
    EXPECT_EQ(cpu, 0);
    EXPECT_EQ(seq_hlist_next_percpu(&items[2].h, &hhead, &cpu, &pos), nullptr);
}
