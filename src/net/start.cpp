/*
 * Starts a node. It binds the UDP and TCP sockets, checks the limits and the name, and builds the
 * core from an identity, a random seed and a random keystream seed. It publishes the core's first
 * member list and key ids into the shared state. It then wires the command, stream and seeds
 * channels to one wake notifier, spawns the actor with all these parts, and returns a handle. When
 * seeds are configured it joins them first; only an unresolved or closed join makes the start
 * fail.
 */
#include "net/start.hpp"

#include "net/actor.hpp"
#include "net/log.hpp"
#include "net/sockets.hpp"
#include "proto/os_random.hpp"

namespace corvane::net {

namespace {

constexpr const char* kTarget = "corvane_net";

}  // namespace

asio::awaitable<Result<std::shared_ptr<NodeHandle>, NodeError>> start_node(NetConfig config,
                                                                           asio::io_context::executor_type executor) {
    auto transport = bind_transport(config.bind, executor);
    if (!transport) co_return err(NodeError::io(transport.error()));
    std::vector<Seed> join_list = collect_seeds(config);
    if (auto fault = network_limit_fault(config)) co_return err(NodeError::config(*fault));

    StreamSettings settings;
    settings.seeds = collect_seeds(config);
    settings.rejoin_interval = config.core.rejoin_interval;
    settings.max_stream_frame = config.core.max_stream_frame;
    settings.tcp_timeout = config.core.tcp_timeout;
    settings.tcp_header_timeout = config.tcp_header_timeout;
    settings.max_inbound_streams = config.max_inbound_streams;
    settings.max_inbound_streams_per_ip = config.max_inbound_streams_per_ip;
    settings.ip_byte_budget = ip_byte_budget(config);

    const SocketAddress local_addr = (*transport)->local_addr;
    const SocketAddress advertised = config.advertise ? *config.advertise : discover_local_addr(local_addr);
    if (config.name.empty() || config.name.size() > 64)
        co_return err(NodeError::config(core::ConfigError{"name", "must be 1 to 64 bytes"}));

    core::LocalIdentity identity{proto::Bytes(config.name.begin(), config.name.end()), config.meta, advertised,
                                 wall_clock_ms()};
    std::array<std::uint8_t, 8> seed_bytes{};
    std::array<std::uint8_t, 32> keystream_seed{};
    if (!proto::os_random(seed_bytes) || !proto::os_random(keystream_seed))
        co_return err(NodeError::io(IoError{"unexpected situation"}));
    std::uint64_t seed = 0;
    // Little-endian assembly: byte 7 is shifted in first and ends up highest, and byte 0 ends up
    // lowest. For example, bytes {0x01, 0, 0, 0, 0, 0, 0, 0} give a seed of 1.
    for (int i = 7; i >= 0; --i) seed = (seed << 8) | seed_bytes[static_cast<std::size_t>(i)];

    // One origin for every monotonic time. The core's starting clock and the first rejoin deadline
    // are both nanoseconds since this instant, and the actor receives the same instant.
    const Instant start = std::chrono::steady_clock::now();
    auto core =
        core::Core::create(std::move(config.core), std::move(identity), elapsed_ns(start), seed, keystream_seed);
    // The wipe comes before the result is checked, so the keystream seed is erased whether or not
    // the core was created.
    proto::wipe(keystream_seed);
    if (!core) co_return err(NodeError::config(core.error()));

    log::emit(log::Level::Info, kTarget, "node started",
              {{"name", config.name}, {"addr", advertised.to_string()}, {"bind", local_addr.to_string()}});

    auto shared = std::make_shared<NodeShared>(config.event_buffer);
    // These are stored before the actor is spawned, so readers of the shared state see the core's
    // initial members and key ids from the start.
    shared->members.store(std::make_shared<const std::vector<MemberInfo>>((*core)->member_infos()));
    shared->key_ids.store(std::make_shared<const std::vector<proto::KeyId>>((*core)->key_ids()));

    auto wake = std::make_shared<Notify>();
    auto commands = std::make_shared<Channel<Command>>(kCommandCapacity, wake);
    auto stream = std::make_shared<StreamChannel>(0, wake);
    auto seeds = std::make_shared<SeedsChannel>(0, wake);

    std::optional<std::uint64_t> first_rejoin;
    // A first rejoin is scheduled only when rejoining is enabled and there is a seed to rejoin;
    // otherwise first_rejoin stays empty. For example, a 30 s interval yields a deadline of about
    // 30,000,000,000 ns after start.
    if (!settings.rejoin_interval.is_zero() && !settings.seeds.empty())
        first_rejoin = core::sat_add(elapsed_ns(start), settings.rejoin_interval.as_nanos());

    auto limiter = InboundLimiter::create(settings.max_stream_frame, settings.ip_byte_budget);
    auto key_view = std::make_shared<KeyViewCell>(std::make_shared<const proto::KeyringView>((*core)->keyring_view()));

    ActorParts parts{std::move(*core),
                     std::move(*transport),
                     start,
                     first_rejoin,
                     std::move(settings),
                     shared,
                     commands,
                     limiter,
                     key_view,
                     wake,
                     stream,
                     seeds};
    TaskHandle task = spawn(executor, run_actor(std::move(parts)));
    auto handle = std::make_shared<NodeHandle>(local_addr, task, commands, shared, config.resolve_timeout);

    // With no seeds, the node runs alone and the handle is returned without a join.
    if (join_list.empty()) co_return handle;
    auto joined = co_await handle->join(std::move(join_list));
    if (joined) {
        log::emit(log::Level::Debug, kTarget, "joined", {{"seeds", std::to_string(*joined)}});
        co_return handle;
    }
    // An unresolved join stops the actor before failing, so nothing keeps running behind a failed
    // start. A closed node is only reported. Any other failure is logged and the running node is
    // returned.
    switch (joined.error().kind()) {
        case NodeErrorKind::Unresolved:
            log::emit(log::Level::Error, kTarget, "no seed resolved; stopping");
            co_await handle->stop();
            co_return err(joined.error());
        case NodeErrorKind::Closed:
            co_return err(joined.error());
        default:
            log::emit(log::Level::Warn, kTarget, "startup join failed; retrying in the background",
                      {{"error", joined.error().text()}});
            co_return handle;
    }
}

asio::awaitable<Result<std::shared_ptr<NodeHandle>, NodeError>> start_node(Config config,
                                                                           asio::io_context::executor_type executor) {
    auto settings = validate_config(config, true);
    if (!settings) co_return err(NodeError::config(settings.error()));
    co_return co_await start_node(std::move(*settings), executor);
}

}  // namespace corvane::net
