// The kernel side of the lock benchmark: two tmpfs files of the kernel-internal instance, one
// with 1,000 separate one-byte write locks of one owner, 4 bytes apart, and the loop the
// benchmark times: a write lock of a free range between held ones and its unlock.
#include <vorel/err.h>
#include <vorel/fcntl.h>
#include <vorel/file.h>
#include <vorel/filelock.h>
#include <vorel/fs.h>
#include <vorel/shmem_fs.h>

namespace {

using namespace vorel;

constexpr int HELD = 1000;

struct file *crowded_file, *lone_file;
int owner;

void request(file_lock *fl, struct file *f, int type, s64 start, s64 end)
{
    locks_init_lock(fl);
    fl->c.flc_flags = FLK_POSIX;
    fl->c.flc_owner = &owner;
    fl->c.flc_pid = 1;
    fl->c.flc_file = f;
    fl->c.flc_type = u8(type);
    fl->fl_start = start;
    fl->fl_end = end;
}

} // namespace

bool locks_bench_setup()
{
    if (crowded_file)
        return true;
    if (!filelock_cache && filelock_init())
        return false;
    crowded_file = shmem_kernel_file_setup("locks-crowded", 0, 0);
    lone_file = shmem_kernel_file_setup("locks-lone", 0, 0);
    if (IS_ERR(crowded_file) || IS_ERR(lone_file))
        return false;
    for (int i = 0; i < HELD; i++) {
        file_lock fl;
        request(&fl, crowded_file, F_WRLCK, s64(i) * 4, s64(i) * 4);
        if (posix_lock_inode(crowded_file->f_inode, &fl, nullptr))
            return false;
    }
    return true;
}

// n pairs of a lock of a free byte in the middle of the held ones (touching none) and its
// unlock; the number
// of pairs that succeeded.
unsigned long locks_bench_pair(unsigned long long n, bool crowded)
{
    struct file *f = crowded ? crowded_file : lone_file;
    s64 at = crowded ? s64(HELD / 2) * 4 + 2 : 0;
    unsigned long ok = 0;
    for (unsigned long long i = 0; i < n; i++) {
        file_lock fl;
        request(&fl, f, F_WRLCK, at, at);
        int a = posix_lock_inode(f->f_inode, &fl, nullptr);
        request(&fl, f, F_UNLCK, at, at);
        int b = posix_lock_inode(f->f_inode, &fl, nullptr);
        ok += a == 0 && b == 0;
    }
    return ok;
}
