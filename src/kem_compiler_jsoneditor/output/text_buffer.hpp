#pragma once

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace kem {

// A growable byte buffer for JSON text: appends without per-call bounds bookkeeping beyond one
// comparison, and lets a writer reserve room and fill it through a raw cursor.
class TextBuffer {
  public:
    TextBuffer() = default;
    TextBuffer(TextBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    TextBuffer& operator=(TextBuffer&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer() { std::free(data_); }

    void reserve(size_t extra) {
        if (capacity_ - size_ < extra) grow(extra);
    }
    void push_back(char c) {
        reserve(1);
        data_[size_++] = c;
    }
    void append(const char* text, size_t length) {
        reserve(length);
        std::memcpy(data_ + size_, text, length);
        size_ += length;
    }
    void append(const char* text) { append(text, std::strlen(text)); }
    void append(size_t count, char c) {
        reserve(count);
        std::memset(data_ + size_, c, count);
        size_ += count;
    }

    // Writing through the cursor: reserve() first, then advance past what was written.
    char* cursor() { return data_ + size_; }
    void advance_to(char* end) { size_ = static_cast<size_t>(end - data_); }

    std::string_view view() const { return {data_, size_}; }

  private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;

    void grow(size_t extra) {
        size_t wanted = size_ + extra;
        size_t capacity = capacity_ ? capacity_ * 2 : 4096;
        while (capacity < wanted)
            capacity *= 2;
        void* grown = std::realloc(data_, capacity);
        if (!grown) throw std::bad_alloc();
        data_ = static_cast<char*>(grown);
        capacity_ = capacity;
    }
};

} // namespace kem
