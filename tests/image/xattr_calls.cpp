// The extended-attribute calls from user mode: the sc probe of user_code.S calls each with its
// arguments in r3 onwards (names, values and the *at argument record in the user data page,
// the record in the console's big-endian order) and the routine prints the result the caller
// got in r3 and CR0.SO.  Nothing is mounted, so a call that passes its checks ends in the walk
// (-ENOENT); the checks before it are what the console shows.
#include "image_test.h"
#include "user_space.h"

#include <uapi/vorel/fcntl.h>
#include <uapi/vorel/xattr.h>
#include <vorel/errno.h>
#include <vorel/string.h>

namespace vorel {

using namespace image;

namespace {

// User addresses in the data page.
constexpr u32 NAME = USER_DATA + 0x400;  // "user.a"
constexpr u32 PATH = USER_DATA + 0x420;  // "/x"
constexpr u32 EMPTY = USER_DATA + 0x440; // ""
constexpr u32 VALUE = USER_DATA + 0x450; // "v"
constexpr u32 ARGS = USER_DATA + 0x460;  // an argument record of 24 bytes
constexpr u32 LONG = USER_DATA + 0x500;  // 256 name bytes without a NUL
constexpr u32 BUF = USER_DATA + 0x700;
constexpr u32 UNMAPPED = 0xafc00000;

struct sc_call {
    const char *name;
    u32 nr;
    u32 args[6];
    u32 rec_size, rec_flags, rec_tail; // the record at ARGS
    s32 want;
};

constexpr u32 FDCWD = u32(AT_FDCWD);

constexpr sc_call calls[] = {
    {"setxattr(/x, user.a)", 209, {PATH, NAME, VALUE, 1, 0}, 0, 0, 0, -ENOENT},
    {"setxattr(flags 4)", 209, {PATH, NAME, VALUE, 1, 4}, 0, 0, 0, -EINVAL},
    {"setxattr(empty name)", 209, {PATH, EMPTY, VALUE, 1, 0}, 0, 0, 0, -ERANGE},
    {"setxattr(256-byte name)", 209, {PATH, LONG, VALUE, 1, 0}, 0, 0, 0, -ERANGE},
    {"setxattr(size 65537)", 209, {PATH, NAME, VALUE, 65537, 0}, 0, 0, 0, -E2BIG},
    {"lsetxattr(/x, user.a)", 210, {PATH, NAME, VALUE, 1, 0}, 0, 0, 0, -ENOENT},
    {"fsetxattr(99)", 211, {99, NAME, VALUE, 1, 0}, 0, 0, 0, -EBADF},
    {"getxattr(/x, user.a, 16)", 212, {PATH, NAME, BUF, 16}, 0, 0, 0, -ENOENT},
    {"fgetxattr(99)", 214, {99, NAME, BUF, 16}, 0, 0, 0, -EBADF},
    {"listxattr(/x)", 215, {PATH, BUF, 16}, 0, 0, 0, -ENOENT},
    {"flistxattr(99)", 217, {99, BUF, 16}, 0, 0, 0, -EBADF},
    {"removexattr(/x, user.a)", 218, {PATH, NAME}, 0, 0, 0, -ENOENT},
    {"fremovexattr(99, empty name)", 220, {99, EMPTY}, 0, 0, 0, -ERANGE},
    {"setxattrat(record 24, zero tail)", 463, {FDCWD, PATH, 0, NAME, ARGS, 24}, 1, 0, 0, -ENOENT},
    {"setxattrat(record 24, tail byte)", 463, {FDCWD, PATH, 0, NAME, ARGS, 24}, 1, 0, 1, -E2BIG},
    {"setxattrat(record 15)", 463, {FDCWD, PATH, 0, NAME, ARGS, 15}, 1, 0, 0, -EINVAL},
    {"setxattrat(record 4097)", 463, {FDCWD, PATH, 0, NAME, ARGS, 4097}, 1, 0, 0, -E2BIG},
    {"setxattrat(record size 0x20000)", 463, {FDCWD, PATH, 0, NAME, ARGS, 16}, 0x20000, 0, 0, -E2BIG},
    {"setxattrat(record flags 4)", 463, {FDCWD, PATH, 0, NAME, ARGS, 16}, 1, 4, 0, -EINVAL},
    {"setxattrat(at-flags 0x200)", 463, {FDCWD, PATH, 0x200, NAME, ARGS, 16}, 1, 0, 0, -EINVAL},
    {"setxattrat(unmapped record)", 463, {FDCWD, PATH, 0, NAME, UNMAPPED, 16}, 0, 0, 0, -EFAULT},
    {"getxattrat(record flags 1)", 464, {FDCWD, PATH, 0, NAME, ARGS, 16}, 16, 1, 0, -EINVAL},
    {"getxattrat(record 16)", 464, {FDCWD, PATH, 0, NAME, ARGS, 16}, 16, 0, 0, -ENOENT},
    {"listxattrat(AT_FDCWD, empty, AT_EMPTY_PATH)", 465, {FDCWD, EMPTY, 0x1000, BUF, 16}, 0, 0, 0, -EBADF},
    {"removexattrat(AT_FDCWD, empty, AT_EMPTY_PATH)", 466, {FDCWD, EMPTY, 0x1000, NAME}, 0, 0, 0, -EBADF},
    {"removexattrat(at-flags 0x400)", 466, {FDCWD, PATH, 0x400, NAME}, 0, 0, 0, -EINVAL},
};

int run_call(user_world *w, const sc_call &c)
{
    u8 *data = w->data;
    memset(data + 0x400, 0, 0x400);
    strcpy(reinterpret_cast<char *>(data + (NAME - USER_DATA)), "user.a");
    strcpy(reinterpret_cast<char *>(data + (PATH - USER_DATA)), "/x");
    strcpy(reinterpret_cast<char *>(data + (VALUE - USER_DATA)), "v");
    memset(data + (LONG - USER_DATA), 'n', 256);
    // The record as a big-endian program lays it out: the value's address, size and flags.
    xattr_call_args rec = {VALUE, c.rec_size, c.rec_flags};
    memcpy(data + (ARGS - USER_DATA), &rec, sizeof rec);
    data[ARGS - USER_DATA + 23] = u8(c.rec_tail);
    s32 got = sc_probe_call(w, c.nr, c.args, 6);
    sc_probe_report(w, "xattr_calls", c.name);
    IMAGE_CASE_CHECK(c.name, got == c.want);
    return 0;
}

} // namespace

IMAGE_TEST(xattr_calls) { return run_sc_table(calls, run_call); }

} // namespace vorel
