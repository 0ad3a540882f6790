// The algorithm registry: choosing among implementations, the test and restricted rules,
// module requests and larvals with their waits, registration checks and replacement,
// unregistration, handles, and the single-block cipher calls.
#include "crypto_env.h"

#include <vorel/completion.h>
#include <vorel/jiffies.h>
#include <vorel/kthread.h>
#include <vorel/notifier.h>
#include <vorel/slab.h>

using namespace vorel;
using namespace crypto_test;

namespace {

// Drives the algorithm registry with small toy ciphers, each test body being a captureless lambda
// handed to run. A test builds its records as locals or statics and registers them, mostly through
// registered, whose destructor takes them out again. lookup_driver and lookup_error then search by
// name and give back the reference they took, so reference counts can be compared afterwards.
// Where a lookup has to wait, listener answers the registry's request and keeps the larval, which
// the test completes, fails or leaves to time out. Bodies and kernel threads share values through
// statics, which are set afresh at the start because they outlive one run.
struct registry : crypto_env {};

// Registers the records for the length of one test.
struct registered {
    std::vector<crypto_alg *> algs;
    // The records are borrowed, not copied, so they must be declared before this object: locals
    // die in reverse order, and the records then outlive their registration.
    registered(std::initializer_list<crypto_alg *> l)
    {
        for (crypto_alg *a : l) {
            EXPECT_EQ(crypto_register_alg(a), 0) << a->cra_driver_name;
            algs.push_back(a);
        }
    }
    ~registered()
    {
        // Goes from the last registered to the first, undoing the registrations in reverse.
        for (auto it = algs.rbegin(); it != algs.rend(); ++it)
            crypto_unregister_alg(*it);
    }
};

// Names the implementation a lookup chooses, or gives "error" for any failure. CRYPTO_NOLOAD is
// always added, so a miss here cannot add to the module requests a test is counting.
const char *lookup_driver(const char *name, u32 type = 0, u32 mask = 0)
{
    crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask | CRYPTO_NOLOAD);
    if (IS_ERR(alg))
        return "error";
    // The name is copied out while the reference is still held, as the record may go away after
    // the put. The buffer is shared by all calls, so a result is good only until the next one.
    static char driver[CRYPTO_MAX_ALG_NAME];
    std::strcpy(driver, alg->cra_driver_name);
    crypto_mod_put(alg);
    return driver;
}

// Turns a lookup into 0 or its negative error. Unlike lookup_driver it adds nothing to the mask,
// so a miss may request modules, ask the notifier chain and sleep unless the caller passes
// CRYPTO_NOLOAD.
long lookup_error(const char *name, u32 type = 0, u32 mask = 0)
{
    crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return PTR_ERR(alg);
    crypto_mod_put(alg);
    return 0;
}

// A listener of the registry's events: answers every request with its result and records the
// larvals it was handed.
struct listener {
    // fn is a plain function without a listener pointer, so its state is static and shared:
    // constructing a second listener resets the counters and changes the answer of the first as
    // well.
    static inline int answer = notifier_done;
    static inline int calls = 0;
    // Borrowed, with no reference taken. It may be used only while a lookup is still waiting on
    // the larval.
    static inline crypto_larval *larval = nullptr;
    static int fn(notifier_block *, unsigned long msg, void *data)
    {
        // Other events leave calls and larval alone, so registering an algorithm in the middle of
        // a test does not disturb what was recorded.
        if (msg != CRYPTO_MSG_ALG_REQUEST)
            return notifier_done;
        calls++;
        larval = static_cast<crypto_larval *>(data);
        return answer;
    }
    notifier_block nb = {fn, nullptr, 0};
    explicit listener(int a)
    {
        // The state is reset before the block joins the chain, so that a request arriving at once
        // is not counted on top of old values.
        answer = a;
        calls = 0;
        larval = nullptr;
        crypto_register_notifier(&nb);
    }
    ~listener() { crypto_unregister_notifier(&nb); }
};

} // namespace

