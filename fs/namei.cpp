// Path names and the path walk: name records copied in from user and kernel space, the walk
// under RCU with a fall-back to counted references, mount crossing in both directions, "..",
// symbolic links and the scoping flags; opening by name (creation, atomic open, truncation,
// unnamed temporary files); single-name lookups, symlink bodies and readlink; the permission
// checks with their link and sticky-directory protections; the directory-changing operations
// (create, mkdir, mknod, symlink, link, unlink, rmdir, rename), the locked lookups and rename
// locking they run under, and their system calls.
#include <asm/ptrace.h>
#include <vorel/init.h>
#include <vorel/sysctl.h>
#include <vorel/blkdev.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/dcache.h>
#include <vorel/delayed_call.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/filelock.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/fsnotify.h>
#include <vorel/kernel.h>
#include <vorel/mm.h>
#include <vorel/mmzone.h>
#include <vorel/mnt_namespace.h>
#include <vorel/mnt_idmapping.h>
#include <vorel/mount.h>
#include <vorel/namei.h>
#include <vorel/nsproxy.h>
#include <vorel/pagemap.h>
#include <vorel/posix_acl.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/slab_fast.h>
#include <vorel/string.h>
#include <vorel/syscalls.h>
#include <vorel/uaccess.h>
#include <vorel/wait.h>
#include <vorel/writeback.h>

#include "mount.h"
#include "namei_names.h"

namespace vorel {

// Mode bits the checks read.
constexpr umode_t MODE_ISUID = 04000;
constexpr umode_t MODE_ISVTX = 01000;
constexpr umode_t MODE_IXGRP = 00010;
constexpr umode_t MODE_IWGRP = 00020;
constexpr umode_t MODE_IWOTH = 00002;

// ---- Names ---------------------------------------------------------------------------------------

constinit kmem_cache *names_cachep = nullptr;

// The slab cache declares iname as the one region of a record that user copies may touch; the name
// pointer and the count lie outside that window. No result is tested here because SLABF_PANIC asks
// the slab layer to panic when the cache cannot be made.
void filename_init()
{
    cache_create_args args = {};
    args.user_offset = offsetof(filename, iname);
    args.user_size = FILENAME_INLINE_LEN;
    names_cachep = __kmem_cache_create_args("names_cache", sizeof(filename), &args, SLABF_HWCACHE_ALIGN | SLABF_PANIC);
}

// Expects result->iname to hold the first FILENAME_INLINE_LEN bytes already, with no terminator
// among them. On success result->name points to a heap buffer holding the whole text; on failure
// result->name is left alone and the record still belongs to the caller.
int copy_long_user_name(filename *result, const char *user_name)
{
    // No terminator in the first 180 bytes: the whole name goes to a buffer of its own.
    auto *p = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    memcpy(p, result->iname, FILENAME_INLINE_LEN);
    // The two parts together may fill PATH_MAX bytes, terminator included. With an inline part of
    // 180 and a PATH_MAX of 4096, rest is 3916: a return of 3916 means no terminator was met,
    // hence -ENAMETOOLONG, while 3915 still fits with its terminator.
    constexpr long rest = PATH_MAX - FILENAME_INLINE_LEN;
    long len = strncpy_from_user(p + FILENAME_INLINE_LEN, user_name + FILENAME_INLINE_LEN, rest);
    if (len < 0 || len == rest) {
        kfree(p);
        return len < 0 ? int(len) : -ENAMETOOLONG;
    }
    result->name = p;
    return 0;
}

static __always_inline filename *do_getname(const char *user_name, bool empty)
{
    return getname_inline(user_name, empty);
}

// Callers may hand over their whole set of lookup flags, as user_path_at does; LK_EMPTY is the one
// bit looked at, and it lets an empty string through.
filename *getname_flags(const char *user_name, int flags) { return do_getname(user_name, flags & LK_EMPTY); }
filename *getname(const char *user_name) { return do_getname(user_name, false); }

filename *getname_uflags(const char *user_name, int at_flags)
{
    return getname_flags(user_name, (at_flags & ATF_EMPTY_PATH) ? LK_EMPTY : 0);
}

// Builds a record from kernel text. The caller gets an error pointer or a record with one
// reference, which it gives back through putname; the text is copied, so it may go away
// afterwards.
filename *getname_kernel(const char *text)
{
    // The terminator is counted. With a PATH_MAX of 4096, a text of 4095 characters gives 4096 and
    // passes, and one of 4096 characters gives 4097 and is refused.
    size_t len = strlen(text) + 1;
    if (len > PATH_MAX)
        return ERR_PTR<filename>(-ENAMETOOLONG);
    auto *result = static_cast<filename *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
    if (!result)
        return ERR_PTR<filename>(-ENOMEM);
    if (len > FILENAME_INLINE_LEN) {
        auto *p = static_cast<char *>(kmemdup(text, len, GFP_KERNEL));
        if (!p) {
            kmem_cache_free(names_cachep, result);
            return ERR_PTR<filename>(-ENOMEM);
        }
        result->name = p;
    } else {
        memcpy(result->iname, text, len);
        result->name = result->iname;
    }
    result->refcnt = 1;
    return result;
}

// The result has three forms: nullptr for an empty string, an error pointer, or a record. A caller
// has to tell nullptr from an error, since nullptr here is a valid answer meaning that no name was
// given.
filename *__getname_maybe_null(const char *user_name)
{
    // The first byte alone, by one checked user load.
    u32 c;
    if (__get_user_word(&c, mask_user_address(user_name), 1))
        return ERR_PTR<filename>(-EFAULT);
    if (!c)
        return nullptr;
    // User memory can change between the one-byte load above and this copy. Emptiness is therefore
    // tested again on the kernel's copy, and a string that has become empty gives the same
    // nullptr.
    filename *name = getname_flags(user_name, LK_EMPTY);
    if (!IS_ERR(name) && !name->name[0]) {
        putname(name);
        name = nullptr;
    }
    return name;
}

// Error pointers and null are accepted, so callers such as kern_path can release whatever they got
// without a test. The count is read and written with plain accesses, so two contexts must not drop
// references to one record at the same time.
void putname(filename *name)
{
    if (IS_ERR_OR_NULL(name))
        return;
    int refcnt = name->refcnt;
    if (refcnt != 1) {
        // A count of zero or less means the references are already out of balance; the record is
        // then left allocated rather than freed a second time.
        if (WARN_ON_ONCE(refcnt <= 0))
            return;
        name->refcnt = refcnt - 1;
        return;
    }
    free_filename(name);
}

// The slot receives an error pointer as well as a record, and the error is also returned.
// dismiss_delayed_filename can be called in either case, because putname ignores error pointers.
int delayed_getname(delayed_filename *slot, const char *user_name)
{
    slot->__incomplete_filename = getname(user_name);
    return int(PTR_ERR_OR_ZERO(slot->__incomplete_filename));
}

int delayed_getname_uflags(delayed_filename *slot, const char *user_name, int at_flags)
{
    slot->__incomplete_filename = getname_uflags(user_name, at_flags);
    return int(PTR_ERR_OR_ZERO(slot->__incomplete_filename));
}

// Consumes the caller's reference on name. A record with a single reference is moved into the
// slot; one that others still count is copied, so the slot's record is its own. If the copy fails,
// the reference is gone and the slot holds the error pointer.
int putname_to_delayed(delayed_filename *slot, filename *name)
{
    if (name->refcnt == 1) {
        slot->__incomplete_filename = name;
        return 0;
    }
    filename *copy = getname_kernel(name->name);
    putname(name);
    slot->__incomplete_filename = copy;
    return int(PTR_ERR_OR_ZERO(copy));
}

// Clearing the slot makes a second call harmless, and so is a call after complete_getname, which
// leaves the slot null too.
void dismiss_delayed_filename(delayed_filename *slot)
{
    putname(slot->__incomplete_filename);
    slot->__incomplete_filename = nullptr;
}

// Moves the reference out of the slot: from here on the caller has to call putname, and a later
// dismissal of the slot finds nothing to release.
filename *complete_getname(delayed_filename *slot)
{
    filename *name = slot->__incomplete_filename;
    slot->__incomplete_filename = nullptr;
    return name;
}

// ---- Permission checks ---------------------------------------------------------------------------

constinit int sysctl_protected_symlinks = 0;
constinit int sysctl_protected_hardlinks = 0;
constinit int sysctl_protected_fifos = 0;
constinit int sysctl_protected_regular = 0;

// The proc handler bounds what can be written: 0 or 1 for the two link settings, 0 to 2 for fifos
// and regular files. The value 2 extends the check in sticky_create_check to directories writable
// by their group.
static const ctl_table namei_sysctls[] = {
    {.procname = "protected_symlinks", .data = &sysctl_protected_symlinks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.procname = "protected_hardlinks", .data = &sysctl_protected_hardlinks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.procname = "protected_fifos", .data = &sysctl_protected_fifos, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
    {.procname = "protected_regular", .data = &sysctl_protected_regular, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
};

static int init_fs_namei_sysctls()
{
    register_sysctl_init("fs", namei_sysctls);
    return 0;
}
fs_initcall(init_fs_namei_sysctls);

static bool is_posixacl(const inode *inode) { return inode->i_sb->s_flags & SBF_POSIXACL; }

// No ACL can narrow what the mode bits grant.
static bool no_acl_inode(const inode *inode) { return !is_posixacl(inode) || !READ_ONCE(inode->i_acl); }

// Returns -EAGAIN when the inode has no ACL, which tells acl_permission_check to go on with the
// mode bits. With PERM_NOT_BLOCK it reads the cached ACL alone and answers -ECHILD when that has
// not been loaded, so that the walk repeats the check where it may sleep.
static int check_acl(mnt_idmap *idmap, inode *inode, int mask)
{
    if (mask & PERM_NOT_BLOCK) {
        posix_acl *acl = get_cached_acl_rcu(inode, ACL_TYPE_ACCESS);
        if (!acl)
            return -EAGAIN;
        if (is_uncached_acl(acl))
            return -ECHILD;
        return posix_acl_permission(idmap, inode, acl, mask);
    }
    posix_acl *acl = get_inode_acl(inode, ACL_TYPE_ACCESS);
    if (IS_ERR(acl))
        return int(PTR_ERR(acl));
    if (!acl)
        return -EAGAIN;
    int error = posix_acl_permission(idmap, inode, acl, mask);
    // The blocking branch got a counted ACL and has to release it; the branch under RCU borrowed
    // the cached one and has nothing to put.
    posix_acl_release(acl);
    return error;
}

// The mode bits and the ACL: 0, -EACCES (the overrides may still grant), or another error.
static int acl_permission_check(mnt_idmap *idmap, inode *inode, int mask)
{
    unsigned int mode = inode->i_mode;
    unsigned int m = unsigned(mask) & 7;
    // Multiplying by 0111 copies the wanted bits into all three classes. For m = 5 that is 0555:
    // mode 0755 covers it and access is granted without finding out which class the caller is in,
    // while 0750 leaves 0005 uncovered and the classes must be examined.
    if (!((m * 0111) & ~mode) && no_acl_inode(inode))
        return 0;
    if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_fsuid())) {
        // The owner class is final, even when another class would grant more: for mode 0077 the
        // owner is refused although everyone else may read.
        mode >>= 6;
    } else {
        // On an inode with an ACL the group bits act as the ACL's mask. If they are all clear, no
        // group or named entry can grant anything, so the ACL need not be read.
        if (is_posixacl(inode) && (mode & 0070)) {
            int error = check_acl(idmap, inode, mask);
            if (error != -EAGAIN)
                return error;
        }
        // The group membership search is skipped when the group and other bits agree on everything
        // asked for. For mode 0644 and m = 4, mode ^ (mode >> 3) is 0620, which shares no bit with
        // 4, so either class gives the same answer.
        if (m & (mode ^ (mode >> 3))) {
            if (vfsgid_in_group_p(i_gid_into_vfsgid(idmap, inode)))
                mode >>= 3;
        }
    }
    // Whichever class was chosen now sits in the lowest three bits, and each wanted bit must be
    // set there.
    return (m & ~mode) ? -EACCES : 0;
}

// The capabilities are tried only after a plain -EACCES. Other results, such as -ECHILD from an
// ACL that is not cached, go back unchanged, because they do not say that access was refused.
int generic_permission(mnt_idmap *idmap, inode *inode, int mask)
{
    int ret = acl_permission_check(idmap, inode, mask);
    if (ret != -EACCES)
        return ret;
    if (S_ISDIR(inode->i_mode)) {
        // Listing or searching a directory can be granted by the weaker CAP_DAC_READ_SEARCH; a
        // request that includes writing needs CAP_DAC_OVERRIDE.
        if (!(mask & PERM_WRITE) && capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_READ_SEARCH))
            return 0;
        if (capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_OVERRIDE))
            return 0;
        return -EACCES;
    }
    mask &= PERM_READ | PERM_WRITE | PERM_EXEC;
    if (mask == PERM_READ && capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_READ_SEARCH))
        return 0;
    // A file with no execute bit in any class cannot be executed even with CAP_DAC_OVERRIDE, so
    // this test has to come before that capability is asked for.
    if ((mask & PERM_EXEC) && !(inode->i_mode & 0111))
        return -EACCES;
    if (capable_wrt_inode_uidgid(idmap, inode, CAP_DAC_OVERRIDE))
        return 0;
    return -EACCES;
}

bool HAS_UNMAPPED_ID(mnt_idmap *idmap, inode *inode)
{
    return !vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode));
}

// The flag is set under the inode's spin lock so that two setters cannot lose each other's bits.
// Readers in this code take no lock and use READ_ONCE.
static void set_opflag(inode *inode, u16 flag)
{
    spin_lock(&inode->inode_spinlock);
    inode->i_opflags |= flag;
    spin_unlock(&inode->inode_spinlock);
}

// The refusals that no capability lifts come first, and they concern writing alone: a read-only
// file system, an immutable inode, ids without a mapping. Then the inode's own permission method
// decides, or generic_permission when it has none.
int inode_permission(mnt_idmap *idmap, inode *inode, int mask)
{
    if (mask & PERM_WRITE) {
        umode_t mode = inode->i_mode;
        // A read-only file system refuses writes to files, directories and links. Device nodes,
        // fifos and sockets pass, since writing through them does not change the file system.
        if ((inode->i_sb->s_flags & SBF_RDONLY) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
        if (inode->i_flags & INF_IMMUTABLE)
            return -EPERM;
        if (HAS_UNMAPPED_ID(idmap, inode))
            return -EACCES;
    }
    // IOPF_FASTPERM records that the inode has no permission method. Later calls then go straight
    // to the generic check, and the walk's fast tests in may_skip_search_check and
    // owner_may_search rely on the same bit.
    if (!(READ_ONCE(inode->i_opflags) & IOPF_FASTPERM)) {
        if (inode->i_op && inode->i_op->permission)
            return inode->i_op->permission(idmap, inode, mask);
        set_opflag(inode, IOPF_FASTPERM);
    }
    return generic_permission(idmap, inode, mask);
}

// The capability checks over an inode: the inode's ids must be mapped in the caller's namespace.
bool privileged_wrt_inode_uidgid(user_namespace *ns, mnt_idmap *idmap, const inode *inode)
{
    vfsuid_t uid = i_uid_into_vfsuid(idmap, inode);
    vfsgid_t gid = i_gid_into_vfsgid(idmap, inode);
    // Both the owner and the group must map into the namespace. One unmapped id is enough to
    // refuse.
    return vfsuid_valid(uid) && kuid_has_mapping(ns, uid.val) && vfsgid_valid(gid) && kgid_has_mapping(ns, gid.val);
}

// The capability is tested in the caller's own user namespace and counts only for inodes whose ids
// map there. Root of a nested namespace thus gains no power over files that belong to users
// outside it.
bool capable_wrt_inode_uidgid(mnt_idmap *idmap, const inode *inode, int cap)
{
    user_namespace *ns = current_user_ns();
    return ns_capable(ns, cap) && privileged_wrt_inode_uidgid(ns, idmap, inode);
}

bool inode_owner_or_capable(mnt_idmap *idmap, const inode *inode)
{
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
    if (vfsuid_eq_kuid(vfsuid, current_fsuid()))
        return true;
    // Only the owner counts: the override holds where the owner is mapped, whatever the group.
    user_namespace *ns = current_user_ns();
    return vfsuid_valid(vfsuid) && kuid_has_mapping(ns, vfsuid.val) && ns_capable(ns, CAP_FOWNER);
}

// True means that the removal must be refused: the caller owns neither the object nor the
// directory and lacks CAP_FOWNER over the object. The sticky bit itself is not tested here;
// may_delete_dentry does that before calling.
bool __check_sticky(mnt_idmap *idmap, inode *dir, inode *inode)
{
    kuid_t fsuid = current_fsuid();
    if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), fsuid))
        return false;
    if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, dir), fsuid))
        return false;
    return !capable_wrt_inode_uidgid(idmap, inode, CAP_FOWNER);
}

// A source anyone may link to is a regular file without setuid, without setgid and group execute
// together, that the caller can already read and write. Setgid without group execute does not
// disqualify it.
static bool safe_hardlink_source(mnt_idmap *idmap, inode *inode)
{
    umode_t mode = inode->i_mode;
    if (!S_ISREG(mode) || (mode & MODE_ISUID))
        return false;
    if ((mode & (MODE_ISGID | MODE_IXGRP)) == (MODE_ISGID | MODE_IXGRP))
        return false;
    return !inode_permission(idmap, inode, PERM_READ | PERM_WRITE);
}

// Called with the source of a new link before vfs_link. Unmapped ids are refused whatever the
// setting; the ownership rules apply only while protected_hardlinks is on, and the owner or a
// holder of CAP_FOWNER passes them.
int may_linkat(mnt_idmap *idmap, const path *link)
{
    inode *inode = link->dentry->d_inode;
    if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
        return -EOVERFLOW;
    if (!sysctl_protected_hardlinks)
        return 0;
    if (safe_hardlink_source(idmap, inode) || inode_owner_or_capable(idmap, inode))
        return 0;
    return -EPERM;
}

// Tells whether an inode created now could record the caller's ids. Each id goes through the
// mount's mapping and then has to exist in the file system's user namespace; callers turn false
// into -EOVERFLOW.
bool fsuidgid_has_mapping(super_block *sb, mnt_idmap *idmap)
{
    user_namespace *fs_userns = sb->s_user_ns;
    kuid_t kuid = from_vfsuid(idmap, fs_userns, vfsuid_t{current_fsuid()});
    if (!uid_valid(kuid))
        return false;
    kgid_t kgid = from_vfsgid(idmap, fs_userns, vfsgid_t{current_fsgid()});
    if (!gid_valid(kgid))
        return false;
    return kuid_has_mapping(fs_userns, kuid) && kgid_has_mapping(fs_userns, kgid);
}

// Applies to an open with O_CREAT that meets an existing object. In a directory of mode 01777, a
// fifo owned by neither the caller nor the directory's owner gives -EACCES once protected_fifos is
// 1; in one of mode 01770 it takes the value 2.
int sticky_create_check(mnt_idmap *idmap, umode_t dir_mode, vfsuid_t dir_vfsuid, inode *inode)
{
    if (!(dir_mode & MODE_ISVTX))
        return 0;
    umode_t mode = inode->i_mode;
    if ((S_ISREG(mode) && !sysctl_protected_regular) || (((mode & S_IFMT) == S_IFIFO) && !sysctl_protected_fifos))
        return 0;
    vfsuid_t owner = i_uid_into_vfsuid(idmap, inode);
    if (vfsuid_eq(owner, dir_vfsuid) || vfsuid_eq_kuid(owner, current_fsuid()))
        return 0;
    if (dir_mode & MODE_IWOTH)
        return -EACCES;
    if ((dir_mode & MODE_IWGRP) &&
        ((((mode & S_IFMT) == S_IFIFO) && sysctl_protected_fifos >= 2) || (S_ISREG(mode) && sysctl_protected_regular >= 2)))
        return -EACCES;
    return 0;
}

// ---- The walk's state ----------------------------------------------------------------------------

constexpr unsigned int WS_ROOT_PRESET = 0x1;
// Set when the walk owns a reference on nd->root, or has tried to take one. terminate_walk_slow
// puts the root exactly when this bit is set.
constexpr unsigned int WS_ROOT_GRABBED = 0x2;
// Set when the walk reached its position by something other than a plain name: a root, "..", a
// mount crossing or a link that moved it. complete_walk then asks the file system to revalidate
// the position.
constexpr unsigned int WS_JUMPED = 0x4;

// The component is the last one of the whole path, so LK_FOLLOW decides about a symbolic link and
// may_follow_link applies.
constexpr unsigned int STEP_TRAILING = 0x1;
// More text follows in the same body, so the link that this body belongs to has to stay on the
// stack.
constexpr unsigned int STEP_MORE = 0x2;
// A symbolic link is stepped onto, not followed, whatever LK_FOLLOW says; used for ".." and for
// crossing mounts in place.
constexpr unsigned int STEP_NOFOLLOW = 0x4;

// One followed link that is still in use. The entry keeps alive the text being walked: done
// releases the body, and link holds the path that the body came from.
struct walk_link_entry {
    path link;
    delayed_call done;
    const char *name; // what follows the link in the text that named it
    // The link dentry's sequence from the RCU walk; legitimize_links needs it to turn the borrowed
    // path into a counted one.
    unsigned int seq;
};

// The state of one walk. In RCU mode path, root and the links are borrowed and proved by the
// sequence numbers below; outside it path and the links are counted references that terminate_walk
// puts. The record lives on the stack of the function that started the walk.
struct nameidata {
    ::vorel::path path;
    hashed_name last;
    ::vorel::path root;
    ::vorel::inode *inode;
    // flags change as the walk goes on: LK_RCU is cleared on leaving RCU mode, and LK_PARENT marks
    // that components remain. state holds the WS_ bits, of which the preset root outlives an
    // attempt.
    unsigned int flags, state;
    // seq belongs to path.dentry, and next_seq to the dentry about to be stepped onto, which
    // becomes seq once the step is made. m_seq and r_seq are samples of the mount and rename locks
    // taken at the start of the attempt.
    unsigned int seq, next_seq, m_seq, r_seq;
    int last_type;
    unsigned int depth;
    int total_link_count;
    int inherited_link_count; // what the enclosing walk had followed: each attempt starts there
    // Points to internal until a third nested link is met, and then to a heap array that
    // restore_nameidata frees.
    walk_link_entry *stack;
    walk_link_entry internal[2];
    filename *name;
    const char *pathname;
    // The walk that this one interrupted on the same task, for example when a file system method
    // looks up a path of its own; current->nameidata goes back to it at the end.
    nameidata *saved;
    unsigned int root_seq;
    int dfd;
    // With dir_mode, the owner and mode of the directory that holds the last component.
    // may_follow_link and sticky_create_check use them after the walk itself may have moved on.
    vfsuid_t dir_vfsuid;
    umode_t dir_mode;
};

static mnt_idmap *mnt_idmap_of(const vfsmount *mnt) { return mnt->mnt_idmap; }

