// Ownership of the descriptors and mappings the server holds: each closes or unmaps what it owns
// when it goes, so nothing leaks on an error path, and moving one hands the resource on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fbmirror {

// Owns a file descriptor; closes it on destruction.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Owns a read-only shared mapping; unmaps it on destruction.
class read_only_mapping {
public:
    read_only_mapping() = default;
    read_only_mapping(const void* data, size_t size) : data_(data), size_(size) {}
    read_only_mapping(read_only_mapping&& other) noexcept;
    read_only_mapping& operator=(read_only_mapping&& other) noexcept;
    read_only_mapping(const read_only_mapping&) = delete;
    read_only_mapping& operator=(const read_only_mapping&) = delete;
    ~read_only_mapping() { reset(); }

    const uint8_t* data() const { return static_cast<const uint8_t*>(data_); }
    size_t size() const { return size_; }
    void reset();

private:
    const void* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace fbmirror
