// The multiplexed System V IPC call (117): one number for every operation of the three kinds,
// with the operation in the low 16 bits of the first argument and a version above it.
#include <asm/layout.h>
#include <asm/ptrace.h>
#include <vorel/errno.h>
#include <vorel/msg.h>
#include <vorel/sem.h>
#include <vorel/shm.h>
#include <vorel/syscalls.h>
#include <vorel/uaccess.h>

namespace vorel {

namespace {

// Operations of the multiplexer.
enum ipc_call : unsigned {
    IPCOP_SEMOP = 1,
    IPCOP_SEMGET = 2,
    IPCOP_SEMCTL = 3,
    IPCOP_SEMTIMEDOP = 4,
    IPCOP_MSGSND = 11,
    IPCOP_MSGRCV = 12,
    IPCOP_MSGGET = 13,
    IPCOP_MSGCTL = 14,
    IPCOP_SHMAT = 21,
    IPCOP_SHMDT = 22,
    IPCOP_SHMGET = 23,
    IPCOP_SHMCTL = 24,
};

// The old receive's record: the message buffer and the type.
struct ipc_kludge_record {
    u32 msgp;
    s32 msgtyp;
};

} // namespace

long ksys_ipc(unsigned call, int first, unsigned long second, unsigned long third, void *ptr, long fifth)
{
    unsigned version = call >> 16;
    call &= 0xffff;
    switch (call) {
    case IPCOP_SEMOP: return ksys_semtimedop(first, ptr, unsigned(second), nullptr);
    case IPCOP_SEMTIMEDOP:
        return compat_ksys_semtimedop(first, ptr, unsigned(second), reinterpret_cast<const void *>(fifth));
    case IPCOP_SEMGET: return ksys_semget(first, int(second), int(third));
    case IPCOP_SEMCTL: {
        if (!ptr)
            return -EINVAL;
        u32 arg;
        if (copy_from_user(&arg, ptr, sizeof(arg)))
            return -EFAULT;
        return ksys_old_semctl(first, int(second), int(third), arg);
    }
    case IPCOP_MSGSND: return ksys_msgsnd(first, ptr, size_t(second), int(third));
    case IPCOP_MSGRCV:
        if (version == 0) {
            if (!ptr)
                return -EINVAL;
            ipc_kludge_record tmp;
            if (copy_from_user(&tmp, ptr, sizeof(tmp)))
                return -EFAULT;
            return ksys_msgrcv(first, reinterpret_cast<void *>(uintptr_t(tmp.msgp)), size_t(second), tmp.msgtyp,
                               int(third));
        }
        return ksys_msgrcv(first, ptr, size_t(second), fifth, int(third));
    case IPCOP_MSGGET: return ksys_msgget(first, int(second));
    case IPCOP_MSGCTL: return ksys_old_msgctl(first, int(second), ptr);
    case IPCOP_SHMAT: {
        if (version == 1)
            return -EINVAL;
        unsigned long raddr;
        long ret = do_shmat(first, reinterpret_cast<unsigned long>(ptr), int(second), &raddr, PAGE_SIZE);
        if (ret)
            return ret;
        u32 word = u32(raddr);
        return copy_to_user(reinterpret_cast<void *>(third), &word, sizeof(word)) ? -EFAULT : 0;
    }
    case IPCOP_SHMDT: return ksys_shmdt(reinterpret_cast<unsigned long>(ptr));
    case IPCOP_SHMGET: return ksys_shmget(first, size_t(second), int(third));
    case IPCOP_SHMCTL: return ksys_old_shmctl(first, int(second), ptr);
    default: return -ENOSYS;
    }
}

long sys_ipc(const pt_regs *regs)
{
    return ksys_ipc(unsigned(regs->gpr[3]), int(regs->gpr[4]), regs->gpr[5], regs->gpr[6],
                    reinterpret_cast<void *>(regs->gpr[7]), long(regs->gpr[8]));
}

} // namespace vorel
