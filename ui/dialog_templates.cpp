// The templates as data: every control in template order, rectangles in
// dialog units.
#include "ui/dialog_templates.h"

namespace nimbus {

using namespace platform;

namespace {

// Describes the relayer's two dialogs as constant tables and hands them to the dialog layer under
// their names. Style constants combine into control rows, each row array is tied to a window
// template, and registration passes on the templates' addresses. The settings code later creates
// its window by the template's name, so registration has to come first. It then reaches single
// controls by the numeric ids in the rows.
constexpr uint32_t kChild = kWsChild | kWsVisible;
// No digits-only style is included, so letters or a minus sign can be typed into the port and PID
// boxes; ValidateSettings does the range checks. Each row adds its own alignment.
constexpr uint32_t kEditStyle = kChild | kWsBorder | kWsTabStop;
// The group flag on a label also ends any radio group before it: the "Audio PID" label closes the
// one opened by UDP.
constexpr uint32_t kLabel = kChild | kWsGroup;
constexpr uint32_t kGroupBox = kChild | kBsGroupBox;
// The group flag is left to the rows, because only the first button of a pair may carry it.
// Without it on UDP, picking UDP would clear the MPEG2 - ES or TS choice, as automatic radio
// buttons clear the others in their group.
constexpr uint32_t kRadio = kChild | kBsAutoRadioButton;
// An automatic check box flips itself before it notifies, so the command handler reads the new
// state.
constexpr uint32_t kCheck = kChild | kBsAutoCheckBox | kWsTabStop;

// Row order sets the tab order and the radio groups, so moving a row can change both. Nonzero ids
// must match SettingsControl, and each radio pair needs consecutive ids: CheckPair turns stream
// type 1 into 30 + 1 = 31, MPEG2 - TS. Id 0 marks controls that the code never addresses.
// OpenWindow replaces the texts of the edit boxes.
constexpr ControlTemplate kMcSetupControls[] = {
    {0, ControlClass::Button, "Network Settings", 4, 7, 121, 69, kGroupBox},
    {0, ControlClass::Static, "Address", 7, 19, 31, 10, kLabel | kSsLeft},
    {0, ControlClass::Static, "UDP/RTP Port", 7, 33, 49, 9, kLabel | kSsLeft},
    {10, ControlClass::Edit, "235.1.1.1", 39, 17, 82, 12, kEditStyle | kEsLeft},
    {11, ControlClass::Edit, "5000", 58, 31, 25, 12, kEditStyle | kEsRight},
    {0, ControlClass::Static, "TTL", 88, 33, 15, 9, kLabel | kSsLeft},
    {12, ControlClass::Edit, "1", 105, 31, 15, 12, kEditStyle | kEsRight},
    {0, ControlClass::Static, "XNS Port", 8, 47, 32, 9, kLabel | kSsLeft},
    {13, ControlClass::Edit, "1400", 58, 45, 25, 12, kEditStyle | kEsRight},
    {0, ControlClass::Static, "HTTP Port", 7, 60, 38, 9, kLabel | kSsLeft},
    {14, ControlClass::Edit, "8000", 58, 59, 25, 12, kEditStyle | kEsRight},
    {0, ControlClass::Button, "Stream Type", 131, 7, 89, 35, kGroupBox},
    {30, ControlClass::Button, "MPEG2 - ES", 136, 15, 60, 14, kRadio | kWsGroup | kWsTabStop},
    {31, ControlClass::Button, "MPEG2 - TS", 136, 25, 60, 14, kRadio | kWsTabStop},
    {0, ControlClass::Button, "Network Protocol", 228, 7, 69, 59, kGroupBox},
    {20, ControlClass::Button, "UDP", 233, 16, 34, 14, kRadio | kWsGroup | kWsTabStop},
    {21, ControlClass::Button, "RTP", 233, 27, 34, 14, kRadio | kWsTabStop},
    {61, ControlClass::Button, "XNS", 233, 39, 60, 12, kCheck},
    {62, ControlClass::Button, "HTTP/RTSP", 233, 49, 60, 14, kCheck},
    {0, ControlClass::Button, "PID's (only for MPEG2-TS)", 4, 79, 121, 53, kGroupBox},
    {0, ControlClass::Static, "Audio PID", 15, 90, 55, 10, kLabel | kSsLeft},
    {0, ControlClass::Static, "Video PID", 15, 104, 55, 10, kLabel | kSsLeft},
    {0, ControlClass::Static, "PMT PID", 15, 118, 55, 10, kLabel | kSsLeft},
    {40, ControlClass::Edit, "33", 76, 88, 25, 12, kEditStyle | kEsRight},
    {41, ControlClass::Edit, "34", 76, 102, 25, 12, kEditStyle | kEsRight},
    {42, ControlClass::Edit, "32", 76, 116, 25, 12, kEditStyle | kEsRight},
    {0, ControlClass::Button, "Bandwidth Utilization", 131, 79, 166, 26, kGroupBox},
    {50, ControlClass::Progress, "Bandwidth", 135, 90, 112, 9, kChild | kWsBorder},
    {51, ControlClass::Static, "0", 248, 90, 25, 9, kLabel | kSsRight},
    {0, ControlClass::Static, "kBps", 276, 90, 18, 10, kLabel | kSsLeft},
    {0, ControlClass::Button, "Limitation", 131, 107, 166, 25, kGroupBox},
    {60, ControlClass::Button, "Send audio stream only", 135, 115, 106, 14, kCheck},
    {0, ControlClass::Button, "NIC selection (only for multicast)", 4, 134, 203, 52, kGroupBox},
    {70, ControlClass::ComboBox, nullptr, 8, 145, 193, 53, kChild | kCbsDropDownList | kWsTabStop},
    {0, ControlClass::Static,
     "NOTE: For sending unicasts and broadcasts used routing table, please select proper "
     "Time-To-Live (TTL)",
     9, 164, 192, 21, kLabel | kSsLeft},
    {0, ControlClass::Button, nullptr, 212, 134, 85, 52, kGroupBox},
    {0, ControlClass::Static,
     "NOTE: Typed address can be any valid IP address (see IANA), computer name or FQDN", 215, 141,
     76, 41, kLabel | kSsLeft},
    {33, ControlClass::Button, "Always Broadcast", 7, 188, 81, 14, kCheck},
    {3, ControlClass::Button, "START BROADCAST", 93, 189, 89, 14,
     kChild | kBsPushButton | kWsTabStop},
    {1, ControlClass::Button, "OK", 190, 189, 50, 14, kChild | kBsDefPushButton | kWsTabStop},
    {2, ControlClass::Button, "Cancel", 246, 189, 50, 14, kChild | kBsPushButton | kWsTabStop},
};

// The label ends at 1 + 101 = 102 of the window's 104 units across.
constexpr ControlTemplate kChChangeControls[] = {
    {0, ControlClass::Static, "Remote channel change", 1, 1, 101, 10, kLabel | kSsCenter},
};

}  // namespace

// clang-format off
const DialogTemplate kMcSetupTemplate = {
    "mcSetup",
    kWsVisible | kWsCaption | kWsSysMenu | kDsModalFrame | kDsSetFont,
    31, 32, 301, 207,
    "Live Nimbusrelayer v0.12.",
    8, "MS SANS SERIF",
    kMcSetupControls, sizeof(kMcSetupControls) / sizeof(kMcSetupControls[0]),
};

// Without the system menu style the caption has no close box, and the only control is a label, so
// the window offers no button to dismiss it.
const DialogTemplate kChChangeTemplate = {
    "CHCHANGE",
    kWsVisible | kWsCaption | kDsModalFrame | kDsSetFont,
    31, 32, 104, 13,
    "Nimbusrelayer",
    8, "MS SANS SERIF",
    kChChangeControls, sizeof(kChChangeControls) / sizeof(kChChangeControls[0]),
};
// clang-format on

void RegisterRelayerTemplates() {
  // The templates are namespace-scope objects, so these pointers stay valid while the module is
  // loaded.
  RegisterDialogTemplate(&kMcSetupTemplate);
  RegisterDialogTemplate(&kChChangeTemplate);
}

namespace {
// At load, so that a window can be created by name before anything else ran.
[[maybe_unused]] const bool kRegisteredAtLoad = (RegisterRelayerTemplates(), true);
}  // namespace

}  // namespace nimbus
