#pragma once

// Metadata as the node methods edit it: the changes of update_meta applied
// to a list of pairs, and the encoder's faults as the Python layer's errors.
// No interpreter needed, so both can be checked directly.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/meta_encode.hpp"
#include "proto/bytes.hpp"
#include "proto/result.hpp"
#include "py/api_error.hpp"

namespace corvane::py {

// A key with its new value, or no value to delete it.
using MetaChange = std::pair<std::string, std::optional<std::string>>;

// Each change applied to the list as the earlier ones left it: a present
// key keeps its place (new value, or removed); an absent key with a value
// goes to the end; deleting an absent key does nothing. `pairs` has unique
// keys (it is the node's own list); `changes` may repeat one. Linear in the
// number of pairs and changes.
void apply_meta_changes(std::vector<net::MetaPair>& pairs, std::span<const MetaChange> changes);

// The metadata bytes for `pairs`, or the error a node method reports:
// a bad key as a ValueError on "meta", too large as MetaTooLarge.
Result<proto::Bytes, ApiError> encode_node_meta(std::span<const net::MetaPair> pairs, std::uint64_t limit);

}  // namespace corvane::py