// Makes nd the task's current walk; restore_nameidata must run before nd goes out of scope.
// Neither name nor root is referenced, so the caller keeps both alive. The flags are not set here,
// but in path_init.
static void set_nameidata(nameidata *nd, int dfd, filename *name, const path *root)
{
    nameidata *old = current->nameidata;
    nd->stack = nd->internal;
    nd->depth = 0;
    nd->dfd = dfd;
    nd->name = name;
    nd->pathname = name ? name->name : "";
    nd->path = {};
    nd->root = {};
    nd->inode = nullptr;
    // A nested walk begins with the number of links its enclosing walk has followed, so that links
    // that lead from one walk into another still share the limit of MAXSYMLINKS.
    nd->total_link_count = nd->inherited_link_count = old ? old->total_link_count : 0;
    nd->saved = old;
    nd->state = 0;
    nd->dir_vfsuid = INVALID_VFSUID;
    nd->dir_mode = 0;
    current->nameidata = nd;
    // A root given by the caller is borrowed. WS_ROOT_PRESET keeps the walk from replacing it, and
    // with no WS_ROOT_GRABBED the walk will not put it either.
    if (root) {
        nd->state = WS_ROOT_PRESET;
        nd->root = *root;
    }
}

// The link count goes back to the enclosing walk, so links followed inside it are not forgotten.
// The heap stack is freed here and not at the end of an attempt, so a repeated attempt can use it
// again.
static void restore_nameidata()
{
    nameidata *now = current->nameidata;
    nameidata *old = now->saved;
    current->nameidata = old;
    if (old)
        old->total_link_count = now->total_link_count;
    if (now->stack != now->internal)
        kfree(now->stack);
}

// Grows once, straight to MAXSYMLINKS entries, which reserve_stack's limit keeps from overflowing.
// Under RCU the allocation must not sleep, hence GFP_ATOMIC, and a failure there can be tried
// again after leaving RCU mode.
static bool nd_alloc_stack(nameidata *nd)
{
    auto *p = static_cast<walk_link_entry *>(
        kmalloc_array(MAXSYMLINKS, sizeof(walk_link_entry), (nd->flags & LK_RCU) ? GFP_ATOMIC : GFP_KERNEL));
    if (!p)
        return false;
    // The entries in use move with their delayed calls. The copies in internal are not touched
    // again, so no body is released twice.
    memcpy(p, nd->internal, sizeof(nd->internal));
    nd->stack = p;
    return true;
}

// Releases the bodies and leaves the links' paths alone, because whether those are counted depends
// on the mode; the callers deal with them. Clearing each call makes a second pass do nothing.
static void drop_links(nameidata *nd)
{
    for (unsigned int i = nd->depth; i-- > 0;) {
        do_delayed_call(&nd->stack[i].done);
        clear_delayed_call(&nd->stack[i].done);
    }
}

// Zeroes the sequences because they say nothing once the walk holds references. What was borrowed
// and not legitimized before this call must not be used after it.
static void leave_rcu(nameidata *nd)
{
    nd->flags &= ~LK_RCU;
    nd->seq = nd->next_seq = 0;
    rcu_read_unlock();
}

static void terminate_walk_slow(nameidata *nd);

// A walk that holds nothing (its result handed over, no links, no root) has nothing to end.
static __always_inline void terminate_walk(nameidata *nd)
{
    if (likely(!nd->depth) && !(nd->flags & LK_RCU) && !nd->path.mnt && !nd->path.dentry &&
        !(nd->state & WS_ROOT_GRABBED))
        return;
    terminate_walk_slow(nd);
}

static void terminate_walk_slow(nameidata *nd)
{
    // The bodies go first, while the links they were taken from are still held.
    if (nd->depth)
        drop_links(nd);
    if (!(nd->flags & LK_RCU)) {
        // A walk that handed its result over holds nothing here.
        if (nd->path.mnt || nd->path.dentry)
            path_put(&nd->path);
        for (unsigned int i = 0; i < nd->depth; i++)
            path_put(&nd->stack[i].link);
        if (nd->state & WS_ROOT_GRABBED) {
            path_put(&nd->root);
            nd->state &= ~WS_ROOT_GRABBED;
        }
    } else {
        leave_rcu(nd);
    }
    // Leaves the walk empty, so that path_init can start another attempt on the same record.
    nd->depth = 0;
    nd->path = {};
}

// References on a path met under RCU, valid only if neither the mount lock nor the dentry's
// sequence moved; on failure whatever was not taken is cleared for terminate_walk.
static __always_inline bool __legitimize_path(path *p, unsigned int seq, unsigned int mseq)
{
    // A result above zero means that no mount reference was taken and mnt must be cleared. A
    // negative one means that the reference was taken but the walk is out of date, so mnt stays
    // for terminate_walk to put.
    int res = legitimize_mnt_inline(p->mnt, mseq);
    if (unlikely(res)) {
        if (res > 0)
            p->mnt = nullptr;
        p->dentry = nullptr;
        return false;
    }
    if (unlikely(!dget_not_dead(p->dentry))) {
        p->dentry = nullptr;
        return false;
    }
    // When this last test fails both references are held, and they stay in p. A caller that sees
    // false must still have p put later.
    return !read_seqcount_retry(&p->dentry->d_seq, seq);
}

static __always_inline bool legitimize_path(nameidata *nd, path *p, unsigned int seq)
{
    return __legitimize_path(p, seq, nd->m_seq);
}

// __legitimize_path for the end of a walk: the mount's count and the dentry's taken in one
// stretch with preemption disabled (the dentry's lock on the one processor) while the mount
// lock's sequence holds; the other cases take the general steps.
static __always_inline bool legitimize_path_end(nameidata *nd, path *p, unsigned int seq)
{
    unsigned int mseq = nd->m_seq;
    if (unlikely(!p->mnt) || unlikely(read_seqretry(&mount_lock, mseq)))
        return __legitimize_path(p, seq, mseq);
    mount *m = real_mount(p->mnt);
    dentry *d = p->dentry;
    preempt_disable();
    m->mnt_count++;
    smp_mb(); // the count before the second sample, against the doomed test of mntput
    if (unlikely(read_seqretry(&mount_lock, mseq))) {
        // The sequence moved after the count: either way the walk fails here (1: nothing held,
        // -1: the mount's reference kept for terminate_walk to put).
        preempt_enable();
        if (__legitimize_mnt_moved(p->mnt) > 0)
            p->mnt = nullptr;
        p->dentry = nullptr;
        return false;
    }
    // The dentry is counted in the same stretch as the mount; a dentry already being torn down
    // gives false, and the mount's reference alone is left to put.
    bool live = __dget_not_dead_preempt_off(d);
    preempt_enable();
    if (unlikely(!live)) {
        p->dentry = nullptr;
        return false;
    }
    return !read_seqcount_retry(&d->d_seq, seq);
}

static bool legitimize_links(nameidata *nd)
{
    // A walk limited to cached data does not take references in the middle: it gives up, and its
    // links are dropped while they are still only borrowed.
    if (unlikely(nd->flags & LK_CACHED)) {
        drop_links(nd);
        nd->depth = 0;
        return false;
    }
    for (unsigned int i = 0; i < nd->depth; i++) {
        walk_link_entry *last = &nd->stack[i];
        if (unlikely(!legitimize_path(nd, &last->link, last->seq))) {
            drop_links(nd);
            // Entries up to and including the failing one may hold references, later ones do not.
            // Cutting the depth to i + 1 makes terminate_walk put exactly those: a failure at
            // index 1 of three links leaves a depth of 2.
            nd->depth = i + 1;
            return false;
        }
    }
    return true;
}

static bool legitimize_root(nameidata *nd)
{
    // There is nothing to take when no root has been looked up yet or when the caller supplied the
    // root and holds it.
    if (!nd->root.mnt || (nd->state & WS_ROOT_PRESET))
        return true;
    // Set before the attempt, because a failure can leave one or both references taken;
    // terminate_walk then puts whatever is there.
    nd->state |= WS_ROOT_GRABBED;
    return legitimize_path(nd, &nd->root, nd->root_seq);
}

// Leaves RCU mode at the current position with counted references on the links, the path and the
// root. RCU mode has ended even when this returns false, and the caller must then give up with
// -ECHILD so that the path is walked again from the start.
static bool try_to_unlazy(nameidata *nd)
{
    dentry *parent = nd->path.dentry;
    BUG_ON(!(nd->flags & LK_RCU));
    if (unlikely(nd->flags & LK_CACHED)) {
        drop_links(nd);
        nd->depth = 0;
        // Nothing was counted yet on this way out, so the path is cleared; otherwise
        // terminate_walk would put references that were never taken.
        nd->path = {};
        leave_rcu(nd);
        return false;
    }
    // Without saved links (a walk through no symbolic link) there are none to take.
    if (unlikely(nd->depth) && unlikely(!legitimize_links(nd))) {
        nd->path = {};
        leave_rcu(nd);
        return false;
    }
    if (unlikely(!legitimize_path(nd, &nd->path, nd->seq)) || unlikely(!legitimize_root(nd))) {
        leave_rcu(nd);
        return false;
    }
    leave_rcu(nd);
    // The sequence check has just shown that the dentry did not change since nd->inode was read
    // from it, so a difference here means broken bookkeeping.
    BUG_ON(nd->inode != parent->d_inode);
    return true;
}

// As try_to_unlazy, but for a walk that has found d and not yet stepped onto it: on success both
// the current path and d are referenced. d is checked against next_seq, the sequence under which
// it was found.
static bool try_to_unlazy_next(nameidata *nd, dentry *d)
{
    BUG_ON(!(nd->flags & LK_RCU));
    if (unlikely(nd->flags & LK_CACHED) || unlikely(!legitimize_links(nd))) {
        if (nd->flags & LK_CACHED) {
            drop_links(nd);
            nd->depth = 0;
        }
        nd->path = {};
        leave_rcu(nd);
        return false;
    }
    if (unlikely(!legitimize_path(nd, &nd->path, nd->seq))) {
        leave_rcu(nd);
        return false;
    }
    if (unlikely(!lockref_get_not_dead(&d->d_lockref))) {
        leave_rcu(nd);
        return false;
    }
    // d already has its reference here, so this failure has to give it back, and that waits until
    // RCU mode has ended.
    if (unlikely(read_seqcount_retry(&d->d_seq, nd->next_seq)) || unlikely(!legitimize_root(nd))) {
        leave_rcu(nd);
        dput(d);
        return false;
    }
    leave_rcu(nd);
    return true;
}

// Above zero the dentry is valid, zero means stale and to be dropped, and a negative value is an
// error, of which -ECHILD asks for a call outside RCU mode. Dentries without the method are valid.
static int d_revalidate(inode *dir, const hashed_name *name, dentry *d, unsigned int flags)
{
    if (unlikely(d->d_flags & DF_OP_REVALIDATE))
        return d->d_op->revalidate(dir, name, d, flags);
    return 1;
}

// ---- Roots and jumps -----------------------------------------------------------------------------

static __always_inline int set_root(nameidata *nd)
{
    fs_struct *fs = current->fs;
    // A scoped walk had its root set by path_init_scoped. Loading the task's root here would let
    // the walk out of its scope, so it fails.
    if (WARN_ON(nd->flags & LK_IS_SCOPED))
        return -ENOTRECOVERABLE;
    if (!fs)
        return -ENOENT;
    if (nd->flags & LK_RCU) {
        unsigned int seq;
        // The root can be replaced by another thread sharing the context. The loop repeats until
        // root and root_seq were read with no change in between.
        do {
            seq = read_seqbegin(&fs->seq);
            nd->root = fs->root;
            nd->root_seq = nd->root.dentry ? __read_seqcount_begin(&nd->root.dentry->d_seq) : 0;
        } while (read_seqretry(&fs->seq, seq));
    } else {
        get_fs_root(fs, &nd->root);
        nd->state |= WS_ROOT_GRABBED;
    }
    // A task whose context has no root (nothing is mounted) finds nothing.
    return nd->root.dentry ? 0 : -ENOENT;
}

// Moves the walk to its root, for a path or a link body that begins with a slash. The root is
// loaded on first use and kept, so later absolute links in the same walk land on the same one.
static __always_inline int nd_jump_root(nameidata *nd)
{
    if (unlikely(nd->flags & LK_BENEATH))
        return -EXDEV;
    // At the start of a walk nd->path.mnt is still null, so an absolute path as such is allowed
    // under LK_NO_XDEV. The test concerns an absolute link met on another mount than the root's.
    if (unlikely(nd->flags & LK_NO_XDEV) && nd->path.mnt && nd->path.mnt != nd->root.mnt)
        return -EXDEV;
    if (!nd->root.mnt) {
        int error = set_root(nd);
        if (error)
            return error;
    }
    if (nd->flags & LK_RCU) {
        nd->path = nd->root;
        dentry *d = nd->path.dentry;
        nd->inode = d->d_inode;
        nd->seq = nd->root_seq;
        // The root's sequence may have been sampled many steps ago. If the dentry changed since,
        // its inode cannot be relied on and the walk restarts with references.
        if (unlikely(read_seqcount_retry(&d->d_seq, nd->seq)))
            return -ECHILD;
    } else {
        path_put(&nd->path);
        nd->path = nd->root;
        path_get(&nd->path);
        nd->inode = nd->path.dentry->d_inode;
    }
    nd->state |= WS_JUMPED;
    return 0;
}

// For get_link methods that move the walk themselves and return null instead of a text. It takes
// over the caller's references on p: they end up in the walk on success and are put on an error.
// It replaces a counted path, so the walk must have left RCU mode.
int nd_jump_link(const path *p)
{
    nameidata *nd = current->nameidata;
    int error = -ELOOP;
    if (unlikely(nd->flags & LK_NO_MAGICLINKS))
        goto err;
    error = -EXDEV;
    if (unlikely(nd->flags & LK_NO_XDEV) && nd->path.mnt != p->mnt)
        goto err;
    if (unlikely(nd->flags & LK_IS_SCOPED))
        goto err;
    path_put(&nd->path);
    nd->path = *p;
    nd->inode = nd->path.dentry->d_inode;
    nd->state |= WS_JUMPED;
    return 0;
err:
    path_put(p);
    return error;
}

// Pops the top link: its body is released first, then the path it came from, which is counted only
// outside RCU mode.
static void put_link(nameidata *nd)
{
    walk_link_entry *last = &nd->stack[--nd->depth];
    do_delayed_call(&last->done);
    clear_delayed_call(&last->done);
    if (!(nd->flags & LK_RCU))
        path_put(&last->link);
}

// ---- Symlinks ------------------------------------------------------------------------------------

static int may_follow_link(nameidata *nd, const inode *inode)
{
    if (!sysctl_protected_symlinks)
        return 0;
    // The link's owner is compared as seen through the mount's id mapping, the same view in which
    // nd->dir_vfsuid was recorded.
    vfsuid_t owner = i_uid_into_vfsuid(mnt_idmap_of(nd->path.mnt), inode);
    if (vfsuid_eq_kuid(owner, current_fsuid()))
        return 0;
    // The restriction is for directories that are both sticky and world-writable, such as one of
    // mode 01777. Missing either bit, the link is followed.
    if ((nd->dir_mode & (MODE_ISVTX | MODE_IWOTH)) != (MODE_ISVTX | MODE_IWOTH))
        return 0;
    if (vfsuid_valid(nd->dir_vfsuid) && vfsuid_eq(nd->dir_vfsuid, owner))
        return 0;
    // Under RCU the refusal is not final: -ECHILD makes the walk repeat with references, and that
    // walk reports -EACCES.
    if (nd->flags & LK_RCU)
        return -ECHILD;
    return -EACCES;
}

// Makes room for one more link and enforces the limit. The count is compared before it is raised,
// so MAXSYMLINKS links pass and the next one gives -ELOOP. On -ECHILD, link has been put and
// cleared.
static int reserve_stack(nameidata *nd, path *link)
{
    if (unlikely(nd->total_link_count++ >= MAXSYMLINKS))
        return -ELOOP;
    // The embedded array holds two entries, so growth is needed just at depth 2 and just while the
    // stack is still the embedded one.
    if (likely(nd->depth != 2) || nd->stack != nd->internal)
        return 0;
    if (likely(nd_alloc_stack(nd)))
        return 0;
    if (nd->flags & LK_RCU) {
        // The walk must sleep for the allocation: take references first.
        bool grabbed = legitimize_path(nd, link, nd->next_seq);
        if (!try_to_unlazy(nd) || !grabbed) {
            path_put(link);
            // pick_link puts the link on an error once the walk has left RCU mode. Clearing both
            // fields keeps it from dropping the same references again.
            link->mnt = nullptr;
            link->dentry = nullptr;
            return -ECHILD;
        }
        // LK_RCU is clear by now, so this second try allocates with GFP_KERNEL and may sleep.
        if (nd_alloc_stack(nd))
            return 0;
    }
    return -ENOMEM;
}

// Follows one link. A text returned is the body for link_path_walk to go on with, null means that
// the step is complete, and an error pointer ends the walk. The link stays on the stack as long as
// its text is in use.
static const char *pick_link(nameidata *nd, path *link, inode *inode, unsigned int flags)
{
    bool rcu = nd->flags & LK_RCU;
    if (!rcu) {
        // handle_mounts leaves p with a mount reference of its own only when it crossed a mount.
        // On the same mount the entry needs one more, because put_link will put it.
        if (link->mnt == nd->path.mnt)
            mntget(link->mnt);
    } else if (unlikely(read_seqcount_retry(&link->dentry->d_seq, nd->next_seq))) {
        return ERR_PTR<const char>(-ECHILD);
    }
    int error = reserve_stack(nd, link);
    if (unlikely(error)) {
        if (!(nd->flags & LK_RCU))
            path_put(link);
        return ERR_PTR<const char>(error);
    }
    // From here on the link belongs to the stack. The error returns below do not release it,
    // because terminate_walk does.
    walk_link_entry *last = &nd->stack[nd->depth++];
    last->link = *link;
    clear_delayed_call(&last->done);
    last->seq = nd->next_seq;
    last->name = nullptr;

    if (flags & STEP_TRAILING) {
        error = may_follow_link(nd, inode);
        if (unlikely(error))
            return ERR_PTR<const char>(error);
    }
    if (unlikely(nd->flags & LK_NO_SYMLINKS) || unlikely(link->mnt->mnt_flags & MNT_NOSYMFOLLOW))
        return ERR_PTR<const char>(-ELOOP);

    // A body kept in the inode is used directly, with no method call and nothing to release
    // afterwards.
    const char *res = READ_ONCE(inode->i_link);
    if (!res) {
        auto get = inode->i_op ? inode->i_op->get_link : nullptr;
        if (!get)
            return ERR_PTR<const char>(-EINVAL);
        if (nd->flags & LK_RCU) {
            // A null dentry tells the method that it is called under RCU and must not sleep. If it
            // answers -ECHILD, the walk takes its references and asks again with the dentry.
            res = get(nullptr, inode, &last->done);
            if (res == ERR_PTR<const char>(-ECHILD)) {
                if (!try_to_unlazy(nd))
                    return ERR_PTR<const char>(-ECHILD);
                res = get(link->dentry, inode, &last->done);
            }
        } else {
            res = get(link->dentry, inode, &last->done);
        }
        if (!res)
            goto all_done; // the link moved the walk itself (nd_jump_link)
        if (IS_ERR(res))
            return res;
    }
    // An absolute body restarts at the walk's root, and its leading slashes are skipped. For a
    // body of "/" nothing is left after that, and the step ends on the root.
    if (*res == '/') {
        error = nd_jump_root(nd);
        if (unlikely(error))
            return ERR_PTR<const char>(error);
        while (unlikely(*++res == '/'))
            ;
    }
    if (*res)
        return res;
all_done:
    // Nothing is left to walk in this body, so the link comes off the stack at once and the caller
    // sees an ordinary finished step.
    put_link(nd);
    return nullptr;
}

// The text may belong to a buffer that done releases, so the caller has to run the delayed call,
// and only after its last use of the text.
const char *vfs_get_link(dentry *d, delayed_call *done)
{
    if (!d_is_symlink(d))
        return ERR_PTR<const char>(-EINVAL);
    inode *inode = d_inode(d);
    const char *res = READ_ONCE(inode->i_link);
    if (!res)
        res = inode->i_op->get_link(d, inode, done);
    return res;
}

// ---- Mounts --------------------------------------------------------------------------------------

// Crosses what is mounted on the path (references moved), up to the first dentry that is not
// managed; -ENOENT for a negative result.
static int __traverse_mounts(path *p, unsigned int flags, bool *jumped, unsigned int lookup_flags)
{
    vfsmount *mnt = p->mnt;
    // True while p->mnt carries a reference taken in this loop. The mount that p came in with
    // belongs to the caller and is not put here, however many mounts are crossed.
    bool need_mntput = false;
    int ret = 0;
    while (flags & DF_MANAGED) {
        if (flags & DF_MANAGE_TRANSIT) {
            if (lookup_flags & LK_NO_XDEV) {
                ret = -EXDEV;
                break;
            }
            // The method can hold the walk back, refuse it with an error, or answer -EISDIR to
            // stop it at this dentry; that answer is turned into success below. The flags are read
            // again because they may have changed during the call.
            ret = p->dentry->d_op->transit_check(p, false);
            flags = READ_ONCE(p->dentry->d_flags);
            if (ret < 0)
                break;
        }
        if (flags & DF_MOUNTED) {
            vfsmount *mounted = lookup_mnt(p);
            // lookup_mnt returns a counted mount. The loop then looks at the new root, because
            // another mount can sit on top of it.
            if (mounted) {
                dput(p->dentry);
                if (need_mntput)
                    mntput(p->mnt);
                p->mnt = mounted;
                p->dentry = dget(mounted->mnt_root);
                need_mntput = true;
                flags = READ_ONCE(p->dentry->d_flags);
                if (lookup_flags & LK_NO_XDEV) {
                    ret = -EXDEV;
                    break;
                }
                continue;
            }
        }
        // An automount point is left as it is: stepping onto it stops here.
        break;
    }
    if (ret == -EISDIR)
        ret = 0;
    // Mounts moved during the loop can bring it back to the mount it began on. The extra reference
    // is dropped, so callers can rely on the rule that p->mnt is counted separately exactly when
    // it differs from the start.
    if (need_mntput && p->mnt == mnt) {
        mntput(p->mnt);
        need_mntput = false;
    }
    if (!ret && unlikely(d_is_negative(p->dentry)))
        ret = -ENOENT;
    *jumped = need_mntput;
    return ret;
}

static int traverse_mounts(path *p, bool *jumped, unsigned int lookup_flags)
{
    unsigned int flags = READ_ONCE(p->dentry->d_flags);
    if (likely(!(flags & DF_MANAGED))) {
        *jumped = false;
        return unlikely(d_is_negative(p->dentry)) ? -ENOENT : 0;
    }
    return __traverse_mounts(p, flags, jumped, lookup_flags);
}

// Crosses mounts without references. False does not mean failure: it means that RCU mode cannot
// settle the matter, and handle_mounts then repeats the crossing with references.
static bool __follow_mount_rcu(nameidata *nd, path *p)
{
    dentry *d = p->dentry;
    unsigned int flags = READ_ONCE(d->d_flags);
    if (likely(!(flags & DF_MANAGED)))
        return true;
    if (unlikely(nd->flags & LK_NO_XDEV))
        return false;
    for (;;) {
        if (unlikely(flags & DF_MANAGE_TRANSIT)) {
            int res = d->d_op->transit_check(p, true);
            // Under RCU, too, -EISDIR means stop here, which is an answer. Any other non-zero
            // result needs the walk to leave RCU mode.
            if (res)
                return res == -EISDIR;
            flags = READ_ONCE(d->d_flags);
        }
        if (flags & DF_MOUNTED) {
            mount *mounted = __lookup_mnt(p->mnt, d);
            if (mounted) {
                p->mnt = &mounted->mnt;
                d = p->dentry = mounted->mnt.mnt_root;
                nd->state |= WS_JUMPED;
                // The new root's sequence is sampled before the mount lock is checked. If the
                // check passes, the mount was still in place when the sequence was taken.
                nd->next_seq = __read_seqcount_begin(&d->d_seq);
                flags = READ_ONCE(d->d_flags);
                if (read_seqretry(&mount_lock, nd->m_seq))
                    return false;
                continue;
            }
            // Finding no mount proves nothing if the mount table changed during the search, so a
            // miss is believed only with the sequence unmoved.
            if (read_seqretry(&mount_lock, nd->m_seq))
                return false;
        }
        return !(flags & DF_AUTOMOUNT);
    }
}

