/*
 * Drives ping load from one loopback socket and measures the answers. `run_ping_load` first calls
 * `reach`, which resends until the target answers once and, against a node, announces the sender.
 * It then calls `run`, which keeps `window` pings outstanding and counts answers over the measured
 * span, after discarding the warm-up. CPU time is split by thread: this thread is the client, and
 * the rest of the process is the answering side.
 */
#include "ping_load.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "ping_packets.hpp"
#include "udp_socket.hpp"

namespace corvane::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Twenty attempts of 100 ms each, so `reach` gives up after about 2 s.
constexpr auto kAnnounceRetry = std::chrono::milliseconds(100);
constexpr int kAnnounceAttempts = 20;

// `who` is RUSAGE_THREAD or RUSAGE_SELF.
double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class LoadClient {
public:
    // `socket_` is declared before `packets_`, so its address is bound when the packets are built.
    // Only a reference to the settings is kept, so they must outlive the client.
    explicit LoadClient(const LoadSettings& s)
        : settings_(s), packets_("node-bench-load", socket_.local(), s.target_name), buffer_(65'536) {}

    // Until the target answers once; false when it never does.
    bool reach() {
        for (int attempt = 0; attempt < kAnnounceAttempts; ++attempt) {
            // Each attempt uses a fresh sequence number. A node gets the announced form, since it
            // answers only senders it knows.
            const std::uint32_t seq = ++seq_;
            const auto bytes = settings_.answerer == Answerer::Node ? packets_.announced_ping(seq) : packets_.ping(seq);
            socket_.send_to(bytes, settings_.target);
            const auto until = Clock::now() + kAnnounceRetry;
            while (Clock::now() < until) {
                if (!socket_.wait_readable(std::chrono::milliseconds(10))) continue;
                // Any answer at all counts as reached.
                if (drain() > 0) return true;
            }
        }
        return false;
    }

    LoadFigures run() {
        LoadFigures figures;
        // The size of one ping datagram, reported with the figures.
        figures.ping_bytes = packets_.ping(0).size();
        const auto warm_end = Clock::now() + settings_.warmup;
        const auto end = warm_end + settings_.measure;
        std::uint64_t sent_at_start = 0;
        std::uint64_t answered_at_start = 0;
        bool measuring = false;
        Clock::time_point measure_start;
        double thread_cpu_at_start = 0;
        double process_cpu_at_start = 0;

        // The counters keep running through the warm-up; the snapshot taken at the switch
        // subtracts the warm-up counts.
        for (auto now = Clock::now(); now < end; now = Clock::now()) {
            if (!measuring && now >= warm_end) {
                measuring = true;
                measure_start = now;
                sent_at_start = sent_;
                answered_at_start = answered_;
                // Stalls are reset rather than snapshotted, so only those in the measured span are
                // reported.
                stalls_ = 0;
                thread_cpu_at_start = cpu_seconds(RUSAGE_THREAD);
                process_cpu_at_start = cpu_seconds(RUSAGE_SELF);
            }
            fill_window();
            // Silence for `loss_timeout` means every ping in flight is written off, and the window
            // refills on the next turn.
            if (!socket_.wait_readable(settings_.loss_timeout)) {
                outstanding_ = 0;
                ++stalls_;
                continue;
            }
            drain();
        }
        // With a zero measure span the loop ends at `warm_end` before measuring starts, so
        // `reached` stays false.
        if (!measuring) return figures;
        figures.reached = true;
        figures.seconds = std::chrono::duration<double>(Clock::now() - measure_start).count();
        figures.client_cpu_seconds = cpu_seconds(RUSAGE_THREAD) - thread_cpu_at_start;
        // Process CPU minus this thread's CPU is the echo thread, or the node's runtime thread.
        figures.answerer_cpu_seconds = cpu_seconds(RUSAGE_SELF) - process_cpu_at_start - figures.client_cpu_seconds;
        figures.sent = sent_ - sent_at_start;
        figures.answered = answered_ - answered_at_start;
        figures.stalls = stalls_;
        figures.probes_answered = probes_answered_;
        return figures;
    }

private:
    void fill_window() {
        while (outstanding_ < settings_.window) {
            // A full send buffer stops the filling; the next call resumes it.
            if (!socket_.send_to(packets_.ping(++seq_), settings_.target)) return;
            ++outstanding_;
            ++sent_;
        }
    }

    // Reads every queued datagram, topping the window up after each answer
    // so the target never runs dry while this side is busy; the answers read.
    std::uint64_t drain() {
        std::uint64_t got = 0;
        proto::SocketAddress from;
        while (auto n = socket_.try_receive(buffer_, &from)) {
            const ReplyContents r = packets_.read(std::span(buffer_.data(), *n));
            // A node answers with Acks, and an echo returns the pings themselves.
            const std::uint32_t answers = settings_.answerer == Answerer::Node ? r.acks : r.echoed_pings;
            got += answers;
            answered_ += answers;
            // Clamped because answers arriving after a stall reset `outstanding_` would otherwise
            // wrap it below zero.
            outstanding_ -= std::min(outstanding_, answers);
            // Answering the node's probes keeps the generator a live member, so its pings go on
            // being answered.
            if (r.probe_seq) {
                socket_.send_to(packets_.ack(*r.probe_seq), r.probe_reply_to);
                ++probes_answered_;
            }
            fill_window();
        }
        return got;
    }

    const LoadSettings& settings_;
    UdpSocket socket_;
    PingPackets packets_;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t seq_ = 0;
    std::uint32_t outstanding_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t answered_ = 0;
    std::uint64_t stalls_ = 0;
    std::uint64_t probes_answered_ = 0;
};

}  // namespace

LoadFigures run_ping_load(const LoadSettings& settings) {
    LoadClient client(settings);
    if (!client.reach()) return {};
    return client.run();
}

}  // namespace corvane::bench
