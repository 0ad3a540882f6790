// The power-supply test module: a battery "test-battery" (status, capacity, voltage, a
// writable charge type, technology) fed by a mains supply "test-ac".  The battery discharges
// until a timer of the module, 2 s after loading, switches it to charging and tells the class.
#include "module_record.h"

#include <vorel/power_supply.h>
#include <vorel/timer.h>

using vorel::power_supply;
using vorel::power_supply_config;
using vorel::power_supply_desc;
using vorel::power_supply_property;
using vorel::power_supply_value;

// The class's exports this module calls, by these names (with "::" at the call, since the
// arguments' namespace holds the kernel's own declarations).
extern "C" power_supply *power_supply_register(vorel::device *parent, const power_supply_desc *desc,
                                               const power_supply_config *cfg);
extern "C" void power_supply_unregister(power_supply *psy);
extern "C" void power_supply_changed(power_supply *psy);

namespace {

constexpr unsigned long switch_delay_ticks = 2000; // 2 s at 1,000 ticks a second

int battery_status = vorel::POWER_SUPPLY_STATUS_DISCHARGING;
int battery_charge_type = vorel::POWER_SUPPLY_CHARGE_TYPE_FAST;
power_supply *battery, *mains;
vorel::timer_list switch_timer;

const power_supply_property battery_props[] = {
    vorel::POWER_SUPPLY_PROP_STATUS,      vorel::POWER_SUPPLY_PROP_CAPACITY,
    vorel::POWER_SUPPLY_PROP_VOLTAGE_NOW, vorel::POWER_SUPPLY_PROP_CHARGE_TYPE,
    vorel::POWER_SUPPLY_PROP_TECHNOLOGY,
};
const power_supply_property mains_props[] = {vorel::POWER_SUPPLY_PROP_ONLINE};

int battery_get(power_supply *, power_supply_property psp, power_supply_value *val)
{
    switch (psp) {
    case vorel::POWER_SUPPLY_PROP_STATUS:
        val->intval = battery_status;
        return 0;
    case vorel::POWER_SUPPLY_PROP_CAPACITY:
        val->intval = 80;
        return 0;
    case vorel::POWER_SUPPLY_PROP_VOLTAGE_NOW:
        val->intval = 3900000;
        return 0;
    case vorel::POWER_SUPPLY_PROP_CHARGE_TYPE:
        val->intval = battery_charge_type;
        return 0;
    case vorel::POWER_SUPPLY_PROP_TECHNOLOGY:
        val->intval = vorel::POWER_SUPPLY_TECHNOLOGY_LION;
        return 0;
    default:
        return -22;
    }
}

int battery_set(power_supply *, power_supply_property psp, const power_supply_value *val)
{
    if (psp != vorel::POWER_SUPPLY_PROP_CHARGE_TYPE)
        return -22;
    if (val->intval < vorel::POWER_SUPPLY_CHARGE_TYPE_UNKNOWN || val->intval > vorel::POWER_SUPPLY_CHARGE_TYPE_BYPASS)
        return -22;
    battery_charge_type = val->intval;
    return 0;
}

int battery_writeable(power_supply *, power_supply_property psp) { return psp == vorel::POWER_SUPPLY_PROP_CHARGE_TYPE; }

int mains_get(power_supply *, power_supply_property psp, power_supply_value *val)
{
    if (psp != vorel::POWER_SUPPLY_PROP_ONLINE)
        return -22;
    val->intval = 1;
    return 0;
}

const power_supply_desc battery_desc = {
    .name = "test-battery",
    .type = vorel::POWER_SUPPLY_TYPE_BATTERY,
    .properties = battery_props,
    .num_properties = sizeof(battery_props) / sizeof(battery_props[0]),
    .get_property = battery_get,
    .set_property = battery_set,
    .property_is_writeable = battery_writeable,
};

const power_supply_desc mains_desc = {
    .name = "test-ac",
    .type = vorel::POWER_SUPPLY_TYPE_MAINS,
    .properties = mains_props,
    .num_properties = 1,
    .get_property = mains_get,
};

char battery_name[] = "test-battery";
char *mains_supplies[] = {battery_name};
// Static, so that no zeroing call is made: the image does not export memset.
power_supply_config battery_cfg;
power_supply_config mains_cfg = {.supplied_to = mains_supplies, .num_supplicants = 1};

void switch_to_charging(vorel::timer_list *)
{
    battery_status = vorel::POWER_SUPPLY_STATUS_CHARGING;
    ::power_supply_changed(battery);
}

bool is_error(const void *p) { return reinterpret_cast<unsigned long>(p) >= static_cast<unsigned long>(-4095); }

} // namespace

__attribute__((section(".init.text"))) static int kmod_psy_init()
{
    battery = ::power_supply_register(nullptr, &battery_desc, &battery_cfg);
    if (is_error(battery))
        return int(reinterpret_cast<long>(battery));
    mains = ::power_supply_register(nullptr, &mains_desc, &mains_cfg);
    if (is_error(mains)) {
        ::power_supply_unregister(battery);
        return int(reinterpret_cast<long>(mains));
    }
    ::timer_init_key(&switch_timer, switch_to_charging, 0, nullptr, nullptr);
    ::mod_timer(&switch_timer, static_cast<unsigned long>(get_jiffies_64()) + switch_delay_ticks);
    printk("kmod_psy: test-battery and test-ac registered\n");
    return 0;
}

static void kmod_psy_exit()
{
    ::timer_delete_sync(&switch_timer);
    ::power_supply_unregister(mains);
    ::power_supply_unregister(battery);
    printk("kmod_psy: supplies unregistered\n");
}

KMOD_MODULE(kmod_psy, kmod_psy_init, kmod_psy_exit);
