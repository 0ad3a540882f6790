// Restriction records: what a ring may register and submit, parsed from the entries of
// registration 11, cloned from the creating task into its rings and from a parent into its
// children, and checked at submission and at registration.
#include "io_uring.h"
#include <vorel/bitops.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/errno.h>
#include <vorel/sched.h>
#include <vorel/slab.h>
#include <vorel/string.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

constexpr unsigned IO_MAX_RESTRICTIONS = OP_LAST + REGISTER_LAST + 5; // 107

// Undoes a failed parse by zeroing the masks, the flag sets and both registered marks. The filters
// did not come from the parser, so their pointer and mark are carried across the memset; losing
// the pointer would leak its reference.
void io_restriction_reset(restriction_record *r)
{
    io_filter_set *keep = r->bpf_filters;
    bool cow = r->bpf_filters_cow;
    memset(r, 0, sizeof *r);
    r->bpf_filters = keep;
    r->bpf_filters_cow = cow;
}

} // namespace

// Returns the entry count, 0 for an empty list, or a negative error. Entries before a bad one stay
// in r, so on failure the caller has to reset or free the record. A repeated opcode changes
// nothing; of repeated flag entries the last wins.
int io_parse_restrictions(const void *arg, unsigned count, restriction_record *r)
{
    if (!arg || count > IO_MAX_RESTRICTIONS)
        return -EINVAL;
    // An empty list sets the marks but no mask bits, so with a zeroed record io_check_restriction
    // finds no opcode allowed.
    if (count == 0) {
        // Nothing allowed at all.
        r->sqe_registered = true;
        r->register_registered = true;
        return 0;
    }
    auto *res = static_cast<ring_restriction *>(kmalloc_array(count, sizeof(ring_restriction), GFP_KERNEL));
    if (!res)
        return -ENOMEM;
    int ret = 0;
    if (copy_from_user(res, arg, count * sizeof(ring_restriction))) {
        ret = -EFAULT;
        goto out;
    }
    for (unsigned i = 0; i < count; i++) {
        u8 v = res[i].value;
        switch (res[i].type) {
        case RESTRICTION_REGISTER_OP:
            if (v >= REGISTER_LAST) {
                ret = -EINVAL;
                goto out;
            }
            __set_bit(v, r->register_op);
            r->register_registered = true;
            break;
        case RESTRICTION_SQE_OP:
            if (v > OP_LAST) {
                ret = -EINVAL;
                goto out;
            }
            __set_bit(v, r->sqe_op);
            r->sqe_registered = true;
            break;
        // Flag entries switch submission checking on too: in a fresh record, a list with flags but
        // no opcode entry refuses every submission.
        case RESTRICTION_SQE_FLAGS_ALLOWED:
            r->sqe_flags_allowed = v;
            r->sqe_registered = true;
            break;
        case RESTRICTION_SQE_FLAGS_REQUIRED:
            r->sqe_flags_required = v;
            r->sqe_registered = true;
            break;
        default:
            ret = -EINVAL;
            goto out;
        }
    }
    ret = int(count);
out:
    kfree(res);
    return ret;
}

void io_restriction_clone(restriction_record *dst, const restriction_record *src)
{
    memcpy(dst, src, sizeof *dst);
    // The memcpy duplicated the pointer, so the copy takes a reference of its own, which
    // io_restriction_release later drops.
    if (src->bpf_filters) {
        io_get_bpf_filters(src->bpf_filters);
        dst->bpf_filters_cow = true;
    }
}

// Drops only the filter reference; the record's memory stays with the caller, as it may be
// embedded in a ring.
void io_restriction_release(restriction_record *r)
{
    io_put_bpf_filters(r);
}

// Applies a record to a ring's state bits.
void io_restriction_apply(io_ring_ctx *ctx)
{
    if (ctx->restrictions.sqe_registered)
        io_ring_state_set(ctx, RING_SQE_RESTRICTED);
    if (ctx->restrictions.register_registered)
        io_ring_state_set(ctx, RING_REGISTER_RESTRICTED);
}

