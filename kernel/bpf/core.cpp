// BPF program records: allocation in whole pages of virtually contiguous memory, growth,
// freeing from a work item, the choice of the run function (always an interpreter entry, by
// stack depth: no compiler is built), the digest, in-place patching and removal that keep
// every branch on the instruction it targeted, and the program arrays that group programs
// for one hook.  A record is written by the one thread that builds it and then locked
// read-only; program arrays are replaced whole and read under RCU, and updated in place only
// by swapping one item's program pointer.
#include <asm/pgtable.h>
#include <vorel/bpf.h>
#include <vorel/bug.h>
#include <vorel/byteorder.h>
#include <vorel/compiler.h>
#include <vorel/crypto/sha2.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/gfp.h>
#include <vorel/init.h>
#include <vorel/kernel.h>
#include <vorel/once.h>
#include <vorel/percpu.h>
#include <vorel/prandom.h>
#include <vorel/preempt.h>
#include <vorel/skbuff.h>
#include <vorel/slab.h>
#include <vorel/smp.h>
#include <vorel/string.h>
#include <vorel/timekeeping.h>
#include <vorel/uaccess.h>
#include <vorel/vmalloc.h>
#include <vorel/workqueue.h>

namespace vorel {

// The largest record: its page count is 16 bits.
constexpr u64 BPF_PROG_MAX_BYTES = u64(0xffff) * PAGE_SIZE;

// ---- program records

bpf_prog *bpf_prog_alloc_no_stats(unsigned int size, gfp_t gfp_extra_flags)
{
    if (size > BPF_PROG_MAX_BYTES)
        return nullptr;
    unsigned long bytes = round_up<unsigned long>(max<unsigned long>(size, sizeof(bpf_prog)), PAGE_SIZE);
    auto *fp = static_cast<bpf_prog *>(__vmalloc(bytes, GFP_KERNEL | __GFP_ZERO | gfp_extra_flags));
    if (!fp)
        return nullptr;
    auto *aux = static_cast<bpf_prog_aux *>(kzalloc(BPF_PROG_AUX_SIZE, GFP_KERNEL | gfp_extra_flags));
    if (!aux) {
        vfree(fp);
        return nullptr;
    }
    fp->active = static_cast<int *>(__alloc_percpu_gfp(sizeof(int), alignof(int), GFP_KERNEL | gfp_extra_flags));
    if (!fp->active) {
        kfree(aux);
        vfree(fp);
        return nullptr;
    }
    fp->pages = u16(bytes / PAGE_SIZE);
    fp->aux = aux;
    aux->prog = fp;
    aux->main_prog_aux = aux;
    // Nothing can compile or blind a program here.
    fp->flags &= u16(~(BPF_PROG_JIT_REQUESTED | BPF_PROG_BLINDING_REQUESTED));
    INIT_LIST_HEAD(&aux->ksym_lnode);
    mutex_init(&aux->used_maps_mutex);
    mutex_init(&aux->ext_mutex);
    mutex_init(&aux->dst_mutex);
    mutex_init(&aux->st_ops_assoc_mutex);
    return fp;
}

bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags)
{
    bpf_prog *prog = bpf_prog_alloc_no_stats(size, gfp_extra_flags);
    if (!prog)
        return nullptr;
    prog->stats = __alloc_percpu_gfp(sizeof(bpf_prog_stats), alignof(bpf_prog_stats), GFP_KERNEL | gfp_extra_flags);
    if (!prog->stats) {
        free_percpu(prog->active);
        kfree(prog->aux);
        vfree(prog);
        return nullptr;
    }
    return prog;
}

bpf_prog *bpf_prog_realloc(bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags)
{
    if (size > BPF_PROG_MAX_BYTES)
        return nullptr;
    unsigned long bytes = round_up<unsigned long>(max<unsigned long>(size, sizeof(bpf_prog)), PAGE_SIZE);
    if (bytes / PAGE_SIZE <= fp_old->pages)
        return fp_old;
    auto *fp = static_cast<bpf_prog *>(__vmalloc(bytes, GFP_KERNEL | __GFP_ZERO | gfp_extra_flags));
    if (!fp)
        return nullptr;
    memcpy(fp, fp_old, size_t(fp_old->pages) * PAGE_SIZE);
    fp->pages = u16(bytes / PAGE_SIZE);
    fp->aux->prog = fp;
    // The aux record, statistics and recursion counter now belong to the copy.
    fp_old->aux = nullptr;
    fp_old->stats = nullptr;
    fp_old->active = nullptr;
    __bpf_prog_free(fp_old);
    return fp;
}

