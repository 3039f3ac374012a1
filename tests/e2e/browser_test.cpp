// noVNC in a real browser: a page served over https can only open wss://, so the browser reaches
// the server over WebSocket inside TLS (-sslcertfile, -sslkeyfile, a certificate made for the
// test) and must show the picture exactly, at every compression level noVNC can ask for.
#include <unistd.h>

#include <fstream>

#include "tests/e2e/e2e.hpp"
#include "tests/support/webdriver.hpp"

namespace fbmirror::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t width = 320;
constexpr uint32_t height = 240;
constexpr const char* novnc_dir = "/usr/share/novnc";
constexpr int page_port = 8443;

// Blocks of fine stripes in a few colours, like text and line art: Tight sends them as palettes,
// which are exact even though noVNC always asks for JPEG (which Tight keeps for photo-like
// areas), and which at compression level 0 went out in the form noVNC refused.
std::vector<uint32_t> few_colour_frame() {
    const uint32_t colours[] = {0xf800, 0x07e0, 0x001f, 0xffff, 0x0000, 0x8410, 0xfbe0, 0x18e3};
    std::vector<uint32_t> pixels(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t block = x / 40 + y / 30;
            pixels[size_t{y} * width + x] = colours[(block + (x / 2 + y / 3) % 3) % 8];
        }
    }
    return pixels;
}

// Runs a helper program to its end; true when it succeeded.
bool run_to_end(const std::string& program, const std::vector<std::string>& args) {
    server_process p(program, args);
    const auto status = p.wait_exit(60s);
    return status && status->success();
}

// A directory with a key and a self-signed certificate for 127.0.0.1, removed at the end.
struct test_certificate {
    test_certificate() {
        char dir[] = "/tmp/fbmirror-tls-XXXXXX";
        if (::mkdtemp(dir) == nullptr) return;
        path = dir;
        made = run_to_end("/usr/bin/openssl",
                          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                           key(), "-out", certificate()});
        for (const std::string& file : {path, key(), certificate()}) readable_by_the_server(file);
    }
    ~test_certificate() {
        ::unlink(key().c_str());
        ::unlink(certificate().c_str());
        ::rmdir(path.c_str());
    }
    std::string key() const { return path + "/key.pem"; }
    std::string certificate() const { return path + "/cert.pem"; }
    std::string path;
    bool made = false;
};

// noVNC's pages and scripts over https, as a device's web page would offer them.
std::unique_ptr<server_process> serve_pages(const test_certificate& tls) {
    const std::string program =
        "import http.server, ssl, functools, sys\n"
        "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
        "server = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[2])), handler)\n"
        "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "context.load_cert_chain(sys.argv[3], sys.argv[4])\n"
        "server.socket = context.wrap_socket(server.socket, server_side=True)\n"
        "print('serving', flush=True)\n"
        "server.serve_forever()\n";
    return std::make_unique<server_process>(
        "/usr/bin/python3", std::vector<std::string>{"-c", program, novnc_dir,
                                                     std::to_string(page_port), tls.certificate(),
                                                     tls.key()});
}

// The canvas as base64 RGB triples, or "" while it does not have the frame's size yet.
const char* canvas_pixels =
    "const c = document.querySelector('#noVNC_container canvas') ||"
    "          document.querySelector('canvas');"
    "if (!c || c.width !== 320 || c.height !== 240) return '';"
    "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
    "let s = '';"
    "for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);"
    "return btoa(s);";

TEST(Browser, NoVncOverTlsShowsThePictureExactlyAtEveryCompressionLevel) {
    const browser_files browser_files;
    if (!browser_files.missing().empty()) GTEST_SKIP() << browser_files.missing();
    if (::access((std::string(novnc_dir) + "/vnc.html").c_str(), R_OK) != 0) {
        GTEST_SKIP() << "noVNC not found (apt-get install novnc)";
    }
    const test_certificate tls;
    ASSERT_TRUE(tls.made) << "openssl could not make a certificate";

    fake_framebuffer fb(rgb565_screen(width, height));
    const std::vector<uint32_t> device = few_colour_frame();
    fb.set_frame(device);
    auto server = serve(fb, {"-sslcertfile", tls.certificate(), "-sslkeyfile", tls.key()});
    auto pages = serve_pages(tls);
    ASSERT_TRUE(pages->wait_for_line(stream::out, "serving", 20s)) << pages->transcript();

    // What a viewer of noVNC's pixel format (8 bits a channel, red first) must see: its first
    // update once the server serves the whole picture.
    ASSERT_TRUE(serves_picture(device));
    viewer_options reference_options;
    reference_options.format = pixel_format::rgb888();
    reference_options.format.red_shift = 0;
    reference_options.format.blue_shift = 16;
    auto reference = connect_viewer(reference_options);
    ASSERT_TRUE(reference->connected());
    std::vector<unsigned char> expected;
    for (const rgb& p : reference->frame()) {
        expected.insert(expected.end(), {static_cast<unsigned char>(p.r),
                                         static_cast<unsigned char>(p.g),
                                         static_cast<unsigned char>(p.b)});
    }

    headless_browser browser(browser_files);
    for (int level = 0; level <= 9; ++level) {
        SCOPED_TRACE("compression level " + std::to_string(level));
        browser.open("https://127.0.0.1:" + std::to_string(page_port) +
                     "/vnc.html?autoconnect=true&reconnect=false&resize=off&host=127.0.0.1"
                     "&port=5901&encrypt=1&path=&quality=9&compression=" +
                     std::to_string(level));
        std::vector<unsigned char> shown;
        const auto deadline = std::chrono::steady_clock::now() + change_timeout * 2;
        while (std::chrono::steady_clock::now() < deadline) {
            shown = base64_decode(browser.run_for_string(canvas_pixels));
            if (shown == expected) break;
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(shown.size(), expected.size());
        EXPECT_TRUE(shown == expected)
            << "noVNC: " << browser.run_for_string(
                                "const s = document.getElementById('noVNC_status');"
                                "return document.title + ' / ' + (s ? s.textContent : '');")
            << "\n"
            << server->transcript();
    }
}

}  // namespace
}  // namespace fbmirror::test