// Turns the dentry found for a component into the place to step to, on top of whatever is mounted
// there. In reference mode it consumes d's reference on an error; on success p holds a dentry
// reference, and a mount reference if the mount changed.
static int handle_mounts(nameidata *nd, dentry *d, path *p)
{
    p->mnt = nd->path.mnt;
    p->dentry = d;
    if (nd->flags & LK_RCU) {
        unsigned int seq = nd->next_seq;
        if (likely(__follow_mount_rcu(nd, p)))
            return 0;
        // The RCU attempt may have moved p and next_seq onto a mounted root. Both go back to the
        // state for d, because try_to_unlazy_next checks d against the sequence it was found with.
        p->mnt = nd->path.mnt;
        p->dentry = d;
        nd->next_seq = seq;
        if (!try_to_unlazy_next(nd, d))
            return -ECHILD;
    }
    bool jumped;
    int ret = traverse_mounts(p, &jumped, nd->flags);
    if (jumped)
        nd->state |= WS_JUMPED;
    if (unlikely(ret)) {
        // The mount is put only if it was crossed into; the walk's own mount stays with nd->path.
        dput(p->dentry);
        if (p->mnt != nd->path.mnt)
            mntput(p->mnt);
    }
    return ret;
}

// Moves p from a mount to the point it is mounted on and returns 1, or returns 0 and leaves p
// alone at the top mount, which is its own parent.
int follow_up(path *p)
{
    read_seqlock_excl(&mount_lock);
    mount *mnt = real_mount(p->mnt);
    mount *parent = mnt->mnt_parent;
    if (parent == mnt) {
        read_sequnlock_excl(&mount_lock);
        return 0;
    }
    // Both new references are taken under the mount lock, while the mount cannot be detached from
    // its parent. The old ones are put after the lock is released.
    mntget(&parent->mnt);
    dentry *mountpoint = dget(mnt->mnt_mountpoint);
    read_sequnlock_excl(&mount_lock);
    dput(p->dentry);
    p->dentry = mountpoint;
    mntput(p->mnt);
    p->mnt = &parent->mnt;
    return 1;
}

// Steps onto what is mounted on p, one level down, exchanging p's references for new ones. Returns
// 0 with p unchanged when nothing is mounted there.
int follow_down_one(path *p)
{
    vfsmount *mounted = lookup_mnt(p);
    if (!mounted)
        return 0;
    dput(p->dentry);
    mntput(p->mnt);
    p->mnt = mounted;
    p->dentry = dget(mounted->mnt_root);
    return 1;
}

int follow_down(path *p, unsigned int flags)
{
    vfsmount *mnt = p->mnt;
    bool jumped;
    int ret = traverse_mounts(p, &jumped, flags);
    // traverse_mounts leaves the starting mount's reference to its caller. Here that reference was
    // p's own, so once p has moved on it must be dropped.
    if (p->mnt != mnt)
        mntput(mnt);
    return ret;
}

// ---- Steps ---------------------------------------------------------------------------------------

static const char *step_into_slow(nameidata *nd, unsigned int flags, dentry *d);

// The walk in RCU mode onto a plain dentry (no mount, automount or symbolic link) in line; the
// rest out of line.
static __always_inline const char *step_into(nameidata *nd, unsigned int flags, dentry *d)
{
    if (likely(nd->flags & LK_RCU) && !(READ_ONCE(d->d_flags) & DF_MANAGED) && !d_is_symlink(d)) {
        if (read_seqcount_retry(&d->d_seq, nd->next_seq))
            return ERR_PTR<const char>(-ECHILD);
        inode *inode = READ_ONCE(d->d_inode);
        if (unlikely(!inode))
            return ERR_PTR<const char>(-ENOENT);
        nd->path.dentry = d;
        nd->inode = inode;
        nd->seq = nd->next_seq;
        return nullptr;
    }
    return step_into_slow(nd, flags, d);
}

static const char *step_into_slow(nameidata *nd, unsigned int flags, dentry *d)
{
    path p;
    int err = handle_mounts(nd, d, &p);
    if (unlikely(err < 0))
        return ERR_PTR<const char>(err);
    inode *inode = READ_ONCE(p.dentry->d_inode);
    // The step stops on this dentry if it is no link, if it is the last component of a path opened
    // without LK_FOLLOW, or if the caller asked for no following. In all other cases pick_link
    // takes over p.
    if (likely(!d_is_symlink(p.dentry)) || ((flags & STEP_TRAILING) && !(nd->flags & LK_FOLLOW)) ||
        (flags & STEP_NOFOLLOW)) {
        if (nd->flags & LK_RCU) {
            if (read_seqcount_retry(&p.dentry->d_seq, nd->next_seq))
                return ERR_PTR<const char>(-ECHILD);
            if (unlikely(!inode))
                return ERR_PTR<const char>(-ENOENT);
        } else {
            // p's references move into nd->path. The old dentry is put in any case, but the old
            // mount only when p brought a new one, since otherwise the same reference serves on.
            dput(nd->path.dentry);
            if (nd->path.mnt != p.mnt)
                mntput(nd->path.mnt);
        }
        nd->path = p;
        nd->inode = inode;
        nd->seq = nd->next_seq;
        return nullptr;
    }
    return pick_link(nd, &p, inode, flags);
}

// A mount may show just a subtree of its file system. A directory renamed out of that subtree can
// still be a walk's position, and ".." from it would climb through parts that the mount does not
// show. A mount of the whole tree cannot have this problem.
static bool path_connected(vfsmount *mnt, dentry *d)
{
    if (mnt->mnt_root == mnt->mnt_sb->s_root)
        return true;
    return is_subdir(d, mnt->mnt_root);
}

// The mount point that covers the root of m, seen from the walk's root: false at the top.
static bool choose_mountpoint_rcu(mount *m, const path *root, path *out, unsigned int *seqp)
{
    // Mounts can be stacked, with each mounted on the root of the one below. Such levels are
    // passed in one go, until a mount point is found that is not itself a mount's root.
    while (mnt_has_parent(m)) {
        dentry *mountpoint = m->mnt_mountpoint;
        m = m->mnt_parent;
        if (unlikely(root->dentry == mountpoint && root->mnt == &m->mnt))
            break;
        if (mountpoint != m->mnt.mnt_root) {
            out->mnt = &m->mnt;
            out->dentry = mountpoint;
            *seqp = __read_seqcount_begin(&mountpoint->d_seq);
            return true;
        }
    }
    return false;
}

static bool choose_mountpoint(mount *m, const path *root, path *out)
{
    bool found;
    rcu_read_lock();
    for (;;) {
        unsigned int seq, mseq = read_seqbegin(&mount_lock);
        found = choose_mountpoint_rcu(m, root, out, &seq);
        if (unlikely(!found)) {
            if (!read_seqretry(&mount_lock, mseq))
                break;
        } else {
            // On a failure out may hold a part of its references. They are put outside the RCU
            // section, because dropping them may sleep, and the search starts again with a new
            // sample of the mount lock.
            if (likely(__legitimize_path(out, seq, mseq)))
                break;
            rcu_read_unlock();
            path_put(out);
            rcu_read_lock();
        }
    }
    rcu_read_unlock();
    return found;
}

// The step to the parent without references. Cases it cannot settle, and the scoping refusals too,
// give -ECHILD, so that follow_dotdot produces the real result with references held.
static dentry *follow_dotdot_rcu(nameidata *nd)
{
    if (path_equal(&nd->path, &nd->root))
        goto in_root;
    if (unlikely(nd->path.dentry == nd->path.mnt->mnt_root)) {
        path p;
        unsigned int seq;
        if (!choose_mountpoint_rcu(real_mount(nd->path.mnt), &nd->root, &p, &seq))
            goto in_root;
        if (unlikely(nd->flags & LK_NO_XDEV))
            return ERR_PTR<dentry>(-ECHILD);
        nd->path = p;
        nd->inode = p.dentry->d_inode;
        nd->seq = seq;
        if (read_seqretry(&mount_lock, nd->m_seq))
            return ERR_PTR<dentry>(-ECHILD);
    }
    {
        dentry *old = nd->path.dentry;
        dentry *parent = READ_ONCE(old->d_parent);
        // The parent's sequence is sampled first and the child's checked after it. If the child
        // has not moved, the parent read was its parent at a moment when next_seq was already
        // valid.
        nd->next_seq = __read_seqcount_begin(&parent->d_seq);
        if (read_seqcount_retry(&old->d_seq, nd->seq))
            return ERR_PTR<dentry>(-ECHILD);
        if (unlikely(!path_connected(nd->path.mnt, parent)))
            return ERR_PTR<dentry>(-ECHILD);
        return parent;
    }
in_root:
    if (read_seqretry(&mount_lock, nd->m_seq))
        return ERR_PTR<dentry>(-ECHILD);
    if (unlikely(nd->flags & LK_BENEATH))
        return ERR_PTR<dentry>(-ECHILD);
    // At its root ".." stays where it is: the same dentry goes back, with the sequence that it
    // already had as the one to step with.
    nd->next_seq = nd->seq;
    return nd->path.dentry;
}

// Returns a counted dentry, which step_into takes over. At the walk's root that is a new reference
// on the current dentry, so the caller need not treat the case apart.
static dentry *follow_dotdot(nameidata *nd)
{
    if (path_equal(&nd->path, &nd->root))
        goto in_root;
    if (unlikely(nd->path.dentry == nd->path.mnt->mnt_root)) {
        path p;
        if (!choose_mountpoint(real_mount(nd->path.mnt), &nd->root, &p))
            goto in_root;
        // The position moves to the mount point before the parent is looked up there. If a check
        // below then fails, nd->path is a valid counted path that terminate_walk will put.
        path_put(&nd->path);
        nd->path = p;
        nd->inode = p.dentry->d_inode;
        if (unlikely(nd->flags & LK_NO_XDEV))
            return ERR_PTR<dentry>(-EXDEV);
    }
    {
        dentry *parent = dget_parent(nd->path.dentry);
        if (unlikely(!path_connected(nd->path.mnt, parent))) {
            dput(parent);
            return ERR_PTR<dentry>(-ENOENT);
        }
        return parent;
    }
in_root:
    if (unlikely(nd->flags & LK_BENEATH))
        return ERR_PTR<dentry>(-EXDEV);
    return dget(nd->path.dentry);
}

// A step through a component that is not a plain name. "." and an empty last component change
// nothing; ".." needs the root, since it must not climb above it.
static const char *handle_dots(nameidata *nd, int type)
{
    if (type != LC_DOTDOT)
        return nullptr;
    if (!nd->root.mnt) {
        int error = set_root(nd);
        if (error)
            return ERR_PTR<const char>(error);
    }
    dentry *parent = (nd->flags & LK_RCU) ? follow_dotdot_rcu(nd) : follow_dotdot(nd);
    if (IS_ERR(parent))
        return ERR_CAST<const char>(parent);
    const char *error = step_into(nd, STEP_NOFOLLOW, parent);
    if (unlikely(error))
        return error;
    if (unlikely(nd->flags & LK_IS_SCOPED)) {
        // A rename or a mount change meanwhile may have moved the walk out of its root.
        smp_rmb();
        // If either sequence moved since path_init, the step may have passed above the scope.
        // -EAGAIN goes out to the caller, for the lookup functions here repeat only on -ECHILD and
        // -ESTALE.
        if (read_seqretry(&mount_lock, nd->m_seq) || read_seqretry(&rename_seqlock, nd->r_seq))
            return ERR_PTR<const char>(-EAGAIN);
    }
    return nullptr;
}

// Looks in the dentry cache alone. A dentry returned is borrowed if the walk is still in RCU mode
// and counted if not; null means that it is not cached or was stale, and the walk then holds
// references, so that lookup_slow may sleep.
static __always_inline dentry *lookup_fast(nameidata *nd)
{
    dentry *parent = nd->path.dentry;
    dentry *d;
    int status;
    if (nd->flags & LK_RCU) {
        d = __d_lookup_rcu(parent, &nd->last, &nd->next_seq);
        if (unlikely(!d)) {
            if (!try_to_unlazy(nd))
                return ERR_PTR<dentry>(-ECHILD);
            return nullptr;
        }
        // The child was found in the parent's chain, but the parent could have changed meanwhile.
        // This shows that the pair belonged together.
        if (read_seqcount_retry(&parent->d_seq, nd->seq))
            return ERR_PTR<dentry>(-ECHILD);
        status = d_revalidate(nd->inode, &nd->last, d, nd->flags);
        if (likely(status > 0))
            return d;
        // The dentry was refused, or its method could not answer under RCU. Either way d has to be
        // referenced before it can be asked again, invalidated or put.
        if (!try_to_unlazy_next(nd, d))
            return ERR_PTR<dentry>(-ECHILD);
        if (status == -ECHILD)
            status = d_revalidate(nd->inode, &nd->last, d, nd->flags);
    } else {
        d = __d_lookup(parent, &nd->last);
        if (unlikely(!d))
            return nullptr;
        status = d_revalidate(nd->inode, &nd->last, d, nd->flags);
    }
    if (unlikely(status <= 0)) {
        // A stale dentry is removed from the cache and reported as a miss, so the slow path asks
        // the file system anew.
        if (!status)
            d_invalidate(d);
        dput(d);
        return status ? ERR_PTR<dentry>(status) : nullptr;
    }
    return d;
}

// Asks the file system for a name; the caller holds the directory's lock, shared or exclusive. The
// result is a counted dentry, possibly negative, or an error.
dentry *__lookup_slow(const hashed_name *name, dentry *dir, unsigned int flags)
{
    inode *inode = dir->d_inode;
    // A removed directory is marked dead by vfs_rmdir under its lock, so no new entries can appear
    // in it after this test.
    if (unlikely(inode->i_flags & INF_DEAD))
        return ERR_PTR<dentry>(-ENOENT);
    for (;;) {
        wait_queue_head wq;
        init_waitqueue_head(&wq);
        dentry *d = d_alloc_parallel(dir, name, &wq);
        if (IS_ERR(d))
            return d;
        // d_alloc_parallel gives one task a dentry marked as in lookup, and that task calls the
        // file system. Others who want the same name get the finished dentry, which needs only
        // revalidation.
        if (unlikely(!d_in_lookup(d))) {
            int error = d_revalidate(inode, name, d, flags);
            if (likely(error > 0))
                return d;
            if (!error) {
                d_invalidate(d);
                dput(d);
                continue;
            }
            dput(d);
            return ERR_PTR<dentry>(error);
        }
        dentry *old = inode->i_op->lookup(inode, d, flags);
        // Ends the state that other tasks looking up the same name wait on. It has to happen even
        // when the method failed.
        d_lookup_done(d);
        // The method may answer with another dentry, for instance one that already exists for the
        // same directory, or with an error pointer. Either replaces the new one.
        if (unlikely(old)) {
            dput(d);
            d = old;
        }
        return d;
    }
}

// The shared lock lets lookups of different names in a directory run side by side, while creation
// and removal, which take it exclusively, are kept out.
static dentry *lookup_slow(const hashed_name *name, dentry *dir, unsigned int flags)
{
    inode *inode = dir->d_inode;
    inode_lock_shared(inode);
    dentry *res = __lookup_slow(name, dir, flags);
    inode_unlock_shared(inode);
    return res;
}

// Whether a found dentry's flags let the fast step through: it needs no revalidation, is not
// managed, and is a directory (want_dir: a component that more follow, one masked compare of its
// flags deciding both) or else no symbolic link.
template <bool want_dir>
static __always_inline bool fast_step_flags_pass(unsigned int dflags)
{
    if constexpr (want_dir)
        return likely((dflags & (DF_OP_REVALIDATE | DF_MANAGED | DF_TYPE)) == DTYPE_DIRECTORY << DF_TYPE_SHIFT);
    else
        return likely(!(dflags & (DF_OP_REVALIDATE | DF_MANAGED)) && (dflags & DF_TYPE) != DTYPE_SYMLINK << DF_TYPE_SHIFT);
}

// The checks of a fast step under RCU once the hash chain's probe has found d in parent: its
// flags pass, and it is positive, with both sequences unchanged.  d's inode, or null when the
// full step is to decide.
template <bool want_dir>
static __always_inline inode *fast_step_inode(const dentry *parent, unsigned int parent_seq, const dentry *d,
                                              unsigned int seq)
{
    if (unlikely(!fast_step_flags_pass<want_dir>(READ_ONCE(d->d_flags))))
        return nullptr;
    // The inode is read between the sampling of d's sequence and its check, so the pair of dentry
    // and inode is one that existed together.
    inode *inode = READ_ONCE(d->d_inode);
    if (unlikely(!inode) || read_seqcount_retry(&parent->d_seq, parent_seq) || read_seqcount_retry(&d->d_seq, seq))
        return nullptr;
    return inode;
}

// The common step under RCU in line: a cached, positive dentry that needs no revalidation and
// is neither managed nor a symbolic link, with both sequences unchanged.  It changes nothing
// when it fails, so the full step then runs from the start and decides.
// With want_dir (a component that more follow) the dentry must also be a directory, which the
// walk would test after the step.
template <bool want_dir> static __always_inline bool step_fast_rcu(nameidata *nd)
{
    dentry *parent = nd->path.dentry;
    unsigned int seq;
    dentry *d = d_lookup_rcu_inline(parent, &nd->last, &seq);
    if (unlikely(!d))
        return false;
    inode *inode = fast_step_inode<want_dir>(parent, nd->seq, d, seq);
    if (unlikely(!inode))
        return false;
    nd->path.dentry = d;
    nd->inode = inode;
    nd->seq = nd->next_seq = seq;
    return true;
}

// Takes one step along the path. Null means that the walk now stands on the component; a text is
// the body of a link to walk next.
static const char *walk_component(nameidata *nd, unsigned int flags)
{
    if (unlikely(nd->last_type != LC_NORMAL)) {
        if (!(flags & STEP_MORE) && nd->depth)
            put_link(nd);
        return handle_dots(nd, nd->last_type);
    }
    dentry *d = lookup_fast(nd);
    if (IS_ERR(d))
        return ERR_CAST<const char>(d);
    if (unlikely(!d)) {
        // lookup_fast returns null only after leaving RCU mode, so the parent is referenced and
        // this call may sleep on the directory's lock.
        d = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
        if (IS_ERR(d))
            return ERR_CAST<const char>(d);
    }
    // This was the last component of a link's body, so the link can go. It could not go earlier,
    // because nd->last.name points into that body; going now, it frees its entry for a link found
    // in this step.
    if (!(flags & STEP_MORE) && nd->depth)
        put_link(nd);
    return step_into(nd, flags, d);
}

// World-searchable directories without an ACL or a permission method of their own need no
// check.
static __always_inline bool may_skip_search_check(const inode *inode, u16 opflags, umode_t mode)
{
    // (no cached ACL pointer is tested before the super block's ACL switch: the common answer
    // without a second load)
    return (opflags & (IOPF_FASTPERM | IOPF_FASTPERM_MAY_EXEC)) && (mode & 0111) == 0111 &&
           (!READ_ONCE(inode->i_acl) || !is_posixacl(inode));
}
static bool may_skip_search_check(const inode *inode)
{
    return may_skip_search_check(inode, READ_ONCE(inode->i_opflags), inode->i_mode);
}

// A directory whose searcher is its owner with the owner's search bit set: with the generic
// check known to be the inode's (no permission method of its own), that check grants from the
// owner class whatever the ACL, so it need not run.  Anything else takes the full check.
static __always_inline bool owner_may_search(mnt_idmap *idmap, const inode *inode, u16 opflags, umode_t mode)
{
    return (opflags & IOPF_FASTPERM) && (mode & 0100) && vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_fsuid());
}

// Declared ahead so that the inline test below can fall back on it.
static noinline int may_lookup_slow(mnt_idmap *idmap, nameidata *nd);

// The checks that answer at once in line, the full check out of line.
static __always_inline int may_lookup(mnt_idmap *idmap, nameidata *nd)
{
    inode *inode = nd->inode;
    if (likely(nd->flags & LK_RCU)) {
        // The operation flags and the mode read once for both tests.
        u16 opflags = READ_ONCE(inode->i_opflags);
        umode_t mode = inode->i_mode;
        if (may_skip_search_check(inode, opflags, mode) || owner_may_search(idmap, inode, opflags, mode))
            return 0;
    }
    return may_lookup_slow(idmap, nd);
}

// Repeats the check in full. Within RCU mode it is first tried without blocking, and its result is
// used only if the walk is still valid.
static noinline int may_lookup_slow(mnt_idmap *idmap, nameidata *nd)
{
    inode *inode = nd->inode;
    if (nd->flags & LK_RCU) {
        int err = inode_permission(idmap, inode, PERM_EXEC | PERM_NOT_BLOCK);
        if (!err)
            return 0;
        // A refusal found under RCU may rest on a directory that has changed. Taking the
        // references proves that it has not, and then the error can be reported; -ECHILD means
        // that the check itself must be run again, now allowed to sleep.
        if (!try_to_unlazy(nd))
            return -ECHILD;
        if (err != -ECHILD)
            return err;
    }
    if (may_skip_search_check(inode))
        return 0;
    return inode_permission(idmap, inode, PERM_EXEC);
}

// Each byte's term in full_name_hash's step, (c << 4) + (c >> 4), which is never 0 for a byte
// other than 0; the two bytes that end a component, 0 and '/', have 0: one load per byte both
// ends the scan and gives the term.
struct component_terms {
    // For 'a', 0x61, the entry is 0x610 + 0x6 = 0x616.
    u32 term[256];
    constexpr component_terms() : term{}
    {
        for (unsigned c = 1; c < 256; c++)
            term[c] = c == '/' ? 0 : (c << 4) + (c >> 4);
    }
};
static constexpr component_terms component_term_table;

// Hashes one component as full_name_hash does, scanning for its end: its length.
// nonempty: the component is known to hold at least one byte (the plain walk's), so the first
// byte's term is taken with no test of the end.
template <bool nonempty = false>
static __always_inline u32 hash_component(const void *salt, const char *name, u32 *hashp)
{
    // The directory's address starts the hash, so the same name in two directories usually falls
    // into different chains.
    u32 h = u32(uintptr_t(salt));
    const char *p = name;
    // The length from where the scan stopped: one counter fewer in the loop.
    u32 t = component_term_table.term[static_cast<unsigned char>(*p)];
    if (nonempty || t) {
        do {
            // For the name "a" with a salt of 0 this gives 0x616 * 11 = 0x42f2, which the final
            // multiplication then spreads into the upper bits, the ones that choose the chain.
            h = (h + t) * 11;
            t = component_term_table.term[static_cast<unsigned char>(*++p)];
        } while (t);
    }
    *hashp = h * GOLDEN_RATIO_32;
    return u32(p - name);
}

