// BPF on the console: every case of the interpreter's opcode table, the word atomics on the
// processor's reservation and the double-word atomics through the generic 64-bit atomics; then
// program records: the run function by stack depth, the digest, patching and removal with the
// branches moved, program arrays and the deferred free.
#include "image_test.h"
#include "wq_online.h"

#include "../shared/bpf_cases.h"

#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/string.h>

namespace vorel {

namespace {

int bpf_failed;

void bpf_report(const bpf_cases::op_case &c, const char *what, u64 got, u64 want)
{
    printk(KERN_ERR "image-test: bpf: opcode %02x imm 0x%x off %d: %s is 0x%llx, want 0x%llx\n", c.code,
           u32(c.imm), c.off, what, got, want);
    bpf_failed++;
}

bpf_prog *bpf_image_prog(const bpf_insn *insns, u32 n)
{
    bpf_prog *fp = bpf_prog_alloc(unsigned(bpf_prog_size(n)), 0);
    if (fp) {
        fp->len = n;
        memcpy(fp->insnsi, insns, n * sizeof(bpf_insn));
    }
    return fp;
}

// The program counts r0 up by 13 three times: a backward jump over instruction 5.
constexpr bpf_insn bpf_loop_prog[] = {
    BPF_RAW_INSN(0xb7, 0, 0, 0, 0),  BPF_RAW_INSN(0xb7, 1, 0, 0, 3), BPF_RAW_INSN(0x05, 0, 0, 1, 0),
    BPF_RAW_INSN(0xb7, 0, 0, 0, 999), BPF_RAW_INSN(0x07, 0, 0, 0, 10), BPF_RAW_INSN(0x07, 0, 0, 0, 3),
    BPF_RAW_INSN(0x17, 1, 0, 0, 1),  BPF_RAW_INSN(0x55, 1, 0, -4, 0), BPF_RAW_INSN(0x95, 0, 0, 0, 0),
};

// sha256sum of the program below as the console stores it, with its map reference cleared.
constexpr u8 bpf_digest_want[32] = {0xec, 0x81, 0x98, 0x01, 0xbf, 0x4b, 0x2b, 0x4e, 0x02, 0xd4, 0x90,
                                    0x3d, 0xdb, 0x0f, 0x3f, 0x01, 0x93, 0x89, 0x46, 0x3e, 0xe3, 0xe1,
                                    0xb4, 0x22, 0xac, 0x82, 0x7f, 0xfa, 0xb4, 0x19, 0x08, 0xc1};
constexpr bpf_insn bpf_digest_prog[] = {
    BPF_RAW_INSN(0xb7, 1, 0, 0, 0x12345678), BPF_RAW_INSN(0x18, 2, 1, 0, 0x11223344),
    BPF_RAW_INSN(0x00, 0, 0, 0, 0x55667788), BPF_RAW_INSN(0x6b, 10, 1, -8, 0),
    BPF_RAW_INSN(0x15, 1, 0, -2, -99),       BPF_RAW_INSN(0x95, 0, 0, 0, 0),
};

int bpf_records()
{
    int fails = 0;
    auto check = [&](bool ok, int line) {
        if (!ok) {
            printk(KERN_ERR "image-test: bpf: record check failed at line %d\n", line);
            fails++;
        }
    };
    struct depth_case {
        u32 depth;
        bpf_func_t func;
        int err;
    } depths[] = {{0, __bpf_prog_run32, 0},
                  {32, __bpf_prog_run32, 0},
                  {33, __bpf_prog_run64, 0},
                  {512, __bpf_prog_run512, 0},
                  {513, __bpf_prog_ret0_warn, -ENOTSUPP}};
    for (auto &c : depths) {
        bpf_prog *fp = bpf_image_prog(bpf_loop_prog, array_size(bpf_loop_prog));
        check(fp, __LINE__);
        if (!fp)
            return 1;
        fp->aux->stack_depth = c.depth;
        int err = 1;
        bpf_prog_select_runtime(fp, &err);
        check(err == c.err && fp->bpf_func == c.func, __LINE__);
        if (!err)
            check(fp->bpf_func(nullptr, fp->insnsi) == 39, __LINE__);
        bpf_prog_free(fp);
    }

    bpf_prog *fp = bpf_image_prog(bpf_digest_prog, array_size(bpf_digest_prog));
    check(fp && bpf_prog_calc_tag(fp) == 0 && !memcmp(fp->digest, bpf_digest_want, 32), __LINE__);
    if (fp)
        bpf_prog_free(fp);

    // Instruction 5 becomes three that add the same; the loop's jump moves back by two.
    fp = bpf_image_prog(bpf_loop_prog, array_size(bpf_loop_prog));
    if (!fp)
        return 1;
    const bpf_insn patch[] = {BPF_RAW_INSN(0x07, 0, 0, 0, 1), BPF_RAW_INSN(0x07, 0, 0, 0, 1),
                              BPF_RAW_INSN(0x07, 0, 0, 0, 1)};
    check(__bpf_prog_run32(nullptr, fp->insnsi) == 39, __LINE__);
    bpf_prog *np = bpf_patch_insn_single(fp, 5, patch, 3);
    check(!IS_ERR(np), __LINE__);
    if (IS_ERR(np))
        return 1;
    fp = np;
    check(fp->len == 11 && fp->insnsi[9].off == -6 && fp->insnsi[2].off == 1, __LINE__);
    check(__bpf_prog_run32(nullptr, fp->insnsi) == 39, __LINE__);
    check(bpf_remove_insns(fp, 6, 2) == 0, __LINE__);
    check(fp->len == 9 && fp->insnsi[7].off == -4, __LINE__);
    check(__bpf_prog_run32(nullptr, fp->insnsi) == 33, __LINE__);

    // Program arrays: A, then B, then C in place of A; the cookies follow their programs.
    bpf_prog *progs[3];
    for (bpf_prog *&p : progs) {
        p = bpf_image_prog(bpf_loop_prog, 2);
        if (!p)
            return 1;
    }
    bpf_prog_array *a1 = nullptr, *a2 = nullptr, *a3 = nullptr, *none = nullptr;
    check(bpf_prog_array_copy(nullptr, nullptr, progs[0], 1, &a1) == 0 && a1, __LINE__);
    check(bpf_prog_array_copy(a1, nullptr, progs[1], 2, &a2) == 0 && a2, __LINE__);
    check(bpf_prog_array_copy(a2, progs[0], progs[2], 3, &a3) == 0 && a3, __LINE__);
    if (a3)
        check(a3->items[0].prog == progs[1] && a3->items[0].bpf_cookie == 2 && a3->items[1].prog == progs[2] &&
                  a3->items[1].bpf_cookie == 3 && !a3->items[2].prog,
              __LINE__);
    check(bpf_prog_array_copy(a3, nullptr, progs[1], 4, &none) == -EEXIST, __LINE__);
    check(bpf_prog_array_copy(a3, progs[0], nullptr, 4, &none) == -ENOENT, __LINE__);
    check(bpf_prog_array_update_at(a1, 1, progs[1]) == -ENOENT, __LINE__);
    bpf_prog_array_delete_safe(a3, progs[1]);
    check(bpf_prog_array_length(a3) == 1 && a3->items[0].prog == &dummy_bpf_prog, __LINE__);
    bpf_prog_array_free(a1);
    bpf_prog_array_free(a2);
    bpf_prog_array_free(a3);
    for (bpf_prog *p : progs)
        bpf_prog_free(p);
    bpf_prog_free(fp);
    flush_workqueue(system_wq);
    return fails;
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
    IMAGE_CHECK(image_run_with_workqueues(bpf_records) == 0);
    printk(KERN_INFO "image-test: bpf: records selected by stack depth, digest, patch, removal and arrays\n");
    return 0;
}

} // namespace vorel
