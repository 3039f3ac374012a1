// The outputs of a DRM card: its connectors under the kernel's names ("HDMI-A-1", "DSI-1",
// "Virtual-2"), whether something is plugged in, which CRTC drives each, and the one the server
// serves. The choice is a pure function of the list, so that tests need no card.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fbmirror {

// A connector as DRM_IOCTL_MODE_GETCONNECTOR and its encoder's and CRTC's ioctls describe it.
struct output_description {
    uint32_t connector_id = 0;
    std::string name;
    bool connected = false;
    uint32_t crtc_id = 0;     // the CRTC that drives it now; 0 for none
    uint32_t crtc_index = 0;  // that CRTC's place in the card's list
    bool active = false;      // the CRTC has a mode and shows a buffer
    uint32_t width = 0;       // the CRTC's mode, when it has one
    uint32_t height = 0;
};

// The kernel's name of a connector: the name of its type as the kernel spells it, "-", and its
// number among the connectors of that type (DRM_MODE_CONNECTOR_HDMIA, 1: "HDMI-A-1").
std::string connector_name(uint32_t connector_type, uint32_t connector_type_id);

// Which output to serve. With no name, the first connected one that its CRTC shows a buffer on;
// none yet is a wait. With a name: that output once it is connected and driven, a wait while it
// is connected but off (or, after `at_start`, unplugged), and a refusal for a name the card does
// not have, or an output that is unplugged when the server starts.
struct output_choice {
    enum class kind { chosen, waiting, refused };
    kind what = kind::waiting;
    size_t index = 0;  // in the list, when chosen
    std::string line;  // the refusal, naming every output of the card
};
output_choice choose_output(const std::vector<output_description>& outputs,
                            const std::string& wanted, const std::string& card, bool at_start);

// The start-up lines: one an output, with its state and mode, the served one marked.
std::vector<std::string> output_lines(const std::vector<output_description>& outputs,
                                      const std::string& served);

// Every connector of the card open at `card_fd`, in the kernel's order; never probes one (the
// kernel probes only for its master). Throws display_error naming the call that failed.
std::vector<output_description> read_outputs(int card_fd, const std::string& card);

// The one connector `connector_id` as read_outputs() describes it: two or three ioctls, for every
// look. False when the connector is gone.
bool read_output(int card_fd, uint32_t connector_id, const std::vector<uint32_t>& crtcs,
                 output_description& out);

}  // namespace fbmirror
