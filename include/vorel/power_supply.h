// The power-supply class "power_supply": batteries and other supplies that drivers register
// with the properties they report, read through the class, and whose changes reach the
// class's notifier chain and a "change" uevent from a work item.
#pragma once

#include <vorel/device.h>
#include <vorel/notifier.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

// Property numbers.
enum power_supply_property : int {
    POWER_SUPPLY_PROP_STATUS = 0,
    POWER_SUPPLY_PROP_PRESENT = 4,
    POWER_SUPPLY_PROP_ONLINE = 5,
    POWER_SUPPLY_PROP_CAPACITY = 48,
    POWER_SUPPLY_PROP_SCOPE = 67,
    POWER_SUPPLY_PROP_MODEL_NAME = 76,
};

// Supply types, status and scope values.
enum power_supply_type : int { POWER_SUPPLY_TYPE_UNKNOWN = 0, POWER_SUPPLY_TYPE_BATTERY = 1 };
constexpr int POWER_SUPPLY_STATUS_UNKNOWN = 0, POWER_SUPPLY_STATUS_CHARGING = 1,
              POWER_SUPPLY_STATUS_DISCHARGING = 2;
constexpr int POWER_SUPPLY_SCOPE_DEVICE = 2;

// The notifier chain's event: a property changed.
constexpr unsigned long PSY_EVENT_PROP_CHANGED = 0;

union power_supply_value {
    int intval;
    const char *strval;
};

struct power_supply;

struct power_supply_desc {
    const char *name;
    power_supply_type type;
    u8 charge_behaviours;
    u32 charge_types;
    u32 usb_types;
    const power_supply_property *properties;
    size_t num_properties;
    int (*get_property)(power_supply *psy, power_supply_property psp, power_supply_value *val);
    int (*set_property)(power_supply *psy, power_supply_property psp, const power_supply_value *val);
    int (*property_is_writeable)(power_supply *psy, power_supply_property psp);
    void (*external_power_changed)(power_supply *psy);
};

struct power_supply_config {
    void *fwnode;
    void *drv_data;
    const attribute_group **attr_grp;
    char **supplied_to;
    size_t num_supplicants;
    bool no_wakeup_source;
};

struct power_supply {
    const power_supply_desc *desc;
    char **supplied_to;
    size_t num_supplicants;
    char **supplied_from;
    size_t num_supplies;
    void *drv_data;
    device dev;
    work_item changed_work;
    delayed_work deferred_register_work;
    spinlock_t changed_lock;
    bool changed;
    bool update_groups;
    bool initialized;
    bool removing;
    int use_cnt; // under changed_lock
};

extern const device_class power_supply_class;
int power_supply_class_init();

power_supply *power_supply_register(device *parent, const power_supply_desc *desc, const power_supply_config *cfg);
power_supply *devm_power_supply_register(device *parent, const power_supply_desc *desc,
                                         const power_supply_config *cfg);
void power_supply_unregister(power_supply *psy);
void *power_supply_get_drvdata(power_supply *psy);
int power_supply_powers(power_supply *psy, device *dev);
int power_supply_get_property(power_supply *psy, power_supply_property psp, power_supply_value *val);
void power_supply_changed(power_supply *psy);
int power_supply_reg_notifier(notifier_block *nb);
void power_supply_unreg_notifier(notifier_block *nb);

} // namespace vorel
