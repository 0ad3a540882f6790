// User namespaces: creation on prepared credentials, the namespace operations, joining one,
// the map files and the setgroups switch, the "overflowuid" and "overflowgid" settings, and the
// release of a namespace's last reference.
#include <asm/barrier.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/ctype.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/fs.h>
#include <vorel/fs_struct.h>
#include <vorel/init.h>
#include <vorel/key.h>
#include <vorel/mm.h>
#include <vorel/mutex.h>
#include <vorel/namei.h>
#include <vorel/nsproxy.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/seq_file.h>
#include <vorel/slab.h>
#include <vorel/sort.h>
#include <vorel/string.h>
#include <vorel/sysctl.h>
#include <vorel/task.h>
#include <vorel/uaccess.h>
#include <vorel/user_namespace.h>

namespace vorel {

const ctl_table overflow_sysctl_table[] = {
    {.procname = "overflowuid", .data = &overflowuid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_MAXOLDUID},
    {.procname = "overflowgid", .data = &overflowgid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_MAXOLDUID},
};
const unsigned int overflow_sysctl_table_size = sizeof(overflow_sysctl_table) / sizeof(overflow_sysctl_table[0]);

constinit int fs_overflowuid = DEFAULT_OVERFLOWUID;
constinit int fs_overflowgid = DEFAULT_OVERFLOWGID;

static const ctl_table fs_overflow_sysctl_table[] = {
    {.procname = "overflowuid", .data = &fs_overflowuid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_MAXOLDUID},
    {.procname = "overflowgid", .data = &fs_overflowgid, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_MAXOLDUID},
};

DEFINE_MUTEX(userns_state_mutex);

bool userns_may_setgroups(user_namespace *ns)
{
    mutex_lock(&userns_state_mutex);
    // The gid map must be written (so setgroups cannot drop groups a map could not show) and
    // the namespace must allow it.
    bool allowed = READ_ONCE(ns->gid_map.nr_extents) != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
    mutex_unlock(&userns_state_mutex);
    return allowed;
}

// The free of a namespace whose last reference went, up the parent chain while each parent's
// last reference goes with it: the sorted extent arrays of its larger maps, the record after a
// grace period, the user-namespace count of its creator, the reference on the parent.  Records
// other than the initial one come from kmalloc.
static void free_user_ns(work_item *work)
{
    user_namespace *ns = container_of(work, user_namespace, work);
    do {
        user_namespace *parent = ns->parent;
        uid_gid_map *maps[] = {&ns->uid_map, &ns->gid_map, &ns->projid_map};
        for (uid_gid_map *map : maps) {
            if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
                kfree(map->forward);
                kfree(map->reverse);
            }
        }
        ::vorel::ucounts *uc = ns->ucounts;
        retire_userns_sysctls(ns);
        key_free_user_ns(ns);
        ns_tree_remove(&ns->ns);
        __ns_common_free(&ns->ns);
        kvfree_rcu_mightsleep(ns);
        if (uc)
            dec_ucount(uc, UCOUNT_USER_NAMESPACES);
        ns = parent;
    } while (ns && !is_initial_namespace(&ns->ns) && refcount_dec_and_test(&ns->ns.count));
}

void __put_user_ns(user_namespace *ns)
{
    INIT_WORK(&ns->work, free_user_ns);
    schedule_work(&ns->work);
}

// ---- creation ---------------------------------------------------------------------------------

// The full privilege of a namespace's creator inside it: every capability, no secure bits,
// nothing inherited or ambient, no request-key authorisation.
static void set_cred_user_ns(cred *c, user_namespace *ns)
{
    c->securebits = 0;
    c->cap_inheritable = 0;
    c->cap_permitted = CAP_FULL_SET;
    c->cap_effective = CAP_FULL_SET;
    c->cap_ambient = 0;
    c->cap_bset = CAP_FULL_SET;
    key_put(c->request_key_auth);
    c->request_key_auth = nullptr;
    c->user_ns = ns;
}

// A limit as a namespace's signed 32-bit maximum: anything larger (infinity included) is the
// largest.
static long rlimit_as_max(unsigned long v) { return v > static_cast<unsigned long>(UCOUNT_LIMIT_MAX) ? UCOUNT_LIMIT_MAX : long(v); }

