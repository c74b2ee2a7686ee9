// Whole-stream reads and the JSON replies of the web API.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater/hooks/updater_hook_internal.h"
#include "updater/hooks/updater_hook_pre_lib.h"

namespace {

// Tests a reader that returns a whole stream as one allocated string, then two functions that pick
// booleans out of JSON replies. The reader reports the size including the terminating NUL, so 0 is
// free to mean failure. The reply functions are run side by side on the same texts.
TEST(ReadStreamAll, SizesAroundTheBlock)
{
    for (size_t n : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{2048}, size_t{5000}}) {
        SCOPED_TRACE(n);
        std::string data(n, '\0');
        for (size_t i = 0; i < n; ++i) {
            data[i] = static_cast<char>('a' + i % 26);
        }
        FILE* f = ::fmemopen(data.data(), data.size(), "r");
        // Some C libraries refuse a buffer of size zero, so the empty case reads an empty
        // temporary file.
        if (n == 0) {
            f = std::tmpfile();
        }
        ASSERT_NE(f, nullptr);
        char* text = nullptr;
        // An empty stream still gives 1, for the NUL alone.
        EXPECT_EQ(ReadStreamAll(f, &text), n + 1);
        std::fclose(f);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), data);
        std::free(text);
    }
}

TEST(ReadStreamAll, BadParameters)
{
    char* text = nullptr;
    EXPECT_EQ(ReadStreamAll(nullptr, &text), 0U);
    FILE* f = std::tmpfile();
    EXPECT_EQ(ReadStreamAll(f, nullptr), 0U);
    char held = 'x';
    // The output pointer must be null on entry; otherwise the call refuses and leaves it alone, so
    // a string still held there is not lost.
    char* busy = &held;
    EXPECT_EQ(ReadStreamAll(f, &busy), 0U);
    EXPECT_EQ(busy, &held);
    std::fclose(f);
}

TEST(ReadStreamAll, ReadErrorGivesNothing)
{
    FILE* f = std::fopen("/proc/self/mem", "r");  // reading at offset 0 fails
    ASSERT_NE(f, nullptr);
    char* text = nullptr;
    // The file opens, and only the read fails. The reader has to tell this from a normal end of
    // file, which would give 1 and an empty string.
    EXPECT_EQ(ReadStreamAll(f, &text), 0U);
    EXPECT_EQ(text, nullptr);
    std::fclose(f);
}

struct ReplyCase {
    const char* reply;
    int kpti;  // -1 not readable, else the value
    bool success;
};

TEST(WebApiReply, Table)
{
    // Only real JSON booleans at the expected place count: the string "true", the number 1, a
    // wrapping array and a truncated text all fail.
    const ReplyCase cases[] = {
        {R"({"data":{"enable_spectre_meltdown_mitigation":true},"success":true})", 1, true},
        {R"({"data":{"enable_spectre_meltdown_mitigation":false},"success":false})", 0, false},
        {R"({"data":{"enable_spectre_meltdown_mitigation":"true"}})", -1, false},
        {R"({"data":{"enable_spectre_meltdown_mitigation":1}})", -1, false},
        {R"({"data":[{"enable_spectre_meltdown_mitigation":true}]})", -1, false},
        {R"({"data":{}})", -1, false},
        {R"({"success":"true"})", -1, false},
        {R"({"success":1})", -1, false},
        {R"([{"success":true}])", -1, false},
        {R"({"success":true)", -1, false},
        {"", -1, false},
        {"true", -1, false},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.reply);
        bool enabled = false;
        int rc = updt::hooks::kpti_setting_from_reply(c.reply, &enabled);
        // The value means something only when rc is 0, so any failure is folded into -1.
        EXPECT_EQ(rc == 0 ? (enabled ? 1 : 0) : -1, c.kpti);
        EXPECT_EQ(updt::hooks::webapi_reply_success(c.reply), c.success);
    }
}

}  // namespace
