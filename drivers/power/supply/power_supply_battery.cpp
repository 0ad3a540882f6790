// Constant battery data: the "simple-battery" node a supply's "monitored-battery" reference
// names (chemistry, design values, charge currents, temperature limits, open-circuit-voltage
// and resistance tables), the properties it answers for battery supplies, and the integer
// table lookups battery drivers use (voltage to capacity, temperature to resistance, voltage
// to internal resistance).
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/export.h>
#include <vorel/fwnode.h>
#include <vorel/power_supply.h>
#include <vorel/printk.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr int int_max = __INT_MAX__;
constexpr int int_min = -__INT_MAX__ - 1;

void free_tables(power_supply_battery_info *info)
{
    for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++)
        kfree(info->ocv_table[i]);
    kfree(info->resist_table);
    kfree(info);
}

// One u32 into *out when the property is there.
void read_u32_opt(fwnode_handle *fw, const char *name, int *out)
{
    u32 v;
    if (!fwnode_property_read_u32(fw, name, &v))
        *out = int(v);
}

// A (min, max) pair when both cells are there.
void read_pair(fwnode_handle *fw, const char *name, int *min, int *max)
{
    u32 v[2];
    if (fwnode_property_read_u32_array(fw, name, nullptr, 0) == 2 && !fwnode_property_read_u32_array(fw, name, v, 2)) {
        *min = int(v[0]);
        *max = int(v[1]);
    }
}

struct chemistry {
    const char *name;
    unsigned value;
};
constexpr chemistry chemistries[] = {
    {"nickel-cadmium", POWER_SUPPLY_TECHNOLOGY_NiCd},
    {"nickel-metal-hydride", POWER_SUPPLY_TECHNOLOGY_NiMH},
    {"lithium-ion", POWER_SUPPLY_TECHNOLOGY_LION},
    {"lithium-ion-polymer", POWER_SUPPLY_TECHNOLOGY_LIPO},
    {"lithium-ion-iron-phosphate", POWER_SUPPLY_TECHNOLOGY_LiFe},
    {"lithium-ion-manganese-oxide", POWER_SUPPLY_TECHNOLOGY_LiMn},
};

