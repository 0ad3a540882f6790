// The system-call table of the 32-bit PowerPC ABI as it is published, for the tests of the list
// of numbers, the user header and the kernel's table: "<number> <name>", "<first>-<last> -"
// for a run of unassigned numbers, and a trailing "*" on a call that only returns -ENOSYS.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace syscall_abi {

// Entries are split at commas and run from 0 to 471 in rising order without a gap or a repeat, the
// runs of unassigned numbers included; parse_abi_table checks none of this, so an edit must keep
// it. The adjacent literals join into one string, and a line break may fall between a number and
// its name: the trailing space there is what keeps "9 " and "link" two fields. The last entry has
// no comma after it: a comma and a space there would leave a blank item, on which std::stoi
// throws.
inline constexpr const char abi_table[] =
    "0 restart_syscall, 1 exit, 2 fork, 3 read, 4 write, 5 open, 6 close, 7 waitpid, 8 creat, 9 "
    "link, 10 unlink, 11 execve, 12 chdir, 13 time32, 14 mknod, 15 chmod, 16 lchown, 17 -, 18 stat, "
    "19 lseek, 20 getpid, 21 mount, 22 oldumount, 23 setuid, 24 getuid, 25 stime32, 26 ptrace, 27 "
    "alarm, 28 fstat, 29 pause, 30 utime32, 31-32 -, 33 access, 34 nice, 35 -, 36 sync, 37 kill, 38 "
    "rename, 39 mkdir, 40 rmdir, 41 dup, 42 pipe, 43 times, 44 -, 45 brk, 46 setgid, 47 getgid, 48 "
    "signal, 49 geteuid, 50 getegid, 51 acct*, 52 umount, 53 -, 54 ioctl, 55 fcntl, 56 -, 57 "
    "setpgid, 58 -, 59 olduname, 60 umask, 61 chroot, 62 ustat, 63 dup2, 64 getppid, 65 getpgrp, 66 "
    "setsid, 67 sigaction, 68 sgetmask, 69 ssetmask, 70 setreuid, 71 setregid, 72 sigsuspend, 73 "
    "sigpending, 74 sethostname, 75 setrlimit, 76 old_getrlimit, 77 getrusage, 78 gettimeofday, 79 "
    "settimeofday, 80 getgroups, 81 setgroups, 82 old_select, 83 symlink, 84 lstat, 85 readlink, 86 "
    "uselib*, 87 swapon, 88 reboot, 89 old_readdir, 90 mmap, 91 munmap, 92 truncate, 93 ftruncate, "
    "94 fchmod, 95 fchown, 96 getpriority, 97 setpriority, 98 -, 99 statfs, 100 fstatfs, 101 -, 102 "
    "socketcall, 103 syslog, 104 setitimer, 105 getitimer, 106 newstat, 107 newlstat, 108 newfstat, "
    "109 uname, 110 -, 111 vhangup, 112-113 -, 114 wait4, 115 swapoff, 116 sysinfo, 117 ipc, 118 "
    "fsync, 119 sigreturn, 120 clone, 121 setdomainname, 122 newuname, 123 -, 124 adjtimex_time32, "
    "125 mprotect, 126 sigprocmask, 127 -, 128 init_module, 129 delete_module, 130 -, 131 quotactl*, "
    "132 getpgid, 133 fchdir, 134 -, 135 sysfs*, 136 personality, 137 -, 138 setfsuid, 139 setfsgid, "
    "140 llseek, 141 getdents, 142 select, 143 flock, 144 msync, 145 readv, 146 writev, 147 getsid, "
    "148 fdatasync, 149 -, 150 mlock, 151 munlock, 152 mlockall, 153 munlockall, 154 sched_setparam, "
    "155 sched_getparam, 156 sched_setscheduler, 157 sched_getscheduler, 158 sched_yield, 159 "
    "sched_get_priority_max, 160 sched_get_priority_min, 161 sched_rr_get_interval_time32, 162 "
    "nanosleep_time32, 163 mremap, 164 setresuid, 165 getresuid, 166 -, 167 poll, 168 -, 169 "
    "setresgid, 170 getresgid, 171 prctl, 172 rt_sigreturn, 173 rt_sigaction, 174 rt_sigprocmask, "
    "175 rt_sigpending, 176 rt_sigtimedwait_time32, 177 rt_sigqueueinfo, 178 rt_sigsuspend, 179 "
    "ppc_pread64, 180 ppc_pwrite64, 181 chown, 182 getcwd, 183 capget, 184 capset, 185 sigaltstack, "
    "186 sendfile, 187-188 -, 189 vfork, 190 getrlimit, 191 ppc_readahead, 192 mmap2, 193 "
    "ppc_truncate64, 194 ppc_ftruncate64, 195 stat64, 196 lstat64, 197 fstat64, 198 pciconfig_read*, "
    "199 pciconfig_write*, 200 pciconfig_iobase*, 201 -, 202 getdents64, 203 pivot_root, 204 "
    "fcntl64, 205 madvise, 206 mincore, 207 gettid, 208 tkill, 209 setxattr, 210 lsetxattr, 211 "
    "fsetxattr, 212 getxattr, 213 lgetxattr, 214 fgetxattr, 215 listxattr, 216 llistxattr, 217 "
    "flistxattr, 218 removexattr, 219 lremovexattr, 220 fremovexattr, 221 futex_time32, 222 "
    "sched_setaffinity, 223 sched_getaffinity, 224-225 -, 226 sendfile64, 227 io_setup, 228 "
    "io_destroy, 229 io_getevents_time32, 230 io_submit, 231 io_cancel, 232 set_tid_address, 233 "
    "ppc32_fadvise64, 234 exit_group, 235 -, 236 epoll_create, 237 epoll_ctl, 238 epoll_wait, 239 "
    "remap_file_pages, 240 timer_create, 241 timer_settime32, 242 timer_gettime32, 243 "
    "timer_getoverrun, 244 timer_delete, 245 clock_settime32, 246 clock_gettime32, 247 "
    "clock_getres_time32, 248 clock_nanosleep_time32, 249 swapcontext, 250 tgkill, 251 "
    "utimes_time32, 252 statfs64, 253 fstatfs64, 254 ppc_fadvise64_64, 255 rtas*, 256 "
    "debug_setcontext, 257 -, 258 migrate_pages*, 259 mbind*, 260 get_mempolicy*, 261 "
    "set_mempolicy*, 262 mq_open*, 263 mq_unlink*, 264 mq_timedsend_time32*, 265 "
    "mq_timedreceive_time32*, 266 mq_notify*, 267 mq_getsetattr*, 268 kexec_load, 269 add_key, 270 "
    "request_key, 271 keyctl, 272 waitid, 273 ioprio_set, 274 ioprio_get, 275 inotify_init, 276 "
    "inotify_add_watch, 277 inotify_rm_watch, 278 spu_run*, 279 spu_create*, 280 pselect6_time32, "
    "281 ppoll_time32, 282 unshare, 283 splice, 284 tee, 285 vmsplice, 286 openat, 287 mkdirat, 288 "
    "mknodat, 289 fchownat, 290 futimesat_time32, 291 fstatat64, 292 unlinkat, 293 renameat, 294 "
    "linkat, 295 symlinkat, 296 readlinkat, 297 fchmodat, 298 faccessat, 299 get_robust_list, 300 "
    "set_robust_list, 301 move_pages*, 302 getcpu, 303 epoll_pwait, 304 utimensat_time32, 305 "
    "signalfd, 306 timerfd_create, 307 eventfd, 308 ppc_sync_file_range2, 309 ppc_fallocate, 310 "
    "subpage_prot*, 311 timerfd_settime32, 312 timerfd_gettime32, 313 signalfd4, 314 eventfd2, 315 "
    "epoll_create1, 316 dup3, 317 pipe2, 318 inotify_init1, 319 perf_event_open*, 320 preadv, 321 "
    "pwritev, 322 rt_tgsigqueueinfo, 323 fanotify_init*, 324 fanotify_mark*, 325 prlimit64, 326 "
    "socket, 327 bind, 328 connect, 329 listen, 330 accept, 331 getsockname, 332 getpeername, 333 "
    "socketpair, 334 send, 335 sendto, 336 recv, 337 recvfrom, 338 shutdown, 339 setsockopt, 340 "
    "getsockopt, 341 sendmsg, 342 recvmsg, 343 recvmmsg_time32, 344 accept4, 345 name_to_handle_at, "
    "346 open_by_handle_at, 347 clock_adjtime32, 348 syncfs, 349 sendmmsg, 350 setns, 351 "
    "process_vm_readv, 352 process_vm_writev, 353 finit_module, 354 kcmp*, 355 sched_setattr, 356 "
    "sched_getattr, 357 renameat2, 358 seccomp*, 359 getrandom, 360 memfd_create, 361 bpf*, 362 "
    "execveat, 363 -, 364 userfaultfd*, 365 membarrier, 366-377 -, 378 mlock2, 379 copy_file_range, "
    "380 preadv2, 381 pwritev2, 382 kexec_file_load*, 383 statx, 384 pkey_alloc*, 385 pkey_free*, "
    "386 pkey_mprotect*, 387 rseq, 388 io_pgetevents_time32, 389-392 -, 393 semget, 394 semctl, 395 "
    "shmget, 396 shmctl, 397 shmat, 398 shmdt, 399 msgget, 400 msgsnd, 401 msgrcv, 402 msgctl, 403 "
    "clock_gettime, 404 clock_settime, 405 clock_adjtime, 406 clock_getres, 407 clock_nanosleep, 408 "
    "timer_gettime, 409 timer_settime, 410 timerfd_gettime, 411 timerfd_settime, 412 utimensat, 413 "
    "pselect6, 414 ppoll, 415 -, 416 io_pgetevents, 417 recvmmsg, 418 mq_timedsend*, 419 "
    "mq_timedreceive*, 420 semtimedop, 421 rt_sigtimedwait, 422 futex, 423 sched_rr_get_interval, "
    "424 pidfd_send_signal, 425 io_uring_setup, 426 io_uring_enter, 427 io_uring_register, 428 "
    "open_tree, 429 move_mount, 430 fsopen, 431 fsconfig, 432 fsmount, 433 fspick, 434 pidfd_open, "
    "435 clone3, 436 close_range, 437 openat2, 438 pidfd_getfd, 439 faccessat2, 440 process_madvise, "
    "441 epoll_pwait2, 442 mount_setattr, 443 quotactl_fd*, 444 landlock_create_ruleset*, 445 "
    "landlock_add_rule*, 446 landlock_restrict_self*, 447 -, 448 process_mrelease, 449 futex_waitv, "
    "450 set_mempolicy_home_node*, 451 cachestat, 452 fchmodat2, 453 -, 454 futex_wake, 455 "
    "futex_wait, 456 futex_requeue, 457 statmount, 458 listmount, 459 lsm_get_self_attr*, 460 "
    "lsm_set_self_attr*, 461 lsm_list_modules*, 462 mseal*, 463 setxattrat, 464 getxattrat, 465 "
    "listxattrat, 466 removexattrat, 467 open_tree_attr, 468 file_getattr, 469 file_setattr, 470 "
    "listns, 471 rseq_slice_yield*"
    ;

