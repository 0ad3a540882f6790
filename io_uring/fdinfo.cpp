// The ring's part of /proc/<pid>/fdinfo/<fd>: ring indices, the SQEs written but not consumed,
// the CQEs not yet read, the submission thread, the registered files and buffers, armed polls,
// the overflow list and the busy-poll settings, one line each in a fixed format.  Nothing is
// printed while another task holds the ring lock.
#include "io_uring.h"
#include "rsrc.h"

#include <vorel/file.h>
#include <vorel/pid.h>
#include <vorel/sched.h>
#include <vorel/seq_file.h>
#include <vorel/task_work.h>

namespace vorel {

namespace {

// Walks the submission ring from head to tail and turns each position into an SQE slot, through
// the index array unless the ring was set up without one. It only reads: no ring index moves. User
// space shares this memory and can change it during the walk, so a value is copied once and
// checked before it serves as an index.
void show_sqes(seq_file *m, io_ring_ctx *ctx)
{
    io_ring_header *r = ctx->ring_header;
    const u32 mask = ctx->sq_entries - 1;
    // The indices run freely and are masked only on use, so tail - head holds across the 32-bit
    // wrap: head 0xfffffffe and tail 3 give 5 entries.
    const u32 head = READ_ONCE(r->sq_head), tail = READ_ONCE(r->sq_tail);
    const unsigned shift = (ctx->flags & SETUP_BIG_SQE) ? 1 : 0;
    // The shared indices can hold any values, so the walk is capped at one ring's worth of slots,
    // while the line below prints the raw difference.
    const u32 entries = min(tail - head, ctx->sq_entries);
    seq_printf(m, "SQEs:\t%u\n", tail - head);
    for (u32 i = 0; i < entries; i++) {
        u32 pos = head + i;
        u32 idx = pos & mask;
        if (!(ctx->flags & SETUP_NO_INDEX_ARRAY)) {
            // An index above the mask would point outside the SQE array, so that position is
            // skipped and gets no line.
            idx = READ_ONCE(ctx->sq_index_array[idx]);
            if (idx > mask)
                continue;
        }
        // Index 3 lies at byte 3 * 64 = 192, or at (3 << 1) * 64 = 384 when every slot is 128
        // bytes.
        const auto *sqe = reinterpret_cast<const io_uring_sqe *>(static_cast<char *>(ctx->sqe_array) +
                                                                  (size_t(idx) << shift) * 64);
        // The opcode indexes io_opcode_defs, so the copy that passes the bound check must be the
        // one used; a second read could return another value.
        u8 opcode = READ_ONCE(sqe->opcode);
        if (opcode > OP_LAST)
            continue;
        bool big = shift;
        // A 128-byte opcode in a ring of 64-byte slots needs two neighbouring slots, which only a
        // mixed ring allows. Either violation below ends the listing, not just this entry.
        if ((io_opcode_defs[opcode].flags & OPDEF_BIG_SQE) && !shift) {
            if (!(ctx->flags & SETUP_MIXED_SQE)) {
                seq_printf(m, "%5u: invalid sqe, 128B entry on non-mixed sq\n", idx);
                break;
            }
            // The second half must follow the first in memory. With 8 slots, an entry at index 7
            // would run past the end of the array.
            if (idx == mask) {
                seq_printf(m, "%5u: corrupted sqe, wrapping 128B entry\n", idx);
                break;
            }
            // The entry takes the next slot too.
            i++;
            big = true;
        }
        seq_printf(m, "%5u: opcode:%s, fd:%d, flags:%x, off:%llu, addr:0x%llx, rw_flags:0x%x, buf_index:%d user_data:%llu",
                   idx, io_uring_get_opcode(opcode), READ_ONCE(sqe->fd), unsigned(READ_ONCE(sqe->flags)),
                   (unsigned long long)READ_ONCE(sqe->off), (unsigned long long)READ_ONCE(sqe->addr),
                   READ_ONCE(sqe->rw_flags), int(READ_ONCE(sqe->buf_index)),
                   (unsigned long long)READ_ONCE(sqe->user_data));
        if (big) {
            // sqe + 1 is the second 64 bytes of the entry, printed as eight 64-bit words.
            const u64 *extra = reinterpret_cast<const u64 *>(sqe + 1);
            for (int j = 0; j < 8; j++)
                seq_printf(m, ", e%d:0x%llx", j, (unsigned long long)READ_ONCE(extra[j]));
        }
        seq_printf(m, "\n");
    }
}

// Works like show_sqes, but the CQEs lie directly behind the ring header and need no index array.
// On a mixed ring the size of an entry is known only from its own flags.
void show_cqes(seq_file *m, io_ring_ctx *ctx)
{
    io_ring_header *r = ctx->ring_header;
    const u32 mask = ctx->cq_entries - 1;
    const u32 head = READ_ONCE(r->cq_head), tail = READ_ONCE(r->cq_tail);
    const bool all_big = ctx->flags & SETUP_BIG_CQE;
    const unsigned shift = all_big ? 1 : 0;
    const auto *cqes = reinterpret_cast<const io_uring_cqe *>(r + 1);
    seq_printf(m, "CQEs:\t%u\n", tail - head);
    const u32 entries = min(tail - head, ctx->cq_entries);
    for (u32 i = 0; i < entries; i++) {
        u32 idx = (head + i) & mask;
        // On an all-big ring a position covers two array elements, so position 5 is element 10; on
        // other rings it is element 5.
        const io_uring_cqe *cqe = &cqes[size_t(idx) << shift];
        // One copy of the flags is both printed and used to tell the entry's size, so the line
        // stays consistent if the memory changes.
        u32 flags = READ_ONCE(cqe->flags);
        seq_printf(m, "%5u: user_data:%llu, res:%d, flags:%x", idx, (unsigned long long)READ_ONCE(cqe->user_data),
                   READ_ONCE(cqe->res), flags);
        if (all_big || (flags & CQE_BIG)) {
            const auto *big = reinterpret_cast<const io_uring_cqe32 *>(cqe);
            seq_printf(m, ", extra1:%llu, extra2:%llu", (unsigned long long)READ_ONCE(big->extra1),
                       (unsigned long long)READ_ONCE(big->extra2));
            // A big entry of a mixed ring takes two positions.
            if (!all_big)
                i++;
        }
        seq_printf(m, "\n");
    }
}

// The four lines are printed for every ring: a pid and CPU of -1 with zero times mean that there
// is no submission thread, or that it is gone.
void show_sq_thread(seq_file *m, io_ring_ctx *ctx)
{
    int sq_pid = -1, sq_cpu = -1;
    u64 sq_total_time = 0, sq_work_time = 0;
    io_sq_data *sq = ctx->sq_data;
    if ((ctx->flags & SETUP_SUBMIT_THREAD) && sq) {
        // The thread may exit meanwhile: its record is looked at under the record's lock.
        mutex_lock(&sq->lock);
        task_struct *tsk = sq->thread;
        if (tsk) {
            sq_pid = task_pid_vnr(tsk);
            sq_cpu = sq->sq_cpu;
            sq_total_time = io_sq_cpu_usec(tsk);
            sq_work_time = sq->work_time;
        }
        mutex_unlock(&sq->lock);
    }
    seq_printf(m, "SqThread:\t%d\n", sq_pid);
    seq_printf(m, "SqThreadCpu:\t%d\n", sq_cpu);
    seq_printf(m, "SqTotalTime:\t%llu\n", (unsigned long long)sq_total_time);
    seq_printf(m, "SqWorkTime:\t%llu\n", (unsigned long long)sq_work_time);
}

// A mode without a case of its own is printed as its number, so the output still tells what the
// context holds.
void show_napi(seq_file *m, io_ring_ctx *ctx)
{
    switch (ctx->napi_track_mode) {
    case IO_NAPI_TRACKING_INACTIVE:
        seq_puts(m, "NAPI:\tdisabled\n");
        break;
    case IO_NAPI_TRACKING_DYNAMIC:
    case IO_NAPI_TRACKING_STATIC:
        seq_puts(m, "NAPI:\tenabled\n");
        seq_printf(m, "napi tracking:\t%s\n",
                   ctx->napi_track_mode == IO_NAPI_TRACKING_DYNAMIC ? "dynamic" : "static");
        seq_printf(m, "napi_busy_poll_dt:\t%llu\n", (unsigned long long)ctx->napi_busy_poll_dt);
        seq_printf(m, "napi_prefer_busy_poll:\t%s\n", ctx->napi_prefer_busy_poll ? "true" : "false");
        break;
    default:
        seq_printf(m, "NAPI:\tunknown mode (%u)\n", unsigned(ctx->napi_track_mode));
        break;
    }
}

} // namespace

void io_uring_show_fdinfo(seq_file *m, file *f)
{
    auto *ctx = static_cast<io_ring_ctx *>(f->private_data);
    // A registration may hold the lock for long: then nothing is shown.
    if (!mutex_trylock(&ctx->ring_lock))
        return;
    io_ring_header *r = ctx->ring_header;
    // The helpers below use the header without a test of their own, so this check must come before
    // them. The lock has to be dropped on this way out too.
    if (!r) {
        mutex_unlock(&ctx->ring_lock);
        return;
    }
    // The masks rely on entry counts that are powers of two: 8 entries print as 0x7.
    seq_printf(m, "SqMask:\t0x%x\n", ctx->sq_entries - 1);
    seq_printf(m, "SqHead:\t%u\n", READ_ONCE(r->sq_head));
    seq_printf(m, "SqTail:\t%u\n", READ_ONCE(r->sq_tail));
    // The cached values come from the context, not from the shared header, and so may differ from
    // the index printed just before.
    seq_printf(m, "CachedSqHead:\t%u\n", ctx->sq_head_cache);
    seq_printf(m, "CqMask:\t0x%x\n", ctx->cq_entries - 1);
    seq_printf(m, "CqHead:\t%u\n", READ_ONCE(r->cq_head));
    seq_printf(m, "CqTail:\t%u\n", READ_ONCE(r->cq_tail));
    seq_printf(m, "CachedCqTail:\t%u\n", ctx->cq_tail_cache);
    show_sqes(m, ctx);
    show_cqes(m, ctx);
    show_sq_thread(m, ctx);

    // The count covers the whole table, but empty slots get no line, so the numbers listed may
    // have gaps.
    seq_printf(m, "UserFiles:\t%u\n", ctx->file_table.data.nr);
    for (u32 i = 0; i < ctx->file_table.data.nr; i++) {
        io_rsrc_node *node = ctx->file_table.data.nodes[i];
        if (!node)
            continue;
        seq_printf(m, "%5u: ", i);
        // The characters given are escaped, so a newline in a file name can't break the one-line
        // format.
        seq_file_path(m, io_slot_file(node), " \t\n\\");
        seq_puts(m, "\n");
    }
    seq_printf(m, "UserBufs:\t%u\n", ctx->buf_table.nr);
    for (u32 i = 0; i < ctx->buf_table.nr; i++) {
        io_rsrc_node *node = ctx->buf_table.nodes[i];
        // Unlike an empty file slot, an empty buffer slot does get a line.
        if (node && node->buf)
            seq_printf(m, "%5u: 0x%llx/%u\n", i, (unsigned long long)node->buf->ubuf, node->buf->len);
        else
            seq_printf(m, "%5u: <none>\n", i);
    }

    seq_puts(m, "PollList:\n");
    // The table has 2^poll_hash_bits chains, so 4 bits mean 16 of them.
    for (u32 i = 0; i < (1u << ctx->poll_hash_bits); i++) {
        for (hlist_node *n = ctx->poll_hash[i].first; n; n = n->next) {
            io_request *req = container_of(n, io_request, hash_node);
            // This tells whether the request's task has any work pending, not whether this request
            // has. A request without a task context or task shows 0.
            bool tw = req->tctx && req->tctx->task && task_work_pending(req->tctx->task);
            seq_printf(m, "  op=%d, task_works=%d\n", int(req->opcode), tw ? 1 : 0);
        }
    }

    seq_puts(m, "CqOverflowList:\n");
    // The overflow list has a lock of its own, held for the whole walk so that no entry is
    // unlinked while its fields are printed.
    spin_lock(&ctx->completion_lock);
    for (auto *ocqe : list_entries(&ctx->overflow_list, &io_overflow_cqe::list))
        seq_printf(m, "  user_data=%llu, res=%d, flags=%x\n", (unsigned long long)ocqe->cqe.user_data, ocqe->cqe.res,
                   ocqe->cqe.flags);
    spin_unlock(&ctx->completion_lock);
    show_napi(m, ctx);
    mutex_unlock(&ctx->ring_lock);
}

} // namespace vorel
