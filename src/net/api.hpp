// Everything a binding uses of the network node, in one place:
//
// - the process-wide runtime (`process_runtime`) and the way to run an
//   operation on it and wait with a time limit and a cancel check
//   (`run_blocking`);
// - the settings a node starts from (`NetConfig`, `Seed`, `HostSeed`) and the
//   start itself (`start_node`), with `default_node_name`;
// - the running node (`NodeHandle`): its requests (join, leave, stop,
//   set_meta, change_keyring with `KeyringOp`), its reads (local, member,
//   members, key_ids, local_addr, is_closed, stats with `kStatNames` and
//   `stat_values`) and its subscriptions (`Subscription`, `Event`);
// - the node's errors (`NodeError`, `IoError` with the system's error
//   number);
// - the logging facade (`corvane::log`).
//
// Channels, one-shot replies, tasks, the actor and the connections stay
// behind this face.
#pragma once

#include "net/events.hpp"
#include "net/handle.hpp"
#include "net/log.hpp"
#include "net/node_error.hpp"
#include "net/process_runtime.hpp"
#include "net/run_blocking.hpp"
#include "net/settings.hpp"
#include "net/sockets.hpp"
#include "net/start.hpp"
#include "net/stats.hpp"
