// The kernel log ring buffer.  Descriptor ids are 30-bit counters; a descriptor's slot is its
// id modulo the descriptor count.  Logical positions (lpos) in the data ring run on forever; the
// byte index is lpos modulo the data size.  A data block is a 4-byte owner id and the text,
// never straddling the end of the array: one that would is placed at index 0 of the next lap.
// Order of stores: a descriptor's id and reserved state come first; a descriptor is made
// reusable before the data tail passes its block; the data tail moves before a new block is
// written.  Interrupts are off between reserve and commit.
#include <asm/test_points.h>
#include "printk_ringbuffer.h"

#include <vorel/bug.h>
#include <vorel/irqflags.h>
#include <vorel/kernel.h>
#include <vorel/panic.h>
#include <vorel/string.h>

namespace vorel {


namespace {

// A data block: the owner's descriptor id, then the text.
struct prb_data_block {
    unsigned long id;
    char data[];
};

inline void cas_point(const char *field) { arch_prb_cas_point(field); }

inline bool cas(atomic_long_t *v, unsigned long *old, unsigned long n, const char *field)
{
    cas_point(field);
    return atomic_long_try_cmpxchg(v, reinterpret_cast<long *>(old), long(n));
}

inline unsigned long read_sv(const atomic_long_t *v) { return static_cast<unsigned long>(atomic_long_read(v)); }

inline unsigned long descs_count(const prb_desc_ring *r) { return 1UL << r->count_bits; }
inline unsigned long desc_index(const prb_desc_ring *r, u64 n) { return static_cast<unsigned long>(n) & (descs_count(r) - 1); }
inline prb_desc *to_desc(prb_desc_ring *r, u64 n) { return &r->descs[desc_index(r, n)]; }
inline printk_info *to_info(prb_desc_ring *r, u64 n) { return &r->infos[desc_index(r, n)]; }
// The id that used the same slot one lap earlier.
inline unsigned long desc_id_prev_wrap(const prb_desc_ring *r, unsigned long id) { return DESC_ID(id - descs_count(r)); }
inline desc_state desc_state_of(unsigned long sv) { return static_cast<desc_state>(sv >> DESC_FLAGS_SHIFT); }

inline unsigned long data_size(const prb_data_ring *r) { return 1UL << r->size_bits; }
inline unsigned long data_index(const prb_data_ring *r, unsigned long lpos) { return lpos & (data_size(r) - 1); }
inline unsigned long data_wraps(const prb_data_ring *r, unsigned long lpos) { return lpos >> r->size_bits; }
inline unsigned long data_this_wrap_start(const prb_data_ring *r, unsigned long lpos) { return lpos & ~(data_size(r) - 1); }
inline prb_data_block *to_block(prb_data_ring *r, unsigned long lpos)
{
    return reinterpret_cast<prb_data_block *>(&r->data[data_index(r, lpos)]);
}
inline bool lpos_dataless(unsigned long lpos) { return lpos & 1UL; }
inline bool blk_dataless(const prb_data_blk_lpos *b) { return lpos_dataless(b->begin) && lpos_dataless(b->next); }
// A block [begin, next) that lies within one lap of the array.
inline bool blk_in_one_lap(const prb_data_ring *r, unsigned long begin, unsigned long next)
{
    return data_wraps(r, begin) == data_wraps(r, next - 1);
}

inline unsigned long to_blk_size(unsigned long size) { return ALIGN(size + sizeof(prb_data_block), sizeof(unsigned long)); }

// A text of size bytes fits when its block takes at most half the data area (0 always fits).
bool data_check_size(const prb_data_ring *r, unsigned long size)
{
    if (size == 0)
        return true;
    return to_blk_size(size) <= data_size(r) / 2;
}

// The state of descriptor id given its state word: a miss when the slot holds another id.
desc_state get_desc_state(unsigned long id, unsigned long sv)
{
    if (id != DESC_ID(sv))
        return desc_miss;
    return desc_state_of(sv);
}

// Copies the descriptor's lpos pair, seq and caller id; the copy is valid for the state read
// last, which is returned (and stored in desc_out->state_var).
desc_state desc_read(prb_desc_ring *ring, unsigned long id, prb_desc *desc_out, u64 *seq_out, u32 *caller_id_out)
{
    prb_desc *desc = to_desc(ring, id);
    printk_info *info = to_info(ring, id);
    unsigned long sv = read_sv(&desc->state_var);
    desc_state d_state = get_desc_state(id, sv);
    if (d_state == desc_miss || d_state == desc_reserved)
        goto out;
    barrier();
    if (desc_out)
        desc_out->text_blk_lpos = desc->text_blk_lpos;
    if (seq_out)
        *seq_out = info->seq;
    if (caller_id_out)
        *caller_id_out = info->caller_id;
    barrier();
    sv = read_sv(&desc->state_var);
    d_state = get_desc_state(id, sv);
out:
    if (desc_out)
        atomic_long_set(&desc_out->state_var, long(sv));
    return d_state;
}

void desc_make_reusable(prb_desc_ring *ring, unsigned long id)
{
    unsigned long sv = DESC_SV(id, desc_finalized);
    cas(&to_desc(ring, id)->state_var, &sv, DESC_SV(id, desc_reusable), "state_var");
}

bool need_more_space(const prb_data_ring *r, unsigned long tail, unsigned long lpos)
{
    return lpos - tail - 1 < data_size(r);
}

// Walks the blocks from lpos_begin until lpos_end, making their descriptors reusable; stores the
// position reached.  Fails at a block whose descriptor is still in use or does not own it.
bool data_make_reusable(printk_ringbuffer *rb, unsigned long lpos_begin, unsigned long lpos_end, unsigned long *lpos_out)
{
    prb_data_ring *data_ring = &rb->text_data_ring;
    prb_desc_ring *desc_ring = &rb->desc_ring;
    while (need_more_space(data_ring, lpos_begin, lpos_end)) {
        prb_data_block *blk = to_block(data_ring, lpos_begin);
        unsigned long id = READ_ONCE(blk->id);
        prb_desc desc;
        switch (desc_read(desc_ring, id, &desc, nullptr, nullptr)) {
        case desc_miss:
        case desc_reserved:
        case desc_committed:
            return false;
        case desc_finalized:
            if (desc.text_blk_lpos.begin != lpos_begin)
                return false;
            desc_make_reusable(desc_ring, id);
            break;
        case desc_reusable:
            if (desc.text_blk_lpos.begin != lpos_begin)
                return false;
            break;
        }
        lpos_begin = desc.text_blk_lpos.next;
    }
    *lpos_out = lpos_begin;
    return true;
}

// Moves the data tail up to lpos (so that the area before lpos can be overwritten).
bool data_push_tail(printk_ringbuffer *rb, unsigned long lpos)
{
    prb_data_ring *data_ring = &rb->text_data_ring;
    if (lpos_dataless(lpos))
        return true;
    unsigned long tail = read_sv(&data_ring->tail_lpos);
    while (need_more_space(data_ring, tail, lpos)) {
        unsigned long next;
        if (!data_make_reusable(rb, tail, lpos, &next)) {
            unsigned long now = read_sv(&data_ring->tail_lpos);
            if (now == tail)
                return false;
            tail = now; // another writer moved it: go on from there
            continue;
        }
        if (cas(&data_ring->tail_lpos, &tail, next, "tail_lpos"))
            break;
    }
    return true;
}

// Recycles the oldest descriptor: it must be finalized or reusable, and its data block is
// invalidated first.
bool desc_push_tail(printk_ringbuffer *rb, unsigned long tail_id)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    prb_desc desc;
    switch (desc_read(desc_ring, tail_id, &desc, nullptr, nullptr)) {
    case desc_miss:
        // The slot holds the previous lap's id while it is being reserved; any other id means
        // another writer has already recycled this one.
        if (DESC_ID(read_sv(&desc.state_var)) == desc_id_prev_wrap(desc_ring, tail_id))
            return false;
        return true;
    case desc_reserved:
    case desc_committed:
        return false;
    case desc_finalized:
        desc_make_reusable(desc_ring, tail_id);
        break;
    case desc_reusable:
        break;
    }
    if (!data_push_tail(rb, desc.text_blk_lpos.next))
        return false;
    desc_state next_state = desc_read(desc_ring, DESC_ID(tail_id + 1), &desc, nullptr, nullptr);
    if (next_state == desc_finalized || next_state == desc_reusable) {
        unsigned long expect = tail_id;
        cas(&desc_ring->tail_id, &expect, DESC_ID(tail_id + 1), "tail_id"); // losing is fine
    } else if (read_sv(&desc_ring->tail_id) == tail_id) {
        return false;
    }
    return true;
}

enum class reserve_result { ok, no_desc, broken };

reserve_result desc_reserve(printk_ringbuffer *rb, unsigned long *id_out)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    unsigned long head_id = read_sv(&desc_ring->head_id);
    unsigned long id, id_prev_wrap;
    do {
        id = DESC_ID(head_id + 1);
        id_prev_wrap = desc_id_prev_wrap(desc_ring, id);
        if (id_prev_wrap == read_sv(&desc_ring->tail_id)) {
            if (!desc_push_tail(rb, id_prev_wrap))
                return reserve_result::no_desc;
        }
    } while (!cas(&desc_ring->head_id, &head_id, id, "head_id"));