int create_user_ns(cred *new_cred)
{
    user_namespace *parent = new_cred->user_ns;
    kuid_t owner = new_cred->euid;
    kgid_t group = new_cred->egid;
    if (parent->level > int(MAX_USER_NS_LEVEL))
        return -ENOSPC;
    ::vorel::ucounts *uc = inc_ucount(parent, owner, UCOUNT_USER_NAMESPACES);
    if (!uc)
        return -ENOSPC;
    int ret = -EPERM;
    user_namespace *ns;
    // A chrooted creator would escape its root through the new namespace's mount rights.
    if (current_chrooted())
        goto fail_dec;
    if (!kuid_has_mapping(parent, owner) || !kgid_has_mapping(parent, group))
        goto fail_dec;
    ret = -ENOMEM;
    ns = static_cast<user_namespace *>(kzalloc(sizeof(user_namespace), GFP_KERNEL));
    if (!ns)
        goto fail_dec;
    ns->parent_could_setfcap = cap_raised(new_cred->cap_effective, CAP_SETFCAP);
    INIT_LIST_HEAD(&ns->keyring_name_list);
    init_rwsem(&ns->keyring_sem);
    ret = __ns_common_init(&ns->ns, NS_TYPE_USER, &userns_operations, 0);
    if (ret)
        goto fail_free;
    // The credentials' reference on the parent becomes the namespace's.
    ns->parent = parent;
    ns->level = parent->level + 1;
    ns->owner = owner;
    ns->group = group;
    for (int &m : ns->ucount_max)
        m = int(UCOUNT_LIMIT_MAX);
    // The creator's soft limits bound the whole namespace (root of the initial namespace has no
    // process bound).
    if (current_user_ns() == &init_user_ns && current_uid() == GLOBAL_ROOT_UID)
        ns->rlimit_max[UCOUNT_RLIMIT_NPROC] = UCOUNT_LIMIT_MAX;
    else
        ns->rlimit_max[UCOUNT_RLIMIT_NPROC] = rlimit_as_max(task_rlimit(current, RLIMIT_NPROC));
    ns->rlimit_max[UCOUNT_RLIMIT_MSGQUEUE] = rlimit_as_max(task_rlimit(current, RLIMIT_MSGQUEUE));
    ns->rlimit_max[UCOUNT_RLIMIT_SIGPENDING] = rlimit_as_max(task_rlimit(current, RLIMIT_SIGPENDING));
    ns->rlimit_max[UCOUNT_RLIMIT_MEMLOCK] = rlimit_as_max(task_rlimit(current, RLIMIT_MEMLOCK));
    ns->ucounts = uc;
    mutex_lock(&userns_state_mutex);
    ns->flags = parent->flags;
    mutex_unlock(&userns_state_mutex);
    ret = -ENOMEM;
    if (!setup_userns_sysctls(ns))
        goto fail_free_common;
    set_cred_user_ns(new_cred, ns);
    __ns_tree_gen_id(&ns->ns, 0);
    ns_tree_add(&ns->ns);
    return 0;

fail_free_common:
    __ns_common_free(&ns->ns);
fail_free:
    kfree(ns);
fail_dec:
    dec_ucount(uc, UCOUNT_USER_NAMESPACES);
    return ret;
}

int unshare_userns(unsigned long flags, cred **new_cred)
{
    if (!(flags & CLONE_NEW_USER_NS))
        return 0;
    cred *c = prepare_creds();
    if (!c)
        return -ENOMEM;
    int err = create_user_ns(c);
    if (err) {
        put_cred(c);
        return err;
    }
    *new_cred = c;
    return 0;
}

bool in_userns(const user_namespace *ancestor, const user_namespace *child)
{
    const user_namespace *ns = child;
    while (ns->level > ancestor->level)
        ns = ns->parent;
    return ns == ancestor;
}

bool current_in_userns(const user_namespace *target_ns) { return in_userns(target_ns, current_user_ns()); }

// ---- the namespace operations ---------------------------------------------------------------

static user_namespace *to_user_ns(namespace_common *ns) { return container_of(ns, user_namespace, ns); }

static namespace_common *userns_get(task_struct *task)
{
    rcu_read_lock();
    user_namespace *ns = get_user_ns(task_cred(task)->user_ns);
    rcu_read_unlock();
    return ns ? &ns->ns : nullptr;
}

static void userns_put(namespace_common *ns) { put_user_ns(to_user_ns(ns)); }

