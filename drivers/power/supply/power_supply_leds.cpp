// LED triggers that follow a supply: for a battery "NAME-charging-or-full", "NAME-charging",
// "NAME-full", "NAME-charging-blink-full-solid" and the multi-colour
// "NAME-charging-orange-full-green", for any other supply "NAME-online".  Each is updated on
// every change of its supply and when an LED takes it.
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/kasprintf.h>
#include <vorel/leds.h>
#include <vorel/power_supply.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

// A trigger of a supply: activation finds its supply back through it.
struct psy_trigger {
    led_trigger trig;
    power_supply *psy;
};

int psy_trigger_activate(led_device *led)
{
    power_supply_update_leds(container_of(led->trigger, psy_trigger, trig)->psy);
    return 0;
}

void free_trigger(led_trigger *trig)
{
    if (!trig)
        return;
    kfree(const_cast<char *>(trig->name));
    kfree(container_of(trig, psy_trigger, trig));
}

int create_trigger(power_supply *psy, led_trigger **slot, const char *suffix)
{
    auto *t = static_cast<psy_trigger *>(kzalloc(sizeof(psy_trigger), GFP_KERNEL));
    char *name = kasprintf(GFP_KERNEL, "%s-%s", psy->desc->name, suffix);
    if (!t || !name) {
        kfree(t);
        kfree(name);
        return -ENOMEM;
    }
    t->trig.name = name;
    t->trig.activate = psy_trigger_activate;
    t->psy = psy;
    int rc = led_trigger_register(&t->trig);
    if (rc) {
        free_trigger(&t->trig);
        return rc;
    }
    *slot = &t->trig;
    return 0;
}

void remove_trigger(led_trigger **slot)
{
    if (!*slot)
        return;
    led_trigger_unregister(*slot);
    free_trigger(*slot);
    *slot = nullptr;
}

void remove_all(power_supply *psy)
{
    remove_trigger(&psy->trig);
    remove_trigger(&psy->charging_trig);
    remove_trigger(&psy->full_trig);
    remove_trigger(&psy->charging_blink_full_solid_trig);
    remove_trigger(&psy->charging_orange_full_green_trig);
}

void set_colour(led_trigger *trig, unsigned r, unsigned g, unsigned b)
{
    unsigned intensity[3] = {r, g, b};
    led_mc_trigger_event(trig, intensity, 3, LED_FULL);
}

} // namespace

int power_supply_create_triggers(power_supply *psy)
{
    int rc;
    if (psy->desc->type != POWER_SUPPLY_TYPE_BATTERY) {
        rc = create_trigger(psy, &psy->trig, "online");
    } else {
        rc = create_trigger(psy, &psy->trig, "charging-or-full");
        if (!rc)
            rc = create_trigger(psy, &psy->charging_trig, "charging");
        if (!rc)
            rc = create_trigger(psy, &psy->full_trig, "full");
        if (!rc)
            rc = create_trigger(psy, &psy->charging_blink_full_solid_trig, "charging-blink-full-solid");
        if (!rc)
            rc = create_trigger(psy, &psy->charging_orange_full_green_trig, "charging-orange-full-green");
    }
    if (rc)
        remove_all(psy);
    return rc;
}

void power_supply_remove_triggers(power_supply *psy) { remove_all(psy); }

int power_supply_update_leds(power_supply *psy)
{
    power_supply_value v;
    if (psy->desc->type != POWER_SUPPLY_TYPE_BATTERY) {
        int rc = power_supply_get_property(psy, POWER_SUPPLY_PROP_ONLINE, &v);
        if (rc)
            return rc;
        led_trigger_event(psy->trig, v.intval ? LED_FULL : LED_OFF);
        return 0;
    }
    int rc = power_supply_get_property(psy, POWER_SUPPLY_PROP_STATUS, &v);
    if (rc)
        return rc;
    switch (v.intval) {
    case POWER_SUPPLY_STATUS_FULL:
        led_trigger_event(psy->trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_OFF);
        led_trigger_event(psy->full_trig, LED_FULL);
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_FULL);
        set_colour(psy->charging_orange_full_green_trig, 0, 255, 0);
        break;
    case POWER_SUPPLY_STATUS_CHARGING:
        led_trigger_event(psy->trig, LED_FULL);
        led_trigger_event(psy->charging_trig, LED_FULL);
        led_trigger_event(psy->full_trig, LED_OFF);
        led_trigger_blink(psy->charging_blink_full_solid_trig, 0, 0);
        set_colour(psy->charging_orange_full_green_trig, 255, 128, 0);
        break;
    default:
        led_trigger_event(psy->trig, LED_OFF);
        led_trigger_event(psy->charging_trig, LED_OFF);
        led_trigger_event(psy->full_trig, LED_OFF);
        led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
        led_trigger_event(psy->charging_orange_full_green_trig, LED_OFF);
        break;
    }
    return 0;
}

} // namespace vorel