TEST_F(registry, the_highest_priority_wins_by_name_and_the_driver_name_finds_its_own)
{
    run([] {
        crypto_alg low = toy_cipher("toy", "toy-100", 100), high = toy_cipher("toy", "toy-200", 200);
        registered r{&low, &high};
        EXPECT_STREQ(lookup_driver("toy"), "toy-200");
        EXPECT_STREQ(lookup_driver("toy-100"), "toy-100");
        EXPECT_STREQ(lookup_driver("toy-200"), "toy-200");
        // The 1 left is the registration's own reference.
        EXPECT_EQ(refcount_read(&low.cra_refcnt), 1u) << "the references a lookup took are back";
    });
}

TEST_F(registry, of_equal_priorities_the_later_registered_wins)
{
    run([] {
        crypto_alg first = toy_cipher("eq", "eq-first", 100), second = toy_cipher("eq", "eq-second", 100);
        // The order in the braces is the order of registration, which is what decides here.
        registered r{&first, &second};
        EXPECT_STREQ(lookup_driver("eq"), "eq-second");
    });
}

TEST_F(registry, a_missing_name_requests_its_modules_then_the_manager_once_unless_told_not_to)
{
    run([] {
        // With CRYPTO_NOLOAD a miss ends at once: no module is requested and no larval is made.
        EXPECT_EQ(lookup_error("nothere", 0, CRYPTO_NOLOAD), -ENOENT);
        EXPECT_TRUE(requests.empty()) << requests.size();

        listener l(notifier_done);
        // The baseline is taken after the listener is set up, so the difference covers the lookup
        // alone.
        long before = kthread_test::settled_kmalloc();
        EXPECT_EQ(lookup_error("nothere", 0, 0), -ENOENT);
        EXPECT_EQ(kthread_test::settled_kmalloc(), before) << "the larval is freed";
        EXPECT_EQ(requests, (std::vector<std::string>{"crypto-nothere", "crypto-nothere-all", "cryptomgr"}));
        EXPECT_EQ(l.calls, 2) << "the chain is asked again after the manager's request";
        EXPECT_FALSE(listed("")) << "the larval is gone";

        // Asking for algorithms without a fallback skips the "-all" request.
        requests.clear();
        // The bit is clear in the type and set in the mask, which means "only algorithms that need
        // no fallback".
        EXPECT_EQ(lookup_error("nothere", 0, CRYPTO_ALG_NEED_FALLBACK), -ENOENT);
        EXPECT_EQ(requests, (std::vector<std::string>{"crypto-nothere", "cryptomgr"}));
        // A listener that answers (but does not take the job) stops the manager's request.
        requests.clear();
        // l is still on the chain, and as the answer is shared, both listeners now return
        // notifier_ok.
        listener seen(notifier_ok);
        EXPECT_EQ(lookup_error("nothere", 0, 0), -ENOENT);
        EXPECT_EQ(requests, (std::vector<std::string>{"crypto-nothere", "crypto-nothere-all"}));
    });
}

TEST_F(registry, a_null_name_and_a_loaded_module_are_handled)
{
    run([] {
        EXPECT_EQ(lookup_error(nullptr), -ENOENT);
        EXPECT_TRUE(requests.empty());
        // A module request that registers the algorithm: the lookup after it finds it.
        static crypto_alg loaded;
        loaded = toy_cipher("bymodule", "bymodule-generic", 0);
        // This replaces the hook that recorded the requests, so it has to add the names to the
        // list itself.
        hosted_request_module = [](const char *name, bool) {
            requests.push_back(name);
            if (!std::strcmp(name, "crypto-bymodule"))
                EXPECT_EQ(crypto_register_alg(&loaded), 0);
            return 0;
        };
        EXPECT_EQ(lookup_error("bymodule"), 0);
        // Both names are requested before the registry searches again, so "-all" appears although
        // the first request already registered the algorithm. The manager is not asked, since that
        // search succeeds.
        EXPECT_EQ(requests, (std::vector<std::string>{"crypto-bymodule", "crypto-bymodule-all"}));
        // The hook registered this record, not a registered object, so it must be taken out by
        // hand.
        crypto_unregister_alg(&loaded);
    });
}

