/*
 * Both owners move by emptying the source as they take its value, so each descriptor or mapping is
 * given back once; -1 and a null pointer mark an owner that holds nothing.
 */
#include "capture/ownership.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace fbmirror {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int unique_fd::release() {
    return std::exchange(fd_, -1);
}

void unique_fd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

read_only_mapping::read_only_mapping(read_only_mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

read_only_mapping& read_only_mapping::operator=(read_only_mapping&& other) noexcept {
    // Without this test a self-move would unmap the pages in reset() and leave the object empty.
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void read_only_mapping::reset() {
    if (data_ != nullptr) {
        ::munmap(const_cast<void*>(data_), size_);
        data_ = nullptr;
        size_ = 0;
    }
}

}  // namespace fbmirror