static int userns_install(nsset *nsset, namespace_common *ns)
{
    user_namespace *user_ns = to_user_ns(ns);
    // Joining one's own namespace would give back the full privilege in it.
    if (user_ns == current_user_ns())
        return -EINVAL;
    // Credentials are per thread, and a shared fs context would let another process chroot
    // with the new rights.
    if (!thread_group_empty(current))
        return -EINVAL;
    if (current->fs->users != 1)
        return -EINVAL;
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (!(nsset->flags & CLONE_NEW_USER_NS) || !nsset->cred)
        return -EINVAL;
    cred *c = const_cast<cred *>(nsset->cred);
    put_user_ns(c->user_ns);
    set_cred_user_ns(c, get_user_ns(user_ns));
    if (set_cred_ucounts(c) < 0)
        return -EINVAL;
    return 0;
}

static user_namespace *userns_owner(namespace_common *ns) { return to_user_ns(ns)->parent; }

namespace_common *ns_get_owner(namespace_common *ns)
{
    user_namespace *my_user_ns = current_user_ns();
    namespace_common *owner_ns = ns_owner(ns);
    user_namespace *owner = owner_ns ? container_of(owner_ns, user_namespace, ns) : nullptr;
    // The owner must be the caller's namespace or lie below it.
    for (user_namespace *p = owner; p; p = p->parent) {
        if (p == my_user_ns)
            return &get_user_ns(owner)->ns;
    }
    return static_cast<namespace_common *>(ERR_PTR(-EPERM));
}

const ns_operations userns_operations = {
    .name = "user",
    .link_name = nullptr,
    .get = userns_get,
    .put = userns_put,
    .install = userns_install,
    .owner = userns_owner,
    .get_parent = ns_get_owner,
};

// The initial namespace's record is built with the translation alone; its operations join it
// at start-up.
static int user_namespaces_init()
{
    init_user_ns.ns.ops = &userns_operations;
    register_sysctl_init("kernel", overflow_sysctl_table);
    register_sysctl_init("fs", fs_overflow_sysctl_table);
    return 0;
}
subsys_initcall(user_namespaces_init);

// ---- the map files --------------------------------------------------------------------------