// Whether the bytes from name to end (at least one) are those at s.
static __always_inline bool plain_name_matches(const unsigned char *s, const char *name, const char *end)
{
    if (*s != static_cast<unsigned char>(*name))
        return false;
    while (++name != end)
        if (*++s != static_cast<unsigned char>(*name))
            return false;
    return true;
}

// The plain walk's probe of the hash chain and fast step in one, for a parent without a compare
// slot and a component of at least one byte: d_lookup_rcu_probe's search, with the found
// dentry's flags and inode read before the one test of its sequence that also covers its name,
// then fast_step_inode's checks of them and of the parent's sequence.  The dentry's inode, with
// the dentry and its sequence in *dp and *seqp; null when no dentry matches or the full step is
// to decide.
template <bool want_dir>
static __always_inline inode *plain_probe_step(hlist_head *table, unsigned int shift, const dentry *parent,
                                               unsigned int parent_seq, u32 hash, u32 len, const char *name,
                                               dentry **dp, unsigned int *seqp)
{
    // Hash and length are compared as one value, so most other names in the chain are passed over
    // without reading their text.
    u64 hashlen = hashlen_create(hash, len);
    hlist_head *b = table + (hash >> shift);
    for (dentry *d : hlist_entries_rcu(b, &dentry::d_hash)) {
        unsigned int seq = raw_seqcount_begin(&d->d_seq);
        if (READ_ONCE(d->d_parent) != parent || hashed_name_hashlen(&d->d_name) != hashlen)
            continue;
        const unsigned char *s = READ_ONCE(d->d_name.name);
        unsigned int dflags = READ_ONCE(d->d_flags);
        inode *in = READ_ONCE(d->d_inode);
        // The name's pointer and length (and the flags and inode) as one consistent view: the
        // bytes compared lie inside that name.
        if (read_seqcount_retry(&d->d_seq, seq))
            continue;
        // The dentry could have been taken out of the cache while the chain was read; such a one
        // is passed over although its name matches.
        if (!plain_name_matches(s, name, name + len) || d_unhashed(d))
            continue;
        // Found: the fast step's checks.
        if (unlikely(!fast_step_flags_pass<want_dir>(dflags)) || unlikely(!in) || read_seqcount_retry(&parent->d_seq, parent_seq))
            return nullptr;
        *dp = d;
        *seqp = seq;
        return in;
    }
    return nullptr;
}

// The start of a walk under RCU through plain components, with the walk's position in
// locals: each component searchable by the fast tests of may_lookup, neither "." nor "..", in
// a directory with neither a hash nor a compare slot, cached, positive, needing no
// revalidation, not managed, and (all but the last) a directory, with both sequences
// unchanged; the steps and the state they leave are those of the general loop.  At the last
// component it ends the walk's text as link_path_walk does, then takes the last step as
// lookup_last's own fast step would, with the key still in registers: WALK_PLAIN_STEPPED when
// that step was taken, WALK_PLAIN_LAST when lookup_last is to decide.  Anything else stops
// before the component that needs more, with the position written back for the general loop to
// go on from *namep (WALK_PLAIN_STOPPED).  *namep starts at a byte that is neither 0 nor '/'.
enum walk_plain_result { WALK_PLAIN_STOPPED, WALK_PLAIN_LAST, WALK_PLAIN_STEPPED };
static __always_inline walk_plain_result walk_plain_rcu(const char **namep, nameidata *nd)
{
    const char *name = *namep;
    // The position is kept in locals and not in nd, so each break below has to leave through the
    // write-back after the loop.
    dentry *parent = nd->path.dentry;
    inode *dir = nd->inode;
    unsigned int seq = nd->seq;
    mnt_idmap *idmap = mnt_idmap_of(nd->path.mnt);
    hlist_head *chains = dentry_hash_table;
    unsigned int chain_shift = d_hash_shift;
    hashed_name last;
    // The walk has moved once name has passed *namep (each step clears WS_JUMPED, written back
    // once at the end).
    for (;;) {
        u16 opflags = READ_ONCE(dir->i_opflags);
        umode_t mode = dir->i_mode;
        // Neither quick test grants the search. Nothing has been refused yet: may_lookup in the
        // general loop decides.
        if (unlikely(!may_skip_search_check(dir, opflags, mode) && !owner_may_search(idmap, dir, opflags, mode)))
            break;
        u32 hash;
        u32 len = hash_component<true>(parent, name, &hash);
        if (unlikely(name[0] == '.') && (len == 1 || (len == 2 && name[1] == '.')))
            break;
        // These parents have their own hash or compare method, which the inline hash and the byte
        // comparison would not respect.
        if (unlikely(READ_ONCE(parent->d_flags) & (DF_OP_HASH | DF_OP_COMPARE)))
            break;
        last = {len, hash, reinterpret_cast<const unsigned char *>(name)};
        const char *next = name + len;
        if (!*next) {
            // The last component, as the general loop leaves it.
            nd->state &= ~WS_JUMPED;
            nd->flags &= ~LK_PARENT;
            // lookup_last's fast step: the name ends here (no trailing slash to follow), the
            // walk is under RCU and holds no link; the parent has no compare slot (tested
            // above).  Taken, it ends the walk, and the record of the component that
            // lookup_last would have read is not written: nothing reads it after a walk that
            // ends here.
            if (likely(!nd->depth)) {
                dentry *d;
                unsigned int dseq;
                if (inode *in = plain_probe_step<false>(chains, chain_shift, parent, seq, hash, len, name, &d, &dseq);
                    likely(in)) {
                    // The mount is left as it was, since a managed dentry cannot pass the flag
                    // test. Position, inode and sequence are all that changes.
                    nd->path.dentry = d;
                    nd->inode = in;
                    nd->seq = nd->next_seq = dseq;
                    return WALK_PLAIN_STEPPED;
                }
            }
            // A miss changes nothing: the component recorded for lookup_last to decide.
            nd->path.dentry = parent;
            nd->inode = dir;
            if (name != *namep)
                nd->seq = nd->next_seq = seq;
            nd->last = last;
            nd->last_type = LC_NORMAL;
            nd->dir_vfsuid = i_uid_into_vfsuid(idmap, dir);
            nd->dir_mode = mode;
            return WALK_PLAIN_LAST;
        }
        do {
            next++;
        } while (unlikely(*next == '/'));
        if (unlikely(!*next))
            break; // a last component with slashes after it: the general loop's
        // The parent has no compare slot (tested above): the chain's probe, with the key in
        // registers.
        dentry *d;
        unsigned int dseq;
        inode *in = plain_probe_step<true>(chains, chain_shift, parent, seq, hash, len, name, &d, &dseq);
        if (unlikely(!in))
            break;
        // The dentry found becomes the parent of the next component, and the sequence it was found
        // under is the one that the next probe checks.
        parent = d;
        dir = in;
        seq = dseq;
        name = next;
    }
    // When no component was passed, nd still describes the position and nothing is written.
    if (name != *namep) {
        nd->path.dentry = parent;
        nd->inode = dir;
        nd->seq = nd->next_seq = seq;
        nd->state &= ~WS_JUMPED;
        // The component stepped through last (rare: a stop), found again in the text: it ends
        // at the slashes before name and starts after the slash before it, or at *namep; it
        // was hashed in the directory the probe found it under, parent's parent then (a move
        // since changed parent's sequence, which the walk's next step checks).
        const char *end = name;
        // With the text "a/b//c" and a stop at "c", end moves back over both slashes to just after
        // "b", and stepped then moves back to the "b" itself. name is beyond *namep here, so there
        // is a byte before it to read.
        while (end[-1] == '/')
            end--;
        const char *stepped = end - 1;
        while (stepped > *namep && stepped[-1] != '/')
            stepped--;
        u32 h;
        u32 l = hash_component<true>(READ_ONCE(parent->d_parent), stepped, &h);
        nd->last = {l, h, reinterpret_cast<const unsigned char *>(stepped)};
        nd->last_type = LC_NORMAL;
    }
    *namep = name;
    return WALK_PLAIN_STOPPED;
}

// In line in the first attempt of a look-up (path_lookupat's RCU pass), out of line elsewhere.
// The first attempt sets *last_stepped when the plain walk also took the last component's step,
// which lookup_last then need not take.
template <bool first>
static __always_inline int link_path_walk_inline(const char *name, nameidata *nd, bool *last_stepped = nullptr)
{
    // This differs from nd->depth, which also counts a link found at the last component: such a
    // link has no text after it to come back to.
    unsigned int depth = 0; // names saved in the link stack
    nd->last_type = LC_ROOT;
    nd->flags |= LK_PARENT;
    // An error from path_init or from the last step can be passed in directly, which lets the
    // callers chain the calls in one loop.
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    while (*name == '/')
        name++;
    // The path was empty or all slashes. The type stays LC_ROOT, and with dir_mode 0 no
    // sticky-directory rule can apply.
    if (!*name) {
        nd->dir_mode = 0;
        return 0;
    }
    if constexpr (first) {
        if (likely(nd->flags & LK_RCU)) {
            walk_plain_result r = walk_plain_rcu(&name, nd);
            if (r != WALK_PLAIN_STOPPED) {
                *last_stepped = r == WALK_PLAIN_STEPPED;
                return 0;
            }
        }
    }
    for (;;) {
        mnt_idmap *idmap = mnt_idmap_of(nd->path.mnt);
        // Search permission on the current directory is needed before any component is looked up
        // in it, "." and ".." included.
        int err = may_lookup(idmap, nd);
        if (unlikely(err))
            return err;

        u32 hash;
        u32 len = hash_component(nd->path.dentry, name, &hash);
        int type = LC_NORMAL;
        if (name[0] == '.') {
            if (len == 2 && name[1] == '.') {
                type = LC_DOTDOT;
                nd->state |= WS_JUMPED;
            } else if (len == 1) {
                type = LC_DOT;
            }
        }
        // The name is not copied: it points into the path or the link body and is not terminated.
        // The byte at name[len] shows callers whether a slash followed.
        nd->last = {len, hash, reinterpret_cast<const unsigned char *>(name)};
        if (likely(type == LC_NORMAL)) {
            dentry *parent = nd->path.dentry;
            nd->state &= ~WS_JUMPED;
            if (unlikely(parent->d_flags & DF_OP_HASH)) {
                // File systems with their own idea of equal names replace the hash here, or refuse
                // the name with an error.
                err = parent->d_op->hash(parent, &nd->last);
                if (err < 0)
                    return err;
            }
        }
        nd->last_type = type;

        name += len;
        const char *link;
        bool last_here = !*name;
        if (!last_here) {
            do {
                name++;
            } while (unlikely(*name == '/'));
            last_here = !*name;
        }
        if (last_here) {
            // The text ends here. Without saved names this is the end of the whole path or of a
            // trailing link's body, and the component is left in nd->last for the caller to look
            // up in its own way.
            if (!depth) {
                nd->dir_vfsuid = i_uid_into_vfsuid(idmap, nd->inode);
                nd->dir_mode = nd->inode->i_mode;
                nd->flags &= ~LK_PARENT;
                return 0;
            }
            // The last component of a link body: the text after the link goes on.
            name = nd->stack[--depth].name;
            link = walk_component(nd, 0);
        } else if (likely(type == LC_NORMAL) && likely(nd->flags & LK_RCU) && step_fast_rcu<true>(nd)) {
            continue; // onto a directory, with no link
        } else {
            link = walk_component(nd, STEP_MORE);
        }
        if (unlikely(link)) {
            if (IS_ERR(link))
                return int(PTR_ERR(link));
            // Example: in "a/l/c" with l a link to "x/y", the rest "c" is saved and the walk goes
            // on with "x/y". When "y" turns out to be the last component of the body, the saved
            // "c" is taken up again.
            nd->stack[depth++].name = name;
            name = link;
            continue;
        }
        // Something follows this component, so it must be a directory. Under RCU the position is
        // first proved by taking references, so that -ENOTDIR is not reported for a dentry that
        // has changed.
        if (unlikely(!d_can_lookup(nd->path.dentry))) {
            if ((nd->flags & LK_RCU) && !try_to_unlazy(nd))
                return -ECHILD;
            return -ENOTDIR;
        }
    }
}

static noinline int link_path_walk(const char *name, nameidata *nd) { return link_path_walk_inline<false>(name, nd); }

static const char *path_init_scoped(nameidata *nd, const char *s, unsigned int flags)
{
    // The starting directory becomes the root that a scoped walk may not leave. Outside RCU mode
    // the root needs a reference of its own, because the path moves away from it.
    if (flags & LK_IS_SCOPED) {
        nd->root = nd->path;
        if (flags & LK_RCU) {
            nd->root_seq = nd->seq;
        } else {
            path_get(&nd->root);
            nd->state |= WS_ROOT_GRABBED;
        }
    }
    return s;
}

// The walk starts at the file a descriptor names.
static const char *path_init_fd(nameidata *nd, const char *s, unsigned int flags)
{
    // The raw form also accepts descriptors opened for their path alone.
    fd f = fdget_raw(unsigned(nd->dfd));
    if (fd_empty(f))
        return ERR_PTR<const char>(-EBADF);
    struct file *file = fd_file(f);
    if (flags & LK_LINKAT_EMPTY) {
        // Naming a file by descriptor alone is allowed to the credentials that opened it, or with
        // CAP_DAC_READ_SEARCH in the opener's user namespace. A descriptor received from elsewhere
        // is reported as not found.
        if (file->f_cred != current_cred() && !ns_capable(file->f_cred->user_ns, CAP_DAC_READ_SEARCH)) {
            fdput(f);
            return ERR_PTR<const char>(-ENOENT);
        }
    }
    dentry *d = file->f_path.dentry;
    // With an empty path the descriptor itself is the result and may be of any type. With text to
    // walk it has to be a directory.
    if (*s && unlikely(!d_can_lookup(d))) {
        fdput(f);
        return ERR_PTR<const char>(-ENOTDIR);
    }
    nd->path = file->f_path;
    if (flags & LK_RCU) {
        nd->inode = d->d_inode;
        nd->seq = __read_seqcount_begin(&d->d_seq);
    } else {
        path_get(&nd->path);
        nd->inode = nd->path.dentry->d_inode;
    }
    fdput(f);
    return path_init_scoped(nd, s, flags);
}

// path_init and complete_walk are in line in the first attempt of a look-up (path_lookupat's
// RCU pass) and out of line everywhere else.
static __always_inline const char *path_init_inline(nameidata *nd, unsigned int flags)
{
    const char *s = nd->pathname;
    // A walk limited to the cache works in RCU mode only. When the attempt under RCU has failed,
    // this turns the repeat into -EAGAIN instead of letting it block.
    if ((flags & (LK_RCU | LK_CACHED)) == LK_CACHED)
        return ERR_PTR<const char>(-EAGAIN);
    // With an empty path there is nothing to walk, so references are taken from the start.
    if (!*s)
        flags &= ~LK_RCU;
    if (flags & LK_RCU)
        rcu_read_lock();
    else
        nd->seq = nd->next_seq = 0;
    nd->flags = flags;
    nd->state |= WS_JUMPED;
    // Each attempt walks the whole path again, so its links are counted from the enclosing walk's
    // number, not on top of the failed attempt's.
    nd->total_link_count = nd->inherited_link_count;
    // Sampled before the root or the working directory is read, so that a mount change or a rename
    // at any later point of the walk shows up.
    nd->m_seq = read_seqbegin(&mount_lock);
    nd->r_seq = read_seqbegin(&rename_seqlock);
    smp_rmb();

    if (nd->state & WS_ROOT_PRESET) {
        dentry *root = nd->root.dentry;
        if (*s && unlikely(!d_can_lookup(root)))
            return ERR_PTR<const char>(-ENOTDIR);
        nd->path = nd->root;
        nd->inode = root->d_inode;
        if (flags & LK_RCU)
            nd->seq = nd->root_seq = __read_seqcount_begin(&root->d_seq);
        else
            path_get(&nd->path);
        return s;
    }

    // Not dfd's concern yet: a null mount means that no root is known, and set_root loads it when
    // an absolute link or ".." first needs it.
    nd->root.mnt = nullptr;
    // Under LK_IN_ROOT a leading slash means the starting directory, so it is not treated as a
    // jump; link_path_walk skips the slash.
    if (*s == '/' && !(flags & LK_IN_ROOT)) {
        int error = nd_jump_root(nd);
        if (unlikely(error))
            return ERR_PTR<const char>(error);
        return s;
    }

    if (nd->dfd != AT_FDCWD)
        return path_init_fd(nd, s, flags);

    fs_struct *fs = current->fs;
    if (!fs)
        return ERR_PTR<const char>(-ENOENT);
    if (flags & LK_RCU) {
        unsigned int seq;
        // The working directory, its inode and its sequence are read again until no change of
        // directory by a sharing thread fell in between.
        do {
            seq = read_seqbegin(&fs->seq);
            nd->path = fs->pwd;
            nd->inode = nd->path.dentry ? nd->path.dentry->d_inode : nullptr;
            nd->seq = nd->path.dentry ? __read_seqcount_begin(&nd->path.dentry->d_seq) : 0;
        } while (read_seqretry(&fs->seq, seq));
    } else {
        get_fs_pwd(fs, &nd->path);
        nd->inode = nd->path.dentry ? nd->path.dentry->d_inode : nullptr;
    }
    if (!nd->path.dentry)
        return ERR_PTR<const char>(-ENOENT); // nothing is mounted
    return path_init_scoped(nd, s, flags);
}

static noinline const char *path_init(nameidata *nd, unsigned int flags) { return path_init_inline(nd, flags); }

static __always_inline int complete_walk_inline(nameidata *nd)
{
    // A walk still in RCU mode holds nothing yet. Here its end point becomes a counted path, or
    // the walk fails with -ECHILD and is repeated.
    if (nd->flags & LK_RCU) {
        // The root is of no more use after the last step, so it is forgotten and needs no
        // reference. A scoped walk keeps it for the test below, and a preset root is the caller's.
        if (!(nd->state & WS_ROOT_PRESET) && !(nd->flags & LK_IS_SCOPED))
            nd->root.mnt = nullptr;
        // The whole path was found in the cache, which is all the flag asks for. Left set, it
        // would make try_to_unlazy refuse the final references.
        nd->flags &= ~LK_CACHED;
        if (likely(!nd->depth) && (!nd->root.mnt || (nd->state & WS_ROOT_PRESET))) {
            // Through no link and with no root to keep: only where the walk ended is
            // referenced, in line.
            dentry *d = nd->path.dentry;
            if (unlikely(!legitimize_path_end(nd, &nd->path, nd->seq))) {
                leave_rcu(nd);
                return -ECHILD;
            }
            leave_rcu(nd);
            BUG_ON(nd->inode != d->d_inode);
        } else if (!try_to_unlazy(nd)) {
            return -ECHILD;
        }
    }
    if (unlikely(nd->flags & LK_IS_SCOPED)) {
        // Whatever happened on the way, the end point of a scoped walk must lie under its root at
        // this moment.
        if (!path_is_under(&nd->path, &nd->root))
            return -EXDEV;
    }
    if (likely(!(nd->state & WS_JUMPED)))
        return 0;
    dentry *d = nd->path.dentry;
    if (likely(!(d->d_flags & DF_OP_REVALIDATE_JUMPED)))
        return 0;
    // The last position was reached without a lookup by name, so the file system has not confirmed
    // it yet. A zero answer becomes -ESTALE, which makes the callers repeat with LK_REVAL.
    int status = d->d_op->revalidate_jumped(d, nd->flags);
    if (status > 0)
        return 0;
    return status ? status : -ESTALE;
}

static noinline int complete_walk(nameidata *nd) { return complete_walk_inline(nd); }

// Steps from the current position onto itself, which crosses anything mounted there. step_into
// puts the old dentry and takes over the new one; they are the same here, so outside RCU mode an
// extra reference is needed.
static int handle_lookup_down(nameidata *nd)
{
    if (!(nd->flags & LK_RCU))
        dget(nd->path.dentry);
    nd->next_seq = nd->seq;
    return int(PTR_ERR(step_into(nd, STEP_NOFOLLOW, nd->path.dentry)));
}

static __always_inline const char *lookup_last_inline(nameidata *nd)
{
    if (nd->last_type == LC_NORMAL) {
        // The byte after the name is a slash. The path must then lead to a directory, and a link
        // in last place is followed to get there: "link/" gives the directory, not the link.
        if (nd->last.name[nd->last.len])
            nd->flags |= LK_FOLLOW | LK_DIRECTORY;
        if (likely(nd->flags & LK_RCU) && likely(!nd->depth) && step_fast_rcu<false>(nd))
            return nullptr;
    }
    return walk_component(nd, STEP_TRAILING);
}

static noinline const char *lookup_last(nameidata *nd) { return lookup_last_inline(nd); }

// One complete attempt: start, walk, last component, and a further round for each trailing link,
// then the final references and the tests on the result. out is written on success alone and then
// owns the references.
template <bool first> static __always_inline int path_lookupat_inline(nameidata *nd, unsigned int flags, path *out)
{
    const char *s = path_init_inline(nd, flags);
    int err;
    if (!IS_ERR(s) && (flags & LK_DOWN)) {
        err = handle_lookup_down(nd);
        if (unlikely(err < 0))
            s = ERR_PTR<const char>(err);
    }
    // The walk of the whole name in line the first time; a link's body takes the call.
    if constexpr (first) {
        bool last_stepped = false;
        if (!(err = link_path_walk_inline<true>(s, nd, &last_stepped)))
            s = last_stepped ? nullptr : lookup_last_inline(nd);
        while (!err && s && !(err = link_path_walk(s, nd)))
            s = lookup_last(nd);
    } else {
        while (!(err = link_path_walk(s, nd)) && (s = lookup_last(nd)) != nullptr)
            ;
    }
    if (!err && unlikely(nd->flags & LK_MOUNTPOINT)) {
        // The caller wants what is mounted at the end point. Clearing WS_JUMPED afterwards keeps
        // complete_walk from revalidating because of this crossing.
        err = handle_lookup_down(nd);
        nd->state &= ~WS_JUMPED;
    }
    if (!err)
        err = complete_walk_inline(nd);
    if (!err && (nd->flags & LK_DIRECTORY) && !d_can_lookup(nd->path.dentry))
        err = -ENOTDIR;
    if (!err) {
        *out = nd->path;
        // The references now belong to out, so the walk's copy is cleared before anything can put
        // it.
        nd->path = {};
        // Its result handed over, the walk holds nothing more unless links or a grabbed root
        // remain: terminate_walk's test with the path known empty.
        if (likely(!nd->depth) && !(nd->flags & LK_RCU) && !(nd->state & WS_ROOT_GRABBED))
            return 0;
    }
    terminate_walk(nd);
    return err;
}

static noinline int path_lookupat(nameidata *nd, unsigned int flags, path *out)
{
    return path_lookupat_inline<false>(nd, flags, out);
}

// Looks a path up in up to three attempts: without references; with them, if that gave -ECHILD;
// and with forced revalidation on -ESTALE. The caller keeps its reference on name, and out is set
// when 0 is returned.
int filename_lookup(int dfd, filename *name, unsigned int flags, path *out, const path *root)
{
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    nameidata nd;
    set_nameidata(&nd, dfd, name, root);
    int retval = path_lookupat_inline<true>(&nd, flags | LK_RCU, out);
    if (unlikely(retval == -ECHILD))
        retval = path_lookupat(&nd, flags, out);
    if (unlikely(retval == -ESTALE))
        retval = path_lookupat(&nd, flags | LK_REVAL, out);
    restore_nameidata();
    return retval;
}

