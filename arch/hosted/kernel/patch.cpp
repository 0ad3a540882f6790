// The hosted data-only transforms of static-key and static-call sites, and the store of a
// patched word.
#include <hosted/patch.h>
#include <hosted/print.h>
#include <asm/code_patching.h>
#include <asm/static_call.h>
#include <vorel/jump_label.h>
#include <vorel/static_call_types.h>
#include <vorel/string.h>

namespace vorel {

int hosted_jump_label_transforms;
int hosted_static_call_transforms;

// The site is "cmpb $0, state": the state byte's address follows the two opcode bytes.
void arch_jump_label_transform(jump_entry *entry, jump_label_type type)
{
    auto *site = reinterpret_cast<const u8 *>(jump_entry_code(entry));
    if (site[0] != HOSTED_JUMP_SITE_OP[0] || site[1] != HOSTED_JUMP_SITE_OP[1])
        hosted_fatal("a jump-table entry does not point at a site:", jump_entry_code(entry), true);
    u8 *state;
    memcpy(&state, site + 2, sizeof(state));
    WRITE_ONCE(*state, type == JUMP_LABEL_JMP ? 1 : 0);
    hosted_jump_label_transforms++;
}

} // namespace vorel

namespace vorel {

// A site is "movl $word, %reg": the site's word follows the opcode byte.  The trampoline is
// the target word itself.
void arch_static_call_transform(void *site, void *tramp, void *func, bool tail)
{
    if (tramp)
        WRITE_ONCE(*static_cast<void **>(tramp), func);
    if (site) {
        auto *insn = static_cast<const u8 *>(site);
        if ((insn[0] & 0xf8) != HOSTED_STATIC_CALL_SITE_OP)
            hosted_fatal("a static-call site record does not point at a site:", reinterpret_cast<unsigned long>(site), true);
        void **word;
        memcpy(&word, insn + 1, sizeof(word));
        WRITE_ONCE(*word, func);
    }
    hosted_static_call_transforms++;
}

} // namespace vorel

namespace vorel {

// Patched words live in host memory here, which a store always reaches.
int patch_store_word(u32 *addr, u32 instr)
{
    WRITE_ONCE(*addr, instr);
    return 0;
}

} // namespace vorel
