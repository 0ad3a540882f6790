// Options of wait4, waitpid and waitid, and the status word that wait4 stores.
#pragma once

#define WNOHANG 0x1
#define WUNTRACED 0x2
#define WSTOPPED WUNTRACED
#define WEXITED 0x4
#define WCONTINUED 0x8
#define WNOWAIT 0x01000000
#define WAIT_THIS_THREAD 0x20000000
#define WAIT_ALL_CHILDREN 0x40000000
#define WAIT_CLONE_CHILDREN 0x80000000

// Status word: exit code << 8 for an exit, the signal number (0x80 added with a core dump) for
// a kill, signal << 8 | 0x7f for a stop, 0xffff for a continue.
#define WAIT_STATUS_EXITED(s) (((s) & 0x7f) == 0)
#define WAIT_STATUS_EXIT_CODE(s) (((s) >> 8) & 0xff)
#define WAIT_STATUS_SIGNALED(s) (((s) & 0x7f) != 0 && ((s) & 0x7f) != 0x7f)
#define WAIT_STATUS_TERM_SIGNAL(s) ((s) & 0x7f)
