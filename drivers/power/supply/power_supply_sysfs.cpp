// The user-visible side of the power-supply class: one sysfs attribute per property (named
// after its key in lower case, shown only when the supply has the property, writable when the
// driver or extension says so), the text forms of the enumerated properties with the list form
// of the available values, and the uevent variables "POWER_SUPPLY_NAME" and one per readable
// property.
#include <vorel/ctype.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/gfp.h>
#include <vorel/kstrtox.h>
#include <vorel/power_supply.h>
#include <vorel/printk.h>
#include <vorel/ratelimit.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>
#include <vorel/sysfs.h>
#include <vorel/utility.h>

namespace vorel {

namespace {

constexpr const char *type_text[] = {"Unknown", "Battery", "UPS",    "Mains",      "USB",     "USB_DCP", "USB_CDP",
                                     "USB_ACA", "USB_C",   "USB_PD", "USB_PD_DRP", "BrickID", "Wireless"};
constexpr const char *usb_type_text[] = {"Unknown", "SDP",    "DCP",        "CDP",            "ACA",    "C",
                                         "PD",      "PD_DRP", "PD_PPS",     "PD_SPR_AVS", "PD_PPS_SPR_AVS", "BrickID"};
constexpr const char *status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
constexpr const char *charge_type_text[] = {"Unknown", "N/A",    "Trickle",   "Fast",  "Standard",
                                            "Adaptive", "Custom", "Long Life", "Bypass"};
constexpr const char *health_text[] = {"Unknown",       "Good",          "Overheat",
                                       "Dead",          "Over voltage",  "Under voltage",
                                       "Unspecified failure", "Cold",    "Watchdog timer expire",
                                       "Safety timer expire", "Over current", "Calibration required",
                                       "Warm",          "Cool",          "Hot",
                                       "No battery",    "Blown fuse",    "Cell imbalance"};
constexpr const char *technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};
constexpr const char *capacity_level_text[] = {"Unknown", "Critical", "Low", "Normal", "High", "Full"};
constexpr const char *scope_text[] = {"Unknown", "System", "Device"};
constexpr const char *charge_behaviour_text[] = {"auto", "inhibit-charge", "inhibit-charge-awake", "force-discharge"};

constexpr size_t ATTR_NAME_MAX = 31;

// One row per property: its key, its attribute name (the key in lower case, made at start-up),
// the attribute, and the texts of an enumerated property.
struct power_supply_attr {
    const char *prop_name;
    char attr_name[ATTR_NAME_MAX];
    device_attribute dev_attr;
    const char *const *text_values;
    int text_values_len;
};

#define PSY_ATTR(key) {#key, {}, {}, nullptr, 0}
#define PSY_ENUM_ATTR(key, texts) {#key, {}, {}, texts, int(ARRAY_SIZE(texts))}

constinit power_supply_attr power_supply_attrs[POWER_SUPPLY_PROP_COUNT] = {
    PSY_ENUM_ATTR(STATUS, status_text),
    PSY_ENUM_ATTR(CHARGE_TYPE, charge_type_text),
    PSY_ENUM_ATTR(CHARGE_TYPES, charge_type_text),
    PSY_ENUM_ATTR(HEALTH, health_text),
    PSY_ATTR(PRESENT),
    PSY_ATTR(ONLINE),
    PSY_ATTR(AUTHENTIC),
    PSY_ENUM_ATTR(TECHNOLOGY, technology_text),
    PSY_ATTR(CYCLE_COUNT),
    PSY_ATTR(VOLTAGE_MAX),
    PSY_ATTR(VOLTAGE_MIN),
    PSY_ATTR(VOLTAGE_MAX_DESIGN),
    PSY_ATTR(VOLTAGE_MIN_DESIGN),
    PSY_ATTR(VOLTAGE_NOW),
    PSY_ATTR(VOLTAGE_AVG),
    PSY_ATTR(VOLTAGE_OCV),
    PSY_ATTR(VOLTAGE_BOOT),
    PSY_ATTR(CURRENT_MAX),
    PSY_ATTR(CURRENT_NOW),
    PSY_ATTR(CURRENT_AVG),
    PSY_ATTR(CURRENT_BOOT),
    PSY_ATTR(POWER_NOW),
    PSY_ATTR(POWER_AVG),
    PSY_ATTR(CHARGE_FULL_DESIGN),
    PSY_ATTR(CHARGE_EMPTY_DESIGN),
    PSY_ATTR(CHARGE_FULL),
    PSY_ATTR(CHARGE_EMPTY),
    PSY_ATTR(CHARGE_NOW),
    PSY_ATTR(CHARGE_AVG),
    PSY_ATTR(CHARGE_COUNTER),
    PSY_ATTR(CONSTANT_CHARGE_CURRENT),
    PSY_ATTR(CONSTANT_CHARGE_CURRENT_MAX),
    PSY_ATTR(CONSTANT_CHARGE_VOLTAGE),
    PSY_ATTR(CONSTANT_CHARGE_VOLTAGE_MAX),
    PSY_ATTR(CHARGE_CONTROL_LIMIT),
    PSY_ATTR(CHARGE_CONTROL_LIMIT_MAX),
    PSY_ATTR(CHARGE_CONTROL_START_THRESHOLD),
    PSY_ATTR(CHARGE_CONTROL_END_THRESHOLD),
    PSY_ENUM_ATTR(CHARGE_BEHAVIOUR, charge_behaviour_text),
    PSY_ATTR(INPUT_CURRENT_LIMIT),
    PSY_ATTR(INPUT_VOLTAGE_LIMIT),
    PSY_ATTR(INPUT_POWER_LIMIT),
    PSY_ATTR(ENERGY_FULL_DESIGN),
    PSY_ATTR(ENERGY_EMPTY_DESIGN),
    PSY_ATTR(ENERGY_FULL),
    PSY_ATTR(ENERGY_EMPTY),
    PSY_ATTR(ENERGY_NOW),
    PSY_ATTR(ENERGY_AVG),
    PSY_ATTR(CAPACITY),
    PSY_ATTR(CAPACITY_ALERT_MIN),
    PSY_ATTR(CAPACITY_ALERT_MAX),
    PSY_ATTR(CAPACITY_ERROR_MARGIN),
    PSY_ENUM_ATTR(CAPACITY_LEVEL, capacity_level_text),
    PSY_ATTR(TEMP),
    PSY_ATTR(TEMP_MAX),
    PSY_ATTR(TEMP_MIN),
    PSY_ATTR(TEMP_ALERT_MIN),
    PSY_ATTR(TEMP_ALERT_MAX),
    PSY_ATTR(TEMP_AMBIENT),
    PSY_ATTR(TEMP_AMBIENT_ALERT_MIN),
    PSY_ATTR(TEMP_AMBIENT_ALERT_MAX),
    PSY_ATTR(TIME_TO_EMPTY_NOW),
    PSY_ATTR(TIME_TO_EMPTY_AVG),
    PSY_ATTR(TIME_TO_FULL_NOW),
    PSY_ATTR(TIME_TO_FULL_AVG),
    PSY_ENUM_ATTR(TYPE, type_text),
    PSY_ENUM_ATTR(USB_TYPE, usb_type_text),
    PSY_ENUM_ATTR(SCOPE, scope_text),
    PSY_ATTR(PRECHARGE_CURRENT),
    PSY_ATTR(CHARGE_TERM_CURRENT),
    PSY_ATTR(CALIBRATE),
    PSY_ATTR(MANUFACTURE_YEAR),
    PSY_ATTR(MANUFACTURE_MONTH),
    PSY_ATTR(MANUFACTURE_DAY),
    PSY_ATTR(INTERNAL_RESISTANCE),
    PSY_ATTR(STATE_OF_HEALTH),
    PSY_ATTR(MODEL_NAME),
    PSY_ATTR(MANUFACTURER),
    PSY_ATTR(SERIAL_NUMBER),
};

// The attributes of the one group, in property order, and the "extensions" directory.
constinit sysfs_attribute *power_supply_attr_list[POWER_SUPPLY_PROP_COUNT + 1];
constinit sysfs_attribute *power_supply_extension_attrs[] = {nullptr};

int attr_index(const device_attribute *attr)
{
    for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++)
        if (&power_supply_attrs[i].dev_attr == attr)
            return i;
    return -1;
}

