// The BPF interpreter on the console: every case of the opcode table, the word atomics on the
// processor's reservation and the double-word atomics through the generic 64-bit atomics.
#include "image_test.h"

#include "../shared/bpf_cases.h"

namespace vorel {

namespace {

int bpf_failed;

void bpf_report(const bpf_cases::op_case &c, const char *what, u64 got, u64 want)
{
    printk(KERN_ERR "image-test: bpf: opcode %02x imm 0x%x off %d: %s is 0x%llx, want 0x%llx\n", c.code,
           u32(c.imm), c.off, what, got, want);
    bpf_failed++;
}

} // namespace

IMAGE_TEST(bpf)
{
    int ran = 0, atomics = 0;
    bpf_failed = 0;
    for (auto &c : bpf_cases::op_cases) {
        bpf_cases::run_op_case(c, bpf_report);
        ran++;
        if ((c.code & 0xe7) == 0xc3)
            atomics++;
    }
    IMAGE_CHECK(bpf_failed == 0);
    printk(KERN_INFO "image-test: bpf: %d opcode cases, %d of them atomics\n", ran, atomics);
    return 0;
}

} // namespace vorel
