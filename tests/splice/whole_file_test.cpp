// Whole-file reads for the kernel over tmpfs files (sizes, writers, partial reads, a file that
// ends early, the descriptor and path forms) and backing files (the check of the file given,
// empty reads, credentials and callbacks around reads, writes, splices and mappings, queued
// writes completing through the user's request).
#include "splice_env.h"

#include <tests/shared/warn_capture.h>
#include <vorel/backing-file.h>
#include <vorel/cred.h>
#include <vorel/kernel_read_file.h>
#include <vorel/mm_types.h>
#include <vorel/vmalloc.h>
#include <vorel/workqueue.h>

using namespace vorel;
using namespace splice_test;

namespace {

// Reads whole files into kernel buffers, and forwards requests from a user file to a backing file,
// checking results and side effects. The backing tests share backing_fixture, which opens both
// files and puts recording slots over tmpfs's on the backing one. The slots and callbacks note
// credentials, files and results in seen, and the slots then pass the request to tmpfs, park it or
// accept the mapping. The fixture clears seen when it is built, so a test must create it before it
// looks there.
struct whole_file_t : testing::Test {
    void SetUp() override { test_kernel::boot(); }
};

// A read_iter that reports the end of the file at once: a file that shrank under the reader.
vorel::ssize_t at_end_read_iter(kiocb *, iov_iter *) { return 0; }
// Filled from the open file's own table in the test; a global because the file points at it.
file_ops shrunk_fops;

TEST_F(whole_file_t, kernel_read_file_sizes_writers_and_pieces)
{
    run([](dirops_test::tree &t) {
        // Creates the file and closes it at once, so that no writer is left. Otherwise the refusal
        // of writers could hide the -EINVAL expected for an empty file.
        close_fd(open_fd(t, "empty"));
        int e = open_fd(t, "empty", O_RDONLY);
        struct file *empty = file_of(e);
        void *buf = nullptr;
        size_t size = 0;
        EXPECT_EQ(kernel_read_file(empty, 0, &buf, 100, &size, READING_FIRMWARE), -EINVAL);
        int f = open_fd(t, "f");
        std::string data = pattern(10000);
        ASSERT_EQ(write_fd(f, data), 10000);
        struct file *ff = file_of(f);
        // Open for writing (the descriptor f itself): refused.
        EXPECT_EQ(kernel_read_file(ff, 0, &buf, 20000, &size, READING_FIRMWARE), -ETXTBSY);
        // Drops the one writer; the read-only open that follows does not count as one.
        close_fd(f);
        int r = open_fd(t, "f", O_RDONLY);
        struct file *rf = file_of(r);
        // Reading holds writers off for its duration through this count. The value is compared
        // again after successful and failed reads to show that each one gave its hold back.
        int writers = atomic_read(&rf->f_inode->i_writecount);
        // The file's 10000 bytes exceed the limit of 5000. With no size slot the caller could not
        // learn that it got a part, so the read is refused.
        EXPECT_EQ(kernel_read_file(rf, 0, &buf, 5000, nullptr, READING_FIRMWARE), -EFBIG) << "no size slot";
        EXPECT_EQ(buf, nullptr);
        // Whole: a buffer of the file's size is made.
        vorel::ssize_t n = kernel_read_file(rf, 0, &buf, 20000, &size, READING_MODULE);
        EXPECT_EQ(n, 10000);
        EXPECT_EQ(size, 10000u);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(std::string(static_cast<char *>(buf), 10000), data);
        // The buffer belongs to the caller after success. buf must go back to null, because a
        // non-null pointer is taken as the caller's own buffer.
        vfree(buf);
        buf = nullptr;
        // A piece at an offset into the caller's buffer.
        std::string piece(1000, '?');
        // Already non-null, so the data goes into piece and no buffer is made. The limit of 1000
        // is then the room available.
        void *mine = piece.data();
        EXPECT_EQ(kernel_read_file(rf, 4000, &mine, 1000, &size, READING_UNKNOWN), 1000);
        EXPECT_EQ(piece, data.substr(4000, 1000));
        // The size slot gives the length of the whole file, not of the piece.
        EXPECT_EQ(size, 10000u);
        // A read at an offset needs a buffer from the caller; here buf is null.
        EXPECT_EQ(kernel_read_file(rf, 4000, &buf, 1000, &size, READING_UNKNOWN), -EINVAL) << "no caller buffer";
        EXPECT_EQ(atomic_read(&rf->f_inode->i_writecount), writers) << "writers allowed again";
        // A file that ends early: -EIO, and the buffer made for it is gone.
        shrunk_fops = *rf->f_op;
        shrunk_fops.read_iter = at_end_read_iter;
        const file_ops *saved = rf->f_op;
        rf->f_op = &shrunk_fops;
        buf = nullptr;
        EXPECT_EQ(kernel_read_file(rf, 0, &buf, 20000, &size, READING_UNKNOWN), -EIO);
        EXPECT_EQ(buf, nullptr);
        // The descriptor form below uses this same open file, so its real table must be back
        // first.
        rf->f_op = saved;
        // By descriptor and by path.
        EXPECT_EQ(kernel_read_file_from_fd(r, 0, &buf, 20000, &size, READING_UNKNOWN), 10000);
        vfree(buf);
        buf = nullptr;
        EXPECT_EQ(kernel_read_file_from_fd(99, 0, &buf, 20000, &size, READING_UNKNOWN), -EBADF);
        // Open for writing only, which gives -EBADF just like a number with no file behind it.
        int wo = open_fd(t, "wo", O_CREAT | O_WRONLY);
        EXPECT_EQ(kernel_read_file_from_fd(wo, 0, &buf, 20000, &size, READING_UNKNOWN), -EBADF);
        EXPECT_EQ(kernel_read_file_from_path("", 0, &buf, 20000, &size, READING_UNKNOWN), -EINVAL);
        EXPECT_EQ(kernel_read_file_from_path(nullptr, 0, &buf, 20000, &size, READING_UNKNOWN), -EINVAL);
        EXPECT_EQ(kernel_read_file_from_path("missing", 0, &buf, 20000, &size, READING_UNKNOWN), -ENOENT);
        // This form opens and closes the file itself. It succeeds because no descriptor in the
        // test has "f" open for writing by now.
        EXPECT_EQ(kernel_read_file_from_path("f", 0, &buf, 20000, &size, READING_UNKNOWN), 10000);
        vfree(buf);
        for (int fd : {e, r, wo})
            close_fd(fd);
    });
}

// ---- Backing files ----------------------------------------------------------------------------

struct seen_state {
    // Compared as pointers to see whose credentials were in force during the slot; no reference is
    // held.
    const cred *read_cred = nullptr, *write_cred = nullptr, *mmap_cred = nullptr;
    const struct file *desc_file = nullptr;
    unsigned long desc_range = 0;
    int accessed = 0, end_writes = 0;
    vorel::ssize_t end_write_ret = 0;
    struct file *accessed_file = nullptr;
    // The request that rec_write_iter left unfinished. The test completes it by hand.
    kiocb *queued = nullptr;
    int completions = 0;
    long completion_res = 0;
    loff_t completion_pos = 0;
};
seen_state seen;
file_ops real_fops; // the real file's table with recording slots around tmpfs's own

// Notes the credentials and lets tmpfs do the read, so data and position are real.
vorel::ssize_t rec_read_iter(kiocb *iocb, iov_iter *to)
{
    seen.read_cred = current_cred();
    return shmem_file_operations.read_iter(iocb, to);
}
vorel::ssize_t rec_write_iter(kiocb *iocb, iov_iter *from)
{
    seen.write_cred = current_cred();
    if (!is_sync_kiocb(iocb)) {
        // Queued: completes later, a tenth of what was asked.
        size_t n = iov_iter_count(from) / 10;
        iov_iter_advance(from, n);
        // The position moves at once, while the result comes later: 1000 bytes asked at 200 leave
        // it at 300.
        iocb->ki_pos += loff_t(n);
        seen.queued = iocb;
        // Tells the caller that the result will arrive through ki_complete, so the request must
        // stay alive until then.
        return -EIOCBQUEUED;
    }
    return shmem_file_operations.write_iter(iocb, from);
}
// Empty, as the test compares its address alone.
const vm_operations_struct rec_vm_ops = {};
// Works on a description and never sees the area itself. The operations and the flag set here must
// therefore be carried over to the area by the caller, which the test checks.
int rec_mmap_prepare(vm_area_desc *desc)
{
    seen.mmap_cred = current_cred();
    seen.desc_file = desc->file;
    seen.desc_range = desc->end - desc->start;
    desc->vm_ops = &rec_vm_ops;
    desc->vm_flags |= VM_DONTEXPAND;
    return 0;
}

int rec_mmap(struct file *, vm_area_struct *)
{
    seen.mmap_cred = current_cred();
    return 0;
}
void rec_accessed(struct file *f)
{
    seen.accessed++;
    seen.accessed_file = f;
}
void rec_end_write(kiocb *, vorel::ssize_t ret)
{
    seen.end_writes++;
    seen.end_write_ret = ret;
}
// Reads the position inside the callback, so it shows whether the clone's position had been copied
// back before the user was told.
void user_complete(kiocb *iocb, long res)
{
    seen.completions++;
    seen.completion_res = res;
    seen.completion_pos = iocb->ki_pos;
}

// Owns the two descriptors, the backing file and the mounter credentials, and releases them in its
// destructor. Tests may change real_fops freely, since the next fixture fills it in again.
struct backing_fixture {
    int user_fd, real_fd;
    struct file *user, *backing = nullptr;
    cred *mounter;
    backing_file_ctx ctx;
    explicit backing_fixture(dirops_test::tree &t)
    {
        // Set up once per process and shared by the tests, hence the static flag.
        static bool cache_made = false;
        if (!cache_made) {
            EXPECT_EQ(backing_aio_init(), 0);
            cache_made = true;
        }
        user_fd = open_fd(t, "user");
        real_fd = open_fd(t, "real");
        user = file_of(user_fd);
        EXPECT_EQ(write_fd(real_fd, pattern(8192)), 8192);
        // A separate copy of the current credentials. The contents are alike, but the pointer
        // differs, and that is how the tests tell a switch took place.
        mounter = prepare_creds();
        ctx = {mounter, rec_accessed, rec_end_write};
        struct file *real = file_of(real_fd);
        // Opens the real file's path for a second time on behalf of the user file, whose path it
        // remembers.
        backing = backing_file_open(user, O_RDWR, &real->f_path, current_cred());
        EXPECT_FALSE(IS_ERR(backing));
        real_fops = shmem_file_operations;
        real_fops.read_iter = rec_read_iter;
        real_fops.write_iter = rec_write_iter;
        real_fops.mmap = rec_mmap; // the classic slot in place of tmpfs's preparation
        real_fops.mmap_prepare = nullptr;
        backing->f_op = &real_fops;
        // Comes last, so that nothing done during the setup is counted.
        seen = {};
    }
    ~backing_fixture()
    {
        // The table is put back before the last reference goes, so the release runs with tmpfs's
        // own slots.
        backing->f_op = &shmem_file_operations;
        fput(backing);
        put_cred(mounter);
        close_fd(user_fd);
        close_fd(real_fd);
    }
};

TEST_F(whole_file_t, a_file_that_is_not_a_backing_file_warns_once_and_gives_eio)
{
    run([](dirops_test::tree &t) {
        backing_fixture b(t);
        warn_capture w;
        char buf[8];
        kvec kv = {buf, sizeof buf};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof buf);
        kiocb iocb;
        init_sync_kiocb(&iocb, b.user);
        // The user file is passed where a backing file belongs.
        EXPECT_EQ(backing_file_read_iter(b.user, &it, &iocb, 0, &b.ctx), -EIO);
        EXPECT_EQ(backing_file_write_iter(b.user, &it, &iocb, 0, &b.ctx), -EIO);
        // The null area does no harm here, because the check of the file comes before any use of
        // it.
        EXPECT_EQ(backing_file_mmap(b.user, nullptr, &b.ctx), -EIO);
        EXPECT_EQ(w.traps, 1) << "one warning";
        // A refused call must reach neither callback.
        EXPECT_EQ(seen.accessed + seen.end_writes, 0);
        EXPECT_TRUE(b.backing->f_mode & FMODE_BACKING);
        EXPECT_EQ(backing_file_user_path(b.backing)->dentry, b.user->f_path.dentry) << "users see the user file";
    });
}

