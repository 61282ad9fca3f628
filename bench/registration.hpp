#pragma once

namespace corvane::bench {

// Registered explicitly, in this order, so that each codec benchmark runs
// right beside its raw AEAD yardstick.
void register_codec_benchmarks();
void register_decode_benchmarks();

}  // namespace corvane::bench
