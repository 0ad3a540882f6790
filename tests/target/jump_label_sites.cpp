// Static-key test sites on the console's processor: the compiled site word (a no-op or a
// branch to the alternative block), the table entry's fields, and the value each form
// returns before any rewrite.
#include <ttest.h>
#include <vorel/jump_label.h>

using namespace vorel;

namespace {

DEFINE_STATIC_KEY_FALSE(key_off);
DEFINE_STATIC_KEY_TRUE(key_on);

noinline bool off_unlikely() { return static_branch_unlikely(&key_off); }
noinline bool off_likely() { return static_branch_likely(&key_off); }
noinline bool on_likely() { return static_branch_likely(&key_on); }
noinline bool on_unlikely() { return static_branch_unlikely(&key_on); }

constexpr u32 PPC_NOP = 0x60000000;

} // namespace

extern "C" int tt_main()
{
    TT_CHECK(!off_unlikely());
    TT_CHECK(!off_likely());
    TT_CHECK(on_likely());
    TT_CHECK(on_unlikely());

    int sites = 0;
    for (jump_entry *e = __start___jump_table; e < __stop___jump_table; e++) {
        static_key *k = jump_entry_key(e);
        if (k != &key_off.key && k != &key_on.key)
            continue;
        sites++;
        u32 insn = *reinterpret_cast<const u32 *>(jump_entry_code(e));
        // Compiled as a jump when the key's initial value differs from the site's sense.
        bool jump = bool(k->type & JUMP_TYPE_TRUE) != jump_entry_is_branch(e);
        if (!jump) {
            TT_EQ(insn, PPC_NOP);
        } else {
            // "b target": opcode 18, no link, not absolute.
            TT_EQ(insn >> 26, 18u);
            TT_EQ(insn & 3, 0u);
            s32 disp = s32(insn & 0x03fffffc) << 6 >> 6;
            TT_EQ(jump_entry_code(e) + disp, jump_entry_target(e));
        }
        TT_CHECK(!jump_entry_is_init(e));
    }
    TT_EQ(sites, 4);
    return tt::failures;
}
