// The kernel side of the buffered-read benchmark: a 1 MiB regular file of a fixture instance,
// opened as a pseudo file and read once so that all its folios are cached, and the loop the
// benchmark times (the whole file in 4 KiB reads through its read_iter body).
#include <uapi/vorel/fcntl.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/mmzone.h>
#include <vorel/mount.h>
#include <vorel/pagemap.h>
#include <vorel/rcupdate.h>
#include <vorel/string.h>
#include <vorel/uio.h>

#include "../tests/shared/fs_root.h"


void bench_blocking(void (*fn)(void *), void *arg);
namespace {

using namespace vorel;

constexpr size_t FILE_BYTES = 1 << 20, READ_BYTES = 4096;

fs_type frbench_fs = {"filemapbenchfs", 0, fixture_root_init_fs_context, nullptr, kill_anon_super, nullptr,
                      nullptr, {}};

int frbench_read_folio(struct file *, folio *f)
{
    memset(page_address(&f->p), 0x5a, folio_bytes(f));
    folio_end_read(f, true);
    return 0;
}

constexpr address_space_ops frbench_aops = [] {
    address_space_ops a{};
    a.read_folio = frbench_read_folio;
    return a;
}();
constexpr file_ops frbench_fops = [] {
    file_ops f{};
    f.read_iter = generic_file_read_iter;
    return f;
}();

vfsmount *frbench_mnt;
struct file *frbench_file;

ssize_t read_at(loff_t pos, void *buf, size_t len)
{
    kiocb k{};
    k.ki_filp = frbench_file;
    k.ki_pos = pos;
    kvec v = {buf, len};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &v, 1, len);
    return generic_file_read_iter(&k, &it);
}

} // namespace

bool filemap_read_bench_setup()
{
    if (frbench_file)
        return true;
    if (register_filesystem(&frbench_fs))
        return false;
    frbench_mnt = kern_mount(&frbench_fs);
    if (IS_ERR(frbench_mnt))
        return false;
    inode *ino = new_inode(frbench_mnt->mnt_sb);
    if (!ino)
        return false;
    ino->i_ino = 2;
    ino->i_mode = S_IFREG | 0644;
    ino->i_mapping->aops = &frbench_aops;
    i_size_write(ino, FILE_BYTES);
    frbench_file = alloc_file_pseudo(ino, frbench_mnt, "bench", O_RDONLY, &frbench_fops);
    if (IS_ERR(frbench_file)) {
        frbench_file = nullptr;
        iput(ino);
        return false;
    }
    static char warm[READ_BYTES];
    for (size_t pos = 0; pos < FILE_BYTES; pos += READ_BYTES)
        if (read_at(loff_t(pos), warm, READ_BYTES) != ssize_t(READ_BYTES))
            return false;
    return true;
}

// n reads of the whole cached file in 4 KiB pieces into buf; the bytes read.
unsigned long long filemap_read_bench_pass(unsigned long long n, void *buf)
{
    unsigned long long total = 0;
    for (unsigned long long i = 0; i < n; i++)
        for (size_t pos = 0; pos < FILE_BYTES; pos += READ_BYTES)
            total += (unsigned long long)read_at(loff_t(pos), buf, READ_BYTES);
    return total;
}

// The file, its cached folios, the instance and the type go again.
// The tear-down waits for the file's delayed release and the instance's end: blocking steps,
// run by process 1.
void filemap_read_bench_teardown()
{
    bench_blocking(
        [](void *) {
            if (frbench_file)
                fput(frbench_file);
            frbench_file = nullptr;
            flush_delayed_fput();
            if (frbench_mnt && !IS_ERR(frbench_mnt))
                kern_unmount(frbench_mnt);
            frbench_mnt = nullptr;
            unregister_filesystem(&frbench_fs);
            rcu_barrier();
        },
        nullptr);
}
