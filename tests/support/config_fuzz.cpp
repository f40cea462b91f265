// Hostile text generators for the configuration fuzz loops.
#include "config_fuzz.h"

#include <cstdlib>
#include <fstream>

namespace {

// A number in [low, high] from the engine.
size_t pick(std::mt19937& random, size_t low, size_t high)
{
    // Both ends are included and low must not exceed high, so callers that pass size() - 1 need a
    // non-empty container.
    return std::uniform_int_distribution<size_t>(low, high)(random);
}

// Random bytes, any value (NUL only when allowed, newline never).
std::string garbage(std::mt19937& random, size_t length, bool allow_nul)
{
    std::string out;
    while (out.size() < length) {
        char c = static_cast<char>(pick(random, 0, 255));
        // A rejected byte is drawn again, not dropped, so the result has exactly the wanted
        // length. A newline would split the caller's line in two.
        if ((c == '\0' && !allow_nul) || c == '\n')
            continue;
        out += c;
    }
    return out;
}

// The entries include both sides of the 32-bit limits, such as 4294967295 and 4294967296. None
// holds a newline or NUL, which hostile_value relies on when it returns one directly.
const char* const numbers[] = {
    "99999999999999999999999999", "4294967295", "4294967296", "2147483647", "2147483648",
    "-1", "-2147483648", "-99999999999", "0", "00000000000000000000001", "0x", "0xffffffffffff",
    "1e99", "4g", "4095m", "99999999999999k", "1b", "-5m", "077777777777", "08", "", "=", "1.5k",
};
// These too must stay free of NUL and newline, because damage inserts them whatever allow_nul
// says.
const char* const specials[] = {"\"", "'", "[", "]", "\\", "\\(", "\\)", "\\{", "\\}", "|",
                                "*", "?", "!", "#", "#+", "=", "%s", "%n", "//", "..",
                                "\t", "\r", "\x7f", "\xff", "[!", "[]", "\\7777"};

// A good line damaged a little: bytes replaced, inserted or removed.
std::string damage(std::mt19937& random, std::string line, bool allow_nul)
{
    size_t edits = pick(random, 1, 4);
    for (size_t i = 0; i < edits; ++i) {
        // The position is drawn anew for each edit since the previous one may have changed the
        // length. In an empty line it is 0, which is valid for the inserts; replacing and erasing
        // are skipped there.
        size_t at = line.empty() ? 0 : pick(random, 0, line.size() - 1);
        switch (pick(random, 0, 3)) {
        case 0:
            if (!line.empty())
                line[at] = garbage(random, 1, allow_nul)[0];
            break;
        case 1:
            line.insert(at, specials[pick(random, 0, std::size(specials) - 1)]);
            break;
        case 2:
            line.insert(at, numbers[pick(random, 0, std::size(numbers) - 1)]);
            break;
        default:
            if (!line.empty())
                line.erase(at, pick(random, 1, 8));
            break;
        }
    }
    return line;
}

// A deep "|" list of names or error names.
std::string bar_list(std::mt19937& random)
{
    std::string out;
    size_t count = pick(random, 50, 3000);
    for (size_t i = 0; i < count; ++i) {
        // About one separator in ten has blanks around it, so both spellings occur in one list.
        // The running number keeps the device names apart.
        if (i)
            out += pick(random, 0, 9) == 0 ? " | " : "|";
        out += pick(random, 0, 1) ? "EIO" : "/dev/n" + std::to_string(i);
    }
    return out;
}

}  // namespace

unsigned fuzz_seed(unsigned fallback)
{
    // A value that does not start with a number is read as 0 and still replaces the fallback.
    if (const char* given = getenv("QEB_FUZZ_SEED"))
        return static_cast<unsigned>(strtoul(given, nullptr, 10));
    return fallback;
}

std::string hostile_value(std::mt19937& random)
{
    // Numbers take two of the seven cases and so come up twice as often as each other kind.
    switch (pick(random, 0, 6)) {
    case 0:
    case 1:
        return numbers[pick(random, 0, std::size(numbers) - 1)];
    case 2:
        return bar_list(random);
    case 3:
        // One character repeated 500 to 5000 times. The index stops at 4, the last of the five
        // characters, so the literal's closing NUL is never picked.
        return std::string(pick(random, 500, 5000), "a9/\"'"[pick(random, 0, 4)]);
    case 4:
        return garbage(random, pick(random, 1, 40), false);
    case 5:
        return damage(random, numbers[pick(random, 0, std::size(numbers) - 1)], false);
    default:
        return specials[pick(random, 0, std::size(specials) - 1)];
    }
}