void __bpf_prog_free(bpf_prog *fp)
{
    if (fp->aux) {
        kfree(fp->aux->poke_tab);
        kfree(fp->aux);
    }
    free_percpu(fp->stats);
    free_percpu(fp->active);
    vfree(fp);
}

void bpf_map_put(bpf_map *map)
{
    if (atomic64_sub_return(1, &map->refcnt))
        return;
    kfree(map->owner);
    map->owner = nullptr;
    if (map->ops && map->ops->map_free)
        map->ops->map_free(map);
}

static void bpf_free_used_maps(bpf_prog_aux *aux)
{
    bool sleepable = aux->prog->flags & BPF_PROG_SLEEPABLE;
    for (u32 i = 0; i < aux->used_map_cnt; i++) {
        bpf_map *map = aux->used_maps[i];
        if (map->ops && map->ops->map_poke_untrack)
            map->ops->map_poke_untrack(map, aux);
        if (sleepable)
            atomic64_dec(&map->sleepable_refcnt);
        bpf_map_put(map);
    }
    kfree(aux->used_maps);
}

static void bpf_prog_free_deferred(work_item *work)
{
    bpf_prog_aux *aux = container_of(work, bpf_prog_aux, work);
    bpf_free_used_maps(aux);
    __bpf_free_used_btfs(aux->used_btfs, aux->used_btf_cnt);
    kfree(aux->used_btfs);
    if (aux->func_cnt) {
        // The code-patch table is the main program's: freed once, with it.
        for (u32 i = 0; i < aux->func_cnt; i++) {
            aux->func[i]->aux->poke_tab = nullptr;
            __bpf_prog_free(aux->func[i]);
        }
        kfree(aux->func);
    }
    __bpf_prog_free(aux->prog);
}

// Freeing may sleep (the unmapping, the maps' hooks): it runs on the system workqueue.
void bpf_prog_free(bpf_prog *fp)
{
    INIT_WORK(&fp->aux->work, bpf_prog_free_deferred);
    schedule_work(&fp->aux->work);
}

// ---- runtime selection

// The interpreter entry whose stack holds the program's depth; true when none does, and the
// program gets the run function that warns and returns 0.
static bool bpf_prog_select_func(bpf_prog *fp)
{
    u64 depth = max<u32>(fp->aux->stack_depth, 1);
    u64 idx = DIV_ROUND_UP<u64>(depth, 32) - 1;
    if (idx < array_size(bpf_interpreters)) {
        fp->bpf_func = bpf_interpreters[idx];
        return false;
    }
    fp->bpf_func = __bpf_prog_ret0_warn;
    return true;
}

static int bpf_prog_alloc_jited_linfo(bpf_prog *prog)
{
    bpf_prog_aux *aux = prog->aux;
    if (!aux->nr_linfo || !(prog->flags & BPF_PROG_JIT_REQUESTED))
        return 0;
    size_t bytes;
    if (__builtin_mul_overflow(size_t(aux->nr_linfo), sizeof(void *), &bytes))
        return -ENOMEM;
    aux->jited_linfo = static_cast<void **>(kvmalloc(bytes, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN));
    return aux->jited_linfo ? 0 : -ENOMEM;
}

// A compiler that did not produce code needs neither its line addresses nor its table of
// called kernel functions.
static void bpf_prog_jit_attempt_done(bpf_prog *prog)
{
    bpf_prog_aux *aux = prog->aux;
    bool jited = prog->flags & BPF_PROG_JITED;
    if (aux->jited_linfo && (!jited || !aux->jited_linfo[0])) {
        kvfree(aux->jited_linfo);
        aux->jited_linfo = nullptr;
    }
    if (!jited) {
        kfree(aux->kfunc_tab);
        aux->kfunc_tab = nullptr;
    }
}

static int bpf_prog_lock_ro(bpf_prog *fp)
{
    // The pages get their permissions back when the area is freed.
    if (vm_area *area = find_vm_area(fp))
        area->flags |= VM_FLUSH_RESET_PERMS;
    return change_memory_attr(reinterpret_cast<unsigned long>(fp), fp->pages, SET_MEMORY_RO);
}

