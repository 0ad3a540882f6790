// BPF programs: the instruction encoding the interpreter reads (big-endian 32-bit host), the
// register file, the interpreter's entry functions, the program record with its services
// (allocation, patching, digest, runtime selection) and the program arrays.  Programs are classic socket filters converted to the extended instruction set;
// there is no just-in-time compiler, so every program runs on the interpreter.
#pragma once

#include <vorel/atomic64.h>
#include <vorel/list.h>
#include <vorel/mutex.h>
#include <vorel/rcupdate.h>
#include <vorel/spinlock.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

// Instruction classes (code & 0x07).
constexpr u8 BPF_LD = 0x00, BPF_LDX = 0x01, BPF_ST = 0x02, BPF_STX = 0x03, BPF_ALU = 0x04, BPF_JMP = 0x05,
             BPF_JMP32 = 0x06, BPF_ALU64 = 0x07;
// Sizes and modes of loads and stores (code & 0x18, code & 0xe0).
constexpr u8 BPF_W = 0x00, BPF_H = 0x08, BPF_B = 0x10, BPF_DW = 0x18;
constexpr u8 BPF_IMM = 0x00, BPF_ABS = 0x20, BPF_IND = 0x40, BPF_MEM = 0x60, BPF_MEMSX = 0x80, BPF_ATOMIC = 0xc0;
constexpr u8 BPF_PROBE_MEM = 0x20, BPF_PROBE_MEMSX = 0x40; // internal, with BPF_LDX
constexpr u8 BPF_NOSPEC = 0xc0;                            // internal, with BPF_ST
// Source (code & 0x08).
constexpr u8 BPF_K = 0x00, BPF_X = 0x08;
// Arithmetic operations (code & 0xf0).
constexpr u8 BPF_ADD = 0x00, BPF_SUB = 0x10, BPF_MUL = 0x20, BPF_DIV = 0x30, BPF_OR = 0x40, BPF_AND = 0x50,
             BPF_LSH = 0x60, BPF_RSH = 0x70, BPF_NEG = 0x80, BPF_MOD = 0x90, BPF_XOR = 0xa0, BPF_MOV = 0xb0,
             BPF_ARSH = 0xc0, BPF_END = 0xd0;
constexpr u8 BPF_TO_LE = 0x00, BPF_TO_BE = 0x08;
// Jump operations (code & 0xf0).
constexpr u8 BPF_JA = 0x00, BPF_JEQ = 0x10, BPF_JGT = 0x20, BPF_JGE = 0x30, BPF_JSET = 0x40, BPF_JNE = 0x50,
             BPF_JSGT = 0x60, BPF_JSGE = 0x70, BPF_CALL = 0x80, BPF_EXIT = 0x90, BPF_JLT = 0xa0, BPF_JLE = 0xb0,
             BPF_JSLT = 0xc0, BPF_JSLE = 0xd0, BPF_CALL_ARGS = 0xe0, BPF_TAIL_CALL = 0xf0;
// Atomic operations (imm of a BPF_STX | BPF_ATOMIC instruction).
constexpr s32 BPF_FETCH = 0x01, BPF_XCHG = 0xe0 | BPF_FETCH, BPF_CMPXCHG = 0xf0 | BPF_FETCH,
              BPF_LOAD_ACQ = 0x100, BPF_STORE_REL = 0x110;

enum bpf_reg {
    BPF_REG_0,
    BPF_REG_1,
    BPF_REG_2,
    BPF_REG_3,
    BPF_REG_4,
    BPF_REG_5,
    BPF_REG_6,
    BPF_REG_7,
    BPF_REG_8,
    BPF_REG_9,
    BPF_REG_10,
    BPF_REG_AX, // scratch of division and modulo
    MAX_BPF_EXT_REG,
};
constexpr int BPF_REG_FP = BPF_REG_10;

constexpr int MAX_BPF_STACK = 512;
constexpr int MAX_TAIL_CALL_CNT = 33;

// One instruction: the destination register in the high four bits of regs, the source
// register in the low four (the bit-field order of a big-endian compiler).
struct bpf_insn {
    u8 code;
    u8 regs;
    s16 off;
    s32 imm;
    constexpr u8 dst_reg() const { return regs >> 4; }
    constexpr u8 src_reg() const { return regs & 0x0f; }
    constexpr void set_dst_reg(u8 r) { regs = u8((regs & 0x0f) | (r << 4)); }
    constexpr void set_src_reg(u8 r) { regs = u8((regs & 0xf0) | (r & 0x0f)); }
};
static_assert(sizeof(bpf_insn) == 8);

