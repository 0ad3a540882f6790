// Templates and the crypto manager: a lookup of a template name starts one "cryptomgr_probe"
// thread that has the template build the instance; the name grammar; instances dying when an
// algorithm they are built on is replaced, being rebuilt, and being freed by the template's
// work item; template unregistration; and the attribute and name helpers.
#include <algorithm>

#include <tests/crypto/crypto_env.h>
#include <tests/crypto/oracle.h>
#include <tests/crypto/test_algs.h>

#include <vorel/crypto/hash.h>
#include <vorel/moduleparam.h>
#include <vorel/slab.h>
#include <vorel/sprintf.h>

using namespace vorel;
using namespace crypto_test;

namespace {

// What the test templates' create callbacks saw.
struct create_call {
    // The strings are copies, so a record stays readable after the probe thread and its attributes
    // are gone.
    std::string tmpl, thread;
    std::vector<std::string> args;
    u32 type, mask;
};
// tpl_create appends here on the probe thread, and the test reads it once its lookup has returned.
std::vector<create_call> calls;
int create_result = 0;    // a non-zero value is returned instead of building
int eagain_left = 0;      // -EAGAIN this many times first
// Counted in tpl_free alone; an instance that tpl_create discards after an error is not included.
int instances_freed = 0;

// The instance: an shash over its first argument; its context holds the spawns.
struct tpl_tfm_ctx {
    // Owned by the outer transform: tpl_init_tfm stores it and tpl_exit_tfm frees it.
    crypto_shash *inner;
};
struct tpl_inst_ctx {
    // The number of spawns grabbed so far, so cleanup drops exactly those and no unused slot.
    int nspawns;
    crypto_spawn spawns[CRYPTOA_MAX_ALGS];
};

// The inner descriptor lives in the outer one's context, in space reserved through descsize. Its
// tfm is set on each call, so no step depends on an earlier one having stored it.
shash_desc *inner_desc(shash_desc *desc)
{
    auto *d = static_cast<shash_desc *>(shash_desc_ctx(desc));
    d->tfm = static_cast<tpl_tfm_ctx *>(crypto_shash_ctx(desc->tfm))->inner;
    return d;
}
int tpl_init(shash_desc *desc) { return crypto_shash_init(inner_desc(desc)); }
int tpl_update(shash_desc *desc, const u8 *data, unsigned len) { return crypto_shash_update(inner_desc(desc), data, len); }
int tpl_final(shash_desc *desc, u8 *out) { return crypto_shash_final(inner_desc(desc), out); }
// Only the first spawn gets a transform. Further arguments take no part in hashing but still tie
// the instance to their algorithms.
int tpl_init_tfm(crypto_shash *tfm)
{
    auto *ictx = static_cast<tpl_inst_ctx *>(shash_instance_ctx(shash_alg_instance(tfm)));
    void *inner = crypto_spawn_tfm2(&ictx->spawns[0]);
    // The error travels as a pointer value; returning it here keeps it from being stored as the
    // inner transform.
    if (IS_ERR(inner))
        return int(PTR_ERR(inner));
    static_cast<tpl_tfm_ctx *>(crypto_shash_ctx(tfm))->inner = static_cast<crypto_shash *>(inner);
    return 0;
}
void tpl_exit_tfm(crypto_shash *tfm) { crypto_free_shash(static_cast<tpl_tfm_ctx *>(crypto_shash_ctx(tfm))->inner); }

// The spawns are part of the instance's own memory, so they must be dropped before kfree. Reached
// through inst->free once the instance has been registered.
void tpl_free(shash_instance *inst)
{
    auto *ictx = static_cast<tpl_inst_ctx *>(shash_instance_ctx(inst));
    for (int i = 0; i < ictx->nspawns; i++)
        crypto_drop_spawn(&ictx->spawns[i]);
    kfree(inst);
    instances_freed++;
}

// Records the call, then returns an injected result if a test asked for one, and otherwise grabs a
// spawn per argument, composes both names, copies the properties of the first algorithm and
// registers. Failures after the allocation meet in one cleanup block at the end.
int tpl_create(crypto_template *tmpl, crypto_attr **tb)
{
    create_call call;
    call.tmpl = tmpl->name;
    char comm[32];
    get_kthread_comm(comm, sizeof comm, current);
    call.thread = comm;
    // tb[0] holds the type attribute; the algorithm names start at tb[1] and end at the first
    // null.
    crypto_attr_type *algt = crypto_get_attr_type(tb);
    EXPECT_FALSE(IS_ERR(algt));
    call.type = algt->type;
    call.mask = algt->mask;
    for (int i = 1; tb[i]; i++)
        call.args.push_back(crypto_attr_alg_name(tb[i]));
    // Recorded before the injected results are looked at, so refused attempts count as well:
    // eagain_left = 3 leads to four records.
    calls.push_back(call);
    if (eagain_left > 0) {
        eagain_left--;
        return -EAGAIN;
    }
    if (create_result)
        return create_result;

    u32 mask;
    // mask receives the inherited bits that the grabs below pass on, so the inner algorithms meet
    // the same restrictions as the request.
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH, &mask);
    if (err)
        return err;
    // The spawn context follows the instance in the same block. Zeroing sets nspawns to 0, which
    // keeps the cleanup correct even when the first grab fails.
    auto *inst = static_cast<shash_instance *>(kzalloc(sizeof(shash_instance) + sizeof(tpl_inst_ctx), GFP_KERNEL));
    if (!inst)
        return -ENOMEM;
    auto *ictx = static_cast<tpl_inst_ctx *>(shash_instance_ctx(inst));
    inst->free = tpl_free;
    std::string names, drivers;
    for (int i = 1; tb[i]; i++) {
        err = crypto_grab_shash(&ictx->spawns[i - 1], shash_crypto_instance(inst), crypto_attr_alg_name(tb[i]), 0, mask);
        if (err)
            break;
        // Raised only after a successful grab. If the second of three fails, nspawns is 1 and
        // cleanup drops spawns[0] alone.
        ictx->nspawns = i;
        crypto_alg *a = ictx->spawns[i - 1].alg;
        // Names come from the algorithm that was found: "a" yields the name tpl(a) and the driver
        // name tpl(a-generic).
        names += std::string(i > 1 ? "," : "") + a->cra_name;
        drivers += std::string(i > 1 ? "," : "") + a->cra_driver_name;
    }
    crypto_alg *base = &inst->alg.halg.base;
    // snprintf returns the length the full text would have, so 128 or more means that it was cut.
    // The err test comes first because a failed grab leaves the lists of names incomplete.
    if (!err && (vorel::snprintf(base->cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, names.c_str()) >= 128 ||
                 vorel::snprintf(base->cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, drivers.c_str()) >= 128))
        err = -ENAMETOOLONG;
    if (!err) {
        shash_alg *inner = __crypto_shash_alg(ictx->spawns[0].alg);
        inst->alg.init = tpl_init;
        inst->alg.update = tpl_update;
        inst->alg.final = tpl_final;
        inst->alg.init_tfm = tpl_init_tfm;
        inst->alg.exit_tfm = tpl_exit_tfm;
        // Room for the inner descriptor header plus its state, which is the layout inner_desc
        // relies on.
        inst->alg.descsize = unsigned(sizeof(shash_desc)) + inner->descsize;
        inst->alg.halg.digestsize = inner->halg.digestsize;
        base->cra_blocksize = ictx->spawns[0].alg->cra_blocksize;
        base->cra_ctxsize = sizeof(tpl_tfm_ctx);
        // The instance ranks like its first algorithm, so tpl over an "a" of priority 200 also
        // gets 200.
        base->cra_priority = ictx->spawns[0].alg->cra_priority;
        // Once this succeeds the instance is released through inst->free, so the code after it
        // frees only on error.
        err = shash_register_instance(tmpl, inst);
    }
    // Undoes a failed grab, an overlong name or a failed registration. The spawns go before the
    // memory that contains them.
    if (err) {
        for (int i = 0; i < ictx->nspawns; i++)
            crypto_drop_spawn(&ictx->spawns[i]);
        kfree(inst);
    }
    return err;
}

