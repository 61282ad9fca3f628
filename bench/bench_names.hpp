#pragma once

// Names under which the benchmarks are registered; the summary looks their
// results up by these.
namespace corvane::bench::names {

inline constexpr const char* kSealOpenCodec = "seal_open/codec";
inline constexpr const char* kSealOpenRaw = "seal_open/raw_aead";
inline constexpr const char* kSealCodec = "seal/codec";
inline constexpr const char* kEncryptRaw = "seal/raw_aead";
inline constexpr const char* kOpenCodec = "open/codec";
inline constexpr const char* kDecryptRaw = "open/raw_aead";
inline constexpr const char* kValidateIterate = "decode/validate_iterate";
inline constexpr const char* kValidateIterateAllKinds = "decode/validate_iterate_all_kinds";
inline constexpr const char* kOpenIterate = "decode/open_iterate";

// The per-operation allocation counter every benchmark reports.
inline constexpr const char* kAllocsCounter = "allocs/op";

}  // namespace corvane::bench::names