int io_register_restrictions(io_ring_ctx *ctx, const void *arg, unsigned nr_args)
{
    if (!(ctx->flags & SETUP_START_DISABLED))
        return -EBADFD;
    restriction_record *r = &ctx->restrictions;
    // A successful call sets at least one mark, even for an empty list, so a second call ends
    // here.
    if (r->sqe_registered || r->register_registered)
        return -EBUSY;
    int ret = io_parse_restrictions(arg, nr_args, r);
    if (ret < 0) {
        io_restriction_reset(r);
        return ret;
    }
    io_restriction_apply(ctx);
    return 0;
}

// The argument is one header followed directly by hdr.nr_res entries. The record is published in
// current only after a full parse, and once there it cannot be replaced through this call.
int io_register_restrictions_task(const void *arg, unsigned nr_args)
{
    if (current->io_uring_restrict)
        return -EPERM;
    if (!test_bit(PFA_NO_NEW_PRIVS, &current->atomic_flags) && !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EACCES;
    if (nr_args != 1)
        return -EINVAL;
    task_restriction hdr;
    if (copy_from_user(&hdr, arg, sizeof hdr))
        return -EFAULT;
    if (hdr.flags || hdr.reserved[0] || hdr.reserved[1] || hdr.reserved[2])
        return -EINVAL;
    auto *r = static_cast<restriction_record *>(kzalloc(sizeof(restriction_record), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    int ret = io_parse_restrictions(static_cast<const char *>(arg) + sizeof hdr, hdr.nr_res, r);
    // The record came zeroed and the parser sets no filters, so a plain kfree is enough here.
    if (ret < 0) {
        kfree(r);
        return ret;
    }
    current->io_uring_restrict = r;
    return 0;
}

// The task's restriction record, made on first use by a task submission filter.
restriction_record *io_task_restriction_get()
{
    // A record made here has neither mark set and so restricts nothing by itself, but its presence
    // makes io_register_restrictions_task return -EPERM. The result is null when memory runs out.
    auto *r = static_cast<restriction_record *>(current->io_uring_restrict);
    if (r)
        return r;
    r = static_cast<restriction_record *>(kzalloc(sizeof(restriction_record), GFP_KERNEL));
    if (r)
        current->io_uring_restrict = r;
    return r;
}

bool io_check_restriction(io_ring_ctx *ctx, u8 opcode, u8 sqe_flags)
{
    const restriction_record *r = &ctx->restrictions;
    if (!r->sqe_registered)
        return true;
    if (!test_bit(opcode, r->sqe_op))
        return false;
    if ((sqe_flags & r->sqe_flags_required) != r->sqe_flags_required)
        return false;
    // Required flags count as allowed. With allowed 0x1 and required 0x10, flags 0x10 and 0x11
    // pass, 0x01 fails the test above and 0x14 fails here.
    if (sqe_flags & ~(r->sqe_flags_allowed | r->sqe_flags_required))
        return false;
    return true;
}

void io_restrict_free_task(task_struct *tsk)
{
    auto *r = static_cast<restriction_record *>(tsk->io_uring_restrict);
    if (!r)
        return;
    io_restriction_release(r);
    kfree(r);
    tsk->io_uring_restrict = nullptr;
}

int io_restrict_fork(task_struct *child)
{
    auto *src = static_cast<restriction_record *>(current->io_uring_restrict);
    // Cleared before anything can fail, so that a child never keeps a pointer to its parent's
    // record, which io_restrict_free_task would then free.
    child->io_uring_restrict = nullptr;
    if (!src)
        return 0;
    auto *r = static_cast<restriction_record *>(kmalloc(sizeof(restriction_record), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    io_restriction_clone(r, src);
    child->io_uring_restrict = r;
    return 0;
}

} // namespace vorel