// Walks to the directory that holds the last component and leaves the component itself in
// nd->last, not looked up, for callers that create or remove it.
static int path_parentat(nameidata *nd, unsigned int flags, path *parent)
{
    const char *s = path_init(nd, flags);
    int err = link_path_walk(s, nd);
    if (!err)
        err = complete_walk(nd);
    if (!err) {
        *parent = nd->path;
        nd->path = {};
    }
    terminate_walk(nd);
    return err;
}

// For "/a/b/" parent is "/a" and last is "b" with a length of 1 and a slash after it. last points
// into name's text, so name has to stay until last is no longer used; type tells ".", ".." and an
// empty last component from a plain name.
int __filename_parentat(int dfd, filename *name, unsigned int flags, path *parent, hashed_name *last, int *type,
                        const path *root)
{
    if (IS_ERR(name))
        return int(PTR_ERR(name));
    nameidata nd;
    set_nameidata(&nd, dfd, name, root);
    int retval = path_parentat(&nd, flags | LK_RCU, parent);
    if (unlikely(retval == -ECHILD))
        retval = path_parentat(&nd, flags, parent);
    if (unlikely(retval == -ESTALE))
        retval = path_parentat(&nd, flags | LK_REVAL, parent);
    if (likely(!retval)) {
        *last = nd.last;
        *type = nd.last_type;
    }
    restore_nameidata();
    return retval;
}

int vfs_path_parent_lookup(filename *name, unsigned int flags, path *parent, hashed_name *last, int *type,
                           const path *root)
{
    return __filename_parentat(AT_FDCWD, name, flags, parent, last, type, root);
}

// A failed name needs no test of its own: filename_lookup returns the error it carries and putname
// ignores it.
int kern_path(const char *text, unsigned int flags, path *out)
{
    filename *name = getname_kernel(text);
    int ret = filename_lookup(AT_FDCWD, name, flags, out, nullptr);
    putname(name);
    return ret;
}

int user_path_at(int dfd, const char *user_name, unsigned int flags, path *out)
{
    // The flags go to both steps: LK_EMPTY decides here whether an empty string is accepted, and
    // the walk gets all of them.
    filename *name = getname_flags(user_name, int(flags));
    int ret = filename_lookup(dfd, name, flags, out, nullptr);
    putname(name);
    return ret;
}

// Walks as if d on mnt were the root: absolute links and ".." stay below it. The pair is borrowed,
// so the caller has to hold both during the call.
int vfs_path_lookup(dentry *d, vfsmount *mnt, const char *text, unsigned int flags, path *out)
{
    path root = {mnt, d};
    filename *name = getname_kernel(text);
    int ret = filename_lookup(AT_FDCWD, name, flags, out, &root);
    putname(name);
    return ret;
}

// ---- Opening by name ---------------------------------------------------------------------------

bool may_open_dev(const path *p)
{
    // Device nodes can be shut off for one mount or for the whole file system; either is enough to
    // refuse.
    return !(p->mnt->mnt_flags & MNT_NODEV) && !(p->mnt->mnt_sb->s_iflags & SBI_NODEV);
}

// The last check before an existing object is opened. A symbolic link in last place gives -ELOOP,
// because the walk stops on one only if it was told not to follow it.
int may_open(mnt_idmap *idmap, const path *p, int acc_mode, int flag)
{
    dentry *d = p->dentry;
    inode *inode = d->d_inode;
    if (!inode)
        return -ENOENT;
    switch (inode->i_mode & S_IFMT) {
    case S_IFLNK:
        return -ELOOP;
    case S_IFDIR:
        if (acc_mode & PERM_WRITE)
            return -EISDIR;
        if (acc_mode & PERM_EXEC)
            return -EACCES;
        break;
    case S_IFBLK:
    case S_IFCHR:
        if (!may_open_dev(p))
            return -EACCES;
        if (acc_mode & PERM_EXEC)
            return -EACCES;
        // Truncation means nothing for these types. Removing the flag also keeps the append-only
        // test below from refusing an open that would cut nothing.
        flag &= ~O_TRUNC;
        break;
    case S_IFIFO:
    case S_IFSOCK:
        if (acc_mode & PERM_EXEC)
            return -EACCES;
        flag &= ~O_TRUNC;
        break;
    case S_IFREG:
        if ((acc_mode & PERM_EXEC) && path_noexec(p))
            return -EACCES;
        break;
    default:
        break;
    }
    int error = inode_permission(idmap, inode, acc_mode | PERM_OPEN);
    if (error)
        return error;
    // An append-only file may be opened for writing only with O_APPEND, and not truncated. Opening
    // it for reading is not restricted.
    if (inode->i_flags & INF_APPEND) {
        if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
            return -EPERM;
        if (flag & O_TRUNC)
            return -EPERM;
    }
    if ((flag & O_NO_ATIME) && !inode_owner_or_capable(idmap, inode))
        return -EPERM;
    return 0;
}

// The creation checks of an open that may create: the caller's ids must be storable in the
// file system, and the directory writable and searchable.
static int may_o_create(mnt_idmap *idmap, const path *dir)
{
    if (!fsuidgid_has_mapping(dir->dentry->d_sb, idmap))
        return -EOVERFLOW;
    return inode_permission(idmap, dir->dentry->d_inode, PERM_WRITE | PERM_EXEC);
}

// The open flags as the atomic_open slot wants them: access mode 3 (which user space may pass
// for an ioctl-only open) as read-write.
static int open_to_namei_flags(int flag)
{
    // 3 becomes 2, which is O_RDWR. Subtracting 1 clears just the lowest bit, so the other flags
    // are untouched.
    if ((flag & O_ACCMODE) == 3)
        flag--;
    return flag;
}

// The file system's combined lookup, create and open of d (in lookup, or negative).  Returns
// the dentry to go on with or an error; d's reference is consumed either way.
static dentry *atomic_open(nameidata *nd, dentry *d, struct file *file, int open_flag, umode_t mode)
{
    inode *dir = nd->path.dentry->d_inode;
    // A marker that is no dentry. If the method reports success and the marker is still there, it
    // neither opened the file nor named a dentry to go on with, and that becomes -EIO.
    file->f_path.dentry = DENTRY_NOT_SET;
    file->f_path.mnt = nd->path.mnt;
    int error = dir->i_op->atomic_open(dir, d, file, unsigned(open_to_namei_flags(open_flag)), mode);
    d_lookup_done(d);
    if (!error) {
        if (file->f_mode & FMODE_OPENED) {
            if (unlikely(d != file->f_path.dentry)) {
                dput(d);
                // The opened file holds its own reference on the dentry that it settled on, so the
                // walk takes another.
                d = dget(file->f_path.dentry);
            }
        } else if (WARN_ON(file->f_path.dentry == DENTRY_NOT_SET)) {
            error = -EIO;
        } else {
            if (file->f_path.dentry) {
                // The file was not opened, and the dentry in f_path is handed over with its
                // reference: it replaces d without a further dget.
                dput(d);
                d = file->f_path.dentry;
            }
            if (unlikely(d_is_negative(d)))
                error = -ENOENT;
        }
    }
    if (error) {
        dput(d);
        d = ERR_PTR<dentry>(error);
    }
    return d;
}

// The last name of an open looked up, and created when asked, under the directory's lock
// (exclusive when creating, shared otherwise).  Returns the referenced dentry or an error; a
// delegation on the directory that must be broken first is left in *delegated.
static dentry *lookup_open(nameidata *nd, struct file *file, const open_flags *op, bool got_write,
                           inode **delegated)
{
    mnt_idmap *idmap = mnt_idmap_of(nd->path.mnt);
    dentry *dir = nd->path.dentry;
    inode *dir_inode = dir->d_inode;
    int open_flag = op->open_flag;
    umode_t mode = op->mode;
    int create_error = 0;
    int error;
    wait_queue_head wq;
    init_waitqueue_head(&wq);

    if (unlikely(dir_inode->i_flags & INF_DEAD))
        return ERR_PTR<dentry>(-ENOENT);
    // A round repeated after a broken delegation must not see the mark that an earlier round left.
    file->f_mode &= ~FMODE_CREATED;
    dentry *d = d_lookup(dir, &nd->last);
    for (;;) {
        if (!d) {
            d = d_alloc_parallel(dir, &nd->last, &wq);
            if (IS_ERR(d))
                return d;
        }
        if (d_in_lookup(d))
            break;
        error = d_revalidate(dir_inode, &nd->last, d, nd->flags);
        if (likely(error > 0))
            break;
        if (error)
            goto out_dput;
        d_invalidate(d);
        dput(d);
        d = nullptr;
    }
    if (d->d_inode)
        return d; // cached positive: do_open opens it

    // Without write access to the mount nothing may be cut, so the file system is not asked for it
    // here. do_open asks for write access again and reports the error.
    if (!got_write)
        open_flag &= ~O_TRUNC;
    if (open_flag & O_CREAT) {
        if (open_flag & O_EXCL)
            open_flag &= ~O_TRUNC;
        mode = vfs_prepare_mode(idmap, dir_inode, mode, mode, mode);
        // The error is kept, not returned, because it matters only if the file is missing. Opening
        // an existing file with O_CREAT works even on a read-only mount or in a directory the
        // caller cannot write.
        create_error = likely(got_write) ? may_o_create(idmap, &nd->path) : -EROFS;
        if (create_error)
            open_flag &= ~O_CREAT;
    }
    if (dir_inode->i_op->atomic_open) {
        if (nd->flags & LK_DIRECTORY)
            open_flag |= O_DIRECTORY;
        d = atomic_open(nd, d, file, open_flag, mode);
        // The file system was asked without O_CREAT and found nothing, so the reason why creation
        // was not possible is the better answer.
        if (unlikely(create_error) && d == ERR_PTR<dentry>(-ENOENT))
            d = ERR_PTR<dentry>(create_error);
        return d;
    }
    if (d_in_lookup(d)) {
        dentry *res = dir_inode->i_op->lookup(dir_inode, d, nd->flags);
        d_lookup_done(d);
        if (unlikely(res)) {
            if (IS_ERR(res)) {
                error = int(PTR_ERR(res));
                goto out_dput;
            }
            dput(d);
            d = res;
        }
    }
    if (!d->d_inode && (open_flag & O_CREAT)) {
        // Holders of a delegation on the directory must give it up before a name is added. On a
        // failure delegated is set, and the caller unlocks, waits and repeats the lookup.
        error = try_break_deleg(dir_inode, delegated);
        if (error)
            goto out_dput;
        file->f_mode |= FMODE_CREATED;
        error = -EACCES;
        if (!dir_inode->i_op->create)
            goto out_dput;
        error = dir_inode->i_op->create(idmap, dir_inode, d, mode, open_flag & O_EXCL);
        if (error)
            goto out_dput;
    }
    if (unlikely(create_error) && !d->d_inode) {
        error = create_error;
        goto out_dput;
    }
    return d;

out_dput:
    dput(d);
    return ERR_PTR<dentry>(error);
}

// The last component of an open: settled on the dentry (NULL), a link body to go on with, or
// an error.
static const char *open_last_lookups(nameidata *nd, struct file *file, const open_flags *op)
{
    dentry *dir = nd->path.dentry;
    int open_flag = op->open_flag;
    inode *delegated = nullptr;
    dentry *d;
    // Adds the open intent for the file system's lookup and revalidation methods. Done at each
    // last component, because a followed link takes the flags away again below.
    nd->flags |= unsigned(op->intent);
    if (nd->last_type != LC_NORMAL) {
        if (nd->depth)
            put_link(nd);
        return handle_dots(nd, nd->last_type);
    }
    if (!(open_flag & O_CREAT)) {
        if (nd->last.name[nd->last.len])
            nd->flags |= LK_FOLLOW | LK_DIRECTORY;
        d = lookup_fast(nd);
        if (IS_ERR(d))
            return ERR_CAST<const char>(d);
        if (likely(d))
            goto finish_lookup;
        // lookup_fast leaves RCU mode when it finds nothing.
        if (WARN_ON_ONCE(nd->flags & LK_RCU))
            return ERR_PTR<const char>(-ECHILD);
    } else {
        if (nd->last.name[nd->last.len])
            return ERR_PTR<const char>(-EISDIR);
        // With O_EXCL a cached entry cannot be the final answer, so the quick lookup is left out
        // and the decision falls under the directory's lock.
        if (!(open_flag & O_EXCL)) {
            d = lookup_fast(nd);
            if (IS_ERR(d))
                return ERR_CAST<const char>(d);
            if (d && d_is_positive(d))
                goto finish_lookup;
            // A negative dentry is created under the directory lock below.
            if (d && !(nd->flags & LK_RCU))
                dput(d);
        }
        // From here the code takes locks and may sleep, which RCU mode does not allow.
        if ((nd->flags & LK_RCU) && !try_to_unlazy(nd))
            return ERR_PTR<const char>(-ECHILD);
    }

    for (;;) {
        // A failure to get write access is not an error yet: lookup_open is told of it and the
        // file may turn out to exist. It is asked for before the directory is locked, since
        // waiting for it under the lock could block against a freeze.
        bool got_write = false;
        if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR))
            got_write = !mnt_want_write(nd->path.mnt);
        if (open_flag & O_CREAT)
            inode_lock(dir->d_inode);
        else
            inode_lock_shared(dir->d_inode);
        d = lookup_open(nd, file, op, got_write, &delegated);
        if (!IS_ERR(d)) {
            if (file->f_mode & FMODE_CREATED)
                fsnotify_create(dir->d_inode, d);
            if (file->f_mode & FMODE_OPENED)
                fsnotify_open(file);
        }
        if (open_flag & O_CREAT)
            inode_unlock(dir->d_inode);
        else
            inode_unlock_shared(dir->d_inode);
        if (got_write)
            mnt_drop_write(nd->path.mnt);
        // Only a delegation that stood in the way leads to another round. Both the lock and the
        // write access have been given up by now, so the holder can do its work while this task
        // waits.
        if (!IS_ERR(d) || !delegated)
            break;
        int error = break_deleg_wait(&delegated);
        if (error)
            return ERR_PTR<const char>(error);
    }
    if (IS_ERR(d))
        return ERR_CAST<const char>(d);
    // The file has been created or opened, so there is no further step: d replaces the directory
    // in nd->path, on the same mount. do_open sees the file's mode bits and skips complete_walk.
    if (file->f_mode & (FMODE_OPENED | FMODE_CREATED)) {
        dput(nd->path.dentry);
        nd->path.dentry = d;
        return nullptr;
    }

finish_lookup:
    if (nd->depth)
        put_link(nd);
    // A text returned here is a trailing link. The flags go because the directories on the way to
    // its target are ordinary lookups; they come back at the target's last component.
    const char *res = step_into(nd, STEP_TRAILING, d);
    if (unlikely(res))
        nd->flags &= ~(LK_OPEN | LK_CREATE | LK_EXCL);
    return res;
}

// Truncation at open: the writer count keeps an executing file from being cut (-ETXTBSY).
static int handle_truncate(mnt_idmap *idmap, struct file *filp)
{
    inode *inode = filp->f_path.dentry->d_inode;
    int error = get_write_access(inode);
    if (error)
        return error;
    error = do_truncate(idmap, filp->f_path.dentry, 0, IA_MTIME | IA_CTIME | IA_OPEN, filp);
    put_write_access(inode);
    return error;
}

// Finishes an open whose last component is settled: the walk is completed, the O_CREAT rules and
// the type are checked, and then permission, open and truncation follow in that order.
static int do_open(nameidata *nd, struct file *file, const open_flags *op)
{
    mnt_idmap *idmap;
    int open_flag = op->open_flag;
    int acc_mode = op->acc_mode;
    if (!(file->f_mode & (FMODE_OPENED | FMODE_CREATED))) {
        int error = complete_walk(nd);
        if (error)
            return error;
    }
    idmap = mnt_idmap_of(nd->path.mnt);
    if (open_flag & O_CREAT) {
        // The object existed before this call, which O_EXCL forbids.
        if ((open_flag & O_EXCL) && !(file->f_mode & FMODE_CREATED))
            return -EEXIST;
        if (d_is_dir(nd->path.dentry))
            return -EISDIR;
        int error = sticky_create_check(idmap, nd->dir_mode, nd->dir_vfsuid, nd->path.dentry->d_inode);
        if (error)
            return error;
    }
    if ((nd->flags & LK_DIRECTORY) && !d_can_lookup(nd->path.dentry))
        return -ENOTDIR;
    bool do_truncate = false;
    if (file->f_mode & FMODE_CREATED) {
        // A file made by this open is empty already, and its creator gets the access asked for
        // whatever its mode: creating a file with mode 0400 for writing succeeds.
        open_flag &= ~O_TRUNC;
        acc_mode = 0;
    } else if (d_is_reg(nd->path.dentry) && (open_flag & O_TRUNC)) {
        // Write access to the mount is held from here until after the truncation and dropped at
        // the end on each path.
        int error = mnt_want_write(nd->path.mnt);
        if (error)
            return error;
        do_truncate = true;
    }
    int error = may_open(idmap, &nd->path, acc_mode, open_flag);
    if (!error && !(file->f_mode & FMODE_OPENED))
        error = vfs_open(&nd->path, file);
    if (!error && do_truncate)
        error = handle_truncate(idmap, file);
    // Neither an open method nor the truncation may return a positive value. It would look like a
    // success with no file opened, so it is turned into an error.
    if (unlikely(error > 0)) {
        WARN_ON(1);
        error = -EINVAL;
    }
    if (do_truncate)
        mnt_drop_write(nd->path.mnt);
    return error;
}

// The name of an unnamed file's dentry until the file system names it after its inode.
static constexpr unsigned char slash_text[] = "/";
static constexpr hashed_name slash_name = {1, 0, slash_text};

// Makes a file without a name in the given directory and opens it in file. The directory must
// still be writable and searchable, as for a named file; the caller has to hold write access to
// the mount.
int vfs_tmpfile(mnt_idmap *idmap, const path *parentpath, struct file *file, umode_t mode)
{
    dentry *parent = parentpath->dentry;
    inode *dir = parent->d_inode;
    // The open strips O_EXCL from the file's flags: read it before.
    unsigned int open_flag = file->f_flags;
    int error = inode_permission(idmap, dir, PERM_WRITE | PERM_EXEC);
    if (error)
        return error;
    if (!dir->i_op->tmpfile)
        return -EOPNOTSUPP;
    dentry *child = d_alloc(parent, &slash_name);
    if (unlikely(!child))
        return -ENOMEM;
    file->f_path.mnt = parentpath->mnt;
    file->f_path.dentry = child;
    mode = vfs_prepare_mode(idmap, dir, mode, mode, mode);
    error = dir->i_op->tmpfile(idmap, dir, file, mode);
    dput(child); // the open file holds its own reference
    if (file->f_mode & FMODE_OPENED)
        fsnotify_open(file);
    if (error)
        return error;
    // The access mask is 0, because the caller has just created the inode; the tests on the type
    // and on the open flags still run.
    error = may_open(idmap, &file->f_path, 0, int(file->f_flags));
    if (error)
        return error;
    inode *inode = file->f_inode;
    // IST_LINKABLE lets vfs_link give the file a name later although its link count is 0. O_EXCL
    // in the open asks for a file that must stay unnamed.
    if (!(open_flag & O_EXCL)) {
        spin_lock(&inode->inode_spinlock);
        inode->i_state |= IST_LINKABLE;
        spin_unlock(&inode->inode_spinlock);
    }
    return 0;
}

// For kernel users: the file comes from the allocator that does not charge it, with the
// credentials given. On an error the file is released and the error returned in its place.
struct file *kernel_tmpfile_open(mnt_idmap *idmap, const path *parentpath, umode_t mode, int open_flag,
                                 const cred *cred)
{
    struct file *file = alloc_empty_file_noaccount(open_flag, cred);
    if (IS_ERR(file))
        return file;
    int error = vfs_tmpfile(idmap, parentpath, file, mode);
    if (error) {
        fput(file);
        file = ERR_PTR<struct file>(error);
    }
    return file;
}

// The path names the directory, not the file, hence LK_DIRECTORY. Write access surrounds the
// creation, and the open file keeps the path it needs by itself.
static int do_tmpfile(nameidata *nd, unsigned int flags, const open_flags *op, struct file *file)
{
    path p;
    int error = path_lookupat(nd, flags | LK_DIRECTORY, &p);
    if (unlikely(error))
        return error;
    error = mnt_want_write(p.mnt);
    if (!error) {
        error = vfs_tmpfile(mnt_idmap_of(p.mnt), &p, file, op->mode);
        mnt_drop_write(p.mnt);
    }
    path_put(&p);
    return error;
}

// One attempt at an open, with a new file object each time, so that a failed attempt leaves no
// state behind. The ways for unnamed files and path-only opens do a plain lookup; the rest is the
// walk with open_last_lookups as its last step.
static struct file *path_openat(nameidata *nd, const open_flags *op, unsigned int flags)
{
    struct file *file = alloc_empty_file(op->open_flag, current_cred());
    if (IS_ERR(file))
        return file;
    int error;
    if (unlikely(file->f_flags & O_TEMP_FILE)) {
        error = do_tmpfile(nd, flags, op, file);
    } else if (unlikely(file->f_flags & O_PATH_ONLY)) {
        path p;
        error = path_lookupat(nd, flags, &p);
        if (!error) {
            error = vfs_open(&p, file);
            path_put(&p);
        }
    } else {
        const char *s = path_init(nd, flags);
        while (!(error = link_path_walk(s, nd)) && (s = open_last_lookups(nd, file, op)) != nullptr)
            ;
        if (!error)
            error = do_open(nd, file, op);
        terminate_walk(nd);
    }
    // Success without an opened file would hand out an unusable object, so it counts as an error.
    if (likely(!error)) {
        if (likely(file->f_mode & FMODE_OPENED))
            return file;
        WARN_ON(1);
        error = -EINVAL;
    }
    fput_close(file);
    // The file system found out at open that its cached data was out of date. After the RCU
    // attempt a walk with references is tried next; after that one, the walk with revalidation.
    if (error == -EOPENSTALE)
        error = (flags & LK_RCU) ? -ECHILD : -ESTALE;
    return ERR_PTR<struct file>(error);
}

// The same three attempts as filename_lookup. pathname stays with the caller and may be an error
// pointer, which is returned as it is.
struct file *do_file_open(int dfd, filename *pathname, const open_flags *op)
{
    if (IS_ERR(pathname))
        return ERR_CAST<struct file>(pathname);
    nameidata nd;
    unsigned int flags = unsigned(op->lookup_flags);
    set_nameidata(&nd, dfd, pathname, nullptr);
    struct file *filp = path_openat(&nd, op, flags | LK_RCU);
    if (unlikely(filp == ERR_PTR<struct file>(-ECHILD)))
        filp = path_openat(&nd, op, flags);
    if (unlikely(filp == ERR_PTR<struct file>(-ESTALE)))
        filp = path_openat(&nd, op, flags | LK_REVAL);
    restore_nameidata();
    return filp;
}

