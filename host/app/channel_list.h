// The host's channel list, channels.ini: a profile file with [Channels]
// Count=N and sections Channel1..ChannelN (Id, Name, Source, Video, Audio,
// AudioCodings, AudioTrack, Signal, Scrambled). Sections and keys match
// without regard to case; other sections ([Favorites], ...) are not ours.
#pragma once

#include <string>
#include <vector>

#include "host/core/dvbcore.h"

namespace dvbcore {

constexpr const char* kExecPrefix = "exec:";

// Parses the text. On failure returns false and a short reason (no file
// name); sources are left as written.
bool ParseChannelList(const std::string& text, std::vector<Channel>& channels, std::string& error);
// Reads the file and resolves relative sources against its folder. On
// failure the error line names the file.
bool LoadChannelFile(const std::string& path, std::vector<Channel>& channels, std::string& error);

}  // namespace dvbcore
