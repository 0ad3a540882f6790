// Log dump handlers: code that saves the kernel log somewhere when the system goes down.  A
// handler registers once; when the system panics, oopses or restarts, each handler whose limit
// admits the reason is called and reads the log through a dump iterator of its own.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

enum kmsg_dump_reason {
    KMSG_DUMP_UNDEF = 0,
    KMSG_DUMP_PANIC = 1,
    KMSG_DUMP_OOPS = 2,
    KMSG_DUMP_EMERG = 3,
    KMSG_DUMP_SHUTDOWN = 4,
    KMSG_DUMP_MAX = 5,
};

// What a handler is told: why, and the panic message when there is one.
struct kmsg_dump_detail {
    kmsg_dump_reason reason;
    const char *description;
};

struct log_dumper {
    list_head list;
    void (*dump)(log_dumper *dumper, kmsg_dump_detail *detail);
    kmsg_dump_reason reason_limit; // the highest reason it wants; 0: the default limit
    bool registered;
};

// A handler's position in the log: the next record, and the end of the part not yet returned
// by kmsg_dump_get_buffer.
struct log_dump_iter {
    u64 iter_seq;
    u64 iter_end;
};

// 0, -EINVAL (no dump operation) or -EBUSY (already registered).
int kmsg_dump_register(log_dumper *dumper);
// 0, or -EINVAL when not registered; returns after every running call has left it.
int kmsg_dump_unregister(log_dumper *dumper);

// Calls every registered dump handler whose limit admits the reason.
void kmsg_dump_desc(kmsg_dump_reason reason, const char *desc);
inline void kmsg_dump(kmsg_dump_reason reason) { kmsg_dump_desc(reason, nullptr); }

// "Panic", "Oops", "Emergency", "Shutdown", else "Unknown".
const char *kmsg_dump_reason_str(kmsg_dump_reason reason);

// The iterator from the clear mark to the newest record.
void kmsg_dump_rewind(log_dump_iter *iter);
// The next record in the plain form (or, with no line buffer, its size) in *len; false when no
// record is left.
bool kmsg_dump_get_line(log_dump_iter *iter, bool syslog, char *line, size_t size, size_t *len);
// The newest records not yet returned that fit into size - 1 bytes, oldest first; each call
// returns the block before the previous one.  False when nothing is left.
bool kmsg_dump_get_buffer(log_dump_iter *iter, bool syslog, char *buf, size_t size, size_t *len_out);

// "printk.always_kmsg_dump": handlers with the default limit get every reason, not only panics
// and oopses.
extern bool always_kmsg_dump;

} // namespace vorel