DEFINE_RATELIMIT_STATE(report_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// The list form: every available value's label (at most 31 characters, spaces turned into
// underscores) and a blank, the current one in brackets; the last blank becomes a newline.
ssize_t show_enum_with_available(device *dev, const char *const *labels, int label_count,
                                 unsigned int available, int current_value, char *buf)
{
    bool match = false, available_any = false;
    size_t count = 0;
    for (int i = 0; i < label_count && i < 32; i++) {
        if (!(available & (1u << i)))
            continue;
        available_any = true;
        char label[32];
        strscpy(label, labels[i], sizeof(label));
        strreplace(label, ' ', '_');
        if (i == current_value) {
            count += size_t(sysfs_emit_at(buf, int(count), "[%s] ", label));
            match = true;
        } else {
            count += size_t(sysfs_emit_at(buf, int(count), "%s ", label));
        }
    }
    if (!match) {
        dev_warn(dev, "driver reporting unavailable enum value %d\n", current_value);
        return -EINVAL;
    }
    if (available_any && count)
        buf[count - 1] = '\n';
    return ssize_t(count);
}

// Whether the text names the label: exactly, ignoring one trailing newline, or (when
// underscores may stand for spaces) with an underscore wherever the label has a space.
bool text_matches(const char *label, const char *text, bool underscores)
{
    if (!underscores)
        return sysfs_streq(label, text);
    while (*label && *text) {
        if (*label != *text && !(*label == ' ' && *text == '_'))
            return false;
        label++;
        text++;
    }
    return !*label && (!*text || (text[0] == '\n' && !text[1]));
}

int match_text(const char *const *labels, int count, const char *text)
{
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < count; i++)
            if (text_matches(labels[i], text, pass))
                return i;
    return -EINVAL;
}