namespace {

// The namespace a map or setgroups file shows (the sequence file's private word).
user_namespace *seq_ns(seq_file *seq) { return static_cast<user_namespace *>(seq->private_); }

// The extent at *pos of a map, read as the translation readers do: the count first.
uid_gid_extent *map_extent_at(uid_gid_map *map, loff_t pos)
{
    u32 n = READ_ONCE(map->nr_extents);
    smp_rmb();
    if (pos < 0 || u64(pos) >= n)
        return nullptr;
    return n <= UID_GID_MAP_MAX_BASE_EXTENTS ? &map->extent[pos] : &map->forward[pos];
}

// One line of a map: the inside id, the outside id as the reader sees it (from the parent when
// the reader is inside the namespace), the count; an id the reader cannot see is -1.
int map_show(seq_file *seq, void *v, u32 (*from)(user_namespace *, u32))
{
    auto *e = static_cast<uid_gid_extent *>(v);
    user_namespace *ns = seq_ns(seq);
    user_namespace *lower_ns = seq->file->f_cred->user_ns;
    if (lower_ns == ns && lower_ns->parent)
        lower_ns = lower_ns->parent;
    seq_printf(seq, "%10u %10u %10u\n", e->first, from(lower_ns, e->lower_first), e->count);
    return 0;
}
u32 from_uid(user_namespace *ns, u32 id) { return from_kuid(ns, id); }
u32 from_gid(user_namespace *ns, u32 id) { return from_kgid(ns, id); }
u32 from_projid(user_namespace *ns, u32 id) { return from_kprojid(ns, id); }
int uid_map_show(seq_file *seq, void *v) { return map_show(seq, v, from_uid); }
int gid_map_show(seq_file *seq, void *v) { return map_show(seq, v, from_gid); }
int projid_map_show(seq_file *seq, void *v) { return map_show(seq, v, from_projid); }

void *uid_map_start(seq_file *seq, loff_t *pos) { return map_extent_at(&seq_ns(seq)->uid_map, *pos); }
void *gid_map_start(seq_file *seq, loff_t *pos) { return map_extent_at(&seq_ns(seq)->gid_map, *pos); }
void *projid_map_start(seq_file *seq, loff_t *pos) { return map_extent_at(&seq_ns(seq)->projid_map, *pos); }
void *uid_map_next(seq_file *seq, void *, loff_t *pos) { return uid_map_start(seq, &++*pos); }
void *gid_map_next(seq_file *seq, void *, loff_t *pos) { return gid_map_start(seq, &++*pos); }
void *projid_map_next(seq_file *seq, void *, loff_t *pos) { return projid_map_start(seq, &++*pos); }
void map_stop(seq_file *, void *) {}

bool is_blank(char c) { return c != '\n' && isspace(c); }

// An unsigned decimal number of 32 bits at *pp; the text after it.
bool parse_u32(const char **pp, u32 *out)
{
    const char *p = *pp;
    if (!isdigit(*p))
        return false;
    u64 v = 0;
    for (; isdigit(*p); p++) {
        v = v * 10 + u64(*p - '0');
        if (v > 0xffffffffull)
            return false;
    }
    *out = u32(v);
    *pp = p;
    return true;
}

// A line: three numbers separated by blanks, blanks allowed before and after.
bool parse_extent(const char *line, uid_gid_extent *e)
{
    const char *p = line;
    while (is_blank(*p))
        p++;
    u32 *fields[] = {&e->first, &e->lower_first, &e->count};
    for (int i = 0; i < 3; i++) {
        if (i) {
            if (!is_blank(*p))
                return false;
            while (is_blank(*p))
                p++;
        }
        if (!parse_u32(&p, fields[i]))
            return false;
    }
    while (is_blank(*p))
        p++;
    return *p == '\0';
}

uid_gid_extent *extents_of(uid_gid_map *map)
{
    return map->nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS ? map->extent : map->forward;
}

// Whether e overlaps an extent already in the map in either space.
bool mappings_overlap(uid_gid_map *map, const uid_gid_extent *e)
{
    u32 upper_first = e->first, lower_first = e->lower_first;
    u32 upper_last = upper_first + e->count - 1, lower_last = lower_first + e->count - 1;
    uid_gid_extent *ext = extents_of(map);
    for (u32 i = 0; i < map->nr_extents; i++) {
        const uid_gid_extent &prev = ext[i];
        u32 pu_first = prev.first, pl_first = prev.lower_first;
        u32 pu_last = pu_first + prev.count - 1, pl_last = pl_first + prev.count - 1;
        if (upper_first <= pu_last && upper_last >= pu_first)
            return true;
        if (lower_first <= pl_last && lower_last >= pl_first)
            return true;
    }
    return false;
}

// Appends e; the sixth moves the five inline extents into a separate array of full capacity.
int insert_extent(uid_gid_map *map, const uid_gid_extent *e)
{
    if (map->nr_extents == UID_GID_MAP_MAX_BASE_EXTENTS) {
        auto *forward = static_cast<uid_gid_extent *>(
            kmalloc_array(UID_GID_MAP_MAX_EXTENTS, sizeof(uid_gid_extent), GFP_KERNEL));
        if (!forward)
            return -ENOMEM;
        memcpy(forward, map->extent, map->nr_extents * sizeof(uid_gid_extent));
        map->forward = forward;
        map->reverse = nullptr;
    }
    u32 n = map->nr_extents;
    (n < UID_GID_MAP_MAX_BASE_EXTENTS ? map->extent : map->forward)[n] = *e;
    // Counted after the store: a larger count selects the separate array.
    map->nr_extents++;
    return 0;
}

int cmp_extents_forward(const void *a, const void *b)
{
    u32 x = static_cast<const uid_gid_extent *>(a)->first, y = static_cast<const uid_gid_extent *>(b)->first;
    return x < y ? -1 : x > y;
}
int cmp_extents_reverse(const void *a, const void *b)
{
    u32 x = static_cast<const uid_gid_extent *>(a)->lower_first, y = static_cast<const uid_gid_extent *>(b)->lower_first;
    return x < y ? -1 : x > y;
}

// Sorts a large map's forward array and makes its reverse copy.
int sort_idmaps(uid_gid_map *map)
{
    if (map->nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS)
        return 0;
    sort(map->forward, map->nr_extents, sizeof(uid_gid_extent), cmp_extents_forward, nullptr);
    map->reverse = static_cast<uid_gid_extent *>(kmemdup(map->forward, map->nr_extents * sizeof(uid_gid_extent), GFP_KERNEL));
    if (!map->reverse)
        return -ENOMEM;
    sort(map->reverse, map->nr_extents, sizeof(uid_gid_extent), cmp_extents_reverse, nullptr);
    return 0;
}

// A uid map that maps the parent's root: a creator inside the target needs to have held
// CAP_SETFCAP when it made it, anyone else needs it in the parent through the opener.
bool verify_root_map(const file *file, user_namespace *map_ns, uid_gid_map *new_map)
{
    uid_gid_extent *ext = extents_of(new_map);
    bool maps_root = false;
    for (u32 i = 0; i < new_map->nr_extents; i++)
        if (ext[i].lower_first == 0)
            maps_root = true;
    if (!maps_root)
        return true;
    if (map_ns == file->f_cred->user_ns)
        return map_ns->parent_could_setfcap;
    return file_ns_capable(file, map_ns->parent, CAP_SETFCAP);
}

bool new_idmap_permitted(const file *file, user_namespace *ns, int cap_setid, uid_gid_map *new_map)
{
    const cred *c = file->f_cred;
    if (cap_setid == CAP_SETUID && !verify_root_map(file, ns, new_map))
        return false;
    // The owner may map its own id alone (a gid only while setgroups is denied, so that it
    // cannot drop groups that deny it access).
    if (new_map->nr_extents == 1 && new_map->extent[0].count == 1 && ns->owner == c->euid) {
        u32 id = new_map->extent[0].lower_first;
        if (cap_setid == CAP_SETUID && make_kuid(ns->parent, id) == c->euid)
            return true;
        if (cap_setid == CAP_SETGID && !(ns->flags & USERNS_SETGROUPS_ALLOWED) && make_kgid(ns->parent, id) == c->egid)
            return true;
    }
    if (cap_setid < 0)
        return true;
    // Both the writer now and the opener need the capability in the parent.
    return ns_capable(ns->parent, cap_setid) && file_ns_capable(file, ns->parent, cap_setid);
}

void free_new_map(uid_gid_map *map)
{
    if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
        kfree(map->forward);
        kfree(map->reverse);
    }
}

