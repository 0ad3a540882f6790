// A stable merge sort of a doubly linked list, in place and without extra memory.
#pragma once

#include <vorel/list.h>

namespace vorel {

// > 0 when a goes after b; ties keep their input order.
using list_cmp_func_t = int (*)(void *priv, const list_head *a, const list_head *b);

void list_sort(void *priv, list_head *head, list_cmp_func_t cmp);

} // namespace vorel