// The cleared structure keeps a terminator behind a cut name. Registration takes the address of
// the caller's copy, so a test must unregister it before that copy goes out of scope.
crypto_template make_template(const char *name)
{
    crypto_template t = {};
    t.create = tpl_create;
    std::strncpy(t.name, name, sizeof t.name - 1);
    return t;
}

// A listener after the manager: called only when the manager did not take the request.  It
// answers as the manager does for a name it sees but does not take, so the chain's result is
// the manager's.
int after_manager_calls = 0;
// The priority of -10 puts this listener behind the manager. It counts algorithm requests and
// answers notifier_done to other messages.
notifier_block after_manager = {[](notifier_block *, unsigned long msg, void *) {
                                    after_manager_calls += msg == CRYPTO_MSG_ALG_REQUEST;
                                    return msg == CRYPTO_MSG_ALG_REQUEST ? notifier_ok : notifier_done;
                                },
                                nullptr, -10};

struct templates : crypto_env {
    // Static because the manager and the listener stay registered from one test to the next, while
    // each test gets a new fixture object.
    static inline bool manager_registered = false;
    void SetUp() override
    {
        crypto_env::SetUp();
        // These globals outlive a test, so each one starts by clearing the records and the
        // injected results.
        calls.clear();
        create_result = eagain_left = instances_freed = 0;
        after_manager_calls = 0;
        if (!manager_registered) {
            run([] {
                EXPECT_EQ(cryptomgr_init(), 0);
                EXPECT_EQ(crypto_register_notifier(&after_manager), 0);
            });
            manager_registered = true;
        }
    }
};