    prb_desc *desc = to_desc(desc_ring, id);
    unsigned long prev = read_sv(&desc->state_var);
    if (prev && get_desc_state(id_prev_wrap, prev) != desc_reusable) {
        WARN_ON_ONCE(1);
        return reserve_result::broken;
    }
    if (!cas(&desc->state_var, &prev, DESC_SV(id, desc_reserved), "state_var")) {
        WARN_ON_ONCE(1);
        return reserve_result::broken;
    }
    *id_out = id;
    return reserve_result::ok;
}

// Where a block of size bytes starting at lpos ends, moving it to the next lap when it would
// cross the end of the array.
unsigned long get_next_lpos(const prb_data_ring *r, unsigned long lpos, unsigned long size)
{
    unsigned long next = lpos + size;
    if (blk_in_one_lap(r, lpos, next))
        return next;
    return data_this_wrap_start(r, next) + size;
}

char *data_alloc(printk_ringbuffer *rb, unsigned long size, prb_data_blk_lpos *blk_lpos, unsigned long id)
{
    prb_data_ring *data_ring = &rb->text_data_ring;
    if (size == 0) {
        blk_lpos->begin = blk_lpos->next = EMPTY_LINE_LPOS;
        return nullptr;
    }
    size = to_blk_size(size);
    unsigned long begin = read_sv(&data_ring->head_lpos);
    unsigned long next;
    do {
        next = get_next_lpos(data_ring, begin, size);
        if (WARN_ON_ONCE(next - begin > data_size(data_ring)) || !data_push_tail(rb, next - data_size(data_ring))) {
            blk_lpos->begin = blk_lpos->next = FAILED_LPOS;
            return nullptr;
        }
    } while (!cas(&data_ring->head_lpos, &begin, next, "head_lpos"));

    prb_data_block *blk = to_block(data_ring, begin);
    WRITE_ONCE(blk->id, id);
    if (!blk_in_one_lap(data_ring, begin, next)) {
        blk = to_block(data_ring, 0);
        WRITE_ONCE(blk->id, id);
    }
    blk_lpos->begin = begin;
    blk_lpos->next = next;
    return blk->data;
}

