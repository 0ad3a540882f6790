// The power-supply class core: supplies registered by drivers as devices of the class
// "power_supply", the links between supplies that feed each other (by name, or from the
// firmware node's "power-supplies" references), lookups with holders, property reads and
// writes through the driver, its extensions and the battery data, and change notification
// (supplied supplies, LEDs, the notifier chain and a "change" uevent) from each supply's
// change work.  A supply is used only while its use count is positive: from the end of its
// registration until its unregistration starts.
#include <vorel/bug.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/fwnode.h>
#include <vorel/init.h>
#include <vorel/kobject.h>
#include <vorel/power_supply.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>

namespace vorel {

namespace {

BLOCKING_NOTIFIER_HEAD(power_supply_notifier);

void power_supply_dev_release(device *dev)
{
    power_supply *psy = to_power_supply(dev);
    if (psy->battery_info)
        power_supply_put_battery_info(psy, psy->battery_info);
    kfree(psy->supplied_from);
    kfree(psy);
}

const device_type power_supply_dev_type = {.groups = power_supply_attr_groups};

// Calls fn on every registered supply until one returns non-zero.
struct each_ctx {
    void *data;
    int (*fn)(power_supply *, void *);
};
int each_dev(device *dev, void *data)
{
    auto *ctx = static_cast<each_ctx *>(data);
    return ctx->fn(to_power_supply(dev), ctx->data);
}

// Whether supplier feeds supply: by the supply's supplied-from names when it has them, else by
// the supplier's supplied-to names.
bool is_supplied_by(power_supply *supplier, power_supply *supply)
{
    if (!supply->supplied_from && !supplier->supplied_to)
        return false;
    if (supply->supplied_from) {
        if (!supplier->desc->name)
            return false;
        for (size_t i = 0; i < supply->num_supplies; i++)
            if (supply->supplied_from[i] && !strcmp(supplier->desc->name, supply->supplied_from[i]))
                return true;
    } else {
        if (!supply->desc->name)
            return false;
        for (size_t i = 0; i < supplier->num_supplicants; i++)
            if (supplier->supplied_to[i] && !strcmp(supplier->supplied_to[i], supply->desc->name))
                return true;
    }
    return false;
}

// The attribute groups are made again by the next change work.
void mark_update_groups(power_supply *psy)
{
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    psy->update_groups = true;
    spin_unlock_irqrestore(&psy->changed_lock, flags);
}

bool in_use(power_supply *psy) { return atomic_read(&psy->use_cnt) > 0; }

bool take_flag(power_supply *psy, bool *flag)
{
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    bool was = *flag;
    *flag = false;
    spin_unlock_irqrestore(&psy->changed_lock, flags);
    return was;
}

int changed_supplicant(power_supply *other, void *data)
{
    auto *psy = static_cast<power_supply *>(data);
    if (is_supplied_by(psy, other))
        power_supply_external_power_changed(other);
    return 0;
}

void power_supply_changed_work(work_item *work)
{
    power_supply *psy = container_of(work, power_supply, changed_work);
    if (take_flag(psy, &psy->update_groups)) {
        int rc = sysfs_update_groups(&psy->dev.kobj, power_supply_dev_type.groups);
        if (rc)
            dev_warn(&psy->dev, "failed to update sysfs groups: %pe\n", ERR_PTR(rc));
    }
    if (take_flag(psy, &psy->changed)) {
        power_supply_for_each_psy(psy, changed_supplicant);
        power_supply_update_leds(psy);
        blocking_notifier_call_chain(&power_supply_notifier, PSY_EVENT_PROP_CHANGED, psy);
        kobject_uevent(&psy->dev.kobj, KOBJ_CHANGE);
    }
}

void power_supply_deferred_register_work(work_item *work)
{
    power_supply *psy = container_of(to_delayed_work(work), power_supply, deferred_register_work);
    device *parent = psy->dev.parent;
    if (parent) {
        // Polled: the parent's driver may still be probing under its lock.
        while (!device_trylock(parent)) {
            if (psy->removing)
                return;
            msleep(10);
        }
    }
    power_supply_changed(psy);
    if (parent)
        device_unlock(parent);
}

// The supplied-from names from the firmware node's "power-supplies" references: every one
// must be a registered supply's node, else the registration waits (-EPROBE_DEFER).
struct node_match {
    fwnode_handle *node;
    power_supply *found;
};
int match_node(power_supply *psy, void *data)
{
    auto *m = static_cast<node_match *>(data);
    if (psy->dev.fwnode == m->node) {
        m->found = psy;
        return 1;
    }
    return 0;
}

int power_supply_populate_supplied_from(power_supply *psy)
{
    fwnode_handle *fw = psy->dev.fwnode;
    size_t count = 0;
    for (;; count++) {
        fwnode_handle *ref = fwnode_find_reference(fw, "power-supplies", unsigned(count));
        if (IS_ERR(ref))
            break;
        node_match m = {ref, nullptr};
        power_supply_for_each_psy(&m, match_node);
        fwnode_handle_put(ref);
        if (!m.found)
            return -EPROBE_DEFER;
    }
    if (!count)
        return 0;
    auto **names = static_cast<char **>(kcalloc(count, sizeof(char *), GFP_KERNEL));
    if (!names)
        return -ENOMEM;
    psy->supplied_from = names;
    for (size_t i = 0; i < count; i++) {
        fwnode_handle *ref = fwnode_find_reference(fw, "power-supplies", unsigned(i));
        if (IS_ERR(ref))
            continue;
        node_match m = {ref, nullptr};
        power_supply_for_each_psy(&m, match_node);
        fwnode_handle_put(ref);
        if (m.found) {
            // The name stays the supplier's descriptor's: constant while it is registered.
            names[i] = const_cast<char *>(m.found->desc->name);
            psy->num_supplies++;
        }
    }
    return 0;
}

power_supply *__power_supply_register(device *parent, const power_supply_desc *desc,
                                      const power_supply_config *cfg, bool ws)
{
    if (!desc || !desc->name || !desc->properties || !desc->num_properties)
        return static_cast<power_supply *>(ERR_PTR(-EINVAL));
    if (!parent)
        pr_warn("%s: Expected proper parent device for '%s'\n", "__power_supply_register", desc->name);
    auto *psy = static_cast<power_supply *>(kzalloc(sizeof(power_supply), GFP_KERNEL));
    if (!psy)
        return static_cast<power_supply *>(ERR_PTR(-ENOMEM));
    device *dev = &psy->dev;
    device_initialize(dev);
    dev->class_ = &power_supply_class;
    dev->type = &power_supply_dev_type;
    dev->parent = parent;
    dev->release = power_supply_dev_release;
    psy->desc = desc;
    if (cfg) {
        dev->groups = cfg->attr_grp;
        device_set_node(dev, cfg->fwnode);
        dev->driver_data = cfg->drv_data;
        psy->drv_data = cfg->drv_data;
        psy->supplied_to = cfg->supplied_to;
        psy->num_supplicants = cfg->num_supplicants;
    }
    spin_lock_init(&psy->changed_lock);
    INIT_WORK(&psy->changed_work, power_supply_changed_work);
    INIT_DELAYED_WORK(&psy->deferred_register_work, power_supply_deferred_register_work);
    init_rwsem(&psy->extensions_sem);
    INIT_LIST_HEAD(&psy->extensions);
    int rc = dev_set_name(dev, "%s", desc->name);
    if (rc)
        goto put;
    if (!psy->supplied_from && dev->fwnode) {
        rc = power_supply_populate_supplied_from(psy);
        if (rc)
            goto put;
    }
    if (desc->type == POWER_SUPPLY_TYPE_BATTERY) {
        rc = power_supply_get_battery_info(psy, &psy->battery_info);
        if (rc && rc != -ENODEV && rc != -ENOENT)
            goto put;
        rc = 0;
    }
    rc = device_add(dev);
    if (rc)
        goto put;
    // Wake-capable and enabled unless the form or the configuration asks for no wake-up source.
    device_init_wakeup(dev, ws && !(cfg && cfg->no_wakeup_source));
    rc = power_supply_create_triggers(psy);
    if (rc) {
        device_init_wakeup(dev, false);
        device_del(dev);
        goto put;
    }
    atomic_inc(&psy->use_cnt);
    psy->initialized = true;
    queue_delayed_work(system_power_efficient_wq, &psy->deferred_register_work, 10);
    return psy;
put:
    put_device(dev);
    return static_cast<power_supply *>(ERR_PTR(rc));
}

void devm_power_supply_release(void *data) { power_supply_unregister(static_cast<power_supply *>(data)); }

power_supply *devm_register(device *parent, const power_supply_desc *desc, const power_supply_config *cfg,
                            bool ws)
{
    power_supply *psy = __power_supply_register(parent, desc, cfg, ws);
    if (IS_ERR(psy))
        return psy;
    int rc = devm_add_action_or_reset(parent, devm_power_supply_release, psy);
    return rc ? static_cast<power_supply *>(ERR_PTR(rc)) : psy;
}

// Property reads, with or without the extensions.
int __power_supply_get_property(power_supply *psy, power_supply_property psp, power_supply_value *val,
                                bool use_extensions)
{
    if (!in_use(psy))
        return psy->initialized ? -ENODEV : -EAGAIN;
    if (use_extensions) {
        down_read(&psy->extensions_sem);
        const power_supply_ext_registration *reg = power_supply_ext_for(psy, psp);
        int rc = reg ? reg->ext->get_property(psy, reg->ext, reg->data, psp, val) : 0;
        up_read(&psy->extensions_sem);
        if (reg)
            return rc;
    }
    for (size_t i = 0; i < psy->desc->num_properties; i++)
        if (psy->desc->properties[i] == psp)
            return psy->desc->get_property(psy, psp, val);
    if (power_supply_battery_info_has_prop(psy->battery_info, psp))
        return power_supply_battery_info_get_prop(psy->battery_info, psp, val);
    return -EINVAL;
}

bool ext_has_property(const power_supply_ext *ext, power_supply_property psp)
{
    for (size_t i = 0; i < ext->num_properties; i++)
        if (ext->properties[i] == psp)
            return true;
    return false;
}

bool desc_has_property(const power_supply_desc *desc, power_supply_property psp)
{
    for (size_t i = 0; i < desc->num_properties; i++)
        if (desc->properties[i] == psp)
            return true;
    return false;
}

// Has the property without asking the extensions semaphore (the caller holds it).
bool has_property_locked(power_supply *psy, power_supply_property psp)
{
    return desc_has_property(psy->desc, psp) || power_supply_battery_info_has_prop(psy->battery_info, psp) ||
           power_supply_ext_for(psy, psp);
}

void devm_power_supply_put(device *, void *res) { power_supply_put(*static_cast<power_supply **>(res)); }

struct supplied_ctx {
    power_supply *psy;
    int count;
    int result;
};

int am_i_supplied_one(power_supply *supplier, void *data)
{
    auto *ctx = static_cast<supplied_ctx *>(data);
    if (!is_supplied_by(supplier, ctx->psy))
        return 0;
    ctx->count++;
    power_supply_value v = {};
    if (!supplier->desc->get_property(supplier, POWER_SUPPLY_PROP_ONLINE, &v) && v.intval) {
        ctx->result = v.intval;
        return 1;
    }
    return 0;
}

int system_supplied_one(power_supply *psy, void *data)
{
    auto *ctx = static_cast<supplied_ctx *>(data);
    power_supply_value v = {};
    if (!power_supply_get_property_direct(psy, POWER_SUPPLY_PROP_SCOPE, &v) &&
        v.intval == POWER_SUPPLY_SCOPE_DEVICE)
        return 0;
    ctx->count++;
    if (psy->desc->type != POWER_SUPPLY_TYPE_BATTERY &&
        !power_supply_get_property_direct(psy, POWER_SUPPLY_PROP_ONLINE, &v) && v.intval) {
        ctx->result = v.intval;
        return 1;
    }
    return 0;
}

struct from_supplier_ctx {
    power_supply *psy;
    power_supply_property psp;
    power_supply_value *val;
};

int from_supplier_one(power_supply *supplier, void *data)
{
    auto *ctx = static_cast<from_supplier_ctx *>(data);
    if (!is_supplied_by(supplier, ctx->psy))
        return 0;
    return power_supply_get_property(supplier, ctx->psp, ctx->val) ? 0 : 1;
}

int match_name(device *dev, const void *data)
{
    return !strcmp(to_power_supply(dev)->desc->name, static_cast<const char *>(data));
}

int match_parent_node(device *dev, const void *data)
{
    return dev->parent && dev->parent->fwnode == data;
}

power_supply *get_by_match(const void *data, int (*match)(device *, const void *))
{
    device *dev = class_find_device(&power_supply_class, nullptr, data, match);
    if (!dev)
        return nullptr;
    power_supply *psy = to_power_supply(dev);
    atomic_inc(&psy->use_cnt);
    return psy;
}

} // namespace

power_supply *power_supply_register(device *parent, const power_supply_desc *desc, const power_supply_config *cfg)
{
    return __power_supply_register(parent, desc, cfg, true);
}
EXPORT_SYMBOL(power_supply_register);

power_supply *power_supply_register_no_ws(device *parent, const power_supply_desc *desc,
                                          const power_supply_config *cfg)
{
    return __power_supply_register(parent, desc, cfg, false);
}
EXPORT_SYMBOL(power_supply_register_no_ws);

power_supply *devm_power_supply_register(device *parent, const power_supply_desc *desc,
                                         const power_supply_config *cfg)
{
    return devm_register(parent, desc, cfg, true);
}
EXPORT_SYMBOL(devm_power_supply_register);

power_supply *devm_power_supply_register_no_ws(device *parent, const power_supply_desc *desc,
                                               const power_supply_config *cfg)
{
    return devm_register(parent, desc, cfg, false);
}
EXPORT_SYMBOL(devm_power_supply_register_no_ws);

void power_supply_unregister(power_supply *psy)
{
    WARN_ON(atomic_dec_return(&psy->use_cnt));
    psy->removing = true;
    cancel_work_sync(&psy->changed_work);
    cancel_delayed_work_sync(&psy->deferred_register_work);
    sysfs_remove_link(&psy->dev.kobj, "powers");
    power_supply_remove_triggers(psy);
    device_init_wakeup(&psy->dev, false);
    device_unregister(&psy->dev);
}
EXPORT_SYMBOL(power_supply_unregister);

power_supply *power_supply_get_by_name(const char *name) { return get_by_match(name, match_name); }
EXPORT_SYMBOL(power_supply_get_by_name);

void power_supply_put(power_supply *psy)
{
    atomic_dec(&psy->use_cnt);
    put_device(&psy->dev);
}
EXPORT_SYMBOL(power_supply_put);

power_supply *power_supply_get_by_reference(fwnode_handle *fwnode, const char *property)
{
    fwnode_handle *ref = fwnode_find_reference(fwnode, property, 0);
    if (IS_ERR(ref))
        return static_cast<power_supply *>(static_cast<void *>(ref));
    power_supply *psy = get_by_match(ref, match_parent_node);
    fwnode_handle_put(ref);
    return psy;
}
EXPORT_SYMBOL(power_supply_get_by_reference);

power_supply *devm_power_supply_get_by_reference(device *dev, const char *property)
{
    if (!dev_fwnode(dev))
        return static_cast<power_supply *>(ERR_PTR(-ENODEV));
    auto **slot = static_cast<power_supply **>(devres_alloc(devm_power_supply_put, sizeof(power_supply *), GFP_KERNEL));
    if (!slot)
        return static_cast<power_supply *>(ERR_PTR(-ENOMEM));
    power_supply *psy = power_supply_get_by_reference(dev_fwnode(dev), property);
    if (IS_ERR_OR_NULL(psy)) {
        devres_free(slot);
    } else {
        *slot = psy;
        devres_add(dev, slot);
    }
    return psy;
}
EXPORT_SYMBOL(devm_power_supply_get_by_reference);

void *power_supply_get_drvdata(power_supply *psy) { return psy->drv_data; }
EXPORT_SYMBOL(power_supply_get_drvdata);

int power_supply_powers(power_supply *psy, device *dev)
{
    return sysfs_create_link(&psy->dev.kobj, &dev->kobj, "powers");
}
EXPORT_SYMBOL(power_supply_powers);

int power_supply_for_each_psy(void *data, int (*fn)(power_supply *psy, void *data))
{
    each_ctx ctx = {data, fn};
    return class_for_each_device(&power_supply_class, nullptr, &ctx, each_dev);
}
EXPORT_SYMBOL(power_supply_for_each_psy);

int power_supply_reg_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&power_supply_notifier, nb); }
EXPORT_SYMBOL(power_supply_reg_notifier);
void power_supply_unreg_notifier(notifier_block *nb) { blocking_notifier_chain_unregister(&power_supply_notifier, nb); }
EXPORT_SYMBOL(power_supply_unreg_notifier);

