// State and helpers shared by the parts of the kernel log: storage (printk.cpp), record text
// formats (printk_format.cpp), consoles (console.cpp) and the flush decision (nbcon.cpp).
#pragma once

#include "printk_ringbuffer.h"

#include <vorel/console.h>
#include <vorel/printk.h>
#include <vorel/wait.h>

namespace vorel {

constexpr unsigned PRINTK_MESSAGE_MAX = 2048; // the largest formatted message
constexpr unsigned PRINTK_PREFIX_MAX = 32;    // the largest line prefix
constexpr unsigned PRINTK_MAX_RECURSION = 4;

// Readers of the log sleep here until new records arrive.
extern wait_queue_head log_wait;

// Printing buffers: the formatted message and the record text.
struct print_buffers {
    char out_buf[PRINTK_MESSAGE_MAX];
    char scratch_buf[PRINTKRB_RECORD_MAX];
};

// One formatted message.
struct printk_line {
    print_buffers *pbufs;
    unsigned int out_len;
    u64 seq;
    unsigned long dropped;
};

// The shared buffers of the legacy console loop and the boot consoles.
extern print_buffers printk_shared_pbufs;

// Console lines carry the syslog priority ("console_msg_format=syslog").
extern bool console_msg_format_syslog;

unsigned info_print_prefix(const printk_info *info, bool syslog, bool time, char *buf);
unsigned record_print_text(prb_record *r, bool syslog, bool time);
unsigned get_record_print_text_size(const printk_info *info, unsigned int line_count, bool syslog, bool time);
unsigned info_print_ext_header(char *buf, unsigned size, const printk_info *info);
unsigned msg_print_ext_body(char *buf, unsigned size, const char *text, unsigned text_len,
                            const dev_printk_info *dev_info);
bool printk_get_next_message(printk_line *pmsg, u64 seq, bool is_extended, bool may_suppress);
void console_prepend_dropped(printk_line *pmsg, unsigned long dropped);
void console_prepend_replay(printk_line *pmsg);

// Storage side.
struct ratelimit_state;
extern ratelimit_state printk_rate_state; // printk_ratelimit: 10 messages per 5 seconds
extern bool __printk_percpu_data_ready;
extern u64 syslog_seq; // the syslog reader's position
extern bool console_irqwork_blocked; // deferred console work is blocked (suspend)
extern bool printk_kthreads_running;
extern bool legacy_allow_panic_sync;
extern u32 log_buf_len;
extern u32 new_log_buf_len; // the length "log_buf_len=" asked for, 0 if none
extern char *log_buf;
u64 printk_clock();

// Console side: the command-line console table, in order of appearance.
constexpr int MAX_CMDLINECONSOLES = 8;
struct console_cmdline_slot {
    char name[16];
    int index;
    char devname[32]; // for consoles named by a device name (one that contains a colon)
    bool user_specified;
    char *options;
};
extern console_cmdline_slot console_cmdline[MAX_CMDLINECONSOLES];
extern int preferred_slot; // the slot named last, or -1

// A sequence number that readers load without a lock: a counter whose low bit names the copy
// to read, and two copies, written copy 0 then copy 1 with the counter raised before each.
struct latched_seq {
    u32 latch;
    u64 val[2];
};
u64 latched_seq_read_nolock(latched_seq *ls);
void latched_seq_write(latched_seq *ls, u64 val);

// Log readers: the first record after the last clear, and the syslog mutex that guards it and
// the syslog reader's position.
struct mutex;
extern latched_seq clear_seq;
extern mutex syslog_lock;
// The first record from start_seq on from which every record up to max_seq fits into size
// bytes of the plain form.
u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time);
int check_syslog_permissions(int type, int source);
// Formats the records from seq on (in text, PRINTK_MESSAGE_MAX bytes) and copies those that fit
// into size bytes at the user address buf; *lenp is the bytes copied or -EFAULT.  Returns the
// number of the first record not copied.
u64 syslog_copy_records(u64 seq, char *buf, int size, bool time, char *text, int *lenp);

bool console_trylock_spinning();
bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover);

} // namespace vorel
