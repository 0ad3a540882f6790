// The power-supply class core: supplies registered by drivers as devices of the class
// "power_supply", their property reads, and change notification (the notifier chain and a
// "change" uevent) from each supply's change work.  A supply is read only while it is in use:
// from the end of its registration until its unregistration starts.
#include <vorel/bug.h>
#include <vorel/delay.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/init.h>
#include <vorel/kobject.h>
#include <vorel/power_supply.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sysfs.h>

namespace vorel {

const device_class power_supply_class = {.name = "power_supply"};

namespace {

BLOCKING_NOTIFIER_HEAD(power_supply_notifier);

power_supply *to_power_supply(device *dev) { return container_of(dev, power_supply, dev); }

void power_supply_dev_release(device *dev) { kfree(to_power_supply(dev)); }

int power_supply_use_count(power_supply *psy)
{
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    int n = psy->use_cnt;
    spin_unlock_irqrestore(&psy->changed_lock, flags);
    return n;
}

// Takes the flag under the change lock; true when it was set.
bool take_flag(power_supply *psy, bool *flag)
{
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    bool was = *flag;
    *flag = false;
    spin_unlock_irqrestore(&psy->changed_lock, flags);
    return was;
}

void power_supply_changed_work(work_item *work)
{
    power_supply *psy = container_of(work, power_supply, changed_work);
    if (take_flag(psy, &psy->update_groups)) {
        // No extensions change the attribute groups of this class's supplies.
    }
    if (take_flag(psy, &psy->changed)) {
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

void devm_power_supply_release(void *data) { power_supply_unregister(static_cast<power_supply *>(data)); }

} // namespace

power_supply *power_supply_register(device *parent, const power_supply_desc *desc, const power_supply_config *cfg)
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
    dev->parent = parent;
    dev->release = power_supply_dev_release;
    psy->desc = desc;
    if (cfg) {
        dev->driver_data = cfg->drv_data;
        psy->drv_data = cfg->drv_data;
        psy->supplied_to = cfg->supplied_to;
        psy->num_supplicants = cfg->num_supplicants;
    }
    spin_lock_init(&psy->changed_lock);
    INIT_WORK(&psy->changed_work, power_supply_changed_work);
    INIT_DELAYED_WORK(&psy->deferred_register_work, power_supply_deferred_register_work);
    int rc = dev_set_name(dev, "%s", desc->name);
    if (!rc)
        rc = device_add(dev);
    if (rc) {
        put_device(dev);
        return static_cast<power_supply *>(ERR_PTR(rc));
    }
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    psy->use_cnt++;
    psy->initialized = true;
    spin_unlock_irqrestore(&psy->changed_lock, flags);
    queue_delayed_work(system_power_efficient_wq, &psy->deferred_register_work, 10);
    return psy;
}

power_supply *devm_power_supply_register(device *parent, const power_supply_desc *desc,
                                         const power_supply_config *cfg)
{
    power_supply *psy = power_supply_register(parent, desc, cfg);
    if (IS_ERR(psy))
        return psy;
    int rc = devm_add_action_or_reset(parent, devm_power_supply_release, psy);
    return rc ? static_cast<power_supply *>(ERR_PTR(rc)) : psy;
}

void power_supply_unregister(power_supply *psy)
{
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    int left = --psy->use_cnt;
    psy->removing = true;
    spin_unlock_irqrestore(&psy->changed_lock, flags);
    WARN_ON(left != 0);
    cancel_work_sync(&psy->changed_work);
    cancel_delayed_work_sync(&psy->deferred_register_work);
    sysfs_remove_link(&psy->dev.kobj, "powers");
    device_unregister(&psy->dev);
}

void *power_supply_get_drvdata(power_supply *psy) { return psy->drv_data; }

int power_supply_powers(power_supply *psy, device *dev)
{
    return sysfs_create_link(&psy->dev.kobj, &dev->kobj, "powers");
}

int power_supply_get_property(power_supply *psy, power_supply_property psp, power_supply_value *val)
{
    if (power_supply_use_count(psy) <= 0)
        return psy->initialized ? -ENODEV : -EAGAIN;
    for (size_t i = 0; i < psy->desc->num_properties; i++)
        if (psy->desc->properties[i] == psp)
            return psy->desc->get_property(psy, psp, val);
    return -EINVAL;
}

void power_supply_changed(power_supply *psy)
{
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    psy->changed = true;
    spin_unlock_irqrestore(&psy->changed_lock, flags);
    schedule_work(&psy->changed_work);
}

int power_supply_reg_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&power_supply_notifier, nb); }
void power_supply_unreg_notifier(notifier_block *nb) { blocking_notifier_chain_unregister(&power_supply_notifier, nb); }

int power_supply_class_init() { return class_register(&power_supply_class); }
subsys_initcall(power_supply_class_init);

} // namespace vorel
