// Files of the in-memory library on the booted kernel, opened through the VFS on a
// "libfs_test" instance: the bounded copies to and from user memory, transaction files,
// numeric attribute files, seq_file texts read, pread and seeked, and the page-cache-only
// operations; then file handles, anonymous inodes, the change counter and the size checks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tests/shared/libfs_fs.h>
#include <tests/shared/user_memory.h>
#include <vorel/file.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/pagemap.h>
#include <vorel/seq_file.h>
#include <vorel/uaccess.h>
#include <uapi/vorel/fcntl.h>

#include "mount_env.h"

using namespace vorel;

namespace {

// ---- The files of the instance -------------------------------------------------------------------

// Transaction file: the answer is "ok:" and the request; "quiet" gives no answer.
bool answer = true;
// Takes the request into the buffer that simple_transaction_get attaches to the file and turns it
// into the answer in the same place. It returns the whole request length on success and leaves the
// position alone.
vorel::ssize_t trans_write(struct file *f, const char *buf, size_t n, loff_t *)
{
    // A failure comes back as an error pointer and becomes the write's result: -EFBIG for too long
    // a request, -EBUSY for a second write, -EFAULT for a bad buffer, as the test below checks.
    char *data = simple_transaction_get(f, buf, n);
    if (IS_ERR(data))
        return PTR_ERR(data);
    // The request has to move up three bytes before the prefix overwrites its start. The two
    // ranges overlap, so memmove is needed and memcpy would not do.
    if (answer) {
        ::memmove(data + 3, data, n);
        ::memcpy(data, "ok:", 3);
        // Until this call a read finds no answer. The length counts the prefix, so a request of
        // 4089 bytes makes 4092 readable ones.
        simple_transaction_set(f, n + 3);
    }
    return vorel::ssize_t(n);
}
constexpr file_ops trans_fops = {.read = simple_transaction_read, .write = trans_write,
                                 .release = simple_transaction_release};

// Numeric attribute files over one value, with both methods, without set and without get.
u64 value;
// Counts the calls of get_value, which lets the attribute test tell a freshly formatted text from
// the rest of an earlier one.
int gets;
int get_value(void *, u64 *v)
{
    gets++;
    *v = value;
    return 0;
}
int set_value(void *, u64 v)
{
    value = v;
    return 0;
}
// The format carries the newline, so the value 12345 reads back as six bytes.
int open_rw(inode *i, struct file *f) { return simple_attr_open(i, f, get_value, set_value, "%llu\n"); }
int open_ro(inode *i, struct file *f) { return simple_attr_open(i, f, get_value, nullptr, "%llu\n"); }
int open_wo(inode *i, struct file *f) { return simple_attr_open(i, f, nullptr, set_value, "%llu\n"); }
constexpr file_ops attr_rw = {.read = simple_attr_read, .write = simple_attr_write, .open = open_rw,
                              .release = simple_attr_release};
// The write method stays in the table although there is no set function, so the refusal under test
// comes from simple_attr_write itself and not from an absent file operation. attr_wo does the same
// for reads.
constexpr file_ops attr_ro = {.read = simple_attr_read, .write = simple_attr_write, .open = open_ro,
                              .release = simple_attr_release};
constexpr file_ops attr_wo = {.read = simple_attr_read, .write = simple_attr_write, .open = open_wo,
                              .release = simple_attr_release};

// A seq_file text of numbered lines "line NN\n" (8 bytes each).
int lines = 40;
// The position is the line number and the cookie is the pointer to it. A read can resume at a
// later position, so start accepts any of them and answers null from lines on, which ends the
// text.
void *lines_start(seq_file *, loff_t *pos) { return *pos < lines ? pos : nullptr; }
void *lines_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return *pos < lines ? pos : nullptr;
}
void lines_stop(seq_file *, void *) {}
// Two digits keep a line at 8 bytes as long as its number is below 100, so line NN starts at
// offset 8 * NN and 40 lines make 320 bytes. The offsets in the seek test rest on this.
int lines_show(seq_file *m, void *v)
{
    seq_printf(m, "line %02d\n", int(*static_cast<loff_t *>(v)));
    return 0;
}
constexpr seq_operations lines_ops = {lines_start, lines_stop, lines_next, lines_show};
int lines_open(inode *, struct file *f) { return seq_open(f, &lines_ops); }
constexpr file_ops lines_fops = {.llseek = seq_lseek, .read = seq_read, .open = lines_open, .release = seq_release};

