#include "capture/scanout_formats.hpp"

#include <drm_fourcc.h>
#include <drm_mode.h>

#include <cstdio>

namespace fbmirror {

namespace {

struct named_modifier {
    uint64_t value;
    const char* name;
};

#define FBMIRROR_MODIFIER(name) {name, #name}
constexpr named_modifier named_modifiers[] = {
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_LINEAR),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_INVALID),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_X_TILED),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_Y_TILED),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_Yf_TILED),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_Y_TILED_CCS),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_Yf_TILED_CCS),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_Y_TILED_GEN12_RC_CCS),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_Y_TILED_GEN12_MC_CCS),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_Y_TILED_GEN12_RC_CCS_CC),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_4_TILED),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_4_TILED_DG2_RC_CCS),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_4_TILED_DG2_MC_CCS),
    FBMIRROR_MODIFIER(I915_FORMAT_MOD_4_TILED_DG2_RC_CCS_CC),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_SAMSUNG_64_32_TILE),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_SAMSUNG_16_16_TILE),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_QCOM_COMPRESSED),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_QCOM_TILED3),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_QCOM_TILED2),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_VIVANTE_TILED),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_VIVANTE_SUPER_TILED),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_VIVANTE_SPLIT_TILED),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_VIVANTE_SPLIT_SUPER_TILED),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_NVIDIA_TEGRA_TILED),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_BROADCOM_VC4_T_TILED),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_BROADCOM_UIF),
    FBMIRROR_MODIFIER(DRM_FORMAT_MOD_ALLWINNER_TILED),
};
#undef FBMIRROR_MODIFIER

// Families whose modifiers carry parameters in their low bits, by vendor and the bits that tell
// the family.
struct modifier_family {
    uint64_t value, mask;
    const char* name;
};
constexpr uint64_t vendor_mask = 0xffULL << 56;
constexpr modifier_family families[] = {
    // The top four of ARM's 56 bits are the category: 0 is AFBC, 2 AFRC.
    {fourcc_mod_code(ARM, 0), vendor_mask | (0xfULL << 52), "ARM AFBC"},
    {fourcc_mod_code(ARM, 2ULL << 52), vendor_mask | (0xfULL << 52), "ARM AFRC"},
    {fourcc_mod_code(ARM, 0), vendor_mask, "ARM"},
    {fourcc_mod_code(AMD, 0), vendor_mask, "AMD"},
    {fourcc_mod_code(NVIDIA, 0), vendor_mask, "NVIDIA"},
    {fourcc_mod_code(AMLOGIC, 0), vendor_mask, "AMLOGIC"},
    {fourcc_mod_broadcom_code(2, 0), vendor_mask | 0xff, "DRM_FORMAT_MOD_BROADCOM_SAND32"},
    {fourcc_mod_broadcom_code(3, 0), vendor_mask | 0xff, "DRM_FORMAT_MOD_BROADCOM_SAND64"},
    {fourcc_mod_broadcom_code(4, 0), vendor_mask | 0xff, "DRM_FORMAT_MOD_BROADCOM_SAND128"},
    {fourcc_mod_broadcom_code(5, 0), vendor_mask | 0xff, "DRM_FORMAT_MOD_BROADCOM_SAND256"},
};

std::string hex64(uint64_t value) {
    char text[19];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

std::string modifier_name(uint64_t modifier) {
    for (const auto& m : named_modifiers) {
        if (m.value == modifier) return m.name;
    }
    for (const auto& f : families) {
        if ((modifier & f.mask) == f.value) return f.name;
    }
    return "";
}

std::optional<tiling> tiling_of(uint64_t modifier) {
    switch (modifier) {
        case DRM_FORMAT_MOD_LINEAR:
        case DRM_FORMAT_MOD_INVALID:
            return tiling::none;
        case I915_FORMAT_MOD_X_TILED:
            return tiling::intel_x;
        case I915_FORMAT_MOD_Y_TILED:
            return tiling::intel_y;
        case I915_FORMAT_MOD_4_TILED:
            return tiling::intel_4;
        case DRM_FORMAT_MOD_BROADCOM_VC4_T_TILED:
            return tiling::vc4_t;
        default:
            return std::nullopt;
    }
}

uint64_t modifier_of(const scanout_buffer& buffer) {
    return (buffer.flags & DRM_MODE_FB_MODIFIERS) ? buffer.modifiers[0] : DRM_FORMAT_MOD_LINEAR;
}

std::optional<std::string> unreadable_modifier(const scanout_buffer& buffer) {
    const uint64_t modifier = modifier_of(buffer);
    if (tiling_of(modifier)) return std::nullopt;
    const std::string name = modifier_name(modifier);
    return "fbmirror: unsupported scanout: modifier=" + hex64(modifier) + " (" +
           (name.empty() ? "unknown" : name) + ") of fb " + std::to_string(buffer.fb_id) +
           " is compressed or of an unknown layout: black until the card shows a readable "
           "scanout";
}

}  // namespace fbmirror
