// Ordered-data inodes on a loaded journal, their pages in the page cache of the file-system
// device: the page ranges filed by ranged writes and waits, the commit's submit and wait
// callbacks and the refiling of records after it, a record filed again while its transaction
// commits, the ordered truncate, release waiting for the commit, and the default wait routines
// with the page cache's recorded errors.
#include "jbd2_env.h"

#include <vorel/jiffies.h>
#include <vorel/pagemap.h>

using namespace vorel;
using namespace jbd2_test;
using block_test::run;

namespace {

void commit(env &e)
{
    while (!jiffies)
        schedule_timeout_uninterruptible(1);
    ASSERT_EQ(jbd2_journal_force_commit(e.j), 0);
}

// The file-system routines of the commit: they note the records they were called for.
struct ordered_calls {
    std::vector<jbd2_inode *> submitted, finished;
    std::function<void(jbd2_inode *)> on_submit;
    bool in_commit = true; // called by the commit, with the record marked
};
ordered_calls *calls;

int note_submit(jbd2_inode *ji)
{
    EXPECT_EQ(bool(ji->i_flags & JI_COMMIT_RUNNING), calls->in_commit);
    calls->submitted.push_back(ji);
    if (calls->on_submit)
        calls->on_submit(ji);
    return 0;
}

int note_finish(jbd2_inode *ji)
{
    EXPECT_TRUE(ji->i_flags & JI_COMMIT_RUNNING);
    calls->finished.push_back(ji);
    return jbd2_journal_finish_inode_data_buffers(ji);
}

struct ordered_env : env {
    ordered_calls c;
    inode *ino = nullptr;
    ordered_env()
    {
        calls = &c;
        ino = BD_INODE(fs->bdev);
    }
    bool start()
    {
        if (!load())
            return false;
        j->j_submit_inode_data_buffers = note_submit;
        j->j_finish_inode_data_buffers = note_finish;
        return true;
    }
    ~ordered_env() { calls = nullptr; }
};

struct range_case {
    const char *name;
    bool write;       // ranged write (else ranged wait)
    s64 start, len;
    u32 want_start, want_end;
    unsigned long want_flags;
};

// Filed in order on one record of one transaction.
const range_case range_cases[] = {
    {"bytes 0-4095", true, 0, 4096, 0, 1, JI_WRITE_DATA | JI_WAIT_DATA},
    {"widened by 8192-8193", true, 8192, 2, 0, 3, JI_WRITE_DATA | JI_WAIT_DATA},
    {"inside changes nothing", false, 4096, 1, 0, 3, JI_WRITE_DATA | JI_WAIT_DATA},
};

} // namespace

TEST(jbd2_ordered, ranges_grow_in_pages_and_a_page_boundary_end_stays_in_its_page)
{
    run([] {
        ordered_env e;
        ASSERT_TRUE(e.start());
        jbd2_inode a, b;
        jbd2_journal_init_jbd_inode(&a, e.ino);
        jbd2_journal_init_jbd_inode(&b, e.ino);
        EXPECT_EQ(a.i_transaction, nullptr);
        EXPECT_EQ(a.i_dirty_start, a.i_dirty_end);
        handle_t *h = jbd2_journal_start(e.j, 1);
        ASSERT_FALSE(IS_ERR(h));
        jbd2_transaction *t = h->h_transaction;
        for (const range_case &c : range_cases) {
            SCOPED_TRACE(c.name);
            int r = c.write ? jbd2_journal_inode_ranged_write(h, &a, c.start, c.len)
                            : jbd2_journal_inode_ranged_wait(h, &a, c.start, c.len);
            EXPECT_EQ(r, 0);
            EXPECT_EQ(a.i_dirty_start, c.want_start);
            EXPECT_EQ(a.i_dirty_end, c.want_end);
            EXPECT_EQ(a.i_flags, c.want_flags);
            EXPECT_EQ(a.i_transaction, t);
        }
        // s = 4096, n = 4096 ends at the page boundary: page 1 alone, for waiting only.
        EXPECT_EQ(jbd2_journal_inode_ranged_wait(h, &b, 4096, 4096), 0);
        EXPECT_EQ(b.i_dirty_start, 1u);
        EXPECT_EQ(b.i_dirty_end, 2u);
        EXPECT_EQ(b.i_flags, JI_WAIT_DATA);
        EXPECT_TRUE(t->t_need_data_flush);
        // Both on the transaction's list, the newest first.
        EXPECT_EQ(t->t_inode_list.next, &b.i_list);
        EXPECT_EQ(b.i_list.next, &a.i_list);
        ASSERT_EQ(jbd2_journal_stop(h), 0);
        commit(e);
        // Write-back was started for the write record only; both were waited for; both are
        // detached with empty ranges and keep their flags.
        EXPECT_EQ(e.c.submitted, std::vector<jbd2_inode *>{&a});
        EXPECT_EQ(e.c.finished.size(), 2u);
        for (jbd2_inode *ji : {&a, &b}) {
            EXPECT_EQ(ji->i_transaction, nullptr);
            EXPECT_EQ(ji->i_next_transaction, nullptr);
            EXPECT_EQ(ji->i_dirty_start, 0u);
            EXPECT_EQ(ji->i_dirty_end, 0u);
            EXPECT_FALSE(ji->i_flags & JI_COMMIT_RUNNING);
        }
        EXPECT_EQ(b.i_flags, JI_WAIT_DATA);
    });
}