TEST_F(whole_file_t, forwarded_calls_run_with_the_context_credentials_and_call_back)
{
    run([](dirops_test::tree &t) {
        backing_fixture b(t);
        char buf[100];
        kvec kv = {buf, sizeof buf};
        iov_iter it;
        kiocb iocb;
        init_sync_kiocb(&iocb, b.user);
        // Empty: 0, the slot not reached, no callback.
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, 0);
        EXPECT_EQ(backing_file_read_iter(b.backing, &it, &iocb, 0, &b.ctx), 0);
        EXPECT_EQ(seen.read_cred, nullptr);
        EXPECT_EQ(seen.accessed, 0);
        // Read at the user request's position, which moves.
        iocb.ki_pos = 50;
        // Set up again with the full 100 bytes. Read from position 50, they take the request to
        // 150.
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof buf);
        EXPECT_EQ(backing_file_read_iter(b.backing, &it, &iocb, 0, &b.ctx), 100);
        EXPECT_EQ(std::string(buf, 100), pattern(100, 50));
        EXPECT_EQ(iocb.ki_pos, 150);
        EXPECT_EQ(seen.read_cred, b.mounter);
        // The switch must not outlast the call, or the caller would go on with the mounter's
        // credentials.
        EXPECT_NE(current_cred(), static_cast<const cred *>(b.mounter)) << "switched back";
        EXPECT_EQ(seen.accessed, 1);
        // The callback is given the user file, though the data came from the backing one.
        EXPECT_EQ(seen.accessed_file, b.user);
        // Write.
        std::memcpy(buf, "WRITTEN", 7);
        iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 7);
        iocb.ki_pos = 0;
        EXPECT_EQ(backing_file_write_iter(b.backing, &it, &iocb, 0, &b.ctx), 7);
        EXPECT_EQ(seen.write_cred, b.mounter);
        EXPECT_EQ(seen.end_writes, 1);
        EXPECT_EQ(seen.end_write_ret, 7);
        EXPECT_EQ(read_at(b.backing, 0, 7), "WRITTEN");
        // Splices both ways through a pipe.
        pipe_fds p = make_pipe();
        pipe_info *pi = pipe_of(p.rd);
        // The splice takes its offset from the request as well: 4096 + 300 = 4396.
        iocb.ki_pos = 4096;
        EXPECT_EQ(backing_file_splice_read(b.backing, &iocb, pi, 300, 0, &b.ctx), 300);
        EXPECT_EQ(iocb.ki_pos, 4396);
        EXPECT_EQ(seen.accessed, 2);
        iocb.ki_pos = 10;
        EXPECT_EQ(backing_file_splice_write(pi, b.backing, &iocb, 300, 0, &b.ctx), 300);
        EXPECT_EQ(seen.end_writes, 2);
        // The pipe carried the bytes from 4096, and they now lie at offset 10.
        EXPECT_EQ(read_at(b.backing, 10, 300), pattern(300, 4096));
        close_pipe(p);
        // A mapping: the area refers to the backing file, the user file is told.
        vm_area_struct vma = {};
        // The area owns a reference to its file. The mapping swaps it for one on the backing file,
        // which the test drops through vma.file afterwards.
        vma.file = get_file(b.user);
        EXPECT_EQ(backing_file_mmap(b.backing, &vma, &b.ctx), 0);
        EXPECT_EQ(vma.file, b.backing);
        EXPECT_EQ(seen.mmap_cred, b.mounter);
        EXPECT_EQ(seen.accessed, 3);
        EXPECT_EQ(seen.accessed_file, b.user);
        fput(vma.file);
        // Without a mapping slot: -ENODEV.
        real_fops.mmap = nullptr;
        EXPECT_EQ(backing_file_mmap(b.backing, &vma, &b.ctx), -ENODEV);
        // A preparation-only backing file maps the existing area through a description of it.
        real_fops.mmap_prepare = rec_mmap_prepare;
        vma.file = get_file(b.user);
        // A range of 0x2000 bytes at page offset 3. Both must pass through the description
        // unharmed.
        vma.start = 0x10000000;
        vma.end = 0x10002000;
        vma.pgoff = 3;
        // Cleared because the earlier mapping stored the same pointer, which would satisfy the
        // check below without a new call.
        seen.mmap_cred = nullptr;
        EXPECT_EQ(backing_file_mmap(b.backing, &vma, &b.ctx), 0);
        EXPECT_EQ(vma.file, b.backing);
        EXPECT_EQ(seen.mmap_cred, b.mounter);
        EXPECT_EQ(seen.desc_file, b.backing);
        EXPECT_EQ(seen.desc_range, 0x2000u);
        EXPECT_EQ(vma.pgoff, 3u);
        EXPECT_EQ(vma.ops, &rec_vm_ops);
        EXPECT_EQ(vma.flags & VM_DONTEXPAND, VM_DONTEXPAND);
        fput(vma.file);
        real_fops.mmap_prepare = nullptr;
    });
}

