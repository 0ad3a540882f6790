// Submission filters: classic filter programs attached per opcode to a ring or to a task (and
// so to the rings it makes later and to its children). Before a prepared request is queued the
// chain of its opcode runs over a 40-byte record describing it; a program returning 0 refuses
// the request (-EACCES). Sets are shared between the records cloned from one another and copied
// before a change; filters are only ever added.
#include "io_uring.h"
#include <vorel/bpf.h>
#include <vorel/errno.h>
#include <vorel/filter.h>
#include <vorel/preempt.h>
#include <vorel/rcupdate.h>
#include <vorel/refcount.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

struct io_bpf_filter {
    refcount_t refs;
    bpf_prog *prog;
    io_bpf_filter *next;
};

struct io_filter_set {
    refcount_t refs;
    io_bpf_filter **filters; // OP_LAST + 1 chain heads
    rcu_head rcu;
};

namespace {

// The head of a refused opcode; also the end of a chain prepended to one.
io_bpf_filter dummy_filter;
io_bpf_filter *const deny_filter = &dummy_filter;

constexpr u16 FILTER_TYPE_CBPF = 1;
constexpr u32 FILTER_DENY_REST = 0x1;
constexpr u32 FILTER_STRICT_SIZE = 0x2;
constexpr u32 FILTER_MAX_INSNS = 4096;

// The record a program reads.
struct filter_ctx {
    u64 user_data;
    u8 opcode;
    u8 sqe_flags;
    u16 pdu_size;
    u8 pdu[28];
};
static_assert(sizeof(filter_ctx) == 40);

void io_free_bpf_filter_chain(io_bpf_filter *f)
{
    // Each node holds a reference on its next: the walk stops at a node still in use, which
    // a copied set reaches through its own head.
    while (f && f != deny_filter) {
        io_bpf_filter *next = f->next;
        if (!refcount_dec_and_test(&f->refs))
            break;
        bpf_prog_destroy(f->prog);
        kfree(f);
        f = next;
    }
}

void io_free_bpf_filters(rcu_head *head)
{
    io_filter_set *set = container_of(head, io_filter_set, rcu);
    for (unsigned i = 0; i <= OP_LAST; i++)
        io_free_bpf_filter_chain(set->filters[i]);
    kfree(set->filters);
    kfree(set);
}

void __io_put_bpf_filters(io_filter_set *set)
{
    if (refcount_dec_and_test(&set->refs))
        call_rcu(&set->rcu, io_free_bpf_filters);
}

io_filter_set *io_new_bpf_filters()
{
    auto *set = static_cast<io_filter_set *>(kzalloc(sizeof(io_filter_set), GFP_KERNEL));
    if (!set)
        return nullptr;
    set->filters = static_cast<io_bpf_filter **>(kcalloc(OP_LAST + 1, sizeof(io_bpf_filter *), GFP_KERNEL));
    if (!set->filters) {
        kfree(set);
        return nullptr;
    }
    refcount_set(&set->refs, 1);
    return set;
}

// A copy of a shared set whose chains take one more reference each.
int io_copy_bpf_filters(io_filter_set *dst, io_filter_set *src)
{
    for (unsigned i = 0; i <= OP_LAST; i++) {
        io_bpf_filter *f = src->filters[i];
        if (f && f != deny_filter && !refcount_inc_not_zero(&f->refs)) {
            // Undo the references taken so far.
            for (unsigned j = 0; j < i; j++)
                if (dst->filters[j] && dst->filters[j] != deny_filter) {
                    io_bpf_filter *g = dst->filters[j];
                    dst->filters[j] = nullptr;
                    if (refcount_dec_and_test(&g->refs)) {
                        bpf_prog_destroy(g->prog);
                        kfree(g);
                    }
                }
            return -EBUSY;
        }
        dst->filters[i] = f;
    }
    return 0;
}

} // namespace

void io_get_bpf_filters(io_filter_set *set) { refcount_inc(&set->refs); }

void io_put_bpf_filters(restriction_record *r)
{
    if (r->bpf_filters)
        __io_put_bpf_filters(r->bpf_filters);
    r->bpf_filters = nullptr;
    r->bpf_filters_cow = false;
}

int __io_uring_run_bpf_filters(io_filter_set *set, io_request *req)
{
    io_bpf_filter **heads = set->filters;
    if (!READ_ONCE(heads[req->opcode]))
        return 0;
    int ret = 0;
    rcu_read_lock();
    io_bpf_filter *f = rcu_dereference(heads[req->opcode]);
    if (f == deny_filter) {
        ret = -EACCES;
    } else if (f) {
        filter_ctx ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.user_data = req->cqe.user_data;
        ctx.opcode = req->opcode;
        ctx.sqe_flags = u8(req->flags & 0x7f);
        const io_opcode_def &def = io_opcode_defs[req->opcode];
        if (def.filter_size) {
            ctx.pdu_size = def.filter_size;
            if (def.filter_populate)
                def.filter_populate(ctx.pdu, req);
        }
        for (; f; f = rcu_dereference(f->next)) {
            if (f == deny_filter) {
                ret = -EACCES;
                break;
            }
            migrate_disable();
            u32 res = bpf_prog_run(f->prog, &ctx);
            migrate_enable();
            if (!res) {
                ret = -EACCES;
                break;
            }
        }
    }
    rcu_read_unlock();
    return ret;
}

