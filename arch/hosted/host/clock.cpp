// The virtual clock of the hosted layer: one sim::event_clock counting time-base ticks, the
// time-base offset and the decrementer.  The decrementer is an event on the clock, so it
// interleaves with device-model events in (due time, scheduling order).
#include <hosted/clock.h>
#include <hosted/cpu.h>
#include <sim/hw/clock.h>

namespace vorel {

namespace {

struct hosted_clock_state {
    sim::event_clock clock;
    u64 tb_offset = 0;
    u64 dec_written_at = 0;
    u32 dec_value = 0xffffffff;
    bool dec_armed = false;
    sim::event_clock::event_id dec_event = 0;
};

hosted_clock_state &state()
{
    static hosted_clock_state s;
    return s;
}

} // namespace

sim::event_clock &hosted_event_clock() { return state().clock; }

u64 hosted_clock_now() { return state().clock.now(); }
void hosted_clock_advance(u64 ticks) { state().clock.advance(ticks); }
u64 hosted_clock_next_due() { return state().clock.next_due(); }

u64 hosted_tb_read() { return state().clock.now() + state().tb_offset; }

void hosted_tb_write_lower(u32 v)
{
    u64 tb = hosted_tb_read();
    state().tb_offset = ((tb & 0xffffffff00000000ull) | v) - state().clock.now();
}

void hosted_tb_write_upper(u32 v)
{
    u64 tb = hosted_tb_read();
    state().tb_offset = ((u64(v) << 32) | (tb & 0xffffffffull)) - state().clock.now();
}

void hosted_dec_write(u32 v)
{
    auto &s = state();
    if (s.dec_armed)
        s.clock.cancel(s.dec_event);
    s.dec_written_at = s.clock.now();
    s.dec_value = v;
    s.dec_armed = true;
    s.dec_event = s.clock.schedule_in(u64(v) + 1, [] {
        state().dec_armed = false;
        hosted_pending_inputs |= HOSTED_INPUT_DECREMENTER;
    });
}

u32 hosted_dec_read()
{
    auto &s = state();
    return u32(s.dec_value - u32(s.clock.now() - s.dec_written_at));
}

bool hosted_dec_pending() { return hosted_pending_inputs & HOSTED_INPUT_DECREMENTER; }
void hosted_dec_clear() { hosted_pending_inputs &= ~HOSTED_INPUT_DECREMENTER; }

void hosted_clock_reset()
{
    state() = hosted_clock_state{};
    hosted_dec_clear();
}

} // namespace vorel
