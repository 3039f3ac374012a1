// The picture a CRTC shows of its planes, blended as the display engine blends them: each plane's
// source rectangle of its buffer, reflected and rotated, scaled to its CRTC rectangle by the
// nearest sample (no plane property names the filter), and laid over black in zpos order with
// its plane alpha and pixel blend mode. Pure functions over plain arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "capture/display_source.hpp"
#include "capture/frame_scan.hpp"

namespace fbmirror {

// The bits of a plane's "rotation" property, numbered as drm_mode.h numbers them: one rotation
// (counter-clockwise), any reflection.
inline constexpr uint32_t plane_rotate_0 = 1u << 0;
inline constexpr uint32_t plane_rotate_90 = 1u << 1;
inline constexpr uint32_t plane_rotate_180 = 1u << 2;
inline constexpr uint32_t plane_rotate_270 = 1u << 3;
inline constexpr uint32_t plane_reflect_x = 1u << 4;
inline constexpr uint32_t plane_reflect_y = 1u << 5;

// A plane's "pixel blend mode": how the alpha of its pixels meets what lies below it.
enum class blend_mode : uint8_t {
    premultiplied,  // colours already multiplied by their alpha (the kernel's default)
    coverage,       // colours multiplied by their alpha when blended
    none,           // the pixel alpha ignored
};

// One plane as the CRTC shows it, from its properties.
struct plane_layer {
    uint32_t plane_id = 0;
    // The whole buffer, linear packed RGB: first_byte is its pixel (0, 0), layout.width and
    // layout.height its size.
    frame_view pixels{};
    channel alpha{0, 0};  // bits of the pixel alpha; length 0 for a format without one
    // SRC_X/Y/W/H in 16.16 fixed point, within the buffer.
    uint32_t src_x = 0, src_y = 0, src_w = 0, src_h = 0;
    // CRTC_X/Y/W/H: where the source lands on screen, scaled to it; may lie partly off screen.
    int32_t crtc_x = 0, crtc_y = 0;
    uint32_t crtc_w = 0, crtc_h = 0;
    uint32_t zpos = 0;
    uint32_t rotation = plane_rotate_0;
    uint16_t plane_alpha = 0xffff;
    blend_mode blend = blend_mode::premultiplied;
};

// Why `layer` cannot be composed (a layout other than linear packed RGB, a source rectangle
// outside its buffer, a rotation that is not one of the four), as the end of a line that names
// the plane; "" when it can.
std::string layer_refusal(const plane_layer& layer);

// True when `layer` alone shows, pixel for pixel, what the scan reads of its buffer directly (in
// any layout the scan reads): its source unscaled at 0,0 over the whole width x height CRTC,
// opaque, not rotated.
bool shows_directly(const plane_layer& layer, uint32_t width, uint32_t height);

// Composes the `count` layers (each accepted by layer_refusal) into `out`, width x height
// XRGB8888 pixels in host order, rows packed, within `clip` only (clipped to the screen): black
// where no plane lies. The X byte is 0, except where an opaque unscaled XRGB8888 plane's rows are
// copied as they are. Layers of equal zpos lie in plane id order, as the kernel orders them.
void compose_planes(const plane_layer* layers, size_t count, uint32_t width, uint32_t height,
                    uint32_t* out, rect clip);

}  // namespace fbmirror