TEST_F(whole_file_t, a_queued_write_completes_through_the_user_request)
{
    run([](dirops_test::tree &t) {
        backing_fixture b(t);
        char buf[1000] = {};
        kvec kv = {buf, sizeof buf};
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, sizeof buf);
        kiocb iocb;
        init_sync_kiocb(&iocb, b.user);
        // A completion function is what makes the request asynchronous, so rec_write_iter takes
        // its queued branch.
        iocb.ki_complete = user_complete;
        iocb.ki_pos = 200;
        EXPECT_EQ(backing_file_write_iter(b.backing, &it, &iocb, 0, &b.ctx), -EIOCBQUEUED);
        ASSERT_NE(seen.queued, nullptr);
        EXPECT_NE(seen.queued, &iocb) << "a clone on the backing file";
        EXPECT_EQ(seen.queued->ki_filp, b.backing);
        EXPECT_EQ(seen.completions, 0);
        // Plays the part of the device: the clone finishes with 100 bytes, a tenth of the 1000
        // asked.
        seen.queued->ki_complete(seen.queued, 100);
        // The completion is finished on the superblock's work queue, not inside ki_complete.
        // Without the flush the checks below could run before the user's callback.
        flush_workqueue(b.user->f_inode->i_sb->s_dio_done_wq);
        EXPECT_EQ(seen.completions, 1);
        EXPECT_EQ(seen.completion_res, 100);
        EXPECT_EQ(seen.completion_pos, 300) << "the clone's position copied back";
        // The end-of-write callback also waits for the completion and gets the real count, not
        // -EIOCBQUEUED.
        EXPECT_EQ(seen.end_writes, 1);
        EXPECT_EQ(seen.end_write_ret, 100);
    });
}

} // namespace
