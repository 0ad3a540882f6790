// The group and capability system calls from user mode: the sc probe of user_code.S calls
// getgroups, setgroups, capget and capset with their arguments in r3 onwards (records in the
// user data page), and the routine checks and prints the result the caller got in r3 and
// CR0.SO and the words the call wrote.  The caller is the boot task with the initial
// credentials, which the routine gives back at the end.
#include "image_test.h"
#include "user_space.h"

#include <uapi/vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/sched.h>
#include <vorel/string.h>

namespace vorel {

using namespace image;

namespace {

constexpr u32 CR0_SO = 0x10000000;
constexpr unsigned long HDR_OFF = 0x400;  // a capability header
constexpr unsigned long DATA_OFF = 0x410; // capability records, or a list of gids
constexpr unsigned long HDR = USER_DATA + HDR_OFF;
constexpr unsigned long DATA = USER_DATA + DATA_OFF;
constexpr u32 BAD = 0xafc00000; // the first address above user space

constexpr u32 NR_GETGROUPS = 80, NR_SETGROUPS = 81, NR_CAPGET = 183, NR_CAPSET = 184;

struct sc_call {
    const char *name;
    u32 nr;
    u32 args[2];
    s32 want;      // the result: a value, or a negative error number (r3 positive, CR0.SO set)
    u32 version;   // the header's version before a capability call
    u32 data[6];   // what the data area holds before the call
    int out_words; // words of the data area printed and compared after the call
    u32 out[6];    // what they must be
    u32 header_after; // the header's version after a capability call (0: not compared)
};

// Capabilities 0 to 40: the low word all ones, the high word 0x1ff.
constexpr u32 LO = 0xffffffff, HI = 0x1ff;

constexpr sc_call calls[] = {
    {"getgroups(0, NULL)", NR_GETGROUPS, {0, 0}, 0, 0, {}, 0, {}, 0},
    {"setgroups(3, {30, 10, 20})", NR_SETGROUPS, {3, u32(DATA)}, 0, 0, {30, 10, 20}, 0, {}, 0},
    {"getgroups(3, list)", NR_GETGROUPS, {3, u32(DATA)}, 3, 0, {}, 3, {10, 20, 30}, 0},
    {"getgroups(0, NULL) again", NR_GETGROUPS, {0, 0}, 3, 0, {}, 0, {}, 0},
    {"getgroups(2, list)", NR_GETGROUPS, {2, u32(DATA)}, -EINVAL, 0, {7, 7}, 2, {7, 7}, 0},
    {"getgroups(3, 0xafc00000)", NR_GETGROUPS, {3, BAD}, -EFAULT, 0, {}, 0, {}, 0},
    {"setgroups(-1, list)", NR_SETGROUPS, {0xffffffff, u32(DATA)}, -EINVAL, 0, {1}, 0, {}, 0},
    {"setgroups(65537, list)", NR_SETGROUPS, {65537, u32(DATA)}, -EINVAL, 0, {1}, 0, {}, 0},
    {"setgroups(2, 0xafc00000)", NR_SETGROUPS, {2, BAD}, -EFAULT, 0, {}, 0, {}, 0},
    {"getgroups(3, list) unchanged", NR_GETGROUPS, {3, u32(DATA)}, 3, 0, {}, 3, {10, 20, 30}, 0},
    {"setgroups(0, NULL)", NR_SETGROUPS, {0, 0}, 0, 0, {}, 0, {}, 0},
    {"getgroups(0, NULL) cleared", NR_GETGROUPS, {0, 0}, 0, 0, {}, 0, {}, 0},
    {"capget(v3)", NR_CAPGET, {u32(HDR), u32(DATA)}, 0, CAP_VERSION_3, {}, 6, {LO, LO, 0, HI, HI, 0}, CAP_VERSION_3},
    {"capget(v1)", NR_CAPGET, {u32(HDR), u32(DATA)}, 0, CAP_VERSION_1, {9, 9, 9, 9, 9, 9}, 6, {LO, LO, 0, 9, 9, 9},
     CAP_VERSION_1},
    {"capget(unknown, NULL)", NR_CAPGET, {u32(HDR), 0}, 0, 0x12345678, {}, 0, {}, CAP_VERSION_3},
    {"capget(unknown, data)", NR_CAPGET, {u32(HDR), u32(DATA)}, -EINVAL, 0x12345678, {}, 0, {}, CAP_VERSION_3},
    {"capget(0xafc00000)", NR_CAPGET, {BAD, u32(DATA)}, -EFAULT, 0, {}, 0, {}, 0},
    {"capget(v3, data 0xafc00000)", NR_CAPGET, {u32(HDR), BAD}, -EFAULT, CAP_VERSION_3, {}, 0, {}, CAP_VERSION_3},
    // Permitted and effective without capability 40, then the permitted set grown back.
    {"capset(v3, drop 40)", NR_CAPSET, {u32(HDR), u32(DATA)}, 0, CAP_VERSION_3, {LO, LO, 0, 0xff, 0xff, 0}, 0, {},
     CAP_VERSION_3},
    {"capget(v3) after the drop", NR_CAPGET, {u32(HDR), u32(DATA)}, 0, CAP_VERSION_3, {}, 6, {LO, LO, 0, 0xff, 0xff, 0},
     CAP_VERSION_3},
    {"capset(v3, grow permitted)", NR_CAPSET, {u32(HDR), u32(DATA)}, -EPERM, CAP_VERSION_3, {LO, LO, 0, 0xff, HI, 0}, 0,
     {}, CAP_VERSION_3},
    {"capset(v3, effective outside permitted)", NR_CAPSET, {u32(HDR), u32(DATA)}, -EPERM, CAP_VERSION_3,
     {LO, LO, 0, HI, 0xff, 0}, 0, {}, CAP_VERSION_3},
    {"capset(0xafc00000)", NR_CAPSET, {BAD, u32(DATA)}, -EFAULT, 0, {}, 0, {}, 0},
    {"capget(v3) unchanged", NR_CAPGET, {u32(HDR), u32(DATA)}, 0, CAP_VERSION_3, {}, 6, {LO, LO, 0, 0xff, 0xff, 0},
     CAP_VERSION_3},
};

int run_call(user_world *w, const sc_call &c)
{
    u8 *data = w->data;
    auto *pat = reinterpret_cast<reg_block *>(data + PAT_OFF);
    auto *out = reinterpret_cast<reg_block *>(data + OUT_OFF);
    auto *hdr = reinterpret_cast<cap_user_header *>(data + HDR_OFF);
    auto *words = reinterpret_cast<u32 *>(data + DATA_OFF);
    memset(pat, 0, sizeof(*pat));
    pat->gpr[0] = c.nr;
    pat->gpr[3] = c.args[0];
    pat->gpr[4] = c.args[1];
    hdr->version = c.version;
    hdr->pid = 0;
    memcpy(words, c.data, sizeof(c.data));
    memset(out, 0xa5, sizeof(*out));

    run_sc_probe(w);

    bool err = out->cr & CR0_SO;
    s32 got = err ? -s32(out->gpr[3]) : s32(out->gpr[3]);
    IMAGE_CASE_CHECK(c.name, got == c.want);
    for (int i = 0; i < c.out_words; i++)
        IMAGE_CASE_CHECK(c.name, words[i] == c.out[i]);
    if (c.header_after)
        IMAGE_CASE_CHECK(c.name, hdr->version == c.header_after);
    printk(KERN_INFO "image-test: creds %s: r3 %d, CR0.SO %s, words %x %x %x %x %x %x, version %#x\n", c.name,
           s32(out->gpr[3]), err ? "set" : "clear", words[0], words[1], words[2], words[3], words[4], words[5],
           hdr->version);
    return 0;
}

} // namespace

IMAGE_TEST(creds)
{
    user_world w;
    IMAGE_CHECK(user_world_begin(&w));
    int failed = 0;
    for (const sc_call &c : calls)
        failed |= run_call(&w, c);
    user_world_end(&w);
    // The calls' records are the boot task's now: the initial credentials return.
    IMAGE_CHECK(current->cred != &init_cred);
    commit_creds(const_cast<cred *>(get_cred(&init_cred)));
    IMAGE_CHECK(current->cred == &init_cred && current->real_cred == &init_cred);
    return failed;
}

} // namespace vorel
