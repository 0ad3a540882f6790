// Kernel objects and ksets.  An added kobject holds a reference on its parent and, as a kset
// member, one on its kset; its directory node is referenced while it is in sysfs.  The last
// put deletes an added kobject (sending the "remove" uevent that "add" calls for), runs the
// kind's release and then puts the parent, as a loop, so that a long chain of ancestors is
// released without recursion.  The name is owned by the kobject and freed after release.
#include <vorel/bug.h>
#include <vorel/dump_stack.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kasprintf.h>
#include <vorel/kernfs.h>
#include <vorel/kobject.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

// The tag is decided by two kinds: the parent's kind says whether its children are tagged at all,
// through kobj_ns_ops, and the kobject's own kind then supplies the namespace. A kind used below a
// tagging parent must therefore provide namespace_.
const namespace_common *kobject_namespace(const kobject *kobj)
{
    const kobj_ns_type_ops *ns_ops = kobj_ns_ops(kobj);
    if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
        return nullptr;
    return kobj->ktype->namespace_(kobj);
}

void kobject_get_ownership(const kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    *uid = GLOBAL_ROOT_UID;
    *gid = GLOBAL_ROOT_GID;
    // Root ownership is already stored, so a callback may change one id, both or neither.
    if (kobj->ktype && kobj->ktype->get_ownership)
        kobj->ktype->get_ownership(kobj, uid, gid);
}

namespace {

// Makes the directory, fills it with the kind's default groups and takes the node reference that
// __kobject_del puts. On an error nothing is left in sysfs and no node reference is held.
int create_dir(kobject *kobj)
{
    const kobj_type *ktype = kobj->ktype;
    int error = sysfs_create_dir_ns(kobj, kobject_namespace(kobj));
    if (error)
        return error;
    if (ktype) {
        error = sysfs_create_groups(kobj, ktype->default_groups);
        if (error) {
            sysfs_remove_dir(kobj);
            return error;
        }
    }
    // The directory node stays with the kobject until it is deleted, even past a removal
    // that sysfs does on its own.
    kernfs_get(kobj->dir);

    // Children of a kobject whose kind tags them get namespace-tagged directories.
    if (const kobj_ns_type_ops *ops = kobj_child_ns_ops(kobj)) {
        // A kind that returns namespace operations must name a real type that is already
        // registered; anything else is a programming error and stops here.
        BUG_ON(ops->type <= KOBJ_NS_TYPE_NONE);
        BUG_ON(ops->type >= KOBJ_NS_TYPES);
        BUG_ON(!kobj_ns_type_registered(ops->type));
        sysfs_enable_ns(kobj->dir);
    }
    return 0;
}

// Sets up the state shared by plain kobjects and ksets. Name, parent, kset and ktype are left
// alone, so callers may set them beforehand, as kset_create_and_add does. The count of 1 is the
// creator's reference.
void kobject_init_internal(kobject *kobj)
{
    if (!kobj)
        return;
    refcount_set(&kobj->refcount, 1);
    INIT_LIST_HEAD(&kobj->kset_links);
    kobj->in_sysfs = 0;
    kobj->add_uevent_sent = 0;
    kobj->remove_uevent_sent = 0;
    kobj->initialized = 1;
}

void kobj_kset_join(kobject *kobj)
{
    if (!kobj->kset)
        return;
    // The member's reference keeps the kset, and the lock and list inside it, alive until
    // kobj_kset_leave.
    kset_get(kobj->kset);
    spin_lock(&kobj->kset->members_lock);
    list_add_tail(&kobj->kset_links, &kobj->kset->members);
    spin_unlock(&kobj->kset->members_lock);
}

void kobj_kset_leave(kobject *kobj)
{
    if (!kobj->kset)
        return;
    spin_lock(&kobj->kset->members_lock);
    list_del_init(&kobj->kset_links);
    spin_unlock(&kobj->kset->members_lock);
    // Put after the unlock, because this may be the last reference and the lock lives inside the
    // kset. The kset pointer itself stays set in the kobject.
    kset_put(kobj->kset);
}

// Links a named, initialised kobject into the hierarchy: parent reference, kset membership, then
// directory. On failure these are undone and the parent is cleared, but the name and the caller's
// own reference remain.
int kobject_add_internal(kobject *kobj)
{
    if (!kobj)
        return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
        return -EINVAL;
    }

