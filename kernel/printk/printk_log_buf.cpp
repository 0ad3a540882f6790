// The larger log buffer taken from boot memory: the switch from the static buffer to the one
// that "log_buf_len=" asked for, with every record copied over.  Boot memory comes from the
// boot-memory allocator.
#define pr_fmt(fmt) "printk: " fmt

#include "internal.h"

#include <vorel/bitops.h>
#include <vorel/irqflags.h>
#include <vorel/memblock.h>
#include <vorel/string.h>

namespace vorel {

namespace {

constexpr u32 LOG_BUF_LEN_STATIC = 1U << PRB_STATIC_SIZE_BITS;
constexpr unsigned PRB_AVGBITS = 5; // an average of 32 bytes a record

// Stays zeroed until prb_init fills it in; prb points at it only once the first copy loop has
// finished.
constinit printk_ringbuffer printk_rb_dynamic = {};
constinit char setup_text_buf[PRINTKRB_RECORD_MAX] = {};

void print_log_buf_usage_stats()
{
    // One descriptor and one info are counted per 32 bytes of text, so a 131072-byte buffer counts
    // 4096 of each.
    size_t meta_data_size = (log_buf_len >> PRB_AVGBITS) * (sizeof(prb_desc) + sizeof(printk_info));
    pr_info("log buffer data + meta data: %u + %zu = %zu bytes\n", log_buf_len, meta_data_size, log_buf_len + meta_data_size);
}

// Copies one record into rb; returns the data space it took there (0 when it did not fit).
unsigned int add_to_rb(printk_ringbuffer *rb, prb_record *r)
{
    prb_reserved_entry e;
    prb_record dest_r;
    // An empty text reserves no data block: text_buf is then null and the copy below moves 0
    // bytes.
    prb_rec_init_wr(&dest_r, r->info->text_len);
    if (!prb_reserve(&e, rb, &dest_r))
        return 0;
    memcpy(dest_r.text_buf, r->text_buf, r->info->text_len);
    // The sequence number is not copied: prb_reserve has already set it, and the new ring counts
    // its own records from 0.
    dest_r.info->text_len = r->info->text_len;
    dest_r.info->facility = r->info->facility;
    dest_r.info->set_level(r->info->level());
    dest_r.info->set_flags(r->info->flags());
    dest_r.info->ts_nsec = r->info->ts_nsec;
    dest_r.info->caller_id = r->info->caller_id;
    memcpy(&dest_r.info->dev_info, &r->info->dev_info, sizeof(dest_r.info->dev_info));
    // Finalized at once, so prb_reserve_in_last cannot reopen a copied record and extend it.
    prb_final_commit(&e);
    return prb_record_text_space(&e);
}

} // namespace

// A failed allocation leaves log_buf unset and the requested length in place, so a later call
// tries again; after a successful switch, calls only print the statistics.
void setup_log_buf(int early)
{
    if (!early)
        __printk_percpu_data_ready = true;

    if (log_buf || !new_log_buf_len) {
        print_log_buf_usage_stats();
        return;
    }

    // A request below 32 bytes gives no descriptor at all.
    u32 new_descs_count = new_log_buf_len >> PRB_AVGBITS;
    if (new_descs_count == 0) {
        pr_err("new_log_buf_len: %lu too small\n", static_cast<unsigned long>(new_log_buf_len));
        print_log_buf_usage_stats();
        return;
    }

    char *new_log_buf = static_cast<char *>(memblock_alloc(new_log_buf_len, sizeof(unsigned long)));
    if (!new_log_buf) {
        pr_err("log_buf_len: %lu text bytes not available\n", static_cast<unsigned long>(new_log_buf_len));
        print_log_buf_usage_stats();
        return;
    }
    size_t new_descs_size = new_descs_count * sizeof(prb_desc);
    auto *new_descs = static_cast<prb_desc *>(memblock_alloc(new_descs_size, sizeof(unsigned long)));
    if (!new_descs) {
        pr_err("log_buf_len: %zu desc bytes not available\n", new_descs_size);
        goto err_free_log_buf;
    }
    {
        // This inner scope ends before the labels, because a goto may not jump past initialized
        // variables into their scope.
        size_t new_infos_size = new_descs_count * sizeof(printk_info);
        auto *new_infos = static_cast<printk_info *>(memblock_alloc(new_infos_size, sizeof(unsigned long)));
        if (!new_infos) {
            pr_err("log_buf_len: %zu info bytes not available\n", new_infos_size);
            goto err_free_descs;
        }

        printk_info info;
        prb_record r;
        prb_rec_init_rd(&r, &info, setup_text_buf, sizeof(setup_text_buf));
        // The ring takes sizes as powers of two: 131072 bytes and 4096 descriptors are passed as
        // 17 and 12.
        prb_init(&printk_rb_dynamic, new_log_buf, ilog2(new_log_buf_len), new_descs, ilog2(new_descs_count), new_infos);

        // Counts down from the static size by the space each copied record takes, stopping at 0
        // instead of wrapping.
        unsigned int free = LOG_BUF_LEN_STATIC;
        u64 seq = 0;
        unsigned long flags;
        // Keeps this CPU's interrupt handlers from logging to the static ring between the copy and
        // the switch.
        local_irq_save(flags);
        log_buf_len = new_log_buf_len;
        log_buf = new_log_buf;
        new_log_buf_len = 0;
        for (; prb_read_valid(&printk_rb_static, seq, &r); seq = r.info->seq + 1) {
            unsigned int text_size = add_to_rb(&printk_rb_dynamic, &r);
            free = text_size > free ? 0 : free - text_size;
        }
        // Switched only after the copy, so readers that follow prb find the earlier records there.
        prb = &printk_rb_dynamic;
        local_irq_restore(flags);

        // Records stored between the copy and the switch.
        for (; prb_read_valid(&printk_rb_static, seq, &r); seq = r.info->seq + 1) {
            unsigned int text_size = add_to_rb(&printk_rb_dynamic, &r);
            free = text_size > free ? 0 : free - text_size;
        }
        // prb_next_seq also steps over lost records at the end, which the loop above cannot
        // return; the difference is their number.
        u64 static_next = prb_next_seq(&printk_rb_static);
        if (seq != static_next)
            pr_err("dropped %llu messages\n", static_cast<unsigned long long>(static_next - seq));

        print_log_buf_usage_stats();
        pr_info("early log buf free: %u(%u%%)\n", free, (free * 100) / LOG_BUF_LEN_STATIC);
        return;
    }
err_free_descs:
    memblock_free(new_descs, new_descs_size);
err_free_log_buf:
    // The length is still the requested one here, since it is cleared only after the last
    // allocation has succeeded.
    memblock_free(new_log_buf, new_log_buf_len);
    print_log_buf_usage_stats();
}

} // namespace vorel
