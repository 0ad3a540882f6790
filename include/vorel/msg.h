// System V message queues (ipc/msg.cpp, ipc/msgutil.cpp): typed messages of up to "msgmax"
// bytes, sent and received by type, with blocking senders and receivers, and the system calls
// 399 to 402.
#pragma once

#include <vorel/list.h>
#include <vorel/types.h>

namespace vorel {

struct pt_regs;
struct msg_msgseg;

// A message in kernel memory: this header and the first DATALEN_MSG bytes of text in one
// allocation, each further DATALEN_SEG bytes in a segment of its own.
struct msg_msg {
    list_head m_list;
    int m_type;   // at least 1
    size_t m_ts;  // text size
    msg_msgseg *next;
    unsigned long m_seq; // order of arrival at its queue: where it goes back to
};
constexpr size_t DATALEN_MSG = 4072;
constexpr size_t DATALEN_SEG = 4092;
static_assert(sizeof(msg_msg) + DATALEN_MSG == 4096);

// Copy in (an error pointer: -ENOMEM, -EFAULT), copy out (0 or -EFAULT), free.
msg_msg *load_msg(const void *src, size_t len);
int store_msg(void *dest, msg_msg *msg, size_t len);
void free_msg(msg_msg *msg);

// The message allocation buckets ("msg_msg"), made at boot.
void msg_buckets_init();

long ksys_msgget(int key, int msgflg);
long ksys_msgsnd(int msqid, const void *msgp, size_t msgsz, int msgflg);
long ksys_msgrcv(int msqid, void *msgp, size_t msgsz, long msgtyp, int msgflg);
long ksys_msgctl(int msqid, int cmd, void *buf, int version);
// The multiplexer's form: the record version from the command's bit 0x100.
long ksys_old_msgctl(int msqid, int cmd, void *buf);

long sys_msgget(const pt_regs *regs);
long sys_msgsnd(const pt_regs *regs);
long sys_msgrcv(const pt_regs *regs);
long sys_msgctl(const pt_regs *regs);

// Boot: the initial namespace's queues and "sysvipc/msg".
void msg_init();

} // namespace vorel
