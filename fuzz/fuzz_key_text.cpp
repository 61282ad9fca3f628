// Key text parsing against a plain model, and encoding round trips, both of
// parsed keys and of raw key bytes taken from the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "proto/bytes.hpp"
#include "proto/key.hpp"
#include "proto/key_text.hpp"
#include "support/check.hpp"
#include "support/reference.hpp"

using namespace corvane::proto;
namespace ref = corvane::fuzz::reference;

namespace {

bool same_bytes(const Key& key, const ref::KeyBytes& bytes) { return bytes_equal(key.bytes(), bytes); }

ref::KeyBytes bytes_of(const Key& key) {
    ref::KeyBytes out{};
    std::copy(key.bytes().begin(), key.bytes().end(), out.begin());
    return out;
}

// The text of `key` must be the 44 characters of standard padded base64, and
// every accepted spelling of it must parse back to the same key.
void check_encoding(const Key& key) {
    const KeyText text = encode_key_text(key);
    const std::string_view view = text.view();
    FUZZ_CHECK(view.size() == KeyText::kLength);
    FUZZ_CHECK(view == ref::encode_key_text(bytes_of(key)));

    const std::string canonical(view);
    const std::string unpadded = canonical.substr(0, 43);
    for (const std::string& spelling :
         {canonical, unpadded, unpadded + "==", " \t" + canonical + "\r\n", "\u3000" + unpadded + "\u00a0"}) {
        auto back = parse_key_text(spelling);
        FUZZ_CHECK(back.ok() && *back == key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_key_text(text);

    // The model only reads UTF-8, which is all the Python layer can pass.
    if (ref::utf8_valid(ByteView(data, size))) {
        const auto expected = ref::parse_key_text(text);
        if (const auto* key = std::get_if<ref::KeyBytes>(&expected)) {
            FUZZ_CHECK(parsed.ok() && same_bytes(*parsed, *key));
        } else {
            FUZZ_CHECK(!parsed.ok() && parsed.error() == std::get<KeyTextError>(expected));
        }
    }
    if (parsed.ok()) check_encoding(*parsed);

    if (size >= kKeySize) check_encoding(Key(std::span<const std::uint8_t, kKeySize>(data, kKeySize)));
    return 0;
}
