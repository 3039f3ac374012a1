// The planes of a DRM scanout besides the primary: what of their buffers is mapped, how each
// becomes a layer of the composition, and the line that says why one is left out.
#pragma once

#include <cstdint>
#include <string>

#include "capture/drm_scanout.hpp"
#include "capture/plane_compose.hpp"

namespace fbmirror {

// Bytes of a mapping that holds every pixel of a linear RGB buffer; 0 for any other.
uint64_t plane_map_size(const scanout_buffer& buffer);

// The layer a plane makes of its whole buffer, mapped at `mapped`, where its geometry puts it:
// or nothing (pixels.first_byte null) for a buffer that is not linear RGB.
plane_layer layer_of(uint32_t plane_id, const plane_geometry& geometry,
                     const scanout_buffer& buffer, const uint8_t* mapped);

// "fbmirror: plane 41 (cursor, fb 57, format ARGB8888) is left out of the picture: ..."
std::string left_out_line(const other_plane& plane, const std::string& why);

// Why a plane is left out, in words, for `why` other than left_out::no.
std::string left_out_text(left_out why, const std::string& card_path);

}  // namespace fbmirror