// The text area of a block and its text size; NULL for a lost or inconsistent block.
const char *get_data(prb_data_ring *data_ring, const prb_data_blk_lpos *blk_lpos, unsigned int *data_size_out)
{
    unsigned long begin = blk_lpos->begin, next = blk_lpos->next;
    if (begin == EMPTY_LINE_LPOS && next == EMPTY_LINE_LPOS) {
        *data_size_out = 0;
        return "";
    }
    if (blk_dataless(blk_lpos))
        return nullptr;
    prb_data_block *blk;
    unsigned long size;
    if (blk_in_one_lap(data_ring, begin, next) && next - begin <= data_size(data_ring)) {
        blk = to_block(data_ring, begin);
        size = next - begin;
    } else if (data_wraps(data_ring, begin + data_size(data_ring)) == data_wraps(data_ring, next - 1)) {
        // A wrapping block: its text is at index 0 of the lap after begin's.  The lap after
        // begin's is taken on the position, so that it is right where positions pass 2^32.
        blk = to_block(data_ring, 0);
        size = data_index(data_ring, next);
    } else {
        WARN_ON_ONCE(1);
        return nullptr;
    }
    if (WARN_ON_ONCE(!IS_ALIGNED(begin, sizeof(unsigned long)) || !IS_ALIGNED(next, sizeof(unsigned long))))
        return nullptr;
    if (WARN_ON_ONCE(size <= sizeof(prb_data_block)))
        return nullptr;
    size -= sizeof(prb_data_block);
    if (WARN_ON_ONCE(!data_check_size(data_ring, size)))
        return nullptr;
    *data_size_out = static_cast<unsigned int>(size);
    return blk->data;
}

