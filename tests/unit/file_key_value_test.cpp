// Key-value files: reading, rewriting, and what a failed rewrite leaves.
#include <gtest/gtest.h>

#include <ostream>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <klib/error.h>
#include <klib/file.h>

#include "fixture.hpp"

namespace {

using testing_util::TempDir;

// Tests how key-value files are read, rewritten and compared with an expected answer. One table
// feeds file contents to the reader and checks the returned length, the buffer and the error
// record; a second compares a file before and after a rewrite. The tests after it cover what a
// table cannot show: owner and mode, links, a directory in place of the file, and a full file
// system. The error record is shared state, so it is cleared where an old code could pass for a
// new one.
struct GetCase {
    const char* name;
    std::string content;
    const char* key;
    int flags;
    int size;  // buffer size; 0 with no buffer
    // The value's length plus one for the closing NUL, so "value" gives 6 and an empty value gives
    // 1. 0 means that the key was not found and -1 that the call failed.
    int result;
    const char* value;  // expected buffer content when result > 0
    uint32_t error;     // expected record when result <= 0
};

// Test names and failure messages show the case by name.
[[maybe_unused]] void PrintTo(const GetCase& c, std::ostream* os)
{
    *os << c.name;
}

// An equals sign with nothing after it counts as no key, while blanks or empty quotes after it
// give an empty value. The size must cover the NUL: "abcd" fails with 4 and fits with 5. Contents
// with a NUL pass their length, since std::string would otherwise stop at it; in the file such a
// line ends at the NUL, so "ab" is read from the first and no key from the second.
const GetCase kGetCases[] = {
    {"Plain", "key=value\n", "key", 0, 64, 6, "value", 0},
    {"NothingAfterEquals", "key=\n", "key", 0, 64, 0, "", KLIB_ERR_KEY_NOT_FOUND},
    {"NoEquals", "key\n", "key", 0, 64, 0, "", KLIB_ERR_KEY_NOT_FOUND},
    {"BlanksOnly", "key=   \n", "key", 0, 64, 1, "", 0},
    {"EmptyQuotes", "key=\"\"\n", "key", 0, 64, 1, "", 0},
    {"TrimmedQuoted", " key = \"a b\" \n", "key", 0, 64, 4, "a b", 0},
    {"QuotedKey", "\"key\"=x\n", "key", 0, 64, 2, "x", 0},
    {"Comment", "#key=x\n", "key", 0, 64, 0, "", KLIB_ERR_KEY_NOT_FOUND},
    {"CommentAfterBlank", " #key=x\n", "key", 0, 64, 0, "", KLIB_ERR_KEY_NOT_FOUND},
    {"SemicolonComment", ";key=x\nkey=y\n", "key", 0, 64, 2, "y", 0},
    {"LongerKey", "key2=x\n", "key", 0, 64, 0, "", KLIB_ERR_KEY_NOT_FOUND},
    {"EqualsInValue", "key=a=b\n", "key", 0, 64, 4, "a=b", 0},
    {"InnerQuote", "key=\"a\"b\"\n", "key", 0, 64, 4, "a\"b", 0},
    {"UnclosedQuote", "key=\"ab\n", "key", 0, 64, 4, "\"ab", 0},
    {"FirstOccurrence", "key=1\nkey=2\n", "key", 0, 64, 2, "1", 0},
    {"LastOccurrence", "key=1\nkey=2\n", "key", KLIB_KV_LAST, 64, 2, "2", 0},
    {"CaseMatters", "KEY=1\n", "key", 0, 64, 0, "", KLIB_ERR_KEY_NOT_FOUND},
    {"CrLf", "a=1\r\nkey=\"v\"\r\n", "key", 0, 64, 2, "v", 0},
    {"NoFinalNewline", "a=1\nkey=last", "key", 0, 64, 5, "last", 0},
    {"BufferExactlyTooSmall", "key=abcd\n", "key", 0, 4, -1, "", KLIB_ERR_BUFFER_TOO_SMALL},
    {"BufferFits", "key=abcd\n", "key", 0, 5, 5, "abcd", 0},
    {"SizeQuery", "key=abcd\n", "key", 0, 0, 5, nullptr, 0},
    {"NulInLine", std::string("key=ab\0cd\nother=1\n", 18), "key", 0, 64, 3, "ab", 0},
    {"NulBeforeKey", std::string("\0key=x\nkey=y\n", 13), "key", 0, 64, 2, "y", 0},
    {"LongLine", "key=" + std::string(100000, 'v') + "\n", "key", 0, 64, -1, "", KLIB_ERR_BUFFER_TOO_SMALL},
    {"AfterLongLine", std::string(200000, 'x') + "\nkey=ok\n", "key", 0, 64, 3, "ok", 0},
    {"Empty", "", "key", 0, 64, 0, "", KLIB_ERR_KEY_NOT_FOUND},
};

class GetKeyValue : public ::testing::TestWithParam<GetCase> {};

TEST_P(GetKeyValue, Reads)
{
    const GetCase& c = GetParam();
    TempDir t;
    std::string path = t.write("conf", c.content);
    // The filling shows later whether a failed read wrote into the buffer. One byte is kept even
    // for the size query, which passes a null pointer instead.
    std::string buf(static_cast<size_t>(c.size > 0 ? c.size : 1), '#');
    // Without this, a record left by an earlier case could satisfy the check of the error code
    // below.
    KLIBCLastErrorSet(0, nullptr, 0);
    int rc = KLIBCFileGetKeyValue(path.c_str(), c.key, c.size > 0 ? buf.data() : nullptr, c.size, c.flags);
    EXPECT_EQ(rc, c.result);
    if (rc > 0 && c.value != nullptr) {
        EXPECT_STREQ(buf.c_str(), c.value);
    }
    if (rc <= 0) {
        EXPECT_EQ(KLIBCLastErrorCode(), c.error);
        EXPECT_STREQ(KLIBCLastErrorFile(), "file_get_key_value");
    }
    if (rc == -1) {
        EXPECT_EQ(buf[0], '#') << "a failed read must leave the buffer untouched";
    }
    EXPECT_EQ(t.read("conf"), c.content);
}

INSTANTIATE_TEST_SUITE_P(Table, GetKeyValue, ::testing::ValuesIn(kGetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GetKeyValueErrors, ArgumentsAndMissingFile)
{
    char buf[8];
    EXPECT_EQ(KLIBCFileGetKeyValue("/nonexistent/conf", "k", buf, sizeof buf, 0), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_OPEN);
    EXPECT_EQ(KLIBCFileGetKeyValue(nullptr, "k", buf, sizeof buf, 0), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_BAD_ARGUMENT);
    // A null buffer is accepted only with size 0, as in the SizeQuery row; with a size of 4 it is
    // an error.
    EXPECT_EQ(KLIBCFileGetKeyValue("/x", "k", nullptr, 4, 0), -1);
    EXPECT_EQ(KLIBCFileGetKeyValue("/x", "k", buf, sizeof buf, -1), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_BAD_ARGUMENT);
}

// A null format gives key=value and a newline. A given format receives the key first and the value
// second, and supplies its own line end.
struct SetCase {
    const char* name;
    const char* before;  // nullptr: no file
    const char* key;
    const char* value;
    const char* format;
    const char* after;
};

// Test names and failure messages show the case by name.
[[maybe_unused]] void PrintTo(const SetCase& c, std::ostream* os)
{
    *os << c.name;
}

// The key is passed to the format as it stands in the file, so " key " keeps its blanks. A line
// with the bare key is replaced too, although the reader does not count it as a find. Only the
// first match stays, later ones are dropped. In CrLfLinesKept the new line ends in a plain
// newline, and the others keep their own ends.
const SetCase kSetCases[] = {
    {"CreatesMissing", nullptr, "k", "v", nullptr, "k=v\n"},
    {"Replaces", "a=1\nk=old\nb=2\n", "k", "new", nullptr, "a=1\nk=new\nb=2\n"},
    {"Appends", "a=1\n", "k", "v", nullptr, "a=1\nk=v\n"},
    {"AppendsAfterUnterminatedLine", "a=1", "k", "v", nullptr, "a=1\nk=v\n"},
    {"DropsLaterDuplicates", "k=1\nx=2\nk=3\n", "k", "v", nullptr, "k=v\nx=2\n"},
    {"KeepsKeyTextAndQuotes", " key =old\n", "key", "new", "%s=\"%s\"\n", " key =\"new\"\n"},
    {"KeepsCommentsAndSections", "# c\n[s]\n\nk=1\n;k=2\n", "k", "v", nullptr, "# c\n[s]\n\nk=v\n;k=2\n"},
    {"ValueWithNewlineIsVerbatim", "", "k", "a\nb", nullptr, "k=a\nb\n"},
    {"KeylessLineCarryingKey", "k\nz=1\n", "k", "v", nullptr, "k=v\nz=1\n"},
    {"CrLfLinesKept", "a=1\r\nk=2\r\n", "k", "v", nullptr, "a=1\r\nk=v\n"},
};

class SetKeyValue : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetKeyValue, Rewrites)
{
    const SetCase& c = GetParam();
    TempDir t;
    if (c.before != nullptr) {
        t.write("conf", c.before);
    }
    EXPECT_EQ(KLIBCFileSetKeyValue(t.path("conf").c_str(), c.key, c.value, c.format), 1);
    EXPECT_EQ(t.read("conf"), c.after);
    // The file itself must be the one entry left in the directory.
    EXPECT_EQ(t.entries(), 1U) << "no temporary file may remain";
}

INSTANTIATE_TEST_SUITE_P(Table, SetKeyValue, ::testing::ValuesIn(kSetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetKeyValueFile, KeepsOwnerAndMode)
{
    TempDir t;
    std::string p = t.write("conf", "k=1\n");
    // Giving the file to another user needs root. The owner is set before the mode, because chown
    // can clear the set-user-ID bit that 04640 contains; a rewrite that makes a new file has to
    // keep to the same order.
    ASSERT_EQ(::chown(p.c_str(), 12, 34), 0);
    ASSERT_EQ(::chmod(p.c_str(), 04640), 0);
    ASSERT_EQ(KLIBCFileSetKeyValue(p.c_str(), "k", "2", nullptr), 1);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04640U);
    EXPECT_EQ(st.st_uid, 12U);
    EXPECT_EQ(st.st_gid, 34U);
}

TEST(SetKeyValueFile, LinkIsReplacedByRegularFile)
{
    // The new content takes over the link's own name, so the target is left as it was. A
    // configuration file reached through a link therefore parts from its target at the first
    // rewrite.
    TempDir t;
    std::string target = t.write("target", "k=1\n");
    ASSERT_EQ(::symlink(target.c_str(), t.path("link").c_str()), 0);
    ASSERT_EQ(KLIBCFileSetKeyValue(t.path("link").c_str(), "k", "2", nullptr), 1);
    struct stat st {};
    ASSERT_EQ(::lstat(t.path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(t.read("link"), "k=2\n");
    EXPECT_EQ(t.read("target"), "k=1\n");
}

TEST(SetKeyValueFile, DirectoryIsRefused)
{
    TempDir t;
    ASSERT_EQ(::mkdir(t.path("d").c_str(), 0755), 0);
    EXPECT_EQ(KLIBCFileSetKeyValue(t.path("d").c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_OPEN);
}

TEST(SetKeyValueFile, FullFileSystemLeavesOriginalWhole)
{
    TempDir t;
    // The test process has a private mount namespace: a tiny tmpfs here
    // is seen by nobody else.
    std::string dir = t.path("small");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mount("kest-test", dir.c_str(), "tmpfs", 0, "size=16k"), 0);
    // The original has 4 + 6000 + 1 = 6005 bytes and takes two pages of 4 KiB; the filler takes
    // the other two. The 16 KiB are then used up, so no new data fits beside the original.
    std::string original = "k=1\n" + std::string(6000, 'x') + "\n";
    std::string path = dir + "/conf";
    // The stream is a temporary that closes at the end of the statement, so the data is in the
    // file before the rewrite starts.
    std::ofstream(path) << original;
    std::ofstream(dir + "/filler") << std::string(8192, 'f');

    std::string big(64 * 1024, 'v');
    EXPECT_EQ(KLIBCFileSetKeyValue(path.c_str(), "k", big.c_str(), nullptr), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_WRITE);
    // This stream is still open at the unmount below. MNT_DETACH allows that, where a plain
    // unmount would report the file system as busy.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), original);
    // conf and filler make two; a third entry would be a half-written file left behind.
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    EXPECT_EQ(n, 2U) << "the temporary file must be gone";
    ::umount2(dir.c_str(), MNT_DETACH);
}

TEST(CheckKeyValue, Answers)
{
    TempDir t;
    std::string p = t.write("conf", "a=\"YES\"\nb=no\nc=\n");
    // The last argument is the answer for a key without a value, and 7 cannot be confused with a
    // real 0 or 1. The comparison ignores case, so "YES" matches yes. c= counts as missing, as it
    // does for the reader, but a file that cannot be opened gives 0 and not the default.
    EXPECT_EQ(KLIBCFileCheckKeyValue(p.c_str(), "a", "yes", 7), 1);
    EXPECT_EQ(KLIBCFileCheckKeyValue(p.c_str(), "b", "yes", 7), 0);
    EXPECT_EQ(KLIBCFileCheckKeyValue(p.c_str(), "c", "yes", 7), 7);
    EXPECT_EQ(KLIBCFileCheckKeyValue(p.c_str(), "missing", "yes", 7), 7);
    KLIBCLastErrorSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCFileCheckKeyValue(t.path("none").c_str(), "a", "yes", 7), 0);
    // The record names the reader that failed, not the checker.
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_OPEN);
    EXPECT_STREQ(KLIBCLastErrorFile(), "file_get_key_value");
}

}  // namespace
