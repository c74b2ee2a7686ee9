// Shared by the service configuration modules: an owner for json-c objects
// and the line that reports a missing argument.
#pragma once

#include <json-c/json.h>

#include <utility>

#include "core/log.hpp"

namespace klib {

// Owns one reference to a json-c object and gives it back with json_object_put on destruction.
// Copying is deleted, since two owners would put the same reference twice; a move leaves the
// source empty.
class UniqueJson {
public:
    UniqueJson() = default;
    // Takes over the caller's reference without adding one, so the argument must not be a borrowed
    // pointer, such as one from json_object_object_get_ex.
    explicit UniqueJson(json_object* o) : o_(o) {}
    UniqueJson(UniqueJson&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
    UniqueJson& operator=(UniqueJson&& other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.o_, nullptr));
        }
        return *this;
    }
    UniqueJson(const UniqueJson&) = delete;
    UniqueJson& operator=(const UniqueJson&) = delete;
    ~UniqueJson() { reset(); }

    [[nodiscard]] json_object* get() const { return o_; }
    explicit operator bool() const { return o_ != nullptr; }
    // Hands the reference to the caller, who must then put it.
    json_object* release() { return std::exchange(o_, nullptr); }
    // The old reference is dropped first, so the argument must not be the pointer already held,
    // unless a further reference was taken for it.
    void reset(json_object* o = nullptr)
    {
        if (o_ != nullptr) {
            json_object_put(o_);
        }
        o_ = o;
    }

private:
    json_object* o_ = nullptr;
};

}  // namespace klib

// Fails the operation with KLIB_ERR_BAD_ARGUMENT and names the condition.
#define SERVICECFG_CHECK_ARG(cond, ret)                                  \
    do {                                                                 \
        if (!(cond)) {                                                   \
            KLOG("Invaild Argument (%s)=[%d]\n", #cond, 0);              \
            KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);                         \
            return ret;                                                  \
        }                                                                \
    } while (0)
