/* The call-stub sections every module has; the loader sizes them. */
	.section .plt,"ax",@nobits
	.section .init.plt,"ax",@nobits
	.section .note.GNU-stack,"",@progbits
