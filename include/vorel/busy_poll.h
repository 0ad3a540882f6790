// Network busy polling (net/core/napi.cpp): polling a device queue from the task that waits for
// it instead of sleeping until its interrupt.  NAPI ids below 2 name no queue.
#pragma once

#include <vorel/compiler.h>
#include <vorel/types.h>

namespace vorel {

struct file;
struct napi_struct;
struct skbuff;
struct sock;

constexpr unsigned int MIN_NAPI_ID = 2;
// Packets one busy-poll round may take by default, and without network administration.
constexpr u16 BUSY_POLL_BUDGET = 8;
constexpr u16 NAPI_POLL_WEIGHT = 64;

inline bool napi_id_valid(unsigned int napi_id) { return napi_id >= MIN_NAPI_ID; }

// The system's busy-poll time in microseconds (0: none).
extern unsigned int sysctl_net_busy_poll;
inline bool net_busy_loop_on() { return READ_ONCE(sysctl_net_busy_poll) != 0; }

// Busy-poll time: nanoseconds in units of 1024.
unsigned long busy_loop_current_time();

// Polls the queue of napi_id in the calling task until loop_end(loop_end_arg, start time) says
// stop or a reschedule is due.
void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
                    bool prefer_busy_poll, u16 budget);
// Keep the queue's interrupts off while user space busy-polls it, and turn them back on.
void napi_suspend_irqs(unsigned int napi_id);
void napi_resume_irqs(unsigned int napi_id);
// A packet received through napi carries its id; the sock it reaches remembers it for the
// busy pollers of its readers.
void skb_mark_napi_id(skbuff *skb, const napi_struct *napi);
void sk_mark_napi_id(sock *sk, const skbuff *skb);
// The NAPI id of the queue that last delivered to a socket file; 0 for any other file.
unsigned int sock_file_napi_id(struct file *file);

} // namespace vorel
