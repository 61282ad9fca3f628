// Codec::open on arbitrary bytes in both modes and both kinds, checked
// against a plain model of the header checks; and seal-then-open round trips
// of every message list the input yields.
//
// Input: a packet, also read as a payload for the round trips.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <sodium.h>

#include "proto/bytes.hpp"
#include "proto/codec.hpp"
#include "proto/key.hpp"
#include "proto/keyring.hpp"
#include "proto/message.hpp"
#include "proto/packet_error.hpp"
#include "support/check.hpp"
#include "support/messages.hpp"

using namespace corvane::proto;
using corvane::Status;
using corvane::fuzz::check_decoded;
using corvane::fuzz::messages_equal;

namespace {

constexpr PacketLimits kLimits{1400, 3000, 512};

// The keys and label of the shared wire vectors, so that their packets make
// useful seeds; the ids and label hash are theirs too, written out here to
// check the library against.
constexpr std::array<std::uint8_t, 32> kKeyA = {0x9b, 0x13, 0x12, 0x21, 0xd8, 0xd9, 0xf8, 0xd0, 0xe7, 0xca, 0xc6,
                                                0xb0, 0x8d, 0x1c, 0xf0, 0x43, 0xfb, 0x40, 0x7d, 0x57, 0x33, 0xeb,
                                                0x70, 0x37, 0x56, 0xde, 0x46, 0xfc, 0xfc, 0x38, 0xbe, 0x98};
constexpr std::array<std::uint8_t, 32> kKeyB = {0x19, 0x93, 0x6e, 0x7d, 0x8e, 0x48, 0xfa, 0x7b, 0x01, 0xda, 0xc3,
                                                0x44, 0x3b, 0x08, 0xb6, 0x2f, 0xf3, 0x00, 0x43, 0x7d, 0xbf, 0x8e,
                                                0x20, 0x99, 0xc0, 0x33, 0xb0, 0x47, 0x96, 0xd0, 0x79, 0xfd};
constexpr KeyId kIdA = 0xb25859e6;
constexpr KeyId kIdB = 0xc4ffbc7b;
constexpr std::array<std::uint8_t, 8> kDefaultLabelHash = {0xf7, 0x87, 0x61, 0xcf, 0x8c, 0x36, 0x21, 0xe8};

constexpr Nonce kNonce = {0x00, 0x00, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00, 0x11, 0x22, 0x33, 0x44,
                          0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};

struct Codecs {
    Codec plain;
    Codec sealed;
};

Codec make_codec(std::optional<Keyring> keyring) {
    auto codec = Codec::create(as_bytes("default"), kLimits, std::move(keyring));
    FUZZ_CHECK(codec.ok());
    return std::move(codec).value();
}

const Codecs& codecs() {
    static const Codecs c = [] {
        std::vector<Key> keys;
        FUZZ_CHECK(sodium_init() >= 0);
        keys.emplace_back(kKeyA);
        keys.emplace_back(kKeyB);
        Codecs made{make_codec(std::nullopt), make_codec(Keyring(std::move(keys)))};
        FUZZ_CHECK(made.plain.label_hash() == kDefaultLabelHash);
        FUZZ_CHECK(made.sealed.label_hash() == kDefaultLabelHash);
        const auto ids = made.sealed.keyring()->ids();
        FUZZ_CHECK(ids.size() == 2 && ids[0] == kIdA && ids[1] == kIdB);
        return made;
    }();
    return c;
}

bool id_installed(const Codec& codec, KeyId id) {
    const auto ids = codec.keyring()->ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// What Codec::open must answer before any decryption or payload check, or
// nothing when the packet gets that far.
std::optional<PacketError> header_error(const Codec& codec, PacketKind kind, ByteView p) {
    using K = PacketErrorKind;
    if (p.size() > codec.limit(kind)) return K::TooLarge;
    if (p.size() < 4) return K::Truncated;
    if (p[0] != 'c' || p[1] != 'v') return K::BadMagic;
    if (p[2] != 1) return PacketError(K::UnsupportedVersion, p[2]);
    if (p[3] > 3) return K::ReservedFlags;
    if (((p[3] >> 1) & 1) != static_cast<int>(kind)) return K::KindMismatch;
    if (((p[3] & 1) != 0) != codec.encrypted()) return K::ModeMismatch;
    if (!codec.encrypted()) {
        if (p.size() < 12) return K::Truncated;
        if (!bytes_equal(p.subspan(4, 8), kDefaultLabelHash)) return K::LabelMismatch;
    } else if (p.size() < 48) {
        return K::Truncated;
    }
    return std::nullopt;
}

// XChaCha20-Poly1305 straight from libsodium, under the key in use, as the
// wire format lays it out: header, ciphertext, tag; the header and the label
// are the associated data.
Bytes reference_seal(PacketKind kind, ByteView payload) {
    Bytes packet = {'c', 'v', kWireVersion, static_cast<std::uint8_t>(static_cast<int>(kind) * 2 + 1)};
    put_u32(packet, kIdA);
    packet.insert(packet.end(), kNonce.begin(), kNonce.end());
    packet.insert(packet.end(), payload.begin(), payload.end());
    Bytes ad(packet.begin(), packet.begin() + kSealedHeaderSize);
    const ByteView label = as_bytes("default");
    ad.insert(ad.end(), label.begin(), label.end());
    std::array<std::uint8_t, kTagSize> tag{};
    unsigned long long tag_len = 0;
    std::uint8_t* text = packet.data() + kSealedHeaderSize;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(text, tag.data(), &tag_len, text, payload.size(), ad.data(),
                                                        ad.size(), nullptr, kNonce.data(), kKeyA.data());
    FUZZ_CHECK(tag_len == kTagSize);
    packet.insert(packet.end(), tag.begin(), tag.end());
    return packet;
}

// The cleartext of a sealed packet under the first installed key that
// authenticates it, or nothing.
std::optional<Bytes> reference_open(ByteView packet) {
    const KeyId id = load_u32(packet.data() + 4);
    Bytes ad(packet.begin(), packet.begin() + kSealedHeaderSize);
    const ByteView label = as_bytes("default");
    ad.insert(ad.end(), label.begin(), label.end());
    const ByteView text = packet.subspan(kSealedHeaderSize, packet.size() - kSealedOverhead);
    const std::uint8_t* tag = packet.data() + packet.size() - kTagSize;
    for (auto [key_id, key] : {std::pair{kIdA, &kKeyA}, std::pair{kIdB, &kKeyB}}) {
        if (key_id != id) continue;
        Bytes clear(text.size());
        if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(clear.data(), nullptr, text.data(), text.size(), tag,
                                                                ad.data(), ad.size(), packet.data() + 8,
                                                                key->data()) == 0)
            return clear;
    }
    return std::nullopt;
}

// Drains an opened payload; every message must be sound and point into the
// packet.
std::vector<Message> drain(ValidatedPayload payload, ByteView packet) {
    std::vector<Message> out;
    while (std::optional<Message> m = payload.next()) {
        check_decoded(*m, packet, kLimits.meta);
        out.push_back(*m);
    }
    FUZZ_CHECK(out.size() == std::size_t{payload.count()} - payload.unknown());
    return out;
}

void check_open(const Codec& codec, PacketKind kind, ByteView input) {
    Bytes packet(input.begin(), input.end());
    const std::optional<PacketError> expected = header_error(codec, kind, input);
    auto opened = codec.open(kind, packet);

    if (expected) {
        FUZZ_CHECK(!opened.ok() && opened.error() == *expected);
        FUZZ_CHECK(packet == Bytes(input.begin(), input.end()));
        return;
    }

    // Past the header only the payload checks remain in plaintext; they must
    // agree with validating the payload directly.
    if (!codec.encrypted()) {
        FUZZ_CHECK(packet == Bytes(input.begin(), input.end()));
        auto direct = validate_payload(input.subspan(kPlainHeaderSize), kLimits);
        FUZZ_CHECK(opened.ok() == direct.ok());
        if (!opened.ok()) {
            FUZZ_CHECK(opened.error() == direct.error());
            return;
        }
        FUZZ_CHECK(opened->count() == direct->count() && opened->unknown() == direct->unknown());
        const ByteView body = opened->bytes();
        FUZZ_CHECK(body.data() + body.size() == packet.data() + packet.size());
        drain(opened.value(), packet);
        return;
    }

    const KeyId id = load_u32(input.data() + 4);
    if (!id_installed(codec, id)) {
        FUZZ_CHECK(!opened.ok() && opened.error() == PacketError(PacketErrorKind::UnknownKeyId, id));
        FUZZ_CHECK(packet == Bytes(input.begin(), input.end()));
        return;
    }
    const std::optional<Bytes> cleartext = reference_open(input);
    if (!cleartext) {
        FUZZ_CHECK(!opened.ok() && opened.error().kind == PacketErrorKind::AuthFailed);
        FUZZ_CHECK(packet == Bytes(input.begin(), input.end()));
        return;
    }
    // A genuine packet, such as a seed from the vectors: decrypted in place,
    // then exactly as its cleartext validates.
    const ByteView decrypted = ByteView(packet).subspan(kSealedHeaderSize, cleartext->size());
    FUZZ_CHECK(bytes_equal(decrypted, *cleartext));
    auto direct = validate_payload(*cleartext, kLimits);
    FUZZ_CHECK(opened.ok() == direct.ok());
    if (!opened.ok()) {
        FUZZ_CHECK(opened.error() == direct.error());
        return;
    }
    FUZZ_CHECK(opened->count() == direct->count() && opened->unknown() == direct->unknown());
    drain(opened.value(), decrypted);
}

std::size_t choose(ByteView input, std::size_t n) {
    std::size_t h = input.size();
    for (std::uint8_t b : input) h = h * 31 + b;
    return h % n;
}

void check_round_trip(const Codec& codec, PacketKind kind, std::span<const Message> messages, ByteView input) {
    const Bytes prefix = {0xAA, 0xBB, 0xCC, 0xDD};
    Bytes out = prefix;
    const std::uint64_t size = payload_size(messages);
    const std::uint64_t budget = codec.limit(kind) - codec.overhead();
    const Status<SealError> sealed = codec.seal(kind, messages, kNonce, out);
    if (size > budget) {
        FUZZ_CHECK(!sealed.ok() && sealed.error() == SealError::TooLarge);
        FUZZ_CHECK(out == prefix);
        return;
    }
    FUZZ_CHECK(sealed.ok());
    FUZZ_CHECK(std::equal(prefix.begin(), prefix.end(), out.begin()));
    Bytes packet(out.begin() + 4, out.end());
    FUZZ_CHECK(packet.size() == size + codec.overhead());
    FUZZ_CHECK(packet[0] == 'c' && packet[1] == 'v' && packet[2] == kWireVersion);
    FUZZ_CHECK(packet[3] == static_cast<int>(kind) * 2 + (codec.encrypted() ? 1 : 0));
    Bytes payload;
    encode_messages(payload, messages);
    if (codec.encrypted()) {
        FUZZ_CHECK(packet == reference_seal(kind, payload));
    } else {
        FUZZ_CHECK(bytes_equal(ByteView(packet).subspan(4, 8), kDefaultLabelHash));
        FUZZ_CHECK(bytes_equal(ByteView(packet).subspan(kPlainHeaderSize), payload));
    }

    // Opened as the other kind, or by a codec of the other mode.
    const PacketKind other = kind == PacketKind::Datagram ? PacketKind::Stream : PacketKind::Datagram;
    const Codec& other_mode = codec.encrypted() ? codecs().plain : codecs().sealed;
    for (auto [opener, as] : {std::pair{&codec, other}, std::pair{&other_mode, kind}}) {
        Bytes copy = packet;
        const std::optional<PacketError> expected = header_error(*opener, as, copy);
        auto refused = opener->open(as, copy);
        FUZZ_CHECK(expected.has_value() && !refused.ok() && refused.error() == *expected);
        FUZZ_CHECK(copy == packet);
    }

    if (codec.encrypted()) {
        // A change to any byte after the key id must fail authentication and
        // leave the packet as received.
        Bytes tampered = packet;
        tampered[8 + choose(input, tampered.size() - 8)] ^= 0x01;
        const Bytes before = tampered;
        auto refused = codec.open(kind, tampered);
        FUZZ_CHECK(!refused.ok() && refused.error().kind == PacketErrorKind::AuthFailed);
        FUZZ_CHECK(tampered == before);
    }

    auto opened = codec.open(kind, packet);
    FUZZ_CHECK(opened.ok());
    FUZZ_CHECK(opened->count() == messages.size() && opened->unknown() == 0);
    const std::vector<Message> back = drain(opened.value(), packet);
    FUZZ_CHECK(back.size() == messages.size());
    for (std::size_t i = 0; i < back.size(); ++i) FUZZ_CHECK(messages_equal(back[i], messages[i]));
}

// Any payload bytes, sealed here under the key in use, must open exactly as
// validating them directly; a payload that fails validation is left
// decrypted in place.
void check_sealed_payload(PacketKind kind, ByteView payload) {
    const Codec& codec = codecs().sealed;
    Bytes packet = reference_seal(kind, payload);
    const Bytes sent = packet;
    auto opened = codec.open(kind, packet);
    if (packet.size() > codec.limit(kind)) {
        FUZZ_CHECK(!opened.ok() && opened.error().kind == PacketErrorKind::TooLarge);
        FUZZ_CHECK(packet == sent);
        return;
    }
    const ByteView cleartext = ByteView(packet).subspan(kSealedHeaderSize, payload.size());
    FUZZ_CHECK(bytes_equal(cleartext, payload));
    auto direct = validate_payload(payload, kLimits);
    FUZZ_CHECK(opened.ok() == direct.ok());
    if (!opened.ok()) {
        FUZZ_CHECK(opened.error() == direct.error());
        return;
    }
    FUZZ_CHECK(opened->count() == direct->count() && opened->unknown() == direct->unknown());
    FUZZ_CHECK(opened->bytes().data() + opened->bytes().size() == cleartext.data() + cleartext.size());
    const std::vector<Message> mine = drain(opened.value(), cleartext);
    const std::vector<Message> theirs = drain(direct.value(), payload);
    FUZZ_CHECK(mine.size() == theirs.size());
    for (std::size_t i = 0; i < mine.size(); ++i) FUZZ_CHECK(messages_equal(mine[i], theirs[i]));
}

void check_round_trips(std::span<const Message> messages, ByteView input) {
    for (const Codec* codec : {&codecs().plain, &codecs().sealed})
        for (PacketKind kind : {PacketKind::Datagram, PacketKind::Stream})
            check_round_trip(*codec, kind, messages, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    for (const Codec* codec : {&codecs().plain, &codecs().sealed})
        for (PacketKind kind : {PacketKind::Datagram, PacketKind::Stream}) check_open(*codec, kind, input);

    // A packet that opens in plaintext gives messages to seal again in both
    // modes.
    for (PacketKind kind : {PacketKind::Datagram, PacketKind::Stream}) {
        Bytes packet(input.begin(), input.end());
        auto opened = codecs().plain.open(kind, packet);
        if (!opened.ok()) continue;
        const std::vector<Message> messages = drain(opened.value(), packet);
        if (!messages.empty()) check_round_trips(messages, input);
    }

    for (PacketKind kind : {PacketKind::Datagram, PacketKind::Stream}) check_sealed_payload(kind, input);

    // The input read as a bare payload.
    auto payload = validate_payload(input, kLimits);
    if (payload.ok()) {
        const std::vector<Message> messages = drain(payload.value(), input);
        if (!messages.empty()) check_round_trips(messages, input);
    }

    Bytes out = {0x01};
    const Status<SealError> nothing = codecs().sealed.seal(PacketKind::Datagram, {}, kNonce, out);
    FUZZ_CHECK(!nothing.ok() && nothing.error() == SealError::NoMessages && out == Bytes{0x01});
    return 0;
}