static bool map_type_contains_progs(const bpf_map *map)
{
    switch (map->map_type) {
    case BPF_MAP_TYPE_PROG_ARRAY:
    case BPF_MAP_TYPE_DEVMAP:
    case BPF_MAP_TYPE_DEVMAP_HASH:
    case BPF_MAP_TYPE_CPUMAP:
        return true;
    default:
        return false;
    }
}

// Every map through which the program may reach others must accept it.
static int bpf_check_tail_call(const bpf_prog *fp)
{
    bpf_prog_aux *aux = fp->aux;
    int ret = 0;
    mutex_lock(&aux->used_maps_mutex);
    for (u32 i = 0; i < aux->used_map_cnt; i++) {
        bpf_map *map = aux->used_maps[i];
        if (map_type_contains_progs(map) && !__bpf_prog_map_compatible(map, fp)) {
            ret = -EINVAL;
            break;
        }
    }
    mutex_unlock(&aux->used_maps_mutex);
    return ret;
}

bpf_prog *__bpf_prog_select_runtime(bpf_prog *fp, int *err)
{
    // A run function set elsewhere is kept.
    if (!fp->bpf_func) {
        bool jit_needed = bpf_prog_select_func(fp);
        *err = bpf_prog_alloc_jited_linfo(fp);
        if (*err)
            return fp;
        fp = bpf_int_jit_compile(fp);
        bpf_prog_jit_attempt_done(fp);
        if (jit_needed && !(fp->flags & BPF_PROG_JITED)) {
            *err = -ENOTSUPP;
            return fp;
        }
    }
    *err = bpf_prog_lock_ro(fp);
    if (*err)
        return fp;
    *err = bpf_check_tail_call(fp);
    return fp;
}

bpf_prog *bpf_prog_select_runtime(bpf_prog *fp, int *err) { return __bpf_prog_select_runtime(fp, err); }

// ---- map compatibility

bool __bpf_prog_map_compatible(bpf_map *map, const bpf_prog *fp)
{
    const bpf_prog_aux *aux = fp->aux;
    u32 prog_type = fp->type == BPF_PROG_TYPE_EXT ? aux->saved_dst_prog_type : fp->type;
    bool jited = fp->flags & BPF_PROG_JITED;
    bool sleepable = fp->flags & BPF_PROG_SLEEPABLE;
    if (fp->flags & BPF_PROG_KPROBE_OVERRIDE)
        return false;
    bool ret;
    spin_lock(&map->owner_lock);
    if (!map->owner) {
        // The first program checked sets what the map accepts.
        auto *owner = static_cast<bpf_map_owner *>(kzalloc(sizeof(bpf_map_owner), GFP_ATOMIC));
        ret = owner != nullptr;
        if (owner) {
            owner->type = prog_type;
            owner->jited = jited;
            owner->xdp_has_frags = aux->xdp_has_frags;
            owner->sleepable = sleepable;
            owner->expected_attach_type = fp->expected_attach_type;
            owner->attach_func_proto = aux->attach_func_proto;
            map->owner = owner;
        }
    } else {
        const bpf_map_owner *owner = map->owner;
        ret = owner->type == prog_type && owner->jited == jited && owner->xdp_has_frags == aux->xdp_has_frags &&
              owner->sleepable == sleepable;
        if (ret && map->map_type == BPF_MAP_TYPE_PROG_ARRAY && owner->expected_attach_type != fp->expected_attach_type)
            ret = false;
        if (ret && prog_type >= BPF_PROG_TYPE_TRACING && prog_type <= BPF_PROG_TYPE_LSM &&
            owner->attach_func_proto != aux->attach_func_proto)
            ret = false;
    }
    spin_unlock(&map->owner_lock);
    return ret;
}

bool bpf_prog_map_compatible(bpf_map *map, const bpf_prog *fp) { return __bpf_prog_map_compatible(map, fp); }

// ---- the digest

static bool bpf_insn_is_map_load(const bpf_insn &insn)
{
    return insn.code == (BPF_LD | BPF_IMM | BPF_DW) &&
           (insn.src_reg() == BPF_PSEUDO_MAP_FD || insn.src_reg() == BPF_PSEUDO_MAP_VALUE);
}