TEST_F(registry, restricted_and_internal_algorithms_go_only_to_callers_naming_their_bit)
{
    run([] {
        crypto_alg restricted = toy_cipher("limited", "limited-generic", 0, CRYPTO_ALG_RESTRICTED);
        crypto_alg internal = toy_cipher("inner", "inner-generic", 0, CRYPTO_ALG_INTERNAL);
        registered r{&restricted, &internal};
        EXPECT_EQ(lookup_error("limited", 0, CRYPTO_NOLOAD), -ENOENT);
        // For a restricted algorithm the bit in the type is enough; the mask holds only
        // CRYPTO_NOLOAD. The internal one below is asked for with its bit in both type and mask.
        EXPECT_EQ(lookup_error("limited", CRYPTO_ALG_RESTRICTED, CRYPTO_NOLOAD), 0);
        EXPECT_EQ(lookup_error("inner", 0, CRYPTO_NOLOAD), -ENOENT);
        EXPECT_EQ(lookup_error("inner", CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL | CRYPTO_NOLOAD), 0);
        EXPECT_TRUE(requests.empty());
    });
}

TEST_F(registry, an_algorithm_registered_but_untested_gives_elibbad)
{
    run([] {
        crypto_alg alg = toy_cipher("untested", "untested-generic", 0);
        registered r{&alg};
        // The flag is cleared after registration, under the write lock, because the record is on
        // the shared list by then.
        down_write(&crypto_alg_sem);
        alg.cra_flags &= ~CRYPTO_ALG_TESTED;
        up_write(&crypto_alg_sem);
        // The mask selects which flags must equal those in the type. Without CRYPTO_ALG_TESTED in
        // the mask the record matches but is refused as unusable; with the bit in both, it does
        // not match at all, hence -ENOENT; with the bit in the mask only, an untested record is
        // just what was asked for.
        EXPECT_EQ(lookup_error("untested", 0, CRYPTO_NOLOAD), -ELIBBAD);
        EXPECT_EQ(lookup_error("untested", CRYPTO_ALG_TESTED, CRYPTO_ALG_TESTED), -ENOENT)
            << "asking for tested ones only";
        EXPECT_EQ(lookup_error("untested", 0, CRYPTO_ALG_TESTED), 0) << "asking for untested ones";
    });
}

TEST_F(registry, registration_refuses_duplicate_names_and_the_same_record_twice)
{
    run([] {
        crypto_alg a = toy_cipher("dup", "dup-generic", 0);
        registered r{&a};
        struct {
            const char *name, *driver;
        } clashes[] = {
            {"other", "dup"},          // driver name = a registered generic name
            {"other", "dup-generic"},  // the same driver name
            {"dup-generic", "other-x"}, // generic name = a registered driver name
        };
        for (auto &c : clashes) {
            crypto_alg b = toy_cipher(c.name, c.driver, 0);
            EXPECT_EQ(crypto_register_alg(&b), -EEXIST) << c.name << "/" << c.driver;
            // The second clash uses the driver name of the record that is rightly registered, so
            // finding that one listed is no failure.
            EXPECT_FALSE(listed(c.driver) && std::strcmp(c.driver, "dup-generic"));
        }
        // The refused second attempt must not reset the count of a record already in use, which
        // the next line checks.
        EXPECT_EQ(crypto_register_alg(&a), -EEXIST);
        EXPECT_EQ(refcount_read(&a.cra_refcnt), 1u) << "the registered record keeps its count";
        EXPECT_STREQ(lookup_driver("dup"), "dup-generic");
    });
}

