// Flip buffers: received characters travel from a terminal driver (possibly in interrupt
// context) to the line discipline through a queue of buffers per port.  The driver appends at
// the tail and publishes with `commit`; one worker feeds the port's client from the head.
// Memory per port is bounded; 256-byte buffers are recycled through a lock-free list
// (drivers/tty/tty_buffer.cpp).
#pragma once

#include <vorel/atomic.h>
#include <vorel/llist.h>
#include <vorel/mutex.h>
#include <vorel/types.h>
#include <vorel/workqueue.h>

namespace vorel {

struct tty_port;
struct tty_struct;
struct tty_ldisc;

constexpr unsigned MIN_TTYB_SIZE = 256;
constexpr unsigned TTYB_ALIGN_MASK = 0xff;
constexpr int TTYB_DEFAULT_MEM_LIMIT = 640 * 1024;

// Flag bytes of received characters.
constexpr u8 TTY_NORMAL = 0, TTY_BREAK = 1, TTY_FRAME = 2, TTY_PARITY = 3, TTY_OVERRUN = 4;

struct tty_buffer {
    union {
        tty_buffer *next;
        llist_node free;
    };
    unsigned int used;
    unsigned int size;
    unsigned int commit;
    unsigned int lookahead;
    unsigned int read;
    bool flags;
    // The header is followed by size characters, then size flag bytes.
};

// At most this many characters per buffer request: half a page less the header, in 256s, so a
// buffer with flags fits one page.
constexpr unsigned TTY_BUFFER_PAGE = ((4096 - sizeof(tty_buffer)) / 2) & ~TTYB_ALIGN_MASK;
static_assert(TTY_BUFFER_PAGE == 1792);

inline u8 *char_buf_ptr(tty_buffer *b, unsigned ofs) { return reinterpret_cast<u8 *>(b + 1) + ofs; }
inline u8 *flag_buf_ptr(tty_buffer *b, unsigned ofs) { return char_buf_ptr(b, ofs) + b->size; }

struct tty_bufhead {
    tty_buffer *head;
    workqueue *flip_wq;
    work_item work;
    mutex lock;
    atomic_t priority;
    tty_buffer sentinel;
    llist_head free;
    atomic_t mem_used;
    int mem_limit;
    tty_buffer *tail;
};

// Driver side: never sleeps.
unsigned int tty_buffer_request_room(tty_port *port, size_t size);
size_t __tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, bool mutable_flags,
                                      size_t size);
size_t tty_prepare_flip_string(tty_port *port, u8 **chars, size_t size);
void tty_flip_buffer_push(tty_port *port);
size_t tty_insert_flip_string_and_push_buffer(tty_port *port, const u8 *chars, size_t size);
unsigned int tty_buffer_space_avail(tty_port *port);
int tty_buffer_set_limit(tty_port *port, int limit);

inline size_t tty_insert_flip_string_fixed_flag(tty_port *port, const u8 *chars, u8 flag, size_t size)
{
    return __tty_insert_flip_string_flags(port, chars, &flag, false, size);
}
inline size_t tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, size_t size)
{
    return __tty_insert_flip_string_flags(port, chars, flags, true, size);
}
inline size_t tty_insert_flip_string(tty_port *port, const u8 *chars, size_t size)
{
    return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}
inline size_t tty_insert_flip_char(tty_port *port, u8 ch, u8 flag)
{
    return tty_insert_flip_string_fixed_flag(port, &ch, flag, 1);
}

// Consumer side.
size_t tty_ldisc_receive_buf(tty_ldisc *ld, const u8 *p, const u8 *f, size_t count);
void tty_buffer_lock_exclusive(tty_port *port);
void tty_buffer_unlock_exclusive(tty_port *port);
void tty_buffer_flush(tty_struct *tty, tty_ldisc *ld);
bool tty_buffer_restart_work(tty_port *port);
bool tty_buffer_cancel_work(tty_port *port);
bool tty_buffer_flush_work(tty_port *port);
void tty_buffer_init(tty_port *port);
void tty_buffer_free_all(tty_port *port);
inline void tty_buffer_set_lock_subclass(tty_port *) {}

} // namespace vorel