// Turns a lookup into 0 or a negative error and gives the reference back at once, so an instance
// it caused stays registered but unused.
long lookup(const char *name)
{
    crypto_alg *alg = crypto_alg_mod_lookup(name, 0, 0);
    if (IS_ERR(alg))
        return PTR_ERR(alg);
    crypto_mod_put(alg);
    return 0;
}

// Waits until the work items and the other threads are done.
void settle()
{
    // Sleeps for 50 single ticks without checking a condition, giving the other threads repeated
    // chances to run.
    for (int i = 0; i < 50; i++)
        schedule_timeout_uninterruptible(1);
}

} // namespace

TEST_F(templates, a_lookup_starts_one_probe_thread_that_builds_the_instance)
{
    run([] {
        crypto_template tmpl = make_template("tpl");
        ASSERT_EQ(crypto_register_template(&tmpl), 0);
        EXPECT_EQ(crypto_register_template(&tmpl), -EEXIST);
        shash_alg a = byte_sum("a", "a-generic", 100), b = byte_sum("b", "b-generic", 100);
        ASSERT_EQ(crypto_register_shash(&a), 0);
        ASSERT_EQ(crypto_register_shash(&b), 0);

        crypto_shash *tfm = crypto_alloc_shash("tpl(a,b)", 0, 0);
        ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].tmpl, "tpl");
        EXPECT_EQ(calls[0].thread, "cryptomgr_probe");
        EXPECT_EQ(calls[0].args, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(calls[0].type, CRYPTO_ALG_TYPE_SHASH | CRYPTO_ALG_LARVAL) << "the larval's flags without the tested bit";
        EXPECT_EQ(after_manager_calls, 0) << "the manager took the request";
        EXPECT_STREQ(crypto_tfm_alg_name(crypto_shash_tfm(tfm)), "tpl(a,b)");
        EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), "tpl(a-generic,b-generic)");
        EXPECT_TRUE(crypto_shash_tfm(tfm)->__crt_alg->cra_flags & CRYPTO_ALG_INSTANCE);
        u8 out[4];
        ASSERT_EQ(crypto_shash_tfm_digest(tfm, reinterpret_cast<const u8 *>("\x01\x02\x03"), 3, out), 0);
        // 1 + 2 + 3 = 6, and sum_final copies the 32-bit sum as it lies in memory, so the low byte
        // comes first on a little-endian machine.
        EXPECT_EQ(out[0], 6) << "the instance hashes with a";
        // A second lookup finds the instance: no second probe.
        crypto_shash *again = crypto_alloc_shash("tpl(a,b)", 0, 0);
        ASSERT_FALSE(IS_ERR(again));
        EXPECT_EQ(calls.size(), 1u);
        crypto_free_shash(again);
        // With both handles gone the instance is unused, which lets the unregistration below free
        // it directly, with no settle() in between.
        crypto_free_shash(tfm);
        EXPECT_TRUE(std::find(requests.begin(), requests.end(), "crypto-tpl(a,b)") != requests.end());

        // The template goes first because its instance holds spawns on a and b.
        crypto_unregister_template(&tmpl);
        EXPECT_EQ(instances_freed, 1) << "an unused instance goes with its template";
        EXPECT_FALSE(listed("tpl(a-generic,b-generic)"));
        crypto_unregister_shash(&b);
        crypto_unregister_shash(&a);
    });
}

