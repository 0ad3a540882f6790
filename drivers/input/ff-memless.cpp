// The memoryless force-feedback layer, for devices that can play only one simple effect at a
// time: it keeps up to 16 effects, times their delay, length, envelope steps and repeat count
// with a kernel timer, and hands the combination of all playing effects to the driver.
#include "input-core.h"

#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/jiffies.h>
#include <vorel/kernel.h>
#include <vorel/printk.h>
#include <vorel/slab.h>

namespace vorel {

namespace {

// Bit numbers within flags. STARTED covers an effect from its start request to its last
// repetition, including delays; PLAYING means it has been mixed into the output; ABORTING asks the
// next pass to end a playing effect.
constexpr unsigned FF_EFFECT_STARTED = 0, FF_EFFECT_PLAYING = 1, FF_EFFECT_ABORTING = 2;
constexpr unsigned long FF_ENVELOPE_INTERVAL = 50; // ms, one tick each

// The timing of one effect, with all three times in jiffies. stop_at counts only when
// replay.length is non-zero; a zero length means the effect plays until it is stopped.
struct ml_effect_state {
    // Points into the core's ff->effects array, so a successful upload is seen here without
    // another copy.
    ff_effect *effect;
    unsigned long flags;
    // Repetitions left, including the current one.
    int count;
    unsigned long play_at;
    unsigned long stop_at;
    // When the effect was last mixed, from which the next envelope step is timed.
    unsigned long adj_at;
};

// Reached through ff->private_. The event lock guards the states, the gain and the rearming of the
// timer.
struct ml_device {
    // Handed to play_effect on each call and released with kfree in ml_ff_destroy, so it must be
    // null or come from the kernel allocator.
    void *private_;
    ml_effect_state states[FF_MEMLESS_EFFECTS];
    int gain;
    timer_list timer;
    input_dev *dev;
    int (*play_effect)(input_dev *dev, void *data, ff_effect *effect);
};

// sin(d) x 0x7fffffff for d = 0..90 degrees, to the nearest integer.
constexpr s32 sin_table[91] = {
    0, 37478757, 74946098, 112390610, 149800887, 187165532, 224473166, 261712422, 298871958,
    335940456, 372906622, 409759197, 446486956, 483078711, 519523315, 555809667, 591926714, 627863455,
    663608942, 699152288, 734482665, 769589311, 804461533, 839088709, 873460290, 907565806, 941394869,
    974937174, 1008182504, 1041120731, 1073741823, 1106035843, 1137992954, 1169603421, 1200857616, 1231746017,
    1262259217, 1292387921, 1322122950, 1351455249, 1380375880, 1408876036, 1436947035, 1464580326, 1491767491,
    1518500249, 1544770458, 1570570114, 1595891360, 1620726482, 1645067914, 1668908244, 1692240207, 1715056698,
    1737350766, 1759115620, 1780344630, 1801031330, 1821169418, 1840752761, 1859775393, 1878231518, 1896115517,
    1913421940, 1930145516, 1946281152, 1961823931, 1976769120, 1991112165, 2004848699, 2017974536, 2030485679,
    2042378316, 2053648825, 2064293773, 2074309916, 2083694205, 2092443780, 2100555977, 2108028324, 2114858545,
    2121044560, 2126584484, 2131476630, 2135719507, 2139311823, 2142252485, 2144540595, 2146175458, 2147156575,
    2147483647,
};

// Folds any angle into the table's 0..90 range using the symmetry of the sine. For 210 degrees the
// sign is noted, 210 - 180 = 30, and the result is -sin_table[30]; for 150 it is sin_table[180 -
// 150].
s32 fixp_sin32(int degrees)
{
    degrees %= 360;
    if (degrees < 0)
        degrees += 360;
    bool negative = degrees > 180;
    if (negative)
        degrees -= 180;
    if (degrees > 90)
        degrees = 180 - degrees;
    s32 r = sin_table[degrees];
    return negative ? -r : r;
}
s16 fixp_sin16(int d) { return s16(fixp_sin32(d) >> 16); }
s16 fixp_cos16(int d) { return fixp_sin16(d + 90); }
// Multiplies b by a fraction a, where 0x7fff stands for 1. The fraction is first rescaled so that
// 256 is 1: a = 16383 and b = 100 give 127 * 100 >> 8 = 49.
int fixp_mult(int a, int b) { return ((a * 256 / 0x7fff) * b) >> 8; }

const ff_envelope *get_envelope(const ff_effect *effect)
{
    switch (effect->type) {
    case INPUT_FF_PERIODIC: return &effect->u.periodic.envelope;
    case INPUT_FF_CONSTANT: return &effect->u.constant.envelope;
    default: return nullptr;
    }
}

// Arms the timer for the earliest moment at which a started effect needs attention, or removes it
// when there is none. It must run after any change to the flags or times, with the event lock
// held.
void ml_schedule_timer(ml_device *ml)
{
    unsigned long now = jiffies, earliest = 0, next_at;
    int events = 0;
    for (auto &state : ml->states) {
        if (!test_bit(FF_EFFECT_STARTED, &state.flags))
            continue;
        if (test_bit(FF_EFFECT_PLAYING, &state.flags)) {
            const ff_envelope *env = get_envelope(state.effect);
            // During the attack the level changes steadily, so the effect is mixed again every
            // envelope interval.
            if (env && env->attack_length && time_before(now, state.play_at + msecs_to_jiffies(env->attack_length))) {
                next_at = state.adj_at + msecs_to_jiffies(FF_ENVELOPE_INTERVAL);
            } else if (state.effect->replay.length) {
                if (env && env->fade_length) {
                    // A fade needs no work until it begins; from then on it is stepped like the
                    // attack, with the last step cut short at stop_at so that the end is not
                    // missed.
                    unsigned long fade_start = state.stop_at - msecs_to_jiffies(env->fade_length);
                    if (time_before(now, fade_start))
                        next_at = fade_start;
                    else if (time_before(state.adj_at + msecs_to_jiffies(FF_ENVELOPE_INTERVAL), state.stop_at))
                        next_at = state.adj_at + msecs_to_jiffies(FF_ENVELOPE_INTERVAL);
                    else
                        next_at = state.stop_at;
                } else {
                    next_at = state.stop_at;
                }
            } else {
                // An endless effect past its attack has no further event. Its play_at is already
                // behind, so the test below drops it once the clock has moved on.
                next_at = state.play_at;
            }
        } else {
            next_at = state.play_at;
        }
        // Times already past are ignored. The first accepted one sets earliest whatever it held
        // before, which is why its initial 0 is never compared.
        if (time_before_eq(now, next_at) && (++events == 1 || time_before(next_at, earliest)))
            earliest = next_at;
    }
    if (!events)
        timer_delete(&ml->timer);
    else
        mod_timer(&ml->timer, earliest);
}

// Moves the magnitude in a straight line between the envelope level and the full value, and
// restores the sign at the end. With value 10000, attack level 4000 and attack length 200 ms, 50
// ms in: 6000 * 50 / 200 + 4000 = 5500. Outside attack and fade the value is returned unchanged.
int apply_envelope(const ml_effect_state *state, int value, const ff_envelope *envelope)
{
    const ff_effect *effect = state->effect;
    unsigned long now = jiffies;
    int time_from_level, time_of_envelope, envelope_level;
    if (envelope->attack_length && time_before(now, state->play_at + msecs_to_jiffies(envelope->attack_length))) {
        time_from_level = int(jiffies_to_msecs(now - state->play_at));
        time_of_envelope = envelope->attack_length;
        envelope_level = min_t<u16>(envelope->attack_level, 0x7fff);
    } else if (envelope->fade_length && effect->replay.length &&
               time_after(now, state->stop_at - msecs_to_jiffies(envelope->fade_length)) && time_before(now, state->stop_at)) {
        // The fade is measured backwards from the end, so the same formula falls to the fade level
        // as the remaining time reaches 0.
        time_from_level = int(jiffies_to_msecs(state->stop_at - now));
        time_of_envelope = envelope->fade_length;
        envelope_level = min_t<u16>(envelope->fade_level, 0x7fff);
    } else {
        return value;
    }
    int difference = (value < 0 ? -value : value) - envelope_level;
    difference = difference * time_from_level / time_of_envelope;
    difference += envelope_level;
    return value < 0 ? -difference : difference;
}

// Prefers the type the driver plays itself, and falls back to rumble for periodic effects. A
// result of 0 means no type, which ml_get_combo_effect treats as nothing to play.
unsigned get_compatible_type(ff_state *ff, unsigned effect_type)
{
    if (test_bit(effect_type, ff->ffbit))
        return effect_type;
    if (effect_type == INPUT_FF_PERIODIC && test_bit(INPUT_FF_RUMBLE, ff->ffbit))
        return INPUT_FF_RUMBLE;
    pr_err("ff_memless: invalid type in get_compatible_type()\n");
    return 0;
}

// Averages two directions weighted by their forces. The early returns also rule out a division by
// zero. Halving the directions keeps the sum of products within 32 bits. Direction 0x4000 with
// force 100 and 0x8000 with force 300 give (8192 * 100 + 16384 * 300) / 400 = 14336, doubled to
// 0x7000.
unsigned ml_calculate_direction(unsigned direction, unsigned force, unsigned new_direction, unsigned new_force)
{
    if (!force)
        return new_direction;
    if (!new_force)
        return direction;
    return (((direction >> 1) * force + (new_direction >> 1) * new_force) / (force + new_force)) << 1;
}

// Adds strong and weak magnitudes to the combined rumble, each capped at 0xffff, with the
// direction weighted by the strong forces, or (when by_weak) the weak ones when there are no
// strong forces, else 0.
void add_rumble(ff_effect *effect, unsigned direction, unsigned strong, unsigned weak, bool by_weak)
{
    ff_rumble_effect &r = effect->u.rumble;
    if (r.strong_magnitude + strong)
        effect->direction = u16(ml_calculate_direction(effect->direction, r.strong_magnitude, direction, strong));
    else if (by_weak && r.weak_magnitude + weak)
        effect->direction = u16(ml_calculate_direction(effect->direction, r.weak_magnitude, direction, weak));
    else
        effect->direction = 0;
    r.strong_magnitude = u16(min(strong + r.strong_magnitude, 0xffffu));
    r.weak_magnitude = u16(min(weak + r.weak_magnitude, 0xffffu));
}

// Adds one effect, scaled by its envelope and the gain, to the combined effect. Here a gain of
// 0xffff leaves the strength unchanged.
void ml_combine_effects(ff_effect *effect, const ml_effect_state *state, int gain)
{
    const ff_effect *new_ = state->effect;
    switch (new_->type) {
    case INPUT_FF_CONSTANT: {
        // The 16-bit direction becomes degrees: 0x4000 gives 90. At full level and gain, x is then
        // 127 and y is 0.
        int i = new_->direction * 360 / 0xffff;
        int level = apply_envelope(state, new_->u.constant.level, &new_->u.constant.envelope) >> 8;
        int x = fixp_mult(fixp_sin16(i), level) * gain / 0xffff;
        int y = fixp_mult(-fixp_cos16(i), level) * gain / 0xffff;
        // The combined type stays constant, but the force is delivered as x in ramp.start_level
        // and y in ramp.end_level, each held to -128..127. A play_effect hook must read it from
        // there.
        effect->u.ramp.start_level = s16(clamp(effect->u.ramp.start_level + x, -0x80, 0x7f));
        effect->u.ramp.end_level = s16(clamp(effect->u.ramp.end_level + y, -0x80, 0x7f));
        break;
    }
    case INPUT_FF_RUMBLE: {
        // The product needs unsigned arithmetic: 0xffff * 0xffff fits in 32 bits unsigned but not
        // signed.
        unsigned strong = unsigned(new_->u.rumble.strong_magnitude) * unsigned(gain) / 0xffff;
        unsigned weak = unsigned(new_->u.rumble.weak_magnitude) * unsigned(gain) / 0xffff;
        add_rumble(effect, new_->direction, strong, weak, true);
        break;
    }
    case INPUT_FF_PERIODIC: {
        int magnitude = new_->u.periodic.magnitude;
        int i = apply_envelope(state, magnitude < 0 ? -magnitude : magnitude, &new_->u.periodic.envelope);
        // Dividing by 0x7fff rather than 0xffff also stretches the signed range to the rumble
        // range: 0x7fff at full gain becomes 0xffff.
        unsigned m = unsigned(i) * unsigned(gain) / 0x7fff;
        // Played as rumble: both motors, the direction weighted by the strong ones only.
        add_rumble(effect, new_->direction, m, m, false);
        break;
    }
    default:
        pr_err("ff_memless: invalid type in ml_combine_effects()\n");
        break;
    }
}

// One pass over the effects: the first type found takes every started effect of that type;
// true when a combined effect was produced.
bool ml_get_combo_effect(ml_device *ml, unsigned long *effect_handled, ff_effect *combo_effect)
{
    ff_state *ff = ml->dev->ff;
    *combo_effect = {};
    for (int i = 0; i < FF_MEMLESS_EFFECTS; i++) {
        if (test_bit(i, effect_handled))
            continue;
        ml_effect_state *state = &ml->states[i];
        // An effect that is idle or still in its delay has nothing to add, so later passes skip it
        // too.
        if (!test_bit(FF_EFFECT_STARTED, &state->flags) || time_before(jiffies, state->play_at)) {
            __set_bit(i, effect_handled);
            continue;
        }
        unsigned effect_type = get_compatible_type(ff, state->effect->type);
        if (combo_effect->type != effect_type) {
            if (combo_effect->type != 0)
                continue; // a later pass
            combo_effect->type = u16(effect_type);
        }
        __set_bit(i, effect_handled);
        // An aborted effect has already set the combined type but adds no force. If nothing else
        // of that type plays, the driver receives a zero-strength effect, which is what silences
        // the device. The same holds for an effect that ends below.
        if (test_bit(FF_EFFECT_ABORTING, &state->flags)) {
            __clear_bit(FF_EFFECT_ABORTING, &state->flags);
            __clear_bit(FF_EFFECT_PLAYING, &state->flags);
            __clear_bit(FF_EFFECT_STARTED, &state->flags);
        } else if (state->effect->replay.length && time_after_eq(jiffies, state->stop_at)) {
            __clear_bit(FF_EFFECT_PLAYING, &state->flags);
            // With a count of 2, the first end leaves 1 and schedules another run; the second
            // leaves 0 and clears STARTED.
            if (--state->count <= 0) {
                __clear_bit(FF_EFFECT_STARTED, &state->flags);
            } else {
                // The next run is timed from now rather than from the old stop_at, so a late timer
                // shifts the later repetitions.
                state->play_at = jiffies + msecs_to_jiffies(state->effect->replay.delay);
                state->stop_at = state->play_at + msecs_to_jiffies(state->effect->replay.length);
            }
        } else {
            __set_bit(FF_EFFECT_PLAYING, &state->flags);
            state->adj_at = jiffies;
            ml_combine_effects(combo_effect, state, ml->gain);
        }
    }
    return combo_effect->type != 0;
}

// Calls the driver once for each type in play, then rearms the timer from the updated times. The
// handled bits make the loop end, since every successful pass marks at least one more effect. It
// runs under the event lock, so play_effect must not sleep.
void ml_play_effects(ml_device *ml)
{
    ff_effect effect;
    unsigned long handled = 0;
    while (ml_get_combo_effect(ml, &handled, &effect))
        ml->play_effect(ml->dev, ml->private_, &effect);
    ml_schedule_timer(ml);
}

void ml_effect_timer(timer_list *t)
{
    ml_device *ml = container_of(t, ml_device, timer);
    input_dev *dev = ml->dev;
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    ml_play_effects(ml);
    spin_unlock_irqrestore(&dev->event_lock, flags);
}

// The caller holds the event lock.
void ml_ff_set_gain(input_dev *dev, u16 gain)
{
    auto *ml = static_cast<ml_device *>(dev->ff->private_);
    ml->gain = gain;
    // This does not stop the effects: the pass below sets the bit again for those that are due and
    // unfinished, mixing them with the new gain.
    for (auto &state : ml->states)
        __clear_bit(FF_EFFECT_PLAYING, &state.flags);
    ml_play_effects(ml);
}

// Starting an effect that is already started replaces its remaining count and restarts its timing
// from the delay.
void ml_start(ml_effect_state *state, int count)
{
    __set_bit(FF_EFFECT_STARTED, &state->flags);
    state->count = count;
    state->play_at = jiffies + msecs_to_jiffies(state->effect->replay.delay);
    state->stop_at = state->play_at + msecs_to_jiffies(state->effect->replay.length);
    state->adj_at = state->play_at;
}

// The caller holds the event lock.
int ml_ff_playback(input_dev *dev, int effect_id, int value)
{
    auto *ml = static_cast<ml_device *>(dev->ff->private_);
    ml_effect_state *state = &ml->states[effect_id];
    // A positive value is the number of repetitions. Otherwise a playing effect is marked for the
    // pass below, which must still send the device a weaker or zero output, while one waiting in
    // its delay can simply be dropped.
    if (value > 0) {
        ml_start(state, value);
    } else if (test_bit(FF_EFFECT_PLAYING, &state->flags)) {
        __set_bit(FF_EFFECT_ABORTING, &state->flags);
    } else {
        __clear_bit(FF_EFFECT_STARTED, &state->flags);
    }
    ml_play_effects(ml);
    return 0;
}

// Adjusts only the timing. The core copies the effect into its array after this returns, so the
// new delay and length are read from the argument and not from state->effect.
int ml_ff_upload(input_dev *dev, ff_effect *effect, ff_effect *)
{
    auto *ml = static_cast<ml_device *>(dev->ff->private_);
    ml_effect_state *state = &ml->states[effect->id];
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    if (test_bit(FF_EFFECT_STARTED, &state->flags)) {
        // The new parameters take effect at once: restart its timing.
        __clear_bit(FF_EFFECT_PLAYING, &state->flags);
        state->play_at = jiffies + msecs_to_jiffies(effect->replay.delay);
        state->stop_at = state->play_at + msecs_to_jiffies(effect->replay.length);
        state->adj_at = state->play_at;
        // With PLAYING cleared, the timer is set from play_at alone, without consulting the old
        // parameters that are still stored.
        ml_schedule_timer(ml);
    }
    spin_unlock_irqrestore(&dev->event_lock, flags);
    return 0;
}

void ml_ff_destroy(ff_state *ff)
{
    auto *ml = static_cast<ml_device *>(ff->private_);
    // Waits for a running handler, which uses this structure and the effects array, before the
    // core frees both. The caller must not hold the event lock, because the handler takes it.
    timer_delete_sync(&ml->timer);
    kfree(ml->private_);
}

} // namespace

// Sets up the core with this layer's hooks in place of a driver's own. On success data belongs to
// the device and is freed with it; on failure it stays with the caller.
int input_ff_create_memless(input_dev *dev, void *data, int (*play_effect)(input_dev *, void *, ff_effect *))
{
    auto *ml = static_cast<ml_device *>(kzalloc(sizeof(ml_device), GFP_KERNEL));
    if (!ml)
        return -ENOMEM;
    ml->dev = dev;
    ml->private_ = data;
    ml->play_effect = play_effect;
    ml->gain = 0xffff;
    timer_setup(&ml->timer, ml_effect_timer, 0);
    // input_ff_event passes gain on only when the device advertises it.
    __set_bit(INPUT_FF_GAIN, dev->ffbit);
    int error = input_ff_create(dev, FF_MEMLESS_EFFECTS);
    if (error) {
        kfree(ml);
        return error;
    }
    ff_state *ff = dev->ff;
    // From here the core owns ml and frees it in input_ff_destroy, after ml_ff_destroy has run.
    ff->private_ = ml;
    ff->upload = ml_ff_upload;
    ff->playback = ml_ff_playback;
    ff->set_gain = ml_ff_set_gain;
    ff->destroy = ml_ff_destroy;
    for (int i = 0; i < FF_MEMLESS_EFFECTS; i++)
        ml->states[i].effect = &ff->effects[i];
    // Rumble devices play periodic effects as rumble.
    if (test_bit(INPUT_FF_RUMBLE, ff->ffbit)) {
        // These bits are added after input_ff_create took its copy, so ff->ffbit keeps only what
        // the driver declared, and get_compatible_type can tell that a periodic effect must become
        // rumble.
        __set_bit(INPUT_FF_PERIODIC, dev->ffbit);
        __set_bit(INPUT_FF_SINE, dev->ffbit);
        __set_bit(INPUT_FF_TRIANGLE, dev->ffbit);
        __set_bit(INPUT_FF_SQUARE, dev->ffbit);
    }
    return 0;
}

} // namespace vorel