int power_supply_get_property(power_supply *psy, power_supply_property psp, power_supply_value *val)
{
    return __power_supply_get_property(psy, psp, val, true);
}
EXPORT_SYMBOL(power_supply_get_property);

int power_supply_get_property_direct(power_supply *psy, power_supply_property psp, power_supply_value *val)
{
    return __power_supply_get_property(psy, psp, val, false);
}
EXPORT_SYMBOL(power_supply_get_property_direct);

int power_supply_set_property(power_supply *psy, power_supply_property psp, const power_supply_value *val)
{
    if (!in_use(psy))
        return -ENODEV;
    down_read(&psy->extensions_sem);
    const power_supply_ext_registration *reg = power_supply_ext_for(psy, psp);
    int rc = -ENODEV;
    if (reg) {
        if (reg->ext->set_property)
            rc = reg->ext->set_property(psy, reg->ext, reg->data, psp, val);
    } else if (psy->desc->set_property) {
        rc = psy->desc->set_property(psy, psp, val);
    }
    up_read(&psy->extensions_sem);
    return rc;
}
EXPORT_SYMBOL(power_supply_set_property);

int power_supply_set_property_direct(power_supply *psy, power_supply_property psp, const power_supply_value *val)
{
    if (!in_use(psy) || !psy->desc->set_property)
        return -ENODEV;
    return psy->desc->set_property(psy, psp, val);
}
EXPORT_SYMBOL(power_supply_set_property_direct);