// A page-cache-only file.
constexpr file_ops ram_fops = {.llseek = generic_file_llseek, .read_iter = generic_file_read_iter};

// The index of a record becomes the inode number of its file, so the order matters. The two null
// names skip 0 and 1, the latter being the root's own number, and "trans" gets 2. The empty name
// ends the table.
const simple_file_entry files[] = {{nullptr},
                                   {nullptr},
                                   {"trans", &trans_fops, 0600},
                                   {"attr", &attr_rw, 0600},
                                   {"attr_ro", &attr_ro, 0400},
                                   {"attr_wo", &attr_wo, 0200},
                                   {"lines", &lines_fops, 0444},
                                   {"ram", &ram_fops, 0600},
                                   {""}};

struct instance {
    vfsmount *mnt = nullptr;
    int count = 0;
    instance()
    {
        libfs_fs::register_type();
        // The mount reads this shared pointer while it fills the super block, so it must be set
        // before the pin. It is cleared right after, so that a later mount does not pick up this
        // table by accident.
        libfs_fs::files = files;
        EXPECT_EQ(simple_pin_fs(&libfs_fs::type, &mnt, &count), 0);
        libfs_fs::files = nullptr;
    }
    ~instance()
    {
        // The release takes the count from 1 to 0 and clears mnt. The drain has to follow it,
        // because the teardown of the mount may still be pending at that point.
        simple_release_fs(&mnt, &count);
        mount_test::drain();
    }
    // Looks the name up from the root of this mount. A failure is reported and gives null; a gtest
    // ASSERT cannot be used in a function that returns a value, so the fatal check is left to the
    // caller.
    struct file *open(const char *name, int flags)
    {
        path root = {mnt, mnt->mnt_root};
        struct file *f = file_open_root(&root, name, flags, 0);
        EXPECT_FALSE(IS_ERR(f)) << name << " " << PTR_ERR(f);
        return IS_ERR(f) ? nullptr : f;
    }
};

bool same_time_ts(timespec64 a, timespec64 b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The last fput may put the release off to a delayed list. Flushing that list means the file's
// release method has run when close returns, before the instance is unmounted.
void close(struct file *f)
{
    fput(f);
    flush_delayed_fput();
}

// User memory: mapped, unmapped, or mapped for its first half only.
enum ubuf_kind { MAPPED, FAULTING, HALF };
// Places data in user memory and returns its address there. FAULTING ignores data altogether, so
// the count the caller passes on is what sets the length of the attempt.
char *ubuf(ubuf_kind kind, const std::string &data)
{
    if (kind == FAULTING)
        return static_cast<char *>(test_user::unmapped());
    // With HALF a string of 300 bytes has 150 placed, so a copy of 300 gets through the first 150
    // and faults on the next byte.
    size_t n = kind == HALF ? data.size() / 2 : data.size();
    return static_cast<char *>(test_user::place(data.data(), n, kind == HALF));
}

// Reads into a new user buffer and returns just the bytes that arrived. End of file and an error
// both give an empty string, so a caller that must tell them apart passes ret.
std::string read_file(struct file *f, size_t len, loff_t *pos, vorel::ssize_t *ret = nullptr)
{
    char *u = ubuf(MAPPED, std::string(len, '\0'));
    vorel::ssize_t r = vfs_read(f, u, len, pos);
    if (ret)
        *ret = r;
    return r > 0 ? test_user::read(u, size_t(r)) : std::string();
}

} // namespace

