// I/O priorities (block/ioprio.cpp): a 16-bit value with the class in bits 13-15 (0 none, 1 real
// time, 2 best effort, 3 idle, 4-7 invalid), a hint in bits 3-12 and the level in bits 0-2; and
// the two system calls that set and read them for a process, a process group or a user.
#pragma once

#include <vorel/types.h>

namespace vorel {

struct pt_regs;
struct task_struct;

constexpr unsigned IOPRIO_CLASS_SHIFT_BITS = 13;
constexpr u16 IOPRIO_CLASS_NONE_V = 0, IOPRIO_CLASS_RT_V = 1, IOPRIO_CLASS_BE_V = 2, IOPRIO_CLASS_IDLE_V = 3;
constexpr u16 IOPRIO_LEVEL_MASK_V = 0x7;
constexpr u16 ioprio_class_of(u16 ioprio) { return u16(ioprio >> IOPRIO_CLASS_SHIFT_BITS); }
constexpr int ioprio_value_of(unsigned cls, unsigned level) { return int((cls << IOPRIO_CLASS_SHIFT_BITS) | level); }
// What a task whose nice value gives a level past the last one reports: class 7, invalid.
constexpr int IOPRIO_INVALID_VALUE = 0xe000;

// The targets of the calls' which argument.
constexpr int IOPRIO_WHO_PROCESS = 1, IOPRIO_WHO_PGRP = 2, IOPRIO_WHO_USER = 3;

// Whether the caller may use the priority: 0, -EPERM (real time without CAP_SYS_ADMIN or
// CAP_SYS_NICE) or -EINVAL (class 0 with a level, classes 4-7).
int ioprio_check_cap(int ioprio);
// The task's effective priority: its I/O context's when one with a class is set, else the
// one its scheduling policy and nice value give.
int get_task_ioprio(task_struct *task);
// The same without the task lock, for the task itself or a caller holding it.
int __get_task_ioprio(const task_struct *task);

long sys_ioprio_set(int which, int who, int ioprio);
long sys_ioprio_get(int which, int who);
long sys_ioprio_set(const pt_regs *regs);
long sys_ioprio_get(const pt_regs *regs);

} // namespace vorel
