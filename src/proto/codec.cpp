/*
 * Seals messages into packets and opens received packets, in plain or encrypted mode depending on
 * whether a keyring is present. Every packet starts with two magic bytes, the wire version and a
 * flags byte. A plain packet continues with an 8-byte hash of the label; an encrypted one
 * continues with a 4-byte key id and a 24-byte nonce, then the payload and a tag. Open tries each
 * installed key carrying the packet's id and validates the payload only after a tag verifies. The
 * keyring calls change which keys are held, and peek_stream_header checks a stream's first bytes
 * against a copy of the key ids without any key.
 */
#include "codec.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "hash.hpp"
#include "payload_writer.hpp"

namespace corvane::proto {

namespace {

constexpr std::uint8_t kMagic0 = 'c';
constexpr std::uint8_t kMagic1 = 'v';
constexpr std::uint8_t kFlagEncrypted = 0x01;
constexpr std::uint8_t kFlagStream = 0x02;
// The largest associated data: the 32-byte sealed header plus a label of the maximum length.
constexpr std::size_t kMaxAssociatedData = kSealedHeaderSize + kMaxLabelBytes;

// The packet's own first 32 bytes followed by the codec's label, so that a
// changed header byte or another cluster label fails authentication.
struct AssociatedData {
    std::array<std::uint8_t, kMaxAssociatedData> bytes;
    std::size_t size;
    // The header is copied from the packet itself, so seal must build this only after writing the
    // header, and open must build it before anything is decrypted.
    AssociatedData(const std::uint8_t* header, ByteView label) noexcept : size(kSealedHeaderSize + label.size()) {
        std::memcpy(bytes.data(), header, kSealedHeaderSize);
        if (!label.empty()) std::memcpy(bytes.data() + kSealedHeaderSize, label.data(), label.size());
    }
};

// XChaCha20-Poly1305 opened in two steps that share one HChaCha20 subkey,
// where libsodium's own calls would each derive it again: the tag is checked
// first without touching the ciphertext (libsodium's decryption zeroes its
// output when authentication fails, which in place would destroy the packet
// that the next key, or the caller, still needs), then the ciphertext is
// decrypted in place. These are the same primitives, in the same layout, that
// crypto_aead_xchacha20poly1305_ietf_* compose: the subkey from the nonce's
// first 16 bytes, and an IETF nonce of 4 zero bytes and the last 8.
class Opener {
public:
    Opener(const Key& key, const std::uint8_t* nonce) noexcept {
        crypto_core_hchacha20(subkey_.data(), nonce, key.bytes().data(), nullptr);
        // The first four bytes of ietf_nonce_ stay zero from its initializer.
        std::memcpy(ietf_nonce_.data() + 4, nonce + crypto_core_hchacha20_INPUTBYTES, 8);
    }
    // The derived subkey is as secret as the key, so it is wiped when the opener goes out of
    // scope.
    ~Opener() { wipe(subkey_); }
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

    bool authenticates(const AssociatedData& ad, const std::uint8_t* ciphertext, std::size_t length,
                       const std::uint8_t* tag) const noexcept {
        return crypto_aead_chacha20poly1305_ietf_decrypt_detached(nullptr, nullptr, ciphertext, length, tag,
                                                                  ad.bytes.data(), ad.size, ietf_nonce_.data(),
                                                                  subkey_.data()) == 0;
    }

