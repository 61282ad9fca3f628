// Construction of a core, its deadline and its reads.
#include "core/core.hpp"

namespace corvane::core {

namespace {

// Returned by create() when the local identity's metadata is longer than max_meta_bytes;
// validate() never sees the identity, so this check is separate.
constexpr ConfigError kMetaTooLong{"meta", "must be at most max_meta_bytes"};
// Used both for a key list that turns out empty and for any refusal by Codec::create.
constexpr ConfigError kCodecRefused{"security", "rejected by the codec"};

// Draws a deadline no later than d past now through rng.below(bound); a zero duration skips the
// draw and gives now itself, and the saturating add keeps a huge duration from wrapping.
Nanos draw_within(Rng& rng, Nanos now, Duration d) {
    const Nanos bound = d.as_nanos();
    return sat_add(now, bound == 0 ? 0 : rng.below(bound));
}

}  // namespace

// Each check runs before anything is built: validation, then the metadata size, then the codec.
// Any failure returns a ConfigError and no Core exists.
Result<std::unique_ptr<Core>, ConfigError> Core::create(CoreConfig config, LocalIdentity identity, Nanos now,
                                                        std::uint64_t seed,
                                                        std::span<const std::uint8_t, 32> keystream_seed) {
    if (auto valid = config.validate(); !valid) return err(valid.error());
    if (identity.meta.size() > config.max_meta_bytes) return err(kMetaTooLong);

    std::optional<proto::Keyring> keyring;
    if (config.security) {
        // The keys move into the codec; the core's copy of the settings
        // keeps none.
        std::vector<proto::Key> keys = std::move(*config.security);
        // The optional stays engaged but empty, so the stored settings still show a keyed node
        // while holding no key bytes.
        config.security.emplace();
        // validate() already refuses an empty list, so this should not trigger; it keeps an empty
        // list from reaching the keyring.
        if (keys.empty()) return err(kCodecRefused);
        keyring.emplace(std::move(keys));
    }
    const proto::PacketLimits limits{config.udp_max_payload, config.max_stream_frame, config.max_meta_bytes};
    auto codec = proto::Codec::create(proto::as_bytes(config.cluster), limits, std::move(keyring));
    if (!codec) return err(kCodecRefused);
    return std::unique_ptr<Core>(
        new Core(std::move(config), std::move(identity), std::move(*codec), now, seed, keystream_seed));
}

// Members initialise in declaration order, so replay_ reads config_ (already moved in, not the
// moved-from parameter) and outbox_ reads table_ and replay_, both built before it.
Core::Core(CoreConfig config, LocalIdentity identity, proto::Codec codec, Nanos now, std::uint64_t seed,
           std::span<const std::uint8_t, 32> keystream_seed)
    : config_(std::move(config)),
      identity_(std::move(identity)),
      // The index hash's key comes from the keystream seed, the core's
      // secret random input, so that no peer can choose names that collide.
      table_(NameHasher::derived_from(keystream_seed)),
      now_(now),
      rng_(Rng::from_seed(seed)),
      replay_(config_.tcp_timeout, now, codec.encrypted()),
      outbox_(std::move(codec), keystream_seed, table_.hasher(), replay_.local_ms(now)) {
    // The draws keep this order, so one seed gives the same first deadlines.
    next_probe_tick_ = draw_within(rng_, now, config_.probe_interval);
    gossip_deadline_ = draw_within(rng_, now, config_.gossip_interval);
    // These two deadlines are optional; next_deadline() considers them only when set.
    push_pull_deadline_ = rng_.jittered(now, config_.push_pull_interval);
    reconnect_deadline_ = rng_.jittered(now, config_.reconnect_interval);

    // The local member starts alive at incarnation 0 from the given identity.
    local_.name = identity_.name;
    local_.meta = identity_.meta;
    local_.address = identity_.address;
    local_.generation = identity_.generation;
    local_.incarnation = 0;
    local_.state = MemberState::Alive;
    local_.state_changed = now;

    // The node announces itself with its first datagram or gossip round.
    queue_broadcast(own_alive(), false);
}

// Taking the max keeps time from going back. The window advances first, so the outbox's
// millisecond clock is read from the updated window.
void Core::advance_clock(Nanos t) {
    now_ = std::max(now_, t);
    replay_.advance(now_);
    outbox_.set_clock_ms(replay_.local_ms(now_));
}

// Only reads the window; whether a join is running and whether the node has joined both change the
// verdict.
ReplayVerdict Core::replay_check(ByteView packet) const noexcept {
    return replay_.check(packet, now_, !joins_.empty(), joined_);
}

// The outbox clock is set again from the window after each insert, as after each clock advance.
bool Core::replay_insert(const ReplayVerdict& verdict) {
    const bool fresh = replay_.insert(verdict, now_, !joins_.empty(), joined_);
    if (!fresh) ++stats_.replays_dropped;
    outbox_.set_clock_ms(replay_.local_ms(now_));
    return fresh;
}

bool Core::is_stale(const ReplayVerdict& v) noexcept { return v.kind == ReplayVerdict::Kind::Stale; }
bool Core::is_future(const ReplayVerdict& v) noexcept { return v.kind == ReplayVerdict::Kind::Future; }
bool Core::is_fresh(const ReplayVerdict& v) noexcept { return v.kind == ReplayVerdict::Kind::Fresh; }

// Returns the smallest pending time. For example, a probe tick at 100 ms and a suspicion deadline
// at 40 ms give 40 ms. The gossip deadline counts only while broadcasts are queued, so an empty
// queue never wakes the core; a join with any success no longer counts its waiting retries.
Nanos Core::next_deadline() const noexcept {
    Nanos earliest = next_probe_tick_;
    const auto consider = [&earliest](Nanos t) { earliest = std::min(earliest, t); };
    if (probe_.in_flight() && !probe_.acked && !probe_.indirect_done) consider(probe_.ack_deadline);
    for (const auto& [seq, relay] : relays_) consider(relay.nack_deadline.value_or(relay.expiry));
    for (const auto& [name, suspicion] : suspicions_) consider(suspicion.deadline());
    for (const auto& [id, request] : requests_) consider(request.deadline);
    for (const auto& [id, join] : joins_) {
        if (join.successes > 0) continue;
        for (const auto& a : join.attempts)
            if (a.status == JoinAttempt::Status::Waiting) consider(a.next_try);
    }
    if (push_pull_deadline_) consider(*push_pull_deadline_);
    if (reconnect_deadline_) consider(*reconnect_deadline_);
    if (!outbox_.broadcasts().empty()) consider(gossip_deadline_);
    return earliest;
}

// Effects leave the outbox's queue front first, in the order they were queued.
std::optional<Effect> Core::next_effect() {
    auto& effects = outbox_.effects();
    if (effects.empty()) return std::nullopt;
    std::optional<Effect> e(std::move(effects.front()));
    effects.pop_front();
    return e;
}

std::optional<CoreOutput> Core::next_output() {
    if (outputs_.empty()) return std::nullopt;
    std::optional<CoreOutput> o(std::move(outputs_.front()));
    outputs_.pop_front();
    return o;
}

// Empty in plaintext mode, where the codec has no keyring.
std::vector<proto::KeyId> Core::key_ids() const {
    const auto& keyring = outbox_.codec().keyring();
    if (!keyring) return {};
    return {keyring->ids().begin(), keyring->ids().end()};
}

proto::KeyringView Core::keyring_view() const { return outbox_.codec().key_view(); }

// The local member comes first, then every table entry; hence the reserve of one extra.
std::vector<MemberInfo> Core::member_infos() const {
    std::vector<MemberInfo> infos;
    infos.reserve(table_.size() + 1);
    infos.push_back(MemberInfo::of(local_));
    for (const auto& [name, member] : table_.members()) infos.push_back(MemberInfo::of(member));
    return infos;
}

}  // namespace corvane::core