// SHA-256 of the instructions as the console holds them (fields most significant byte first),
// with the map references of 64-bit immediate loads cleared, so that the digest does not
// depend on which maps a load resolved to.
int bpf_prog_calc_tag(bpf_prog *fp)
{
    size_t size = bpf_prog_insn_size(fp);
    auto *raw = static_cast<u8 *>(kvmalloc(size, GFP_KERNEL));
    if (!raw)
        return -ENOMEM;
    bool second_half = false;
    for (u32 i = 0; i < fp->len; i++) {
        const bpf_insn &insn = fp->insnsi[i];
        s32 imm = insn.imm;
        if (bpf_insn_is_map_load(insn)) {
            imm = 0;
            second_half = true;
        } else if (second_half && insn.code == 0 && insn.regs == 0 && insn.off == 0) {
            imm = 0;
            second_half = false;
        } else {
            second_half = false;
        }
        u8 *out = raw + size_t(i) * sizeof(bpf_insn);
        out[0] = insn.code;
        out[1] = insn.regs;
        put_unaligned_be16(u16(insn.off), out + 2);
        put_unaligned_be32(u32(imm), out + 4);
    }
    sha256(raw, size, fp->digest);
    kvfree(raw);
    return 0;
}

// ---- patching

// Moves one branch target t of the instruction at i across the patched range [pos, end_old)
// of the old program, [pos, end_new) of the new one.  i counts instructions of the new
// program; t is relative to i + 1.  -ERANGE when the moved target leaves [lo, hi].
static int bpf_adj_target(s64 *t, s64 i, s64 pos, s64 end_old, s64 end_new, s64 lo, s64 hi)
{
    s64 delta = end_new - end_old;
    s64 target = i + *t + 1;
    if (i < pos && target >= end_old)
        *t += delta;
    else if (i >= end_new && target < end_new)
        *t -= delta;
    else
        return 0;
    return *t < lo || *t > hi ? -ERANGE : 0;
}

// In the probe pass the program is still unpatched: the walk steps over the old range as if
// the new one were in place, and only reports whether a target would overflow.
static int bpf_adj_branches(bpf_prog *prog, u32 pos, u32 end_old, u32 end_new, bool probe_pass)
{
    u64 insn_cnt = prog->len + (probe_pass ? s64(end_new) - s64(end_old) : 0);
    bpf_insn *insn = prog->insnsi;
    for (u64 i = 0; i < insn_cnt; i++, insn++) {
        if (probe_pass && i == pos) {
            i = end_new;
            insn = prog->insnsi + end_old;
            if (i >= insn_cnt)
                break;
        }
        u8 code = insn->code;
        u8 cls = code & 0x07;
        bool in_imm;
        if (code == (BPF_LD | BPF_IMM | BPF_DW) && insn->src_reg() == BPF_PSEUDO_FUNC) {
            in_imm = true;
        } else if (cls == BPF_JMP || cls == BPF_JMP32) {
            u8 op = code & 0xf0;
            if (op == BPF_EXIT)
                continue;
            if (op == BPF_CALL) {
                if (insn->src_reg() != BPF_PSEUDO_CALL)
                    continue;
                in_imm = true;
            } else {
                in_imm = code == (BPF_JMP32 | BPF_JA);
            }
        } else {
            continue;
        }
        s64 t = in_imm ? insn->imm : insn->off;
        int err = in_imm ? bpf_adj_target(&t, s64(i), pos, end_old, end_new, -0x80000000ll, 0x7fffffffll)
                         : bpf_adj_target(&t, s64(i), pos, end_old, end_new, -0x8000, 0x7fff);
        if (err)
            return err;
        if (!probe_pass) {
            if (in_imm)
                insn->imm = s32(t);
            else
                insn->off = s16(t);
        }
    }
    return 0;
}

static void bpf_adj_linfo(bpf_prog *prog, u32 off, u32 delta)
{
    bpf_prog_aux *aux = prog->aux;
    if (!delta)
        return;
    for (u32 i = 0; i < aux->nr_linfo; i++)
        if (aux->linfo[i].insn_off > off)
            aux->linfo[i].insn_off += delta;
}

// A program longer than this may have targets out of reach of a 16-bit offset.
constexpr u32 BPF_PATCH_CHECKED_LEN = 32767;

