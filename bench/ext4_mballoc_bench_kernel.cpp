// The kernel side of the ext4 allocator benchmark (ext4_mballoc_bench.cpp): a volume image made
// by mke2fs copied into a registered memdisk, a node for it in a fixture root, the volume
// mounted through the mount context, and the measured loop of 8-block allocations through
// ext4_mb_new_blocks each freed again through ext4_free_blocks, run in a sleepable context.
// memdisk's header brings the host's containers in before the kernel's macros.
#include "tests/block/memdisk/memdisk.h"

#include <vorel/blkdev.h>
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/slab.h>
#include <vorel/string.h>

#include "../fs/ext4/ext4.h"
#include "../tests/shared/fs_root.h"
#include "vfs_bench_tree.h"

void bench_blocking(void (*fn)(void *), void *arg);
bool bench_disks_online();

namespace {

using namespace vorel;

fs_type mbbench_root_fs = {"mballocbenchfs", 0, fixture_root_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};

struct setup_args {
    const unsigned char *img;
    size_t len;
};

super_block *mb_sb;
inode *mb_owner;
unsigned mb_groups;

void setup_fn(void *arg)
{
    auto *a = static_cast<setup_args *>(arg);
    if (!bench_disks_online() || ext4_init_fs())
        return;
    memdisk::disk_config c;
    c.name = "mballocbench";
    c.nr_sectors = (a->len + 511) / 512;
    memdisk::memdisk *md = memdisk::create_disk(c);
    if (!md)
        return;
    md->record = false;
    memdisk::write_bytes(md, 0, a->img, a->len);
    dentry *root = bench_tree::mount_as_root(&mbbench_root_fs, "mballocbench", &bench_tree::cached_dir_ops);
    if (!root)
        return;
    dentry *node = bench_tree::add(root, "vol", S_IFBLK | 0600, &bench_tree::cached_dir_ops);
    if (!node)
        return;
    init_special_inode(node->d_inode, S_IFBLK | 0600, disk_devt(md->gd));
    fs_type *t = get_fs_type("ext4");
    if (!t)
        return;
    fs_context *fc = fs_context_for_mount(t, SBF_RDONLY);
    put_filesystem(t);
    if (IS_ERR(fc))
        return;
    fc->source = kstrdup("/vol", GFP_KERNEL);
    if (!fc->source || vfs_get_tree(fc))
        return;
    mb_sb = fc->root->d_sb;
    up_write(&mb_sb->s_umount);
    mb_owner = d_inode(mb_sb->s_root);
    mb_groups = EXT4_SB(mb_sb)->s_groups_count;
}

struct loop {
    unsigned long long n;
    u64 goal_step;
};

// n allocations of 8 blocks, each freed again; the goal walks the groups so that every group's
// buddy and bitmap take part.
void alloc_free_loop(void *arg)
{
    auto *l = static_cast<loop *>(arg);
    u64 blocks = ext4_blocks_count(mb_sb);
    for (unsigned long long i = 0; i < l->n; i++) {
        ext4_allocation_request ar = {};
        ar.inode = mb_owner;
        ar.goal = (i * l->goal_step) % blocks;
        ar.len = 8;
        int err = 0;
        u64 b = ext4_mb_new_blocks(nullptr, &ar, &err);
        if (err || ar.len == 0)
            __builtin_trap();
        ext4_free_blocks(nullptr, mb_owner, nullptr, b, ar.len, 0);
    }
}

} // namespace

// Mounts the image; the number of groups, or 0 when the set-up fails.
unsigned ext4_mballoc_bench_setup(const unsigned char *img, size_t len)
{
    static bool done;
    if (!done) {
        done = true;
        setup_args a = {img, len};
        bench_blocking(setup_fn, &a);
    }
    return mb_sb ? mb_groups : 0;
}

void ext4_mballoc_bench_run(unsigned long long n)
{
    loop l = {n, 256 + 8};
    bench_blocking(alloc_free_loop, &l);
}