// Bytes of the data area a block takes, wrap waste included.
unsigned int space_used(const prb_data_ring *r, const prb_data_blk_lpos *b)
{
    if (blk_dataless(b))
        return 0;
    if (blk_in_one_lap(r, b->begin, b->next))
        return static_cast<unsigned int>(b->next - b->begin);
    return static_cast<unsigned int>(data_index(r, b->next) + data_size(r) - data_index(r, b->begin));
}

// The low 32 bits stored in last_final_seq, expanded near the oldest record.
u64 desc_last_final_seq(printk_ringbuffer *rb)
{
    unsigned long low = read_sv(&rb->desc_ring.last_final_seq);
    return prb_expand_seq(prb_first_seq(rb), low);
}

bool _prb_read_valid(printk_ringbuffer *rb, u64 *seq, prb_record *r, unsigned int *line_count);

void desc_update_last_finalized(printk_ringbuffer *rb)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    u64 old_seq = desc_last_final_seq(rb);
    for (;;) {
        u64 finalized = old_seq;
        u64 try_seq = finalized + 1;
        while (_prb_read_valid(rb, &try_seq, nullptr, nullptr)) {
            finalized = try_seq;
            try_seq++;
        }
        if (finalized == old_seq)
            return;
        unsigned long expect = static_cast<unsigned long>(old_seq);
        if (cas(&desc_ring->last_final_seq, &expect, static_cast<unsigned long>(finalized), "last_final_seq"))
            return;
        old_seq = desc_last_final_seq(rb);
    }
}

void desc_make_final(printk_ringbuffer *rb, unsigned long id)
{
    unsigned long sv = DESC_SV(id, desc_committed);
    if (cas(&to_desc(&rb->desc_ring, id)->state_var, &sv, DESC_SV(id, desc_finalized), "state_var"))
        desc_update_last_finalized(rb);
}

void prb_commit_state(prb_reserved_entry *e, desc_state state)
{
    prb_desc *d = to_desc(&e->rb->desc_ring, e->id);
    unsigned long prev = DESC_SV(e->id, desc_reserved);
    if (!cas(&d->state_var, &prev, DESC_SV(e->id, state), "state_var"))
        WARN_ON_ONCE(1);
    local_irq_restore(e->irqflags);
}

