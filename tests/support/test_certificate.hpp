// A throw-away key and self-signed certificate for 127.0.0.1, for a server that is reached over
// TLS in a test (-sslcertfile, -sslkeyfile).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/server_files.hpp"
#include "tests/support/server_process.hpp"

namespace fbmirror::test {

// Made in a directory of its own by openssl, removed at the end; `made` says whether it worked.
struct test_certificate {
    test_certificate() {
        char dir[] = "/tmp/fbmirror-tls-XXXXXX";
        if (::mkdtemp(dir) == nullptr) return;
        path = dir;
        server_process openssl("/usr/bin/openssl",
                               {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                "-keyout", key(), "-out", certificate()});
        const auto status = openssl.wait_exit(std::chrono::seconds(60));
        made = status && status->success();
        for (const std::string& file : {path, key(), certificate()}) readable_by_the_server(file);
    }
    ~test_certificate() {
        ::unlink(key().c_str());
        ::unlink(certificate().c_str());
        ::rmdir(path.c_str());
    }
    test_certificate(const test_certificate&) = delete;
    test_certificate& operator=(const test_certificate&) = delete;

    std::string key() const { return path + "/key.pem"; }
    std::string certificate() const { return path + "/cert.pem"; }
    // The server's options that make it take TLS with this certificate.
    std::vector<std::string> server_args() const {
        return {"-sslcertfile", certificate(), "-sslkeyfile", key()};
    }

    std::string path;
    bool made = false;
};

}  // namespace fbmirror::test
