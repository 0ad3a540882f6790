// The fixed file table: registration with tags, updates, slot allocation inside the allocation
// range, installs and removals, the requests' lookup of a slot, and opcode FILES_UPDATE.
#include "rsrc.h"

#include <vorel/bitmap.h>
#include <vorel/bitops.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/stat.h>
#include <vorel/uaccess.h>
#include <vorel/vmalloc.h>

namespace vorel {

namespace {

// In an update, -2 leaves the slot as it is, while -1 empties it.
constexpr s32 IORING_REGISTER_FILES_SKIP = -2;
// Given as a slot or an offset, this value asks for a free slot from the allocation range instead
// of a fixed place.
constexpr u32 IORING_FILE_INDEX_ALLOC = 0xffffffffu;

// Copied byte for byte from user space, hence the size check below. resv must be zero or the range
// is refused.
struct file_index_range {
    u32 off;
    u32 len;
    u64 resv;
};
static_assert(sizeof(file_index_range) == 16);

// Laid over req->cmd: filled at prepare, read at issue. arg is the user address of an s32 array;
// offset is the first slot to update, or the value that asks for allocation.
struct files_update_cmd {
    u64 arg;
    u32 nr_args;
    u32 offset;
};

// A set bit means an occupied slot. Moving the hint past it lets successive allocations go upwards
// without scanning taken slots again. The hint may end up outside the allocation range;
// io_file_bitmap_get brings it back.
void io_file_bitmap_set(io_file_table *table, unsigned bit)
{
    __set_bit(bit, table->bitmap);
    table->alloc_hint = bit + 1;
}

// The freed slot becomes the hint, so the next allocation tries it first if it lies in the range.
void io_file_bitmap_clear(io_file_table *table, unsigned bit)
{
    __clear_bit(bit, table->bitmap);
    table->alloc_hint = bit;
}

// Finds a free slot but doesn't claim it: the bit is set only once the file is installed, so the
// ring lock must be held over both steps. The search runs from the hint to the range's end, then
// once more from the start up to the hint. With range 0 to 8, hint 5 and slots 5 to 7 taken, the
// first pass returns 8 (none) and the second looks at 0 to 4.
int io_file_bitmap_get(io_ring_ctx *ctx)
{
    io_file_table *table = &ctx->file_table;
    if (!table->bitmap)
        return -ENFILE;
    if (table->alloc_hint < table->alloc_start || table->alloc_hint >= table->alloc_end)
        table->alloc_hint = table->alloc_start;
    unsigned long hint = table->alloc_hint;
    unsigned long nr = table->alloc_end;
    while (true) {
        unsigned long ret = find_next_zero_bit(table->bitmap, nr, hint);
        // find_next_zero_bit returns the size it was given when it finds no zero bit.
        if (ret != nr)
            return int(ret);
        // A pass that began at the start has covered all that was left. This also ends the search
        // of an empty range: with start and end both 4 the search returns 4, and the result is
        // -ENFILE.
        if (hint == table->alloc_start)
            break;
        nr = hint;
        hint = table->alloc_start;
        table->alloc_hint = table->alloc_start;
    }
    return -ENFILE;
}

// Gets descriptor fd's file and puts it into the empty slot i with its tag: 0 or the error.
int io_fill_slot(io_ring_ctx *ctx, u32 i, s32 fd, u64 tag)
{
    file *f = fget(unsigned(fd));
    if (!f)
        return -EBADF;
    // A ring kept in a ring's table could hold itself alive through that reference, so ring files
    // are refused.
    if (io_is_uring_fops(f)) {
        fput(f);
        return -EBADF;
    }
    io_rsrc_node *node = io_rsrc_node_alloc(ctx, IORING_RSRC_FILE);
    if (!node) {
        fput(f);
        return -ENOMEM;
    }
    node->tag = tag;
    node->file_ptr = io_file_node_ptr(f);
    // From here the slot owns the reference taken by fget; the error paths above give it back
    // themselves.
    ctx->file_table.data.nodes[i] = node;
    io_file_bitmap_set(&ctx->file_table, i);
    return 0;
}

// Puts the file (whose reference the slot takes) into the slot, replacing what was there.
int io_install_fixed_file(io_ring_ctx *ctx, file *f, u32 slot_index)
{
    // No error path here drops the file, so on failure the caller still owns its reference.
    if (io_is_uring_fops(f))
        return -EBADF;
    if (!ctx->file_table.data.nr)
        return -ENXIO;
    if (slot_index >= ctx->file_table.data.nr)
        return -EINVAL;
    // The new node is allocated before the old one is released, so running out of memory leaves
    // the slot as it was.
    io_rsrc_node *node = io_rsrc_node_alloc(ctx, IORING_RSRC_FILE);
    if (!node)
        return -ENOMEM;
    // A slot that held a file has its bit set already; only one that was empty needs marking.
    if (!io_reset_rsrc_node(ctx, &ctx->file_table.data, slot_index))
        io_file_bitmap_set(&ctx->file_table, slot_index);
    node->file_ptr = io_file_node_ptr(f);
    ctx->file_table.data.nodes[slot_index] = node;
    return 0;
}

} // namespace

// Packs the file pointer and two properties into one word, using low bits that the pointer's
// alignment leaves zero. The word must not be used as a pointer directly; io_slot_file gives the
// file back.
unsigned long io_file_node_ptr(file *f)
{
    unsigned long res = reinterpret_cast<unsigned long>(f);
    if ((f->f_flags & O_NONBLOCK) || (f->f_mode & FMODE_NOWAIT))
        res |= FFS_NOWAIT;
    if (S_ISREG(f->f_inode->i_mode))
        res |= FFS_ISREG;
    return res;
}

// Succeeds only with both the node array and the bitmap in place. On failure nr goes back to 0,
// because the other functions take a nonzero nr to mean that a table is registered.
bool io_alloc_file_tables(io_ring_ctx *ctx, io_file_table *table, unsigned nr_files)
{
    (void)ctx;
    if (io_rsrc_data_alloc(&table->data, nr_files))
        return false;
    table->bitmap = bitmap_zalloc(nr_files, GFP_KERNEL_ACCOUNT);
    if (table->bitmap)
        return true;
    kvfree(table->data.nodes);
    table->data.nodes = nullptr;
    table->data.nr = 0;
    return false;
}

// Clearing the bitmap pointer matters: io_file_bitmap_get tests it to tell whether there is a
// table to allocate from.
void io_free_file_tables(io_ring_ctx *ctx, io_file_table *table)
{
    io_rsrc_data_free(ctx, &table->data);
    bitmap_free(table->bitmap);
    table->bitmap = nullptr;
}

// The allocation range goes with the table, so that no old bounds outlast it.
int io_sqe_files_unregister(io_ring_ctx *ctx)
{
    if (!ctx->file_table.data.nr)
        return -ENXIO;
    io_free_file_tables(ctx, &ctx->file_table);
    ctx->file_table.alloc_start = ctx->file_table.alloc_end = 0;
    ctx->file_table.alloc_hint = 0;
    return 0;
}

// Registers all the files or none. A null fds array, or an fd of -1, leaves slots empty for later
// updates or allocation. The arrays are user memory, so each element is copied in as it is needed.
int io_sqe_files_register(io_ring_ctx *ctx, const s32 *fds, unsigned nr_args, const u64 *tags)
{
    if (ctx->file_table.data.nr)
        return -EBUSY;
    if (!nr_args)
        return -EINVAL;
    if (nr_args > IORING_MAX_FIXED_FILES || nr_args > task_rlimit(current, RLIMIT_NOFILE))
        return -EMFILE;
    if (!io_alloc_file_tables(ctx, &ctx->file_table, nr_args))
        return -ENOMEM;
    int ret = 0;
    for (unsigned i = 0; i < nr_args; i++) {
        u64 tag = 0;
        s32 fd = -1;
        if (tags && copy_from_user(&tag, tags + i, sizeof tag)) {
            ret = -EFAULT;
            break;
        }
        if (fds && copy_from_user(&fd, fds + i, sizeof fd)) {
            ret = -EFAULT;
            break;
        }
        // A tag belongs to a node, and an empty slot has none, so a tag given for one is an error.
        if (!fds || fd == -1) {
            if (tag) {
                ret = -EINVAL;
                break;
            }
            continue;
        }
        ret = io_fill_slot(ctx, i, fd, tag);
        if (ret)
            break;
    }
    if (ret) {
        // A partial table goes without posting its tags.
        for (u32 i = 0; i < ctx->file_table.data.nr; i++)
            if (ctx->file_table.data.nodes[i])
                ctx->file_table.data.nodes[i]->tag = 0;
        io_sqe_files_unregister(ctx);
        return ret;
    }
    // At first the whole table is open to allocation. The hint is reset because filling the slots
    // has moved it.
    ctx->file_table.alloc_start = 0;
    ctx->file_table.alloc_end = nr_args;
    ctx->file_table.alloc_hint = 0;
    return 0;
}

// Replaces slots from offset on and returns how many entries were handled; an error is returned
// only if the first one fails. If the third of five descriptors is bad, the result is 2, and the
// third slot is left empty, since its old file goes before the new one is looked up. The caller
// holds the ring lock.
int __io_sqe_files_update(io_ring_ctx *ctx, u32 offset, u64 data, u64 tags_addr, unsigned nr_args)
{
    if (!ctx->file_table.data.nr)
        return -ENXIO;
    // The sum is taken in 64 bits: offset 0xffffffff with 2 entries would wrap to 1 in 32 bits and
    // pass.
    if (u64(offset) + nr_args > ctx->file_table.data.nr)
        return -EINVAL;
    const auto *fds = reinterpret_cast<const s32 *>(uintptr_t(data));
    const auto *tags = reinterpret_cast<const u64 *>(uintptr_t(tags_addr));
    unsigned done = 0;
    int err = 0;
    for (; done < nr_args; done++) {
        u64 tag = 0;
        s32 fd;
        if ((tags && copy_from_user(&tag, tags + done, sizeof tag)) || copy_from_user(&fd, fds + done, sizeof fd)) {
            err = -EFAULT;
            break;
        }
        if ((fd == -1 || fd == IORING_REGISTER_FILES_SKIP) && tag) {
            err = -EINVAL;
            break;
        }
        if (fd == IORING_REGISTER_FILES_SKIP)
            continue;
        u32 i = offset + done;
        if (i >= ctx->file_table.data.nr)
            break;
        if (io_reset_rsrc_node(ctx, &ctx->file_table.data, i))
            io_file_bitmap_clear(&ctx->file_table, i);
        if (fd != -1) {
            err = io_fill_slot(ctx, i, fd, tag);
            if (err)
                break;
        }
    }
    return done ? int(done) : err;
}

// Needs the ring lock, and leaves the file's reference with the caller on error. A success returns
// the slot number if the slot was allocated here, and 0 if the caller chose it.
int __io_fixed_fd_install(io_ring_ctx *ctx, file *f, unsigned file_slot)
{
    bool alloc_slot = file_slot == IORING_FILE_INDEX_ALLOC;
    if (io_is_uring_fops(f))
        return -EBADF;
    if (alloc_slot) {
        int ret = io_file_bitmap_get(ctx);
        if (ret < 0)
            return ret;
        file_slot = unsigned(ret);
    } else {
        // Request slots are 1-based.
        file_slot--;
    }
    // A request slot of 0 has wrapped to 0xffffffff by now and fails the range check with -EINVAL.
    int ret = io_install_fixed_file(ctx, f, file_slot);
    if (!ret && alloc_slot)
        ret = int(file_slot);
    return ret;
}

// Consumes the file's reference either way: the slot keeps it on success, and it is dropped here
// on failure.
int io_fixed_fd_install(io_request *req, unsigned issue_flags, file *f, unsigned file_slot)
{
    io_ring_ctx *ctx = req->ctx;
    // ISSUE_UNLOCKED means that the issue runs without the ring lock; otherwise the lock is held
    // already and taking it again would deadlock.
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    int ret = __io_fixed_fd_install(ctx, f, file_slot);
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
    if (ret < 0)
        fput(f);
    return ret;
}

// The offset is 0-based here, unlike a request's slot. The errors differ: -ENXIO for no table,
// -EINVAL for a slot outside it, -EBADF for an empty slot.
int io_fixed_fd_remove(io_ring_ctx *ctx, unsigned offset)
{
    if (!ctx->file_table.data.nr)
        return -ENXIO;
    if (offset >= ctx->file_table.data.nr)
        return -EINVAL;
    if (!ctx->file_table.data.nodes[offset])
        return -EBADF;
    io_reset_rsrc_node(ctx, &ctx->file_table.data, offset);
    io_file_bitmap_clear(&ctx->file_table, offset);
    return 0;
}

// Limits automatic allocation only; explicit slots outside the range remain usable. off 10 and len
// 5 give slots 10 to 14. The hint moves to the start of the new range.
int io_register_file_alloc_range(io_ring_ctx *ctx, void *arg)
{
    file_index_range range;
    if (copy_from_user(&range, arg, sizeof range))
        return -EFAULT;
    u32 end;
    if (__builtin_add_overflow(range.off, range.len, &end))
        return -EOVERFLOW;
    if (range.resv || end > ctx->file_table.data.nr)
        return -EINVAL;
    ctx->file_table.alloc_start = range.off;
    ctx->file_table.alloc_end = end;
    ctx->file_table.alloc_hint = range.off;
    return 0;
}

file *io_file_get_fixed(io_request *req, int fd, unsigned issue_flags)
{
    io_ring_ctx *ctx = req->ctx;
    file *f = nullptr;
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_lock(&ctx->ring_lock);
    // A negative fd turns into a large unsigned index, so the sign is tested as well before the
    // node is used.
    io_rsrc_node *node = io_rsrc_node_lookup(&ctx->file_table.data, u32(fd));
    if (node && fd >= 0) {
        // The request holds the node until it completes: the slot may be replaced meanwhile.
        atomic_inc(&node->refs);
        req->file_node = node;
        // Both properties were worked out when the file was put into the slot, so the lookup only
        // copies them to the request.
        if (node->file_ptr & FFS_NOWAIT)
            req->flags |= REQ_SUPPORT_NOWAIT;
        if (node->file_ptr & FFS_ISREG)
            req->flags |= REQ_ISREG;
        f = io_slot_file(node);
    }
    if (issue_flags & ISSUE_UNLOCKED)
        mutex_unlock(&ctx->ring_lock);
    return f;
}

// ---- FILES_UPDATE ----

int io_files_update_prep(io_request *req, const io_uring_sqe *sqe)
{
    auto *up = reinterpret_cast<files_update_cmd *>(&req->cmd);
    if (req->flags & (REQ_FIXED_FILE | REQ_BUFFER_SELECT))
        return -EINVAL;
    if (READ_ONCE(sqe->rw_flags) || READ_ONCE(sqe->file_index))
        return -EINVAL;
    up->offset = u32(READ_ONCE(sqe->off));
    up->nr_args = READ_ONCE(sqe->len);
    if (!up->nr_args)
        return -EINVAL;
    up->arg = READ_ONCE(sqe->addr);
    return 0;
}

namespace {

// Installs each descriptor's file in a free slot and writes the slot number over the descriptor in
// the user's array. The lock is taken per file by io_fixed_fd_install, not around the loop. Once
// one entry has succeeded, the count is returned instead of a later error.
int io_files_update_with_index_alloc(io_request *req, unsigned issue_flags)
{
    auto *up = reinterpret_cast<files_update_cmd *>(&req->cmd);
    auto *fds = reinterpret_cast<s32 *>(uintptr_t(up->arg));
    if (!req->ctx->file_table.data.nr)
        return -ENXIO;
    unsigned done;
    int ret = 0;
    for (done = 0; done < up->nr_args; done++) {
        s32 fd;
        if (copy_from_user(&fd, &fds[done], sizeof fd)) {
            ret = -EFAULT;
            break;
        }
        file *f = fget(unsigned(fd));
        if (!f) {
            ret = -EBADF;
            break;
        }
        ret = io_fixed_fd_install(req, issue_flags, f, IORING_FILE_INDEX_ALLOC);
        if (ret < 0)
            break;
        // ret is the slot number here. If it can't be reported, the caller would not know where
        // the file is, so the file is removed again.
        if (copy_to_user(&fds[done], &ret, sizeof ret)) {
            if (issue_flags & ISSUE_UNLOCKED)
                mutex_lock(&req->ctx->ring_lock);
            io_fixed_fd_remove(req->ctx, unsigned(ret));
            if (issue_flags & ISSUE_UNLOCKED)
                mutex_unlock(&req->ctx->ring_lock);
            ret = -EFAULT;
            break;
        }
    }
    if (done)
        return int(done);
    return ret;
}

} // namespace

int io_files_update(io_request *req, unsigned issue_flags)
{
    auto *up = reinterpret_cast<files_update_cmd *>(&req->cmd);
    io_ring_ctx *ctx = req->ctx;
    int ret;
    if (up->offset == IORING_FILE_INDEX_ALLOC) {
        ret = io_files_update_with_index_alloc(req, issue_flags);
    } else {
        if (issue_flags & ISSUE_UNLOCKED)
            mutex_lock(&ctx->ring_lock);
        ret = __io_sqe_files_update(ctx, up->offset, up->arg, 0, up->nr_args);
        if (issue_flags & ISSUE_UNLOCKED)
            mutex_unlock(&ctx->ring_lock);
    }
    // The outcome travels in the CQE; the return value 0 only says that the issue is finished. A
    // partial update has a positive count and is not marked failed.
    if (ret < 0)
        req_set_fail(req);
    req->cqe.res = ret;
    req->cqe.cflags = 0;
    return 0;
}

} // namespace vorel
