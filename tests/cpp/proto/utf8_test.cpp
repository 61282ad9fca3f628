#include <gtest/gtest.h>

#include "proto/bytes.hpp"
#include "test_support.hpp"

namespace corvane::proto {
namespace {

using test_support::from_hex;

// Node names and metadata texts share this check; the strict reading refuses
// surrogates, overlong forms and anything above U+10FFFF.
TEST(Utf8, StrictValidity) {
    struct Case {
        const char* hex;
        bool valid;
    };
    const Case cases[] = {
        {"", true},          {"41", true},  {"7f", true}, {"c2a9", true},  // U+00A9
        {"dfbf", true},                                                    // U+07FF
        {"e0a080", true},                                                  // U+0800
        {"ed9fbf", true},                                                  // U+D7FF, just below the surrogates
        {"ee8080", true},                                                  // U+E000, just above them
        {"efbfbf", true},                                                  // U+FFFF
        {"f0908080", true},                                                // U+10000
        {"f48fbfbf", true},                                                // U+10FFFF
        {"80", false},                                                     // lone continuation byte
        {"c0af", false},                                                   // overlong "/"
        {"c1bf", false},                                                   // overlong
        {"e08080", false},                                                 // overlong U+0000
        {"e09fbf", false},                                                 // overlong U+07FF
        {"eda080", false},                                                 // U+D800
        {"edbfbf", false},                                                 // U+DFFF
        {"f08fbfbf", false},                                               // overlong U+FFFF in four bytes
        {"f4908080", false},                                               // U+110000
        {"f5808080", false},                                               // lead byte beyond the range
        {"ff", false},       {"c2", false},                                // cut short
        {"e0a0", false},                                                   // cut short
        {"f09080", false},                                                 // cut short
        {"c241", false},                                                   // continuation missing
        {"41c3a9ff", false},                                               // valid start, invalid end
    };
    for (const Case& c : cases) {
        Bytes b = from_hex(c.hex);
        EXPECT_EQ(is_valid_utf8(b), c.valid) << c.hex;
    }
}

}  // namespace
}  // namespace corvane::proto
