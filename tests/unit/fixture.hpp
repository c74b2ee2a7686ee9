// A temporary directory per test, removed with everything in it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <klib/list.h>

namespace testing_util {

// Gives each test its own scratch directory and turns the library's string lists into vectors that
// gtest can compare. TempDir creates the directory in its constructor, and its helpers take names
// relative to it. ListHolder owns one list, and its items method passes that list to the free
// function of the same name.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kest-unit.XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] std::string path(std::string_view name) const { return path_ + "/" + std::string(name); }
    [[nodiscard]] const std::string& dir() const { return path_; }

    std::string write(std::string_view name, std::string_view content) const
    {
        std::string p = path(name);
        // The unnamed stream closes at the end of this statement, so the content is on file before
        // the path is returned.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    [[nodiscard]] std::string read(std::string_view name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    [[nodiscard]] size_t entries() const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path_)) {
            ++n;
        }
        return n;
    }

private:
    std::string path_;
};

// The entries of a string list, in order.
inline std::vector<std::string> items(const KLIBCSzList* l)
{
    std::vector<std::string> v;
    for (int i = 0; i < l->count; ++i) {
        v.emplace_back(KLIBCSzListGet(l, i));
    }
    return v;
}

// Owns a string list for a test.
struct ListHolder {
    KLIBCSzList* l = KLIBCSzListAlloc(0);
    ListHolder() = default;
    ListHolder(const ListHolder&) = delete;
    ListHolder& operator=(const ListHolder&) = delete;
    ~ListHolder() { KLIBCSzListFree(l); }
    // The qualified name is needed because the member hides the free function.
    [[nodiscard]] std::vector<std::string> items() const { return testing_util::items(l); }
};

}  // namespace testing_util
