// Code patching in the hosted build: static-key and static-call sites are rewritten as data
// (see asm/jump_label.h and asm/static_call.h); kernel text itself never changes.  The
// counters let tests see each rewrite.
#pragma once

namespace vorel {

extern int hosted_jump_label_transforms;
extern int hosted_static_call_transforms;

} // namespace vorel