// Reads a table of pairs of cells into a new array of count pairs; -EINVAL for an odd or
// unreadable table.
int read_pairs(fwnode_handle *fw, const char *name, int **out, int *count)
{
    int cells = fwnode_property_read_u32_array(fw, name, nullptr, 0);
    if (cells <= 0 || (cells & 1))
        return -EINVAL;
    auto *buf = static_cast<u32 *>(kcalloc(size_t(cells), sizeof(u32), GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int rc = fwnode_property_read_u32_array(fw, name, buf, size_t(cells));
    if (rc) {
        kfree(buf);
        return rc;
    }
    *out = reinterpret_cast<int *>(buf);
    *count = cells / 2;
    return 0;
}

// Fills the record from the battery node; on failure the tables read so far stay in the
// record for the caller to free.
int read_battery_node(fwnode_handle *node, power_supply_battery_info *info)
{
    info->technology = POWER_SUPPLY_TECHNOLOGY_UNKNOWN;
    int *ints[] = {&info->energy_full_design_uwh, &info->charge_full_design_uah,
                   &info->voltage_min_design_uv, &info->voltage_max_design_uv,
                   &info->tricklecharge_current_ua, &info->precharge_current_ua,
                   &info->precharge_voltage_max_uv, &info->charge_term_current_ua,
                   &info->charge_restart_voltage_uv, &info->overvoltage_limit_uv,
                   &info->constant_charge_current_max_ua, &info->constant_charge_voltage_max_uv,
                   &info->alert_low_temp_charge_current_ua, &info->alert_low_temp_charge_voltage_uv,
                   &info->alert_high_temp_charge_current_ua, &info->alert_high_temp_charge_voltage_uv,
                   &info->factory_internal_resistance_uohm, &info->factory_internal_resistance_charging_uohm,
                   &info->bti_resistance_ohm, &info->bti_resistance_tolerance};
    for (int *p : ints)
        *p = -EINVAL;
    info->temp_ambient_alert_min = info->temp_alert_min = info->temp_min = int_min;
    info->temp_ambient_alert_max = info->temp_alert_max = info->temp_max = int_max;
    for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
        info->ocv_temp[i] = -EINVAL;
        info->ocv_table_size[i] = -EINVAL;
    }

    const char *value;
    if (!fwnode_property_read_string(node, "device-chemistry", &value)) {
        bool known = false;
        for (const chemistry &c : chemistries)
            if (!strcmp(value, c.name)) {
                info->technology = c.value;
                known = true;
            }
        if (!known)
            pr_warn("%s unknown battery type\n", value);
    }
    read_u32_opt(node, "energy-full-design-microwatt-hours", &info->energy_full_design_uwh);
    read_u32_opt(node, "charge-full-design-microamp-hours", &info->charge_full_design_uah);
    read_u32_opt(node, "voltage-min-design-microvolt", &info->voltage_min_design_uv);
    read_u32_opt(node, "voltage-max-design-microvolt", &info->voltage_max_design_uv);
    read_u32_opt(node, "trickle-charge-current-microamp", &info->tricklecharge_current_ua);
    read_u32_opt(node, "precharge-current-microamp", &info->precharge_current_ua);
    read_u32_opt(node, "precharge-upper-limit-microvolt", &info->precharge_voltage_max_uv);
    read_u32_opt(node, "charge-term-current-microamp", &info->charge_term_current_ua);
    read_u32_opt(node, "re-charge-voltage-microvolt", &info->charge_restart_voltage_uv);
    read_u32_opt(node, "over-voltage-threshold-microvolt", &info->overvoltage_limit_uv);
    read_u32_opt(node, "constant-charge-current-max-microamp", &info->constant_charge_current_max_ua);
    read_u32_opt(node, "constant-charge-voltage-max-microvolt", &info->constant_charge_voltage_max_uv);
    read_u32_opt(node, "factory-internal-resistance-micro-ohms", &info->factory_internal_resistance_uohm);
    read_pair(node, "ambient-celsius", &info->temp_ambient_alert_min, &info->temp_ambient_alert_max);
    read_pair(node, "alert-celsius", &info->temp_alert_min, &info->temp_alert_max);
    read_pair(node, "operating-range-celsius", &info->temp_min, &info->temp_max);

    int len = fwnode_property_read_u32_array(node, "ocv-capacity-celsius", nullptr, 0);
    if (len < 0 && len != -EINVAL)
        return len;
    // Present but not whole cells reads as -EINVAL too: refused, not taken as absent.
    if (len == -EINVAL && fwnode_property_present(node, "ocv-capacity-celsius"))
        return -EINVAL;
    if (len > POWER_SUPPLY_OCV_TEMP_MAX) {
        pr_err("Too many temperature values\n");
        return -EINVAL;
    }
    if (len > 0) {
        u32 temps[POWER_SUPPLY_OCV_TEMP_MAX];
        int rc = fwnode_property_read_u32_array(node, "ocv-capacity-celsius", temps, size_t(len));
        if (rc)
            return rc;
        for (int i = 0; i < len; i++)
            info->ocv_temp[i] = int(temps[i]);
    }
    for (int index = 0; index < len; index++) {
        char name[32];
        snprintf(name, sizeof(name), "ocv-capacity-table-%d", index);
        int *pairs, count;
        int rc = read_pairs(node, name, &pairs, &count);
        if (rc == -ENOMEM)
            return rc;
        if (rc) {
            pr_err("failed to get %s\n", name);
            return -EINVAL;
        }
        info->ocv_table[index] = reinterpret_cast<power_supply_battery_ocv_table *>(pairs);
        info->ocv_table_size[index] = count;
    }

    int cells = fwnode_property_read_u32_array(node, "resistance-temp-table", nullptr, 0);
    if (cells == -EINVAL && fwnode_property_present(node, "resistance-temp-table"))
        return -EINVAL;
    if (cells > 0) {
        int *pairs, count;
        int rc = read_pairs(node, "resistance-temp-table", &pairs, &count);
        if (rc)
            return rc;
        info->resist_table = reinterpret_cast<power_supply_resistance_temp_table *>(pairs);
        info->resist_table_size = count;
    }
    return 0;
}

} // namespace

int power_supply_get_battery_info(power_supply *psy, power_supply_battery_info **info_out)
{
    fwnode_handle *fw = psy->dev.fwnode;
    if (!fw && psy->dev.parent)
        fw = psy->dev.parent->fwnode;
    if (!fw)
        return -ENOENT;
    fwnode_handle *node = fwnode_find_reference(fw, "monitored-battery", 0);
    if (IS_ERR(node))
        return int(PTR_ERR(node));
    const char *value;
    int rc = fwnode_property_read_string(node, "compatible", &value);
    if (!rc && strcmp("simple-battery", value))
        rc = -ENODEV;
    power_supply_battery_info *info = nullptr;
    if (!rc) {
        info = static_cast<power_supply_battery_info *>(kzalloc(sizeof(power_supply_battery_info), GFP_KERNEL));
        rc = info ? read_battery_node(node, info) : -ENOMEM;
    }
    fwnode_handle_put(node);
    if (rc) {
        if (info)
            free_tables(info);
        return rc;
    }
    *info_out = info;
    return 0;
}
EXPORT_SYMBOL(power_supply_get_battery_info);