TEST(jbd2_ordered, an_aborted_handle_files_nothing)
{
    run([] {
        ordered_env e;
        ASSERT_TRUE(e.start());
        jbd2_inode a;
        jbd2_journal_init_jbd_inode(&a, e.ino);
        handle_t *h = jbd2_journal_start(e.j, 1);
        ASSERT_FALSE(IS_ERR(h));
        h->h_aborted = 1;
        EXPECT_EQ(jbd2_journal_inode_ranged_write(h, &a, 0, 100), -EROFS);
        EXPECT_EQ(a.i_transaction, nullptr);
        EXPECT_EQ(a.i_flags, 0u);
        EXPECT_EQ(a.i_dirty_end, 0u);
        h->h_aborted = 0;
        ASSERT_EQ(jbd2_journal_stop(h), 0);
    });
}

TEST(jbd2_ordered, a_record_filed_while_its_transaction_commits_moves_to_the_running_one)
{
    run([] {
        ordered_env e;
        ASSERT_TRUE(e.start());
        jbd2_inode a;
        jbd2_journal_init_jbd_inode(&a, e.ino);
        handle_t *h = jbd2_journal_start(e.j, 1);
        ASSERT_FALSE(IS_ERR(h));
        jbd2_transaction *t1 = h->h_transaction;
        ASSERT_EQ(jbd2_journal_inode_ranged_write(h, &a, 0, 4096), 0);
        ASSERT_EQ(jbd2_journal_stop(h), 0);
        jbd2_transaction *t2 = nullptr;
        int truncate_result = 1;
        size_t truncate_writes = 0;
        // A page of the record's inode, dirty beyond the truncate's new size.
        buffer_head *bh = e.fs_block(5, 0x6B);
        mark_buffer_dirty(bh);
        brelse(bh);
        e.fs->md->seen.clear();
        e.c.on_submit = [&](jbd2_inode *ji) {
            // The commit of t1 calls the routine: a new handle files the record again.
            EXPECT_EQ(e.j->j_committing_transaction, t1);
            handle_t *h2 = jbd2_journal_start(e.j, 1);
            ASSERT_FALSE(IS_ERR(h2));
            t2 = h2->h_transaction;
            EXPECT_NE(t2, t1);
            EXPECT_EQ(jbd2_journal_inode_ranged_write(h2, ji, 40960, 100), 0);
            EXPECT_EQ(ji->i_transaction, t1);
            EXPECT_EQ(ji->i_next_transaction, t2);
            EXPECT_TRUE(t2->t_need_data_flush);
            EXPECT_EQ(jbd2_journal_stop(h2), 0);
            // The record belongs to the committing transaction: the truncate writes back
            // what lies beyond the new size, without waiting.
            truncate_result = jbd2_journal_begin_ordered_truncate(e.j, ji, 4096);
            truncate_writes = e.fs->writes();
        };
        commit(e);
        EXPECT_EQ(truncate_result, 0);
        EXPECT_GE(truncate_writes, 1u);
        ASSERT_NE(t2, nullptr);
        EXPECT_EQ(a.i_transaction, t2);
        EXPECT_EQ(a.i_next_transaction, nullptr);
        EXPECT_EQ(a.i_dirty_start, 0u);
        EXPECT_EQ(a.i_dirty_end, 11u);
        EXPECT_EQ(t2->t_inode_list.next, &a.i_list);
        // Belonging to the running transaction only, the truncate does nothing.
        e.c.on_submit = nullptr;
        bh = e.fs_block(6, 0x6C);
        mark_buffer_dirty(bh);
        brelse(bh);
        e.fs->md->seen.clear();
        EXPECT_EQ(jbd2_journal_begin_ordered_truncate(e.j, &a, 0), 0);
        EXPECT_EQ(e.fs->writes(), 0u);
        EXPECT_TRUE(buffer_dirty(bh));
        // Released while running: it leaves the transaction's list.
        jbd2_journal_release_jbd_inode(e.j, &a);
        EXPECT_EQ(a.i_transaction, nullptr);
        EXPECT_TRUE(list_empty(&t2->t_inode_list));
        jbd2_journal_release_jbd_inode(nullptr, &a);
    });
}

