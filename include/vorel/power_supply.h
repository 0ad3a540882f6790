// The power-supply class "power_supply": batteries, mains adapters and other supplies that
// drivers register with the properties they report.  The class tracks which supplies feed
// which, lets other drivers add property extensions, answers property reads and writes, sends
// changes to its notifier chain, its LED triggers and a "change" uevent from each supply's
// change work, serves constant battery data read from the device tree, and shows one sysfs
// attribute per property.
#pragma once

#include <vorel/atomic.h>
#include <vorel/device.h>
#include <vorel/list.h>
#include <vorel/notifier.h>
#include <vorel/rwsem.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

struct fwnode_handle;
struct led_trigger;

// Property numbers; the sysfs attribute is the key in lower case, the uevent variable
// "POWER_SUPPLY_" followed by the key.
enum power_supply_property : int {
    // The enumerators after this one carry no explicit values, so position alone fixes each
    // number. An insertion in the middle renumbers everything below it, and code or tables indexed
    // by property number must then move in step.
    POWER_SUPPLY_PROP_STATUS = 0,
    POWER_SUPPLY_PROP_CHARGE_TYPE,
    POWER_SUPPLY_PROP_CHARGE_TYPES,
    POWER_SUPPLY_PROP_HEALTH,
    POWER_SUPPLY_PROP_PRESENT,
    POWER_SUPPLY_PROP_ONLINE,
    POWER_SUPPLY_PROP_AUTHENTIC,
    POWER_SUPPLY_PROP_TECHNOLOGY,
    POWER_SUPPLY_PROP_CYCLE_COUNT,
    POWER_SUPPLY_PROP_VOLTAGE_MAX,
    POWER_SUPPLY_PROP_VOLTAGE_MIN,
    POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN,
    POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN,
    POWER_SUPPLY_PROP_VOLTAGE_NOW,
    POWER_SUPPLY_PROP_VOLTAGE_AVG,
    POWER_SUPPLY_PROP_VOLTAGE_OCV,
    POWER_SUPPLY_PROP_VOLTAGE_BOOT,
    POWER_SUPPLY_PROP_CURRENT_MAX,
    POWER_SUPPLY_PROP_CURRENT_NOW,
    POWER_SUPPLY_PROP_CURRENT_AVG,
    POWER_SUPPLY_PROP_CURRENT_BOOT,
    POWER_SUPPLY_PROP_POWER_NOW,
    POWER_SUPPLY_PROP_POWER_AVG,
    POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN,
    POWER_SUPPLY_PROP_CHARGE_EMPTY_DESIGN,
    POWER_SUPPLY_PROP_CHARGE_FULL,
    POWER_SUPPLY_PROP_CHARGE_EMPTY,
    POWER_SUPPLY_PROP_CHARGE_NOW,
    POWER_SUPPLY_PROP_CHARGE_AVG,
    POWER_SUPPLY_PROP_CHARGE_COUNTER,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE,
    POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_START_THRESHOLD,
    POWER_SUPPLY_PROP_CHARGE_CONTROL_END_THRESHOLD,
    POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR,
    POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT,
    POWER_SUPPLY_PROP_INPUT_VOLTAGE_LIMIT,
    POWER_SUPPLY_PROP_INPUT_POWER_LIMIT,
    POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN,
    POWER_SUPPLY_PROP_ENERGY_EMPTY_DESIGN,
    POWER_SUPPLY_PROP_ENERGY_FULL,
    POWER_SUPPLY_PROP_ENERGY_EMPTY,
    POWER_SUPPLY_PROP_ENERGY_NOW,
    POWER_SUPPLY_PROP_ENERGY_AVG,
    POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_CAPACITY_ALERT_MIN,
    POWER_SUPPLY_PROP_CAPACITY_ALERT_MAX,
    POWER_SUPPLY_PROP_CAPACITY_ERROR_MARGIN,
    POWER_SUPPLY_PROP_CAPACITY_LEVEL,
    POWER_SUPPLY_PROP_TEMP,
    POWER_SUPPLY_PROP_TEMP_MAX,
    POWER_SUPPLY_PROP_TEMP_MIN,
    POWER_SUPPLY_PROP_TEMP_ALERT_MIN,
    POWER_SUPPLY_PROP_TEMP_ALERT_MAX,
    POWER_SUPPLY_PROP_TEMP_AMBIENT,
    POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN,
    POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX,
    POWER_SUPPLY_PROP_TIME_TO_EMPTY_NOW,
    POWER_SUPPLY_PROP_TIME_TO_EMPTY_AVG,
    POWER_SUPPLY_PROP_TIME_TO_FULL_NOW,
    POWER_SUPPLY_PROP_TIME_TO_FULL_AVG,
    POWER_SUPPLY_PROP_TYPE,
    POWER_SUPPLY_PROP_USB_TYPE,
    POWER_SUPPLY_PROP_SCOPE,
    POWER_SUPPLY_PROP_PRECHARGE_CURRENT,
    POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT,
    POWER_SUPPLY_PROP_CALIBRATE,
    POWER_SUPPLY_PROP_MANUFACTURE_YEAR,
    POWER_SUPPLY_PROP_MANUFACTURE_MONTH,
    POWER_SUPPLY_PROP_MANUFACTURE_DAY,
    POWER_SUPPLY_PROP_INTERNAL_RESISTANCE,
    POWER_SUPPLY_PROP_STATE_OF_HEALTH,
    POWER_SUPPLY_PROP_MODEL_NAME,
    POWER_SUPPLY_PROP_MANUFACTURER,
    POWER_SUPPLY_PROP_SERIAL_NUMBER,
};
// Derived from the last enumerator: SERIAL_NUMBER is 78, so the count is 79. A property appended
// after it must take its place in this expression, or a table sized by the count comes out one
// entry short.
constexpr int POWER_SUPPLY_PROP_COUNT = POWER_SUPPLY_PROP_SERIAL_NUMBER + 1;
// Three checkpoints along the list. Inserting or removing one entry before CAPACITY shifts all
// three numbers and stops the build. Swapping two neighbours that are not checked here leaves the
// numbers intact, so the order still needs care.
static_assert(POWER_SUPPLY_PROP_CAPACITY == 48 && POWER_SUPPLY_PROP_TYPE == 65 && POWER_SUPPLY_PROP_COUNT == 79);