// Names the manager takes and refuses.  A refused name is answered "seen, not taken": the
// listener after the manager is asked, no thread starts, the lookup fails with -ENOENT.
TEST_F(templates, the_name_grammar)
{
    run([] {
        crypto_template pad = make_template("pkcs1pad"), tpl = make_template("tpl");
        ASSERT_EQ(crypto_register_template(&pad), 0);
        ASSERT_EQ(crypto_register_template(&tpl), 0);
        // -EINVAL also tells the outcomes apart: a taken name returns the template's error, a
        // refused one returns -ENOENT.
        create_result = -EINVAL; // record the arguments, build nothing
        std::string args31 = "a", args32 = "a";
        // Thirty additions to the first "a" make 31 arguments. "tpl(" + args32 + ")" is only 68
        // characters, so that case is refused for its argument count and not for its length.
        for (int i = 1; i < 31; i++)
            args31 += ",a";
        args32 = args31 + ",a";
        // Commas split arguments only outside inner parentheses, so x(y(z)) stays whole. Empty
        // arguments, unbalanced parentheses, a missing template name and text after the closing
        // one are refused.
        struct {
            std::string name;
            bool taken;
            std::vector<std::string> args;
            const char *tmpl;
        } cases[] = {
            {"pkcs1pad(pkcs1pad(rsa))", true, {"pkcs1pad(rsa)"}, "pkcs1pad"},
            {"tpl(a,x(y(z)),b)", true, {"a", "x(y(z))", "b"}, "tpl"},
            {"tpl(" + args31 + ")", true, std::vector<std::string>(31, "a"), "tpl"},
            {"tpl(" + args32 + ")", false, {}, nullptr},
            {"tpl()", false, {}, nullptr},
            {"tpl(a,)", false, {}, nullptr},
            {"tpl(,a)", false, {}, nullptr},
            {"tpl(a(b)", false, {}, nullptr},
            {"tpl(a))", false, {}, nullptr},
            {"tpl(a)x", false, {}, nullptr},
            {"tpl(a) ", false, {}, nullptr},
            {"tpl(a;b)", false, {}, nullptr},
            {"(a)", false, {}, nullptr},
            {"sha256", false, {}, nullptr},
        };
        for (auto &c : cases) {
            calls.clear();
            after_manager_calls = 0;
            requests.clear();
            // Measured around each lookup, so memory kept after either outcome shows up under the
            // name that caused it.
            long before = kthread_test::settled_kmalloc();
            long err = lookup(c.name.c_str());
            EXPECT_EQ(kthread_test::settled_kmalloc(), before) << c.name << ": nothing is left behind";
            if (c.taken) {
                EXPECT_EQ(err, -EINVAL) << c.name << ": the template's answer";
                ASSERT_EQ(calls.size(), 1u) << c.name;
                EXPECT_EQ(calls[0].tmpl, c.tmpl) << c.name;
                EXPECT_EQ(calls[0].args, c.args) << c.name;
                EXPECT_EQ(after_manager_calls, 0) << c.name;
            } else {
                EXPECT_EQ(err, -ENOENT) << c.name;
                EXPECT_TRUE(calls.empty()) << c.name;
                EXPECT_EQ(after_manager_calls, 1) << c.name;
                // A listener has answered the request, so there is no reason to ask for the
                // manager itself.
                EXPECT_TRUE(std::find(requests.begin(), requests.end(), "cryptomgr") == requests.end()) << c.name;
            }
        }
        crypto_unregister_template(&tpl);
        crypto_unregister_template(&pad);
    });
}