TEST(libfs_files, bounded_copies_follow_one_table_in_both_directions)
{
    struct copy_case {
        const char *name;
        loff_t pos;
        size_t count;
        ubuf_kind kind;
        vorel::ssize_t want;
        // The position afterwards, the same for both directions. It moves by the bytes really
        // copied: 90 + 10 for the clipped row, 0 + 20 for the half-way fault, and not at all on an
        // error.
        loff_t want_pos;
    };
    // 100 bytes are available.
    const copy_case cases[] = {
        {"negative position", -1, 10, MAPPED, -EINVAL, -1},
        {"position at the end", 100, 10, MAPPED, 0, 100},
        {"position past the end", 150, 10, MAPPED, 0, 150},
        {"count 0", 10, 0, MAPPED, 0, 10},
        {"within", 10, 20, MAPPED, 20, 30},
        {"count past the end is clipped", 90, 40, MAPPED, 10, 100},
        {"buffer faulting at once", 0, 40, FAULTING, -EFAULT, 0},
        {"buffer faulting half-way", 0, 40, HALF, 20, 20},
    };
    fs_test::run([&] {
        std::string avail;
        // Neighbouring bytes differ, so a copy from a wrong offset shows: the row at position 10
        // has to begin with 'K'.
        for (int i = 0; i < 100; i++)
            avail += char('A' + i % 26);
        for (const copy_case &c : cases) {
            SCOPED_TRACE(c.name);
            // Reading into user memory.
            loff_t pos = c.pos;
            std::string zeros(c.count, '\0');
            char *u = ubuf(c.kind, zeros);
            EXPECT_EQ(simple_read_from_buffer(u, c.count, &pos, avail.data(), avail.size()), c.want);
            EXPECT_EQ(pos, c.want_pos);
            // Skipped for errors and empty copies: a negative want would turn into a huge size_t.
            if (c.want > 0)
                EXPECT_EQ(test_user::read(u, size_t(c.want)), avail.substr(size_t(c.pos), size_t(c.want)));
            // Writing from user memory: the bytes copied change, and the user copy zeroes the
            // part of the clipped count that faulted (no stale data is left in it).
            std::string src(c.count, 'w');
            std::string dst(100, '.');
            // The read above moved pos and filled its user buffer, so both are set up anew for the
            // write.
            pos = c.pos;
            u = ubuf(c.kind, src);
            EXPECT_EQ(simple_write_to_buffer(dst.data(), dst.size(), &pos, u, c.count), c.want);
            EXPECT_EQ(pos, c.want_pos);
            std::string want_dst(100, '.');
            if (c.want > 0)
                want_dst.replace(size_t(c.pos), size_t(c.want), size_t(c.want), 'w');
            if (c.kind != MAPPED) {
                // In the half-way row done is 20: bytes 0-19 become 'w', 20-39 become zero and the
                // rest stay dots. In the row that faults at once done is 0 and all 40 are zero.
                // The count is not clipped here, so a new faulting row must end within the 100
                // bytes.
                size_t done = c.want > 0 ? size_t(c.want) : 0;
                want_dst.replace(size_t(c.pos) + done, c.count - done, c.count - done, '\0');
            }
            EXPECT_EQ(dst, want_dst);
        }
    });
}

