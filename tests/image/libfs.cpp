// The in-memory file-system library on the console: a file system filled by simple_fill_super
// from a table of two files is pinned as an internal mount twice; its seq_file text is read
// through the VFS into user memory in small pieces, after a seek and at a position; its
// transaction file takes one write and answers it, refusing a second; statfs reports the
// library's totals; both pins are released again.
#include "image_test.h"
#include "user_space.h"
#include "wq_online.h"

#include <uapi/vorel/fcntl.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/mount.h>
#include <vorel/seq_file.h>
#include <vorel/sprintf.h>
#include <vorel/statfs.h>
#include <vorel/string.h>

namespace vorel {

using namespace image;

namespace {

constexpr unsigned long MAGIC = 0x4c494246;
constexpr unsigned long UA = 0x20000000; // the user buffer: one data page
constexpr int LINES = 40;                // "libfs line NN\n", 14 bytes each

void *lines_start(seq_file *, loff_t *pos) { return *pos < LINES ? pos : nullptr; }
void *lines_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return *pos < LINES ? pos : nullptr;
}
void lines_stop(seq_file *, void *) {}
int lines_show(seq_file *m, void *v)
{
    seq_printf(m, "libfs line %02d\n", int(*static_cast<loff_t *>(v)));
    return 0;
}
const seq_operations lines_ops = {lines_start, lines_stop, lines_next, lines_show};
int lines_open(inode *, struct file *f) { return seq_open(f, &lines_ops); }
const file_ops text_fops = {.llseek = seq_lseek, .read = seq_read, .open = lines_open, .release = seq_release};

// The answer to a request is "pong:" and the request.
ssize_t trans_write(struct file *f, const char *buf, size_t n, loff_t *)
{
    char *data = simple_transaction_get(f, buf, n);
    if (IS_ERR(data))
        return PTR_ERR(data);
    if (n + 5 > SIMPLE_TRANSACTION_LIMIT)
        return -EFBIG;
    memmove(data + 5, data, n);
    memcpy(data, "pong:", 5);
    simple_transaction_set(f, n + 5);
    return ssize_t(n);
}
const file_ops trans_fops = {.read = simple_transaction_read, .write = trans_write,
                             .release = simple_transaction_release};

const simple_file_entry files[] = {{nullptr}, {nullptr}, {"text", &text_fops, 0444}, {"trans", &trans_fops, 0600}, {""}};

int fill(super_block *sb, fs_context *) { return simple_fill_super(sb, MAGIC, files); }
int get_tree(fs_context *fc) { return get_tree_nodev(fc, fill); }
const fs_context_ops ctx_ops = {.free = nullptr, .dup = nullptr, .parse_param = nullptr, .parse_monolithic = nullptr,
                                .get_tree = get_tree};
int init_fs_context(fs_context *fc)
{
    fc->ops = &ctx_ops;
    return 0;
}
fs_type libfs_image_type = {"libfs_image", 0, init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};

char *ubuf() { return reinterpret_cast<char *>(UA); }

// The user buffer's first n bytes as a kernel string.
const char *shown(user_pages *u, size_t n)
{
    static char text[64];
    size_t k = 0;
    for (; k < n && k < sizeof(text) - 1; k++)
        text[k] = u->at(UA + k) == '\n' ? '|' : char(u->at(UA + k));
    text[k] = '\0';
    return text;
}

} // namespace

static int libfs_body();
IMAGE_TEST(libfs) { return image_run_with_workqueues(libfs_body); }

static int libfs_body()
{
    static const u32 prot[1] = {PTE_DATA};
    user_pages u;
    IMAGE_CHECK(u.make(UA, 1, prot));
    IMAGE_CHECK(register_filesystem(&libfs_image_type) == 0);

    vfsmount *mnt = nullptr;
    int count = 0;
    IMAGE_CHECK(simple_pin_fs(&libfs_image_type, &mnt, &count) == 0);
    vfsmount *first = mnt;
    IMAGE_CHECK(simple_pin_fs(&libfs_image_type, &mnt, &count) == 0);
    IMAGE_CHECK(mnt == first && count == 2);
    inode *root = d_inode(mnt->mnt_root);
    printk("libfs: pinned %s twice, count %d, root inode %llu mode %o links %u\n", libfs_image_type.name, count,
           root->i_ino, unsigned(root->i_mode), inode_nlink(root));
    path rootp = {mnt, mnt->mnt_root};

    // The seq_file text, read in pieces of 7 bytes into user memory.
    struct file *f = file_open_root(&rootp, "text", O_RDONLY, 0);
    IMAGE_CHECK(!IS_ERR(f));
    char want[LINES * 14 + 1];
    for (int i = 0; i < LINES; i++)
        snprintf(want + i * 14, 15, "libfs line %02d\n", i);
    size_t total = 0;
    bool same = true;
    for (;;) {
        ssize_t n = vfs_read(f, ubuf(), 7, &f->f_pos);
        IMAGE_CHECK(n >= 0 && n <= 7);
        if (!n)
            break;
        for (ssize_t k = 0; k < n; k++)
            same &= total + size_t(k) < sizeof(want) - 1 && u.at(UA + size_t(k)) == u8(want[total + size_t(k)]);
        total += size_t(n);
    }
    IMAGE_CHECK(same && total == LINES * 14);
    printk("libfs: read %zu bytes of text in 7-byte pieces\n", total);
    IMAGE_CHECK(vfs_llseek(f, 100, SEEK_SET) == 100);
    ssize_t n = vfs_read(f, ubuf(), 12, &f->f_pos);
    IMAGE_CHECK(n == 12 && f->f_pos == 112);
    printk("libfs: after a seek to 100: \"%s\"\n", shown(&u, size_t(n)));
    loff_t pos = 28;
    n = vfs_read(f, ubuf(), 14, &pos);
    IMAGE_CHECK(n == 14 && pos == 42 && f->f_pos == 112);
    printk("libfs: read at 28: \"%s\"\n", shown(&u, size_t(n)));
    IMAGE_CHECK(vfs_llseek(f, 0, SEEK_END) == -EINVAL);
    fput(f);

    // The transaction file: one request, its answer, and a second request refused.
    f = file_open_root(&rootp, "trans", O_RDWR, 0);
    IMAGE_CHECK(!IS_ERR(f));
    memcpy(&u.at(UA), "ping", 4);
    pos = 0;
    IMAGE_CHECK(vfs_write(f, ubuf(), 4, &pos) == 4);
    pos = 0;
    ssize_t second = vfs_write(f, ubuf(), 4, &pos);
    IMAGE_CHECK(second == -EBUSY);
    memset(&u.at(UA), 0, 64);
    pos = 0;
    n = vfs_read(f, ubuf(), 64, &pos);
    IMAGE_CHECK(n == 9);
    printk("libfs: transaction answer \"%s\", second write %zd\n", shown(&u, size_t(n)), second);
    fput(f);
    flush_delayed_fput();

    kstatfs st = {};
    IMAGE_CHECK(vfs_statfs(&rootp, &st) == 0);
    printk("libfs: statfs type %#x block size %d name length %u\n", st.f_type, st.f_bsize, st.f_namelen);
    IMAGE_CHECK(st.f_type == MAGIC && st.f_bsize == 4096 && st.f_namelen == 255);

    simple_release_fs(&mnt, &count);
    IMAGE_CHECK(mnt == first && count == 1);
    simple_release_fs(&mnt, &count);
    IMAGE_CHECK(!mnt && count == 0);
    printk("libfs: released both pins, count %d\n", count);
    printk("libfs: ok\n");
    return 0;
}

} // namespace vorel