// Supply types (the TYPE texts' indexes).
enum power_supply_type : int {
    // The numbers run from 0 to 12 by position. Since they index the texts, a new type goes in at
    // the same place in both lists; adding it at the end leaves the existing numbers alone.
    POWER_SUPPLY_TYPE_UNKNOWN = 0,
    POWER_SUPPLY_TYPE_BATTERY,
    POWER_SUPPLY_TYPE_UPS,
    POWER_SUPPLY_TYPE_MAINS,
    POWER_SUPPLY_TYPE_USB,
    POWER_SUPPLY_TYPE_USB_DCP,
    POWER_SUPPLY_TYPE_USB_CDP,
    POWER_SUPPLY_TYPE_USB_ACA,
    POWER_SUPPLY_TYPE_USB_TYPE_C,
    POWER_SUPPLY_TYPE_USB_PD,
    POWER_SUPPLY_TYPE_USB_PD_DRP,
    POWER_SUPPLY_TYPE_APPLE_BRICK_ID,
    POWER_SUPPLY_TYPE_WIRELESS,
};

// Values of the enumerated properties (indexes of their texts).
constexpr int POWER_SUPPLY_STATUS_UNKNOWN = 0, POWER_SUPPLY_STATUS_CHARGING = 1,
              POWER_SUPPLY_STATUS_DISCHARGING = 2, POWER_SUPPLY_STATUS_NOT_CHARGING = 3,
              POWER_SUPPLY_STATUS_FULL = 4;
constexpr int POWER_SUPPLY_CHARGE_TYPE_UNKNOWN = 0, POWER_SUPPLY_CHARGE_TYPE_NONE = 1,
              POWER_SUPPLY_CHARGE_TYPE_TRICKLE = 2, POWER_SUPPLY_CHARGE_TYPE_FAST = 3,
              POWER_SUPPLY_CHARGE_TYPE_STANDARD = 4, POWER_SUPPLY_CHARGE_TYPE_ADAPTIVE = 5,
              POWER_SUPPLY_CHARGE_TYPE_CUSTOM = 6, POWER_SUPPLY_CHARGE_TYPE_LONGLIFE = 7,
              POWER_SUPPLY_CHARGE_TYPE_BYPASS = 8;