// One open file takes one request, so the stages use three files in turn: a full exchange, a
// request whose answer is held back, and a request that faults.
TEST(libfs_files, a_transaction_file_takes_one_write_and_answers_it)
{
    fs_test::run([] {
        instance fs;
        answer = true;
        struct file *f = fs.open("trans", O_RDWR);
        ASSERT_NE(f, nullptr);
        loff_t pos = 0;
        vorel::ssize_t r;
        EXPECT_EQ(read_file(f, 10, &pos, &r), "");
        EXPECT_EQ(r, 0) << "no answer before the write";
        // Too long for the page with its terminator: refused, and nothing is attached.
        std::string big(4092, 'b');
        pos = 0;
        EXPECT_EQ(vfs_write(f, ubuf(MAPPED, big), big.size(), &pos), -EFBIG);
        EXPECT_EQ(f->private_data, nullptr);
        std::string req(4089, 'r');
        req.replace(0, 5, "hello");
        pos = 0;
        EXPECT_EQ(vfs_write(f, ubuf(MAPPED, req), 4089, &pos), 4089);
        void *page = f->private_data;
        pos = 0;
        EXPECT_EQ(vfs_write(f, ubuf(MAPPED, "again"), 5, &pos), -EBUSY);
        EXPECT_EQ(f->private_data, page) << "the first write's page stays";
        pos = 0;
        // A read that asks for more is clipped at the length given to simple_transaction_set. The
        // read from 4000 below therefore has 4092 - 4000 = 92 bytes left.
        std::string got = read_file(f, 5000, &pos);
        EXPECT_EQ(got.size(), 4092u) << "exactly the answer's bytes";
        EXPECT_EQ(got.substr(0, 8), "ok:hello");
        pos = 4000;
        EXPECT_EQ(read_file(f, 5000, &pos).size(), 92u);
        close(f);

        // The largest request fits; an answer not yet given reads as nothing.
        answer = false;
        // With answer false, trans_write stores the request but skips simple_transaction_set, so
        // the read gives 0 just as it does before a write.
        f = fs.open("trans", O_RDWR);
        pos = 0;
        EXPECT_EQ(vfs_write(f, ubuf(MAPPED, std::string(4091, 'q')), 4091, &pos), 4091);
        pos = 0;
        EXPECT_EQ(read_file(f, 100, &pos, &r), "");
        EXPECT_EQ(r, 0);
        // Sets the answer's length from outside the write: 7 of the 4091 stored bytes become
        // readable.
        simple_transaction_set(f, 7);
        pos = 0;
        EXPECT_EQ(read_file(f, 100, &pos), "qqqqqqq");
        close(f);

        // A request that faults is refused with -EFAULT.
        answer = true;
        f = fs.open("trans", O_RDWR);
        pos = 0;
        EXPECT_EQ(vfs_write(f, ubuf(FAULTING, "x"), 10, &pos), -EFAULT);
        close(f);
    });
}

TEST(libfs_files, a_numeric_attribute_file_parses_at_most_23_bytes_and_refuses_bad_input)
{
    struct write_case {
        std::string text;
        vorel::ssize_t want;
        u64 value_after; // the value was 7 before
    };
    // The base follows the prefix: 0x10 is 16 and 017 is octal 15. Of the 28-byte row the 23 zeros
    // are parsed and the nines are dropped, so the value is 0, yet the write reports all 28.
    // Twenty nines exceed 2^64 - 1 and give -ERANGE. A lone newline has no digits.
    const write_case cases[] = {
        {"0x10\n", 5, 16},
        {std::string(23, '0') + "99999", 28, 0},
        {"42", 2, 42},
        {"017", 3, 15},
        {"abc", -EINVAL, 7},
        {"12 34", -EINVAL, 7},
        {"99999999999999999999", -ERANGE, 7},
        {"\n", -EINVAL, 7},
    };
    fs_test::run([&] {
        instance fs;
        struct file *f = fs.open("attr", O_RDWR);
        ASSERT_NE(f, nullptr);
        for (const write_case &c : cases) {
            SCOPED_TRACE(c.text);
            value = 7;
            loff_t pos = 0;
            // The "!" lies just behind the counted bytes. A parser that read past the count would
            // meet it and refuse "42", which has to be accepted.
            EXPECT_EQ(vfs_write(f, ubuf(MAPPED, c.text + "!"), c.text.size(), &pos), c.want);
            EXPECT_EQ(value, c.value_after);
        }
        value = 7;
        loff_t pos = 0;
        EXPECT_EQ(vfs_write(f, ubuf(FAULTING, "1"), 1, &pos), -EFAULT);
        EXPECT_EQ(value, 7u);

        // Reads at position 0 ask get each time; a continued read goes on in the first text.
        value = 12345;
        gets = 0;
        pos = 0;
        EXPECT_EQ(read_file(f, 100, &pos), "12345\n");
        pos = 0;
        EXPECT_EQ(read_file(f, 2, &pos), "12");
        EXPECT_EQ(gets, 2);
        // The value changes between two parts of one read. The rest still comes from the text
        // formatted at position 0, "345" and the newline, and get_value is not called again.
        value = 999;
        EXPECT_EQ(read_file(f, 100, &pos), "345\n");
        EXPECT_EQ(gets, 2);
        EXPECT_EQ(read_file(f, 100, &pos), "");
        close(f);

        struct file *ro = fs.open("attr_ro", O_RDONLY), *wo = fs.open("attr_wo", O_WRONLY);
        ASSERT_TRUE(ro && wo);
        pos = 0;
        // Called directly and not through vfs_write, so that the answer is that of the missing
        // method and not of a check of the open mode on the way.
        EXPECT_EQ(simple_attr_write(ro, ubuf(MAPPED, "1"), 1, &pos), -EACCES);
        vorel::ssize_t r;
        pos = 0;
        read_file(ro, 10, &pos, &r);
        EXPECT_EQ(r, 4) << "999 and a newline";
        pos = 0;
        EXPECT_EQ(simple_attr_read(wo, ubuf(MAPPED, "....."), 5, &pos), -EACCES);
        close(ro);
        close(wo);
    });
}

