// The mount calls from user mode: the sc probe of user_code.S calls mount, umount, oldumount,
// pivot_root, fsconfig and fsmount with their arguments in r3 onwards (strings in the user data
// page) and the routine prints the result the caller got in r3 and CR0.SO.  Nothing is mounted,
// so a call that passes its checks ends in the walk (-ENOENT) or finds no descriptor (-EBADF);
// the string, flag and argument checks before that are what the console shows.
#include "image_test.h"
#include "user_space.h"

#include <vorel/errno.h>
#include <vorel/string.h>

namespace vorel {

using namespace image;

namespace {

// User addresses in the data page.
constexpr u32 PATH = USER_DATA + 0x400; // "/x"
constexpr u32 TYPE = USER_DATA + 0x420; // "t"
constexpr u32 KEY = USER_DATA + 0x440;  // "ro"
constexpr u32 UNMAPPED = 0xafc00000;

struct sc_call {
    const char *name;
    u32 nr;
    u32 args[5];
    s32 want;
};

constexpr sc_call calls[] = {
    {"mount(t on /x)", 21, {0, PATH, TYPE, 0, 0}, -ENOENT},
    {"mount(unmapped type)", 21, {0, PATH, UNMAPPED, 0, 0}, -EFAULT},
    {"mount(unmapped source)", 21, {UNMAPPED, PATH, TYPE, 0, 0}, -EFAULT},
    {"mount(unmapped data)", 21, {0, PATH, TYPE, 0, UNMAPPED}, -EFAULT},
    {"umount(/x, 0x10)", 52, {PATH, 0x10}, -EINVAL},
    {"umount(/x)", 52, {PATH, 0}, -ENOENT},
    {"oldumount(/x)", 22, {PATH}, -ENOENT},
    {"pivot_root(/x, /x)", 203, {PATH, PATH}, -ENOENT},
    {"fsconfig(-1)", 431, {0xffffffff, 0, KEY, 0, 0}, -EINVAL},
    {"fsconfig(99, command 9)", 431, {99, 9, 0, 0, 0}, -EOPNOTSUPP},
    {"fsconfig(99, flag with a value)", 431, {99, 0, KEY, KEY, 0}, -EINVAL},
    {"fsconfig(99, flag ro)", 431, {99, 0, KEY, 0, 0}, -EBADF},
    {"fsmount(99)", 432, {99, 0, 0}, -EBADF},
    {"fsmount(99, flags 4)", 432, {99, 4, 0}, -EINVAL},
    {"fsmount(99, attributes 0x30)", 432, {99, 0, 0x30}, -EINVAL},
};

int run_call(user_world *w, const sc_call &c)
{
    u8 *data = w->data;
    memset(data + 0x400, 0, 0x100);
    strcpy(reinterpret_cast<char *>(data + (PATH - USER_DATA)), "/x");
    strcpy(reinterpret_cast<char *>(data + (TYPE - USER_DATA)), "t");
    strcpy(reinterpret_cast<char *>(data + (KEY - USER_DATA)), "ro");
    s32 got = sc_probe_call(w, c.nr, c.args, 5);
    sc_probe_report(w, "mount_calls", c.name);
    IMAGE_CASE_CHECK(c.name, got == c.want);
    return 0;
}

} // namespace

IMAGE_TEST(mount_calls) { return run_sc_table(calls, run_call); }

} // namespace vorel
