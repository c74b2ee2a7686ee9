// Reading the web API's replies: whole streams, and the two JSON shapes the
// KPTI hook relies on.
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>

#include "core/log.hpp"
#include "updater/hooks/updater_hook_internal.h"
#include "updater/hooks/updater_hook_pre_lib.h"

namespace {

constexpr size_t kBlock = 1024;

// Owner of a parsed JSON value.
class Json {
public:
    explicit Json(const char* text) : v_(text != nullptr ? json_tokener_parse(text) : nullptr) {}
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    ~Json() { json_object_put(v_); }
    [[nodiscard]] json_object* get() const { return v_; }

private:
    json_object* v_;
};

json_object* member(json_object* obj, const char* name, json_type type)
{
    json_object* m = nullptr;
    if (obj == nullptr || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, name, &m) ||
        !json_object_is_type(m, type)) {
        return nullptr;
    }
    return m;
}

}  // namespace

size_t ReadStreamAll(FILE* stream, char** result)
{
    if (stream == nullptr || result == nullptr || *result != nullptr) {
        KLOG("Bad parameters");
        return 0;
    }
    auto* buf = static_cast<char*>(std::calloc(kBlock, 1));
    if (buf == nullptr) {
        KLOG("Can't calloc: %m");
        return 0;
    }
    // Room for one more block is kept at all times, so a full block is
    // always followed by space for the next one or the NUL.
    size_t len = 0;
    for (;;) {
        size_t n = std::fread(buf + len, 1, kBlock, stream);
        len += n;
        if (n == kBlock) {
            auto* grown = static_cast<char*>(std::realloc(buf, len + kBlock));
            if (grown == nullptr) {
                KLOG("Can't realloc: %m");
                std::free(buf);
                return 0;
            }
            buf = grown;
            continue;
        }
        if (std::ferror(stream)) {
            KLOG("Can't read from pipe: %m");
            std::free(buf);
            return 0;
        }
        break;
    }
    buf[len] = '\0';
    auto* fitted = static_cast<char*>(std::realloc(buf, len + 1));
    if (fitted == nullptr) {
        KLOG("Can't realloc: %m");
        std::free(buf);
        return 0;
    }
    *result = fitted;
    return len + 1;
}

namespace updt::hooks {

int kpti_setting_from_reply(const char* reply, bool* enabled)
{
    Json root(reply);
    json_object* value =
        member(member(root.get(), "data", json_type_object), "enable_spectre_meltdown_mitigation", json_type_boolean);
    if (value == nullptr) {
        return -1;
    }
    *enabled = json_object_get_boolean(value) != 0;
    return 0;
}

bool webapi_reply_success(const char* reply)
{
    Json root(reply);
    json_object* success = member(root.get(), "success", json_type_boolean);
    return success != nullptr && json_object_get_boolean(success) != 0;
}

}  // namespace updt::hooks