constexpr bpf_insn BPF_RAW_INSN(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
    return {code, u8((dst << 4) | (src & 0x0f)), off, imm};
}

struct bpf_prog;
struct bpf_prog_aux;
using bpf_func_t = unsigned int (*)(const void *ctx, const bpf_insn *insn);
// A helper callable from a program: R1 to R5 in, R0 out.
using bpf_helper_t = u64 (*)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);

// Interpreter (kernel/bpf/interpreter.cpp).
u64 ___bpf_prog_run(u64 *regs, const bpf_insn *insn);
bool bpf_opcode_in_insntable(u8 code);
// Helper-call immediates are addresses relative to this function; called, it returns 0.
u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
unsigned int __bpf_prog_ret1(const void *ctx, const bpf_insn *insn);
unsigned int __bpf_prog_ret0_warn(const void *ctx, const bpf_insn *insn);

#define BPF_PROG_RUN_DECL(n)                                                                       \
    unsigned int __bpf_prog_run##n(const void *ctx, const bpf_insn *insn);                        \
    u64 __bpf_prog_run_args##n(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_insn *insn);
BPF_PROG_RUN_DECL(32)
BPF_PROG_RUN_DECL(64)
BPF_PROG_RUN_DECL(96)
BPF_PROG_RUN_DECL(128)
BPF_PROG_RUN_DECL(160)
BPF_PROG_RUN_DECL(192)
BPF_PROG_RUN_DECL(224)
BPF_PROG_RUN_DECL(256)
BPF_PROG_RUN_DECL(288)
BPF_PROG_RUN_DECL(320)
BPF_PROG_RUN_DECL(352)
BPF_PROG_RUN_DECL(384)
BPF_PROG_RUN_DECL(416)
BPF_PROG_RUN_DECL(448)
BPF_PROG_RUN_DECL(480)
BPF_PROG_RUN_DECL(512)
#undef BPF_PROG_RUN_DECL

using bpf_args_func_t = u64 (*)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_insn *insn);
// The sixteen entries by ascending stack size (32, 64, ..., 512 bytes).
extern const bpf_func_t bpf_interpreters[16];
extern const bpf_args_func_t bpf_interpreters_args[16];

// Program types and map types the program records tell apart.
constexpr u32 BPF_PROG_TYPE_TRACING = 26, BPF_PROG_TYPE_STRUCT_OPS = 27, BPF_PROG_TYPE_EXT = 28,
              BPF_PROG_TYPE_LSM = 29;
constexpr u32 BPF_MAP_TYPE_PROG_ARRAY = 3, BPF_MAP_TYPE_DEVMAP = 14, BPF_MAP_TYPE_CPUMAP = 16,
              BPF_MAP_TYPE_DEVMAP_HASH = 25;

// The source-register field of a 64-bit immediate load: a map reference (1, 2) or the address
// of a BPF function (4); of a call (0x85): a call into a BPF function (1).
constexpr u8 BPF_PSEUDO_MAP_FD = 1, BPF_PSEUDO_MAP_VALUE = 2, BPF_PSEUDO_FUNC = 4;
constexpr u8 BPF_PSEUDO_CALL = 1;

struct bpf_map;
struct bpf_func_proto;
struct btf_mod_pair;
struct bpf_arena;
struct skbuff;

struct bpf_map_ops {
    void (*map_free)(bpf_map *map);                             // the last reference went
    void (*map_poke_untrack)(bpf_map *map, bpf_prog_aux *aux); // a program using the map is freed
};

// What a map records of the first program checked against it: later programs must match it.
struct bpf_map_owner {
    u32 type;
    bool jited;
    bool xdp_has_frags;
    bool sleepable;
    u32 expected_attach_type;
    const bpf_func_proto *attach_func_proto;
    u32 reserved[4]; // unused: the record keeps its 32-byte size
};
static_assert(sizeof(bpf_map_owner) == 32);

struct bpf_map {
    atomic64_t refcnt;
    atomic64_t sleepable_refcnt; // sleepable programs using the map
    const bpf_map_ops *ops;
    u32 map_type;
    u32 max_entries;
    bpf_map_owner *owner;
    spinlock_t owner_lock;
};

// Drops a reference; the last one calls the map's free operation.
void bpf_map_put(bpf_map *map);

// Program record flags.
constexpr u16 BPF_PROG_JITED = 0x8000, BPF_PROG_JIT_REQUESTED = 0x4000, BPF_PROG_BLINDING_REQUESTED = 0x0400,
              BPF_PROG_KPROBE_OVERRIDE = 0x0080, BPF_PROG_SLEEPABLE = 0x0001;