void power_supply_put_battery_info(power_supply *psy, power_supply_battery_info *info)
{
    if (psy && psy->battery_info == info)
        psy->battery_info = nullptr;
    free_tables(info);
}
EXPORT_SYMBOL(power_supply_put_battery_info);

namespace {

// Where each property lives in the record, and which test says it is there.
enum class presence { technology, non_negative, not_int_max, not_int_min };
struct battery_prop {
    power_supply_property psp;
    int power_supply_battery_info::*field;
    presence when;
};
constexpr battery_prop battery_props[] = {
    {POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN, &power_supply_battery_info::voltage_max_design_uv, presence::non_negative},
    {POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN, &power_supply_battery_info::voltage_min_design_uv, presence::non_negative},
    {POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN, &power_supply_battery_info::charge_full_design_uah, presence::non_negative},
    {POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX, &power_supply_battery_info::constant_charge_current_max_ua,
     presence::non_negative},
    {POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX, &power_supply_battery_info::constant_charge_voltage_max_uv,
     presence::non_negative},
    {POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN, &power_supply_battery_info::energy_full_design_uwh, presence::non_negative},
    {POWER_SUPPLY_PROP_PRECHARGE_CURRENT, &power_supply_battery_info::precharge_current_ua, presence::non_negative},
    {POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT, &power_supply_battery_info::charge_term_current_ua, presence::non_negative},
    {POWER_SUPPLY_PROP_TEMP_MAX, &power_supply_battery_info::temp_max, presence::not_int_max},
    {POWER_SUPPLY_PROP_TEMP_ALERT_MAX, &power_supply_battery_info::temp_alert_max, presence::not_int_max},
    {POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX, &power_supply_battery_info::temp_ambient_alert_max, presence::not_int_max},
    {POWER_SUPPLY_PROP_TEMP_MIN, &power_supply_battery_info::temp_min, presence::not_int_min},
    {POWER_SUPPLY_PROP_TEMP_ALERT_MIN, &power_supply_battery_info::temp_alert_min, presence::not_int_min},
    {POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN, &power_supply_battery_info::temp_ambient_alert_min, presence::not_int_min},
};

const battery_prop *find_battery_prop(const power_supply_battery_info *info, power_supply_property psp)
{
    for (const battery_prop &p : battery_props) {
        if (p.psp != psp)
            continue;
        int v = info->*p.field;
        switch (p.when) {
        case presence::non_negative:
            return v >= 0 ? &p : nullptr;
        case presence::not_int_max:
            return v != int_max ? &p : nullptr;
        case presence::not_int_min:
            return v != int_min ? &p : nullptr;
        case presence::technology:
            break;
        }
    }
    return nullptr;
}

} // namespace

bool power_supply_battery_info_has_prop(const power_supply_battery_info *info, power_supply_property psp)
{
    if (!info)
        return false;
    if (psp == POWER_SUPPLY_PROP_TECHNOLOGY)
        return info->technology != POWER_SUPPLY_TECHNOLOGY_UNKNOWN;
    return find_battery_prop(info, psp);
}
EXPORT_SYMBOL(power_supply_battery_info_has_prop);

int power_supply_battery_info_get_prop(const power_supply_battery_info *info, power_supply_property psp,
                                       power_supply_value *val)
{
    if (!power_supply_battery_info_has_prop(info, psp))
        return -EINVAL;
    val->intval = psp == POWER_SUPPLY_PROP_TECHNOLOGY ? int(info->technology) : info->*find_battery_prop(info, psp)->field;
    return 0;
}
EXPORT_SYMBOL(power_supply_battery_info_get_prop);

int fixp_linear_interpolate(int x0, int y0, int x1, int y1, int x)
{
    if (y0 == y1 || x == x0)
        return y0;
    if (x1 == x0 || x == x1)
        return y1;
    // The product is taken in 64 bits: microvolts times micro-ohms overflow 32.
    return y0 + int(s64(y1 - y0) * (x - x0) / (x1 - x0));
}

