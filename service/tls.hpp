// TLS for the browsers that open wss://, through GnuTLS, over the relay's own buffers: a session
// takes the bytes the network brought and gives the bytes to send, and never touches a socket,
// so the relay's one thread drives any number of them without blocking.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fbmirror {

// A certificate and its key, read once at start-up.
class tls_credentials {
public:
    // Reads `cert_file` and `key_file` (PEM); throws std::runtime_error with a line that names
    // the file and GnuTLS's reason.
    tls_credentials(const std::string& cert_file, const std::string& key_file);
    // A certificate and key in memory (PEM).
    static std::unique_ptr<tls_credentials> from_pem(const std::string& cert,
                                                     const std::string& key);
    ~tls_credentials();
    tls_credentials(const tls_credentials&) = delete;
    tls_credentials& operator=(const tls_credentials&) = delete;

    gnutls_certificate_credentials_t get() const { return credentials_; }

private:
    tls_credentials() = default;
    gnutls_certificate_credentials_t credentials_ = nullptr;
};

// One connection's server side.
class tls_session {
public:
    explicit tls_session(const tls_credentials& credentials);
    ~tls_session();
    tls_session(const tls_session&) = delete;
    tls_session& operator=(const tls_session&) = delete;

    // Takes bytes from the network; the plain text they complete is appended to `plain` (nothing
    // before the handshake is done). False when the session failed: see error().
    bool receive(const uint8_t* data, size_t size, std::vector<uint8_t>& plain);
    // Encrypts `size` bytes; the records join the output (once the handshake is done: what is
    // sent before waits for it).
    bool send(const char* data, size_t size);
    // What is to go onto the network now, moved out.
    std::vector<char> take_output() { return std::move(output_); }

    const std::string& error() const { return error_; }

private:
    static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size);
    static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size);
    bool fail(const char* what, int code);

    gnutls_session_t session_ = nullptr;
    std::vector<uint8_t> input_;
    size_t input_at_ = 0;
    std::vector<char> output_;
    std::vector<char> early_;  // sent before the handshake was done
    bool handshaken_ = false;
    std::string error_;
};

}  // namespace fbmirror
