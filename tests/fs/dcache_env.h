// The dentry cache on the booted kernel: a testfs instance whose root gets children made here
// (directories with a lookup slot, regular files, symlinks), names hashed with their parent as
// salt, the dentry-state counters read through their sysctl handler, and the checks that
// freed objects went only after a grace period (the slab wipes objects it frees while
// init_on_free is set).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <vorel/dcache.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/sysctl.h>
#include <asm/alloc_fault.h>

#include "fs_env.h"
#include "../../fs/mount.h"

namespace dcache_test {

using namespace vorel;
using namespace fs_test;

inline dentry *dir_lookup(inode *, dentry *, unsigned int) { return nullptr; }
inline const char *link_body(dentry *, inode *, delayed_call *) { return "x"; }
inline constexpr inode_ops dir_iops = {.lookup = dir_lookup};
inline constexpr inode_ops link_iops = {.lookup = nullptr, .get_link = link_body};

// An unhashed inode of the instance with one reference.
inline inode *make_inode(super_block *sb, umode_t mode, u64 ino)
{
    inode *i = new_inode(sb);
    i->i_ino = ino;
    i->i_mode = mode;
    if (S_ISDIR(mode))
        i->i_op = &dir_iops;
    else if (S_ISLNK(mode))
        i->i_op = &link_iops;
    return i;
}

// A name and its hash under parent, as path walking computes it.  The text lives as long as the
// record.
struct qname {
    std::string text;
    hashed_name q;
    qname(const dentry *parent, std::string s) : text(std::move(s))
    {
        q.name = reinterpret_cast<const unsigned char *>(text.data());
        q.len = u32(text.size());
        q.hash = full_name_hash(parent, text.data(), q.len);
    }
    // &name is the record, as the calls want it.
    hashed_name *operator&() { return &q; }
};

// A hashed child: positive with a new inode of the mode (0 for negative).
inline dentry *child(dentry *parent, const std::string &name, umode_t mode = S_IFREG | 0644, u64 ino = 0)
{
    qname n(parent, name);
    dentry *d = d_alloc(parent, &n.q);
    if (!d)
        return nullptr;
    static u64 next_ino = 1000;
    d_add(d, mode ? make_inode(parent->d_sb, mode, ino ? ino : next_ino++) : nullptr);
    return d;
}

inline std::string name_of(const dentry *d) { return std::string(reinterpret_cast<const char *>(d->d_name.name), d->d_name.len); }

// The three counters and the two constants, as /proc/sys/fs/dentry-state shows them.
inline dentry_stat_t stat()
{
    char buf[128];
    size_t len = sizeof(buf);
    loff_t pos = 0;
    proc_nr_dentry(&fs_dcache_sysctls[0], 0, buf, &len, &pos);
    return dentry_stat;
}

// The slab freed the object while init_on_free was set: it is zero but for at most one word,
// where the slab may keep its free-list link.
inline bool wiped(const void *p, size_t n)
{
    const auto *w = static_cast<const volatile u32 *>(p);
    int nonzero = 0;
    for (size_t i = 0; i < n / 4; i++)
        nonzero += w[i] != 0;
    return nonzero <= 1;
}

struct init_on_free_guard {
    bool old = init_on_free;
    init_on_free_guard() { init_on_free = true; }
    ~init_on_free_guard() { init_on_free = old; }
};

inline bool on_dentry_lru(const dentry *d) { return (d->d_flags & (DF_LRU | DF_SHRINK_LIST)) == DF_LRU; }

inline unsigned long lru_count(super_block *sb) { return list_lru_count_one(&sb->s_dentry_lru, 0, nullptr); }

// A shrink request for the instance's dentry LRU.
inline long prune(super_block *sb, unsigned long n)
{
    shrink_control sc = {GFP_KERNEL, 0, n, n, nullptr};
    return prune_dcache_sb(sb, &sc);
}

} // namespace dcache_test