    // After authentication: the AEAD's keystream starts at block 1, block 0
    // having keyed Poly1305.
    void decrypt_in_place(std::uint8_t* data, std::size_t length) const noexcept {
        crypto_stream_chacha20_ietf_xor_ic(data, data, length, ietf_nonce_.data(), 1, subkey_.data());
    }

private:
    static_assert(crypto_core_hchacha20_OUTPUTBYTES == kKeySize);
    static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
    static_assert(crypto_core_hchacha20_INPUTBYTES + 8 == kNonceSize);
    KeyBytes subkey_;
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> ietf_nonce_{};
};

template <class F>
bool any_record(std::span<const Message> messages, F&& bad) {
    for (const Message& m : messages) {
        if (const auto* a = std::get_if<Alive>(&m)) {
            if (bad(a->record)) return true;
        } else if (const auto* p = std::get_if<PushPullState>(&m)) {
            PushPullEntries entries = p->entries;
            while (auto e = entries.next())
                if (bad(e->record)) return true;
        }
    }
    return false;
}

// Reads four bytes, so callers check the length first. Flags above 3 set a reserved bit, and the
// stream flag must agree with the requested kind.
Status<PacketError> check_common_header(const std::uint8_t* p, PacketKind kind) noexcept {
    if (p[0] != kMagic0 || p[1] != kMagic1) return err(PacketError(PacketErrorKind::BadMagic));
    if (p[2] != kWireVersion) return err(PacketError(PacketErrorKind::UnsupportedVersion, p[2]));
    if (p[3] > (kFlagEncrypted | kFlagStream)) return err(PacketError(PacketErrorKind::ReservedFlags));
    const bool stream = (p[3] & kFlagStream) != 0;
    if (stream != (kind == PacketKind::Stream)) return err(PacketError(PacketErrorKind::KindMismatch));
    return {};
}

}  // namespace

Codec::Codec(Bytes label, const std::array<std::uint8_t, 8>& hash, const PacketLimits& limits,
             std::optional<Keyring> keyring) noexcept
    : label_(std::move(label)), label_hash_(hash), limits_(limits), keyring_(std::move(keyring)) {}

Result<Codec, CodecError> Codec::create(ByteView label, const PacketLimits& limits, std::optional<Keyring> keyring) {
    // Picks libsodium's fastest implementations; safe to repeat from any thread.
    [[maybe_unused]] static const int sodium_ready = sodium_init();
    // Returning early destroys the keyring, which wipes its keys.
    if (label.size() > kMaxLabelBytes) return err(CodecError::LabelTooLong);
    // Every limit must leave room for the overhead and the smallest payload, which also keeps the
    // subtraction in seal from going below zero.
    const std::uint64_t smallest = (keyring ? kSealedOverhead : kPlainHeaderSize) + kSmallestPayload;
    if (limits.datagram < smallest || limits.stream < smallest) return err(CodecError::LimitTooSmall);
    // Only the first 8 bytes of the label's digest are kept and sent.
    const auto digest = blake3_hash(label);
    std::array<std::uint8_t, 8> hash;
    std::copy_n(digest.begin(), hash.size(), hash.begin());
    return Codec(Bytes(label.begin(), label.end()), hash, limits, std::move(keyring));
}

Status<SealError> Codec::seal(PacketKind kind, std::span<const Message> messages, const Nonce& nonce,
                              Bytes& out) const {
    if (messages.empty()) return err(SealError::NoMessages);
    std::optional<SealError> record_fault;
    // The first offending record sets the error and ends the walk; within a record, oversized
    // metadata is reported before a bad version range.
    any_record(messages, [&](const MemberRecord& r) {
        if (r.meta.size() > limits_.meta)
            record_fault = SealError::MetadataTooLarge;
        else if (r.version_min < 1 || r.version_min > r.version_max)
            record_fault = SealError::InvalidVersionRange;
        return record_fault.has_value();
    });
    if (record_fault) return err(*record_fault);
    const std::uint64_t payload = payload_size(messages);
    if (payload > limit(kind) - overhead()) return err(SealError::TooLarge);

    // The packet is appended after whatever out already holds. The packet pointer is taken after
    // the resize, which may move the buffer.
    const std::size_t start = out.size();
    out.resize(start + overhead() + payload);
    std::uint8_t* const packet = out.data() + start;
    packet[0] = kMagic0;
    packet[1] = kMagic1;
    packet[2] = kWireVersion;
    packet[3] =
        static_cast<std::uint8_t>((kind == PacketKind::Stream ? kFlagStream : 0) | (keyring_ ? kFlagEncrypted : 0));
    if (!keyring_) {
        std::memcpy(packet + 4, label_hash_.data(), label_hash_.size());
        write_payload(packet + kPlainHeaderSize, messages);
        return {};
    }
    // Key id and nonce sit inside the header, so they are covered by the associated data and
    // cannot be swapped unnoticed.
    store_u32(packet + 4, keyring_->in_use_id());
    std::memcpy(packet + 8, nonce.data(), nonce.size());
    write_payload(packet + kSealedHeaderSize, messages);

    const AssociatedData ad(packet, label_);
    // The key is read where the keyring keeps it, so no copy of it is left
    // to wipe; libsodium wipes its own subkey and cipher state.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        packet + kSealedHeaderSize, packet + kSealedHeaderSize + payload, nullptr, packet + kSealedHeaderSize, payload,
        ad.bytes.data(), ad.size, nullptr, packet + 8, keyring_->in_use().bytes().data());
    return {};
}