struct file *do_file_open_root(const path *root, const char *text, const open_flags *op)
{
    // The starting point itself is a link and the intent is to open, so there is no file to open
    // there.
    if (d_is_symlink(root->dentry) && (op->intent & int(LK_OPEN)))
        return ERR_PTR<struct file>(-ELOOP);
    filename *name = getname_kernel(text);
    if (IS_ERR(name))
        return ERR_CAST<struct file>(name);
    nameidata nd;
    unsigned int flags = unsigned(op->lookup_flags);
    // The descriptor -1 is not used, because path_init takes the preset root before it looks at
    // dfd.
    set_nameidata(&nd, -1, name, root);
    struct file *file = path_openat(&nd, op, flags | LK_RCU);
    if (unlikely(file == ERR_PTR<struct file>(-ECHILD)))
        file = path_openat(&nd, op, flags);
    if (unlikely(file == ERR_PTR<struct file>(-ESTALE)))
        file = path_openat(&nd, op, flags | LK_REVAL);
    restore_nameidata();
    putname(name);
    return file;
}

// ---- Single-name lookups -------------------------------------------------------------------------

int lookup_noperm_common(hashed_name *name, dentry *base)
{
    // Hashes and checks one name, without any permission check. Empty names, ".", ".." and names
    // holding a slash or a zero byte are refused, since they would not be a single entry of base.
    // name->hash is filled in for the lookups that follow.
    const char *s = reinterpret_cast<const char *>(name->name);
    u32 len = name->len;
    name->hash = full_name_hash(base, s, len);
    if (!len)
        return -EACCES;
    if (s[0] == '.' && (len == 1 || (len == 2 && s[1] == '.')))
        return -EACCES;
    for (u32 i = 0; i < len; i++)
        if (s[i] == '/' || s[i] == '\0')
            return -EACCES;
    // The file system's own hash replaces the one computed above, so that the lookup goes to the
    // chain where its dentries are kept.
    if (base->d_flags & DF_OP_HASH) {
        int err = base->d_op->hash(base, name);
        if (err < 0)
            return err;
    }
    return 0;
}

static int lookup_one_common(mnt_idmap *idmap, hashed_name *name, dentry *base)
{
    int err = lookup_noperm_common(name, base);
    if (err)
        return err;
    // A lookup needs search permission on the directory, checked here because no path walk has
    // passed through it.
    return inode_permission(idmap, base->d_inode, PERM_EXEC);
}

// The cached, revalidated dentry of the name; NULL when missing or invalid.
static dentry *lookup_dcache(const hashed_name *name, dentry *dir, unsigned int flags)
{
    dentry *d = d_lookup(dir, name);
    if (d) {
        int error = d_revalidate(dir->d_inode, name, d, flags);
        // An invalid entry leaves the cache and reads as a miss; an error from the method is
        // passed on. In both cases the reference goes.
        if (unlikely(error <= 0)) {
            if (!error)
                d_invalidate(d);
            dput(d);
            return error ? ERR_PTR<dentry>(error) : nullptr;
        }
    }
    return d;
}

// Looks in the cache and does not ask the file system, so null means unknown, not missing. No lock
// on the directory is needed.
dentry *try_lookup_noperm(hashed_name *name, dentry *base)
{
    int err = lookup_noperm_common(name, base);
    if (err)
        return ERR_PTR<dentry>(err);
    return lookup_dcache(name, base, 0);
}

static dentry *lookup_locked(hashed_name *name, dentry *base)
{
    // Catches a caller that does not hold the directory's lock at all. It cannot tell whether the
    // lock is this task's.
    WARN_ON_ONCE(!atomic_read(&base->d_inode->i_rwsem.count));
    dentry *d = lookup_dcache(name, base, 0);
    return d ? d : __lookup_slow(name, base, 0);
}

dentry *lookup_noperm(hashed_name *name, dentry *base)
{
    int err = lookup_noperm_common(name, base);
    if (err)
        return ERR_PTR<dentry>(err);
    return lookup_locked(name, base);
}

// The caller holds the lock on base's inode. The result may be a negative dentry; the variants
// with positive in their name turn that into -ENOENT.
dentry *lookup_one(mnt_idmap *idmap, hashed_name *name, dentry *base)
{
    int err = lookup_one_common(idmap, name, base);
    if (err)
        return ERR_PTR<dentry>(err);
    return lookup_locked(name, base);
}

// The cache is tried without the directory's lock, and only a miss takes it, in lookup_slow.
static dentry *lookup_unlocked(hashed_name *name, dentry *base)
{
    dentry *d = lookup_dcache(name, base, 0);
    return d ? d : lookup_slow(name, base, 0);
}

dentry *lookup_one_unlocked(mnt_idmap *idmap, hashed_name *name, dentry *base)
{
    int err = lookup_one_common(idmap, name, base);
    if (err)
        return ERR_PTR<dentry>(err);
    return lookup_unlocked(name, base);
}

dentry *lookup_noperm_unlocked(hashed_name *name, dentry *base)
{
    int err = lookup_noperm_common(name, base);
    if (err)
        return ERR_PTR<dentry>(err);
    return lookup_unlocked(name, base);
}

// Passes errors through and replaces a negative dentry by -ENOENT, dropping its reference.
static dentry *positive_only(dentry *d)
{
    if (!IS_ERR(d) && d_is_negative(d)) {
        dput(d);
        return ERR_PTR<dentry>(-ENOENT);
    }
    return d;
}

dentry *lookup_one_positive_unlocked(mnt_idmap *idmap, hashed_name *name, dentry *base)
{
    return positive_only(lookup_one_unlocked(idmap, name, base));
}

dentry *lookup_noperm_positive_unlocked(hashed_name *name, dentry *base)
{
    return positive_only(lookup_noperm_unlocked(name, base));
}

dentry *lookup_one_positive_killable(mnt_idmap *idmap, hashed_name *name, dentry *base)
{
    int err = lookup_one_common(idmap, name, base);
    if (err)
        return ERR_PTR<dentry>(err);
    dentry *d = lookup_dcache(name, base, 0);
    if (!d) {
        inode *dir = base->d_inode;
        // Waiting for the directory can take long; a fatal signal ends the wait, and with nothing
        // locked or referenced -EINTR can be returned directly.
        if (down_read_killable(&dir->i_rwsem))
            return ERR_PTR<dentry>(-EINTR);
        d = __lookup_slow(name, base, 0);
        inode_unlock_shared(dir);
    }
    return positive_only(d);
}

// Finds the parent of a path and looks up the last name in it, without leaving the parent locked.
// The dentry may be negative. out is set only on success, and the caller then puts both the dentry
// and the path.
dentry *kern_path_parent(const char *text, path *out)
{
    filename *name = getname_kernel(text);
    path parent;
    hashed_name last;
    int type;
    int error = __filename_parentat(AT_FDCWD, name, 0, &parent, &last, &type, nullptr);
    dentry *d;
    if (error) {
        d = ERR_PTR<dentry>(error);
    } else if (type != LC_NORMAL) {
        path_put(&parent);
        d = ERR_PTR<dentry>(-EINVAL);
    } else {
        d = lookup_noperm_unlocked(&last, parent.dentry);
        if (IS_ERR(d))
            path_put(&parent);
        else
            *out = parent;
    }
    // last points into this record, so it is released after the lookup has used it.
    putname(name);
    return d;
}

// Moves p to the "pts" entry beside it and onto what is mounted there. On an error p still holds
// valid references, to the parent, which the caller puts as usual.
int path_pts(path *p)
{
    dentry *parent = dget_parent(p->dentry);
    dput(p->dentry);
    p->dentry = parent;
    if (unlikely(!path_connected(p->mnt, parent)))
        return -ENOENT;
    hashed_name pts = {3, 0, reinterpret_cast<const unsigned char *>("pts")};
    dentry *child = d_hash_and_lookup(parent, &pts);
    if (IS_ERR_OR_NULL(child))
        return -ENOENT;
    p->dentry = child;
    dput(parent);
    follow_down(p, 0);
    return 0;
}

// ---- Symlink bodies and readlink -----------------------------------------------------------------

void inode_set_cached_link(inode *inode, char *link, int linklen)
{
    // link must be terminated at linklen, and it has to live as long as the inode, since readers
    // use the pointer without taking anything.
    WARN_ON_ONCE(link[linklen] != '\0' || strlen(link) != size_t(linklen));
    inode->i_link = link;
    // The flag is set after the pointer, because vfs_readlink uses i_link without a further test
    // once it sees the flag.
    set_opflag(inode, IOPF_CACHED_LINK);
}

// Copies without a terminator and returns the number of bytes. A link of 10 bytes read into a
// buffer of 4 is cut to 4 without an error.
int readlink_copy(char *user_buffer, int buflen, const char *link, int linklen)
{
    int copylen = linklen;
    if (unsigned(buflen) < unsigned(copylen))
        copylen = buflen;
    if (WARN_ON_ONCE(copylen < 0))
        return -EFAULT;
    if (copy_to_user(user_buffer, link, size_t(copylen)))
        return -EFAULT;
    return copylen;
}

int vfs_readlink(dentry *d, char *user_buffer, int buflen)
{
    inode *inode = d_inode(d);
    if (READ_ONCE(inode->i_opflags) & IOPF_CACHED_LINK)
        return readlink_copy(user_buffer, buflen, inode->i_link, int(strlen(inode->i_link)));
    // The flag is set once the inode is known to be a link without a readlink method of its own,
    // so later calls skip both tests.
    if (!(READ_ONCE(inode->i_opflags) & IOPF_DEFAULT_READLINK)) {
        if (inode->i_op && inode->i_op->readlink)
            return inode->i_op->readlink(d, user_buffer, buflen);
        if (!d_is_symlink(d))
            return -EINVAL;
        set_opflag(inode, IOPF_DEFAULT_READLINK);
    }
    DEFINE_DELAYED_CALL(done);
    const char *link = READ_ONCE(inode->i_link);
    if (!link) {
        link = inode->i_op->get_link(d, inode, &done);
        if (IS_ERR(link))
            return int(PTR_ERR(link));
    }
    int res = readlink_copy(user_buffer, buflen, link, int(strlen(link)));
    // The body may live in a page or buffer that this call releases, so it runs after the copy.
    do_delayed_call(&done);
    return res;
}

void page_put_link(void *arg) { folio_put(static_cast<folio *>(arg)); }

const char *page_get_link_raw(dentry *d, inode *inode, delayed_call *done)
{
    address_space *mapping = inode->i_mapping;
    folio *f;
    // A null dentry means a call under RCU, as pick_link makes it. Reading the page from the disk
    // would sleep, so -ECHILD sends the walk back with references.
    if (!d) {
        // Under RCU only a cached, up-to-date page will do.
        f = filemap_get_folio(mapping, 0);
        if (IS_ERR(f))
            return ERR_PTR<const char>(-ECHILD);
        if (!folio_test_uptodate(f)) {
            folio_put(f);
            return ERR_PTR<const char>(-ECHILD);
        }
    } else {
        f = read_mapping_folio(mapping, 0, nullptr);
        if (IS_ERR(f))
            return ERR_CAST<const char>(f);
    }
    // The folio stays referenced as long as the text is in use; the delayed call drops it.
    set_delayed_call(done, page_put_link, f);
    // The text is read through the page's permanent kernel address, which a high-memory page does
    // not have.
    BUG_ON(mapping_gfp_mask(mapping) & __GFP_HIGHMEM);
    return static_cast<const char *>(page_address(&f->p));
}

const char *page_get_link(dentry *d, inode *inode, delayed_call *done)
{
    const char *kaddr = page_get_link_raw(d, inode, done);
    if (!IS_ERR(kaddr)) {
        loff_t size = i_size_read(inode);
        // Ends the text at the file's size: with a size of 5 byte 5 is cleared. A size of a page
        // or more clears the last byte of the page instead, so the string cannot run past it.
        const_cast<char *>(kaddr)[min<loff_t>(size, PAGE_SIZE - 1)] = '\0';
    }
    return kaddr;
}

int page_readlink(dentry *d, char *user_buffer, int buflen)
{
    DEFINE_DELAYED_CALL(done);
    const char *link = page_get_link(d, d_inode(d), &done);
    if (IS_ERR(link))
        return int(PTR_ERR(link));
    int res = readlink_copy(user_buffer, buflen, link, int(strlen(link)));
    do_delayed_call(&done);
    return res;
}

// The inode operations of links whose target lives in the page cache.
const inode_ops page_symlink_inode_operations = {
    .get_link = page_get_link,
};

// len counts the terminator, so len - 1 bytes are written; page_get_link supplies the end from the
// file's size when reading.
int page_symlink(inode *inode, const char *symname, int len)
{
    address_space *mapping = inode->i_mapping;
    const address_space_ops *aops = mapping->aops;
    int err;
    for (;;) {
        folio *f = nullptr;
        void *fsdata = nullptr;
        err = aops->write_begin(nullptr, mapping, 0, unsigned(len - 1), &f, &fsdata);
        if (err)
            break;
        memcpy(page_address(&f->p), symname, size_t(len - 1));
        err = aops->write_end(nullptr, mapping, 0, unsigned(len - 1), unsigned(len - 1), f, fsdata);
        if (err < 0)
            break;
        // A shorter count means that the file system took only a part. The loop then starts over
        // with the whole text, at offset 0.
        if (err == len - 1) {
            err = 0;
            __mark_inode_dirty(inode, int(IST_DIRTY));
            break;
        }
    }
    return err;
}

// ---- Creation checks -----------------------------------------------------------------------------

int may_create_dentry(mnt_idmap *idmap, inode *dir, dentry *child)
{
    // An existing name is reported before anything about the directory, so creating over one gives
    // -EEXIST even where writing is not allowed.
    if (child->d_inode)
        return -EEXIST;
    if (dir->i_flags & INF_DEAD)
        return -ENOENT;
    if (!fsuidgid_has_mapping(dir->i_sb, idmap))
        return -EOVERFLOW;
    return inode_permission(idmap, dir, PERM_WRITE | PERM_EXEC);
}

// Gives the mode that a new object really gets: mask_perms limits the permission bits and type
// supplies the file type. A request for 0666 under a umask of 022, with a mask of 07777 and
// S_IFREG, becomes 0644 as a regular file where no ACL support is on.
umode_t vfs_prepare_mode(mnt_idmap *idmap, const inode *dir, umode_t mode, umode_t mask_perms, umode_t type)
{
    mode = mode_strip_sgid(idmap, dir, mode);
    // With ACLs the default ACL, or the file system itself, takes the place of the umask.
    if (!(dir->i_sb->s_flags & SBF_POSIXACL) && !(dir->i_sb->s_iflags & SBI_NOUMASK))
        mode = umode_t(mode & ~current_umask());
    return umode_t((mode & mask_perms & 07777) | (type & S_IFMT));
}

// ---- Directory-changing operations ---------------------------------------------------------------

bool is_local_mountpoint(const dentry *d)
{
    // The flag on the dentry says that something is mounted there in some namespace. Only then is
    // the search for a mount in the caller's own namespace worth its cost.
    if (!d_mountpoint(d))
        return false;
    return __is_local_mountpoint(d);
}

void detach_mounts(dentry *d)
{
    if (d_mountpoint(d))
        __detach_mounts(d);
}

// Checks that a name may go from dir, with dir locked by the caller. isdir says what the operation
// expects: a directory for rmdir, anything else for unlink. The order of the tests fixes which
// error is seen when several apply.
int may_delete_dentry(mnt_idmap *idmap, inode *dir, dentry *victim, bool isdir)
{
    if (d_is_negative(victim))
        return -ENOENT;
    inode *inode = victim->d_inode;
    BUG_ON(!inode);
    BUG_ON(victim->d_parent->d_inode != dir);
    if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
        return -EOVERFLOW;
    int error = inode_permission(idmap, dir, PERM_WRITE | PERM_EXEC);
    if (error)
        return error;
    if (dir->i_flags & INF_APPEND)
        return -EPERM;
    // In a sticky directory, write permission alone does not allow the removal of other users'
    // entries.
    if ((dir->i_mode & MODE_ISVTX) && __check_sticky(idmap, dir, inode))
        return -EPERM;
    if ((inode->i_flags & (INF_APPEND | INF_IMMUTABLE | INF_SWAPFILE)) || HAS_UNMAPPED_ID(idmap, inode))
        return -EPERM;
    if (isdir) {
        if (!d_is_dir(victim))
            return -ENOTDIR;
        if (IS_ROOT(victim))
            return -EBUSY;
    } else if (d_is_dir(victim)) {
        return -EISDIR;
    }
    // Tested after the permissions: the directory itself was removed before the caller could lock
    // it.
    if (dir->i_flags & INF_DEAD)
        return -ENOENT;
    if (victim->d_flags & DF_FS_RENAMED)
        return -EBUSY;
    return 0;
}

// Creates a regular file for a negative dentry whose parent the caller has locked, as
// filename_create leaves it. -EEXIST, permission and dead-directory tests come from
// may_create_dentry.
int vfs_create(mnt_idmap *idmap, dentry *d, umode_t mode, inode **delegated)
{
    inode *dir = d->d_parent->d_inode;
    int error = may_create_dentry(idmap, dir, d);
    if (error)
        return error;
    if (!dir->i_op->create)
        return -EACCES;
    mode = vfs_prepare_mode(idmap, dir, mode, 07777, S_IFREG);
    // If a delegation stands in the way, the error comes with *delegated set. The caller must then
    // drop its locks, wait with break_deleg_wait and repeat; create_retrying does so.
    error = try_break_deleg(dir, delegated);
    if (error)
        return error;
    error = dir->i_op->create(idmap, dir, d, mode, true);
    if (!error)
        fsnotify_create(dir, d);
    return error;
}

// On success the dentry returned replaces d and the directory stays locked. On an error d has been
// put and the directory unlocked already, so the caller must not end the operation itself;
// end_dirop ignores the error pointer returned.
dentry *vfs_mkdir(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode, inode **delegated)
{
    int error = may_create_dentry(idmap, dir, d);
    if (error)
        goto err;
    error = -EPERM;
    if (!dir->i_op->mkdir)
        goto err;
    // The mask 01777 keeps the sticky bit and the permissions of the request and removes setuid
    // and setgid.
    mode = vfs_prepare_mode(idmap, dir, mode, 01777, 0);
    error = -EMLINK;
    // The new directory's ".." adds a link to dir, so the limit is tested on dir. A limit of 0
    // means that the file system has none.
    if (dir->i_sb->s_max_links && inode_nlink(dir) >= dir->i_sb->s_max_links)
        goto err;
    error = try_break_deleg(dir, delegated);
    if (error)
        goto err;
    {
        dentry *de = dir->i_op->mkdir(idmap, dir, d, mode);
        error = int(PTR_ERR(de));
        if (IS_ERR(de))
            goto err;
        // The file system may have attached the directory to another dentry. That one comes with
        // its own reference, so d's is dropped.
        if (de) {
            dput(d);
            d = de;
        }
    }
    fsnotify_name(FSN_CREATE | FSN_ISDIR, d, FSN_DATA_DENTRY, dir, &d->d_name, 0);
    return d;
err:
    end_dirop(d);
    return ERR_PTR<dentry>(error);
}

int vfs_mknod(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode, u32 dev, inode **delegated)
{
    // A character device with number 0 serves as a whiteout marker and gives access to no device,
    // so it needs no CAP_MKNOD.
    bool is_whiteout = S_ISCHR(mode) && dev == 0;
    int error = may_create_dentry(idmap, dir, d);
    if (error)
        return error;
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !is_whiteout && !capable(CAP_MKNOD))
        return -EPERM;
    if (!dir->i_op->mknod)
        return -EPERM;
    mode = vfs_prepare_mode(idmap, dir, mode, mode, mode);
    error = try_break_deleg(dir, delegated);
    if (error)
        return error;
    error = dir->i_op->mknod(idmap, dir, d, mode, dev);
    if (!error)
        fsnotify_create(dir, d);
    return error;
}

int vfs_symlink(mnt_idmap *idmap, inode *dir, dentry *d, const char *target, inode **delegated)
{
    int error = may_create_dentry(idmap, dir, d);
    if (error)
        return error;
    if (!dir->i_op->symlink)
        return -EPERM;
    error = try_break_deleg(dir, delegated);
    if (error)
        return error;
    error = dir->i_op->symlink(idmap, dir, d, target);
    if (!error)
        fsnotify_create(dir, d);
    return error;
}

// Adds a name for an existing inode, with the target directory locked by the caller. Links across
// file systems and to directories are refused.
int vfs_link(dentry *old, mnt_idmap *idmap, inode *dir, dentry *new_dentry, inode **delegated)
{
    inode *inode = old->d_inode;
    if (!inode)
        return -ENOENT;
    int error = may_create_dentry(idmap, dir, new_dentry);
    if (error)
        return error;
    if (dir->i_sb != inode->i_sb)
        return -EXDEV;
    if ((inode->i_flags & (INF_APPEND | INF_IMMUTABLE)) || HAS_UNMAPPED_ID(idmap, inode))
        return -EPERM;
    if (!dir->i_op->link || S_ISDIR(inode->i_mode))
        return -EPERM;
    unsigned int max_links = dir->i_sb->s_max_links;
    // The inode's lock keeps the link count still between the tests against 0 and max_links and
    // the call that raises it.
    inode_lock(inode);
    // A name for an unnamed temporary file only when its open allowed one.
    if (inode_nlink(inode) == 0 && !(inode->i_state & IST_LINKABLE)) {
        error = -ENOENT;
    } else if (max_links && inode_nlink(inode) >= max_links) {
        error = -EMLINK;
    } else {
        error = try_break_deleg(dir, delegated);
        if (!error)
            error = try_break_deleg(inode, delegated);
        if (!error)
            error = dir->i_op->link(old, dir, new_dentry);
    }
    // The file has a name now, so the special allowance ends: if its count falls to 0 again, it
    // can no longer be linked back.
    if (!error && (inode->i_state & IST_LINKABLE)) {
        spin_lock(&inode->inode_spinlock);
        inode->i_state &= ~IST_LINKABLE;
        spin_unlock(&inode->inode_spinlock);
    }
    inode_unlock(inode);
    if (!error) {
        fsnotify_inode(inode, FSN_ATTRIB);
        fsnotify_create(dir, new_dentry);
    }
    return error;
}

// The caller holds dir's lock; the victim's lock is taken here in addition, and the order is
// parent before child. The caller keeps its reference on d.
int vfs_unlink(mnt_idmap *idmap, inode *dir, dentry *d, inode **delegated)
{
    inode *target = d->d_inode;
    int error = may_delete_dentry(idmap, dir, d, false);
    if (error)
        return error;
    if (!dir->i_op->unlink)
        return -EPERM;
    inode_lock(target);
    if (target->i_flags & INF_SWAPFILE) {
        error = -EPERM;
    } else if (is_local_mountpoint(d)) {
        // Busy only if the mount is in the caller's namespace. Mounts on it in other namespaces do
        // not prevent the removal; they are detached below.
        error = -EBUSY;
    } else {
        error = try_break_deleg(dir, delegated);
        if (!error)
            error = try_break_deleg(target, delegated);
        if (!error)
            error = dir->i_op->unlink(dir, d);
        if (!error) {
            // First no new mount can be placed on the dentry, then the existing ones go. The other
            // way round, one could slip in between.
            dont_mount(d);
            detach_mounts(d);
        }
    }
    inode_unlock(target);
    if (error)
        return error;
    if (d->d_flags & DF_FS_RENAMED) {
        // The file system kept the object under another name: only the name went.
        if (!WARN_ON_ONCE(!d->d_inode))
            fsnotify_name(FSN_DELETE, d->d_inode, FSN_DATA_INODE, dir, &d->d_name, 0);
    } else {
        // The inode may live on under other names or open files, and its link count has changed,
        // which is what the attribute event reports.
        fsnotify_inode(target, FSN_ATTRIB);
        d_delete_notify(dir, d);
    }
    return 0;
}