// Reopens the newest descriptor when it is committed and was written by caller_id.
bool desc_reopen_last(prb_desc_ring *desc_ring, u32 caller_id, unsigned long *id_out)
{
    unsigned long id = read_sv(&desc_ring->head_id);
    prb_desc desc;
    u32 cid;
    if (desc_read(desc_ring, id, &desc, nullptr, &cid) != desc_committed || cid != caller_id)
        return false;
    unsigned long prev = DESC_SV(id, desc_committed);
    if (!cas(&to_desc(desc_ring, id)->state_var, &prev, DESC_SV(id, desc_reserved), "state_var"))
        return false;
    *id_out = id;
    return true;
}

// Grows the newest block in place to size bytes of text.
char *data_realloc(printk_ringbuffer *rb, unsigned long size, prb_data_blk_lpos *blk_lpos, unsigned long id)
{
    prb_data_ring *data_ring = &rb->text_data_ring;
    unsigned long head = read_sv(&data_ring->head_lpos);
    if (head != blk_lpos->next)
        return nullptr; // not the newest block any more
    unsigned int old_size;
    if (!get_data(data_ring, blk_lpos, &old_size))
        return nullptr;
    bool wrapped = !blk_in_one_lap(data_ring, blk_lpos->begin, blk_lpos->next);
    size = to_blk_size(size);
    unsigned long next = get_next_lpos(data_ring, blk_lpos->begin, size);
    if (static_cast<long>(next - head) <= 0) {
        // The grown text still ends inside the old block.
        return (wrapped ? to_block(data_ring, 0) : to_block(data_ring, blk_lpos->begin))->data;
    }
    if (WARN_ON_ONCE(next - blk_lpos->begin > data_size(data_ring)))
        return nullptr;
    if (!data_push_tail(rb, next - data_size(data_ring)))
        return nullptr;
    if (!cas(&data_ring->head_lpos, &head, next, "head_lpos"))
        return nullptr;
    prb_data_block *blk = to_block(data_ring, blk_lpos->begin);
    if (!blk_in_one_lap(data_ring, blk_lpos->begin, next)) {
        prb_data_block *old_blk = blk;
        blk = to_block(data_ring, 0);
        WRITE_ONCE(blk->id, id);
        if (!wrapped)
            memcpy(blk->data, old_blk->data, (blk_lpos->next - blk_lpos->begin) - sizeof(prb_data_block));
    }
    blk_lpos->next = next;
    return blk->data;
}

unsigned int count_lines(const char *text, unsigned int len)
{
    unsigned int lines = 1;
    for (unsigned int i = 0; i < len; i++)
        if (text[i] == '\n')
            lines++;
    return lines;
}

bool copy_data(prb_data_ring *data_ring, const prb_data_blk_lpos *blk_lpos, u16 len, char *buf,
               unsigned int buf_size, unsigned int *line_count)
{
    if ((!buf || !buf_size) && !line_count)
        return true;
    unsigned int data_size_v;
    const char *data = get_data(data_ring, blk_lpos, &data_size_v);
    if (!data)
        return false;
    if (WARN_ON_ONCE(data_size_v < len))
        return false;
    if (line_count)
        *line_count = count_lines(data, len);
    if (buf && buf_size)
        memcpy(buf, data, min<unsigned int>(buf_size, len));
    return true;
}

constexpr int read_absent = -1;
constexpr int read_lost = -2;

// 0 when the record of sequence number seq is finalized and its descriptor was read.
int desc_read_finalized_seq(prb_desc_ring *desc_ring, unsigned long id, u64 seq, prb_desc *desc_out)
{
    u64 s;
    desc_state d_state = desc_read(desc_ring, id, desc_out, &s, nullptr);
    if (d_state == desc_miss || d_state == desc_reserved || d_state == desc_committed || s != seq)
        return read_absent;
    const prb_data_blk_lpos *b = &desc_out->text_blk_lpos;
    if (d_state == desc_reusable || (b->begin == FAILED_LPOS && b->next == FAILED_LPOS))
        return read_lost;
    return 0;
}

