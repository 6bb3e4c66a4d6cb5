// Camera names that are stream URLs, and URLs fit to be shown.
#pragma once

#include <string>

namespace cameras {
// True when name is a stream URL rather than a file or device.
bool IsStreamName(const std::string& name);

// url with the password of its user-info replaced by "***" (rtsp://user:***@host/...); any
// other text is returned as it is. Every message that shows a URL goes through this.
std::string MaskCredentials(const std::string& url);

}  // namespace cameras