TEST(jbd2_ordered, release_waits_while_the_commit_writes_the_records_data)
{
    run([] {
        ordered_env e;
        ASSERT_TRUE(e.start());
        jbd2_inode a;
        jbd2_journal_init_jbd_inode(&a, e.ino);
        handle_t *h = jbd2_journal_start(e.j, 1);
        ASSERT_FALSE(IS_ERR(h));
        ASSERT_EQ(jbd2_journal_inode_ranged_write(h, &a, 0, 1), 0);
        ASSERT_EQ(jbd2_journal_stop(h), 0);
        worker *releaser = nullptr;
        bool done_in_callback = true;
        e.c.on_submit = [&](jbd2_inode *ji) {
            releaser = new worker([&] { jbd2_journal_release_jbd_inode(e.j, ji); });
            schedule_timeout_uninterruptible(5);
            done_in_callback = releaser->done;
        };
        commit(e);
        ASSERT_NE(releaser, nullptr);
        EXPECT_FALSE(done_in_callback);
        releaser->join();
        delete releaser;
        EXPECT_EQ(a.i_transaction, nullptr);
        EXPECT_FALSE(a.i_flags & JI_COMMIT_RUNNING);
    });
}

TEST(jbd2_ordered, the_wait_routines_report_the_page_caches_errors_and_keep_them)
{
    run([] {
        ordered_env e;
        ASSERT_TRUE(e.start());
        // A file of its own: an error of the file-system device would abort the journal.
        dev file("jfile0", {}, 1u << 20);
        inode *ino = BD_INODE(file.bdev);
        address_space *mapping = ino->i_mapping;
        jbd2_inode a;
        jbd2_journal_init_jbd_inode(&a, ino);
        // Nothing filed: nothing to wait for or submit.
        EXPECT_EQ(jbd2_wait_inode_data(e.j, &a), 0);
        EXPECT_EQ(jbd2_submit_inode_data(e.j, &a), 0);
        EXPECT_EQ(jbd2_submit_inode_data(e.j, nullptr), 0);
        EXPECT_EQ(jbd2_journal_finish_inode_data_buffers(&a), 0);
        struct err_case {
            int set, want;
        };
        for (err_case c : {err_case{-EIO, -EIO}, err_case{-ENOSPC, -ENOSPC}}) {
            SCOPED_TRACE(c.set);
            handle_t *h = jbd2_journal_start(e.j, 1);
            ASSERT_FALSE(IS_ERR(h));
            ASSERT_EQ(jbd2_journal_inode_ranged_write(h, &a, 0, 4096), 0);
            ASSERT_EQ(jbd2_journal_stop(h), 0);
            mapping_set_error(mapping, c.set);
            EXPECT_EQ(jbd2_wait_inode_data(e.j, &a), c.want);
            EXPECT_EQ(jbd2_journal_finish_inode_data_buffers(&a), c.want);
            e.c.in_commit = false;
            EXPECT_EQ(jbd2_submit_inode_data(e.j, &a), 0);
            e.c.in_commit = true;
            EXPECT_EQ(e.c.submitted.size(), 1u);
            e.c.submitted.clear();
            // The commit only warns and goes on.
            test_log::clear();
            commit(e);
            EXPECT_NE(test_log::plain().find("JBD2: Detected IO errors " + std::to_string(c.want) +
                                             " while flushing file data on jd0\n"),
                      std::string::npos) << test_log::plain();
            EXPECT_FALSE(is_journal_aborted(e.j));
            // The error is still recorded until its owner looks.
            EXPECT_EQ(filemap_check_errors(mapping), c.want);
            e.c.submitted.clear();
        }
    });
}