int prb_read(printk_ringbuffer *rb, u64 seq, prb_record *r, unsigned int *line_count)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    printk_info *info = to_info(desc_ring, seq);
    prb_desc *rdesc = to_desc(desc_ring, seq);
    unsigned long id = DESC_ID(read_sv(&rdesc->state_var));
    prb_desc desc;
    int err = desc_read_finalized_seq(desc_ring, id, seq, &desc);
    if (err || !r)
        return err;
    if (r->info)
        memcpy(r->info, info, sizeof(*r->info));
    if (!copy_data(&rb->text_data_ring, &desc.text_blk_lpos, info->text_len, r->text_buf, r->text_buf_size, line_count))
        return read_lost;
    // The copy holds only if the record is still the same finalized one.
    return desc_read_finalized_seq(desc_ring, id, seq, &desc);
}

bool _prb_read_valid(printk_ringbuffer *rb, u64 *seq, prb_record *r, unsigned int *line_count)
{
    int err;
    while ((err = prb_read(rb, *seq, r, line_count))) {
        u64 tail_seq = prb_first_seq(rb);
        if (*seq < tail_seq) {
            *seq = tail_seq; // behind the tail: records were overwritten
        } else if (err == read_lost) {
            (*seq)++;
        } else if (panic_on_this_cpu() && *seq + 1 < prb_next_reserve_seq(rb)) {
            (*seq)++; // an unfinished record may never be finished while panicking
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

bool prb_reserve(prb_reserved_entry *e, printk_ringbuffer *rb, prb_record *r)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
        goto fail;

    local_irq_save(e->irqflags);
    unsigned long id;
    switch (desc_reserve(rb, &id)) {
    case reserve_result::ok:
        break;
    case reserve_result::no_desc:
        atomic_long_inc(&rb->fail);
        fallthrough;
    case reserve_result::broken:
        local_irq_restore(e->irqflags);
        goto fail;
    }
    {
        prb_desc *d = to_desc(desc_ring, id);
        printk_info *info = to_info(desc_ring, id);
        u64 seq = info->seq;
        memset(info, 0, sizeof(*info));
        if (seq == 0 && desc_index(desc_ring, id) != 0)
            info->seq = desc_index(desc_ring, id);
        else
            info->seq = seq + descs_count(desc_ring);
        // No record can be extended once a newer one exists.
        if (info->seq > 0)
            desc_make_final(rb, DESC_ID(id - 1));

        e->rb = rb;
        e->id = id;
        r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
        if (r->text_buf_size && !r->text_buf) {
            prb_commit(e); // a data-less record reads back as lost
            goto fail;
        }
        r->info = info;
        e->text_space = space_used(&rb->text_data_ring, &d->text_blk_lpos);
        return true;
    }
fail:
    memset(r, 0, sizeof(*r));
    return false;
}

bool prb_reserve_in_last(prb_reserved_entry *e, printk_ringbuffer *rb, prb_record *r, u32 caller_id,
                         unsigned int max_size)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    prb_data_ring *data_ring = &rb->text_data_ring;
    unsigned long id;

    local_irq_save(e->irqflags);
    if (!desc_reopen_last(desc_ring, caller_id, &id)) {
        local_irq_restore(e->irqflags);
        memset(r, 0, sizeof(*r));
        return false;
    }
    e->rb = rb;
    e->id = id;
    {
        prb_desc *d = to_desc(desc_ring, id);
        printk_info *info = to_info(desc_ring, id);
        if (caller_id != info->caller_id)
            goto fail;
        if (blk_dataless(&d->text_blk_lpos)) {
            if (WARN_ONCE(info->text_len != 0, "wrong text_len value (%hu, expecting 0)\n", info->text_len))
                info->text_len = 0;
            if (!data_check_size(data_ring, r->text_buf_size) || r->text_buf_size > max_size)
                goto fail;
            r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
        } else {
            unsigned int size;
            if (!get_data(data_ring, &d->text_blk_lpos, &size))
                goto fail;
            if (WARN_ONCE(info->text_len > size, "wrong text_len value (%hu, expecting <=%u)\n", info->text_len, size))
                info->text_len = static_cast<u16>(size);
            r->text_buf_size += info->text_len;
            if (!data_check_size(data_ring, r->text_buf_size) || r->text_buf_size > max_size)
                goto fail;
            r->text_buf = data_realloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
        }
        if (r->text_buf_size && !r->text_buf)
            goto fail;
        r->info = info;
        e->text_space = space_used(data_ring, &d->text_blk_lpos);
        return true;
    }
fail:
    prb_commit(e); // committed again, unchanged
    memset(r, 0, sizeof(*r));
    return false;
}

void prb_commit(prb_reserved_entry *e)
{
    prb_commit_state(e, desc_committed);
    // A newer record exists already: nothing can extend this one any more.
    if (read_sv(&e->rb->desc_ring.head_id) != e->id)
        desc_make_final(e->rb, e->id);
}

void prb_final_commit(prb_reserved_entry *e)
{
    prb_commit_state(e, desc_finalized);
    desc_update_last_finalized(e->rb);
}

bool prb_read_valid(printk_ringbuffer *rb, u64 seq, prb_record *r) { return _prb_read_valid(rb, &seq, r, nullptr); }

bool prb_read_valid_info(printk_ringbuffer *rb, u64 seq, printk_info *info, unsigned int *line_count)
{
    prb_record r;
    prb_rec_init_rd(&r, info, nullptr, 0);
    return _prb_read_valid(rb, &seq, &r, line_count);
}

u64 prb_first_seq(printk_ringbuffer *rb)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    for (;;) {
        unsigned long id = read_sv(&desc_ring->tail_id);
        u64 seq;
        desc_state d_state = desc_read(desc_ring, id, nullptr, &seq, nullptr);
        if (d_state == desc_finalized || d_state == desc_reusable)
            return seq;
        // The tail moved on while it was read: try the new one.
    }
}