constexpr int POWER_SUPPLY_HEALTH_UNKNOWN = 0, POWER_SUPPLY_HEALTH_GOOD = 1;
constexpr int POWER_SUPPLY_TECHNOLOGY_UNKNOWN = 0, POWER_SUPPLY_TECHNOLOGY_NiMH = 1,
              POWER_SUPPLY_TECHNOLOGY_LION = 2, POWER_SUPPLY_TECHNOLOGY_LIPO = 3,
              POWER_SUPPLY_TECHNOLOGY_LiFe = 4, POWER_SUPPLY_TECHNOLOGY_NiCd = 5,
              POWER_SUPPLY_TECHNOLOGY_LiMn = 6;
constexpr int POWER_SUPPLY_CHARGE_BEHAVIOUR_AUTO = 0, POWER_SUPPLY_CHARGE_BEHAVIOUR_INHIBIT_CHARGE = 1,
              POWER_SUPPLY_CHARGE_BEHAVIOUR_INHIBIT_CHARGE_AWAKE = 2,
              POWER_SUPPLY_CHARGE_BEHAVIOUR_FORCE_DISCHARGE = 3;
// Only the two ends are named. FULL is 5, not 1, because the value indexes the texts, and 1 to 4
// belong to the levels between.
constexpr int POWER_SUPPLY_CAPACITY_LEVEL_UNKNOWN = 0, POWER_SUPPLY_CAPACITY_LEVEL_FULL = 5;
constexpr int POWER_SUPPLY_USB_TYPE_UNKNOWN = 0, POWER_SUPPLY_USB_TYPE_SDP = 1, POWER_SUPPLY_USB_TYPE_DCP = 2,
              POWER_SUPPLY_USB_TYPE_CDP = 3;
constexpr int POWER_SUPPLY_SCOPE_UNKNOWN = 0, POWER_SUPPLY_SCOPE_SYSTEM = 1, POWER_SUPPLY_SCOPE_DEVICE = 2;

// The notifier chain's event: a property changed.
constexpr unsigned long PSY_EVENT_PROP_CHANGED = 0;

// The union has no tag: the property number passed beside it tells which member is meant, so both
// sides of a get or set must agree on it. Reading strval after intval was stored yields no valid
// pointer. strval holds just the address, so the text must stay alive for as long as the receiver
// uses it.
union power_supply_value {
    int intval;
    const char *strval;
};

struct power_supply;
struct power_supply_battery_info;

// What a driver states about its supply, with the callbacks that answer for it. power_supply
// refers to this record through its desc pointer and does not embed it, so the record desc points
// at must live as long as the supply uses it.
struct power_supply_desc {
    const char *name;
    power_supply_type type;
    u8 charge_behaviours;
    u32 charge_types;
    u32 usb_types;
    // The length is kept apart in num_properties, so the two must be changed together; a count
    // larger than the array makes a walk over it read past the end.
    const power_supply_property *properties;
    size_t num_properties;
    // The result goes out through val and the int reports success or failure, so a property value
    // never has to share its range with error codes. The driver finds its own state from psy, for
    // example through its drv_data.
    int (*get_property)(power_supply *psy, power_supply_property psp, power_supply_value *val);
    int (*set_property)(power_supply *psy, power_supply_property psp, const power_supply_value *val);
    // Positive: the property can be written.
    int (*property_is_writeable)(power_supply *psy, power_supply_property psp);
    // Returns nothing, so a driver has to deal with failures itself.
    void (*external_power_changed)(power_supply *psy);
    // Not read by the class.
    void (*set_charged)(power_supply *psy);
    bool no_thermal;
    int use_for_apm;
};

// The per-registration data, kept apart from the constant description. The supply has its own
// drv_data, supplied_to and num_supplicants fields of the same types.
struct power_supply_config {
    fwnode_handle *fwnode;
    void *drv_data;
    const attribute_group **attr_grp;
    // An array of num_supplicants strings; as with the property list, pointer and count have to
    // agree.
    char **supplied_to;
    size_t num_supplicants;
    bool no_wakeup_source;
};

