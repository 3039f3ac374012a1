/*
 * Starts chromedriver, opens one browser session through it and sends WebDriver commands as HTTP
 * over the loopback address. The constructor has to obtain a session id first, because open() and
 * run() build their paths from session_. Each command goes through request(), which makes a new
 * connection, sends one message and hands back the body of the reply. The JSON helpers quote and
 * scan just enough for these messages; base64_decode() stands apart and turns text back into
 * bytes.
 */
#include "tests/support/webdriver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fbmirror::test {

namespace {

using namespace std::chrono_literals;

// Escapes the quote, the backslash and the newline and copies the rest byte for byte, so the text
// should hold no other control characters, which JSON does not allow raw.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// The text of a JSON string that starts at `at` (its opening quote).
std::string json_string_at(const std::string& json, size_t at) {
    std::string out;
    // Starting at `at` + 1 skips the opening quote. If no closing quote follows, the text up to
    // the end of `json` is returned.
    for (size_t i = at + 1; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') return out;
        if (c == '\\' && i + 1 < json.size()) {
            const char e = json[++i];
            if (e == 'n') out += '\n';
            else if (e == 'u' && i + 4 < json.size()) {
                out += static_cast<char>(std::stoi(json.substr(i + 1, 4), nullptr, 16));
                i += 4;
            } else out += e;
            continue;
        }
        out += c;
    }
    return out;
}

// Joins the data of an HTTP chunked body. For "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1
// and gives size 5, bytes 3 to 7 are copied, and `at` moves to 1 + 2 + 5 + 2 = 10, where the zero
// size ends the loop. A body cut off before a size line is complete gives what was joined so far.
std::string dechunked(const std::string& body) {
    std::string out;
    size_t at = 0;
    for (;;) {
        const size_t line_end = body.find("\r\n", at);
        if (line_end == std::string::npos) return out;
        // The size is hexadecimal. std::stoul stops at the first character that is no hex digit,
        // so an extension after ';' is ignored, and it throws if there is no digit at all.
        const size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
        if (size == 0) return out;
        out += body.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
}

}  // namespace

std::string browser_files::missing() const {
    for (const std::string& file : {chromium, chromedriver}) {
        // X_OK asks whether this process may execute the file, so one that exists without that
        // permission is reported as well.
        if (::access(file.c_str(), X_OK) != 0) {
            return file + " not found (apt-get install chromium chromium-driver)";
        }
    }
    return "";
}

headless_browser::headless_browser(const browser_files& files, int port) : port_(port) {
    driver_ = std::make_unique<server_process>(
        files.chromedriver, std::vector<std::string>{"--port=" + std::to_string(port)});
    // The port can refuse connections until chromedriver prints this line, so the first request()
    // has to wait for it.
    if (!driver_->wait_for_line(stream::out, "started successfully", 20s)) {
        throw std::runtime_error("chromedriver did not start:\n" + driver_->transcript());
    }
    // mkdtemp replaces the X characters in place, which is why this is a writable array and not a
    // pointer to a literal.
    char profile[] = "/tmp/fbmirror-chromium-XXXXXX";
    if (::mkdtemp(profile) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The flags keep a headless browser on a closed machine quiet and quick; a browser run by
    // root only starts without its sandbox.
    std::string args = "\"--headless\",\"--disable-gpu\",\"--disable-quic\",\"--no-first-run\","
                       "\"--disable-background-networking\",\"--disable-component-update\","
                       "\"--disable-sync\",\"--ignore-certificate-errors\","
                       "\"--window-size=1280,1024\",\"--user-data-dir=" +
                       std::string(profile) + "\"";
    if (::geteuid() == 0) args += ",\"--no-sandbox\"";
    const std::string reply = request(
        "POST", "/session",
        "{\"capabilities\":{\"alwaysMatch\":{\"browserName\":\"chrome\",\"goog:chromeOptions\":"
        "{\"binary\":" + json_string(files.chromium) + ",\"args\":[" + args + "]}}}}");
    const size_t at = reply.find("\"sessionId\":");
    if (at == std::string::npos) throw std::runtime_error("no browser session: " + reply);
    // 12 is the length of "sessionId": with its quotes and colon, so the search begins after the
    // colon and finds the opening quote of the value even if spaces come first.
    session_ = json_string_at(reply, reply.find('"', at + 12));
}

headless_browser::~headless_browser() {
    try {
        // The session is ended here, in the destructor's body, because driver_ is destroyed only
        // after it and chromedriver must still be there to answer. Exceptions from request() are
        // swallowed, since one leaving a destructor would end the program.
        if (!session_.empty()) request("DELETE", "/session/" + session_, "");
    } catch (...) {
    }
}

void headless_browser::open(const std::string& url) {
    request("POST", "/session/" + session_ + "/url", "{\"url\":" + json_string(url) + "}");
}

// Cuts the value out by position instead of parsing it: from behind "value": (8 characters) up to
// the last brace. In {"value":42} `at` is 1 and `end` is 11, so 2 characters from position 9 are
// returned.
std::string headless_browser::run(const std::string& script) {
    const std::string reply = request("POST", "/session/" + session_ + "/execute/sync",
                                      "{\"script\":" + json_string(script) + ",\"args\":[]}");
    const size_t at = reply.find("\"value\":");
    const size_t end = reply.rfind('}');
    if (at == std::string::npos || end == std::string::npos || end < at + 8) {
        throw std::runtime_error("script gave no value: " + reply);
    }
    // The whole reply is searched, so a script must not return an object with a key named "error":
    // it would be taken for a failure.
    if (reply.find("\"error\":") != std::string::npos) {
        throw std::runtime_error("script failed: " + reply.substr(0, 2000));
    }
    return reply.substr(at + 8, end - at - 8);
}

std::string headless_browser::run_for_string(const std::string& script) {
    const std::string value = run(script);
    const size_t quote = value.find('"');
    // A result without any quote, such as 42 or null, comes back as its JSON text. Otherwise the
    // first quoted string in the value is decoded.
    return quote == std::string::npos ? value : json_string_at(value, quote);
}

std::string headless_browser::request(const std::string& method, const std::string& path,
                                      const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot reach chromedriver");
    }
    const std::string message = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
    // send() may take only part of the message, so the loop goes on from `done`. A failed send
    // only ends the loop; the outcome is then decided by whether a reply can be read.
    for (size_t done = 0; done < message.size();) {
        const ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Read up to the end of the reply: its length, or the end of the connection.
    std::string reply;
    char buffer[65536];
    size_t head_end = std::string::npos;
    size_t length = std::string::npos;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        reply.append(buffer, static_cast<size_t>(n));
        // The head is parsed once, when its blank line first appears, which may take several
        // reads. Without a Content-Length, as in a chunked reply, `length` stays npos and reading
        // goes on until recv() returns zero or less.
        if (head_end == std::string::npos && (head_end = reply.find("\r\n\r\n")) != std::string::npos) {
            std::string head = reply.substr(0, head_end);
            // Header names are case-insensitive in HTTP, so a lower-cased copy is searched.
            for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t field = head.find("content-length:");
            if (field != std::string::npos) length = std::stoul(head.substr(field + 15));
        }
        // The 4 is the blank line's "\r\n\r\n" between head and body.
        if (length != std::string::npos && reply.size() >= head_end + 4 + length) break;
    }
    ::close(fd);
    if (head_end == std::string::npos) throw std::runtime_error("no reply from chromedriver");
    const std::string head = reply.substr(0, head_end);
    const std::string content = reply.substr(head_end + 4);
    return head.find("chunked") != std::string::npos ? dechunked(content) : content;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. "TWE=" gives 19, 22 and 4:
// after two digits 12 bits are held and 77 ('M') goes out, after the third 10 bits and 97 ('a');
// the last 2 bits are dropped.
std::vector<unsigned char> base64_decode(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> out;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        const size_t digit = alphabet.find(c);
        if (digit == std::string::npos) continue;  // padding, line breaks
        // Bits already emitted are not cleared; they move up and out of `value`, and the cast to
        // unsigned char below cuts off those still there.
        value = value << 6 | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(value >> bits));
        }
    }
    return out;
}

}  // namespace fbmirror::test
