// The scheduling system calls from user mode: the sc probe of user_code.S calls each with its
// arguments in r3 onwards (records in the user data page) and the routine prints the result
// the caller got in r3 and CR0.SO, and what the call wrote into the user's records.
#include "image_test.h"
#include "user_space.h"

#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/sched.h>
#include <vorel/string.h>
#include <vorel/thread_info.h>

namespace vorel {

using namespace image;

namespace {

constexpr u32 CR0_SO = 0x10000000;
constexpr unsigned long REC_OFF = 0x400; // a record of 64 bytes and what follows it
constexpr unsigned long REC = USER_DATA + REC_OFF;

struct sc_call {
    const char *name;
    u32 nr;
    u32 args[4];
    s32 want; // the result: a value, or a negative error number (r3 positive, CR0.SO set)
};

// The record at REC before each call: size 4097 for sched_setattr's refusal (refused before
// anything past the size is read), a zero priority for sched_setscheduler, else junk.
constexpr sc_call calls[] = {
    {"sched_get_priority_max(1)", 159, {1}, 99},
    {"sched_get_priority_min(2)", 160, {2}, 1},
    {"sched_get_priority_max(7)", 159, {7}, 0},
    {"sched_get_priority_min(4)", 160, {4}, -EINVAL},
    {"sched_getscheduler(0)", 157, {0}, 0},
    {"sched_getscheduler(-1)", 157, {0xffffffff}, -EINVAL},
    {"sched_setscheduler(0, FIFO, 0)", 156, {0, 1, u32(REC)}, -EINVAL},
    {"sched_setattr(0, size 4097)", 355, {0, u32(REC), 0}, -E2BIG},
    {"sched_getattr(0, 64)", 356, {0, u32(REC), 64, 0}, 0},
    {"sched_getattr(0, 0xafc00000)", 356, {0, 0xafc00000, 56, 0}, -EFAULT},
    {"sched_rr_get_interval(0)", 423, {0, u32(REC)}, 0},
    {"nice(0)", 34, {0}, 0},
    {"sched_yield()", 158, {}, 0},
    {"sched_getaffinity(0, 8)", 223, {0, 8, u32(REC)}, 4},
    {"sched_getaffinity(0, 2)", 223, {0, 2, u32(REC)}, -EINVAL},
    {"sched_getaffinity(99999, 4)", 223, {99999, 4, u32(REC)}, -ESRCH},
    {"sched_setaffinity(0, 4)", 222, {0, 4, u32(REC)}, -EINVAL},
    {"sched_setaffinity(0, 4, 0xafc00000)", 222, {0, 4, 0xafc00000}, -EFAULT},
};

int run_call(user_world *w, const sc_call &c)
{
    u8 *data = w->data;
    auto *pat = reinterpret_cast<reg_block *>(data + PAT_OFF);
    auto *out = reinterpret_cast<reg_block *>(data + OUT_OFF);
    u8 *rec = data + REC_OFF;
    memset(pat, 0, sizeof(*pat));
    pat->gpr[0] = c.nr;
    for (int i = 0; i < 4; i++)
        pat->gpr[3 + i] = c.args[i];
    memset(rec, 0xee, 0x100);
    if (c.nr == 355) {
        u32 size = 4097;
        memcpy(rec, &size, 4);
    } else if (c.nr == 156) {
        memset(rec, 0, 4);
    }
    memset(out, 0xa5, sizeof(*out));

    run_sc_probe(w);

    bool err = out->cr & CR0_SO;
    s32 got = err ? -s32(out->gpr[3]) : s32(out->gpr[3]);
    IMAGE_CASE_CHECK(c.name, got == c.want);
    u32 size;
    memcpy(&size, rec, 4);
    if (c.nr == 355)
        IMAGE_CASE_CHECK(c.name, size == 56);
    if (c.nr == 356 && c.want == 0) {
        IMAGE_CASE_CHECK(c.name, size == 56);
        for (int i = 56; i < 64; i++)
            IMAGE_CASE_CHECK(c.name, rec[i] == 0);
        IMAGE_CASE_CHECK(c.name, rec[64] == 0xee);
    }
    if (c.nr == 423) {
        u32 rr[4];
        memcpy(rr, rec, 16); // 64-bit seconds, then 32-bit padding and nanoseconds (big-endian)
        IMAGE_CASE_CHECK(c.name, rr[0] == 0 && rr[1] == 0 && rr[2] == 0);
        size = rr[3];
    }
    printk(KERN_INFO "image-test: sched_syscalls %s: r3 %d, CR0.SO %s, record word %u\n", c.name, s32(out->gpr[3]),
           err ? "set" : "clear", size);
    return 0;
}

} // namespace

IMAGE_TEST(sched_syscalls)
{
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    int failed = 0;
    for (const sc_call &c : calls)
        failed |= run_call(&w, c);
    user_world_end(&w);
    return failed;
}

} // namespace vorel
