// The current stack frame, for the stack tracer.
#pragma once

namespace vorel {

// The back-chain word of the calling function's frame: the frame address of its caller.
unsigned long current_stack_frame();

} // namespace vorel
