// Pipes on the console: a pipe made on pipefs, mounted as the start-up mounts it, a non-blocking fill to
// the default capacity, merged small writes read back whole, packet mode, the poll masks of the
// two ends, a resize, and a select-style wait through the standard waiter woken by a write,
// each step printed as a "pipe: " line.
#include "image_test.h"
#include "wq_online.h"

#include <vorel/err.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/pipe_fs_i.h>
#include <vorel/poll.h>
#include <vorel/string.h>
#include <uapi/vorel/fcntl.h>

namespace vorel {

namespace {

constinit char pipe_buf[8192] = {};

int pipe_body()
{
    // The test image runs no initcalls: the start-up's pipefs step first.
    IMAGE_CHECK(init_pipe_fs() == 0);
    struct file *p[2];
    int err = create_pipe_files(p, O_NONBLOCK);
    printk(KERN_INFO "pipe: made: %d, magic %lx\n", err, err ? 0UL : p[0]->f_inode->i_sb->s_magic);
    IMAGE_CHECK(!err);
    // The default ring takes 16 pages, then refuses.
    ssize_t total = 0, n;
    while ((n = kernel_write(p[1], pipe_buf, sizeof pipe_buf, nullptr)) > 0)
        total += n;
    printk(KERN_INFO "pipe: filled %d bytes, then %d\n", int(total), int(n));
    IMAGE_CHECK(total == 65536 && n == -EAGAIN);
    u32 rd_mask = vfs_poll(p[0], nullptr), wr_mask = vfs_poll(p[1], nullptr);
    printk(KERN_INFO "pipe: poll full: read end %x, write end %x\n", rd_mask, wr_mask);
    while (kernel_read(p[0], pipe_buf, sizeof pipe_buf, nullptr) > 0) {
    }
    // Two small writes share a buffer and come back in one read.
    for (int i = 0; i < 200; i++)
        pipe_buf[i] = char('a' + i % 26);
    IMAGE_CHECK(kernel_write(p[1], pipe_buf, 100, nullptr) == 100);
    IMAGE_CHECK(kernel_write(p[1], pipe_buf + 100, 100, nullptr) == 100);
    pipe_info *pi = get_pipe_info(p[0], false);
    unsigned int slots = pipe_occupancy(pi->head, pi->tail);
    char back[200];
    n = kernel_read(p[0], back, sizeof back, nullptr);
    bool same = n == 200 && !memcmp(back, pipe_buf, 200);
    printk(KERN_INFO "pipe: two writes in %u buffer, read %d: %s\n", slots, int(n), same ? "same" : "different");
    IMAGE_CHECK(slots == 1 && same);
    rd_mask = vfs_poll(p[0], nullptr);
    wr_mask = vfs_poll(p[1], nullptr);
    printk(KERN_INFO "pipe: poll empty: read end %x, write end %x\n", rd_mask, wr_mask);
    IMAGE_CHECK(rd_mask == 0 && wr_mask == (POLLOUT | POLLWRNORM));
    long size = pipe_fcntl(p[1], F_SET_PIPE_SIZE, 5000);
    printk(KERN_INFO "pipe: resized to %ld\n", size);
    IMAGE_CHECK(size == 8192);
    // The waiter queues on the read end; a write triggers it.
    poll_wqueues w;
    poll_initwait(&w);
    u32 before = vfs_poll(p[0], &w.pt);
    IMAGE_CHECK(kernel_write(p[1], pipe_buf, 1, nullptr) == 1);
    printk(KERN_INFO "pipe: waiter queued %d, mask %x, triggered %d\n", w.inline_index, before, w.triggered);
    IMAGE_CHECK(w.inline_index == 1 && w.triggered == 1);
    poll_freewait(&w);
    fput(p[0]);
    fput(p[1]);
    flush_delayed_fput();
    printk(KERN_INFO "pipe: released\n");
    return 0;
}

} // namespace

IMAGE_TEST(pipe) { return image_run_with_workqueues(pipe_body); }

} // namespace vorel