// Formats a property for sysfs (list forms for charge types and behaviours) or for a uevent.
ssize_t power_supply_format_property(device *dev, bool uevent, device_attribute *attr, char *buf)
{
    power_supply *psy = to_power_supply(dev);
    int psp = attr_index(attr);
    if (psp < 0)
        return -EINVAL;
    const power_supply_attr *pwr_attr = &power_supply_attrs[psp];
    power_supply_value value;
    if (psp == POWER_SUPPLY_PROP_TYPE) {
        value.intval = psy->desc->type;
    } else {
        int ret = power_supply_get_property(psy, power_supply_property(psp), &value);
        if (ret < 0) {
            if (ret != -ENODATA && ret != -EINVAL && ret != -ENODEV && ret != -EAGAIN &&
                __ratelimit(&report_ratelimit))
                dev_err(dev, "driver failed to report `%s' property: %zd\n", pwr_attr->attr_name, ssize_t(ret));
            return ret;
        }
    }
    switch (psp) {
    case POWER_SUPPLY_PROP_USB_TYPE:
        return show_enum_with_available(dev, usb_type_text, int(ARRAY_SIZE(usb_type_text)), psy->desc->usb_types,
                                        value.intval, buf);
    case POWER_SUPPLY_PROP_CHARGE_TYPES:
    case POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR:
        if (!uevent) {
            down_read(&psy->extensions_sem);
            const power_supply_ext_registration *reg = power_supply_ext_for(psy, power_supply_property(psp));
            unsigned mask;
            if (psp == POWER_SUPPLY_PROP_CHARGE_TYPES)
                mask = reg ? reg->ext->charge_types : psy->desc->charge_types;
            else
                mask = reg ? reg->ext->charge_behaviours : psy->desc->charge_behaviours;
            up_read(&psy->extensions_sem);
            return psp == POWER_SUPPLY_PROP_CHARGE_TYPES
                       ? power_supply_charge_types_show(dev, mask, value.intval, buf)
                       : power_supply_charge_behaviour_show(dev, mask, value.intval, buf);
        }
        break;
    case POWER_SUPPLY_PROP_MODEL_NAME:
    case POWER_SUPPLY_PROP_MANUFACTURER:
    case POWER_SUPPLY_PROP_SERIAL_NUMBER:
        return sysfs_emit(buf, "%s\n", value.strval ? value.strval : "");
    default:
        break;
    }
    if (pwr_attr->text_values_len > 0 && value.intval >= 0 && value.intval < pwr_attr->text_values_len)
        return sysfs_emit(buf, "%s\n", pwr_attr->text_values[value.intval]);
    return sysfs_emit(buf, "%d\n", value.intval);
}

ssize_t power_supply_show_property(device *dev, device_attribute *attr, char *buf)
{
    return power_supply_format_property(dev, false, attr, buf);
}

ssize_t power_supply_store_property(device *dev, device_attribute *attr, const char *buf, size_t count)
{
    power_supply *psy = to_power_supply(dev);
    int psp = attr_index(attr);
    if (psp < 0)
        return -EINVAL;
    const power_supply_attr *pwr_attr = &power_supply_attrs[psp];
    int ret = -EINVAL;
    if (pwr_attr->text_values_len > 0)
        ret = match_text(pwr_attr->text_values, pwr_attr->text_values_len, buf);
    if (ret < 0) {
        int rc = kstrtoint(buf, 10, &ret);
        if (rc)
            return rc;
    }
    power_supply_value value;
    value.intval = ret;
    ret = power_supply_set_property(psy, power_supply_property(psp), &value);
    return ret < 0 ? ret : ssize_t(count);
}