Result<ValidatedPayload, PacketError> Codec::open(PacketKind kind, std::span<std::uint8_t> packet) const {
    const std::size_t length = packet.size();
    // The size limit is checked first, then that there are enough bytes for the four-byte common
    // header.
    if (length > limit(kind)) return err(PacketError(PacketErrorKind::TooLarge));
    if (length < 4) return err(PacketError(PacketErrorKind::Truncated));
    const std::uint8_t* p = packet.data();
    if (auto s = check_common_header(p, kind); !s) return err(s.error());
    const bool encrypted = (p[3] & kFlagEncrypted) != 0;
    // A plain codec rejects sealed packets and a sealed codec rejects plain ones, before any
    // hashing or crypto.
    if (encrypted != keyring_.has_value()) return err(PacketError(PacketErrorKind::ModeMismatch));

    if (!keyring_) {
        if (length < kPlainHeaderSize) return err(PacketError(PacketErrorKind::Truncated));
        if (std::memcmp(p + 4, label_hash_.data(), label_hash_.size()) != 0)
            return err(PacketError(PacketErrorKind::LabelMismatch));
        return validate_payload(packet.subspan(kPlainHeaderSize), limits_);
    }

    // A sealed packet must hold at least the header and the tag, so ciphertext_len cannot go below
    // zero; the tag is the last bytes.
    if (length < kSealedOverhead) return err(PacketError(PacketErrorKind::Truncated));
    const KeyId id = load_u32(p + 4);
    const AssociatedData ad(p, label_);
    const std::uint8_t* nonce = p + 8;
    std::uint8_t* ciphertext = packet.data() + kSealedHeaderSize;
    const std::size_t ciphertext_len = length - kSealedOverhead;
    const std::uint8_t* tag = p + length - kTagSize;

    bool id_matched = false;
    const auto keys = keyring_->keys();
    const auto ids = keyring_->ids();
    // Only keys with the packet's id are tried. If one fails, the next key with the same id still
    // gets an untouched packet, because decryption waits for a verified tag.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (ids[i] != id) continue;
        id_matched = true;
        const Opener opener(keys[i], nonce);
        if (opener.authenticates(ad, ciphertext, ciphertext_len, tag)) {
            opener.decrypt_in_place(ciphertext, ciphertext_len);
            return validate_payload(ByteView(ciphertext, ciphertext_len), limits_);
        }
    }
    // An id that matched with no key verifying gives AuthFailed; an id with no installed key gives
    // UnknownKeyId.
    if (id_matched) return err(PacketError(PacketErrorKind::AuthFailed));
    {
        // Costs as much as a wrong key would, so timing does not tell which
        // ids are installed.
        const Opener decoy(keyring_->unknown_id_key(), nonce);
        (void)decoy.authenticates(ad, ciphertext, ciphertext_len, tag);
    }
    return err(PacketError(PacketErrorKind::UnknownKeyId, id));
}

Status<KeyringOpError> Codec::install_key(Key key) {
    if (!keyring_) return err(KeyringOpError::NotEncrypted);
    // Installing a key that is already present succeeds without adding a second copy.
    if (keyring_->find(key)) return {};
    keyring_->append(std::move(key));
    return {};
}

Status<KeyringOpError> Codec::use_key(const Key& key) {
    if (!keyring_) return err(KeyringOpError::NotEncrypted);
    const auto index = keyring_->find(key);
    if (!index) return err(KeyringOpError::NotInstalled);
    // use_key moves the chosen key to index 0, which remove_key refuses as InUse.
    keyring_->move_to_front(*index);
    return {};
}

Status<KeyringOpError> Codec::remove_key(const Key& key) {
    if (!keyring_) return err(KeyringOpError::NotEncrypted);
    const auto index = keyring_->find(key);
    // Removing a key that is not installed succeeds. A lone key is refused as LastKey before the
    // index 0 check.
    if (!index) return {};
    if (keyring_->keys().size() == 1) return err(KeyringOpError::LastKey);
    if (*index == 0) return err(KeyringOpError::InUse);
    keyring_->remove_at(*index);
    return {};
}

KeyringView Codec::key_view() const {
    KeyringView view;
    // key_ids is set only in encrypted mode, so its absence tells peek_stream_header that the
    // codec is plain.
    if (keyring_) view.key_ids.emplace(keyring_->ids().begin(), keyring_->ids().end());
    std::copy_n(label_hash_.begin(), view.label_hash_prefix.size(), view.label_hash_prefix.begin());
    return view;
}

Status<PacketError> peek_stream_header(const KeyringView& view, PacketKind kind, ByteView first_bytes) noexcept {
    // Needs eight bytes: the common header plus either the key id or the first four label-hash
    // bytes. Only the id is checked against the installed ones; nothing is authenticated here.
    if (first_bytes.size() < 8) return err(PacketError(PacketErrorKind::Truncated));
    const std::uint8_t* p = first_bytes.data();
    if (auto s = check_common_header(p, kind); !s) return s;
    const bool encrypted = (p[3] & kFlagEncrypted) != 0;
    if (!view.key_ids) {
        if (encrypted) return err(PacketError(PacketErrorKind::ModeMismatch));
        if (std::memcmp(p + 4, view.label_hash_prefix.data(), 4) != 0)
            return err(PacketError(PacketErrorKind::LabelMismatch));
        return {};
    }
    if (!encrypted) return err(PacketError(PacketErrorKind::ModeMismatch));
    const KeyId id = load_u32(p + 4);
    for (KeyId installed : *view.key_ids)
        if (installed == id) return {};
    return err(PacketError(PacketErrorKind::UnknownKeyId, id));
}

}  // namespace corvane::proto