// A property extension supplied by another driver.
struct power_supply_ext {
    const char *name;
    u8 charge_behaviours;
    u32 charge_types;
    const power_supply_property *properties;
    size_t num_properties;
    // Unlike the driver's own callback, this one also receives the extension and a data pointer.
    // The state of the extending driver comes in through data, since the supply's drv_data belongs
    // to the driver that registered the supply.
    int (*get_property)(power_supply *psy, const power_supply_ext *ext, void *data, power_supply_property psp,
                        power_supply_value *val);
    int (*set_property)(power_supply *psy, const power_supply_ext *ext, void *data, power_supply_property psp,
                        const power_supply_value *val);
    int (*property_is_writeable)(power_supply *psy, const power_supply_ext *ext, void *data,
                                 power_supply_property psp);
};

// Ties one extension to one supply. The extension itself is constant and has no list node, so this
// separate record carries the link, the providing device and the data pointer; the same extension
// can therefore be attached to several supplies with different data.
struct power_supply_ext_registration {
    list_head list;
    const power_supply_ext *ext;
    device *dev;
    void *data;
};

// The five battery triggers or the one "online" trigger of a supply.
struct power_supply {
    const power_supply_desc *desc;
    // The two directions of the feeding relation are held separately: supplied_to with
    // num_supplicants, and supplied_from with num_supplies. Using one array with the other's count
    // would overrun or cut short the walk.
    char **supplied_to;
    size_t num_supplicants;
    char **supplied_from;
    size_t num_supplies;
    void *drv_data;
    // Embedded by value, which is what lets to_power_supply() get from the device back to the
    // supply. The memory of the supply must therefore outlast all use of this device.
    device dev;
    // The work item lives inside the supply, so it must be neither pending nor running when the
    // supply's memory is freed. The same holds for deferred_register_work below.
    work_item changed_work;
    delayed_work deferred_register_work;
    spinlock_t changed_lock; // taken with interrupts disabled
    bool changed;
    bool update_groups;
    bool initialized;
    bool removing;
    atomic_t use_cnt;
    power_supply_battery_info *battery_info;
    // A sleeping lock, unlike changed_lock, so it may be held across code that sleeps. Whoever
    // looks up an extension has to keep it held while using the registration found, or the record
    // could be taken off the list meanwhile.
    rwsem extensions_sem;
    list_head extensions;
    // There are exactly five trigger pointers here, so the five battery triggers fill them all and
    // the single "online" trigger of another supply shares one of them. What a pointer means thus
    // depends on the kind of supply.
    led_trigger *trig;
    led_trigger *charging_trig;
    led_trigger *full_trig;
    led_trigger *charging_blink_full_solid_trig;
    led_trigger *charging_orange_full_green_trig;
};

// Subtracts the offset of the dev member and makes no check of the device's kind: a supply's
// parent or any other device gives a pointer to unrelated memory. The parameter is not const, so
// the const device given to power_supply_uevent() does not convert to it implicitly.
inline power_supply *to_power_supply(device *dev) { return container_of(dev, power_supply, dev); }

// Battery data.
struct power_supply_battery_ocv_table {
    int ocv; // microvolt
    int capacity; // percent
};
struct power_supply_resistance_temp_table {
    int temp; // degrees Celsius
    int resistance; // percent of the factory internal resistance
};
// Resistance in microohms at a battery voltage in microvolts. These are absolute values, whereas
// the temperature table above holds percentages: there, 150 with a factory resistance of 100000
// microohms means 150000 microohms.
struct power_supply_vbat_ri_table {
    int vbat_uv;
    int ri_uohm;
};
struct power_supply_maintenance_charge_table {
    int charge_current_max_ua;
    int charge_voltage_max_uv;
    int charge_safety_timer_minutes;
};

// Sizes the three parallel arrays ocv_temp, ocv_table and ocv_table_size, so an index from 0 to 19
// is valid in all of them.
constexpr int POWER_SUPPLY_OCV_TEMP_MAX = 20;