umode_t power_supply_attr_is_visible(kobject *kobj, sysfs_attribute *, int attrno)
{
    if (attrno < 0 || attrno >= POWER_SUPPLY_PROP_COUNT || !power_supply_attrs[attrno].prop_name)
        return 0;
    if (attrno == POWER_SUPPLY_PROP_TYPE)
        return 0444;
    power_supply *psy = to_power_supply(kobj_to_dev(kobj));
    auto psp = power_supply_property(attrno);
    if (!power_supply_has_property(psy, psp))
        return 0;
    return power_supply_property_is_writeable(psy, psp) > 0 ? 0644 : 0444;
}

const attribute_group power_supply_attr_group = {
    .is_visible = power_supply_attr_is_visible,
    .attrs = power_supply_attr_list,
};

const attribute_group power_supply_extension_group = {
    .name = "extensions",
    .attrs = power_supply_extension_attrs,
};

} // namespace

const attribute_group *const power_supply_attr_groups[] = {&power_supply_attr_group, &power_supply_extension_group,
                                                           nullptr};

void power_supply_init_attrs()
{
    for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++) {
        power_supply_attr *attr = &power_supply_attrs[i];
        if (!attr->prop_name) {
            pr_warn("%s: Property %d skipped because it is missing from power_supply_attrs\n",
                    "power_supply_init_attrs", i);
            snprintf(attr->attr_name, sizeof(attr->attr_name), "_err_%d", i);
        } else {
            size_t j = 0;
            for (; attr->prop_name[j] && j < sizeof(attr->attr_name) - 1; j++)
                attr->attr_name[j] = char(tolower(attr->prop_name[j]));
            attr->attr_name[j] = 0;
        }
        attr->dev_attr.attr.name = attr->attr_name;
        attr->dev_attr.attr.mode = 0444;
        attr->dev_attr.show = power_supply_show_property;
        attr->dev_attr.store = power_supply_store_property;
        power_supply_attr_list[i] = &attr->dev_attr.attr;
    }
}

int power_supply_charge_behaviour_parse(unsigned int available_behaviours, const char *buf)
{
    int i = match_text(charge_behaviour_text, int(ARRAY_SIZE(charge_behaviour_text)), buf);
    // Behaviours match exactly only: their labels have no spaces.
    if (i < 0 || !(available_behaviours & (1u << i)))
        return -EINVAL;
    return i;
}
EXPORT_SYMBOL(power_supply_charge_behaviour_parse);

ssize_t power_supply_charge_behaviour_show(device *dev, unsigned int available_behaviours, int current_behaviour,
                                           char *buf)
{
    return show_enum_with_available(dev, charge_behaviour_text, int(ARRAY_SIZE(charge_behaviour_text)),
                                    available_behaviours, current_behaviour, buf);
}
EXPORT_SYMBOL(power_supply_charge_behaviour_show);

int power_supply_charge_types_parse(unsigned int available_types, const char *buf)
{
    int i = match_text(charge_type_text, int(ARRAY_SIZE(charge_type_text)), buf);
    if (i < 0 || !(available_types & (1u << i)))
        return -EINVAL;
    return i;
}
EXPORT_SYMBOL(power_supply_charge_types_parse);

ssize_t power_supply_charge_types_show(device *dev, unsigned int available_types, int current_type, char *buf)
{
    return show_enum_with_available(dev, charge_type_text, int(ARRAY_SIZE(charge_type_text)), available_types,
                                    current_type, buf);
}
EXPORT_SYMBOL(power_supply_charge_types_show);

int power_supply_uevent(const device *cdev, uevent_env *env)
{
    device *dev = const_cast<device *>(cdev);
    power_supply *psy = to_power_supply(dev);
    if (!psy->desc)
        return 0;
    int ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->desc->name);
    if (ret || psy->removing)
        return ret;
    char *prop_buf = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
    if (!prop_buf)
        return -ENOMEM;
    // TYPE first, then every property in order (TYPE again at its number).
    for (int n = -1; n < POWER_SUPPLY_PROP_COUNT; n++) {
        int psp = n < 0 ? int(POWER_SUPPLY_PROP_TYPE) : n;
        ssize_t len = power_supply_format_property(dev, true, &power_supply_attrs[psp].dev_attr, prop_buf);
        // Properties it does not have or cannot tell now are left out.  The "add" event comes
        // before the supply is in use (-EAGAIN): it is sent with what can be read.
        if (len == -ENODATA || len == -EINVAL || len == -ENODEV || len == -EAGAIN)
            continue;
        if (len < 0) {
            ret = int(len);
            break;
        }
        if (char *nl = strchr(prop_buf, '\n'))
            *nl = 0;
        ret = add_uevent_var(env, "POWER_SUPPLY_%s=%s", power_supply_attrs[psp].prop_name, prop_buf);
        if (ret)
            break;
    }
    free_page(reinterpret_cast<unsigned long>(prop_buf));
    return ret;
}

} // namespace vorel
