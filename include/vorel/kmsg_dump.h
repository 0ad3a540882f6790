// Log dump handlers: code that saves the kernel log somewhere when the system goes down.
#pragma once

namespace vorel {

enum kmsg_dump_reason {
    KMSG_DUMP_UNDEF = 0,
    KMSG_DUMP_PANIC = 1,
    KMSG_DUMP_OOPS = 2,
    KMSG_DUMP_EMERG = 3,
    KMSG_DUMP_SHUTDOWN = 4,
    KMSG_DUMP_MAX = 5,
};

// Calls every registered dump handler whose limit admits the reason.
void kmsg_dump_desc(kmsg_dump_reason reason, const char *desc);
inline void kmsg_dump(kmsg_dump_reason reason) { kmsg_dump_desc(reason, nullptr); }

} // namespace vorel
