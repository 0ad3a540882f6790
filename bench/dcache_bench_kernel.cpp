// The kernel side of the dentry-cache benchmark, apart from the host library's headers: one
// instance of a fixture file system with 65536 cached negative dentries under its root, their
// names hashed once, and the loops the benchmark times.
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/fs.h>
#include <vorel/fs_context.h>
#include <vorel/rcupdate.h>
#include <vorel/rwsem.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>

#include "../tests/shared/fs_root.h"

namespace {

using namespace vorel;

fs_type dbench_fs = {"dcachebenchfs", 0, fixture_root_init_fs_context, nullptr, kill_anon_super, nullptr, nullptr, {}};

constexpr unsigned CACHED = 65536;
dentry *root;
hashed_name *names;
char (*texts)[8];
dentry **made;

} // namespace

// Mounts the instance and makes the dentries, each cached (on the LRU and referenced) after
// two puts; false when the set-up fails.
bool dcache_bench_setup()
{
    if (root)
        return true;
    register_filesystem(&dbench_fs);
    fs_context *fc = fs_context_for_mount(&dbench_fs, 0);
    if (IS_ERR(fc) || vfs_get_tree(fc))
        return false;
    root = fc->root;
    up_write(&root->d_sb->s_umount);
    names = static_cast<hashed_name *>(kvmalloc(sizeof(hashed_name) * CACHED, GFP_KERNEL));
    texts = static_cast<char (*)[8]>(kvmalloc(8 * CACHED, GFP_KERNEL));
    made = static_cast<dentry **>(kvmalloc(sizeof(dentry *) * CACHED, GFP_KERNEL));
    if (!names || !texts || !made)
        return false;
    for (unsigned i = 0; i < CACHED; i++) {
        snprintf(texts[i], sizeof(texts[i]), "n%05u", i);
        names[i].name = reinterpret_cast<const unsigned char *>(texts[i]);
        names[i].len = 6;
        names[i].hash = full_name_hash(root, texts[i], 6);
        dentry *d = d_alloc(root, &names[i]);
        if (!d)
            return false;
        d_add(d, nullptr);
        dput(dget(d));
        made[i] = d;
    }
    for (unsigned i = 0; i < CACHED; i++)
        dput(made[i]);
    return true;
}

// Lockless hits, the sequence sample checked as a path walk does; the number found.  Spread
// names are taken all over the table (each chain and dentry a cache miss), the others among
// the first 256 (all in the processor's caches).
unsigned long dcache_bench_lookups(unsigned long long n, bool spread)
{
    unsigned long found = 0;
    rcu_read_lock();
    for (unsigned long long i = 0; i < n; i++) {
        unsigned seq;
        unsigned k = spread ? unsigned(i * 40503u) % CACHED : unsigned(i) % 256;
        dentry *d = __d_lookup_rcu(root, &names[k], &seq);
        if (d && !read_seqcount_retry(&d->d_seq, seq))
            found++;
    }
    rcu_read_unlock();
    return found;
}

// A reference taken and put again on a cached dentry: the put only finds it kept.
void dcache_bench_dput(unsigned long long n)
{
    for (unsigned long long i = 0; i < n; i++)
        dput(dget(made[i % CACHED]));
}
