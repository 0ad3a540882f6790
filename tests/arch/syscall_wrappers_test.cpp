// The architecture's inline system calls that hand their arguments to other subsystems'
// services: the calls that assemble 64-bit values from register pairs.  The page-cache
// services behind readahead and fadvise are not part of this kernel, so this program defines
// test doubles of them that record the arguments they get; every register holds a sentinel of
// its own, so a value taken from the wrong register or a pair assembled in the wrong order
// shows.  The table's own pair calls (truncate64, ftruncate64, sync_file_range2, fallocate) run
// on the real file services in tests/fs/attr_calls_test.cpp.
#include <asm/ptrace.h>
#include <asm/syscall_wrappers.h>
#include <vorel/errno.h>
#include <vorel/syscalls.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vorel;

namespace {

// What the last service call got: its name and its arguments widened to 64 bits (pointers and
// 32-bit values zero-extended, 64-bit values as they are).  A plain 64-bit type: the kernel's
// u64 carries an alignment attribute that a container's template argument would drop.
using arg64 = unsigned long long;

struct service_call {
    std::string name;
    std::vector<arg64> args;
};
service_call last;
constexpr long SERVICE_RESULT = 0x1234;

long record(const char *name, std::vector<arg64> args)
{
    last = {name, std::move(args)};
    return SERVICE_RESULT;
}

arg64 w(s64 v) { return static_cast<arg64>(v); }

} // namespace

namespace vorel {

ssize_t ksys_readahead(int fd, loff_t offset, size_t count) { return record("readahead", {u32(fd), w(offset), count}); }
int ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
    return int(record("fadvise64_64", {u32(fd), w(offset), w(len), u32(advice)}));
}

} // namespace vorel

namespace {

// r3-r8: a sentinel per register, high bits set so a sign or zero extension shows.
constexpr u32 R3 = 0x83a3a3a3, R4 = 0x84b4b4b4, R5 = 0x85c5c5c5, R6 = 0x86d6d6d6, R7 = 0x87e7e7e7, R8 = 0x88f8f8f8;
constexpr arg64 PAIR56 = 0x85c5c5c586d6d6d6ull, PAIR78 = 0x87e7e7e788f8f8f8ull;

pt_regs sentinel_regs()
{
    pt_regs regs{};
    const u32 args[] = {R3, R4, R5, R6, R7, R8};
    for (int i = 0; i < 6; i++)
        regs.gpr[3 + i] = args[i];
    regs.gpr[0] = 0xdead0000;
    regs.gpr[9] = 0xdead0009;
    return regs;
}

struct wrapper_case {
    const char *call;
    long (*handler)(const pt_regs *);
    const char *service;
    std::vector<arg64> args;
};

} // namespace

TEST(syscall_wrappers, each_call_takes_its_arguments_from_the_right_registers_high_word_first)
{
    const wrapper_case cases[] = {
        {"ppc_readahead", sys_ppc_readahead, "readahead", {R3, PAIR56, R7}},
        // The 32-bit length is zero-extended, not sign-extended.
        {"ppc32_fadvise64", sys_ppc32_fadvise64, "fadvise64_64", {R3, PAIR56, R7, R8}},
        {"ppc_fadvise64_64", sys_ppc_fadvise64_64, "fadvise64_64", {R3, PAIR56, PAIR78, R4}},
    };
    for (auto &c : cases) {
        last = {};
        pt_regs regs = sentinel_regs();
        EXPECT_EQ(c.handler(&regs), SERVICE_RESULT) << c.call;
        EXPECT_EQ(last.name, c.service) << c.call;
        EXPECT_EQ(last.args, c.args) << c.call;
    }
}

TEST(syscall_wrappers, a_pair_with_the_sign_bit_in_its_low_word_is_not_sign_extended)
{
    pt_regs regs = sentinel_regs();
    regs.gpr[5] = 0;
    regs.gpr[6] = 0x80000000;
    regs.gpr[7] = 0xffffffff;
    regs.gpr[8] = 0xffffffff;
    sys_ppc_fadvise64_64(&regs);
    EXPECT_EQ(last.args, (std::vector<arg64>{R3, 0x80000000ull, ~0ull, R4}));
}

