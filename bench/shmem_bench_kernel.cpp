// The kernel side of the tmpfs benchmark: an unlinked 1 MiB file of the kernel-internal tmpfs
// instance, written once so that its pages exist, and the loop the benchmark times (the whole
// file written and read back in 4 KiB calls through its write_iter and read_iter).
#include <vorel/err.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/rcupdate.h>
#include <vorel/shmem_fs.h>
#include <vorel/uio.h>

void bench_blocking(void (*fn)(void *), void *arg);
namespace {

using namespace vorel;

constexpr size_t FILE_BYTES = 1 << 20, CALL_BYTES = 4096;

struct file *shbench_file;

ssize_t shbench_io(loff_t pos, void *buf, size_t len, bool write)
{
    kiocb k{};
    init_sync_kiocb(&k, shbench_file);
    k.ki_pos = pos;
    kvec v = {buf, len};
    iov_iter it;
    iov_iter_kvec(&it, write ? ITER_SOURCE : ITER_DEST, &v, 1, len);
    return write ? shbench_file->f_op->write_iter(&k, &it) : shbench_file->f_op->read_iter(&k, &it);
}

} // namespace

bool shmem_bench_setup()
{
    if (shbench_file)
        return true;
    shbench_file = shmem_kernel_file_setup("bench", 0, 0);
    if (IS_ERR(shbench_file)) {
        shbench_file = nullptr;
        return false;
    }
    static char warm[CALL_BYTES];
    for (size_t pos = 0; pos < FILE_BYTES; pos += CALL_BYTES)
        if (shbench_io(loff_t(pos), warm, CALL_BYTES, true) != ssize_t(CALL_BYTES))
            return false;
    return true;
}

// n rounds of the whole file written from buf and read back into it in 4 KiB calls; the bytes
// moved.
unsigned long long shmem_bench_pass(unsigned long long n, void *buf)
{
    unsigned long long total = 0;
    for (unsigned long long i = 0; i < n; i++) {
        for (size_t pos = 0; pos < FILE_BYTES; pos += CALL_BYTES)
            total += (unsigned long long)shbench_io(loff_t(pos), buf, CALL_BYTES, true);
        for (size_t pos = 0; pos < FILE_BYTES; pos += CALL_BYTES)
            total += (unsigned long long)shbench_io(loff_t(pos), buf, CALL_BYTES, false);
    }
    return total;
}

// The file and its pages go again: a blocking step, run by process 1.
void shmem_bench_teardown()
{
    bench_blocking(
        [](void *) {
            if (shbench_file)
                fput(shbench_file);
            shbench_file = nullptr;
            flush_delayed_fput();
            rcu_barrier();
        },
        nullptr);
}
