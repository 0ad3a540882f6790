// The random kernel-stack offset's state: the static key, its early option and the
// pseudo-random generator the offsets come from (one processor: one generator state, used
// with preemption disabled).
#include <vorel/init.h>
#include <vorel/kstrtox.h>
#include <vorel/prandom.h>
#include <vorel/preempt.h>
#include <vorel/randomize_kstack.h>

namespace vorel {

DEFINE_STATIC_KEY_FALSE(randomize_kstack_offset);

static constinit rnd_state kstack_rnd_state = {};

unsigned long random_kstack_offset_next()
{
    preempt_disable();
    u32 r = prandom_u32_state(&kstack_rnd_state);
    preempt_enable();
    return ((r & 0x3fc) + 23) & ~15ul;
}

int random_kstack_init()
{
    prandom_seed_full_state(&kstack_rnd_state);
    return 0;
}
late_initcall(random_kstack_init);

// "randomize_kstack_offset=<bool>": a value kstrtobool does not take is refused with its error
// and leaves the key as it was.
static int early_randomize_kstack_offset(char *buf)
{
    bool on;
    int ret = kstrtobool(buf, &on);
    if (ret)
        return ret;
    if (on)
        static_branch_enable(&randomize_kstack_offset);
    else
        static_branch_disable(&randomize_kstack_offset);
    return 0;
}
early_param("randomize_kstack_offset", early_randomize_kstack_offset);

} // namespace vorel
