// The current task in the hosted build: a variable of the layer, switched by _switch (the
// console keeps it in r2).
#pragma once

#include <vorel/compiler.h>

namespace vorel {

struct task_struct;
extern task_struct *hosted_current;

__always_inline task_struct *get_current() { return hosted_current; }

} // namespace vorel