TEST(libfs_files, a_seq_file_reads_in_pieces_at_positions_and_after_seeks)
{
    fs_test::run([] {
        instance fs;
        lines = 40;
        std::string want;
        for (int i = 0; i < lines; i++)
            want += "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
        struct file *f = fs.open("lines", O_RDONLY);
        ASSERT_NE(f, nullptr);
        // read(2): small pieces at the file's position.
        std::string all;
        // Three-byte reads cut across the 8-byte lines, and 107 of them take the 320 bytes if each
        // is filled. The limit of 1000 turns a read that never ends into a failed comparison
        // instead of a hang.
        for (int guard = 0; guard < 1000; guard++) {
            std::string s = read_file(f, 3, &f->f_pos);
            if (s.empty())
                break;
            all += s;
        }
        EXPECT_EQ(all, want);
        // lseek(2) then read; a seek past the end reads nothing; bad whence and offsets fail.
        EXPECT_EQ(vfs_llseek(f, 85, SEEK_SET), 85);
        EXPECT_EQ(read_file(f, 10, &f->f_pos), want.substr(85, 10));
        EXPECT_EQ(vfs_llseek(f, -5, SEEK_CUR), 90);
        EXPECT_EQ(read_file(f, 6, &f->f_pos), want.substr(90, 6));
        EXPECT_EQ(vfs_llseek(f, 0, SEEK_END), -EINVAL);
        EXPECT_EQ(vfs_llseek(f, -1, SEEK_SET), -EINVAL);
        // The offset is not held against the 320 bytes of text: the seek succeeds, and it is the
        // read that comes back empty.
        EXPECT_EQ(vfs_llseek(f, 10000, SEEK_SET), 10000);
        EXPECT_EQ(read_file(f, 10, &f->f_pos), "");
        // pread(2): anywhere, without moving the file's position.
        for (loff_t at : {loff_t(0), loff_t(7), loff_t(8), loff_t(319), loff_t(320), loff_t(400)}) {
            SCOPED_TRACE(at);
            loff_t pos = at;
            // The offsets lie around the end of the first line (7, 8) and the end of the text,
            // where 319 leaves one byte and 320 none. The size check is needed because substr
            // throws for a start past the end, as at 400.
            EXPECT_EQ(read_file(f, 20, &pos), size_t(at) < want.size() ? want.substr(size_t(at), 20) : "");
        }
        EXPECT_EQ(f->f_pos, 10000);
        // A faulting buffer gets -EFAULT and the text stays pending for the next read.
        loff_t pos = 16;
        EXPECT_EQ(vfs_read(f, ubuf(FAULTING, ""), 8, &pos), -EFAULT);
        EXPECT_EQ(pos, 16);
        EXPECT_EQ(read_file(f, 8, &pos), "line 02\n");
        close(f);
    });
}

namespace {

// The bytes of the folio at index.
std::string cached(address_space *mapping, pgoff_t index, size_t from, size_t len)
{
    // The lookup takes a reference, so the bytes are copied out before it is given back. The range
    // from + len must stay within the page.
    folio *f = filemap_get_folio(mapping, index);
    if (IS_ERR_OR_NULL(f))
        return "(none)";
    std::string s(static_cast<const char *>(page_address(&f->p)) + from, len);
    folio_put(f);
    return s;
}

// A folio of garbage at index, not up to date, as a failed read might leave one.
void garbage_folio(address_space *mapping, pgoff_t index)
{
    // The folio comes back locked and referenced, and both are given up below; a lock left held
    // would block the write begun later on the same index. As the folio is not marked up to date,
    // simple_write_begin cannot keep its contents and has to zero around the new bytes.
    folio *f = __filemap_get_folio(mapping, index, PCF_LOCK | PCF_CREATE, mapping_gfp_mask(mapping));
    ASSERT_FALSE(IS_ERR(f));
    ::memset(page_address(&f->p), 0xa5, PAGE_SIZE);
    folio_unlock(f);
    folio_put(f);
}

} // namespace

