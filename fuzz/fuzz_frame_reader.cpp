// FrameReader fed in chunks of varying size, compared after every push with
// a model that splits the whole stream at once and tracks the buffer policy.
//
// Input: two bytes for the maximum (with the top bit set, a maximum near
// 2^32, where 4 + length no longer fits in 32 bits), one byte that shapes the
// chunk sizes, then the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "proto/bytes.hpp"
#include "proto/frame.hpp"
#include "proto/packet_error.hpp"
#include "support/check.hpp"

using namespace corvane::proto;

namespace {

struct Frame {
    std::uint64_t start;  // of the body, after the prefix
    std::uint64_t length;
};

struct Split {
    std::vector<Frame> frames;
    std::optional<PacketError> error;
    std::uint64_t error_at = 0;  // bytes that must be in before the error shows
};

Split split(ByteView stream, std::uint32_t maximum) {
    Split out;
    std::uint64_t pos = 0;
    while (stream.size() - pos >= 4) {
        const std::uint32_t length = load_u32(stream.data() + pos);
        if (length > maximum || length < 4) {
            out.error = length > maximum ? PacketErrorKind::TooLarge : PacketErrorKind::Truncated;
            out.error_at = pos + 4;
            break;
        }
        if (stream.size() - pos - 4 < length) break;
        out.frames.push_back({pos + 4, length});
        pos += 4 + std::uint64_t{length};
    }
    return out;
}

// The reader's buffer as the release policy says it must look.
struct BufferModel {
    std::size_t length = 0;
    std::size_t read = 0;

    void consume(std::size_t n) {
        read += n;
        if (read == length) {
            length = read = 0;
        } else if (read >= length / 2) {
            length -= read;
            read = 0;
        }
    }
};

class Chunks {
public:
    explicit Chunks(std::uint8_t shape)
        : state_(0x9E3779B9u ^ (std::uint32_t{shape} * 0x01000193u)), cap_(1u << (shape & 7)) {}
    // 0 to cap bytes; an empty push must be harmless too.
    std::size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_ % (cap_ + 1);
    }

private:
    std::uint32_t state_;
    std::uint32_t cap_;
};

// Comparing the whole unread part after every small push would make long
// inputs quadratic; its ends, and all of it at the end, catch the same faults.
void check_unread(ByteView unread, ByteView expected, bool fully) {
    constexpr std::size_t kEnds = 16;
    FUZZ_CHECK(unread.size() == expected.size());
    if (fully || unread.size() <= 2 * kEnds) {
        FUZZ_CHECK(bytes_equal(unread, expected));
        return;
    }
    FUZZ_CHECK(bytes_equal(unread.first(kEnds), expected.first(kEnds)));
    FUZZ_CHECK(bytes_equal(unread.last(kEnds), expected.last(kEnds)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint32_t raw = load_u16(data);
    const std::uint32_t maximum = (raw & 0x8000) ? 0xFFFFFFFFu - (raw & 0x7FFF) : raw;
    Chunks chunks(data[2]);
    const ByteView stream(data + 3, size - 3);
    const Split expected = split(stream, maximum);

    FrameReader reader(maximum);
    BufferModel model;
    std::size_t pushed = 0;
    std::size_t taken = 0;  // frames
    std::size_t consumed = 0;
    bool broken = false;
    // One more round after the stream ends, to see the reader settle.
    for (bool last = false; !last;) {
        const std::size_t n = std::min(chunks.next(), stream.size() - pushed);
        reader.push(stream.subspan(pushed, n));
        pushed += n;
        last = pushed == stream.size() && n == 0;
        if (!broken) model.length += n;

        for (;;) {
            FrameReader::Next next = reader.next_frame();
            if (const Bytes* frame = std::get_if<Bytes>(&next)) {
                FUZZ_CHECK(!broken && taken < expected.frames.size());
                const Frame& want = expected.frames[taken];
                FUZZ_CHECK(want.start + want.length <= pushed);
                FUZZ_CHECK(frame->size() == want.length);
                FUZZ_CHECK(bytes_equal(*frame, stream.subspan(want.start, want.length)));
                ++taken;
                consumed = want.start + want.length;
                model.consume(4 + frame->size());
            } else if (std::holds_alternative<FrameReader::NeedMore>(next)) {
                FUZZ_CHECK(!broken);
                // Nothing that is complete may be held back.
                if (taken < expected.frames.size()) {
                    const Frame& want = expected.frames[taken];
                    FUZZ_CHECK(want.start + want.length > pushed);
                } else if (expected.error) {
                    FUZZ_CHECK(expected.error_at > pushed);
                }
                break;
            } else {
                const PacketError& e = std::get<PacketError>(next);
                FUZZ_CHECK(expected.error.has_value() && e == *expected.error);
                FUZZ_CHECK(taken == expected.frames.size() && expected.error_at <= pushed);
                if (broken) break;
                broken = true;
                model = BufferModel{};
            }
        }

        FUZZ_CHECK(reader.read_position() == model.read);
        FUZZ_CHECK(reader.unread().size() == model.length - model.read);
        FUZZ_CHECK(reader.has_unread() == (broken || model.read < model.length));
        if (!broken) check_unread(reader.unread(), stream.subspan(consumed, pushed - consumed), last);
    }
    FUZZ_CHECK(taken == expected.frames.size());
    FUZZ_CHECK(broken == expected.error.has_value());
    return 0;
}