int power_supply_property_is_writeable(power_supply *psy, power_supply_property psp)
{
    down_read(&psy->extensions_sem);
    const power_supply_ext_registration *reg = power_supply_ext_for(psy, psp);
    int rc = 0;
    if (reg) {
        if (reg->ext->property_is_writeable)
            rc = reg->ext->property_is_writeable(psy, reg->ext, reg->data, psp);
    } else if (psy->desc->property_is_writeable) {
        rc = psy->desc->property_is_writeable(psy, psp);
    }
    up_read(&psy->extensions_sem);
    return rc;
}
EXPORT_SYMBOL(power_supply_property_is_writeable);

bool power_supply_has_property(power_supply *psy, power_supply_property psp)
{
    down_read(&psy->extensions_sem);
    bool has = has_property_locked(psy, psp);
    up_read(&psy->extensions_sem);
    return has;
}
EXPORT_SYMBOL(power_supply_has_property);

void power_supply_external_power_changed(power_supply *psy)
{
    if (in_use(psy) && psy->desc->external_power_changed)
        psy->desc->external_power_changed(psy);
}
EXPORT_SYMBOL(power_supply_external_power_changed);

void power_supply_changed(power_supply *psy)
{
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    psy->changed = true;
    spin_unlock_irqrestore(&psy->changed_lock, flags);
    schedule_work(&psy->changed_work);
}
EXPORT_SYMBOL(power_supply_changed);