// The program record, allocated in whole pages with its instructions following the header.
struct bpf_prog {
    u16 pages;
    u16 flags; // BPF_PROG_*
    u32 type;
    u32 expected_attach_type;
    u32 len; // instructions
    u32 jited_len;
    u8 digest[32];
    void *stats;       // per-CPU run statistics
    int *active;       // per-CPU recursion counter
    bpf_func_t bpf_func;
    bpf_prog_aux *aux;
    void *orig_prog; // the classic filter it was built from
    bpf_insn insnsi[];
};
static_assert(sizeof(bpf_prog) == 72);

// Bytes of a record for len instructions, and of its instructions.
constexpr size_t bpf_prog_size(u32 len) { return sizeof(bpf_prog) + size_t(len) * sizeof(bpf_insn); }
inline size_t bpf_prog_insn_size(const bpf_prog *prog) { return size_t(prog->len) * sizeof(bpf_insn); }

// Run statistics of one CPU.
struct alignas(16) bpf_prog_stats {
    u64 cnt;
    u64 nsecs;
    u64 misses;
    u32 syncp; // sequence count of the 64-bit fields
};
static_assert(sizeof(bpf_prog_stats) == 32);

// One line-information entry: the instruction it starts at and where in the source that is.
struct bpf_line_info {
    u32 insn_off;
    u32 file_name_off;
    u32 line_off;
    u32 line_col;
};
static_assert(sizeof(bpf_line_info) == 16);

// The bytes allocated (zeroed) for a program's aux record.
constexpr size_t BPF_PROG_AUX_SIZE = 960;

struct bpf_prog_aux {
    u32 stack_depth; // bytes
    u32 id;
    bpf_prog *prog;                // the record this belongs to, kept when the record moves
    bpf_prog_aux *main_prog_aux;   // itself for a main program
    mutex used_maps_mutex;
    bpf_map **used_maps;
    u32 used_map_cnt;
    u32 used_btf_cnt;
    btf_mod_pair *used_btfs;
    bpf_prog **func; // sub-programs
    u32 func_cnt;
    u32 nr_linfo;
    u32 linfo_idx; // this program's first entry in the main program's table
    bpf_line_info *linfo;
    void **jited_linfo; // machine address per line-information entry (a compiler's)
    void *poke_tab;     // code-patch descriptors, shared with the sub-programs
    u32 size_poke_tab;
    void *kfunc_tab; // a compiler's table of called kernel functions
    u32 saved_dst_prog_type; // the target's type, for an extension program
    bool xdp_has_frags;
    const bpf_func_proto *attach_func_proto;
    mutex ext_mutex;
    mutex dst_mutex;
    mutex st_ops_assoc_mutex;
    list_head ksym_lnode;
    work_item work; // the deferred free
    // ---- packet programs: what the context rewrite records, and the program's name ----
    bool cb_access;          // the scratch words of the packet's control buffer are used
    bool tstamp_type_access; // the timestamp type is read
    char name[16];
};
static_assert(sizeof(bpf_prog_aux) <= BPF_PROG_AUX_SIZE);

// A program array map: the table a tail call indexes.
struct bpf_array {
    bpf_map map;
    bpf_prog *ptrs[];
};

// Program records (kernel/bpf/core.cpp).
bpf_prog *bpf_prog_alloc_no_stats(unsigned int size, gfp_t gfp_extra_flags);
bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags);
bpf_prog *bpf_prog_realloc(bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags);
void __bpf_prog_free(bpf_prog *fp);
void bpf_prog_free(bpf_prog *fp);
bpf_prog *bpf_prog_select_runtime(bpf_prog *fp, int *err);
bpf_prog *__bpf_prog_select_runtime(bpf_prog *fp, int *err);
int bpf_prog_calc_tag(bpf_prog *fp);
bpf_prog *bpf_patch_insn_single(bpf_prog *prog, u32 off, const bpf_insn *patch, u32 len);
int bpf_remove_insns(bpf_prog *prog, u32 off, u32 cnt);
bool bpf_prog_map_compatible(bpf_map *map, const bpf_prog *fp);
bool __bpf_prog_map_compatible(bpf_map *map, const bpf_prog *fp);
void bpf_prog_fill_jited_linfo(bpf_prog *prog, const u32 *insn_to_jit_off);