TEST(libfs_files, page_cache_only_files_read_holes_as_zeros_and_keep_short_copies_clean)
{
    fs_test::run([] {
        instance fs;
        struct file *f = fs.open("ram", O_RDWR);
        ASSERT_NE(f, nullptr);
        inode *inode = f->f_inode;
        address_space *mapping = inode->i_mapping;
        // Set before the first read, because the page cache fills a missing page through these
        // operations.
        mapping->aops = &ram_aops;
        f->f_mode |= FMODE_RANDOM; // the read below brings in only its own page
        inode_lock(inode);
        // Three pages put indexes 0 to 2 inside the file and let index 3 start exactly at its end.
        // The two write cases below need one of each.
        i_size_write(inode, 3 * PAGE_SIZE);
        inode_unlock(inode);

        // A hole reads as zeros.
        std::string buf(PAGE_SIZE, 'x');
        loff_t pos = 0;
        EXPECT_EQ(kernel_read(f, buf.data(), PAGE_SIZE, &pos), vorel::ssize_t(PAGE_SIZE));
        EXPECT_EQ(buf, std::string(PAGE_SIZE, '\0'));

        // 100 bytes into the middle of a folio that is not up to date: zeros around them.
        garbage_folio(mapping, 2);
        inode_lock(inode);
        folio *fo;
        void *fsdata = nullptr;
        // Hands back the folio locked and referenced, with zeros before byte 1000 and from 1100
        // on. The 100 bytes between are the caller's to fill. simple_write_end unlocks the folio
        // and drops the reference, so the two calls belong together.
        ASSERT_EQ(simple_write_begin(nullptr, mapping, 2 * PAGE_SIZE + 1000, 100, &fo, &fsdata), 0);
        ::memset(static_cast<char *>(page_address(&fo->p)) + 1000, 'm', 100);
        EXPECT_EQ(simple_write_end(nullptr, mapping, 2 * PAGE_SIZE + 1000, 100, 100, fo, fsdata), 100);
        inode_unlock(inode);
        EXPECT_EQ(cached(mapping, 2, 0, 1000), std::string(1000, '\0'));
        EXPECT_EQ(cached(mapping, 2, 1000, 100), std::string(100, 'm'));
        EXPECT_EQ(cached(mapping, 2, 1100, PAGE_SIZE - 1100), std::string(PAGE_SIZE - 1100, '\0'));
        EXPECT_EQ(i_size_read(inode), loff_t(3 * PAGE_SIZE)) << "inside the file: the size stays";

        // A short copy from user memory that faults half-way, at the end of the file.
        garbage_folio(mapping, 3);
        std::string src(300, 'c');
        char *u = ubuf(HALF, src);
        // Sixteen bytes past the old end of the file, so bytes 0-15 of the folio must come out as
        // zeros too.
        loff_t at = 3 * PAGE_SIZE + 16;
        inode_lock(inode);
        ASSERT_EQ(simple_write_begin(nullptr, mapping, at, 300, &fo, &fsdata), 0);
        // copy_from_user returns the number of bytes it could not copy, here 150, so copied is 300
        // - 150.
        size_t left = copy_from_user(static_cast<char *>(page_address(&fo->p)) + 16, u, 300);
        unsigned copied = unsigned(300 - left);
        EXPECT_EQ(copied, 150u);
        // The begin step left bytes 16-315 for the caller to fill. Half of them are missing, so
        // the end step has to zero 166-315 itself; otherwise the 0xa5 garbage would become file
        // contents once the folio is marked up to date.
        EXPECT_EQ(simple_write_end(nullptr, mapping, at, 300, copied, fo, fsdata), 150);
        inode_unlock(inode);
        EXPECT_EQ(i_size_read(inode), at + 150) << "raised only to the bytes copied";
        EXPECT_EQ(cached(mapping, 3, 0, 16), std::string(16, '\0'));
        EXPECT_EQ(cached(mapping, 3, 16, 150), std::string(150, 'c'));
        EXPECT_EQ(cached(mapping, 3, 166, 150), std::string(150, '\0')) << "the uncopied part is zeroed";
        folio *f3 = filemap_get_folio(mapping, 3);
        ASSERT_FALSE(IS_ERR_OR_NULL(f3));
        EXPECT_TRUE(folio_test_uptodate(f3));
        EXPECT_TRUE(folio_test_dirty(f3));
        folio_put(f3);
        close(f);
    });
}