    // This reference belongs to the added kobject and is dropped on deletion. A null parent gives
    // null, which is valid.
    kobject *parent = kobject_get(kobj->parent);

    // A kset member without a parent lives in the kset's directory.
    if (kobj->kset) {
        if (!parent)
            parent = kobject_get(&kobj->kset->kobj);
        // Membership comes before the directory, so a lookup through the kset can find the kobject
        // before in_sysfs is set.
        kobj_kset_join(kobj);
        kobj->parent = parent;
    }

    int error = create_dir(kobj);
    if (error) {
        // Does nothing for a kobject without a kset, so one path undoes both cases.
        kobj_kset_leave(kobj);
        kobject_put(parent);
        kobj->parent = nullptr;
        if (error == -EEXIST)
            pr_err("kobject: %s failed for %s with -EEXIST, don't try to register things with the same name "
                   "in the same directory.\n",
                   "kobject_add_internal", kobject_name(kobj));
        else
            pr_err("kobject: %s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj),
                   error, parent ? kobject_name(parent) : "'none'");
    } else {
        // Tells kobject_cleanup that there is a directory to remove and a parent reference to
        // drop.
        kobj->in_sysfs = 1;
    }
    return error;
}

int kobject_add_varg(kobject *kobj, kobject *parent, const char *fmt, va_list vargs)
{
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    if (retval) {
        pr_err("kobject: can not set name properly!\n");
        return retval;
    }
    // The pointer is stored without a reference; kobject_add_internal takes it. If naming fails,
    // the parent field is not touched.
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

// Removes an added kobject from sysfs and its kset; the parent reference is the caller's.
void __kobject_del(kobject *kobj)
{
    // Read before the directory goes, so that the reference taken in create_dir can still be put
    // afterwards.
    kernfs_node *sd = kobj->dir;
    const kobj_type *ktype = kobj->ktype;

    if (ktype)
        sysfs_remove_groups(kobj, ktype->default_groups);

    // A kobject that announced itself announces its removal, once.
    if (kobj->add_uevent_sent && !kobj->remove_uevent_sent)
        kobject_uevent(kobj, KOBJ_REMOVE);

    sysfs_remove_dir(kobj);
    kernfs_put(sd);
    kobj->in_sysfs = 0;
    kobj_kset_leave(kobj);
    // Callers save the parent before calling, since it can't be found from the kobject afterwards.
    kobj->parent = nullptr;
}

// The last reference is gone: delete, release and free the name, then drop the parent
// reference, going on with the parent when that was its last one.
void kobject_cleanup(kobject *kobj)
{
    // Each turn finishes one kobject whose count has reached zero. For a chain a/b/c where each
    // parent is held just by its child, the last put of c releases c, then b, then a, at constant
    // stack depth.
    while (kobj) {
        // Parent, kind and name are saved first: deletion clears the parent, and release may free
        // the memory that holds all three fields.
        kobject *parent = kobj->parent;
        const kobj_type *t = kobj->ktype;
        const char *name = kobj->name;

        if (kobj->in_sysfs)
            __kobject_del(kobj);
        else
            parent = nullptr; // never added or already deleted: no parent reference left

        if (t && t->release)
            t->release(kobj);
        // Freed after release, so the release callback can still use the name.
        kfree_const(name);

        if (!parent)
            break;
        if (!parent->initialized)
            WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
                 kobject_name(parent), parent);
        // This is the put of the parent reference, written out here in place of kobject_put so
        // that the loop replaces recursion.
        if (!refcount_dec_and_test(&parent->refcount))
            break;
        kobj = parent;
    }
}

// Frees the kobject allocated by kobject_create_and_add. The name is freed separately by
// kobject_cleanup.
void dynamic_kobj_release(kobject *kobj) { kfree(kobj); }

// Gets from the generic attribute to the kobj_attr that contains it, so attributes used with
// kobj_sysfs_ops must be embedded in a kobj_attr. One without a show callback reads as -EIO.
ssize_t kobj_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
    kobj_attr *ka = container_of(attr, kobj_attr, attr);
    return ka->show ? ka->show(kobj, ka, buf) : -EIO;
}

