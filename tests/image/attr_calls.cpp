// The attribute, sync and time-stamp calls from user mode: the sc probe of user_code.S calls
// each with its arguments in r3 onwards (names and time records in the user data page, the
// records in the console's big-endian order) and the routine prints the result the caller got
// in r3 and CR0.SO.  Nothing is mounted, so a call that passes its checks ends in the walk
// (-ENOENT) or finds no descriptor (-EBADF); the argument checks before it, the 64-bit lengths
// joined from their register pairs and the calls that finish without a walk are what shows.
#include "image_test.h"
#include "user_space.h"

#include <uapi/vorel/fcntl.h>
#include <vorel/errno.h>
#include <vorel/string.h>

namespace vorel {

using namespace image;

namespace {

// User addresses in the data page.
constexpr u32 PATH = USER_DATA + 0x400;      // "/x"
constexpr u32 TS_OMIT = USER_DATA + 0x440;   // two 16-byte records, both times omitted
constexpr u32 TS_BAD = USER_DATA + 0x460;    // nanoseconds 1,000,000,000
constexpr u32 TS32_OMIT = USER_DATA + 0x480; // two 8-byte records, both times omitted
constexpr u32 TV_BAD = USER_DATA + 0x490;    // microseconds 1,000,000
constexpr u32 TV_OK = USER_DATA + 0x4a0;     // 1 s, 2 us and 3 s, 4 us
constexpr u32 UNMAPPED = 0xafc00000;
constexpr u32 FDCWD = u32(AT_FDCWD);
constexpr u32 OMIT = 0x3ffffffe;

struct sc_call {
    const char *name;
    u32 nr;
    u32 args[6];
    s32 want;
};

constexpr sc_call calls[] = {
    {"truncate(/x, 5)", 92, {PATH, 5}, -ENOENT},
    {"truncate(/x, -1)", 92, {PATH, 0xffffffff}, -EINVAL},
    {"truncate64(/x, r5:r6 0xffffffff:0)", 193, {PATH, 0, 0xffffffff, 0}, -EINVAL},
    {"truncate64(/x, r5:r6 0:0xffffffff)", 193, {PATH, 0xffffffff, 0, 0xffffffff}, -ENOENT},
    {"ftruncate(99, 1)", 93, {99, 1}, -EBADF},
    {"ftruncate64(99, 1)", 194, {99, 0, 0, 1}, -EBADF},
    {"fallocate(99, 0, 0, 1)", 309, {99, 0, 0, 0, 0, 1}, -EBADF},
    {"sync_file_range2(99, 7, 0, 0)", 308, {99, 7, 0, 0, 0, 0}, -EBADF},
    {"access(/x, 8)", 33, {PATH, 8}, -EINVAL},
    {"access(/x, F_OK)", 33, {PATH, 0}, -ENOENT},
    {"faccessat(AT_FDCWD, /x, R_OK)", 298, {FDCWD, PATH, 4}, -ENOENT},
    {"faccessat2(AT_FDCWD, /x, 0, 0x400)", 439, {FDCWD, PATH, 0, 0x400}, -EINVAL},
    {"chdir(/x)", 12, {PATH}, -ENOENT},
    {"fchdir(99)", 133, {99}, -EBADF},
    {"chroot(/x)", 61, {PATH}, -ENOENT},
    {"chmod(/x, 0644)", 15, {PATH, 0644}, -ENOENT},
    {"fchmod(99, 0644)", 94, {99, 0644}, -EBADF},
    {"fchmodat(AT_FDCWD, /x, 0644)", 297, {FDCWD, PATH, 0644}, -ENOENT},
    {"fchmodat2(AT_FDCWD, /x, 0644, 0x200)", 452, {FDCWD, PATH, 0644, 0x200}, -EINVAL},
    {"chown(/x, 1, 1)", 181, {PATH, 1, 1}, -ENOENT},
    {"lchown(/x, 1, 1)", 16, {PATH, 1, 1}, -ENOENT},
    {"fchown(99, 1, 1)", 95, {99, 1, 1}, -EBADF},
    {"fchownat(AT_FDCWD, /x, 1, 1, 0x200)", 289, {FDCWD, PATH, 1, 1, 0x200}, -EINVAL},
    {"sync()", 36, {}, 0},
    {"syncfs(99)", 348, {99}, -EBADF},
    {"fsync(99)", 118, {99}, -EBADF},
    {"fdatasync(99)", 148, {99}, -EBADF},
    {"utimensat(/x, both omitted)", 412, {FDCWD, PATH, TS_OMIT, 0}, 0},
    // The nanoseconds are checked on the file found: the walk ends first.
    {"utimensat(/x, nanoseconds 1e9)", 412, {FDCWD, PATH, TS_BAD, 0}, -ENOENT},
    {"utimensat(/x, now)", 412, {FDCWD, PATH, 0, 0}, -ENOENT},
    {"utimensat(/x, unmapped times)", 412, {FDCWD, PATH, UNMAPPED, 0}, -EFAULT},
    {"utimensat(99, no name, no-follow)", 412, {99, 0, 0, 0x100}, -EINVAL},
    {"utimensat_time32(/x, both omitted)", 304, {FDCWD, PATH, TS32_OMIT, 0}, 0},
    {"utimes(/x, 1000000 us)", 251, {PATH, TV_BAD}, -EINVAL},
    {"utimes(/x, valid)", 251, {PATH, TV_OK}, -ENOENT},
    {"futimesat(AT_FDCWD, /x, valid)", 290, {FDCWD, PATH, TV_OK}, -ENOENT},
    {"utime(/x, now)", 30, {PATH, 0}, -ENOENT},
};

template <size_t N> void put32(u8 *data, u32 addr, const u32 (&words)[N])
{
    memcpy(data + (addr - USER_DATA), words, sizeof words);
}

int run_call(user_world *w, const sc_call &c)
{
    u8 *data = w->data;
    memset(data + 0x400, 0, 0x100);
    strcpy(reinterpret_cast<char *>(data + (PATH - USER_DATA)), "/x");
    // Seconds then nanoseconds, each in 64 bits, high word first in memory.
    put32<8>(data, TS_OMIT, {0, 1, 0, OMIT, 0, 2, 0, OMIT});
    put32<8>(data, TS_BAD, {0, 1, 0, 1000000000, 0, 2, 0, 0});
    put32<4>(data, TS32_OMIT, {1, OMIT, 2, OMIT});
    put32<4>(data, TV_BAD, {1, 1000000, 2, 0});
    put32<4>(data, TV_OK, {1, 2, 3, 4});
    s32 got = sc_probe_call(w, c.nr, c.args, 6);
    sc_probe_report(w, "attr_calls", c.name);
    IMAGE_CASE_CHECK(c.name, got == c.want);
    return 0;
}

} // namespace

IMAGE_TEST(attr_calls) { return run_sc_table(calls, run_call); }

} // namespace vorel