bpf_prog *bpf_patch_insn_single(bpf_prog *prog, u32 off, const bpf_insn *patch, u32 len)
{
    if (!len || off >= prog->len)
        return ERR_PTR<bpf_prog>(-EINVAL);
    if (len == 1) {
        prog->insnsi[off] = patch[0];
        return prog;
    }
    u64 new_len = u64(prog->len) + len - 1;
    if (bpf_prog_size(0) + new_len * sizeof(bpf_insn) > BPF_PROG_MAX_BYTES)
        return ERR_PTR<bpf_prog>(-ENOMEM);
    if (new_len > BPF_PATCH_CHECKED_LEN) {
        int err = bpf_adj_branches(prog, off, off + 1, off + len, true);
        if (err)
            return ERR_PTR<bpf_prog>(err);
    }
    bpf_prog *adj = bpf_prog_realloc(prog, unsigned(bpf_prog_size(u32(new_len))), GFP_USER);
    if (!adj)
        return ERR_PTR<bpf_prog>(-ENOMEM);
    adj->len = u32(new_len);
    memmove(adj->insnsi + off + len, adj->insnsi + off + 1, (adj->len - off - len) * sizeof(bpf_insn));
    memcpy(adj->insnsi + off, patch, len * sizeof(bpf_insn));
    // Checked above for long programs; a shorter one has every target within 16 bits.
    WARN_ON_ONCE(bpf_adj_branches(adj, off, off + 1, off + len, false));
    bpf_adj_linfo(adj, off, len - 1);
    return adj;
}

int bpf_remove_insns(bpf_prog *prog, u32 off, u32 cnt)
{
    if (WARN_ON_ONCE(u64(off) + cnt > prog->len))
        return -EINVAL;
    memmove(prog->insnsi + off, prog->insnsi + off + cnt, (prog->len - off - cnt) * sizeof(bpf_insn));
    prog->len -= cnt;
    int err = bpf_adj_branches(prog, off, off + cnt, off, false);
    WARN_ON_ONCE(err);
    return err;
}

// Machine addresses of the line-information entries of one (sub-)program, from the offset
// of the end of each instruction's machine code: an entry starts where the instruction
// before it ends.
void bpf_prog_fill_jited_linfo(bpf_prog *prog, const u32 *insn_to_jit_off)
{
    bpf_prog_aux *aux = prog->aux;
    if (!aux->jited_linfo || aux->linfo_idx >= aux->nr_linfo)
        return;
    const bpf_line_info *linfo = aux->linfo + aux->linfo_idx;
    void **jited_linfo = aux->jited_linfo + aux->linfo_idx;
    u32 nr = aux->nr_linfo - aux->linfo_idx;
    u32 insn_start = linfo[0].insn_off;
    u32 insn_end = insn_start + prog->len;
    auto *base = reinterpret_cast<u8 *>(prog->bpf_func);
    jited_linfo[0] = base;
    for (u32 i = 1; i < nr && linfo[i].insn_off < insn_end; i++)
        jited_linfo[i] = base + insn_to_jit_off[linfo[i].insn_off - insn_start - 1];
}

// ---- program arrays

// Only the terminator: no programs.
static union {
    bpf_prog_array array;
    u8 bytes[sizeof(bpf_prog_array) + sizeof(bpf_prog_array_item)];
} empty_prog_array;

constinit bpf_prog dummy_bpf_prog = {.bpf_func = __bpf_prog_ret1};

bpf_prog_array *bpf_prog_array_alloc(u32 prog_cnt, gfp_t flags)
{
    if (!prog_cnt)
        return &empty_prog_array.array;
    u64 size = sizeof(bpf_prog_array) + (u64(prog_cnt) + 1) * sizeof(bpf_prog_array_item);
    if (size > ~size_t(0))
        return nullptr;
    return static_cast<bpf_prog_array *>(kzalloc(size_t(size), flags));
}

void bpf_prog_array_free(bpf_prog_array *progs)
{
    if (!progs || progs == &empty_prog_array.array)
        return;
    kfree_rcu(progs, &bpf_prog_array::rcu);
}

// Sleepable readers would need their own grace-period flavour; no such reader exists here,
// so the ordinary grace period covers every reader of the array.
void bpf_prog_array_free_sleepable(bpf_prog_array *progs) { bpf_prog_array_free(progs); }

int bpf_prog_array_length(bpf_prog_array *array)
{
    int cnt = 0;
    for (bpf_prog_array_item *item = array->items; item->prog; item++)
        if (item->prog != &dummy_bpf_prog)
            cnt++;
    return cnt;
}

bool bpf_prog_array_is_empty(bpf_prog_array *array)
{
    for (bpf_prog_array_item *item = array->items; item->prog; item++)
        if (item->prog != &dummy_bpf_prog)
            return false;
    return true;
}

