// Input tests on the booted kernel with the driver core: the input core's start-up run once a
// process, a recording handler whose handles keep every batch they are given (and may swallow
// keys, as a filter would), and test devices with the capabilities a case asks for.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/base/driver_core_env.h"

#include <vorel/input.h>
#include <vorel/slab.h>

namespace input_test {

using namespace vorel;

inline bool input_up;

// Runs body in a kernel thread with the driver core and the input core up.
inline void run(std::function<void()> body)
{
    dcore_test::run([&] {
        if (!input_up)
            ASSERT_EQ(input_init(), 0);
        input_up = true;
        body();
    });
}

struct ev {
    unsigned type, code;
    int value;
    bool operator==(const ev &o) const { return type == o.type && code == o.code && value == o.value; }
};
inline std::ostream &operator<<(std::ostream &os, const ev &v)
{
    return os << "(" << v.type << "," << v.code << "," << v.value << ")";
}
using batch = std::vector<ev>;

// One recording handle per connected device; what it got, batch by batch.
struct rec_handle {
    input_handle handle;
    std::vector<batch> batches;
    bool swallow_keys = false; // keep no key values, as a filter that takes them
    std::vector<std::string> *log = nullptr;
};

// A handler that connects to every device whose name starts with its own, opening each handle.
struct rec_handler {
    input_handler handler = {};
    std::vector<rec_handle *> handles;
    std::vector<std::string> log;
    std::string prefix;

    static rec_handler *of(input_handler *h) { return static_cast<rec_handler *>(h->private_); }

    static unsigned events(input_handle *handle, input_value_record *vals, unsigned count)
    {
        auto *rh = static_cast<rec_handle *>(handle->private_);
        batch b;
        unsigned kept = 0;
        for (unsigned i = 0; i < count; i++) {
            b.push_back({vals[i].type, vals[i].code, vals[i].value});
            if (rh->swallow_keys && vals[i].type == INPUT_TYPE_KEY)
                continue;
            vals[kept++] = vals[i];
        }
        rh->batches.push_back(b);
        return kept;
    }
    static bool match(input_handler *h, input_dev *dev)
    {
        return dev->name && std::string(dev->name).rfind(of(h)->prefix, 0) == 0;
    }
    static int connect(input_handler *h, input_dev *dev, const input_id_entry *)
    {
        auto *rh = new rec_handle();
        rh->handle.dev = dev;
        rh->handle.handler = h;
        rh->handle.name = "rec";
        rh->handle.private_ = rh;
        rh->log = &of(h)->log;
        int err = input_register_handle(&rh->handle);
        if (err) {
            delete rh;
            return err;
        }
        err = input_open_device(&rh->handle);
        EXPECT_EQ(err, 0);
        of(h)->handles.push_back(rh);
        return 0;
    }
    static void disconnect(input_handle *handle)
    {
        auto *rh = static_cast<rec_handle *>(handle->private_);
        rh->log->push_back("disconnect after " + std::to_string(rh->batches.size()) + " batches");
        input_close_device(handle);
        input_unregister_handle(handle);
        // The record stays for the test to read; the handler frees it.
    }

    rec_handler(const char *name, const char *pfx)
    {
        static const input_id_entry any[] = {{.flags = INPUT_MATCH_EVBIT, .evbit = {1ul << INPUT_TYPE_SYNC}}, {}};
        prefix = pfx;
        handler.private_ = this;
        handler.events = events;
        handler.match = match;
        handler.connect = connect;
        handler.disconnect = disconnect;
        handler.name = name;
        handler.id_table = any;
    }
    ~rec_handler()
    {
        for (rec_handle *h : handles)
            delete h;
    }
    rec_handle *first() { return handles.empty() ? nullptr : handles[0]; }
};

// A registered key device (with the given extra setup) named name.
inline input_dev *key_device(const char *name, std::initializer_list<unsigned> keys,
                             const std::function<void(input_dev *)> &extra = {})
{
    input_dev *dev = input_allocate_device();
    EXPECT_NE(dev, nullptr);
    dev->name = kstrdup(name, GFP_KERNEL); // kernel memory, as a driver's names are
    for (unsigned k : keys)
        input_set_capability(dev, INPUT_TYPE_KEY, k);
    if (extra)
        extra(dev);
    EXPECT_EQ(input_register_device(dev), 0);
    return dev;
}

// Unregisters a device made by key_device, and frees its name.
inline void drop_device(input_dev *dev)
{
    const char *name = dev->name;
    input_unregister_device(dev);
    kfree(name);
}

// Every value of every batch in one list.
inline batch flat(const std::vector<batch> &bs)
{
    batch all;
    for (auto &b : bs)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

} // namespace input_test
