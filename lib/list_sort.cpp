// List sort: a bottom-up merge sort that keeps its pending sorted runs on a stack linked through
// the elements' back pointers.  The count of elements moved so far decides the merges: runs of
// equal size 2^k are merged once a third run of that size could follow, so merged runs never
// differ by more than 2:1 and the sort stays stable (the older run always goes first).
#include <vorel/list_sort.h>

#include <vorel/compiler.h>

namespace vorel {

namespace {

// Merges two null-terminated runs; the back pointers are left as they are.
list_head *merge(void *priv, list_cmp_func_t cmp, list_head *a, list_head *b)
{
    list_head *head = nullptr;
    list_head **tail = &head;
    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            *tail = a;
            tail = &a->next;
            a = a->next;
            if (!a) {
                *tail = b;
                break;
            }
        } else {
            *tail = b;
            tail = &b->next;
            b = b->next;
            if (!b) {
                *tail = a;
                break;
            }
        }
    }
    return head;
}

// The last merge: rebuilds the back pointers and closes the circle through head.
void merge_final(void *priv, list_cmp_func_t cmp, list_head *head, list_head *a, list_head *b)
{
    list_head *tail = head;
    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            tail = a;
            a = a->next;
            if (!a)
                break;
        } else {
            tail->next = b;
            b->prev = tail;
            tail = b;
            b = b->next;
            if (!b) {
                b = a;
                break;
            }
        }
    }
    tail->next = b;
    do {
        b->prev = tail;
        tail = b;
        b = b->next;
    } while (b);
    tail->next = head;
    head->prev = tail;
}

} // namespace

void list_sort(void *priv, list_head *head, list_cmp_func_t cmp)
{
    list_head *list = head->next;
    if (list == head->prev) // no or one element
        return;
    head->prev->next = nullptr;

    list_head *pending = nullptr;
    size_t count = 0;
    do {
        // Find the lowest clear bit of count, one pending run down per set bit below it.
        size_t bits = count;
        list_head **tail = &pending;
        for (; bits & 1; bits >>= 1)
            tail = &(*tail)->prev;
        // A set bit above it: merge the two runs at that depth.
        if (likely(bits)) {
            list_head *a = *tail;
            list_head *b = a->prev;
            a = merge(priv, cmp, b, a);
            a->prev = b->prev;
            *tail = a;
        }
        list->prev = pending;
        pending = list;
        list = list->next;
        pending->next = nullptr;
        count++;
    } while (list);

    // Merge what is pending, newest with older, then the last merge with the links rebuilt.
    list = pending;
    pending = pending->prev;
    for (;;) {
        list_head *next = pending->prev;
        if (!next)
            break;
        list = merge(priv, cmp, pending, list);
        pending = next;
    }
    merge_final(priv, cmp, head, pending, list);
}

} // namespace vorel