TEST_F(registry, records_breaking_the_limits_are_refused_and_nothing_is_registered)
{
    run([] {
        // Each entry spoils one field of an otherwise valid record. 5 is 101 in binary, not a run
        // of ones; 255 is one but exceeds 127; 31 meets the general limit and fails only the
        // cipher's 15. Likewise a block of 17 breaks only the cipher's limit of 16.
        struct {
            const char *what;
            void (*spoil)(crypto_alg *);
        } cases[] = {
            {"empty name", [](crypto_alg *a) { a->cra_name[0] = 0; }},
            {"empty driver name", [](crypto_alg *a) { a->cra_driver_name[0] = 0; }},
            {"alignment mask not 2^n-1", [](crypto_alg *a) { a->cra_alignmask = 5; }},
            {"alignment mask above 127", [](crypto_alg *a) { a->cra_alignmask = 255; }},
            {"cipher alignment mask above 15", [](crypto_alg *a) { a->cra_alignmask = 31; }},
            {"cipher block above 16", [](crypto_alg *a) { a->cra_blocksize = 17; }},
            {"block above 160", [](crypto_alg *a) { a->cra_blocksize = 161; }},
            {"negative priority", [](crypto_alg *a) { a->cra_priority = -1; }},
        };
        for (auto &c : cases) {
            // A fresh record in every round keeps one spoiled field from hiding the effect of the
            // next.
            crypto_alg a = toy_cipher("bad", "bad-generic", 0);
            c.spoil(&a);
            EXPECT_EQ(crypto_register_alg(&a), -EINVAL) << c.what;
            EXPECT_FALSE(listed("bad-generic")) << c.what;
        }
        // The limits themselves pass.
        crypto_alg ok = toy_cipher("good", "good-generic", 0);
        ok.cra_alignmask = 15;
        registered r{&ok};
        EXPECT_TRUE(listed("good-generic"));
    });
}

TEST_F(registry, an_array_that_fails_part_way_is_unregistered_again)
{
    run([] {
        // The third record repeats the first one's driver name, so two registrations succeed
        // before -EEXIST and both have to be undone.
        crypto_alg algs[3] = {toy_cipher("arr", "arr-1", 0), toy_cipher("arr", "arr-2", 0), toy_cipher("arr", "arr-1", 0)};
        EXPECT_EQ(crypto_register_algs(algs, 3), -EEXIST);
        EXPECT_FALSE(listed("arr-1"));
        EXPECT_FALSE(listed("arr-2"));
        // The undoing must stop at the records that got in: unregistering the third would raise
        // the warning for an algorithm that is not registered.
        EXPECT_EQ(warn_capture::traps, 0);
    });
}

TEST_F(registry, unregistering_what_is_not_registered_warns_and_changes_nothing)
{
    run([] {
        crypto_alg a = toy_cipher("never", "never-generic", 0);
        crypto_unregister_alg(&a);
        EXPECT_EQ(warn_capture::traps, 1);
        EXPECT_NE(warn_capture::take().find("Algorithm never-generic is not registered"), std::string::npos);
    });
}

TEST_F(registry, a_copied_record_is_registered_in_place_of_the_original_and_freed_at_its_end)
{
    run([] {
        long before = kthread_test::settled_kmalloc();
        crypto_alg orig = toy_cipher("copied", "copied-generic", 0, CRYPTO_ALG_DUP_FIRST);
        ASSERT_EQ(crypto_register_alg(&orig), 0);
        // The caller has no pointer to the copy, so a lookup fetches it. From here on alg, not
        // orig, is the registered record and the one to unregister.
        crypto_alg *alg = crypto_alg_mod_lookup("copied", 0, CRYPTO_NOLOAD);
        ASSERT_FALSE(IS_ERR(alg));
        EXPECT_NE(alg, &orig);
        EXPECT_NE(alg->cra_destroy, nullptr);
        // The lookup's reference goes back first; alg stays valid for the next line because the
        // registration still holds its own.
        crypto_mod_put(alg);
        crypto_unregister_alg(alg);
        EXPECT_EQ(kthread_test::settled_kmalloc(), before) << "the copy is freed";
    });
}