// Up to request_cnt program ids into prog_ids; true when programs remained.
static bool bpf_prog_array_copy_core(bpf_prog_array *array, u32 *prog_ids, u32 request_cnt)
{
    u32 i = 0;
    for (bpf_prog_array_item *item = array->items; item->prog; item++) {
        if (item->prog == &dummy_bpf_prog)
            continue;
        if (i == request_cnt)
            return true;
        prog_ids[i++] = item->prog->aux->id;
    }
    return false;
}

// The largest id count whose buffer size fits 32 bits.
constexpr u32 BPF_PROG_IDS_MAX = 0x3fffffff;

int bpf_prog_array_copy_to_user(bpf_prog_array *array, u32 *prog_ids, u32 cnt)
{
    if (cnt > BPF_PROG_IDS_MAX)
        return -ENOMEM;
    auto *ids = static_cast<u32 *>(kcalloc(cnt, sizeof(u32), GFP_USER | __GFP_NOWARN));
    if (!ids)
        return -ENOMEM;
    bool nospc = bpf_prog_array_copy_core(array, ids, cnt);
    unsigned long left = copy_to_user(prog_ids, ids, size_t(cnt) * sizeof(u32));
    kfree(ids);
    if (left)
        return -EFAULT;
    return nospc ? -ENOSPC : 0;
}

void bpf_prog_array_delete_safe(bpf_prog_array *array, bpf_prog *old_prog)
{
    for (bpf_prog_array_item *item = array->items; item->prog; item++)
        if (item->prog == old_prog) {
            WRITE_ONCE(item->prog, &dummy_bpf_prog);
            break;
        }
}

int bpf_prog_array_update_at(bpf_prog_array *array, int index, bpf_prog *prog)
{
    if (index < 0)
        return -EINVAL;
    for (bpf_prog_array_item *item = array->items; item->prog; item++) {
        if (item->prog == &dummy_bpf_prog)
            continue;
        if (!index) {
            WRITE_ONCE(item->prog, prog);
            return 0;
        }
        index--;
    }
    return -ENOENT;
}

int bpf_prog_array_delete_safe_at(bpf_prog_array *array, int index)
{
    return bpf_prog_array_update_at(array, index, &dummy_bpf_prog);
}

int bpf_prog_array_copy(bpf_prog_array *old_array, bpf_prog *exclude_prog, bpf_prog *include_prog, u64 bpf_cookie,
                        bpf_prog_array **new_array)
{
    u32 carry_prog_cnt = 0;
    bool found_exclude = false;
    if (old_array) {
        for (bpf_prog_array_item *item = old_array->items; item->prog; item++) {
            if (item->prog == exclude_prog) {
                found_exclude = true;
                continue;
            }
            if (item->prog != &dummy_bpf_prog)
                carry_prog_cnt++;
            if (item->prog == include_prog)
                return -EEXIST;
        }
    }
    if (exclude_prog && !found_exclude)
        return -ENOENT;
    u32 new_prog_cnt = carry_prog_cnt + (include_prog ? 1 : 0);
    if (!new_prog_cnt) {
        *new_array = nullptr;
        return 0;
    }
    bpf_prog_array *array = bpf_prog_array_alloc(new_prog_cnt, GFP_KERNEL);
    if (!array)
        return -ENOMEM;
    bpf_prog_array_item *out = array->items;
    if (old_array)
        for (bpf_prog_array_item *item = old_array->items; item->prog; item++) {
            if (item->prog == exclude_prog || item->prog == &dummy_bpf_prog)
                continue;
            out->prog = item->prog;
            out->bpf_cookie = item->bpf_cookie;
            out++;
        }
    if (include_prog) {
        out->prog = include_prog;
        out->bpf_cookie = bpf_cookie;
    }
    *new_array = array;
    return 0;
}

int bpf_prog_array_copy_info(bpf_prog_array *array, u32 *prog_ids, u32 request_cnt, u32 *prog_cnt)
{
    u32 cnt = array ? u32(bpf_prog_array_length(array)) : 0;
    *prog_cnt = cnt;
    if (!request_cnt || !cnt)
        return 0;
    return bpf_prog_array_copy_core(array, prog_ids, request_cnt) ? -ENOSPC : 0;
}

// ---- packet access below the packet start

