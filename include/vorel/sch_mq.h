// Classful queueing disciplines: the class operations of a kind, the traffic-control message
// header they fill, and the multiqueue root kind "mq" that owns one child per transmit queue.
#pragma once

#include <vorel/netdev_features.h>
#include <vorel/sch_generic.h>
#include <vorel/types.h>

namespace vorel {

struct gnet_dump;
struct netlink_extack;

constexpr u32 TC_H_MAJ_MASK = 0xffff0000, TC_H_MIN_MASK = 0x0000ffff;
constexpr u32 TC_H_MAJ(u32 h) { return h & TC_H_MAJ_MASK; }
constexpr u32 TC_H_MIN(u32 h) { return h & TC_H_MIN_MASK; }
constexpr u32 TC_H_MAKE(u32 maj, u32 min) { return (maj & TC_H_MAJ_MASK) | (min & TC_H_MIN_MASK); }

// The traffic-control message header (user format).
struct tcmsg {
    u8 tcm_family;
    u8 tcm__pad1;
    u16 tcm__pad2;
    s32 tcm_ifindex;
    u32 tcm_handle;
    u32 tcm_parent;
    u32 tcm_info;
};
static_assert(sizeof(tcmsg) == 20);

// A walk over a qdisc's classes: fn is called for each class after the first skip; a negative
// result stops the walk (stop set).
struct qdisc_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(qdisc *sch, unsigned long cl, qdisc_walker *arg);
};

// The class operations of a classful kind (qdisc_ops::cl_ops), in slot order.
struct qdisc_class_ops {
    netdev_queue *(*select_queue)(qdisc *sch, tcmsg *tcm);
    int (*graft)(qdisc *sch, unsigned long cl, qdisc *new_q, qdisc **old, netlink_extack *extack);
    qdisc *(*leaf)(qdisc *sch, unsigned long cl);
    unsigned long (*find)(qdisc *sch, u32 classid);
    void (*walk)(qdisc *sch, qdisc_walker *arg);
    int (*dump)(qdisc *sch, unsigned long cl, skbuff *skb, tcmsg *tcm);
    int (*dump_stats)(qdisc *sch, unsigned long cl, gnet_dump *d);
};

// Hardware traffic-control offload ("hw-tc-offload") and the multiqueue root's request.
constexpr netdev_features_t NETIF_F_HW_TC = netdev_feature(56);
constexpr int TC_SETUP_QDISC_MQ = 10;
constexpr int TC_MQ_CREATE = 0, TC_MQ_DESTROY = 1;
struct tc_mq_qopt_offload {
    int command;
    u32 handle;
    void *stats; // unused by the install and destroy commands
};

extern const qdisc_ops mq_qdisc_ops;
extern const qdisc_class_ops mq_class_ops;

} // namespace vorel
