// The request plumbing shared by the two clients of the sync server (the store backend KestHTTP
// and ServerClient): the identity headers and how a status becomes an error code.
#pragma once

#include <string>

#include "base/result.h"
#include "base/url.h"
#include "httpc/httpc.h"

namespace kest::transport {

// The URL without its trailing slashes.
std::string TrimSlashes(std::string url);

// method url with "Authorization: Bearer <token>", X-Device and Content-Type, each left out
// when empty.
httpc::Request NewRequest(const std::string& method, const std::string& url,
                          const std::string& token, const std::string& device,
                          const std::string& content_type);

}  // namespace kest::transport
