// Path texts: a path rendered relative to a root, to the namespace's root or within its file
// system, built right to left from the end of the caller's buffer under RCU with the rename and
// mount sequence retries; the names of pseudo dentries; getcwd.
#include <vorel/dcache.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/namei.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/syscalls.h>
#include <vorel/uaccess.h>

#include <asm/barrier.h>
#include <asm/ptrace.h>

#include "mount.h"

namespace vorel {

namespace {

// Text grows towards the front; len becomes -1 once something did not fit.
struct prepend_buffer {
    // First byte of the text written so far; the len bytes below it are still free, and once len
    // is -1 every later prepend is refused.
    char *buf;
    int len;
};

prepend_buffer at_end(char *buffer, int buflen) { return {buffer + buflen, buflen}; }

// Names may change under us: a faulting read leaves 'x's and fails.  The fixed texts of this
// file are copied plainly.
bool prepend_copy(char *dst, const char *src, int len, bool name)
{
    if (!name) {
        memcpy(dst, src, size_t(len));
        return true;
    }
    if (unlikely(copy_from_kernel_nofault(dst, src, size_t(len)))) {
        memset(dst, 'x', size_t(len));
        return false;
    }
    return true;
}

bool prepend(prepend_buffer *p, const char *str, int namelen, bool name = false)
{
    if (p->len < 0)
        return false;
    // With 3 bytes free and "hello" to add, str moves on by 2 and "llo" fills the space before len
    // becomes -1. A name is still read through the faulting-tolerant copy here.
    if (p->len < namelen) {
        // The tail that fits fills the front of the free space; the text is refused.
        str += namelen - p->len;
        p->buf -= p->len;
        prepend_copy(p->buf, str, p->len, name);
        p->len = -1;
        return false;
    }
    p->len -= namelen;
    p->buf -= namelen;
    return prepend_copy(p->buf, str, namelen, name);
}

bool prepend_char(prepend_buffer *p, char c)
{
    // Zero free bytes counts as overflow, so even the terminating NUL fails on an empty buffer and
    // extract_string later reports -ENAMETOOLONG.
    if (likely(p->len > 0)) {
        p->len--;
        *--p->buf = c;
        return true;
    }
    p->len = -1;
    return false;
}

bool prepend_name(prepend_buffer *p, const hashed_name *name)
{
    const char *dname = reinterpret_cast<const char *>(READ_ONCE(name->name));
    smp_rmb(); // the name before its length, against a rename that stores them the other way
    u32 dlen = READ_ONCE(name->len);
    // The name goes in before its slash because text grows leftwards: "b" then '/' yields "/b".
    return prepend(p, dname, int(dlen), true) && prepend_char(p, '/');
}

char *extract_string(prepend_buffer *p)
{
    // The one place where overflow turns into an error, which lets callers ignore the results of
    // individual prepends.
    if (likely(p->len >= 0))
        return p->buf;
    return ERR_PTR<char>(-ENAMETOOLONG);
}

// 0: reached root (or the buffer filled); 1: reached the global root of a namespace without
// meeting root; 2: reached the top of a detached or anonymous tree; 3: escaped (a dentry that
// is its own parent without being a mount root).
int __prepend_path(const dentry *d, const mount *mnt, const path *root, prepend_buffer *p)
{
    // Both dentry and mount must match, since the same dentry can be seen through several mounts.
    // A root with null members never matches, so the walk then runs to the top.
    while (d != root->dentry || &mnt->mnt != root->mnt) {
        const dentry *parent = READ_ONCE(d->d_parent);
        if (d == mnt->mnt.mnt_root) {
            const mount *m = READ_ONCE(mnt->mnt_parent);
            if (likely(mnt != m)) {
                // Crossing a mount adds no text: the walk goes on from the mountpoint dentry in
                // the parent mount, whose name becomes the next component. For file a in a file
                // system mounted on /mnt, "/a" is followed by "/mnt".
                d = READ_ONCE(mnt->mnt_mountpoint);
                mnt = m;
                continue;
            }
            const mnt_namespace *ns = READ_ONCE(mnt->mnt_ns);
            if (ns && ns != MNT_NS_INTERNAL && !is_anon_ns(ns))
                return 1;
            return 2;
        }
        // This test has to follow the mount root test, because the root dentry of a file system is
        // its own parent as well.
        if (unlikely(d == parent))
            return 3;
        // A refused name ends the walk with 0, whether space ran out or the read faulted; only
        // running out of space sets len to -1.
        if (!prepend_name(p, &d->d_name))
            break;
        d = parent;
    }
    return 0;
}

int prepend_path(const path *p, const path *root, prepend_buffer *b)
{
    prepend_buffer out;
    int error;
    rcu_read_lock();
    // The first pass reads without the lock, as m_seq is even; the second sets it to 1, which
    // takes the lock and cannot be asked to retry. The rename loop inside works the same way, so
    // each loop makes at most two passes.
    for (int m_seq = 0;; m_seq = 1) {
        read_seqbegin_or_lock(&mount_lock, &m_seq);
        for (int seq = 0;; seq = 1) {
            // Every attempt restarts from the caller's position, so text from a walk that raced
            // with a rename or mount change is overwritten.
            out = *b;
            read_seqbegin_or_lock(&rename_seqlock, &seq);
            error = __prepend_path(p->dentry, real_mount(p->mnt), root, &out);
            bool again = need_seqretry(&rename_seqlock, seq);
            done_seqretry(&rename_seqlock, seq);
            if (!again)
                break;
        }
        bool again = need_seqretry(&mount_lock, m_seq);
        done_seqretry(&mount_lock, m_seq);
        if (!again)
            break;
    }
    rcu_read_unlock();
    // An escaped walk drops its components and is rendered as "/" by the check below, which also
    // covers a path equal to root, where the walk adds nothing.
    if (unlikely(error == 3))
        out = *b;
    if (out.len == b->len)
        prepend_char(&out, '/');
    *b = out;
    return error;
}

void get_fs_root_rcu(fs_struct *fs, path *root)
{
    if (!fs) {
        *root = {};
        return;
    }
    unsigned int seq;
    // The retry keeps dentry and mnt from the same update. No reference is taken, so the caller
    // must stay in its RCU section while using the result.
    do {
        seq = read_seqbegin(&fs->seq);
        *root = fs->root;
    } while (read_seqretry(&fs->seq, seq));
}

void get_fs_root_and_pwd_rcu(fs_struct *fs, path *root, path *pwd)
{
    if (!fs) {
        *root = *pwd = {};
        return;
    }
    // Root and pwd are read under one sequence, so they form a matching pair.
    unsigned int seq;
    do {
        seq = read_seqbegin(&fs->seq);
        *root = fs->root;
        *pwd = fs->pwd;
    } while (read_seqretry(&fs->seq, seq));
}

char *__dentry_path(const dentry *d, prepend_buffer *p)
{
    prepend_buffer b;
    rcu_read_lock();
    for (int seq = 0;; seq = 1) {
        b = *p;
        read_seqbegin_or_lock(&rename_seqlock, &seq);
        const dentry *cur = d;
        // Mounts are ignored here: the walk stops at the file system's own root, and mount_lock
        // isn't needed. If d is that root, nothing is added and the text becomes "/".
        while (!IS_ROOT(cur)) {
            const dentry *parent = READ_ONCE(cur->d_parent);
            if (!prepend_name(&b, &cur->d_name))
                break;
            cur = parent;
        }
        bool again = need_seqretry(&rename_seqlock, seq);
        done_seqretry(&rename_seqlock, seq);
        if (!again)
            break;
    }
    rcu_read_unlock();
    if (b.len == p->len)
        prepend_char(&b, '/');
    return extract_string(&b);
}

} // namespace

char *__d_path(const path *p, const path *root, char *buf, int buflen)
{
    prepend_buffer b = at_end(buf, buflen);
    prepend_char(&b, '\0');
    // Both 1 and 2 mean root was not met, so the caller gets null instead of a path relative to
    // something else. Overflow returns 0 and shows up as -ENAMETOOLONG.
    if (unlikely(prepend_path(p, root, &b) > 0))
        return nullptr;
    return extract_string(&b);
}

char *d_absolute_path(const path *p, char *buf, int buflen)
{
    // The empty root matches nothing, so success is 1, the global root of a namespace; detached
    // trees and escaped dentries give -EINVAL.
    path root = {};
    prepend_buffer b = at_end(buf, buflen);
    prepend_char(&b, '\0');
    if (unlikely(prepend_path(p, &root, &b) > 1))
        return ERR_PTR<char>(-EINVAL);
    return extract_string(&b);
}

char *d_path(const path *p, char *buf, int buflen)
{
    dentry *d = p->dentry;
    // Pseudo dentries name themselves, unless they are the root of their mount.
    if (d->d_op && d->d_op->dname && (!IS_ROOT(d) || d != p->mnt->mnt_root))
        return d->d_op->dname(d, buf, buflen);
    prepend_buffer b = at_end(buf, buflen);
    path root;
    rcu_read_lock();
    get_fs_root_rcu(current->fs, &root);
    // The count of 11 includes the string's own NUL, so this branch terminates the text too.
    if (unlikely(d_unlinked(d)))
        prepend(&b, " (deleted)", 11);
    else
        prepend_char(&b, '\0');
    // The result is ignored: a path outside the root is still rendered, up to the top the walk
    // reached.
    prepend_path(p, &root, &b);
    rcu_read_unlock();
    return extract_string(&b);
}

char *file_path(struct file *f, char *buf, int buflen) { return d_path(&f->f_path, buf, buflen); }

char *dynamic_dname(char *buffer, int buflen, const char *fmt, ...)
{
    char temp[256];
    va_list args;
    va_start(args, fmt);
    int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
    va_end(args);
    // vsnprintf returns the untruncated length, so text cut to fit temp is caught here too. The
    // longest accepted text is 254 characters plus the NUL.
    if (sz > 255 || sz > buflen)
        return ERR_PTR<char>(-ENAMETOOLONG);
    buffer += buflen - sz;
    return static_cast<char *>(memcpy(buffer, temp, size_t(sz)));
}

char *simple_dname(dentry *d, char *buffer, int buflen)
{
    prepend_buffer b = at_end(buffer, buflen);
    name_snapshot n;
    // The snapshot holds the name steady, so prepend may copy it plainly; it must be released only
    // after that copy.
    take_dentry_name_snapshot(&n, d);
    bool fits = prepend(&b, " (deleted)", 11) &&
                prepend(&b, reinterpret_cast<const char *>(n.name.name), int(n.name.len)) && prepend_char(&b, '/');
    release_dentry_name_snapshot(&n);
    return fits ? b.buf : ERR_PTR<char>(-ENAMETOOLONG);
}

char *dentry_path_raw(const dentry *d, char *buf, int buflen)
{
    prepend_buffer b = at_end(buf, buflen);
    prepend_char(&b, '\0');
    return __dentry_path(d, &b);
}

char *dentry_path(const dentry *d, char *buf, int buflen)
{
    prepend_buffer b = at_end(buf, buflen);
    if (unlikely(d_unlinked(d))) {
        // Terminator and suffix go in together, 9 characters plus NUL, giving for example
        // "/a//deleted".
        if (!prepend(&b, "//deleted", 10))
            return ERR_PTR<char>(-ENAMETOOLONG);
    } else {
        prepend_char(&b, '\0');
    }
    return __dentry_path(d, &b);
}

long sys_getcwd(char *ubuf, unsigned long size)
{
    auto *page = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    long error;
    path pwd, root;
    // The section must cover the whole walk, since pwd and root carry no references. It ends
    // before copy_to_user, which may sleep; by then the text is in page.
    rcu_read_lock();
    get_fs_root_and_pwd_rcu(current->fs, &root, &pwd);
    if (unlikely(!pwd.dentry || d_unlinked(pwd.dentry))) {
        rcu_read_unlock();
        error = -ENOENT;
    } else {
        prepend_buffer b = at_end(page, int(PATH_MAX));
        prepend_char(&b, '\0');
        // Placed in front of the finished path, so no NUL is counted: "(unreachable)/a".
        if (unlikely(prepend_path(&pwd, &root, &b) > 0))
            prepend(&b, "(unreachable)", 13);
        rcu_read_unlock();
        // The length includes the NUL: "/a/b" leaves b.len at PATH_MAX - 5 and the call returns 5.
        // After an overflow the value is meaningless, hence the b.len test comes first.
        unsigned long len = PATH_MAX - unsigned(b.len);
        if (unlikely(b.len < 0))
            error = -ENAMETOOLONG;
        else if (len > size)
            error = -ERANGE;
        else if (copy_to_user(ubuf, b.buf, len))
            error = -EFAULT;
        else
            error = long(len);
    }
    kfree(page);
    return error;
}

long sys_getcwd(const pt_regs *regs)
{
    // The buffer and its size are the first two system call arguments, passed in general registers
    // 3 and 4.
    return sys_getcwd(reinterpret_cast<char *>(regs->gpr[3]), static_cast<unsigned long>(regs->gpr[4]));
}

} // namespace vorel