namespace {

// The lookup over a table of {key, value} pairs sorted by descending key.
int lookup_descending(const int *pairs, int len, int key)
{
    int i;
    for (i = 0; i < len; i++)
        if (key > pairs[2 * i])
            break;
    if (i == len)
        return pairs[2 * (len - 1) + 1];
    if (i == 0)
        return pairs[1];
    return fixp_linear_interpolate(pairs[2 * (i - 1)], pairs[2 * (i - 1) + 1], pairs[2 * i], pairs[2 * i + 1], key);
}

} // namespace

int power_supply_temp2resist_simple(const power_supply_resistance_temp_table *table, int table_len, int temp)
{
    static_assert(sizeof(power_supply_resistance_temp_table) == 2 * sizeof(int));
    if (!table || table_len <= 0)
        return -EINVAL;
    return lookup_descending(&table->temp, table_len, temp);
}
EXPORT_SYMBOL(power_supply_temp2resist_simple);

int power_supply_ocv2cap_simple(const power_supply_battery_ocv_table *table, int table_len, int ocv)
{
    static_assert(sizeof(power_supply_battery_ocv_table) == 2 * sizeof(int));
    if (!table || table_len <= 0)
        return -EINVAL;
    return lookup_descending(&table->ocv, table_len, ocv);
}
EXPORT_SYMBOL(power_supply_ocv2cap_simple);

int power_supply_vbat2ri(const power_supply_battery_info *info, int vbat_uv, bool charging)
{
    const power_supply_vbat_ri_table *table = info->vbat2ri_discharging;
    int len = info->vbat2ri_discharging_size;
    if (charging && info->vbat2ri_charging) {
        table = info->vbat2ri_charging;
        len = info->vbat2ri_charging_size;
    }
    if (!table || len <= 0 || vbat_uv > table[0].vbat_uv) {
        if (charging && info->factory_internal_resistance_charging_uohm > 0)
            return info->factory_internal_resistance_charging_uohm;
        return info->factory_internal_resistance_uohm;
    }
    // The first entry at or below the voltage; never past the last one.
    int i = 0;
    while (i < len && vbat_uv < table[i].vbat_uv)
        i++;
    if (i == len)
        return table[len - 1].ri_uohm;
    if (i == 0)
        return table[0].ri_uohm;
    return fixp_linear_interpolate(table[i - 1].vbat_uv, table[i - 1].ri_uohm, table[i].vbat_uv, table[i].ri_uohm,
                                   vbat_uv);
}
EXPORT_SYMBOL(power_supply_vbat2ri);

const power_supply_battery_ocv_table *power_supply_find_ocv2cap_table(const power_supply_battery_info *info,
                                                                      int temp, int *table_len)
{
    if (!info->ocv_table[0])
        return nullptr;
    int best = 0, best_delta = int_max;
    for (int i = 0; i < POWER_SUPPLY_OCV_TEMP_MAX; i++) {
        if (!info->ocv_table[i])
            break;
        int delta = temp > info->ocv_temp[i] ? temp - info->ocv_temp[i] : info->ocv_temp[i] - temp;
        if (delta < best_delta) {
            best_delta = delta;
            best = i;
        }
    }
    *table_len = info->ocv_table_size[best];
    return info->ocv_table[best];
}
EXPORT_SYMBOL(power_supply_find_ocv2cap_table);

int power_supply_batinfo_ocv2cap(const power_supply_battery_info *info, int ocv, int temp)
{
    int len;
    const power_supply_battery_ocv_table *table = power_supply_find_ocv2cap_table(info, temp, &len);
    if (!table)
        return -EINVAL;
    return power_supply_ocv2cap_simple(table, len, ocv);
}
EXPORT_SYMBOL(power_supply_batinfo_ocv2cap);

bool power_supply_battery_bti_in_range(const power_supply_battery_info *info, int resistance)
{
    if (info->bti_resistance_ohm <= 0)
        return false;
    if (info->bti_resistance_tolerance <= 0)
        return resistance == info->bti_resistance_ohm;
    int delta = info->bti_resistance_ohm * info->bti_resistance_tolerance / 100;
    return resistance >= info->bti_resistance_ohm - delta && resistance <= info->bti_resistance_ohm + delta;
}
EXPORT_SYMBOL(power_supply_battery_bti_in_range);

const power_supply_maintenance_charge_table *
power_supply_get_maintenance_charging_setting(const power_supply_battery_info *info, int index)
{
    if (index < 0 || index >= info->maintenance_charge_size)
        return nullptr;
    return &info->maintenance_charge[index];
}
EXPORT_SYMBOL(power_supply_get_maintenance_charging_setting);

} // namespace vorel
