/*
 * Runs server-side TLS entirely in memory, so the caller does all the socket work. Network bytes
 * given to receive() wait in input_ until GnuTLS fetches them through pull(); whatever GnuTLS
 * wants to transmit, handshake replies included, reaches output_ through push(). The caller
 * therefore has to collect take_output() after receive() as well as after send(). Plain text sent
 * too early is parked in early_ and encrypted when the handshake completes. A non-empty error_ is
 * final: receive() and send() both return false from then on.
 */
#include "service/tls.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fbmirror {

namespace {

// TLS 1.2 and later only.
constexpr const char* priorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

}  // namespace

tls_credentials::tls_credentials(const std::string& cert_file, const std::string& key_file) {
    int code = gnutls_certificate_allocate_credentials(&credentials_);
    if (code == GNUTLS_E_SUCCESS) {
        code = gnutls_certificate_set_x509_key_file(credentials_, cert_file.c_str(),
                                                    key_file.c_str(), GNUTLS_X509_FMT_PEM);
    }
    if (code < 0) {
        // The destructor does not run for an object whose constructor throws, so the credentials
        // are freed here.
        if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
        credentials_ = nullptr;
        throw std::runtime_error("fbmirror: cannot use the certificate " + cert_file +
                                 " with the key " + key_file + ": " + gnutls_strerror(code));
    }
}

std::unique_ptr<tls_credentials> tls_credentials::from_pem(const std::string& cert,
                                                           const std::string& key) {
    // The default constructor is private, which rules out std::make_unique. From here on the
    // destructor frees the credentials, also when the throw below unwinds.
    std::unique_ptr<tls_credentials> made(new tls_credentials());
    const gnutls_datum_t cert_data{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.data())),
                                   static_cast<unsigned>(cert.size())};
    const gnutls_datum_t key_data{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                                  static_cast<unsigned>(key.size())};
    int code = gnutls_certificate_allocate_credentials(&made->credentials_);
    if (code == GNUTLS_E_SUCCESS) {
        code = gnutls_certificate_set_x509_key_mem(made->credentials_, &cert_data, &key_data,
                                                   GNUTLS_X509_FMT_PEM);
    }
    if (code < 0) {
        throw std::runtime_error(std::string("fbmirror: cannot use the certificate: ") +
                                 gnutls_strerror(code));
    }
    return made;
}

tls_credentials::~tls_credentials() {
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

tls_session::tls_session(const tls_credentials& credentials) {
    int code = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NONBLOCK);
    if (code == GNUTLS_E_SUCCESS) code = gnutls_priority_set_direct(session_, priorities, nullptr);
    if (code == GNUTLS_E_SUCCESS) {
        // GnuTLS keeps a pointer to the credentials, not a copy, so they must outlive the session.
        code = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials.get());
    }
    // A failed setup does not throw: the object exists with error_ set, and its first receive() or
    // send() returns false.
    if (code != GNUTLS_E_SUCCESS) {
        fail("setting up", code);
        return;
    }
    gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
    // GnuTLS hands this pointer back to pull() and push(), so the session must stay at one
    // address; the deleted copy operations keep it there.
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_pull_function(session_, pull);
    gnutls_transport_set_push_function(session_, push);
}

tls_session::~tls_session() {
    if (session_ != nullptr) gnutls_deinit(session_);
}

bool tls_session::fail(const char* what, int code) {
    error_ = std::string("TLS ") + what + ": " + gnutls_strerror(code);
    return false;
}

ssize_t tls_session::pull(gnutls_transport_ptr_t self, void* data, size_t size) {
    auto* s = static_cast<tls_session*>(self);
    const size_t left = s->input_.size() - s->input_at_;
    // Returning 0 would mean end of stream to GnuTLS. EAGAIN makes it return GNUTLS_E_AGAIN
    // instead, which receive() takes as "wait for more bytes".
    if (left == 0) {
        gnutls_transport_set_errno(s->session_, EAGAIN);
        return -1;
    }
    const size_t n = std::min(left, size);
    std::memcpy(data, s->input_.data() + s->input_at_, n);
    s->input_at_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t tls_session::push(gnutls_transport_ptr_t self, const void* data, size_t size) {
    auto* s = static_cast<tls_session*>(self);
    const char* bytes = static_cast<const char*>(data);
    s->output_.insert(s->output_.end(), bytes, bytes + size);
    return static_cast<ssize_t>(size);
}

bool tls_session::receive(const uint8_t* data, size_t size, std::vector<uint8_t>& plain) {
    if (!error_.empty()) return false;
    // Drops what pull() consumed during earlier calls and keeps the unread tail. With 100 bytes
    // held and input_at_ at 60, 40 stay in front of the new data.
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(input_at_));
    input_at_ = 0;
    input_.insert(input_.end(), data, data + size);
    if (!handshaken_) {
        const int code = gnutls_handshake(session_);
        if (code == GNUTLS_E_AGAIN || code == GNUTLS_E_INTERRUPTED) return true;
        if (code < 0) return fail("handshake", code);
        handshaken_ = true;
        // handshaken_ is already true here; otherwise send() would put these bytes back into
        // early_.
        const std::vector<char> early = std::move(early_);
        if (!early.empty() && !send(early.data(), early.size())) return false;
    }
    uint8_t buffer[16 * 1024];
    // Reads until GnuTLS runs dry, since one batch of network bytes can hold several records, or
    // the end of the handshake and the first data after it.
    for (;;) {
        const ssize_t n = gnutls_record_recv(session_, buffer, sizeof buffer);
        if (n > 0) {
            plain.insert(plain.end(), buffer, buffer + n);
            continue;
        }
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) return true;
        // An orderly close also ends in false, but plain may already hold text decrypted earlier
        // in this call.
        if (n == 0) {
            error_ = "closed";  // the peer said goodbye
            return false;
        }
        if (n == GNUTLS_E_REHANDSHAKE) continue;  // refused by staying on the session we have
        return fail("session", static_cast<int>(n));
    }
}

bool tls_session::send(const char* data, size_t size) {
    if (!error_.empty()) return false;
    if (!handshaken_) {
        early_.insert(early_.end(), data, data + size);
        return true;
    }
    while (size > 0) {
        // The push function takes everything at once, so a record is never left half-sent.
        const ssize_t n = gnutls_record_send(session_, data, size);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n < 0) return fail("session", static_cast<int>(n));
        // One call may take only part of the data, as a record holds at most 16384 bytes: 40000
        // bytes go out as 16384, 16384 and 7232.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace fbmirror
