// The kernel side of the inode-cache benchmark, apart from the host library's headers (whose
// error-number macros the kernel's headers cannot live beside): one instance of a fixture file
// system with 4096 cached inodes, and the loops the benchmark times.
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>

#include "../tests/shared/fs_root.h"

namespace {

using namespace vorel;

fs_type bench_fs = {"benchfs", 0, fixture_root_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};

constexpr unsigned CACHED = 4096;
constexpr u64 FIRST = 100;
super_block *sb;
inode *held[CACHED];
u64 next_miss = 1u << 20;

} // namespace

// Mounts the instance and sets up the cached inodes, each with the caller's reference; false
// when the mount fails.
bool inode_bench_setup()
{
    if (sb)
        return true;
    register_filesystem(&bench_fs);
    fs_context *fc = fs_context_for_mount(&bench_fs, 0);
    if (IS_ERR(fc) || vfs_get_tree(fc))
        return false;
    sb = fc->root->d_sb;
    up_write(&sb->s_umount);
    for (unsigned i = 0; i < CACHED; i++) {
        inode *in = iget_locked(sb, FIRST + i);
        in->i_mode = S_IFREG | 0644;
        unlock_new_inode(in);
        held[i] = in;
    }
    return true;
}

// Drops the setup's references: the inodes stay cached, unused, on the LRU.
void inode_bench_drop_held()
{
    for (inode *&in : held) {
        iput(in);
        in = nullptr;
    }
}

void inode_bench_hits(unsigned long long n)
{
    for (unsigned long long i = 0; i < n; i++)
        iput(iget_locked(sb, FIRST + (i % CACHED)));
}

void inode_bench_misses(unsigned long long n)
{
    for (unsigned long long i = 0; i < n; i++) {
        inode *in = iget_locked(sb, next_miss++);
        unlock_new_inode(in);
        clear_nlink(in);
        iput(in);
        if (i % 1000 == 999)
            rcu_barrier();
    }
    rcu_barrier();
}

void inode_bench_unhashed(unsigned long long n)
{
    for (unsigned long long i = 0; i < n; i++) {
        iput(new_inode(sb));
        if (i % 1000 == 999)
            rcu_barrier();
    }
    rcu_barrier();
}