// The program array: items of a program and its cookie, ended by a null program.  Deleted
// items hold the shared dummy program, which every walk skips.
struct bpf_prog_array_item {
    bpf_prog *prog;
    u64 bpf_cookie;
};
static_assert(sizeof(bpf_prog_array_item) == 16);
struct bpf_prog_array {
    rcu_head rcu;
    bpf_prog_array_item items[];
};
static_assert(sizeof(bpf_prog_array) == 8);

// The program of deleted items.  An array of no programs is one shared array (never freed).
extern bpf_prog dummy_bpf_prog;

bpf_prog_array *bpf_prog_array_alloc(u32 prog_cnt, gfp_t flags);
void bpf_prog_array_free(bpf_prog_array *progs);
void bpf_prog_array_free_sleepable(bpf_prog_array *progs);
int bpf_prog_array_length(bpf_prog_array *array);
bool bpf_prog_array_is_empty(bpf_prog_array *array);
int bpf_prog_array_copy_to_user(bpf_prog_array *array, u32 *prog_ids, u32 cnt);
void bpf_prog_array_delete_safe(bpf_prog_array *array, bpf_prog *old_prog);
int bpf_prog_array_delete_safe_at(bpf_prog_array *array, int index);
int bpf_prog_array_update_at(bpf_prog_array *array, int index, bpf_prog *prog);
int bpf_prog_array_copy(bpf_prog_array *old_array, bpf_prog *exclude_prog, bpf_prog *include_prog, u64 bpf_cookie,
                        bpf_prog_array **new_array);
int bpf_prog_array_copy_info(bpf_prog_array *array, u32 *prog_ids, u32 request_cnt, u32 *prog_cnt);

// Classic filters' loads below the packet start: offsets from -0x100000 address the network
// header, from -0x200000 the link-layer header.
constexpr int SKF_NET_OFF = -0x100000, SKF_LL_OFF = -0x200000;
void *bpf_internal_load_pointer_neg_helper(const skbuff *skb, int k, unsigned int size);

// Helpers programs call.
u64 bpf_user_rnd_u32(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_get_raw_cpu_id(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
void bpf_user_rnd_init_once();

// A bounded loop's budget: the stamp is set on the first check; 0 once 250 ms have passed.
struct bpf_timed_may_goto {
    u64 count;
    u64 timestamp;
};
constexpr u64 BPF_MAX_TIMED_LOOPS = 0xffff;
u64 bpf_check_timed_may_goto(bpf_timed_may_goto *p);

// What a compiler would provide: there is none, so each answers as for no compiler.
bpf_prog *bpf_int_jit_compile(bpf_prog *prog);
void bpf_jit_compile(bpf_prog *prog);
bool bpf_jit_needs_zext();
bool bpf_jit_bypass_spec_v1();
bool bpf_jit_bypass_spec_v4();
bool bpf_jit_inlines_helper_call(s32 imm);
bool bpf_jit_supports_subprog_tailcalls();
bool bpf_jit_supports_percpu_insn();
bool bpf_jit_supports_kfunc_call();
bool bpf_jit_supports_far_kfunc_call();
bool bpf_jit_supports_arena();
bool bpf_jit_supports_insn(bpf_insn *insn, bool in_arena);
bool bpf_jit_supports_fsession();
bool bpf_jit_supports_ptr_xchg();
bool bpf_jit_supports_exceptions();
bool bpf_jit_supports_private_stack();
bool bpf_jit_supports_timed_may_goto();
u64 bpf_arch_uaddress_limit();
u64 arch_bpf_timed_may_goto();
u64 bpf_arena_get_user_vm_start(bpf_arena *arena);
u64 bpf_arena_get_kern_vm_start(bpf_arena *arena);
int bpf_arch_text_poke(void *ip, int old_type, int new_type, void *old_addr, void *new_addr);
void *bpf_arch_text_copy(void *dst, void *src, size_t len);
int bpf_arch_text_invalidate(void *dst, size_t len);
u64 bpf_event_output(bpf_map *map, u64 flags, void *meta, u64 meta_size, void *ctx, u64 ctx_size,
                     unsigned long (*ctx_copy)(void *dst, const void *src, unsigned long off, unsigned long len));
const bpf_func_proto *bpf_get_trace_printk_proto();
const bpf_func_proto *bpf_get_trace_vprintk_proto();
const bpf_func_proto *bpf_get_perf_event_read_value_proto();
void arch_bpf_stack_walk(bool (*consume_fn)(void *cookie, u64 ip, u64 sp, u64 bp), void *cookie);
void bpf_prog_kallsyms_del_all(bpf_prog *fp);
void __bpf_free_used_btfs(btf_mod_pair *used_btfs, u32 len);

} // namespace vorel
