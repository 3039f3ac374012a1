/*
 * Lists the connectors of a DRM card with what each is showing, picks the one to serve and words
 * the list for people to read. The reading half goes through ioctls: read_outputs gets the
 * connector and CRTC ids, and read_output follows each connector to its encoder and on to its
 * CRTC. The other half, choose_output and output_lines, works on the finished list alone and
 * touches no device. No state is kept between calls, so a list describes the card only as it was
 * when read.
 */
#include "capture/drm_outputs.hpp"

#include <drm.h>
#include <drm_mode.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "capture/display_source.hpp"

namespace fbmirror {

namespace {

// The kernel's own spelling (drm_connector_enum_list), by DRM_MODE_CONNECTOR_* value: part of
// its interface, since the names are how sysfs, the kernel's command line and users name outputs.
constexpr const char* connector_type_names[] = {
    "Unknown", "VGA",       "DVI-I", "DVI-D", "DVI-A",     "Composite", "SVIDEO",
    "LVDS",    "Component", "DIN",   "DP",    "HDMI-A",    "HDMI-B",    "TV",
    "eDP",     "Virtual",   "DSI",   "DPI",   "Writeback", "SPI",       "USB",
};

// Repeats a call that a signal or a busy driver cut short; on any other failure it returns -1 with
// errno still set for the caller.
int drm_ioctl(int fd, unsigned long request, void* arg) {
    int result;
    do {
        result = ::ioctl(fd, request, arg);
    } while (result == -1 && (errno == EINTR || errno == EAGAIN));
    return result;
}

// Reads errno, so call it straight after the failed ioctl, before anything else can overwrite it.
[[noreturn]] void fail(const std::string& card, const char* call) {
    throw display_error("fbmirror: " + card + ": " + call + ": " + std::strerror(errno));
}

std::string names_of(const std::vector<output_description>& outputs) {
    if (outputs.empty()) return "it has none";
    std::string list = "its outputs: ";
    for (size_t i = 0; i < outputs.size(); ++i) {
        list += (i ? ", " : "") + outputs[i].name +
                (outputs[i].connected ? " (connected)" : " (disconnected)");
    }
    return list;
}

}  // namespace

// The bound check keeps a type newer than the table from reading past its end. Type 11 with id 1
// gives "HDMI-A-1"; type 40 with id 1 gives "Unknown-1".
std::string connector_name(uint32_t connector_type, uint32_t connector_type_id) {
    constexpr size_t known = sizeof connector_type_names / sizeof connector_type_names[0];
    const char* type = connector_type < known ? connector_type_names[connector_type] : "Unknown";
    return std::string(type) + "-" + std::to_string(connector_type_id);
}

// Sets `chosen` or `refused` only when the list settles the matter; otherwise the choice goes back
// as constructed. `index` is a position in `outputs` and means nothing for a list read later.
output_choice choose_output(const std::vector<output_description>& outputs,
                            const std::string& wanted, const std::string& card, bool at_start) {
    output_choice choice;
    if (wanted.empty()) {
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (outputs[i].connected && outputs[i].active) {
                choice.what = output_choice::kind::chosen;
                choice.index = i;
                return choice;
            }
        }
        return choice;
    }
    const auto named =
        std::find_if(outputs.begin(), outputs.end(),
                     [&wanted](const output_description& o) { return o.name == wanted; });
    if (named == outputs.end()) {
        choice.what = output_choice::kind::refused;
        choice.line = "fbmirror: " + card + " has no output " + wanted + "; " + names_of(outputs);
        return choice;
    }
    if (!named->connected) {
        // A disconnected output is refused only at start; later the same state leaves the choice
        // unset, so pulling the cable does not count as a refusal.
        if (at_start) {
            choice.what = output_choice::kind::refused;
            choice.line = "fbmirror: output " + wanted + " of " + card + " is disconnected; " +
                          names_of(outputs);
        }
        return choice;
    }
    // Connected but dark is no refusal, even at start.
    if (named->active) {
        choice.what = output_choice::kind::chosen;
        choice.index = static_cast<size_t>(named - outputs.begin());
    }
    return choice;
}

