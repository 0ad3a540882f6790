// Kernel objects: references, release and ownership.
#include <vorel/bug.h>
#include <vorel/kobject.h>

namespace vorel {

void kobject_init(kobject *kobj, const kobj_type *ktype)
{
    WARN_ON(!ktype);
    kobj->ktype = ktype;
    atomic_set(&kobj->refcount, 1);
    kobj->state_in_sysfs = false;
    kobj->sd = nullptr;
}

kobject *kobject_get(kobject *kobj)
{
    if (kobj) {
        WARN_ON(!atomic_read(&kobj->refcount));
        atomic_inc(&kobj->refcount);
    }
    return kobj;
}

void kobject_put(kobject *kobj)
{
    if (kobj && atomic_dec_and_test(&kobj->refcount) && kobj->ktype && kobj->ktype->release)
        kobj->ktype->release(kobj);
}

void kobject_get_ownership(const kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    *uid = GLOBAL_ROOT_UID;
    *gid = GLOBAL_ROOT_GID;
    if (kobj->ktype && kobj->ktype->get_ownership)
        kobj->ktype->get_ownership(kobj, uid, gid);
}

} // namespace vorel
