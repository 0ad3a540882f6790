// Extended attributes and ACLs on the booted kernel: a testfs tree (tests/files/files_env.h)
// whose super block serves "user.", "trusted." and "security." names from the in-memory store
// of each inode (with the owner's limits) and the two ACL names from the inode's ACL cache
// alone, as an in-memory file system does; files of any mode made with that table; user
// copies of names, values and records; and a snapshot of an inode's names and values to show
// that a refused call changed nothing.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <vorel/filelock.h>
#include <vorel/posix_acl.h>
#include <vorel/xattr.h>

#include "../files/files_env.h"
#include "attr_env.h"

namespace xattr_test {

using namespace vorel;
using namespace files_test;
using attr_test::as_user;
using attr_test::cap;

// The store of one inode (its i_private) and the counters of the instance.
struct xnode {
    simple_xattrs *xattrs = nullptr;
};
inline simple_xattr_limits limits;
inline bool unlimited; // stores without the instance's limits

inline xnode *xnode_of(inode *i) { return static_cast<xnode *>(i->i_private); }

inline int xfs_get(const xattr_handler *h, dentry *, inode *i, const char *suffix, void *buffer, size_t size)
{
    simple_xattrs *xattrs = xnode_of(i)->xattrs;
    if (!xattrs)
        return -ENODATA;
    return simple_xattr_get(xattrs, xattr_full_name(h, suffix), buffer, size);
}

inline int xfs_set(const xattr_handler *h, struct mnt_idmap *, dentry *, inode *i, const char *suffix, const void *value,
                   size_t size, int flags)
{
    simple_xattrs *xattrs = simple_xattrs_lazy_alloc(&xnode_of(i)->xattrs, value, flags);
    if (IS_ERR_OR_NULL(xattrs))
        return int(PTR_ERR_OR_ZERO(xattrs));
    int error;
    if (unlimited) {
        simple_xattr *old = simple_xattr_set(xattrs, xattr_full_name(h, suffix), value, size, flags);
        error = int(PTR_ERR_OR_ZERO(old));
        if (!IS_ERR(old))
            simple_xattr_free_rcu(old);
    } else {
        error = simple_xattr_set_limited(xattrs, &limits, xattr_full_name(h, suffix), value, size, flags);
    }
    if (!error)
        inode_set_ctime_current(i);
    return error;
}

inline constexpr xattr_handler user_handler = {nullptr, XATTR_USER_PREFIX, 0, nullptr, xfs_get, xfs_set};
inline constexpr xattr_handler trusted_handler = {nullptr, XATTR_TRUSTED_PREFIX, 0, nullptr, xfs_get, xfs_set};
inline constexpr xattr_handler security_handler = {nullptr, XATTR_SECURITY_PREFIX, 0, nullptr, xfs_get, xfs_set};
inline const xattr_handler *const xfs_handlers[] = {&nop_posix_acl_access, &nop_posix_acl_default,
                                                    &security_handler, &trusted_handler, &user_handler, nullptr};

inline vorel::ssize_t xfs_listxattr(dentry *d, char *buffer, size_t size)
{
    return simple_xattr_list(d->d_inode, xnode_of(d->d_inode)->xattrs, buffer, size);
}

// setattr that rewrites the access ACL when the mode changes, as an ACL file system does.
inline int xfs_setattr(struct mnt_idmap *idmap, dentry *d, iattr *attr)
{
    int error = simple_setattr(idmap, d, attr);
    if (!error && (attr->ia_valid & IA_MODE))
        error = posix_acl_chmod(idmap, d, d->d_inode->i_mode);
    return error;
}

inline constexpr inode_ops xfs_dir_iops = {.lookup = dcache_test::dir_lookup, .get_link = nullptr,
                                           .permission = nullptr, .get_acl = nullptr, .readlink = nullptr,
                                           .create = nullptr, .link = nullptr, .unlink = nullptr,
                                           .symlink = nullptr, .mkdir = nullptr, .rmdir = nullptr,
                                           .mknod = nullptr, .rename = nullptr, .setattr = xfs_setattr,
                                           .getattr = nullptr, .listxattr = xfs_listxattr, .fiemap = nullptr,
                                           .update_time = nullptr, .flush_lazytime = nullptr,
                                           .atomic_open = nullptr, .tmpfile = nullptr, .get_dentry_acl = nullptr,
                                           .set_acl = simple_set_acl};
inline constexpr inode_ops xfs_iops = {.lookup = nullptr, .get_link = nullptr, .permission = nullptr,
                                       .get_acl = nullptr, .readlink = nullptr, .create = nullptr, .link = nullptr,
                                       .unlink = nullptr, .symlink = nullptr, .mkdir = nullptr, .rmdir = nullptr,
                                       .mknod = nullptr, .rename = nullptr, .setattr = xfs_setattr,
                                       .getattr = nullptr, .listxattr = xfs_listxattr, .fiemap = nullptr,
                                       .update_time = nullptr, .flush_lazytime = nullptr, .atomic_open = nullptr,
                                       .tmpfile = nullptr, .get_dentry_acl = nullptr, .set_acl = simple_set_acl};

void user_arenas();

// The tree with the attribute table on its super block and root; files made by add() carry it.
struct xtree : tree {
    std::vector<xnode *> nodes;
    explicit xtree(bool acls = true)
    {
        a.sb->s_xattr = xfs_handlers;
        if (acls)
            a.sb->s_flags |= SBF_POSIXACL;
        prepare(R->d_inode);
        R->d_inode->i_op = &xfs_dir_iops;
        simple_xattr_limits_init(&limits);
        unlimited = false;
        user_arenas();
    }
    ~xtree()
    {
        for (dentry *d : held)
            release(d->d_inode);
        release(R->d_inode);
        for (xnode *n : nodes)
            delete n;
    }
    void prepare(inode *i)
    {
        auto *n = new xnode;
        nodes.push_back(n);
        i->i_private = n;
        i->i_opflags |= IOPF_XATTR;
        // An in-memory file system knows its inodes have no ACL until one is set.
        i->i_acl = i->i_default_acl = nullptr;
    }
    static void release(inode *i)
    {
        xnode *n = xnode_of(i);
        if (n && n->xattrs) {
            simple_xattrs_free(n->xattrs, nullptr);
            kfree(n->xattrs);
            n->xattrs = nullptr;
        }
        forget_all_cached_acls(i);
    }
    dentry *file(dentry *parent, const char *name, umode_t mode = S_IFREG | 0644, kuid_t uid = 0, kgid_t gid = 0)
    {
        dentry *d = add(parent, name, mode);
        inode *i = d->d_inode;
        prepare(i);
        i->i_op = S_ISDIR(mode) ? &xfs_dir_iops : &xfs_iops;
        i->i_uid = uid;
        i->i_gid = gid;
        return d;
    }
};

// ---- user copies ----

// User memory is placed once per tree (the hosted layer's pages are not given back) and
// handed out from two arenas: one kept for the run, for what a test holds across calls, and
// one that each call helper starts again.
struct uarena {
    char *base = nullptr;
    size_t size = 0, at = 0;
    void reset(size_t n)
    {
        base = static_cast<char *>(test_user::place(nullptr, n));
        size = n;
        at = 0;
    }
    void *take(const void *data, size_t n)
    {
        size_t a = (at + 7) & ~size_t(7);
        EXPECT_LE(a + n, size) << "the user arena is too small";
        at = a + (n ? n : 1);
        if (data && n)
            test_user::write(base + a, data, n);
        return base + a;
    }
};
inline uarena keep, scratch;
inline void user_arenas()
{
    keep.reset(32 << 10);
    scratch.reset(144 << 10);
}

inline const char *ustr(const std::string &s) { return static_cast<const char *>(keep.take(s.c_str(), s.size() + 1)); }
inline const void *ubytes(const std::string &s) { return keep.take(s.data(), s.size()); }
inline void *ubuf(size_t n) { return keep.take(nullptr, n); }
inline const char *sstr(const std::string &s) { return static_cast<const char *>(scratch.take(s.c_str(), s.size() + 1)); }

// The path forms, with kernel strings copied to user memory.
inline long set(const std::string &path, const std::string &name, const std::string &value, int flags = 0)
{
    scratch.at = 0;
    const void *v = scratch.take(value.data(), value.size());
    return ksys_setxattr(AT_FDCWD, sstr(path), 0, sstr(name), v, value.size(), flags);
}
inline long get_len(const std::string &path, const std::string &name)
{
    scratch.at = 0;
    return ksys_getxattr(AT_FDCWD, sstr(path), 0, sstr(name), nullptr, 0);
}
// The value (or the error as the result).
struct got {
    long ret;
    std::string value;
};
inline got get(const std::string &path, const std::string &name, size_t size = 65536)
{
    scratch.at = 0;
    void *u = scratch.take(nullptr, size);
    long r = ksys_getxattr(AT_FDCWD, sstr(path), 0, sstr(name), u, size);
    return {r, r > 0 ? test_user::read(u, size_t(r)) : std::string()};
}
inline long remove(const std::string &path, const std::string &name)
{
    scratch.at = 0;
    return ksys_removexattrat(AT_FDCWD, sstr(path), 0, sstr(name));
}
// The names listed (or the error), in listing order.
struct listed {
    long ret;
    std::vector<std::string> names;
};
inline listed split(long r, const std::string &bytes)
{
    listed out{r, {}};
    for (size_t at = 0; r > 0 && at < bytes.size();) {
        size_t end = bytes.find('\0', at);
        out.names.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return out;
}
inline listed list(const std::string &path, size_t size = 65536)
{
    scratch.at = 0;
    void *u = scratch.take(nullptr, size);
    long r = ksys_listxattrat(AT_FDCWD, sstr(path), 0, static_cast<char *>(u), size);
    return split(r, r > 0 ? test_user::read(u, size_t(r)) : std::string());
}

// Every name and value of an inode's store (the ACL names apart), as a privileged caller lists
// and reads them.
inline std::map<std::string, std::string> contents(inode *i)
{
    std::map<std::string, std::string> out;
    simple_xattrs *x = xnode_of(i)->xattrs;
    if (!x)
        return out;
    std::vector<char> names(1 << 17);
    vorel::ssize_t n = simple_xattr_list(i, x, names.data(), names.size());
    EXPECT_GE(n, 0);
    for (vorel::ssize_t at = 0; at < n;) {
        std::string name(&names[size_t(at)]);
        at += vorel::ssize_t(name.size()) + 1;
        if (is_posix_acl_xattr(name.c_str()))
            continue;
        std::vector<char> value(65536);
        int len = simple_xattr_get(x, name.c_str(), value.data(), value.size());
        EXPECT_GE(len, 0) << name;
        out[name] = std::string(value.data(), size_t(len < 0 ? 0 : len));
    }
    return out;
}

// An ACL attribute value built independently of the code under test: version 2 and 8-byte
// little-endian entries.
struct acl_entry {
    u16 tag, perm;
    u32 id;
};
inline std::string acl_value(const std::vector<acl_entry> &entries, u32 version = 2)
{
    std::string v;
    auto put16 = [&](u16 x) { v += char(x & 0xff), v += char(x >> 8); };
    auto put32 = [&](u32 x) { put16(u16(x)), put16(u16(x >> 16)); };
    put32(version);
    for (const acl_entry &e : entries) {
        put16(e.tag);
        put16(e.perm);
        put32(e.id);
    }
    return v;
}
inline std::vector<acl_entry> acl_entries(const std::string &v)
{
    auto at16 = [&](size_t o) { return u16(u8(v[o]) | u8(v[o + 1]) << 8); };
    std::vector<acl_entry> out;
    for (size_t o = 4; o + 8 <= v.size(); o += 8)
        out.push_back({at16(o), at16(o + 2), u32(at16(o + 4)) | u32(at16(o + 6)) << 16});
    return out;
}
inline bool operator==(const acl_entry &a, const acl_entry &b) { return a.tag == b.tag && a.perm == b.perm && a.id == b.id; }
constexpr u32 NOID = 0xffffffff;

// An ACL record with the given entries (global ids), one reference.
inline posix_acl *make_acl(const std::vector<acl_entry> &entries)
{
    posix_acl *acl = posix_acl_alloc(unsigned(entries.size()), GFP_KERNEL);
    for (size_t k = 0; k < entries.size(); k++)
        acl->a_entries[k] = {s16(entries[k].tag), entries[k].perm, entries[k].id};
    return acl;
}
inline std::vector<acl_entry> entries_of(const posix_acl *acl)
{
    std::vector<acl_entry> out;
    for (unsigned k = 0; acl && k < acl->a_count; k++)
        out.push_back({u16(acl->a_entries[k].e_tag), acl->a_entries[k].e_perm, acl->a_entries[k].e_id});
    return out;
}

} // namespace xattr_test