u64 prb_first_valid_seq(printk_ringbuffer *rb)
{
    u64 seq = 0;
    if (!_prb_read_valid(rb, &seq, nullptr, nullptr))
        return 0;
    return seq;
}

u64 prb_next_seq(printk_ringbuffer *rb)
{
    u64 seq = desc_last_final_seq(rb);
    while (_prb_read_valid(rb, &seq, nullptr, nullptr))
        seq++;
    return seq;
}

u64 prb_next_reserve_seq(printk_ringbuffer *rb)
{
    prb_desc_ring *desc_ring = &rb->desc_ring;
    for (;;) {
        u64 last_finalized = desc_last_final_seq(rb);
        unsigned long head_id = read_sv(&desc_ring->head_id);
        unsigned long last_finalized_id;
        unsigned long id = DESC_ID(read_sv(&to_desc(desc_ring, last_finalized)->state_var));
        prb_desc desc;
        if (desc_read_finalized_seq(desc_ring, id, last_finalized, &desc) == read_absent) {
            if (last_finalized != 0)
                continue; // the record moved on meanwhile
            // Sequence number 0 has the id after the initial head id.
            unsigned long initial = DESC_ID(-(long)(descs_count(desc_ring) + 1));
            if (head_id == initial)
                return 0;
            last_finalized_id = DESC_ID(initial + 1);
        } else {
            last_finalized_id = id;
        }
        return last_finalized + DESC_ID(head_id - last_finalized_id) + 1;
    }
}

