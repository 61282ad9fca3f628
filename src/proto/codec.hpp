#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bytes.hpp"
#include "key.hpp"
#include "keyring.hpp"
#include "message.hpp"
#include "packet_error.hpp"
#include "result.hpp"

namespace corvane::proto {

enum class PacketKind : std::uint8_t { Datagram = 0, Stream = 1 };

enum class CodecError : std::uint8_t { LabelTooLong, LimitTooSmall };
enum class SealError : std::uint8_t { TooLarge, NoMessages, MetadataTooLarge, InvalidVersionRange };

constexpr std::size_t kNonceSize = 24;
using Nonce = std::array<std::uint8_t, kNonceSize>;

constexpr std::uint8_t kWireVersion = 1;
constexpr std::size_t kMaxLabelBytes = 255;
constexpr std::size_t kPlainHeaderSize = 12;
constexpr std::size_t kSealedHeaderSize = 32;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSealedOverhead = kSealedHeaderSize + kTagSize;
// A count byte, a type byte and a length byte.
constexpr std::size_t kSmallestPayload = 3;

// What connection tasks need to check a stream's first header without the
// codec: the installed key ids (none for a plaintext node) and the first 4
// bytes of the label hash.
struct KeyringView {
    std::optional<std::vector<KeyId>> key_ids;
    std::array<std::uint8_t, 4> label_hash_prefix{};
};

// Seals messages into packets and opens received packets, in one mode for
// its whole life: plaintext (tagged with the label hash) or encrypted under
// a keyring.
class Codec {
public:
    static Result<Codec, CodecError> create(ByteView label, const PacketLimits& limits, std::optional<Keyring> keyring);

    // Appends one packet to `out`, or leaves `out` untouched on failure.
    Status<SealError> seal(PacketKind kind, std::span<const Message> messages, const Nonce& nonce, Bytes& out) const;

    // Checks and, when encrypted, decrypts `packet` in place. The payload's
    // views point into `packet`. A packet that fails authentication, or whose
    // key id is not installed, is left as it was.
    Result<ValidatedPayload, PacketError> open(PacketKind kind, std::span<std::uint8_t> packet) const;

    Status<KeyringOpError> install_key(Key key);
    Status<KeyringOpError> use_key(const Key& key);
    Status<KeyringOpError> remove_key(const Key& key);

    bool encrypted() const noexcept { return keyring_.has_value(); }
    const std::optional<Keyring>& keyring() const noexcept { return keyring_; }
    ByteView label() const noexcept { return label_; }
    const std::array<std::uint8_t, 8>& label_hash() const noexcept { return label_hash_; }
    const PacketLimits& limits() const noexcept { return limits_; }
    std::uint64_t limit(PacketKind kind) const noexcept {
        return kind == PacketKind::Datagram ? limits_.datagram : limits_.stream;
    }
    std::size_t overhead() const noexcept { return encrypted() ? kSealedOverhead : kPlainHeaderSize; }
    KeyringView key_view() const;

private:
    Codec(Bytes label, const std::array<std::uint8_t, 8>& hash, const PacketLimits& limits,
          std::optional<Keyring> keyring) noexcept;

    Bytes label_;
    std::array<std::uint8_t, 8> label_hash_;
    PacketLimits limits_;
    std::optional<Keyring> keyring_;
};

// The early check of a stream's first packet: only its first 8 bytes, no
// decryption. Codec::open repeats every check on the whole packet later.
Status<PacketError> peek_stream_header(const KeyringView& view, PacketKind kind, ByteView first_bytes) noexcept;

}  // namespace corvane::proto
