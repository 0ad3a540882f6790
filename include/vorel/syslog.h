// The syslog interface to the kernel log: the actions of the syslog system call and of
// /proc/kmsg, and where a call comes from (the permission check differs).
#pragma once

#include <vorel/types.h>

namespace vorel {

constexpr int SYSLOG_ACTION_CLOSE = 0;
constexpr int SYSLOG_ACTION_OPEN = 1;
constexpr int SYSLOG_ACTION_READ = 2;
constexpr int SYSLOG_ACTION_READ_ALL = 3;
constexpr int SYSLOG_ACTION_READ_CLEAR = 4;
constexpr int SYSLOG_ACTION_CLEAR = 5;
constexpr int SYSLOG_ACTION_CONSOLE_OFF = 6;
constexpr int SYSLOG_ACTION_CONSOLE_ON = 7;
constexpr int SYSLOG_ACTION_CONSOLE_LEVEL = 8;
constexpr int SYSLOG_ACTION_SIZE_UNREAD = 9;
constexpr int SYSLOG_ACTION_SIZE_BUFFER = 10;

constexpr int SYSLOG_FROM_READER = 0; // the system call
constexpr int SYSLOG_FROM_PROC = 1;   // /proc/kmsg

// Performs one action for a caller from source; buf is a user address.  The result is the
// action's value or a negative error number.
int do_syslog(int type, char *buf, int len, int source);

// The operations of the kmsg device: one record per read from a position of the open file,
// writes logged as messages, seeks to the start, the clear mark or the end, and poll.
struct file_ops;
extern const file_ops kmsg_fops;

// Restricts every action to holders of the syslog capability ("kernel.dmesg_restrict").
extern int dmesg_restrict;

} // namespace vorel