// One number after the runs are expanded: "31-32 -" becomes {31, "-"} and {32, "-"}, so an element
// never stands for more than one number.
struct entry {
    int number;
    // The star stays part of the text, so 51 carries "acct*"; code that wants the bare name must
    // take it off first, and "-" must be told apart before the token is used as a name.
    std::string token; // name, name followed by "*", or "-"
    // Compares the number and then the token with its star, so "acct" and "acct*" differ, and two
    // parsed lists can be compared as whole vectors.
    bool operator==(const entry &) const = default;
};

// Reads the string entry by entry and gives one element per number, in table order. As the table
// has no gaps from 0 on, the element at index n has number n and the vector holds 472. Nothing is
// cached: a call parses the string again and the caller owns the result.
inline std::vector<entry> parse_abi_table()
{
    std::vector<entry> out;
    std::stringstream in(abi_table);
    std::string item;
    // Splitting at the comma leaves a leading space on the items after the first; the formatted
    // reads below skip it. The last item ends with the string.
    while (std::getline(in, item, ',')) {
        std::stringstream fields(item);
        std::string numbers, token;
        // White space splits the item in two: "366-377 -" gives "366-377" and "-". The hyphen that
        // marks an unassigned number therefore never reaches the range test below, which looks at
        // numbers only. An item without a name would leave token empty, with no error.
        fields >> numbers >> token;
        // std::stoi stops at the first character that is not a digit, so "366-377" gives 366; last
        // starts equal to first, which makes a plain number a run of one.
        int first = std::stoi(numbers), last = first;
        // The part after the hyphen is the inclusive end: for "366-377" the hyphen is at index 3
        // and last becomes 377.
        if (auto dash = numbers.find('-'); dash != std::string::npos)
            last = std::stoi(numbers.substr(dash + 1));
        // Both ends belong to the run, so 366-377 adds 12 elements with the token "-" and 389-392
        // adds four. An end below its start would add nothing and shift the later elements off
        // their numbers.
        for (int n = first; n <= last; n++)
            out.push_back({n, token});
    }
    return out;
}

} // namespace syscall_abi
