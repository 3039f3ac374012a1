#include "capture/framebuffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace fbmirror {
namespace {

fb_var_screeninfo geometry(uint32_t xres, uint32_t yres, uint32_t bpp) {
    fb_var_screeninfo var{};
    var.xres = xres;
    var.yres = yres;
    var.xres_virtual = xres;
    var.yres_virtual = yres;
    var.bits_per_pixel = bpp;
    return var;
}

TEST(FrameBytes, CoversTheVisibleWindowAndNeverOverflows) {
    EXPECT_EQ(frame_bytes(geometry(800, 480, 16)), 800U * 480U * 2U);
    // 65536 x 65536 x 4 overflows 32 bits but not 64.
    EXPECT_EQ(frame_bytes(geometry(65536, 65536, 32)), uint64_t{1} << 34);
    EXPECT_FALSE(frame_bytes(geometry(0xffffffff, 0xffffffff, 0xffffffff)).has_value());
}

TEST(UnsupportedReason, AcceptsThePackedSixteenBitWindow) {
    for (auto [w, h] : {std::pair{800U, 480U}, std::pair{2U, 1U}, std::pair{9998U, 9998U}}) {
        EXPECT_EQ(unsupported_reason(geometry(w, h, 16)), std::nullopt) << w << "x" << h;
    }
    // Virtual sizes and offsets do not move the window that is served.
    fb_var_screeninfo panned = geometry(800, 600, 16);
    panned.yres_virtual = 1200;
    panned.yoffset = 600;
    EXPECT_EQ(unsupported_reason(panned), std::nullopt);
}

TEST(UnsupportedReason, RefusesWhatThisVersionCannotServeAndNamesTheValue) {
    struct refusal {
        fb_var_screeninfo var;
        const char* names;
    };
    const refusal cases[] = {
        {geometry(800, 480, 24), "bits_per_pixel=24"},
        {geometry(800, 480, 32), "bits_per_pixel=32"},
        {geometry(800, 480, 8), "bits_per_pixel=8"},
        {geometry(800, 480, 1), "bits_per_pixel=1"},
        {geometry(800, 480, 0), "bits_per_pixel=0"},
        {geometry(801, 480, 16), "xres=801"},
        {geometry(0, 480, 16), "xres=0"},
        {geometry(800, 0, 16), "yres=0"},
        {geometry(10000, 480, 16), "xres=10000"},
        {geometry(800, 9999, 16), "yres=9999"},
        {geometry(0xffffffff, 0xffffffff, 16), "xres=4294967295"},
    };
    for (const refusal& c : cases) {
        const auto reason = unsupported_reason(c.var);
        ASSERT_TRUE(reason.has_value()) << c.names;
        EXPECT_NE(reason->find("fbmirror: unsupported framebuffer: "), std::string::npos);
        EXPECT_NE(reason->find(c.names), std::string::npos) << *reason;
        EXPECT_EQ(reason->find('\n'), std::string::npos) << "one line: " << *reason;
    }
}

}  // namespace
}  // namespace fbmirror
