// The kernel side of the buffered-write benchmark: a 1 MiB regular file of a fixture instance
// whose write_begin finds or creates the folio and whose write_end marks it up to date and
// dirty, opened as a pseudo file and written once so that every folio is cached, and the loop
// the benchmark times (the whole file in 4 KiB writes through generic_perform_write).
#include <uapi/vorel/fcntl.h>
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/mount.h>
#include <vorel/pagemap.h>
#include <vorel/rcupdate.h>
#include <vorel/uio.h>
#include <vorel/writeback.h>

#include "../tests/shared/fs_root.h"

void bench_blocking(void (*fn)(void *), void *arg);
namespace {

using namespace vorel;

constexpr size_t FILE_BYTES = 1 << 20, WRITE_BYTES = 4096;

fs_type fwbench_fs = {"filewritebenchfs", 0, fixture_root_init_fs_context, nullptr, kill_anon_super, nullptr,
                      nullptr, {}};

int fwbench_write_begin(const kiocb *, address_space *mapping, loff_t pos, unsigned, folio **foliop, void **)
{
    folio *f = __filemap_get_folio(mapping, pgoff_t(u64(pos) >> PAGE_SHIFT), PCF_WRITE_BEGIN, GFP_KERNEL);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    *foliop = f;
    return 0;
}

int fwbench_write_end(const kiocb *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, folio *f,
                      void *)
{
    if (copied == len)
        folio_set_uptodate(f);
    folio_mark_dirty(f);
    if (pos + loff_t(copied) > i_size_read(mapping->host))
        i_size_write(mapping->host, pos + loff_t(copied));
    folio_unlock(f);
    folio_put(f);
    return int(copied);
}

constexpr address_space_ops fwbench_aops = [] {
    address_space_ops a{};
    a.dirty_folio = filemap_dirty_folio;
    a.write_begin = fwbench_write_begin;
    a.write_end = fwbench_write_end;
    return a;
}();
constexpr file_ops fwbench_fops = [] {
    file_ops f{};
    f.write_iter = generic_file_write_iter;
    return f;
}();

vfsmount *fwbench_mnt;
struct file *fwbench_file;

ssize_t write_at(loff_t pos, const void *buf, size_t len)
{
    kiocb k{};
    k.ki_filp = fwbench_file;
    k.ki_pos = pos;
    kvec v = {const_cast<void *>(buf), len};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, len);
    return generic_perform_write(&k, &it);
}

} // namespace

bool filemap_write_bench_setup()
{
    if (fwbench_file)
        return true;
    if (register_filesystem(&fwbench_fs))
        return false;
    fwbench_mnt = kern_mount(&fwbench_fs);
    if (IS_ERR(fwbench_mnt))
        return false;
    inode *ino = new_inode(fwbench_mnt->mnt_sb);
    if (!ino)
        return false;
    ino->i_ino = 2;
    ino->i_mode = S_IFREG | 0644;
    ino->i_mapping->aops = &fwbench_aops;
    fwbench_file = alloc_file_pseudo(ino, fwbench_mnt, "bench", O_RDWR, &fwbench_fops);
    if (IS_ERR(fwbench_file)) {
        fwbench_file = nullptr;
        iput(ino);
        return false;
    }
    static char warm[WRITE_BYTES];
    for (size_t pos = 0; pos < FILE_BYTES; pos += WRITE_BYTES)
        if (write_at(loff_t(pos), warm, WRITE_BYTES) != ssize_t(WRITE_BYTES))
            return false;
    return true;
}

// n writes of the whole cached file in 4 KiB pieces from buf; the bytes written.
unsigned long long filemap_write_bench_pass(unsigned long long n, const void *buf)
{
    unsigned long long total = 0;
    for (unsigned long long i = 0; i < n; i++)
        for (size_t pos = 0; pos < FILE_BYTES; pos += WRITE_BYTES)
            total += (unsigned long long)write_at(loff_t(pos), buf, WRITE_BYTES);
    return total;
}

// The file with its dirty folios (cancelled when the inode is evicted), the instance and the
// type go again: blocking steps, run by process 1.
void filemap_write_bench_teardown()
{
    bench_blocking(
        [](void *) {
            if (fwbench_file)
                fput(fwbench_file);
            fwbench_file = nullptr;
            flush_delayed_fput();
            if (fwbench_mnt && !IS_ERR(fwbench_mnt))
                kern_unmount(fwbench_mnt);
            fwbench_mnt = nullptr;
            unregister_filesystem(&fwbench_fs);
            rcu_barrier();
        },
        nullptr);
}