ssize_t map_write(file *file, const char *buf, size_t count, loff_t *ppos, int cap_setid, uid_gid_map user_namespace::*which)
{
    user_namespace *map_ns = seq_ns(static_cast<seq_file *>(file->private_data));
    uid_gid_map *map = &(map_ns->*which);
    uid_gid_map *parent_map = &(map_ns->parent->*which);
    // One write of the whole map.
    if (*ppos != 0 || count >= PAGE_SIZE)
        return -EINVAL;
    char *kbuf = static_cast<char *>(memdup_user_nul(buf, count));
    if (IS_ERR(kbuf))
        return PTR_ERR(kbuf);

    uid_gid_map new_map{};
    ssize_t ret = -EPERM;
    mutex_lock(&userns_state_mutex);
    if (map->nr_extents != 0)
        goto out;
    if (cap_setid >= 0 && !file_ns_capable(file, map_ns, CAP_SYS_ADMIN))
        goto out;

    ret = -EINVAL;
    for (char *pos = kbuf, *next_line; pos; pos = next_line) {
        next_line = strchr(pos, '\n');
        if (next_line) {
            *next_line++ = '\0';
            if (*next_line == '\0')
                next_line = nullptr;
        }
        uid_gid_extent e;
        if (!parse_extent(pos, &e))
            goto out;
        if (e.first == u32(-1) || e.lower_first == u32(-1))
            goto out;
        if (u32(e.first + e.count) <= e.first || u32(e.lower_first + e.count) <= e.lower_first)
            goto out;
        if (mappings_overlap(&new_map, &e))
            goto out;
        if (new_map.nr_extents + 1 == UID_GID_MAP_MAX_EXTENTS && next_line)
            goto out;
        if (int err = insert_extent(&new_map, &e)) {
            ret = err;
            goto out;
        }
    }
    if (new_map.nr_extents == 0)
        goto out;

    ret = -EPERM;
    if (!new_idmap_permitted(file, map_ns, cap_setid, &new_map))
        goto out;
    // The outside ids into kernel ids, each range whole in the parent's map.
    {
        uid_gid_extent *ext = extents_of(&new_map);
        for (u32 i = 0; i < new_map.nr_extents; i++) {
            u32 lower = map_id_range_down(parent_map, ext[i].lower_first, ext[i].count);
            if (lower == u32(-1))
                goto out;
            ext[i].lower_first = lower;
        }
    }
    if (int err = sort_idmaps(&new_map)) {
        ret = err;
        goto out;
    }
    // The extents first, then the count readers load before them.
    if (new_map.nr_extents <= UID_GID_MAP_MAX_BASE_EXTENTS) {
        memcpy(map->extent, new_map.extent, new_map.nr_extents * sizeof(uid_gid_extent));
    } else {
        map->forward = new_map.forward;
        map->reverse = new_map.reverse;
    }
    smp_wmb();
    WRITE_ONCE(map->nr_extents, new_map.nr_extents);
    *ppos = loff_t(count);
    ret = ssize_t(count);
    new_map.nr_extents = 0; // installed: nothing of it to free
out:
    free_new_map(&new_map);
    mutex_unlock(&userns_state_mutex);
    kfree(kbuf);
    return ret;
}