TEST_F(templates, a_missing_template_is_requested_and_the_lookup_fails)
{
    run([] {
        // Without such a template no create callback can run, so the failure comes from the lookup
        // and calls stays empty.
        EXPECT_EQ(lookup("nosuch(a)"), -ENOENT);
        EXPECT_TRUE(std::find(requests.begin(), requests.end(), "crypto-nosuch") != requests.end());
        EXPECT_TRUE(calls.empty());
    });
}

TEST_F(templates, create_is_retried_while_it_answers_eagain_and_its_errors_reach_the_lookup)
{
    run([] {
        crypto_template tmpl = make_template("tpl");
        ASSERT_EQ(crypto_register_template(&tmpl), 0);
        shash_alg a = byte_sum("a", "a-generic", 100);
        ASSERT_EQ(crypto_register_shash(&a), 0);
        // Three attempts answer -EAGAIN and the fourth builds the instance, which makes the four
        // calls expected below.
        eagain_left = 3;
        EXPECT_EQ(lookup("tpl(a)"), 0);
        EXPECT_EQ(calls.size(), 4u);
        // An inner algorithm that does not exist.
        EXPECT_EQ(lookup("tpl(zzz)"), -ENOENT);
        // Names too long for the instance: "tpl(" + 123 + ")" is 128 characters.
        std::string inner(123, 'n');
        shash_alg longname = byte_sum(inner.c_str(), "longname-generic", 0);
        ASSERT_EQ(crypto_register_shash(&longname), 0);
        EXPECT_EQ(lookup(("tpl(" + inner + ")").c_str()), -ENOENT) << "the larval's name is cut at 127 characters";
        // "tpl(" + 122 + ")" is 127 characters, the longest name that leaves room for the
        // terminator in 128 bytes.
        std::string fits(122, 'f');
        shash_alg fitting = byte_sum(fits.c_str(), "fits-generic", 0);
        ASSERT_EQ(crypto_register_shash(&fitting), 0);
        EXPECT_EQ(lookup(("tpl(" + fits + ")").c_str()), 0);
        crypto_unregister_template(&tmpl);
        crypto_unregister_shash(&fitting);
        crypto_unregister_shash(&longname);
        crypto_unregister_shash(&a);
    });
}