void *bpf_internal_load_pointer_neg_helper(const skbuff *skb, int k, unsigned int size)
{
    s64 at; // from the head
    if (k >= SKF_NET_OFF) {
        at = s64(skb->network_header) + (s64(k) - SKF_NET_OFF);
    } else if (k >= SKF_LL_OFF) {
        if (unlikely(!skb_mac_header_was_set(skb)))
            return nullptr;
        at = s64(skb->mac_header) + (s64(k) - SKF_LL_OFF);
    } else {
        return nullptr;
    }
    if (at < 0 || at + s64(size) > s64(skb_tail_pointer(skb) - skb->head))
        return nullptr;
    return skb->head + at;
}

// ---- helpers

// The generator of the random helper: one CPU, so one state.
static rnd_state bpf_user_rnd_state;

void bpf_user_rnd_init_once() { DO_ONCE(prandom_seed_full_state, &bpf_user_rnd_state); }

u64 bpf_user_rnd_u32(u64, u64, u64, u64, u64)
{
    preempt_guard g;
    return prandom_u32_state(&bpf_user_rnd_state);
}

u64 bpf_get_raw_cpu_id(u64, u64, u64, u64, u64) { return smp_processor_id(); }

// A quarter of a second per loop budget.
constexpr u64 BPF_TIMED_LOOP_NS = 250000000;

u64 bpf_check_timed_may_goto(bpf_timed_may_goto *p)
{
    u64 now = ktime_get_mono_fast_ns();
    if (!p->timestamp) {
        p->timestamp = now;
        return BPF_MAX_TIMED_LOOPS;
    }
    if (unlikely(now - p->timestamp >= BPF_TIMED_LOOP_NS))
        return 0;
    return BPF_MAX_TIMED_LOOPS;
}

// ---- what a compiler would provide

bpf_prog *bpf_int_jit_compile(bpf_prog *prog) { return prog; }
void bpf_jit_compile(bpf_prog *) {}
bool bpf_jit_needs_zext() { return false; }
bool bpf_jit_bypass_spec_v1() { return false; }
bool bpf_jit_bypass_spec_v4() { return false; }
bool bpf_jit_inlines_helper_call(s32) { return false; }
bool bpf_jit_supports_subprog_tailcalls() { return false; }
bool bpf_jit_supports_percpu_insn() { return false; }
bool bpf_jit_supports_kfunc_call() { return false; }
bool bpf_jit_supports_far_kfunc_call() { return false; }
bool bpf_jit_supports_arena() { return false; }
bool bpf_jit_supports_insn(bpf_insn *, bool) { return false; }
bool bpf_jit_supports_fsession() { return false; }
bool bpf_jit_supports_ptr_xchg() { return false; }
bool bpf_jit_supports_exceptions() { return false; }
bool bpf_jit_supports_private_stack() { return false; }
bool bpf_jit_supports_timed_may_goto() { return false; }
u64 bpf_arch_uaddress_limit() { return 0; }
u64 arch_bpf_timed_may_goto() { return 0; }
u64 bpf_arena_get_user_vm_start(bpf_arena *) { return 0; }
u64 bpf_arena_get_kern_vm_start(bpf_arena *) { return 0; }
int bpf_arch_text_poke(void *, int, int, void *, void *) { return -ENOTSUPP; }
void *bpf_arch_text_copy(void *, void *, size_t) { return ERR_PTR(-ENOTSUPP); }
int bpf_arch_text_invalidate(void *, size_t) { return -ENOTSUPP; }
u64 bpf_event_output(bpf_map *, u64, void *, u64, void *, u64,
                     unsigned long (*)(void *, const void *, unsigned long, unsigned long))
{
    return u64(s64(-ENOTSUPP));
}
const bpf_func_proto *bpf_get_trace_printk_proto() { return nullptr; }
const bpf_func_proto *bpf_get_trace_vprintk_proto() { return nullptr; }
const bpf_func_proto *bpf_get_perf_event_read_value_proto() { return nullptr; }
void arch_bpf_stack_walk(bool (*)(void *, u64, u64, u64), void *) {}
void bpf_prog_kallsyms_del_all(bpf_prog *) {}
void __bpf_free_used_btfs(btf_mod_pair *, u32) {}

// ---- start-up: nothing to register without kernel-function calls from programs.

static int bpf_rstat_kfunc_init() { return 0; }
late_initcall(bpf_rstat_kfunc_init);

static int bpf_kfunc_init() { return 0; }
late_initcall(bpf_kfunc_init);

} // namespace vorel