std::vector<std::string> output_lines(const std::vector<output_description>& outputs,
                                      const std::string& served) {
    std::vector<std::string> lines;
    for (const output_description& o : outputs) {
        std::string line = "fbmirror: output " + o.name + ": ";
        if (!o.connected) {
            line += "disconnected";
        } else if (!o.active) {
            line += "connected, off";
        } else {
            line += "connected, " + std::to_string(o.width) + "x" + std::to_string(o.height);
        }
        if (o.name == served) line += " (served)";
        lines.push_back(line);
    }
    return lines;
}

// Returns false only if the connector itself cannot be read. When a later step finds no encoder,
// no CRTC or an error, it returns true with the name and connection filled in and the CRTC fields
// left at their defaults.
bool read_output(int card_fd, uint32_t connector_id, const std::vector<uint32_t>& crtcs,
                 output_description& out) {
    // No modes asked for: the kernel copies none, and probes nothing for a client that is not
    // its master.
    drm_mode_get_connector conn{};
    conn.connector_id = connector_id;
    if (drm_ioctl(card_fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn) != 0) return false;
    out = {};
    out.connector_id = connector_id;
    out.name = connector_name(conn.connector_type, conn.connector_type_id);
    out.connected = conn.connection != 2;  // DRM_MODE_DISCONNECTED; unknown may well be there
    if (conn.encoder_id == 0) return true;
    drm_mode_get_encoder encoder{};
    encoder.encoder_id = conn.encoder_id;
    if (drm_ioctl(card_fd, DRM_IOCTL_MODE_GETENCODER, &encoder) != 0 || encoder.crtc_id == 0) {
        return true;
    }
    const auto at = std::find(crtcs.begin(), crtcs.end(), encoder.crtc_id);
    if (at == crtcs.end()) return true;
    drm_mode_crtc crtc{};
    crtc.crtc_id = encoder.crtc_id;
    if (drm_ioctl(card_fd, DRM_IOCTL_MODE_GETCRTC, &crtc) != 0) return true;
    out.crtc_id = encoder.crtc_id;
    // The position counts, not the id: with crtcs {41, 52, 63} and CRTC 52 this is 1. `crtcs` must
    // therefore keep the kernel's order.
    out.crtc_index = static_cast<uint32_t>(at - crtcs.begin());
    // A CRTC with a mode but no framebuffer is not active, though its size is still filled in
    // below.
    out.active = crtc.mode_valid && crtc.fb_id != 0;
    if (crtc.mode_valid) {
        out.width = crtc.mode.hdisplay;
        out.height = crtc.mode.vdisplay;
    }
    return true;
}

// The first call, with zero counts, only learns how many ids there are; the second fetches them
// into arrays of that size. If the counts differ, say 3 connectors and then 4, the arrays cannot
// be relied on and both calls are repeated. After four such attempts the list comes back empty; a
// failed ioctl throws.
std::vector<output_description> read_outputs(int card_fd, const std::string& card) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        drm_mode_card_res res{};
        if (drm_ioctl(card_fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) {
            fail(card, "DRM_IOCTL_MODE_GETRESOURCES");
        }
        std::vector<uint32_t> connectors(res.count_connectors), crtcs(res.count_crtcs);
        drm_mode_card_res again{};
        again.count_connectors = res.count_connectors;
        again.count_crtcs = res.count_crtcs;
        again.connector_id_ptr = reinterpret_cast<uintptr_t>(connectors.data());
        again.crtc_id_ptr = reinterpret_cast<uintptr_t>(crtcs.data());
        if (drm_ioctl(card_fd, DRM_IOCTL_MODE_GETRESOURCES, &again) != 0) {
            fail(card, "DRM_IOCTL_MODE_GETRESOURCES");
        }
        if (again.count_connectors != res.count_connectors ||
            again.count_crtcs != res.count_crtcs) {
            continue;  // a connector came or went between the two calls (DisplayPort MST)
        }
        std::vector<output_description> outputs;
        for (const uint32_t id : connectors) {
            output_description o;
            // A connector that went away since the ids were fetched is left out, without failing
            // the whole list.
            if (read_output(card_fd, id, crtcs, o)) outputs.push_back(std::move(o));
        }
        return outputs;
    }
    return {};
}

}  // namespace fbmirror
