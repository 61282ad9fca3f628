// A compact owned byte string for the names and metadata of members.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "proto/bytes.hpp"

namespace corvane::core {

// An owned byte string in 16 bytes: up to 15 bytes are held inline, longer
// ones on the heap. Names and metadata of members are mostly short, and a
// large table holds one of each per member. It reads as a contiguous range,
// so it converts to a ByteView like a Bytes does, and to a Bytes on demand.
class ShortBytes {
public:
    static constexpr std::size_t kInline = 15;

    ShortBytes() noexcept { raw_[kInline] = 0; }
    ShortBytes(proto::ByteView b) { set(b); }
    ShortBytes(const proto::Bytes& b) { set(b); }
    ShortBytes(const ShortBytes& o) { set(o.view()); }
    ShortBytes(ShortBytes&& o) noexcept {
        std::memcpy(raw_, o.raw_, sizeof raw_);
        o.raw_[kInline] = 0;
    }
    ShortBytes& operator=(const ShortBytes& o) {
        if (this != &o) replace(o.view());
        return *this;
    }
    ShortBytes& operator=(ShortBytes&& o) noexcept {
        if (this != &o) {
            release();
            std::memcpy(raw_, o.raw_, sizeof raw_);
            o.raw_[kInline] = 0;
        }
        return *this;
    }
    ShortBytes& operator=(proto::ByteView b) { return replace(b); }
    ShortBytes& operator=(const proto::Bytes& b) { return replace(b); }
    ~ShortBytes() { release(); }

    // `count` copies of `value`, as a Bytes would take them.
    void assign(std::size_t count, std::uint8_t value) { replace(proto::Bytes(count, value)); }

    const std::uint8_t* data() const noexcept { return on_heap() ? heap_data() : raw_; }
    std::size_t size() const noexcept { return on_heap() ? heap_size() : raw_[kInline]; }
    bool empty() const noexcept { return size() == 0; }
    const std::uint8_t* begin() const noexcept { return data(); }
    const std::uint8_t* end() const noexcept { return data() + size(); }
    proto::ByteView view() const noexcept { return {data(), size()}; }
    operator proto::Bytes() const { return proto::Bytes(begin(), end()); }

    friend bool operator==(const ShortBytes& a, const ShortBytes& b) noexcept { return equal(a.view(), b.view()); }
    friend bool operator==(const ShortBytes& a, const proto::Bytes& b) noexcept { return equal(a.view(), b); }

private:
    static constexpr std::uint8_t kHeap = 0xff;

    static bool equal(proto::ByteView a, proto::ByteView b) noexcept {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    bool on_heap() const noexcept { return raw_[kInline] == kHeap; }
    std::uint8_t* heap_data() const noexcept {
        std::uint8_t* p;
        std::memcpy(&p, raw_, sizeof p);
        return p;
    }
    std::size_t heap_size() const noexcept {
        std::uint64_t n = 0;
        std::memcpy(&n, raw_ + sizeof(std::uint8_t*), sizeof n - 1);
        return static_cast<std::size_t>(n);
    }
    void release() noexcept {
        if (on_heap()) delete[] heap_data();
        raw_[kInline] = 0;
    }
    ShortBytes& replace(proto::ByteView b) {
        // A view of these very bytes changes nothing; any other view, a
        // part of these bytes included, is copied out before they go.
        if (b.data() == data() && b.size() == size()) return *this;
        ShortBytes fresh(b);
        return *this = std::move(fresh);
    }
    void set(proto::ByteView b) {
        if (b.size() <= kInline) {
            std::copy(b.begin(), b.end(), raw_);
            raw_[kInline] = static_cast<std::uint8_t>(b.size());
            return;
        }
        auto* p = new std::uint8_t[b.size()];
        std::copy(b.begin(), b.end(), p);
        std::memcpy(raw_, &p, sizeof p);
        const std::uint64_t n = b.size();
        std::memcpy(raw_ + sizeof p, &n, sizeof n - 1);
        raw_[kInline] = kHeap;
    }

    // Inline: the bytes, and their count in the last byte. On the heap: the
    // pointer, the size in the next seven bytes, and kHeap last.
    std::uint8_t raw_[16];
};

}  // namespace corvane::core