namespace {

// The lookup callback gets no pointer of the test's own, so these globals carry the inode it may
// hand out and record the number and generation last asked for.
inode *handle_target;
u64 asked_ino;
u32 asked_gen;
// Answers for a single inode number and records the generation without checking it. The reference
// taken by igrab goes to the caller.
inode *get_inode(super_block *, u64 ino, u32 gen)
{
    asked_ino = ino;
    asked_gen = gen;
    return ino == handle_target->i_ino ? igrab(handle_target) : nullptr;
}

} // namespace

TEST(libfs, file_handles_of_32_bit_inode_numbers)
{
    fs_test::run([] {
        instance fs;
        inode *dir = d_inode(fs.mnt->mnt_root);
        inode_lock(dir);
        dentry *d = libfs_fs::make(fs.mnt->mnt_root, "f", S_IFREG | 0644);
        inode_unlock(dir);
        inode *i = d_inode(d);
        // The numbers are set by hand so that the encoded words are known in advance. The
        // directory keeps number 1, as it is the root.
        i->i_ino = 77;
        i->i_generation = 5;
        dir->i_generation = 3;

        u32 fh[6] = {};
        int len = 3;
        // Too small a buffer gives 255 and sets len to the words needed, 4 with a parent and 2
        // without, so a caller can try again with that size.
        EXPECT_EQ(generic_encode_ino32_fh(i, fh, &len, dir), 255);
        EXPECT_EQ(len, 4);
        len = 4;
        EXPECT_EQ(generic_encode_ino32_fh(i, fh, &len, dir), 2);
        EXPECT_EQ(len, 4);
        EXPECT_EQ(std::vector<u32>(fh, fh + 4), (std::vector<u32>{77, 5, 1, 3}));
        u32 plain[6] = {};
        len = 1;
        EXPECT_EQ(generic_encode_ino32_fh(i, plain, &len, nullptr), 255);
        EXPECT_EQ(len, 2);
        len = 6;
        EXPECT_EQ(generic_encode_ino32_fh(i, plain, &len, nullptr), 1);
        EXPECT_EQ(len, 2);
        EXPECT_EQ(std::vector<u32>(plain, plain + 3), (std::vector<u32>{77, 5, 0}));

        super_block *sb = i->i_sb;
        handle_target = i;
        fid *h = reinterpret_cast<fid *>(fh);
        // A handle that is too short gives null, while a type the function does not know, here 3,
        // yields no inode and ends in -ESTALE.
        EXPECT_EQ(generic_fh_to_dentry(sb, h, 1, 1, get_inode), nullptr);
        EXPECT_EQ(generic_fh_to_dentry(sb, h, 2, 3, get_inode), ERR_PTR<dentry>(-ESTALE));
        // Type 1 needs just the first two words, so the handle encoded with a parent serves here
        // too.
        dentry *got = generic_fh_to_dentry(sb, h, 2, 1, get_inode);
        ASSERT_FALSE(IS_ERR_OR_NULL(got));
        EXPECT_EQ(got, d) << "the inode's own name is found";
        EXPECT_EQ(asked_gen, 5u);
        dput(got);
        // The parent: more than 2 words and type 2; its generation only with 4 words.
        EXPECT_EQ(generic_fh_to_parent(sb, h, 2, 2, get_inode), nullptr);
        // The decoder now asks for the parent's number, 1, and get_inode answers for handle_target
        // alone.
        handle_target = dir;
        got = generic_fh_to_parent(sb, h, 3, 2, get_inode);
        EXPECT_EQ(asked_ino, 1u);
        EXPECT_EQ(asked_gen, 0u);
        EXPECT_EQ(got, fs.mnt->mnt_root);
        dput(got);
        got = generic_fh_to_parent(sb, h, 4, 2, get_inode);
        EXPECT_EQ(asked_gen, 3u);
        dput(got);
        dput(d);
    });
}