ssize_t kobj_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t count)
{
    kobj_attr *ka = container_of(attr, kobj_attr, attr);
    return ka->store ? ka->store(kobj, ka, buf, count) : -EIO;
}

// The kset embeds its kobject, so the last put of that kobject frees the whole kset.
void kset_release(kobject *kobj) { kfree(to_kset(kobj)); }

// A kset takes the ownership of its parent's directory; without a parent the root defaults already
// stored remain.
void kset_get_ownership(const kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    if (kobj->parent)
        kobject_get_ownership(kobj->parent, uid, gid);
}

constexpr kobj_type kset_ktype = {
    .release = kset_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .get_ownership = kset_get_ownership,
};

} // namespace

constinit const sysfs_ops kobj_sysfs_ops = {kobj_attr_show, kobj_attr_store};
constinit const kobj_type dynamic_kobj_ktype = {.release = dynamic_kobj_release, .sysfs_ops = &kobj_sysfs_ops};

// Binds the kobject to its kind and gives the caller the first reference. From here on it should
// be disposed of with kobject_put, so that the kind's release runs.
void kobject_init(kobject *kobj, const kobj_type *ktype)
{
    const char *err_str;
    if (!kobj) {
        err_str = "invalid kobject pointer!";
        goto error;
    }
    if (!ktype) {
        err_str = "must have a ktype to be initialized properly!\n";
        goto error;
    }
    // Reported but not refused: initialisation goes on and resets the count to 1. Memory for a new
    // kobject must be zeroed, or a stray bit in this flag triggers the report.
    if (kobj->initialized) {
        pr_err("kobject: kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
               kobj);
        dump_stack_lvl(KERN_ERR);
    }
    kobject_init_internal(kobj);
    kobj->ktype = ktype;
    return;

error:
    pr_err("kobject: kobject (%p): %s\n", kobj, err_str);
    dump_stack_lvl(KERN_ERR);
}

// Names the kobject from the format and adds it below parent. After a failure the caller still
// holds its reference and must put it, which also frees a name already set.
int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...)
{
    if (!kobj)
        return -EINVAL;
    if (!kobj->initialized) {
        pr_err("kobject: kobject '%s' (%p): tried to add an uninitialized object, something is seriously "
               "wrong.\n",
               kobject_name(kobj), kobj);
        dump_stack();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

// After a failure the kobject is still initialised, so the caller cleans up with kobject_put and
// not by freeing the memory.
int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *parent, const char *fmt, ...)
{
    kobject_init(kobj, ktype);
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

kobject *kobject_create_and_add(const char *name, kobject *parent)
{
    auto *kobj = static_cast<kobject *>(kzalloc(sizeof(kobject), GFP_KERNEL));
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &dynamic_kobj_ktype);
    int retval = kobject_add(kobj, parent, "%s", name);
    if (retval) {
        pr_warn("kobject: %s: kobject_add error: %d\n", "kobject_create_and_add", retval);
        // The put frees both name and memory through dynamic_kobj_release; in_sysfs is not set, so
        // no deletion is attempted.
        kobject_put(kobj);
        return nullptr;
    }
    return kobj;
}

kobject *kobject_get(kobject *kobj)
{
    if (kobj) {
        if (!kobj->initialized)
            WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
                 kobject_name(kobj), kobj);
        refcount_inc(&kobj->refcount);
    }
    return kobj;
}

// For lookups that may meet a kobject whose last reference is already gone. It yields null then,
// where kobject_get would revive an object being released. The memory must stay valid during the
// call.
kobject *kobject_get_unless_zero(kobject *kobj)
{
    if (!kobj)
        return nullptr;
    if (!refcount_inc_not_zero(&kobj->refcount))
        return nullptr;
    return kobj;
}

void kobject_put(kobject *kobj)
{
    if (!kobj)
        return;
    if (!kobj->initialized)
        WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
             kobject_name(kobj), kobj);
    if (refcount_dec_and_test(&kobj->refcount))
        kobject_cleanup(kobj);
}

