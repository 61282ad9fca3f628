#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "net/handle.hpp"
#include "net/runtime.hpp"
#include "net/settings.hpp"

namespace corvane::bench {

using NodePtr = std::shared_ptr<net::NodeHandle>;
using StartResult = Result<NodePtr, net::NodeError>;

// A node on 127.0.0.1 with an OS-chosen port and the given protocol
// settings, joining `seeds` as it starts.
net::NetConfig loopback_config(std::string name, core::CoreConfig core, std::vector<proto::SocketAddress> seeds);

// Starts a node on the runtime; the future is ready once its startup join
// has finished.
std::future<StartResult> start_async(net::Runtime& runtime, net::NetConfig config);
// Waits for one start; ends the program when the node did not start.
NodePtr started_or_exit(std::future<StartResult> start);

// How long a stop may take before the benchmark calls it hung.
inline constexpr std::chrono::seconds kStopDeadline{10};

// Stops every node in turn; false when they did not all finish within
// kStopDeadline.
bool stop_all(net::Runtime& runtime, const std::vector<NodePtr>& nodes);

// Members the node sees as alive, itself included.
std::size_t alive_members(const net::NodeHandle& node);

}  // namespace corvane::bench
