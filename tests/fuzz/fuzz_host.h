// The world around the relayer in the server fuzz targets: the fake host
// with a channel list, a fake channel-list sub-plug-in whose answers the
// request chooses, and a thread that plays the host's data thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channels/sub_plugin.h"

namespace fuzz {

// Back to a fresh fake host: version 4 (a switch then waits for nothing,
// since the fake sub-plug-in gives no tuning data), a signal, and a list
// of 100 channels, current index 1; the first four are the sample channels,
// the rest have names of the full 64 characters.
void SetUpHost();

// The fake sub-plug-in: five groups (ids 0 to 4, names with every character
// a page must escape, one of 64 characters). A group id g has g % 300 pages
// (0: the call fails) of (g / 300) % 81 channels each.
extern const nimbus::SubPluginEntries kFakeSubPlugin;

bool DataFilterRegistered();

// Delivers that small valid pack once, on this thread, if the data filter
// is registered.
void DeliverOnePack();

// Starts a thread that delivers a small valid pack every half millisecond
// while the data filter is registered and wanted() says so.
void StartPackFeeder(bool (*wanted)());

}  // namespace fuzz