// A better "a" kills tpl(a): it leaves the list, lookups rebuild it over the new "a", and the
// dead instance is freed by the work item once its last handle goes.  A worse "a" changes
// nothing.
TEST_F(templates, replacing_an_inner_algorithm_kills_the_instance_and_the_next_lookup_rebuilds_it)
{
    run([] {
        crypto_template tmpl = make_template("tpl");
        ASSERT_EQ(crypto_register_template(&tmpl), 0);
        shash_alg a = byte_sum("a", "a-generic", 100);
        ASSERT_EQ(crypto_register_shash(&a), 0);
        crypto_shash *old = crypto_alloc_shash("tpl(a)", 0, 0);
        ASSERT_FALSE(IS_ERR(old));
        // A plain pointer that takes no reference; the handle in old keeps the instance alive
        // while its flags are read.
        crypto_alg *old_inst = crypto_shash_tfm(old)->__crt_alg;
        EXPECT_EQ(calls.size(), 1u);

        shash_alg worse = byte_sum("a", "a-worse", 50);
        // 50 is below the 100 of the algorithm in use, so the instance stays on its present spawn.
        ASSERT_EQ(crypto_register_shash(&worse), 0);
        EXPECT_FALSE(old_inst->cra_flags & CRYPTO_ALG_DEAD) << "a lower priority leaves it";
        EXPECT_TRUE(listed("tpl(a-generic)"));

        shash_alg better = byte_sum("a", "a-better", 200);
        // 200 beats 100, so the instance built on the old "a" is marked dead and unlisted during
        // this call.
        ASSERT_EQ(crypto_register_shash(&better), 0);
        EXPECT_TRUE(old_inst->cra_flags & CRYPTO_ALG_DEAD);
        EXPECT_FALSE(listed("tpl(a-generic)"));
        u8 out[4];
        ASSERT_EQ(crypto_shash_tfm_digest(old, reinterpret_cast<const u8 *>("\x05"), 1, out), 0) << "handles keep working";

        // The dead instance no longer answers to the name, so a second probe runs and its grab
        // finds the "a" of priority 200.
        crypto_shash *rebuilt = crypto_alloc_shash("tpl(a)", 0, 0);
        ASSERT_FALSE(IS_ERR(rebuilt));
        EXPECT_EQ(calls.size(), 2u);
        EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(rebuilt)), "tpl(a-better)");
        // New transforms of the dead instance's spawns are refused.
        auto *ictx = static_cast<tpl_inst_ctx *>(shash_instance_ctx(shash_alg_instance(old)));
        EXPECT_EQ(PTR_ERR(crypto_spawn_tfm2(&ictx->spawns[0])), -EAGAIN);

        // Waiting first gives the check below its meaning: a work item that was going to free the
        // instance would have had time to do so.
        settle();
        EXPECT_EQ(instances_freed, 0) << "a handle still holds the dead instance";
        crypto_free_shash(old);
        // The release happens in a work item, not in the call that drops the last handle, so the
        // count is read after a wait.
        settle();
        EXPECT_EQ(instances_freed, 1) << "freed by the template's work item";

        crypto_free_shash(rebuilt);
        // No handle to the rebuilt instance is left, so it is freed within this call and the count
        // is 2 without a wait.
        crypto_unregister_template(&tmpl);
        EXPECT_EQ(instances_freed, 2);
        crypto_unregister_shash(&better);
        crypto_unregister_shash(&worse);
        crypto_unregister_shash(&a);
    });
}

// Unregistering an algorithm an instance is built on takes the instance down too.
TEST_F(templates, unregistering_an_inner_algorithm_removes_its_instances)
{
    run([] {
        crypto_template tmpl = make_template("tpl");
        ASSERT_EQ(crypto_register_template(&tmpl), 0);
        shash_alg a = byte_sum("a", "a-generic", 100);
        ASSERT_EQ(crypto_register_shash(&a), 0);
        // Building the outer instance looks up "tpl(a)" for its argument, which builds the inner
        // one on the way. lookup() keeps no reference, so both are unused afterwards.
        ASSERT_EQ(lookup("tpl(tpl(a))"), 0);
        EXPECT_TRUE(listed("tpl(tpl(a-generic))"));
        EXPECT_TRUE(listed("tpl(a-generic)"));
        // The removal passes up both levels: tpl(a) loses its algorithm, and tpl(tpl(a)) then
        // loses tpl(a).
        crypto_unregister_shash(&a);
        EXPECT_FALSE(listed("tpl(tpl(a-generic))"));
        EXPECT_FALSE(listed("tpl(a-generic)"));
        // Both instances are freed by work items, so the count of 2 needs the wait.
        settle();
        EXPECT_EQ(instances_freed, 2);
        crypto_unregister_template(&tmpl);
        EXPECT_EQ(warn_capture::traps, 0);
    });
}