// Takes the kobject out of sysfs and its kset but leaves the caller's reference, so the memory
// stays valid until the last put. That put then sees in_sysfs clear and does not delete again.
void kobject_del(kobject *kobj)
{
    if (!kobj)
        return;
    kobject *parent = kobj->parent;
    __kobject_del(kobj);
    kobject_put(parent);
}

int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs)
{
    // A null format keeps the name the kobject already has.
    if (kobj->name && !fmt)
        return 0;

    const char *s = kvasprintf_const(GFP_KERNEL, fmt, vargs);
    if (!s)
        return -ENOMEM;

    // A name never holds '/': it would be a path in sysfs.
    if (strchr(s, '/')) {
        // The string may be a constant that was not copied, so the slashes are replaced in a
        // private copy: "disk/0" becomes "disk!0".
        char *t = kstrdup(s, GFP_KERNEL);
        kfree_const(s);
        if (!t)
            return -ENOMEM;
        for (char *p = t; (p = strchr(p, '/')); p++)
            *p = '!';
        s = t;
    }
    // The old name goes once the new one is complete, so a failed allocation leaves it in place,
    // and the format's arguments may refer to it.
    kfree_const(kobj->name);
    kobj->name = s;
    return 0;
}

int kobject_set_name(kobject *kobj, const char *fmt, ...)
{
    va_list vargs;
    va_start(vargs, fmt);
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    va_end(vargs);
    return retval;
}

namespace {

// 1 + the names of the kobject and its ancestors, each with its slash; 0 when one is nameless.
size_t get_kobj_path_length(const kobject *kobj)
{
    size_t length = 1;
    const kobject *parent = kobj;
    do {
        if (!kobject_name(parent))
            return 0;
        length += strlen(kobject_name(parent)) + 1;
        parent = parent->parent;
    } while (parent);
    return length;
}

// Fills the path from its end; false when a name grew since the length was taken.
bool fill_kobj_path(const kobject *kobj, char *path, size_t length)
{
    // Keeps the last byte as terminator, already zero from kzalloc. For b below a, the length is 1
    // + 2 + 2 = 5: 'b' goes to index 3, '/' to 2, 'a' to 1 and '/' to 0, giving "/a/b".
    --length;
    for (const kobject *parent = kobj; parent; parent = parent->parent) {
        size_t cur = strlen(kobject_name(parent));
        // Room is needed for the name and its slash; the check comes before the subtraction
        // because length is unsigned and would wrap.
        if (length < cur + 1)
            return false;
        length -= cur;
        memcpy(path + length, kobject_name(parent), cur);
        *(path + --length) = '/';
    }
    return true;
}

} // namespace

// Names are read without a lock, so measuring and filling may disagree. When the names no longer
// fit, the buffer is dropped and the measurement starts again. The caller frees the path with
// kfree.
char *kobject_get_path(const kobject *kobj, gfp_t gfp)
{
    for (;;) {
        size_t len = get_kobj_path_length(kobj);
        if (len == 0)
            return nullptr;
        auto *path = static_cast<char *>(kzalloc(len, gfp));
        if (!path)
            return nullptr;
        if (fill_kobj_path(kobj, path, len))
            return path;
        kfree(path);
    }
}

namespace {

// "DEVPATH_OLD=" and the kobject's current path, for a "move" uevent.
char *devpath_old_string(kobject *kobj)
{
    char *devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath)
        return nullptr;
    // The prefix takes 12 bytes and the terminator one, so 15 leaves two spare.
    size_t len = strlen(devpath) + 15;
    auto *s = static_cast<char *>(kmalloc(len, GFP_KERNEL));
    if (s)
        snprintf(s, len, "DEVPATH_OLD=%s", devpath);
    kfree(devpath);
    return s;
}

// The "move" uevent with the old path as its one extra variable.
void kobject_move_uevent(kobject *kobj, char *devpath_string)
{
    char *envp[] = {devpath_string, nullptr};
    kobject_uevent_env(kobj, KOBJ_MOVE, envp);
}

} // namespace