int vfs_rmdir(mnt_idmap *idmap, inode *dir, dentry *d, inode **delegated)
{
    int error = may_delete_dentry(idmap, dir, d, true);
    if (error)
        return error;
    if (!dir->i_op->rmdir)
        return -EPERM;
    // Holds the dentry across the method and the pruning of its children, apart from the caller's
    // own reference.
    dget(d);
    inode *target = d->d_inode;
    inode_lock(target);
    if (is_local_mountpoint(d) || (target->i_flags & INF_KERNEL_FILE)) {
        error = -EBUSY;
    } else {
        error = try_break_deleg(dir, delegated);
        if (!error)
            error = dir->i_op->rmdir(dir, d);
        if (!error) {
            // The children cached under a removed directory are negative or unused; they go now,
            // not when memory runs short.
            shrink_dcache_parent(d);
            // Set under the directory's own lock. Lookups and creations that waited for that lock
            // see the flag and return -ENOENT.
            target->i_flags |= INF_DEAD;
            dont_mount(d);
            detach_mounts(d);
        }
    }
    inode_unlock(target);
    if (!error)
        d_delete_notify(dir, d);
    dput(d);
    return error;
}

// Expects both parents locked and both dentries looked up under those locks, as __start_renaming
// leaves them. The steps are: permission tests, locks on the children, mounts and delegations, the
// file system's method, then the dentry cache and the events.
int vfs_rename(rename_request *rd)
{
    mnt_idmap *idmap = rd->idmap;
    inode *old_dir = rd->old_parent->d_inode, *new_dir = rd->new_parent->d_inode;
    dentry *old_dentry = rd->old_dentry, *new_dentry = rd->new_dentry;
    inode **delegated = rd->delegated_inode;
    unsigned int flags = rd->flags;
    inode *source = old_dentry->d_inode, *target = new_dentry->d_inode;
    bool exchange = flags & RNF_EXCHANGE;
    bool is_dir = d_is_dir(old_dentry), new_is_dir = false;
    bool lock_source = false, lock_target = false;
    unsigned int max_links = new_dir->i_sb->s_max_links;
    name_snapshot old_name;
    int error;

    // Both names already refer to the same inode, as two hard links do. The call succeeds and both
    // names remain.
    if (source == target)
        return 0;
    error = may_delete_dentry(idmap, old_dir, old_dentry, is_dir);
    if (error)
        return error;
    if (!target) {
        error = may_create_dentry(idmap, new_dir, new_dentry);
    } else {
        new_is_dir = d_is_dir(new_dentry);
        // For a plain rename the target must be of the source's kind: a directory replaces a
        // directory, a file a file. In an exchange the kinds may differ, so the target is tested
        // as what it is.
        error = may_delete_dentry(idmap, new_dir, new_dentry, exchange ? new_is_dir : is_dir);
    }
    if (error)
        return error;
    if (!old_dir->i_op->rename)
        return -EPERM;
    // A directory that changes parent rewrites its "..".
    if (new_dir != old_dir) {
        if (is_dir && (error = inode_permission(idmap, source, PERM_WRITE)))
            return error;
        if (exchange && new_is_dir && (error = inode_permission(idmap, target, PERM_WRITE)))
            return error;
    }

    // The old name is needed for the event at the end, when d_move has already given the dentry
    // its new one.
    take_dentry_name_snapshot(&old_name, old_dentry);
    dget(new_dentry);
    // Directories before non-directories; two non-directories in address order.
    bool lock_old_subdir = new_dir != old_dir;
    bool lock_new_subdir = new_dir != old_dir || !exchange;
    if (is_dir) {
        // lock_source and lock_target record what was taken, so that the way out releases exactly
        // that.
        lock_source = lock_old_subdir;
        lock_target = target && (!new_is_dir || lock_new_subdir);
        if (lock_source)
            inode_lock(source);
        if (lock_target)
            inode_lock(target);
    } else if (new_is_dir) {
        lock_target = lock_new_subdir;
        lock_source = true;
        if (lock_target)
            inode_lock(target);
        inode_lock(source);
    } else {
        lock_source = true;
        lock_target = target != nullptr;
        lock_two_nondirectories(source, target);
    }

    error = -EPERM;
    if ((source->i_flags & INF_SWAPFILE) || (target && (target->i_flags & INF_SWAPFILE)))
        goto out;
    error = -EBUSY;
    if (is_local_mountpoint(old_dentry) || is_local_mountpoint(new_dentry))
        goto out;
    if (max_links && new_dir != old_dir) {
        error = -EMLINK;
        // A directory that arrives adds a link to its new parent through "..", unless another
        // directory leaves in exchange. The second test is the same for the old parent in an
        // exchange of a file for a directory.
        if (is_dir && !new_is_dir && inode_nlink(new_dir) >= max_links)
            goto out;
        if (exchange && !is_dir && new_is_dir && inode_nlink(old_dir) >= max_links)
            goto out;
    }
    // Delegations are broken with the locks held and before anything has changed, so a repeat
    // after the wait starts from the beginning.
    error = try_break_deleg(old_dir, delegated);
    if (error)
        goto out;
    if (new_dir != old_dir) {
        error = try_break_deleg(new_dir, delegated);
        if (error)
            goto out;
    }
    if (!is_dir) {
        error = try_break_deleg(source, delegated);
        if (error)
            goto out;
    }
    if (target && !new_is_dir) {
        error = try_break_deleg(target, delegated);
        if (error)
            goto out;
    }
    error = old_dir->i_op->rename(idmap, old_dir, old_dentry, new_dir, new_dentry, flags);
    if (error)
        goto out;
    if (!exchange && target) {
        if (new_is_dir) {
            shrink_dcache_parent(new_dentry);
            // The replaced directory is dead from here on, as after a rmdir.
            target->i_flags |= INF_DEAD;
        }
        dont_mount(new_dentry);
        detach_mounts(new_dentry);
    }
    // Some file systems move the dentries themselves within the method; doing it again would undo
    // or repeat that.
    if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
        if (exchange)
            d_exchange(old_dentry, new_dentry);
        else
            d_move(old_dentry, new_dentry);
    }
out:
    if (is_dir || new_is_dir) {
        if (lock_source)
            inode_unlock(source);
        if (lock_target)
            inode_unlock(target);
    } else {
        unlock_two_nondirectories(source, target);
    }
    dput(new_dentry);
    if (!error) {
        // A move that replaced something passes the target along, so that its removal is reported
        // as well. An exchange is reported as two moves.
        fsnotify_move(old_dir, new_dir, &old_name.name, is_dir, exchange ? nullptr : target, old_dentry);
        if (exchange)
            fsnotify_move(new_dir, old_dir, &old_dentry->d_name, new_is_dir, nullptr, new_dentry);
    }
    release_dentry_name_snapshot(&old_name);
    return error;
}

// Creates a regular file through the caller's function in place of the directory's create method,
// with the usual checks, mode and event. The parent is locked by the caller.
int vfs_mkobj(dentry *d, umode_t mode, int (*f)(dentry *, umode_t, void *), void *arg)
{
    inode *dir = d->d_parent->d_inode;
    int error = may_create_dentry(&nop_mnt_idmap, dir, d);
    if (error)
        return error;
    mode = umode_t((mode & 07777) | S_IFREG);
    error = f(d, mode, arg);
    if (!error)
        fsnotify_create(dir, d);
    return error;
}

struct file *dentry_create(const path *p, int flags, umode_t mode, const cred *cred)
{
    struct file *file = alloc_empty_file(flags, cred);
    if (IS_ERR(file))
        return file;
    dentry *d = p->dentry;
    inode *dir = d->d_parent->d_inode;
    mnt_idmap *idmap = mnt_idmap_of(p->mnt);
    int error;
    if (dir->i_op->atomic_open) {
        path parent = {p->mnt, d->d_parent};
        mode = vfs_prepare_mode(idmap, dir, mode, 07777, S_IFREG);
        // As in lookup_open, a missing right to create is held back. The file system is asked
        // without O_CREAT, and the saved error replaces -ENOENT if the name does not exist.
        int create_error = may_o_create(idmap, &parent);
        if (create_error)
            flags &= ~O_CREAT;
        file->f_path.dentry = DENTRY_NOT_SET;
        file->f_path.mnt = p->mnt;
        error = dir->i_op->atomic_open(dir, dget(d), file, unsigned(open_to_namei_flags(flags)), mode);
        dentry *res = d;
        if (!error) {
            if (file->f_mode & FMODE_OPENED) {
                res = file->f_path.dentry;
            } else if (WARN_ON(file->f_path.dentry == DENTRY_NOT_SET)) {
                error = -EIO;
            } else {
                if (file->f_path.dentry)
                    res = file->f_path.dentry;
                if (d_is_negative(res))
                    error = -ENOENT;
            }
        }
        dput(d);
        if (error == -ENOENT && create_error)
            error = create_error;
        if (!error) {
            if (file->f_mode & FMODE_CREATED)
                fsnotify_create(dir, res);
            if (file->f_mode & FMODE_OPENED)
                fsnotify_open(file);
        }
    } else {
        // No delegated slot is passed, so this way has no inode to wait on and does not repeat.
        error = vfs_create(idmap, d, mode, nullptr);
        if (!error)
            error = vfs_open(p, file);
    }
    if (unlikely(error)) {
        fput(file);
        return ERR_PTR<struct file>(error);
    }
    return file;
}

// ---- Locked single-name lookups ------------------------------------------------------------------

// The name in the locked parent: cached and valid, or looked up by the file system; then the
// intent decides: positive with LK_EXCL -EEXIST, negative without LK_CREATE -ENOENT.
static dentry *lookup_one_qstr_excl(const hashed_name *name, dentry *base, unsigned int flags)
{
    dentry *d = lookup_dcache(name, base, flags);
    if (IS_ERR(d))
        return d;
    if (!d) {
        inode *dir = base->d_inode;
        if (unlikely(dir->i_flags & INF_DEAD))
            return ERR_PTR<dentry>(-ENOENT);
        if (unlikely(!dir->i_op->lookup))
            return ERR_PTR<dentry>(-ENOTDIR);
        // The parent is locked exclusively, so no other task can be looking up the same name and a
        // plain new dentry will do.
        d = d_alloc(base, name);
        if (unlikely(!d))
            return ERR_PTR<dentry>(-ENOMEM);
        dentry *old = dir->i_op->lookup(dir, d, flags);
        if (unlikely(old)) {
            dput(d);
            if (IS_ERR(old))
                return old;
            d = old;
        }
    }
    // The flags state what the caller wants. LK_CREATE with LK_EXCL leaves a negative dentry, no
    // flag a positive one, and LK_CREATE alone accepts either.
    if (d_is_positive(d) && (flags & LK_EXCL)) {
        dput(d);
        return ERR_PTR<dentry>(-EEXIST);
    }
    if (d_is_negative(d) && !(flags & LK_CREATE)) {
        dput(d);
        return ERR_PTR<dentry>(-ENOENT);
    }
    return d;
}

// On success the directory stays locked and the dentry is referenced until end_dirop; on an error
// nothing is held. The killable form gives up its wait on a fatal signal with -EINTR.
static dentry *__start_dirop(dentry *parent, const hashed_name *name, unsigned int flags, bool killable)
{
    inode *dir = parent->d_inode;
    if (killable) {
        if (down_write_killable(&dir->i_rwsem))
            return ERR_PTR<dentry>(-EINTR);
    } else {
        inode_lock(dir);
    }
    dentry *d = lookup_one_qstr_excl(name, parent, flags);
    if (IS_ERR(d))
        inode_unlock(dir);
    return d;
}

dentry *start_dirop(dentry *parent, const hashed_name *name, unsigned int flags)
{
    return __start_dirop(parent, name, flags, false);
}

// Undoes start_dirop and its relatives. The lock is found through d's parent, so it is released
// before d's reference, which keeps that parent alive. Errors and null are ignored, as those calls
// then left nothing held.
void end_dirop(dentry *d)
{
    if (IS_ERR_OR_NULL(d))
        return;
    inode_unlock(d->d_parent->d_inode);
    dput(d);
}

static dentry *start_checked(mnt_idmap *idmap, dentry *parent, hashed_name *name, unsigned int flags,
                             bool perm, bool killable)
{
    // The name and the permission are checked before the lock is taken, so a refused call does not
    // wait for the directory.
    int err = perm ? lookup_one_common(idmap, name, parent) : lookup_noperm_common(name, parent);
    if (err)
        return ERR_PTR<dentry>(err);
    return __start_dirop(parent, name, flags, killable);
}

// This and its relatives differ in three points: LK_CREATE accepts a name that does not exist yet,
// the noperm forms skip the search permission, and the killable forms give up on a fatal signal.
// Each success is ended with end_dirop.
dentry *start_creating(mnt_idmap *idmap, dentry *parent, hashed_name *name)
{
    return start_checked(idmap, parent, name, LK_CREATE, true, false);
}
dentry *start_removing(mnt_idmap *idmap, dentry *parent, hashed_name *name)
{
    return start_checked(idmap, parent, name, 0, true, false);
}
dentry *start_creating_killable(mnt_idmap *idmap, dentry *parent, hashed_name *name)
{
    return start_checked(idmap, parent, name, LK_CREATE, true, true);
}
dentry *start_removing_killable(mnt_idmap *idmap, dentry *parent, hashed_name *name)
{
    return start_checked(idmap, parent, name, 0, true, true);
}
dentry *start_creating_noperm(dentry *parent, hashed_name *name)
{
    return start_checked(nullptr, parent, name, LK_CREATE, false, false);
}
dentry *start_removing_noperm(dentry *parent, hashed_name *name)
{
    return start_checked(nullptr, parent, name, 0, false, false);
}

// The parent locked over a child found before: it must still be the parent's and hashed.
static dentry *start_dentry(dentry *parent, dentry *child, bool creating)
{
    inode_lock(parent->d_inode);
    int err = 0;
    // The child was found without the lock, so it may have been moved or dropped, or the parent
    // removed, before the lock was obtained.
    if ((parent->d_inode->i_flags & INF_DEAD) || child->d_parent != parent || d_unhashed(child))
        err = -EINVAL;
    else if (creating && d_is_positive(child))
        err = -EEXIST;
    else if (!creating && d_is_negative(child))
        err = -ENOENT;
    if (err) {
        inode_unlock(parent->d_inode);
        return ERR_PTR<dentry>(err);
    }
    return dget(child);
}

dentry *start_creating_dentry(dentry *parent, dentry *child) { return start_dentry(parent, child, true); }
dentry *start_removing_dentry(dentry *parent, dentry *child) { return start_dentry(parent, child, false); }

// On success p is referenced, its mount has write access, the directory is locked and the dentry
// returned is negative; end_creating_path undoes all four. On an error nothing is held.
dentry *filename_create(int dfd, filename *name, path *p, unsigned int lookup_flags)
{
    bool want_dir = lookup_flags & LK_DIRECTORY;
    unsigned int reval = lookup_flags & LK_REVAL;
    unsigned int create_flags = LK_CREATE | LK_EXCL;
    hashed_name last;
    int type;
    int error = __filename_parentat(dfd, name, reval, p, &last, &type, nullptr);
    if (error)
        return ERR_PTR<dentry>(error);
    // The last component is ".", ".." or the root itself: all of them exist, so the answer is
    // -EEXIST.
    if (unlikely(type != LC_NORMAL)) {
        path_put(p);
        return ERR_PTR<dentry>(-EEXIST);
    }
    // Write access first: the directory lock nests inside it.
    int write_error = mnt_want_write(p->mnt);
    // "name/" names a directory: anything else under it must exist already.
    if (unlikely(!want_dir && last.name[last.len]))
        create_flags &= ~LK_CREATE;
    // For mknod of "foo/" LK_CREATE is gone and LK_EXCL remains: a missing "foo" gives -ENOENT and
    // an existing one -EEXIST, so nothing is created under such a name.
    dentry *d = start_dirop(p->dentry, &last, reval | create_flags);
    if (IS_ERR(d)) {
        if (!write_error)
            mnt_drop_write(p->mnt);
        path_put(p);
        return d;
    }
    // The write error comes after the lookup so that a name that exists gives -EEXIST even on a
    // read-only mount.
    if (unlikely(write_error)) {
        end_dirop(d);
        path_put(p);
        return ERR_PTR<dentry>(write_error);
    }
    return d;
}

dentry *start_creating_path(int dfd, const char *text, path *p, unsigned int lookup_flags)
{
    filename *name = getname_kernel(text);
    if (IS_ERR(name))
        return ERR_CAST<dentry>(name);
    dentry *d = filename_create(dfd, name, p, lookup_flags);
    putname(name);
    return d;
}

dentry *start_creating_user_path(int dfd, const char *user_name, path *p, unsigned int lookup_flags)
{
    filename *name = getname(user_name);
    if (IS_ERR(name))
        return ERR_CAST<dentry>(name);
    dentry *d = filename_create(dfd, name, p, lookup_flags);
    putname(name);
    return d;
}

// Releases in the reverse order of filename_create. d may be an error pointer, as vfs_mkdir
// returns, because the directory has then been unlocked already.
void end_creating_path(const path *p, dentry *d)
{
    end_dirop(d);
    mnt_drop_write(p->mnt);
    path_put(p);
}

// The counterpart of filename_create for a name that must exist. p is written on success only,
// when the path, the write access and the directory's lock are all held for the caller.
dentry *__start_removing_path(int dfd, filename *name, path *p)
{
    path parent;
    hashed_name last;
    int type;
    int error = __filename_parentat(dfd, name, 0, &parent, &last, &type, nullptr);
    if (error)
        return ERR_PTR<dentry>(error);
    if (unlikely(type != LC_NORMAL)) {
        path_put(&parent);
        return ERR_PTR<dentry>(-EINVAL);
    }
    error = mnt_want_write(parent.mnt);
    if (error) {
        path_put(&parent);
        return ERR_PTR<dentry>(error);
    }
    dentry *d = start_dirop(parent.dentry, &last, 0);
    if (IS_ERR(d)) {
        mnt_drop_write(parent.mnt);
        path_put(&parent);
        return d;
    }
    *p = parent;
    return d;
}

dentry *start_removing_path(const char *text, path *p)
{
    filename *name = getname_kernel(text);
    if (IS_ERR(name))
        return ERR_CAST<dentry>(name);
    dentry *d = __start_removing_path(AT_FDCWD, name, p);
    putname(name);
    return d;
}

dentry *start_removing_user_path_at(int dfd, const char *user_name, path *p)
{
    filename *name = getname(user_name);
    if (IS_ERR(name))
        return ERR_CAST<dentry>(name);
    dentry *d = __start_removing_path(dfd, name, p);
    putname(name);
    return d;
}

// ---- Rename locking ------------------------------------------------------------------------------

// With the rename mutex held (ancestry cannot change): locks the two directories ancestor
// first and returns the child of the ancestor on the path to the other (the trap), no trap
// for unrelated directories under one root, or -EXDEV (mutex released) for no common root.
dentry *lock_two_directories(dentry *p1, dentry *p2)
{
    // Climbs from p1 towards the root, looking for p2. With p1 = /a/b/c and p2 = /a the climb
    // stops at /a/b, whose parent is p2; /a is locked first and b is the trap.
    dentry *r = p1;
    while (!IS_ROOT(r) && r->d_parent != p2)
        r = r->d_parent;
    if (!IS_ROOT(r)) {
        inode_lock(p2->d_inode);
        inode_lock(p1->d_inode);
        return r;
    }
    // p2 is not above p1, so r is now the root of p1's tree. The second climb looks for p1 above
    // p2 and stops just below r if the two are unrelated.
    dentry *s = p2;
    while (!IS_ROOT(s) && s->d_parent != p1 && s->d_parent != r)
        s = s->d_parent;
    if (!IS_ROOT(s) && s->d_parent == p1) {
        inode_lock(p1->d_inode);
        inode_lock(p2->d_inode);
        return s;
    }
    // Unrelated directories have no order by ancestry. The rename mutex, which the caller holds,
    // keeps a second task from locking the same pair the other way round.
    if (s == r || s->d_parent == r) {
        inode_lock(p1->d_inode);
        inode_lock(p2->d_inode);
        return nullptr;
    }
    // The two trees have no common root, so a rename between them makes no sense. The mutex is
    // released because the caller gets an error and will not call unlock_rename.
    mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
    return ERR_PTR<dentry>(-EXDEV);
}

// Returns the trap, null, or an error with nothing locked. Within one directory its own lock is
// enough and the mutex is not taken, which unlock_rename recognises by the equal parents.
static dentry *lock_rename(dentry *p1, dentry *p2)
{
    if (p1 == p2) {
        inode_lock(p1->d_inode);
        return nullptr;
    }
    mutex_lock(&p1->d_sb->s_vfs_rename_mutex);
    return lock_two_directories(p1, p2);
}

// Locks the parent of c1 together with p2 when that parent is known only through c1 and may change
// until the locks are held.
dentry *lock_rename_child(dentry *c1, dentry *p2)
{
    // A first guess without a lock, confirmed under it: once p2 is locked, c1 cannot leave it.
    if (READ_ONCE(c1->d_parent) == p2) {
        inode_lock(p2->d_inode);
        if (likely(c1->d_parent == p2))
            return nullptr;
        inode_unlock(p2->d_inode); // moved meanwhile
    }
    mutex_lock(&c1->d_sb->s_vfs_rename_mutex);
    // Under the mutex only same-directory renames run: c1's parent stays.
    if (likely(c1->d_parent != p2))
        return lock_two_directories(c1->d_parent, p2);
    // c1 came into p2 after the guess. With p2 locked it stays there, so the mutex can go, and the
    // state is that of lock_rename for equal parents.
    inode_lock(p2->d_inode);
    mutex_unlock(&c1->d_sb->s_vfs_rename_mutex);
    return nullptr;
}

// Both pointers must be the parents that were locked: their equality decides whether there is a
// second lock and a mutex to release.
void unlock_rename(dentry *p1, dentry *p2)
{
    inode_unlock(p1->d_inode);
    if (p1 != p2) {
        inode_unlock(p2->d_inode);
        mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
    }
}

// The flags for the lookup of the new name. A plain rename accepts any state, RNF_NOREPLACE wants
// the name free, and an exchange gets no LK_CREATE, so a missing name gives -ENOENT.
static unsigned int rename_target_flags(unsigned int rflags)
{
    unsigned int f = (rflags & RNF_NOREPLACE) ? LK_EXCL : 0;
    if (!(rflags & RNF_EXCHANGE))
        f |= LK_RENAME_TARGET | LK_CREATE;
    return f;
}

