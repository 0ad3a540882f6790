// The stack switch of the hosted layer (i386).  hosted_switch_stacks(save, new_sp) pushes the
// callee-saved registers, stores the stack pointer at *save, loads new_sp and pops the next
// task's registers, returning into wherever that task last switched away (or into its first
// routine).  A new task's host stack holds, from new_sp upwards: edi, esi, ebx, ebp and the
// return address hosted_thread_start, with ebx = the task's first routine.
    .text
    .globl hosted_switch_stacks
    .type hosted_switch_stacks, @function
hosted_switch_stacks:
    movl 4(%esp), %eax      // save
    movl 8(%esp), %ecx      // new_sp
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, (%eax)
    movl %ecx, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size hosted_switch_stacks, . - hosted_switch_stacks

// First code on a new task's host stack: call its first routine with a clean frame chain.  The
// routine never returns (start_kernel_thread ends in a bug report if the function returns).
    .globl hosted_thread_start
    .type hosted_thread_start, @function
hosted_thread_start:
    xorl %ebp, %ebp
    call *%ebx
    ud2
    .size hosted_thread_start, . - hosted_thread_start

    .section .note.GNU-stack,"",@progbits