// Renames in place under the same parent; a kobject without a parent is refused. The temporary
// reference keeps the kobject alive until the uevent is sent.
int kobject_rename(kobject *kobj, const char *new_name)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    if (!kobj->parent) {
        kobject_put(kobj);
        return -EINVAL;
    }

    int error = -ENOMEM;
    const char *name = nullptr;
    // The old path must be built before the rename, since it is derived from the current names.
    char *devpath_string = devpath_old_string(kobj);
    if (!devpath_string)
        goto out;
    name = kstrdup_const(new_name, GFP_KERNEL);
    if (!name)
        goto out;

    error = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
    if (error)
        goto out;

    {
        // The old name is freed with the temporaries.
        const char *old = kobj->name;
        // Swapping the pointers lets the exit path free whichever name is not in use: the old one
        // on success, the new copy on failure.
        kobj->name = name;
        name = old;
        kobject_move_uevent(kobj, devpath_string);
    }

out:
    kfree_const(name);
    kfree(devpath_string);
    kobject_put(kobj);
    return error;
}

// Moves the directory below new_parent, or below the kset's directory when that is null. With
// neither, the kobject ends up without a parent.
int kobject_move(kobject *kobj, kobject *new_parent)
{
    kobj = kobject_get(kobj);
    if (!kobj)
        return -EINVAL;
    new_parent = kobject_get(new_parent);
    if (!new_parent && kobj->kset)
        new_parent = kobject_get(&kobj->kset->kobj);

    int error = -ENOMEM;
    char *devpath_string = devpath_old_string(kobj);
    if (!devpath_string)
        goto out;
    error = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
    if (error)
        goto out;
    {
        kobject *old_parent = kobj->parent;
        kobj->parent = new_parent;
        // The reference now belongs to the kobject, so the put at the exit must find null. On
        // failure that same put returns the reference.
        new_parent = nullptr;
        kobject_put(old_parent);
        kobject_move_uevent(kobj, devpath_string);
    }

out:
    kobject_put(new_parent);
    kobject_put(kobj);
    kfree(devpath_string);
    return error;
}

void kset_init(kset *k)
{
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->members);
    spin_lock_init(&k->members_lock);
}

// The caller must have set the kobject's name and ktype first; kset_init keeps both. Success is
// announced with an "add" uevent, sent after the directory exists.
int kset_register(kset *k)
{
    if (!k)
        return -EINVAL;
    if (!k->kobj.ktype) {
        pr_err("kobject: must have a ktype to be initialized properly!\n");
        return -EINVAL;
    }
    kset_init(k);
    int err = kobject_add_internal(&k->kobj);
    if (err) {
        // The name is freed here without running the kind's release, so the caller still owns the
        // kset's memory after a failure.
        kfree_const(k->kobj.name);
        k->kobj.name = nullptr;
        return err;
    }
    kobject_uevent(&k->kobj, KOBJ_ADD);
    return 0;
}

void kset_unregister(kset *k)
{
    if (!k)
        return;
    // Deletion comes first and the creator's reference goes second, so the kset lives on while
    // members or other users still hold references.
    kobject_del(&k->kobj);
    kobject_put(&k->kobj);
}

// Returns the first member of that name with a reference the caller must put. If that member is
// already being released, the result is null and the search stops.
kobject *kset_find_obj(kset *k, const char *name)
{
    kobject *ret = nullptr;
    spin_lock(&k->members_lock);
    for (kobject *kobj : list_entries(&k->members, &kobject::kset_links)) {
        if (kobject_name(kobj) && !strcmp(kobject_name(kobj), name)) {
            ret = kobject_get_unless_zero(kobj);
            break;
        }
    }
    spin_unlock(&k->members_lock);
    return ret;
}

kset *kset_create_and_add(const char *name, const kset_uevent_ops *uevent_ops, kobject *parent_kobj)
{
    auto *k = static_cast<kset *>(kzalloc(sizeof(kset), GFP_KERNEL));
    if (!k)
        return nullptr;
    if (kobject_set_name(&k->kobj, "%s", name)) {
        kfree(k);
        return nullptr;
    }
    k->uevent_ops = uevent_ops;
    k->kobj.parent = parent_kobj;
    k->kobj.ktype = &kset_ktype;
    k->kobj.kset = nullptr;
    if (kset_register(k)) {
        // Plain kfree is enough: kset_register has already freed the name.
        kfree(k);
        return nullptr;
    }
    return k;
}