// The opcode check handed to the classic-filter creator: the instructions a program over the
// 40-byte record may use, with its word loads turned into context loads and the length into 40.
int io_uring_check_cbpf_filter(classic_insn *filter, unsigned flen)
{
    for (unsigned pc = 0; pc < flen; pc++) {
        classic_insn *ftest = &filter[pc];
        u16 code = ftest->code;
        switch (code) {
        case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07:
        case 0x0c: case 0x14: case 0x15: case 0x16: case 0x1c: case 0x1d: case 0x24: case 0x25:
        case 0x2c: case 0x2d: case 0x34: case 0x35: case 0x3c: case 0x3d: case 0x44: case 0x45:
        case 0x4c: case 0x4d: case 0x54: case 0x5c: case 0x60: case 0x61: case 0x64: case 0x6c:
        case 0x74: case 0x7c: case 0x84: case 0x87: case 0xa4: case 0xac:
            break;
        case 0x20:
            if (ftest->k > sizeof(filter_ctx) - 1 || (ftest->k & 3))
                return -EINVAL;
            ftest->code = 0x21;
            break;
        case 0x80:
            ftest->code = 0x00;
            ftest->k = sizeof(filter_ctx);
            break;
        case 0x81:
            ftest->code = 0x01;
            ftest->k = sizeof(filter_ctx);
            break;
        default:
            return -EINVAL;
        }
    }
    return 0;
}

namespace {

struct filter_desc {
    u32 opcode;
    u32 flags;
    u32 filter_len;
    u8 pdu_size;
    u8 reserved[3];
    u64 filter_ptr;
    u64 reserved2[5];
};
static_assert(sizeof(filter_desc) == 64);

struct filter_reg {
    u16 cmd_type;
    u16 cmd_flags;
    u32 reserved;
    filter_desc filter;
};
static_assert(sizeof(filter_reg) == 72);

} // namespace

int io_register_bpf_filter(restriction_record *r, const void *arg)
{
    filter_reg reg;
    if (copy_from_user(&reg, arg, sizeof reg))
        return -EFAULT;
    filter_desc &d = reg.filter;
    if (reg.cmd_type != FILTER_TYPE_CBPF || reg.cmd_flags || reg.reserved || d.opcode > OP_LAST ||
        d.flags > (FILTER_DENY_REST | FILTER_STRICT_SIZE) || memchr_inv(d.reserved, 0, sizeof d.reserved) ||
        memchr_inv(d.reserved2, 0, sizeof d.reserved2) || !d.filter_len || d.filter_len > FILTER_MAX_INSNS)
        return -EINVAL;

    // The caller learns the opcode's record size in every case.
    u8 k = u8(io_opcode_defs[d.opcode].filter_size);
    bool size_bad = d.pdu_size != k && ((d.flags & FILTER_STRICT_SIZE) || k < d.pdu_size);
    d.pdu_size = k;
    auto *uf = &static_cast<const filter_reg *>(arg)->filter;
    if (copy_to_user(const_cast<filter_desc *>(uf), &d, sizeof d))
        return -EFAULT;
    if (size_bad)
        return -EMSGSIZE;

    classic_program fprog = {u16(d.filter_len), reinterpret_cast<classic_insn *>(uintptr_t(d.filter_ptr))};
    bpf_prog *prog;
    int ret = bpf_prog_create_from_user(&prog, &fprog, io_uring_check_cbpf_filter, false);
    if (ret)
        return ret;

    io_filter_set *set = r->bpf_filters, *old = nullptr, *made = nullptr;
    if (!set) {
        set = made = io_new_bpf_filters();
        if (!set) {
            bpf_prog_destroy(prog);
            return -ENOMEM;
        }
    } else if (r->bpf_filters_cow) {
        made = io_new_bpf_filters();
        if (!made) {
            bpf_prog_destroy(prog);
            return -ENOMEM;
        }
        ret = io_copy_bpf_filters(made, set);
        if (ret) {
            __io_put_bpf_filters(made);
            bpf_prog_destroy(prog);
            return ret;
        }
        old = set;
        set = made;
    }
    auto *node = static_cast<io_bpf_filter *>(kzalloc(sizeof(io_bpf_filter), GFP_KERNEL));
    if (!node) {
        if (made)
            __io_put_bpf_filters(made);
        bpf_prog_destroy(prog);
        return -ENOMEM;
    }
    refcount_set(&node->refs, 1);
    node->prog = prog;

    local_bh_disable();
    // The newest filter runs first; a deny already at the head stays behind it.
    node->next = set->filters[d.opcode];
    rcu_assign_pointer(set->filters[d.opcode], node);
    if (d.flags & FILTER_DENY_REST)
        for (unsigned i = 0; i <= OP_LAST; i++)
            if (i != d.opcode && !set->filters[i])
                rcu_assign_pointer(set->filters[i], deny_filter);
    local_bh_enable();

    if (made) {
        rcu_assign_pointer(r->bpf_filters, set);
        r->bpf_filters_cow = false;
    }
    if (old)
        __io_put_bpf_filters(old);
    return 0;
}

int io_register_bpf_filter_ring(io_ring_ctx *ctx, const void *arg)
{
    int ret = io_register_bpf_filter(&ctx->restrictions, arg);
    return ret;
}

int io_register_bpf_filter_task(const void *arg)
{
    restriction_record *r = io_task_restriction_get();
    if (!r)
        return -ENOMEM;
    return io_register_bpf_filter(r, arg);
}

} // namespace vorel