// The suffixes give the units: uwh, uah, uv, ua and uohm are millionths. A 3 Ah cell has
// charge_full_design_uah 3000000. As the fields are 32-bit ints, energy_full_design_uwh can reach
// about 2147 Wh before it overflows.
struct power_supply_battery_info {
    unsigned int technology;
    int energy_full_design_uwh;
    int charge_full_design_uah;
    int voltage_min_design_uv;
    int voltage_max_design_uv;
    int tricklecharge_current_ua;
    int precharge_current_ua;
    int precharge_voltage_max_uv;
    int charge_term_current_ua;
    int charge_restart_voltage_uv;
    int overvoltage_limit_uv;
    int constant_charge_current_max_ua;
    int constant_charge_voltage_max_uv;
    // An array of maintenance_charge_size steps, each with its own current, voltage and time
    // limit.
    const power_supply_maintenance_charge_table *maintenance_charge;
    int maintenance_charge_size;
    int alert_low_temp_charge_current_ua;
    int alert_low_temp_charge_voltage_uv;
    int alert_high_temp_charge_current_ua;
    int alert_high_temp_charge_voltage_uv;
    int factory_internal_resistance_uohm;
    int factory_internal_resistance_charging_uohm;
    // Entry i belongs with ocv_table[i] and ocv_table_size[i]: the temperature at which that table
    // applies. Reordering one array without the others would pair a temperature with the wrong
    // curve.
    int ocv_temp[POWER_SUPPLY_OCV_TEMP_MAX];
    int temp_ambient_alert_min;
    int temp_ambient_alert_max;
    int temp_alert_min;
    int temp_alert_max;
    int temp_min;
    int temp_max;
    power_supply_battery_ocv_table *ocv_table[POWER_SUPPLY_OCV_TEMP_MAX];
    int ocv_table_size[POWER_SUPPLY_OCV_TEMP_MAX];
    power_supply_resistance_temp_table *resist_table;
    int resist_table_size;
    // Charging and discharging have separate tables with separate lengths; the charging argument
    // of power_supply_vbat2ri() says which pair is meant.
    const power_supply_vbat_ri_table *vbat2ri_discharging;
    int vbat2ri_discharging_size;
    const power_supply_vbat_ri_table *vbat2ri_charging;
    int vbat2ri_charging_size;
    // In whole ohms, unlike the other resistances of this record, which are in microohms; mixing
    // them up is an error by a factor of a million.
    int bti_resistance_ohm;
    int bti_resistance_tolerance;
};

extern const device_class power_supply_class;
int power_supply_class_init();

// Registration and lookup.
power_supply *power_supply_register(device *parent, const power_supply_desc *desc, const power_supply_config *cfg);
power_supply *power_supply_register_no_ws(device *parent, const power_supply_desc *desc,
                                          const power_supply_config *cfg);
// By the usual devm convention the registration is undone when the parent device's driver
// detaches, so the caller does not unregister the supply itself.
power_supply *devm_power_supply_register(device *parent, const power_supply_desc *desc,
                                         const power_supply_config *cfg);
power_supply *devm_power_supply_register_no_ws(device *parent, const power_supply_desc *desc,
                                               const power_supply_config *cfg);
void power_supply_unregister(power_supply *psy);
// A supply obtained here is given back with power_supply_put() once the caller is done with it.
power_supply *power_supply_get_by_name(const char *name);
void power_supply_put(power_supply *psy);
power_supply *power_supply_get_by_reference(fwnode_handle *fwnode, const char *property);
power_supply *devm_power_supply_get_by_reference(device *dev, const char *property);
void *power_supply_get_drvdata(power_supply *psy);
int power_supply_powers(power_supply *psy, device *dev);
// The order of arguments differs: data comes first here, but second in the callback.
int power_supply_for_each_psy(void *data, int (*fn)(power_supply *psy, void *data));
// The block is linked into the chain, so it must stay valid until it has been taken off with
// power_supply_unreg_notifier().
int power_supply_reg_notifier(notifier_block *nb);
void power_supply_unreg_notifier(notifier_block *nb);

