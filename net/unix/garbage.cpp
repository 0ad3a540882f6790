// The collector of local sockets that only queued messages keep alive: a directed graph whose
// vertices are sockets in flight and whose edges are the copies of their descriptors queued on
// receivers, its strongly connected components (Tarjan's walk), the test that a component is
// referenced from nowhere outside, and the freeing of the messages that hold dead components.
// It also keeps each user's count of descriptors in flight, which limits senders.
#include <vorel/af_unix.h>
#include <vorel/capability.h>
#include <vorel/cred.h>
#include <vorel/err.h>
#include <vorel/errno.h>
#include <vorel/file.h>
#include <vorel/fs.h>
#include <vorel/sched.h>
#include <vorel/sched_signal.h>
#include <vorel/scm.h>
#include <vorel/seqlock.h>
#include <vorel/signal.h>
#include <vorel/slab.h>
#include <vorel/workqueue.h>

namespace vorel {

// A vertex lives as long as at least one copy of the socket's descriptor is queued: unix_add_edge
// attaches it with the first edge and unix_del_edge detaches it with the last.
struct unix_vertex {
    list_head edges;
    list_head entry;
    // Between walks this links the members of a component into a ring without a head, so
    // unix_walk_scc_fast can reach them all from one member.
    list_head scc_entry;
    unsigned long out_degree;
    // Holds the unvisited marker, the grouped marker or, during a full walk, a visit number from 2
    // up, which can equal neither marker.
    unsigned long index;
    unsigned long scc_index;
};

struct unix_edge {
    unix_sock *predecessor;
    unix_sock *successor;
    list_head vertex_entry;
    // Remembers the edge the walk went down through, so that it can climb back without recursion.
    list_head stack_entry;
};

namespace {

// Guards the vertices, edges and graph_state. unix_schedule_gc reads graph_state without it, so
// what it sees there is only a hint.
spinlock_t unix_gc_lock = {};
// CYCLIC lets the fast walk reuse the rings of the last full walk; MAYBE_CYCLIC says an edge
// change may have altered the components and forces a full walk.
enum { UNIX_GRAPH_NOT_CYCLIC = 0, UNIX_GRAPH_MAYBE_CYCLIC = 1, UNIX_GRAPH_CYCLIC = 2 };
int graph_state = UNIX_GRAPH_NOT_CYCLIC;
unsigned long unix_vertex_unvisited_index = 0;
unsigned long unix_vertex_grouped_index = 1;
unsigned long unix_vertex_max_scc_index = 2;
LIST_HEAD(unix_unvisited_vertices);
LIST_HEAD(unix_visited_vertices);
bool gc_in_progress = false;
unsigned int unix_peek_seq = 0;
unsigned long unix_graph_cyclic_sccs = 0;
// The most descriptors one user may have in flight before senders wait for the collector.
constexpr int UNIX_INFLIGHT_SANE_USER = SCM_MAX_FD * 8;

void unix_gc(work_item *work);
DECLARE_WORK(unix_gc_work, unix_gc);

// Returns null when the socket the edge leads to is not itself in flight; the walk skips such an
// edge, and unix_vertex_dead takes it as proof of life.
unix_vertex *unix_edge_successor(unix_edge *edge)
{
    // An embryo is held by its listener: the edge leads to the listener.
    if (edge->successor->listener)
        return unix_sk(edge->successor->listener)->vertex;
    return edge->successor->vertex;
}

void unix_update_graph(unix_vertex *vertex)
{
    // A receiver not in flight cannot be part of a cycle.
    if (!vertex)
        return;
    graph_state = UNIX_GRAPH_MAYBE_CYCLIC;
}

void unix_add_edge(scm_fp_list *fpl, unix_edge *edge)
{
    unix_vertex *vertex = edge->predecessor->vertex;
    if (!vertex) {
        // Vertices come preallocated from unix_prepare_fpl because a sleeping allocation is not
        // allowed under the spinlock. There is one per local socket in the message, enough even if
        // none of them was in flight before.
        vertex = list_first_entry(&fpl->vertices, &unix_vertex::entry);
        vertex->index = unix_vertex_unvisited_index;
        // An edge to a receiver not in flight leaves graph_state alone, so a fast walk may compare
        // this scc_index with older ones before any full walk assigns a new one.
        vertex->scc_index = ++unix_vertex_max_scc_index;
        vertex->out_degree = 0;
        INIT_LIST_HEAD(&vertex->edges);
        // A ring of one, for the same case: the fast walk splices its list head in here.
        INIT_LIST_HEAD(&vertex->scc_entry);
        list_move_tail(&vertex->entry, &unix_unvisited_vertices);
        edge->predecessor->vertex = vertex;
    }
    vertex->out_degree++;
    list_add_tail(&edge->vertex_entry, &vertex->edges);
    // Must follow the attachment of the vertex: a socket sent to itself is its own successor, and
    // would look as if it were not in flight before that.
    unix_update_graph(unix_edge_successor(edge));
}

void unix_del_edge(scm_fp_list *fpl, unix_edge *edge)
{
    unix_vertex *vertex = edge->predecessor->vertex;
    // Freeing other messages of a dead component may already have destroyed the receiver, so the
    // successor is not followed.
    if (!fpl->dead)
        unix_update_graph(unix_edge_successor(edge));
    list_del(&edge->vertex_entry);
    vertex->out_degree--;
    if (!vertex->out_degree) {
        edge->predecessor->vertex = nullptr;
        // Handed to the message rather than freed under the lock; unix_destroy_fpl frees it. A
        // socket queued twice has out_degree 2, so the first deletion leaves its vertex in place
        // and the second moves it here.
        list_move_tail(&vertex->entry, &fpl->vertices);
    }
}

void unix_free_vertices(scm_fp_list *fpl)
{
    while (!list_empty(&fpl->vertices)) {
        unix_vertex *v = list_first_entry(&fpl->vertices, &unix_vertex::entry);
        list_del(&v->entry);
        kfree(v);
    }
}

unix_edge *fpl_edges(scm_fp_list *fpl) { return static_cast<unix_edge *>(fpl->edges); }

} // namespace

// Returns null for a file that is not a socket, one opened with O_PATH, or a socket of another
// family.
unix_sock *unix_get_socket(struct file *filp)
{
    inode *i = filp->f_inode;
    if ((i->i_mode & S_IFMT) != S_IFSOCK || (filp->f_mode & FMODE_PATH))
        return nullptr;
    socket *sock = SOCKET_I(i);
    struct sock *sk = sock->sk;
    const proto_ops *ops = READ_ONCE(sock->ops);
    if (sk && ops && ops->family == PF_UNIX)
        return unix_sk(sk);
    return nullptr;
}

void unix_add_edges(scm_fp_list *fpl, unix_sock *receiver)
{
    int i = 0, j = 0;
    spin_lock(&unix_gc_lock);
    if (fpl->count_unix) {
        do {
            // Other files take no edge slot: with a pipe at 0 and a local socket at 1, j ends at 2
            // and i at 1, and the edge sits in slot 0. The loop stops only on count_unix, so that
            // must match the local sockets present.
            unix_sock *inflight = unix_get_socket(fpl->fp[j++]);
            if (!inflight)
                continue;
            unix_edge *edge = fpl_edges(fpl) + i++;
            edge->predecessor = inflight;
            edge->successor = receiver;
            unix_add_edge(fpl, edge);
        } while (i < fpl->count_unix);
        receiver->unix_fd_count += fpl->count_unix;
    }
    atomic_add(fpl->count, &fpl->user->unix_inflight);
    spin_unlock(&unix_gc_lock);
    fpl->inflight = true;
    // What is left over was meant for sockets that already had a vertex.
    unix_free_vertices(fpl);
}

void unix_del_edges(scm_fp_list *fpl)
{
    spin_lock(&unix_gc_lock);
    if (fpl->count_unix) {
        unix_sock *receiver = nullptr;
        for (int i = 0; i < fpl->count_unix; i++) {
            unix_edge *edge = fpl_edges(fpl) + i;
            unix_del_edge(fpl, edge);
            receiver = edge->successor;
        }
        // All edges of one message share a successor, so the last one seen will do. A dead message
        // leaves it untouched, as it may be gone.
        if (!fpl->dead && receiver)
            receiver->unix_fd_count -= fpl->count_unix;
    }
    atomic_sub(fpl->count, &fpl->user->unix_inflight);
    spin_unlock(&unix_gc_lock);
    fpl->inflight = false;
}

// Clearing listener redirects the embryo's edges from the listener to the embryo, since
// unix_edge_successor looks there first. With descriptors queued, listener must still be set on
// entry: its vertex decides whether a full walk is needed.
void unix_update_edges(unix_sock *receiver)
{
    // Nothing is in flight to the embryo: no edge changes its successor.
    if (!receiver->unix_fd_count) {
        receiver->listener = nullptr;
        return;
    }
    spin_lock(&unix_gc_lock);
    unix_update_graph(unix_sk(receiver->listener)->vertex);
    receiver->listener = nullptr;
    spin_unlock(&unix_gc_lock);
}

// Allocates in advance, where sleeping is allowed, what unix_add_edges uses under the spinlock. On
// failure the vertices are freed and -ENOMEM is returned.
int unix_prepare_fpl(scm_fp_list *fpl)
{
    if (!fpl->count_unix)
        return 0;
    for (int i = 0; i < fpl->count_unix; i++) {
        auto *v = static_cast<unix_vertex *>(kmalloc(sizeof(unix_vertex), GFP_KERNEL_ACCOUNT));
        if (!v)
            goto err;
        list_add(&v->entry, &fpl->vertices);
    }
    fpl->edges = kmalloc_array(size_t(fpl->count_unix), sizeof(unix_edge), GFP_KERNEL_ACCOUNT);
    if (!fpl->edges)
        goto err;
    unix_schedule_gc(fpl->user);
    return 0;
err:
    unix_free_vertices(fpl);
    return -ENOMEM;
}

// Edges must leave the graph before their array is freed, and the vertices go last because
// unix_del_edges may have just added some to the list.
void unix_destroy_fpl(scm_fp_list *fpl)
{
    if (fpl->inflight)
        unix_del_edges(fpl);
    kfree(fpl->edges);
    fpl->edges = nullptr;
    unix_free_vertices(fpl);
}

void unix_peek_fpl(scm_fp_list *fpl)
{
    if (!fpl || !fpl->count_unix)
        return;
    if (!READ_ONCE(gc_in_progress))
        return;
    // Two increments: a collection that read the counter before and after sees a change.
    WRITE_ONCE(unix_peek_seq, unix_peek_seq + 1);
    smp_wmb();
    WRITE_ONCE(unix_peek_seq, unix_peek_seq + 1);
}

bool too_many_unix_fds(task_struct *p)
{
    uid_cache *user = current_cred()->user;
    // The limit itself still passes: with 1024 allowed, 1024 in flight are accepted and 1025 need
    // one of the two capabilities.
    if (unlikely(u64(atomic_read(&user->unix_inflight)) > task_rlimit(p, RLIMIT_NOFILE)))
        return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
    return false;
}

void scm_stat_add(struct sock *sk, skbuff *skb)
{
    scm_fp_list *fp = UNIXCB(skb)->fp;
    if (fp) {
        // fd_count takes every descriptor, while unix_fd_count takes local sockets only.
        atomic_add(fp->count, &unix_sk(sk)->fd_count);
        unix_add_edges(fp, unix_sk(sk));
    }
}

void scm_stat_del(struct sock *sk, skbuff *skb)
{
    scm_fp_list *fp = UNIXCB(skb)->fp;
    if (fp) {
        atomic_sub(fp->count, &unix_sk(sk)->fd_count);
        unix_del_edges(fp);
    }
}

// ---- The walk -----------------------------------------------------------------------------------

namespace {

// Needs a vertex with at least one edge; all edges in its list have the same predecessor, the
// socket the vertex stands for.
unix_sock *unix_vertex_last_sock(unix_vertex *vertex)
{
    return list_first_entry(&vertex->edges, &unix_edge::vertex_entry)->predecessor;
}

bool unix_vertex_dead(unix_vertex *vertex)
{
    for (unix_edge *edge : list_entries(&vertex->edges, &unix_edge::vertex_entry)) {
        unix_vertex *next = unix_edge_successor(edge);
        // A receiver not in flight, or in another component, holds a reference from outside.
        if (!next || next->scc_index != vertex->scc_index)
            return false;
    }
    // Every reference to the file is a queued copy: no process holds it.
    unix_sock *u = unix_vertex_last_sock(vertex);
    struct file *f = u->sk.sk_socket ? u->sk.sk_socket->file : nullptr;
    // Two queued copies and no other holder give a count of 2 against an out_degree of 2. A
    // process that still has the socket open makes it 3, and the component lives.
    if (!f || file_ref_count(&f->f_ref) != vertex->out_degree)
        return false;
    return true;
}

unsigned int read_peek_seq()
{
    unsigned int s;
    while ((s = READ_ONCE(unix_peek_seq)) & 1)
        cpu_relax();
    // Keeps the counter read ahead of the checks in unix_scc_dead, as the barrier there keeps the
    // second read behind them.
    smp_rmb();
    return s;
}

// Goes through all members even after one proves alive, because each must move to the visited list
// and, in a full walk, take the grouped marker. The calling loops end only when the unvisited list
// is empty.
bool unix_scc_dead(list_head *scc, bool fast)
{
    bool scc_dead = true;
    unsigned int seq = read_peek_seq();
    for (unix_vertex *vertex : list_entries_reverse(scc, &unix_vertex::scc_entry)) {
        list_move_tail(&vertex->entry, &unix_visited_vertices);
        if (!fast)
            vertex->index = unix_vertex_grouped_index;
        if (scc_dead)
            scc_dead = unix_vertex_dead(vertex);
    }
    smp_rmb();
    // File counts may have grown while they were being compared, so the component is kept until a
    // later run.
    if (READ_ONCE(unix_peek_seq) != seq)
        return false;
    return scc_dead;
}

// Messages are moved, not freed, because unix_del_edges takes unix_gc_lock, which the walk still
// holds.
void unix_collect_queue(unix_sock *u, skbuff_queue *hitlist)
{
    skbuff_queue *queue = &u->sk.sk_receive_queue;
    spin_lock(&queue->lock);
    while (skbuff *skb = __skb_dequeue(queue))
        __skb_queue_tail(hitlist, skb);
    spin_unlock(&queue->lock);
}

void unix_collect_skb(list_head *scc, skbuff_queue *hitlist)
{
    for (unix_vertex *vertex : list_entries_reverse(scc, &unix_vertex::scc_entry)) {
        unix_sock *u = unix_vertex_last_sock(vertex);
        skbuff_queue *queue = &u->sk.sk_receive_queue;
        if (u->sk.sk_state == TCP_LISTEN) {
            // Each entry in a listener's queue stands for an embryo, and descriptors sent to it
            // sit in the embryo's own queue. Those queues are drained; the listener's entries
            // stay.
            spin_lock(&queue->lock);
            for (skbuff *skb = skb_peek(queue); skb; skb = skb_peek_next(skb, queue))
                unix_collect_queue(unix_sk(skb->sk), hitlist);
            spin_unlock(&queue->lock);
        } else {
            unix_collect_queue(u, hitlist);
        }
    }
}

bool unix_scc_cyclic(list_head *scc)
{
    // A component of two or more vertices is a cycle.
    if (!list_is_singular(scc))
        return true;
    unix_vertex *vertex = list_first_entry(scc, &unix_vertex::scc_entry);
    // A socket that carries its own descriptor (an embryo its listener's) is one too.
    for (unix_edge *edge : list_entries(&vertex->edges, &unix_edge::vertex_entry))
        if (unix_edge_successor(edge) == vertex)
            return true;
    return false;
}

// Every vertex back on the unvisited list (which the walk left empty).
void move_visited_back()
{
    if (!list_empty(&unix_visited_vertices))
        list_replace_init(&unix_visited_vertices, &unix_unvisited_vertices);
}

// Returns the number of live cyclic components found from this vertex. last_index carries over
// between calls, so visit numbers stay unique within a full walk.
unsigned long unix_walk_scc(skbuff_queue *hitlist, unix_vertex *vertex, unsigned long *last_index)
{
    unsigned long cyclic = 0;
    LIST_HEAD(vertex_stack);
    LIST_HEAD(edge_stack);
    unix_edge *edge;
    unix_vertex *next_v;
next_vertex:
    list_add(&vertex->scc_entry, &vertex_stack);
    vertex->index = *last_index;
    vertex->scc_index = *last_index;
    (*last_index)++;
    edge = list_first_entry_or_null(&vertex->edges, &unix_edge::vertex_entry);
    for (; edge; edge = edge->vertex_entry.next == &vertex->edges
                            ? nullptr
                            : list_entry(edge->vertex_entry.next, &unix_edge::vertex_entry)) {
        next_v = unix_edge_successor(edge);
        if (!next_v)
            continue;
        if (next_v->index == unix_vertex_unvisited_index) {
            list_add(&edge->stack_entry, &edge_stack);
            vertex = next_v;
            goto next_vertex;
        // Reached by goto once a successor is finished: pops the edge that led to it, returns to
        // the predecessor and lets the loop continue with the next edge.
        prev_vertex:
            next_v = vertex;
            edge = list_first_entry(&edge_stack, &unix_edge::stack_entry);
            list_del_init(&edge->stack_entry);
            vertex = edge->predecessor->vertex;
            // A successor that closed its own component has a higher scc_index, since numbers only
            // grow, and changes nothing here.
            if (next_v->scc_index < vertex->scc_index)
                vertex->scc_index = next_v->scc_index;
        } else if (next_v->index != unix_vertex_grouped_index) {
            // The successor is still on the stack, so a path leads from it back to this vertex or
            // beyond. A grouped one belongs to a finished component and must not lower the value.
            if (next_v->scc_index < vertex->scc_index)
                vertex->scc_index = next_v->scc_index;
        }
    }
    // Such a vertex is the root of its component. For A to B to A, A gets 2 and B gets 3; B's edge
    // back lowers its scc_index to 2, so B stays stacked, and A, with 2 and 2, cuts off both.
    if (vertex->index == vertex->scc_index) {
        LIST_HEAD(scc);
        // The vertex and everything pushed after it: cut the stack there.
        list_cut_position(&scc, &vertex_stack, &vertex->scc_entry);
        if (unix_scc_dead(&scc, false)) {
            unix_collect_skb(&scc, hitlist);
        } else {
            if (unix_vertex_max_scc_index < vertex->scc_index)
                unix_vertex_max_scc_index = vertex->scc_index;
            if (unix_scc_cyclic(&scc))
                cyclic++;
        }
        // The component keeps its ring for the fast walk.
        list_del(&scc);
    }
    if (!list_empty(&edge_stack))
        goto prev_vertex;
    return cyclic;
}

void unix_walk_scc_all(skbuff_queue *hitlist)
{
    // Starts above 0 and 1, the two marker values.
    unsigned long last_index = 2;
    unsigned long cyclic = 0;
    unix_vertex_max_scc_index = 2;
    while (!list_empty(&unix_unvisited_vertices)) {
        unix_vertex *vertex = list_first_entry(&unix_unvisited_vertices, &unix_vertex::entry);
        cyclic += unix_walk_scc(hitlist, vertex, &last_index);
    }
    move_visited_back();
    // Swapping the markers makes all grouped vertices unvisited without touching them: after the
    // first full walk they hold 1, and 1 now means unvisited.
    unsigned long t = unix_vertex_unvisited_index;
    unix_vertex_unvisited_index = unix_vertex_grouped_index;
    unix_vertex_grouped_index = t;
    unix_graph_cyclic_sccs = cyclic;
    graph_state = cyclic ? UNIX_GRAPH_CYCLIC : UNIX_GRAPH_NOT_CYCLIC;
}

// Retests the known components without a new search, to catch one whose last outside reference has
// since gone, for instance through a closed descriptor.
void unix_walk_scc_fast(skbuff_queue *hitlist)
{
    unsigned long cyclic = unix_graph_cyclic_sccs;
    while (!list_empty(&unix_unvisited_vertices)) {
        unix_vertex *vertex = list_first_entry(&unix_unvisited_vertices, &unix_vertex::entry);
        LIST_HEAD(scc);
        // Splices a temporary head into the ring so that the helpers can iterate it; the list_del
        // below closes the ring again.
        list_add(&scc, &vertex->scc_entry);
        if (unix_scc_dead(&scc, true)) {
            // A dead component is always a counted cycle, as its edges all lead back into it.
            cyclic--;
            unix_collect_skb(&scc, hitlist);
        }
        list_del(&scc);
    }
    move_visited_back();
    unix_graph_cyclic_sccs = cyclic;
    graph_state = cyclic ? UNIX_GRAPH_CYCLIC : UNIX_GRAPH_NOT_CYCLIC;
}

void unix_gc(work_item *)
{
    skbuff_queue hitlist;
    __skb_queue_head_init(&hitlist);
    WRITE_ONCE(gc_in_progress, true);
    spin_lock(&unix_gc_lock);
    if (graph_state == UNIX_GRAPH_NOT_CYCLIC) {
        spin_unlock(&unix_gc_lock);
        goto skip_gc;
    }
    if (graph_state == UNIX_GRAPH_CYCLIC)
        unix_walk_scc_fast(&hitlist);
    else
        unix_walk_scc_all(&hitlist);
    spin_unlock(&unix_gc_lock);
    // All messages are marked before the first is freed, because freeing one may destroy a socket
    // that another names as receiver.
    for (skbuff *skb = skb_peek(&hitlist); skb; skb = skb_peek_next(skb, &hitlist))
        if (UNIXCB(skb)->fp)
            UNIXCB(skb)->fp->dead = true;
    while (skbuff *skb = __skb_dequeue(&hitlist))
        kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_CLOSE);
skip_gc:
    WRITE_ONCE(gc_in_progress, false);
}

} // namespace

// A null user skips both the threshold and the wait. A given user returns at once while below the
// threshold, and otherwise waits only if the last walk left live cycles.
void unix_schedule_gc(uid_cache *user)
{
    if (READ_ONCE(graph_state) == UNIX_GRAPH_NOT_CYCLIC)
        return;
    if (user && atomic_read(&user->unix_inflight) < UNIX_INFLIGHT_SANE_USER)
        return;
    if (!READ_ONCE(gc_in_progress))
        queue_work(system_unbound_wq, &unix_gc_work);
    if (user && READ_ONCE(unix_graph_cyclic_sccs))
        flush_work(&unix_gc_work);
}

void unix_gc_flush() { flush_work(&unix_gc_work); }

} // namespace vorel