void prb_init(printk_ringbuffer *rb, char *text_buf, unsigned int text_buf_size_bits, prb_desc *descs,
              unsigned int desc_count_bits, printk_info *infos)
{
    unsigned long count = 1UL << desc_count_bits;
    memset(descs, 0, count * sizeof(*descs));
    memset(infos, 0, count * sizeof(*infos));

    rb->desc_ring.count_bits = desc_count_bits;
    rb->desc_ring.descs = descs;
    rb->desc_ring.infos = infos;
    unsigned long initial_id = DESC_ID(-(long)(count + 1));
    atomic_long_set(&rb->desc_ring.head_id, long(initial_id));
    atomic_long_set(&rb->desc_ring.tail_id, long(initial_id));
    atomic_long_set(&rb->desc_ring.last_final_seq, 0);

    rb->text_data_ring.size_bits = text_buf_size_bits;
    rb->text_data_ring.data = text_buf;
    unsigned long initial_lpos = -(1UL << text_buf_size_bits);
    atomic_long_set(&rb->text_data_ring.head_lpos, long(initial_lpos));
    atomic_long_set(&rb->text_data_ring.tail_lpos, long(initial_lpos));
    atomic_long_set(&rb->fail, 0);

    // The last slot stands for the (never written) record before the first one.
    atomic_long_set(&descs[count - 1].state_var, long(DESC_SV(initial_id, desc_reusable)));
    descs[count - 1].text_blk_lpos.begin = FAILED_LPOS;
    descs[count - 1].text_blk_lpos.next = FAILED_LPOS;
    infos[0].seq = -static_cast<u64>(count);
    infos[count - 1].seq = 0;
}

// The built-in instance, laid out at build time in its initial state.
namespace {
constexpr unsigned long static_count = 1UL << PRB_STATIC_COUNT_BITS;
constexpr unsigned long static_initial_id = DESC_ID(-(long)(static_count + 1));

// Only the last descriptor and the first info differ from zero; they are laid out beside the
// zeroed rest so that the instance is a constant initializer.
struct static_descs {
    prb_desc d[static_count - 1];
    prb_desc last;
};
static_assert(sizeof(static_descs) == static_count * sizeof(prb_desc));
struct static_infos {
    printk_info first;
    printk_info rest[static_count - 1];
};
static_assert(sizeof(static_infos) == static_count * sizeof(printk_info));

alignas(sizeof(unsigned long)) constinit char printk_static_text[1UL << PRB_STATIC_SIZE_BITS];
constinit static_descs printk_static_descs = {
    .d = {}, .last = {.state_var = ATOMIC_LONG_INIT(long(DESC_SV(static_initial_id, desc_reusable))),
                      .text_blk_lpos = {FAILED_LPOS, FAILED_LPOS}}};
constinit static_infos printk_static_infos = {.first = {.seq = -static_cast<u64>(static_count)}, .rest = {}};
} // namespace

constinit printk_ringbuffer printk_rb_static = {
    .desc_ring = {.count_bits = PRB_STATIC_COUNT_BITS,
                  .descs = printk_static_descs.d,
                  .infos = &printk_static_infos.first,
                  .head_id = ATOMIC_LONG_INIT(long(static_initial_id)),
                  .tail_id = ATOMIC_LONG_INIT(long(static_initial_id)),
                  .last_final_seq = ATOMIC_LONG_INIT(0)},
    .text_data_ring = {.size_bits = PRB_STATIC_SIZE_BITS,
                       .data = printk_static_text,
                       .head_lpos = ATOMIC_LONG_INIT(long(-(1UL << PRB_STATIC_SIZE_BITS))),
                       .tail_lpos = ATOMIC_LONG_INIT(long(-(1UL << PRB_STATIC_SIZE_BITS)))},
    .fail = ATOMIC_LONG_INIT(0),
};

constinit printk_ringbuffer *prb = &printk_rb_static;

} // namespace vorel