// Properties.
int power_supply_get_property(power_supply *psy, power_supply_property psp, power_supply_value *val);
int power_supply_get_property_direct(power_supply *psy, power_supply_property psp, power_supply_value *val);
int power_supply_set_property(power_supply *psy, power_supply_property psp, const power_supply_value *val);
int power_supply_set_property_direct(power_supply *psy, power_supply_property psp, const power_supply_value *val);
int power_supply_property_is_writeable(power_supply *psy, power_supply_property psp);
bool power_supply_has_property(power_supply *psy, power_supply_property psp);
void power_supply_external_power_changed(power_supply *psy);
// The notifier chain, LED triggers and uevent are served from the supply's change work, so a
// caller cannot count on them having run when this returns.
void power_supply_changed(power_supply *psy);
int power_supply_am_i_supplied(power_supply *psy);
int power_supply_is_system_supplied();
int power_supply_get_property_from_supplier(power_supply *psy, power_supply_property psp, power_supply_value *val);
// The registration record keeps ext, dev and data as pointers, so what they point to must remain
// valid until the extension is unregistered.
int power_supply_register_extension(power_supply *psy, const power_supply_ext *ext, device *dev, void *data);
// Takes no data or device, so the address of ext is what identifies the registration on this
// supply. The same ext registered twice on one supply could not be told apart here.
void power_supply_unregister_extension(power_supply *psy, const power_supply_ext *ext);
// The extension that provides the property, or null; called under the extensions semaphore.
const power_supply_ext_registration *power_supply_ext_for(power_supply *psy, power_supply_property psp);

// Battery data (power_supply_battery.cpp).
int power_supply_get_battery_info(power_supply *psy, power_supply_battery_info **info_out);
// Ends the use of info. Pointers taken from it, such as its resistance or capacity tables, must
// not be used afterwards.
void power_supply_put_battery_info(power_supply *psy, power_supply_battery_info *info);
bool power_supply_battery_info_has_prop(const power_supply_battery_info *info, power_supply_property psp);
int power_supply_battery_info_get_prop(const power_supply_battery_info *info, power_supply_property psp,
                                       power_supply_value *val);
// The points come as pairs, x0 with y0 and x1 with y1, followed by the x to look up. All are ints,
// so a wrong order still compiles. On the line from (0, 0) to (10, 100), x = 4 gives 40.
int fixp_linear_interpolate(int x0, int y0, int x1, int y1, int x);
int power_supply_temp2resist_simple(const power_supply_resistance_temp_table *table, int table_len, int temp);
int power_supply_ocv2cap_simple(const power_supply_battery_ocv_table *table, int table_len, int ocv);
int power_supply_vbat2ri(const power_supply_battery_info *info, int vbat_uv, bool charging);
// The length of the chosen table goes out through table_len, ready to be passed with the table to
// power_supply_ocv2cap_simple().
const power_supply_battery_ocv_table *power_supply_find_ocv2cap_table(const power_supply_battery_info *info,
                                                                      int temp, int *table_len);
// Takes ocv before temp. Both are ints, so swapping microvolts and degrees goes unnoticed by the
// compiler.
int power_supply_batinfo_ocv2cap(const power_supply_battery_info *info, int ocv, int temp);
bool power_supply_battery_bti_in_range(const power_supply_battery_info *info, int resistance);
const power_supply_maintenance_charge_table *
power_supply_get_maintenance_charging_setting(const power_supply_battery_info *info, int index);

// Sysfs, uevents and LED triggers (power_supply_sysfs.cpp, power_supply_leds.cpp).
void power_supply_init_attrs();
extern const attribute_group *const power_supply_attr_groups[];
int power_supply_uevent(const device *dev, uevent_env *env);
// The permitted set is an argument and no supply is passed, so the same helper can serve a
// driver's charge_behaviours and those of an extension.
int power_supply_charge_behaviour_parse(unsigned int available_behaviours, const char *buf);
ssize_t power_supply_charge_behaviour_show(device *dev, unsigned int available_behaviours, int current_behaviour,
                                           char *buf);
int power_supply_charge_types_parse(unsigned int available_types, const char *buf);
ssize_t power_supply_charge_types_show(device *dev, unsigned int available_types, int current_type, char *buf);
int power_supply_create_triggers(power_supply *psy);
void power_supply_remove_triggers(power_supply *psy);
int power_supply_update_leds(power_supply *psy);

} // namespace vorel