// The per-file rule: the opener's namespace is the target or its parent.
ssize_t map_write_checked(file *file, const char *buf, size_t size, loff_t *ppos, int cap_setid,
                          uid_gid_map user_namespace::*which)
{
    user_namespace *ns = seq_ns(static_cast<seq_file *>(file->private_data));
    user_namespace *opener_ns = file->f_cred->user_ns;
    if (!ns->parent)
        return -EPERM;
    if (opener_ns != ns && opener_ns != ns->parent)
        return -EPERM;
    return map_write(file, buf, size, ppos, cap_setid, which);
}

} // namespace

const seq_operations proc_uid_seq_operations = {
    .start = uid_map_start,
    .stop = map_stop,
    .next = uid_map_next,
    .show = uid_map_show,
};
const seq_operations proc_gid_seq_operations = {
    .start = gid_map_start,
    .stop = map_stop,
    .next = gid_map_next,
    .show = gid_map_show,
};
const seq_operations proc_projid_seq_operations = {
    .start = projid_map_start,
    .stop = map_stop,
    .next = projid_map_next,
    .show = projid_map_show,
};

ssize_t proc_uid_map_write(file *file, const char *buf, size_t size, loff_t *ppos)
{
    return map_write_checked(file, buf, size, ppos, CAP_SETUID, &user_namespace::uid_map);
}
ssize_t proc_gid_map_write(file *file, const char *buf, size_t size, loff_t *ppos)
{
    return map_write_checked(file, buf, size, ppos, CAP_SETGID, &user_namespace::gid_map);
}
ssize_t proc_projid_map_write(file *file, const char *buf, size_t size, loff_t *ppos)
{
    return map_write_checked(file, buf, size, ppos, -1, &user_namespace::projid_map);
}

// ---- the setgroups switch ---------------------------------------------------------------------

int proc_setgroups_show(seq_file *seq, void *)
{
    unsigned long flags = READ_ONCE(seq_ns(seq)->flags);
    seq_printf(seq, "%s\n", (flags & USERNS_SETGROUPS_ALLOWED) ? "allow" : "deny");
    return 0;
}

ssize_t proc_setgroups_write(file *file, const char *buf, size_t count, loff_t *ppos)
{
    user_namespace *ns = seq_ns(static_cast<seq_file *>(file->private_data));
    char kbuf[8];
    if (*ppos != 0 || count >= sizeof(kbuf))
        return -EINVAL;
    if (copy_from_user(kbuf, buf, count))
        return -EFAULT;
    kbuf[count] = '\0';
    const char *pos = kbuf;
    bool allow;
    if (strncmp(pos, "allow", 5) == 0) {
        pos += 5;
        allow = true;
    } else if (strncmp(pos, "deny", 4) == 0) {
        pos += 4;
        allow = false;
    } else {
        return -EINVAL;
    }
    while (isspace(*pos))
        pos++;
    if (*pos)
        return -EINVAL;

    ssize_t ret = -EPERM;
    mutex_lock(&userns_state_mutex);
    if (allow) {
        // Once denied, always denied.
        if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
            goto out;
    } else {
        // A written gid map may already have relied on setgroups being allowed.
        if (ns->gid_map.nr_extents != 0)
            goto out;
        ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
    }
    *ppos = loff_t(count);
    ret = ssize_t(count);
out:
    mutex_unlock(&userns_state_mutex);
    return ret;
}

} // namespace vorel
