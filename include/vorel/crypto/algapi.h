// Building algorithms out of algorithms: templates, the instances they create, the spawns that
// tie an instance to the algorithms it is built on, the attribute records a template's create
// callback receives, the registry's notifier events, a bounded request queue and a big-endian
// counter increment.
//
// An instance lives in the algorithm list like any algorithm; when an algorithm it depends on is
// replaced by a better one or removed, the instance dies (it is rebuilt by the next lookup) and
// is freed by its template's work item once its last reference is gone.
#pragma once

#include <vorel/crypto.h>
#include <vorel/kernel.h>
#include <vorel/list.h>
#include <vorel/workqueue.h>

namespace vorel {

struct notifier_block;
struct seq_operations;

// One attribute of a create request: total length, kind, then the payload.
struct crypto_attr {
    u16 rta_len;
    u16 rta_type;
};
constexpr u16 CRYPTOA_ALG = 1;  // payload crypto_attr_alg
constexpr u16 CRYPTOA_TYPE = 2; // payload crypto_attr_type
struct crypto_attr_alg {
    char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
    u32 type;
    u32 mask;
};
// The most algorithm-name attributes a request carries.
constexpr int CRYPTOA_MAX_ALGS = 32;

inline unsigned int crypto_attr_payload_len(const crypto_attr *rta)
{
    return rta->rta_len > sizeof(crypto_attr) ? rta->rta_len - unsigned(sizeof(crypto_attr)) : 0;
}
inline void *crypto_attr_data(crypto_attr *rta) { return rta + 1; }

struct crypto_instance;

struct crypto_template {
    list_head list;
    hlist_head instances; // live instances
    hlist_head dead;      // dead instances waiting for their last reference
    module *owner;
    work_item free_work; // frees dead instances (crypto_destroy_instance_workfn)
    int (*create)(crypto_template *tmpl, crypto_attr **tb);
    char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_spawn;

struct crypto_instance {
    crypto_alg alg;
    crypto_template *tmpl;
    union {
        crypto_spawn *spawns; // before registration: the chain of the instance's spawns
        hlist_node list;      // after it: the node in the template's instance list
    };
    alignas(CRYPTO_MINALIGN) u8 __ctx[];
};

struct crypto_spawn {
    list_head list; // in the users list of alg
    crypto_alg *alg;
    union {
        crypto_spawn *next;    // before registration: the next spawn of the instance
        crypto_instance *inst; // after it: the owning instance
    };
    const crypto_type *frontend;
    u32 mask;
    bool dead;
    bool registered;
};

// A bounded list of requests with a backlog beyond its maximum.
struct crypto_queue {
    list_head list;
    list_head *backlog; // the list head while nothing is backlogged, else the first backlogged
    unsigned int qlen;
    unsigned int max_qlen;
};

// Notifier events of the registry.
constexpr unsigned long CRYPTO_MSG_ALG_REQUEST = 0; // data: the crypto_larval of a missing name
constexpr unsigned long CRYPTO_MSG_ALG_REGISTER = 1; // not sent
constexpr unsigned long CRYPTO_MSG_ALG_LOADED = 2;  // data: the registered crypto_alg

inline void *crypto_instance_ctx(crypto_instance *inst) { return inst->__ctx; }
inline crypto_instance *crypto_tfm_alg_instance(crypto_tfm *tfm)
{
    return container_of(tfm->__crt_alg, crypto_instance, alg);
}

int crypto_register_template(crypto_template *tmpl);
int crypto_register_templates(crypto_template *tmpls, int count);
void crypto_unregister_template(crypto_template *tmpl);
void crypto_unregister_templates(crypto_template *tmpls, int count);
// The template of that name with a reference on its module, requesting "crypto-NAME" once when
// none is registered; null when there is none.
crypto_template *crypto_lookup_template(const char *name);

int crypto_register_instance(crypto_template *tmpl, crypto_instance *inst);
void crypto_unregister_instance(crypto_alg *alg);

int crypto_grab_spawn(crypto_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask);
void crypto_drop_spawn(crypto_spawn *spawn);
crypto_tfm *crypto_spawn_tfm(crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(crypto_spawn *spawn);

crypto_attr_type *crypto_get_attr_type(crypto_attr **tb);
int crypto_check_attr_type(crypto_attr **tb, u32 type, u32 *mask_ret);
const char *crypto_attr_alg_name(crypto_attr *rta);
int __crypto_inst_setname(crypto_instance *inst, const char *name, const char *driver, crypto_alg *alg);
inline int crypto_inst_setname(crypto_instance *inst, const char *name, crypto_alg *alg)
{
    return __crypto_inst_setname(inst, name, name, alg);
}

int crypto_register_notifier(notifier_block *nb);
int crypto_unregister_notifier(notifier_block *nb);

void crypto_init_queue(crypto_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(crypto_queue *queue, crypto_async_request *request);
void crypto_enqueue_request_head(crypto_queue *queue, crypto_async_request *request);
crypto_async_request *crypto_dequeue_request(crypto_queue *queue);
inline unsigned int crypto_queue_len(crypto_queue *queue) { return queue->qlen; }

// Adds one to the size bytes at a, read as one big-endian counter.
void crypto_inc(u8 *a, unsigned int size);

// The text of /proc/crypto: every algorithm, newest first.
extern const seq_operations crypto_seq_ops;

} // namespace vorel
