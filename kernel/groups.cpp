// Supplementary group lists: kernel gids sorted in ascending unsigned order, so that
// membership is a binary search; lists are shared by credentials and never changed once
// attached.  getgroups and setgroups translate between them and the caller's user namespace.
#include <asm/ptrace.h>
#include <vorel/capability.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/slab.h>
#include <vorel/sort.h>
#include <vorel/uaccess.h>

namespace vorel {

constinit group_info init_groups = {.usage = ATOMIC_INIT(2), .ngroups = 0};

// The gid array follows the header in the same allocation. Its entries are left unset and must be
// filled and sorted before groups_search can rely on them. The caller owns the one reference.
group_info *groups_alloc(int n)
{
    size_t size = sizeof(group_info) + sizeof(kgid_t) * size_t(n);
    auto *gi = static_cast<group_info *>(kvmalloc(size, GFP_KERNEL_ACCOUNT));
    if (!gi)
        return nullptr;
    atomic_set(&gi->usage, 1);
    gi->ngroups = n;
    return gi;
}

void groups_free(group_info *gi) { kvfree(gi); }

static int gid_cmp(const void *a, const void *b)
{
    kgid_t x = *static_cast<const kgid_t *>(a), y = *static_cast<const kgid_t *>(b);
    // Compares rather than subtracts: a difference of two unsigned gids would wrap, and 0xfffffff0
    // must sort after 1.
    return x < y ? -1 : x > y ? 1 : 0;
}

void groups_sort(group_info *gi) { sort(gi->gid, size_t(gi->ngroups), sizeof(kgid_t), gid_cmp, nullptr); }

bool groups_search(const group_info *gi, kgid_t gid)
{
    if (!gi)
        return false;
    unsigned left = 0, right = unsigned(gi->ngroups);
    // The range still to search is left up to but not including right. For 25 in {10, 20, 30, 40}:
    // mid 2 holds 30, so right becomes 2; mid 1 holds 20, so left becomes 2 and the range is
    // empty. An empty list fails at once.
    while (left < right) {
        unsigned mid = (left + right) / 2;
        if (gid > gi->gid[mid])
            left = mid + 1;
        else if (gid < gi->gid[mid])
            right = mid;
        else
            return true;
    }
    return false;
}

// new_cred takes its own reference on gi and gives up the one on its former list, so the caller
// still holds its own and must drop it.
void set_groups(cred *new_cred, group_info *gi)
{
    put_group_info(new_cred->group_info);
    get_group_info(gi);
    new_cred->group_info = gi;
}

int set_current_groups(group_info *gi)
{
    cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    set_groups(new_cred, gi);
    return commit_creds(new_cred);
}

bool in_group_p(kgid_t gid)
{
    const cred *c = current_cred();
    return gid == c->fsgid || groups_search(c->group_info, gid);
}

bool in_egroup_p(kgid_t gid)
{
    const cred *c = current_cred();
    return gid == c->egid || groups_search(c->group_info, gid);
}

static bool may_setgroups()
{
    user_namespace *ns = current_user_ns();
    return ns_capable_setid(ns, CAP_SETGID) && userns_may_setgroups(ns);
}

long sys_getgroups(int gidsetsize, u32 *grouplist)
{
    if (gidsetsize < 0)
        return -EINVAL;
    const cred *c = current_cred();
    const group_info *gi = c->group_info;
    int n = gi->ngroups;
    // A size of 0 asks only for the count, and grouplist is not touched.
    if (gidsetsize) {
        if (n > gidsetsize)
            return -EINVAL;
        user_namespace *ns = c->user_ns;
        for (int i = 0; i < n; i++) {
            // A group with no mapping in the namespace comes out as the overflow gid, so it still
            // takes its place in the list and the count stays true.
            u32 gid = from_kgid_munged(ns, gi->gid[i]);
            if (copy_to_user(grouplist + i, &gid, sizeof(gid)))
                return -EFAULT;
        }
    }
    return n;
}

long sys_setgroups(int gidsetsize, const u32 *grouplist)
{
    if (!may_setgroups())
        return -EPERM;
    // Compared unsigned: a negative size is as much out of range as one above the limit.
    if (unsigned(gidsetsize) > unsigned(NGROUPS_LIMIT))
        return -EINVAL;
    group_info *gi = groups_alloc(gidsetsize);
    if (!gi)
        return -ENOMEM;
    user_namespace *ns = current_user_ns();
    long ret = 0;
    for (int i = 0; i < gidsetsize; i++) {
        u32 gid;
        if (copy_from_user(&gid, grouplist + i, sizeof(gid))) {
            ret = -EFAULT;
            break;
        }
        kgid_t kgid = make_kgid(ns, gid);
        if (!gid_valid(kgid)) {
            ret = -EINVAL;
            break;
        }
        gi->gid[i] = kgid;
    }
    if (!ret) {
        groups_sort(gi);
        ret = set_current_groups(gi);
    }
    // On success the credentials hold their own reference and this drops only the one from
    // groups_alloc. After a failed copy or mapping it is the last one, and the half-filled list
    // goes with it.
    put_group_info(gi);
    return ret;
}

// The table's entries: arguments in r3 onwards.
long sys_getgroups(const pt_regs *r) { return sys_getgroups(int(r->gpr[3]), reinterpret_cast<u32 *>(r->gpr[4])); }
long sys_setgroups(const pt_regs *r)
{
    return sys_setgroups(int(r->gpr[3]), reinterpret_cast<const u32 *>(r->gpr[4]));
}

} // namespace vorel
