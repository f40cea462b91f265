// Hostile text for the configuration and side files an administrator or
// operator writes: mutated good lines, very long lines, NUL bytes, binary
// garbage, unbalanced quotes and brackets, huge and negative numbers, deep
// "|" lists, continued lines, thousands of lines, no final newline. Every
// generator draws from a caller's seeded engine, so a failing round is
// reproduced by its seed alone.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

// The seed of a fuzz loop: QEB_FUZZ_SEED when set, else the fixed default.
unsigned fuzz_seed(unsigned fallback);

// A whole file of hostile lines built around the given good lines (each
// round picks lines, damages some, adds the hostile kinds above). With
// allow_nul false no NUL byte appears (texts that travel in the environment
// or in argv).
std::string hostile_text(std::mt19937& random, const std::vector<std::string>& good_lines,
                         bool allow_nul = true);

// One hostile value for a keyword or an environment variable: numbers
// beyond every range, negative numbers, suffixes, error-name lists, quotes,
// garbage. Never contains NUL or a newline.
std::string hostile_value(std::mt19937& random);

// A run that ended by itself with one of the program's own statuses (0, 1
// or 2) and without a sanitizer report.
::testing::AssertionResult ended_cleanly(const run_result& r);

// Keep a failing input beside the test programs so that it outlives the
// temporary directory; returns its path for the failure message.
std::string keep_failing_input(const std::string& kind, unsigned seed, int round,
                               const std::string& content);

// One fuzz loop: `rounds` rounds, each with its own engine seeded from the
// seed and the round number. The body builds its input (left in `input`)
// and judges the run; a failing round keeps its input, prints the seed and
// the round, and the loop stops after three failures.
void fuzz_rounds(const std::string& kind, unsigned seed, int rounds,
                 const std::function<::testing::AssertionResult(std::mt19937& random,
                                                                std::string& input)>& body);