int power_supply_am_i_supplied(power_supply *psy)
{
    supplied_ctx ctx = {psy, 0, 0};
    power_supply_for_each_psy(&ctx, am_i_supplied_one);
    return ctx.count ? ctx.result : -ENODEV;
}
EXPORT_SYMBOL(power_supply_am_i_supplied);

int power_supply_is_system_supplied()
{
    supplied_ctx ctx = {nullptr, 0, 0};
    power_supply_for_each_psy(&ctx, system_supplied_one);
    return ctx.count ? ctx.result : 1;
}
EXPORT_SYMBOL(power_supply_is_system_supplied);

int power_supply_get_property_from_supplier(power_supply *psy, power_supply_property psp, power_supply_value *val)
{
    from_supplier_ctx ctx = {psy, psp, val};
    return power_supply_for_each_psy(&ctx, from_supplier_one) ? 0 : -ENODEV;
}
EXPORT_SYMBOL(power_supply_get_property_from_supplier);

const power_supply_ext_registration *power_supply_ext_for(power_supply *psy, power_supply_property psp)
{
    for (power_supply_ext_registration *reg : list_entries(&psy->extensions, &power_supply_ext_registration::list))
        if (ext_has_property(reg->ext, psp))
            return reg;
    return nullptr;
}

int power_supply_register_extension(power_supply *psy, const power_supply_ext *ext, device *dev, void *data)
{
    if (!psy || !dev || !ext || !ext->name || !ext->properties || !ext->num_properties)
        return -EINVAL;
    down_write(&psy->extensions_sem);
    int rc = 0;
    for (power_supply_ext_registration *other : list_entries(&psy->extensions, &power_supply_ext_registration::list))
        if (!strcmp(other->ext->name, ext->name))
            rc = -EEXIST;
    for (size_t i = 0; !rc && i < ext->num_properties; i++)
        if (has_property_locked(psy, ext->properties[i]))
            rc = -EEXIST;
    power_supply_ext_registration *reg = nullptr;
    if (!rc) {
        reg = static_cast<power_supply_ext_registration *>(kmalloc(sizeof(*reg), GFP_KERNEL));
        rc = reg ? 0 : -ENOMEM;
    }
    if (!rc) {
        reg->ext = ext;
        reg->dev = dev;
        reg->data = data;
        list_add(&reg->list, &psy->extensions);
        rc = sysfs_add_link_to_group(&psy->dev.kobj, "extensions", &dev->kobj, ext->name);
        if (rc) {
            list_del(&reg->list);
            kfree(reg);
        }
    }
    up_write(&psy->extensions_sem);
    if (rc)
        return rc;
    mark_update_groups(psy);
    power_supply_changed(psy);
    return 0;
}
EXPORT_SYMBOL(power_supply_register_extension);

void power_supply_unregister_extension(power_supply *psy, const power_supply_ext *ext)
{
    down_write(&psy->extensions_sem);
    power_supply_ext_registration *found = nullptr;
    for (power_supply_ext_registration *reg : list_entries(&psy->extensions, &power_supply_ext_registration::list))
        if (reg->ext == ext)
            found = reg;
    if (found) {
        list_del(&found->list);
        sysfs_remove_link_from_group(&psy->dev.kobj, "extensions", ext->name);
        kfree(found);
    }
    up_write(&psy->extensions_sem);
    if (!found) {
        dev_warn(&psy->dev, "Trying to unregister invalid extension");
        return;
    }
    mark_update_groups(psy);
    schedule_work(&psy->changed_work);
}
EXPORT_SYMBOL(power_supply_unregister_extension);

const device_class power_supply_class = {.name = "power_supply", .dev_uevent = power_supply_uevent};

int power_supply_class_init()
{
    power_supply_init_attrs();
    return class_register(&power_supply_class);
}
subsys_initcall(power_supply_class_init);

} // namespace vorel