// The trap rules: neither name may be the ancestor's child on the path to the other parent.
static int rename_trap_check(const rename_request *rd, dentry *trap, dentry *d1, dentry *d2)
{
    // Renaming /a to /a/b/c has the trap a as its source: the directory would move into itself,
    // hence -EINVAL. Renaming /a/b/c to /a has it as the target, which cannot be empty, hence
    // -ENOTEMPTY. A null trap equals neither.
    if (d1 == trap)
        return -EINVAL;
    if (d2 == trap)
        return (rd->flags & RNF_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
    return 0;
}

// Fills in rd's two dentries for names already split off and checked. On success both parents are
// locked, and end_renaming releases everything; on an error nothing is held and the dentries in rd
// are not set.
int __start_renaming(rename_request *rd, unsigned int lookup_flags, hashed_name *old_last, hashed_name *new_last)
{
    dentry *trap = lock_rename(rd->old_parent, rd->new_parent);
    if (IS_ERR(trap))
        return int(PTR_ERR(trap));
    dentry *d2 = nullptr;
    int err;
    dentry *d1 = lookup_one_qstr_excl(old_last, rd->old_parent, lookup_flags);
    if (IS_ERR(d1)) {
        err = int(PTR_ERR(d1));
        goto out_unlock;
    }
    d2 = lookup_one_qstr_excl(new_last, rd->new_parent, lookup_flags | rename_target_flags(rd->flags));
    if (IS_ERR(d2)) {
        err = int(PTR_ERR(d2));
        goto out_put1;
    }
    err = rename_trap_check(rd, trap, d1, d2);
    if (err)
        goto out_put2;
    rd->old_dentry = d1;
    rd->new_dentry = d2;
    // end_renaming puts the old parent. Here the caller gave it, so a reference is added to
    // balance that put; the caller's own stays untouched.
    dget(rd->old_parent);
    return 0;
out_put2:
    dput(d2);
out_put1:
    dput(d1);
out_unlock:
    unlock_rename(rd->old_parent, rd->new_parent);
    return err;
}

// For single names that did not come from a path walk: both are checked, with the search
// permission on their parents, before anything is locked.
int start_renaming(rename_request *rd, unsigned int lookup_flags, hashed_name *old_last, hashed_name *new_last)
{
    int err = lookup_one_common(rd->idmap, old_last, rd->old_parent);
    if (!err)
        err = lookup_one_common(rd->idmap, new_last, rd->new_parent);
    if (err)
        return err;
    return __start_renaming(rd, lookup_flags, old_last, new_last);
}

// Like start_renaming, but the source is a dentry found earlier. rd->old_parent may be null, and
// the parent is then taken from the dentry; if it is given, it must still be right.
int start_renaming_dentry(rename_request *rd, unsigned int lookup_flags, dentry *old_dentry, hashed_name *new_last)
{
    int err = lookup_one_common(rd->idmap, new_last, rd->new_parent);
    if (err)
        return err;
    dentry *trap = lock_rename_child(old_dentry, rd->new_parent);
    if (IS_ERR(trap))
        return int(PTR_ERR(trap));
    dentry *old_parent = old_dentry->d_parent;
    dentry *d2 = nullptr;
    // Between the caller's lookup and the locks, the source may have been unlinked or moved to
    // another directory than the one expected.
    if (d_unhashed(old_dentry) || (rd->old_parent && rd->old_parent != old_parent)) {
        err = -EINVAL;
        goto out_unlock;
    }
    d2 = lookup_one_qstr_excl(new_last, rd->new_parent, lookup_flags | rename_target_flags(rd->flags));
    if (IS_ERR(d2)) {
        err = int(PTR_ERR(d2));
        goto out_unlock;
    }
    err = rename_trap_check(rd, trap, old_dentry, d2);
    if (err) {
        dput(d2);
        goto out_unlock;
    }
    rd->old_parent = dget(old_parent);
    rd->old_dentry = dget(old_dentry);
    rd->new_dentry = d2;
    return 0;
out_unlock:
    unlock_rename(old_parent, rd->new_parent);
    return err;
}

// Both dentries were found before, so no lookup is made. Under the locks each must still be hashed
// and in the parent that the request states.
int start_renaming_two_dentries(rename_request *rd, dentry *old_dentry, dentry *new_dentry)
{
    dentry *trap = lock_rename_child(old_dentry, rd->new_parent);
    if (IS_ERR(trap))
        return int(PTR_ERR(trap));
    dentry *old_parent = old_dentry->d_parent;
    int err = -EINVAL;
    if (d_unhashed(old_dentry) || (rd->old_parent && rd->old_parent != old_parent))
        goto out_unlock;
    if (d_unhashed(new_dentry) || new_dentry->d_parent != rd->new_parent)
        goto out_unlock;
    err = rename_trap_check(rd, trap, old_dentry, new_dentry);
    if (err)
        goto out_unlock;
    err = -EEXIST;
    // With RNF_NOREPLACE the target has to be free; the variants that look the name up get this
    // from LK_EXCL.
    if (d_is_positive(new_dentry) && (rd->flags & RNF_NOREPLACE))
        goto out_unlock;
    rd->old_parent = dget(old_parent);
    rd->old_dentry = dget(old_dentry);
    rd->new_dentry = dget(new_dentry);
    return 0;
out_unlock:
    unlock_rename(old_parent, rd->new_parent);
    return err;
}

// Unlocks first, while old_parent is still referenced, and then puts the dentries and that parent.
// rd->new_parent stays with the caller.
void end_renaming(rename_request *rd)
{
    unlock_rename(rd->old_parent, rd->new_parent);
    dput(rd->old_dentry);
    dput(rd->new_dentry);
    dput(rd->old_parent);
}

// ---- Directory-operation entry points ------------------------------------------------------------

// The user device number: major in bits 8-19, minor in bits 0-7 and 20-31.
u32 new_decode_dev(u32 dev)
{
    // For 0x801 the major is 8 and the minor 1. For 0x100801 the major is again 8, and the shifted
    // upper part adds 0x100 to the minor, which becomes 0x101.
    unsigned int major = (dev & 0xfff00) >> 8;
    unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return MKDEV(major, minor);
}

// The loop of the calls that make one name: the locked negative dentry, the operation (which
// may replace the dentry), its release, a delegation waited for with nothing held and the
// operation repeated, and one repeat of -ESTALE with revalidation.
template <typename Op> static int create_retrying(int dfd, filename *name, unsigned int lookup_flags, Op op)
{
    inode *delegated = nullptr;
    int error;
    for (;;) {
        path p;
        dentry *d = filename_create(dfd, name, &p, lookup_flags);
        if (IS_ERR(d)) {
            error = int(PTR_ERR(d));
        } else {
            // op gets the address of the dentry because mkdir may replace it by another or by an
            // error pointer; the release below has to see the new value.
            error = op(&p, &d, &delegated);
            end_creating_path(&p, d);
            // Everything has been released by now. If the wait for the delegation succeeds, the
            // path is looked up again, as it may have changed; if it fails, that error is the
            // result.
            if (delegated) {
                error = break_deleg_wait(&delegated);
                if (!error)
                    continue;
            }
        }
        // retry_estale says whether one more round is due after -ESTALE and adds the revalidation
        // flag for it. Any other result ends the loop.
        if (!retry_estale(error, &lookup_flags))
            return error;
    }
}

int filename_mknodat(int dfd, filename *name, umode_t mode, unsigned int dev)
{
    // The type is checked before the path is touched, so a wrong one has no side effect. A
    // directory gives -EPERM, since mkdir makes those, and an unknown type -EINVAL.
    switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        break;
    case S_IFDIR:
        return -EPERM;
    default:
        return -EINVAL;
    }
    return create_retrying(dfd, name, 0, [mode, dev](path *p, dentry **d, inode **delegated) {
        mnt_idmap *idmap = mnt_idmap_of(p->mnt);
        inode *dir = p->dentry->d_inode;
        switch (mode & S_IFMT) {
        case 0:
        case S_IFREG:
            return vfs_create(idmap, *d, mode, delegated);
        case S_IFCHR:
        case S_IFBLK:
            return vfs_mknod(idmap, dir, *d, mode, new_decode_dev(dev), delegated);
        default:
            // A fifo or a socket has no device number, so whatever the caller passed is replaced
            // by 0.
            return vfs_mknod(idmap, dir, *d, mode, 0, delegated);
        }
    });
}

int filename_mkdirat(int dfd, filename *name, umode_t mode)
{
    // LK_DIRECTORY lets the new name end in a slash, since it will be a directory.
    return create_retrying(dfd, name, LK_DIRECTORY, [mode](path *p, dentry **d, inode **delegated) {
        *d = vfs_mkdir(mnt_idmap_of(p->mnt), p->dentry->d_inode, *d, mode, delegated);
        return IS_ERR(*d) ? int(PTR_ERR(*d)) : 0;
    });
}

int filename_rmdir(int dfd, filename *name)
{
    unsigned int lookup_flags = 0;
    inode *delegated = nullptr;
    int error;
    for (;;) {
        path p;
        hashed_name last;
        int type;
        error = __filename_parentat(dfd, name, lookup_flags, &p, &last, &type, nullptr);
        if (!error) {
            // Each form that is not a plain name has its own error: a path ending in ".." names a
            // directory that has an entry, "." cannot be removed through itself, and the root is
            // in use.
            switch (type) {
            case LC_DOTDOT:
                error = -ENOTEMPTY;
                break;
            case LC_DOT:
                error = -EINVAL;
                break;
            case LC_ROOT:
                error = -EBUSY;
                break;
            default:
                error = mnt_want_write(p.mnt);
                if (error)
                    break;
                {
                    // No LK_CREATE is passed, so a missing name fails here with -ENOENT and
                    // vfs_rmdir gets a positive dentry.
                    dentry *d = start_dirop(p.dentry, &last, lookup_flags);
                    if (IS_ERR(d)) {
                        error = int(PTR_ERR(d));
                    } else {
                        error = vfs_rmdir(mnt_idmap_of(p.mnt), p.dentry->d_inode, d, &delegated);
                        end_dirop(d);
                    }
                }
                mnt_drop_write(p.mnt);
                break;
            }
            path_put(&p);
            if (delegated) {
                error = break_deleg_wait(&delegated);
                if (!error)
                    continue;
            }
        }
        if (!retry_estale(error, &lookup_flags))
            return error;
    }
}

// Two loops: the outer one walks the path again on -ESTALE, while the inner one repeats just the
// locked part after a delegation was broken, with the parent still referenced.
int filename_unlinkat(int dfd, filename *name)
{
    unsigned int lookup_flags = 0;
    inode *delegated = nullptr;
    int error;
    for (;;) {
        path p;
        hashed_name last;
        int type;
        error = __filename_parentat(dfd, name, lookup_flags, &p, &last, &type, nullptr);
        if (error)
            goto out;
        error = -EISDIR;
        if (type != LC_NORMAL)
            goto put_parent;
        error = mnt_want_write(p.mnt);
        if (error)
            goto put_parent;
        for (;;) {
            dentry *d = start_dirop(p.dentry, &last, lookup_flags);
            if (IS_ERR(d)) {
                error = int(PTR_ERR(d));
                break;
            }
            inode *victim = nullptr;
            // The name is followed by a slash, which asks for a directory. unlink refuses either
            // way, with -EISDIR if it is one and -ENOTDIR if not.
            if (last.name[last.len]) {
                error = d_is_dir(d) ? -EISDIR : -ENOTDIR;
            } else {
                // Held past the unlock, so that freeing the file's data runs outside the lock.
                victim = d->d_inode;
                ihold(victim);
                error = vfs_unlink(mnt_idmap_of(p.mnt), p.dentry->d_inode, d, &delegated);
            }
            end_dirop(d);
            // Possibly the last reference to the inode, dropped after the directory was unlocked.
            if (victim)
                iput(victim);
            if (!delegated)
                break;
            error = break_deleg_wait(&delegated);
            if (error)
                break;
        }
        mnt_drop_write(p.mnt);
    put_parent:
        path_put(&p);
    out:
        if (!retry_estale(error, &lookup_flags))
            return error;
    }
}

int filename_symlinkat(filename *from, int newdfd, filename *to)
{
    // Only from is tested here: an error in to comes back through filename_create.
    if (IS_ERR(from))
        return int(PTR_ERR(from));
    return create_retrying(newdfd, to, 0, [from](path *p, dentry **d, inode **delegated) {
        return vfs_symlink(mnt_idmap_of(p->mnt), p->dentry->d_inode, *d, from->name, delegated);
    });
}

int filename_linkat(int olddfd, filename *old, int newdfd, filename *new_name, int flags)
{
    if (flags & ~(ATF_SYMLINK_FOLLOW | ATF_EMPTY_PATH))
        return -EINVAL;
    unsigned int how = 0;
    // An empty old path names the descriptor itself, under the condition that path_init_fd places
    // on its credentials.
    if (flags & ATF_EMPTY_PATH)
        how |= LK_LINKAT_EMPTY;
    if (flags & ATF_SYMLINK_FOLLOW)
        how |= LK_FOLLOW;
    inode *delegated = nullptr;
    int error;
    for (;;) {
        path old_path, new_path;
        // Without LK_FOLLOW a symbolic link in last place is itself the source, and the new name
        // becomes a second name of that link.
        error = filename_lookup(olddfd, old, how, &old_path, nullptr);
        if (error)
            return error;
        dentry *d = filename_create(newdfd, new_name, &new_path, how & LK_REVAL);
        if (IS_ERR(d)) {
            error = int(PTR_ERR(d));
        } else {
            mnt_idmap *idmap = mnt_idmap_of(new_path.mnt);
            // The mounts are compared, not the file systems: even two mounts of the same file
            // system give -EXDEV.
            if (old_path.mnt != new_path.mnt)
                error = -EXDEV;
            else
                error = may_linkat(idmap, &old_path);
            if (!error)
                error = vfs_link(old_path.dentry, idmap, new_path.dentry->d_inode, d, &delegated);
            end_creating_path(&new_path, d);
        }
        path_put(&old_path);
        // Nothing is held here. After a successful wait both paths are looked up again from the
        // start.
        if (delegated) {
            error = break_deleg_wait(&delegated);
            if (!error)
                continue;
            return error;
        }
        if (!retry_estale(error, &how))
            return error;
    }
}

int filename_renameat2(int olddfd, filename *from, int newdfd, filename *to, unsigned int flags)
{
    // Unknown flags are refused. An exchange needs both names to exist, which contradicts both
    // RNF_NOREPLACE and leaving a whiteout behind.
    if (flags & ~(RNF_NOREPLACE | RNF_EXCHANGE | RNF_WHITEOUT))
        return -EINVAL;
    if ((flags & RNF_EXCHANGE) && (flags & (RNF_NOREPLACE | RNF_WHITEOUT)))
        return -EINVAL;
    unsigned int lookup_flags = 0;
    inode *delegated = nullptr;
    int error;
    for (;;) {
        path old_path, new_path;
        hashed_name old_last, new_last;
        int old_type, new_type;
        error = __filename_parentat(olddfd, from, lookup_flags, &old_path, &old_last, &old_type, nullptr);
        if (error)
            goto out;
        error = __filename_parentat(newdfd, to, lookup_flags, &new_path, &new_last, &new_type, nullptr);
        if (error)
            goto put_old;
        error = -EXDEV;
        if (old_path.mnt != new_path.mnt)
            goto put_new;
        error = -EBUSY;
        if (old_type != LC_NORMAL)
            goto put_new;
        if (new_type != LC_NORMAL) {
            error = (flags & RNF_NOREPLACE) ? -EEXIST : -EBUSY;
            goto put_new;
        }
        // Both parents are on the same mount, as tested above, so one request for write access
        // covers the two.
        error = mnt_want_write(old_path.mnt);
        if (error)
            goto put_new;
        // After a delegation was broken only the locks and the two last lookups are repeated. The
        // request is rebuilt each time, because end_renaming has dropped what the earlier one
        // held.
        for (;;) {
            rename_request rd = {};
            rd.idmap = mnt_idmap_of(old_path.mnt);
            rd.old_parent = old_path.dentry;
            rd.new_parent = new_path.dentry;
            rd.delegated_inode = &delegated;
            rd.flags = flags;
            error = __start_renaming(&rd, lookup_flags, &old_last, &new_last);
            if (error)
                break;
            // A slash after a name asks for a directory. In an exchange each name answers for its
            // own object; in a plain rename the new name takes the source's kind, so a slash on
            // either requires the source to be a directory.
            bool old_slash = old_last.name[old_last.len], new_slash = new_last.name[new_last.len];
            if ((flags & RNF_EXCHANGE) && !d_is_dir(rd.new_dentry) && new_slash)
                error = -ENOTDIR;
            else if (!d_is_dir(rd.old_dentry) && (old_slash || (!(flags & RNF_EXCHANGE) && new_slash)))
                error = -ENOTDIR;
            else
                error = vfs_rename(&rd);
            // Releases the locks and dentries before the wait below, which the holder of the
            // delegation may need in order to finish.
            end_renaming(&rd);
            if (!delegated)
                break;
            error = break_deleg_wait(&delegated);
            if (error)
                break;
        }
        mnt_drop_write(old_path.mnt);
    put_new:
        path_put(&new_path);
    put_old:
        path_put(&old_path);
    out:
        // The flag added for a second round applies to both parent lookups and to the locked
        // lookups of the last names.
        if (!retry_estale(error, &lookup_flags))
            return error;
    }
}

// The calls: names copied in once, released at the end.
long do_mknodat(int dfd, const char *user_name, umode_t mode, unsigned int dev)
{
    filename *name = getname(user_name);
    if (IS_ERR(name))
        return PTR_ERR(name);
    int error = filename_mknodat(dfd, name, mode, dev);
    putname(name);
    return error;
}

long do_mkdirat(int dfd, const char *user_name, umode_t mode)
{
    filename *name = getname(user_name);
    if (IS_ERR(name))
        return PTR_ERR(name);
    int error = filename_mkdirat(dfd, name, mode);
    putname(name);
    return error;
}

long do_rmdir(int dfd, const char *user_name)
{
    filename *name = getname(user_name);
    if (IS_ERR(name))
        return PTR_ERR(name);
    int error = filename_rmdir(dfd, name);
    putname(name);
    return error;
}

long do_unlinkat(int dfd, const char *user_name, int flags)
{
    // Unknown flags are refused before any name is read. ATF_REMOVEDIR turns the call into rmdir,
    // with the errors of that call.
    if (flags & ~ATF_REMOVEDIR)
        return -EINVAL;
    if (flags & ATF_REMOVEDIR)
        return do_rmdir(dfd, user_name);
    filename *name = getname(user_name);
    if (IS_ERR(name))
        return PTR_ERR(name);
    int error = filename_unlinkat(dfd, name);
    putname(name);
    return error;
}

long do_symlinkat(const char *user_target, int newdfd, const char *user_name)
{
    // The target is copied as text and not looked up, so it may name something that does not
    // exist; an empty one is refused by getname.
    filename *from = getname(user_target);
    if (IS_ERR(from))
        return PTR_ERR(from);
    filename *to = getname(user_name);
    // An error in the second name is kept in error, so that the way out still releases the first.
    int error = IS_ERR(to) ? int(PTR_ERR(to)) : filename_symlinkat(from, newdfd, to);
    if (!IS_ERR(to))
        putname(to);
    putname(from);
    return error;
}

long do_linkat(int olddfd, const char *user_old, int newdfd, const char *user_new, int flags)
{
    // ATF_EMPTY_PATH applies to the old name alone; the new one has to be a real name.
    filename *old = getname_uflags(user_old, flags);
    if (IS_ERR(old))
        return PTR_ERR(old);
    filename *new_name = getname(user_new);
    int error = IS_ERR(new_name) ? int(PTR_ERR(new_name)) : filename_linkat(olddfd, old, newdfd, new_name, flags);
    if (!IS_ERR(new_name))
        putname(new_name);
    putname(old);
    return error;
}

long do_renameat2(int olddfd, const char *user_old, int newdfd, const char *user_new, unsigned int flags)
{
    filename *from = getname(user_old);
    if (IS_ERR(from))
        return PTR_ERR(from);
    filename *to = getname(user_new);
    int error = IS_ERR(to) ? int(PTR_ERR(to)) : filename_renameat2(olddfd, from, newdfd, to, flags);
    if (!IS_ERR(to))
        putname(to);
    putname(from);
    return error;
}

// The system calls take their arguments from the saved registers, the first from gpr[3]. The
// pointer is a user address and may be handed only to the functions that copy it in.
static const char *ustr(const pt_regs *r, int n) { return reinterpret_cast<const char *>(r->gpr[n]); }

// The mode is cut to 16 bits here, and mknodat has four arguments, up to gpr[6]. The forms without
// a descriptor pass AT_FDCWD and have their arguments one register earlier.
long sys_mknodat(const pt_regs *r) { return do_mknodat(int(r->gpr[3]), ustr(r, 4), umode_t(r->gpr[5] & 0xffff), unsigned(r->gpr[6])); }
long sys_mknod(const pt_regs *r) { return do_mknodat(AT_FDCWD, ustr(r, 3), umode_t(r->gpr[4] & 0xffff), unsigned(r->gpr[5])); }
long sys_mkdirat(const pt_regs *r) { return do_mkdirat(int(r->gpr[3]), ustr(r, 4), umode_t(r->gpr[5])); }
long sys_mkdir(const pt_regs *r) { return do_mkdirat(AT_FDCWD, ustr(r, 3), umode_t(r->gpr[4])); }
long sys_rmdir(const pt_regs *r) { return do_rmdir(AT_FDCWD, ustr(r, 3)); }
long sys_unlinkat(const pt_regs *r) { return do_unlinkat(int(r->gpr[3]), ustr(r, 4), int(r->gpr[5])); }
long sys_unlink(const pt_regs *r) { return do_unlinkat(AT_FDCWD, ustr(r, 3), 0); }
long sys_symlinkat(const pt_regs *r) { return do_symlinkat(ustr(r, 3), int(r->gpr[4]), ustr(r, 5)); }
long sys_symlink(const pt_regs *r) { return do_symlinkat(ustr(r, 3), AT_FDCWD, ustr(r, 4)); }
// Five arguments: a descriptor and a name for each side, then the flags in gpr[7].
long sys_linkat(const pt_regs *r)
{
    return do_linkat(int(r->gpr[3]), ustr(r, 4), int(r->gpr[5]), ustr(r, 6), int(r->gpr[7]));
}
long sys_link(const pt_regs *r) { return do_linkat(AT_FDCWD, ustr(r, 3), AT_FDCWD, ustr(r, 4), 0); }
long sys_renameat2(const pt_regs *r)
{
    return do_renameat2(int(r->gpr[3]), ustr(r, 4), int(r->gpr[5]), ustr(r, 6), unsigned(r->gpr[7]));
}
// The older forms have no flags argument and pass 0, which is the rename that replaces an existing
// target.
long sys_renameat(const pt_regs *r) { return do_renameat2(int(r->gpr[3]), ustr(r, 4), int(r->gpr[5]), ustr(r, 6), 0); }
long sys_rename(const pt_regs *r) { return do_renameat2(AT_FDCWD, ustr(r, 3), AT_FDCWD, ustr(r, 4), 0); }

} // namespace vorel

namespace vorel {

bool current_chrooted()
{
    // The namespace's root, followed down through what is mounted on top of it, against the
    // caller's root.
    mnt_namespace *ns = current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
    // Without a namespace, its root or a context there is nothing to compare, and the caller
    // counts as not chrooted.
    if (!ns || !ns->root || !current->fs)
        return false;
    path ns_root = {.mnt = &ns->root->mnt, .dentry = ns->root->mnt.mnt_root};
    path_get(&ns_root);
    // Mounts placed over the namespace's root hide it, and a task normally sees the topmost of
    // them. Each step exchanges the references, and the loop ends when nothing more is mounted on
    // top.
    while (d_mountpoint(ns_root.dentry) && follow_down_one(&ns_root)) {
    }
    path fs_root;
    get_fs_root(current->fs, &fs_root);
    // Mount and dentry must both match, so a root on the same directory through another mount
    // counts as a changed root.
    bool chrooted = !path_equal(&fs_root, &ns_root);
    path_put(&fs_root);
    path_put(&ns_root);
    return chrooted;
}

} // namespace vorel
