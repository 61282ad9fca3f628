#pragma once

// Conversions of Python values into the node's own values. All need the
// interpreter lock. Most give none on failure, leaving the error text to
// the caller; extract_seeds and extract_meta_changes raise their own.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "net/settings.hpp"
#include "proto/address.hpp"
#include "proto/key.hpp"
#include "py/api_error.hpp"
#include "py/python.hpp"

namespace corvane::py {

// The UTF-8 text of a str (or subclass); none for other objects or text
// that is not UTF-8 (the Python error is discarded).
std::optional<std::string> str_text(PyObject* value);

std::optional<proto::SocketAddress> parse_socket_addr(PyObject* value);

// The Python value of a `seeds` parameter: absent (None) stays absent; a
// str is refused, as is anything that is not a sequence; every item must
// be a str. None with a Python exception set on failure, and `*failed` set.
std::optional<std::vector<std::string>> extract_seeds_argument(PyObject* value, bool* failed);

// Absent stays absent; the first text that is not a seed ends the
// conversion with a ValueError.
std::optional<std::vector<net::Seed>> extract_seeds(std::optional<std::vector<std::string>> texts, ApiError* error);

std::optional<proto::Key> extract_key(PyObject* value);

std::optional<std::vector<std::pair<std::string, std::string>>> extract_str_mapping(PyObject* value);

// (key, value) with no value meaning delete. None with a Python exception
// set on failure: a TypeError for an item of items() that is not a pair or
// a key that is not a str, a ValueError for a value neither str nor None.
std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> extract_meta_changes(PyObject* dict);

std::optional<core::Duration> extract_seconds(PyObject* value);

}  // namespace corvane::py