// The namespace types: one slot per type, only the network type may fill its slot.
static constinit DEFINE_SPINLOCK(kobj_ns_type_lock);
// Read and written under kobj_ns_type_lock. Slots hold the caller's pointer and are not cleared
// again, so registered operations must stay valid for good.
static constinit const kobj_ns_type_ops *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

// Checked before the type is used as an index, which keeps other values out of the table.
static bool kobj_ns_type_valid(kobj_ns_type type) { return type == KOBJ_NS_TYPE_NET; }

int kobj_ns_type_register(const kobj_ns_type_ops *ops)
{
    kobj_ns_type type = ops->type;
    if (!kobj_ns_type_valid(type))
        return -EINVAL;
    int error = 0;
    spin_lock(&kobj_ns_type_lock);
    // The first registration wins; a second gets -EBUSY and changes nothing.
    if (kobj_ns_ops_tbl[type])
        error = -EBUSY;
    else
        kobj_ns_ops_tbl[type] = ops;
    spin_unlock(&kobj_ns_type_lock);
    return error;
}

bool kobj_ns_type_registered(kobj_ns_type type)
{
    bool registered = false;
    spin_lock(&kobj_ns_type_lock);
    if (kobj_ns_type_valid(type))
        registered = kobj_ns_ops_tbl[type] != nullptr;
    spin_unlock(&kobj_ns_type_lock);
    return registered;
}

const kobj_ns_type_ops *kobj_child_ns_ops(const kobject *parent)
{
    if (parent && parent->ktype && parent->ktype->child_ns_type)
        return parent->ktype->child_ns_type(parent);
    return nullptr;
}

// Asks the parent's kind, because tagging is a property of the directory the kobject lives in. A
// kobject without a parent gets null.
const kobj_ns_type_ops *kobj_ns_ops(const kobject *kobj) { return kobj_child_ns_ops(kobj->parent); }

// The registered operations of a type, under the table lock, or null.
static const kobj_ns_type_ops *kobj_ns_lookup(kobj_ns_type type)
{
    return kobj_ns_type_valid(type) ? kobj_ns_ops_tbl[type] : nullptr;
}

bool kobj_ns_current_may_mount(kobj_ns_type type)
{
    // With no operations registered for the type, there is nothing to object and the answer is
    // true.
    bool may_mount = true;
    spin_lock(&kobj_ns_type_lock);
    if (const kobj_ns_type_ops *ops = kobj_ns_lookup(type))
        may_mount = ops->current_may_mount();
    spin_unlock(&kobj_ns_type_lock);
    return may_mount;
}

const namespace_common *kobj_ns_grab_current(kobj_ns_type type)
{
    const namespace_common *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    // The callback runs with the table's spinlock held, so it must not sleep or call back into
    // functions that take this lock, such as kobj_ns_type_registered.
    if (const kobj_ns_type_ops *ops = kobj_ns_lookup(type))
        ns = ops->grab_current();
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

const namespace_common *kobj_ns_netlink(kobj_ns_type type, sock *sk)
{
    const namespace_common *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    const kobj_ns_type_ops *ops = kobj_ns_lookup(type);
    // This callback is optional, unlike grab_current and current_may_mount, which are called
    // unchecked; without it the result is null.
    if (ops && ops->netlink_tag)
        ns = ops->netlink_tag(sk);
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

const namespace_common *kobj_ns_initial(kobj_ns_type type)
{
    const namespace_common *ns = nullptr;
    spin_lock(&kobj_ns_type_lock);
    const kobj_ns_type_ops *ops = kobj_ns_lookup(type);
    if (ops && ops->initial)
        ns = ops->initial();
    spin_unlock(&kobj_ns_type_lock);
    return ns;
}

// Hands a namespace back to the type's drop callback, if there is one. An unregistered type makes
// this a no-op.
void kobj_ns_drop(kobj_ns_type type, const namespace_common *ns)
{
    spin_lock(&kobj_ns_type_lock);
    const kobj_ns_type_ops *ops = kobj_ns_lookup(type);
    if (ops && ops->drop)
        ops->drop(ns);
    spin_unlock(&kobj_ns_type_lock);
}

} // namespace vorel
