// splice, tee and vmsplice through their system calls: the argument and pipe-state errors as a
// table, page sharing between pipes, broken pipes, file to pipe and pipe to file with offsets
// and positions, a ramfs file's cached pages by reference, tmpfs holes as zero-page buffers, tee leaving its input alone, vmsplice's user
// pages held until the buffers are read, and direct splicing through the task's own pipe
// (end-of-input notice, one pipe per task, a short write rewinding the input).
#include "splice_env.h"

#include "../uaccess/user_space.h"

#include <tests/shared/signal_queue.h>
#include <vorel/anon_inodes.h>
#include <vorel/lru.h>
#include <vorel/mm.h>
#include <vorel/page-flags.h>
#include <vorel/pagemap.h>
#include <vorel/ramfs.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>

using namespace vorel;
using namespace splice_test;

namespace {

// Drives splice, tee, vmsplice and sendfile on a freshly booted kernel and checks return values,
// pipe slots, page references and file positions. Most bodies run over a tmpfs root and enter the
// system calls with raw argument words; the ramfs case mounts its own root and calls the
// page-cache splice read directly. Data is usually written to a pipe or file first, spliced, and
// then read back against a pattern in which each byte depends on its position. The direct-splicing
// tests send into a fake output file whose global record, sink, has to be reset at the start of
// each test that uses it.
struct splice_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// A descriptor that names nothing.
constexpr unsigned long BADFD = 99;

TEST_F(splice_t, argument_and_pipe_state_errors_as_a_table)
{
    run([](dirops_test::tree &t) {
        pipe_fds p = make_pipe(), q = make_pipe();
        pipe_fds nw = make_pipe(); // its writer closed: end of file
        close_fd(nw.wr);
        int f = open_fd(t, "f");
        int app = open_fd(t, "app", O_CREAT | O_RDWR | O_APPEND);
        int wo = open_fd(t, "wo", O_CREAT | O_WRONLY);
        ASSERT_EQ(write_fd(f, "0123456789"), 10);
        loff_t *off = user_off(0);
        // An offset of 0 is a null user pointer, meaning none is given. The rows with flags 0 that
        // read from the empty pipe p also fix the order of the checks: p still has a writer, so an
        // error found only after waiting for data would leave the call blocked.
        struct row {
            const char *what;
            unsigned long in, off_in, out, off_out, len, flags;
            long want;
        } rows[] = {
            {"length 0, bad descriptors and flags", BADFD, 0, BADFD, 0, 0, 0xffff, 0},
            {"flags 0x10", unsigned(p.rd), 0, unsigned(q.wr), 0, 1, 0x10, -EINVAL},
            {"bad input descriptor", BADFD, 0, unsigned(q.wr), 0, 1, 0, -EBADF},
            {"bad output descriptor", unsigned(p.rd), 0, BADFD, 0, 1, 0, -EBADF},
            {"a pipe to itself", unsigned(p.rd), 0, unsigned(p.wr), 0, 1, 0, -EINVAL},
            {"offset on the input pipe", unsigned(p.rd), ua(off), unsigned(f), 0, 1, 0, -ESPIPE},
            {"offset on the output pipe", unsigned(f), 0, unsigned(q.wr), ua(off), 1, 0, -ESPIPE},
            {"into an append-only open", unsigned(p.rd), 0, unsigned(app), 0, 1, 0, -EINVAL},
            {"file to file", unsigned(f), 0, unsigned(app), 0, 1, 0, -EINVAL},
            {"input opened write-only", unsigned(wo), 0, unsigned(q.wr), 0, 1, 0, -EBADF},
            {"output is a read end", unsigned(f), 0, unsigned(q.rd), 0, 1, 0, -EBADF},
            {"unmapped offset", unsigned(f), ua(test_user::unmapped()), unsigned(q.wr), 0, 1, 0, -EFAULT},
            {"empty pipe without writers", unsigned(nw.rd), 0, unsigned(q.wr), 0, 10, 0, 0},
            {"empty pipe, non-blocking", unsigned(p.rd), 0, unsigned(q.wr), 0, 10, SPLICE_F_NONBLOCK, -EAGAIN},
            {"empty pipe to a file, non-blocking", unsigned(p.rd), 0, unsigned(f), 0, 10, SPLICE_F_NONBLOCK, -EAGAIN},
        };
        // The rows share their descriptors and run in order. None may move data, because later
        // rows count on p being empty and the check after the loop wants q empty too.
        for (const row &r : rows)
            EXPECT_EQ(sc(sys_splice, r.in, r.off_in, r.out, r.off_out, r.len, r.flags), r.want) << r.what;
        EXPECT_EQ(pipe_occupancy(pipe_of(q.rd)->head, pipe_of(q.rd)->tail), 0u) << "nothing moved";
        EXPECT_FALSE(file_of(p.rd)->f_mode & FMODE_NOWAIT) << "a spliced pipe takes no no-wait requests";
        for (int fd : {f, app, wo})
            close_fd(fd);
        close_pipe(p);
        close_pipe(q);
        close_fd(nw.rd);
    });
}

TEST_F(splice_t, part_of_a_buffer_moves_by_sharing_its_page)
{
    run([](dirops_test::tree &) {
        pipe_fds a = make_pipe(), b = make_pipe();
        std::string data = pattern(4096);
        ASSERT_EQ(write_fd(a.wr, data), 4096);
        pipe_info *pa = pipe_of(a.rd), *pb = pipe_of(b.rd);
        // The first splice takes only part of this buffer, so the slot stays at the input's tail
        // and ibuf can still be read after the call.
        pipe_buffer *ibuf = pipe_buf(pa, pa->tail);
        page *pg = ibuf->page;
        int refs = page_ref_count(pg);
        EXPECT_EQ(sc(sys_splice, unsigned(a.rd), 0, unsigned(b.wr), 0, 100, 0), 100);
        // 4096 - 100 = 3996 bytes remain, starting at offset 100 of the same page.
        EXPECT_EQ(ibuf->len, 3996u);
        EXPECT_EQ(ibuf->offset, 100u);
        pipe_buffer *obuf = pipe_buf(pb, pb->tail);
        EXPECT_EQ(obuf->page, pg) << "the same page, nothing copied";
        EXPECT_EQ(obuf->len, 100u);
        EXPECT_EQ(page_ref_count(pg), refs + 1);
        // The output buffer covers bytes 0 to 99 of a page whose bytes from 100 on are still
        // unread in the input. If it kept the merge flag, a later write to b could append at
        // offset 100 and overwrite them.
        EXPECT_FALSE(obuf->flags & (PIPE_BUF_FLAG_CAN_MERGE | PIPE_BUF_FLAG_GIFT));
        // The rest moves whole: the buffer leaves the input.
        EXPECT_EQ(sc(sys_splice, unsigned(a.rd), 0, unsigned(b.wr), 0, 10000, SPLICE_F_NONBLOCK), 3996);
        EXPECT_TRUE(pipe_empty(pa->head, pa->tail));
        // The two pieces, 100 and 3996 bytes, keep separate slots although they are neighbours in
        // one page.
        EXPECT_EQ(pipe_occupancy(pb->head, pb->tail), 2u);
        EXPECT_EQ(read_fd(b.rd, 5000), data);
        EXPECT_EQ(page_ref_count(pg), refs) << "the shared reference dropped again";
        close_pipe(a);
        close_pipe(b);
    });
}

TEST_F(splice_t, a_pipe_without_readers_is_a_broken_pipe)
{
    run([](dirops_test::tree &t) {
        pipe_test::caught sig(SIGPIPE);
        pipe_fds a = make_pipe(), b = make_pipe();
        ASSERT_EQ(write_fd(a.wr, "xyz"), 3);
        close_fd(b.rd);
        int f = open_fd(t, "f");
        ASSERT_EQ(write_fd(f, "data"), 4);
        const struct {
            const char *what;
            unsigned long in;
        } rows[] = {{"pipe to pipe", unsigned(a.rd)}, {"file to pipe", unsigned(f)}};
        for (const auto &r : rows) {
            // Clears the signal left by the row before, so that the pending bit seen below belongs
            // to this row.
            flush_signals(current);
            loff_t *off = user_off(0);
            // Only the file row passes an offset. After the write the file position is 4, its end,
            // so a splice from there would find no data; the pipe row must pass 0, since an offset
            // on a pipe gives -ESPIPE.
            EXPECT_EQ(sc(sys_splice, r.in, r.in == unsigned(f) ? ua(off) : 0, unsigned(b.wr), 0, 3, 0), -EPIPE)
                << r.what;
            EXPECT_TRUE(sigismember(&current->pending.signal, SIGPIPE)) << r.what;
        }
        flush_signals(current);
        EXPECT_EQ(sc(sys_tee, unsigned(a.rd), unsigned(b.wr), 3, 0), -EPIPE);
        EXPECT_TRUE(sigismember(&current->pending.signal, SIGPIPE));
        flush_signals(current);
        void *buf = test_user::place("abc", 3);
        iovec *v = user_vec({{buf, 3}});
        EXPECT_EQ(sc(sys_vmsplice, unsigned(b.wr), ua(v), 1, 0), -EPIPE);
        EXPECT_TRUE(sigismember(&current->pending.signal, SIGPIPE));
        // Neither the failed splice nor the failed tee may consume input, so all three bytes are
        // still there.
        EXPECT_EQ(read_fd(a.rd, 10), "xyz") << "the input kept its data";
        close_fd(f);
        close_pipe(a);
        close_fd(b.wr);
    });
}

TEST_F(splice_t, file_to_pipe_and_pipe_to_file_update_offsets_or_positions)
{
    run([](dirops_test::tree &t) {
        pipe_fds p = make_pipe();
        int f = open_fd(t, "f");
        std::string data = pattern(10000);
        ASSERT_EQ(write_fd(f, data), 10000);
        struct file *ff = file_of(f);
        // The write left the position at 10000. Setting it to 0 gives a known value that the
        // splice with an offset must leave alone.
        ff->f_pos = 0;
        // With an offset: the offset moves, the file position stays.
        loff_t *off = user_off(100);
        EXPECT_EQ(sc(sys_splice, unsigned(f), ua(off), unsigned(p.wr), 0, 5000, 0), 5000);
        EXPECT_EQ(read_off(off), 5100);
        EXPECT_EQ(ff->f_pos, 0);
        pipe_info *pi = pipe_of(p.rd);
        EXPECT_EQ(pipe_buf(pi, pi->tail)->ops, &page_cache_pipe_buf_ops) << "page-cache pages, by reference";
        // File offset 100 lies in the first page, so the first buffer starts 100 bytes into it.
        EXPECT_EQ(pipe_buf(pi, pi->tail)->offset, 100u);
        EXPECT_EQ(read_fd(p.rd, 5000), data.substr(100, 5000));
        // Without: from the file position, which moves.
        ff->f_pos = 9000;
        // From 9000 only 10000 - 9000 = 1000 bytes are left. They stay in the pipe and feed the
        // two writes to g below, 400 bytes and then 600.
        EXPECT_EQ(sc(sys_splice, unsigned(f), 0, unsigned(p.wr), 0, 5000, 0), 1000) << "cut at the end of the file";
        EXPECT_EQ(ff->f_pos, 10000);
        EXPECT_EQ(sc(sys_splice, unsigned(f), 0, unsigned(p.wr), 0, 5000, SPLICE_F_NONBLOCK), 0) << "end of file";
        // Pipe to file at an offset, then at the file position.
        int g = open_fd(t, "g");
        struct file *gf = file_of(g);
        loff_t *goff = user_off(7);
        EXPECT_EQ(sc(sys_splice, unsigned(p.rd), 0, unsigned(g), ua(goff), 400, 0), 400);
        EXPECT_EQ(read_off(goff), 407);
        EXPECT_EQ(gf->f_pos, 0);
        gf->f_pos = 1000;
        // The pipe holds 1000 - 400 = 600 bytes. A request for 4096 returns with those instead of
        // waiting for more, and the position moves from 1000 to 1600.
        EXPECT_EQ(sc(sys_splice, unsigned(p.rd), 0, unsigned(g), 0, 4096, 0), 600);
        EXPECT_EQ(gf->f_pos, 1600);
        // The first 400 bytes taken from the pipe are file bytes 9000 to 9399, and the next 600
        // start at 9400.
        EXPECT_EQ(read_at(gf, 7, 400), data.substr(9000, 400));
        EXPECT_EQ(read_at(gf, 1000, 600), data.substr(9400, 600));
        EXPECT_TRUE(pipe_empty(pi->head, pi->tail));
        close_fd(f);
        close_fd(g);
        close_pipe(p);
    });
}

// The page-cache splice read of a ramfs file: each slot holds one page of the file's folios by
// reference, from the position to the page's end; nothing at or past the end of the file or at
// the maximum size; across the end only the bytes below it; a huge count is cut to the pipe's
// room, and a full pipe takes nothing.
TEST_F(splice_t, a_ramfs_file_splices_its_cached_pages_by_reference)
{
    // The shared run helper would mount tmpfs. This test needs a ramfs file, whose splice_read is
    // filemap_splice_read itself, as asserted below.
    dirops_test::run([] {
        pipe_test::boot_steps();
        dirops_test::tree t(&ramfs_fs_type);
        pipe_fds p = make_pipe();
        int f = open_fd(t, "r");
        // The file must be larger than the pipe's room, so that the huge request further down is
        // cut by the slots and not by the end of the file.
        constexpr loff_t SIZE = 20 * PAGE_SIZE + 100;
        std::string data = pattern(size_t(SIZE));
        ASSERT_EQ(write_fd(f, data), long(SIZE));
        struct file *ff = file_of(f);
        ASSERT_EQ(ff->f_op->splice_read, filemap_splice_read);
        pipe_info *pi = pipe_of(p.rd);
        // The lookup takes a reference of its own, which is part of ref0 and is given back by
        // folio_put once the counts have been compared.
        folio *f0 = filemap_get_folio(ff->f_mapping, 0);
        ASSERT_FALSE(IS_ERR(f0));
        lru_add_drain(); // the write's LRU batch holds a reference until drained
        int ref0 = folio_ref_count(f0);
        loff_t pos = 100;
        // From 100, the first page gives 4096 - 100 = 3996 bytes and the second the other 1004,
        // which makes two slots.
        EXPECT_EQ(filemap_splice_read(ff, &pos, pi, 5000, 0), 5000);
        EXPECT_EQ(pos, 5100);
        EXPECT_EQ(ff->f_ra.prev_pos, 5100);
        ASSERT_EQ(pipe_occupancy(pi->head, pi->tail), 2u);
        const pipe_buffer *b0 = pipe_buf(pi, pi->tail), *b1 = pipe_buf(pi, pi->tail + 1);
        EXPECT_EQ(b0->page, &f0->p);
        EXPECT_EQ(b0->offset, 100u);
        EXPECT_EQ(b0->len, 3996u);
        EXPECT_EQ(b0->ops, &page_cache_pipe_buf_ops);
        EXPECT_EQ(b1->offset, 0u);
        EXPECT_EQ(b1->len, 1004u);
        EXPECT_EQ(folio_ref_count(f0), ref0 + 1) << "one reference per slot";
        EXPECT_EQ(read_fd(p.rd, 5000), data.substr(100, 5000));
        EXPECT_EQ(folio_ref_count(f0), ref0);
        folio_put(f0);

        const loff_t max = ff->f_inode->i_sb->s_maxbytes;
        struct edge {
            const char *what;
            loff_t pos;
            size_t len;
            long result;
        } edges[] = {
            {"at the size", SIZE, 10, 0},
            {"past the end", SIZE + 5000, 10, 0},
            {"at the maximum size", max, 10, 0},
            {"across the end", SIZE - 50, 1000, 50},
        };
        // The rows share one pipe, and only the last one adds bytes: 50 of the 1000 asked for. The
        // read after the loop takes them out, so the pipe is empty again for the test of a full
        // one.
        for (const edge &c : edges) {
            pos = c.pos;
            EXPECT_EQ(filemap_splice_read(ff, &pos, pi, c.len, 0), c.result) << c.what;
            EXPECT_EQ(pos, c.pos + c.result) << c.what;
        }
        EXPECT_EQ(read_fd(p.rd, 1000), data.substr(size_t(SIZE) - 50));
        pos = 0;
        EXPECT_EQ(filemap_splice_read(ff, &pos, pi, ~size_t(0), 0), long(pi->usable_slots * PAGE_SIZE));
        EXPECT_TRUE(pipe_full(pi->head, pi->tail, pi->usable_slots));
        EXPECT_EQ(filemap_splice_read(ff, &pos, pi, 100, 0), 0) << "a full pipe";
        // The refused call must not move the position, which still stands where the filling call
        // left it.
        EXPECT_EQ(pos, loff_t(pi->usable_slots * PAGE_SIZE));
        EXPECT_EQ(read_fd(p.rd, 3 * PAGE_SIZE), data.substr(0, 3 * PAGE_SIZE));
        close_fd(f);
        close_pipe(p);
    });
}

TEST_F(splice_t, a_tmpfs_hole_splices_as_zero_page_buffers)
{
    run([](dirops_test::tree &t) {
        pipe_fds p = make_pipe();
        int f = open_fd(t, "sparse");
        // Growing the file without writing gives it a size of two pages and no data, so both pages
        // are holes.
        ASSERT_EQ(sc(sys_ftruncate, unsigned(f), 8192), 0);
        loff_t *off = user_off(4000);
        // Page 0 has 4096 - 4000 = 96 bytes left, and the other 904 come from page 1.
        EXPECT_EQ(sc(sys_splice, unsigned(f), ua(off), unsigned(p.wr), 0, 1000, 0), 1000);
        pipe_info *pi = pipe_of(p.rd);
        EXPECT_EQ(pipe_occupancy(pi->head, pi->tail), 2u) << "each buffer ends at its page's end";
        EXPECT_EQ(pipe_buf(pi, pi->tail)->len, 96u);
        EXPECT_EQ(pipe_buf(pi, pi->tail)->page, pfn_to_page(zero_pfn));
        EXPECT_EQ(read_fd(p.rd, 2000), std::string(1000, '\0'));
        close_fd(f);
        close_pipe(p);
    });
}

TEST_F(splice_t, tee_leaves_the_input_and_links_the_same_bytes)
{
    run([](dirops_test::tree &) {
        pipe_fds a = make_pipe(), b = make_pipe();
        ASSERT_EQ(write_fd(a.wr, "hello, "), 7);
        ASSERT_EQ(write_fd(a.wr, "world"), 5);
        pipe_info *pa = pipe_of(a.rd);
        unsigned head = pa->head, tail = pa->tail;
        // The pipe holds 7 + 5 = 12 bytes, so a request for 100 returns 12 without waiting for
        // more.
        EXPECT_EQ(sc(sys_tee, unsigned(a.rd), unsigned(b.wr), 100, 0), 12);
        EXPECT_EQ(pa->head, head);
        EXPECT_EQ(pa->tail, tail);
        // The first tee left the input's tail alone, so this one starts again at the first byte
        // and adds "hel" after the 12 bytes already in b.
        EXPECT_EQ(sc(sys_tee, unsigned(a.rd), unsigned(b.wr), 3, 0), 3) << "cut to the length";
        EXPECT_EQ(read_fd(b.rd, 100), "hello, worldhel");
        EXPECT_EQ(read_fd(a.rd, 100), "hello, world");
        EXPECT_EQ(sc(sys_tee, unsigned(a.rd), unsigned(a.wr), 1, 0), -EINVAL) << "a pipe to itself";
        EXPECT_EQ(sc(sys_tee, BADFD, BADFD, 0, 0x10), -EINVAL) << "flags before the length";
        EXPECT_EQ(sc(sys_tee, BADFD, BADFD, 0, 0), 0);
        // The read above emptied a while its writer stays open, so the flag turns a wait into
        // -EAGAIN.
        EXPECT_EQ(sc(sys_tee, unsigned(a.rd), unsigned(b.wr), 1, SPLICE_F_NONBLOCK), -EAGAIN);
        close_pipe(a);
        close_pipe(b);
    });
}

TEST_F(splice_t, vmsplice_holds_the_user_pages_until_they_are_read)
{
    run([](dirops_test::tree &t) {
        pipe_fds p = make_pipe();
        int f = open_fd(t, "f");
        struct file *rd = file_of(p.rd), *wr = file_of(p.wr);
        // User memory of a real address space, whose pages the page-reference calls find.
        test_uspace::user_space us;
        constexpr u32 UA = 0x26000000, VEC = 0x26010000;
        us.map_range(UA, 2 * 4096);
        us.map_range(VEC, 4096);
        std::string data = pattern(8192);
        us.fill(UA, data.data(), 8192);
        // Each call overwrites the same user page at VEC, so a vector built here is good only
        // until the next call of vec.
        auto vec = [&](std::vector<iovec> v) {
            us.fill(VEC, v.data(), u32(v.size() * sizeof(iovec)));
            return ua(test_uspace::user_space::ptr(VEC));
        };
        char *buf = static_cast<char *>(test_uspace::user_space::ptr(UA));
        EXPECT_EQ(sc(sys_vmsplice, unsigned(f), vec({{buf, 10}}), 1, 0), -EBADF) << "not a pipe";
        EXPECT_EQ(sc(sys_vmsplice, unsigned(p.wr), vec({{buf, 10}}), 1, 0x10), -EINVAL);
        EXPECT_EQ(sc(sys_vmsplice, unsigned(p.wr), vec({{buf, 0}}), 1, 0), 0) << "an empty vector";
        // 0x80000000 is negative as a signed 32-bit length.
        EXPECT_EQ(sc(sys_vmsplice, unsigned(p.wr), vec({{buf, 0x80000000}}), 1, 0), -EINVAL);
        // Here the vector itself is unmapped; in the next call the vector is readable and the base
        // inside it is not.
        EXPECT_EQ(sc(sys_vmsplice, unsigned(p.wr), ua(test_uspace::user_space::ptr(0x27000000)), 1, 0), -EFAULT);
        EXPECT_EQ(sc(sys_vmsplice, unsigned(p.wr), vec({{test_uspace::user_space::ptr(0x27000000), 10}}), 1, 0),
                  -EFAULT)
            << "an unmapped base";
        // 1025 is one entry over the limit of 1024 for a vector.
        EXPECT_EQ(sc(sys_vmsplice, unsigned(p.wr), VEC, 1025, 0), -EINVAL);
        // Two ranges, the first across a page boundary: one buffer per page range, gifted.
        EXPECT_EQ(sc(sys_vmsplice, unsigned(p.wr), vec({{buf + 3000, 3000}, {buf + 7000, 1000}}), 2, SPLICE_F_GIFT),
                  4000);
        pipe_info *pi = get_pipe_info(rd, false);
        unsigned n = pipe_occupancy(pi->head, pi->tail);
        // The range at 3000 splits into 1096 bytes up to the page boundary and 1904 after it. The
        // range at 7000 lies wholly in the second page, which gives the third buffer.
        EXPECT_EQ(n, 3u);
        std::vector<page *> pages;
        std::vector<int> refs;
        for (unsigned i = 0; i < n; i++) {
            pipe_buffer *b = pipe_buf(pi, pi->tail + i);
            EXPECT_EQ(b->ops, &user_page_pipe_buf_ops);
            EXPECT_TRUE(b->flags & PIPE_BUF_FLAG_GIFT);
            EXPECT_EQ(b->page, virt_to_page(&us.at(UA + (i ? 4096 : 0)))) << "the user's own page, held";
            pages.push_back(b->page);
            // Counted while the buffers are still in the pipe, so the value for the second page
            // already includes both of its references.
            refs.push_back(page_ref_count(b->page));
        }
        std::string got(8000, '?');
        EXPECT_EQ(kernel_read(rd, got.data(), 8000, nullptr), 4000);
        got.resize(4000);
        EXPECT_EQ(got, data.substr(3000, 3000) + data.substr(7000, 1000));
        // Each buffer held one reference of its page; the second page had two buffers.
        EXPECT_EQ(page_ref_count(pages[0]), refs[0] - 1);
        EXPECT_EQ(page_ref_count(pages[2]), refs[2] - 2);
        // From the pipe into user memory.
        ASSERT_EQ(kernel_write(wr, "copied out", 10, nullptr), 10);
        // On the read end the call runs the other way and copies from the pipe into the vector: 6
        // bytes fill the first entry and the last 4 go to buf + 32.
        EXPECT_EQ(sc(sys_vmsplice, unsigned(p.rd), vec({{buf, 6}, {buf + 32, 32}}), 2, 0), 10);
        std::string back(10, 0);
        for (u32 i = 0; i < 6; i++)
            back[i] = char(us.at(UA + i));
        for (u32 i = 0; i < 4; i++)
            back[6 + i] = char(us.at(UA + 32 + i));
        EXPECT_EQ(back, "copied out");
        close_fd(f);
        close_fd(p.rd);
        close_fd(p.wr);
    });
}

// ---- Direct splicing ------------------------------------------------------------------------

// An output that takes at most `take` bytes per splice and counts its end-of-input notices.
struct sink_state {
    // All ones means no limit; a test lowers it to force short writes.
    size_t take = ~size_t(0);
    size_t written = 0;
    int eofs = 0;
    std::string data;
};
sink_state sink;
// Takes everything the iterator offers and reports it as written, so a short result comes from the
// cap in sink_splice_write and not from here.
vorel::ssize_t sink_write_iter(kiocb *iocb, iov_iter *from)
{
    size_t n = iov_iter_count(from);
    std::string s(n, 0);
    EXPECT_EQ(copy_from_iter(s.data(), n, from), n);
    sink.data += s;
    sink.written += n;
    iocb->ki_pos += loff_t(n);
    return vorel::ssize_t(n);
}
void sink_eof(struct file *) { sink.eofs++; }
vorel::ssize_t sink_splice_write(pipe_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags)
{
    // Caps the length before the generic writer sees it. That writer then calls sink_write_iter
    // with the pipe's data, and the caller sees fewer bytes written than it asked for.
    return iter_file_splice_write(pipe, out, ppos, min(len, sink.take), flags);
}
constexpr file_ops sink_fops = [] {
    file_ops f = {};
    f.write_iter = sink_write_iter;
    f.splice_write = sink_splice_write;
    f.splice_eof = sink_eof;
    return f;
}();
int sink_fd()
{
    struct file *f = anon_inode_getfile("[sink]", &sink_fops, nullptr, O_RDWR);
    EXPECT_FALSE(IS_ERR(f));
    return install(f);
}

TEST_F(splice_t, sendfile_reaching_the_end_early_tells_the_output_once)
{
    run([](dirops_test::tree &t) {
        sink = {};
        int f = open_fd(t, "f");
        std::string data = pattern(3000);
        ASSERT_EQ(write_fd(f, data), 3000);
        file_of(f)->f_pos = 0;
        int out = sink_fd();
        EXPECT_EQ(current->splice_pipe, nullptr);
        // The file ends after 3000 of the 10000 bytes asked for, so the output is told that no
        // more input follows.
        EXPECT_EQ(sc(sys_sendfile, unsigned(out), unsigned(f), 0, 10000), 3000);
        EXPECT_EQ(sink.eofs, 1);
        EXPECT_EQ(sink.data, data);
        EXPECT_EQ(file_of(f)->f_pos, 3000);
        pipe_info *own = current->splice_pipe;
        ASSERT_NE(own, nullptr) << "made on first use";
        EXPECT_TRUE(pipe_empty(own->head, own->tail));
        // The whole request read: no notice.  The caller's "more": none either.
        file_of(f)->f_pos = 0;
        EXPECT_EQ(sc(sys_sendfile, unsigned(out), unsigned(f), 0, 3000), 3000);
        loff_t pos = 0, opos = 0;
        // This read also stops early, at 3000 of 10000, but SPLICE_F_MORE says that the caller has
        // more to send, so the count of notices stays at 1.
        EXPECT_EQ(do_splice_direct(file_of(f), &pos, file_of(out), &opos, 10000, SPLICE_F_MORE), 3000);
        EXPECT_EQ(sink.eofs, 1);
        EXPECT_EQ(current->splice_pipe, own) << "one pipe per task";
        EXPECT_TRUE(pipe_empty(own->head, own->tail));
        close_fd(out);
        close_fd(f);
    });
}

TEST_F(splice_t, a_short_output_write_rewinds_the_input_to_what_was_taken)
{
    run([](dirops_test::tree &t) {
        sink = {};
        sink.take = 100;
        int f = open_fd(t, "f");
        ASSERT_EQ(write_fd(f, pattern(5000)), 5000);
        int out = sink_fd();
        loff_t *off = user_off(1000);
        // Up to 4000 bytes can be read from offset 1000, yet the sink accepts 100. The offset must
        // end at 1000 + 100, or a caller that resumes from it would skip the bytes that were never
        // sent.
        EXPECT_EQ(sc(sys_sendfile64, unsigned(out), unsigned(f), ua(off), 4000), 100);
        EXPECT_EQ(read_off(off), 1100) << "the input moved by what the output took";
        EXPECT_EQ(sink.data, pattern(100, 1000));
        pipe_info *own = current->splice_pipe;
        // Leftover bytes in the task's pipe would come out ahead of the data of its next direct
        // splice.
        EXPECT_TRUE(pipe_empty(own->head, own->tail)) << "the unsent rest was dropped";
        close_fd(out);
        close_fd(f);
    });
}

// The exit step frees the pipe and forgets it.
TEST_F(splice_t, exit_splice_pipe_frees_the_direct_pipe)
{
    run([](dirops_test::tree &t) {
        int f = open_fd(t, "f");
        ASSERT_EQ(write_fd(f, "abc"), 3);
        int g = open_fd(t, "g");
        loff_t pos = 0, opos = 0;
        // The task's pipe is made on first use, so a direct splice has to run before there is one
        // to free.
        ASSERT_EQ(do_splice_direct(file_of(f), &pos, file_of(g), &opos, 3, 0), 3);
        pipe_info *own = current->splice_pipe;
        ASSERT_NE(own, nullptr);
        exit_splice_pipe(current);
        // Only the task's pointer is checked; own refers to a freed pipe from here on and must not
        // be followed.
        EXPECT_EQ(current->splice_pipe, nullptr);
        EXPECT_EQ(read_at(file_of(g), 0, 3), "abc");
        close_fd(f);
        close_fd(g);
    });
}

} // namespace
