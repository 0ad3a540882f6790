// /sys/module: the "module" kset, one directory per module with a "uevent" file, the
// "parameters" group of each module's visible parameters (read through the type's get and
// written through its set, under the module's parameter lock), and the directories that
// built-in code gets at boot for its visible parameters and version records.
#include <vorel/bug.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kernfs.h>
#include <vorel/kobject.h>
#include <vorel/module.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/system_state.h>

namespace vorel {

// One parameter file: a module attribute and the parameter it shows.
struct param_attribute {
    module_attribute mattr;
    const kernel_param *param;
};

struct module_param_attrs {
    unsigned int num;
    attribute_group grp;
    param_attribute attrs[];
};

constinit kset *module_kset = nullptr;

namespace {

ssize_t param_attr_show(const module_attribute *mattr, module_kobject *mk, char *buf)
{
    const param_attribute *attribute = container_of(const_cast<module_attribute *>(mattr), param_attribute, mattr);
    if (!attribute->param->ops->get)
        return -EPERM;
    kernel_param_lock(mk->mod);
    int count = attribute->param->ops->get(buf, attribute->param);
    kernel_param_unlock(mk->mod);
    return count;
}

ssize_t param_attr_store(const module_attribute *mattr, module_kobject *mk, const char *buf, size_t len)
{
    const param_attribute *attribute = container_of(const_cast<module_attribute *>(mattr), param_attribute, mattr);
    if (!attribute->param->ops->set)
        return -EPERM;
    kernel_param_lock(mk->mod);
    int err = param_check_unsafe(attribute->param) ? attribute->param->ops->set(buf, attribute->param) : -EPERM;
    kernel_param_unlock(mk->mod);
    return err ? err : ssize_t(len);
}

// Adds one file to the module's parameter record; on failure the caller frees the record.
int add_sysfs_param(module_kobject *mk, const kernel_param *kp, const char *name)
{
    if (!mk->mp) {
        mk->mp = static_cast<module_param_attrs *>(kzalloc(sizeof(module_param_attrs), GFP_KERNEL));
        if (!mk->mp)
            return -ENOMEM;
        mk->mp->grp.name = "parameters";
        // A null-terminated list with nothing in it yet.
        mk->mp->grp.attrs = static_cast<sysfs_attribute **>(kzalloc(sizeof(mk->mp->grp.attrs[0]), GFP_KERNEL));
        if (!mk->mp->grp.attrs)
            return -ENOMEM;
    }

    unsigned int num = mk->mp->num;
    auto *new_mp = static_cast<module_param_attrs *>(
        krealloc(mk->mp, sizeof(module_param_attrs) + sizeof(param_attribute) * (num + 1), GFP_KERNEL));
    if (!new_mp)
        return -ENOMEM;
    mk->mp = new_mp;

    auto *new_attrs = static_cast<sysfs_attribute **>(
        krealloc(mk->mp->grp.attrs, sizeof(mk->mp->grp.attrs[0]) * (num + 2), GFP_KERNEL));
    if (!new_attrs)
        return -ENOMEM;
    mk->mp->grp.attrs = new_attrs;

    param_attribute *pa = &mk->mp->attrs[num];
    memset(pa, 0, sizeof(*pa));
    pa->param = kp;
    pa->mattr.show = param_attr_show;
    // Without a write bit there is no store, so sysfs refuses writes.
    if (kp->mode & 0222)
        pa->mattr.store = param_attr_store;
    pa->mattr.attr.name = name;
    pa->mattr.attr.mode = kp->mode;
    mk->mp->num = num + 1;

    // The record may have moved: point the list at the attributes again.
    for (unsigned int i = 0; i < mk->mp->num; i++)
        mk->mp->grp.attrs[i] = &mk->mp->attrs[i].mattr.attr;
    mk->mp->grp.attrs[mk->mp->num] = nullptr;
    return 0;
}

void free_module_param_attrs(module_kobject *mk)
{
    if (mk->mp)
        kfree(mk->mp->grp.attrs);
    kfree(mk->mp);
    mk->mp = nullptr;
}

ssize_t module_attr_show(kobject *kobj, sysfs_attribute *attr, char *buf)
{
    module_attribute *attribute = to_module_attr(attr);
    if (!attribute->show)
        return -EIO;
    return attribute->show(attribute, to_module_kobject(kobj), buf);
}

ssize_t module_attr_store(kobject *kobj, sysfs_attribute *attr, const char *buf, size_t len)
{
    module_attribute *attribute = to_module_attr(attr);
    if (!attribute->store)
        return -EIO;
    return attribute->store(attribute, to_module_kobject(kobj), buf, len);
}

constexpr sysfs_ops module_sysfs_ops = {module_attr_show, module_attr_store};

int uevent_filter(const kobject *kobj) { return kobj->ktype == &module_ktype; }

constexpr kset_uevent_ops module_uevent_ops = {.filter = uevent_filter};

void module_kobj_release(kobject *kobj)
{
    module_kobject *mk = to_module_kobject(kobj);
    if (mk->kobj_completion)
        complete(mk->kobj_completion);
}

ssize_t store_uevent(const module_attribute *, module_kobject *mk, const char *buffer, size_t count)
{
    int rc = kobject_synth_uevent(&mk->kobj, buffer, count);
    return rc ? rc : ssize_t(count);
}

// Removing the "parameters" group and creating it again with the record's last attribute added
// leaves the same nodes with new ids: the directory and the files that stay are given the ids
// that would be handed out (the files point at their moved attributes), and only the new file
// is made.  False, with nothing changed, where the nodes are not simply the group's own (held
// elsewhere, with attribute records, or other files) or a mode would need the group's
// correction: the caller then removes and creates.
bool param_group_remake(module_kobject *mk)
{
    module_param_attrs *mp = mk->mp;
    unsigned int kept = mp->num - 1;
    for (unsigned int i = 0; i < mp->num; i++)
        if (mp->attrs[i].mattr.attr.mode & ~SYSFS_GROUP_VISIBLE_MASK)
            return false;
    kernfs_node *dir = kernfs_find_and_get(mk->kobj.dir, mp->grp.name);
    if (!dir)
        return false;
    auto **files = static_cast<kernfs_node **>(kcalloc(kept, sizeof(kernfs_node *), GFP_KERNEL));
    bool done = false;
    unsigned int found = 0;
    if (!files)
        goto out;
    for (; found < kept; found++) {
        files[found] = kernfs_find_and_get(dir, mp->attrs[found].mattr.attr.name);
        if (!files[found])
            goto out;
    }
    if (kernfs_renew_ids(dir, files, kept))
        goto out;
    for (unsigned int i = 0; i < kept; i++)
        files[i]->priv = &mp->attrs[i].mattr.attr;
    {
        kuid_t uid;
        kgid_t gid;
        kobject_get_ownership(&mk->kobj, &uid, &gid);
        sysfs_attribute *attr = &mp->attrs[kept].mattr.attr;
        int err = sysfs_add_file_mode_ns(dir, attr, attr->mode, uid, gid, nullptr);
        BUG_ON(err);
    }
    done = true;
out:
    for (unsigned int i = 0; i < found; i++)
        kernfs_put(files[i]);
    kfree(files);
    kernfs_put(dir);
    return done;
}

// A built-in parameter's file in the directory of the component its name begins with.
void kernel_add_sysfs_param(const char *name, const kernel_param *kparam, unsigned int name_skip)
{
    module_kobject *mk = lookup_or_create_module_kobject(name);
    if (!mk)
        return;

    // The group is made again with the new file in it.  Adding to the record may move it and
    // free the old one, which the group's files point at.  At start-up no task can have one of
    // them open, so the files may go on pointing at the old record until the remake points
    // them at the new one (or the removal drains them); later the group goes before the record
    // changes.
    bool had_group = mk->mp;
    bool starting = system_state < SYSTEM_RUNNING;
    if (had_group && !starting)
        sysfs_remove_group(&mk->kobj, &mk->mp->grp);
    int err = add_sysfs_param(mk, kparam, kparam->name + name_skip);
    BUG_ON(err);
    if (!had_group || !starting || !param_group_remake(mk)) {
        if (had_group && starting)
            sysfs_remove_group(&mk->kobj, &mk->mp->grp);
        err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
        BUG_ON(err);
    }
    kobject_uevent(&mk->kobj, KOBJ_ADD);
    kobject_put(&mk->kobj);
}

void param_sysfs_builtin()
{
    for (const kernel_param *kp = __start___param; kp && kp < __stop___param; kp++) {
        if (kp->mode == 0)
            continue;
        char modname[MODULE_NAME_LEN];
        unsigned int name_len;
        const char *dot = strchr(kp->name, '.');
        if (!dot) {
            // Parameters without a component prefix belong to "kernel".
            strscpy(modname, "kernel", sizeof(modname));
            name_len = 0;
        } else {
            name_len = unsigned(dot - kp->name) + 1;
            strscpy(modname, kp->name, min<size_t>(name_len, sizeof(modname)));
        }
        kernel_add_sysfs_param(modname, kp, name_len);
    }
}

// A null entry, so that the version-record section and its bounds exist even with no record.
static const module_version_attribute *const modver_marker __used __section("__modver")
    __aligned(sizeof(void *)) = nullptr;

void version_sysfs_builtin()
{
    for (const module_version_attribute *const *p = __start___modver; p < __stop___modver; p++) {
        const module_version_attribute *vattr = *p;
        if (!vattr)
            continue;
        module_kobject *mk = lookup_or_create_module_kobject(vattr->module_name);
        if (!mk)
            continue;
        WARN_ON_ONCE(sysfs_create_file(&mk->kobj, &vattr->mattr.attr));
        kobject_uevent(&mk->kobj, KOBJ_ADD);
        kobject_put(&mk->kobj);
    }
}

} // namespace

constinit const kobj_type module_ktype = {
    .release = module_kobj_release,
    .sysfs_ops = &module_sysfs_ops,
};

constinit module_attribute module_uevent = {{"uevent", 0200}, nullptr, store_uevent, nullptr, nullptr, nullptr};

ssize_t __modver_version_show(const module_attribute *mattr, module_kobject *, char *buf)
{
    const module_version_attribute *vattr = container_of(const_cast<module_attribute *>(mattr), module_version_attribute, mattr);
    return sysfs_emit(buf, "%s\n", vattr->version);
}

module_kobject *lookup_or_create_module_kobject(const char *name)
{
    if (kobject *kobj = kset_find_obj(module_kset, name))
        return to_module_kobject(kobj);

    auto *mk = static_cast<module_kobject *>(kzalloc(sizeof(module_kobject), GFP_KERNEL));
    if (!mk)
        return nullptr;
    mk->mod = nullptr;
    mk->kobj.kset = module_kset;
    int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
    if (!err)
        err = sysfs_create_file(&mk->kobj, &module_uevent.attr);
    if (err) {
        kobject_put(&mk->kobj);
        pr_crit("Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
        return nullptr;
    }
    // The directory keeps the first reference; the caller gets its own.
    kobject_get(&mk->kobj);
    return mk;
}

int module_param_sysfs_setup(module *mod, const kernel_param *kparam, unsigned int num_params)
{
    bool params = false;
    for (unsigned int i = 0; i < num_params; i++) {
        if (kparam[i].mode == 0)
            continue;
        int err = add_sysfs_param(&mod->mkobj, &kparam[i], kparam[i].name);
        if (err) {
            free_module_param_attrs(&mod->mkobj);
            return err;
        }
        params = true;
    }
    if (!params)
        return 0;

    int err = sysfs_create_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
    if (err)
        free_module_param_attrs(&mod->mkobj);
    return err;
}

void module_param_sysfs_remove(module *mod)
{
    if (mod->mkobj.mp) {
        sysfs_remove_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
        free_module_param_attrs(&mod->mkobj);
    }
}

int param_sysfs_init()
{
    module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
    if (!module_kset) {
        printk(KERN_WARNING "%s (%d): error creating kset\n", __FILE__, __LINE__);
        return -ENOMEM;
    }
    return 0;
}
subsys_initcall(param_sysfs_init);

int param_sysfs_builtin_init()
{
    if (!module_kset)
        return -ENOMEM;
    version_sysfs_builtin();
    param_sysfs_builtin();
    return 0;
}
late_initcall(param_sysfs_builtin_init);

} // namespace vorel
