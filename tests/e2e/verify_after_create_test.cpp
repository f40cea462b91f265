// Verifying in the run that writes (-cd, -ci) with the names an operator
// types, absolute or relative: the verifying pass finds every name the
// creation archived, so a clean run ends with status 0 and no W068.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(VerifyAfterCreate, AbsoluteAndRelativeNamesAreFoundAgain)
{
    temp_dir dir;
    dir.mkdir("data");
    dir.mkdir("data/sub");
    dir.write("data/sub/file", "contents\n");
    dir.write("data/top", "top\n");
    qeb_env env(dir);
    struct named_case {
        const char* mode;
        std::string name;
    };
    const std::vector<named_case> cases = {{"-cdv", dir.file("data")},
                                           {"-civ", dir.file("data")},
                                           {"-cdv", dir.file("data/sub")},
                                           {"-cdv", "data"},
                                           {"-cdv", "./data/sub"}};
    int n = 0;
    for (const named_case& c : cases) {
        std::string archive = dir.file("a" + std::to_string(n++) + ".qeb");
        run_result r = run_qeb(env, {c.mode, "-f", archive, c.name});
        EXPECT_EQ(r.status, 0) << c.mode << " " << c.name << ": " << r.err;
        EXPECT_EQ(message_codes(r.err), std::vector<std::string>{}) << c.name << ": " << r.err;
        // Listed by the creation and again by the verifying pass.
        EXPECT_EQ(count_of(r.out, "sub/file\n"), 2u) << c.mode << " " << c.name << ":\n" << r.out;
    }
}

}  // namespace