// The lookup that made a larval waits on it; a second lookup of the same name finds the larval
// and waits too; once the listener registers the algorithm and completes the larval with no
// adult, both search again and find it.
TEST_F(registry, lookups_wait_on_the_larval_and_search_again_when_it_completes)
{
    run([] {
        // notifier_stop tells the registry that somebody has taken the job, so the lookup waits on
        // its larval instead of giving up.
        listener l(notifier_stop);
        static crypto_alg late;
        late = toy_cipher("later", "later-generic", 0);
        static long results[2];
        static bool done[2];
        // The thread function cannot capture, so the index travels in the argument pointer. The
        // result is stored before done is set, since the test reads it as soon as it sees done.
        auto waiter = [](void *arg) {
            long i = reinterpret_cast<long>(arg);
            results[i] = lookup_error("later");
            done[i] = true;
            return 0;
        };
        for (long i = 0; i < 2; i++) {
            done[i] = false;
            task_struct *t = kthread_create(waiter, reinterpret_cast<void *>(i), "waiter%ld", i);
            ASSERT_FALSE(IS_ERR(t));
            wake_up_process(t);
        }
        for (int i = 0; i < 100 && !l.larval; i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_NE(l.larval, nullptr);
        // The larval shows only that the first waiter has arrived. The extra ticks let the second
        // reach its lookup, where a second request would raise calls to 2.
        schedule_timeout_uninterruptible(5);
        EXPECT_EQ(l.calls, 1) << "one larval for both";
        EXPECT_FALSE(done[0] || done[1]);
        // The algorithm has to be registered before the larval is completed, because the woken
        // lookups search at once and would otherwise miss it.
        ASSERT_EQ(crypto_register_alg(&late), 0);
        // The adult is what a waiter reads on waking, so it is set before the completion; null
        // means "search again".
        l.larval->adult = nullptr;
        // Two threads wait on the one completion, so all of them must be woken, not just one.
        complete_all(&l.larval->completion);
        while (!done[0] || !done[1])
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(results[0], 0);
        EXPECT_EQ(results[1], 0);
        crypto_unregister_alg(&late);
    });
}

TEST_F(registry, an_uncompleted_larval_times_out_after_sixty_seconds)
{
    run([] {
        listener l(notifier_stop);
        unsigned long start = jiffies;
        EXPECT_EQ(lookup_error("slow"), -ETIMEDOUT);
        // A jiffy is a millisecond here, so 60000 is the full minute. The wait may run over but
        // must never end early.
        EXPECT_GE(jiffies - start, 60000ul);
        EXPECT_LT(jiffies - start, 62000ul) << "the timer wheel rounds a minute to half seconds";
        EXPECT_FALSE(listed("")) << "the larval was killed";
    });
}

TEST_F(registry, a_fatal_signal_ends_the_wait_with_eintr)
{
    run([] {
        listener l(notifier_stop);
        static long result;
        static bool done;
        done = false;
        task_struct *t = kthread_create(
            [](void *) {
                // Goes through the handle allocation rather than lookup_error, so the test covers
                // the error that a user of a cipher handle gets.
                crypto_cipher *c = crypto_alloc_cipher("killme", 0, 0);
                result = IS_ERR(c) ? PTR_ERR(c) : 0;
                done = true;
                return 0;
            },
            nullptr, "killme");
        ASSERT_FALSE(IS_ERR(t));
        wake_up_process(t);
        for (int i = 0; i < 100 && !l.larval; i++)
            schedule_timeout_uninterruptible(1);
        // The signal is sent only once the larval exists, so it hits a lookup that has begun and
        // not a thread that is still starting.
        ASSERT_NE(l.larval, nullptr);
        unsigned long start = jiffies;
        kthread_test::send_sigkill(t);
        while (!done)
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(result, -EINTR);
        // Far below the sixty seconds of the larval's timeout, so it was the signal that ended the
        // wait.
        EXPECT_LT(jiffies - start, 100ul);
    });
}

TEST_F(registry, an_error_from_the_larval_reaches_the_lookup)
{
    run([] {
        listener l(notifier_stop);
        static bool done;
        static long result;
        done = false;
        task_struct *t = kthread_create(
            [](void *) {
                result = lookup_error("fails");
                done = true;
                return 0;
            },
            nullptr, "fails");
        wake_up_process(t);
        for (int i = 0; i < 100 && !l.larval; i++)
            schedule_timeout_uninterruptible(1);
        ASSERT_NE(l.larval, nullptr);
        // An error pointer as the adult is final: the waiter returns it as its own result, whereas
        // a null adult would make it search again.
        l.larval->adult = ERR_PTR<crypto_alg>(-ENOMEM);
        complete_all(&l.larval->completion);
        while (!done)
            schedule_timeout_uninterruptible(1);
        EXPECT_EQ(result, -ENOMEM);
    });
}

TEST_F(registry, cipher_keys_outside_the_sizes_are_refused_and_misaligned_data_is_moved)
{
    run([] {
        crypto_alg alg = toy_cipher("toyc", "toyc-generic", 0);
        // A mask of 7 asks for addresses that are multiples of 8, so the offsets 1 and 3 used
        // below are misaligned on purpose.
        alg.cra_alignmask = 7;
        registered r{&alg};
        crypto_cipher *c = crypto_alloc_cipher("toyc", 0, 0);
        ASSERT_FALSE(IS_ERR(c));
        alignas(8) u8 key[40];
        for (int i = 0; i < 40; i++)
            key[i] = u8(i + 1);
        // 0, 15 and 33 lie just outside the accepted key sizes of 16 to 32 bytes.
        EXPECT_EQ(crypto_cipher_setkey(c, key, 0), -EINVAL);
        EXPECT_EQ(crypto_cipher_setkey(c, key, 15), -EINVAL);
        EXPECT_EQ(crypto_cipher_setkey(c, key, 33), -EINVAL);
        EXPECT_EQ(crypto_cipher_setkey(c, key + 1, 16), 0) << "a misaligned key goes through an aligned copy";
        alignas(8) u8 in[24], out[24];
        for (int i = 0; i < 24; i++)
            in[i] = u8(100 + i);
        crypto_cipher_encrypt_one(c, out + 3, in + 1);
        // The key was set from key + 1, hence the shifted index. The toy cipher is an exclusive or
        // with the key: for i = 0, in[1] = 101 and key[1] = 2 give 103.
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(out[3 + i], u8(in[1 + i] ^ key[1 + i])) << i;
        u8 back[16];
        crypto_cipher_decrypt_one(c, back, out + 3);
        EXPECT_EQ(std::memcmp(back, in + 1, 16), 0);

        // A clone carries the key.
        crypto_cipher *d = crypto_clone_cipher(c);
        ASSERT_FALSE(IS_ERR(d));
        u8 out2[16];
        crypto_cipher_encrypt_one(d, out2, in + 1);
        EXPECT_EQ(std::memcmp(out2, out + 3, 16), 0);
        crypto_free_cipher(d);
        crypto_free_cipher(c);
        // Both handles, the clone included, have given back their references to the algorithm.
        EXPECT_EQ(refcount_read(&alg.cra_refcnt), 1u);
    });
}

TEST_F(registry, an_algorithm_with_an_init_callback_is_not_cloned)
{
    run([] {
        crypto_alg alg = toy_cipher("inited", "inited-generic", 0);
        alg.cra_init = [](crypto_tfm *tfm) {
            // The context counts the calls, which shows that init ran exactly once for the
            // allocation.
            static_cast<toy_ctx *>(crypto_tfm_ctx(tfm))->inits++;
            return 0;
        };
        registered r{&alg};
        crypto_cipher *c = crypto_alloc_cipher("inited", 0, 0);
        ASSERT_FALSE(IS_ERR(c));
        EXPECT_EQ(static_cast<toy_ctx *>(crypto_tfm_ctx(crypto_cipher_tfm(c)))->inits, 1);
        EXPECT_EQ(PTR_ERR(crypto_clone_cipher(c)), -ENOSYS);
        crypto_free_cipher(c);
    });
}

// An implementation whose init reports -EAGAIN is marked dying and the allocation retries: the
// next best implementation serves.
TEST_F(registry, a_creation_that_gives_eagain_shoots_the_algorithm_and_retries)
{
    run([] {
        // The flaky one has the higher priority, so it is tried first. Unless it were marked
        // dying, each retry would choose it again.
        crypto_alg good = toy_cipher("retry", "retry-good", 100), flaky = toy_cipher("retry", "retry-flaky", 200);
        flaky.cra_init = [](crypto_tfm *) { return -EAGAIN; };
        registered r{&good, &flaky};
        crypto_cipher *c = crypto_alloc_cipher("retry", 0, 0);
        ASSERT_FALSE(IS_ERR(c));
        EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_cipher_tfm(c)), "retry-good");
        EXPECT_TRUE(flaky.cra_flags & CRYPTO_ALG_DYING);
        crypto_free_cipher(c);
    });
}