std::string hostile_text(std::mt19937& random, const std::vector<std::string>& good_lines,
                         bool allow_nul)
{
    // Mostly a few dozen lines; now and then thousands.
    size_t count = pick(random, 0, 9) == 0 ? pick(random, 2000, 5000) : pick(random, 1, 40);
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        const std::string& good = good_lines[pick(random, 0, good_lines.size() - 1)];
        std::string line;
        // Long texts use only the first two cases, plain and damaged lines. Otherwise thousands of
        // lines could each grow by kilobytes.
        switch (count > 100 ? pick(random, 0, 1) : pick(random, 0, 9)) {
        case 0: line = good; break;
        case 1: line = damage(random, good, allow_nul); break;
        case 2: {  // very long line
            // The length is a minimum, as the last piece may run past it. The blank added after
            // the good line makes the loop advance even when that line is empty.
            size_t length = pick(random, 500, 6000);
            while (line.size() < length)
                line += pick(random, 0, 1) ? good + " " : std::string(100, 'L');
            break;
        }
        case 3:  // NUL bytes inside
            line = good;
            // The NUL needs the counted constructor, because a literal "\0" would convert to an
            // empty string. Where NUL is barred, byte 1 stands in as another control character.
            line.insert(pick(random, 0, line.size()), allow_nul ? std::string(1, '\0') : "\x01");
            break;
        case 4: line = garbage(random, pick(random, 1, 300), allow_nul); break;
        case 5: {  // unbalanced quotes and brackets
            line = good;
            // Each character goes in alone at its own random place, so pairs match only by chance.
            for (size_t k = pick(random, 1, 5); k > 0; --k)
                line.insert(pick(random, 0, line.size()), std::string(1, "\"'[](){}"[pick(random, 0, 7)]));
            break;
        }
        case 6: line = good + " " + hostile_value(random); break;
        case 7: line = good + "|" + bar_list(random); break;
        case 8: line = good + " \\"; break;  // continued on the next line
        default: line = std::string(pick(random, 0, 3), ' ') + good; break;
        }
        text += line;
        if (i + 1 < count || pick(random, 0, 1))
            text += '\n';  // half the files end without a final newline
    }
    return text;
}

::testing::AssertionResult ended_cleanly(const run_result& r)
{
    // This test comes first because a timed-out run is killed and would otherwise be reported as
    // status 137.
    if (r.timed_out)
        return ::testing::AssertionFailure() << "timed out";
    // Sanitizer reports are looked for before the status, so the failure shows the report itself.
    // They count even when the status is within 0 to 2.
    for (const char* sign : {"AddressSanitizer", "LeakSanitizer", "runtime error", "UndefinedBehavior"})
        if (r.err.find(sign) != std::string::npos)
            return ::testing::AssertionFailure() << r.err.substr(0, 4000);
    if (r.status < 0 || r.status > 2)
        return ::testing::AssertionFailure() << "status " << r.status << "\n" << r.err.substr(0, 4000);
    return ::testing::AssertionSuccess();
}

std::string keep_failing_input(const std::string& kind, unsigned seed, int round,
                               const std::string& content)
{
    // Kind "tab", seed 7, round 3 gives cfgfuzz_tab_seed7_round3; repeating the same round
    // overwrites the file.
    std::string kept = std::string(QEB_TEST_BINARY_DIR) + "/cfgfuzz_" + kind + "_seed" +
                       std::to_string(seed) + "_round" + std::to_string(round);
    std::ofstream(kept, std::ios::binary) << content;
    return kept;
}

void fuzz_rounds(const std::string& kind, unsigned seed, int rounds,
                 const std::function<::testing::AssertionResult(std::mt19937& random,
                                                                std::string& input)>& body)
{
    int failures = 0;
    for (int round = 0; round < rounds && failures < 3; ++round) {
        // The engine depends only on seed and round, so a round can be repeated without the ones
        // before it. Seed 1 round 2 starts from 1000005, and the unsigned product may wrap without
        // harm.
        std::mt19937 random(seed * 1000003u + static_cast<unsigned>(round));
        std::string input;
        ::testing::AssertionResult verdict = body(random, input);
        if (!verdict) {
            // This failure does not end the test, so later rounds still run until the third
            // failure.
            ADD_FAILURE() << kind << ": seed " << seed << " round " << round << ", input kept in "
                          << keep_failing_input(kind, seed, round, input) << "\n"
                          << verdict.message();
            ++failures;
        }
    }
}
