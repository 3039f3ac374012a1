// Headless Chromium for tests, driven through chromedriver's WebDriver protocol: open a page, run
// a script in it, read what it returns. Only what the browser tests need; JSON is built and read
// by hand for the few shapes involved.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/server_process.hpp"

namespace fbmirror::test {

// Where the browser comes from: Debian's chromium and chromium-driver packages.
struct browser_files {
    std::string chromium = "/usr/bin/chromium";
    std::string chromedriver = "/usr/bin/chromedriver";
    // Why the browser tests cannot run here, or empty when they can.
    std::string missing() const;
};

class headless_browser {
public:
    // Starts chromedriver on `port` and a headless Chromium session that accepts the tests'
    // self-signed certificates. Throws std::runtime_error when either does not come up.
    explicit headless_browser(const browser_files& files, int port = 9515);
    ~headless_browser();
    headless_browser(const headless_browser&) = delete;
    headless_browser& operator=(const headless_browser&) = delete;

    void open(const std::string& url);
    // Runs `script` (a function body; `return` gives the result) and returns the JSON value it
    // returned, as text.
    std::string run(const std::string& script);
    // The string a script returned, without its JSON quotes and escapes (plain ASCII results).
    std::string run_for_string(const std::string& script);

private:
    std::string request(const std::string& method, const std::string& path,
                        const std::string& body);

    int port_;
    std::unique_ptr<server_process> driver_;
    std::string session_;
};

// Standard base64, as a page's btoa() gives it.
std::vector<unsigned char> base64_decode(const std::string& text);

}  // namespace fbmirror::test