TEST_F(registry, destroying_nothing_does_nothing_and_handles_are_reference_counted)
{
    run([] {
        // Null and error pointers are both accepted, so a caller may destroy the result of a
        // failed allocation without checking it.
        crypto_destroy_tfm(nullptr, nullptr);
        crypto_destroy_tfm(ERR_PTR(-ENOMEM), nullptr);
        EXPECT_EQ(lookup_error("toyx", 0, CRYPTO_NOLOAD), -ENOENT);
        EXPECT_EQ(crypto_has_alg("toyx", 0, CRYPTO_NOLOAD), 0);
        crypto_alg alg = toy_cipher("toyx", "toyx-generic", 0);
        registered r{&alg};
        EXPECT_EQ(crypto_has_alg("toyx", 0, CRYPTO_NOLOAD), 1);
        crypto_tfm *tfm = crypto_alloc_base("toyx", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
        ASSERT_FALSE(IS_ERR(tfm));
        // One reference belongs to the registration and one to the handle.
        EXPECT_EQ(refcount_read(&alg.cra_refcnt), 2u);
        EXPECT_EQ(tfm->fb, tfm);
        // Stands for a second user of the handle. The first free then only lowers the handle's
        // count; the second destroys it and returns the algorithm's reference, taking that count
        // from 2 to 1.
        refcount_inc(&tfm->refcnt);
        crypto_free_tfm(tfm);
        EXPECT_EQ(refcount_read(&alg.cra_refcnt), 2u) << "one handle reference is left";
        crypto_free_tfm(tfm);
        EXPECT_EQ(refcount_read(&alg.cra_refcnt), 1u);
    });
}

TEST_F(registry, done_requests_wake_their_waiter_and_stack_requests_are_copied)
{
    run([] {
        crypto_wait wait;
        crypto_init_wait(&wait);
        // -EINPROGRESS only reports that a queued request has started, so it must not wake the
        // waiter; the real result comes in a second call.
        crypto_req_done(&wait, -EINPROGRESS);
        EXPECT_FALSE(completion_done(&wait.completion));
        crypto_req_done(&wait, -EBADMSG);
        // The completion is already done, so this returns without sleeping, and the stored error
        // replaces the -EINPROGRESS passed in.
        EXPECT_EQ(crypto_wait_req(-EINPROGRESS, &wait), -EBADMSG);

        crypto_tfm tfm = {};
        crypto_tfm fb = {};
        tfm.fb = &fb;
        crypto_async_request onstack = {};
        onstack.tfm = &tfm;
        onstack.flags = CRYPTO_TFM_REQ_ON_STACK | CRYPTO_TFM_REQ_MAY_SLEEP;
        crypto_async_request *copy = crypto_request_clone(&onstack, sizeof onstack, GFP_KERNEL);
        ASSERT_NE(copy, &onstack);
        // The copy lives on the heap, so it loses the on-stack flag and keeps the others. The
        // caller owns it and frees it.
        EXPECT_EQ(copy->flags, CRYPTO_TFM_REQ_MAY_SLEEP);
        EXPECT_EQ(copy->tfm, &tfm);
        kfree(copy);
        // The fault is switched on for this one call only, so that later allocations are not hit.
        hosted_alloc_faults.fail_kmalloc = true;
        copy = crypto_request_clone(&onstack, sizeof onstack, GFP_KERNEL);
        hosted_alloc_faults.fail_kmalloc = false;
        EXPECT_EQ(copy, &onstack);
        EXPECT_EQ(onstack.tfm, &fb) << "moved to the fallback";
        // Although this variable is also on the stack, its flags do not say so, and the flag alone
        // decides: the request comes back uncopied.
        crypto_async_request heap = {};
        heap.tfm = &tfm;
        EXPECT_EQ(crypto_request_clone(&heap, sizeof heap, GFP_KERNEL), &heap);
    });
}