TEST(libfs, anonymous_inodes_are_private_dirty_and_numbered_apart)
{
    fs_test::run([] {
        instance fs;
        super_block *sb = fs.mnt->mnt_sb;
        inode *a = alloc_anon_inode(sb), *b = alloc_anon_inode(sb);
        ASSERT_FALSE(IS_ERR(a));
        ASSERT_FALSE(IS_ERR(b));
        for (inode *i : {a, b}) {
            EXPECT_EQ(i->i_mode, 0600);
            EXPECT_EQ(i->i_state, 0x70u);
            EXPECT_EQ(i->i_flags & (0x200u | 0x80000u), 0x200u | 0x80000u);
            EXPECT_EQ(i->i_uid, current_fsuid());
            EXPECT_TRUE(list_empty(&i->i_sb_list)) << "not on the super block's list";
            EXPECT_TRUE(same_time_ts(inode_get_ctime(i), inode_get_mtime(i)));
        }
        EXPECT_NE(a->i_ino, b->i_ino);
        iput(a);
        iput(b);
    });
}

// The lowest bit of i_version marks that the value was queried and the count sits in the bits
// above, so one step adds 2. An unforced step is skipped while the mark is clear, since nobody has
// seen the present value.
TEST(libfs, the_change_counter_moves_only_after_a_query)
{
    fs_test::run([] {
        instance fs;
        inode *i = d_inode(fs.mnt->mnt_root);
        atomic64_set(&i->i_version, 0);
        EXPECT_FALSE(inode_maybe_inc_iversion(i, false));
        EXPECT_EQ(atomic64_read(&i->i_version), 0);
        EXPECT_EQ(inode_query_iversion(i), 0u);
        EXPECT_EQ(atomic64_read(&i->i_version), 1) << "queried";
        EXPECT_TRUE(inode_maybe_inc_iversion(i, false));
        EXPECT_EQ(atomic64_read(&i->i_version), 2) << "one step adds 2 and clears the mark";
        EXPECT_FALSE(inode_maybe_inc_iversion(i, false));
        EXPECT_TRUE(inode_maybe_inc_iversion(i, true));
        EXPECT_EQ(atomic64_read(&i->i_version), 4);
        // The raw 4 is reported as 4 / 2 = 2. The query sets the mark again, but the mark is not
        // part of the answer, so the second query gives the same.
        EXPECT_EQ(inode_query_iversion(i), 2u);
        EXPECT_EQ(inode_query_iversion(i), 2u);
    });
}

TEST(libfs, addressable_sizes_as_a_table)
{
    // Blocks of 2^bits bytes are addressable while the last page index fits in 32 bits. With
    // 4096-byte pages the limit is 2^44 bytes, which is 2^32 blocks of 4096 or 2^35 of 512; one
    // 512-byte block more already falls into page 2^32.
    struct {
        unsigned bits;
        u64 blocks;
        int want;
    } cases[] = {
        {9, 0, 0},
        {8, 1, -EINVAL},
        {12, 1ull << 52, -EFBIG},       // the byte count overflows
        {64, 1, -EFBIG},                // so does any shift of 64
        {12, 0x100000000ull, 0},        // the last page index is 0xffffffff
        {12, 0x100000001ull, -EFBIG},   // one page more
        {9, 1, 0},                      // one 512-byte block
        {9, 0x800000000ull, 0},         // 2^44 bytes of 512-byte blocks
        {9, 0x800000001ull, -EFBIG},
    };
    for (auto &c : cases)
        EXPECT_EQ(generic_check_addressable(c.bits, c.blocks), c.want) << c.bits << " " << c.blocks;
}
