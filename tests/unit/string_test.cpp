// Trimming, tokenising, Unicode upper-casing and comparison, error records.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <string>
#include <thread>

#include <klib/error.h>
#include <klib/list.h>
#include <klib/str.h>
#include <klib/unicode.h>

#include "fixture.hpp"

namespace {

// Compares the trimming, splitting, Unicode and error-record helpers with exact expected results.
// Trimming runs from a table whose rows are tried both in place and into a separate buffer. After
// many of the failing calls the last error code is read as well; that record belongs to one thread
// and outlives later successes, so its initial state is examined in a fresh thread.
struct TrimCase {
    const char* in;
    const char* out;
};

// Test names and failure messages show the case by name.
[[maybe_unused]] void PrintTo(const TrimCase& c, std::ostream* os)
{
    *os << c.in;
}

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, InPlaceAndCopy)
{
    const TrimCase& c = GetParam();
    std::string s = c.in;
    // A null destination means trimming in place; the result is the new length.
    EXPECT_EQ(KLIBCStrTrimSpace(s.data(), nullptr), static_cast<int>(std::strlen(c.out)));
    EXPECT_STREQ(s.c_str(), c.out);
    std::string t = c.in;
    char dest[64];
    EXPECT_EQ(KLIBCStrTrimSpace(t.data(), dest), static_cast<int>(std::strlen(c.out)));
    EXPECT_STREQ(dest, c.out);
    // With a destination given, the source must stay untouched.
    EXPECT_EQ(t, c.in);
}

// Blanks go first, then one pair of enclosing quotes, and blanks inside that pair stay. A lone
// quote or an unclosed one is kept, and \v and \f do not count as blanks.
INSTANTIATE_TEST_SUITE_P(Table, Trim,
                         ::testing::Values(TrimCase{"  a b \t\r\n", "a b"}, TrimCase{"\"", "\""},
                                           TrimCase{"\"\"", ""}, TrimCase{" \" x \" ", " x "},
                                           TrimCase{"\"a\"b\"", "a\"b"}, TrimCase{"\"ab", "\"ab"},
                                           TrimCase{"\v x \f", "\v x \f"}, TrimCase{"   ", ""},
                                           TrimCase{"", ""}));

TEST(TrimErrors, DestinationInsideString)
{
    char s[] = "  abc";
    EXPECT_EQ(KLIBCStrTrimSpace(s, s + 1), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_BAD_ARGUMENT);
    // The text has five characters, so s + 5 is its terminator, which still counts as inside the
    // string.
    EXPECT_EQ(KLIBCStrTrimSpace(s, s + 5), -1);
    EXPECT_EQ(KLIBCStrTrimSpace(nullptr, nullptr), -1);
}

TEST(Tokens, SkipEmptyFields)
{
    KLIBCSzList* list = KLIBCSzListAlloc(0);
    // Comma and blank both separate, and runs of them yield no empty fields: a, b and c remain.
    EXPECT_EQ(KLIBCStrTok(",,a,,b c,", ", ", &list), 3);
    EXPECT_STREQ(KLIBCSzListGet(list, 0), "a");
    EXPECT_STREQ(KLIBCSzListGet(list, 2), "c");
    EXPECT_EQ(KLIBCStrTok(nullptr, ",", &list), -1);
    KLIBCSzListFree(list);

    char text[] = "==k==v=";
    char* cursor = text;
    EXPECT_STREQ(KLIBCStrSepNonEmpty(&cursor, "="), "k");
    EXPECT_STREQ(KLIBCStrSepNonEmpty(&cursor, "="), "v");
    EXPECT_EQ(KLIBCStrSepNonEmpty(&cursor, "="), nullptr);
    // A used-up cursor can be passed again and keeps giving null.
    EXPECT_EQ(KLIBCStrSepNonEmpty(&cursor, "="), nullptr);
}

TEST(Unicode, UpperCase)
{
    char buf[32];
    // Bytes, not characters: STRASSE takes 7, the two blanks 2, and the two other letters 2 each,
    // 13 together.
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper("straße ǆ é", buf, sizeof buf), 13);
    EXPECT_STREQ(buf, "STRASSE Ǆ É");
    std::memset(buf, 'x', sizeof buf);
    // Three letters and the terminator need 4 bytes. The full length is returned even so, which
    // lets a caller measure with a null buffer of size 0.
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper("abc", buf, 3), 3);
    EXPECT_STREQ(buf, "") << "a result that does not fit leaves the destination empty";
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper("abc", nullptr, 0), 3);
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper("", buf, 4), 0);
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper("abc", nullptr, 4), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_BAD_ARGUMENT);
    // These two bytes never occur in UTF-8.
    EXPECT_EQ(KLIBCUnicodeUtf8StrUpper("\xff\xfe", buf, sizeof buf), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_CONVERT);
}

TEST(Unicode, CaseInsensitiveComparison)
{
    EXPECT_EQ(KLIBCUnicodeUtf8StrCaseCmp("Volume1", "VOLUME1"), 0);
    // The sharp s compares equal to SS, so strings of different length can match.
    EXPECT_EQ(KLIBCUnicodeUtf8StrCaseCmp("straße", "STRASSE"), 0);
    EXPECT_EQ(KLIBCUnicodeUtf8StrCaseCmp("a", "B"), -1);
    EXPECT_EQ(KLIBCUnicodeUtf8StrCaseCmp("b", "A"), 1);
    // The value -2 keeps a failure apart from -1, which means "less".
    EXPECT_EQ(KLIBCUnicodeUtf8StrCaseCmp(nullptr, "A"), -2);
    EXPECT_EQ(KLIBCUnicodeOpenCollator(), KLIBCUnicodeOpenCollator());
}

TEST(ErrorRecord, PerThreadAndSticky)
{
    std::thread([] {
        EXPECT_EQ(KLIBCLastErrorCode(), 0U);
        EXPECT_EQ(KLIBCLastErrorLine(), 0);
        EXPECT_EQ(KLIBCLastErrorFile(), nullptr);
        // This failing lookup fills the thread's empty record; the function name checked at the
        // end comes from it.
        EXPECT_EQ(KLIBCSzListGet(nullptr, 0), nullptr);
        uint32_t code = KLIBCLastErrorCode();
        int line = KLIBCLastErrorLine();
        char buf[8];
        std::strcpy(buf, "x");
        EXPECT_EQ(KLIBCStrTrimSpace(buf, nullptr), 1);
        EXPECT_EQ(KLIBCLastErrorCode(), code) << "a success leaves the record alone";
        EXPECT_EQ(KLIBCLastErrorLine(), line);
        EXPECT_STREQ(KLIBCLastErrorFile(), "list_get");
    }).join();
}

TEST(ErrorLog, AppendsOneLineFeed)
{
    testing_util::TempDir t;
    std::string p = t.path("log");
    EXPECT_EQ(KLIBCErrorLogSet(p.c_str(), "one\n"), 0);
    EXPECT_EQ(KLIBCErrorLogSet(p.c_str(), "two"), 0);
    // The line feed is added even after a text that ends in one, and the second call appends to
    // the first.
    EXPECT_EQ(t.read("log"), "one\n\ntwo\n");
    EXPECT_EQ(KLIBCErrorLogSet(t.path("missing/log").c_str(), "x"), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_OPEN);
    EXPECT_EQ(KLIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_BAD_ARGUMENT);
}

}  // namespace