TEST_F(templates, attribute_and_name_helpers_check_their_input)
{
    run([] {
        crypto_attr *none[2] = {nullptr, nullptr};
        EXPECT_EQ(PTR_ERR(crypto_get_attr_type(none)), -ENOENT);
        // The payload follows the header directly, as the helpers expect. rta_len covers both: 4
        // bytes of header and two 32-bit words make 12.
        struct {
            crypto_attr attr;
            crypto_attr_type data;
        } type = {{12, CRYPTOA_TYPE}, {CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC}};
        crypto_attr *tb[2] = {&type.attr, nullptr};
        u32 mask = 0;
        EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH, &mask), 0);
        // The request's mask includes the ASYNC bit but its type leaves it clear, which asks for a
        // synchronous algorithm; that bit is handed on for the inner lookups.
        EXPECT_EQ(mask, CRYPTO_ALG_ASYNC) << "the inherited bits asked to be clear";
        EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AHASH, &mask), -EINVAL);
        type.attr.rta_len = 11;
        EXPECT_EQ(PTR_ERR(crypto_get_attr_type(tb)), -EINVAL) << "short";
        // The length is put right before the kind is changed, so each check has a single thing
        // wrong.
        type.attr.rta_len = 12;
        type.attr.rta_type = CRYPTOA_ALG;
        EXPECT_EQ(PTR_ERR(crypto_get_attr_type(tb)), -EINVAL) << "wrong kind";

        EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(nullptr)), -ENOENT);
        struct {
            crypto_attr attr;
            crypto_attr_alg data;
        } name;
        name.attr = {132, CRYPTOA_ALG};
        // All 128 bytes are filled and no terminator is left, so a length of 127 proves that the
        // helper wrote one into the last byte.
        std::memset(name.data.name, 'x', sizeof name.data.name);
        const char *n = crypto_attr_alg_name(&name.attr);
        ASSERT_FALSE(IS_ERR(n));
        EXPECT_EQ(std::strlen(n), 127u) << "a terminator is forced";
        // A name attribute is 4 + 128 = 132 bytes; one byte less is refused.
        name.attr.rta_len = 131;
        EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(&name.attr)), -EINVAL);
        name.attr = {132, CRYPTOA_TYPE};
        EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(&name.attr)), -EINVAL);

        // Instance names: "%s(%s)" of 128 characters or more is refused.
        crypto_instance inst = {};
        // Zeroed first, so the 122 bytes written into each name are followed by a terminator.
        crypto_alg inner = {};
        std::memset(inner.cra_name, 'i', 122);
        std::memset(inner.cra_driver_name, 'd', 122);
        EXPECT_EQ(crypto_inst_setname(&inst, "tpl", &inner), 0);
        EXPECT_EQ(std::strlen(inst.alg.cra_name), 127u);
        // Makes the name 123 characters, still terminated, and the result "tpl(" + 123 + ")"
        // reaches 128. The driver name still fits, so one overlong name is enough for a refusal.
        inner.cra_name[122] = 'i';
        EXPECT_EQ(crypto_inst_setname(&inst, "tpl", &inner), -ENAMETOOLONG);
        EXPECT_EQ(alg_test("x-generic", "x", 0, 0), 0);
    });
}

// "cryptomgr.notests": a boolean boot and module parameter of mode 0644.
TEST_F(templates, the_notests_parameter_is_a_writable_boolean)
{
    // The parameters form an array between two section bounds, which is searched by full name.
    const kernel_param *kp = nullptr;
    for (const kernel_param *p = __start___param; p < __stop___param; p++)
        if (!std::strcmp(p->name, "cryptomgr.notests"))
            kp = p;
    // Stops here when the parameter is not found, since the lines below dereference kp.
    ASSERT_NE(kp, nullptr);
    EXPECT_EQ(kp->ops, &param_ops_bool);
    EXPECT_EQ(kp->mode, 0644);
    EXPECT_EQ(kp->ops->set("1", kp), 0);
    EXPECT_EQ(*static_cast<bool *>(kp->target), true);
    EXPECT_EQ(kp->ops->set("maybe", kp), -EINVAL);
    // The target is shared by the whole process, so the value goes back to false for the tests
    // that follow.
    EXPECT_EQ(kp->ops->set("0", kp), 0);
}
