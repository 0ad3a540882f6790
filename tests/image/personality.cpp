// The personality call from user mode: the sc probe of user_code.S calls number 136 with its
// argument in r3, and the routine prints what the caller got in r3 and CR0.SO and the task's
// personality word afterwards.  All ones only reads; any other value is set.
#include "image_test.h"
#include "user_space.h"

#include <vorel/sched.h>
#include <vorel/string.h>

namespace vorel {

using namespace image;

namespace {

constexpr u32 CR0_SO = 0x10000000;

struct personality_call {
    const char *name;
    u32 arg;
    u32 want, after; // the result, the word afterwards
};

constexpr personality_call calls[] = {
    {"personality(0xffffffff)", 0xffffffff, 0, 0},
    {"personality(0x0040000)", 0x0040000, 0, 0x0040000},
    {"personality(0xffffffff) again", 0xffffffff, 0x0040000, 0x0040000},
    {"personality(0)", 0, 0x0040000, 0},
};

} // namespace

IMAGE_TEST(personality)
{
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    u32 saved = current->personality;
    current->personality = 0;
    int failed = 0;
    for (const personality_call &c : calls) {
        auto *pat = reinterpret_cast<reg_block *>(w.data + PAT_OFF);
        auto *out = reinterpret_cast<reg_block *>(w.data + OUT_OFF);
        memset(pat, 0, sizeof(*pat));
        pat->gpr[0] = 136;
        pat->gpr[3] = c.arg;
        memset(out, 0xa5, sizeof(*out));
        run_sc_probe(&w);
        bool so = out->cr & CR0_SO;
        printk(KERN_INFO "image-test: personality %s: r3 0x%x, CR0.SO %s, word 0x%x\n", c.name, out->gpr[3],
               so ? "set" : "clear", current->personality);
        if (so || out->gpr[3] != c.want || current->personality != c.after) {
            printk(KERN_ERR "image-test: personality: check failed for %s\n", c.name);
            failed = 1;
        }
    }
    current->personality = saved;
    user_world_end(&w);
    return failed;
}

} // namespace vorel
