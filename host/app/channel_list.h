// The host's channel list, channels.ini: a profile file with [Channels]
// Count=N and sections Channel1..ChannelN (Id, Name, Source, Video, Audio,
// AudioCodings, AudioTrack, Signal, Scrambled, Program). Sections and keys match
// without regard to case; other sections ([Favorites], ...) are not ours.
#pragma once

#include <string>
#include <vector>

#include "host/app/dvb_channels.h"
#include "host/core/dvbcore.h"

namespace dvbcore {

constexpr const char* kExecPrefix = "exec:";

// "scheme://..." (udp, rtp, http, srt, rtsp, ...) or "dvb:...": never a path
// beside the channel list.
bool IsUrl(const std::string& source);
// A source that libavformat reads (a URL, a DVB channel, or a transport
// stream or HLS playlist by its file name); everything else is a program
// stream that the pack reader cuts as it stands.
bool IsLiveSource(const std::string& source);

// Parses the text. On failure returns false and a short reason (no file
// name); sources are left as written.
bool ParseChannelList(const std::string& text, std::vector<Channel>& channels, std::string& error);
// Reads the file and resolves relative sources against its folder. On
// failure the error line names the file.
bool LoadChannelFile(const std::string& path, std::vector<Channel>& channels, std::string& error);

}  // namespace dvbcore
