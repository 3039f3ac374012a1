// The plane property reader against a card answered in the test: no card of the machines here
// has planes with alpha, blend modes, zpos and rotation (the VM's virtio-gpu has none of them),
// so the decoding of each is shown here, as the kernel's uapi describes the values.
#include "capture/plane_reader.hpp"

#include <drm.h>
#include <drm_mode.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace fbmirror {
namespace {

struct fake_property {
    uint32_t id;
    std::string name;
    uint64_t value;
    std::vector<std::pair<uint64_t, std::string>> names;  // an enum's values
};

struct fake_card {
    std::vector<fake_property> properties;
    int calls = 0;
};
fake_card* card = nullptr;

int answer(int, unsigned long request, void* arg) {
    ++card->calls;
    if (request == DRM_IOCTL_MODE_OBJ_GETPROPERTIES) {
        auto* props = static_cast<drm_mode_obj_get_properties*>(arg);
        const size_t n = card->properties.size();
        if (props->count_props >= n) {
            auto* ids = reinterpret_cast<uint32_t*>(props->props_ptr);
            auto* values = reinterpret_cast<uint64_t*>(props->prop_values_ptr);
            for (size_t i = 0; i < n; ++i) {
                ids[i] = card->properties[i].id;
                values[i] = card->properties[i].value;
            }
        }
        props->count_props = static_cast<uint32_t>(n);
        return 0;
    }
    if (request == DRM_IOCTL_MODE_GETPROPERTY) {
        auto* prop = static_cast<drm_mode_get_property*>(arg);
        for (const auto& p : card->properties) {
            if (p.id != prop->prop_id) continue;
            std::snprintf(prop->name, sizeof prop->name, "%s", p.name.c_str());
            if (prop->count_enum_blobs >= p.names.size() && prop->enum_blob_ptr != 0) {
                auto* e = reinterpret_cast<drm_mode_property_enum*>(prop->enum_blob_ptr);
                for (size_t i = 0; i < p.names.size(); ++i) {
                    e[i].value = p.names[i].first;
                    std::snprintf(e[i].name, sizeof e[i].name, "%s", p.names[i].second.c_str());
                }
            }
            prop->count_enum_blobs = static_cast<uint32_t>(p.names.size());
            return 0;
        }
    }
    errno = EINVAL;
    return -1;
}

// An overlay with every property, the blend mode's values numbered unlike the kernel's own (only
// the names are the interface).
std::vector<fake_property> overlay() {
    return {
        {1, "type", 0, {}},
        {2, "FB_ID", 57, {}},
        {3, "CRTC_ID", 40, {}},
        {4, "SRC_X", 0x8000, {}},
        {5, "SRC_Y", 2 << 16, {}},
        {6, "SRC_W", 640 << 16, {}},
        {7, "SRC_H", 360 << 16, {}},
        {8, "CRTC_X", static_cast<uint64_t>(int64_t{-20}), {}},
        {9, "CRTC_Y", 300, {}},
        {10, "CRTC_W", 1280, {}},
        {11, "CRTC_H", 720, {}},
        {12, "zpos", 3, {}},
        {13, "rotation", 0x12, {}},  // rotate-90, reflect-x
        {14, "alpha", 0x8000, {}},
        {15, "pixel blend mode", 7, {{5, "None"}, {6, "Pre-multiplied"}, {7, "Coverage"}}},
        {16, "COLOR_ENCODING", 1, {}},
    };
}

TEST(PlaneReader, EveryPropertyOfAnOverlay) {
    fake_card c{overlay()};
    card = &c;
    plane_property_reader reader(answer);
    plane_reading r;
    ASSERT_TRUE(reader.read(-1, 31, r));
    EXPECT_EQ(r.fb_id, 57u);
    EXPECT_EQ(r.crtc_id, 40u);
    const plane_geometry& g = r.geometry;
    EXPECT_EQ(g.src_x, 0x8000u);
    EXPECT_EQ(g.src_y, 2u << 16);
    EXPECT_EQ(g.src_w, 640u << 16);
    EXPECT_EQ(g.src_h, 360u << 16);
    EXPECT_EQ(g.crtc_x, -20);  // a signed range: the int64 as a u64
    EXPECT_EQ(g.crtc_y, 300);
    EXPECT_EQ(g.crtc_w, 1280u);
    EXPECT_EQ(g.crtc_h, 720u);
    EXPECT_EQ(g.zpos, 3u);
    EXPECT_EQ(g.rotation, 0x12u);
    EXPECT_EQ(g.alpha, 0x8000);
    EXPECT_EQ(g.blend, 1);  // coverage
    EXPECT_EQ(g.type, 0);

    // After the first read, one ioctl a read, and the values as they are now.
    c.calls = 0;
    c.properties[14].value = 5;
    c.properties[7].value = 12;
    ASSERT_TRUE(reader.read(-1, 31, r));
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(r.geometry.blend, 2);  // none
    EXPECT_EQ(r.geometry.crtc_x, 12);
    c.properties[14].value = 6;
    ASSERT_TRUE(reader.read(-1, 31, r));
    EXPECT_EQ(r.geometry.blend, 0);  // pre-multiplied
    card = nullptr;
}

// A plane with only what every atomic plane has: the defaults of the rest, and zpos by type, the
// order the kernel stacks planes in without one.
TEST(PlaneReader, DefaultsOfWhatAPlaneLacks) {
    struct row {
        uint64_t type;
        uint32_t zpos;
    };
    for (const row r : {row{1, 0}, row{0, 1}, row{2, 2}}) {
        SCOPED_TRACE(r.type);
        fake_card c{{{1, "type", r.type, {}},
                     {2, "FB_ID", 9, {}},
                     {3, "CRTC_ID", 40, {}},
                     {6, "SRC_W", 64 << 16, {}},
                     {7, "SRC_H", 64 << 16, {}},
                     {10, "CRTC_W", 64, {}},
                     {11, "CRTC_H", 64, {}}}};
        card = &c;
        plane_property_reader reader(answer);
        plane_reading reading;
        ASSERT_TRUE(reader.read(-1, 33, reading));
        EXPECT_EQ(reading.geometry.zpos, r.zpos);
        EXPECT_EQ(reading.geometry.rotation, 1u);  // DRM_MODE_ROTATE_0
        EXPECT_EQ(reading.geometry.alpha, 0xffff);
        EXPECT_EQ(reading.geometry.blend, 0);
        card = nullptr;
    }
}

// Without the atomic client cap the kernel hides SRC_* and the rest: nothing is read then, and
// a plane that is gone is not read either.
TEST(PlaneReader, NothingWithoutAtomicProperties) {
    fake_card c{{{1, "type", 1, {}}, {16, "COLOR_ENCODING", 1, {}}}};
    card = &c;
    plane_property_reader reader(answer);
    plane_reading r;
    EXPECT_FALSE(reader.read(-1, 31, r));
    card = nullptr;
    plane_property_reader gone([](int, unsigned long, void*) {
        errno = ENOENT;
        return -1;
    });
    EXPECT_FALSE(gone.read(-1, 31, r));
}

}  // namespace
}  // namespace fbmirror
