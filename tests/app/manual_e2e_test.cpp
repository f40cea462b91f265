// The manual pages keep up with the program: every letter the command line
// accepts has its item in qeb(1), and every parameter that qeb -hh prints
// has its item in qebtab(5), with the default the program uses.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/options.h"
#include "base/ids.h"
#include "base/privilege.h"
#include "harness.h"

namespace {

std::vector<std::string> page_lines(const std::string& name)
{
    std::ifstream in(std::string(QEB_SOURCE_DIR) + "/man/" + name);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The text of a paragraph as a reader sees it, near enough: font escapes and
// macro names dropped, "\-" as "-", quotes removed.
std::string plain_text(const std::string& roff)
{
    std::string out;
    for (size_t i = 0; i < roff.size(); ++i) {
        if (roff[i] == '\\' && i + 1 < roff.size()) {
            char next = roff[i + 1];
            if (next == 'f' && i + 2 < roff.size()) {
                i += 2;  // \fB, \fR, \fI, \fP
                continue;
            }
            if (next == '-' || next == 'e') {
                out += next == '-' ? '-' : '\\';
                ++i;
                continue;
            }
        }
        if (roff[i] != '"')
            out += roff[i];
    }
    return out;
}

// The items of a page: for each ".TP" the first word of the tag line after
// its macro (".B", ".BI", ".BR"), mapped to the paragraph's plain text.
std::multimap<std::string, std::string> items(const std::vector<std::string>& lines)
{
    std::multimap<std::string, std::string> found;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] != ".TP")
            continue;
        std::istringstream tag(lines[i + 1]);
        std::string macro, word;
        tag >> macro >> word;
        if (macro != ".B" && macro != ".BI" && macro != ".BR")
            continue;
        std::string body;
        for (size_t j = i + 2; j < lines.size(); ++j) {
            const std::string& l = lines[j];
            if (l == ".TP" || l.rfind(".SH", 0) == 0 || l.rfind(".SS", 0) == 0 || l == ".PP")
                break;
            std::string text = l;
            if (!text.empty() && text[0] == '.') {  // a macro line: keep its words
                size_t blank = text.find(' ');
                text = blank == std::string::npos ? "" : text.substr(blank + 1);
            }
            body += plain_text(text) + " ";
        }
        found.emplace(plain_text(word), body);
    }
    return found;
}

TEST(ManualPages, EveryLetterOfTheCommandLineHasItsItem)
{
    std::multimap<std::string, std::string> page = items(page_lines("qeb.1"));
    ASSERT_FALSE(page.empty());
    std::string letters = QEB_MODE_LETTERS;
    for (const char* p = QEB_OPTION_LETTERS; *p; ++p)
        if (*p != ':')
            letters += *p;
    for (char letter : letters)
        EXPECT_EQ(page.count(std::string("-") + letter), 1u) << "-" << letter << " in qeb.1";
    EXPECT_EQ(page.count("--help"), 1u);
    EXPECT_EQ(page.count("--version"), 1u);
    // The special names and the exit statuses have theirs too.
    for (const char* name : {"vozuziv", "vuzurezo", "ruvidi", "Veve", "Qeb", "0", "1", "2"})
        EXPECT_EQ(page.count(name), 1u) << name << " in qeb.1";
}

// The value the page must give as the default of a keyword, from the line
// qeb -hh prints for it; empty for a flag (off unless written).
std::string default_in_page(const std::string& report_line, const std::string& device,
                            std::string* keyword)
{
    size_t colon = report_line.find(": ");
    if (colon != std::string::npos && report_line.find('=') == std::string::npos) {
        *keyword = report_line.substr(0, colon);
        return "";
    }
    size_t eq = report_line.find('=');
    *keyword = report_line.substr(0, eq);
    std::string value = report_line.substr(eq + 1);
    if (value == "\"(null)\"")
        return "none";
    if (value == "\"\"")
        return "empty";
    if (value.size() >= 2 && value.front() == '"')
        value = value.substr(1, value.size() - 2);
    if (*keyword == "size" && value.back() == 'K')  // shown in kilobytes
        value.pop_back();
    size_t at = value.find(device);  // the format command holds the device name
    if (at != std::string::npos)
        value.replace(at, device.size(), "%s");
    return value;
}

TEST(ManualPages, EveryParameterOfTheReportHasItsItemAndDefault)
{
    // The defaults: a table with one bare entry, and an environment that sets
    // no parameter.
    temp_dir dir;
    dir.write("qebtab", "plain\n");
    std::map<std::string, std::string> vars = {{"PATH", "/usr/bin:/bin"},
                                               {"QEBTAB", dir.file("qebtab")},
                                               {"QEBEXECLOG", ""},
                                               {"LANG", "C"}};
    run_result r = run_program(qeb_binary(), {"-hh", "-f", "plain"}, vars, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;

    std::multimap<std::string, std::string> page = items(page_lines("qebtab.5"));
    ASSERT_FALSE(page.empty());
    std::istringstream report(r.out);
    std::string line;
    int checked = 0;
    while (std::getline(report, line)) {
        // An indented line says what the run makes of the parameter above it.
        if (line.empty() || line.rfind("****", 0) == 0 || line.rfind("compile date", 0) == 0 ||
            line[0] == '\t')
            continue;
        std::string keyword;
        std::string value = default_in_page(line, "plain", &keyword);
        ++checked;
        auto item = page.find(keyword + (line.find('=') != std::string::npos ? "=" : ""));
        ASSERT_NE(item, page.end()) << keyword << " in qebtab.5";
        EXPECT_EQ(page.count(item->first), 1u) << keyword;
        if (value.empty())
            continue;
        const std::string& body = item->second;
        size_t stated = body.find("Default");
        ASSERT_NE(stated, std::string::npos) << keyword << ": " << body;
        EXPECT_NE(body.find(value, stated), std::string::npos)
            << keyword << " default " << value << ": " << body;
    }
    EXPECT_GT(checked, 70);
}

}  // namespace
